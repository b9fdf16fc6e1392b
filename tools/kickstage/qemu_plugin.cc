#include "qemu_plugin.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>

#include "image_error.h"
#include "image_pe.h"
#include "platform_s32g.h"

#ifndef KICKSTAGE_PLUGIN_FROM_BINDIR
#define KICKSTAGE_PLUGIN_FROM_BINDIR "../lib/kickstage"
#endif

namespace kickstage {
namespace {

namespace fs = std::filesystem;

constexpr const char* plugin_file = "kickstage-qemu-plugin.so";
// Instruction words of the entry the plugin looks for.
constexpr unsigned signature_words = 8;

}  // namespace

std::string find_qemu_plugin() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    throw Tool_error("cannot tell where the kickstage executable is: " + ec.message());
  fs::path places[] = {self.parent_path() / plugin_file,
                       self.parent_path() / KICKSTAGE_PLUGIN_FROM_BINDIR / plugin_file};
  for (const fs::path& p : places)
    if (fs::is_regular_file(p, ec))
      return fs::weakly_canonical(p, ec).string();
  throw Tool_error(std::string("QEMU plugin ") + plugin_file + " not found in " +
                   places[0].parent_path().string() + " or " + places[1].parent_path().lexically_normal().string() +
                   " (it is built and installed with kickstage)");
}

std::vector<std::string> loader_plugin_args(const Bytes& file, const std::string& path) {
  Pe_image pe = parse_pe(file, path);
  if (pe.opt_offset + 20 > file.size())
    throw Tool_error(path + ": PE optional header cut short");
  uint32_t entry = uint32_t(file[pe.opt_offset + 16]) | uint32_t(file[pe.opt_offset + 17]) << 8 |
                   uint32_t(file[pe.opt_offset + 18]) << 16 | uint32_t(file[pe.opt_offset + 19]) << 24;
  uint64_t offset;
  if (!pe.rva_to_offset(entry, &offset) || offset + 4 * signature_words > file.size())
    throw Tool_error(path + ": the entry point lies outside the file's sections");
  std::string sig;
  for (unsigned w = 0; w < signature_words; ++w) {
    const uint8_t* p = file.data() + offset + 4 * w;
    char word[9];
    snprintf(word, sizeof word, "%08" PRIx32,
             uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    sig += word;
  }
  char entry_text[24], size_text[24];
  snprintf(entry_text, sizeof entry_text, "0x%" PRIx32, entry);
  snprintf(size_text, sizeof size_text, "0x%" PRIx32, pe.size_of_image);
  return {"sig=" + sig, std::string("entry=") + entry_text, std::string("size=") + size_text};
}

std::vector<std::string> board_plugin_args(const std::string& keys, bool endless) {
  char uart[32], reset[48];
  snprintf(uart, sizeof uart, "uart=0x%" PRIx64, s32g::Uart_base);
  snprintf(reset, sizeof reset, "reset=0x%" PRIx64 ":0x%" PRIx32, s32g::Reset_key_reg, s32g::Reset_key_complement);
  std::vector<std::string> args = {uart, reset, std::string("endless=") + (endless ? "1" : "0")};
  if (!keys.empty()) {
    std::string hex;
    for (unsigned char c : keys) {
      char b[3];
      snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    args.push_back("keys=" + hex);
  }
  return args;
}

}  // namespace kickstage
