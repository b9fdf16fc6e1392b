#pragma once
// A crash named by function: the address of a firmware's exception report
// (edk2's "Synchronous Exception at ...", U-Boot's "elr:" line) told as the
// program that holds it (the loader, or the program module whose loaded
// segment holds it), the function, the offset into it and, where the ELF
// file has debug information, the source line.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image_file.h"
#include "qemu_programs.h"

namespace kickstage {

struct Crash_place {
  uint64_t address = 0;
  std::string program;   // "loader kickstage.efi", "kernel sample_kernel.elf"; empty: in none
  std::string function;  // empty when no symbol covers it
  uint64_t offset = 0;   // into the function
  std::string source;    // "file:line", empty without debug information
};

// The faulting instruction's address in the firmware's report, read from
// the serial console's bytes; nothing if the report names none.
std::optional<uint64_t> crash_address(const std::string& serial);

// The loader's code as the run had it: where the firmware put it, its size
// in memory, and its ELF file with symbols (empty if none was found or it
// is not the loader of this image).
struct Loader_code {
  bool started = false;
  uint64_t base = 0, size = 0;
  std::string name;  // the image file's name
  Bytes elf;
};

Crash_place crash_place(uint64_t address, const Loader_code& loader, const std::vector<Image_program>& programs);

// "0x80401234: kernel sample_kernel.elf, fault_on_purpose()+0x4, samples/kernel/cpu.cc:12".
std::string crash_place_text(const Crash_place& place);

// The loader's ELF file (kickstage.elf with debug information) that
// belongs to the loader in efi_file: the one given, else the one beside the
// kickstage.efi of the target build or of the installation. Its absolute
// path; empty if there is none whose code is the loader's, and why goes to
// *note.
std::string loader_elf_path(const Bytes& efi_file, const std::string& given, std::string* note);

// Where the loader's ELF file is looked for when none is given.
std::vector<std::string> loader_elf_places();

}  // namespace kickstage
