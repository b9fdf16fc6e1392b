// "-verify" on the simulated board: every module's MD5 is checked against
// the image's record before anything is scanned; one changed byte in a
// module's data stops the boot naming that module and both digests.
#include <gtest/gtest.h>

#include <string>

#include "board_sim.h"
#include "image_file.h"
#include "image_md5.h"
#include "image_reader.h"
#include "sim_test_support.h"

namespace {

using host::End;

sim_test::Demo verifying_demo() {
  sim_test::Demo d;
  d.loader_cmdline = std::string(sim_test::Demo_cmdline) + " -verify";
  return d;
}

struct Module {
  const char* name;
  kickstage::Bytes data;
  std::string md5() const { return kickstage::md5_hex(data.data(), data.size()); }
};

std::vector<Module> demo_modules() {
  const std::string config = "setting = 0\n";
  return {{"sample_kernel.elf", kickstage::read_file(sim_test::sample("sample_kernel.elf"))},
          {"sample_root_pager.elf", kickstage::read_file(sim_test::sample("sample_root_pager.elf"))},
          {"sample_root_task.elf", kickstage::read_file(sim_test::sample("sample_root_task.elf"))},
          {"config0", kickstage::Bytes(config.begin(), config.end())}};
}

std::string verified_line(unsigned i, const Module& m) {
  char b[160];
  snprintf(b, sizeof b, "  Verified module %02u %s: MD5 %s\r\n", i, m.name, m.md5().c_str());
  return b;
}

// A clean image: one line per module, in entry order, right behind the RAM
// listing and before the first scan; the boot reaches the kernel.
TEST(VerifyOption, CleanImageBootsWithOneLinePerModule) {
  host::Board_result r = host::run_board(sim_test::board_for(sim_test::pack_demo(verifying_demo())));
  ASSERT_EQ(r.end, End::Kernel) << r.transcript;
  std::string lines = "  Total RAM: 960MB\r\n";
  std::vector<Module> mods = demo_modules();
  for (unsigned i = 0; i < mods.size(); ++i)
    lines += verified_line(i, mods[i]);
  lines += "  Scanning sample_kernel.elf\r\n";
  EXPECT_NE(r.transcript.find(lines), std::string::npos) << r.transcript;
}

// Without the option nothing is checked and nothing printed.
TEST(VerifyOption, WithoutTheOptionNoDigestIsChecked) {
  kickstage::Bytes image = sim_test::pack_demo();
  host::Board_config c = sim_test::board_for(image);
  c.memory_image[kickstage::read_image(image, "demo.img").modules[3].data_rva] ^= 1;
  host::Board_result r = host::run_board(c);
  ASSERT_EQ(r.end, End::Kernel) << r.transcript;
  EXPECT_EQ(r.transcript.find("Verified"), std::string::npos) << r.transcript;
}

// One byte changed in one module's data, for each module: the modules
// before it are reported verified, then the stop names it with both digests.
TEST(VerifyOption, ChangedByteStopsNamingTheModule) {
  kickstage::Bytes image = sim_test::pack_demo(verifying_demo());
  kickstage::Image_contents contents = kickstage::read_image(image, "demo.img");
  std::vector<Module> mods = demo_modules();
  for (unsigned damaged = 0; damaged < mods.size(); ++damaged) {
    SCOPED_TRACE(mods[damaged].name);
    host::Board_config c = sim_test::board_for(image);
    c.memory_image[contents.modules[damaged].data_rva + 5] ^= 0x40;
    Module changed = mods[damaged];
    changed.data[5] ^= 0x40;
    host::Board_result r = host::run_board(c);
    ASSERT_EQ(r.end, End::Halted) << r.transcript;
    EXPECT_TRUE(r.reset_requested());
    std::string expect;
    for (unsigned i = 0; i < damaged; ++i)
      expect += verified_line(i, mods[i]);
    size_t first = r.transcript.find("  Verified module");
    if (damaged == 0)
      first = r.transcript.find("Module 0 ");
    ASSERT_NE(first, std::string::npos) << r.transcript;
    std::string tail = r.transcript.substr(first);
    ASSERT_EQ(tail.rfind(expect, 0), 0u) << tail;
    std::string stop = tail.substr(expect.size());
    std::string head = "Module " + std::to_string(damaged) + " '" + mods[damaged].name +
                       "' damaged: its data have MD5 ";
    ASSERT_EQ(stop.rfind(head, 0), 0u) << stop;
    EXPECT_EQ(stop.substr(head.size()),
              changed.md5() + ", the image records " + mods[damaged].md5() + "\r\n" + Reboot_prompt);
  }
}

}  // namespace
