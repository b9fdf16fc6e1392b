/*
 * Parses the loader's command line into a Loader_settings, then renders those settings as summary
 * lines or checks an image against them. The "-mem=" options are collected first, and the size
 * limit is read before the RAM rules run, because the rules cut regions by it. Both the regions as
 * given and the regions in effect are kept, so that the summary and the problem texts can tell
 * when they differ. The checks stop early once no RAM list is left to test against.
 */
#include "image_loader_cmdline.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>

#include "cmdline.h"
#include "image_reader.h"
#include "image_text.h"
#include "image_loader_words.h"
#include "page.h"
#include "ram.h"

namespace kickstage {

// Picks the largest unit that divides n exactly, so nothing is rounded: 1572864 becomes "1536
// KiB", while 1537 stays "1537 bytes". Zero falls through to "0 bytes".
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

namespace {

bool inside_ram(const Loader_settings& s, uint64_t first, uint64_t last) {
  for (const Ram_range& r : s.ram_in_effect)
    if (r.first <= first && last <= r.last)
      return true;
  return false;
}

}  // namespace

std::string range_text(uint64_t first, uint64_t last) {
  // The whole 64-bit range has 2^64 bytes, so adding 1 to last - first would wrap to 0; it gets a
  // fixed text instead.
  std::string size = last - first == ~0ull ? "16 EiB" : size_words(last - first + 1);
  return "[" + hex(first) + ", " + hex(last) + "] " + size;
}

namespace {

// Callback for visit_mem_options; context is the Loader_settings being filled.
void collect_mem_option(void* context, const char* option, bool usable, uint64_t start, uint64_t size) {
  Loader_settings& s = *static_cast<Loader_settings*>(context);
  if (usable) {
    // Stored with an inclusive end: 1G@0x80000000 gives [0x80000000, 0xbfffffff]. This way a
    // region reaching the top of the address space still has an end that fits in 64 bits.
    s.ram.push_back({start, start + size - 1});
    return;
  }
  // The option is a pointer into the whole line, so its text is cut at the next white space.
  const char* end = option;
  while (*end && !isspace(static_cast<unsigned char>(*end)))
    ++end;
  s.ignored_mem.push_back(std::string(option, end));
}

// The list "RAM" as the loader's region list builds it from the "-mem="
// regions (Region_list::add): the size limit cuts the region that crosses
// it and drops the later ones, a region [0, 0] is refused, an overlap stops,
// and so does a 33rd region that no neighbour merges with.
void apply_ram_list_rules(Loader_settings& s) {
  // total counts the bytes accepted so far, and sorted holds the accepted regions by start address
  // for the neighbour test. ram_in_effect keeps the order of the line.
  uint64_t total = 0;
  std::vector<Ram_range> sorted;
  for (const Ram_range& given : s.ram) {
    Ram_range r = given;
    if (r.first == 0 && r.last == 0)
      continue;
    if (s.maxmem != ~0ull) {
      if (total >= s.maxmem)
        continue;
      uint64_t remaining = s.maxmem - total;
      // last - first is the size minus 1, so >= means the region is larger than what remains. With
      // a limit of 1 GiB, [0x80000000, 0xffffffff] is cut to [0x80000000, 0xbfffffff].
      if (r.last - r.first >= remaining)
        r.last = r.first + remaining - 1;
    }
    // Tested after the cut, so only the part that survives the limit can overlap. On a stop the
    // regions accepted before stay in ram_in_effect.
    for (const Ram_range& o : sorted)
      if (r.first <= o.last && o.first <= r.last) {
        s.ram_stop = "the \"-mem=\" regions " + range_text(o.first, o.last) + " and " +
                     range_text(r.first, r.last) + " overlap: the loader stops with \"region overlap\"";
        return;
      }
    sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), r,
                                   [](const Ram_range& a, const Ram_range& b) { return a.first < b.first; }),
                  r);
    // Counts runs of touching regions: [0, 0xfff], [0x1000, 0x1fff] and [0x3000, 0x3fff] make 2.
    // The test for all ones keeps last + 1 from wrapping to 0 and looking like a neighbour at 0.
    size_t unmerged = 1;
    for (size_t i = 1; i < sorted.size(); ++i)
      unmerged += sorted[i - 1].last == ~0ull || sorted[i - 1].last + 1 != sorted[i].first;
    if (unmerged > Ram_slots) {
      s.ram_stop = "more than " + std::to_string(Ram_slots) +
                   " \"-mem=\" regions that do not join: the loader stops with "
                   "\"Kickstage: add_nolimitcheck: Region overflow\"";
      return;
    }
    s.ram_in_effect.push_back(r);
    total += r.last - r.first + 1;
  }
}

}  // namespace

Loader_settings read_loader_cmdline(const std::string& cmdline) {
  const char* text = cmdline.c_str();
  Loader_settings s;
  s.cmdline = cmdline;
  visit_mem_options(text, collect_mem_option, &s);
  s.maxmem = read_maxmem(text);
  apply_ram_list_rules(s);
  s.modaddr_given = find_modaddr(text, &s.modaddr_value);
  // The default stays in addr when no "-modaddr" is given; a usable value replaces it. A bogus one
  // leaves mod_addr at 0, which is no real address, so readers must look at modaddr_bogus first.
  uint64_t addr = s32g::Default_mod_addr;
  s.modaddr_bogus = s.modaddr_given && !modaddr_from_value(s.modaddr_value, &addr);
  s.mod_addr = s.modaddr_bogus ? 0 : align_mod_addr(addr);
  s.noserial = option_noserial(text);
  s.wait = option_wait(text);
  s.measure = option_measure(text);
  s.measure_strict = option_measure_strict(text);
  s.verify = option_verify(text);
  uq_uint8_t fill = 0;
  s.preset = read_presetmem(text, &fill);
  s.preset_fill = fill;
  return s;
}

