// The image tool as a user runs it: packing, listing, reproducibility, the
// PE headers it rewrites, and every bad input with its message.
#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>
#include <sstream>
#include <thread>

#include "elf_builder.h"
#include "image_error.h"
#include "image_file.h"
#include "image_md5.h"
#include "image_pe.h"
#include "image_reader.h"
#include "pe_fixture.h"
#include "image_board.h"
#include "tool_fixture.h"

namespace fs = std::filesystem;

namespace {

// The packing command most tests share. The options --cmdline, --name and --attr apply to the
// module named just before them, so their order matters. Other tests edit this text: they replace
// the ten characters "-o img.efi", or what stands between "-c '" and the next "' ", so both must
// stay findable exactly once and in this spelling. The quotes are for the shell that runs the
// command.
const char* const Basic = "pack -l loader.efi -o img.efi -c 'kickstage -modaddr 0x01100000 -mem=0x3c000000@0x80200000' "
                          "--kernel kern --cmdline -serial_esc --root-pager pager "
                          "--root-task task --attr reloc=y --module cfg --name config.txt --attr nodes=0:2-3";

// Packs the shared image and pins down the text and JSON reports. The file layout explains the
// numbers used in later tests: the module information starts at 0x4150, kern's 5136 bytes lie at
// 0x5000 and need two pages, so the pager starts at 0x7000, the 9184 bytes of task at 0x8000 and
// config.txt at 0xb000. Padding to the page end gives 0xc000, the 49152 bytes reported.
TEST_F(Kickstage_tool, PackThenList) {
  Tool_run p = run(Basic);
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.err, "");
  // RAM of 0x3c000000 bytes from 0x80200000 ends before 0xbc200000, so the last address shown is
  // 0xbc1fffff. The module address is 0x80200000 + 0x01100000 = 0x81300000.
  EXPECT_EQ(p.out,
            "img.efi: 4 module(s), 49152 bytes; the loader will read its command line "
            "\"kickstage -modaddr 0x01100000 -mem=0x3c000000@0x80200000\" as:\n"
            "  RAM:            [0x80200000, 0xbc1fffff] 960 MiB\n"
            "  size limit:     none\n"
            "  module address: 0x81300000\n"
            "  options:        none\n");
  Tool_run l = run("list img.efi");
  ASSERT_EQ(l.status, 0) << l.err;
  // Ranges are printed with their last byte, not the one behind it: 5000 bytes are 0x1388, hence
  // 0x80401387. The sizes on the module lines are those of the ELF files, so they differ from the
  // bytes loaded. A module's command line starts with its name, which for cfg is the config.txt
  // given by --name.
  EXPECT_EQ(l.out,
            "Image img.efi: 4 module(s), board s32g\n"
            "  [0] kernel     kern, 5136 bytes, digest ok\n"
            "      command line: \"kern -serial_esc\"\n"
            "      program:      entry 0x80400000, loads at [0x80400000, 0x80401387] 5000 bytes, stays at its link address\n"
            "  [1] root-pager pager, 464 bytes, digest ok\n"
            "      command line: \"pager\"\n"
            "      program:      entry 0x80a00000, loads at [0x80a00000, 0x80a0014c] 333 bytes, stays at its link address\n"
            "  [2] root-task  task, 9184 bytes, digest ok\n"
            "      command line: \"task\"\n"
            "      attributes:   reloc=\"y\"\n"
            "      program:      entry 0x80c00000, loads at [0x80c00000, 0x80c02327] 9000 bytes, can be moved (dynamic section)\n"
            "  [3] other      config.txt, 6 bytes, digest ok\n"
            "      command line: \"config.txt\"\n"
            "      attributes:   nodes=\"0:2-3\"\n"
            "Loader command line \"kickstage -modaddr 0x01100000 -mem=0x3c000000@0x80200000\"\n"
            "  RAM:            [0x80200000, 0xbc1fffff] 960 MiB\n"
            "  size limit:     none\n"
            "  module address: 0x81300000\n"
            "  options:        none\n"
            "Signature: none (unsigned)\n");

  // The header internals only when asked for.
  Tool_run v = run("list --verbose img.efi");
  ASSERT_EQ(v.status, 0) << v.err;
  // The verbose line for module 0 comes directly behind the lines the plain listing prints for it.
  // Its position must therefore be the one at which module 1 starts in the plain output, which
  // also shows that the text before it has the same length in both.
  EXPECT_EQ(v.out.substr(0, l.out.size()).find("      data at 0x5000 (file offset 0x5000), md5 " + md5_of("kern")),
            l.out.find("  [1]")) << v.out;
  // The module area is the loader's own end 0x3900 rounded up to the next 4 KiB page. The creation
  // date is SOURCE_DATE_EPOCH 1724511025 in UTC, so it is the same on each run of the test.
  for (const char* part : {"Image info header at file offset 0x3040\n", "  own end:              0x3900\n",
                           "  module area:          0x4000\n", "  module info offset:   0x4150 (file offset 0x4150)\n",
                           "  uqi:creation-date = \"2024-08-24 14:50:25 UTC +0000\"\n",
                           "  uqi:rambase = \"0x80200000\"\n"})
    EXPECT_NE(v.out.find(part), std::string::npos) << part;

  // The same facts as JSON.
  Tool_run j = run("list --json --verbose img.efi");
  ASSERT_EQ(j.status, 0) << j.err;
  nlohmann::json doc = nlohmann::json::parse(j.out);
  ASSERT_EQ(doc["modules"].size(), 4u);
  // A const reference, through which operator[] cannot add a missing key. "attributes" must
  // therefore really be in the object with the value null, while for the non-const doc a key that
  // is absent also reads as null.
  const nlohmann::json& k = doc["modules"][0];
  EXPECT_EQ(k["kind"], "kernel");
  EXPECT_EQ(k["name"], "kern");
  EXPECT_EQ(k["size"], 5136);
  EXPECT_EQ(k["cmdline"], "kern -serial_esc");
  EXPECT_EQ(k["md5"], md5_of("kern"));
  EXPECT_EQ(k["digest_ok"], true);
  EXPECT_EQ(k["attributes"], nullptr);
  // Addresses are strings in hexadecimal and sizes are plain numbers, so a reader of the JSON has
  // to treat the two differently.
  EXPECT_EQ(k["program"]["entry"], "0x80400000");
  EXPECT_EQ(k["program"]["load_last"], "0x80401387");
  EXPECT_EQ(k["program"]["movable"], false);
  EXPECT_EQ(doc["modules"][2]["program"]["movable"], true);
  EXPECT_EQ(doc["modules"][2]["attributes"][0]["key"], "reloc");
  EXPECT_EQ(doc["modules"][3]["attributes"][0]["value"], "0:2-3");
  EXPECT_EQ(doc["modules"][3]["program"], nullptr);
  EXPECT_EQ(doc["loader"]["ram"][0]["first"], "0x80200000");
  EXPECT_EQ(doc["loader"]["ram"][0]["last"], "0xbc1fffff");
  EXPECT_EQ(doc["loader"]["module_address"], "0x81300000");
  EXPECT_EQ(doc["loader"]["size_limit"], nullptr);
  EXPECT_EQ(doc["header"]["own_end"], "0x3900");
  // The "header" object belongs to --verbose: without it the lookup gives null.
  Tool_run plain = run("list --json img.efi");
  EXPECT_EQ(nlohmann::json::parse(plain.out)["header"], nullptr);
}

// Same inputs, options and SOURCE_DATE_EPOCH: the same bytes, whoever packs.
TEST_F(Kickstage_tool, PackingIsReproducible) {
  // The second run differs in USER and HOSTNAME alone, so equal files mean that neither reaches
  // the image by default. The third run changes the time and must give other bytes, which shows
  // that the comparison can fail and that SOURCE_DATE_EPOCH is really stored.
  ASSERT_EQ(run(Basic, "SOURCE_DATE_EPOCH=1724511025 USER=alice").status, 0);
  // The next run writes img.efi again, so the first result has to move aside to be compared.
  fs::rename(dir + "/img.efi", dir + "/first-img.efi");
  ASSERT_EQ(run(Basic, "SOURCE_DATE_EPOCH=1724511025 USER=bob HOSTNAME=elsewhere").status, 0);
  EXPECT_EQ(slurp(dir + "/first-img.efi"), slurp(dir + "/img.efi"));
  ASSERT_EQ(run(Basic, "SOURCE_DATE_EPOCH=1").status, 0);
  EXPECT_NE(slurp(dir + "/first-img.efi"), slurp(dir + "/img.efi"));
}

// Reads the image back and joins its attributes to one string of "key=value;" pieces. The long
// expected part also checks order and adjacency: host, name, user, info-url come sorted by key,
// although the command line gives the user before the name.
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
  // No option sets the modification user here, so it has to follow --creation-user.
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
  // In a PE32+ file with 16 data directories the optional header takes 240 bytes and each section
  // header 40, so this skips the headers up to the second section. Within a section header the
  // virtual size is at 8, the address at 12, the raw size at 16 and the file position at 20.
  uint64_t opt = pe_fixture::Opt_offset, sec = opt + 240 + 40;  // the second section, .data
  uint32_t va = uint32_t(pe_fixture::get(f, sec + 12, 4));
  uint32_t vsize = uint32_t(pe_fixture::get(f, sec + 8, 4)), raw = uint32_t(pe_fixture::get(f, sec + 16, 4));
  EXPECT_EQ(va, 0x3000u);
  EXPECT_EQ(pe_fixture::get(f, sec + 20, 4), 0x3000u);
  // For .data the address and the file position are both 0x3000, so address plus raw size is also
  // the file's end: 0x3000 + 0x9000 = 0xc000. If the section ended earlier, firmware loading the
  // image by its section table would leave out module data.
  EXPECT_EQ(va + raw, f.size());
  EXPECT_EQ(raw % pe_fixture::File_alignment, 0u);
  EXPECT_EQ(vsize, raw);
  EXPECT_EQ(f.size(), 0xC000u);
  EXPECT_EQ(pe_fixture::get(f, opt + 56, 4), 0xC000u) << "SizeOfImage";
  // The expected sum is written out as the old total 0x900, plus the new raw size, less the 0x900
  // that .data had before. It comes to 0x9000.
  EXPECT_EQ(pe_fixture::get(f, opt + 8, 4), 0x900u + raw - 0x900u) << "SizeOfInitializedData";
  kickstage::Pe_image pe = kickstage::parse_pe(f, "img.efi");
  // The checksum must be computed after the last header change, since it covers the headers as
  // well. The PE rule counts the checksum field itself as zero, so recomputing it from the
  // finished file gives the stored value.
  EXPECT_EQ(pe_fixture::get(f, opt + 64, 4), kickstage::pe_checksum(f, pe));
  // The loader's own bytes are untouched, apart from its header.
  kickstage::Bytes loader = pe_fixture::make_loader(o);
  uint32_t info = pe_fixture::info_offset(o);
  // The comparison starts at 0x1000, behind the PE headers that packing rewrites, and leaves out
  // the 96 bytes at the image info header, which packing fills in. With the header at 0x3040, the
  // first part covers 0x1000 to 0x303f and the second 0x30a0 to the loader's end.
  EXPECT_EQ(0, memcmp(f.data() + 0x1000, loader.data() + 0x1000, info - 0x1000));
  EXPECT_EQ(0, memcmp(f.data() + info + 96, loader.data() + info + 96, loader.size() - info - 96));
}

