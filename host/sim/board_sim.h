#pragma once
// A simulated board for whole boots on the host: the loader image as the
// firmware left it in memory, the board's console UART (the S32G's
// LINFlexD, the virt board's PL011), its reset (the S32G's reset registers,
// the virt board's PSCI call), RAM, the processor's registers, and a person
// at the keyboard.
// The boot runs in a forked child (run_isolated); the firmware's own console
// phase is not simulated: the run starts where efi_main calls find_platform.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "boot_image.h"
#include "boot_records.h"
#include "firmware_memory.h"
#include "hw.h"
#include "isolate.h"
#include "tpm_double.h"

namespace host {

// What the board's processor answers in its identification registers.
void board_id_regs(const Board& board, uint64_t (&regs)[unsigned(hw::Id_reg::Count)]);
// Lower-case register names ("midr_el1") and back; Count when unknown.
const char* id_reg_name(hw::Id_reg reg);
hw::Id_reg id_reg_by_name(const std::string& name);

struct Memory_window {
  uint64_t begin;
  uint64_t size;
};

// The kernel info page and options record of one node, as the platform was
// handed them.
struct Node_pages {
  const uint8_t* kip;
  const uint8_t* options;
};

struct Board_config {
  // The board simulated (null: the default board). Its console is modelled
  // where the board's object finds it (the device tree's, or the board's
  // own place).
  const Board* board = nullptr;
  // The loader image laid out as in memory (offset = distance from its first
  // byte), placed at image_address.
  std::vector<uint8_t> memory_image;
  uint64_t image_address = 0xb0000000;
  // Where the loader's own code and data end, as an offset from the image's
  // first byte: what its link gives the running loader (kickstage_own_end),
  // not the image info header's own_end. 0: unknown, the board is not set up.
  uint64_t loader_own_end = 0;
  // A flattened device tree handed over in the boot argument record; placed
  // at dtb_address, or (0) at the next 64 KiB boundary behind the image.
  std::vector<uint8_t> dtb;
  uint64_t dtb_address = 0;
  // A device tree the firmware installed in its configuration table, by
  // which the loader tells the machine (none: the firmware installs none).
  std::vector<uint8_t> firmware_dtb;
  // Physical memory present on the board (mapped; untouched pages cost
  // nothing). The image and the tree must lie inside. Empty: the board's
  // own (its host.sim RAM).
  std::vector<Memory_window> memory;
  // The firmware's memory map the loader reads (none: the map a firmware
  // of this board gives, the simulated memory as ConventionalMemory and
  // nothing else). As a firmware does when it loads the image, the
  // image's pages become LoaderCode; the map must show them as
  // ConventionalMemory, or inside LoaderCode (a map read while another
  // application ran, such as the UEFI Shell, whose loader code the firmware
  // joins with the image's). Memory the map gives to the firmware or another
  // application (every type but ConventionalMemory, less the image's pages)
  // is filled with Firmware_fill_byte inside the simulated memory and
  // checked at the kernel entry (Board_result::firmware_written).
  std::optional<std::vector<hw::Firmware_memory_entry>> firmware_map;
  // With firmware_map: the map from the loader's second read on, under a new
  // map key, as when the firmware allocated or freed memory meanwhile. The
  // image is placed in it the same way; the fill and the check follow it.
  std::optional<std::vector<hw::Firmware_memory_entry>> firmware_map_change;
  // The size of each descriptor the firmware writes the map in: the map's
  // room in the loader is counted in them, as under that firmware. By
  // default edk2's, the larger of the two firmwares the tool runs.
  uint64_t firmware_descriptor_size = Edk2_descriptor_size;
  // A TPM (the double) with PCR 9 at tpm_pcr9 before the loader runs; none:
  // the firmware offers no TCG2 protocol.
  std::optional<Sha256> tpm_pcr9;
  unsigned tpm_fail_call = ~0u;  // Tpm_double::fail_call
  bool tpm_sha256_bank = true, tpm_sha1_bank = false;  // the TPM's active banks
  // Raw CurrentEL (level in bits 2..3) and the identification registers.
  uint64_t current_el = 2u << 2;
  uint64_t id_regs[unsigned(hw::Id_reg::Count)] = {};
  bool id_regs_set = false;  // false: the board's own (board_id_regs)
  // Keys typed when the loader reads the UART; once they are used up, every
  // further read gets '\r' if endless_keys, else the run ends (Key_wait).
  std::string keys;
  bool endless_keys = true;
  unsigned num_nodes = 1;  // more than 1: a multi-node board object
  unsigned first_node = 0;
  unsigned timeout_seconds = 60;
  // Runs in the child at the kernel entry, once per node that got its pages;
  // its text lands in Board_result::report.
  std::function<std::string(const Node_pages& pages, unsigned current_el)> kernel_report;
};

// A call into the firmware (PSCI), as the loader made it.
struct Firmware_call {
  hw::Conduit conduit;
  uint32_t function;
};

struct Board_result {
  const Board* board = nullptr;  // the board simulated
  End end = End::Crashed;
  int signal = 0;
  std::string setup_error;       // the board could not be set up; nothing ran
  bool faulted = false;          // the loader touched memory the board lacks
  uint64_t fault_address = 0;    // valid when fault_address_known
  bool fault_address_known = false;
  // At the kernel entry, a byte of the firmware's memory had changed.
  bool firmware_written = false;
  uint64_t firmware_written_address = 0;
  uint32_t firmware_written_type = 0;  // the firmware's type of that memory
  // The maps the loader was handed (with the image's pages as LoaderCode).
  std::vector<hw::Firmware_memory_entry> firmware_map;
  std::vector<hw::Firmware_memory_entry> firmware_map_change;  // empty: no change
  std::string transcript;        // bytes as sent on the UART ("\r\n" line ends)
  uint64_t console_base = 0;     // where the board's console was
  // What the loader wrote to the firmware's console before the board's
  // console took over (a stop that came first); the banner the firmware
  // set-up prints is not simulated.
  std::string firmware_console;
  bool no_platform = false;      // the loader stopped with no board chosen
  std::vector<Mmio_access> reset_stores;
  std::vector<Firmware_call> firmware_calls;
  std::vector<Mmio_access> mmio; // every access to the device window
  uint64_t kernel_entry = 0;
  std::string report;            // from kernel_report, all nodes
  // At the kernel entry: the lists "RAM" and "regions", the module info
  // block and its records, and the pages of every node that got both. At a
  // stop or a key wait: the two lists as far as the boot got.
  std::vector<Region_record> ram;
  std::vector<Region_record> regions;
  uint64_t mbi_address = 0;
  uint64_t mbi_size = 0;
  std::vector<Module_record> modules;
  std::vector<Node_record> nodes;
  std::string texts;             // the text area the records refer to
  uint64_t image_address = 0, image_size = 0, dtb_address = 0, dtb_size = 0;
  // With a TPM: PCR 9 before the loader ran, and every extension in order
  // with the PCR's value after it.
  std::optional<Sha256> tpm_pcr9_before;
  std::vector<Tpm_event_record> tpm_events;

