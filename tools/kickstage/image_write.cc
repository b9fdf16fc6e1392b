#include "image_write.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>

#include "image_md5.h"
#include "image_parallel.h"
#include "image_pe.h"

namespace kickstage {
namespace {

// Read, digested and written at a time: small enough to stay in the cache
// between the three.
constexpr size_t Piece = 512 << 10;

// The PE checksum adds the file's 16-bit little-endian words with the carry
// folded back in (ones' complement), which makes the sum of a file the sum
// of its parts taken mod 0xFFFF, with 0 kept for all-zero input.
constexpr uint64_t Fold = 0xFFFF;

// Sum of the 16-bit words of p (a last odd byte as a low byte). n <= Piece,
// so no 32-bit lane overflows.
uint64_t word_sum(const uint8_t* p, size_t n) {
  static_assert(std::endian::native == std::endian::little);
  static_assert(Piece / 8 * 0xFFFFull < (1ull << 32));
  uint64_t even = 0, odd = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    memcpy(&x, p + i, 8);
    even += x & 0x0000FFFF0000FFFFull;
    odd += (x >> 16) & 0x0000FFFF0000FFFFull;
  }
  uint64_t sum = (even & 0xFFFFFFFF) + (even >> 32) + (odd & 0xFFFFFFFF) + (odd >> 32);
  for (; i + 1 < n; i += 2)
    sum += p[i] | p[i + 1] << 8;
  if (i < n)
    sum += p[i];
  return sum;
}

// What one reading of a module's data yields besides the copy.
struct Module_pass {
  std::string md5;
  uint64_t words = 0;  // its part of the PE checksum, mod Fold
  bool nonzero = false;
};

using Put = std::function<void(uint64_t at, const uint8_t* data, size_t n)>;

// Takes the pieces from the threads that read and digest them and puts them
// in place on a thread of its own: the kernel serialises writes to one file,
// so a reading thread writing for itself would wait for the others' writes.
class Piece_writer {
public:
  Piece_writer(const Put& put, size_t buffers) : put_(put), spare_(buffers), thread_([this] { run(); }) {}
  ~Piece_writer() { stop(); }

  // A buffer for one piece, once one is free.
  uint8_t* take() {
    std::unique_lock<std::mutex> g(lock_);
    if (free_.empty() && spare_) {
      --spare_;
      owned_.emplace_back(new uint8_t[Piece]);
      return owned_.back().get();
    }
    wake_readers_.wait(g, [&] { return !free_.empty(); });
    uint8_t* b = free_.back();
    free_.pop_back();
    return b;
  }
  // A taken buffer that carries no piece.
  void give_back(uint8_t* buffer) {
    std::lock_guard<std::mutex> g(lock_);
    free_.push_back(buffer);
    wake_readers_.notify_one();
  }
  // Puts [data, data + n) at file offset at; buffer (from take, or nullptr
  // for data in memory) is free again afterwards.
  void queue(uint64_t at, const uint8_t* data, size_t n, uint8_t* buffer) {
    std::lock_guard<std::mutex> g(lock_);
    jobs_.push_back({at, data, n, buffer});
    wake_writer_.notify_one();
  }
  bool failed() const { return failed_; }
  // Puts what is queued, stops, and rethrows a failure of put.
  void finish() {
    stop();
    if (error_)
      std::rethrow_exception(error_);
  }

private:
  struct Job {
    uint64_t at;
    const uint8_t* data;
    size_t n;
    uint8_t* buffer;
  };

  void run() {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
      wake_writer_.wait(g, [&] { return !jobs_.empty() || done_; });
      if (jobs_.empty())
        return;
      Job j = jobs_.front();
      jobs_.pop_front();
      g.unlock();
      if (!failed_) {
        try {
          put_(j.at, j.data, j.n);
        } catch (...) {
          error_ = std::current_exception();
          failed_ = true;
        }
      }
      g.lock();
      if (j.buffer) {  // returned even after a failure, so no reader waits for ever
        free_.push_back(j.buffer);
        wake_readers_.notify_one();
      }
    }
  }
  void stop() {
    if (!thread_.joinable())
      return;
    {
      std::lock_guard<std::mutex> g(lock_);
      done_ = true;
    }
    wake_writer_.notify_one();
    thread_.join();
  }

