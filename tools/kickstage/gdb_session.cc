/*
 * Boots the machine once without a debugger to learn the loader's address, then writes the ELF
 * files and the gdb command file for the real run. The address goes into a simulated boot, which
 * tells where the programs are entered, and from that come the offsets their symbols are loaded
 * with. QEMU's gdb arguments are added to the machine last: with them in place, the first run
 * would wait for a debugger.
 */
#include "gdb_session.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>

#include "image_error.h"
#include "image_file.h"
#include "image_reader.h"
#include "image_text.h"
#include "qemu_gdb.h"
#include "sim_entries.h"

namespace kickstage {
namespace {

namespace fs = std::filesystem;

// How long the first run may take to reach the loader.
constexpr double first_run_seconds = 120;

// "session.gdb" -> "session.kernel.elf" beside it.
std::string program_file(const std::string& command_file, unsigned kind) {
  // The path is made absolute so that gdb finds the file from whatever directory it is started in.
  fs::path p = fs::absolute(command_file);
  return (p.parent_path() / (p.stem().string() + "." + kind_name(kind) + ".elf")).string();
}

}  // namespace

void prepare_gdb_session(const Gdb_request& r, Qemu_machine& m, const Qemu_watch& w,
                         const std::vector<Image_program>& programs) {
  // The first run works on a copy of the watch with output, logs and input turned off, so that it
  // shows nothing, leaves the logs to the real run and does not eat the user's typing.
  Qemu_watch first = w;
  first.show_serial = first.show_uart = false;
  first.serial_log.clear();
  first.uart_log.clear();
  first.stdin_to_serial = false;
  first.stop_at_loader = true;
  first.timeout_seconds = first_run_seconds;
  Qemu_outcome o = run_qemu(m, first);
  if (!o.loader_started)
    throw Tool_error("--gdb: a first run to learn where the firmware puts the loader did not start it (" +
                     qemu_end_text(o) + ")");

  std::vector<Gdb_symbol_file> files;
  std::string note;
  if (!r.loader_elf.empty())
    files.push_back({"the loader", r.loader_elf, int64_t(o.loader_address), 0});
  else
    note = "No symbols of the loader: " + r.loader_elf_note + " (give it with --loader-elf).";
  // Where the programs run, as the simulated boot at that address has it.
  // Without it only the programs the loader cannot move are placed: at
  // their link addresses.
  Predicted_entries p;
  // Why the simulation gave no usable entries; it stays empty when it did.
  std::string simulated;
  try {
    const Qemu_machine_facts& machine = qemu_machine_facts(m.machine);
    p = predict_entries(r.image, o.loader_address, m.el, machine.ram_base,
                        machine.ram_size ? machine.ram_size : m.memory);
    if (!p.kernel_entered)
      simulated = "the simulated boot does not reach the kernel";
  } catch (const Tool_error& e) {
    simulated = std::string("the boot cannot be simulated (") + e.what() + ")";
  }
  if (!simulated.empty())
    note += std::string(note.empty() ? "" : " ") + "Only the programs that stay at their link addresses have "
            "symbols: " + simulated + ".";
  for (const Image_program& prog : programs) {
    // Without a simulation, a program with dynamic info has no known address and gets 0, which
    // leaves it out below; the others run at their link entry.
    uint64_t runs = !simulated.empty() ? (prog.info.has_dynamic ? 0 : prog.info.entry)
                    : prog.kind == Kind_kernel ? p.kernel_entry
                    : prog.kind == Kind_root_pager ? p.root_pager_entry : p.root_task_entry;
    if (!runs)
      continue;
    std::string path = program_file(r.command_file, prog.kind);
    write_file_atomic(path, prog.elf);
    // The offset is the distance from link to run address: linked at 0x200000 and entered at
    // 0x40200000, it is 0x40000000. A program that runs below its link address gets a negative
    // one.
    files.push_back({std::string(kind_words(prog.kind)) + " " + prog.name, path,
                     int64_t(runs - prog.info.entry), runs});
  }
  // Picked once, because the command file and QEMU's arguments must name the same port.
  unsigned port = r.port ? r.port : free_tcp_port();
  std::string text = gdb_commands(port, files, note);
  write_file_atomic(r.command_file, Bytes(text.begin(), text.end()));
  std::vector<std::string> args = gdb_qemu_args(port);
  m.extra.insert(m.extra.begin(), args.begin(), args.end());
  fprintf(stderr,
          "kickstage: qemu: the firmware puts the loader at 0x%" PRIx64 "; QEMU waits for gdb on localhost:%u: "
          "gdb-multiarch -x %s\n",
          o.loader_address, port, r.command_file.c_str());
}

}  // namespace kickstage
