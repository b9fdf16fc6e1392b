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
  throw Tool_error("--firmware: '" + name + "' is not one of edk2, uboot");
}

const std::vector<std::string>& qemu_firmware_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const Qemu_firmware& f : firmwares)
      n.push_back(f.name);
    return n;
  }();
  return names;
}

std::vector<std::string> qemu_command(const Qemu_machine& m) {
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
  if (!m.plugin.empty()) {
    std::string p = m.plugin;
    for (const std::string& a : m.plugin_args)
      p += "," + a;
    cmd.insert(cmd.end(), {"-plugin", p});
  }
  cmd.insert(cmd.end(), m.extra.begin(), m.extra.end());
  return cmd;
}

std::string shell_line(const std::vector<std::string>& cmd) {
  std::string line;
  for (const std::string& s : cmd) {
    if (!line.empty())
      line += ' ';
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
