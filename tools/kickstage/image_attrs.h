#pragma once
// Attribute blocks: "ATTR", entries with a header byte and little-endian key
// and value lengths of 1, 2, 4 or 8 bytes, and a zero end byte.
#include <string>
#include <utility>
#include <vector>

#include "image_file.h"

namespace kickstage {

struct Attr {
  std::string key;
  std::string value;
  bool operator==(const Attr&) const = default;
};
using Attrs = std::vector<Attr>;

// one_byte_lengths: every entry with header 0x80 (keys and values of at most
// 255 bytes, else Tool_error); otherwise the narrowest width per length.
Bytes encode_attr_block(const Attrs& attrs, bool one_byte_lengths);

// Decodes the block at off; throws Tool_error (with what) if it leaves the
// file or lacks "ATTR". *end gets the offset one past the end byte.
Attrs decode_attr_block(Byte_view file, uint64_t off, const char* what, uint64_t* end = nullptr);

// "key=value" into an attribute; the key must not be empty. Returns an empty
// string on success, else what is wrong.
std::string parse_attr(const std::string& text, Attr* attr);

// What is wrong with a value of the "nodes" attribute (tokens separated by
// ':', each N or N-M with decimal numbers, either side may be empty), or an
// empty string if it is fine.
std::string check_nodes_value(const std::string& value);

}  // namespace kickstage
