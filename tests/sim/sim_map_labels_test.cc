// The memory map's marker labels (kernel entry, kernel info page, options
// record, the entries) never overlap, however near their addresses are.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "image_file.h"
#include "sim_run.h"
#include "sim_test_support.h"

namespace {

TEST(SimMap, MarkerLabelsDoNotOverlap) {
  sim_test::Temp_dir dir;
  kickstage::Sim_options o;
  o.image_path = dir.path + "/demo.img";
  kickstage::write_file_atomic(o.image_path, sim_test::pack_demo());
  o.map_path = dir.path + "/map.svg";
  kickstage::Sim_status status;
  sim_test::run(o, &status);
  ASSERT_EQ(status, kickstage::Sim_kernel);
  kickstage::Bytes svg = kickstage::read_file(o.map_path);
  std::string text(svg.begin(), svg.end());
  // The kernel entry at 0x80400000, its info page at 0x80402000 and options
  // record at 0x80403000 lie a few pixels apart.
  std::regex label("<text x=\"[0-9.]+\" y=\"([0-9.]+)\" fill=\"[^\"]*\">(kernel entry|kernel info page|options "
                   "record|root pager entry|root task entry) 0x");
  std::vector<double> ys;
  for (std::sregex_iterator it(text.begin(), text.end(), label), end; it != end; ++it)
    ys.push_back(std::stod((*it)[1]));
  ASSERT_EQ(ys.size(), 5u) << text;
  std::sort(ys.begin(), ys.end());
  for (size_t i = 1; i < ys.size(); ++i)
    EXPECT_GE(ys[i] - ys[i - 1], 11.0) << "labels at " << ys[i - 1] << " and " << ys[i];
}

}  // namespace
