#pragma once
// Boot images for the simulated board: the synthetic loader file, packed
// with the sample programs by the image tool's library.
#include <string>
#include <vector>

#include "board_sim.h"
#include "image_file.h"
#include "image_layout.h"
#include "sim_run.h"
#include "test_text.h"

namespace sim_test {

constexpr const char* Demo_cmdline = "kickstage -modaddr 0x01100000 -mem=0x3c000000@0x80200000";

std::string sample(const std::string& name);
std::string dtb(const std::string& name);

struct Demo {
  std::string loader_cmdline = Demo_cmdline;
  std::string kernel = "sample_kernel.elf";
  std::string kernel_args = "-jdb_cmd=go";
  bool root_pager = true;
  bool root_task = true;
  std::vector<kickstage::Attr> pager_attrs{}, task_attrs{};
  unsigned extra_modules = 1;
  kickstage::Attrs image_attrs{};  // "uqi:PT" names the board
  const Board* board = nullptr;  // the image names it ("uqi:PT"); null: none
};

// The synthetic loader file the demo images are packed with.
kickstage::Bytes demo_loader();

// The packed file, as "kickstage pack" writes it.
kickstage::Bytes pack_demo(const Demo& demo = {});

// A board config with the file laid out in memory as the firmware would, on
// the board the image names.
host::Board_config board_for(const kickstage::Bytes& image);

// Entry address of an ELF file.
uint64_t elf_entry(const std::string& path);

// Last byte of the first loadable segment of an ELF file, as the loader
// names the segment in its messages.
uint64_t elf_first_segment_last(const std::string& path);

// The sample kernel's first segment's last byte in the loader's "%lx".
std::string kernel_text_last();

// A Board_config::kernel_report: the sample kernel's report of the node.
std::string kernel_report(const host::Node_pages& pages, unsigned el);

bool has(const std::string& text, const std::string& part);

// A fresh directory under /tmp, removed with its contents at the end.
struct Temp_dir {
  Temp_dir();
  ~Temp_dir();
  Temp_dir(const Temp_dir&) = delete;
  Temp_dir& operator=(const Temp_dir&) = delete;
  std::string path;
};

// What "kickstage sim" with o prints; its status goes to *status.
std::string run(const kickstage::Sim_options& o, kickstage::Sim_status* status);

}  // namespace sim_test
