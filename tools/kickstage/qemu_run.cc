#include "qemu_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <optional>

#include "child_process.h"
#include "exit_status.h"
#include "image_error.h"
#include "image_file.h"
#include "startup.h"

namespace kickstage {
namespace {

// What the firmwares print when the processor takes an exception they did
// not expect: edk2, then U-Boot (whichever exception class).
const char* const crash_texts[] = {"Synchronous Exception at ", "\" handler, esr 0x"};

// Where a line of the firmware's says that it did not start an image
// because the image failed Secure Boot's check, npos if it does not: edk2's
// boot manager names the status (no signature, or none it trusts), U-Boot
// says so.
size_t refusal_at(const std::string& line) {
  size_t at = line.find("Image not authenticated");
  if (at != std::string::npos)
    return at;
  at = line.find("BdsDxe: failed to ");
  if (at != std::string::npos &&
      (line.find(": Access Denied") != std::string::npos || line.find(": Security Violation") != std::string::npos))
    return at;
  return std::string::npos;
}

// Where a line of the firmware's says that it could not load the image
// from the boot disk, npos if it does not: U-Boot names the file (the
// reason stands on the line before), edk2's boot manager names the boot
// option and the status. Secure Boot's refusals are looked for first.
size_t load_failure_at(const std::string& line, bool edk2_boot_option) {
  size_t at = line.find("Failed to load '");
  if (at != std::string::npos)
    return at;
  at = line.find("BdsDxe: failed to load ");
  return edk2_boot_option ? at : std::string::npos;
}

// How long the rest of a firmware's exception report may take to come out
// before QEMU is stopped. QEMU holds nothing worth saving (its disk is
// read-only), so it is killed outright.
constexpr double crash_report_seconds = 0.5;

// How often the serial console is looked at when the plugin has nothing to
// tell: the boot-time budget's moments are that late at most.
constexpr int poll_ms = 5;

volatile sig_atomic_t caught_signal = 0;
void on_signal(int sig) {
  if (!caught_signal)
    caught_signal = sig;
}

double now_seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A file the run's bytes go to as they come, if asked for. The first
// write that fails ends the writing; close() tells it.
struct Log_file {
  int fd = -1;
  std::string path;
  int error = 0;
  explicit Log_file(const std::string& name) : path(name) {
    if (path.empty())
      return;
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
      throw Tool_error(path + ": cannot write: " + strerror(errno));
  }
  ~Log_file() {
    if (fd >= 0)
      ::close(fd);
  }
  void put(const char* data, size_t n) {
    if (fd >= 0 && !error && !write_all(fd, data, n))
      error = errno;
  }
  // The reason the log is incomplete, "" if it is whole.
  std::string close() {
    if (fd >= 0 && ::close(fd) != 0 && !error)
      error = errno;
    fd = -1;
    return error ? path + ": cannot write: " + strerror(error) : "";
  }
};

// The terminal: serial bytes as they are, board UART lines marked, each
// byte written the moment it arrives.
class Display {
public:
  explicit Display(const Qemu_watch& w) : serial_(w.show_serial), uart_(w.show_uart) {}

  void serial(const char* data, size_t n) {
    if (!serial_ || !n)
      return;
    end_uart_line();
    write_all(STDOUT_FILENO, data, n);
  }

  // A carriage return waits for the next byte: before a line feed the two
  // end the line as one.
  void uart(char c) {
    if (!uart_)
      return;
    std::string out;
    if (pending_cr_) {
      pending_cr_ = false;
      if (c == '\n') {
        write_all(STDOUT_FILENO, "\n", 1);
        line_open_ = false;
        return;
      }
      out += '\r';
    }
    if (!line_open_)
      start_line();
    if (c == '\r')
      pending_cr_ = true;
    else
      out += c;
    if (c == '\n')
      line_open_ = false;
    write_all(STDOUT_FILENO, out.data(), out.size());
  }

  void end_uart_line() {
    if (line_open_ || pending_cr_)
      write_all(STDOUT_FILENO, "\n", 1);
    line_open_ = pending_cr_ = false;
  }

private:
  void start_line() {
    write_all(STDOUT_FILENO, uart_mark, strlen(uart_mark));
    line_open_ = true;
  }
  bool serial_, uart_;
  bool line_open_ = false, pending_cr_ = false;
};

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
      throw Tool_error(std::string("cannot start QEMU: ") + strerror(errno));
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (read >= 0)
      close(read);
    if (write >= 0)
      close(write);
  }
  void close_write() {
    close(write);
    write = -1;
  }
};

