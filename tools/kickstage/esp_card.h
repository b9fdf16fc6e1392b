#pragma once
// Card images: a whole SD card or eMMC as it is written to the device, an
// MBR partition table with the EFI system partition (the FAT image "kickstage
// esp" writes) as its only partition, behind a free area for the boards' own
// boot stages. Tables are made and read with libfdisk.
#include <cstdint>
#include <optional>
#include <string>

#include "image_file.h"

namespace kickstage {

// Where the ESP starts on a card. The space before it stays free: an S32G's
// boot ROM reads the image header of its firmware from the card's first
// sectors (behind the MBR) and the firmware images follow it, which the
// board's own card layout keeps within the first 16 MiB. An MBR and no GPT:
// a GPT's entry array would lie on that header, and the Raspberry Pi's boot
// ROM reads no GPT.
constexpr uint64_t card_esp_offset = uint64_t(16) << 20;
constexpr uint64_t card_sector_size = 512;

// The size of a card holding an ESP of that many bytes: the smallest power
// of two with room for the free area and the ESP (QEMU's SD card takes only
// such sizes).
uint64_t card_size_for(uint64_t esp_size);

// The MBR partition type byte of the FAT file system an ESP holds (FAT12,
// FAT16 or FAT32, each in its LBA form where there is one); throws
// Tool_error when the bytes hold no FAT file system.
unsigned fat_partition_type(const Bytes& esp);

// A card image with esp as its partition at card_esp_offset.
Bytes card_image(const Bytes& esp);

// Where the FAT file system of an ESP or card image starts: 0 for a bare
// FAT image, the partition's offset for a card image; nothing for any other
// file. head is the file's first bytes (512 at least, if it has them).
// Throws Tool_error for a partitioned file with no FAT partition.
std::optional<uint64_t> esp_offset(const std::string& path, const Bytes& head);

// The name mtools reads the FAT file system at that offset of a file by.
std::string mtools_image(const std::string& path, uint64_t offset);

// The smallest power of two at least as large as size.
uint64_t power_of_two_at_least(uint64_t size);

}  // namespace kickstage
