/*
 * Finds a node's kernel options record, verifies it and fills it from the kernel command line and
 * the platform's UART settings. setup_node_kernel_options runs the steps in order; the check has
 * to precede the writes, because without an ELF segment the record's place is an assumption. Flag
 * bits are ORed in, so those already in the record, those from the command line and those from the
 * platform add up. The unit test options go elsewhere, into placeholder strings of the node's
 * kernel info page.
 */
#include "kernel_options.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "byte_order.h"
#include "cmdline.h"
#include "console.h"
#include "elf_loader.h"
#include "init_kip.h"
#include "page.h"
#include "platform_if.h"

namespace {

// The magic in little-endian byte order, so that it can be compared bytewise with a record of any
// alignment. A magic of 0x44332211 would give 11 22 33 44.
constexpr uint8_t Options_magic[4] = {uint8_t(UQ_KOPT_MAGIC), uint8_t(UQ_KOPT_MAGIC >> 8),
                                      uint8_t(UQ_KOPT_MAGIC >> 16), uint8_t(UQ_KOPT_MAGIC >> 24)};
static_assert(sizeof Options_magic == sizeof(Kernel_options::magic));

// The bytes of a 32-bit field of the record, which need not be aligned.
uint8_t* bytes_of(uint32_t& field) { return reinterpret_cast<uint8_t*>(&field); }
const uint8_t* bytes_of(const uint32_t& field) { return reinterpret_cast<const uint8_t*>(&field); }

// The texts in place, not behind pointers: a pointer costs the loader a
// relocation record.
struct Flag_option {
  // Sixteen characters and the terminator fill the array; a longer text does not compile until the
  // size is raised.
  char text[17];  // " -jdb_never_stop" is the longest
  uint32_t bit;
};

// Tested in this order.
constexpr Flag_option Flag_options[] = {
    {" -wait", UQ_KOPT_WAIT},         {" -serial_esc", UQ_KOPT_SERIAL_ESC},
    {" -noserial", UQ_KOPT_NOSERIAL}, {" -noscreen", UQ_KOPT_NOSCREEN},
    {" -esc", UQ_KOPT_ESC},           {" -nojdb", UQ_KOPT_NOJDB},
    {" -nohlt", UQ_KOPT_NOHLT},       {" -apic", UQ_KOPT_APIC},
    {" -loadcnt", UQ_KOPT_LOADCNT},   {" -watchdog", UQ_KOPT_WATCHDOG},
    {" -irq0", UQ_KOPT_IRQ0},         {" -nosfn", UQ_KOPT_NOSFN},
    {" -jdb_never_stop", UQ_KOPT_JDB_NEVER_STOP},
};

struct Value_option {
  char text[17];  // " -jdb_never_stop" is the longest
  uint32_t bit;
  // Byte offset in Kernel_options of the 32-bit number the option sets.
  size_t field;
};

constexpr Value_option Value_options[] = {
    {" -kmemsize", UQ_KOPT_KMEMSIZE, offsetof(Kernel_options, kmemsize)},
    {" -tbuf_entries", UQ_KOPT_TBUF_ENTRIES, offsetof(Kernel_options, tbuf_entries)},
    {" -out_buf", UQ_KOPT_OUT_BUF, offsetof(Kernel_options, out_buf)},
};

constexpr const char* Jdb_cmd_option = " -jdb_cmd";
constexpr const char* Utest_opts_option = "-utest_opts=";

// The option's value text when its first occurrence is followed by a blank
// or "=", else null.
const char* option_value(const char* cmdline, const char* option) {
  const char* p = find_text(cmdline, option);
  if (!p)
    return nullptr;
  p += strlen(option);
  // Skips the one separator: " -kmemsize=64" yields "64". If the first occurrence runs on into a
  // longer word, the result is null even if a proper one follows.
  return *p == ' ' || *p == '=' ? p + 1 : nullptr;
}

void warn_moved_com_options(const char* cmdline) {
  if (!find_text(cmdline, "-comport") && !find_text(cmdline, "-comspeed") &&
      !find_text(cmdline, "-comirq"))
    return;
  puts("WARNING: Command line options -comport, -comspeed and -comirq\n"
       "         have been moved to kickstage and are shared between\n"
       "         Tembra and kickstage now. Please remove them from\n"
       "         your Tembra command line, they do not have an effect\n"
       "         there.");
}

}  // namespace

uint32_t kernel_options_flags(const Kernel_options* o) { return load_le32(bytes_of(o->flags)); }

void kernel_options_set_flags(Kernel_options* o, uint32_t bits) {
  uint8_t* flags = bytes_of(o->flags);
  // Byte i takes bits 8*i to 8*i+7, so 0x100 changes just the second byte. This matches the order
  // in which kernel_options_flags reads them.
  for (unsigned i = 0; i < sizeof o->flags; ++i)
    flags[i] |= uint8_t(bits >> (8 * i));
}