// The loader's own end: DT_RELA of a dynamic table, else a relocation
// section, else the end of the last section's data; --own-end overrides.
// Signing adds the table and names it in the headers as it copies the
// image: a loader that carries a PE checksum keeps it right, signed afresh,
// signed again with --replace and signed while packing.
TEST_F(Kickstage_tool, SigningKeepsThePeChecksumRight) {
  // A loader with a checksum is needed here: a field of zero means that the image has none, and
  // there would be nothing to keep right.
  pe_fixture::Options o;
  o.checksum = true;
  write("loader.efi", pe_fixture::make_loader(o));
  ASSERT_EQ(run(Basic).status, 0);
  // Makes a throwaway key and a self-signed certificate in the test directory. The output is
  // dropped, so a failure shows up as a nonzero status, which ends the test before the signing
  // steps could fail for a misleading reason.
  ASSERT_EQ(system(("cd " + dir + " && openssl req -new -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem "
                    "-days 2 -subj /CN=checksum >/dev/null 2>&1").c_str()), 0);
  ASSERT_EQ(run("sign img.efi --key k.pem --cert c.pem -o s.efi").status, 0);
  ASSERT_EQ(run("sign s.efi --replace --key k.pem --cert c.pem -o r.efi").status, 0);
  // Packs and signs in one step into p.efi. The position is looked up in a second temporary string
  // with the same text, so it holds for the first one, and 10 is the length of "-o img.efi".
  ASSERT_EQ(run(std::string(Basic).replace(std::string(Basic).find("-o img.efi"), 10, "-o p.efi") +
                " --key k.pem --cert c.pem").status, 0);
  for (const char* name : {"s.efi", "r.efi", "p.efi"}) {
    kickstage::Bytes f = kickstage::read_file(dir + "/" + name);
    kickstage::Pe_image pe = kickstage::parse_pe(f, name);
    // Zero would mean "no checksum" and is ruled out first, so that the next comparison cannot
    // pass on a field that was simply cleared.
    EXPECT_NE(pe_fixture::get(f, pe_fixture::Opt_offset + 64, 4), 0u) << name;
    EXPECT_EQ(pe_fixture::get(f, pe_fixture::Opt_offset + 64, 4), kickstage::pe_checksum(f, pe)) << name;
    // Entries of the PE certificate table are aligned to 8 bytes, and the table stands at the
    // file's end, so a signed file has a size divisible by 8.
    EXPECT_EQ(f.size() % 8, 0u) << name;
  }
  // Replacing a signature must remove the old one entirely, and signing while packing must sign
  // the same bytes as a later "sign". Both equalities also need a repeatable signature: anything
  // random or read from the running clock in it would break them.
  EXPECT_EQ(kickstage::read_file(dir + "/s.efi"), kickstage::read_file(dir + "/r.efi"));
  EXPECT_EQ(kickstage::read_file(dir + "/s.efi"), kickstage::read_file(dir + "/p.efi"));
}

// Packs loaders that differ in what marks their end and reads the recorded value back. The default
// loader's .data covers 0x3000 to 0x38ff, hence 0x3900. A dynamic table whose relocation records
// start at 0x3400 moves the end down to that start, not behind the records, and the option wins
// even over such a table.
TEST_F(Kickstage_tool, OwnEndRules) {
  struct Case {
    const char* what;
    pe_fixture::Options o;
    bool dynamic;
    const char* extra;
    uint64_t expect;
  };
  // The default sections plus a relocation section behind .data.
  pe_fixture::Options with_reloc;
  with_reloc.sections.push_back({".reloc", 0x200, 0x200});
  Case cases[] = {
      {"end of the last section's data", {}, false, "", 0x3900},
      {"a relocation section", with_reloc, false, "", 0x4000},
      {"DT_RELA of the dynamic table", {}, true, "", 0x3400},
      {"--own-end", {}, true, " --own-end 0x3210", 0x3210},
  };
  for (Case& c : cases) {
    // The loader is built anew for each case, because the dynamic table is written into its bytes
    // and would otherwise carry over to the next case.
    kickstage::Bytes l = pe_fixture::make_loader(c.o);
    if (c.dynamic)  // in the code section; two relocation records at 0x3400
      pe_fixture::put_dynamic_table(l, 0x1100, 0x3400, 2);
    write("loader.efi", l);
    Tool_run p = run(std::string(Basic) + c.extra);
    ASSERT_EQ(p.status, 0) << c.what << p.err;
    kickstage::Image_contents img = kickstage::read_image(kickstage::read_file(dir + "/img.efi"), "img.efi");
    EXPECT_EQ(img.own_end, c.expect) << c.what;
  }
}

// The manifest lives in a subdirectory and names its files with "../", while the tool runs in the
// directory above, so paths must be taken relative to the manifest. Its modules also stand in
// another order, the "other" one first: equal bytes prove that the order in the image follows the
// kind of module, not the order in the manifest.
TEST_F(Kickstage_tool, ManifestPacksLikeTheCommandLine) {
  ASSERT_EQ(run(Basic).status, 0);
  fs::rename(dir + "/img.efi", dir + "/cli-img.efi");
  fs::create_directory(dir + "/sub");
  write_text("sub/m.toml",
             "# modules of the test image\n"
             "loader = \"../loader.efi\"\n"
             "output = \"../img.efi\"\n"
             "cmdline = \"kickstage -modaddr 0x01100000 -mem=0x3c000000@0x80200000\"\n"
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
  // Neither a command line nor --verify comes with this manifest, so the loader's default command
  // line gets the option. The second manifest says "verify = false" and sets a command line of its
  // own.
  write_text("v.toml", "loader = \"loader.efi\"\noutput = \"img.efi\"\nverify = true\n"
                       "[[module]]\nkind = \"kernel\"\nfile = \"kern\"\n");
  write_text("nov.toml", "loader = \"loader.efi\"\noutput = \"img.efi\"\nverify = false\n"
                         "cmdline = \"kickstage -mem=1G@0x80000000\"\n[[module]]\nkind = \"kernel\"\nfile = \"kern\"\n");
  const std::string head = "pack -l loader.efi -o img.efi --kernel kern ";
  // Besides the plain cases, two guard the search for an existing option: "-verify" that is
  // already there, in the middle of the line, is not added again, and "x-verify" merely ends in
  // the same letters and must not count as it. The last case shows that --verify on the command
  // line wins over "verify = false" in the manifest.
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
    // The closing quote and the newline are part of the searched text, so this compares the whole
    // command line. A second "-verify" at its end would make it fail.
    EXPECT_NE(l.out.find("Loader command line \"" + std::string(c.cmdline) + "\"\n"), std::string::npos)
        << c.args << "\n" << l.out;
  }
  // A quoted "yes" is a TOML string, not a boolean. It stands on the third line, which the message
  // has to name.
  write_text("bad.toml", "loader = \"loader.efi\"\noutput = \"img.efi\"\nverify = \"yes\"\n");
  Tool_run b = run("pack -m bad.toml");
  EXPECT_NE(b.status, 0);
  EXPECT_EQ(b.err, "kickstage: error: bad.toml:3: 'verify' must be true or false\n");
}

// An image naming a board the loader does not know: list says so, as a
// warning, and its JSON names no board.
TEST_F(Kickstage_tool, ListWarnsOfAnUnknownBoard) {
  // Packing with a known board and patching the name afterwards gives an image that carries an
  // unknown one.
  ASSERT_EQ(run(std::string(Basic) + " --board virt").status, 0);
  kickstage::Bytes f = kickstage::read_file(dir + "/img.efi");
  const std::string named = "uqi:PTvirt";
  auto at = std::search(f.begin(), f.end(), named.begin(), named.end());
  ASSERT_NE(at, f.end());
  // The board's name follows the six characters "uqi:PT". It is overwritten with a name of the
  // same length, so the offsets in the image stay valid and the board is the single thing that
  // changes.
  std::copy_n("VIRT", 4, at + 6);
  write("img.efi", f);
  Tool_run l = run("list img.efi");
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_NE(l.out.find("4 module(s), board 'VIRT' (no such board)\n"), std::string::npos) << l.out;
  // The list of boards comes from the program's own table, so a new board does not break this
  // test. The unknown board is a warning, hence the exit status 0 above.
  EXPECT_EQ(l.err, "kickstage: warning: the image's board 'VIRT' is no board the loader knows (there are " +
                       kickstage::board_names() + "): it stops with \"No platform found, hangup.\"\n");
  Tool_run j = run("list --json img.efi");
  EXPECT_NE(j.out.find("\"board\": null"), std::string::npos) << j.out;
}

TEST_F(Kickstage_tool, ListReportsDigestMismatch) {
  ASSERT_EQ(run(Basic).status, 0);
  kickstage::Bytes f = kickstage::read_file(dir + "/img.efi");
  // The pager's 464 bytes lie at 0x7000 to 0x71cf. Flipping one bit there changes the data and
  // leaves sizes and offsets alone, so the digest is what must notice it.
  f[0x7100] ^= 1;  // inside the root pager's data
  write("img.efi", f);
  Tool_run l = run("list img.efi");
  // The listing still appears in full on standard output. The mismatch shows in the module's line,
  // in the error message and in the exit status, so a script that looks at the status alone
  // notices it too.
  EXPECT_EQ(l.status, 1);
  EXPECT_NE(l.out.find("  [1] root-pager pager, 464 bytes, digest MISMATCH\n"), std::string::npos) << l.out;
  EXPECT_EQ(l.err, "kickstage: error: img.efi: 1 module(s) do not match their stored digest\n");
}

TEST_F(Kickstage_tool, HelpForTheToolAndEverySubcommand) {
  // One word that each help text must contain, enough to tell that the right text was printed.
  // Help and version go to standard output with status 0, unlike the hints after a wrong command
  // line.
  struct {
    const char* args;
    const char* mentions;
  } cases[] = {{"--help", "pack"},          {"pack --help", "--root-pager"}, {"list --help", "--json"},
               {"extract --help", "MODULE"}, {"sim --help", "128+N"},         {"--version", "kickstage 1."}};
  for (auto c : cases) {
    Tool_run r = run(c.args);
    EXPECT_EQ(r.status, 0) << c.args;
    EXPECT_NE(r.out.find(c.mentions), std::string::npos) << c.args << r.out;
  }
}

