/*
 * Sets up a gdb session with QEMU: finds a free loopback port, builds the options that halt the
 * machine and serve gdb there, and writes the script that connects and loads symbols. Nothing is
 * shared between the steps, so the caller must pass the same port to the options and the script.
 */
#include "qemu_gdb.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "image_error.h"
#include "image_text.h"

namespace kickstage {
namespace {

// Negating as unsigned keeps the most negative value defined; -4096 becomes a minus sign and
// hex(4096).
std::string signed_hex(int64_t v) { return v < 0 ? "-" + hex(uint64_t(0) - uint64_t(v)) : hex(uint64_t(v)); }

}  // namespace

unsigned free_tcp_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  // The port was left 0, so bind lets the kernel choose one and getsockname reads the choice back
  // into a.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    if (fd >= 0)
      close(fd);
    throw Tool_error(std::string("--gdb: no free TCP port: ") + strerror(e));
  }
  close(fd);
  return ntohs(a.sin_port);
}

std::vector<std::string> gdb_qemu_args(unsigned port) {
  return {"-S", "-gdb", "tcp:localhost:" + std::to_string(port)};
}

std::string gdb_commands(unsigned port, const std::vector<Gdb_symbol_file>& files, const std::string& note) {
  std::string t =
      "# Written by kickstage qemu --gdb. QEMU waits before the machine's first instruction.\n"
      "# Code the firmware has not loaded yet is overwritten when it loads it: break there\n"
      "# with hbreak (hardware breakpoints), e.g. hbreak startup, then continue.\n";
  if (!note.empty())
    t += "# " + note + "\n";
  t += "set architecture aarch64\n";
#ifdef KICKSTAGE_SOURCE_DIR
  // The programs' debug information names their files from the source tree's root.
  std::error_code ec;
  if (std::filesystem::is_directory(KICKSTAGE_SOURCE_DIR, ec))
    t += std::string("directory ") + KICKSTAGE_SOURCE_DIR + "\n";
#endif
  t += "target remote localhost:" + std::to_string(port) + "\n";
  // add-symbol-file asks for confirmation, which would stall the script; the prompt is turned back
  // on after the last file.
  t += "set confirm off\n";
  for (const Gdb_symbol_file& f : files) {
    t += "# " + f.what;
    if (f.entry)
      t += ": entry " + hex(f.entry);
    t += f.offset ? ", runs " + signed_hex(f.offset) + " from its link addresses\n" : ", runs at its link addresses\n";
    t += "add-symbol-file " + f.path + (f.offset ? " -o " + signed_hex(f.offset) : "") + "\n";
  }
  t += "set confirm on\n";
  return t;
}

}  // namespace kickstage
