#pragma once
// The "qemu" subcommand: boots a packed image on QEMU's AArch64 virt board
// under UEFI firmware (edk2 or U-Boot) from an EFI system partition image,
// with the serial console and the loader's own board UART on stdout.
namespace CLI {
class App;
}

namespace kickstage {
void add_qemu_command(CLI::App& app);
}