  const Put& put_;
  std::mutex lock_;
  std::condition_variable wake_writer_, wake_readers_;
  std::deque<Job> jobs_;
  std::vector<std::unique_ptr<uint8_t[]>> owned_;
  std::vector<uint8_t*> free_;
  size_t spare_;  // buffers that may still be made
  bool done_ = false;
  std::atomic<bool> failed_{false};
  std::exception_ptr error_;  // set by the writing thread only
  std::thread thread_;        // last: starts once the rest is set up
};

// Pieces a read-ahead thread holds ready.
constexpr size_t Read_ahead_pieces = 3;

// Reads a file's pieces in order on a thread of its own, a few ahead of
// the thread that digests them, so that copying out of the page cache is not
// on the digest's path. Buffers come from and go back to the writer's.
class Read_ahead {
public:
  Read_ahead(const Input_file& file, Piece_writer& buffers)
      : file_(file), buffers_(buffers), thread_([this] { run(); }) {}
  ~Read_ahead() {
    {
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
    }
    room_.notify_one();
    thread_.join();
    for (uint8_t* b : ready_)
      buffers_.give_back(b);
  }

  // The next piece, read into a buffer of the writer's; rethrows a failed
  // read once the pieces before it are taken.
  uint8_t* next() {
    std::unique_lock<std::mutex> g(lock_);
    filled_.wait(g, [&] { return !ready_.empty() || error_; });
    if (ready_.empty())
      std::rethrow_exception(error_);
    uint8_t* b = ready_.front();
    ready_.pop_front();
    room_.notify_one();
    return b;
  }

private:
  void run() {
    for (uint64_t off = 0; off < file_.size(); off += Piece) {
      {
        std::unique_lock<std::mutex> g(lock_);
        room_.wait(g, [&] { return ready_.size() < Read_ahead_pieces || stop_; });
        if (stop_)
          return;
      }
      uint8_t* b = buffers_.take();
      std::exception_ptr error;
      try {
        file_.read_at(off, b, size_t(std::min<uint64_t>(Piece, file_.size() - off)));
      } catch (...) {
        buffers_.give_back(b);
        error = std::current_exception();
      }
      std::lock_guard<std::mutex> g(lock_);
      if (error)
        error_ = error;
      else
        ready_.push_back(b);
      filled_.notify_one();
      if (error)
        return;
    }
  }

  const Input_file& file_;
  Piece_writer& buffers_;
  std::mutex lock_;
  std::condition_variable filled_, room_;
  std::deque<uint8_t*> ready_;
  bool stop_ = false;
  std::exception_ptr error_;
  std::thread thread_;  // last: starts once the rest is set up
};

// Files of more pieces than this are read ahead on a thread of their own.
constexpr uint64_t Read_ahead_from = 4 * Piece;

// Reads m in pieces (from its file, or from memory), digests each piece and
// passes it on to the writer at its file offset. Stops early once stop is
// set or the writer failed; the caller reports that failure.
Module_pass pass_module(const Pack_module& m, uint64_t at, bool checksum, Piece_writer& writer,
                        const std::atomic<bool>& stop) {
  std::optional<Read_ahead> ahead;
  if (m.file && m.size() > Read_ahead_from)
    ahead.emplace(*m.file, writer);
  Md5 md5;
  Module_pass r;
  for (uint64_t off = 0; off < m.size() && !stop && !writer.failed(); off += Piece) {
    size_t n = size_t(std::min<uint64_t>(Piece, m.size() - off));
    const uint8_t* p = m.data.data() + off;
    uint8_t* buffer = nullptr;
    if (ahead) {
      p = buffer = ahead->next();
    } else if (m.file) {
      buffer = writer.take();
      try {
        m.file->read_at(off, buffer, n);
      } catch (...) {
        writer.give_back(buffer);
        throw;
      }
      p = buffer;
    }
    md5.update(p, n);
    if (checksum) {
      uint64_t s = word_sum(p, n);
      r.nonzero |= s != 0;
      r.words = (r.words + s) % Fold;
    }
    writer.queue(at + off, p, n, buffer);
  }
  if (at & 1)  // its bytes swap places within the file's words: 256 * x == swapped x (mod Fold)
    r.words = r.words * 256 % Fold;
  r.md5 = md5.hex();
  return r;
}

