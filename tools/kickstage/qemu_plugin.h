#pragma once
// kickstage's QEMU plugin (tools/qemu_plugin): where it is, and the
// arguments that let it find the loader and play the board's devices.
#include <string>
#include <vector>

#include "board/board.h"
#include "image_file.h"

namespace kickstage {

// The plugin beside the tool in the build tree, or where the install puts
// it; throws Tool_error naming both places if it is in neither.
std::string find_qemu_plugin();

// sig=, entry= and size= for an EFI application: its entry's first
// instructions and offset, and the bytes it spans in memory. Throws
// Tool_error naming path when the file is no PE image.
std::vector<std::string> loader_plugin_args(const Bytes& efi_file, const std::string& path);

// What the plugin plays of the board: the S32G's UART and reset. Of a UART
// QEMU has itself (the virt board's PL011) nothing: only where its data and
// status registers are, so that the plugin tells which serial bytes the
// loader wrote and when it asks for a key. keys= and endless= for the keys
// typed when the loader reads its UART, either way.
std::vector<std::string> board_plugin_args(const Board& board, const std::string& keys, bool endless);

}  // namespace kickstage
