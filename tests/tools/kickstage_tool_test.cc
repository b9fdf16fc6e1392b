// The image tool as a user runs it: packing, listing, reproducibility, the
// PE headers it rewrites, and every bad input with its message.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "image_file.h"
#include "image_md5.h"
#include "image_pe.h"
#include "image_reader.h"
#include "pe_fixture.h"

namespace fs = std::filesystem;

namespace {

struct Tool_run {
  int status;
  std::string out, err;
};

class Kickstage_tool : public testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kickstage-tool-XXXXXX";
    dir = mkdtemp(tmpl);
    write("loader.efi", pe_fixture::make_loader());
    write("kern", bytes(5000, 1));
    write("pager", bytes(333, 2));
    write("task", bytes(9000, 3));
    write("cfg", bytes(6, 4));
    write("empty.bin", {});
  }
  void TearDown() override { fs::remove_all(dir); }

  static kickstage::Bytes bytes(size_t n, unsigned seed) {
    kickstage::Bytes b(n);
    for (size_t i = 0; i < n; ++i)
      b[i] = uint8_t(i * 31 + seed * 17 + (i >> 9));
    return b;
  }
  void write(const std::string& name, const kickstage::Bytes& data) {
    std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  }
  void write_text(const std::string& name, const std::string& text) { std::ofstream(dir + "/" + name) << text; }
  static std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  // Runs the tool in the test folder; env is put in front of the command.
  Tool_run run(const std::string& args, const std::string& env = "SOURCE_DATE_EPOCH=1724511025") {
    std::string cmd = "cd '" + dir + "' && " + env + " '" KICKSTAGE_TOOL "' " + args + " >out.txt 2>err.txt";
    int status = system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(dir + "/out.txt"), slurp(dir + "/err.txt")};
  }
  bool exists(const std::string& name) { return fs::exists(dir + "/" + name); }
  // Nothing but the inputs and the captured output: no partial or temporary file.
  std::vector<std::string> strays() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string n = e.path().filename();
      if (n.find("img") != std::string::npos || n.find(".tmp") != std::string::npos)
        out.push_back(n);
    }
    return out;
  }

  std::string dir;
};

const char* const Basic = "pack -l loader.efi -o img.efi --kernel kern --cmdline -serial_esc --root-pager pager "
                          "--root-task task --attr reloc=y --module cfg --name config.txt --attr nodes=0:2-3";

TEST_F(Kickstage_tool, PackThenList) {
  Tool_run p = run(Basic);
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.err, "");
  Tool_run l = run("list img.efi");
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.out,
            "Image img.efi\n"
            "  fill mark:            2\n"
            "  field 0x20:           0\n"
            "  field 0x28:           3\n"
            "  image base:           0x0\n"
            "  own end:              0x3900\n"
            "  module area:          0x4000\n"
            "  extra address:        0x0\n"
            "  module info offset:   0x4150\n"
            "  image attrs offset:   0x4000\n"
            "Image attributes\n"
            "  uqi:PT = \"s32g\"\n"
            "  uqi:QEMUcmd = \"\"\n"
            "  uqi:creation-date = \"2024-08-24 14:50:25 UTC +0000\"\n"
            "  uqi:creation-host = \"\"\n"
            "  uqi:creation-name = \"\"\n"
            "  uqi:creation-user = \"\"\n"
            "  uqi:info-url = \"\"\n"
            "  uqi:loadaddr = \"\"\n"
            "  uqi:modification-date = \"2024-08-24 14:50:25 UTC +0000\"\n"
            "  uqi:modification-host = \"\"\n"
            "  uqi:modification-name = \"\"\n"
            "  uqi:modification-user = \"\"\n"
            "  uqi:rambase = \"0x80200000\"\n"
            "  uqi:uefi = \"y\"\n"
            "Loader command line \"kickstage -modaddr 0x01100000\"\n"
            "Modules 4\n"
            "    0 kernel     kern size 5000 (0x1388) at 0x5000\n"
            "      cmdline \"kern -serial_esc\"\n"
            "      md5 " + kickstage::md5_hex(bytes(5000, 1).data(), 5000) + " ok\n"
            "    1 root-pager pager size 333 (0x14d) at 0x7000\n"
            "      cmdline \"pager\"\n"
            "      md5 " + kickstage::md5_hex(bytes(333, 2).data(), 333) + " ok\n"
            "    2 root-task  task size 9000 (0x2328) at 0x8000\n"
            "      cmdline \"task\"\n"
            "      attributes\n"
            "        reloc = \"y\"\n"
            "      md5 " + kickstage::md5_hex(bytes(9000, 3).data(), 9000) + " ok\n"
            "    3 other      config.txt size 6 (0x6) at 0xb000\n"
            "      cmdline \"config.txt\"\n"
            "      attributes\n"
            "        nodes = \"0:2-3\"\n"
            "      md5 " + kickstage::md5_hex(bytes(6, 4).data(), 6) + " ok\n");
}

