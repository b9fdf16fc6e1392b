// Throughput of the loader's MD5 relative to OpenSSL's, over module sizes
// from one page to 64 MiB. Each row shows the loader's bytes per second and,
// as the counter "ratio", its throughput divided by OpenSSL's, both timed in
// alternating rounds over the same buffer (best round each).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "md5.h"

namespace {

template <typename Digest> double best_seconds(Digest digest, unsigned reps) {
  auto t0 = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < reps; ++i)
    digest();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void md5_vs_openssl(benchmark::State& state) {
  size_t size = size_t(state.range(0));
  std::vector<uint8_t> data(size);
  for (size_t k = 0; k < size; ++k)
    data[k] = uint8_t(k * 131 + (k >> 9));
  for (auto _ : state) {
    Md5_digest d = md5(data.data(), size);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));

  unsigned reps = std::max(1u, unsigned((128u << 20) / size));
  double loader = 1e30, openssl = 1e30;
  for (unsigned round = 0; round < 5; ++round) {
    loader = std::min(loader, best_seconds(
                                  [&] {
                                    Md5_digest d = md5(data.data(), size);
                                    benchmark::DoNotOptimize(d);
                                  },
                                  reps));
    openssl = std::min(openssl, best_seconds(
                                    [&] {
                                      unsigned char d[EVP_MAX_MD_SIZE];
                                      unsigned n;
                                      EVP_Digest(data.data(), size, d, &n, EVP_md5(), nullptr);
                                      benchmark::DoNotOptimize(d);
                                    },
                                    reps));
  }
  state.counters["ratio"] = openssl / loader;
}

}  // namespace

BENCHMARK(md5_vs_openssl)->RangeMultiplier(16)->Range(4 << 10, 64 << 20)->Unit(benchmark::kMicrosecond);
