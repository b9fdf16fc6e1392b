/*
 * Helpers for the device tree tests: they read fixture files, place a blob in the host's simulated
 * physical memory, and turn console bytes and region lists into plain text that can be compared.
 */
#include "phys.h"
#include "dt_test_support.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "phys_mem.h"

namespace dt_test {

// An unreadable file gives an empty string, so load_blob returns an empty blob, which place_blob
// answers with null.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool file_exists(const std::string& path) { return std::ifstream(path).good(); }

std::vector<uint8_t> load_blob(const std::string& name) {
  std::string bytes = read_file(std::string(DT_BLOB_DIR) + "/" + name + ".dtb");
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

const void* place_blob(const std::vector<uint8_t>& blob) {
  constexpr uint64_t Granule = 2ull << 20;
  // Rounds up to whole 2 MiB granules: 1 byte maps 2 MiB, 2 MiB + 1 byte maps 4 MiB, and an empty
  // blob gives 0.
  uint64_t size = (blob.size() + Granule - 1) / Granule * Granule;
  if (size == 0 || !host::map_phys(Blob_addr, size))
    return nullptr;
  memcpy(phys_to<void>(Blob_addr), blob.data(), blob.size());
  return phys_to<const void>(Blob_addr);
}

// Only CR LF ends a line; a lone CR or LF shows up as an escape. Text left without a line end is
// marked with \c, so "a", CR LF, "b" becomes "| a" and "| b\c".
std::string render_console(const std::string& bytes) {
  std::string out, line;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
      out += "| " + line + "\n";
      line.clear();
      ++i;
    } else if (c == '\\') {
      // Doubled so that a real backslash cannot be mistaken for an escape.
      line += "\\\\";
    } else if (c == '\e') {
      line += "\\e";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\n') {
      line += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      line += hex;
    } else {
      // Bytes from 0x80 up pass unchanged; the unsigned cast above keeps them from counting as
      // negative.
      line += c;
    }
  }
  if (!line.empty())
    out += "| " + line + "\\c\n";
  return out;
}

std::string render_list(const Region_list& list) {
  // Indexed by the region type, so order and the bound 8 below must follow Region::Type.
  static const char* const type_names[] = {"Gap", "Kern", "Pivrax", "Boot",
                                           "Root", "Arch", "Ram", "Info"};
  std::string out;
  for (const Region* r = list.begin(); r != list.end(); ++r) {
    char line[256];
    snprintf(line, sizeof line, "  [%#llx, %#llx] %s %s%s\n",
             static_cast<unsigned long long>(r->begin()), static_cast<unsigned long long>(r->end()),
             r->type() < 8 ? type_names[r->type()] : "?", r->name() ? r->name() : "(null)",
             r->sub_type() || r->desc_flag() ? " (sub-type or flag set)" : "");
    out += line;
  }
  return out;
}

}  // namespace dt_test