// The signals that interrupt a run are caught while it lasts.
struct Signal_catcher {
  struct sigaction old[std::size(Interrupt_signals)];
  Signal_catcher() {
    caught_signal = 0;
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(Interrupt_signals); ++i)
      sigaction(Interrupt_signals[i], &sa, &old[i]);
  }
  ~Signal_catcher() {
    for (size_t i = 0; i < std::size(Interrupt_signals); ++i)
      sigaction(Interrupt_signals[i], &old[i], nullptr);
  }
};

// QEMU's standard output: a file in memory, so that its size tells the
// plugin how far the serial console has come (the plugin places each board
// UART byte by it). The tool reads it at its own offset.
struct Serial_file {
  int fd;
  Serial_file() : fd(memfd_create("kickstage-serial", MFD_CLOEXEC)) {
    if (fd < 0)
      throw Tool_error(std::string("cannot start QEMU: ") + strerror(errno));
  }
  ~Serial_file() { close(fd); }
  uint64_t size() const {
    struct stat st;
    return fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
  }
};

class Watcher {
public:
  Watcher(const Qemu_watch& w, const Serial_file& serial, Qemu_outcome& out, int console_fd)
      : serial_(serial), out_(out), display_(w), serial_log_(w.serial_log), uart_log_(w.uart_log),
        script_(w.console_script), console_fd_(console_fd), qemu_board_(w.qemu_board),
        type_keys_(w.type_keys && console_fd >= 0), stop_at_loader_(w.stop_at_loader),
        boot_option_fails_(w.boot_file_on_disk) {}

  // Takes the serial console's bytes up to the given count.
  void serial_up_to(uint64_t end) {
    char buf[4096];
    while (serial_done_ < end) {
      size_t want = size_t(std::min<uint64_t>(sizeof buf, end - serial_done_));
      ssize_t n = pread(serial_.fd, buf, want, off_t(serial_done_));
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return;
      serial_done_ += uint64_t(n);
      serial(buf, size_t(n));
    }
  }

  // Takes every event the plugin has written so far; false once the pipe is
  // at its end.
  bool read_events(int fd) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        return true;  // none left for now
      if (n == 0)
        return false;
      events_.append(buf, size_t(n));
      for (size_t nl; (nl = events_.find('\n')) != std::string::npos;) {
        event(events_.substr(0, nl));
        events_.erase(0, nl + 1);
      }
    }
  }

  void decide(Qemu_end end) {
    if (!decided_) {
      decided_ = true;
      out_.end = end;
      decided_at_ = now_seconds();
    }
  }
  bool decided() const { return decided_; }
  double decided_at() const { return decided_at_; }
  void finish() {
    display_.end_uart_line();
    for (auto [option, log] : {std::pair{"--serial-log ", &serial_log_}, std::pair{"--uart-log ", &uart_log_}}) {
      std::string error = log->close();
      if (!error.empty())
        out_.log_errors.push_back(option + error);
    }
    if (crash_at_ != std::string::npos) {
      size_t line = out_.serial.rfind('\n', crash_at_);
      line = line == std::string::npos ? 0 : line + 1;
      size_t end = out_.serial.find_first_of("\r\n", crash_at_);
      std::string text = out_.serial.substr(line, end == std::string::npos ? end : end - line);
      while (!text.empty() && static_cast<unsigned char>(text.front()) < ' ')
        text.erase(0, 1);
      out_.crash_text = text;
    }
  }

