#include "board_sim.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "boot_image.h"
#include "firmware_memory.h"
#include "hw_host.h"
#include "init_kip.h"
#include "mbi.h"
#include "multi_node.h"
#include "page.h"
#include "phys.h"
#include "phys_mem.h"
#include "board/s32g/platform_s32g.h"
#include "board/virt/platform_virt.h"
#include "ram.h"
#include "uart_model.h"
#include "startup.h"

namespace host {
namespace {

using R = hw::Id_reg;

struct Id_default {
  R reg;
  const char* name;
  uint64_t value;
};

// Cortex-A53 r0p4 values, as its reference manual lists them.
constexpr Id_default id_defaults[] = {
  {R::MIDR_EL1, "midr_el1", 0x410fd034},
  {R::MPIDR_EL1, "mpidr_el1", 0x80000000},
  {R::REVIDR_EL1, "revidr_el1", 0},
  {R::ID_PFR0_EL1, "id_pfr0_el1", 0x131},
  {R::ID_PFR1_EL1, "id_pfr1_el1", 0x11011},
  {R::ID_DFR0_EL1, "id_dfr0_el1", 0x3010066},
  {R::ID_AFR0_EL1, "id_afr0_el1", 0},
  {R::ID_MMFR0_EL1, "id_mmfr0_el1", 0x10101105},
  {R::ID_MMFR1_EL1, "id_mmfr1_el1", 0x40000000},
  {R::ID_MMFR2_EL1, "id_mmfr2_el1", 0x1260000},
  {R::ID_MMFR3_EL1, "id_mmfr3_el1", 0x2102211},
  {R::ID_ISAR0_EL1, "id_isar0_el1", 0x2101110},
  {R::ID_ISAR1_EL1, "id_isar1_el1", 0x13112111},
  {R::ID_ISAR2_EL1, "id_isar2_el1", 0x21232042},
  {R::ID_ISAR3_EL1, "id_isar3_el1", 0x1112131},
  {R::ID_ISAR4_EL1, "id_isar4_el1", 0x11142},
  {R::ID_ISAR5_EL1, "id_isar5_el1", 0x11121},
  {R::ID_ISAR6_EL1, "id_isar6_el1", 0},
  {R::ID_AA64DFR0_EL1, "id_aa64dfr0_el1", 0x10305106},
  {R::ID_AA64DFR1_EL1, "id_aa64dfr1_el1", 0},
  {R::ID_AA64ISAR0_EL1, "id_aa64isar0_el1", 0x11120},
  {R::ID_AA64ISAR1_EL1, "id_aa64isar1_el1", 0},
  {R::ID_AA64ISAR2_EL1, "id_aa64isar2_el1", 0},
  {R::ID_AA64MMFR0_EL1, "id_aa64mmfr0_el1", 0x1122},
  {R::ID_AA64MMFR1_EL1, "id_aa64mmfr1_el1", 0},
  {R::ID_AA64PFR0_EL1, "id_aa64pfr0_el1", 0x2222},
  {R::ID_AA64PFR1_EL1, "id_aa64pfr1_el1", 0},
};
static_assert(sizeof id_defaults / sizeof id_defaults[0] == unsigned(R::Count));

const Board& sim_board(const Board_config& config) { return config.board ? *config.board : s32g::board; }

// Where the console is: the board's place unless the device tree gives
// another (set by the simulation's caller as uart_base).
uint64_t sim_uart_base(const Board_config& config) {
  return config.uart_base ? config.uart_base : sim_board(config).uart_base;
}

// The loader drives two things on a board: its console and its reset. A
// store to the board's devices that misses the console is the reset's
// (the S32G's mode register and reset controller).
bool is_reset_store(const Uart_model& uart, const Mmio_access& a) { return a.write && !uart.owns(a.addr); }

// The board object of the simulation: the board's class, noting the pages
// the boot hands it per node.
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

// The board's object, built on first use in the child: one line per board.
Platform_arm* sim_platform(const Board& board, unsigned nodes, unsigned first) {
  if (&board == &virt::board) {
    static Sim_board<Platform_virt> p(nodes, first);
    return &p;
  }
  static Sim_board<Platform_s32g> p(nodes, first);
  return &p;
}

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
  if (sig == SIGSEGV)
    return code == SEGV_MAPERR || code == SEGV_ACCERR;
  return sig == SIGBUS && (code == BUS_ADRALN || code == BUS_ADRERR || code == BUS_OBJERR);
}

void on_fault(int sig, siginfo_t* info, void*) {
  if (fault_note) {
    uint64_t host_addr = reinterpret_cast<uint64_t>(info->si_addr);
    uint64_t phys = 0;
    fault_note->address_known = names_address(sig, info->si_code) && phys_of_fault(host_addr, &phys);
    fault_note->address = fault_note->address_known ? phys : 0;
    fault_note->faulted = true;
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void catch_faults() {
  struct sigaction sa = {};
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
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
uint64_t image_first, image_last;

// Calls f(begin, last, type) for each piece of simulated memory that the
// final map gives to the firmware or another application: all but free
// memory and the image's pages.
template <class F>
void for_each_firmware_piece(const std::vector<Memory_window>& memory, F f) {
  const std::vector<hw::Firmware_memory_entry>* map = changed_map ? changed_map : handed_map;
  if (!map)
    return;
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
    if (e.begin < image_first)
      in_memory(e.begin, std::min(last, image_first - 1), e.type);
    if (last > image_last)
      in_memory(std::max(e.begin, image_last + 1), last, e.type);
  }
}

// Records travel from the child as: tag, blank, decimal length, line feed,
// payload.
void send(char tag, const std::string& payload) {
  child_report(std::string(1, tag) + " " + std::to_string(payload.size()) + "\n" + payload);
}

std::string region_record(const Region& r) {
  char head[96];
  snprintf(head, sizeof head, "%llx %llx %u %u ", (unsigned long long)r.begin(),
           (unsigned long long)r.end(), unsigned(r.type()), unsigned(r.sub_type()));
  return head + std::string(r.name() ? r.name() : "");
}

void send_lists() {
  for (const Region& r : ram)
    send('m', region_record(r));
  for (const Region& r : regions)
    send('g', region_record(r));
}

// What the kernel would find, collected at its entry.
std::string at_kernel_entry(const Page_notes& board, const Board_config& config) {
  send_lists();
  if (board.count && board.pages[0].kip) {
    uint64_t mbi_address;
    memcpy(&mbi_address, board.pages[0].kip + offsetof(uq_kernel_info_t, mbi), 8);
    send('b', std::to_string(mbi_address));
    if (mbi_address) {
      auto* mbi = phys_to<const uqutil_uqmod_info>(mbi_address);
      auto* rec = phys_to<const Mbi_module>(mbi->mods_ptr);
      for (uint32_t i = 0; rec && i < mbi->mods_count && i < 128; ++i) {
        char head[96];
        snprintf(head, sizeof head, "%llx %llx %llx ", (unsigned long long)rec[i].flags,
                 (unsigned long long)rec[i].start, (unsigned long long)rec[i].end);
        send('o', head + std::string(rec[i].cmdline ? phys_to<const char>(rec[i].cmdline) : ""));
      }
    }
  }
  bool written = false;
  for_each_firmware_piece(config.memory, [&](uint64_t b, uint64_t l, uint32_t type) {
    for (uint64_t a = b; !written && a <= l && a >= b; ++a)
      if (*phys_to<const uint8_t>(a) != Firmware_fill_byte) {
        send('w', std::to_string(a) + " " + std::to_string(type));
        written = true;
      }
  });
  if (config.kernel_report) {
    unsigned el = unsigned(config.current_el >> 2) & 3;
    for (unsigned i = 0; i < board.count; ++i)
      if (board.pages[i].kip && board.pages[i].options)
        send('r', config.kernel_report(board.pages[i], el));
  }
  return "";
}

// Windows that touch are one range of host memory, as they are one range of
// physical memory to the loader.
std::vector<Memory_window> contiguous_spans(std::vector<Memory_window> windows) {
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
      send('e', what);
      child_end(End::Returned);
    }
  memcpy(phys_to_virt(config.image_address), config.memory_image.data(), config.memory_image.size());
  if (!config.dtb.empty())
    memcpy(phys_to_virt(dtb_address), config.dtb.data(), config.dtb.size());
  for_each_firmware_piece(config.memory, [](uint64_t b, uint64_t l, uint32_t) {
    memset(phys_to_virt(b), Firmware_fill_byte, l - b + 1);
  });
  if (handed_map)
    set_firmware_memory_map(handed_map->data(), unsigned(handed_map->size()));
  if (changed_map)
    set_firmware_memory_map_change(changed_map->data(), unsigned(changed_map->size()));

  // The loader's own header is a variable of the running loader.
  Image_info_header info;
  memcpy(&info, config.memory_image.data() + info_offset, sizeof info);
  memcpy(&kickstage_image_info, &info, sizeof info);
  set_loader_image_bounds(config.image_address,
                          config.image_address + (info.own_end - info.image_base));
  boot_args.regs[0] = dtb_address;

  static Platform_arm* table[1];
  table[0] = sim_platform(sim_board(config), config.num_nodes, config.first_node);
  platform_registry = table;
  platform_registry_size = 1;

  catch_faults();
  loader_main();
}

bool inside(const std::vector<Memory_window>& memory, uint64_t begin, uint64_t size) {
  for (const Memory_window& w : memory)
    if (begin >= w.begin && size <= w.size && begin - w.begin <= w.size - size)
      return true;
  return false;
}

uint64_t hex_field(const std::string& s, size_t& pos) {
  size_t used = 0;
  uint64_t v = std::stoull(s.substr(pos), &used, 16);
  pos += used + 1;
  return v;
}

Map_region parse_region(const std::string& s) {
  size_t pos = 0;
  Map_region r;
  r.begin = hex_field(s, pos);
  r.end = hex_field(s, pos);
  r.type = unsigned(std::stoul(s.substr(pos, s.find(' ', pos) - pos)));
  pos = s.find(' ', pos) + 1;
  r.sub_type = unsigned(std::stoul(s.substr(pos, s.find(' ', pos) - pos)));
  pos = s.find(' ', pos) + 1;
  r.name = s.substr(pos);
  return r;
}

void parse_records(const std::string& text, Board_result& result) {
  size_t pos = 0;
  while (pos + 2 < text.size()) {
    char tag = text[pos];
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos)
      break;
    size_t len = std::stoul(text.substr(pos + 2, nl - pos - 2));
    std::string payload = text.substr(nl + 1, len);
    pos = nl + 1 + len;
    switch (tag) {
    case 'm': result.ram.push_back(parse_region(payload)); break;
    case 'g': result.regions.push_back(parse_region(payload)); break;
    case 'b': result.mbi_address = std::stoull(payload); break;
    case 'o': {
      size_t p = 0;
      Map_module m;
      m.flags = hex_field(payload, p);
      m.start = hex_field(payload, p);
      m.end = hex_field(payload, p);
      m.cmdline = payload.substr(p);
      result.modules.push_back(m);
      break;
    }
    case 'r': result.report += payload; break;
    case 'p': {
      size_t p = 0;
      Firmware_call call;
      call.conduit = hw::Conduit(std::stoul(payload, &p));
      call.function = uint32_t(std::stoul(payload.substr(p)));
      result.firmware_calls.push_back(call);
      break;
    }
    case 'e': result.setup_error = payload; break;
    case 'w': {
      size_t p = 0;
      result.firmware_written = true;
      result.firmware_written_address = std::stoull(payload, &p);
      result.firmware_written_type = uint32_t(std::stoul(payload.substr(p)));
      break;
    }
    default: break;
    }
  }
}

}  // namespace

