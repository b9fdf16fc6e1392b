#pragma once
// Writing pieces of a file on a thread of their own while other threads
// read and digest the next ones.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "image_file.h"

namespace kickstage {

// Read, digested and written at a time: small enough to stay in the cache
// between the three.
constexpr size_t Write_piece = 512 << 10;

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
      owned_.emplace_back(new uint8_t[Write_piece]);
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
  // Reads n bytes from offset from.
  Read_ahead(const Input_file& file, uint64_t from, uint64_t n, Piece_writer& buffers)
      : file_(file), from_(from), size_(n), buffers_(buffers), thread_([this] { run(); }) {}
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
    for (uint64_t off = 0; off < size_; off += Write_piece) {
      {
        std::unique_lock<std::mutex> g(lock_);
        room_.wait(g, [&] { return ready_.size() < Read_ahead_pieces || stop_; });
        if (stop_)
          return;
      }
      uint8_t* b = buffers_.take();
      std::exception_ptr error;
      try {
        file_.read_at(from_ + off, b, size_t(std::min<uint64_t>(Write_piece, size_ - off)));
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
  uint64_t from_, size_;
  Piece_writer& buffers_;
  std::mutex lock_;
  std::condition_variable filled_, room_;
  std::deque<uint8_t*> ready_;
  bool stop_ = false;
  std::exception_ptr error_;
  std::thread thread_;  // last: starts once the rest is set up
};

// Reads [from, from + n) of file in pieces; each goes to look (in order, on
// this thread) and then to put at its offset less from plus to, on a writing
// thread of its own, so that writing overlaps the reading and looking at the
// next pieces. What is written is what look saw. Rethrows the first failure
// once the writer has stopped.
void copy_through(const Input_file& file, uint64_t from, uint64_t n, uint64_t to, const Put& put,
                  const std::function<void(const uint8_t* data, size_t n)>& look);

}  // namespace kickstage
