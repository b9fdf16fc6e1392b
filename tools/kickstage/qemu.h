#pragma once
// The "qemu" subcommand: boots a packed image on QEMU's AArch64 virt board
// under UEFI firmware (edk2 or U-Boot), with the serial console on stdout.
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace kickstage {

struct Qemu_options {
  std::string image;
  std::string firmware = "edk2";  // edk2 | uboot
  std::string bios;               // firmware file; empty: the packaged one for `firmware`
  std::string qemu = "qemu-system-aarch64";
  std::string cpu = "cortex-a57";
  std::string memory = "2G";
  bool el2 = false;
  double timeout_seconds = 0;  // 0: no limit
  bool dry_run = false;
  std::vector<std::string> extra;  // appended to the QEMU command
};

// The firmware file the run uses: --bios, or the one the distribution
// package installs for the chosen firmware.
std::string qemu_firmware_file(const Qemu_options& o);

// The complete QEMU command line; `fat_dir` is the folder served to the
// firmware as a FAT drive (it holds EFI/BOOT/BOOTAA64.EFI).
std::vector<std::string> qemu_command(const Qemu_options& o, const std::string& bios,
                                      const std::string& fat_dir);

void add_qemu_command(CLI::App& app);

}  // namespace kickstage
