/*
 * Makes FAT images holding a loader by running mtools on a memory file, and gets the loader back
 * out of such images. Child processes reach the memory file by its descriptor number under
 * /proc/self/fd, so the descriptors are made without close-on-exec and must stay open while mtools
 * runs. For reading, esp_offset first decides whether a file is a FAT image, a card or a plain
 * boot image, and the offset it finds is passed on to mtools.
 */
#include "esp_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "child_process.h"
#include "esp_card.h"
#include "image_error.h"

namespace kickstage {
namespace {

// mtools with the environment that makes it ignore the user's and the
// system's configuration.
Program_result run_mtools(const std::vector<std::string>& argv) {
  // MTOOLS_SKIP_CHECK relaxes mtools's own checks of the file system's geometry, which could
  // otherwise refuse an image.
  return run_program({argv, "mtools", {"MTOOLSRC=/dev/null", "MTOOLS_SKIP_CHECK=1"}});
}

void mtools(const std::vector<std::string>& argv, const char* what) {
  Program_result r = run_mtools(argv);
  if (r.status != 0) {
    std::string msg = r.errors.empty() ? r.output : r.errors;
    while (!msg.empty() && msg.back() == '\n')
      msg.pop_back();
    throw Tool_error(std::string(what) + " failed: " + msg);
  }
}

// Writes the ESP into the open file fd, truncated to size first; fd must be
// inherited by child processes, which reach it through /proc/self/fd.
// Throws Tool_error when mtools fails or the file does not fit.
void write_esp(int fd, const std::string& loader_path, uint64_t size, Esp_start start) {
  // Going through size 0 drops any old contents, so mformat starts on zeros.
  if (ftruncate(fd, 0) != 0 || ftruncate(fd, off_t(size)) != 0)
    throw Tool_error(std::string("cannot size the FAT image: ") + strerror(errno));
  std::string image = "/proc/self/fd/" + std::to_string(fd);
  // -N fixes the volume serial number, which would otherwise differ from run to run.
  mtools({"mformat", "-i", image, "-v", "KICKSTAGE", "-N", "4b534547", "::"}, "making the FAT file system");
  if (start == Esp_start::boot_file) {
    mtools({"mmd", "-i", image, "::/EFI", "::/EFI/BOOT"}, "making EFI/BOOT");
    mtools({"mcopy", "-i", image, loader_path, esp_boot_file}, "copying the loader image onto it");
    return;
  }
  mtools({"mmd", "-i", image, "::/EFI", "::/EFI/kickstage"}, "making EFI/kickstage");
  mtools({"mcopy", "-i", image, loader_path, esp_shell_file}, "copying the loader image onto it");
  // mtools copies files only: the script goes through a memory file too.
  int script = memfd_create("kickstage-startup-nsh", 0);
  if (script < 0)
    throw Tool_error(std::string("cannot make startup.nsh: ") + strerror(errno));
  size_t length = strlen(esp_startup_script_text);
  // The result is tested only inside the try below, so that a failure passes through the handler
  // that closes script.
  bool written = write(script, esp_startup_script_text, length) == ssize_t(length);
  try {
    if (!written)
      throw Tool_error(std::string("cannot make startup.nsh: ") + strerror(errno));
    mtools({"mcopy", "-i", image, "/proc/self/fd/" + std::to_string(script), esp_startup_script},
           "copying startup.nsh onto it");
  } catch (...) {
    close(script);
    throw;
  }
  close(script);
}

}  // namespace

uint64_t esp_default_size(uint64_t loader_size) {
  const uint64_t mib = uint64_t(1) << 20;
  // The file plus a sixteenth and 2 MiB for the file system, rounded up to whole MiB: a 20 MiB
  // loader needs 23.25 MiB and gets 24, while a 1 MiB loader comes to 4 MiB and is raised to 16.
  uint64_t size = loader_size + loader_size / 16 + 2 * mib;
  size = (size + mib - 1) / mib * mib;
  return size < 16 * mib ? 16 * mib : size;
}

Esp_in_memory::Esp_in_memory(const std::string& loader_path, uint64_t size, Esp_start start) {
  fd_ = memfd_create("kickstage-esp", 0);
  if (fd_ < 0)
    throw Tool_error(std::string("cannot make the EFI system partition image: ") + strerror(errno));
  try {
    write_esp(fd_, loader_path, size, start);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the descriptor is
    // closed here.
    close(fd_);
    throw;
  }
}

Esp_in_memory::~Esp_in_memory() { close(fd_); }

// The name holds only a descriptor number: it works in this process while the object lives, and in
// a child that inherited the descriptor under the same number.
std::string Esp_in_memory::path() const { return "/proc/self/fd/" + std::to_string(fd_); }

Bytes Esp_in_memory::bytes() const {
  struct stat st;
  if (fstat(fd_, &st) != 0)
    throw Tool_error(std::string("cannot read the FAT image back: ") + strerror(errno));
  Bytes out(size_t(st.st_size));
  for (size_t done = 0; done < out.size();) {
    ssize_t n = pread(fd_, out.data() + done, out.size() - done, off_t(done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw Tool_error(std::string("cannot read the FAT image back: ") + strerror(errno));
    done += size_t(n);
  }
  return out;
}

bool looks_like_fat(const Bytes& head) {
  if (head.size() < 512 || head[510] != 0x55 || head[511] != 0xAA)
    return false;
  // FAT12 and FAT16 keep their type text at 54, FAT32 at 82. The signature alone would not do,
  // because an MBR ends with it too; esp_offset relies on this to tell a card from a bare FAT
  // image.
  return !memcmp(head.data() + 54, "FAT", 3) || !memcmp(head.data() + 82, "FAT32", 5);
}

Bytes read_esp_boot_file(const std::string& esp_path, uint64_t offset) {
  for (const char* file : {esp_boot_file, esp_shell_file}) {
    Program_result r = run_mtools({"mtype", "-i", mtools_image(esp_path, offset), file});
    // A file that is missing or empty is passed over, so the boot file wins when both are there.
    if (r.status == 0 && !r.output.empty())
      return Bytes(r.output.begin(), r.output.end());
  }
  throw Tool_error(esp_path + ": no EFI/BOOT/BOOTAA64.EFI or EFI/kickstage/kickstage.efi on this FAT image");
}

// The view points into the file's mapping or into *esp_boot, so both must outlive it. Only the
// first 512 bytes are copied, for the look at the file's kind.
Byte_view boot_image_view(const Input_file& file, Bytes* esp_boot) {
  Byte_view mapped(file.mapped(), file.size());
  Bytes head(mapped.begin(), mapped.begin() + std::min<size_t>(mapped.size(), 512));
  std::optional<uint64_t> at = esp_offset(file.path(), head);
  if (!at)
    return mapped;
  *esp_boot = read_esp_boot_file(file.path(), *at);
  return Byte_view(*esp_boot);
}

Bytes read_boot_image_or_esp(const std::string& path) {
  Bytes file = read_file(path);
  // The whole file serves as the head here; for an ESP or card its bytes are then dropped and
  // mtools reads the loader from the path.
  std::optional<uint64_t> at = esp_offset(path, file);
  return at ? read_esp_boot_file(path, *at) : file;
}

}  // namespace kickstage
