/*
 * Runs a packed image on the simulated board and reports how the boot ended. run_sim has
 * board_config_for check the options and build the board's configuration, gives it to
 * host::run_board, and passes the result to print_sim, which writes text or, with --json, a single
 * document. The exit status is derived from the result in one place, status_of, for both forms.
 * Bad options and unusable files throw before the board runs, while a failure to set up the board
 * comes back inside the result. The node reports are gathered in a buffer shared by the whole
 * file, so two of them must not be built at the same time.
 */
#include "sim_run.h"

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstring>
#include <iterator>

#include "kickstage/boot_protocol.h"

#include "esp_image.h"
#include "firmware_memory.h"
#include "image_board.h"
#include "image_error.h"
#include "cmdline.h"
#include "image_manifest.h"
#include "image_output_check.h"
#include "image_plan.h"
#include "image_reader.h"
#include "image_text.h"
#include "qemu_machine.h"
#include "region.h"
#include "report.h"
#include "sim_firmware_map.h"
#include "image_memory.h"
#include "kip_descriptors.h"
#include "sim_json.h"
#include "sim_measure.h"
#include "sim_map.h"

namespace kickstage {
namespace {

// The report writer gets a plain callback without a context argument, so the text it hands over is
// gathered in this variable.
std::string report_text;
void collect_report(const char* text) { report_text += text; }

// Wording for people; the JSON output has its own names for the same types, so a new type needs an
// entry in both.
const char* descriptor_type(unsigned type) {
  switch (type) {
  case UQ_MD_RAM: return "usable RAM";
  case UQ_MD_RESERVED: return "reserved";
  case UQ_MD_ROOT_PAGER: return "root pager memory";
  case UQ_MD_INFO: return "info";
  case UQ_MD_ROOT_TASK: return "root task memory";
  case UQ_MD_ARCH: return "arch";
  default: return "?";
  }
}

// The node's memory descriptors in words, as the kernel reads them.
std::string decoded_descriptors(const uint8_t* page) {
  uq_boot_kip kip;
  memcpy(&kip, page, sizeof kip);
  char line[200];
  snprintf(line, sizeof line, "  node %u\n", unsigned(kip.node));
  std::string text = line;
  for_each_descriptor(page, [&](uint32_t i, const uq_boot_mem_desc& d) {
    uint64_t start = UQ_MD_START(d.low);
    // The high word is the last byte's address, so the size needs the + 1: 0x80000000 to
    // 0x80000fff is 0x1000 bytes, shown as 4 KiB.
    snprintf(line, sizeof line, "    desc[%u] %-17s sub %2u%s  [%#llx, %#llx] %s\n", i,
             descriptor_type(UQ_MD_TYPE(d.low)), UQ_MD_SUB(d.low),
             (d.low & UQ_MD_FLAG) ? " flag" : "     ", (unsigned long long)start,
             (unsigned long long)d.high, size_text(d.high - start + 1).c_str());
    text += line;
  });
  return text;
}

// A node's report as the sample kernel writes it.
std::string node_report(const host::Node_pages& pages, unsigned current_el) {
  // The buffer still holds the previous node's report, which would otherwise stand in front of
  // this one.
  report_text.clear();
  write_report(pages.kip, pages.options, collect_report, current_el);
  return report_text;
}

// Used for the result line, for the mark on the memory map and in the JSON document. For a halt
// the reset is asked for before no_platform, as in status_of.
const char* end_text(const host::Board_result& boot) {
  switch (boot.end) {
  case host::End::Kernel: return "the loader entered the kernel";
  case host::End::Halted:
    return boot.reset_requested() ? "fatal stop: the loader reset the board"
           : boot.no_platform     ? "no board takes the image on this machine: the loader hung up (endless loop)"
                                  : "the loader stopped for good (endless loop)";
  case host::End::Key_wait: return "the loader waits for a key, and no more keys were given";
  case host::End::Returned: return "the startup sequence returned";
  case host::End::Timed_out: return "the simulation ran past its time limit";
  case host::End::Crashed: return "the simulated loader crashed";
  }
  return "?";
}

void print_region(FILE* out, const host::Board_result& boot, const host::Region_record& r) {
  const std::string name = boot.text(r.name);
  // The end address is inclusive, hence the + 1 for the size in braces.
  fprintf(out, "  [%9" PRIx64 ", %9" PRIx64 "] {%9" PRIx64 "} %s sub %u %s\n", r.begin, r.end,
          r.end - r.begin + 1, Region::type_name(Region::Type(r.type)), r.sub_type, name.c_str());
}

// A null out writes the file without a message; print_json needs that, because a line of text
// would spoil its document. An empty stop means that the boot reached the kernel.
void write_map(const Sim_options& o, const host::Board_result& boot, const std::string& stop, FILE* out) {
  std::string svg = memory_map_svg(boot, "Physical memory of the boot of " + o.image_path, stop);
  write_file_atomic(o.map_path, Bytes(svg.begin(), svg.end()));
  if (!out)
    return;
  fprintf(out, stop.empty() ? "Memory map written to %s\n"
                            : "Memory map as far as the boot got written to %s\n",
          o.map_path.c_str());
}

// Signals that interrupt a run from outside, as Ctrl-C or a kill do.
bool is_interruption(int sig) {
  // Separates a run that someone broke off from one in which the loader itself crashed; status_of
  // gives the two different statuses.
  return std::find(std::begin(Interrupt_signals), std::end(Interrupt_signals), sig) != std::end(Interrupt_signals);
}

// The exit status of a boot that ran.
Sim_status status_of(const host::Board_result& boot) {
  if (boot.end == host::End::Kernel)
    // Under real firmware such a boot crashes sooner or later.
    return boot.firmware_written ? Sim_crashed : Sim_kernel;
  // Must come before the switch, where every crash gets the same status. With the 128 + N of the
  // help text, SIGINT (2) gives 130.
  if (boot.end == host::End::Crashed && is_interruption(boot.signal))
    return Sim_status(Sim_signal_base + boot.signal);
  switch (boot.end) {
  // A halt with neither a reset nor an unknown platform counts as a crash, since the board would
  // hang there for good.
  case host::End::Halted: return boot.reset_requested() ? Sim_reset : boot.no_platform ? Sim_no_platform : Sim_crashed;
  case host::End::Key_wait: return Sim_waiting;
  case host::End::Timed_out: return Sim_time_limit;
  // Takes in the startup sequence returning as well as a crash by a signal that is no
  // interruption.
  default: return Sim_crashed;
  }
}

Sim_status print_json(const Sim_options& o, const host::Board_result& boot, FILE* out) {
  // A result with a set-up error has no meaningful end, so status_of is asked only if there was a
  // run; the memory map is left out for the same reason.
  Sim_status status = boot.setup_error.empty() ? status_of(boot) : Sim_tool_error;
  if (boot.setup_error.empty() && !o.map_path.empty())
    write_map(o, boot, boot.end == host::End::Kernel ? "" : end_text(boot), nullptr);
  // Comes after the map, so if writing the map throws, no JSON has been printed that would look
  // like a finished run.
  print_sim_json(o, boot, status, end_text(boot), out);
  return status;
}


}  // namespace

// Walks the text once and copies everything but escapes. For \x41 the digits give 4 and then 4 *
// 16 + 1 = 65, the letter A.
std::string unescape_keys(const std::string& t) {
  std::string o;
  for (size_t i = 0; i < t.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as a key of its own.
    if (t[i] != '\\' || i + 1 == t.size()) {
      o += t[i];
      continue;
    }
    char c = t[++i];
    switch (c) {
    case 'r': o += '\r'; break;
    case 'n': o += '\n'; break;
    case 't': o += '\t'; break;
    case 'e': o += '\x1b'; break;
    case 'x': {
      size_t n = 0;
      unsigned v = 0;
      // Takes two digits at most, so \x412 is the letter A followed by the key 2, and \x4g is the
      // byte 4 followed by g. The index stays on the last digit used, as the loop moves it on.
      while (n < 2 && i + 1 < t.size() && isxdigit(static_cast<unsigned char>(t[i + 1]))) {
        v = v * 16 + unsigned(std::stoul(std::string(1, t[++i]), nullptr, 16));
        ++n;
      }
      if (!n)
        throw Usage_error("--keys: '" + t + "': \\x needs hexadecimal digits");
      // The value may be 0; the string carries a NUL like any other byte, so keys must be handled
      // by length and not as a C string.
      o += char(v);
      break;
    }
    // Any other character stands for itself without the backslash, which is how a doubled
    // backslash types a single one.
    default: o += c; break;
    }
  }
  return o;
}

// Accepts SIZE@BASE and fills w only on success: 2G@0x80000000 gives base 0x80000000 and size
// 0x80000000. The text is read twice, once by read_mem_value for the values and once by parse_size
// to see where each number ends.
bool parse_memory_window(const std::string& text, host::Memory_window* w) {
  // The loader's reading ignores what follows a number; here nothing may.
  for (char c : text)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '@')
      return false;
  size_t at = text.find('@');
  // Needs exactly one @, a digit in front and something behind. An empty text fails at the first
  // test, which matters because strchr would find its NUL in the digit string.
  if (at == std::string::npos || text.find('@', at + 1) != std::string::npos ||
      !strchr("0123456789", text[0]) || at + 1 >= text.size())
    return false;
  uint64_t base, size;
  // Both readers return true for a failure, the reverse of this function.
  if (!read_mem_value(text.c_str(), &base, &size))
    return false;
  // Both numbers read to their end: the texts agree with what was read.
  const char* rest;
  uint64_t v;
  // The size must end right at the @. Reading that stops earlier means stray characters in
  // between, which would otherwise be ignored silently.
  if (parse_size(text.c_str(), &v, &rest) || rest != text.c_str() + at)
    return false;
  // The base must reach the end of the text, so rest has to point at the closing NUL.
  if (parse_size(text.c_str() + at + 1, &v, &rest) || *rest)
    return false;
  *w = {base, size};
  return true;
}

