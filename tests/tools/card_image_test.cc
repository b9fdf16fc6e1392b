// Card images ("esp --card"): an MBR with the ESP as its one partition behind
// a free area, read by list, extract and qemu as the image inside.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tool_fixture.h"

namespace {

constexpr uint64_t mib = uint64_t(1) << 20;
constexpr uint64_t esp_at = 16 * mib;

const char* const Pack = "pack -l loader.efi -o img.efi -c 'kickstage -mem=0x3c000000@0x80200000' "
                         "--kernel kern --module cfg --name config.txt";

uint64_t le(const kickstage::Bytes& b, size_t at, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i)
    v |= uint64_t(b[at + i]) << (8 * i);
  return v;
}

TEST_F(Kickstage_tool, CardImageHoldsTheEspBehindAFreeArea) {
  ASSERT_EQ(run(Pack).status, 0);
  ASSERT_EQ(run("esp img.efi -o esp.img").status, 0);
  Tool_run c = run("esp img.efi --card -o card.img");
  ASSERT_EQ(c.status, 0) << c.err;
  kickstage::Bytes card = kickstage::read_file(dir + "/card.img");
  kickstage::Bytes esp = kickstage::read_file(dir + "/esp.img");
  // The FAT file system's own type field names the partition type byte.
  ASSERT_EQ(memcmp(esp.data() + 54, "FAT16", 5), 0) << "the default ESP is FAT16";
  EXPECT_EQ(c.out, "card.img: card image of " + std::to_string(card.size()) +
                       " bytes, MBR partition 1 at 16777216 bytes (type 0x0e): FAT image of " +
                       std::to_string(esp.size()) + " bytes with img.efi as EFI/BOOT/BOOTAA64.EFI\n");

  // A power-of-two size with room for the free area and the ESP.
  EXPECT_EQ(card.size() & (card.size() - 1), 0u);
  EXPECT_GE(card.size(), esp_at + esp.size());
  EXPECT_LT(card.size() / 2, esp_at + esp.size());
  // One MBR entry: active flag off, FAT16 (LBA), from the 16 MiB on, the ESP's length.
  EXPECT_EQ(card[510], 0x55);
  EXPECT_EQ(card[511], 0xAA);
  EXPECT_EQ(card[446], 0x00);
  EXPECT_EQ(card[446 + 4], 0x0e);
  EXPECT_EQ(le(card, 446 + 8, 4), esp_at / 512);
  EXPECT_EQ(le(card, 446 + 12, 4), esp.size() / 512);
  for (size_t entry = 1; entry < 4; ++entry)
    for (size_t i = 0; i < 16; ++i)
      EXPECT_EQ(card[446 + 16 * entry + i], 0) << "entry " << entry;
  // Nothing else in the free area: no boot code before the disk identifier,
  // no GPT header or entries behind the MBR.
  auto zero = [](uint8_t b) { return b == 0; };
  EXPECT_TRUE(std::all_of(card.begin(), card.begin() + 440, zero));
  EXPECT_TRUE(std::all_of(card.begin() + 512, card.begin() + esp_at, zero));
  // The partition holds the ESP byte for byte (SOURCE_DATE_EPOCH fixes
  // the file times), and nothing follows it.
  EXPECT_TRUE(std::equal(esp.begin(), esp.end(), card.begin() + esp_at));
  EXPECT_TRUE(std::all_of(card.begin() + esp_at + esp.size(), card.end(), zero));
  // The same ESP gives the same card.
  ASSERT_EQ(run("esp img.efi --card -o card2.img").status, 0);
  EXPECT_EQ(md5_of("card.img"), md5_of("card2.img"));

  // list and extract read the image inside it.
  Tool_run l = run("list img.efi"), lc = run("list card.img");
  ASSERT_EQ(lc.status, 0) << lc.err;
  std::string want = l.out;
  want.replace(want.find("img.efi"), 7, "card.img");
  EXPECT_EQ(lc.out, want);
  ASSERT_EQ(run("extract card.img config.txt -o cfg.out").status, 0);
  EXPECT_EQ(md5_of("cfg.out"), md5_of("cfg"));
  // qemu boots the card as its disk, as it is.
  Tool_run q = run("qemu --dry-run card.img");
  ASSERT_EQ(q.status, 0) << q.err;
  EXPECT_NE(q.out.find("file=" + dir + "/card.img,format=raw,readonly=on"), std::string::npos) << q.out;
  EXPECT_EQ(q.out.find("mktemp"), std::string::npos) << q.out;
}

// Inputs qemu does not take are refused with what it takes; a partitioned
// file without a FAT partition is no card.
TEST_F(Kickstage_tool, QemuNamesTheInputsItTakes) {
  ASSERT_EQ(run(Pack).status, 0);
  ASSERT_EQ(run("esp img.efi --card -o card.img").status, 0);
  kickstage::Bytes card = kickstage::read_file(dir + "/card.img");
  card[446 + 4] = 0x83;
  std::fill(card.begin() + esp_at, card.begin() + esp_at + 512, 0);
  write("nofat.img", card);
  const struct {
    const char* args;
    const char* err;
  } cases[] = {
      {"qemu --timeout 1 cfg",
       "kickstage: error: cfg: not an image kickstage qemu boots (no \"MZ\" header, no FAT file system, no "
       "partition table); it takes a boot image (kickstage pack), an ESP or a card image (kickstage esp [--card])\n"},
      {"qemu --timeout 1 nofat.img",
       "kickstage: error: nofat.img: a partitioned image without a FAT partition (an ESP); kickstage esp --card "
       "writes a card image with one\n"},
      {"list nofat.img",
       "kickstage: error: nofat.img: a partitioned image without a FAT partition (an ESP); kickstage esp --card "
       "writes a card image with one\n"},
  };
  for (const auto& c : cases) {
    Tool_run r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
}

// The partition type byte is the FAT type the ESP inside has.
TEST_F(Kickstage_tool, CardPartitionTypeIsTheFatType) {
  ASSERT_EQ(run(Pack).status, 0);
  const struct {
    const char* size;
    const char* fat;
    uint8_t type;
  } cases[] = {{"", "FAT16", 0x0e}, {"--size 2M", "FAT12", 0x01}};
  for (const auto& c : cases) {
    Tool_run r = run(std::string("esp img.efi --card -o card.img ") + c.size);
    ASSERT_EQ(r.status, 0) << r.err;
    kickstage::Bytes card = kickstage::read_file(dir + "/card.img");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(card.data()) + esp_at + 54, 5), c.fat) << c.size;
    EXPECT_EQ(card[446 + 4], c.type) << c.size;
  }
}

}  // namespace
