// The tool's shared helpers: work spread over threads.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "image_parallel.h"

namespace {

using kickstage::run_on_threads;

// Every item runs exactly once, whatever the number of threads (more
// threads than items included).
TEST(Run_on_threads, EveryItemOnce) {
  for (unsigned threads : {1u, 3u, 64u}) {
    std::vector<std::atomic<int>> runs(20);
    run_on_threads(runs.size(), threads, [&](size_t k, const std::atomic<bool>&) { ++runs[k]; });
    for (size_t k = 0; k < runs.size(); ++k)
      EXPECT_EQ(runs[k], 1) << "item " << k << ", " << threads << " threads";
  }
}

// No items: nothing runs, nothing fails.
TEST(Run_on_threads, NoItems) {
  bool ran = false;
  run_on_threads(0, 4, [&](size_t, const std::atomic<bool>&) { ran = true; });
  EXPECT_FALSE(ran);
}

// A failure reaches the caller; the items still running see stop, and no
// item starts after it. On one thread the order is fixed: item 2 fails,
// items 3 and on never run.
TEST(Run_on_threads, FirstFailureRethrownNoLaterItemStarts) {
  std::vector<size_t> ran;
  EXPECT_THROW(run_on_threads(6, 1,
                              [&](size_t k, const std::atomic<bool>&) {
                                ran.push_back(k);
                                if (k == 2)
                                  throw std::runtime_error("item 2");
                              }),
               std::runtime_error);
  EXPECT_EQ(ran, (std::vector<size_t>{0, 1, 2}));

  // Item 0 waits until the failure of item 1 has set stop.
  std::atomic<bool> saw_stop{false};
  try {
    run_on_threads(2, 2, [&](size_t k, const std::atomic<bool>& stop) {
      if (k == 1)
        throw std::runtime_error("item 1");
      while (!stop) {
      }
      saw_stop = true;
    });
    ADD_FAILURE() << "no failure reached the caller";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "item 1");
  }
  EXPECT_TRUE(saw_stop);
}

}  // namespace
