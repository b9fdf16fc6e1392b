// Direct checks of the device tree access layer on fixtures/access.dts (and
// a few other fixtures). Every case runs in an isolated child so that its
// console bytes are checked exactly.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstring>
#include <functional>

#include "dt.h"
#include "dt_setup.h"
#include "dt_test_support.h"
#include "isolate.h"
#include "test_text.h"

namespace {

using namespace dt_test;

struct Child {
  std::string console;
  host::End end;
  std::string report;
};

// Attaches blob (if not empty) in a child and runs body there; its text
// comes back as the report.
Child in_child(const std::vector<uint8_t>& blob, const std::function<std::string(Dt&)>& body) {
  host::Isolate_result r = host::run_isolated([&] {
    Dt dt;
    dt.attach(blob.empty() ? nullptr : blob.data());
    host::child_report(body(dt));
  });
  return {r.console, r.end, r.report};
}

const std::vector<uint8_t>& access_blob() {
  static const std::vector<uint8_t> blob = load_blob("access");
  return blob;
}

std::string hex_0x(uint64_t v) {
  char s[32];
  snprintf(s, sizeof s, "%#llx", static_cast<unsigned long long>(v));
  return s;
}

TEST(Dt_access, fixture_blob_is_built) { ASSERT_FALSE(access_blob().empty()); }

// "status" absent, "okay" or "ok" means available; any other text does not.
// A status that is not a string is warned about and counts as absent.
TEST(Dt_access, is_available) {
  struct Case {
    const char* path;
    bool available;
    const char* console;
  } cases[] = {
      {.path = "/status/none", .available = true, .console = ""},
      {.path = "/status/okay", .available = true, .console = ""},
      {.path = "/status/ok", .available = true, .console = ""},
      {.path = "/status/disabled", .available = false, .console = ""},
      {.path = "/status/empty-text", .available = false, .console = ""},
      {.path = "/status/upper", .available = false, .console = ""},
      {.path = "/status/not-string",
       .available = true,
       .console = "DT[not-string]: Property 'status' does not hold a valid string."},
  };
  for (const Case& c : cases) {
    Child r = in_child(access_blob(), [&](Dt& dt) {
      return std::string(dt.node_at_path(c.path).is_available() ? "yes" : "no");
    });
    EXPECT_EQ(r.report, c.available ? "yes" : "no") << c.path;
    EXPECT_EQ(r.console, c.console) << c.path;
  }
}

// A string property needs a zero byte within its length; an empty or
// unterminated one is warned about (no line end) and reads as none.
TEST(Dt_access, string_property) {
  struct Case {
    const char* property;
    const char* text;  // null: none
    const char* console;
  } cases[] = {
      {.property = "text", .text = "hello", .console = ""},
      {.property = "inner-zero", .text = "h", .console = ""},
      {.property = "absent", .text = nullptr, .console = ""},
      {.property = "empty",
       .text = nullptr,
       .console = "DT[strings]: Property 'empty' does not hold a valid string."},
      {.property = "unterminated",
       .text = nullptr,
       .console = "DT[strings]: Property 'unterminated' does not hold a valid string."},
  };
  for (const Case& c : cases) {
    Child r = in_child(access_blob(), [&](Dt& dt) {
      const char* s = dt.node_at_path("/strings").string_property(c.property);
      return s ? "text:" + std::string(s) : std::string("none");
    });
    EXPECT_EQ(r.report, c.text ? "text:" + std::string(c.text) : "none") << c.property;
    EXPECT_EQ(r.console, c.console) << c.property;
  }
}

// Whole entries of a string list match; prefixes and missing lists do not.
TEST(Dt_access, list_property_contains) {
  struct Case {
    const char* path;
    const char* property;
    const char* text;
    bool found;
  } cases[] = {
      {.path = "/", .property = "compatible", .text = "vendor,family", .found = true},
      {.path = "/", .property = "compatible", .text = "vendor,board", .found = true},
      {.path = "/", .property = "compatible", .text = "vendor", .found = false},
      {.path = "/strings", .property = "list", .text = "beta", .found = true},
      {.path = "/strings", .property = "list", .text = "delta", .found = false},
      {.path = "/strings", .property = "text", .text = "hello", .found = true},
      {.path = "/strings", .property = "absent", .text = "hello", .found = false},
  };
  for (const Case& c : cases) {
    Child r = in_child(access_blob(), [&](Dt& dt) {
      return std::string(dt.node_at_path(c.path).list_property_contains(c.property, c.text) ? "yes"
                                                                                           : "no");
    });
    EXPECT_EQ(r.report, c.found ? "yes" : "no") << c.path << " " << c.property << " " << c.text;
    EXPECT_EQ(r.console, "");
  }
}

// Cell counts 0 to 2 are accepted (absent ones default to 2/1); larger ones
// and libfdt's errors are refused with the node's prefix.
TEST(Dt_access, cell_counts) {
  struct Case {
    const char* path;
    const char* result;
    const char* console;
  } cases[] = {
      {.path = "/cells/defaults", .result = "2/1", .console = ""},
      {.path = "/cells/one-zero", .result = "1/0", .console = ""},
      {.path = "/cells/two-two", .result = "2/2", .console = ""},
      {.path = "/cells/three-address",
       .result = "refused",
       .console = "DT[three-address]: Unsupported value for address/size cells: 3/1\r\n"},
      {.path = "/cells/three-size",
       .result = "refused",
       .console = "DT[three-size]: Unsupported value for address/size cells: 1/3\r\n"},
      {.path = "/cells/zero-address",
       .result = "refused",
       .console = "DT[zero-address]: Unsupported value for address/size cells: -14/1\r\n"},
      {.path = "/cells/five-address",
       .result = "refused",
       .console = "DT[five-address]: Unsupported value for address/size cells: -14/1\r\n"},
      {.path = "/cells/long-size",
       .result = "refused",
       .console = "DT[long-size]: Unsupported value for address/size cells: 2/-14\r\n"},
  };
  for (const Case& c : cases) {
    Child r = in_child(access_blob(), [&](Dt& dt) {
      unsigned ac = 99, sc = 99;
      if (!dt.node_at_path(c.path).cell_counts(&ac, &sc))
        return std::string("refused");
      return std::to_string(ac) + "/" + std::to_string(sc);
    });
    EXPECT_EQ(r.report, c.result) << c.path;
    EXPECT_EQ(r.console, c.console) << c.path;
  }
}

// Property lengths come back in whole cells.
TEST(Dt_access, cell_property) {
  Child r = in_child(access_blob(), [](Dt& dt) {
    std::string out;
    for (const char* path : {"/reg-2-1/six", "/reg-2-1/seven", "/reg-2-1/none"}) {
      unsigned len = 99;
      const uint32_t* cells = dt.node_at_path(path).cell_property("reg", &len);
      out += cells ? std::to_string(len) + " " : std::string("none ");
    }
    unsigned len = 99;
    dt.node_at_path("/strings").cell_property("unterminated", &len);
    return out + std::to_string(len);
  });
  EXPECT_EQ(r.report, "6 7 none 0");
  EXPECT_EQ(r.console, "");
}

// A "reg" view takes the parent's cell counts; it must hold whole elements.
// Entries come out translated, and either output may be left out.
TEST(Dt_access, reg_view_and_entries) {
  struct Case {
    const char* node;
    const char* parent;  // null: the node's parent in the tree
    const char* result;
  } cases[] = {
      {.node = "/reg-2-1/six", .parent = nullptr,
       .result = "2: [0x100000002 0x3] [0x400000005 0x6]"},
      {.node = "/reg-1-0/dev", .parent = nullptr, .result = "2: [0x10 0] [0x20 0]"},
      {.node = "/reg-2-1/seven", .parent = nullptr, .result = "refused"},
      {.node = "/reg-2-1/none", .parent = nullptr, .result = "refused"},
      // Read against a node with other counts: 1/0 makes each cell an entry.
      {.node = "/reg-2-1/six", .parent = "/reg-1-0",
       .result = "6: [0x1 0] [0x2 0] [0x3 0] [0x4 0] [0x5 0] [0x6 0]"},
      {.node = "/", .parent = nullptr, .result = "refused"},
  };
  for (const Case& c : cases) {
    Child r = in_child(access_blob(), [&](Dt& dt) {
      Node_ref node = dt.node_at_path(c.node);
      Node_ref parent = c.parent ? dt.node_at_path(c.parent) : node.parent();
      Dt::Array_prop<2> view;
      if (!node.reg_view(parent, &view))
        return std::string("refused");
      std::string out = std::to_string(view.elements()) + ":";
      uint64_t a, s;
      for (unsigned i = 0; node.reg_entry(parent, view, i, &a, &s); ++i)
        out += " [" + hex_0x(a) + " " + hex_0x(s) + "]";
      if (!node.reg_entry(parent, view, 0, nullptr, nullptr))
        out += " (outputs needed?)";
      return out;
    });
    EXPECT_EQ(r.report, c.result) << c.node;
    EXPECT_EQ(r.console, "") << c.node;
  }
}

// An entry below a bus comes out in root addresses; from the root nothing
// changes.
TEST(Dt_access, translate_address) {
  Child r = in_child(access_blob(), [](Dt& dt) {
    std::string out;
    struct { const char* bus; uint64_t address, size; } cases[] = {
        {"/bus", 0x1000, 0x100}, {"/bus", 0xff00, 0x100}, {"/bus", 0xff00, 0x101},
        {"/", 0x1234, 0x10}};
    for (auto& c : cases) {
      uint64_t a = c.address, s = c.size;
      out += dt.node_at_path(c.bus).translate_address(&a, &s) ? hex_0x(a) + "/" + hex_0x(s) : "failed";
      out += " ";
    }
    return out;
  });
  EXPECT_EQ(r.report, "0x80001000/0x100 0x8000ff00/0x100 failed 0x1234/0x10 ");
  EXPECT_EQ(r.console, "");
}

// Cells combine big-endian into 64 bits; wider values keep their last two
// cells after a warning.
TEST(Dt_access, combine_cells) {
  struct Case {
    std::vector<uint32_t> cells;
    uint64_t value;
    const char* console;
  } cases[] = {
      {.cells = {}, .value = 0, .console = ""},
      {.cells = {0x12345678}, .value = 0x12345678, .console = ""},
      {.cells = {0x1, 0x2}, .value = 0x100000002, .console = ""},
      {.cells = {0xffffffff, 0xffffffff}, .value = ~0ull, .console = ""},
      {.cells = {0x1, 0x2, 0x3},
       .value = 0x200000003,
       .console = "DT: Cell size 12 larger than provided storage type 8!\r\n"},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> be;
    for (uint32_t v : c.cells)
      be.push_back(cpu_to_fdt32(v));
    Child r = in_child({}, [&](Dt&) { return hex_0x(Dt::combine_cells(be.data(), unsigned(be.size()))); });
    EXPECT_EQ(r.report, hex_0x(c.value));
    EXPECT_EQ(r.console, c.console);
  }
}

// The node prefix: the name, "/" for the root, the offset when the name
// cannot be read.
TEST(Dt_access, print_prefixes) {
  Child r = in_child(access_blob(), [](Dt& dt) {
    dt.node_at_path("/").print("root %d\n", 1);
    dt.node_at_path("/reg-2-1/six").print("six\n");
    Node_ref(dt.fdt(), 3).print("misaligned\n");
    dt.node_at_path("/absent").print("absent\n");
    Dt::print("plain %s\n", "text");
    return std::string();
  });
  EXPECT_EQ(r.console, crlf("DT[/]: root 1\n"
                            "DT[six]: six\n"
                            "DT[@3]: misaligned\n"
                            "DT[@-1]: absent\n"
                            "DT: plain text\n"));
}

// The dump shows every byte of the blob, as far as its header says.
TEST(Dt_access, dump) {
  std::vector<uint8_t> blob = load_blob("empty_tree");
  ASSERT_FALSE(blob.empty());
  std::vector<uint8_t> padded = blob;
  padded.resize(blob.size() + 16, 0xAB);  // not part of the tree
  Child r = in_child(padded, [](Dt& dt) {
    dt.dump();
    return std::string();
  });
  std::string bytes;
  for (uint8_t b : blob) {
    char s[4];
    snprintf(s, sizeof s, "%02x ", b);
    bytes += s;
  }
  EXPECT_EQ(r.console, "DT: Dumping device tree:\r\n" + bytes + "\r\n");
}

// A null blob changes nothing; a blob failing the header check is reported
// with libfdt's text and error number and leaves no tree.
TEST(Dt_access, attach) {
  std::vector<uint8_t> bad = access_blob();
  bad[0] = 0;
  host::Isolate_result res = host::run_isolated([&] {
    Dt dt;
    dt.attach(nullptr);
    std::string out = dt.have_tree() ? "tree " : "none ";
    dt.attach(access_blob().data());
    dt.attach(nullptr);
    out += dt.fdt() == access_blob().data() ? "kept " : "lost ";
    dt.attach(bad.data());
    out += dt.have_tree() ? "tree" : "none";
    host::child_report(out);
  });
  EXPECT_EQ(res.report, "none kept none");
  EXPECT_EQ(res.console, "DT: FDT sanity check failed: FDT_ERR_BADMAGIC (-9)\r\n");
}

// Without a tree, needing one stops the boot with its message.
TEST(Dt_access, require_tree) {
  Child with = in_child(access_blob(), [](Dt& dt) {
    dt.require_tree();
    return std::string("passed");
  });
  EXPECT_EQ(with.report, "passed");
  EXPECT_EQ(with.console, "");

  Child without = in_child({}, [](Dt& dt) {
    dt.require_tree();
    return std::string("passed");
  });
  EXPECT_EQ(without.report, "");
  EXPECT_EQ(without.end, host::End::Halted);
  EXPECT_EQ(without.console,
            "This platform needs a device tree, please provide one.\r\n" + std::string(Reboot_prompt));
}

// Lookups by path, phandle and compatible string; none of them finds
// anything without a tree.
TEST(Dt_access, lookups) {
  Child r = in_child(access_blob(), [](Dt& dt) {
    auto name = [](Node_ref n) { return n.is_valid() ? std::string(n.name()) : "none"; };
    uint32_t phandle = fdt_get_phandle(dt.fdt(), dt.node_at_path("/by-handle").offset());
    return name(dt.node_at_path("/reg-2-1/six")) + " " + name(dt.node_at_path("/reg-2-1/absent")) +
           " " + name(dt.node_by_handle(phandle)) + " " + name(dt.node_by_handle(0x4711)) + " " +
           name(dt.first_compatible_node("test,second")) + " " +
           name(dt.first_compatible_node("test,first")) + " " +
           name(dt.first_compatible_node("test,third"));
  });
  EXPECT_EQ(r.report, "six none by-handle none by-handle first-compat none");

  Child empty = in_child({}, [](Dt& dt) {
    std::string out;
    for (Node_ref n : {dt.node_at_path("/"), dt.node_by_handle(1), dt.first_compatible_node("x")})
      out += n.is_valid() ? "found " : "none ";
    return out + (cpu_release_address(dt) == ~0ull ? "no-release" : "release");
  });
  EXPECT_EQ(empty.report, "none none none no-release");
  EXPECT_EQ(empty.console, "");
}

// The two guards of Array_prop::get report the loader's documented file,
// line and function text, for "reg" (N = 2) and "ranges" (N = 3) views.
TEST(Dt_access, array_prop_get_assertions) {
  auto report = [](int line, int n, const char* expr) {
    return "src/dt:" + std::to_string(line) +
           ": T Dt::Array_prop<N>::get(unsigned int, unsigned int) const [with T = long long "
           "unsigned int; unsigned int N = " +
           std::to_string(n) + "]: Assertion `" + expr + "' failed.\r\nAssertion\r\n" + Reboot_prompt;
  };
  struct Case {
    unsigned n, element, cell;
    std::string console;
  } cases[] = {
      {.n = 2, .element = 0, .cell = 2, .console = report(68, 2, "cell < N")},
      {.n = 2, .element = 2, .cell = 0, .console = report(69, 2, "element < elements()")},
      {.n = 2, .element = 2, .cell = 5, .console = report(68, 2, "cell < N")},
      {.n = 3, .element = 0, .cell = 3, .console = report(68, 3, "cell < N")},
      {.n = 3, .element = 1, .cell = 0, .console = report(69, 3, "element < elements()")},
  };
  for (const Case& c : cases) {
    Child r = in_child(access_blob(), [&](Dt& dt) {
      unsigned len;
      if (c.n == 2) {
        Dt::Array_prop<2> view;
        dt.node_at_path("/reg-2-1/six").reg_view(dt.node_at_path("/reg-2-1"), &view);
        return hex_0x(view.get(c.element, c.cell));
      }
      Dt::Array_prop<3> view;
      const uint32_t* ranges = dt.node_at_path("/bus").cell_property("ranges", &len);
      view.init(ranges, len, {1, 2, 1});
      return hex_0x(view.get(c.element, c.cell));
    });
    EXPECT_EQ(r.report, "") << c.n << " " << c.element << " " << c.cell;
    EXPECT_EQ(r.end, host::End::Halted);
    EXPECT_EQ(r.console, c.console);
  }
}

// Inside its bounds get combines the cells of the asked value.
TEST(Dt_access, array_prop_get_values) {
  Child r = in_child(access_blob(), [](Dt& dt) {
    unsigned len;
    Dt::Array_prop<3> view;
    const uint32_t* ranges = dt.node_at_path("/bus").cell_property("ranges", &len);
    view.init(ranges, len, {1, 2, 1});
    return std::to_string(view.elements()) + " " + hex_0x(view.get(0, 0)) + " " + hex_0x(view.get(0, 1)) +
           " " + hex_0x(view.get(0, 2));
  });
  EXPECT_EQ(r.report, "1 0 0x80000000 0x10000");
  EXPECT_EQ(r.console, "");
}

}  // namespace
