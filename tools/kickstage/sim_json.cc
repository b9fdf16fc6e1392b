/*
 * Turns a finished simulated boot into one JSON document. Small helpers each build one part of it
 * from the recorded bytes of the kernel info pages, the options records, the region lists and the
 * TPM events; print_sim_json puts the parts together and writes them in one go. How far the boot
 * got decides what is filled: a board that could not be set up leaves nearly all results null, and
 * a boot that stopped early leaves null what only a kernel would receive. The keys stay present in
 * each case, so a reader can tell null from an empty list.
 */
#include "sim_json.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "kickstage/boot_protocol.h"

#include "board/boards.h"
#include "byte_order.h"
#include "firmware_memory.h"
#include "image_reader.h"
#include "image_text.h"
#include "json_schema.h"
#include "kip_descriptors.h"
#include "measure.h"
#include "region.h"
#include "sim_measure.h"

namespace kickstage {
namespace {

using nlohmann::json;

// Gives a string, not a number: many JSON readers hold numbers as doubles, which are exact only up
// to 2^53, and a 64-bit address can exceed that.
json hex_json(uint64_t v) { return hex(v); }

// These names are part of the output format. A type outside the list becomes "unknown", and its
// number still stands in "type" beside it.
const char* descriptor_type_name(unsigned type) {
  switch (type) {
  case UQ_MD_RAM: return "ram";
  case UQ_MD_RESERVED: return "reserved";
  case UQ_MD_ROOT_PAGER: return "root_pager";
  case UQ_MD_INFO: return "info";
  case UQ_MD_ROOT_TASK: return "root_task";
  case UQ_MD_ARCH: return "arch";
  default: return "unknown";
  }
}

json descriptors_json(const uint8_t* page) {
  // Starts as an explicit array so that a page without descriptors gives [] and not null.
  json a = json::array();
  // The low word packs type, sub type, flag and start address, which the macros take apart; the
  // high word is the address of the last byte, not one past it.
  for_each_descriptor(page, [&](uint32_t, const uq_boot_mem_desc& d) {
    a.push_back({{"type", UQ_MD_TYPE(d.low)},
                 {"type_name", descriptor_type_name(UQ_MD_TYPE(d.low))},
                 {"sub_type", UQ_MD_SUB(d.low)},
                 {"flag", (d.low & UQ_MD_FLAG) != 0},
                 {"first", hex_json(UQ_MD_START(d.low))},
                 {"last", hex_json(d.high)}});
  });
  return a;
}

json options_json(const uint8_t* record) {
  uq_boot_kernel_options o;
  memcpy(&o, record, sizeof o);
  // The command may fill its field without a closing NUL, so the search for the end is bounded by
  // the field's size.
  size_t jdb = strnlen(o.jdb_cmd, sizeof o.jdb_cmd);
  return {{"version", o.version},
          {"flags", hex_json(o.flags)},
          {"kmemsize", o.kmemsize},
          {"uart",
           {{"type", o.uart.type},
            {"kind", uart_type_name(o.uart.type)},
            {"base", hex_json(uq_boot_uart_base(&o.uart))},
            {"clock_hz", uq_boot_uart_clock_hz(&o.uart)},
            {"baud", uq_boot_uart_baud(&o.uart)},
            {"irq", uq_boot_uart_irq(&o.uart)},
            {"reg_shift", o.uart.reg_shift}}},
          {"release_address", hex_json(load_le(o.release_address, 8))},
          {"jdb_cmd", std::string(o.jdb_cmd, jdb)},
          {"tbuf_entries", o.tbuf_entries},
          {"out_buf", o.out_buf},
          {"node", o.node}};
}

json regions_json(const host::Board_result& boot, const std::vector<host::Region_record>& list) {
  json a = json::array();
  for (const host::Region_record& r : list) {
    std::string type = Region::type_name(Region::Type(r.type));
    // Cuts behind the last character that is not blank. For a name of blanks alone,
    // find_last_not_of gives npos, npos + 1 wraps to 0 and the whole text goes.
    type.erase(type.find_last_not_of(' ') + 1);  // padded for the console's columns
    a.push_back({{"first", hex_json(r.begin)},
                 {"last", hex_json(r.end)},
                 {"type", type},
                 {"sub_type", r.sub_type},
                 {"name", boot.text(r.name)}});
  }
  return a;
}

// A halt has three names. The reset is asked for first, so a boot that requested one is "reset"
// even if no_platform is set; status_of and end_text in sim_run.cc use the same order, which keeps
// name, status and text in step.
const char* end_name(const host::Board_result& boot) {
  switch (boot.end) {
  case host::End::Kernel: return "kernel";
  case host::End::Halted: return boot.reset_requested() ? "reset" : boot.no_platform ? "no_platform" : "halted";
  case host::End::Key_wait: return "key_wait";
  case host::End::Returned: return "returned";
  case host::End::Timed_out: return "time_limit";
  case host::End::Crashed: return "crashed";
  }
  return "crashed";
}

// One node's kernel info page and options record as the kernel found them.
json node_json(const host::Node_record& node) {
  uq_boot_kip kip;
  memcpy(&kip, node.kip, sizeof kip);
  // An entry address of 0 means there is none and becomes null. The platform name is cut at its
  // field's size in case it has no NUL.
  return {{"node", kip.node},
          {"root_pager_entry", kip.root_pager_entry ? hex_json(kip.root_pager_entry) : json(nullptr)},
          {"root_task_entry", kip.root_task_entry ? hex_json(kip.root_task_entry) : json(nullptr)},
          {"mbi", hex_json(kip.mbi)},
          {"platform_name", std::string(kip.platform_name, strnlen(kip.platform_name, sizeof kip.platform_name))},
          {"descriptors", descriptors_json(node.kip)},
          {"options", options_json(node.options)}};
}

// The TPM's PCR 9 as the loader left it: null without --tpm.
json tpm_json(const host::Board_result& boot) {
  if (!boot.tpm_pcr9_before)
    return nullptr;
  // Begins as the value before the boot, so without a matching event pcr_after equals pcr_before.
  // Each event for this PCR then overwrites it, and the last one's value remains.
  std::string pcr = hex_of(*boot.tpm_pcr9_before);
  json events = json::array();
  for (const host::Tpm_event_record& e : boot.tpm_events)
    if (e.pcr == Measure_pcr) {
      events.push_back({{"description", boot.text(e.description)}, {"digest", hex_bytes(e.digest, sizeof e.digest)}});
      pcr = hex_bytes(e.pcr_after, sizeof e.pcr_after);
    }
  return {{"pcr", Measure_pcr},
          {"bank", "sha256"},
          {"pcr_before", hex_of(*boot.tpm_pcr9_before)},
          {"pcr_after", pcr},
          {"events", events}};
}

}  // namespace

void print_sim_json(const Sim_options& o, const host::Board_result& boot, Sim_status status, const char* end_text,
                    FILE* out) {
  // A set-up error means there was no run, so fields that describe one must be null and not show
  // the result's defaults.
  bool ran = boot.setup_error.empty();
  json j;
  j["schema_version"] = Json_schema_version;
  j["image"] = o.image_path;
  // Both arms of a conditional need one type, hence the json(...) around values that may be null.
  j["outcome"] = {
      {"result", ran ? end_name(boot) : "setup_error"},
      {"status", int(status)},
      {"text", ran ? json(end_text) : json(nullptr)},
      {"setup_error", ran ? json(nullptr) : json(boot.setup_error)},
      {"kernel_entry", boot.end == host::End::Kernel ? hex_json(boot.kernel_entry) : json(nullptr)},
      {"signal", boot.end == host::End::Crashed && boot.signal ? json(boot.signal) : json(nullptr)},
      {"fault", boot.faulted ? json(boot.fault_text()) : json(nullptr)},
      {"firmware_written",
       boot.firmware_written ? json({{"address", hex_json(boot.firmware_written_address)},
                                     {"type", firmware_memory_type_name(boot.firmware_written_type)}})
                             : json(nullptr)}};
  j["image_address"] = hex_json(boot.image_address);
  j["el"] = o.el;
  j["firmware_console"] = o.raw ? boot.firmware_console : host::terminal_text(boot.firmware_console);
  j["uart"] = o.raw ? boot.transcript : host::terminal_text(boot.transcript);
  j["firmware_console"] = o.raw ? boot.firmware_console : host::terminal_text(boot.firmware_console);
  json stores = json::array();
  for (const host::Mmio_access& a : boot.reset_stores)
    stores.push_back({{"width", a.width}, {"value", hex_json(a.value)}, {"address", hex_json(a.addr)}});
  j["reset_stores"] = stores;
  // Nodes, module info block and modules are given only for a boot that reached the kernel;
  // otherwise they are null, not empty.
  bool entered = ran && boot.end == host::End::Kernel;
  json nodes = json::array();
  if (entered)
    for (const host::Node_record& n : boot.nodes)
      nodes.push_back(node_json(n));
  j["nodes"] = entered ? nodes : json(nullptr);
  j["mbi_address"] = entered ? hex_json(boot.mbi_address) : json(nullptr);
  json modules = json::array();
  for (const host::Module_record& m : boot.modules) {
    std::string cmdline = boot.text(m.cmdline);
    // Flags of 0 alone do not make a module the device tree: its command line must also be the
    // reserved name. Any other module is named by the kind bits of its flags.
    modules.push_back({{"kind", m.flags == 0 && cmdline == UQ_MBI_FDT_NAME ? "tree" : kind_name(unsigned(m.flags & UQ_MOD_KIND_MASK))},
                       {"flags", hex_json(m.flags)},
                       {"start", hex_json(m.start)},
                       {"end", hex_json(m.end)},
                       {"cmdline", cmdline}});
  }
  j["modules"] = entered ? modules : json(nullptr);
  // Regions and RAM need only a run, not a kernel entry, so a boot that stopped still shows how
  // far its memory map got.
  j["regions"] = ran ? regions_json(boot, boot.regions) : json(nullptr);
  j["ram"] = ran ? regions_json(boot, boot.ram) : json(nullptr);
  j["tpm"] = ran ? tpm_json(boot) : json(nullptr);
  // UART output and names may hold bytes that are not UTF-8, on which dump throws by default. With
  // replace such a byte, 0xff for instance, comes out as U+FFFD, so the document is always written
  // but does not keep that byte.
  std::string text = j.dump(2, ' ', false, json::error_handler_t::replace);
  fprintf(out, "%s\n", text.c_str());
}

}  // namespace kickstage
