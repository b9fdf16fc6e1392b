// Region list operations at up to 300 entries (the capacity of "regions").
// Each figure is per operation; the complexity line shows how the cost grows
// with the number of entries (nothing should be worse than linear).
#include <benchmark/benchmark.h>

#include <string.h>

#include <chrono>

#include "region.h"

namespace {

// Room for one more than the largest size measured, so that a cut can add
// its copy to a list of 300.
constexpr unsigned capacity = 301;
Region slots[capacity];
const char name_a[] = "a";
const char name_b[] = "b";

Region nth(unsigned i, const char* name = name_a) {
  return Region(0x100000 + uint64_t(i) * 0x2000, 0x100000 + uint64_t(i) * 0x2000 + 0xfff, name,
                Region::Boot);
}

void fresh(Region_list& list) { list.init(slots, slots + capacity, "bench"); }

// A filled list saved once and put back before each measured operation.
struct Snapshot {
  Region saved[capacity];
  Region_list list_state;
  void take(const Region_list& list) {
    list_state = list;
    memcpy(saved, slots, sizeof saved);
  }
  void restore(Region_list& list) const {
    memcpy(slots, saved, sizeof saved);
    list = list_state;
  }
};
Snapshot snapshot;

using clock_type = std::chrono::steady_clock;
double seconds(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Adding in address order: appending needs no walk.
void BM_add_append(benchmark::State& state) {
  unsigned n = unsigned(state.range(0));
  Region_list list;
  for (auto _ : state) {
    fresh(list);
    for (unsigned i = 0; i < n; ++i)
      list.add(nth(i));
    benchmark::DoNotOptimize(list.end());
  }
  state.counters["per_add"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetComplexityN(n);
}
BENCHMARK(BM_add_append)->Arg(75)->Arg(150)->Arg(300)->Complexity(benchmark::oN);

// Adding in falling address order: every insertion moves all entries (one
// block move, linear per add; the complexity line is for all n adds).
void BM_add_front(benchmark::State& state) {
  unsigned n = unsigned(state.range(0));
  Region_list list;
  for (auto _ : state) {
    fresh(list);
    for (unsigned i = n; i-- > 0;)
      list.add(nth(i));
    benchmark::DoNotOptimize(list.end());
  }
  state.counters["per_add"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetComplexityN(n);
}
BENCHMARK(BM_add_front)->Arg(75)->Arg(150)->Arg(300)->Complexity(benchmark::oNSquared);

// A search that misses walks every entry.
void BM_find_miss(benchmark::State& state) {
  unsigned n = unsigned(state.range(0));
  Region_list list;
  fresh(list);
  for (unsigned i = 0; i < n; ++i)
    list.add(nth(i));
  Region key(0x1000, 0x1fff);
  for (auto _ : state)
    benchmark::DoNotOptimize(list.find(key));
  state.SetComplexityN(n);
}
BENCHMARK(BM_find_miss)->Arg(75)->Arg(150)->Arg(300)->Complexity(benchmark::oN);

// Free search past every entry of a list in address order: the walk goes on
// from the last overlap, so the whole search is one pass.
void BM_find_free(benchmark::State& state) {
  unsigned n = unsigned(state.range(0));
  Region_list list;
  fresh(list);
  for (unsigned i = 0; i < n; ++i)
    list.add(Region(0x100000 + uint64_t(i) * 0x2000, 0x100000 + uint64_t(i) * 0x2000 + 0x1fff - 1,
                    name_a, Region::Boot));
  Region window(0x100000, ~0ull);
  for (auto _ : state)
    benchmark::DoNotOptimize(list.find_free(window, 0x1000, 12));
  state.SetComplexityN(n);
}
BENCHMARK(BM_find_free)->Arg(75)->Arg(150)->Arg(300)->Complexity(benchmark::oN);

// Joining n neighbours into one: a single compacting pass.
void BM_merge(benchmark::State& state) {
  unsigned n = unsigned(state.range(0));
  Region_list list;
  fresh(list);
  for (unsigned i = 0; i < n; ++i)
    list.add(nth(i));
  snapshot.take(list);
  for (auto _ : state) {
    snapshot.restore(list);
    auto t0 = clock_type::now();
    list.merge();
    auto t1 = clock_type::now();
    benchmark::DoNotOptimize(list.end());
    state.SetIterationTime(seconds(t0, t1));
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_merge)->Arg(75)->Arg(150)->Arg(300)->UseManualTime()->Complexity(benchmark::oN);

// Merging a list where no neighbours join: one pass, nothing moves.
void BM_merge_nothing(benchmark::State& state) {
  unsigned n = unsigned(state.range(0));
  Region_list list;
  fresh(list);
  for (unsigned i = 0; i < n; ++i)
    list.add(nth(i, i % 2 ? name_a : name_b));
  for (auto _ : state) {
    list.merge();
    benchmark::DoNotOptimize(list.end());
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_merge_nothing)->Arg(75)->Arg(150)->Arg(300)->Complexity(benchmark::oN);

// Removing the first entry until the list is empty: one block move each
// (linear per remove; the complexity line is for all n removes).
void BM_remove_front(benchmark::State& state) {
  unsigned n = unsigned(state.range(0));
  Region_list list;
  fresh(list);
  for (unsigned i = 0; i < n; ++i)
    list.add(nth(i));
  snapshot.take(list);
  for (auto _ : state) {
    snapshot.restore(list);
    auto t0 = clock_type::now();
    while (list.count())
      list.remove(list.begin());
    auto t1 = clock_type::now();
    state.SetIterationTime(seconds(t0, t1));
  }
  state.counters["per_remove"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetComplexityN(n);
}
BENCHMARK(BM_remove_front)->Arg(75)->Arg(150)->Arg(300)->UseManualTime()->Complexity(benchmark::oNSquared);

// Cutting a range out of the middle of the last entry: contains walks the
// list, the copy is appended.
void BM_sub_inside(benchmark::State& state) {
  unsigned n = unsigned(state.range(0));
  Region_list list;
  fresh(list);
  for (unsigned i = 0; i + 1 < n; ++i)
    list.add(nth(i));
  uint64_t last_begin = 0x100000 + uint64_t(n) * 0x2000;
  list.add(Region(last_begin, last_begin + 0xffff, name_a, Region::Boot));
  snapshot.take(list);
  for (auto _ : state) {
    snapshot.restore(list);
    auto t0 = clock_type::now();
    benchmark::DoNotOptimize(list.sub(Region(last_begin + 0x4000, last_begin + 0x4fff)));
    auto t1 = clock_type::now();
    state.SetIterationTime(seconds(t0, t1));
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_sub_inside)->Arg(75)->Arg(150)->Arg(300)->UseManualTime()->Complexity(benchmark::oN);

}  // namespace
