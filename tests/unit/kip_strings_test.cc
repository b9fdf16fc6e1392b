// The KIP's string area is walked by three steps: the kernel's exception
// level (feature "arm:hyp"), the version strings copied to further nodes,
// and the "-utest_opts=" placeholders. One bounded walk serves all three:
// an area that does not end inside its page stops the boot before anything
// behind the page is read or written.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "init_kip.h"
#include "isolate.h"
#include "kernel_options.h"
#include "platform_s32g.h"
#include "test_text.h"

using host::End;
using host::run_isolated;

namespace {

const std::string Stop = "Kernel info page: feature strings run past the end of the page\r\n";

constexpr unsigned Page = 4096;

// Three pages: the KIP, a further node's KIP (or whatever follows), and a
// page of canary text that no walk may touch.
struct Pages {
  alignas(4096) char bytes[3 * Page];
  uq_kernel_info_t* kip() { return reinterpret_cast<uq_kernel_info_t*>(bytes); }
  uq_kernel_info_t* next_kip() { return reinterpret_cast<uq_kernel_info_t*>(bytes + Page); }
};

struct Walker {
  const char* name;
  std::function<void(Pages&)> walk;
};

const Walker Walkers[] = {
    {"exception level", [](Pages& p) { Platform_s32g().setup_kernel_config(p.kip()); }},
    {"version strings for a further node",
     [](Pages& p) { copy_kip_version_strings(p.kip(), p.next_kip()); }},
    {"utest_opts placeholders", [](Pages& p) { apply_utest_opts("k -utest_opts=hi", p.kip()); }},
};

struct Area {
  const char* name;
  unsigned at;          // from the page start
  std::string strings;  // stored up to the page end
};

TEST(KipStrings, EveryWalkStopsAtThePageEnd) {
  using namespace std::string_literals;
  const Area areas[] = {
      {"last feature without zero byte", 4064, "1.0\0utest_opts=123456789\0arm:pmu"s},
      {"no empty end string", 4080, "V\0arm:pmu\0utest\0"s},
      {"version string fills the page", 4080, "0123456789abcdef"s},
  };
  for (const Walker& w : Walkers)
    for (const Area& a : areas) {
      SCOPED_TRACE(std::string(w.name) + ": " + a.name);
      ASSERT_EQ(a.at + a.strings.size(), Page);
      auto r = run_isolated([&] {
        static Pages p;
        memset(p.bytes, 0, sizeof p.bytes);
        // Behind the page: text a walk running on would take for strings.
        memcpy(p.bytes + Page, "arm:hyp\0utest_opts=xxxx\0\0", 26);
        memset(p.bytes + 2 * Page, 'c', Page);
        memcpy(p.bytes + a.at, a.strings.data(), a.strings.size());
        p.kip()->strings_pos = uint8_t(a.at / 16);
        p.next_kip()->strings_pos = uint8_t(a.at / 16);
        w.walk(p);
        host::child_report("returned");
      });
      EXPECT_EQ(r.end, End::Halted);
      EXPECT_EQ(r.console, Stop + Reboot_prompt);
      EXPECT_EQ(r.report, "");
    }
}

// An area whose empty end string is the page's last byte is whole.
TEST(KipStrings, AreaEndingOnTheLastByteIsWhole) {
  using namespace std::string_literals;
  const std::string strings = "Version string\0arm:hyp\0utest_opts=abcdefghijkl\0\0"s;
  ASSERT_EQ(strings.size(), 48u);
  auto r = run_isolated([&] {
    static Pages p;
    memset(p.bytes, 'c', sizeof p.bytes);
    memcpy(p.bytes + Page - strings.size(), strings.data(), strings.size());
    p.kip()->strings_pos = uint8_t((Page - strings.size()) / 16);
    Kip_strings walk(p.kip());
    std::string seen;
    while (const char* s = walk.next())
      seen += std::string(s) + "|";
    host::child_report(seen);
  });
  EXPECT_EQ(r.end, End::Returned);
  EXPECT_EQ(r.report, "Version string|arm:hyp|utest_opts=abcdefghijkl|");
}

}  // namespace
