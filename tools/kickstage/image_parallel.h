#pragma once
// Work items spread over threads, with the first failure carried back to the
// caller.
#include <atomic>
#include <cstddef>
#include <functional>

namespace kickstage {

// Runs item(k, stop) once for every k in [0, count), in order of k as threads
// come free, on up to threads threads (the caller's among them). Once an
// item throws, stop is set and no further item starts; the first failure is
// rethrown when every thread has ended.
void run_on_threads(size_t count, unsigned threads,
                    const std::function<void(size_t k, const std::atomic<bool>& stop)>& item);

}  // namespace kickstage
