// The "nodes" attribute: which nodes a module serves.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot_image.h"
#include "boot_modules.h"
#include "isolate.h"
#include "region_test_support.h"

using host::run_isolated;

namespace {

struct Nodes_case {
  const char* value;        // nullptr: no "nodes" key at all
  unsigned node;
  bool serves;
  const char* console = "";
};

const Nodes_case nodes_cases[] = {
    {.value = nullptr, .node = 5, .serves = true},
    {.value = "", .node = 9, .serves = true},
    {.value = "0:2-3", .node = 0, .serves = true},
    {.value = "0:2-3", .node = 1, .serves = false},
    {.value = "0:2-3", .node = 2, .serves = true},
    {.value = "0:2-3", .node = 3, .serves = true},
    {.value = "0:2-3", .node = 4, .serves = false},
    {.value = "-5", .node = 0, .serves = true},
    {.value = "-5", .node = 5, .serves = true},
    {.value = "-5", .node = 6, .serves = false},
    {.value = "3-", .node = 3, .serves = false},  // range 3 to 0
    {.value = "3-", .node = 0, .serves = false},
    {.value = "0-", .node = 0, .serves = true},
    {.value = "0-", .node = 1, .serves = false},
    {.value = ":4", .node = 0, .serves = true},  // an empty token is node 0
    {.value = ":4", .node = 4, .serves = true},
    {.value = ":4", .node = 2, .serves = false},
    {.value = "1:x", .node = 1, .serves = true},
    {.value = "1:x", .node = 2, .serves = false, .console = "Invalid 'nodes' range: x\n"},
    {.value = "7", .node = 7, .serves = true},
    {.value = "1:", .node = 0, .serves = false},  // no token behind a final ':'
    {.value = "1-2-3", .node = 2, .serves = false, .console = "Invalid 'nodes' range: 1-2-3\n"},
    {.value = "12ab", .node = 12, .serves = false, .console = "Invalid 'nodes' range: 12ab\n"},
    {.value = "4294967295", .node = 4294967295u, .serves = true},
};

// An entry followed by an attribute block holding "nodes" = value (with
// length len, so that values with zero bytes can be given).
struct Entry_with_nodes {
  alignas(8) uint8_t bytes[512] = {};
  Modinfo_entry* make(const char* value, size_t len, bool other_key_first = true) {
    auto* e = reinterpret_cast<Modinfo_entry*>(bytes);
    e->attrs_offset = 96;
    uint8_t* p = bytes + 96;
    memcpy(p, "ATTR", 4);
    p += 4;
    if (other_key_first) {
      memcpy(p, "\x80\x05\x01reloc" "y", 9);
      p += 9;
    }
    if (value) {
      *p++ = 0x80;
      *p++ = 5;
      *p++ = uint8_t(len);
      memcpy(p, "nodes", 5);
      memcpy(p + 5, value, len);
      p += 5 + len;
    }
    *p = 0;
    return e;
  }
};

TEST(Modules_nodes, ServesTheNamedNodes) {
  for (const Nodes_case& c : nodes_cases) {
    auto r = run_isolated([&] {
      Entry_with_nodes b;
      Modinfo_entry* e = b.make(c.value, c.value ? strlen(c.value) : 0);
      host::child_report(module_serves_node(e, c.node) ? "true" : "false");
    });
    std::string what = std::string(c.value ? c.value : "(none)") + " node " + std::to_string(c.node);
    EXPECT_EQ(r.report, c.serves ? "true" : "false") << what;
    EXPECT_EQ(r.console, crlf(c.console)) << what;
  }
}

TEST(Modules_nodes, WithoutAttributesEveryNodeIsServed) {
  auto r = run_isolated([] {
    alignas(8) uint8_t bytes[96] = {};
    auto* e = reinterpret_cast<Modinfo_entry*>(bytes);
    host::child_report(module_serves_node(e, 3) ? "true" : "false");
  });
  EXPECT_EQ(r.report, "true");
}

// Pins a quirk: a zero byte ends the ':' scan, and the token then runs to the
// end of the value, zero byte included, which makes it invalid.
TEST(Modules_nodes, ZeroByteInTheValueEndsTheScan) {
  auto r = run_isolated([] {
    Entry_with_nodes b;
    Modinfo_entry* e = b.make("1\0:2", 4);
    std::string out = module_serves_node(e, 1) ? "true" : "false";
    Entry_with_nodes c;
    e = c.make("1:\0" "2", 4);
    out += module_serves_node(e, 1) ? " true" : " false";
    out += module_serves_node(e, 2) ? " true" : " false";
    host::child_report(out);
  });
  EXPECT_EQ(r.report, "false true false");
  EXPECT_EQ(r.console, crlf("Invalid 'nodes' range: 1\n"));
}

}  // namespace
