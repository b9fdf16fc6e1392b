#pragma once
// CLI11 names the arguments it did not expect last first; a user reads
// them in the order typed.
#include <string>

namespace kickstage {

// The parse error's text, with the words of "The following argument(s)
// was/were not expected: ..." in the order they stand in argv.
std::string extras_in_given_order(const std::string& message, int argc, char** argv);

}  // namespace kickstage
