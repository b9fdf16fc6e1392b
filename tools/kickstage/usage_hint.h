#pragma once
// The hint behind a usage error: the nearest valid subcommand or option to
// what was typed, or where to find the valid ones.
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace kickstage {

std::string usage_hint(CLI::App& app, int argc, char** argv);

// The first word of the command line that is neither an option of the tool
// itself nor a subcommand; empty if there is none.
std::string unknown_subcommand(CLI::App& app, int argc, char** argv);

// Of the candidates, the one nearest to word (edit distance at most a third
// of its length, at least 2); empty if none is near.
std::string nearest(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace kickstage
