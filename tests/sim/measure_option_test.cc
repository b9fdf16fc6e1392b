// "-measure" on the simulated board: the command line, the board, the
// module information and every module's data, in module order, extended
// into PCR 9 of the TPM double before any module is scanned; one line per
// event with the digest, one with the PCR read back, which is the value
// "kickstage list" predicts. What decides the boot changes the PCR: a
// module's command line or attributes, the board. Without a TPM one line
// and the boot goes on, but "-measure-strict" stops; a failing TPM call
// stops the boot only with "-measure-strict". A TPM whose only bank is
// SHA-1, or that has both, measures and reads back in its bank.
#include <gtest/gtest.h>

#include <string>

#include "board_sim.h"
#include "image_reader.h"
#include "image_text.h"
#include "sim_measure.h"
#include "sim_test_support.h"

namespace {

using host::End;

kickstage::Bytes measured_image(const std::string& option = "-measure") {
  sim_test::Demo d;
  d.loader_cmdline = std::string(sim_test::Demo_cmdline) + " " + option;
  return sim_test::pack_demo(d);
}

host::Board_config with_tpm(const kickstage::Bytes& image, unsigned fail_call = ~0u) {
  host::Board_config c = sim_test::board_for(image);
  c.tpm_pcr9 = host::Sha256{};
  c.tpm_fail_call = fail_call;
  return c;
}

kickstage::Bytes measured_demo(sim_test::Demo d) {
  d.loader_cmdline = std::string(sim_test::Demo_cmdline) + " -measure";
  return sim_test::pack_demo(d);
}

// The lines the loader prints for the prediction's events, in order.
std::string event_lines(const kickstage::Measure_prediction& p) {
  std::string lines;
  for (const kickstage::Measure_event& e : p.events)
    lines += "  Measured " + e.what + " into PCR 9: sha256 " + kickstage::hex_of(e.digest) + "\r\n";
  return lines;
}

kickstage::Measure_prediction predicted(const kickstage::Bytes& image, const host::Sha256& start = {}) {
  return kickstage::predict_measurement(image, kickstage::read_image(image, "demo.img"), start);
}

// The command line, the board, the module information, then one event per
// module, right behind the RAM listing and before the first scan; the PCR
// read back is list's prediction.
TEST(MeasureOption, EventsInModuleOrderAndThePredictedPcr) {
  kickstage::Bytes image = measured_image();
  kickstage::Measure_prediction p = predicted(image);
  ASSERT_EQ(p.events.size(), 7u);
  EXPECT_EQ(p.events[0].description, std::string("kickstage command line: ") + sim_test::Demo_cmdline + " -measure");
  EXPECT_EQ(p.events[1].description, "kickstage board: s32g");
  EXPECT_EQ(p.events[1].what, "board s32g");
  EXPECT_EQ(p.events[1].digest, host::sha256("s32g", 4));
  EXPECT_EQ(p.events[2].description, "kickstage module information");
  EXPECT_EQ(p.events[2].what, "module information");
  EXPECT_EQ(p.events[3].description, "kickstage module 0 sample_kernel.elf: sample_kernel.elf -jdb_cmd=go");
  EXPECT_EQ(p.events[3].what, "module 00 sample_kernel.elf");
  host::Board_result r = host::run_board(with_tpm(image));
  ASSERT_EQ(r.end, End::Kernel) << r.transcript;
  std::string want = "  Total RAM: 960MB\r\n" + event_lines(p) + "  PCR 9 read from the TPM: sha256 " +
                     kickstage::hex_of(p.value) + "\r\n  Scanning sample_kernel.elf\r\n";
  EXPECT_TRUE(sim_test::has(r.transcript, want)) << r.transcript;
}

// The PCR's value before the loader runs is where the chain starts: the
// same events from another start give another PCR.
TEST(MeasureOption, StartValueChangesThePcr) {
  kickstage::Bytes image = measured_image();
  host::Sha256 start{};
  start[0] = 0x5a;
  kickstage::Measure_prediction p = predicted(image, start);
  EXPECT_NE(p.value, predicted(image).value);
  host::Board_config c = with_tpm(image);
  c.tpm_pcr9 = start;
  host::Board_result r = host::run_board(c);
  ASSERT_EQ(r.end, End::Kernel) << r.transcript;
  EXPECT_TRUE(sim_test::has(r.transcript, "  PCR 9 read from the TPM: sha256 " + kickstage::hex_of(p.value) + "\r\n"))
      << r.transcript;
}

// One changed byte of one module's data changes that module's digest and
// the PCR, as predicted from the changed image.
TEST(MeasureOption, ChangedModuleByteChangesThePcrAsPredicted) {
  kickstage::Bytes image = measured_image();
  kickstage::Measure_prediction clean = predicted(image);
  kickstage::Image_contents c = kickstage::read_image(image, "demo.img");
  image[c.modules[3].data_offset + 2] ^= 0x01;
  kickstage::Measure_prediction changed = predicted(image);
  EXPECT_NE(changed.value, clean.value);
  EXPECT_NE(changed.events[6].digest, clean.events[6].digest);
  for (unsigned i = 0; i < 6; ++i)
    EXPECT_EQ(changed.events[i].digest, clean.events[i].digest);
  host::Board_result r = host::run_board(with_tpm(image));
  ASSERT_EQ(r.end, End::Kernel) << r.transcript;
  EXPECT_TRUE(sim_test::has(r.transcript, event_lines(changed) + "  PCR 9 read from the TPM: sha256 " +
                                              kickstage::hex_of(changed.value) + "\r\n"))
      << r.transcript;
}

// What decides the boot but is not module data changes the module
// information's digest alone, and with it the PCR, as predicted: a module's
// command line (the kernel's " -jdb_cmd=go" made " -jdb_cmd=EVIL") or its
// attributes. The board event names the board the loader takes the image for.
TEST(MeasureOption, CommandLinesAttributesAndTheBoardChangeThePcr) {
  kickstage::Measure_prediction clean = predicted(measured_image());
  sim_test::Demo evil;
  evil.kernel_args = "-jdb_cmd=EVIL";
  sim_test::Demo no_reloc;
  no_reloc.task_attrs = {{"reloc", "n"}};
  // A board the loader does not know is booted as the S32G, which is what
  // is measured; QEMU's virt board is another.
  sim_test::Demo unknown_board, virt_board;
  unknown_board.image_attrs = {{"uqi:PT", "nosuch"}};
  virt_board.image_attrs = {{"uqi:PT", "virt"}};
  struct {
    const char* what;
    kickstage::Bytes image;
    unsigned changed_event;
  } cases[] = {
      {"kernel command line", measured_demo(evil), 2},
      {"root task attribute", measured_demo(no_reloc), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kickstage::Measure_prediction p = predicted(c.image);
    ASSERT_EQ(p.events.size(), clean.events.size());
    EXPECT_NE(p.value, clean.value);
    for (size_t i = 0; i < p.events.size(); ++i)
      EXPECT_EQ(p.events[i].digest == clean.events[i].digest, i != c.changed_event) << i;
    host::Board_result r = host::run_board(with_tpm(c.image));
    ASSERT_EQ(r.end, End::Kernel) << r.transcript;
    EXPECT_TRUE(sim_test::has(r.transcript, event_lines(p) + "  PCR 9 read from the TPM: sha256 " +
                                                kickstage::hex_of(p.value) + "\r\n"))
        << r.transcript;
  }
  // The board event: the name of the board the loader boots the image as.
  kickstage::Measure_prediction unknown = predicted(measured_demo(unknown_board));
  EXPECT_EQ(unknown.events[1].description, "kickstage board: s32g");
  EXPECT_EQ(unknown.events[1].digest, clean.events[1].digest);
  kickstage::Measure_prediction virt = predicted(measured_demo(virt_board));
  EXPECT_EQ(virt.events[1].description, "kickstage board: virt");
  EXPECT_EQ(virt.events[1].digest, host::sha256("virt", 4));
}

// Without a TPM: one line, nothing measured, the kernel is still started;
// with "-measure-strict" the boot stops, as it cannot be measured.
TEST(MeasureOption, WithoutTpmOneLineAndTheBootGoesOnUnlessStrict) {
  host::Board_result r = host::run_board(sim_test::board_for(measured_image("-measure")));
  ASSERT_EQ(r.end, End::Kernel) << r.transcript;
  EXPECT_TRUE(sim_test::has(r.transcript,
                            "  Total RAM: 960MB\r\n"
                            "  Measured boot: no TPM (the firmware offers no TCG2 protocol), nothing measured\r\n"
                            "  Scanning sample_kernel.elf\r\n"))
      << r.transcript;
  r = host::run_board(sim_test::board_for(measured_image("-measure-strict")));
  EXPECT_TRUE(r.reset_requested()) << r.transcript;
  EXPECT_TRUE(sim_test::has(r.transcript,
                            "  Total RAM: 960MB\r\n"
                            "TPM: \"-measure-strict\" and no TPM (the firmware offers no TCG2 protocol): nothing "
                            "can be measured\r\n"))
      << r.transcript;
  EXPECT_FALSE(sim_test::has(r.transcript, "Scanning")) << r.transcript;
}

// A TPM with SHA-1 as its only bank, or with both: the digests are the
// bank's (SHA-256 where it is active), and the PCR is read back in that
// bank, so "-measure-strict" boots on.
TEST(MeasureOption, Sha1OnlyAndBothBanks) {
  kickstage::Bytes image = measured_image("-measure-strict");
  kickstage::Measure_prediction p = predicted(image);
  host::Board_config only_sha1 = with_tpm(image);
  only_sha1.tpm_sha256_bank = false;
  only_sha1.tpm_sha1_bank = true;
  host::Board_result r = host::run_board(only_sha1);
  ASSERT_EQ(r.end, End::Kernel) << r.transcript;
  // SHA-1 of the command line, as the first event's digest.
  std::string cmdline = std::string(sim_test::Demo_cmdline) + " -measure-strict";
  host::Sha1 first = host::sha1(cmdline.data(), cmdline.size());
  EXPECT_TRUE(sim_test::has(r.transcript, "  Measured command line into PCR 9: sha1 " +
                                              kickstage::hex_bytes(first.data(), first.size()) + "\r\n"))
      << r.transcript;
  // The PCR is the SHA-1 chain of the events' SHA-1 digests.
  host::Sha1 pcr{};
  ASSERT_EQ(r.tpm_events.size(), p.events.size());
  for (const kickstage::Measure_event& e : p.events) {
    size_t at = r.transcript.find("  Measured " + e.what + " into PCR 9: sha1 ");
    ASSERT_NE(at, std::string::npos) << e.what << r.transcript;
    std::string hex = r.transcript.substr(at + e.what.size() + 29, 40);
    host::Sha1 d;
    for (size_t i = 0; i < d.size(); ++i)
      d[i] = uint8_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    pcr = host::pcr_extend(pcr, d);
  }
  EXPECT_TRUE(sim_test::has(r.transcript, "  PCR 9 read from the TPM: sha1 " + kickstage::hex_bytes(pcr.data(), pcr.size()) +
                                              "\r\n  Scanning sample_kernel.elf\r\n"))
      << r.transcript;

  host::Board_config both = with_tpm(image);
  both.tpm_sha1_bank = true;
  r = host::run_board(both);
  ASSERT_EQ(r.end, End::Kernel) << r.transcript;
  EXPECT_TRUE(sim_test::has(r.transcript, event_lines(p) + "  PCR 9 read from the TPM: sha256 " +
                                              kickstage::hex_of(p.value) + "\r\n"))
      << r.transcript;
}

// Without the option a TPM is left alone.
TEST(MeasureOption, WithoutTheOptionNothingIsMeasured) {
  host::Board_result r = host::run_board(with_tpm(sim_test::pack_demo()));
  ASSERT_EQ(r.end, End::Kernel) << r.transcript;
  EXPECT_FALSE(sim_test::has(r.transcript, "Measure")) << r.transcript;
  EXPECT_FALSE(sim_test::has(r.transcript, "PCR")) << r.transcript;
}

// A failing TPM call: by default a warning and the boot goes on (the
// later events are still measured); with "-measure-strict" a fatal stop.
TEST(MeasureOption, FailingCallWarnsOrStopsWhenStrict) {
  struct Case {
    unsigned fail_call;
    const char* what;
  } cases[] = {
      {0, "measuring command line into PCR 9"},
      {1, "measuring board s32g into PCR 9"},
      {2, "measuring module information into PCR 9"},
      {4, "measuring module 01 sample_root_pager.elf into PCR 9"},
      {7, "reading PCR 9"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    host::Board_result r = host::run_board(with_tpm(measured_image(), k.fail_call));
    ASSERT_EQ(r.end, End::Kernel) << r.transcript;
    EXPECT_TRUE(sim_test::has(r.transcript, std::string("  WARNING: TPM: ") + k.what +
                                                " failed (firmware status 0x8000000000000007), booting on\r\n"))
        << r.transcript;
    EXPECT_EQ(k.fail_call == 7, !sim_test::has(r.transcript, "  PCR 9 read from the TPM")) << r.transcript;

    r = host::run_board(with_tpm(measured_image("-measure-strict"), k.fail_call));
    EXPECT_TRUE(r.reset_requested()) << r.transcript;
    EXPECT_TRUE(sim_test::has(r.transcript, std::string("TPM: ") + k.what +
                                                " failed (firmware status 0x8000000000000007)\r\n"))
        << r.transcript;
    EXPECT_FALSE(sim_test::has(r.transcript, "Scanning")) << r.transcript;
  }
}

}  // namespace
