/*
 * Builds the inputs for simulated boots and gathers their output. pack_demo turns a Demo into
 * packed bytes, which a test either hands to board_for to get a board configuration, or writes to
 * a file and boots through run. The ELF helpers read addresses straight from the sample programs,
 * so expected values don't come from the loader under test.
 */
#include "sim_test_support.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "image_board.h"
#include "image_error.h"
#include "image_identity.h"
#include "image_manifest.h"
#include "image_plan.h"
#include "pe_fixture.h"
#include "report.h"
#include "image_memory.h"

namespace sim_test {

std::string sample(const std::string& name) { return std::string(SAMPLE_DIR) + "/" + name; }
std::string dtb(const std::string& name) { return std::string(SIM_DTB_DIR) + "/" + name + ".dtb"; }

kickstage::Bytes demo_loader() {
  kickstage::Bytes l = pe_fixture::make_loader();
  // As in the real loader, its dynamic table names where its own part ends.
  pe_fixture::put_dynamic_table(l, 0x1100, 0x3900, 0);
  return l;
}

kickstage::Bytes pack_demo(const Demo& d) {
  kickstage::Pack_input in;
  in.loader = demo_loader();
  in.loader_path = "synthetic-loader.efi";
  in.loader_cmdline = d.loader_cmdline;
  in.image_attrs = d.image_attrs;
  // A board replaces image_attrs entirely; attributes set in the Demo are not merged in.
  if (d.board)
    in.image_attrs = kickstage::image_attrs_for(kickstage::Image_identity{}, *d.board);
  // Insertion order matters, as tests find modules by position: with the defaults, 0 is the
  // kernel, 1 the root pager, 2 the root task and 3 config0. Leaving out a root program moves the
  // later ones up.
  kickstage::Pack_module k = kickstage::load_module(1, sample(d.kernel));
  k.args = d.kernel_args;
  in.modules.push_back(k);
  if (d.root_pager) {
    kickstage::Pack_module p = kickstage::load_module(2, sample("sample_root_pager.elf"));
    p.attrs = d.pager_attrs;
    in.modules.push_back(p);
  }
  if (d.root_task) {
    kickstage::Pack_module t = kickstage::load_module(3, sample("sample_root_task.elf"));
    t.attrs = d.task_attrs;
    in.modules.push_back(t);
  }
  for (unsigned i = 0; i < d.extra_modules; ++i) {
    kickstage::Pack_module m;
    m.kind = 0;
    m.path = "config" + std::to_string(i);
    m.name = "config" + std::to_string(i);
    m.args = "--verbose";
    // The -verify test spells out the same text, "setting = 0\n" for config0, to compute its MD5;
    // change both together.
    std::string text = "setting = " + std::to_string(i) + "\n";
    m.data.assign(text.begin(), text.end());
    in.modules.push_back(m);
  }
  return kickstage::pack_image(in).file;
}

host::Board_config board_for(const kickstage::Bytes& image) {
  host::Board_config c;
  c.board = &kickstage::image_board(image);
  // Indexed by RVA, not by file offset: tests alter a module's byte at its data_rva here.
  c.memory_image = kickstage::memory_image_of(image, "demo.img");
  c.loader_own_end = kickstage::own_end_from_relocations(image, "demo.img");
  c.timeout_seconds = 30;
  return c;
}

std::string kernel_report(const host::Node_pages& pages, unsigned el) {
  // Static so that the lambda can append without capturing anything. It outlives the call, hence
  // the clear before each report.
  static std::string collected;
  collected.clear();
  write_report(pages.kip, pages.options, [](const char* t) { collected += t; }, el);
  return collected;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

Temp_dir::Temp_dir() {
  // A writable array, because mkdtemp replaces the X's in place.
  char t[] = "/tmp/kickstage-sim-XXXXXX";
  if (!mkdtemp(t))
    throw std::runtime_error("cannot make a directory under /tmp");
  path = t;
}

Temp_dir::~Temp_dir() {
  // The error_code overload reports failure without throwing a filesystem error, which would end
  // the program if it left a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::string run(const kickstage::Sim_options& o, kickstage::Sim_status* status) {
  FILE* f = tmpfile();
  if (!f)
    throw std::runtime_error("cannot open a temporary file");
  *status = kickstage::run_sim(o, f);
  fflush(f);
  // The stream was just written; it must be repositioned before it can be read, and reading has to
  // start at the beginning.
  rewind(f);
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
    out.append(buf, n);
  fclose(f);
  return out;
}

uint64_t elf_entry(const std::string& path) {
  kickstage::Bytes f = kickstage::read_file(path);
  // e_entry of a 64-bit little-endian ELF header: 8 bytes at offset 24.
  return kickstage::get_le(f, 24, 8, "ELF header");
}

uint64_t elf_first_segment_last(const std::string& path) {
  kickstage::Bytes f = kickstage::read_file(path);
  const uint64_t phoff = kickstage::get_le(f, 32, 8, "ELF header");
  const uint64_t phentsize = kickstage::get_le(f, 54, 2, "ELF header");
  const uint64_t phnum = kickstage::get_le(f, 56, 2, "ELF header");
  for (uint64_t i = 0; i < phnum; ++i) {
    // Steps by the entry size the header gives, not by a fixed one.
    const size_t ph = size_t(phoff + i * phentsize);
    // p_vaddr + p_memsz - 1, so zero-filled memory beyond the file data counts: 0x1000 with size
    // 0x200 gives 0x11ff.
    if (kickstage::get_le(f, ph, 4, "program header") == 1)  // PT_LOAD
      return kickstage::get_le(f, ph + 16, 8, "program header") +
             kickstage::get_le(f, ph + 40, 8, "program header") - 1;
  }
  throw kickstage::Tool_error(path + ": no loadable segment");
}

std::string kernel_text_last() {
  // Room for the 16 hex digits of a 64-bit value and the terminator.
  char hex[24];
  snprintf(hex, sizeof hex, "%llx", (unsigned long long)elf_first_segment_last(sample("sample_kernel.elf")));
  return hex;
}

}  // namespace sim_test