// One refused command. The error text is looked for behind "kickstage: error: "; where it ends in
// a newline it also fixes the end of the message, otherwise more may follow.
struct Bad_case {
  const char* what;
  std::string args;
  std::string error;  // part of the message on standard error
};

// Prepares a set of unusable inputs, then runs one command per table entry and expects status 1,
// the right message and no output or temporary file. At the end it checks that the inputs which
// some commands named as output still have their old contents. The line numbers in the expected
// messages depend on the layout of the manifests below, so an added line there changes them.
TEST_F(Kickstage_tool, BadInputIsRefusedWithoutOutput) {
  write("packed-loader.efi", {});
  ASSERT_EQ(run(Basic).status, 0);
  // The finished image takes the place of the empty file made above. Used as a loader, it has its
  // image info header already filled in.
  fs::rename(dir + "/img.efi", dir + "/packed-loader.efi");
  kickstage::Bytes no_mz = pe_fixture::make_loader();
  no_mz[0] = 'X';
  write("no-mz.efi", no_mz);
  pe_fixture::Options no_info;
  // With this section number the fixture places no image info header, which leaves a valid PE file
  // that is no kickstage loader.
  no_info.info_section = ~0u;
  write("plain.efi", pe_fixture::make_loader(no_info));
  fs::create_directory(dir + "/adir");
  std::string many;
  // Together with kernel, root pager and root task these make 129 modules, one more than the
  // loader takes.
  for (int i = 0; i < 126; ++i)
    many += " --module cfg";
  write_text("syntax.toml", "loader = \"loader.efi\"\noutput = \"img.efi\"\n[[module]\nfile = \"kern\"\n");
  write_text("typo.toml", "loader = \"loader.efi\"\noutput = \"img.efi\"\n\n[[module]]\nflie = \"kern\"\n");
  write_text("missing.toml", "loader = \"loader.efi\"\noutput = \"img.efi\"\n[[module]]\nfile = \"nosuch\"\n");
  write_text("kind.toml", "loader = \"loader.efi\"\noutput = \"img.efi\"\n[[module]]\nfile = \"kern\"\nkind = \"kernal\"\n");
  write_text("attr.toml",
             "loader = \"loader.efi\"\noutput = \"img.efi\"\n[[module]]\nfile = \"kern\"\nattrs = { nodes = \"a-b\" }\n");
  // The doubled backslash passes TOML's own escape for a zero byte through to the manifest. In a
  // zero-terminated string the option behind it would be lost silently, so the tool must refuse
  // it.
  write_text("zero.toml", "loader = \"loader.efi\"\noutput = \"img.efi\"\n[[module]]\nkind = \"kernel\"\n"
                          "file = \"kern\"\ncmdline = \"-serial_esc\\u0000 -kmemsize=0x1000\"\n");
  write_text("self.toml", "loader = \"loader.efi\"\noutput = \"self.toml\"\n[[module]]\nkind = \"kernel\"\nfile = \"kern\"\n");
  write_text("nul.toml", "loader = \"loader.efi\"\noutput = \"img.efi\"\n[[module]]\nfile = \"kern\"\nname = \"a\\u0000b\"\n");
  // Keys of that many parts overflowed the TOML library's stack.
  std::string deep_key = "a", deep_header = "[a";
  // The first part "a" is already there, so the loops give keys of 31,001 and 50,001 parts. Both
  // are far over the limit of 32 parts that the tool checks.
  for (int i = 0; i < 31000; ++i)
    deep_key += ".a";
  for (int i = 0; i < 50000; ++i)
    deep_header += ".a";
  write_text("deep-key.toml", "loader = \"loader.efi\"\n# a.b.c.d\n" + deep_key + " = 1\n");
  write_text("deep-header.toml", "loader = \"loader.efi\"\n" + deep_header + "]\n");
  // The 2^20 filler characters alone are 1 MiB, and the comment sign, the space and the newline
  // take the file just past the limit.
  write_text("big.toml", "# " + std::string(1 << 20, 'x') + "\n");
  fs::create_symlink("loader.efi", dir + "/loader-link");
  kickstage::Bytes cut = pe_fixture::make_loader();
  // 0x3400 is 13312 and 0x3900 is 14592, the two numbers in the expected message.
  cut.resize(0x3400);  // the data section ends at 0x3900
  write("cut.efi", cut);
  kickstage::Bytes headers_only = pe_fixture::make_loader();
  // Declares 1 MiB of headers in a file of 14592 bytes. The section table stays as it was, so the
  // declared header size is what must be refused.
  pe_fixture::put(headers_only, pe_fixture::Opt_offset + 60, 4, 0x100000);  // SizeOfHeaders
  write("headers.efi", headers_only);
  // Opening a FIFO for reading waits until somebody opens it for writing, and nobody does here.
  // The tool has to look at the file type before a plain open could block.
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  fs::create_symlink("kern", dir + "/kern-link");
  // The running test itself serves as the foreign program, which relies on the test being built
  // for x86-64 and not for AArch64.
  write("x86", kickstage::read_file("/proc/self/exe"));
  // A packed image the loader stops on, and two more names of it.
  ASSERT_EQ(run("pack -l loader.efi -o nokernel.efi -c -mem=1G@0x80000000 --module cfg").status, 0);
  fs::create_hard_link(dir + "/nokernel.efi", dir + "/nokernel-hard.efi");
  fs::create_symlink("nokernel.efi", dir + "/nokernel-link.efi");
  write_text("notes.txt", "not a boot image\n");
  kickstage::Bytes cut63 = kickstage::read_file(dir + "/nokernel.efi");
  // One byte short of the 64 that a DOS header takes, so the length must be checked before any
  // field of it is read.
  cut63.resize(63);
  write("cut63.efi", cut63);
  // Far larger than any key or certificate; sparse, so reading it whole
  // would take the time and memory the limit saves.
  for (const char* name : {"huge.key", "huge.pem"}) {
    write(name, {});
    fs::resize_file(dir + "/" + name, uintmax_t(300) << 20);
  }
  // A key and a certificate that the machine must have installed. The cases with a huge key and a
  // huge intermediate certificate need them readable, because the tool has to get past the valid
  // files before it meets the oversized one.
  const std::string snakeoil = "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil";
  const std::string sign_head = "loader = \"loader.efi\"\noutput = \"img.efi\"\n";
  write_text("board.toml", "loader = \"loader.efi\"\nboard = \"foo\"\n");
  write_text("sign-empty.toml", sign_head + "sign = {}\n");
  write_text("sign-no-cert.toml", sign_head + "sign = { key = \"" + snakeoil + ".key\" }\n");
  write_text("sign-no-key.toml", sign_head + "sign = { cert = \"" + snakeoil + ".pem\" }\n");
  write_text("sign-twice.toml", sign_head + "sign = { key = \"" + snakeoil + ".key\", cert = \"" + snakeoil +
                                    ".pem\", pass_file = \"cfg\", pass_env = \"PASS\" }\n");
  write_text("sign-typo.toml", sign_head + "sign = { key = \"" + snakeoil + ".key\", crt = \"" + snakeoil + ".pem\" }\n");
  write_text("board-typo.toml", "loader = \"loader.efi\"\nbaord = \"virt\"\n");

  const std::string head = "pack -l loader.efi -o img.efi ";
  // Several entries name one file in two ways: by a symbolic link, by a hard link, or as
  // /proc/self/fd/3, which the shell opens on the loader with "3<loader.efi". Comparing path names
  // would miss these; the tool has to compare the files themselves. Where key and certificate are
  // both too large, the message names the certificate, so that one is checked first.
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
      {"129 modules", head + "--kernel kern --root-pager pager --root-task task" + many,
       "too many modules: 129 given, the loader takes at most 128"},
      {"a manifest syntax error", "pack -m syntax.toml", "syntax.toml:3: "},
      {"an unknown manifest key", "pack -m typo.toml", "typo.toml:5: unknown key 'flie' in [[module]]"},
      {"a missing manifest module", "pack -m missing.toml", "missing.toml:4: nosuch: cannot open"},
      {"an unknown kind", "pack -m kind.toml", "kind.toml:5: unknown module kind 'kernal'"},
      {"a bad manifest attribute", "pack -m attr.toml", "attr.toml:5: attribute 'nodes=a-b': invalid token 'a-b'"},
      {"a missing manifest", "pack -m none.toml", "none.toml: cannot open: No such file or directory (manifest)"},
      {"a bad SOURCE_DATE_EPOCH", head + "--kernel kern", "SOURCE_DATE_EPOCH 'soon' is not a number of seconds"},
      {"a text file as kernel", head + "--kernel cfg",
       "cfg: not a 64-bit AArch64 ELF executable (no ELF executable); a kernel must be one"},
      {"an x86-64 program as root task", head + "--kernel kern --root-task x86",
       "x86: not a 64-bit AArch64 ELF executable (wrong ELF architecture); a root-task must be one"},
      {"a loader cut inside a section", "pack -l cut.efi -o img.efi --kernel kern",
       "cut.efi: truncated file (13312 bytes): section '.data' needs 14592 bytes"},
      {"a loader cut inside its headers", "pack -l headers.efi -o img.efi --kernel kern",
       "headers.efi: truncated file (14592 bytes): its headers need 1048576 bytes"},
      {"a zero byte in a manifest command line", "pack -m zero.toml", "kern: module command line contains a zero byte"},
      {"a FIFO as loader", "pack -l fifo -o img.efi --kernel kern", "fifo: not a regular file"},
      {"a FIFO as module", head + "--kernel kern --module fifo", "fifo: not a regular file"},
      {"a FIFO as manifest", "pack -m fifo", "fifo: not a regular file (manifest)"},
      {"a FIFO to list", "list fifo", "fifo: not a regular file"},
      {"a FIFO to extract from", "extract fifo 0 -o img.out", "fifo: not a regular file"},
      {"a FIFO to boot", "sim fifo", "fifo: not a regular file"},
      {"nodes of 2^32", head + "--kernel kern --attr nodes=4294967296",
       "kern: attribute 'nodes=4294967296': node number '4294967296' is 2^32 or more"},
      {"a node range up to 2^64", head + "--kernel kern --attr nodes=1-18446744073709551616",
       "kern: attribute 'nodes=1-18446744073709551616': node number '18446744073709551616' is 2^32 or more"},
      {"an own_end past the module area", head + "--kernel kern --own-end 0x4001",
       "own_end 0x4001 lies beyond the start of the module area (0x4000)"},
      {"the loader as output", "pack -l loader.efi -o loader.efi --kernel kern",
       "output loader.efi is the input loader.efi; refusing to overwrite it"},
      {"the kernel as output", "pack -l loader.efi -o kern --kernel kern", "output kern is the input kern"},
      {"a link to the kernel as output", "pack -l loader.efi -o kern-link --kernel kern",
       "output kern-link is the input kern"},
      {"the manifest as its own output", "pack -m self.toml", "output self.toml is the input self.toml"},
      {"the loader as the FAT image", "esp loader.efi -o loader.efi", "output loader.efi is the input loader.efi"},
      {"a link to the loader as the FAT image", "esp loader.efi -o loader-link",
       "output loader-link is the input loader.efi"},
      {"the open loader as the FAT image", "esp loader.efi -o /proc/self/fd/3 3<loader.efi",
       "output /proc/self/fd/3 is the input loader.efi"},
      {"the image as serial log", "qemu loader.efi --serial-log loader.efi",
       "output loader.efi is the input loader.efi"},
      {"a link to the image as UART log", "qemu loader.efi --uart-log loader-link",
       "output loader-link is the input loader.efi"},
      {"both logs in one file", "qemu loader.efi --serial-log kern-link --uart-log kern",
       "outputs kern-link and kern are the same file"},
      {"the image as the device tree dump", "qemu --dump-dtb loader.efi --bios loader-link",
       "output loader.efi is the input loader-link"},
      {"the open image as extract output", "extract loader.efi 0 -o /proc/self/fd/3 3<loader.efi",
       "output /proc/self/fd/3 is the input loader.efi"},
      {"a link to the image as the sim map", "sim loader.efi --map loader-link",
       "output loader-link is the input loader.efi"},
      {"a zero byte in a manifest module name", "pack -m nul.toml", "kern: module name 'a\\x00b' must be one non-empty word"},
      {"a key of 31,001 parts", "pack -m deep-key.toml", "deep-key.toml:3: a key of more than 32 dotted parts"},
      {"a table header of 50,001 parts", "pack -m deep-header.toml",
       "deep-header.toml:2: a key of more than 32 dotted parts"},
      {"a manifest over 1 MiB", "pack -m big.toml", "big.toml: larger than 1 MiB (manifest)"},
      {"the image as the device tree dump of it", "qemu --dump-dtb nokernel.efi nokernel.efi",
       "output nokernel.efi is the input nokernel.efi; refusing to overwrite it\n"},
      {"a hard link to the image as the device tree dump", "qemu --dump-dtb nokernel-hard.efi nokernel.efi",
       "output nokernel-hard.efi is the input nokernel.efi; refusing to overwrite it\n"},
      {"a link to the image as the device tree dump", "qemu --dump-dtb nokernel-link.efi nokernel.efi",
       "output nokernel-link.efi is the input nokernel.efi; refusing to overwrite it\n"},
      {"a bare loader to boot", "qemu --timeout 5 loader.efi",
       "loader.efi: image info header not filled in: a bare loader, not a boot image\n"},
      {"a text file for the FAT image", "esp notes.txt -o img.esp", "notes.txt: not a usable PE image: no \"MZ\" header\n"},
      {"a 63-byte image for the FAT image", "esp cut63.efi -o img.esp",
       "cut63.efi: truncated file (63 bytes): its DOS header needs 64 bytes\n"},
      {"a cut loader for the FAT image", "esp cut.efi -o img.esp",
       "cut.efi: truncated file (13312 bytes): section '.data' needs 14592 bytes\n"},
      {"a bare loader for the FAT image", "esp loader.efi -o img.esp",
       "loader.efi: image info header not filled in: a bare loader, not a boot image\n"},
      {"an image without a kernel to list", "list nokernel.efi",
       "nokernel.efi: no kernel module; the loader stops with \"No kernel module available\"\n"},
      {"a huge certificate", "pack -l loader.efi -o img.efi --kernel kern --key huge.key --cert huge.pem",
       "huge.pem: larger than 1 MiB\n"},
      {"a huge key", "sign nokernel.efi -o img.efi --key huge.key --cert " + snakeoil + ".pem",
       "huge.key: larger than 1 MiB\n"},
      {"a huge intermediate certificate", "sign nokernel.efi -o img.efi --key " + snakeoil + ".key --cert " + snakeoil +
                                              ".pem --intermediate huge.pem",
       "huge.pem: larger than 1 MiB\n"},
      {"a huge db certificate to check against", "list nokernel.efi --db-cert huge.pem", "huge.pem: larger than 1 MiB\n"},
      {"a huge certificate for the firmware's db", "qemu --secure-boot --db-cert huge.pem --timeout 5 nokernel.efi",
       "huge.pem: larger than 1 MiB\n"},
      {"an unknown board in a manifest", "pack -m board.toml -o img.efi",
       "board.toml:2: board: no board 'foo' (there are " + kickstage::board_names() + ")\n"},
      {"an empty sign table", "pack -m sign-empty.toml",
       "sign-empty.toml:3: 'sign' names no key: sign = { key = \"...\", cert = \"...\" }\n"},
      {"a key without a certificate in a manifest", "pack -m sign-no-cert.toml",
       "sign-no-cert.toml:3: 'sign' has a 'key' but no 'cert': sign = { key = \"...\", cert = \"...\" }\n"},
      {"a certificate without a key in a manifest", "pack -m sign-no-key.toml",
       "sign-no-key.toml:3: 'sign' has no 'key': sign = { key = \"...\", cert = \"...\" }\n"},
      {"two passphrases in a manifest", "pack -m sign-twice.toml",
       "sign-twice.toml:3: 'sign' names the key's passphrase twice: 'pass_file' or 'pass_env'\n"},
      {"a mistyped sign key", "pack -m sign-typo.toml", "sign-typo.toml:3: unknown key 'crt' in sign; did you mean 'cert'?\n"},
      {"a mistyped manifest key", "pack -m board-typo.toml -o img.efi",
       "board-typo.toml:2: unknown key 'baord' in the manifest; did you mean 'board'?\n"},
  };
  // Copies of the inputs that some commands name as output, to compare with after the loop.
  kickstage::Bytes nokernel = kickstage::read_file(dir + "/nokernel.efi");
  kickstage::Bytes loader = kickstage::read_file(dir + "/loader.efi"), kern = kickstage::read_file(dir + "/kern");
  for (const Bad_case& c : cases) {
    // A hang would be a fault too: the time limit turns it into a failure.
    std::string env = c.what == std::string("a bad SOURCE_DATE_EPOCH") ? "SOURCE_DATE_EPOCH=soon" : "SOURCE_DATE_EPOCH=1";
    // The prefix stands before the tool's name in the shell line, so timeout starts the tool. When
    // the 20 seconds run out it exits with 124, which the check for status 1 catches.
    Tool_run r = run(c.args, env + " timeout 20");
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.err.find("kickstage: error: " + c.error), std::string::npos) << c.what << ": " << r.err;
    // Compared after each command, so that a leftover is reported for the case that made it and
    // not for a later one.
    EXPECT_EQ(strays(), std::vector<std::string>{}) << c.what;
  }
  // Inputs that were named as outputs are untouched.
  EXPECT_EQ(kickstage::read_file(dir + "/loader.efi"), loader);
  EXPECT_EQ(kickstage::read_file(dir + "/kern"), kern);
  // Writing by rename would have turned the link into a regular file, and comparing contents
  // through the name would not show that.
  EXPECT_TRUE(fs::is_symlink(dir + "/kern-link"));
  EXPECT_EQ(kickstage::read_file(dir + "/nokernel.efi"), nokernel);
  // Replacing one of the two names by a new file would lower the count to 1, even if the contents
  // were equal.
  EXPECT_EQ(fs::hard_link_count(dir + "/nokernel.efi"), 2u);
  EXPECT_TRUE(fs::is_symlink(dir + "/nokernel-link.efi"));
}

