#pragma once
// One module info block record as the samples print it: the fields behind
// the record's own label ("mbi[3]: ", "root task: module[3]: ").
#include <stddef.h>
#include <stdint.h>

#include "format.h"
#include "layout.h"
#include "report_memory.h"

// Longest command line shown; a text without a zero this far is cut.
constexpr size_t mbi_max_cmdline = 4096;

inline void write_mbi_record_fields(Text_out& o, const uint8_t* rec) {
  using namespace sample_layout;
  uint64_t cmdline = read64(rec + mbi_record_cmdline_offset);
  o.text("flags=").hex(read64(rec + mbi_record_flags_offset));
  o.text(" start=").hex(read64(rec + mbi_record_start_offset));
  o.text(" end=").hex(read64(rec + mbi_record_end_offset)).text(" cmdline=");
  if (cmdline == 0)
    o.text("none");
  else
    o.quoted(reinterpret_cast<const char*>(report_at(cmdline)), mbi_max_cmdline);
}