// Checks the options and builds all that run_board needs. predict_entries calls it too, with
// options that never passed the command line, so checks that matter to both callers belong here
// and not in the sim command.
host::Board_config board_config_for(const Sim_options& o) {
  host::Board_config c;
  // Comes before any file is read: a map written over the image or a device tree would destroy an
  // input of the run.
  if (!o.map_path.empty())
    check_output_is_no_input(o.map_path, {o.image_path, o.dtb_path, o.firmware_map_path, o.firmware_dtb_path});
  Bytes file = read_boot_image_or_esp(o.image_path);
  // An image whose board the loader does not know runs on the default
  // board: the loader takes it for none and hangs up.
  Image_board named = image_board_of(file);
  // Goes to stderr, so that the JSON document on the output stays whole. The run continues, and
  // its result then shows how the loader hangs up.
  if (!named.board)
    fprintf(stderr, "kickstage: warning: %s: the image's board %s\n", o.image_path.c_str(),
            unknown_board_text(named).c_str());
  c.board = &image_board(file);
  // Board_image_address is a marker for no address given; the real one is known only now that the
  // image has named its board.
  c.image_address = o.image_address == Sim_options::Board_image_address ? c.board->host.sim.image_address
                                                                          : o.image_address;
  // The sim command tests only --at; this also covers the board's default and the address a caller
  // such as predict_entries sets directly.
  if (c.image_address & 0xfff)
    throw Tool_error("image address " + hex(c.image_address) + " is not page aligned");
  c.memory = o.memory;
  // The default RAM is used only when no window was given; the two are never combined.
  if (c.memory.empty())
    c.memory = {{c.board->host.sim.ram_begin, c.board->host.sim.ram_size}};
  // Checked before the image is laid out: a damaged size may ask for 4 GiB.
  uint64_t size = memory_image_size(file, o.image_path);
  if (!host::fits_memory(c.memory, c.image_address, size))
    throw Tool_error(o.image_path + ": the image (" + std::to_string(size) +
                     " bytes in memory) does not fit into the simulated memory at its address");
  c.memory_image = memory_image_of(file, o.image_path);
  if (!o.dtb_path.empty())
    c.dtb = read_file(o.dtb_path);
  c.dtb_address = o.dtb_address;
  if (!o.firmware_map_path.empty())
    c.firmware_map = load_firmware_map(o.firmware_map_path);
  if (!o.firmware_dtb_path.empty())
    c.firmware_dtb = read_file(o.firmware_dtb_path);
  c.firmware_descriptor_size = qemu_firmware(o.firmware).descriptor_size;
  if (o.tpm) {
    // The start value matters to the result because every later event is hashed on top of it.
    c.tpm_pcr9 = o.pcr_start.empty() ? qemu_pcr9_start : parse_pcr_value(o.pcr_start, "--pcr-start");
    Tpm_banks banks = parse_tpm_banks(o.tpm_banks, "--tpm-banks");
    // The JSON output reports PCR 9 from the SHA-256 bank alone, so a TPM with only SHA-1 has no
    // values to show there. The text output has no such limit.
    if (o.json && !banks.sha256)
      throw Usage_error("--tpm-banks: --json gives the TPM's SHA-256 bank, which a TPM of " + banks.text() +
                        " has not");
    c.tpm_sha256_bank = banks.sha256;
    c.tpm_sha1_bank = banks.sha1;
  } else if (!o.pcr_start.empty() || !o.tpm_banks.empty()) {
    // If both options were given without --tpm, the message names --pcr-start.
    throw Usage_error(std::string(o.pcr_start.empty() ? "--tpm-banks" : "--pcr-start") +
                      ": without --tpm the board has no TPM");
  }
  if (o.el < 1 || o.el > 2)
    throw Usage_error("--el " + std::to_string(o.el) + ": the loader runs at EL1 or EL2");
  // The CurrentEL register holds the level in bits 3 and 2, so EL1 becomes 4 and EL2 becomes 8.
  c.current_el = uint64_t(o.el) << 2;
  // Fills in the board's values first; the loop below then overwrites single registers. In the
  // other order the --id-reg values would be lost.
  host::board_id_regs(*c.board, c.id_regs);
  c.id_regs_set = true;
  for (const auto& [name, value] : o.id_regs) {
    hw::Id_reg reg = host::id_reg_by_name(name);
    // Count is the answer for an unknown name. It must not get as far as the index below, where it
    // names no register. If a register is given twice, the later value stays.
    if (reg == hw::Id_reg::Count)
      throw Usage_error("unknown identification register '" + name + "'");
    c.id_regs[unsigned(reg)] = value;
  }
  c.keys = o.keys;
  c.endless_keys = o.endless_keys;
  if (o.nodes == 0)
    throw Usage_error("--nodes 0: the board needs at least one node");
  c.num_nodes = o.nodes;
  c.first_node = o.first_node;
  c.timeout_seconds = o.timeout_seconds;
  // The board calls this for each node's report, so the shared report buffer is in use during the
  // run.
  c.kernel_report = node_report;
  // What the running loader takes from its link, not from the info header.
  c.loader_own_end = own_end_from_relocations(file, o.image_path);
  // A result of 0 means that the end was not found; the run is refused here instead of starting
  // with a wrong bound.
  if (!c.loader_own_end)
    throw Tool_error(o.image_path + ": cannot tell where the loader's own part ends: no dynamic table "
                     "names its relocation records and no relocation section follows it");
  return c;
}