// Same inputs, options and SOURCE_DATE_EPOCH: the same bytes, whoever packs.
TEST_F(Kickstage_tool, PackingIsReproducible) {
  ASSERT_EQ(run(Basic, "SOURCE_DATE_EPOCH=1724511025 USER=alice").status, 0);
  fs::rename(dir + "/img.efi", dir + "/first-img.efi");
  ASSERT_EQ(run(Basic, "SOURCE_DATE_EPOCH=1724511025 USER=bob HOSTNAME=elsewhere").status, 0);
  EXPECT_EQ(slurp(dir + "/first-img.efi"), slurp(dir + "/img.efi"));
  ASSERT_EQ(run(Basic, "SOURCE_DATE_EPOCH=1").status, 0);
  EXPECT_NE(slurp(dir + "/first-img.efi"), slurp(dir + "/img.efi"));
}

TEST_F(Kickstage_tool, IdentityOptionsReachTheImageAttributes) {
  ASSERT_EQ(run(std::string(Basic) + " --creation-host build1 --creation-user ci --creation-name 'C I' "
                                     "--info-url http://x --qemu-cmd 'run it'").status, 0);
  kickstage::Image_contents c = kickstage::read_image(kickstage::read_file(dir + "/img.efi"), "img.efi");
  std::string all;
  for (const auto& a : c.image_attrs)
    all += a.key + "=" + a.value + ";";
  EXPECT_NE(all.find("uqi:creation-host=build1;uqi:creation-name=C I;uqi:creation-user=ci;uqi:info-url=http://x;"),
            std::string::npos) << all;
  EXPECT_NE(all.find("uqi:QEMUcmd=run it;"), std::string::npos);
  EXPECT_NE(all.find("uqi:modification-user=ci;"), std::string::npos);
}

// The module area is inside the PE image: the last section grows over it,
// SizeOfImage and SizeOfInitializedData follow, file alignment holds.
TEST_F(Kickstage_tool, LastSectionCoversTheModuleArea) {
  pe_fixture::Options o;
  o.checksum = true;
  write("loader.efi", pe_fixture::make_loader(o));
  ASSERT_EQ(run(Basic).status, 0);
  kickstage::Bytes f = kickstage::read_file(dir + "/img.efi");
  uint64_t opt = pe_fixture::Opt_offset, sec = opt + 240 + 40;  // the second section, .data
  uint32_t va = uint32_t(pe_fixture::get(f, sec + 12, 4));
  uint32_t vsize = uint32_t(pe_fixture::get(f, sec + 8, 4)), raw = uint32_t(pe_fixture::get(f, sec + 16, 4));
  EXPECT_EQ(va, 0x3000u);
  EXPECT_EQ(pe_fixture::get(f, sec + 20, 4), 0x3000u);
  EXPECT_EQ(va + raw, f.size());
  EXPECT_EQ(raw % pe_fixture::File_alignment, 0u);
  EXPECT_EQ(vsize, raw);
  EXPECT_EQ(f.size(), 0xC000u);
  EXPECT_EQ(pe_fixture::get(f, opt + 56, 4), 0xC000u) << "SizeOfImage";
  EXPECT_EQ(pe_fixture::get(f, opt + 8, 4), 0x900u + raw - 0x900u) << "SizeOfInitializedData";
  kickstage::Pe_image pe = kickstage::parse_pe(f, "img.efi");
  EXPECT_EQ(pe_fixture::get(f, opt + 64, 4), kickstage::pe_checksum(f, pe));
  // The loader's own bytes are untouched, apart from its header.
  kickstage::Bytes loader = pe_fixture::make_loader(o);
  uint32_t info = pe_fixture::info_offset(o);
  EXPECT_EQ(0, memcmp(f.data() + 0x1000, loader.data() + 0x1000, info - 0x1000));
  EXPECT_EQ(0, memcmp(f.data() + info + 96, loader.data() + info + 96, loader.size() - info - 96));
}

