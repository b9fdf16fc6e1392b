// The conventions a user scripts against: set-cmdline without the original
// files, ESP images wherever a boot image is read, and esp --size checked
// before anything is written.
#include <gtest/gtest.h>

#include "tool_fixture.h"

namespace {

const std::string Modules = "--kernel kern --cmdline -serial_esc --root-pager pager --root-task task --attr reloc=y "
                            "-M cfg --name config.txt --attr nodes=0:2-3";

// set-cmdline writes exactly what packing the original files with the new
// line writes, and back again; its summary and warnings are pack's.
TEST_F(Kickstage_tool, SetCmdlineRepacksTheImage) {
  ASSERT_EQ(run("pack -l loader.efi -o img.efi -c 'kickstage -mem=1G@0x80000000' " + Modules).status, 0);
  ASSERT_EQ(run("pack -l loader.efi -o fresh-img.efi -c 'kickstage -mem=512M@0x80000000 -wiat' " + Modules).status,
            0);
  Tool_run s = run("set-cmdline img.efi 'kickstage -mem=512M@0x80000000 -wiat' -o new-img.efi");
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(slurp(dir + "/new-img.efi"), slurp(dir + "/fresh-img.efi"));
  EXPECT_EQ(s.err, "kickstage: warning: loader command line: the loader ignores the unknown option \"-wiat\" (did you "
                   "mean \"-wait\"?)\n");
  EXPECT_NE(s.out.find("new-img.efi: 4 module(s), "), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("  RAM:            [0x80000000, 0x9fffffff] 512 MiB\n"), std::string::npos) << s.out;
  ASSERT_EQ(run("set-cmdline new-img.efi 'kickstage -mem=1G@0x80000000' -o back-img.efi").status, 0);
  EXPECT_EQ(slurp(dir + "/back-img.efi"), slurp(dir + "/img.efi"));

  // --strict, damaged data and the image as its own output write nothing.
  Tool_run strict = run("set-cmdline img.efi 'kickstage -wiat' --strict -o strict-img.efi");
  EXPECT_EQ(strict.status, 3);
  EXPECT_FALSE(exists("strict-img.efi"));
  Tool_run self = run("set-cmdline img.efi 'kickstage' -o img.efi");
  EXPECT_EQ(self.status, 1);
  EXPECT_NE(self.err.find("output img.efi is the input img.efi"), std::string::npos) << self.err;
  kickstage::Bytes f = kickstage::read_file(dir + "/img.efi");
  f[f.size() - 0x1000] ^= 1;  // inside the last module's data
  write("bad-img.efi", f);
  Tool_run bad = run("set-cmdline bad-img.efi 'kickstage' -o out-img.efi");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("does not match its stored digest; nothing written"), std::string::npos) << bad.err;
  EXPECT_FALSE(exists("out-img.efi"));
}

// list, extract and set-cmdline read the boot file of an ESP image as
// "kickstage esp" writes it, as qemu does.
TEST_F(Kickstage_tool, EspImagesAreReadLikeBootImages) {
  ASSERT_EQ(run("pack -l loader.efi -o img.efi -c 'kickstage -mem=1G@0x80000000' " + Modules).status, 0);
  ASSERT_EQ(run("esp img.efi -o esp.img").status, 0);
  Tool_run direct = run("list img.efi");
  Tool_run esp = run("list esp.img");
  ASSERT_EQ(esp.status, 0) << esp.err;
  EXPECT_EQ(esp.out.substr(esp.out.find('\n')), direct.out.substr(direct.out.find('\n')));
  Tool_run x = run("extract esp.img config.txt -o -");
  EXPECT_EQ(x.out, slurp(dir + "/cfg"));
  EXPECT_EQ(run("set-cmdline esp.img 'kickstage -mem=1G@0x80000000' -o again-img.efi").status, 0);
  EXPECT_EQ(slurp(dir + "/again-img.efi"), slurp(dir + "/img.efi"));
}

// esp --size refuses a size the image and its file system do not fit, with
// the size that does, before writing anything.
TEST_F(Kickstage_tool, EspSizeTooSmallIsRefused) {
  ASSERT_EQ(run("pack -l loader.efi -o img.efi -c 'kickstage -mem=1G@0x80000000' " + Modules).status, 0);
  uint64_t size = kickstage::read_file(dir + "/img.efi").size();
  for (uint64_t esp_size : {size / 2, size + 512}) {
    Tool_run r = run("esp img.efi -o esp.img --size " + std::to_string(esp_size));
    EXPECT_EQ(r.status, 2) << esp_size;
    EXPECT_NE(r.err.find("kickstage: error: --size " + std::to_string(esp_size) + ": img.efi (" +
                         std::to_string(size) + " bytes) does not fit into a FAT image of " +
                         std::to_string(esp_size) + " bytes with its file system; the default size, 16777216 "
                         "bytes, does"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(exists("esp.img"));
  }
  EXPECT_EQ(run("esp img.efi -o esp.img --size 1M").status, 0);
}

// Arguments the command line did not expect are named in the order typed.
TEST_F(Kickstage_tool, UnexpectedArgumentsInTheOrderGiven) {
  const struct {
    const char* args;
    const char* err;
  } cases[] = {
      {"pack -l loader.efi -o img.efi x.elf --kernal", "The following arguments were not expected: x.elf --kernal\n"},
      {"pack -l loader.efi -o img.efi a b c", "The following arguments were not expected: a b c\n"},
      {"pack -l loader.efi -o img.efi b a b", "The following arguments were not expected: b a b\n"},
  };
  for (const auto& c : cases) {
    Tool_run r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << ": " << r.err;
  }
}

}  // namespace