  // A record's text, and a text added for a record.
  std::string text(Text_ref ref) const;
  Text_ref add_text(const std::string& text);

  bool reset_requested() const;
  // What the fault was, as a line for a person ("" without a fault).
  std::string fault_text() const;
};

// Offset of the loader's image info header inside the memory image, found by
// its magic; false if there is none.
bool find_image_info(const std::vector<uint8_t>& memory_image, uint64_t* offset);

// Where the running loader has its image info header, in its own part
// [0, own_end) of the memory image (find_image_info_mark).
Image_info_search find_loader_image_info(const std::vector<uint8_t>& memory_image, uint64_t own_end,
                                         uint64_t* offset);

// Whether [begin, begin + size) lies inside one window of memory.
bool fits_memory(const std::vector<Memory_window>& memory, uint64_t begin, uint64_t size);

// The map a firmware hands over on a board with this memory: every window,
// in whole pages, as ConventionalMemory.
std::vector<hw::Firmware_memory_entry> plain_firmware_map(const std::vector<Memory_window>& memory);

constexpr uint8_t Firmware_fill_byte = 0xf1;

// The map with the image's pages [image_address, + image_size) taken out of
// ConventionalMemory as LoaderCode, in address order, neighbouring
// LoaderCode joined. Returns an error text (empty on success) when the map
// does not show those pages as free or as LoaderCode.
std::string load_image_into_map(std::vector<hw::Firmware_memory_entry>& map,
                                uint64_t image_address, uint64_t image_size);

Board_result run_board(const Board_config& config);

// The UART text for a terminal: "\r\n" becomes "\n".
std::string terminal_text(const std::string& transcript);

}  // namespace host
