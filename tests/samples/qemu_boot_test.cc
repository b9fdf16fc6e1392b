// Boots the sample kernel under QEMU with the records filled in as the loader
// would fill them (root pager at its link address, root task shifted by
// 2 MiB, a module info block), and checks that the kernel's report matches
// the host's report over the same memory, line for line except the cpu.
// lines, that the root pager and the root task ran, and that the machine
// switched itself off. Skipped when QEMU is not installed.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "elf_file.h"
#include "phys_mem.h"
#include "layout.h"
#include "qemu_run.h"
#include "report.h"

using namespace sample_test;
using namespace sample_layout;

namespace {

// The address is used three times: in the KIP field, as the load address of mbi.bin, and for the
// host mapping. The pointers inside the block are absolute, so all three must agree.
constexpr uint64_t mbi_address = 0x81300000;
// Applied to both the load address and the entry point of the root task; changing only one would
// make the kernel jump to the wrong place.
constexpr uint64_t root_task_shift = 0x200000;

// Stores the low width bytes in little-endian order, so 0x80200001 with width 4 becomes 01 00 20
// 80. at() throws if the field would run past the end of the vector.
void put(std::vector<char>& v, uint64_t offset, uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) v.at(offset + i) = char(value >> (8 * i));
}

void write_file(const std::string& path, const std::vector<char>& data) {
  std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

// The load segments of an image as one flat block from its lowest address.
std::vector<char> flat_image(const Elf_file& elf, uint64_t& lowest) {
  // Starts at the largest value so that the first non-empty load segment replaces it.
  lowest = ~0ull;
  uint64_t highest = 0;
  for (const auto& h : elf.headers)
    if (h.type == pt_load && h.memsz) {
      lowest = std::min(lowest, h.paddr);
      highest = std::max(highest, h.paddr + h.memsz);
    }
  // The vector starts out zeroed, so gaps between segments and the part of a segment beyond
  // filesz, up to memsz, read as zero, as a loader would leave them.
  std::vector<char> out(highest - lowest);
  for (const auto& h : elf.headers)
    if (h.type == pt_load)
      std::memcpy(out.data() + (h.paddr - lowest), elf.data.data() + h.offset, h.filesz);
  return out;
}

// Header, two records and their command lines, as the loader lays them out.
std::vector<char> make_mbi() {
  // Only the header and records are sized here. The command lines are appended below, so
  // mbi.size() is the offset at which the next one starts.
  std::vector<char> mbi(mbi_header_size + 2 * mbi_record_size);
  put(mbi, mbi_mods_ptr_offset, mbi_address + mbi_header_size, 8);
  put(mbi, mbi_mods_count_offset, 2, 4);
  const char* cmdlines[] = {"sample_kernel.elf -serial_esc", "sample_root_task.elf a \"b\""};
  // Flags, start and end of each module. The root task prints these back, so they must match the
  // expected text in the test.
  const uint64_t ranges[][3] = {{1, 0x81400000, 0x81410000}, {3, 0x81410000, 0x81411234}};
  for (unsigned i = 0; i < 2; ++i) {
    uint64_t rec = mbi_header_size + i * mbi_record_size;
    put(mbi, rec + mbi_record_flags_offset, ranges[i][0], 8);
    put(mbi, rec + mbi_record_start_offset, ranges[i][1], 8);
    put(mbi, rec + mbi_record_end_offset, ranges[i][2], 8);
    // The pointer must be taken before the insert, while mbi.size() still names the start of this
    // string.
    put(mbi, rec + mbi_record_cmdline_offset, mbi_address + mbi.size(), 8);
    std::string text = cmdlines[i];
    mbi.insert(mbi.end(), text.begin(), text.end());
    // Adding 8 instead of 7 before rounding down leaves at least one zero byte as terminator. From
    // an aligned start, 29 characters grow to 32 bytes, and 32 characters grow to 40.
    mbi.resize((mbi.size() + 8) & ~size_t(7));
  }
  return mbi;
}

std::vector<std::string> report_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The begin flag is set before the line is stored and the end flag cleared after it, so both
    // marker lines are kept while boot and shutdown text around them is dropped.
    if (line == "KERNEL REPORT BEGIN") inside = true;
    if (inside && line.rfind("cpu.", 0) != 0) out.push_back(line);
    if (line == "KERNEL REPORT END") inside = false;
  }
  return out;
}

// The sink receives only a text fragment, so the pieces are joined in a global that must be
// cleared before each report.
std::string host_report;
void collect(const char* text) { host_report += text; }

struct Boot_case {
  const char* kernel;
  unsigned el;
};

class Qemu_boot : public testing::TestWithParam<Boot_case> {};

}  // namespace

