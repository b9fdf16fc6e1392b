/*
 * Prints the contents of the kernel info page and the kernel options record as text lines, reading
 * the fields by byte offset. Both write_report overloads go through report, which passes a single
 * Text_out down to the section writers so that the output keeps its order. Addresses stored in the
 * records go through report_at before they are read. Counts found there are printed as stored,
 * while the loops over descriptors, modules and strings apply limits of their own.
 */
#include "report.h"

#include "format.h"
#include "layout.h"
#include "mbi_record.h"
#include "report_memory.h"

using namespace sample_layout;

namespace {

const uint8_t* at(uint64_t address) { return report_at(address); }

const char* text_at(const uint8_t* p) { return reinterpret_cast<const char*>(p); }

uint64_t address_of(const uint8_t* p) { return report_address_of(p); }

void line_hex(Text_out& o, const char* key, uint64_t value) {
  o.text(key).text(": ").hex(value).end_line();
}

void line_dec(Text_out& o, const char* key, uint64_t value) {
  o.text(key).text(": ").dec(value).end_line();
}

// Compares only within the len bytes of s; when it returns true, len is at least the length of
// prefix.
bool starts_with(const char* s, const char* prefix, size_t len) {
  size_t i = 0;
  for (; prefix[i] != 0; ++i)
    if (i >= len || s[i] != prefix[i]) return false;
  return true;
}

// The limit is tested before the byte, so s[max_len] is not read.
size_t bounded_length(const char* s, size_t max_len) {
  size_t n = 0;
  while (n < max_len && s[n] != 0) ++n;
  return n;
}

// Descriptors from the descriptor offset, at most the room count and never
// past the page; the list ends at the first all-zero descriptor.
void report_descriptors(Text_out& o, const uint8_t* kip) {
  uint32_t offset = read32(kip + kip_desc_offset_offset);
  uint32_t room = read32(kip + kip_desc_room_offset);
  line_hex(o, "kip.desc_offset", offset);
  line_dec(o, "kip.desc_room", room);
  uint32_t count = 0;
  // pos has 64 bits, so an offset near 2^32 fails the page test instead of wrapping round to a
  // small sum.
  for (uint64_t pos = offset; count < room && pos + desc_size <= kip_size;
       pos += desc_size, ++count) {
    uint64_t low = read64(kip + pos);
    uint64_t high = read64(kip + pos + 8);
    // Leaves before count goes up, so desc.count excludes the terminator.
    if (low == 0 && high == 0) break;
    o.text("desc[").dec(count).text("]: type=").hex(UQ_MD_TYPE(low));
    o.text(" sub=").dec(UQ_MD_SUB(low)).text(" flag=").dec((low & UQ_MD_FLAG) ? 1 : 0);
    o.text(" start=").hex(UQ_MD_START(low)).text(" last=").hex(high);
    o.end_line();
  }
  line_dec(o, "desc.count", count);
}

void report_mbi(Text_out& o, uint64_t mbi_address) {
  line_hex(o, "kip.mbi", mbi_address);
  if (mbi_address == 0) return;
  const uint8_t* mbi = at(mbi_address);
  uint64_t mods = read64(mbi + mbi_mods_ptr_offset);
  uint32_t count = read32(mbi + mbi_mods_count_offset);
  line_hex(o, "mbi.mods_ptr", mods);
  line_dec(o, "mbi.mods_count", count);
  if (mods == 0) return;
  // mbi.mods_count has already shown the stored number; the cap affects only how many records are
  // read.
  if (count > mbi_max_records) count = mbi_max_records;
  for (uint32_t i = 0; i < count; ++i) {
    o.text("mbi[").dec(i).text("]: ");
    write_mbi_record_fields(o, at(mods) + i * mbi_record_size);
    o.end_line();
  }
}

// The version string, the feature strings, and the current text of every
// "utest_opts=" placeholder; nothing is read past the page.
void report_strings(Text_out& o, const uint8_t* kip) {
  // The byte counts in units of 16: the sample page's 0x800 is stored as 0x80, and 16 * 0x80 gives
  // 0x800 again.
  uint32_t pos = 16u * kip[kip_strings_pos_offset];
  const char* page_end = text_at(kip + kip_size);
  const char* s = text_at(kip + pos);
  unsigned index = 0;
  bool first = true;
  while (s < page_end) {
    size_t room = size_t(page_end - s);
    size_t len = bounded_length(s, room);
    if (len == 0) break;
    if (first) {
      o.text("kip.version_string: ").quoted(s, len).end_line();
      first = false;
    } else {
      o.text("kip.feature[").dec(index++).text("]: ").quoted(s, len).end_line();
      // Subtracted from len only after a match, which means len >= prefix_len, so the difference
      // cannot wrap.
      size_t prefix_len = bounded_length(utest_opts_prefix, 64);
      if (starts_with(s, utest_opts_prefix, len))
        o.text("kip.utest_opts: ").quoted(s + prefix_len, len - prefix_len).end_line();
    }
    // Steps over the string's zero to the next string; a string that runs to the page end puts s
    // beyond page_end, which ends the loop.
    s += len + 1;
  }
  line_dec(o, "kip.feature_count", index);
}

void report_kip(Text_out& o, const uint8_t* kip) {
  line_hex(o, "kip.address", address_of(kip));
  line_hex(o, "kip.magic", read32(kip + kip_magic_offset));
  line_hex(o, "kip.version", read32(kip + kip_version_offset));
  line_dec(o, "kip.node", kip[kip_node_offset]);
  report_descriptors(o, kip);
  line_hex(o, "kip.root_pager_entry", read64(kip + kip_root_pager_offset));
  line_hex(o, "kip.root_task_entry", read64(kip + kip_root_task_offset));
  report_mbi(o, read64(kip + kip_mbi_offset));
  // The field size is the limit, so a name that fills the field without a zero still ends there.
  o.text("kip.platform: ")
      .quoted(text_at(kip + kip_platform_offset), kip_platform_size)
      .end_line();
  report_strings(o, kip);
}

void report_options(Text_out& o, const uint8_t* options) {
  line_hex(o, "options.address", address_of(options));
  line_hex(o, "options.magic", read32(options + options_magic_offset));
  line_dec(o, "options.version", read32(options + options_version_offset));
  line_dec(o, "options.node", read32(options + options_node_offset));
  line_hex(o, "options.flags", read32(options + options_flags_offset));
  line_dec(o, "options.kmemsize", read32(options + options_kmemsize_offset));
  line_dec(o, "options.tbuf_entries", read32(options + options_tbuf_entries_offset));
  line_dec(o, "options.out_buf", read32(options + options_out_buf_offset));
  o.text("options.jdb_cmd: ")
      .quoted(text_at(options + options_jdb_cmd_offset), options_jdb_cmd_size)
      .end_line();
  o.text("options.uart:");
  for (uint32_t i = 0; i < options_uart_size; ++i)
    o.text(" ").byte(options[options_uart_offset + i]);
  o.end_line();
  line_hex(o, "options.release_address", read64(options + options_release_offset));
}

// Prints the register values stored in the info page; the processor's own registers are not read
// here.
void report_cpu(Text_out& o, const uint8_t* kip) {
  for (const Id_register& r : id_registers)
    o.text("cpu.").text(r.name).text(": ").hex(read64(kip + r.offset)).end_line();
}

// with_el says whether a level was passed at all, so a current_el of 0 can be printed like any
// other value.
void report(const uint8_t* kip, const uint8_t* options, void (*out)(const char*),
            bool with_el, unsigned current_el) {
  Text_out o(out);
  o.text("KERNEL REPORT BEGIN").end_line();
  if (kip)
    report_kip(o, kip);
  else
    o.text("kip: none").end_line();
  if (options)
    report_options(o, options);
  else
    o.text("options: none").end_line();
  // Comes after the options so that the cpu lines stand together, followed by the optional
  // cpu.current_el.
  if (kip) report_cpu(o, kip);
  if (with_el) line_dec(o, "cpu.current_el", current_el);
  o.text("KERNEL REPORT END").end_line();
}

}  // namespace

void write_report(const uint8_t* kip, const uint8_t* options, void (*out)(const char*)) {
  report(kip, options, out, false, 0);
}

void write_report(const uint8_t* kip, const uint8_t* options, void (*out)(const char*),
                  unsigned current_el) {
  report(kip, options, out, true, current_el);
}
