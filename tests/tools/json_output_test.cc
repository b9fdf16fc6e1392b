// The JSON that scripts read: every key documented in docs/json-output.md,
// always present, and 64-bit values as hex texts that no reader rounds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "tool_fixture.h"

namespace {

using nlohmann::json;

// Every key of every object in the document, by name.
void collect_keys(const json& j, std::set<std::string>& keys) {
  if (j.is_object())
    for (auto it = j.begin(); it != j.end(); ++it) {
      keys.insert(it.key());
      collect_keys(it.value(), keys);
    }
  else if (j.is_array())
    for (const json& e : j)
      collect_keys(e, keys);
}

std::set<std::string> keys_of_objects(const json& array) {
  std::set<std::string> keys;
  for (auto it = array.begin(); it != array.end(); ++it)
    keys.insert(it.key());
  return keys;
}

class Json_output : public Kickstage_tool {
protected:
  std::string schema_doc = slurp(KICKSTAGE_SOURCE_DIR "/docs/json-output.md");
  void expect_documented(const json& doc) {
    std::set<std::string> keys;
    collect_keys(doc, keys);
    for (const std::string& k : keys)
      EXPECT_NE(schema_doc.find("`" + k + "`"), std::string::npos) << "key " << k << " is not in docs/json-output.md";
  }
};

// list --json: each key documented; the same keys for a module of any
// kind, null where there is nothing; the highest addresses exact.
TEST_F(Json_output, EveryKeyIsDocumented) {
  // -modaddr 0xffffffff7fde0000 puts the modules at 0xfffffffffffe0000,
  // which a reader of JSON numbers rounds to ...420000.
  ASSERT_EQ(run("pack -l loader.efi -o img.efi --kernel kern --root-task task --attr reloc=y -M cfg "
                "-c 'kickstage -modaddr 0xffffffff7fde0000 -mem=1G@0xffffffff00000000 -maxmem=1024 -wiat'")
                .status,
            0);
  for (const char* args : {"list --json img.efi", "list --json --verbose img.efi"}) {
    Tool_run r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    json doc = json::parse(r.out);
    expect_documented(doc);
    EXPECT_EQ(doc["schema_version"], 1);
    EXPECT_EQ(doc["board"], "s32g") << "an image that names no board is the S32G's";
    const json& l = doc["loader"];
    EXPECT_EQ(l["module_address"], "0xfffffffffffe0000");
    EXPECT_EQ(l["ram"][0]["first"], "0xffffffff00000000");
    EXPECT_EQ(l["size_limit"], "0x40000000");
    EXPECT_EQ(l["warnings"].size(), 3u) << l["warnings"];  // -wiat, no room, the kernel outside RAM
    std::set<std::string> kernel_keys = keys_of_objects(doc["modules"][0]);
    EXPECT_EQ(keys_of_objects(doc["modules"][2]), kernel_keys) << "a module of kind other has the same keys";
    EXPECT_EQ(doc["modules"][2]["program"], nullptr);
    EXPECT_EQ(doc["modules"][2]["attributes"], nullptr);
    EXPECT_TRUE(doc.contains("header"));
  }
  // The warning goes to standard error as in pack, also with --json.
  EXPECT_NE(run("list --json img.efi").err.find("kickstage: warning: loader command line: the loader ignores the "
                                                "unknown option \"-wiat\""),
            std::string::npos);
}

// A "-measure-strict" image: the loader knows the option (no warning), the
// summary's options name it, and every key of the measure object is
// documented. Without it the object is null.
TEST_F(Json_output, MeasureObject) {
  ASSERT_EQ(run("pack -l loader.efi -o img.efi --kernel kern -c 'kickstage -mem=1G@0x80000000'").status, 0);
  EXPECT_EQ(json::parse(run("list --json img.efi").out)["loader"]["measure"], nullptr);
  Tool_run p = run("pack -l loader.efi -o img.efi --kernel kern -c 'kickstage -mem=1G@0x80000000 -measure-strict'");
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.err.find("warning"), std::string::npos) << p.err;
  EXPECT_NE(p.out.find("  options:        -measure-strict\n"), std::string::npos) << p.out;
  Tool_run r = run("list --json img.efi");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  json doc = json::parse(r.out);
  expect_documented(doc);
  const json& l = doc["loader"];
  EXPECT_EQ(l["options"], json::array({"-measure-strict"}));
  EXPECT_EQ(l["warnings"], json::array());
  EXPECT_EQ(l["measure"]["strict"], true);
  EXPECT_EQ(l["measure"]["events"].size(), 4u);  // the command line, the board, the module information, the kernel
}

// Every 64-bit value is a hex text: no number in the document is above 2^32.
TEST_F(Json_output, NoNumberNeedsMoreThan32Bits) {
  ASSERT_EQ(run("pack -l loader.efi -o img.efi --kernel kern -c 'kickstage -mem=1G@0x80000000'").status, 0);
  json doc = json::parse(run("list --json --verbose img.efi").out);
  std::function<void(const json&)> walk = [&](const json& j) {
    if (j.is_number())
      EXPECT_LT(j.get<double>(), 4294967296.0) << j;
    else if (j.is_string() && j.get<std::string>().rfind("0x", 0) == 0)
      EXPECT_TRUE(std::regex_match(j.get<std::string>(), std::regex("0x[0-9a-f]+"))) << j;
    else if (j.is_structured())
      for (const json& e : j)
        walk(e);
  };
  walk(doc);
}

}  // namespace
