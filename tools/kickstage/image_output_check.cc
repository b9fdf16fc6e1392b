/*
 * Compares files by device and inode before anything is written, and throws on a match. The check
 * sees what exists at the time of the call: names that cannot be looked up are passed over.
 */
#include "image_output_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include "image_error.h"
#include "image_file.h"

namespace kickstage {
namespace {

// Inode numbers are unique only within a device, so both must match.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// "-" is standard output, whatever it was opened on.
bool stat_output(const std::string& name, struct stat* st) {
  // fstat sees the file that standard output was redirected to, so "-" can match a named file.
  return is_stdout_name(name) ? fstat(STDOUT_FILENO, st) == 0 : stat(name.c_str(), st) == 0;
}

std::string output_name(const std::string& name) { return is_stdout_name(name) ? "(standard output)" : name; }

}  // namespace

void check_outputs_are_no_inputs(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs) {
  for (size_t i = 0; i < outputs.size(); ++i) {
    struct stat out;
    if (outputs[i].empty() || !stat_output(outputs[i], &out))
      continue;
    // Inputs are regular files; a device (/dev/null, a terminal) may be
    // named more than once.
    if (!S_ISREG(out.st_mode) && !S_ISDIR(out.st_mode))
      continue;
    for (const std::string& in : inputs) {
      struct stat st;
      if (!in.empty() && stat(in.c_str(), &st) == 0 && same_file(st, out))
        throw Tool_error("output " + output_name(outputs[i]) + " is the input " + in + "; refusing to overwrite it");
    }
    // Looking back at earlier outputs meets each pair once: output 2 is compared with 0 and 1.
    for (size_t j = 0; j < i; ++j) {
      struct stat st;
      if (!outputs[j].empty() && stat_output(outputs[j], &st) && same_file(st, out))
        throw Tool_error("outputs " + output_name(outputs[j]) + " and " + output_name(outputs[i]) +
                         " are the same file");
    }
  }
}

}  // namespace kickstage
