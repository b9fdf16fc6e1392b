// kickstage sim: boots a packed image on the simulated board.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "image_error.h"
#include "image_manifest.h"
#include "qemu_machine.h"
#include "sim.h"
#include "sim_run.h"
#include "subcommands.h"

namespace kickstage {
namespace {

// Reads an option's number or stops with a usage error that names the option: when parse_number
// refuses abc for --at, the message is "--at: 'abc' is not a number".
uint64_t number(const std::string& text, const char* what) {
  // Has no value until parse_number succeeds, and is read only then.
  uint64_t v;
  if (!parse_number(text, &v))
    throw Usage_error(std::string(what) + ": '" + text + "' is not a number");
  return v;
}

}  // namespace

void add_sim_command(CLI::App& app) {
  struct Args {
    Sim_options o;
    // These options are kept as text because the callback still has to convert them; the others
    // bind straight to fields of o.
    std::string at, dtb_at, keys;
    std::vector<std::string> memory, id_regs;
    bool no_more_keys = false;
  };
  // Shared with the callback, which runs after this function has returned; the options also point
  // into this object.
  auto a = std::make_shared<Args>();
  CLI::App* cmd = app.add_subcommand(
      "sim", "Boot a packed image on a simulation of the board it names and show what the kernel receives.");
  cmd->footer(
      "The board the image was packed for (--board): the S32G with its LINFlexD console UART\n"
      "at 0x401c8000 and its reset registers, QEMU's virt machine with its PL011 at\n"
      "0x09000000 (or where the device tree puts it) and the reset by PSCI, or the Raspberry\n"
      "Pi 3 with its mini UART at 0x3f215040 and the watchdog reset; its output is shown as\n"
      "sent. The board's RAM (S32G 2 GiB at 0x80000000, virt 2 GiB at 0x40000000, Pi 512 MiB\n"
      "at 0) and Cortex-A53 identification registers. The run starts where the firmware hands\n"
      "over (the firmware's banner is not simulated; a stop before the board's console is up,\n"
      "such as \"No platform found, hangup.\", is shown as on the firmware console) and ends at\n"
      "the kernel entry, a fatal stop or a key wait.\n"
      "Exit status: 0 kernel entered, 1 bad input or set-up failure, 2 bad command line,\n"
      "3 waiting for a key, 4 crash (or a stop without the reset), 5 fatal stop ending in the\n"
      "board reset, 8 no board takes the image (it names one the loader does not know, or\n"
      "the firmware's tree another machine): \"No platform found, hangup.\", 124 time limit,\n"
      "128+N interrupted by signal N.");
  cmd->add_option("IMAGE", a->o.image_path, "The packed boot image")->required();
  cmd->add_option("--at", a->at, "Address where the firmware placed the image (default: the board's, 0xb0000000 for s32g and virt)");
  cmd->add_option("--dtb", a->o.dtb_path, "Device tree blob handed over in the boot argument record");
  cmd->add_option("--dtb-at", a->dtb_at, "Address of the device tree (default: behind the image)");
  // One value for each --memory, so that an IMAGE written behind it is not taken for a second
  // window.
  cmd->add_option("--memory", a->memory,
                  "Board memory SIZE@BASE as the loader's -mem= (repeatable; replaces the board's default RAM)")
      ->type_name("SIZE@BASE")
      ->allow_extra_args(false);
  cmd->add_option("--firmware-map", a->o.firmware_map_path,
                  "The firmware's memory map the loader reads (text file: FIRST LAST TYPE per line)");
  cmd->add_option("--firmware-dtb", a->o.firmware_dtb_path,
                  "A device tree the firmware installs in its configuration table, whose root "
                  "\"compatible\" names the machine (the loader reads nothing else of it)");
  // The membership check refuses an unlisted name during parsing, before board_config_for looks up
  // the firmware's descriptor size by that name.
  cmd->add_option("--firmware", a->o.firmware,
                  "The UEFI firmware the loader runs under, as for 'kickstage qemu': edk2 (default), uboot or uboot-rpi3; "
                  "its memory map comes in that firmware's descriptors")
      ->check(CLI::IsMember(qemu_firmware_names()));
  cmd->add_flag("--tpm", a->o.tpm, "Give the board a TPM (a double of the firmware's TCG2 protocol)");
  cmd->add_option("--pcr-start", a->o.pcr_start,
                  "With --tpm: PCR 9's SHA-256 value before the loader runs (default: zero, as on QEMU)");
  cmd->add_option("--tpm-banks", a->o.tpm_banks, "With --tpm: the TPM's PCR banks, sha256 (default), sha1 or sha1,sha256")
      ->type_name("BANKS");
  // The type name only shapes the help text. The range 1 to 2 is enforced in board_config_for,
  // after parsing.
  cmd->add_option("--el", a->o.el, "Exception level the loader runs at, 1 or 2 (default 1)")->type_name("UINT:{1,2}");
  cmd->add_option("--id-reg", a->id_regs, "Identification register NAME=VALUE, e.g. midr_el1=0x411fd070")
      ->allow_extra_args(false);
  cmd->add_option("--keys", a->keys, "Keys typed when the loader waits (escapes \\r \\n \\e \\xNN)");
  cmd->add_flag("--no-more-keys", a->no_more_keys,
                "Once the keys are used up, nobody presses one (default: Enter, endlessly)");
  cmd->add_option("--nodes", a->o.nodes, "Nodes the board answers (default 1)");
  cmd->add_option("--first-node", a->o.first_node, "First node (default 0)");
  cmd->add_flag("--raw", a->o.raw, "Show the UART bytes as sent, \"\\r\\n\" line ends included");
  cmd->add_flag("--json", a->o.json,
                "Print the outcome and what the kernel receives as one JSON document (docs/json-output.md)");
  cmd->add_option("--map", a->o.map_path,
                  "Write the physical memory map of the boot as SVG (at a stop: as far as it got)");
  cmd->add_option("--timeout", a->o.timeout_seconds, "Time limit of the run in seconds (default 60)");
  cmd->callback([a] {
    // Works on a copy, to which the converted texts are added; the parsed arguments stay as they
    // were.
    Sim_options o = a->o;
    // An empty text means the option was not given. image_address then keeps its default, which
    // board_config_for compares with Board_image_address to choose the board's own address.
    if (!a->at.empty())
      o.image_address = number(a->at, "--at");
    // The low 12 bits must be clear: 0xb0001000 passes, 0xb0000800 leaves 0x800 and is refused.
    // Only a given address is tested, as the default may be a marker rather than an address.
    if (!a->at.empty() && o.image_address & 0xfff)
      throw Usage_error("--at: '" + a->at + "' is not page aligned (4 KiB)");
    if (!a->dtb_at.empty())
      o.dtb_address = number(a->dtb_at, "--dtb-at");
    // Windows are added in command line order. If there are none, the list stays empty and
    // board_config_for puts in the board's default RAM.
    for (const std::string& m : a->memory) {
      host::Memory_window w;
      if (!parse_memory_window(m, &w))
        throw Usage_error("--memory: '" + m + "' is not SIZE@BASE (e.g. 2G@0x80000000)");
      o.memory.push_back(w);
    }
    // Splits at the first equals sign: midr_el1=0x411fd070 has it at index 8, which gives the name
    // midr_el1 and the value 0x411fd070. Whether the register exists is checked later, in
    // board_config_for.
    for (const std::string& r : a->id_regs) {
      size_t eq = r.find('=');
      if (eq == std::string::npos)
        throw Usage_error("--id-reg: '" + r + "' is not NAME=VALUE");
      o.id_regs.push_back({r.substr(0, eq), number(r.substr(eq + 1), "--id-reg")});
    }
    o.keys = unescape_keys(a->keys);
    // The flag switches the endless Enter off, while the option field says that it is on, hence
    // the negation.
    o.endless_keys = !a->no_more_keys;
    Sim_status status = run_sim(o, stdout);
    fflush(stdout);
    // The callback returns nothing, so the run's status becomes the process's by leaving here.
    // Code behind the parse of the command line does not run after a simulation; an exception
    // thrown above still reaches it.
    std::exit(status);
  });
}

}  // namespace kickstage