private:
  void serial(const char* data, size_t n) {
    display_.serial(data, n);
    serial_log_.put(data, n);
    size_t from = out_.serial.size() > 64 ? out_.serial.size() - 64 : 0;
    out_.serial.append(data, n);
    if (!out_.times.banner && out_.serial.find(loader_banner, from) != std::string::npos)
      out_.times.banner = now_seconds();
    for (size_t nl; !refused_ && (nl = out_.serial.find('\n', line_start_)) != std::string::npos;
         line_start_ = nl + 1) {
      std::string line = out_.serial.substr(line_start_, nl - line_start_);
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      size_t at = refusal_at(line);
      Qemu_end end = Qemu_end::Refused;
      if (at == std::string::npos) {
        at = load_failure_at(line, boot_option_fails_);
        end = Qemu_end::Not_loaded;
      }
      if (at != std::string::npos) {
        refused_ = true;
        line.erase(0, at);
        // U-Boot's reason: "** Reading file would overwrite reserved memory **".
        if (end == Qemu_end::Not_loaded && last_line_.size() > 6 && last_line_.rfind("** ", 0) == 0 &&
            last_line_.compare(last_line_.size() - 3, 3, " **") == 0)
          line += " (" + last_line_.substr(3, last_line_.size() - 6) + ")";
        out_.refusal_text = line;
        decide(end);
      }
      last_line_ = line;
    }
    while (next_step_ < script_.size()) {
      const Console_step& step = script_[next_step_];
      size_t at = out_.serial.find(step.wait_for, script_from_);
      if (at == std::string::npos)
        break;
      write_all(console_fd_, step.type.data(), step.type.size());
      script_from_ = at + step.wait_for.size();
      ++next_step_;
    }
    if (out_.loader_started && out_.serial.find(No_platform_text, from) != std::string::npos)
      decide(Qemu_end::No_platform);
    for (const char* text : crash_texts) {
      size_t at = out_.serial.find(text, from);
      if (at != std::string::npos && crash_at_ == std::string::npos) {
        crash_at_ = at;
        decide(Qemu_end::Firmware_crash);
      }
    }
  }

  void event(const std::string& e) {
    if (e.rfind("uart ", 0) == 0 || e.rfind("text ", 0) == 0) {
      // "uart XX N": byte XX, written when the serial console had N bytes;
      // "text XX N" the same from other code than the loader's (the kernel).
      char* rest;
      char c = char(strtoul(e.c_str() + 5, &rest, 16));
      serial_up_to(strtoull(rest, nullptr, 10));
      (e[0] == 'u' ? out_.uart : out_.uart_after) += c;
      uart_log_.put(&c, 1);
      display_.uart(c);
    } else if (e.rfind("serial ", 0) == 0) {
      // "serial N": the loader's store made the serial console's byte N - 1.
      uint64_t n = strtoull(e.c_str() + 7, nullptr, 10);
      serial_up_to(n);
      if (n && n <= out_.serial.size()) {
        char c = out_.serial[n - 1];
        out_.uart += c;
        uart_log_.put(&c, 1);
      }
    } else if (e.rfind("loader ", 0) == 0) {
      out_.loader_started = true;
      out_.loader_address = strtoull(e.c_str() + 7, nullptr, 0);
      if (stop_at_loader_)
        decide(Qemu_end::Loader_reached);
    } else if (e == "kernel") {
      out_.times.kernel_entry = now_seconds();
    } else if (e.rfind("type ", 0) == 0) {
      if (type_keys_) {
        char c = char(strtoul(e.c_str() + 5, nullptr, 16));
        write_all(console_fd_, &c, 1);
      }
    } else if (e == "keywait") {
      decide(Qemu_end::Key_wait);
    } else if (e == "reset") {
      decide(Qemu_end::Reset);
    } else if (e == "call") {
      firmware_called_ = true;
    } else if (e == "restart") {
      decide(qemu_board_ && firmware_called_ ? Qemu_end::Reset : Qemu_end::Firmware_crash);
    }
  }

  const Serial_file& serial_;
  Qemu_outcome& out_;
  Display display_;
  Log_file serial_log_, uart_log_;
  std::string events_;
  uint64_t serial_done_ = 0;
  bool decided_ = false;
  double decided_at_ = 0;
  size_t crash_at_ = std::string::npos;
  size_t line_start_ = 0;  // of the serial console's line not yet looked at
  const std::vector<Console_step>& script_;
  int console_fd_;
  bool qemu_board_;
  bool type_keys_;
  bool firmware_called_ = false;
  bool stop_at_loader_;
  size_t next_step_ = 0, script_from_ = 0;
  bool refused_ = false;
  bool boot_option_fails_;
  std::string last_line_;  // the serial console's line before the one looked at
};

}  // namespace

