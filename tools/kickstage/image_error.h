#pragma once
// The one error the image tool reports: a message for the user, naming the
// file and what is wrong with it.
#include <stdexcept>
#include <string>

namespace kickstage {

struct Tool_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A bad command line found after parsing (an option value that makes no
// sense): reported like a parse error, with exit status 2.
struct Usage_error : Tool_error {
  using Tool_error::Tool_error;
};

// pack --strict met a warning: reported as an error, with its own exit
// status, and nothing written.
struct Strict_error : Tool_error {
  using Tool_error::Tool_error;
};

}  // namespace kickstage
