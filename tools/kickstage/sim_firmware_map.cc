/*
 * Turns the text of a firmware memory map into entries of start address, page count and type.
 * load_firmware_map reads the file and hands its text to parse_firmware_map, which checks it line
 * by line and then looks for overlaps across the whole map. A bad line or an overlap ends the
 * parse with a Tool_error that names the path and the line.
 */
#include "sim_firmware_map.h"

#include <algorithm>
#include <sstream>

#include "firmware_memory.h"
#include "image_error.h"
#include "image_file.h"
#include "image_manifest.h"

namespace kickstage {
namespace {

[[noreturn]] void line_error(const std::string& path, unsigned line, const std::string& what) {
  throw Tool_error(path + ":" + std::to_string(line) + ": " + what);
}

}  // namespace

std::vector<hw::Firmware_memory_entry> parse_firmware_map(const std::string& text,
                                                          const std::string& path) {
  std::vector<hw::Firmware_memory_entry> map;
  std::vector<unsigned> lines;
  std::istringstream in(text);
  std::string line;
  for (unsigned n = 1; std::getline(in, line); ++n) {
    auto fail = [&](const std::string& what) { line_error(path, n, what); };
    // Cuts a comment; without '#', find gives npos and substr keeps the whole line. Blank and
    // comment-only lines are then skipped but still counted in n.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string first_text, last_text, type_text, extra;
    if (!(words >> first_text))
      continue;
    if (!(words >> last_text >> type_text))
      fail("expected FIRST LAST TYPE");
    if (words >> extra)
      fail("unexpected '" + extra + "' after the type");
    uint64_t first = 0, last = 0, type = 0;
    if (!parse_number(first_text, &first))
      fail("'" + first_text + "' is not a number");
    if (!parse_number(last_text, &last))
      fail("'" + last_text + "' is not a number");
    if (last < first)
      fail("the last byte " + last_text + " lies below the first " + first_text);
    // last is the range's final byte, so last + 1 must be page aligned. For the top of the address
    // space it wraps to 0, which passes.
    if (first % Firmware_page || (last + 1) % Firmware_page)
      fail("the range " + first_text + " - " + last_text + " is not made of whole 4 KiB pages");
    uint32_t named;
    if (firmware_memory_type_by_name(type_text.c_str(), &named) && named != Fw_not_in_map)
      type = named;
    else if (!parse_number(type_text, &type) || type > 0xffffffffull)
      fail("unknown memory type '" + type_text + "' (a name such as ConventionalMemory or "
           "BootServicesData, or a number)");
    // For 0x80000000 - 0x80001fff the count is 0x1fff / 0x1000 + 1 = 2 pages.
    map.push_back({first, (last - first) / Firmware_page + 1, uint32_t(type)});
    lines.push_back(n);
  }
  // Indices are sorted instead of the map, which has to stay in file order and in step with lines.
  // After sorting by start, comparing neighbours is enough: if two ranges overlap, some
  // neighbouring pair does too.
  std::vector<size_t> order(map.size());
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return map[a].begin < map[b].begin; });
  for (size_t k = 1; k < order.size(); ++k) {
    const hw::Firmware_memory_entry &a = map[order[k - 1]], &b = map[order[k]];
    if (b.begin <= firmware_entry_last(a))
      line_error(path, lines[order[k]],
                 "the range overlaps the one of line " + std::to_string(lines[order[k - 1]]));
  }
  return map;
}

std::vector<hw::Firmware_memory_entry> load_firmware_map(const std::string& path) {
  Bytes data = read_file(path);
  return parse_firmware_map(std::string(data.begin(), data.end()), path);
}

}  // namespace kickstage
