#pragma once
// Helpers of the device tree tests: blobs compiled from the fixtures, a
// fixed place for them in the isolated child, and a readable, lossless
// rendering of console bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "region.h"
#include "test_text.h"

namespace dt_test {

// Where the child places the blob, so that listings are the same every run.
constexpr uint64_t Blob_addr = 0x70000000;

std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
// The compiled fixture <name>.dtb; empty if it does not exist.
std::vector<uint8_t> load_blob(const std::string& name);

// In the child: maps memory at Blob_addr and copies the blob there. Null if
// the address cannot be had.
const void* place_blob(const std::vector<uint8_t>& blob);

// Every "\r\n" ends a line shown as "| text"; other control bytes appear as
// escapes, and a last line without a line end is marked with "\c".
std::string render_console(const std::string& bytes);

// "  [0x..., 0x...] Type name" per entry, in storage order.
std::string render_list(const Region_list& list);

}  // namespace dt_test
