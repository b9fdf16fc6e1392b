#pragma once
// Runs loader code in a forked child: fresh globals for every run, the console
// bytes captured as the device saw them ("\n" arrives as "\r\n"), and the way
// the run ended reported back. A crash or hang cannot take the caller down.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hw.h"

namespace host {

enum class End {
  Returned,   // the body returned
  Halted,     // hw::halt(): the endless stop (also after a reboot request)
  Kernel,     // hw::call_kernel() was reached
  Key_wait,   // the loader waited for a key and none was left to give
  Crashed,    // killed by a signal other than the time-out
  Timed_out,  // ran past the time limit
};

const char* end_name(End end);

// A store or load seen by the host hardware layer (MMIO), in order.
struct Mmio_access {
  bool write;
  unsigned width;  // bytes
  uint64_t addr;
  uint64_t value;
  bool operator==(const Mmio_access&) const = default;
};

struct Isolate_options {
  // Keys handed out one by one when the loader reads the console device;
  // when they run out, a key read ends the run with End::Key_wait unless
  // endless_keys is set (then every read gets '\r').
  std::string keys;
  bool endless_keys = true;
  // Set a capturing console device before the body runs.
  bool capture_console = true;
  unsigned timeout_seconds = 20;
  // Answers of the identification registers and CurrentEL (raw, EL in bits 2-3).
  uint64_t id_regs[unsigned(hw::Id_reg::Count)] = {};
  uint64_t current_el = 1u << 2;
  // MMIO: addresses in [mmio_begin, mmio_end) are recorded and not performed;
  // reads there answer from mmio_read (default 0). Others go to memory.
  uint64_t mmio_begin = 0x40000000;
  uint64_t mmio_end = 0x40200000;
  std::function<uint64_t(uint64_t addr, unsigned width)> mmio_read;
  // Sees every store inside the window, after it is recorded (device models).
  std::function<void(uint64_t addr, unsigned width, uint64_t value)> mmio_write;
  // Answers firmware calls (PSCI); without it they answer NOT_SUPPORTED.
  std::function<uint64_t(hw::Conduit conduit, uint32_t function)> firmware_call;
  // hw::call_kernel returns to the loader, as a kernel that comes back would,
  // instead of ending the run.
  bool kernel_returns = false;
  // Runs in the child right before it ends after hw::call_kernel, with the
  // entry; whatever it returns travels back as Isolate_result::report.
  std::function<std::string(uint64_t entry)> on_kernel;
  // Likewise when the run stops for good (End::Halted) or waits for a key
  // nobody presses (End::Key_wait).
  std::function<std::string()> on_stop;
};

struct Isolate_result {
  End end = End::Crashed;
  int signal = 0;
  std::string console;       // bytes as the console device received them
  uint64_t kernel_entry = 0; // valid for End::Kernel
  std::string report;        // from on_kernel
  std::vector<Mmio_access> mmio;  // recorded MMIO accesses, in order
};

Isolate_result run_isolated(const std::function<void()>& body, const Isolate_options& options = {});

}  // namespace host

namespace host {
// Inside a run_isolated body: appends text to Isolate_result::report, so the
// parent can check values computed in the child.
void child_report(const std::string& text);
// Inside a run_isolated body or hook: ends the run now with the given reason.
[[noreturn]] void child_end(End end);
}  // namespace host
