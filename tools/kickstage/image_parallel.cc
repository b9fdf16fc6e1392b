#include "image_parallel.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kickstage {

void run_on_threads(size_t count, unsigned threads,
                    const std::function<void(size_t k, const std::atomic<bool>& stop)>& item) {
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::exception_ptr failure;
  std::mutex failure_lock;
  auto work = [&] {
    try {
      for (size_t k; !stop && (k = next++) < count;)
        item(k, stop);
    } catch (...) {
      std::lock_guard<std::mutex> hold(failure_lock);
      if (!failure)
        failure = std::current_exception();
      stop = true;
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < std::min<size_t>(threads, count); ++t)
    pool.emplace_back(work);
  work();
  for (std::thread& t : pool)
    t.join();
  if (failure)
    std::rethrow_exception(failure);
}

}  // namespace kickstage
