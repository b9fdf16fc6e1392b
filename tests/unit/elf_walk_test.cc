// The ELF header check and the program header walk: segment flags, the
// stop rule, and every reason a file is refused.
#include <gtest/gtest.h>

#include <functional>

#include "elf_builder.h"
#include "elf_loader.h"

using elf_test::Builder;
using elf_test::pattern;

namespace {

struct Seen {
  uint64_t offset, file_size, paddr, vaddr, mem_size, align;
  uint32_t flags;
  bool operator==(const Seen&) const = default;
};

struct Recording_walk : Segment_walk {
  std::vector<Seen> seen;
  int stop_at = -1;  // index of the call that stops the walk
  int stop_value = 0;
};

int record(Segment_walk* context, uint64_t offset, uint64_t file_size, uint64_t paddr,
           uint64_t vaddr, uint64_t mem_size, uint64_t align, uint32_t flags) {
  auto* w = static_cast<Recording_walk*>(context);
  w->seen.push_back({offset, file_size, paddr, vaddr, mem_size, align, flags});
  return int(w->seen.size()) - 1 == w->stop_at ? w->stop_value : 0;
}

struct Walk_result {
  int result;
  std::string error;
  uint64_t entry;
  std::vector<Seen> seen;
};

Walk_result walk(const std::vector<uint8_t>& file, int stop_at = -1, int stop_value = 0) {
  Recording_walk w;
  w.view = {uint64_t(file.data()), uint64_t(file.data() + file.size()), "m", nullptr};
  w.stop_at = stop_at;
  w.stop_value = stop_value;
  const char* error = "unset";
  uint64_t entry = 0x1234;
  int r = walk_segments(&w, record, &error, &entry);
  return {r, error, entry, w.seen};
}

// The walk reports every header but type 0, with its segment kind and
// access bits, and the entry address.
TEST(ElfWalk, ReportsHeadersWithSegmentFlags) {
  Builder b;
  b.entry = 0x80001000;
  b.load(0x80000000, 0x2000, pattern(0x100), 0x10000);
  b.segments.back().flags = elf_test::Pf_r | elf_test::Pf_w | elf_test::Pf_x;
  b.segments.back().vaddr = 0xffff000000000000;
  b.header(elf_test::Pt_dynamic, 0x80001800, 0x100);
  b.header(0, 0x1, 0x1);  // never reaches a callback
  b.header(elf_test::Pt_kip, 0x80002000, 0x1000);
  b.header(elf_test::Pt_options, 0x80003000, 0xc0);
  b.header(4, 0x80004000, 0x10);  // a note: kind 0
  b.segments.back().flags = elf_test::Pf_w;
  auto file = b.build();
  auto r = walk(file);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.entry, 0x80001000u);
  ASSERT_EQ(r.seen.size(), 5u);
  EXPECT_EQ(r.seen[0].flags, 0x307u);
  EXPECT_EQ(r.seen[0].paddr, 0x80000000u);
  EXPECT_EQ(r.seen[0].vaddr, 0xffff000000000000u);
  EXPECT_EQ(r.seen[0].mem_size, 0x2000u);
  EXPECT_EQ(r.seen[0].file_size, 0x100u);
  EXPECT_EQ(r.seen[0].align, 0x10000u);
  EXPECT_EQ(r.seen[1].flags, 0x10001u);
  EXPECT_EQ(r.seen[2].flags, 0x100001u);
  EXPECT_EQ(r.seen[3].flags, 0x110001u);
  EXPECT_EQ(r.seen[4].flags, 0x2u);
  EXPECT_EQ(seg_kind(r.seen[3].flags), unsigned(Seg_kind_options));
}

// A callback's non-zero answer ends the walk and becomes its result.
TEST(ElfWalk, CallbackStopsTheWalk) {
  Builder b;
  b.header(elf_test::Pt_kip, 0x1000, 0x1000).header(elf_test::Pt_kip, 0x2000, 0x1000);
  b.header(elf_test::Pt_kip, 0x3000, 0x1000);
  auto file = b.build();
  auto r = walk(file, 1, 7);
  EXPECT_EQ(r.result, 7);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.seen.size(), 2u);
}

// Without an entry output the walk still runs.
TEST(ElfWalk, EntryOutputMayBeNull) {
  auto file = Builder().load(0x1000, 0x10, pattern(0x10)).build();
  Recording_walk w;
  w.view = {uint64_t(file.data()), uint64_t(file.data() + file.size()), "m", nullptr};
  EXPECT_EQ(walk_segments(&w, record, nullptr, nullptr), 0);
  EXPECT_EQ(w.seen.size(), 1u);
}

struct Refusal {
  const char* name;
  std::function<void(Builder&)> fault = [](Builder&) {};
  std::function<void(std::vector<uint8_t>&)> file_fault = [](std::vector<uint8_t>&) {};
  const char* error;
};

