// kickstage sim --json: the outcome and the kernel's records as data, the
// same boot as the text account.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "image_file.h"
#include "kickstage/boot_protocol.h"
#include "image_reader.h"
#include "sim_measure.h"
#include "sim_run.h"
#include "sim_test_support.h"

namespace {

using kickstage::Sim_options;
using nlohmann::json;

// Boots packed demo images through the simulator and compares the JSON it prints with literal
// values or with a separately computed prediction. A test writes its image into a temporary
// directory and passes the options here. They are taken by value, so json is switched on in a copy
// and the caller can change a field and run again. json::parse throws on anything but one JSON
// document, so stray text in the output fails the test.
json run_json(Sim_options o, kickstage::Sim_status* status) {
  o.json = true;
  return json::parse(sim_test::run(o, status));
}

// A boot to the kernel: outcome, entries, descriptors, options record and
// module records, with addresses as hex texts.
TEST(SimJson, KernelBoot) {
  sim_test::Temp_dir dir;
  Sim_options o;
  o.image_path = dir.path + "/demo.img";
  kickstage::write_file_atomic(o.image_path, sim_test::pack_demo());
  kickstage::Sim_status status;
  json d = run_json(o, &status);
  EXPECT_EQ(status, kickstage::Sim_kernel);
  EXPECT_EQ(d["schema_version"], 1);
  EXPECT_EQ(d["outcome"]["result"], "kernel");
  EXPECT_EQ(d["outcome"]["status"], 0);
  EXPECT_EQ(d["outcome"]["kernel_entry"], "0x80400000");
  EXPECT_EQ(d["outcome"]["fault"], nullptr);
  EXPECT_NE(d["uart"].get<std::string>().find("Uq Kickstager"), std::string::npos);
  // Must be an ASSERT: the next line takes a reference to element 0, which has to exist.
  ASSERT_EQ(d["nodes"].size(), 1u);
  const json& n = d["nodes"][0];
  EXPECT_EQ(n["node"], 0);
  EXPECT_EQ(n["platform_name"], "s32g");
  // Compares the whole object, so an extra or missing key fails too. The last address is
  // inclusive: 0x80200000 + 0x3c000000 - 1 = 0xbc1fffff, from the -mem option in Demo_cmdline.
  EXPECT_EQ(n["descriptors"][0], json({{"type", 1}, {"type_name", "ram"}, {"sub_type", 0}, {"flag", false},
                                       {"first", "0x80200000"}, {"last", "0xbc1fffff"}}));
  EXPECT_EQ(n["mbi"], d["mbi_address"]);
  EXPECT_EQ(n["options"]["jdb_cmd"], "go");
  EXPECT_EQ(n["options"]["uart"]["base"], "0x401c8000");
  EXPECT_EQ(n["options"]["uart"]["kind"], "linflex");
  EXPECT_EQ(n["options"]["uart"]["type"], UQ_UART_TYPE_LINFLEX);
  EXPECT_EQ(n["options"]["uart"]["clock_hz"], 0x016e1080);
  EXPECT_EQ(d["firmware_console"], "");
  EXPECT_EQ(d["modules"][0]["kind"], "kernel");
  // The -modaddr value plus the start of RAM: 0x01100000 + 0x80200000 = 0x81300000.
  EXPECT_EQ(d["modules"][0]["start"], "0x81300000");
  EXPECT_EQ(d["ram"][0], json({{"first", "0x80200000"}, {"last", "0xbc1fffff"}, {"type", "Ram"}, {"sub_type", 0},
                               {"name", ".ram"}}));
}

// A fatal stop: the status and result, the reset stores, and null for what
// the kernel would have received.
TEST(SimJson, FatalStop) {
  sim_test::Temp_dir dir;
  Sim_options o;
  o.image_path = dir.path + "/nomem.img";
  sim_test::Demo demo;
  // Replaces the default line, so -mem is gone as well and the boot ends with the device tree
  // message checked below.
  demo.loader_cmdline = "kickstage";
  kickstage::write_file_atomic(o.image_path, sim_test::pack_demo(demo));
  kickstage::Sim_status status;
  json d = run_json(o, &status);
  EXPECT_EQ(status, kickstage::Sim_reset);
  EXPECT_EQ(d["outcome"]["result"], "reset");
  EXPECT_EQ(d["outcome"]["status"], 5);
  EXPECT_EQ(d["outcome"]["kernel_entry"], nullptr);
  EXPECT_NE(d["uart"].get<std::string>().find("This platform needs a device tree"), std::string::npos);
  // empty() is true for null as well as for [], so this demands at least one recorded store.
  EXPECT_FALSE(d["reset_stores"].empty());
  EXPECT_EQ(d["nodes"], nullptr);
  EXPECT_EQ(d["modules"], nullptr);
}

// With --tpm: the TPM's events and PCR 9 as list predicts them; without
// it, null.
TEST(SimJson, TpmEventsAndPcr) {
  sim_test::Temp_dir dir;
  Sim_options o;
  o.image_path = dir.path + "/measured.img";
  sim_test::Demo demo;
  demo.loader_cmdline = std::string(sim_test::Demo_cmdline) + " -measure";
  kickstage::Bytes image = sim_test::pack_demo(demo);
  kickstage::write_file_atomic(o.image_path, image);
  // Predicted from the same bytes that were written to the file, so both sides measure one image.
  kickstage::Measure_prediction p =
      kickstage::predict_measurement(image, kickstage::read_image(image, "measured.img"), kickstage::qemu_pcr9_start);
  kickstage::Sim_status status;
  // Has to run before o.tpm is set: the image already asks for -measure, so only the simulator
  // option differs between the two runs.
  EXPECT_EQ(run_json(o, &status)["tpm"], nullptr);
  o.tpm = true;
  json d = run_json(o, &status);
  EXPECT_EQ(status, kickstage::Sim_kernel);
  const json& t = d["tpm"];
  EXPECT_EQ(t["pcr"], 9);
  EXPECT_EQ(t["pcr_before"], kickstage::hex_of(p.start));
  EXPECT_EQ(t["pcr_after"], kickstage::hex_of(p.value));
  // Equal sizes keep the index below inside the array; events are then matched by position, so
  // their order counts.
  ASSERT_EQ(t["events"].size(), p.events.size());
  for (size_t i = 0; i < p.events.size(); ++i) {
    EXPECT_EQ(t["events"][i]["description"], p.events[i].description);
    EXPECT_EQ(t["events"][i]["digest"], kickstage::hex_of(p.events[i].digest));
  }
}

}  // namespace
