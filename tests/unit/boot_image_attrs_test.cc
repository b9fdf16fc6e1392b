// The attribute block decoder and the entry accessors: length widths, empty
// values, the end byte, missing blocks, kinds and signed data offsets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot_image.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Concatenates each entry as "key=value;", so one string checks order, lengths and contents
// together. attr_decode gets no block length, so the walk stops only at a byte with bit 7 clear,
// and every block passed in must hold one. next is read only after a decode that succeeded.
std::string decode_all(const Bytes& block) {
  std::string out;
  Attr_entry e;
  const uint8_t* next;
  for (const uint8_t* p = block.data(); attr_decode(p, &e, &next); p = next) {
    out += std::string(reinterpret_cast<const char*>(e.key), e.key_len) + "=" +
           std::string(reinterpret_cast<const char*>(e.value), e.value_len) + ";";
  }
  return out;
}

struct Decode_case {
  const char* what;
  Bytes block;  // entries behind "ATTR"
  const char* expect;
};

// The header byte's low two bits choose the key length's width and the next two the value
// length's: 0, 1, 2, 3 mean 1, 2, 4, 8 bytes, low byte first. 0x8D is binary 1000 1101, so 2 and 8
// bytes, and with the header byte the key starts at 1 + 2 + 8 = 11.
const Decode_case decode_cases[] = {
    {.what = "one-byte lengths",
     .block = {0x80, 1, 2, 'k', 'v', 'w', 0},
     .expect = "k=vw;"},
    {.what = "0x8D: 2-byte key length, 8-byte value length, 11-byte fixed part",
     .block = {0x8D, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'z', 0},
     .expect = "ab=z;"},
    {.what = "4-byte key and value lengths (0x8A)",
     .block = {0x8A, 1, 0, 0, 0, 1, 0, 0, 0, 'x', 'y', 0},
     .expect = "x=y;"},
    {.what = "an empty value: the next entry starts right after the key",
     .block = {0x80, 5, 0, 'r', 'e', 'l', 'o', 'c', 0x80, 1, 1, 'n', '1', 0},
     .expect = "reloc=;n=1;"},
    {.what = "an empty block: the end byte only",
     .block = {0},
     .expect = ""},
    {.what = "any byte with bit 7 clear ends the block",
     .block = {0x80, 1, 1, 'a', 'b', 0x7F, 0x80, 1, 1, 'c', 'd'},
     .expect = "a=b;"},
    {.what = "bits 4-6 of the header byte are not interpreted",
     .block = {0xF0, 1, 1, 'a', 'b', 0},
     .expect = "a=b;"},
};

TEST(Boot_image_attrs, DecodesEveryWidth) {
  for (const Decode_case& c : decode_cases)
    EXPECT_EQ(decode_all(c.block), c.expect) << c.what;
}

TEST(Boot_image_attrs, FindsOnlyExactKeys) {
  // "node" and "nodess" stand before "nodes" so that a comparison of the common prefix alone would
  // return X or Y. The second "nodes", with W, shows that the search stops at the first match.
  Bytes block = {0x80, 4, 1, 'n', 'o', 'd', 'e', 'X', 0x80, 6, 1, 'n', 'o', 'd', 'e', 's', 's', 'Y',
                 0x80, 5, 1, 'n', 'o', 'd', 'e', 's', 'Z', 0x80, 5, 1, 'n', 'o', 'd', 'e', 's', 'W', 0};
  Attr_entry e;
  ASSERT_TRUE(attr_find(block.data(), "nodes", 5, &e));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.value), e.value_len), "Z");  // the first match
  EXPECT_FALSE(attr_find(block.data(), "reloc", 5, &e));
  // Length 3 makes the key "nod": the length counts, not the string's terminating zero.
  EXPECT_FALSE(attr_find(block.data(), "node", 3, &e));
}

// An entry with its attribute block at a given distance, in one buffer.
struct Entry_with_block {
  alignas(8) uint8_t bytes[256] = {};
  Modinfo_entry* entry() { return reinterpret_cast<Modinfo_entry*>(bytes); }
};

TEST(Boot_image_attrs, ModuleAttributesNeedTheMagic) {
  Entry_with_block b;
  memcpy(b.entry()->magic, modinfo_mod_magic, 32);
  b.entry()->attrs_offset = 0;
  EXPECT_EQ(module_attrs(b.entry()), nullptr) << "offset 0 points at the entry's own magic";

  // The fifth byte is the end byte. The offset counts from the entry's start, so the block is at
  // 128 and its entries begin at 132, behind the four magic bytes.
  memcpy(b.bytes + 128, "ATTR\0", 5);
  b.entry()->attrs_offset = 128;
  EXPECT_EQ(module_attrs(b.entry()), b.bytes + 132) << "present but empty: attributes, no keys";
  Attr_entry e;
  EXPECT_FALSE(attr_find(module_attrs(b.entry()), "nodes", 5, &e));

  memcpy(b.bytes + 128, "ATTx", 4);
  EXPECT_EQ(module_attrs(b.entry()), nullptr);
}

TEST(Boot_image_attrs, KindIsTheLowThreeBits) {
  // 0x19 is binary 11001: the low three bits give 1, and the higher ones must not leak into the
  // kind.
  struct {
    uint64_t flags;
    unsigned kind;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {7, 7}, {0x19, 1}, {~0ull, 7}};
  for (auto c : cases) {
    Modinfo_entry e = {};
    e.flags = c.flags;
    EXPECT_EQ(module_kind(&e), c.kind) << c.flags;
  }
}

// After a move below the entry, the offset is negative and the address still
// comes out right.
TEST(Boot_image_attrs, DataAddressWrapsWithNegativeOffsets) {
  alignas(8) uint8_t room[256];
  // The entry sits 128 bytes into room, so an offset of -128 leads back to room's first byte.
  auto* e = reinterpret_cast<Modinfo_entry*>(room + 128);
  e->data_offset = -128;
  EXPECT_EQ(module_data(e), reinterpret_cast<uint64_t>(room));
  // This address lies far beyond room, which is fine as it is only compared and never read
  // through.
  e->data_offset = 0x1000;
  EXPECT_EQ(module_data(e), reinterpret_cast<uint64_t>(room) + 128 + 0x1000);
}

}  // namespace
