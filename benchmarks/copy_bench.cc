// Throughput of the segment copy relative to the C library's memcpy, over
// sizes from one page to 64 MiB. Each row shows copy_aligned's bytes per
// second and, as the counter "ratio", its throughput divided by memcpy's,
// both timed in alternating rounds on the same buffers (best round each).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "copy_aligned.h"

namespace {

struct Buffers {
  uint8_t* src;
  uint8_t* dest;
  explicit Buffers(size_t size)
      : src(static_cast<uint8_t*>(aligned_alloc(4096, size))),
        dest(static_cast<uint8_t*>(aligned_alloc(4096, size))) {
    memset(src, 0x5a, size);
    memset(dest, 0, size);
  }
  ~Buffers() {
    free(src);
    free(dest);
  }
};

template <typename Copy> double best_seconds(Copy copy, unsigned reps, unsigned rounds) {
  double best = 1e30;
  for (unsigned r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < reps; ++i) {
      copy();
      benchmark::ClobberMemory();
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best)
      best = s;
  }
  return best;
}

void copy_aligned_vs_memcpy(benchmark::State& state) {
  size_t size = size_t(state.range(0));
  Buffers b(size);
  for (auto _ : state) {
    copy_aligned(b.dest, b.src, size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));

  unsigned reps = unsigned((256u << 20) / size);
  if (reps == 0)
    reps = 1;
  double aligned = 1e30, library = 1e30;
  for (unsigned round = 0; round < 5; ++round) {
    aligned = std::min(aligned, best_seconds([&] { copy_aligned(b.dest, b.src, size); }, reps, 1));
    library = std::min(library, best_seconds([&] { memcpy(b.dest, b.src, size); }, reps, 1));
  }
  state.counters["ratio"] = library / aligned;
}

}  // namespace

BENCHMARK(copy_aligned_vs_memcpy)->RangeMultiplier(4)->Range(4 << 10, 64 << 20)->Unit(benchmark::kMicrosecond);