std::vector<std::string> Loader_settings::options() const {
  std::vector<std::string> out;
  if (noserial)
    out.push_back(loader_option::noserial);
  if (wait)
    out.push_back(loader_option::wait);
  // The strict word replaces the plain one and shows only if measure is set as well.
  if (measure)
    out.push_back(measure_strict ? loader_option::measure_strict : loader_option::measure);
  if (verify)
    out.push_back(loader_option::verify);
  if (preset)
    out.push_back(loader_option::presetmem + hex(preset_fill));
  return out;
}

namespace {

// Compares position by position. Both lists follow the order of the line, so a difference means
// that a region was cut, dropped or refused, or that a stop ended the list.
bool same_ranges(const std::vector<Ram_range>& a, const std::vector<Ram_range>& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](const Ram_range& x, const Ram_range& y) { return x.first == y.first && x.last == y.last; });
}

}  // namespace

std::vector<std::string> settings_lines(const Loader_settings& s) {
  std::vector<std::string> out;
  if (s.ram.empty())
    out.push_back("  RAM:            none given (\"-mem=\"): from a device tree");
  for (size_t i = 0; i < s.ram.size(); ++i)
    out.push_back(std::string(i ? "                  " : "  RAM:            ") + range_text(s.ram[i].first, s.ram[i].last));
  out.push_back("  size limit:     " + (s.maxmem == ~0ull ? std::string("none") : size_words(s.maxmem)));
  // The second list is shown only if it differs from the first, to avoid printing the same regions
  // twice.
  if (!s.ram.empty() && !same_ranges(s.ram, s.ram_in_effect)) {
    if (s.ram_in_effect.empty())
      out.push_back("  RAM in effect:  none");
    for (size_t i = 0; i < s.ram_in_effect.size(); ++i)
      out.push_back(std::string(i ? "                  " : "  RAM in effect:  ") +
                    range_text(s.ram_in_effect[i].first, s.ram_in_effect[i].last));
  }
  out.push_back("  module address: " +
                (s.modaddr_bogus ? "bogus \"-modaddr " + hex(s.modaddr_value) + "\"" : hex(s.mod_addr)));
  std::string options;
  for (const std::string& o : s.options())
    options += " " + o;
  // Each option was added with a blank before it; substr(1) removes the first.
  out.push_back("  options:        " + (options.empty() ? std::string("none") : options.substr(1)));
  return out;
}

std::vector<std::string> boot_problems(const Loader_settings& s, uint64_t module_bytes,
                                       const std::vector<Program_need>& programs) {
  std::vector<std::string> out = option_word_problems(s.cmdline);
  for (const std::string& m : s.ignored_mem)
    out.push_back("loader command line: the loader ignores \"" + m +
                  "\" as malformed (want -mem=SIZE@START, e.g. -mem=1G@0x80000000)");
  // No return here: the RAM checks below still apply, and only the module fit is skipped, since
  // there is no address to test.
  if (s.modaddr_bogus)
    out.push_back("loader command line: the loader stops on \"-modaddr " + hex(s.modaddr_value) +
                  "\" (\"Bogus '-modaddr' parameter\")");
  if (!s.ram_stop.empty()) {
    out.push_back(s.ram_stop);
    return out;
  }
  if (s.ram.empty()) {
    out.push_back("no usable \"-mem=\" in the loader command line: started by UEFI firmware (no device tree) "
                  "the loader stops with \"This platform needs a device tree, please provide one.\"");
    return out;
  }
  if (s.ram_in_effect.empty()) {
    out.push_back("the size limit " + size_words(s.maxmem) + " (\"-maxmem=\") leaves no RAM: the loader drops every "
                  "\"-mem=\" region and stops with \"Not enough free memory to load binary\"");
    return out;
  }
  if (!s.modaddr_bogus) {
    // All modules, each on whole pages, in one free stretch of RAM at or above the module address.
    bool fits = false;
    for (const Ram_range& r : s.ram_in_effect) {
      // Rounding up can move the start past the end of the region, so from <= r.last is tested
      // before the subtraction, which would wrap otherwise. For [0x80000000, 0xbfffffff] and
      // module address 0xb0000000, 0x10000000 bytes (256 MiB) are left.
      uint64_t from = page_round_up(std::max(r.first, s.mod_addr));
      fits |= from <= r.last && module_bytes <= r.last - from + 1;
    }
    if (!fits)
      out.push_back("the modules (" + size_words(module_bytes) +
                    " on whole pages) do not fit into the RAM of the loader command line" +
                    (same_ranges(s.ram, s.ram_in_effect) ? "" : " (as the size limit leaves it)") +
                    " behind the module address " + hex(s.mod_addr) + ": the loader will stop");
  }
  for (const Program_need& p : programs) {
    if (p.movable)
      continue;
    for (const Load_segment& l : p.loads)
      if (!inside_ram(s, l.first, l.last)) {
        out.push_back(std::string(kind_words(p.kind)) + " " + p.name + ": segment " + range_text(l.first, l.last) +
                      " lies outside the RAM of the loader command line" +
                      (same_ranges(s.ram, s.ram_in_effect) ? "" : " (as the size limit leaves it)") +
                      " and cannot be moved: the loader will stop");
        // One text per program is enough, so its remaining segments are not tested.
        break;
      }
  }
  return out;
}

}  // namespace kickstage
