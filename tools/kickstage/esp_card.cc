/*
 * Builds an SD card image around an ESP in a memory file, and finds the FAT file system again in a
 * file that may be such a card. card_image takes the partition type from the ESP's own bytes, has
 * libfdisk write the MBR, then copies the ESP in behind it and reads the whole image back.
 * esp_offset goes the other way: it sorts out bare FAT images and boot images by their first
 * sector and asks libfdisk only about what is left.
 */
#include "esp_card.h"

#include <fcntl.h>
#include <libfdisk/libfdisk.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "esp_image.h"
#include "image_error.h"

namespace kickstage {
namespace {

// The disk identifier the MBR gets, so that the same ESP gives the same card.
constexpr const char* card_disk_id = "0x4b534547";

struct Context_free {
  void operator()(fdisk_context* c) const { fdisk_unref_context(c); }
};
using Context = std::unique_ptr<fdisk_context, Context_free>;

Context new_context() {
  Context c(fdisk_new_context());
  if (!c)
    throw Tool_error("libfdisk: cannot make a context");
  // With dialogs off, libfdisk does not stop to ask the user something in the middle of a run.
  fdisk_disable_dialogs(c.get(), 1);
  return c;
}

// Closes a descriptor when it goes.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  // A failed open leaves -1 here, so the owner can be made first and tested afterwards.
  ~Fd() {
    if (fd >= 0)
      close(fd);
  }
};

// libfdisk reports failure as a negative errno value, so the text comes from rc and not from
// errno.
void check(int rc, const char* what) {
  if (rc < 0)
    throw Tool_error(std::string("making the card's partition table: ") + what + ": " + strerror(-rc));
}

// Loops because pread may return fewer bytes than asked for; a file that ends before n bytes
// counts as a failure, like an error.
bool read_at(int fd, uint64_t offset, void* out, size_t n) {
  for (size_t done = 0; done < n;) {
    ssize_t r = pread(fd, static_cast<char*>(out) + done, n - done, off_t(offset + done));
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return false;
    done += size_t(r);
  }
  return true;
}

}  // namespace

uint64_t power_of_two_at_least(uint64_t size) {
  uint64_t p = 1;
  while (p < size)
    p <<= 1;
  return p;
}

// A 16 MiB ESP behind the 16 MiB free area gives exactly 32 MiB; with a 17 MiB ESP the sum is 33
// MiB and the card grows to 64 MiB.
uint64_t card_size_for(uint64_t esp_size) { return power_of_two_at_least(card_esp_offset + esp_size); }

unsigned fat_partition_type(const Bytes& esp) {
  // This test also makes sure of 512 bytes, which keeps the comparisons at 82 and 54 inside the
  // buffer.
  if (looks_like_fat(esp)) {
    if (!memcmp(esp.data() + 82, "FAT32", 5))
      return 0x0c;  // FAT32 (LBA)
    if (!memcmp(esp.data() + 54, "FAT16", 5))
      return 0x0e;  // FAT16 (LBA)
    if (!memcmp(esp.data() + 54, "FAT12", 5))
      return 0x01;
  }
  throw Tool_error("the ESP holds no FAT12, FAT16 or FAT32 file system");
}