Kernel_options* find_kernel_options(const Module_view& kernel, uint64_t kernel_offset,
                                    unsigned node, const uq_kernel_info_t* kip) {
  constexpr Node_records records = {Seg_kind_options, sizeof(Kernel_options), sizeof(Kernel_options),
                                    alignof(Kernel_options), offsetof(Kernel_options, node), 4};
  uint64_t at;
  switch (find_node_record(kernel, kernel_offset, records, node, &at)) {
  case Node_record_search::No_segment: {
    puts("  assuming kernel options directly following the KIP.");
    uint64_t behind = loader_to_phys(kip) + sizeof(uq_kernel_info_t);
    // With 4 KiB pages, a KIP at 0x41000 whose structure ends within that page puts the record at
    // 0x42000. The range is checked before a pointer is formed, since check_kernel_options will
    // read through it.
    uint64_t record = page_round_up(behind);
    if (!inside_loaded_kernel(record, sizeof(Kernel_options)))
      panic("Could not find kernel options page");
    return phys_to<Kernel_options>(record);
  }
  // Leads to the panic below the switch, so callers get no null here, unlike with find_kip.
  case Node_record_search::Not_found: break;
  case Node_record_search::Found: {
    auto* o = phys_to<Kernel_options>(at);
    printf("  found node %u kernel options (via ELF) at 0x%lx\n", node, (unsigned long)at);
    return o;
  }
  }
  panic("Cannot find node in kernel options page");
}

void check_kernel_options(const Kernel_options* o) {
  if (memcmp(o->magic, Options_magic, sizeof Options_magic) != 0)
    panic("Could not find kernel options page");
  uint32_t version = load_le32(bytes_of(o->version));
  if (version != UQ_KOPT_VERSION)
    panic("Cannot boot kernel with incompatible options version: %lu, need %u",
          (unsigned long)version, UQ_KOPT_VERSION);
}

void apply_kernel_cmdline(const char* cmdline, Kernel_options* o) {
  // A missing command line counts as an empty one, which leaves the record as it is.
  if (!cmdline)
    cmdline = "";

  for (const Flag_option& f : Flag_options)
    if (find_text(cmdline, f.text))
      kernel_options_set_flags(o, f.bit);

  for (const Value_option& v : Value_options) {
    const char* value = option_value(cmdline, v.text);
    if (!value)
      continue;
    kernel_options_set_flags(o, v.bit);
    // Base 0 accepts decimal, 0x and octal forms: "0x10" gives 16 and "010" gives 8. Text without
    // digits gives 0, and the option's flag is set all the same.
    uint32_t number = uint32_t(strtol(value, nullptr, 0));
    memcpy(reinterpret_cast<uint8_t*>(o) + v.field, &number, sizeof number);
  }

  if (const char* value = option_value(cmdline, Jdb_cmd_option)) {
    kernel_options_set_flags(o, UQ_KOPT_JDB_CMD);
    size_t n = 0;
    // Stops at a blank or one byte short of the field's size, which keeps room for the terminator;
    // a longer command is cut without a message.
    while (n < sizeof o->jdb_cmd - 1 && value[n] && value[n] != ' ')
      ++n;
    memcpy(o->jdb_cmd, value, n);
    o->jdb_cmd[n] = 0;
  }

  warn_moved_com_options(cmdline);
}

void apply_utest_opts(const char* cmdline, uq_kernel_info_t* kip) {
  const char* option = find_option(cmdline, Utest_opts_option);
  if (!option)
    return;
  const char* value = option + strlen(Utest_opts_option);
  size_t n = 0;
  while (value[n] && !isspace((unsigned char)value[n]))
    ++n;

  const size_t prefix = strlen(UQ_KIP_FEATURE_UTEST_OPTS);
  Kip_strings strings(kip);
  // The version string may be empty, and next() would take that for the end of the list.
  strings.skip_version_string();
  size_t len;
  while (const char* feature = strings.next(&len)) {
    if (strncmp(feature, UQ_KIP_FEATURE_UTEST_OPTS, prefix) != 0)
      continue;
    // The walk hands out read-only strings of the kernel's writable KIP.
    char* s = const_cast<char*>(feature);
    // The characters behind the prefix, without the terminator. A feature of 43 characters with an
    // 11-character prefix has room for 32, so a value of 40 is cut to 32.
    size_t room = len - prefix;
    size_t take = n;
    if (take > room) {
      printf("Warning: %s argument too long for feature placeholder. Truncated to fit.\n",
             Utest_opts_option);
      take = room;
    }
    // The terminator is not touched, so the string keeps its length and the strings behind it stay
    // reachable. A shorter value leaves the rest of the placeholder as it was, and the loop goes
    // on to fill further placeholders.
    memcpy(s + prefix, value, take);
  }
}

Kernel_options* setup_node_kernel_options(const Module_view& kernel, uint64_t kernel_offset,
                                          unsigned node, uq_kernel_info_t* kip,
                                          const char* kernel_cmdline) {
  // Comes back with a record or not at all, so the result needs no null test.
  Kernel_options* o = find_kernel_options(kernel, kernel_offset, node, kip);
  check_kernel_options(o);
  apply_kernel_cmdline(kernel_cmdline, o);
  static_assert(sizeof o->uart == sizeof kernel_uart_config);
  memcpy(&o->uart, kernel_uart_config, sizeof o->uart);
  kernel_options_set_flags(o, kernel_option_flags);
  apply_utest_opts(kernel_cmdline, kip);
  return o;
}
