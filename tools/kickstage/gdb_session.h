#pragma once
// The preparation of "kickstage qemu --gdb": a first run of the same
// machine learns where the firmware puts the loader (it is the same for a
// given firmware, RAM size and image), the simulated board predicts where
// the programs run, and the gdb command file with the programs' ELF files
// beside it is written before the machine starts waiting for the debugger.
#include <string>
#include <vector>

#include "qemu_programs.h"
#include "qemu_run.h"

namespace kickstage {

struct Gdb_request {
  std::string command_file;
  unsigned port = 0;  // 0: a free one
  std::string image;  // the image file as given
  std::string loader_elf;  // the loader's ELF file; empty: none found
  std::string loader_elf_note;  // why there is none
};

// Runs the first boot and writes the files; machine then waits for gdb.
// Throws Tool_error when the first run does not start the loader.
void prepare_gdb_session(const Gdb_request& request, Qemu_machine& machine, const Qemu_watch& watch,
                         const std::vector<Image_program>& programs);

}  // namespace kickstage
