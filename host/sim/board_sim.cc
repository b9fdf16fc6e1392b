#include "board_sim.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

#include "boot_image.h"
#include "firmware_memory.h"
#include "hw_host.h"
#include "init_kip.h"
#include "linflex_regs.h"
#include "mbi.h"
#include "measure.h"
#include "multi_node.h"
#include "page.h"
#include "phys.h"
#include "phys_mem.h"
#include "board/boards.h"
#include "uart_model.h"
#include "ram.h"
#include "startup.h"
#include "platform_if.h"

namespace host {
namespace {

#define ID_REG_NAME(field, ...) #field,
// Built from the same slot list as the register values, so that a name's index is its hw::Id_reg
// number; the assertion below catches a differing count.
constexpr const char* id_reg_names[] = {UQ_KIP_ID_SLOTS(ID_REG_NAME, UQ_KIP_ID_SKIP)};
#undef ID_REG_NAME
static_assert(std::size(id_reg_names) == unsigned(hw::Id_reg::Count));

// A board's values as the array the run answers from.
void id_reg_array(const hw::Id_reg_values& values, uint64_t (&regs)[unsigned(hw::Id_reg::Count)]) {
#define ID_REG_VALUE(field, ...) regs[unsigned(hw::Id_reg::field)] = values.field;
  UQ_KIP_ID_SLOTS(ID_REG_VALUE, UQ_KIP_ID_SKIP)
#undef ID_REG_VALUE
}

const Board& sim_board(const Board_config& config) { return config.board ? *config.board : default_image_board; }

// The loader drives two things on a board: its console and its reset. A
// store to the board's devices that misses the console is the reset's
// (the S32G's mode register and reset controller).
bool is_reset_store(const Uart_model& uart, const Mmio_access& a) { return a.write && !uart.owns(a.addr); }

// The run's model of the console UART (run_board's), and the config it
// takes its keys from; set before the child starts.
std::shared_ptr<Uart_model>* console_model;
const Board_config* console_config;
void note_console(uint64_t base);

// The board object of the simulation: the board's class, placing the
// console's model where the board finds its console (before its driver
// touches it) and noting the pages the boot hands it per node.
struct Page_notes {
  static constexpr unsigned Max = Max_nodes;
  Node_pages pages[Max] = {};
  unsigned count = 0;
};
Page_notes page_notes;

template <class Board_platform>
class Sim_board final : public Multi_node<Board_platform> {
  using Base = Multi_node<Board_platform>;

public:
  using Base::Base;
  void init() override {
    note_console(this->console_base());
    Base::init();
  }
  void setup_kernel_config(uq_kernel_info_t* kip) override {
    Base::setup_kernel_config(kip);
    if (page_notes.count < Page_notes::Max)
      page_notes.pages[page_notes.count].kip = reinterpret_cast<const uint8_t*>(kip);
  }
  void setup_kernel_options(Kernel_options* options) override {
    Base::setup_kernel_options(options);
    if (page_notes.count < Page_notes::Max)
      page_notes.pages[page_notes.count++].options = reinterpret_cast<const uint8_t*>(options);
  }
};

// Every board's object, built on first use in the child, as the loader's
// registry has them: the loader chooses among them as it does on a board.
#define SIM_BOARD_OBJECT(ns, platform) static Sim_board<platform> ns##_platform(nodes, first);
#define SIM_BOARD_ENTRY(ns, platform) &ns##_platform,
void register_sim_platforms(unsigned nodes, unsigned first) {
  KICKSTAGE_BOARDS(SIM_BOARD_OBJECT)
  static Platform_arm* table[] = {KICKSTAGE_BOARDS(SIM_BOARD_ENTRY)};
  platform_registry = table;
  platform_registry_size = unsigned(std::size(table));
}
#undef SIM_BOARD_ENTRY
#undef SIM_BOARD_OBJECT

// Where a fault inside the child is noted for the parent.
struct Fault_note {
  volatile bool faulted;
  volatile bool address_known;
  volatile uint64_t address;
};
Fault_note* fault_note;

// The host names the address only for faults of the memory system: on
// x86-64 an access to a non-canonical address is a general protection
// fault, reported with SI_KERNEL and no address at all.
bool names_address(int sig, int code) {
  // Other codes, such as SI_KERNEL, leave si_addr without meaning; using it would report a wrong
  // physical address.
  if (sig == SIGSEGV)
    return code == SEGV_MAPERR || code == SEGV_ACCERR;
  return sig == SIGBUS && (code == BUS_ADRALN || code == BUS_ADRERR || code == BUS_OBJERR);
}

void on_fault(int sig, siginfo_t* info, void*) {
  if (fault_note) {
    uint64_t host_addr = reinterpret_cast<uint64_t>(info->si_addr);
    uint64_t phys = 0;
    // An address outside every window, guard range and reserved slot also counts as unknown, and
    // is then stored as 0.
    fault_note->address_known = names_address(sig, info->si_code) && phys_of_fault(host_addr, &phys);
    fault_note->address = fault_note->address_known ? phys : 0;
    fault_note->faulted = true;
  }
  // With the default action back in place, the raised signal ends the child once the handler
  // returns, so the parent still sees which signal it was.
  signal(sig, SIG_DFL);
  raise(sig);
}

void catch_faults() {
  struct sigaction sa = {};
  sa.sa_sigaction = on_fault;
  // The alternate stack lets the handler run even when the fault comes from an overflowing or
  // invalid stack pointer.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // Static because the kernel keeps using this memory after the function has returned.
  static char alt_stack[64 * 1024];
  stack_t ss = {};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  sigaltstack(&ss, nullptr);
  sigaction(SIGSEGV, &sa, nullptr);
  sigaction(SIGBUS, &sa, nullptr);
}

// The maps handed to the loader (the second one from its second read on, or
// null) and the image's pages; set before the child starts.
const std::vector<hw::Firmware_memory_entry>* handed_map;
const std::vector<hw::Firmware_memory_entry>* changed_map;
// Both are page-rounded and image_last is inclusive, so an image ending at the top of the address
// space needs no end value beyond 64 bits.
uint64_t image_first, image_last;

// Calls f(begin, last, type) for each piece of simulated memory that the
// final map gives to the firmware or another application: all but free
// memory and the image's pages.
template <class F>
void for_each_firmware_piece(const std::vector<Memory_window>& memory, F f) {
  // With a change set, the changed map is the one that counts as final.
  const std::vector<hw::Firmware_memory_entry>* map = changed_map ? changed_map : handed_map;
  if (!map)
    return;
  // Cuts a piece to each memory window in turn, since map entries may describe addresses that have
  // no memory behind them. An entry spanning two windows gives two calls.
  auto in_memory = [&](uint64_t b, uint64_t l, uint32_t type) {
    for (const Memory_window& w : memory) {
      uint64_t mb = std::max(b, w.begin);
      uint64_t ml = std::min(l, w.begin + (w.size - 1));
      if (mb <= ml)
        f(mb, ml, type);
    }
  };
  for (const hw::Firmware_memory_entry& e : *map) {
    if (!e.pages || e.type == Fw_conventional)
      continue;
    uint64_t last = firmware_entry_last(e);
    // An entry around the image gives up to two pieces. With image pages 0x2000 - 0x4fff and an
    // entry 0x1000 - 0x6fff, these are 0x1000 - 0x1fff and 0x5000 - 0x6fff. The two conditions
    // also keep the subtraction and the addition from wrapping.
    if (e.begin < image_first)
      in_memory(e.begin, std::min(last, image_first - 1), e.type);
    if (last > image_last)
      in_memory(std::max(e.begin, image_last + 1), last, e.type);
  }
}

// What the child leaves for the parent, in memory both share: the records of
// boot_records.h and their text area.
struct Child_records {
  static constexpr size_t Text_room = 64ul << 20;
  // The command line, the board, the module information and up to two
  // events per module; more are not recorded.
  static constexpr size_t Max_tpm_events = 3 + 2 * UQ_MBI_MAX_RECORDS;

