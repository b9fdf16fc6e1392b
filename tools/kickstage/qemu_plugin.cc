/*
 * Finds the QEMU plugin's shared object and builds the name=value arguments that describe a run to
 * it. One set comes from the loader's PE file and lets the plugin recognise the loader's entry
 * code; the other comes from the board and the keys to type. Both are returned as separate
 * strings, to be joined into the -plugin option elsewhere.
 */
#include "qemu_plugin.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>

#include "image_error.h"
#include "image_file.h"
#include "image_pe.h"
#include "image_text.h"
#include "mini_uart_regs.h"
#include "pl011_regs.h"

namespace kickstage {
namespace {

namespace fs = std::filesystem;

constexpr const char* plugin_file = "kickstage-qemu-plugin.so";
// Instruction words of the entry the plugin looks for.
constexpr unsigned signature_words = 8;

}  // namespace

std::string find_qemu_plugin() {
  fs::path bindir = executable_dir();
  if (bindir.empty())
    throw Tool_error("cannot tell where the kickstage executable is");
  // The executable's own directory is tried first, so a plugin beside the tool wins over one at
  // the relative path set at build time.
  fs::path places[] = {bindir / plugin_file, bindir / KICKSTAGE_PLUGIN_FROM_BINDIR / plugin_file};
  std::error_code ec;
  // With ec passed, a path that cannot be examined counts as not found instead of throwing.
  for (const fs::path& p : places)
    if (fs::is_regular_file(p, ec))
      return fs::weakly_canonical(p, ec).string();
  throw Tool_error(std::string("QEMU plugin ") + plugin_file + " not found in " +
                   places[0].parent_path().string() + " or " + places[1].parent_path().lexically_normal().string() +
                   " (it is built and installed with kickstage)");
}

std::vector<std::string> loader_plugin_args(const Bytes& file, const std::string& path) {
  Pe_image pe = parse_pe(file, path);
  // Offset 16 of the PE optional header is AddressOfEntryPoint, relative to the image's base in
  // memory.
  uint32_t entry = uint32_t(get_le(file, pe.opt_offset + 16, 4, "PE optional header"));
  uint64_t offset;
  // Sections may lie elsewhere in the file than in memory, so the entry is translated to a file
  // offset, and all 32 signature bytes must fit inside the file.
  if (!pe.rva_to_offset(entry, &offset) || !inside(file.size(), offset, 4 * signature_words))
    throw Tool_error(path + ": the entry point lies outside the file's sections");
  std::string sig;
  for (unsigned w = 0; w < signature_words; ++w) {
    char word[9];
    // Each word is read little-endian and printed as eight digits: the bytes 1f 20 03 d5 give
    // d503201f. The ninth char holds the terminating zero.
    snprintf(word, sizeof word, "%08" PRIx32, uint32_t(get_le(file, offset + 4 * w, 4, "entry code")));
    sig += word;
  }
  return {"sig=" + sig, "entry=" + hex(entry), "size=" + hex(pe.size_of_image)};
}

namespace {

// Register offsets are scaled by the board's spacing: offset 5 with reg_shift 2 lands 20 bytes
// above uart_base.
uint64_t reg_address(const Board& board, uint64_t offset) {
  return board.uart_base + (offset << board.kernel_uart.reg_shift);
}

}  // namespace

std::vector<std::string> board_plugin_args(const Board& board, const std::string& keys, bool endless) {
  std::vector<std::string> args;
  switch (board.console) {
  case Console_kind::Linflex:  // no QEMU machine has one: played
    args.push_back("uart=" + hex(board.uart_base));
    args.push_back("reset=" + hex(board.reset_reg) + ":" + hex(board.reset_value));
    break;
  case Console_kind::Pl011:  // QEMU's own: watched
    args.push_back("console=" + hex(reg_address(board, pl011::Dr)));
    args.push_back("status=" + hex(reg_address(board, pl011::Fr)));
    break;
  case Console_kind::Mini_uart:  // QEMU's own: watched
    args.push_back("console=" + hex(reg_address(board, MINI_UART_IO)));
    args.push_back("status=" + hex(reg_address(board, MINI_UART_LSR)));
    break;
  }
  // A board QEMU has resets by its own devices: the loader's last store
  // of the reset is told.
  if (board.console != Console_kind::Linflex && board.reset_reg)
    args.push_back("reset_at=" + hex(board.reset_reg));
  args.push_back(std::string("endless=") + (endless ? "1" : "0"));
  // Hex digits keep a comma among the keys from splitting the plugin's comma-separated option.
  if (!keys.empty())
    args.push_back("keys=" + hex_bytes(reinterpret_cast<const uint8_t*>(keys.data()), keys.size()));
  return args;
}

}  // namespace kickstage
