#pragma once
// The programs the tool runs (QEMU, swtpm, tpm2-tools, mtools, efitools),
// started one way: each dies with the tool, even when the tool is killed
// outright; it starts with no signal blocked and the tool's buffered output
// flushed; and one that cannot be run says so, with the Debian package that
// brings it, and ends with status 127.
#include <sys/types.h>

#include <string>
#include <vector>

namespace kickstage {

// Where a standard stream of the child goes, when no descriptor is named.
constexpr int Child_inherit = -1;  // the tool's own
constexpr int Child_null = -2;     // /dev/null

struct Child_command {
  std::vector<std::string> argv;
  const char* package;                // the Debian package that brings argv[0]
  std::vector<std::string> env = {};  // NAME=VALUE, set for the child only
  int stdin_fd = Child_null;
  int stdout_fd = Child_inherit;
  int stderr_fd = Child_inherit;
  // Not empty: standard output and errors appended to this file.
  std::string output_path = {};
  // Descriptors the child keeps (close-on-exec cleared in the child).
  std::vector<int> pass_fds = {};
};

// Starts the child; throws Tool_error when no process can be made.
pid_t start_child(const Child_command& command);

// A child's exit status as a shell gives it: 128 + N when signal N ended it.
// wait_child waits for the end; child_ended only looks, and once the child
// has ended, reaps it, sets *status and answers true.
int wait_child(pid_t pid);
bool child_ended(pid_t pid, int* status);

// Whether the child has not ended yet (it is left to be waited for).
bool child_running(pid_t pid);

struct Program_result {
  int status;          // as wait_child gives it
  std::string output;  // standard output
  std::string errors;  // standard error
};

// Runs the child to its end with its standard output and errors captured
// (the command's stdout_fd, stderr_fd and output_path are not used).
Program_result run_program(const Child_command& command);

}  // namespace kickstage
