#include "image_loader_cmdline.h"

#include <cinttypes>
#include <cstdio>

#include "cmdline.h"
#include "image_reader.h"
#include "image_text.h"
#include "page.h"

namespace kickstage {
namespace {

std::string size_words(uint64_t n) {
  char b[32];
  if (n >= (1ull << 30) && n % (1ull << 30) == 0)
    snprintf(b, sizeof b, "%" PRIu64 " GiB", n >> 30);
  else if (n >= (1ull << 20) && n % (1ull << 20) == 0)
    snprintf(b, sizeof b, "%" PRIu64 " MiB", n >> 20);
  else if (n >= 1024 && n % 1024 == 0)
    snprintf(b, sizeof b, "%" PRIu64 " KiB", n >> 10);
  else
    snprintf(b, sizeof b, "%" PRIu64 " bytes", n);
  return b;
}

bool inside_ram(const Loader_settings& s, uint64_t first, uint64_t last) {
  for (const Ram_range& r : s.ram)
    if (r.first <= first && last <= r.last)
      return true;
  return false;
}

}  // namespace

std::string range_text(uint64_t first, uint64_t last) {
  std::string size = last - first == ~0ull ? "16 EiB" : size_words(last - first + 1);
  return "[" + hex(first) + ", " + hex(last) + "] " + size;
}

Loader_settings read_loader_cmdline(const std::string& cmdline, const Board& board) {
  const char* text = cmdline.c_str();
  Loader_settings s;
  static const char mem_key[] = "-mem=";
  for (const char* search = text; const char* p = find_option(search, mem_key);) {
    const char* value = p + sizeof mem_key - 1;
    search = value;
    uint64_t start, size;
    if (read_mem_value(value, &start, &size)) {
      s.ram.push_back({start, start + size - 1});
    } else {
      const char* end = value;
      while (*end && *end != ' ' && *end != '\t' && *end != '\n')
        ++end;
      s.ignored_mem.push_back(std::string(p, end));
    }
  }
  s.maxmem = read_maxmem(text);
  s.modaddr_given = find_modaddr(text, &s.modaddr_value);
  s.modaddr_bogus = s.modaddr_given && s.modaddr_value > max_modaddr(board.ram_base);
  uint64_t addr = s.modaddr_given && !s.modaddr_bogus ? s.modaddr_value + board.ram_base : board.default_mod_addr;
  s.mod_addr = s.modaddr_bogus ? 0 : align_mod_addr(addr);
  s.noserial = option_noserial(text);
  s.wait = option_wait(text);
  uq_uint8_t fill = 0;
  s.preset = read_presetmem(text, &fill);
  s.preset_fill = fill;
  return s;
}

std::vector<std::string> settings_lines(const Loader_settings& s) {
  std::vector<std::string> out;
  if (s.ram.empty())
    out.push_back("  RAM:            none given (\"-mem=\"): from a device tree");
  for (size_t i = 0; i < s.ram.size(); ++i)
    out.push_back(std::string(i ? "                  " : "  RAM:            ") + range_text(s.ram[i].first, s.ram[i].last));
  out.push_back("  size limit:     " + (s.maxmem == ~0ull ? std::string("none") : size_words(s.maxmem)));
  out.push_back("  module address: " +
                (s.modaddr_bogus ? "bogus \"-modaddr " + hex(s.modaddr_value) + "\"" : hex(s.mod_addr)));
  std::string options;
  if (s.noserial)
    options += " -noserial";
  if (s.wait)
    options += " -wait";
  if (s.preset)
    options += " -presetmem=" + hex(s.preset_fill);
  out.push_back("  options:        " + (options.empty() ? std::string("none") : options.substr(1)));
  return out;
}

std::vector<std::string> boot_problems(const Loader_settings& s, uint64_t module_bytes,
                                       const std::vector<Program_need>& programs) {
  std::vector<std::string> out;
  for (const std::string& m : s.ignored_mem)
    out.push_back("loader command line: the loader ignores \"" + m +
                  "\" as malformed (want -mem=SIZE@START, e.g. -mem=1G@0x80000000)");
  if (s.modaddr_bogus)
    out.push_back("loader command line: the loader stops on \"-modaddr " + hex(s.modaddr_value) +
                  "\" (\"Bogus '-modaddr' parameter\")");
  if (s.ram.empty()) {
    out.push_back("no usable \"-mem=\" in the loader command line: started by UEFI firmware (no device tree) "
                  "the loader stops with \"This platform needs a device tree, please provide one.\"");
    return out;
  }
  if (!s.modaddr_bogus) {
    // All modules, each on whole pages, in one free stretch of RAM at or above the module address.
    bool fits = false;
    for (const Ram_range& r : s.ram) {
      uint64_t from = page_round_up(std::max(r.first, s.mod_addr));
      fits |= from <= r.last && module_bytes <= r.last - from + 1;
    }
    if (!fits)
      out.push_back("the modules (" + size_words(module_bytes) +
                    " on whole pages) do not fit into the RAM of the loader command line behind the module address " +
                    hex(s.mod_addr) + ": the loader will stop");
  }
  for (const Program_need& p : programs) {
    if (p.movable)
      continue;
    for (const Load_segment& l : p.loads)
      if (!inside_ram(s, l.first, l.last)) {
        out.push_back(std::string(kind_words(p.kind)) + " " + p.name + ": segment " + range_text(l.first, l.last) +
                      " lies outside the RAM of the loader command line and cannot be moved: the loader will stop");
        break;
      }
  }
  return out;
}

}  // namespace kickstage
