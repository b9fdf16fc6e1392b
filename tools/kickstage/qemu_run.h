#pragma once
// Runs QEMU and watches it: the serial console, the plugin's account of the
// loader's board devices (the board UART's bytes, a key wait, the board
// reset), the firmware's exception reports, the time limit and the signals
// that interrupt the tool. QEMU never outlives the run: it is ended with
// the run, and dies with the tool if the tool is killed.
#include <cstdint>
#include <string>
#include <vector>

#include "qemu_machine.h"
#include "qemu_timing.h"

namespace kickstage {

// How a run ended, most specific first. The exit status of "kickstage
// qemu" for each is the one "kickstage sim" gives for the same outcome.
enum class Qemu_end {
  Powered_off,       // QEMU ended by itself with status 0: the kernel switched the machine off
  Qemu_failed,       // QEMU could not start or ended with an error of its own
  Key_wait,          // the loader waits for a key and none is left to give
  Firmware_crash,    // the firmware reported an exception, or the machine started over
  Reset,             // the loader reset the board (a fatal stop ends so)
  No_platform,       // the loader found no board for the image on this machine and hung up
  Refused,           // the firmware refused to start the image (Secure Boot)
  Not_loaded,        // the firmware could not load the image (too large for its memory)
  Timed_out,         // the time limit passed
  Interrupted,       // a signal stopped the tool
  Loader_reached,    // stopped as the loader started, as asked (Qemu_watch::stop_at_loader)
};

// A line typed into the serial console once the console shows a text.
struct Console_step {
  std::string wait_for;  // after the text the step before waited for
  std::string type;
};

struct Qemu_watch {
  double timeout_seconds = 0;  // 0: none
  bool stdin_to_serial = true;  // else QEMU reads nothing
  bool show_serial = false;     // serial console on stdout as it comes
  bool show_uart = false;       // board UART on stdout, each line marked
  std::string serial_log;       // files with the bytes as sent, if set
  std::string uart_log;         // the board UART: the loader's bytes, then the kernel's
  // Typed in order; QEMU then reads only these (not stdin).
  std::vector<Console_step> console_script;
  // The board is QEMU's own: the loader's console is the serial console,
  // and the machine starting over after the loader called the firmware
  // (PSCI) is its reset.
  bool qemu_board = false;
  // Type the keys the plugin asks for (its "type" events) on the serial
  // console; QEMU then reads only these and the script's (not stdin).
  bool type_keys = false;
  // End the run as soon as the firmware starts the loader (to learn where).
  bool stop_at_loader = false;
  // The firmware boots the disk's boot file by itself: edk2 failing that
  // boot option ends the run (with a UEFI Shell to fall back to it does not).
  bool boot_file_on_disk = false;
};

struct Qemu_outcome {
  Qemu_end end = Qemu_end::Qemu_failed;
  int signal = 0;        // Interrupted: the signal
  int qemu_status = 0;   // QEMU's exit status, 128 + N if a signal ended it
  std::string serial;    // the serial console's bytes
  std::string uart;      // the loader's board UART bytes ("\r\n" line ends); on QEMU's
                         // own board the serial console's bytes the loader wrote
  std::string uart_after;  // the board UART's bytes sent by other code (the kernel)
  bool loader_started = false;
  uint64_t loader_address = 0;  // where the firmware put the loader's first byte
  std::string crash_text;       // the firmware's report that ended the run
  std::string refusal_text;     // the firmware's line refusing or failing to load the image
  std::vector<std::string> log_errors;  // why a log file asked for is incomplete
  Boot_times times;
};

// Marks board UART lines on a terminal.
constexpr const char* uart_mark = "[board UART] ";

// Runs the machine; throws Tool_error when QEMU cannot be started at all.
Qemu_outcome run_qemu(const Qemu_machine& machine, const Qemu_watch& watch);

// The tool's exit status, and a sentence for the user.
int qemu_exit_status(const Qemu_outcome& outcome);
std::string qemu_end_text(const Qemu_outcome& outcome);

}  // namespace kickstage