// 128 modules are taken, with a note that no device tree record is left.
TEST_F(Kickstage_tool, AtMost128Modules) {
  std::string many;
  // 125 and the three named modules make exactly 128, the highest number accepted.
  for (int i = 0; i < 125; ++i)
    many += " --module cfg";
  Tool_run r = run("pack -l loader.efi -o img.efi -c -mem=1G@0x80000000 --kernel kern --root-pager pager --root-task task" + many);
  EXPECT_EQ(r.status, 0) << r.err;
  // An exact comparison: the -mem= option is given so that the warning about missing RAM does not
  // appear as well.
  EXPECT_EQ(r.err, "kickstage: warning: 128 modules leave no record for a device tree\n");
  EXPECT_EQ(kickstage::read_image(kickstage::read_file(dir + "/img.efi"), "img.efi").modules.size(), 128u);
}

// Bad command lines exit 2 with the nearest valid word as a hint.
TEST_F(Kickstage_tool, UsageErrorsExit2WithAHint) {
  // Errors in the command line itself. Status 2 sets them apart from the status 1 of inputs that
  // cannot be used, and they are found before files are opened: "--name k" ahead of a module is
  // reported although the loader nosuch.efi does not exist.
  const struct {
    const char* args;
    const char* err;
  } cases[] = {
      {"pakc", "Did you mean 'kickstage pack'? See 'kickstage --help'.\n"},
      {"lsit img.efi", "Did you mean 'kickstage list'?"},
      {"", "kickstage: error: A subcommand is required\nRun 'kickstage --help' for the subcommands.\n"},
      {"bogus", "kickstage: error: unknown subcommand 'bogus'\nSubcommands: pack, sign, list, extract, set-cmdline, sim, qemu, esp; "
                "see 'kickstage --help'.\n"},
      {"pakc -o img.efi", "kickstage: error: unknown subcommand 'pakc'\nDid you mean 'kickstage pack'?"},
      {"pack -l loader.efi -o img.efi --cmdline x --kernel kern",
       "kickstage: error: --cmdline 'x' must follow a module (--kernel, --root-pager, --root-task, --module)\n"},
      {"pack -l loader.efi -o img.efi --attr reloc=y --kernel kern", "kickstage: error: --attr 'reloc=y' must follow"},
      {"pack --name k -l nosuch.efi --kernel kern", "kickstage: error: --name 'k' must follow"},
      {"pack -l loader.efi -o img.efi --kernel kern --own-end zz",
       "kickstage: error: --own-end 'zz' is not a nonzero number\nSee 'kickstage pack --help'.\n"},
      {"sim img.efi --at 0x123", "kickstage: error: --at: '0x123' is not page aligned (4 KiB)\n"},
      {"sim img.efi --keys '\\x'", "kickstage: error: --keys: '\\x': \\x needs hexadecimal digits\n"},
      {"pack -l loader.efi --kernal kern", "Did you mean '--kernel'? See 'kickstage pack --help'.\n"},
      {"pack --root-paper pager", "Did you mean '--root-pager'?"},
      {"list --jsn img.efi", "Did you mean '--json'? See 'kickstage list --help'.\n"},
      {"list", "kickstage: error: IMAGE is required\nSee 'kickstage list --help'.\n"},
      {"sim img.efi --memroy 1G@0x80000000", "Did you mean '--memory'? See 'kickstage sim --help'.\n"},
      {"sim img.efi --memory 0x80000000:1G",
       "kickstage: error: --memory: '0x80000000:1G' is not SIZE@BASE (e.g. 2G@0x80000000)\n"},
      {"sim img.efi --el 3", "kickstage: error: --el 3: the loader runs at EL1 or EL2\n"},
      {"sim img.efi --at zz", "kickstage: error: --at: 'zz' is not a number\n"},
      {"extract img.efi", "kickstage: error: MODULE is required\n"},
      {"pack --frobnicate", "'--frobnicate' is no option of 'kickstage pack'; see 'kickstage pack --help'.\n"},
  };
  // Makes a valid img.efi, so that the commands naming it can fail for their options alone.
  ASSERT_EQ(run(Basic).status, 0);
  for (const auto& c : cases) {
    Tool_run r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args << ": " << r.err;
    // rfind with position 0 tests for a prefix: the message must begin with the error and not
    // follow other output.
    EXPECT_EQ(r.err.rfind("kickstage: error: ", 0), 0u) << c.args << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << ": " << r.err;
  }
}

