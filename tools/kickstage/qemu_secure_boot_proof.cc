#include "qemu_secure_boot_proof.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "esp_image.h"
#include "exit_status.h"
#include "qemu_secure_boot.h"

namespace kickstage {
namespace {

// The canary's code, at the start of its only section (x1: the system table):
//     ldr  x0, [x1, #64]          // ConOut
//     ldr  x9, [x0, #8]           // its OutputString
//     adr  x1, text               // behind the code
//     blr  x9
//     mrs  x9, CurrentEL
//     mov  x0, #0x8
//     movk x0, #0x8400, lsl #16   // PSCI SYSTEM_OFF
//     cmp  x9, #8                 // EL2: QEMU's PSCI answers SMC there
//     b.eq 1f
//     hvc  #0
//     b    .
// 1:  smc  #0
//     b    .
// text: UTF-16, zero-terminated
constexpr uint32_t canary_code[] = {0xf9402020, 0xf9400409, 0x10000161, 0xd63f0120, 0xd5384249,
                                    0xd2800100, 0xf2b08000, 0xf100213f, 0x54000060, 0xd4000002,
                                    0x14000000, 0xd4000003, 0x14000000};
static_assert(sizeof canary_code == 0x34, "adr x1 reaches the text right behind the code");

// The PE/COFF layout: headers in the first 512 bytes, one code section at
// RVA 0x1000 from file offset 0x200. No relocations are needed: the code
// only addresses itself relative to the program counter.
constexpr uint32_t pe_at = 0x40, coff_at = pe_at + 4, opt_at = coff_at + 20;
constexpr uint32_t data_directories = 16, opt_size = 112 + 8 * data_directories;
constexpr uint32_t section_at = opt_at + opt_size;
constexpr uint32_t file_alignment = 0x200, section_alignment = 0x1000;
constexpr uint32_t code_rva = section_alignment, code_offset = file_alignment;
static_assert(section_at + 40 <= code_offset);

constexpr double canary_seconds_default = 120;

}  // namespace

Bytes secure_boot_canary() {
  std::string text = std::string(secure_boot_canary_text) + "\r\n";
  Bytes code(sizeof canary_code + 2 * (text.size() + 1), 0);
  for (size_t i = 0; i < std::size(canary_code); ++i)
    put_le(code, 4 * i, 4, canary_code[i]);
  for (size_t i = 0; i < text.size(); ++i)
    put_le(code, sizeof canary_code + 2 * i, 2, uint8_t(text[i]));
  uint32_t raw_size = uint32_t((code.size() + file_alignment - 1) / file_alignment * file_alignment);

  Bytes pe(code_offset + raw_size, 0);
  pe[0] = 'M';
  pe[1] = 'Z';
  put_le(pe, 0x3c, 4, pe_at);
  memcpy(&pe[pe_at], "PE\0\0", 4);
  put_le(pe, coff_at, 2, 0xaa64);  // AArch64
  put_le(pe, coff_at + 2, 2, 1);   // sections
  put_le(pe, coff_at + 16, 2, opt_size);
  put_le(pe, coff_at + 18, 2, 0x0022);  // executable, large addresses
  put_le(pe, opt_at, 2, 0x20b);         // PE32+
  put_le(pe, opt_at + 4, 4, raw_size);  // size of code
  put_le(pe, opt_at + 16, 4, code_rva);  // entry point
  put_le(pe, opt_at + 20, 4, code_rva);  // base of code
  put_le(pe, opt_at + 32, 4, section_alignment);
  put_le(pe, opt_at + 36, 4, file_alignment);
  put_le(pe, opt_at + 56, 4, code_rva + section_alignment);  // size of image
  put_le(pe, opt_at + 60, 4, code_offset);                    // size of headers
  put_le(pe, opt_at + 68, 2, 10);                             // EFI application
  put_le(pe, opt_at + 108, 4, data_directories);
  memcpy(&pe[section_at], ".text", 5);
  put_le(pe, section_at + 8, 4, uint32_t(code.size()));  // virtual size
  put_le(pe, section_at + 12, 4, code_rva);
  put_le(pe, section_at + 16, 4, raw_size);
  put_le(pe, section_at + 20, 4, code_offset);
  put_le(pe, section_at + 36, 4, 0x60000020);  // code, execute, read
  std::copy(code.begin(), code.end(), pe.begin() + code_offset);
  return pe;
}

std::vector<std::string> uboot_secure_boot_queries() {
  return {"printenv -e SecureBoot", "printenv -e SetupMode"};
}

int uboot_variable_byte(const std::string& console, const std::string& name) {
  // "NAME:", the GUID and attribute lines, then "    00000000: XX".
  size_t at = console.rfind("\n" + name + ":");
  if (at == std::string::npos)
    return -1;
  size_t next = console.find("\n=> ", at);
  size_t value = console.find("00000000: ", at);
  if (value == std::string::npos || (next != std::string::npos && value > next))
    return -1;
  std::string hex = console.substr(value + 10, 2);
  if (hex.size() != 2 || !isxdigit(uint8_t(hex[0])) || !isxdigit(uint8_t(hex[1])))
    return -1;
  return int(std::stoul(hex, nullptr, 16));
}

Secure_boot_proof prove_secure_boot(const Qemu_machine& machine, const std::vector<Console_step>& steps,
                                    bool uboot, double timeout_seconds) {
  Memory_file canary(secure_boot_canary());
  Esp_in_memory esp(canary.path(), esp_default_size(canary.bytes().size()));
  Qemu_machine m = machine;
  m.disk = esp.path();
  m.plugin.clear();
  m.plugin_args.clear();
  m.tpm_socket.clear();
  Qemu_watch w;
  w.timeout_seconds = timeout_seconds > 0 ? timeout_seconds : canary_seconds_default;
  w.stdin_to_serial = false;
  w.console_script = steps;
  Qemu_outcome o = run_qemu(m, w);

  Secure_boot_proof p;
  bool ran = o.serial.find(secure_boot_canary_text) != std::string::npos;
  if (ran) {
    p.reason = "the firmware started an unsigned program (a canary booted in the same set-up first)";
  } else if (o.end != Qemu_end::Refused) {
    p.reason = "the firmware did not refuse an unsigned program (a canary booted in the same set-up "
               "first): " + qemu_end_text(o);
    if (o.end == Qemu_end::Interrupted || o.end == Qemu_end::Qemu_failed) {
      p.status = qemu_exit_status(o);
      return p;
    }
  } else if (uboot) {
    int secure = uboot_variable_byte(o.serial, "SecureBoot"), setup = uboot_variable_byte(o.serial, "SetupMode");
    if (secure != 1 || setup != 0) {
      auto shown = [](int v) {
        char b[8];
        snprintf(b, sizeof b, "%02x", unsigned(v));
        return v < 0 ? std::string("nothing") : std::string(b);
      };
      p.reason = "with the keys enrolled, U-Boot's SecureBoot reads " + shown(secure) + " and SetupMode " +
                 shown(setup) + " (want 01 and 00)";
    } else {
      p.enforced = true;
    }
  } else {
    p.enforced = true;
  }
  if (!p.enforced)
    p.status = Qemu_not_enforced;
  return p;
}

}  // namespace kickstage