Bytes card_image(const Bytes& esp) {
  unsigned type = fat_partition_type(esp);
  if (esp.size() % card_sector_size)
    throw Tool_error("the ESP is no whole number of 512-byte sectors");
  uint64_t size = card_size_for(esp.size());
  Fd fd(memfd_create("kickstage-card", 0));
  if (fd.fd < 0 || ftruncate(fd.fd, off_t(size)) != 0)
    throw Tool_error(std::string("cannot make the card image: ") + strerror(errno));
  {
    Context c = new_context();
    std::string name = "/proc/self/fd/" + std::to_string(fd.fd);
    check(fdisk_assign_device_by_fd(c.get(), fd.fd, name.c_str(), 0), "opening the image");
    check(fdisk_create_disklabel(c.get(), "dos"), "creating an MBR");
    check(fdisk_set_disklabel_id_from_string(c.get(), card_disk_id), "setting the disk identifier");
    fdisk_partition* p = fdisk_new_partition();
    if (!p)
      throw Tool_error("making the card's partition table: out of memory");
    fdisk_parttype* t = fdisk_label_get_parttype_from_code(fdisk_get_label(c.get(), nullptr), type);
    int rc = t ? 0 : -EINVAL;
    // The steps go on only while rc is 0, and nothing throws until p is released below; check then
    // reports the first failure.
    if (!rc)
      rc = fdisk_partition_set_partno(p, 0);
    // Start and size are counted in sectors: 16 MiB / 512 puts the start at sector 32768.
    if (!rc)
      rc = fdisk_partition_set_start(p, card_esp_offset / card_sector_size);
    if (!rc)
      rc = fdisk_partition_set_size(p, esp.size() / card_sector_size);
    if (!rc)
      rc = fdisk_partition_set_type(p, t);
    if (!rc)
      rc = fdisk_add_partition(c.get(), p, nullptr);
    fdisk_unref_partition(p);
    check(rc, "adding the ESP");
    check(fdisk_write_disklabel(c.get()), "writing the MBR");
    check(fdisk_deassign_device(c.get(), 0), "closing the image");
  }
  // The descriptor is still open here, since libfdisk leaves closing one it was handed to the
  // caller.
  for (size_t done = 0; done < esp.size();) {
    ssize_t n = pwrite(fd.fd, esp.data() + done, esp.size() - done, off_t(card_esp_offset + done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw Tool_error(std::string("cannot write the card image: ") + strerror(errno));
    done += size_t(n);
  }
  Bytes card(size);
  if (!read_at(fd.fd, 0, card.data(), card.size()))
    throw Tool_error(std::string("cannot read the card image back: ") + strerror(errno));
  return card;
}

std::optional<uint64_t> esp_offset(const std::string& path, const Bytes& head) {
  // FAT has to be tested first: its boot sector ends with the same signature as an MBR.
  if (looks_like_fat(head))
    return 0;
  // A partition table ends its first sector with the boot signature; a
  // boot image starts with its PE file's "MZ".
  if (head.size() < 512 || head[510] != 0x55 || head[511] != 0xAA || (head[0] == 'M' && head[1] == 'Z'))
    return std::nullopt;
  Context c = new_context();
  if (fdisk_assign_device(c.get(), path.c_str(), 1) < 0 || !fdisk_has_label(c.get()))
    return std::nullopt;
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0)
    throw Tool_error(path + ": cannot read: " + strerror(errno));
  uint64_t sector = fdisk_get_sector_size(c.get());
  size_t count = fdisk_get_npartitions(c.get());
  // The count covers table slots, which may be empty. Unused, unreadable and non-FAT ones are
  // passed over, and the first FAT partition wins. For a card from card_image, 32768 * 512 gives
  // 16777216.
  for (size_t i = 0; i < count; ++i) {
    fdisk_partition* p = nullptr;
    if (fdisk_get_partition(c.get(), i, &p) < 0 || !p)
      continue;
    bool used = fdisk_partition_has_start(p) && fdisk_partition_has_size(p) && fdisk_partition_get_size(p);
    uint64_t at = used ? uint64_t(fdisk_partition_get_start(p)) * sector : 0;
    fdisk_unref_partition(p);
    Bytes boot(512);
    if (used && read_at(fd.fd, at, boot.data(), boot.size()) && looks_like_fat(boot))
      return at;
  }
  throw Tool_error(path + ": a partitioned image without a FAT partition (an ESP); kickstage esp --card "
                   "writes a card image with one");
}

std::string mtools_image(const std::string& path, uint64_t offset) {
  return offset ? path + "@@" + std::to_string(offset) : path;
}

}  // namespace kickstage