// Basic, writing to output instead.
std::string basic_to(const std::string& output) {
  // If Basic no longer contained "-o img.efi", find would return npos and replace would throw, so
  // the test stops instead of writing to the wrong file.
  std::string b = Basic;
  return b.replace(b.find("-o img.efi"), 10, "-o " + output);
}

// Outputs that are no plain files: written through, as cp would.
TEST_F(Kickstage_tool, OutputsThroughLinksAndDevices) {
  // Keeps the packed bytes as the reference and removes the file, so the outputs that follow
  // cannot be mistaken for it.
  ASSERT_EQ(run(Basic).status, 0);
  std::string image = slurp(dir + "/img.efi");
  fs::remove(dir + "/img.efi");

  // A link to a file: the file gets the image, the link stays a link.
  write("target-img.efi", {});
  fs::create_symlink("target-img.efi", dir + "/link-img.efi");
  // Renaming a temporary file over the given name would replace the link itself. The tool has to
  // follow the link and replace what it points to.
  ASSERT_EQ(run(basic_to("link-img.efi")).status, 0);
  EXPECT_TRUE(fs::is_symlink(dir + "/link-img.efi"));
  EXPECT_EQ(slurp(dir + "/target-img.efi"), image);
  // A dangling link: the file it names is made.
  fs::create_symlink("made-img.efi", dir + "/dangling-img.efi");
  ASSERT_EQ(run(basic_to("dangling-img.efi")).status, 0);
  EXPECT_TRUE(fs::is_symlink(dir + "/dangling-img.efi"));
  EXPECT_EQ(slurp(dir + "/made-img.efi"), image);

  // A character device stays one.
  Tool_run null = run(basic_to("/dev/null"));
  EXPECT_EQ(null.status, 0) << null.err;
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  // A link to standard output: the image goes there, the summary to stderr.
  fs::create_symlink("/dev/stdout", dir + "/stdout-img.efi");
  // Standard output must hold the image and nothing else, as one line of summary in it would spoil
  // the file. Hence the exact comparison, and the search for the summary in the error stream.
  Tool_run out = run(basic_to("stdout-img.efi"));
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, image);
  EXPECT_NE(out.err.find("stdout-img.efi: 4 module(s)"), std::string::npos) << out.err;
  EXPECT_TRUE(fs::is_symlink(dir + "/stdout-img.efi"));
  // And through a pipe.
  Tool_run pipe = run(basic_to("/dev/stdout") + " 2>/dev/null | cat");
  EXPECT_EQ(pipe.status, 0);
  EXPECT_EQ(pipe.out, image);
}

