// Presetting free RAM against a plain memset of the same bytes. The figure
// to read is "rate_vs_memset": the preset fill rate divided by the memset
// rate over the very same gaps (target: 0.9 or more).
#include <benchmark/benchmark.h>

#include <string.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdio>

#include "phys.h"
#include "host_stdio.h"
#include "hw_host.h"
#include "ram.h"

namespace {

constexpr uint64_t arena_size = 64ull << 20;
constexpr unsigned used_count = 7;  // spread evenly: eight gaps
constexpr uint64_t used_size = 64 * 1024;

uint8_t* arena() {
  static uint8_t* memory = [] {
    void* p = mmap(nullptr, arena_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
      return static_cast<uint8_t*>(nullptr);
    memset(p, 0, arena_size);  // fault every page in before timing
    return static_cast<uint8_t*>(p);
  }();
  return memory;
}

// One RAM region over the arena with used regions spread over it; returns
// the free bytes.
uint64_t set_up_lists(uint64_t base) {
  // No loader image in the arena (this also links the host hardware layer,
  // which the static core library needs).
  host::set_loader_image_bounds(0, 1);
  init_region_lists(~0ull);
  ram.add(Region(base, base + arena_size - 1, ram_name, Region::Ram));
  uint64_t step = arena_size / (used_count + 1);
  for (unsigned i = 1; i <= used_count; ++i)
    regions.add(Region::start_size(base + i * step, used_size, "used", Region::Boot));
  return arena_size - used_count * used_size;
}

void memset_gaps(uint8_t value) {
  for (const Region* m = ram.begin(); m != ram.end(); ++m) {
    uint64_t b = m->begin();
    for (const Region* c = regions.begin(); c != regions.end(); ++c) {
      memset(phys_to<void>(b), value, c->begin() - b);
      b = c->end() + 1;
    }
    memset(phys_to<void>(b), value, m->end() - b + 1);
  }
}

void BM_preset_free_ram(benchmark::State& state) {
  uint8_t* memory = arena();
  if (!memory) {
    state.SkipWithError("no memory");
    return;
  }
  // The fill announces every gap; here the lines go to no device.
  FILE* saved = stdout;
  host::route_stdout_to_console();
  uint64_t free_bytes = set_up_lists(loader_to_phys(memory));
  using clock = std::chrono::steady_clock;
  double preset_seconds = 0, memset_seconds = 0;
  uint8_t value = 0;
  for (auto _ : state) {
    ++value;
    auto t0 = clock::now();
    preset_free_ram(value);
    auto t1 = clock::now();
    memset_gaps(uint8_t(value + 0x80));
    auto t2 = clock::now();
    benchmark::ClobberMemory();
    double preset = std::chrono::duration<double>(t1 - t0).count();
    preset_seconds += preset;
    memset_seconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(preset);
  }
  fflush(stdout);
  stdout = saved;
  state.SetBytesProcessed(int64_t(state.iterations() * free_bytes));
  state.counters["rate_vs_memset"] = memset_seconds / preset_seconds;
  fprintf(stderr, "preset fill rate / memset rate over %llu MiB in %u gaps: %.3f\n",
          (unsigned long long)(free_bytes >> 20), used_count + 1, memset_seconds / preset_seconds);
}
BENCHMARK(BM_preset_free_ram)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