TEST_P(Qemu_boot, kernel_reports_what_it_was_handed_and_powers_off) {
  if (std::system("command -v qemu-system-aarch64 >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "qemu-system-aarch64 not installed";
  const Boot_case& c = GetParam();
  Elf_file kernel(sample_path(c.kernel));
  Elf_file pager(sample_path("sample_root_pager.elf"));
  Elf_file task(sample_path("sample_root_task.elf"));
  ASSERT_TRUE(kernel.valid && pager.valid && task.valid);
  auto kip_h = kernel.find(pt_kip);
  auto opt_h = kernel.find(pt_options);
  ASSERT_TRUE(kip_h && opt_h);

  uint64_t task_lowest = 0;
  std::vector<char> task_image = flat_image(task, task_lowest);
  // Offset 0x18 of a 64-bit ELF header holds the entry point. The pager runs where it was linked,
  // while the task entry moves with its image.
  uint64_t pager_entry = pager.get(0x18, 8);
  uint64_t task_entry = task.get(0x18, 8) + root_task_shift;

  // Only this copy is patched. The file offsets stay the same, so unpatched values can still be
  // read through kernel.
  std::vector<char> k = kernel.data;
  uint64_t kip = kip_h->offset, opt = opt_h->offset;
  put(k, kip + kip_root_pager_offset, pager_entry, 8);
  put(k, kip + kip_root_task_offset, task_entry, 8);
  put(k, kip + kip_mbi_offset, mbi_address, 8);
  uint64_t desc = kip + read32(kernel.bytes(kip + kip_desc_offset_offset));
  // Each descriptor is two 64-bit words, start and last, with attributes in the low bits of the
  // first. 0x8040017e is reported as start 0x80400000, type 0xe, sub 7, flag 1.
  put(k, desc + 0, 0x80200001, 8);
  put(k, desc + 8, 0xbc1fffff, 8);
  put(k, desc + 16, 0x8040017e, 8);
  put(k, desc + 24, 0x80400fff, 8);
  std::memcpy(k.data() + kip + kip_platform_offset, "s32g", 4);
  put(k, opt + options_flags_offset, 0x700002, 4);
  put(k, opt + options_kmemsize_offset, 65536, 4);
  put(k, opt + options_release_offset, 0x1122334455667788, 8);
  std::memcpy(k.data() + opt + options_jdb_cmd_offset, "go", 3);
  std::vector<char> mbi = make_mbi();

  // The process id and exception level keep the two cases apart when tests run in parallel.
  std::string dir = testing::TempDir() + "/qemu_boot_" + std::to_string(getpid()) + "_" +
                    std::to_string(c.el);
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  write_file(dir + "/kernel.elf", k);
  write_file(dir + "/task.bin", task_image);
  write_file(dir + "/mbi.bin", mbi);
  kickstage::Qemu_machine machine;
  machine.el = c.el;
  machine.kernel = dir + "/kernel.elf";
  // The pager goes in as an ELF file at its own addresses. The task is a flat block without
  // addresses, so its shifted lowest address is given here.
  machine.blobs = {{sample_path("sample_root_pager.elf"), kickstage::Qemu_blob::at_own_addresses},
                   {dir + "/task.bin", task_lowest + root_task_shift},
                   {dir + "/mbi.bin", mbi_address}};
  kickstage::Qemu_watch watch;
  watch.timeout_seconds = 60;
  watch.stdin_to_serial = false;
  kickstage::Qemu_outcome run = kickstage::run_qemu(machine, watch);
  // The serial output is already in run, so the files can go before any assertion ends the test
  // early.
  std::system(("rm -rf " + dir).c_str());
  const std::string& output = run.serial;
  EXPECT_EQ(run.end, kickstage::Qemu_end::Powered_off) << "no power off?\n" << output;

  std::string text;
  // Carriage returns are dropped so that the multi-line texts below, joined by plain newlines, can
  // be found as one piece.
  for (char ch : output)
    if (ch != '\r') text += ch;
  char expect[1024];
  std::snprintf(expect, sizeof expect,
                "cpu.current_el: %u\nKERNEL REPORT END\n"
                "kernel: calling root pager at 0x%llx\n"
                "root pager: running at 0x%llx\n"
                "kernel: root pager returned\n",
                c.el, static_cast<unsigned long long>(pager_entry),
                static_cast<unsigned long long>(pager_entry));
  // Searching for one contiguous block also proves the order: the report ends before the pager is
  // called, and nothing is printed in between.
  EXPECT_NE(text.find(expect), std::string::npos) << text;
  std::snprintf(expect, sizeof expect,
                "root task: running at 0x%llx\n"
                "root task: 2 modules\n"
                "root task: module[0]: flags=0x1 start=0x81400000 end=0x81410000 "
                "cmdline=\"sample_kernel.elf -serial_esc\"\n"
                "root task: module[1]: flags=0x3 start=0x81410000 end=0x81411234 "
                "cmdline=\"sample_root_task.elf a \\\"b\\\"\"\n"
                "kernel: root task returned\n"
                "KERNEL DONE\n",
                static_cast<unsigned long long>(task_entry));
  EXPECT_NE(text.find(expect), std::string::npos) << text;
  EXPECT_NE(text.find("cpu.midr_el1: 0x0\n"), std::string::npos) << "no loader ran";

  // The same records in host memory at the same addresses give the same report.
  host::Phys_mapping kernel_data(kip_h->paddr, 2 * kip_size);
  // The block must sit at its real address because write_report follows the absolute pointers in
  // the KIP and the records.
  host::Phys_mapping mbi_memory(mbi_address, kip_size);
  ASSERT_TRUE(kernel_data.ok() && mbi_memory.ok());
  // One copy moves both records, and the options pointer is computed from the KIP size, so they
  // must be adjacent.
  ASSERT_EQ(opt_h->paddr, kip_h->paddr + kip_h->memsz) << "options follow the pages";
  std::memcpy(kernel_data.ptr(), k.data() + kip, kip_h->memsz + opt_h->memsz);
  std::memcpy(mbi_memory.ptr(), mbi.data(), mbi.size());
  host_report.clear();
  write_report(kernel_data.ptr(), kernel_data.ptr() + kip_h->memsz, collect);
  // Without a minimum length, two reports cut down to almost nothing could still compare equal.
  EXPECT_GT(report_lines(text).size(), 30u);
  EXPECT_EQ(report_lines(text), report_lines(host_report));
}

INSTANTIATE_TEST_SUITE_P(
    Levels, Qemu_boot,
    testing::Values(Boot_case{.kernel = "sample_kernel.elf", .el = 1},
                    Boot_case{.kernel = "sample_kernel_hyp.elf", .el = 2}),
    [](const testing::TestParamInfo<Boot_case>& info) {
      return "el" + std::to_string(info.param.el);
    });
