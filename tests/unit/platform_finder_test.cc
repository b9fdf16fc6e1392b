// The platform registry and finder, the arm64 defaults, and the loader-wide
// reboot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "isolate.h"
#include "phys_mem.h"
#include "platform_if.h"
#include "ram.h"
#include "test_text.h"

namespace {

using host::End;
using host::run_isolated;

// Reports every probe and init call; answers probe as configured.
class Probe_platform final : public Platform_arm {
public:
  Probe_platform(bool answer, char tag) : answer(answer), tag(tag) {}
  void init() override { host::child_report(std::string("init ") + tag + ";"); }
  bool probe() override {
    host::child_report(std::string("probe ") + tag + ";");
    return answer;
  }
  void setup_memory_map() override {}
  Boot_modules_image_mode* modules() override { return nullptr; }

  bool answer;
  char tag;
};

struct Finder_case {
  const char* what;
  std::vector<int> entries;  // -1 null, 0 probes false, 1 probes true; tag = 'a' + index
  const char* report;        // probes and inits in order, then the current tag
};

// The first platform that probes true becomes current and is the only one
// initialised; nulls are skipped; with none, nothing is current.
TEST(PlatformFinder, RegistryWalk) {
  const Finder_case cases[] = {
    {.what = "empty registry", .entries = {}, .report = "current -"},
    {.what = "only nulls", .entries = {-1, -1}, .report = "current -"},
    {.what = "all probe false", .entries = {0, 0, 0}, .report = "probe a;probe b;probe c;current -"},
    {.what = "two probe true", .entries = {1, 1}, .report = "probe a;init a;current a"},
    {.what = "null, false, true, true",
     .entries = {-1, 0, 1, 1},
     .report = "probe b;probe c;init c;current c"},
  };
  for (const Finder_case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = run_isolated([&c] {
      std::vector<Platform_arm*> table;
      for (size_t i = 0; i < c.entries.size(); ++i) {
        int e = c.entries[i];
        table.push_back(e < 0 ? nullptr : new Probe_platform(e == 1, char('a' + i)));
      }
      platform_registry = table.data();
      platform_registry_size = unsigned(table.size());
      find_platform();
      auto* current = static_cast<Probe_platform*>(current_platform());
      host::child_report(std::string("current ") + (current ? current->tag : '-'));
    });
    EXPECT_EQ(r.end, End::Returned);
    EXPECT_EQ(r.report, c.report);
    EXPECT_EQ(r.console, "");
  }
}

// The host build's conversions: a window of simulated memory is reached at
// its host memory and converts back; outside every window the host address
// is the number itself.
TEST(PlatformArm, ConversionsThroughAWindow) {
  Probe_platform p(true, 'a');
  host::Phys_mapping window(0x1000000000000, 0x2000);
  ASSERT_TRUE(window.ok());
  uint8_t* at = window.ptr();
  EXPECT_EQ(p.to_virt(0x1000000000000), at);
  EXPECT_EQ(p.to_virt(0x1000000001fff), at + 0x1fff);
  EXPECT_EQ(p.to_phys(reinterpret_cast<uint64_t>(at + 0x10)), 0x1000000000010u);
  EXPECT_EQ(loader_to_phys(at + 0x2000), 0x1000000002000u) << "one past the end";
  at[0x1234] = 7;
  EXPECT_EQ(*phys_to<uint8_t>(0x1000000001234), 7);
}

// Identity conversions and a single node 0.
TEST(PlatformArm, Defaults) {
  Probe_platform p(true, 'a');
  EXPECT_EQ(p.to_phys(0x80200000), 0x80200000u);
  EXPECT_EQ(p.to_phys(0), 0u);
  EXPECT_EQ(p.to_phys(~0ull), ~0ull);
  EXPECT_EQ(p.to_virt(0x81300000), reinterpret_cast<void*>(0x81300000));
  EXPECT_EQ(p.num_nodes(), 1u);
  EXPECT_EQ(p.first_node(), 0u);
  EXPECT_EQ(p.current_node(), 0u);
  EXPECT_EQ(p.kernel_type, EL_Support::Unknown);
}

// Without a current platform the reboot ends in the endless stop at once;
// the arm64 default reboot does the same.
TEST(PlatformReboot, EndsInEndlessStop) {
  auto none = run_isolated([] {
    reboot();
    host::child_report("returned");
  });
  EXPECT_EQ(none.end, End::Halted);
  EXPECT_EQ(none.report, "");
  EXPECT_TRUE(none.mmio.empty());

  auto arm = run_isolated([] {
    static Probe_platform p(true, 'a');
    select_platform(&p);
    reboot();
  });
  EXPECT_EQ(arm.end, End::Halted);
  EXPECT_TRUE(arm.mmio.empty());
}

// This build has no processor boot area: nothing is reserved.
TEST(PlatformArm, NoProcessorBootArea) {
  auto r = run_isolated([] {
    init_region_lists(~0ull);
    Probe_platform(true, 'a').reserve_cpu_boot();
    host::child_report(std::to_string(regions.count()));
  });
  EXPECT_EQ(r.end, End::Returned);
  EXPECT_EQ(r.report, "0");
  EXPECT_EQ(r.console, "");
}

// The kernel start is a call of the entry address, with nothing printed.
TEST(PlatformArm, BootKernelCallsEntry) {
  auto r = run_isolated([] { Probe_platform(true, 'a').boot_kernel(0x80400000); });
  EXPECT_EQ(r.end, End::Kernel);
  EXPECT_EQ(r.kernel_entry, 0x80400000u);
  EXPECT_EQ(r.console, "");
  EXPECT_TRUE(r.mmio.empty());
}

// A kernel that returns ends in the reboot path.
TEST(PlatformArm, ReturningKernelEndsInReboot) {
  host::Isolate_options o;
  o.kernel_returns = true;
  auto r = run_isolated([] { Probe_platform(true, 'a').boot_kernel(0x80400000); }, o);
  EXPECT_EQ(r.end, End::Halted);
  EXPECT_EQ(r.kernel_entry, 0x80400000u);
  EXPECT_EQ(r.console, Reboot_prompt);
}

}  // namespace