// An output is replaced as cp would write it, or refused where cp refuses.
TEST_F(Kickstage_tool, OutputsFollowCp) {
  ASSERT_EQ(run(Basic).status, 0);
  std::string image = slurp(dir + "/img.efi");
  write_text("old-img.efi", "old");

  // A loop of links is refused and stays.
  fs::create_symlink("loop-img.efi", dir + "/loop-img.efi");
  Tool_run loop = run(basic_to("loop-img.efi"));
  EXPECT_EQ(loop.status, 1);
  EXPECT_EQ(loop.err, "kickstage: error: loop-img.efi: cannot create: Too many levels of symbolic links\n");
  EXPECT_TRUE(fs::is_symlink(dir + "/loop-img.efi"));
  fs::remove(dir + "/loop-img.efi");

  // A write-protected file is refused, also for root (cp would write into
  // it as root, where the rename would replace it without a word).
  write_text("ro-img.efi", "old");
  // Root may write to a file of mode 0444, and a rename needs permission for the directory alone.
  // The refusal must therefore come from a look at the file's mode.
  ASSERT_EQ(chmod((dir + "/ro-img.efi").c_str(), 0444), 0);
  Tool_run ro = run(basic_to("ro-img.efi"));
  EXPECT_EQ(ro.status, 1);
  EXPECT_EQ(ro.err, "kickstage: error: ro-img.efi: cannot write: Permission denied\n");
  EXPECT_EQ(slurp(dir + "/ro-img.efi"), "old");
  fs::remove(dir + "/ro-img.efi");

  // A hard link keeps the old contents, and the tool says so.
  ASSERT_EQ(link((dir + "/old-img.efi").c_str(), (dir + "/linked-img.efi").c_str()), 0);
  Tool_run linked = run(basic_to("linked-img.efi"));
  EXPECT_EQ(linked.status, 0) << linked.err;
  EXPECT_EQ(linked.err, "kickstage: warning: linked-img.efi: written as a new file; its 1 other hard link(s) keep "
                        "the old contents\n");
  EXPECT_EQ(slurp(dir + "/linked-img.efi"), image);
  EXPECT_EQ(slurp(dir + "/old-img.efi"), "old");
  fs::remove(dir + "/linked-img.efi");

  // Owner and group stay, where the tool may give them.
  struct stat st;
  ASSERT_EQ(stat((dir + "/old-img.efi").c_str(), &st), 0);
  // Root gives the file away to other ids, so that a new file made with the ids of the tool would
  // be noticed. An ordinary user may not do that, and the chown then sets the ids the file already
  // has.
  uid_t uid = geteuid() == 0 ? 1234 : st.st_uid;
  gid_t gid = geteuid() == 0 ? 5678 : st.st_gid;
  ASSERT_EQ(chown((dir + "/old-img.efi").c_str(), uid, gid), 0);
  Tool_run owned = run(basic_to("old-img.efi"));
  EXPECT_EQ(owned.status, 0) << owned.err;
  // Empty, as old-img.efi has a single name again since linked-img.efi became a file of its own.
  EXPECT_EQ(owned.err, "");
  ASSERT_EQ(stat((dir + "/old-img.efi").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_EQ(slurp(dir + "/old-img.efi"), image);
}

// A file written in place (open in the process, /proc/self/fd/N) keeps
// its bytes until the output is complete, and then ends where it ends.
TEST_F(Kickstage_tool, OutputsInPlaceAreWrittenWhenComplete) {
  // The old text is longer than the new on purpose: if the file were not cut to the new length,
  // the tail of the old text would remain.
  write_text("in-place", "the old contents, longer than the new");
  // /proc/self means the process that looks it up, so this descriptor can be reached under that
  // name from within the test itself. That is why the output class is used directly and not
  // through a run of the tool.
  int fd = open((dir + "/in-place").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  {
    // Written to but not committed: the new bytes must not show in the file before or after the
    // object goes out of scope, so a failed packing leaves the old file whole.
    kickstage::Atomic_output failed(path, 3);
    failed.write_at(0, reinterpret_cast<const uint8_t*>("new"), 3);
    EXPECT_EQ(slurp(dir + "/in-place"), "the old contents, longer than the new");
  }  // not committed, as when packing fails
  EXPECT_EQ(slurp(dir + "/in-place"), "the old contents, longer than the new");
  kickstage::Atomic_output done(path, 3);
  done.write_at(0, reinterpret_cast<const uint8_t*>("new"), 3);
  // Commit is the step that changes the file: it puts the three bytes in place and ends the file
  // behind them.
  done.commit();
  EXPECT_EQ(slurp(dir + "/in-place"), "new");
  close(fd);
}

// New files follow the umask; an existing file keeps its mode.
TEST_F(Kickstage_tool, OutputModes) {
  // New files start from mode 0666 and lose the bits of the umask: 0666 without 027 is 0640. The
  // prefix is shell text, so the umask applies to this one run.
  ASSERT_EQ(run(Basic, "umask 027; SOURCE_DATE_EPOCH=1").status, 0);
  struct stat st;
  ASSERT_EQ(stat((dir + "/img.efi").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The file exists now with mode 0600. A umask of 0 would give a new file 0666, so finding 0600
  // afterwards shows that the mode was carried over.
  ASSERT_EQ(chmod((dir + "/img.efi").c_str(), 0600), 0);
  ASSERT_EQ(run(Basic, "umask 0; SOURCE_DATE_EPOCH=1").status, 0);
  ASSERT_EQ(stat((dir + "/img.efi").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The same rule for "extract": 0666 without 077 is 0600.
  ASSERT_EQ(run("extract img.efi kern -o kern-img.out", "umask 077;").status, 0);
  ASSERT_EQ(stat((dir + "/kern-img.out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A signal while packing leaves no temporary file behind.
TEST_F(Kickstage_tool, SignalsLeaveNoTemporaryFile) {
  // A large sparse module keeps the tool busy long enough to be stopped.
  write("big", {});
  // 3 GiB stays below the 4 GiB limit for a module, so the tool accepts it, and being sparse it
  // takes hardly any disk space.
  ASSERT_EQ(truncate((dir + "/big").c_str(), 3ll << 30), 0);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // The test forks by itself because it needs the process id to send a signal while the tool is
    // still at work.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0)
        _exit(99);
      // Signals that are ignored stay ignored across exec, for example when the tests are started
      // with nohup. Restoring the default makes the tool start as it would in a terminal.
      signal(SIGINT, SIG_DFL);
      signal(SIGHUP, SIG_DFL);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(KICKSTAGE_TOOL, "kickstage", "pack", "-l", "loader.efi", "-o", "img.efi", "-c", "-mem=4G@0x80000000",
            "--kernel", "kern", "--module", "big", static_cast<char*>(nullptr));
      // Reached when exec fails. _exit leaves without running the exit handlers of the test
      // process that the child was copied from.
      _exit(98);
    }
    bool started = false;
    // Waits until the temporary file is there, looking up to 2000 times at intervals of 2 ms, so
    // for at least 4 seconds. A signal sent earlier would meet a tool with nothing to clean up,
    // and the test would prove nothing.
    for (int i = 0; i < 2000 && !started; ++i) {
      for (const std::string& n : strays())
        started |= n.find(".tmp") != std::string::npos;
      if (!started)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(started) << "no temporary file seen";
    kill(pid, sig);
    int status;
    waitpid(pid, &status, 0);
    // The tool must really die of the signal and not exit with a status of its own, so that a
    // calling shell sees the interruption.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig;
    EXPECT_EQ(strays(), std::vector<std::string>{}) << sig;
    fs::remove(dir + "/img.efi");
  }
}

// Sizes are checked before anything is read: a 5 GiB sparse module is
// refused at once, from the command line and from a manifest.
TEST_F(Kickstage_tool, HugeModulesAreRefusedBeforeReading) {
  write("huge", {});
  // 5 GiB does not fit into the size field of a module entry, which is 4 bytes wide. The greatest
  // size it can hold is 4 GiB - 1.
  ASSERT_EQ(truncate((dir + "/huge").c_str(), 5ll << 30), 0);
  write_text("huge.toml", "loader = \"loader.efi\"\noutput = \"img.efi\"\n[[module]]\nfile = \"huge\"\n");
  for (const char* args : {"pack -l loader.efi -o img.efi --kernel kern -M huge", "pack -m huge.toml --kernel kern"}) {
    Tool_run r = run(args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_NE(r.err.find("huge: module larger than 4 GiB - 1"), std::string::npos) << r.err;
    EXPECT_EQ(strays(), std::vector<std::string>{});
  }
}

// What the loader will make of the image, told before it goes to the board.
TEST_F(Kickstage_tool, WarningsAboutWhatCannotBoot) {
  // Each command here packs successfully with status 0; what the loader would trip over is told as
  // a warning. The -mem= values are chosen so that the case reaches the warning it is about.
  const std::string head = "pack -l loader.efi -o img.efi --kernel kern --root-pager pager --root-task task ";
  const struct {
    const char* what;
    std::string args;
    std::string err;
  } cases[] = {
      {"the default command line", head,
       "kickstage: warning: no usable \"-mem=\" in the loader command line: started by UEFI firmware (no device tree) "
       "the loader stops with \"This platform needs a device tree, please provide one.\"\n"},
      {"a malformed -mem=", head + "-c '-mem=0x3c000000:0x80200000 -mem=1G@0x80000000'",
       "kickstage: warning: loader command line: the loader ignores \"-mem=0x3c000000:0x80200000\" as malformed "
       "(want -mem=SIZE@START, e.g. -mem=1G@0x80000000)\n"},
      {"a kernel outside RAM", head + "-c '-mem=16M@0x80a00000'",
       "kickstage: warning: kernel kern: segment [0x80400000, 0x80401387] 5000 bytes lies outside the RAM of the loader "
       "command line and cannot be moved: the loader will stop\n"},
      {"modules without room", head + "-c '-mem=0x1001000@0x80300000'",
       "kickstage: warning: the modules (24 KiB on whole pages) do not fit into the RAM of the loader command line "
       "behind the module address 0x81300000: the loader will stop\n"},
      {"reloc=n", head + "--attr reloc=n -c -mem=1G@0x80000000",
       "kickstage: warning: task: 'reloc=n' means yes: the loader treats any non-empty value as yes; leave the "
       "attribute out for no\n"},
      {"an attribute the loader does not read", head + "--attr colour=blue -c -mem=1G@0x80000000",
       "kickstage: warning: task: attribute 'colour' is only stored; the loader reads 'nodes' and 'reloc'\n"},
  };
  for (const auto& c : cases) {
    Tool_run r = run(c.args);
    EXPECT_EQ(r.status, 0) << c.what << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
  }
  // Nothing to warn about: nothing on stderr; the task may move, so it
  // needs no RAM at its link address.
  Tool_run quiet = run(head + "-c '-mem=6M@0x80400000 -mem=9M@0x80a00000 -mem=64M@0x81300000'");
  EXPECT_EQ(quiet.err, "");
  // The options the loader will act on, as it reads them.
  Tool_run o = run(head + "-c 'kickstage -wait -noserial -presetmem=0x1ab -maxmem=512 -modaddr=0x100000 -mem=1G@2G'");
  EXPECT_NE(o.out.find("  RAM:            [0x80000000, 0xbfffffff] 1 GiB\n"
                       "  size limit:     512 MiB\n"
                       "  RAM in effect:  [0x80000000, 0x9fffffff] 512 MiB\n"
                       "  module address: 0x80300000\n"
                       "  options:        -noserial -wait -presetmem=0xab\n"), std::string::npos) << o.out;
  // --no-elf-check lets a test pack anything.
  Tool_run any = run("pack -l loader.efi -o img.efi --kernel cfg --no-elf-check -c -mem=1G@0x80000000");
  EXPECT_EQ(any.status, 0) << any.err;
}

TEST_F(Kickstage_tool, ExtractWritesOneModuleBack) {
  ASSERT_EQ(run(Basic).status, 0);
  // The name is the one given with --name, not that of the packed file. A number selects by
  // position instead, as the next command does.
  Tool_run by_name = run("extract img.efi config.txt -o cfg.out");
  EXPECT_EQ(by_name.status, 0) << by_name.err;
  EXPECT_EQ(slurp(dir + "/cfg.out"), slurp(dir + "/cfg"));
  Tool_run by_index = run("extract img.efi 2 -o task.out");
  EXPECT_EQ(by_index.status, 0) << by_index.err;
  EXPECT_EQ(slurp(dir + "/task.out"), slurp(dir + "/task"));

  Tool_run none = run("extract img.efi nosuch -o x.out");
  EXPECT_EQ(none.status, 1);
  // The message lists what the image holds, with the index and name that would have been accepted.
  EXPECT_EQ(none.err, "kickstage: error: img.efi: no module 'nosuch' (the image holds: 0 kern, 1 pager, 2 task, "
                      "3 config.txt)\n");
  Tool_run self = run("extract img.efi 0 -o img.efi");
  EXPECT_EQ(self.status, 1);
  EXPECT_NE(self.err.find("output img.efi is the input img.efi"), std::string::npos);

  kickstage::Bytes f = kickstage::read_file(dir + "/img.efi");
  f[0x7100] ^= 1;  // inside the root pager's data
  write("img.efi", f);
  // The digest is checked before the output is made, so the damaged module leaves no pager.out
  // behind, not even an empty one.
  Tool_run bad = run("extract img.efi pager -o pager.out");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "kickstage: error: img.efi: module 1 'pager' does not match its stored digest; nothing written\n");
  EXPECT_FALSE(exists("pager.out"));
}

// "list" and "extract" judge the module information with the loader's own
// check: what the loader stops on as damaged they refuse with its message,
// readable bytes without "ATTR" are no attributes, a module of size 0 gets
// the format's message, and compressed data are checked against the
// compressed digest. The image attribute block, which the loader never
// reads, may be damaged: the modules are shown and the damage is told.
TEST_F(Kickstage_tool, ListAndExtractJudgeTheImageAsTheLoaderDoes) {
  // Starts from a valid image and damages one field at a time in a copy. The table holds what both
  // commands must refuse; the steps behind it cover damage that is tolerated, and data marked as
  // compressed.
  ASSERT_EQ(run(Basic).status, 0);
  const kickstage::Bytes good = kickstage::read_file(dir + "/img.efi");
  const kickstage::Image_contents c = kickstage::read_image(good, "img.efi");
  const uint64_t hdr = c.modinfo_offset;
  // File position of module i's entry. The entries follow the module information header without a
  // gap, and the string and attribute offsets stored in an entry count from the start of that
  // entry, not of the file.
  auto entry = [&](unsigned i) { return hdr + sizeof(Modinfo_header) + i * sizeof(Modinfo_entry); };
  auto at = [&](unsigned i, size_t field) { return entry(i) + field; };
  char misaligned[160];
  // This message contains a position that is known at run time only. The header really stands at
  // 0x4150, so moving it by 4 gives 0x4154, a multiple of 4 but not of 8.
  snprintf(misaligned, sizeof misaligned,
           "kickstage: error: img.efi: Boot image damaged: module info header: modinfo_offset puts it at 0x%llx, "
           "not on an 8-byte boundary\n", (unsigned long long)(hdr + 4));
  const struct {
    const char* what;
    std::function<void(kickstage::Bytes&)> change;
    std::string err;  // the error in full, or a part of it after "..."
  } refused[] = {
      {"attrs_offset far outside", [&](kickstage::Bytes& f) { pe_fixture::put(f, at(0, offsetof(Modinfo_entry, attrs_offset)), 8, 0xff00000000); },
       "kickstage: error: img.efi: Boot image damaged: module 0 'kern': attrs_offset 0xff00000000 points outside "
       "the module information\n"},
      {"data over the module information", [&](kickstage::Bytes& f) { pe_fixture::put(f, at(1, offsetof(Modinfo_entry, data_offset)), 8, 0x60); },
        "kickstage: error: img.efi: Boot image damaged: module 1 'pager': data_offset 0x60 and size 0x1d0 put the "
       "data over the module information [0x4150, 0x44ab)\n"},
      {"cmdline_offset into the entries", [&](kickstage::Bytes& f) { pe_fixture::put(f, at(2, offsetof(Modinfo_entry, cmdline_offset)), 8, 8); },
       "kickstage: error: img.efi: Boot image damaged: module 2 'task': cmdline_offset 0x8 points outside the "
       "module information\n"},
      {"md5_compressed_offset outside", [&](kickstage::Bytes& f) { pe_fixture::put(f, at(3, offsetof(Modinfo_entry, md5_compressed_offset)), 8, 1ull << 40); },
       "...module 3 'config.txt': md5_compressed_offset 0x10000000000 points outside the module information\n"},
      {"name_offset outside", [&](kickstage::Bytes& f) { pe_fixture::put(f, at(3, offsetof(Modinfo_entry, name_offset)), 8, 1ull << 40); },
       "...module 3: name_offset 0x10000000000 points outside the module information\n"},
      {"a module of size 0 with its data outside",
       [&](kickstage::Bytes& f) {
         // Two faults in one entry: the size must be judged before the data offset, or the message
         // would speak of data outside the image.
         pe_fixture::put(f, at(3, offsetof(Modinfo_entry, size)), 4, 0);
         pe_fixture::put(f, at(3, offsetof(Modinfo_entry, data_offset)), 8, 1ull << 40);
       },
       "kickstage: error: img.efi: Module 3 'config.txt' empty, modules must not have zero size.\n"},
      {"misaligned modinfo_offset",
       [&](kickstage::Bytes& f) { pe_fixture::put(f, c.info_offset + offsetof(Image_info_header, modinfo_offset), 8, hdr + 4); },
       misaligned},
  };
  for (const auto& r : refused) {
    // A fresh copy for each case, so that the damage does not add up.
    kickstage::Bytes f = good;
    r.change(f);
    write("bad.img", f);
    for (const char* cmd : {"list bad.img", "extract bad.img 0 -o k.out"}) {
      Tool_run t = run(cmd);
      EXPECT_EQ(t.status, 1) << r.what << ": " << cmd;
      std::string err = t.err;
      // The expected messages are written with the name img.efi. Both names have seven characters,
      // and the replacement does not contain the searched name, so the loop ends.
      for (size_t p; (p = err.find("bad.img")) != std::string::npos;)
        err.replace(p, 7, "img.efi");
      if (r.err.rfind("...", 0) == 0)
        EXPECT_NE(err.find(r.err.substr(3)), std::string::npos) << r.what << ": " << err;
      else
        EXPECT_EQ(err, r.err) << r.what;
      EXPECT_FALSE(exists("k.out")) << r.what;
    }
  }

  // attrs_offset into the entry itself: no attributes, as for the loader.
  kickstage::Bytes f = good;
  // The offset points into the entry, where the bytes are readable but do not spell "ATTR". This
  // is no error, and the module counts as one without attributes, while those of config.txt are
  // still shown.
  pe_fixture::put(f, at(2, offsetof(Modinfo_entry, attrs_offset)), 8, 0x20);
  write("none.img", f);
  Tool_run none = run("list none.img");
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out.find("reloc=\"y\""), std::string::npos) << none.out;
  EXPECT_NE(none.out.find("nodes=\"0:2-3\""), std::string::npos) << none.out;

  // The image attribute block damaged: the modules are listed and extracted.
  f = good;
  // Points the image attribute block at the module information header, so the bytes found there do
  // not start with "ATTR".
  pe_fixture::put(f, c.info_offset + offsetof(Image_info_header, image_attrs_offset), 8, hdr);
  write("attrs.img", f);
  Tool_run attrs = run("list attrs.img");
  EXPECT_EQ(attrs.status, 0) << attrs.err;
  EXPECT_NE(attrs.out.find("  [3] other      config.txt, 6 bytes, digest ok\n"), std::string::npos) << attrs.out;
  EXPECT_NE(attrs.out.find("Image attribute block damaged (image attribute block: no attribute block (\"ATTR\") "
                           "where expected); the loader does not read it\n"),
            std::string::npos)
      << attrs.out;
  Tool_run json = run("list --json attrs.img");
  EXPECT_EQ(nlohmann::json::parse(json.out)["image_attributes_damage"],
            "image attribute block: no attribute block (\"ATTR\") where expected");
  EXPECT_EQ(run("extract attrs.img config.txt -o cfg.out").status, 0);
  EXPECT_EQ(slurp(dir + "/cfg.out"), slurp(dir + "/cfg"));

  // Stored compressed: the stored bytes' digest is the compressed one.
  f = good;
  // An uncompressed size of 600 beside 6 stored bytes marks the module as compressed, and the
  // stored bytes are then held against the compressed digest. That one does not fit yet, so the
  // first listing must report a mismatch.
  pe_fixture::put(f, at(3, offsetof(Modinfo_entry, size_uncompressed)), 4, 600);
  write("packed.img", f);
  Tool_run mismatch = run("list packed.img");  // the compressed digest is that of no data
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_NE(mismatch.out.find("config.txt, 6 bytes, digest MISMATCH"), std::string::npos) << mismatch.out;
  const std::string digest = md5_of("cfg");
  // Both digests are found through the offsets in the entry, counted from the entry's start. They
  // are stored as text in hexadecimal, the form md5_of returns.
  uint64_t compressed = at(3, 0) + pe_fixture::get(f, at(3, offsetof(Modinfo_entry, md5_compressed_offset)), 8);
  uint64_t uncompressed = at(3, 0) + pe_fixture::get(f, at(3, offsetof(Modinfo_entry, md5_offset)), 8);
  memcpy(&f[compressed], digest.data(), digest.size());
  // With the uncompressed digest overwritten, "digest ok" can come from the compressed one alone.
  memset(&f[uncompressed], '0', digest.size());
  write("packed.img", f);
  Tool_run ok = run("list packed.img");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("config.txt, 6 bytes, digest ok"), std::string::npos) << ok.out;
  EXPECT_EQ(run("extract packed.img 3 -o cfg3.out").status, 0);
}

// The loader never compares the magic of its image info header: with a few
// of its bytes damaged, "list" still finds the header in the loader's part.
TEST_F(Kickstage_tool, ListFindsTheHeaderBehindADamagedMagic) {
  kickstage::Bytes l = pe_fixture::make_loader();
  // Fixes the end of the loader's part with an empty relocation table at 0x3900, behind the image
  // info header at 0x3040.
  pe_fixture::put_dynamic_table(l, 0x1100, 0x3900, 0);  // the loader's part ends at 0x3900
  write("loader.efi", l);
  ASSERT_EQ(run(Basic).status, 0);
  kickstage::Bytes f = kickstage::read_file(dir + "/img.efi");
  uint32_t info = pe_fixture::info_offset();
  // Damages 5 of the 32 bytes of the magic, the first one and four from the ninth on. What remains
  // must be enough to recognise the header.
  f[info] = 'X';
  memset(&f[info + 8], '#', 4);
  write("img.efi", f);
  Tool_run l1 = run("list img.efi");
  EXPECT_EQ(l1.status, 0) << l1.err;
  EXPECT_NE(l1.out.find("  [3] other      config.txt, 6 bytes, digest ok\n"), std::string::npos) << l1.out;
  // With the whole magic gone there is nothing left to recognise, and the search must fail with a
  // message and not settle on some other place.
  memset(&f[info], 0, 32);  // nothing left of it
  write("img.efi", f);
  Tool_run l2 = run("list img.efi");
  EXPECT_EQ(l2.status, 1);
  EXPECT_NE(l2.err.find("no image info header"), std::string::npos) << l2.err;
}

// A kernel, root pager or root task whose entry point lies outside its load
// segments would be started there: pack refuses it, list says the loader
// stops on it.
TEST_F(Kickstage_tool, EntryPointOutsideTheLoadSegments) {
  elf_test::Builder b;
  // The segment covers 0x80400000 to 0x80401387, so an entry point of 0x80500000 lies well behind
  // it.
  b.entry = 0x80500000;
  b.load(0x80400000, 5000, bytes(5000, 1));
  write("far", b.build());
  Tool_run p = run("pack -l loader.efi -o img.efi -c -mem=1G@0x80000000 --kernel far");
  EXPECT_EQ(p.status, 1);
  EXPECT_NE(p.err.find("far: not a 64-bit AArch64 ELF executable (its entry point 0x80500000 lies outside its load "
                       "segments)"), std::string::npos) << p.err;
  // The check has to be switched off to get such an image at all. "list" then judges the program
  // again on its own.
  ASSERT_EQ(run("pack -l loader.efi -o img.efi -c -mem=1G@0x80000000 --kernel far --no-elf-check").status, 0);
  Tool_run l = run("list img.efi");
  EXPECT_NE(l.out.find("      program:      the loader stops on it: its entry point 0x80500000 lies outside its "
                       "load segments\n"), std::string::npos) << l.out;
}

// The image info header is searched for in the loader only, not in the
// modules' data: a module that is itself a loader (its header magic inside)
// is listed and extracted like any other.
TEST_F(Kickstage_tool, ModuleDataAreNotSearchedForTheHeader) {
  // The module now carries the same header magic as the loader in front of it, so the image holds
  // it twice. Taking the one in the module data would give a header that is not filled in.
  write("cfg", kickstage::read_file(dir + "/loader.efi"));
  ASSERT_EQ(run(Basic).status, 0);
  Tool_run l = run("list img.efi");
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_NE(l.out.find("  [3] other      config.txt, "), std::string::npos) << l.out;
  Tool_run x = run("extract img.efi config.txt -o cfg.out");
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(slurp(dir + "/cfg.out"), slurp(dir + "/loader.efi"));
}

// Offsets near 2^64 in a module entry neither wrap around nor reach past
// the file: the reader refuses them as the loader does, and an attrs_offset
// that wraps round to readable bytes without "ATTR" means no attributes.
TEST_F(Kickstage_tool, OffsetsNearTheTopOfTheAddressSpace) {
  ASSERT_EQ(run(Basic).status, 0);
  kickstage::Bytes good = kickstage::read_file(dir + "/img.efi");
  kickstage::Image_contents c = kickstage::read_image(good, "img.efi");
  // The entry of module 0, directly behind the module information header. Its offsets count from
  // here, so a value near 2^64 acts like a negative number once it is added.
  uint64_t entry0 = c.modinfo_offset + sizeof(Modinfo_header);
  for (size_t field : {offsetof(Modinfo_entry, attrs_offset), offsetof(Modinfo_entry, name_offset),
                       offsetof(Modinfo_entry, cmdline_offset), offsetof(Modinfo_entry, md5_offset),
                       offsetof(Modinfo_entry, data_offset)})
    for (uint64_t value : {~0ull, ~0ull - 2, ~0ull - entry0 + 8, 1ull << 63}) {
      kickstage::Bytes f = good;
      pe_fixture::put(f, entry0 + field, 8, value);
      // The two exceptions are attrs_offset with ~0 and ~0 - 2: added to entry0 they wrap to 1 and
      // 3 bytes before the entry, which is readable and not "ATTR", so the module has no
      // attributes. ~0 - entry0 + 8 wraps to file position 7, outside the module information, and
      // 2^63 lies far behind the file; both are refused, as are all four values in the other
      // fields.
      if (field != offsetof(Modinfo_entry, attrs_offset) || value == ~0ull - entry0 + 8 || value == 1ull << 63) {
        EXPECT_THROW(kickstage::read_image(f, "img.efi"), kickstage::Tool_error) << field << " " << value;
        continue;
      }
      EXPECT_FALSE(kickstage::read_image(f, "img.efi").modules[0].has_attrs) << value;
    }
  kickstage::Bytes f = good;
  // Here the position of the header itself is near 2^64. Adding the header's size would wrap round
  // to a small number, so a bounds check on the sum alone would let it pass.
  pe_fixture::put(f, c.info_offset + offsetof(Image_info_header, modinfo_offset), 8, ~0ull - 8);
  EXPECT_THROW(kickstage::read_image(f, "img.efi"), kickstage::Tool_error);
}

// "esp --shell" writes no boot file, so that edk2 falls back to its UEFI
// Shell: the image as EFI/kickstage/kickstage.efi and a startup.nsh that
// starts it; "qemu" boots such a partition as it is and refuses --shell
// where it has no meaning.
TEST_F(Kickstage_tool, EspForAStartFromTheUefiShell) {
  ASSERT_EQ(run(Basic).status, 0);
  Tool_run e = run("esp img.efi -o shell-esp.img --shell");
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(e.out, "shell-esp.img: FAT image of 16777216 bytes with img.efi as "
                   "EFI/kickstage/kickstage.efi, started by startup.nsh\n");
  // Runs an mtools command in the test directory and collects its output, byte for byte, as a file
  // copied out may be binary. MTOOLSRC keeps the user's own configuration out. The result is the
  // raw status from pclose, where 0 means success, or -1 if the command could not be started.
  auto mtools = [&](const std::string& args, std::string* out) {
    std::string cmd = "cd '" + dir + "' && MTOOLSRC=/dev/null MTOOLS_SKIP_CHECK=1 " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    out->clear();
    for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;)
      out->append(buf, n);
    return p ? pclose(p) : -1;
  };
  std::string text;
  EXPECT_EQ(mtools("mtype -i shell-esp.img ::/startup.nsh", &text), 0);
  // The lines end in CR and LF. The script first changes to the file system fs0: and then names
  // the program by its path from the root, with backslashes as the UEFI Shell expects.
  EXPECT_EQ(text, "fs0:\r\n\\EFI\\kickstage\\kickstage.efi\r\n");
  EXPECT_EQ(mtools("mtype -i shell-esp.img ::/EFI/kickstage/kickstage.efi", &text), 0);
  EXPECT_EQ(text, slurp(dir + "/img.efi"));
  // The command must fail: with a BOOTAA64.EFI in this place the firmware would start that file
  // and not get to its shell.
  EXPECT_NE(mtools("mtype -i shell-esp.img ::/EFI/BOOT/BOOTAA64.EFI", &text), 0);

  // Options that contradict each other or the kind of image given. They count as usage errors, so
  // the status is 2.
  const struct {
    const char* args;
    const char* err;
  } refused[] = {
      {"qemu --shell --firmware uboot img.efi",
       "kickstage: error: --shell: U-Boot's UEFI has no UEFI Shell to start the image from\n"},
      {"qemu --shell shell-esp.img",
       "kickstage: error: --shell: shell-esp.img is a FAT or card image, booted as it is\n"},
      {"qemu --tpm-banks sha1 img.efi", "kickstage: error: --tpm-banks goes with --tpm\n"},
      {"qemu --tpm --tpm-banks sha1,md5 img.efi",
       "kickstage: error: --tpm-banks: 'md5' is not a PCR bank (sha256, sha1)\n"},
      {"sim --tpm-banks sha1 img.efi", "kickstage: error: --tpm-banks: without --tpm the board has no TPM\n"},
      {"sim --tpm --tpm-banks sha384 img.efi",
       "kickstage: error: --tpm-banks: 'sha384' is not a PCR bank (sha256, sha1)\n"},
      {"sim --tpm --tpm-banks sha1 --json img.efi",
       "kickstage: error: --tpm-banks: --json gives the TPM's SHA-256 bank, which a TPM of sha1 has not\n"},
  };
  for (const auto& c : refused) {
    Tool_run r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << ": " << r.err;
  }
}

// The module information of a packed image, read here from the format
// itself: from the module info header to the end of its last string or
// attribute block.
kickstage::Bytes module_information(const kickstage::Bytes& f) {
  // Reads a little-endian number of the given width, starting with the highest byte: the bytes 50
  // 41 give 0x4150. The access through at() throws when an offset leaves the file, so damaged
  // input fails the test and does not read foreign memory.
  auto le = [&](size_t at, unsigned width) {
    uint64_t v = 0;
    for (unsigned i = width; i-- > 0;)
      v = v << 8 | f.at(at + i);
    return v;
  };
  const std::string magic = "<< Orvu-kickstage-modinfo-hdr >>";
  // Takes the first place where the magic occurs. It has to be the real header, so the text must
  // not occur earlier, in the loader's part.
  size_t hdr = std::string(f.begin(), f.end()).find(magic);
  // The header holds the number of modules at 0x20 and the distance to the first entry at 0x30. An
  // entry takes 96 bytes, and the end starts out behind the last one and can only grow from there.
  size_t entries = hdr + le(hdr + 0x30, 8), count = le(hdr + 0x20, 4);
  size_t end = entries + 96 * count;
  // Moves the end behind a string's terminating zero if the string reaches further than what was
  // seen so far. The order in which the strings lie in the file therefore does not matter.
  auto string_end = [&](size_t at) {
    while (f.at(at))
      ++at;
    end = std::max(end, at + 1);
  };
  string_end(hdr + le(hdr + 0x28, 8));
  for (size_t e = entries; e < entries + 96 * count; e += 96) {
    // The four string offsets of an entry, each counted from the entry's start. The attribute
    // block's offset follows at 0x58.
    for (size_t field : {0x38, 0x40, 0x48, 0x50})
      string_end(e + le(e + field, 8));
    size_t q = e + le(e + 0x58, 8);
    // An offset of zero, or bytes other than "ATTR", mean that the module has no attributes, the
    // same rule ListAndExtractJudgeTheImageAsTheLoaderDoes checks for the tool.
    if (le(e + 0x58, 8) == 0 || std::string(f.begin() + q, f.begin() + q + 4) != "ATTR")
      continue;
    // Bit 7 of the first byte says that another attribute follows. Bits 0-1 and 2-3 give the
    // widths of the key length and the value length as powers of two. With a first byte of 0x80
    // both lengths take one byte, so a key of 5 and a value of 1 are passed in 1 + 1 + 1 + 5 + 1 =
    // 9 bytes.
    for (q += 4; f.at(q) & 0x80;) {
      unsigned kw = 1u << (f[q] & 3), vw = 1u << ((f[q] >> 2) & 3);
      q += 1 + kw + vw + le(q + 1, kw) + le(q + 1 + kw, vw);
    }
    // The byte that ends the attributes belongs to the information too, hence the + 1.
    end = std::max(end, q + 1);
  }
  return kickstage::Bytes(f.begin() + hdr, f.begin() + end);
}

// A "-measure" image: list predicts each event's SHA-256 (the command line,
// the board, the module information, then every module's data) and PCR 9 =
// SHA-256(PCR || digest) chained from zero or from --pcr-start; as JSON
// too. Without the option: no prediction.
TEST_F(Kickstage_tool, ListPredictsTheMeasuredPcr) {
  const std::string cmdline = "kickstage -modaddr 0x01100000 -mem=0x3c000000@0x80200000 -measure";
  std::string args = Basic;
  // Replaces the text between "-c '" and the closing quote. The 4 is the length of "-c '", and the
  // search for "' " finds the closing quote because the opening one is followed by a letter.
  args.replace(args.find("-c '") + 4, args.find("' ", args.find("-c '")) - args.find("-c '") - 4, cmdline);
  ASSERT_EQ(run(args).status, 0);
  auto sha = [](const void* data, size_t size) {
    std::vector<uint8_t> d(32);
    SHA256(static_cast<const unsigned char*>(data), size, d.data());
    return d;
  };
  auto hex = [](const std::vector<uint8_t>& d) {
    std::string s;
    char b[3];
    for (uint8_t x : d) {
      snprintf(b, sizeof b, "%02x", x);
      s += b;
    }
    return s;
  };
  // Worked out by a parser of its own and not by the tool's reader, so that a mistake in the range
  // the tool measures cannot hide in the expected value.
  kickstage::Bytes info = module_information(kickstage::read_file(dir + "/img.efi"));
  // The order is part of the result, as the PCR depends on it. The command line and the board are
  // hashed as bare characters, without a terminating zero.
  std::vector<std::vector<uint8_t>> digests = {sha(cmdline.data(), cmdline.size()), sha("s32g", 4),
                                               sha(info.data(), info.size())};
  // The files in the order of the modules in the image. Their contents are hashed from the disk,
  // so this also shows that the image holds them unchanged.
  for (const char* name : {"kern", "pager", "task", "cfg"}) {
    kickstage::Bytes b = kickstage::read_file(dir + "/" + name);
    digests.push_back(sha(b.data(), b.size()));
  }
  // Does what a TPM does on extend: the 32 bytes of the digest are appended to the 32 of the PCR,
  // and the hash of these 64 bytes is the new value. The register is passed by value, so the
  // function can start from zero and from another value in turn.
  auto chain = [&](std::vector<uint8_t> pcr) {
    for (const auto& d : digests) {
      pcr.insert(pcr.end(), d.begin(), d.end());
      pcr = sha(pcr.data(), pcr.size());
    }
    return pcr;
  };
  // A second starting value, for a PCR that something else has extended before the loader runs.
  std::vector<uint8_t> zero(32, 0), start(32, 0xab);

  Tool_run l = run("list img.efi");
  ASSERT_EQ(l.status, 0) << l.err;
  // Searched for as one block, so the order of the events and the lines before and after them are
  // checked along with the digests.
  std::string want = "Measured boot (\"-measure\"): events and PCR 9 as the TPM will show them\n"
                     "  PCR 9 before:   sha256 " + hex(zero) + "\n"
                     "  event command line: sha256 " + hex(digests[0]) + "\n"
                     "  event board s32g: sha256 " + hex(digests[1]) + "\n"
                     "  event module information: sha256 " + hex(digests[2]) + "\n"
                     "  event module 00 kern: sha256 " + hex(digests[3]) + "\n"
                     "  event module 01 pager: sha256 " + hex(digests[4]) + "\n"
                     "  event module 02 task: sha256 " + hex(digests[5]) + "\n"
                     "  event module 03 config.txt: sha256 " + hex(digests[6]) + "\n"
                     "  PCR 9 after:    sha256 " + hex(chain(zero)) + "\n";
  EXPECT_NE(l.out.find(want), std::string::npos) << l.out;

  Tool_run j = run("list --json --pcr-start 0x" + hex(start) + " img.efi");
  ASSERT_EQ(j.status, 0) << j.err;
  nlohmann::json m = nlohmann::json::parse(j.out)["loader"]["measure"];
  EXPECT_EQ(m["pcr"], 9);
  EXPECT_EQ(m["bank"], "sha256");
  EXPECT_EQ(m["strict"], false);
  EXPECT_EQ(m["pcr_before"], hex(start));
  EXPECT_EQ(m["pcr_after"], hex(chain(start)));
  // Three events for the command line, the board and the module information, and one for each of
  // the four modules.
  ASSERT_EQ(m["events"].size(), 7u);
  EXPECT_EQ(m["events"][0]["description"], "kickstage command line: " + cmdline);
  EXPECT_EQ(m["events"][1]["description"], "kickstage board: s32g");
  EXPECT_EQ(m["events"][2]["description"], "kickstage module information");
  EXPECT_EQ(m["events"][3]["description"], "kickstage module 0 kern: kern -serial_esc");
  // "what" carries the module's number with two digits, as in the text output, while "description"
  // has it with one.
  EXPECT_EQ(m["events"][6]["what"], "module 03 config.txt");
  EXPECT_EQ(m["events"][6]["digest"], hex(digests[6]));

  // Four digits where 64 are needed. The value is checked as part of the command line, so the
  // status is 2.
  Tool_run bad = run("list --pcr-start 12ab img.efi");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--pcr-start: '12ab' is not a SHA-256 value (64 hexadecimal digits)"), std::string::npos)
      << bad.err;

  // Packs the image again without "-measure": the text must not mention measured boot, and the
  // JSON gives null in place of the prediction.
  ASSERT_EQ(run(Basic).status, 0);
  Tool_run plain = run("list img.efi");
  EXPECT_EQ(plain.out.find("Measured boot"), std::string::npos) << plain.out;
  EXPECT_EQ(nlohmann::json::parse(run("list --json img.efi").out)["loader"]["measure"], nullptr);
}

}  // namespace
