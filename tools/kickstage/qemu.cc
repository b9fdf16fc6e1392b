// kickstage qemu: boots a packed image on QEMU's virt board under real UEFI
// firmware. The image goes into an EFI system partition image, as
// "kickstage esp" writes it, which the firmware boots by itself; a FAT
// image given instead is booted as it is. The plugin plays the S32G devices
// the loader drives (its UART, the reset) and tells what the loader does.
#include "qemu.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>

#include "child_process.h"
#include "esp_card.h"
#include "esp_image.h"
#include "exit_status.h"
#include "gdb_session.h"
#include "image_board.h"
#include "image_reader.h"
#include "image_error.h"
#include "image_file.h"
#include "image_output_check.h"
#include "image_pe.h"
#include "image_text.h"
#include "qemu_crash.h"
#include "qemu_json.h"
#include "qemu_machine.h"
#include "qemu_plugin.h"
#include "qemu_programs.h"
#include "qemu_run.h"
#include "qemu_secure_boot.h"
#include "qemu_secure_boot_proof.h"
#include "qemu_tpm.h"
#include "measure.h"
#include "sim_measure.h"
#include "sim_run.h"
#include "subcommands.h"

namespace kickstage {
namespace {

namespace fs = std::filesystem;

// Bytes the plugin takes as keys.
constexpr size_t max_keys = 256;

struct Qemu_args {
  std::string image;
  std::string firmware;  // empty: the board's machine's own
  std::string bios;
  std::string qemu = "qemu-system-aarch64";
  std::string cpu = "cortex-a53";
  std::string memory;  // empty: 2G on QEMU's virt machine
  unsigned el = 0;     // 0: the machine's default
  bool el2 = false;
  double timeout_seconds = 0;
  std::string keys;
  bool no_more_keys = false;
  bool no_uart = false;
  bool shell = false;
  std::string uart_log, serial_log, dump_dtb;
  std::vector<std::string> plugin_args;
  bool dry_run = false;
  bool secure_boot = false;
  std::string vars, db_cert;
  bool tpm = false;
  std::string tpm_banks;
  bool json = false;
  std::string loader_elf;
  std::string gdb;
  unsigned gdb_port = 0;
  std::vector<std::string> extra;
};

// The board the packed image names; a file that is no packed image (a bare
// loader) is booted as the default board's, and one that names a board the
// loader does not know on the default board's machine (where the loader
// hangs up). Refused when QEMU has no machine for the board.
const Board& board_of_loader(const Bytes& file, const std::string& path) {
  const Board& board = image_board(file);
  if (!board.host.qemu_machine)
    throw Tool_error(path + ": the image is for the " + board.host.title + " board (" + board.name +
                     "), which kickstage qemu has no QEMU machine for");
  return board;
}

// A file that is neither an ESP nor a card image must be a boot image: the
// refusal says what the subcommand takes.
void check_is_boot_image(const Bytes& file, const std::string& path) {
  if (file.size() < 2 || file[0] != 'M' || file[1] != 'Z')
    throw Tool_error(path + ": not an image kickstage qemu boots (no \"MZ\" header, no FAT file system, no "
                     "partition table); it takes a boot image (kickstage pack), an ESP or a card image "
                     "(kickstage esp [--card])");
}

// The loader of an image file, an ESP or a card image.
Bytes loader_of(const std::string& image) {
  if (!fs::is_regular_file(image))
    throw Tool_error(image + ": no such image file");
  return read_boot_image_or_esp(image);
}

// How the image's board is run: QEMU's machine for it, the firmware and
// exception level the options ask for, within what the machine allows.
struct Machine_choice {
  const Board* board;
  const Qemu_machine_facts* facts;
  std::string firmware;
  unsigned el;
};

Machine_choice choose_machine(const Qemu_args& a) {
  Machine_choice c;
  // A missing image is refused where the run needs it, after the checks
  // of the options.
  bool have_image = !a.image.empty() && fs::is_regular_file(a.image);
  c.board = have_image ? &board_of_loader(loader_of(a.image), a.image) : &default_image_board();
  c.facts = &qemu_machine_facts(c.board->host.qemu_machine);
  const Qemu_machine_facts& f = *c.facts;
  std::string on = " (the image is for the " + std::string(c.board->host.title) + " board, on QEMU's " + f.name + ")";
  c.firmware = a.firmware.empty() ? f.firmware : a.firmware;
  if (f.only_firmware && c.firmware != f.only_firmware)
    throw Usage_error("--firmware " + c.firmware + ": only " + f.only_firmware + " starts images there" + on);
  if (!f.only_firmware && c.firmware == "uboot-rpi3")
    throw Usage_error("--firmware uboot-rpi3 starts images on QEMU's raspi3b only" + on);
  c.el = a.el2 ? 2 : a.el ? a.el : f.default_el;
  if (f.only_el && c.el != f.only_el)
    throw Usage_error("--el " + std::to_string(c.el) + ": the firmware starts the loader at EL" +
                      std::to_string(f.only_el) + " only" + on);
  if (f.memory_fixed && !a.memory.empty())
    throw Usage_error("--memory: the machine's RAM is its own" + on);
  if (a.tpm && f.no_tpm)
    throw Usage_error(std::string("--tpm: ") + f.no_tpm + on);
  return c;
}

// "SIZE" or "SIZE@0x40000000", read as the loader reads "-mem=": RAM of
// the virt board starts there and nowhere else.
uint64_t qemu_memory(const std::string& text) {
  // A bare size gets the board's RAM start added, so "2G" is parsed as "2G@0x40000000". A window
  // written out in full must name that same start: "2G@0x80000000" is refused by the next check.
  host::Memory_window w;
  if (!parse_memory_window(text.find('@') == std::string::npos ? text + "@0x40000000" : text, &w))
    throw Usage_error("--memory: '" + text + "' is not SIZE or SIZE@0x40000000 (e.g. 2G)");
  if (w.begin != qemu_ram_base) {
    throw Usage_error("--memory: RAM of QEMU's virt board starts at 0x40000000, not " + hex(w.begin));
  }
  // 16M is the smallest size that passes. A size such as 16M plus 4K fails on the second
  // condition, as it is no whole number of MiB.
  if (w.size < (uint64_t(16) << 20) || w.size % (uint64_t(1) << 20))
    throw Usage_error("--memory: '" + text + "' must be whole MiB, 16M or more");
  return w.size;
}

// The plugin and what it needs to know of the loader, its board and the
// machine; the keys the options give.
void use_plugin(Qemu_machine& m, const Bytes& loader, const std::string& path, const Board& board,
                const Qemu_args& a) {
  m.plugin = find_qemu_plugin();
  m.plugin_args = loader_plugin_args(loader, path);
  for (const std::string& k : board_plugin_args(board, a.keys, !a.no_more_keys))
    m.plugin_args.push_back(k);
  for (const std::string& k : machine_plugin_args(m))
    m.plugin_args.push_back(k);
}

// The command a run would start, ready to be run as printed: real paths
// and the loader's own plugin arguments; a boot image gets its ESP image
// made by "kickstage esp" into a temporary file first, and edk2's Secure
// Boot a copy of its variable store (from vars_store) to write into. The
// plugin's event lines (the board UART among them) go to standard error.
std::string dry_run_line(const Qemu_args& a, Qemu_machine m, const std::string& vars_store) {
  if (!fs::is_regular_file(a.image))
    throw Tool_error(a.image + ": no such image file");
  std::string image = fs::absolute(a.image).lexically_normal().string();
  Bytes file = read_file(image);
  Bytes loader;
  std::vector<std::string> temporary;  // shell variables naming temporary files
  std::string steps;
  static const std::string esp_marker = "@ESP@", vars_marker = "@VARS@";
  if (std::optional<uint64_t> fat_at = esp_offset(image, file)) {
    if (a.shell)
      throw Usage_error("--shell: " + a.image + " is a FAT or card image, booted as it is");
    loader = read_esp_boot_file(image, *fat_at);
    refuse_bare_loader(loader, a.image);
    m.disk = image;
    if (file.size() != power_of_two_at_least(file.size())) {  // QEMU's SD card takes only such sizes
      m.disk = esp_marker;
      temporary.push_back("esp");
      steps += shell_line({"cp", image}) + " \"$esp\" && " +
               shell_line({"truncate", "-s", std::to_string(power_of_two_at_least(file.size()))}) + " \"$esp\" && ";
    }
  } else {
    check_is_boot_image(file, a.image);
    loader = std::move(file);
    refuse_bare_loader(loader, a.image);
    m.disk = esp_marker;
    temporary.push_back("esp");
    std::string self = executable_dir().empty() ? "kickstage" : executable_dir() + "/kickstage";
    uint64_t size = esp_default_size(loader.size());
    if (m.machine == "raspi3b")
      size = power_of_two_at_least(size);
    std::vector<std::string> esp = {self, "esp", image, "--size", std::to_string(size)};
    if (a.shell)
      esp.push_back("--shell");
    esp.push_back("-o");
    steps += shell_line(esp) + " \"$esp\" >/dev/null && ";
  }
  if (!vars_store.empty()) {
    m.flash_vars = vars_marker;
    temporary.push_back("vars");
    steps += shell_line({"cp", fs::absolute(vars_store).string()}) + " \"$vars\" && ";
  }
  std::string prefix;
  for (const std::string& t : temporary)
    prefix += t + "=$(mktemp --suffix=.img) && ";
  if (!temporary.empty()) {
    prefix += "trap 'rm -f";
    for (const std::string& t : temporary)
      prefix += " \"$" + t + "\"";
    prefix += "' EXIT && ";
  }
  use_plugin(m, loader, image, board_of_loader(loader, image), a);
  m.plugin_args.insert(m.plugin_args.end(), a.plugin_args.begin(), a.plugin_args.end());
  m.plugin_args.push_back("events=2");
  std::string line = shell_line(qemu_command(m));
  for (const auto& [marker, variable] : {std::pair{esp_marker, "\"$esp\""}, std::pair{vars_marker, "\"$vars\""}}) {
    size_t at = line.find(marker);
    if (at != std::string::npos)
      line.replace(at, marker.size(), variable);
  }
  return prefix + steps + line;
}

int run(const Qemu_args& a) {
  // The tool itself stands between QEMU and swtpm (it keeps the TPM's state
  // when QEMU shuts it down, to read the PCR afterwards): no command line
  // alone does that.
  if (a.dry_run && a.tpm)
    throw Usage_error("--dry-run: --tpm is not a command that runs as printed (the tool stands between QEMU "
                      "and swtpm to read PCR " + std::to_string(Measure_pcr) + " after the run); run without --dry-run");
  if (!a.tpm && !a.tpm_banks.empty())
    throw Usage_error("--tpm-banks goes with --tpm");
  const Tpm_banks banks = parse_tpm_banks(a.tpm_banks, "--tpm-banks");
  check_outputs_are_no_inputs({a.dump_dtb, a.serial_log, a.uart_log, a.gdb}, {a.image, a.bios});
  if (!a.gdb.empty() && (a.dry_run || a.tpm || !a.dump_dtb.empty()))
    throw Usage_error(std::string("--gdb: not with ") + (a.dry_run ? "--dry-run" : a.tpm ? "--tpm" : "--dump-dtb") +
                      " (a first run of the same machine learns where the firmware puts the loader)");
  if (a.shell && a.secure_boot)
    throw Usage_error("--shell: edk2 refuses to start its UEFI Shell with Secure Boot enforced");
  if (a.keys.size() > max_keys)
    throw Usage_error("--keys: at most " + std::to_string(max_keys) + " keys");
  Machine_choice choice = choose_machine(a);
  const std::string& firmware = choice.firmware;
  Qemu_machine m;
  m.qemu = a.qemu;
  m.machine = choice.facts->name;
  m.el = choice.el;
  m.cpu = a.cpu;
  m.memory = qemu_memory(a.memory.empty() ? "2G" : a.memory);
  m.extra = a.extra;
  if (!a.dump_dtb.empty()) {
    m.dump_dtb = a.dump_dtb;
    // An image given goes in as the run's disk would, read-only.
    if (!a.image.empty()) {
      if (!fs::is_regular_file(a.image))
        throw Tool_error(a.image + ": no such image file");
      m.disk = fs::absolute(a.image).lexically_normal().string();
    }
    if (a.dry_run) {
      printf("%s\n", shell_line(qemu_command(m)).c_str());
      return 0;
    }
    // QEMU's own note that it dumped the tree is no news; anything else it says is.
    Program_result r = run_program({qemu_command(m), Qemu_package});
    fwrite(r.output.data(), 1, r.output.size(), stdout);
    std::istringstream lines(r.errors);
    for (std::string line; std::getline(lines, line);)
      if (line.find(": info: dtb dumped to ") == std::string::npos)
        fprintf(stderr, "%s\n", line.c_str());
    return r.status == 0 ? 0 : 1;
  }
  if (a.shell && a.bios.empty() && firmware != "edk2")
    throw Usage_error("--shell: U-Boot's UEFI has no UEFI Shell to start the image from");
  std::unique_ptr<Memory_file> vars;
  std::unique_ptr<Uboot_keys> uboot_keys;
  std::string vars_store;  // for --dry-run: the store the printed command copies
  // Secure Boot: U-Boot gets its keys on its console, edk2 from its flash.
  const Secure_boot_setup setup = qemu_firmware(firmware).secure_boot;
  if (a.secure_boot && setup == Secure_boot_setup::None) {
    fprintf(stderr, "kickstage: qemu: Secure Boot is not enforced: the firmware %s cannot enforce it; the image "
            "was not started (exit status %d)\n", firmware.c_str(), Qemu_not_enforced);
    return Qemu_not_enforced;
  }
  if (a.secure_boot && setup == Secure_boot_setup::Console_enrollment) {
    if (!a.vars.empty())
      throw Usage_error("--vars: edk2's variable store; U-Boot's variables start empty");
    if (a.dry_run)
      throw Usage_error("--dry-run: under U-Boot the keys are enrolled on its console during the run, which no "
                        "command does as printed; run without --dry-run");
    m.bios = a.bios.empty() ? qemu_firmware(firmware).file : a.bios;
    uboot_keys = std::make_unique<Uboot_keys>(a.db_cert);
    m.blobs = uboot_keys->blobs();
  } else if (a.secure_boot) {
    const Qemu_firmware& f = qemu_firmware(firmware);
    if (!a.bios.empty())
      throw Usage_error("--secure-boot boots the firmware from flash; --bios does not go with it");
    m.flash_code = f.secure_code;
    std::string store = a.vars.empty() ? f.secure_vars : a.vars;
    if (a.dry_run) {
      if (!a.db_cert.empty())
        throw Usage_error("--dry-run: the store with --db-cert enrolled is made for a run only; "
                          "give the store itself with --vars");
      vars_store = store;
    } else {
      for (const char* file : {m.flash_code.c_str(), store.c_str()})
        if (!fs::is_regular_file(file))
          throw Tool_error(std::string(file) + ": Secure Boot firmware file not found (Debian package " +
                           f.package + ")");
      Bytes bytes = read_file(store);
      if (!a.db_cert.empty())
        bytes = store_with_db_cert(bytes, store, a.db_cert);
      vars = std::make_unique<Memory_file>(bytes);
      m.flash_vars = vars->path();
    }
  } else if (!a.db_cert.empty() || !a.vars.empty()) {
    throw Usage_error(std::string(a.db_cert.empty() ? "--vars" : "--db-cert") + " goes with --secure-boot");
  } else if (!a.bios.empty()) {
    m.bios = a.bios;
  } else {
    const Qemu_firmware& f = qemu_firmware(firmware);
    m.bios = f.file;
    if (!a.dry_run && !fs::is_regular_file(m.bios))
      throw Tool_error(m.bios + ": " + f.name + " firmware not found (Debian package " + f.package +
                       ", or give --bios FILE)");
  }
  if (a.dry_run) {
    printf("%s\n", dry_run_line(a, m, vars_store).c_str());
    return 0;
  }

  if (!fs::is_regular_file(a.image))
    throw Tool_error(a.image + ": no such image file");
  if (!m.bios.empty() && !fs::is_regular_file(m.bios))
    throw Tool_error(m.bios + ": firmware file not found");
  Bytes file = read_file(a.image);
  std::unique_ptr<Esp_in_memory> esp;
  Bytes loader;
  std::unique_ptr<Memory_file> padded_disk;
  if (std::optional<uint64_t> fat_at = esp_offset(a.image, file)) {
    if (a.shell)
      throw Usage_error("--shell: " + a.image + " is a FAT or card image, booted as it is");
    loader = read_esp_boot_file(a.image, *fat_at);
    refuse_bare_loader(loader, a.image);
    // QEMU's SD card takes power-of-two sizes only: another size boots from
    // a padded copy in memory, the user's file stays as it is.
    if (file.size() != power_of_two_at_least(file.size())) {
      file.resize(power_of_two_at_least(file.size()));
      padded_disk = std::make_unique<Memory_file>(file);
    }
    m.disk = padded_disk ? padded_disk->path() : a.image;
  } else {
    check_is_boot_image(file, a.image);
    loader = std::move(file);
    refuse_bare_loader(loader, a.image);
    uint64_t size = esp_default_size(loader.size());
    esp = std::make_unique<Esp_in_memory>(a.image, m.machine == "raspi3b" ? power_of_two_at_least(size) : size,
                                          a.shell ? Esp_start::shell : Esp_start::boot_file);
    m.disk = esp->path();
  }
  const Board& board = board_of_loader(loader, a.image);
  std::vector<Image_program> programs = image_programs(loader, a.image);
  use_plugin(m, loader, a.image, board, a);
  std::string elf_note;
  std::string loader_elf = loader_elf_path(loader, a.loader_elf, &elf_note);
  if (!a.loader_elf.empty() && loader_elf.empty())
    throw Tool_error("--loader-elf: " + elf_note);
  if (uint64_t entry = kernel_entry_of(programs))
    m.plugin_args.push_back("kernel=" + hex(entry));
  m.plugin_args.insert(m.plugin_args.end(), a.plugin_args.begin(), a.plugin_args.end());

  // U-Boot's autoboot countdown is cut short wherever the tool types on the
  // console (with a person at the terminal it is theirs): stopped at once,
  // the keys enrolled for Secure Boot, then U-Boot's own boot command run.
  // These steps come first: they happen before anything the loader prints.
  std::vector<Console_step> uboot_steps;
  if (firmware == "uboot" && (uboot_keys || a.timeout_seconds != 0)) {
    uboot_steps.push_back({"Hit any key to stop autoboot", "\n"});
    for (const std::string& c : uboot_keys ? uboot_keys->commands() : std::vector<std::string>{uboot_boot_command})
      uboot_steps.push_back({"=> ", c + "\n"});
  }
  if (a.secure_boot) {
    Secure_boot_proof proof = prove_secure_boot(m, uboot_steps, uboot_keys != nullptr, a.timeout_seconds);
    if (!proof.enforced) {
      fprintf(stderr, "kickstage: qemu: Secure Boot is not enforced: %s; the image was not started (exit status "
              "%d)\n", proof.reason.c_str(), proof.status);
      return proof.status;
    }
    fprintf(stderr, "kickstage: qemu: Secure Boot is enforced: the firmware refused an unsigned canary in this "
            "set-up\n");
  }

  std::unique_ptr<Qemu_tpm> tpm;
  if (a.tpm) {
    tpm = std::make_unique<Qemu_tpm>(a.tpm_banks.empty() ? "" : banks.text());
    m.tpm_socket = tpm->qemu_socket();
  }

  Qemu_watch w;
  w.timeout_seconds = a.timeout_seconds;
  w.stdin_to_serial = a.timeout_seconds == 0 && !a.json;
  w.show_serial = !a.json;  // the document takes stdout
  w.show_uart = !a.no_uart && !a.json;
  // Steps come in order: U-Boot's before the loader's prompt.
  w.console_script = uboot_steps;
  switch (board.console) {
  case Console_kind::Linflex:  // played by the plugin, keys and all
    break;
  case Console_kind::Pl011:
  case Console_kind::Mini_uart:
    // The loader's console is the serial console itself: the keys it asks
    // for are typed there, as the plugin tells (without --timeout, --keys
    // or --no-more-keys the person at the terminal types them).
    w.qemu_board = true;
    w.show_uart = false;
    w.type_keys = !w.stdin_to_serial || !a.keys.empty() || a.no_more_keys;
    w.stdin_to_serial = !w.type_keys;
    break;
  }
  w.boot_file_on_disk = esp && !a.shell;
  w.serial_log = a.serial_log;
  w.uart_log = a.uart_log;
  if (!a.gdb.empty())
    prepare_gdb_session({a.gdb, a.gdb_port, a.image, loader_elf, elf_note}, m, w, programs);
  Qemu_outcome o = run_qemu(m, w);
  Qemu_report report;
  report.image = a.image;
  report.board = board.name;
  report.firmware = a.bios.empty() ? firmware : a.bios;
  report.el = m.el;
  report.secure_boot = a.secure_boot;
  report.outcome = &o;
  report.status = qemu_exit_status(o);
  std::string times = boot_time_text(o.times);
  if (!times.empty())
    fprintf(stderr, "kickstage: qemu: boot time: %s\n", times.c_str());
  if (o.loader_started)
    fprintf(stderr, "kickstage: qemu: the firmware loaded the image at 0x%" PRIx64 "\n", o.loader_address);
  if (o.end == Qemu_end::Firmware_crash)
    if (std::optional<uint64_t> at = crash_address(o.serial)) {
      Loader_code code{o.loader_started, o.loader_address, parse_pe(loader, a.image).size_of_image,
                       fs::path(a.image).filename().string(), loader_elf.empty() ? Bytes() : read_file(loader_elf)};
      report.crash = crash_place(*at, code, programs);
      fprintf(stderr, "kickstage: qemu: the crash is at %s\n", crash_place_text(*report.crash).c_str());
    }
  if (tpm) {
    report.tpm = true;
    try {
      // The bank the loader reads back: SHA-256 where the TPM has it.
      report.pcr_bank = banks.sha256 ? "sha256" : "sha1";
      report.pcr = tpm->read_pcr(Measure_pcr, report.pcr_bank.c_str());
      fprintf(stderr, "kickstage: qemu: PCR %u read from the TPM after the run: %s %s\n", Measure_pcr,
              report.pcr_bank.c_str(), report.pcr.c_str());
    } catch (const Tool_error& e) {
      report.pcr_error = e.what();
      fprintf(stderr, "kickstage: qemu: PCR %u not read from the TPM: %s\n", Measure_pcr, e.what());
      if (report.status == 0)
        report.status = 1;
    }
  }
  for (const std::string& e : o.log_errors) {
    fprintf(stderr, "kickstage: qemu: %s; the log is incomplete\n", e.c_str());
    if (report.status == 0)
      report.status = 1;
  }
  fprintf(stderr, "kickstage: qemu: %s (exit status %d)\n", qemu_end_text(o).c_str(), report.status);
  if (a.json)
    fputs(qemu_json(report).c_str(), stdout);
  return report.status;
}

}  // namespace

void add_qemu_command(CLI::App& app) {
  auto a = std::make_shared<Qemu_args>();
  CLI::App* cmd = app.add_subcommand(
      "qemu", "Boot a packed image on QEMU (its virt board, or the Raspberry Pi 3) under UEFI firmware.");
  cmd->footer(
      "The image is put into an EFI system partition image (as 'kickstage esp' writes it) that\n"
      "the firmware boots by itself as EFI/BOOT/BOOTAA64.EFI (with --shell: the UEFI Shell starts it\n"
      "through startup.nsh); a FAT image or a card image ('kickstage esp --card') is booted as it is.\n"
      "Shown on stdout as it comes: the serial console (the firmware, the loader's banner on\n"
      "the firmware console, then the kernel), and for an S32G image the board UART (the\n"
      "loader's and the kernel's), each line marked \"[board UART] \". The S32G's UART and reset\n"
      "registers are played by kickstage's QEMU plugin; keys typed when the loader waits on its\n"
      "UART come from --keys (default: Enter). An image for the virt board (pack --board virt)\n"
      "prints on QEMU's own PL011, the serial console, and resets by PSCI; nothing is played.\n"
      "An image for the Raspberry Pi 3 (pack --board rpi3) boots on QEMU's raspi3b under the Pi's\n"
      "U-Boot (Debian package u-boot-rpi) at EL2, from an SD card image padded to a power of two\n"
      "in memory; it prints on the mini UART, the serial console, and resets by the watchdog, on\n"
      "which QEMU ends. The keys the loader asks for on a UART QEMU has itself are typed on the\n"
      "serial console (with --timeout, --keys or --no-more-keys; else the person at the terminal\n"
      "types them). An image for a board QEMU has no machine for is refused.\n"
      "Ctrl-A x quits QEMU. Arguments after -- go to QEMU as they are.\n"
      "On stderr at the end: the boot-time budget (QEMU's start to the loader's banner, the\n"
      "loader to the kernel's entry, the kernel to the end), where the firmware loaded the image,\n"
      "the place of a crash (program, function+offset, source line) and how the run ended.\n"
      "Exit status: 0 kernel entered and machine switched off, 1 tool error or QEMU failed,\n"
      "2 usage error, 3 waiting for a key, 4 firmware exception or crash, 5 fatal stop that\n"
      "ended in the board reset, 6 the firmware refused to start the image (Secure Boot) or\n"
      "could not load it (too large for its memory), 7 Secure Boot not in force in the set-up\n"
      "(--secure-boot; the image was not started), 8 no board takes the image (\"No platform\n"
      "found, hangup.\": an unknown board name, or a machine its board does not run on), 124\n"
      "time limit, 128+N interrupted by signal N. A log file that could not be written makes a\n"
      "run that ended well exit 1.\n"
      "--secure-boot boots with UEFI Secure Boot enforced: edk2 from flash with a copy of\n"
      "Debian's test key store (AAVMF_VARS.snakeoil.fd: PK, KEK and db hold the certificate\n"
      "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem) or of the store --vars names, kept\n"
      "in memory; U-Boot with the same keys enrolled by its own commands before it boots.\n"
      "First the firmware must refuse an unsigned canary in the same set-up, else exit 7.\n"
      "--db-cert adds a certificate of one's own to db. Sign with 'kickstage sign' or\n"
      "'pack --key --cert'.");
  cmd->add_option("IMAGE", a->image, "The packed boot image, an EFI system partition image or a card image");
  cmd->add_option("--firmware", a->firmware,
                  "edk2 (default on QEMU's virt) or uboot (U-Boot's UEFI); uboot-rpi3 (U-Boot of the "
                  "Raspberry Pi 3, the only one for its images)")
      ->check(CLI::IsMember(qemu_firmware_names()));
  cmd->add_option("--bios", a->bios, "Firmware file to use instead of the packaged one");
  cmd->add_option("--el", a->el,
                  "Exception level the firmware starts the loader at: 1 (default) or 2 (on the Raspberry Pi 3 "
                  "2, the only one)")
      ->check(CLI::IsMember({1u, 2u}));
  cmd->add_flag("--el2", a->el2, "Same as --el 2 (virtualization=on), as an \"arm:hyp\" kernel needs");
  cmd->add_flag("--shell", a->shell,
                "Start the image from edk2's UEFI Shell (startup.nsh), as 'kickstage esp --shell' lays it out");
  cmd->add_flag("--secure-boot", a->secure_boot,
                "Boot with UEFI Secure Boot enforced, the test key store's keys enrolled");
  cmd->add_option("--vars", a->vars, "With --secure-boot: the variable store to boot with (copied)")
      ->type_name("FILE");
  cmd->add_option("--db-cert", a->db_cert,
                  "With --secure-boot: enroll this certificate (PEM) in db too, so that images signed "
                  "with its key boot")
      ->type_name("CERT");
  cmd->add_option("--timeout", a->timeout_seconds,
                  "Stop the run after that many seconds (default: no limit); stdin is then not read")
      ->check(CLI::NonNegativeNumber);
  cmd->add_option("--cpu", a->cpu, "Processor model (default cortex-a53, the S32G's)");
  cmd->add_option("--memory", a->memory,
                  "RAM of QEMU's virt machine as SIZE or SIZE@0x40000000 (default 2G; the Raspberry Pi 3 has its own)");
  cmd->add_option("--keys", a->keys, "Keys typed when the loader waits on its UART (escapes \\r \\n \\e \\xNN)");
  cmd->add_flag("--no-more-keys", a->no_more_keys,
                "Once the keys are used up, nobody presses one (default: Enter, endlessly)");
  cmd->add_flag("--tpm", a->tpm,
                "Give the board a TPM 2.0 (swtpm, on tpm-tis-device) and print PCR 9 as the TPM holds it "
                "after the run, read with tpm2_pcrread");
  cmd->add_option("--tpm-banks", a->tpm_banks,
                  "With --tpm: the TPM's only PCR banks, sha256, sha1 or sha1,sha256 (made by swtpm_setup; "
                  "default: swtpm's fresh TPM)")
      ->type_name("BANKS");
  cmd->add_flag("--no-uart", a->no_uart, "Do not show the board UART");
  cmd->add_flag("--json", a->json,
                "Print how the run went as one JSON document on stdout (docs/json-output.md) instead of "
                "the consoles; stdin is not read");
  cmd->add_option("--gdb", a->gdb,
                  "QEMU waits for gdb before the first instruction; write a gdb command file (gdb-multiarch -x "
                  "FILE) that loads the loader's and the programs' symbols where they run")
      ->type_name("FILE");
  cmd->add_option("--gdb-port", a->gdb_port, "With --gdb: the TCP port of QEMU's gdb server (default: a free one)")
      ->check(CLI::Range(1u, 65535u));
  cmd->add_option("--loader-elf", a->loader_elf,
                  "The loader's ELF file with symbols, to name a crash in the loader by function "
                  "(default: kickstage.elf beside kickstage.efi)")
      ->type_name("FILE");
  cmd->add_option("--uart-log", a->uart_log,
                  "Write the board UART's bytes as sent to FILE (virt board: the loader's console bytes)");
  cmd->add_option("--serial-log", a->serial_log, "Write the serial console's bytes to FILE");
  cmd->add_option("--plugin-arg", a->plugin_args, "One more NAME=VALUE for the plugin (instruction counts)")
      ->allow_extra_args(false);
  cmd->add_option("--qemu", a->qemu, "QEMU program (default qemu-system-aarch64)");
  cmd->add_flag("--dry-run", a->dry_run, "Print the QEMU command instead of running it");
  cmd->add_option("--dump-dtb", a->dump_dtb, "Write the board's device tree to FILE instead of booting");
  cmd->add_option("QEMU_ARGS", a->extra, "Further QEMU arguments, after --");
  cmd->positionals_at_end(false);
  cmd->callback([a] {
    if (a->image.empty() && a->dump_dtb.empty())
      throw CLI::RequiredError("IMAGE");
    Qemu_args args = *a;
    // With --dump-dtb and no IMAGE, the first QEMU argument lands in IMAGE.
    if (!a->dump_dtb.empty() && a->image.rfind("-", 0) == 0) {
      args.extra.insert(args.extra.begin(), a->image);
      args.image.clear();
    }
    args.keys = unescape_keys(a->keys);
    int status = run(args);
    fflush(stdout);
    std::exit(status);
  });
}

}  // namespace kickstage