void default_id_regs(uint64_t (&regs)[unsigned(hw::Id_reg::Count)]) {
  for (const Id_default& d : id_defaults)
    regs[unsigned(d.reg)] = d.value;
}

const char* id_reg_name(hw::Id_reg reg) {
  for (const Id_default& d : id_defaults)
    if (d.reg == reg)
      return d.name;
  return "?";
}

hw::Id_reg id_reg_by_name(const std::string& name) {
  for (const Id_default& d : id_defaults)
    if (name == d.name)
      return d.reg;
  return R::Count;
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

std::string load_image_into_map(std::vector<hw::Firmware_memory_entry>& map,
                                uint64_t image_address, uint64_t image_size) {
  uint64_t first = page_round_down(image_address);
  uint64_t last = page_round_up(image_address + image_size) - 1;
  char where[64];
  snprintf(where, sizeof where, "0x%llx - 0x%llx", (unsigned long long)first,
           (unsigned long long)last);
  auto by_address = [](const auto& a, const auto& b) { return a.begin < b.begin; };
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
    if (e.begin > covered_to)
      break;
    covered_to = e_last == ~0ull ? ~0ull : std::max(covered_to, e_last + 1);
    if (e.type == Fw_loader_code) {  // read while an application ran: the image is there
      out.push_back(e);
      continue;
    }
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

Board_result run_board(const Board_config& config) {
  Board_result result;
  result.board = &sim_board(config);
  result.image_address = config.image_address;
  result.image_size = config.memory_image.size();
  uint64_t info_offset = 0;
  if (!find_image_info(config.memory_image, &info_offset)) {
    result.setup_error = "the image holds no loader image info header";
    return result;
  }
  if (!inside(config.memory, config.image_address, config.memory_image.size())) {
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
    if (!inside(config.memory, dtb_address, config.dtb.size())) {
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
  if (config.firmware_map) {
    result.firmware_map = *config.firmware_map;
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
  }

  void* note = mmap(nullptr, sizeof(Fault_note), PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (note == MAP_FAILED) {
    result.setup_error = "no shared memory for the simulation";
    return result;
  }
  fault_note = static_cast<Fault_note*>(note);
  fault_note->faulted = false;

  Isolate_options o;
  o.capture_console = false;  // the board UART carries the output
  o.keys.clear();
  o.endless_keys = config.endless_keys;
  o.timeout_seconds = config.timeout_seconds;
  o.current_el = config.current_el;
  if (config.id_regs_set)
    memcpy(o.id_regs, config.id_regs, sizeof o.id_regs);
  else
    default_id_regs(o.id_regs);
  const Board& board = sim_board(config);
  o.mmio_begin = board.devices.begin;
  o.mmio_end = board.devices.end;
  std::shared_ptr<Uart_model> uart =
      make_uart_model(board.console, sim_uart_base(config), config.keys, config.endless_keys);
  o.mmio_read = [uart](uint64_t addr, unsigned) { return uart->read(addr); };
  o.mmio_write = [uart](uint64_t addr, unsigned, uint64_t value) { uart->write(addr, value); };
  o.on_kernel = [&config](uint64_t) { return at_kernel_entry(page_notes, config); };
  o.firmware_call = [](hw::Conduit conduit, uint32_t function) {
    send('p', std::to_string(unsigned(conduit)) + " " + std::to_string(function));
    return uint64_t(~0ull);  // the simulated machine does not reset: the loader's stop follows
  };
  // The lists as far as the boot got, for a map of a stopped boot.
  o.on_stop = [] {
    send_lists();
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
  for (const Mmio_access& a : r.mmio) {
    if (uart->sends(a))
      result.transcript += char(a.value);
    if (is_reset_store(*uart, a))
      result.reset_stores.push_back(a);
  }
  parse_records(r.report, result);
  return result;
}

}  // namespace host