// The loader's own end: DT_RELA of a dynamic table, else a relocation
// section, else the end of the last section's data; --own-end overrides.
TEST_F(Kickstage_tool, OwnEndRules) {
  struct Case {
    const char* what;
    pe_fixture::Options o;
    bool dynamic;
    const char* extra;
    uint64_t expect;
  };
  pe_fixture::Options with_reloc;
  with_reloc.sections.push_back({".reloc", 0x200, 0x200});
  Case cases[] = {
      {"end of the last section's data", {}, false, "", 0x3900},
      {"a relocation section", with_reloc, false, "", 0x4000},
      {"DT_RELA of the dynamic table", {}, true, "", 0x3400},
      {"--own-end", {}, true, " --own-end 0x3210", 0x3210},
  };
  for (Case& c : cases) {
    kickstage::Bytes l = pe_fixture::make_loader(c.o);
    if (c.dynamic) {
      // DT_RELA 0x3400, DT_RELASZ 48, DT_RELAENT 24, DT_NULL, in the code
      // section; two relocation records at 0x3400.
      uint64_t d = 0x1100;
      uint64_t table[] = {7, 0x3400, 8, 48, 9, 24, 0, 0};
      for (unsigned i = 0; i < 8; ++i)
        pe_fixture::put(l, d + 8 * i, 8, table[i]);
      for (unsigned i = 0; i < 2; ++i) {
        pe_fixture::put(l, 0x3400 + 24 * i, 8, 0x3000 + 8 * i);
        pe_fixture::put(l, 0x3408 + 24 * i, 8, 1027);
        pe_fixture::put(l, 0x3410 + 24 * i, 8, 0x1000);
      }
    }
    write("loader.efi", l);
    Tool_run p = run(std::string(Basic) + c.extra);
    ASSERT_EQ(p.status, 0) << c.what << p.err;
    kickstage::Image_contents img = kickstage::read_image(kickstage::read_file(dir + "/img.efi"), "img.efi");
    EXPECT_EQ(img.own_end, c.expect) << c.what;
  }
}

TEST_F(Kickstage_tool, ManifestPacksLikeTheCommandLine) {
  ASSERT_EQ(run(Basic).status, 0);
  fs::rename(dir + "/img.efi", dir + "/cli-img.efi");
  fs::create_directory(dir + "/sub");
  write_text("sub/m.toml",
             "# modules of the test image\n"
             "loader = \"../loader.efi\"\n"
             "output = \"../img.efi\"\n"
             "cmdline = \"kickstage -modaddr 0x01100000\"\n"
             "\n"
             "[[module]]\n"
             "kind = \"other\"\n"
             "file = \"../cfg\"\n"
             "name = \"config.txt\"\n"
             "attrs = { nodes = \"0:2-3\" }\n"
             "\n"
             "[[module]]\n"
             "kind = \"kernel\"\n"
             "file = \"../kern\"\n"
             "cmdline = \"-serial_esc\"\n"
             "\n"
             "[[module]]\n"
             "kind = \"root-pager\"\n"
             "file = \"../pager\"\n"
             "\n"
             "[[module]]\n"
             "kind = \"root-task\"\n"
             "file = \"../task\"\n"
             "attrs = { reloc = \"y\" }\n");
  Tool_run p = run("pack --manifest sub/m.toml");
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(slurp(dir + "/cli-img.efi"), slurp(dir + "/img.efi"));
}