// Every module through pass_module, largest first, on as many reading
// threads as the process may run on (at most one per module) and one
// writing thread; the first failure is rethrown once all have stopped.
std::vector<Module_pass> pass_modules(const Image_plan& plan, const Put& put) {
  size_t n = plan.modules.size();
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return plan.modules[a]->size() > plan.modules[b]->size(); });
  unsigned readers = unsigned(std::min<size_t>(usable_cpus(), n));
  // Buffers for the pieces in flight of the modules taken first (one being
  // digested, one being written, and those read ahead), but not many more:
  // each fresh buffer costs page faults, and with several readers the single
  // writer sets the pace anyway.
  size_t buffers = 0;
  for (size_t k = 0; k < readers; ++k) {
    const Pack_module& m = *plan.modules[order[k]];
    buffers += !m.file ? 0 : m.size() > Read_ahead_from ? Read_ahead_pieces + 2 : 2;
  }
  Piece_writer writer(put, std::clamp<size_t>(buffers, 2, 20));
  std::vector<Module_pass> passes(n);
  // On a failure the writer stops in its destructor.
  run_on_threads(n, readers, [&](size_t k, const std::atomic<bool>& stop) {
    size_t i = order[k];
    passes[i] = pass_module(*plan.modules[i], plan.data_at[i], plan.checksum_at != 0, writer, stop);
  });
  writer.finish();
  return passes;
}

// The planned head with the digests and the PE checksum filled in.
Bytes finished_head(const Image_plan& plan, const std::vector<Module_pass>& passes) {
  Bytes head = plan.image.file;
  for (size_t i = 0; i < passes.size(); ++i)
    std::copy(passes[i].md5.begin(), passes[i].md5.end(), head.begin() + plan.md5_at[i]);
  if (!plan.checksum_at)
    return head;
  // The head's part: pe_checksum over it alone, less its size.
  Pe_image pe = parse_pe(head, "image");
  uint64_t words = uint32_t(pe_checksum(head, pe) - uint32_t(head.size()));
  bool nonzero = words != 0;
  for (const Module_pass& p : passes) {
    words = (words + p.words) % Fold;
    nonzero |= p.nonzero;
  }
  uint64_t folded = !nonzero ? 0 : words ? words : Fold;
  put_le(head, plan.checksum_at, 4, uint32_t(folded + plan.file_size));
  return head;
}

}  // namespace

Packed_image pack_image(const Pack_input& input) {
  Image_plan plan = plan_image(input);
  Bytes file(plan.file_size);
  std::vector<Module_pass> passes = pass_modules(plan, [&](uint64_t at, const uint8_t* data, size_t n) {
    memcpy(file.data() + at, data, n);
  });
  Bytes head = finished_head(plan, passes);
  std::copy(head.begin(), head.end(), file.begin());
  Packed_image out = std::move(plan.image);
  out.file = std::move(file);
  return out;
}

void write_image(const Image_plan& plan, const std::string& path) {
  Atomic_output out(path, plan.file_size);
  std::vector<Module_pass> passes = pass_modules(plan, [&](uint64_t at, const uint8_t* data, size_t n) {
    out.write_at(at, data, n);
  });
  Bytes head = finished_head(plan, passes);
  out.write_at(0, head.data(), head.size());
  out.commit();
}

}  // namespace kickstage
