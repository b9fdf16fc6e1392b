#pragma once
// kickstage qemu --gdb: QEMU waits for a debugger before the machine's
// first instruction, and a gdb command file connects to it and loads the
// symbols of the loader where the firmware puts it and of the image's
// programs where they run.
#include <cstdint>
#include <string>
#include <vector>

namespace kickstage {

// A program's ELF file and how far from its link addresses it runs.
struct Gdb_symbol_file {
  std::string what;  // "the loader", "kernel sample_kernel.elf"
  std::string path;
  int64_t offset = 0;  // run address minus link address
  uint64_t entry = 0;  // where its first instruction runs; 0: not told
};

// A TCP port on the loopback interface that nothing listens on now.
unsigned free_tcp_port();

// QEMU's arguments: stopped before the first instruction, its gdb server
// on localhost:port.
std::vector<std::string> gdb_qemu_args(unsigned port);

// The command file's text: the target, then one add-symbol-file per file,
// with the entries as comments.
std::string gdb_commands(unsigned port, const std::vector<Gdb_symbol_file>& files, const std::string& note);

}  // namespace kickstage
