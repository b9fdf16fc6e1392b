#pragma once
// The one check every subcommand makes before it writes: no output may be
// one of its inputs, nor another of its outputs.
#include <string>
#include <vector>

namespace kickstage {

// Throws Tool_error when an output names an existing file that is one of
// the inputs or an earlier output: same device and inode, whatever the
// names, symbolic links or /proc/self/fd/N lead there. Empty names are
// skipped.
void check_outputs_are_no_inputs(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs);

inline void check_output_is_no_input(const std::string& output, const std::vector<std::string>& inputs) {
  check_outputs_are_no_inputs({output}, inputs);
}

}  // namespace kickstage
