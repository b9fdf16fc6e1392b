// The decoded memory descriptors of "kickstage sim": read from each node's
// kernel info page, listed per node behind the reports, which keep their
// own lines only.
#include <gtest/gtest.h>

#include <string>

#include "image_file.h"
#include "sim_run.h"
#include "sim_test_support.h"

namespace {

// Text behind the first from, up to the next to. A missing from gives an empty string, a missing
// to gives all the rest.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
  size_t a = text.find(from);
  if (a == std::string::npos)
    return "";
  a += from.size();
  size_t b = text.find(to, a);
  return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// Moves on by one character after a match, so overlapping matches count too.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1))
    ++n;
  return n;
}

// Two nodes: both reports first, then both nodes' descriptors in words.
TEST(SimDescriptors, DecodedPerNodeBehindTheReports) {
  sim_test::Demo d;
  d.kernel = "sample_kernel_two_nodes.elf";
  // The root pager and root task go to node 0 alone, while the kernel module carries no such
  // attribute.
  d.pager_attrs = {{"nodes", "0"}};
  d.task_attrs = {{"nodes", "0"}};
  sim_test::Temp_dir dir;
  kickstage::Sim_options o;
  o.image_path = dir.path + "/demo.img";
  kickstage::write_file_atomic(o.image_path, sim_test::pack_demo(d));
  o.nodes = 2;
  kickstage::Sim_status status;
  std::string out = sim_test::run(o, &status);
  EXPECT_EQ(status, kickstage::Sim_kernel);

  std::string reports = between(out, "----- what the kernel receives -----\n",
                                "----- memory descriptors, decoded -----\n");
  EXPECT_EQ(count(reports, "KERNEL REPORT BEGIN\n"), 2u) << out;
  EXPECT_EQ(count(reports, "KERNEL REPORT END\n"), 2u);
  EXPECT_EQ(count(reports, "  node "), 0u) << "decoded lines among the reports";
  // 18 is the length of the end line with its newline, so nothing may stand between the last
  // report and the descriptor heading.
  EXPECT_EQ(reports.substr(reports.size() - 18), "KERNEL REPORT END\n");

  std::string decoded = between(out, "----- memory descriptors, decoded -----\n", "----- modules");
  // The range follows from -mem=0x3c000000@0x80200000 in Demo_cmdline: 0x80200000 + 0x3c000000 - 1
  // = 0xbc1fffff, and 0x3c000000 bytes are 960 MiB.
  const std::string ram =
      "    desc[0] usable RAM        sub  0       [0x80200000, 0xbc1fffff] 960 MiB\n";
  // Position 0 means node 0 opens the section, with RAM as its first descriptor.
  EXPECT_EQ(decoded.find("  node 0\n" + ram), 0u) << decoded;
  EXPECT_NE(decoded.find("  node 1\n" + ram), std::string::npos) << decoded;
  EXPECT_EQ(count(decoded, "KERNEL REPORT"), 0u);
  // Both ends are inclusive: 0xbff + 1 = 0xc00 bytes, 3 KiB.
  EXPECT_NE(decoded.find(" root pager memory sub  0 flag  [0x80a00000, 0x80a00bff] 3 KiB\n"),
            std::string::npos);
}

}  // namespace
