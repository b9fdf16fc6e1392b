#pragma once
// The one place that knows how QEMU is started: the AArch64 virt board with
// one Cortex-A53 and RAM from 0x40000000, no default devices (so QEMU
// needs no ROM file beyond what qemu-system-arm brings), the serial console
// on stdio, and either UEFI firmware booting a disk or a kernel started
// directly.
#include <cstdint>
#include <string>
#include <vector>

namespace kickstage {

// RAM of the virt board always starts here.
constexpr uint64_t qemu_ram_base = 0x40000000;

struct Qemu_blob {
  // An ELF file at the addresses of its program headers.
  static constexpr uint64_t at_own_addresses = ~uint64_t(0);
  std::string file;
  uint64_t address;  // loaded raw there, or at_own_addresses
};

struct Qemu_machine {
  std::string qemu = "qemu-system-aarch64";
  // QEMU's machine: "virt", or "raspi3b" (the Raspberry Pi 3 Model B: its
  // own processors and 1 GiB, U-Boot as -kernel, the boot disk an SD
  // card, the console on the second serial port, and QEMU ending at the
  // machine's reset).
  std::string machine = "virt";
  unsigned el = 1;  // 2: the board has the virtualization extensions on
  std::string cpu = "cortex-a53";
  uint64_t memory = uint64_t(2) << 30;
  // UEFI boot: the firmware file and the raw disk it boots.
  std::string bios;
  // UEFI boot from flash instead of bios: the firmware code (read-only)
  // and the variable store it reads its keys from and writes to.
  std::string flash_code, flash_vars;
  std::string disk;
  // Direct boot without firmware: an ELF kernel and raw blobs beside it.
  std::string kernel;
  std::vector<Qemu_blob> blobs;
  // Instead of a boot: write the board's device tree to this file.
  std::string dump_dtb;
  // A TPM on the board: swtpm's control socket, which QEMU connects to.
  std::string tpm_socket;
  // The plugin and its arguments ("name=value").
  std::string plugin;
  std::vector<std::string> plugin_args;
  std::vector<std::string> extra;  // appended as they are
};

// How "qemu --secure-boot" puts the keys in place for a firmware.
enum class Secure_boot_setup {
  Flash_store,      // a variable store with keys enrolled, on flash beside the code
  Console_enrollment,  // the keys enrolled with the firmware's own commands on its console
  None,             // the firmware cannot enforce Secure Boot: --secure-boot is refused
};
// The Debian package that brings QEMU for AArch64.
constexpr const char* Qemu_package = "qemu-system-arm";

struct Qemu_firmware {
  const char* name;     // as --firmware takes it
  const char* file;     // where its Debian package installs it
  const char* package;
  // For Secure Boot: the firmware code and a variable store with keys
  // enrolled, booted from flash; null when it comes another way.
  const char* secure_code;
  const char* secure_vars;
  Secure_boot_setup secure_boot;
  // The size of each descriptor of the memory map it hands an application.
  uint64_t descriptor_size;
};

// U-Boot's command that boots as its autoboot would, typed at its prompt
// once its countdown is stopped.
inline constexpr char uboot_boot_command[] = "run bootcmd";

// edk2 and U-Boot's UEFI; throws Tool_error for another name.
const Qemu_firmware& qemu_firmware(const std::string& name);
const std::vector<std::string>& qemu_firmware_names();

// What kickstage qemu knows of a QEMU machine a board names
// (Board_host_facts::qemu_machine): the firmware that starts an image there
// and the machine's own limits.
struct Qemu_machine_facts {
  const char* name;             // "-M"
  const char* firmware;         // --firmware's default, one of qemu_firmware_names()
  const char* only_firmware;    // the one firmware there is for it, or null: any
  unsigned default_el, only_el; // only_el 0: 1 or 2
  bool memory_fixed;            // the machine's RAM cannot be chosen (--memory refused)
  // Why a TPM cannot be had there, or null. (Secure Boot is the
  // firmware's: Qemu_firmware::secure_boot.)
  const char* no_tpm;
  // The RAM its firmware has, from ram_base: ram_size bytes, or with 0 the
  // size --memory gives the machine.
  uint64_t ram_base, ram_size;
};
// Throws Tool_error for a machine kickstage qemu does not start.
const Qemu_machine_facts& qemu_machine_facts(const std::string& name);

// What the plugin needs to know of the machine itself.
std::vector<std::string> machine_plugin_args(const Qemu_machine& m);

// The complete QEMU command line.
std::vector<std::string> qemu_command(const Qemu_machine& m);

// The command as a shell would take it.
std::string shell_line(const std::vector<std::string>& cmd);

}  // namespace kickstage
