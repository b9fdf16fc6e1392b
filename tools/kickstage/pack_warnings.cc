/*
 * Prints the whole list of warnings to standard error before a strict run throws, so that one run
 * shows them all.
 */
#include "pack_warnings.h"

#include <cstdio>

#include "image_error.h"

namespace kickstage {

void report_warnings(const std::vector<std::string>& warnings, bool strict) {
  for (const std::string& w : warnings)
    fprintf(stderr, "kickstage: %s: %s\n", strict ? "error" : "warning", w.c_str());
  if (strict && !warnings.empty())
    throw Strict_error(std::to_string(warnings.size()) + " warning(s) with --strict; nothing written");
}

}  // namespace kickstage
