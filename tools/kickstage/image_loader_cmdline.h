#pragma once
// The loader's command line as the loader will read it (its own option
// reading code), and what that means for an image: where RAM is, where the
// modules go, what cannot work when it is started by UEFI firmware.
#include <cstdint>
#include <string>
#include <vector>

#include "image_elf.h"

namespace kickstage {

struct Ram_range {
  uint64_t first, last;  // inclusive
};

struct Loader_settings {
  std::string cmdline;                    // as read
  std::vector<Ram_range> ram;             // from the usable "-mem=" options, in order
  std::vector<std::string> ignored_mem;   // "-mem=" options the loader ignores, as written
  uint64_t maxmem = ~0ull;                // size limit of RAM; all ones: none
  // What the list "RAM" holds once the size limit has cut and dropped
  // regions, in the order they were added; cut short at a stop.
  std::vector<Ram_range> ram_in_effect;
  std::string ram_stop;                   // why the loader stops setting up RAM, or ""
  bool modaddr_given = false;
  bool modaddr_bogus = false;             // the loader stops on it
  uint64_t modaddr_value = 0;             // as written (RAM-relative)
  uint64_t mod_addr = 0;                  // where the modules are packed, page aligned
  bool noserial = false, wait = false, verify = false, preset = false;
  bool measure = false, measure_strict = false;
  unsigned preset_fill = 0;

  // The options in effect besides RAM and the module address, as the
  // summary's "options:" line names them.
  std::vector<std::string> options() const;
};

Loader_settings read_loader_cmdline(const std::string& cmdline);

// "[0x80000000, 0xbfffffff] 1 GiB".
std::string range_text(uint64_t first, uint64_t last);

// "1 GiB", "4 KiB", "12 bytes".
std::string size_words(uint64_t n);

// The settings in a few lines, each starting with two blanks.
std::vector<std::string> settings_lines(const Loader_settings& s);

// What a program module needs of the RAM: kind (1 kernel, 2 root pager,
// 3 root task), name, whether the loader may shift it, and its load segments.
struct Program_need {
  unsigned kind;
  std::string name;
  bool movable;
  std::vector<Load_segment> loads;
};

// Why an image packed with these settings cannot boot when UEFI firmware
// starts it (no device tree then), and what on the line the loader will not
// do as written: one text per problem.
std::vector<std::string> boot_problems(const Loader_settings& s, uint64_t module_bytes,
                                       const std::vector<Program_need>& programs);

}  // namespace kickstage