  bool setup_failed;
  Text_ref setup_error;
  bool no_platform;  // the loader stopped with no board chosen
  uint64_t mbi_address;
  bool firmware_written;
  Firmware_write_record firmware_write;
  uint32_t ram_count, region_count, module_count, node_count;
  Region_record ram[Ram_slots];
  Region_record regions[Regions_slots];
  Module_record modules[UQ_MBI_MAX_RECORDS];
  Node_record nodes[Max_nodes];
  uint64_t console_base;  // 0: the board did not say
  static constexpr uint32_t Firmware_call_room = 16;
  uint32_t firmware_call_count;
  Firmware_call firmware_calls[Firmware_call_room];
  uint32_t tpm_event_count;
  Tpm_event_record tpm_events[Max_tpm_events];
  // Bytes used in text, and so the offset of the next text. Texts carry no zero byte; their
  // Text_ref holds the length.
  uint32_t text_used;
  char text[Text_room];

  // Texts that do not fit are cut.
  Text_ref add_text(const char* s, size_t n) {
    // Once the room is used up this is 0, and the reference is an empty text rather than an
    // invalid one.
    size_t take = std::min(n, Text_room - text_used);
    memcpy(text + text_used, s, take);
    Text_ref ref = {text_used, uint32_t(take)};
    text_used += uint32_t(take);
    return ref;
  }
  Text_ref add_text(const char* s) { return add_text(s ? s : "", s ? strlen(s) : 0); }
};
Child_records* records;

// In the child: the console's model at base.
void note_console(uint64_t base) {
  const Board_config& c = *console_config;
  *console_model =
      make_uart_model(sim_board(c).console, base, sim_board(c).kernel_uart.reg_shift, c.keys, c.endless_keys);
  records->console_base = base;
}

Region_record region_record(const Region& r) {
  return {r.begin(), r.end(), unsigned(r.type()), unsigned(r.sub_type()), records->add_text(r.name())};
}

// An extension of the TPM double, recorded as it happens: a boot that
// stops later still leaves it.
void record_tpm_event(const Tpm_extension& e, const Sha256& pcr_after) {
  if (records->tpm_event_count >= Child_records::Max_tpm_events)
    return;
  Tpm_event_record& t = records->tpm_events[records->tpm_event_count++];
  t.pcr = e.pcr;
  t.event_type = e.event_type;
  memcpy(t.digest, e.digest.data(), sizeof t.digest);
  memcpy(t.pcr_after, pcr_after.data(), sizeof t.pcr_after);
  t.description = records->add_text(e.description.data(), e.description.size());
}

// The two lists as they stand now.
void record_lists() {
  // Starting from zero makes a later call replace the lists instead of adding to them. The names
  // recorded by an earlier call keep their text room.
  records->ram_count = records->region_count = 0;
  for (const Region& r : ram)
    if (records->ram_count < Ram_slots)
      records->ram[records->ram_count++] = region_record(r);
  for (const Region& r : regions)
    if (records->region_count < Regions_slots)
      records->regions[records->region_count++] = region_record(r);
}

// What the kernel would find, collected at its entry.
std::string at_kernel_entry(const Page_notes& board, const Board_config& config) {
  record_lists();
  if (board.count && board.pages[0].kip) {
    uint64_t mbi_address;
    memcpy(&mbi_address, board.pages[0].kip + offsetof(uq_kernel_info_t, mbi), 8);
    records->mbi_address = mbi_address;
    if (mbi_address) {
      auto* mbi = phys_to<const uqutil_uqmod_info>(mbi_address);
      auto* rec = mbi->mods_ptr ? phys_to<const Mbi_module>(mbi->mods_ptr) : nullptr;
      for (uint32_t i = 0; rec && i < mbi->mods_count && i < UQ_MBI_MAX_RECORDS; ++i)
        records->modules[records->module_count++] = {
            rec[i].flags, rec[i].start, rec[i].end,
            records->add_text(rec[i].cmdline ? phys_to<const char>(rec[i].cmdline) : nullptr)};
    }
  }
  bool written = false;
  for_each_firmware_piece(config.memory, [&](uint64_t b, uint64_t l, uint32_t type) {
    for (uint64_t a = b; !written && a <= l && a >= b; ++a)
      if (*phys_to<const uint8_t>(a) != Firmware_fill_byte) {
        records->firmware_written = true;
        records->firmware_write = {a, type};
        written = true;
      }
  });
  unsigned el = unsigned(config.current_el >> 2) & 3;
  for (unsigned i = 0; i < board.count; ++i) {
    const Node_pages& pages = board.pages[i];
    if (!pages.kip || !pages.options)
      continue;
    Node_record& node = records->nodes[records->node_count++];
    node.kip_address = loader_to_phys(pages.kip);
    node.options_address = loader_to_phys(pages.options);
    memcpy(node.kip, pages.kip, sizeof node.kip);
    memcpy(node.options, pages.options, sizeof node.options);
    std::string report = config.kernel_report ? config.kernel_report(pages, el) : "";
    node.report = records->add_text(report.data(), report.size());
  }
  return "";
}

// Windows that touch are one range of host memory, as they are one range of
// physical memory to the loader.
std::vector<Memory_window> contiguous_spans(std::vector<Memory_window> windows) {
  // The merge below compares a window with the last span alone, which is enough only in address
  // order.
  std::sort(windows.begin(), windows.end(), [](const auto& a, const auto& b) { return a.begin < b.begin; });
  std::vector<Memory_window> spans;
  for (const Memory_window& w : windows)
    if (!spans.empty() && spans.back().begin + spans.back().size == w.begin)
      spans.back().size += w.size;
    else
      spans.push_back(w);
  return spans;
}

// What efi_main does once the firmware is set up.
void boot(const Board_config& config, uint64_t dtb_address, uint64_t info_offset) {
  // All the board's memory is windows; the loader touching anything else
  // faults and is told by its physical address.
  set_phys_windows_only(true);
  for (const Memory_window& w : contiguous_spans(config.memory))
    if (!map_phys(w.begin, w.size)) {
      char what[128];
      snprintf(what, sizeof what, "cannot map simulated memory [0x%llx, +0x%llx)",
               (unsigned long long)w.begin, (unsigned long long)w.size);
      records->setup_failed = true;
      records->setup_error = records->add_text(what);
      child_end(End::Returned);
    }
  memcpy(phys_to_virt(config.image_address), config.memory_image.data(), config.memory_image.size());
  if (!config.dtb.empty())
    memcpy(phys_to_virt(dtb_address), config.dtb.data(), config.dtb.size());
  for_each_firmware_piece(config.memory, [](uint64_t b, uint64_t l, uint32_t) {
    memset(phys_to_virt(b), Firmware_fill_byte, l - b + 1);
  });
  if (handed_map)
    set_firmware_memory_map(handed_map->data(), unsigned(handed_map->size()),
                            config.firmware_descriptor_size);
  if (changed_map)
    set_firmware_memory_map_change(changed_map->data(), unsigned(changed_map->size()));
  static Tpm_double tpm;
  if (config.tpm_pcr9) {
    tpm.pcrs[Measure_pcr] = *config.tpm_pcr9;
    tpm.fail_call = config.tpm_fail_call;
    tpm.sha256_bank = config.tpm_sha256_bank;
    tpm.sha1_bank = config.tpm_sha1_bank;
    tpm.on_extension = record_tpm_event;
    set_tpm_backend(&tpm);
  }

  // The loader's own header is a variable of the running loader.
  Image_info_header info;
  memcpy(&info, config.memory_image.data() + info_offset, sizeof info);
  memcpy(&kickstage_image_info, &info, sizeof info);
  set_loader_image_bounds(config.image_address, config.image_address + config.loader_own_end);
  boot_args.regs[0] = dtb_address;

  register_sim_platforms(config.num_nodes, config.first_node);
  set_firmware_device_tree(config.firmware_dtb.empty() ? nullptr : config.firmware_dtb.data());

  catch_faults();
  loader_main();
}

// The child's records as the result holds them.
void take_records(const Child_records& c, Board_result& result) {
  result.texts.assign(c.text, c.text_used);
  if (c.setup_failed)
    result.setup_error = result.text(c.setup_error);
  result.ram.assign(c.ram, c.ram + c.ram_count);
  result.regions.assign(c.regions, c.regions + c.region_count);
  result.mbi_address = c.mbi_address;
  result.modules.assign(c.modules, c.modules + c.module_count);
  result.nodes.assign(c.nodes, c.nodes + c.node_count);
  for (const Node_record& n : result.nodes)
    result.report += result.text(n.report);
  result.tpm_events.assign(c.tpm_events, c.tpm_events + c.tpm_event_count);
  result.firmware_written = c.firmware_written;
  result.no_platform = c.no_platform;
  result.firmware_written_address = c.firmware_write.address;
  result.firmware_written_type = c.firmware_write.type;
  result.firmware_calls.assign(c.firmware_calls, c.firmware_calls + c.firmware_call_count);
}

}  // namespace

void board_id_regs(const Board& board, uint64_t (&regs)[unsigned(hw::Id_reg::Count)]) {
  id_reg_array(*board.host.id_regs, regs);
}

const char* id_reg_name(hw::Id_reg reg) {
  // A number outside the table, Id_reg::Count included, gives "?" instead of a read past its end.
  return unsigned(reg) < std::size(id_reg_names) ? id_reg_names[unsigned(reg)] : "?";
}

hw::Id_reg id_reg_by_name(const std::string& name) {
  for (unsigned i = 0; i < std::size(id_reg_names); ++i)
    if (name == id_reg_names[i])
      return hw::Id_reg(i);
  // Count stands for an unknown name, so callers must check for it before using the result as an
  // index.
  return hw::Id_reg::Count;
}

std::string Board_result::text(Text_ref ref) const {
  // substr throws for an offset past the end but cuts a length that is too long, so the offset is
  // what needs checking.
  if (ref.offset > texts.size())
    return "";
  return texts.substr(ref.offset, ref.length);
}

Text_ref Board_result::add_text(const std::string& text) {
  // The offset is taken before the text is appended. Earlier references stay valid, as they are
  // offsets and not pointers.
  Text_ref ref = {uint32_t(texts.size()), uint32_t(text.size())};
  texts += text;
  return ref;
}

bool Board_result::reset_requested() const {
  for (const Firmware_call& c : firmware_calls)
    if (c.function == psci::System_reset)
      return true;
  // The board's last store of its reset.
  for (const Mmio_access& a : reset_stores)
    if (a.addr == board->reset_reg && a.value == board->reset_value)
      return true;
  return false;
}

std::string Board_result::fault_text() const {
  if (!faulted)
    return "";
  if (!fault_address_known)
    return "It used an address no memory can have (not canonical, or otherwise refused by the "
           "processor); the host does not say which.";
  char text[128];
  snprintf(text, sizeof text, "It touched 0x%llx, outside the simulated memory (see --memory).",
           (unsigned long long)fault_address);
  return text;
}

bool find_image_info(const std::vector<uint8_t>& image, uint64_t* offset) {
  return find_image_info_magic(image.data(), image.size(), offset) == Image_info_search::Found;
}

Image_info_search find_loader_image_info(const std::vector<uint8_t>& image, uint64_t own_end,
                                         uint64_t* offset) {
  // Limits the search to the loader's own part, so that a header in a payload behind it is not
  // counted, and keeps it inside the image.
  return find_image_info_mark(image.data(), std::min<uint64_t>(own_end, image.size()), offset);
}

bool fits_memory(const std::vector<Memory_window>& memory, uint64_t begin, uint64_t size) {
  // Written without begin + size, which could wrap. In a window of 0x1000 bytes at 0x80000000,
  // 0x100 bytes at 0x80000f00 fit, as 0xf00 <= 0xf00; 0x101 bytes do not, as 0xf00 > 0xeff. The
  // range must lie in a single window.
  for (const Memory_window& w : memory)
    if (begin >= w.begin && size <= w.size && begin - w.begin <= w.size - size)
      return true;
  return false;
}

std::vector<hw::Firmware_memory_entry> plain_firmware_map(const std::vector<Memory_window>& memory) {
  std::vector<hw::Firmware_memory_entry> map;
  for (const Memory_window& w : memory) {
    // Rounds inwards, so a partly backed page is not offered as free. With 4 KiB pages, 0x3000
    // bytes at 0x1800 give 0x2000 up to 0x4000, which is two pages.
    uint64_t first = page_round_up(w.begin);
    // A window whose end does not fit into 64 bits is cut at the last page boundary below the top,
    // which leaves out the topmost page.
    uint64_t end = w.size > ~0ull - w.begin ? page_round_down(~0ull) : page_round_down(w.begin + w.size);
    if (end > first)
      map.push_back({first, (end - first) / Firmware_page, Fw_conventional});
  }
  return map;
}

// Marks the image's pages as loader code, splitting free entries where needed. Returns an empty
// string on success or the reason for refusal; a refused map may have been sorted, but its entries
// are unchanged.
std::string load_image_into_map(std::vector<hw::Firmware_memory_entry>& map,
                                uint64_t image_address, uint64_t image_size) {
  uint64_t first = page_round_down(image_address);
  uint64_t last = page_round_up(image_address + image_size) - 1;
  char where[64];
  snprintf(where, sizeof where, "0x%llx - 0x%llx", (unsigned long long)first,
           (unsigned long long)last);
  auto by_address = [](const auto& a, const auto& b) { return a.begin < b.begin; };
  // The coverage check below needs ascending addresses: only then does a gap mean that no later
  // entry can fill it.
  std::sort(map.begin(), map.end(), by_address);
  std::vector<hw::Firmware_memory_entry> out;
  uint64_t covered_to = first;  // the image's pages below this are free or loader code in the map
  for (const hw::Firmware_memory_entry& e : map) {
    uint64_t e_last = firmware_entry_last(e);
    if (!e.pages || e_last < first || e.begin > last) {
      out.push_back(e);
      continue;
    }
    if (e.type != Fw_conventional && e.type != Fw_loader_code)
      return std::string("the firmware map gives the image's memory ") + where + " to " +
             firmware_memory_type_name(e.type) + ", not ConventionalMemory or LoaderCode";
    // Stopping here leaves covered_to at or below last, so the check after the loop reports the
    // gap.
    if (e.begin > covered_to)
      break;
    // An entry reaching the top of the address space would make e_last + 1 wrap to 0 and lose the
    // coverage, so the value stops at the maximum.
    covered_to = e_last == ~0ull ? ~0ull : std::max(covered_to, e_last + 1);
    if (e.type == Fw_loader_code) {  // read while an application ran: the image is there
      out.push_back(e);
      continue;
    }
    // For image pages 0x80002000 - 0x80004fff inside a free entry 0x80000000 - 0x8000ffff, with 4
    // KiB pages, the result is 2 free pages, 3 of loader code and 11 free ones.
    uint64_t b = std::max(e.begin, first), l = std::min(e_last, last);
    if (e.begin < first)
      out.push_back({e.begin, (first - e.begin) / Firmware_page, e.type});
    out.push_back({b, (l - b + 1) / Firmware_page, Fw_loader_code});
    if (e_last > last)
      out.push_back({last + 1, (e_last - last) / Firmware_page, e.type});
  }
  if (covered_to <= last)
    return std::string("the firmware map does not show the image's memory ") + where +
           " as ConventionalMemory or LoaderCode";
  std::sort(out.begin(), out.end(), by_address);
  // As the firmware's map does, neighbouring loader code is one entry.
  std::vector<hw::Firmware_memory_entry> joined;
  for (const hw::Firmware_memory_entry& e : out) {
    if (!joined.empty()) {
      hw::Firmware_memory_entry& prev = joined.back();
      // Needed when the image spans several free entries or adjoins existing loader code. An entry
      // without pages has no last address to compare, hence the test of prev.pages.
      if (prev.type == Fw_loader_code && e.type == Fw_loader_code && prev.pages &&
          firmware_entry_last(prev) + 1 == e.begin) {
        prev.pages += e.pages;
        continue;
      }
    }
    joined.push_back(e);
  }
  map = joined;
  return "";
}

std::string terminal_text(const std::string& transcript) {
  std::string out;
  for (size_t i = 0; i < transcript.size(); ++i)
    if (!(transcript[i] == '\r' && i + 1 < transcript.size() && transcript[i + 1] == '\n'))
      out += transcript[i];
  return out;
}

namespace {

Board_result run_board_with_memory(const Board_config& config) {
  Board_result result;
  result.board = &sim_board(config);
  result.image_address = config.image_address;
  result.image_size = config.memory_image.size();
  result.tpm_pcr9_before = config.tpm_pcr9;
  if (config.loader_own_end == 0 || config.loader_own_end > config.memory_image.size()) {
    result.setup_error = "the end of the loader's own part lies outside the image";
    return result;
  }
  uint64_t info_offset = 0;
  switch (find_loader_image_info(config.memory_image, config.loader_own_end, &info_offset)) {
  case Image_info_search::Found: break;
  case Image_info_search::Several:
    result.setup_error = "the loader's own part holds more than one image info header";
    return result;
  default:
    result.setup_error = "the image holds no loader image info header";
    return result;
  }
  if (!fits_memory(config.memory, config.image_address, config.memory_image.size())) {
    result.setup_error = "the image does not fit into the simulated memory at its address";
    return result;
  }
  for (size_t i = 0; i < config.memory.size(); ++i)
    for (size_t j = 0; j < i; ++j) {
      const Memory_window &a = config.memory[i], &b = config.memory[j];
      if (a.begin < b.begin + b.size && b.begin < a.begin + a.size) {
        result.setup_error = "memory windows overlap";
        return result;
      }
    }
  uint64_t dtb_address = 0;
  if (!config.dtb.empty()) {
    dtb_address = config.dtb_address;
    if (!dtb_address)
      dtb_address = (config.image_address + config.memory_image.size() + 0xffff) & ~uint64_t(0xffff);
    if (!fits_memory(config.memory, dtb_address, config.dtb.size())) {
      result.setup_error = "the device tree does not fit into the simulated memory at its address";
      return result;
    }
    result.dtb_address = dtb_address;
    result.dtb_size = config.dtb.size();
  }

  handed_map = nullptr;
  changed_map = nullptr;
  image_first = page_round_down(config.image_address);
  image_last = page_round_up(config.image_address + config.memory_image.size()) - 1;
  // Without a map of its own, the one a firmware of this board hands over.
  result.firmware_map = config.firmware_map ? *config.firmware_map : plain_firmware_map(config.memory);
  std::string error =
      load_image_into_map(result.firmware_map, config.image_address, config.memory_image.size());
  if (config.firmware_map_change && error.empty()) {
    result.firmware_map_change = *config.firmware_map_change;
    error = load_image_into_map(result.firmware_map_change, config.image_address,
                                config.memory_image.size());
  }
  if (!error.empty()) {
    result.setup_error = error;
    return result;
  }
  handed_map = &result.firmware_map;
  if (config.firmware_map_change)
    changed_map = &result.firmware_map_change;

  void* note = mmap(nullptr, sizeof(Fault_note), PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  void* left = mmap(nullptr, sizeof(Child_records), PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (note == MAP_FAILED || left == MAP_FAILED) {
    if (note != MAP_FAILED)
      munmap(note, sizeof(Fault_note));
    if (left != MAP_FAILED)
      munmap(left, sizeof(Child_records));
    result.setup_error = "no shared memory for the simulation";
    return result;
  }
  fault_note = static_cast<Fault_note*>(note);
  fault_note->faulted = false;
  records = static_cast<Child_records*>(left);  // zero-filled: nothing recorded yet

  Isolate_options o;
  // The firmware's console until the board's console takes over.
  o.capture_console = true;
  // Typed on whichever console the loader reads: the firmware's only for a
  // stop before the board's console is up.
  o.keys = config.keys;
  o.endless_keys = config.endless_keys;
  o.timeout_seconds = config.timeout_seconds;
  o.current_el = config.current_el;
  if (config.id_regs_set)
    memcpy(o.id_regs, config.id_regs, sizeof o.id_regs);
  else
    id_reg_array(*sim_board(config).host.id_regs, o.id_regs);
  const Board& board = sim_board(config);
  o.mmio_begin = board.devices.begin;
  o.mmio_end = board.devices.end;
  std::shared_ptr<Uart_model> uart =
      make_uart_model(board.console, board.uart_base, board.kernel_uart.reg_shift, config.keys,
                      config.endless_keys);
  console_model = &uart;
  console_config = &config;
  o.mmio_read = [&uart](uint64_t addr, unsigned) { return uart->read(addr); };
  o.mmio_write = [&uart](uint64_t addr, unsigned, uint64_t value) { uart->write(addr, value); };
  o.on_kernel = [&config](uint64_t) { return at_kernel_entry(page_notes, config); };
  o.firmware_call = [](hw::Conduit conduit, uint32_t function) {
    if (records->firmware_call_count < Child_records::Firmware_call_room)
      records->firmware_calls[records->firmware_call_count++] = {conduit, function};
    return uint64_t(~0ull);  // the simulated machine does not reset: the loader's stop follows
  };
  // The lists as far as the boot got, for a map of a stopped boot.
  o.on_stop = [] {
    records->no_platform = current_platform() == nullptr;
    record_lists();
    return std::string();
  };

  Isolate_result r = run_isolated([&] { boot(config, dtb_address, info_offset); }, o);

  result.end = r.end;
  result.signal = r.signal;
  result.kernel_entry = r.kernel_entry;
  result.faulted = fault_note->faulted;
  result.fault_address = fault_note->address;
  result.fault_address_known = fault_note->address_known;
  munmap(note, sizeof(Fault_note));
  fault_note = nullptr;
  result.mmio = r.mmio;
  result.firmware_console = r.console;
  // The bytes sent where the board's console was.
  result.console_base = records->console_base ? records->console_base : board.uart_base;
  uart = make_uart_model(board.console, result.console_base, board.kernel_uart.reg_shift, "", false);
  for (const Mmio_access& a : r.mmio) {
    if (uart->sends(a))
      result.transcript += char(a.value);
    if (is_reset_store(*uart, a))
      result.reset_stores.push_back(a);
  }
  take_records(*records, result);
  munmap(records, sizeof(Child_records));
  records = nullptr;
  return result;
}

}  // namespace

Board_result run_board(const Board_config& config) {
  if (!config.memory.empty())
    return run_board_with_memory(config);
  Board_config with_ram = config;
  with_ram.memory = {{sim_board(config).host.sim.ram_begin, sim_board(config).host.sim.ram_size}};
  return run_board_with_memory(with_ram);
}

}  // namespace host