// Writes the account in the order of the boot and returns its exit status. There are three early
// ways out: JSON output, a set-up error, and a stop before the kernel; what follows each may rely
// on that case being gone.
Sim_status print_sim(const Sim_options& o, const host::Board_result& boot, FILE* out) {
  if (o.json)
    return print_json(o, boot, out);
  fprintf(out, "Simulated %s boot of %s\n", boot.board->host.title, o.image_path.c_str());
  fprintf(out, "  image at 0x%" PRIx64 " (%" PRIu64 " bytes in memory), ", boot.image_address,
          boot.image_size);
  if (boot.dtb_size)
    fprintf(out, "device tree %s at 0x%" PRIx64 " (%" PRIu64 " bytes)", o.dtb_path.c_str(),
            boot.dtb_address, boot.dtb_size);
  else
    fprintf(out, "no device tree");
  fprintf(out, ", EL%u, %u node(s)\n", o.el, o.nodes);
  fprintf(out, "  firmware %s: its memory map in descriptors of %" PRIu64 " bytes\n", o.firmware.c_str(),
          qemu_firmware(o.firmware).descriptor_size);
  if (!o.firmware_map_path.empty())
    fprintf(out, "  firmware memory map %s (%zu entries with the image's LoaderCode)\n",
            o.firmware_map_path.c_str(), boot.firmware_map.size());
  // Nothing below holds without a run, so only the header with the board and image has been
  // printed by now.
  if (!boot.setup_error.empty()) {
    fprintf(out, "The board could not be set up: %s\n", boot.setup_error.c_str());
    return Sim_tool_error;
  }
  fprintf(out, "  The firmware console phase (banner, firmware text console) is not simulated, but\n"
               "  for a stop before the board's console is up; the UART output below starts at the\n"
               "  platform initialisation.\n");
  // Prints captured console bytes between two marker lines. fwrite takes them by length, as they
  // may contain NULs, and a missing last newline is added so that the closing marker starts its
  // own line.
  auto section = [&](const char* head, const std::string& bytes, const char* tail) {
    fprintf(out, "----- %s -----\n", head);
    std::string text = o.raw ? bytes : host::terminal_text(bytes);
    fwrite(text.data(), 1, text.size(), out);
    if (!text.empty() && text.back() != '\n')
      fputc('\n', out);
    fprintf(out, "----- %s -----\n", tail);
  };
  // A stop before the board's console is up is seen on the firmware's.
  if (!boot.firmware_console.empty())
    section("firmware console", boot.firmware_console, "end of firmware console output");
  // Printed even when empty, unlike the firmware console, so that a silent board can be seen as
  // such.
  section("board UART", boot.transcript, "end of UART output");
  // On the board the line rate, not the loader, sets the pace of a boot that
  // prints.
  fprintf(out, "The loader wrote %zu bytes to the board UART: %.1f ms at %u baud.\n",
          boot.transcript.size(),
          1000.0 * double(boot.transcript.size()) * Uart_bits_per_byte / boot.board->kernel_uart.baud,
          unsigned(boot.board->kernel_uart.baud));
  fprintf(out, "Result: %s", end_text(boot));
  if (boot.end == host::End::Kernel)
    fprintf(out, " at 0x%" PRIx64, boot.kernel_entry);
  // A signal number of 0 means that none was recorded, and strsignal has nothing to name then.
  if (boot.end == host::End::Crashed && boot.signal)
    fprintf(out, " (signal %d: %s)", boot.signal, strsignal(boot.signal));
  fprintf(out, "\n");
  if (boot.faulted)
    fprintf(out, "  %s\n", boot.fault_text().c_str());
  if (boot.firmware_written)
    fprintf(out, "  It wrote to firmware memory (%s) at 0x%" PRIx64 ", which a firmware would not survive.\n",
            firmware_memory_type_name(boot.firmware_written_type), boot.firmware_written_address);
  if (!boot.reset_stores.empty()) {
    fprintf(out, "Reset stores:\n");
    for (const host::Mmio_access& a : boot.reset_stores)
      fprintf(out, "  %u-byte store of 0x%" PRIx64 " to 0x%" PRIx64 "\n", a.width, a.value, a.addr);
  }
  if (!boot.firmware_calls.empty()) {
    fprintf(out, "Firmware calls:\n");
    for (const host::Firmware_call& c : boot.firmware_calls)
      fprintf(out, "  PSCI 0x%08" PRIx32 " by %s\n", c.function, c.conduit == hw::Conduit::Hvc ? "HVC" : "SMC");
  }
  // A stop ends the account here: the modules, nodes and final regions below describe what a
  // kernel receives. The map is still drawn, with the reason for the stop marked on it.
  if (boot.end != host::End::Kernel) {
    if (!o.map_path.empty())
      write_map(o, boot, end_text(boot), out);
    return status_of(boot);
  }

  fprintf(out, "----- what the kernel receives -----\n");
  fwrite(boot.report.data(), 1, boot.report.size(), out);
  fprintf(out, "----- memory descriptors, decoded -----\n");
  for (const host::Node_record& node : boot.nodes) {
    // Decodes the recorded page itself, independently of the report printed above it, so the two
    // can be compared.
    std::string decoded = decoded_descriptors(node.kip);
    fwrite(decoded.data(), 1, decoded.size(), out);
  }
  fprintf(out, "----- modules at their final places (module info block at 0x%" PRIx64 ") -----\n",
          boot.mbi_address);
  for (size_t i = 0; i < boot.modules.size(); ++i) {
    const host::Module_record& m = boot.modules[i];
    const std::string cmdline = boot.text(m.cmdline);
    // A module's end is one past its last byte, hence the round bracket and a size without + 1,
    // unlike the regions below. The device tree is known by flags of 0 together with its reserved
    // command line.
    fprintf(out, "  [%zu] %-10s [0x%" PRIx64 ", 0x%" PRIx64 ") %8" PRIu64 " bytes  %s\n", i,
            m.flags == 0 && cmdline == UQ_MBI_FDT_NAME ? "tree" : kind_words(unsigned(m.flags & 7)),
            m.start, m.end, m.end - m.start, cmdline.c_str());
  }
  fprintf(out, "----- regions at the kernel entry (loaded segments by image name) -----\n");
  for (const host::Region_record& r : boot.regions)
    print_region(out, boot, r);
  fprintf(out, "----- RAM -----\n");
  for (const host::Region_record& r : boot.ram)
    print_region(out, boot, r);
  // Comes last, so if the map cannot be written, the whole text account is already out.
  if (!o.map_path.empty())
    write_map(o, boot, "", out);
  return status_of(boot);
}

// Configuration errors are thrown before anything is printed here. The flush puts out text still
// in the buffer, so that it is not held back while the simulation runs.
Sim_status run_sim(const Sim_options& o, FILE* out) {
  host::Board_config config = board_config_for(o);
  fflush(out);
  host::Board_result boot = host::run_board(config);
  return print_sim(o, boot, out);
}

}  // namespace kickstage
