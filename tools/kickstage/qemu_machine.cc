#include "qemu_machine.h"

#include "firmware_memory.h"
#include "image_error.h"
#include "image_text.h"

namespace kickstage {
namespace {

const Qemu_firmware firmwares[] = {
    // The test key store: PK, KEK and db hold the certificate whose key the
    // package ships for testing (qemu_secure_boot.h).
    {"edk2", "/usr/share/qemu-efi-aarch64/QEMU_EFI.fd", "qemu-efi-aarch64", "/usr/share/AAVMF/AAVMF_CODE.fd",
     "/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd", Secure_boot_setup::Flash_store, Edk2_descriptor_size},
    // Built with its UEFI's Secure Boot; its variables start empty.
    {"uboot", "/usr/lib/u-boot/qemu_arm64/u-boot.bin", "u-boot-qemu", nullptr, nullptr,
     Secure_boot_setup::Console_enrollment, Uboot_descriptor_size},
    // Started by QEMU as the Pi's kernel; its UEFI keeps no authenticated
    // variables and offers no TCG2 protocol.
    {"uboot-rpi3", "/usr/lib/u-boot/rpi_3/u-boot.bin", "u-boot-rpi", nullptr, nullptr, Secure_boot_setup::None,
     Uboot_descriptor_size},
};

const Qemu_machine_facts machines[] = {
    {"virt", "edk2", nullptr, 1, 0, false, nullptr, qemu_ram_base, 0},
    // 1 GiB, of which the GPU keeps the top: U-Boot reports 960 MiB.
    {"raspi3b", "uboot-rpi3", "uboot-rpi3", 2, 2, true,
     "QEMU's raspi3b has no TPM to attach, and U-Boot for the Raspberry Pi 3 offers no TCG2 protocol", 0,
     uint64_t(960) << 20},
};

// A file name as the value of a QEMU option list ("a,b" would end the
// value at its comma and start another option).
std::string option_value(const std::string& file) {
  std::string out;
  for (char c : file)
    out += c == ',' ? std::string(",,") : std::string(1, c);
  return out;
}

}  // namespace

const Qemu_firmware& qemu_firmware(const std::string& name) {
  for (const Qemu_firmware& f : firmwares)
    if (name == f.name)
      return f;
  throw Tool_error("--firmware: '" + name + "' is not one of edk2, uboot, uboot-rpi3");
}

const Qemu_machine_facts& qemu_machine_facts(const std::string& name) {
  for (const Qemu_machine_facts& m : machines)
    if (name == m.name)
      return m;
  throw Tool_error("QEMU's machine '" + name + "' is not one kickstage qemu starts");
}

const std::vector<std::string>& qemu_firmware_names() {
  // Built from the table on the first call and kept, so the returned reference stays valid.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const Qemu_firmware& f : firmwares)
      n.push_back(f.name);
    return n;
  }();
  return names;
}

namespace {

void add_plugin(std::vector<std::string>& cmd, const Qemu_machine& m) {
  if (m.plugin.empty())
    return;
  std::string p = m.plugin;
  for (const std::string& a : m.plugin_args)
    p += "," + a;
  cmd.insert(cmd.end(), {"-plugin", p});
}

// The Raspberry Pi 3: U-Boot is the kernel QEMU starts (at EL2), the card
// holds the ESP, the mini UART is the second serial port, and QEMU ends
// when the machine resets.
std::vector<std::string> raspi3b_command(const Qemu_machine& m) {
  std::vector<std::string> cmd = {m.qemu,     "-M",      "raspi3b", "-nodefaults", "-nographic", "-monitor",
                                  "none",     "-serial", "null",    "-serial",     "stdio",      "-no-reboot",
                                  "-kernel",  m.bios};
  if (!m.disk.empty())
    cmd.insert(cmd.end(), {"-drive", "if=sd,format=raw,snapshot=on,file=" + m.disk});
  return cmd;
}

}  // namespace

std::vector<std::string> machine_plugin_args(const Qemu_machine& m) {
  // The Pi's secondary cores run their spin code at address 0, and QEMU
  // ends at the machine's reset: no start over to watch for.
  if (m.machine == "raspi3b")
    return {"restart=0"};
  return {};
}

std::vector<std::string> qemu_command(const Qemu_machine& m) {
  if (m.machine == "raspi3b") {
    std::vector<std::string> cmd = raspi3b_command(m);
    if (!m.dump_dtb.empty())
      cmd.insert(cmd.end(), {"-machine", "dumpdtb=" + m.dump_dtb});
    add_plugin(cmd, m);
    cmd.insert(cmd.end(), m.extra.begin(), m.extra.end());
    return cmd;
  }
  std::vector<std::string> cmd = {
      m.qemu,
      "-M", m.el >= 2 ? "virt,virtualization=on" : "virt",
      "-cpu", m.cpu,
      "-m", std::to_string(m.memory >> 20) + "M",
      "-smp", "1",
      "-nodefaults", "-nographic", "-monitor", "none", "-serial", "stdio",
  };
  if (!m.dump_dtb.empty())
    cmd.insert(cmd.end(), {"-machine", "dumpdtb=" + m.dump_dtb});
  if (!m.bios.empty())
    cmd.insert(cmd.end(), {"-bios", m.bios});
  if (!m.flash_code.empty())
    cmd.insert(cmd.end(), {"-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + option_value(m.flash_code),
                           "-drive", "if=pflash,format=raw,unit=1,file=" + option_value(m.flash_vars)});
  if (!m.disk.empty())
    cmd.insert(cmd.end(), {"-drive", "if=virtio,file=" + option_value(m.disk) + ",format=raw,readonly=on",
                           "-boot", "menu=on,splash-time=0"});
  if (!m.kernel.empty())
    cmd.insert(cmd.end(), {"-kernel", m.kernel});
  for (const Qemu_blob& b : m.blobs)
    cmd.insert(cmd.end(), {"-device", b.address == Qemu_blob::at_own_addresses
                                          ? "loader,file=" + b.file
                                          : "loader,file=" + b.file + ",addr=" + hex(b.address) + ",force-raw=on"});
  if (!m.tpm_socket.empty())
    cmd.insert(cmd.end(), {"-chardev", "socket,id=tpm-ctrl,path=" + m.tpm_socket, "-tpmdev",
                           "emulator,id=tpm0,chardev=tpm-ctrl", "-device", "tpm-tis-device,tpmdev=tpm0"});
  add_plugin(cmd, m);
  cmd.insert(cmd.end(), m.extra.begin(), m.extra.end());
  return cmd;
}

std::string shell_line(const std::vector<std::string>& cmd) {
  std::string line;
  for (const std::string& s : cmd) {
    if (!line.empty())
      line += ' ';
    // An empty argument must be quoted too, or it would vanish from the line. Inside single quotes
    // a quote closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789_-+=.,/:@%") == std::string::npos) {
      line += s;
      continue;
    }
    line += '\'';
    for (char c : s)
      line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  return line;
}

}  // namespace kickstage
