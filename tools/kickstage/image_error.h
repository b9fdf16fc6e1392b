#pragma once
// The one error the image tool reports: a message for the user, naming the
// file and what is wrong with it.
#include <stdexcept>
#include <string>

namespace kickstage {

struct Tool_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace kickstage