// Every file the loader refuses, with the text each pass's message carries.
// A file is checked whole before the first callback, so no pass acts on part
// of an image it then refuses.
TEST(ElfWalk, RefusedFiles) {
  const uint64_t top_page = 0xfffffffffffff000;
  const Refusal cases[] = {
      {.name = "bad magic", .file_fault = [](std::vector<uint8_t>& f) { f[3] = 'G'; },
       .error = "no ELF executable"},
      {.name = "three bytes", .file_fault = [](std::vector<uint8_t>& f) { f.resize(3); },
       .error = "no ELF executable"},
      {.name = "header cut short", .file_fault = [](std::vector<uint8_t>& f) { f.resize(40); },
       .error = "ELF header beyond end of file"},
      {.name = "32-bit class", .fault = [](Builder& b) { b.elf_class = 1; },
       .error = "wrong ELF architecture"},
      {.name = "big-endian", .fault = [](Builder& b) { b.data_order = 2; },
       .error = "wrong ELF architecture"},
      {.name = "x86-64 machine", .fault = [](Builder& b) { b.machine = 62; },
       .error = "wrong ELF architecture"},
      {.name = "table beyond end",
       .fault = [](Builder& b) { b.has_phoff = true; b.phoff = 0x10000; },
       .error = "program headers beyond end of file"},
      {.name = "more headers than the file holds",
       .fault = [](Builder& b) { b.has_phnum = true; b.phnum = 40; },
       .error = "program headers beyond end of file"},
      {.name = "table offset wraps",
       .fault = [](Builder& b) { b.has_phoff = true; b.phoff = ~0ull - 16; },
       .error = "program headers beyond end of file"},
      {.name = "data beyond end",
       .fault = [](Builder& b) { b.segments[0].has_offset = true; b.segments[0].offset = 0x100000; },
       .error = "segment data beyond end of file"},
      {.name = "data runs past end",
       .fault = [](Builder& b) { b.segments[0].has_file_size = true; b.segments[0].file_size = 0x1000; },
       .error = "segment data beyond end of file"},
      {.name = "offset plus file size wraps",
       .fault = [](Builder& b) {
         b.segments[0].paddr = 0;
         b.segments[0].mem_size = ~0ull - 8;
         b.segments[0].has_file_size = true;
         b.segments[0].file_size = ~0ull - 8;
       },
       .error = "segment data beyond end of file"},
      {.name = "file size exceeds memory size",
       .fault = [](Builder& b) { b.segments[0].mem_size = 0x10; },
       .error = "segment file size exceeds memory size"},
      {.name = "address range wraps",
       .fault = [top_page](Builder& b) { b.segments[0].paddr = top_page; b.segments[0].mem_size = 0x2000; },
       .error = "segment address range wraps around"},
  };
  for (const Refusal& c : cases) {
    Builder b;
    b.header(elf_test::Pt_kip, 0x1000, 0x1000);  // before the bad one: must not be reported
    b.load(0x80000000, 0x1000, pattern(0x20));
    std::swap(b.segments[0], b.segments[1]);
    c.fault(b);
    auto file = b.build();
    c.file_fault(file);
    auto r = walk(file);
    EXPECT_EQ(r.result, -1) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_TRUE(r.seen.empty()) << c.name;
  }
}

// Limits that are just kept: a segment ending on the last byte of the address
// space, data ending on the last byte of the file, and headers the loader
// never copies from (other types, memory size 0) with offsets it ignores.
TEST(ElfWalk, AcceptedAtTheLimits) {
  Builder b;
  b.load(0xfffffffffffff000, 0x1000, pattern(0x10));
  b.load(0x80000000, 0, {});
  b.segments.back().has_offset = true;
  b.segments.back().offset = 0x7fffffff;
  b.segments.back().has_file_size = true;
  b.segments.back().file_size = 0x1000;
  b.header(4, 0x1000, 0x10);
  b.segments.back().has_offset = true;
  b.segments.back().offset = 0x7fffffff;
  b.load(0x80000000, 0x1000, pattern(0x30));
  auto file = b.build();  // 0x30 bytes of data need no padding: they end the file
  auto r = walk(file);
  EXPECT_EQ(r.result, 0) << r.error;
  EXPECT_EQ(r.seen.size(), 4u);
}

// A load segment without file data (.bss only) whose offset lies past the
// end of the file is accepted: no file byte is read for it. Linkers write
// such offsets for segments that follow the last one with data.
TEST(ElfWalk, SegmentWithoutFileDataMayPointPastTheFile) {
  Builder b;
  b.load(0x80000000, 0x1000, pattern(0x30));
  b.load(0x80001000, 0x2000, {});
  b.segments.back().has_offset = true;
  b.segments.back().offset = 0x100000;
  auto file = b.build();
  auto r = walk(file);
  EXPECT_EQ(r.result, 0) << r.error;
  ASSERT_EQ(r.seen.size(), 2u);
  EXPECT_EQ(r.seen[1].offset, 0x100000u);
  EXPECT_EQ(r.seen[1].file_size, 0u);
  EXPECT_EQ(r.seen[1].mem_size, 0x2000u);
}

}  // namespace
