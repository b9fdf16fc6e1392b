/*
 * Converts attribute lists to and from their binary block and checks attributes given as text.
 * Encoding picks a width code for each length and packs both codes into the entry's header byte;
 * decoding reads that header back to learn how wide the two length fields are. Bounds are checked
 * before any key or value is copied out of the file. Text goes through parse_attr, which passes
 * the value of "nodes" on to check_nodes_value; the encoder itself does not repeat that check.
 */
#include "image_attrs.h"

#include <cstring>

#include "boot_image.h"
#include "image_error.h"

namespace kickstage {
namespace {

// The code is the exponent of the field width, 1 << code bytes: 255 gives 0 (one byte), 256 gives
// 1 (two bytes), 70000 gives 2 (four bytes).
unsigned width_code(uint64_t len) {
  if (len <= 0xFF)
    return 0;
  if (len <= 0xFFFF)
    return 1;
  if (len <= 0xFFFFFFFFull)
    return 2;
  return 3;
}

void append_le(Bytes& out, uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i, v >>= 8)
    out.push_back(uint8_t(v));
}

bool all_digits(const std::string& s) {
  for (char c : s)
    if (c < '0' || c > '9')
      return false;
  return true;
}

// A run of decimal digits below 2^32.
bool fits_32_bits(const std::string& digits) {
  // Leading zeros would spoil the comparison by length. An empty string, an open side of a range,
  // has no other digit either and passes.
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos)
    return true;
  std::string n = digits.substr(first);
  // Strings of ten digits compare as text just as they do as numbers, so 4294967296 fails on its
  // last digit and nothing can overflow.
  return n.size() < 10 || (n.size() == 10 && n <= "4294967295");
}

}  // namespace

Bytes encode_attr_block(const Attrs& attrs, bool one_byte_lengths) {
  Bytes out = {'A', 'T', 'T', 'R'};
  for (const Attr& a : attrs) {
    unsigned kc = width_code(a.key.size()), vc = width_code(a.value.size());
    if (one_byte_lengths && (kc || vc))
      throw Tool_error("image attribute '" + a.key + "' is longer than 255 bytes");
    // A 5-byte key with a 300-byte value has codes 0 and 1, so the header is 0x84, followed by the
    // lengths 05 and 2C 01.
    out.push_back(uint8_t(0x80 | kc | (vc << 2)));
    append_le(out, a.key.size(), 1u << kc);
    append_le(out, a.value.size(), 1u << vc);
    out.insert(out.end(), a.key.begin(), a.key.end());
    out.insert(out.end(), a.value.begin(), a.value.end());
  }
  // Bit 7 is clear here and set in every entry header, which is how the decoder finds the end.
  out.push_back(0);
  return out;
}

Attrs decode_attr_block(Byte_view file, uint64_t off, const char* what, uint64_t* end) {
  // The order matters: once off is known to be within the file, the subtraction cannot wrap.
  if (off > file.size() || file.size() - off < 4 || memcmp(&file[off], "ATTR", 4) != 0)
    throw Tool_error(std::string(what) + ": no attribute block (\"ATTR\") where expected");
  Attrs attrs;
  uint64_t p = off + 4;
  for (;;) {
    uint8_t h = uint8_t(get_le(file, p, 1, what));
    if (!(h & 0x80))
      break;
    Attr_entry_head head = attr_entry_head(h);
    uint64_t klen = get_le(file, p + 1, head.key_width, what);
    uint64_t vlen = get_le(file, p + 1 + head.key_width, head.value_width, what);
    uint64_t k = p + head.size();
    // Lengths can be as large as 64 bits, so each is compared with what is left of the file
    // instead of being added first. The value's test is reached only when the key fits, so k +
    // klen cannot wrap there.
    if (klen > file.size() - std::min<uint64_t>(k, file.size()) ||
        vlen > file.size() - std::min<uint64_t>(k + klen, file.size()))
      throw Tool_error(std::string(what) + ": attribute entry runs past the end of the file");
    attrs.push_back({std::string(file.begin() + k, file.begin() + k + klen),
                     std::string(file.begin() + k + klen, file.begin() + k + klen + vlen)});
    p = k + klen + vlen;
  }
  if (end)
    *end = p + 1;
  return attrs;
}

std::string parse_attr(const std::string& text, Attr* attr) {
  // The first '=' splits, so "a=b=c" has the key "a" and the value "b=c".
  size_t eq = text.find('=');
  if (eq == std::string::npos)
    return "attribute '" + text + "' is not of the form key=value";
  if (eq == 0)
    return "attribute '" + text + "' has an empty key";
  attr->key = text.substr(0, eq);
  attr->value = text.substr(eq + 1);
  if (attr->key == "nodes") {
    std::string wrong = check_nodes_value(attr->value);
    if (!wrong.empty())
      return "attribute 'nodes=" + attr->value + "': " + wrong;
  }
  return "";
}

std::string check_nodes_value(const std::string& value) {
  if (value.find('\0') != std::string::npos)
    return "contains a zero byte";
  size_t start = 0;
  for (;;) {
    size_t colon = value.find(':', start);
    std::string token = value.substr(start, colon == std::string::npos ? std::string::npos
                                                                        : colon - start);
    // Only the first dash splits: "1-2-3" leaves "2-3" as the second half, which is not all digits
    // and is refused.
    size_t dash = token.find('-');
    bool ok = dash == std::string::npos
                  ? all_digits(token)
                  : all_digits(token.substr(0, dash)) && all_digits(token.substr(dash + 1));
    if (!ok)
      return "invalid token '" + token + "' (want N or N-M)";
    // The loader reads node numbers as 32-bit values; larger ones would wrap.
    for (const std::string& n : {token.substr(0, dash), dash == std::string::npos ? "" : token.substr(dash + 1)})
      if (!fits_32_bits(n))
        return "node number '" + n + "' is 2^32 or more (nodes are 32-bit numbers)";
    // A colon at the very end closes the list, so "0-3:8:" holds the two tokens "0-3" and "8".
    if (colon == std::string::npos || colon + 1 >= value.size())
      return "";
    start = colon + 1;
  }
}

}  // namespace kickstage
