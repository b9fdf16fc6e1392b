#pragma once
// The hint behind a usage error: the nearest valid subcommand or option to
// what was typed, or where to find the valid ones.
#include <string>
#include <vector>

#include "image_nearest.h"

namespace CLI {
class App;
}

namespace kickstage {

std::string usage_hint(CLI::App& app, int argc, char** argv);

// The first word of the command line that is neither an option of the tool
// itself nor a subcommand; empty if there is none.
std::string unknown_subcommand(CLI::App& app, int argc, char** argv);

}  // namespace kickstage
