/*
 * Forks a child, runs the body there against a recording hardware backend and console, and copies
 * what the child left in a shared mapping into the result. The child's planned ends all go through
 * finish(), which stores the reason and exits; a child that dies otherwise leaves the ended mark
 * unset, and the parent judges by the wait status. The globals shared, opts and next_key are set
 * after the fork, in the child alone, so each run starts from the parent's untouched copies.
 */
#include "isolate.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "console.h"
#include "host_stdio.h"
#include "hw_host.h"
#include "uart.h"

namespace host {
namespace {

// Mostly address space: the mapping is made with MAP_NORESERVE, and pages the child never writes
// take no memory. Text beyond a room is cut off.
constexpr size_t Console_room = 64ul << 20;
constexpr size_t Report_room = 64ul << 20;
constexpr size_t Mmio_room = 1ul << 20;

struct Shared {
  bool ended;
  End end;
  uint64_t kernel_entry;
  size_t console_len;
  size_t report_len;
  size_t mmio_count;
  char console[Console_room];
  char report[Report_room];
  Mmio_access mmio[Mmio_room];
};

Shared* shared;
const Isolate_options* opts;
size_t next_key;

[[noreturn]] void finish(End end) {
  // _exit() flushes no stdio buffers, so text still held there has to go out first.
  fflush(stdout);
  if ((end == End::Halted || end == End::Key_wait) && opts && opts->on_stop) {
    auto hook = opts->on_stop;
    opts = nullptr;  // once, also if the hook itself stops
    child_report(hook());
  }
  shared->end = end;
  shared->ended = true;
  _exit(0);
}

// Keeps what still fits: with cap 10, len 8 and n 5, take is 2 and len ends at 10. As len never
// passes cap, cap - len cannot wrap.
void append(char* room, size_t cap, size_t& len, const char* data, size_t n) {
  size_t take = n < cap - len ? n : cap - len;
  memcpy(room + len, data, take);
  len += take;
}

class Capture_console final : public Uart {
public:
  int get_char(bool) override {
    if (next_key < opts->keys.size())
      return static_cast<unsigned char>(opts->keys[next_key++]);
    if (opts->endless_keys)
      return '\r';
    finish(End::Key_wait);
  }
  bool char_avail() override { return true; }
  int write(const char* text, unsigned long length, bool) override {
    append(shared->console, Console_room, shared->console_len, text, length);
    // The full length even when the room cut the text, so the writer sees no short write.
    return int(length);
  }
};

class Isolate_backend final : public Hw_backend {
public:
  bool in_window(uint64_t addr) const { return addr >= opts->mmio_begin && addr < opts->mmio_end; }
  void record(bool write, unsigned width, uint64_t addr, uint64_t value) {
    // A full list drops the record only; the access is still answered or passed to the device
    // model.
    if (shared->mmio_count < Mmio_room)
      shared->mmio[shared->mmio_count++] = {write, width, addr, value};
  }
  uint64_t mmio_read(uint64_t addr, unsigned width) override {
    if (!in_window(addr))
      return plain_mmio_read(addr, width);
    uint64_t v = opts->mmio_read ? opts->mmio_read(addr, width) : 0;
    record(false, width, addr, v);
    return v;
  }
  void mmio_write(uint64_t addr, unsigned width, uint64_t value) override {
    if (!in_window(addr))
      return plain_mmio_write(addr, width, value);
    // Recorded before the model runs, so a model that ends the run through child_end() still
    // leaves this store in the list.
    record(true, width, addr, value);
    if (opts->mmio_write)
      opts->mmio_write(addr, width, value);
  }
  uint64_t read_id_reg(hw::Id_reg reg) override { return opts->id_regs[unsigned(reg)]; }
  uint64_t current_el() override { return opts->current_el; }
  uint64_t firmware_call(hw::Conduit conduit, uint32_t function) override {
    return opts->firmware_call ? opts->firmware_call(conduit, function) : ~0ull;
  }
  void call_kernel(uint64_t entry) override {
    fflush(stdout);
    shared->kernel_entry = entry;
    // The entry stays recorded, but on_kernel is skipped and the run goes on to end in some other
    // way.
    if (opts->kernel_returns)
      return;
    if (opts->on_kernel)
      child_report(opts->on_kernel(entry));
    finish(End::Kernel);
  }
  [[noreturn]] void halt() override { finish(End::Halted); }

};

}  // namespace

const char* end_name(End end) {
  switch (end) {
  case End::Returned: return "returned";
  case End::Halted: return "halted";
  case End::Kernel: return "kernel";
  case End::Key_wait: return "key-wait";
  case End::Crashed: return "crashed";
  case End::Timed_out: return "timed-out";
  }
  return "?";
}

void child_end(End end) { finish(end); }

void child_report(const std::string& text) {
  if (shared)
    append(shared->report, Report_room, shared->report_len, text.data(), text.size());
}

Isolate_result run_isolated(const std::function<void()>& body, const Isolate_options& options) {
  // MAP_SHARED lets the parent read what the child wrote; a private mapping would be copied at the
  // fork.
  void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  Isolate_result result;
  if (mem == MAP_FAILED)
    return result;
  Shared* s = static_cast<Shared*>(mem);
  s->ended = false;
  s->console_len = s->report_len = s->mmio_count = 0;

  // Text still buffered here would be copied into the child and could come out twice.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    shared = s;
    opts = &options;
    next_key = 0;
    // SIGALRM's default action kills the child, which the parent reads as Timed_out. A limit of 0
    // sets no alarm.
    alarm(options.timeout_seconds);
    static Isolate_backend backend;
    static Capture_console capture;
    set_hw_backend(&backend);
    route_stdout_to_console();
    if (options.capture_console)
      set_console_device(&capture);
    body();
    finish(End::Returned);
  }

  int status = 0;
  waitpid(pid, &status, 0);
  // A signal outranks the ended mark. A child that exits without finish() counts as Crashed with
  // signal 0.
  if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.end = result.signal == SIGALRM ? End::Timed_out : End::Crashed;
  } else if (s->ended) {
    result.end = s->end;
  } else {
    result.end = End::Crashed;
  }
  // Taken whatever the end was, so output up to a crash or time-out is kept.
  result.kernel_entry = s->kernel_entry;
  result.console.assign(s->console, s->console_len);
  result.report.assign(s->report, s->report_len);
  result.mmio.assign(s->mmio, s->mmio + s->mmio_count);
  munmap(mem, sizeof(Shared));
  return result;
}

}  // namespace host
