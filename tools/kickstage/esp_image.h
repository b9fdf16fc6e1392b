#pragma once
// EFI system partition images: a FAT file system holding the loader image
// as the removable-media boot file EFI/BOOT/BOOTAA64.EFI, which UEFI
// firmware starts by itself, or for a start from the UEFI Shell as
// EFI/kickstage/kickstage.efi with a startup.nsh that runs it. Made and
// read with mtools.
#include <cstdint>
#include <string>
#include <vector>

#include "image_file.h"

namespace kickstage {

constexpr const char* esp_boot_file = "::/EFI/BOOT/BOOTAA64.EFI";
// The loader's place when the UEFI Shell starts it, and the script the shell
// runs by itself (on the first file system it maps) when no boot file is
// there to start.
constexpr const char* esp_shell_file = "::/EFI/kickstage/kickstage.efi";
constexpr const char* esp_startup_script = "::/startup.nsh";
constexpr const char* esp_startup_script_text = "fs0:\r\n\\EFI\\kickstage\\kickstage.efi\r\n";

// How the firmware comes to start the loader.
enum class Esp_start {
  boot_file,  // as the removable-media boot file
  shell,      // from the UEFI Shell, through startup.nsh
};

// The size an ESP for a loader image of that many bytes gets by default:
// room for the file and the file system, whole MiB, at least 16 MiB.
uint64_t esp_default_size(uint64_t loader_size);

// An ESP image in memory (memfd): child processes such as QEMU reach it
// through the inherited descriptor at path(), so no file is left behind
// however the run ends.
class Esp_in_memory {
public:
  Esp_in_memory(const std::string& loader_path, uint64_t size, Esp_start start = Esp_start::boot_file);
  ~Esp_in_memory();
  Esp_in_memory(const Esp_in_memory&) = delete;
  Esp_in_memory& operator=(const Esp_in_memory&) = delete;
  std::string path() const;
  Bytes bytes() const;

private:
  int fd_;
};

// True if the file starts like a FAT file system (boot sector signature
// and a FAT type field).
bool looks_like_fat(const Bytes& head);

// The loader of an ESP image (its FAT file system at that offset of the
// file, as in a card image): its boot file, else the file startup.nsh
// starts; throws Tool_error if there is neither.
Bytes read_esp_boot_file(const std::string& esp_path, uint64_t offset = 0);

// A boot image file, or the boot file EFI/BOOT/BOOTAA64.EFI of an ESP or
// card image such as "kickstage esp" writes.
Bytes read_boot_image_or_esp(const std::string& path);

// The same without reading a boot image into memory: the file's mapping,
// or for an ESP or card image its boot file, read into *esp_boot (left empty for a
// boot image).
Byte_view boot_image_view(const Input_file& file, Bytes* esp_boot);

}  // namespace kickstage
