#pragma once
// kickstage sim: a whole boot of a packed image on the simulated board, told
// as the board's UART shows it, followed by what the kernel receives.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "board_sim.h"
#include "exit_status.h"

namespace kickstage {

struct Sim_options {
  std::string image_path;
  static constexpr uint64_t Board_image_address = ~uint64_t(0);
  uint64_t image_address = Board_image_address;  // where the board's firmware puts it (Board::sim)
  std::string dtb_path;      // empty: no device tree
  uint64_t dtb_address = 0;  // 0: behind the image
  std::vector<host::Memory_window> memory;  // empty: the board default
  std::string firmware_map_path;  // empty: the loader gets no firmware memory map
  std::string firmware_dtb_path;  // empty: the firmware installs no device tree
  std::string firmware = "edk2";  // whose descriptors the map comes in (qemu_firmware)
  bool tpm = false;               // a TPM (the double) with PCR 9 at pcr_start
  std::string pcr_start;          // empty: zero, as on QEMU
  std::string tpm_banks;          // empty: SHA-256 alone
  unsigned el = 1;
  std::vector<std::pair<std::string, uint64_t>> id_regs;  // name, value
  std::string keys;
  bool endless_keys = true;
  unsigned nodes = 1, first_node = 0;
  bool raw = false;          // the UART bytes as sent, "\r\n" included
  bool json = false;         // the account as one JSON document
  std::string map_path;      // SVG memory map, if set
  unsigned timeout_seconds = 60;
};

// Throws Tool_error for unusable input files or options.
host::Board_config board_config_for(const Sim_options& options);

// Runs the boot and prints the account to out.
Sim_status run_sim(const Sim_options& options, FILE* out);

// Prints the account of a finished boot (also for callers that set the board up themselves).
Sim_status print_sim(const Sim_options& options, const host::Board_result& boot, FILE* out);

// C-style escapes in a keys text: \r \n \t \e \\ \xNN.
std::string unescape_keys(const std::string& text);

// "SIZE@BASE" as the loader's "-mem=" reads it: C numbers, K/M/G suffixes.
bool parse_memory_window(const std::string& text, host::Memory_window* window);

}  // namespace kickstage
