// The arm64 kernel configuration on a kernel info page: the kernel's
// exception level from its feature strings, the check against the level the
// loader runs at, and the identification registers.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>

#include "isolate.h"
#include "platform_if.h"
#include "test_text.h"

namespace {

using host::End;
using host::run_isolated;

constexpr unsigned Page = 4096;
constexpr unsigned Strings_at = 0x400;  // string area: byte 0x10 holds 0x40
constexpr uint8_t Fill = 0xa5;

class Arm_only final : public Platform_arm {
public:
  void init() override {}
  void setup_memory_map() override {}
  Boot_modules_image_mode* modules() override { return nullptr; }
  bool probe() override { return true; }
};

// A kernel info page in memory shared with the forked child, so that what the
// child wrote survives a fatal stop.
class Shared_kip {
public:
  Shared_kip() {
    void* m = mmap(nullptr, Page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    page = m == MAP_FAILED ? nullptr : static_cast<uint8_t*>(m);
  }
  ~Shared_kip() {
    if (page)
      munmap(page, Page);
  }
  // strings: version string, feature strings, each with its zero, and the
  // empty string that ends them.
  void fill(const std::string& strings) {
    memset(page, Fill, Page);
    page[0x10] = Strings_at / 16;
    memcpy(page + Strings_at, strings.data(), strings.size());
  }
  uq_kernel_info_t* kip() const { return reinterpret_cast<uq_kernel_info_t*>(page); }
  uint64_t u64(unsigned offset) const {
    uint64_t v;
    memcpy(&v, page + offset, 8);
    return v;
  }

  uint8_t* page;
};

constexpr uint64_t El1 = 1u << 2, El2 = 2u << 2, El3 = 3u << 2;

struct Feature_case {
  const char* what;
  std::string strings;
  EL_Support want;
};

// "arm:hyp" must match a whole feature string; the version string is never
// compared; the first empty string ends the list.
TEST(PlatformKernelConfig, KernelTypeFromFeatureStrings) {
  using namespace std::string_literals;
  const Feature_case cases[] = {
    {.what = "only arm:hyp", .strings = "v1\0arm:hyp\0\0"s, .want = EL_Support::EL2},
    {.what = "arm:hyp after others", .strings = "v1\0a\0arm:pmu\0arm:hyp\0\0"s, .want = EL_Support::EL2},
    {.what = "inside a longer text", .strings = "v1\0xarm:hyp\0arm:hyp2\0\0"s, .want = EL_Support::EL1},
    {.what = "a prefix of it", .strings = "v1\0arm:hy\0\0"s, .want = EL_Support::EL1},
    {.what = "empty feature list", .strings = "v1\0\0"s, .want = EL_Support::EL1},
    {.what = "version string reads arm:hyp", .strings = "arm:hyp\0\0"s, .want = EL_Support::EL1},
    {.what = "after the end marker", .strings = "v1\0a\0\0arm:hyp\0\0"s, .want = EL_Support::EL1},
    {.what = "empty version string", .strings = "\0arm:hyp\0\0"s, .want = EL_Support::EL2},
  };
  Shared_kip kip;
  ASSERT_TRUE(kip.page);
  for (const Feature_case& c : cases) {
    SCOPED_TRACE(c.what);
    kip.fill(c.strings);
    host::Isolate_options o;
    o.current_el = El2;
    auto r = run_isolated(
        [&] {
          Arm_only p;
          p.setup_kernel_config(kip.kip());
          host::child_report(std::to_string(unsigned(p.kernel_type)));
        },
        o);
    EXPECT_EQ(r.end, End::Returned);
    EXPECT_EQ(r.report, std::to_string(unsigned(c.want)));
    EXPECT_EQ(r.console, "");
  }
}

struct El_case {
  const char* what;
  bool el2_kernel;
  uint64_t current_el;
  bool stops;
};

// Only an EL2 kernel under a loader at EL1 stops; the loader never changes
// its level.
TEST(PlatformKernelConfig, ExceptionLevelCheck) {
  using namespace std::string_literals;
  const El_case cases[] = {
    {.what = "EL1 kernel at EL1", .el2_kernel = false, .current_el = El1, .stops = false},
    {.what = "EL1 kernel at EL2", .el2_kernel = false, .current_el = El2, .stops = false},
    {.what = "EL1 kernel at EL3", .el2_kernel = false, .current_el = El3, .stops = false},
    {.what = "EL2 kernel at EL1", .el2_kernel = true, .current_el = El1, .stops = true},
    {.what = "EL2 kernel at EL2", .el2_kernel = true, .current_el = El2, .stops = false},
    {.what = "EL2 kernel at EL3", .el2_kernel = true, .current_el = El3, .stops = false},
    {.what = "EL2 kernel, EL0 bits", .el2_kernel = true, .current_el = 0, .stops = true},
  };
  Shared_kip kip;
  ASSERT_TRUE(kip.page);
  for (const El_case& c : cases) {
    SCOPED_TRACE(c.what);
    kip.fill(c.el2_kernel ? "v\0arm:hyp\0\0"s : "v\0\0"s);
    host::Isolate_options o;
    o.current_el = c.current_el;
    auto r = run_isolated([&] { Arm_only().setup_kernel_config(kip.kip()); }, o);
    if (c.stops) {
      EXPECT_EQ(r.end, End::Halted);
      EXPECT_EQ(r.console, "Kernel requires EL2 (virtualization) but running in EL1.\r\n" + Reboot_prompt);
    } else {
      EXPECT_EQ(r.end, End::Returned);
      EXPECT_EQ(r.console, "");
    }
  }
}

// Every identification register lands at its offset as 64 bits, the gaps
// between them keep their bytes, and all of it happens before the level
// check stops the loader.
TEST(PlatformKernelConfig, IdentificationRegistersWrittenEvenWhenStopping) {
  struct Slot {
    unsigned offset;
    hw::Id_reg reg;
  };
  using R = hw::Id_reg;
  const Slot slots[] = {
    {0x1f8, R::midr_el1},         {0x200, R::mpidr_el1},        {0x208, R::revidr_el1},
    {0x210, R::id_pfr0_el1},      {0x218, R::id_pfr1_el1},      {0x228, R::id_dfr0_el1},
    {0x230, R::id_afr0_el1},      {0x238, R::id_mmfr0_el1},     {0x240, R::id_mmfr1_el1},
    {0x248, R::id_mmfr2_el1},     {0x250, R::id_mmfr3_el1},     {0x258, R::id_isar0_el1},
    {0x260, R::id_isar1_el1},     {0x268, R::id_isar2_el1},     {0x270, R::id_isar3_el1},
    {0x278, R::id_isar4_el1},     {0x280, R::id_isar5_el1},     {0x288, R::id_isar6_el1},
    {0x2a8, R::id_aa64dfr0_el1},  {0x2b0, R::id_aa64dfr1_el1},  {0x2b8, R::id_aa64isar0_el1},
    {0x2c0, R::id_aa64isar1_el1}, {0x2c8, R::id_aa64isar2_el1}, {0x2d0, R::id_aa64mmfr0_el1},
    {0x2d8, R::id_aa64mmfr1_el1}, {0x2e8, R::id_aa64pfr0_el1},  {0x2f0, R::id_aa64pfr1_el1},
  };
  using namespace std::string_literals;
  for (bool stopping : {false, true}) {
    SCOPED_TRACE(stopping ? "stopping" : "passing");
    Shared_kip kip;
    ASSERT_TRUE(kip.page);
    kip.fill("v\0arm:hyp\0\0"s);
    uint8_t before[Page];
    memcpy(before, kip.page, Page);

    host::Isolate_options o;
    o.current_el = stopping ? El1 : El2;
    for (unsigned i = 0; i < unsigned(R::Count); ++i)
      o.id_regs[i] = 0x0102030405060700ull + (uint64_t(i + 1) << 56) + i;
    auto r = run_isolated([&] { Arm_only().setup_kernel_config(kip.kip()); }, o);
    EXPECT_EQ(r.end, stopping ? End::Halted : End::Returned);

    bool written[Page] = {};
    for (const Slot& s : slots) {
      EXPECT_EQ(kip.u64(s.offset), o.id_regs[unsigned(s.reg)]) << std::hex << s.offset;
      for (unsigned b = 0; b < 8; ++b)
        written[s.offset + b] = true;
    }
    for (unsigned i = 0; i < Page; ++i)
      if (!written[i]) {
        ASSERT_EQ(kip.page[i], before[i]) << "byte 0x" << std::hex << i;
      }
    for (unsigned gap : {0x220u, 0x290u, 0x298u, 0x2a0u, 0x2e0u})
      EXPECT_EQ(kip.u64(gap), 0xa5a5a5a5a5a5a5a5ull) << std::hex << gap;
  }
}

// The arm64 default release address is 0, written as eight bytes at 0x2c of
// the options record; the neighbours stay.
TEST(PlatformKernelOptions, ArmDefaultWritesZeroReleaseAddress) {
  uint8_t options[0x40];
  memset(options, Fill, sizeof options);
  Arm_only().setup_kernel_options(reinterpret_cast<Kernel_options*>(options));
  for (unsigned i = 0; i < sizeof options; ++i)
    EXPECT_EQ(options[i], i >= 0x2c && i < 0x34 ? 0 : Fill) << i;
}

}  // namespace