Qemu_outcome run_qemu(const Qemu_machine& machine, const Qemu_watch& watch) {
  Qemu_outcome out;
  Serial_file serial;
  Pipe events;
  Qemu_machine m = machine;
  bool with_plugin = !m.plugin.empty();
  if (with_plugin) {
    m.plugin_args.push_back("events=" + std::to_string(events.write));
    fcntl(events.read, F_SETFL, O_NONBLOCK);
  } else {
    events.close_write();
  }
  std::vector<std::string> cmd = qemu_command(m);
  std::optional<Pipe> console;
  if (!watch.console_script.empty() || watch.type_keys)
    console.emplace();
  Watcher watcher(watch, serial, out, console ? console->write : -1);

  Signal_catcher catcher;
  out.times.qemu_start = now_seconds();
  Child_command qemu = {.argv = cmd,
                     .package = Qemu_package,
                     .stdin_fd = console ? console->read : watch.stdin_to_serial ? Child_inherit : Child_null,
                     .stdout_fd = serial.fd};
  if (with_plugin)
    qemu.pass_fds.push_back(events.write);  // the plugin writes here
  pid_t pid = start_child(qemu);
  if (with_plugin)
    events.close_write();

  const double start = now_seconds();
  bool events_open = with_plugin, exited = false, killed = false;
  while (!exited || events_open) {
    if (events_open) {
      pollfd fd = {events.read, POLLIN, 0};
      poll(&fd, 1, poll_ms);
    } else {
      usleep(poll_ms * 1000);
    }
    // The serial console's size first: every board UART byte written
    // before it is in the pipe by now, so the two come out in the order
    // the guest wrote them.
    uint64_t serial_size = serial.size();
    if (events_open)
      events_open = watcher.read_events(events.read);
    watcher.serial_up_to(serial_size);
    if (!exited)
      exited = child_ended(pid, &out.qemu_status);
    double now = now_seconds();
    if (exited && !out.times.end)
      out.times.end = watcher.decided() ? std::min(now, watcher.decided_at()) : now;
    if (caught_signal) {
      out.signal = caught_signal;
      watcher.decide(Qemu_end::Interrupted);
    }
    if (!exited && watch.timeout_seconds > 0 && now - start >= watch.timeout_seconds)
      watcher.decide(Qemu_end::Timed_out);
    if (!exited && watcher.decided()) {
      bool report_done = out.end != Qemu_end::Firmware_crash ||
                         now - watcher.decided_at() >= crash_report_seconds;
      if (!killed && report_done) {
        kill(pid, SIGKILL);
        killed = true;
      }
    }
  }
  watcher.serial_up_to(serial.size());
  watcher.finish();
  if (!watcher.decided())
    watcher.decide(out.qemu_status == 0 ? Qemu_end::Powered_off : Qemu_end::Qemu_failed);
  return out;
}

int qemu_exit_status(const Qemu_outcome& o) {
  switch (o.end) {
  case Qemu_end::Powered_off: return Sim_kernel;
  case Qemu_end::Qemu_failed: return Sim_tool_error;
  case Qemu_end::Key_wait: return Sim_waiting;
  case Qemu_end::Firmware_crash: return Sim_crashed;
  case Qemu_end::Reset: return Sim_reset;
  case Qemu_end::No_platform: return Sim_no_platform;
  case Qemu_end::Refused: return Qemu_refused;
  case Qemu_end::Not_loaded: return Qemu_refused;
  case Qemu_end::Timed_out: return Sim_time_limit;
  case Qemu_end::Interrupted: return Sim_signal_base + o.signal;
  case Qemu_end::Loader_reached: return Sim_kernel;
  }
  return Sim_tool_error;
}

std::string qemu_end_text(const Qemu_outcome& o) {
  switch (o.end) {
  case Qemu_end::Powered_off: return "the machine switched itself off";
  case Qemu_end::Qemu_failed: return "QEMU ended with status " + std::to_string(o.qemu_status);
  case Qemu_end::Key_wait: return "the loader waits for a key, and no more keys were given";
  case Qemu_end::Firmware_crash:
    return o.crash_text.empty() ? "the machine started over (a firmware reset)"
                                : "the firmware reported an exception: " + o.crash_text;
  case Qemu_end::Reset: return "fatal stop: the loader reset the board";
  case Qemu_end::No_platform:
    return std::string("no board takes the image on this machine: \"") + No_platform_text + "\"";
  case Qemu_end::Refused:
    return "the firmware refused to start the image (Secure Boot): " + o.refusal_text;
  case Qemu_end::Not_loaded: return "the firmware could not load the image: " + o.refusal_text;
  case Qemu_end::Timed_out: return "stopped after the time limit";
  case Qemu_end::Interrupted: return std::string("interrupted by SIG") + sigabbrev_np(o.signal);
  case Qemu_end::Loader_reached: return "stopped where the loader starts";
  }
  return "?";
}

}  // namespace kickstage
