#pragma once
// The tool's exit statuses. "kickstage sim" and "kickstage qemu" give the
// same one for the same outcome of a boot; every subcommand exits with
// Sim_tool_error on bad input and Sim_usage_error on a bad command line.
#include <csignal>

namespace kickstage {

// The signals that interrupt the tool: a run ends with Sim_signal_base + N,
// and no temporary file is left behind.
inline constexpr int Interrupt_signals[] = {SIGINT, SIGTERM, SIGHUP};

enum Sim_status : int {
  Sim_kernel = 0,         // the kernel was entered
  Sim_tool_error = 1,     // bad input, or the board could not be set up
  Sim_usage_error = 2,    // bad command line
  Sim_waiting = 3,        // the loader waits for a key none will press
  Pack_strict_warning = 3,  // pack --strict: a warning, nothing written
  Sim_crashed = 4,        // crash, or a stop without the board reset
  Sim_reset = 5,          // fatal stop that ended in the board reset
  Qemu_refused = 6,       // qemu only: the firmware refused to start the image (Secure Boot)
  Qemu_not_enforced = 7,  // qemu --secure-boot only: Secure Boot is not in force; the image was not started
  Sim_no_platform = 8,    // no board takes the image (an unknown board name, or another machine): "No platform found, hangup."
  Sim_time_limit = 124,
  Sim_signal_base = 128,  // + N: interrupted by signal N
};

}  // namespace kickstage
