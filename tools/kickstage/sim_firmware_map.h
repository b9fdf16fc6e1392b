#pragma once
// The firmware memory map "kickstage sim" hands the loader, from a small
// text file (format in README.md): one range per line, "FIRST LAST TYPE".
#include <string>
#include <vector>

#include "hw.h"

namespace kickstage {

// Parses the text; errors name the file and line ("map.txt:3: ..."). The
// entries come in file order.
std::vector<hw::Firmware_memory_entry> parse_firmware_map(const std::string& text,
                                                          const std::string& path);

// Reads and parses the file; throws Tool_error.
std::vector<hw::Firmware_memory_entry> load_firmware_map(const std::string& path);

}  // namespace kickstage
