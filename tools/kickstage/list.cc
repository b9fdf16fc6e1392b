// kickstage list: what a boot image holds.
#include <CLI/CLI.hpp>
#include <cinttypes>
#include <cstdio>
#include <memory>

#include "image_error.h"
#include "image_reader.h"
#include "subcommands.h"

namespace kickstage {
namespace {

std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += char(c);
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

void print_attrs(const Attrs& attrs, const char* indent) {
  for (const Attr& a : attrs)
    printf("%s%s = \"%s\"\n", indent, printable(a.key).c_str(), printable(a.value).c_str());
}

void run_list(const std::string& path) {
  Image_contents c = read_image(read_file(path), path);
  printf("Image %s\n", path.c_str());
  printf("  fill mark:            %" PRIu32 "\n", c.fill_mark);
  printf("  field 0x20:           %" PRIu32 "\n", c.field_20);
  printf("  field 0x28:           %" PRIu64 "\n", c.field_28);
  printf("  image base:           0x%" PRIx64 "\n", c.image_base);
  printf("  own end:              0x%" PRIx64 "\n", c.own_end);
  printf("  module area:          0x%" PRIx64 "\n", c.module_area);
  printf("  extra address:        0x%" PRIx64 "\n", c.extra_addr);
  printf("  module info offset:   0x%" PRIx64 "\n", c.modinfo_offset);
  printf("  image attrs offset:   0x%" PRIx64 "\n", c.image_attrs_offset);
  printf("Image attributes\n");
  print_attrs(c.image_attrs, "  ");
  printf("Loader command line \"%s\"\n", printable(c.loader_cmdline).c_str());
  printf("Modules %zu\n", c.modules.size());
  unsigned bad = 0;
  for (const Image_module& m : c.modules) {
    printf("  %3u %-10s %s size %" PRIu32 " (0x%" PRIx32 ") at 0x%" PRIx64 "\n", m.index,
           kind_name(m.kind), printable(m.name).c_str(), m.size, m.size, m.data_rva);
    printf("      cmdline \"%s\"\n", printable(m.cmdline).c_str());
    if (m.has_attrs) {
      printf("      attributes%s\n", m.attrs.empty() ? " (none)" : "");
      print_attrs(m.attrs, "        ");
    }
    printf("      md5 %s %s\n", printable(m.md5).c_str(), m.md5_matches ? "ok" : "MISMATCH");
    bad += !m.md5_matches;
  }
  if (bad)
    throw Tool_error(path + ": " + std::to_string(bad) + " module(s) do not match their stored digest");
}

}  // namespace

void add_list_command(CLI::App& app) {
  auto path = std::make_shared<std::string>();
  CLI::App* cmd = app.add_subcommand("list", "Show the header, attributes and modules of a boot image.");
  cmd->footer("Exits non-zero if a module's data do not match its stored digest.");
  cmd->add_option("IMAGE", *path, "The boot image")->required();
  cmd->callback([path] { run_list(*path); });
}

}  // namespace kickstage
