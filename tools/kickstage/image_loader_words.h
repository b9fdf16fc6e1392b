#pragma once
// The words of a loader command line that the loader will not read as they
// seem to ask: unknown options, near misses of the ones it knows, options
// read by their start only, repeats that are not read, and the console
// options that belong elsewhere.
#include <string>
#include <vector>

namespace kickstage {

// One warning text per such word, in line order.
std::vector<std::string> option_word_problems(const std::string& cmdline);

// The known option a word most resembles (a few letters apart, or the same
// word without its "="), or "" if none does.
std::string resembled_option(const std::string& word);

}  // namespace kickstage