// --verify (or "verify = true" in a manifest) adds "-verify" to the loader's
// command line once, whatever command line is chosen.
TEST_F(Kickstage_tool, VerifyAddsTheLoaderOption) {
  write_text("v.toml", "loader = \"loader.efi\"\noutput = \"img.efi\"\nverify = true\n"
                       "[[module]]\nkind = \"kernel\"\nfile = \"kern\"\n");
  write_text("nov.toml", "loader = \"loader.efi\"\noutput = \"img.efi\"\nverify = false\n"
                         "cmdline = \"kickstage -mem=1G@0x80000000\"\n[[module]]\nkind = \"kernel\"\nfile = \"kern\"\n");
  const std::string head = "pack -l loader.efi -o img.efi --kernel kern ";
  struct {
    std::string args;
    const char* cmdline;
  } cases[] = {
      {head + "--verify", "kickstage -modaddr 0x01100000 -verify"},
      {head + "--verify -c 'kickstage -mem=1G@0x80000000'", "kickstage -mem=1G@0x80000000 -verify"},
      {head + "--verify -c 'kickstage -verify -wait'", "kickstage -verify -wait"},
      {head + "--verify -c 'kickstage x-verify'", "kickstage x-verify -verify"},
      {"pack -m v.toml", "kickstage -modaddr 0x01100000 -verify"},
      {"pack -m nov.toml", "kickstage -mem=1G@0x80000000"},
      {"pack -m nov.toml --verify", "kickstage -mem=1G@0x80000000 -verify"},
  };
  for (const auto& c : cases) {
    Tool_run p = run(c.args);
    ASSERT_EQ(p.status, 0) << c.args << ": " << p.err;
    Tool_run l = run("list img.efi");
    EXPECT_NE(l.out.find("Loader command line \"" + std::string(c.cmdline) + "\"\n"), std::string::npos)
        << c.args << "\n" << l.out;
  }
  write_text("bad.toml", "loader = \"loader.efi\"\noutput = \"img.efi\"\nverify = \"yes\"\n");
  Tool_run b = run("pack -m bad.toml");
  EXPECT_NE(b.status, 0);
  EXPECT_EQ(b.err, "kickstage: error: bad.toml:3: 'verify' must be true or false\n");
}

TEST_F(Kickstage_tool, ListReportsDigestMismatch) {
  ASSERT_EQ(run(Basic).status, 0);
  kickstage::Bytes f = kickstage::read_file(dir + "/img.efi");
  f[0x7000] ^= 1;  // the root pager's first byte
  write("img.efi", f);
  Tool_run l = run("list img.efi");
  EXPECT_NE(l.status, 0);
  EXPECT_NE(l.out.find("pager size 333 (0x14d) at 0x7000\n      cmdline \"pager\"\n      md5 "), std::string::npos);
  EXPECT_NE(l.out.find(" MISMATCH\n"), std::string::npos);
  EXPECT_EQ(l.err, "kickstage: error: img.efi: 1 module(s) do not match their stored digest\n");
}

TEST_F(Kickstage_tool, HelpForTheToolAndEverySubcommand) {
  struct {
    const char* args;
    const char* mentions;
  } cases[] = {{"--help", "pack"}, {"pack --help", "--root-pager"}, {"list --help", "IMAGE"}};
  for (auto c : cases) {
    Tool_run r = run(c.args);
    EXPECT_EQ(r.status, 0) << c.args;
    EXPECT_NE(r.out.find(c.mentions), std::string::npos) << c.args << r.out;
  }
}

struct Bad_case {
  const char* what;
  std::string args;
  std::string error;  // part of the message on standard error
};

