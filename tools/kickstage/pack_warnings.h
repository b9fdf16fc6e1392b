#pragma once
// What pack says when the loader will not do what the image asks: warnings
// on standard error, or with --strict errors that stop before any output.
#include <string>
#include <vector>

namespace kickstage {

// Prints each as "kickstage: warning: TEXT". With strict, prints each as
// "kickstage: error: TEXT" instead and throws Strict_error.
void report_warnings(const std::vector<std::string>& warnings, bool strict);

}  // namespace kickstage
