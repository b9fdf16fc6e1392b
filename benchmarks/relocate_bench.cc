// Packing modules behind an address against a plain memmove of the same
// bytes to the same places. Each run is a fresh child (the module sorter is
// filled once per boot); the figure is the ratio of the two times.
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <string>

#include "phys.h"
#include "../tests/unit/modules_image_builder.h"
#include "boot_modules.h"
#include "isolate.h"
#include "phys_mem.h"
#include "ram.h"

namespace {

constexpr uint64_t Ram_base = 0x80000000;
constexpr uint64_t Ram_size = 256ull << 20;
constexpr uint64_t Hdr = Ram_base + 0x10000;
// Half of RAM lies below the sources. In the largest case, 8 modules of 4 MiB, the targets end at
// 0x83000000 and the sources at 0x8A000000, so neither copy overlaps its source.
constexpr uint64_t Sources = 0x88000000;
constexpr uint64_t Mod_addr = 0x81000000;

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void BM_relocate_modules_above(benchmark::State& state) {
  const unsigned count = unsigned(state.range(0));
  const uint32_t size = uint32_t(state.range(1));
  host::Phys_mapping mem(Ram_base, Ram_size);
  if (!mem.ok()) {
    state.SkipWithError("no host memory for the simulated RAM");
    return;
  }
  double ratio_sum = 0;
  for (auto _ : state) {
    auto r = host::run_isolated([&] {
      std::vector<modules_test::Test_module> mods;
      uint64_t stride = (uint64_t(size) + 0xFFF) & ~0xFFFull;
      for (unsigned i = 0; i < count; ++i)
        mods.push_back({.data = Sources + stride * i, .size = size});
      init_region_lists(~0ull);
      ram.add(Region::start_size(Ram_base, Ram_size, ram_name, Region::Ram));
      modules_test::write_modinfo(Hdr, mods);
      // The image reaches over the sources, as a packed image holds its modules.
      modules_test::boot_image_at(Ram_base, Hdr, uint32_t(Sources + stride * count - Ram_base));
      Boot_modules_image_mode p;
      p.reserve_regions();
      memset(phys_to<void>(Mod_addr), 1, stride * count);  // fault the targets in

      double t0 = now();
      for (unsigned i = 0; i < count; ++i)
        memmove(phys_to<void>(Mod_addr + stride * i), phys_to<void>(Sources + stride * i), size);
      double plain = now() - t0;
      t0 = now();
      p.relocate_modules_above(Mod_addr);
      double packed = now() - t0;
      host::child_report(std::to_string(packed) + " " + std::to_string(plain));
    });
    double packed = 0, plain = 1;
    if (sscanf(r.report.c_str(), "%lf %lf", &packed, &plain) != 2) {
      // A stop of the loader's code must fail the row, not time nothing.
      state.SkipWithError(("the packing stopped (" + std::string(host::end_name(r.end)) + "): " + r.console).c_str());
      break;
    }
    state.SetIterationTime(packed);
    ratio_sum += packed / plain;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * count * size);
  state.counters["ratio_to_memmove"] = ratio_sum / double(state.iterations());
}

// A fixed count of runs: each is a fresh child, which costs far more than the
// timed part (a small row would fork thousands of them to fill a time).
BENCHMARK(BM_relocate_modules_above)->Args({8, 4 << 20})->Args({64, 256 << 10})->Args({3, 0x7FEB8})
    ->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