TEST_F(Kickstage_tool, BadInputIsRefusedWithoutOutput) {
  write("packed-loader.efi", {});
  ASSERT_EQ(run(Basic).status, 0);
  fs::rename(dir + "/img.efi", dir + "/packed-loader.efi");
  kickstage::Bytes no_mz = pe_fixture::make_loader();
  no_mz[0] = 'X';
  write("no-mz.efi", no_mz);
  pe_fixture::Options no_info;
  no_info.info_section = ~0u;
  write("plain.efi", pe_fixture::make_loader(no_info));
  fs::create_directory(dir + "/adir");
  std::string many;
  for (int i = 0; i < 126; ++i)
    many += " --module cfg";
  write_text("syntax.toml", "loader = \"loader.efi\"\noutput = \"img.efi\"\n[[module]\nfile = \"kern\"\n");
  write_text("typo.toml", "loader = \"loader.efi\"\noutput = \"img.efi\"\n\n[[module]]\nflie = \"kern\"\n");
  write_text("missing.toml", "loader = \"loader.efi\"\noutput = \"img.efi\"\n[[module]]\nfile = \"nosuch\"\n");
  write_text("kind.toml", "loader = \"loader.efi\"\noutput = \"img.efi\"\n[[module]]\nfile = \"kern\"\nkind = \"kernal\"\n");
  write_text("attr.toml",
             "loader = \"loader.efi\"\noutput = \"img.efi\"\n[[module]]\nfile = \"kern\"\nattrs = { nodes = \"a-b\" }\n");

  const std::string head = "pack -l loader.efi -o img.efi ";
  const Bad_case cases[] = {
      {"a missing module", head + "--kernel nosuch", "nosuch: cannot open: No such file or directory"},
      {"an unreadable module", head + "--kernel adir", "adir: not a regular file"},
      {"an empty module", head + "--kernel kern --module empty.bin", "empty.bin: module is empty"},
      {"a loader without the header", "pack -l plain.efi -o img.efi --kernel kern",
       "plain.efi: no image info header (magic \"<< Orvu Kickstage Image Info >>\"): not a kickstage loader"},
      {"an already packed loader", "pack -l packed-loader.efi -o img.efi --kernel kern",
       "packed-loader.efi: image info header already filled in"},
      {"a loader that is not PE", "pack -l no-mz.efi -o img.efi --kernel kern",
       "no-mz.efi: not a usable PE image: no \"MZ\" header"},
      {"a missing loader", "pack -l gone.efi -o img.efi --kernel kern", "gone.efi: cannot open"},
      {"an attribute without '='", head + "--kernel kern --attr reloc", "kern: attribute 'reloc' is not of the form key=value"},
      {"an attribute with an empty key", head + "--kernel kern --attr =1", "kern: attribute '=1' has an empty key"},
      {"a bad nodes value", head + "--kernel kern --attr nodes=1:x", "kern: attribute 'nodes=1:x': invalid token 'x' (want N or N-M)"},
      {"a module option before any module", head + "--cmdline x --kernel kern", "--cmdline 'x' must follow a module"},
      {"129 modules", head + "--kernel kern --root-pager pager --root-task task" + many,
       "too many modules: 129 given, the loader takes at most 128"},
      {"no output", "pack -l loader.efi --kernel kern", "no output file given"},
      {"a bad --own-end", head + "--kernel kern --own-end zz", "--own-end 'zz' is not a nonzero number"},
      {"a manifest syntax error", "pack -m syntax.toml", "syntax.toml:3: "},
      {"an unknown manifest key", "pack -m typo.toml", "typo.toml:5: unknown key 'flie' in [[module]]"},
      {"a missing manifest module", "pack -m missing.toml", "missing.toml:4: nosuch: cannot open"},
      {"an unknown kind", "pack -m kind.toml", "kind.toml:5: unknown module kind 'kernal'"},
      {"a bad manifest attribute", "pack -m attr.toml", "attr.toml:5: attribute 'nodes=a-b': invalid token 'a-b'"},
      {"a missing manifest", "pack -m none.toml", "none.toml: cannot open manifest"},
      {"a bad SOURCE_DATE_EPOCH", head + "--kernel kern", "SOURCE_DATE_EPOCH 'soon' is not a number of seconds"},
  };
  for (const Bad_case& c : cases) {
    Tool_run r = run(c.args, c.what == std::string("a bad SOURCE_DATE_EPOCH") ? "SOURCE_DATE_EPOCH=soon" : "SOURCE_DATE_EPOCH=1");
    EXPECT_NE(r.status, 0) << c.what;
    EXPECT_NE(r.err.find("kickstage: error: " + c.error), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(strays(), std::vector<std::string>{}) << c.what;
  }
}

// 128 modules are taken, with a note that no device tree record is left.
TEST_F(Kickstage_tool, AtMost128Modules) {
  std::string many;
  for (int i = 0; i < 125; ++i)
    many += " --module cfg";
  Tool_run r = run("pack -l loader.efi -o img.efi --kernel kern --root-pager pager --root-task task" + many);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "kickstage: warning: 128 modules leave no record for a device tree\n");
  EXPECT_EQ(kickstage::read_image(kickstage::read_file(dir + "/img.efi"), "img.efi").modules.size(), 128u);
}

}  // namespace
