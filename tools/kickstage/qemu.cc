// kickstage qemu: boots a packed image on QEMU's virt board under real UEFI
// firmware. The image goes onto a read-only FAT drive as the removable-media
// boot file EFI/BOOT/BOOTAA64.EFI, which the firmware starts by itself.
#include "qemu.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

#include "image_error.h"
#include "subcommands.h"

namespace kickstage {
namespace {

namespace fs = std::filesystem;

// The loader's console UART (LINFlexD at 0x401C8000) is plain RAM on the
// virt board. Its driver waits at start-up until the status word at offset 8
// shows the init state (0x1000), so that word is preloaded. What the loader
// writes to that UART afterwards lands in RAM and is not shown; the kernel
// prints on the board's own UART, which is the serial console.
const char uart_status_preload[] = "loader,addr=0x401C8008,data=0x1000,data-len=4";

struct Firmware {
  const char* name;
  const char* file;
  const char* package;
};

const Firmware firmwares[] = {
    {"edk2", "/usr/share/qemu-efi-aarch64/QEMU_EFI.fd", "qemu-efi-aarch64"},
    {"uboot", "/usr/lib/u-boot/qemu_arm64/u-boot.bin", "u-boot-qemu"},
};

// Seconds between SIGTERM and SIGKILL when a run is stopped.
constexpr int kill_grace_seconds = 5;
// Exit status of a run stopped by its time limit, as timeout(1) has it.
constexpr int timed_out_status = 124;

volatile sig_atomic_t qemu_pid = 0;

void forward_signal(int sig) {
  if (qemu_pid > 0)
    kill(qemu_pid, sig);
}

std::string shell_quoted(const std::string& s) {
  if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                        "0123456789_-+=.,/:@%") == std::string::npos)
    return s;
  std::string out = "'";
  for (char c : s)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

double now_seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The temporary FAT folder; removed when the run ends, however it ends.
struct Boot_folder {
  fs::path dir;
  explicit Boot_folder(const std::string& image) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kickstage-fat.XXXXXX";
    if (!mkdtemp(pattern.data()))
      throw Tool_error(pattern + ": cannot create a temporary folder: " + strerror(errno));
    dir = pattern;
    std::error_code ec;
    fs::create_directories(dir / "EFI" / "BOOT", ec);
    if (!ec)
      fs::copy_file(image, dir / "EFI" / "BOOT" / "BOOTAA64.EFI", ec);
    if (ec) {
      fs::remove_all(dir, ec);
      throw Tool_error(image + ": cannot put it on the boot drive: " + ec.message());
    }
  }
  ~Boot_folder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

[[noreturn]] void exec_qemu(const std::vector<std::string>& cmd, bool detach_stdin) {
  if (detach_stdin) {
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      close(null);
    }
  }
  std::vector<char*> argv;
  for (const std::string& a : cmd)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  fprintf(stderr, "kickstage: error: cannot run %s: %s\n", argv[0], strerror(errno));
  _exit(127);
}

// Waits for QEMU; past the deadline (0: none) it is stopped. Returns the
// tool's exit status: QEMU's own, 128 + signal, or 124 on the time limit.
int wait_for_qemu(pid_t pid, double timeout_seconds) {
  double start = now_seconds();
  double kill_at = 0;
  bool timed_out = false;
  for (;;) {
    int status;
    pid_t r = waitpid(pid, &status, timeout_seconds > 0 ? WNOHANG : 0);
    if (r == pid) {
      if (timed_out) {
        fprintf(stderr, "kickstage: qemu: stopped after the time limit of %g s\n", timeout_seconds);
        return timed_out_status;
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (r < 0 && errno != EINTR)
      throw Tool_error(std::string("waiting for QEMU: ") + strerror(errno));
    if (r == 0) {
      double t = now_seconds() - start;
      if (!timed_out && t >= timeout_seconds) {
        timed_out = true;
        kill(pid, SIGTERM);
        kill_at = t + kill_grace_seconds;
      } else if (timed_out && t >= kill_at) {
        kill(pid, SIGKILL);
      }
      usleep(20000);
    }
  }
}

int run_qemu(const Qemu_options& o) {
  std::string bios = qemu_firmware_file(o);
  if (o.dry_run) {
    std::string line;
    for (const std::string& a : qemu_command(o, bios, "FATDIR"))
      line += (line.empty() ? "" : " ") + shell_quoted(a);
    printf("%s\n", line.c_str());
    return 0;
  }
  if (!fs::is_regular_file(o.image))
    throw Tool_error(o.image + ": no such image file");
  if (!fs::is_regular_file(bios))
    throw Tool_error(bios + ": firmware file not found");
  Boot_folder folder(o.image);
  std::vector<std::string> cmd = qemu_command(o, bios, folder.dir.string());

  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0)
    throw Tool_error(std::string("cannot start QEMU: ") + strerror(errno));
  if (pid == 0)
    exec_qemu(cmd, o.timeout_seconds > 0);
  qemu_pid = pid;
  struct sigaction sa = {};
  sa.sa_handler = forward_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    sigaction(sig, &sa, nullptr);
  int status = wait_for_qemu(pid, o.timeout_seconds);
  qemu_pid = 0;
  return status;
}

}  // namespace

std::string qemu_firmware_file(const Qemu_options& o) {
  if (!o.bios.empty())
    return o.bios;
  for (const Firmware& f : firmwares)
    if (o.firmware == f.name) {
      if (!o.dry_run && !fs::is_regular_file(f.file))
        throw Tool_error(std::string(f.file) + ": " + f.name + " firmware not found (Debian package " +
                         f.package + ", or give --bios FILE)");
      return f.file;
    }
  throw Tool_error("--firmware: '" + o.firmware + "' is not one of edk2, uboot");
}

std::vector<std::string> qemu_command(const Qemu_options& o, const std::string& bios,
                                      const std::string& fat_dir) {
  std::vector<std::string> cmd = {
      o.qemu,
      "-M", o.el2 ? "virt,virtualization=on" : "virt",
      "-cpu", o.cpu,
      "-m", o.memory,
      "-smp", "1",
      "-bios", bios,
      "-drive", "if=virtio,file=fat:" + fat_dir + ",format=raw,readonly=on",
      "-boot", "menu=on,splash-time=0",
      "-nographic", "-monitor", "none", "-serial", "stdio", "-net", "none",
      "-device", uart_status_preload,
  };
  cmd.insert(cmd.end(), o.extra.begin(), o.extra.end());
  return cmd;
}

void add_qemu_command(CLI::App& app) {
  auto o = std::make_shared<Qemu_options>();
  CLI::App* cmd = app.add_subcommand(
      "qemu", "Boot a packed image on QEMU's AArch64 virt board under UEFI firmware.");
  cmd->footer(
      "The image is started by the firmware as EFI/BOOT/BOOTAA64.EFI from a read-only FAT\n"
      "drive. The serial console (firmware log, the loader's banner on the firmware console,\n"
      "then the kernel's output) goes to stdout; Ctrl-A x quits QEMU. The loader's own UART\n"
      "(0x401c8000) is plain RAM on this board: its status word is preset so that the\n"
      "driver starts, and what the loader prints there is not shown (see 'kickstage sim').\n"
      "A kernel that switches the machine off through PSCI ends the run.\n"
      "Arguments after -- go to QEMU as they are.\n"
      "Exit status: QEMU's; 124 when the time limit stopped the run; 1 on bad input.");
  cmd->add_option("IMAGE", o->image, "The packed boot image")->required();
  cmd->add_option("--firmware", o->firmware, "edk2 (default) or uboot (U-Boot's UEFI)")
      ->check(CLI::IsMember({"edk2", "uboot"}));
  cmd->add_option("--bios", o->bios, "Firmware file to use instead of the packaged one");
  cmd->add_flag("--el2", o->el2, "Start at EL2 (virtualization=on), as an \"arm:hyp\" kernel needs");
  cmd->add_option("--timeout", o->timeout_seconds,
                  "Stop the run after that many seconds (default: no limit); stdin is then not read");
  cmd->add_option("--cpu", o->cpu, "Processor model (default cortex-a57)");
  cmd->add_option("--memory", o->memory, "RAM size (default 2G, from 0x40000000)");
  cmd->add_option("--qemu", o->qemu, "QEMU program (default qemu-system-aarch64)");
  cmd->add_flag("--dry-run", o->dry_run, "Print the QEMU command instead of running it");
  cmd->add_option("QEMU_ARGS", o->extra, "Further QEMU arguments, after --");
  cmd->positionals_at_end(false);
  cmd->callback([o] {
    if (!(o->timeout_seconds >= 0))
      throw Tool_error("--timeout: the time limit must be a number of seconds, 0 or more");
    int status = run_qemu(*o);
    fflush(stdout);
    std::exit(status);
  });
}

}  // namespace kickstage
