#include "image_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "exit_status.h"
#include "image_error.h"

namespace kickstage {
namespace {

// Names of temporary files to remove when a signal stops the process. The
// handler only reads slots that are armed, with plain stores before that.
constexpr int Tmp_slots = 4;
char tmp_names[Tmp_slots][PATH_MAX];
volatile sig_atomic_t tmp_armed[Tmp_slots];
void remove_tmp_and_die(int sig) {
  for (int i = 0; i < Tmp_slots; ++i)
    if (tmp_armed[i])
      unlink(tmp_names[i]);
  signal(sig, SIG_DFL);
  raise(sig);
}

void install_cleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : Interrupt_signals) {
      struct sigaction old;
      if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
        continue;  // ignored on purpose (nohup): stays so
      struct sigaction sa = {};
      sa.sa_handler = remove_tmp_and_die;
      sigemptyset(&sa.sa_mask);
      sigaction(sig, &sa, nullptr);
    }
  });
}

std::mutex slot_lock;

// Holds the cleanup signals in this thread while a temporary file is created
// and its name armed, so that no signal finds the file there but unarmed.
// Output files are created before any worker thread starts.
struct Cleanup_signals_held {
  sigset_t old;
  Cleanup_signals_held() {
    install_cleanup();
    sigset_t held;
    sigemptyset(&held);
    for (int sig : Interrupt_signals)
      sigaddset(&held, sig);
    pthread_sigmask(SIG_BLOCK, &held, &old);
  }
  ~Cleanup_signals_held() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

int arm_tmp(const std::string& name) {
  if (name.size() >= PATH_MAX)
    return -1;
  install_cleanup();
  std::lock_guard<std::mutex> g(slot_lock);
  for (int i = 0; i < Tmp_slots; ++i)
    if (!tmp_armed[i]) {
      memcpy(tmp_names[i], name.c_str(), name.size() + 1);
      tmp_armed[i] = 1;
      return i;
    }
  return -1;
}

void disarm_tmp(int slot) {
  if (slot >= 0)
    tmp_armed[slot] = 0;
}

mode_t new_file_mode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Where a write to path lands: path itself, or the end of its chain of
// symbolic links (which need not exist yet). *open_file is set when the
// chain runs through an open file of this process (/dev/stdout, /proc/self/fd/N):
// that file is written in place, as its other holders see it. A chain that
// does not end (a loop) is refused, as cp refuses it.
std::string link_target(const std::string& path, bool* open_file) {
  namespace fs = std::filesystem;
  fs::path p = path;
  *open_file = false;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
      return p.string();
    std::error_code ec;
    fs::path to = fs::read_symlink(p, ec);
    if (ec)
      return p.string();
    *open_file |= p.string().rfind("/proc/", 0) == 0;
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  throw Tool_error(path + ": cannot create: " + strerror(ELOOP));
}

// A regular file is replaced only where cp would write it: not without
// write permission (EACCES, or EROFS on a read-only mount).
void check_writable(const std::string& path, const std::string& target, const struct stat& st) {
  // Root may write anything; a file nobody may write is refused for root
  // too, since the rename would replace it without a word.
  int err = faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 ? errno : 0;
  if (!err && !(st.st_mode & 0222))
    err = EACCES;
  if (err)
    throw Tool_error(path + ": cannot write: " + strerror(err));
}

}  // namespace

Input_file::Input_file(const std::string& path, const std::string& name) : path_(name) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0)
    throw Tool_error(path + ": cannot open: " + strerror(errno));
  struct stat st;
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd_);
    throw Tool_error(path + ": not a regular file");
  }
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  size_ = uint64_t(st.st_size);
}

Input_file::~Input_file() {
  if (map_)
    munmap(map_, size_);
  close(fd_);
}

const uint8_t* Input_file::mapped() const {
  if (!map_ && size_) {
    void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED)
      throw Tool_error(path_ + ": cannot map: " + strerror(errno));
    map_ = p;
  }
  return static_cast<const uint8_t*>(map_);
}

void Input_file::read_at(uint64_t offset, uint8_t* into, size_t n) const {
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd_, into + got, n - got, off_t(offset + got));
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)  // ending early: the file shrank since it was opened
      throw Tool_error(path_ + ": cannot read: " + strerror(r < 0 ? errno : EIO));
    got += size_t(r);
  }
}

Atomic_output::Atomic_output(const std::string& path, uint64_t size)
    : path_(is_stdout_name(path) ? "standard output" : path), size_(size) {
  bool open_file = false;
  struct stat st;
  bool exists = false;
  if (!is_stdout_name(path)) {
    target_ = link_target(path, &open_file);
    exists = stat(target_.c_str(), &st) == 0;
    if (!exists && errno != ENOENT)
      throw Tool_error(path + ": cannot create: " + strerror(errno));
  }
  if ((exists && !S_ISREG(st.st_mode)) || open_file || is_stdout_name(path)) {
    if (exists && S_ISDIR(st.st_mode))
      throw Tool_error(path + ": is a directory");
    // Not truncated here: a file written in place keeps its bytes until
    // the image is complete.
    through_ = is_stdout_name(path) ? fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0)
                                    : open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (through_ < 0)
      throw Tool_error(path + ": cannot open for writing: " + strerror(errno));
    // The staging file has no name at all.
    const char* dir = getenv("TMPDIR");
    tmp_ = std::string(dir && *dir ? dir : "/tmp") + "/kickstage.XXXXXX";
    fd_ = mkstemp(tmp_.data());
    if (fd_ < 0) {
      int err = errno;
      close(through_);
      fail(err);
    }
    unlink(tmp_.c_str());
    tmp_.clear();
  } else {
    if (exists)
      check_writable(path, target_, st);
    mode_ = exists ? st.st_mode & 07777 : new_file_mode();
    tmp_ = target_ + ".tmpXXXXXX";
    {
      Cleanup_signals_held held;
      fd_ = mkstemp(tmp_.data());
      if (fd_ < 0)
        throw Tool_error(path + ": cannot create: " + strerror(errno));
      slot_ = arm_tmp(tmp_);
    }
    if (exists)
      keep_owner(st);
  }
  if (ftruncate(fd_, off_t(size)) != 0) {
    int err = errno;
    close(fd_);  // the destructor does not run for a constructor that throws
    if (through_ >= 0)
      close(through_);
    if (!tmp_.empty())
      unlink(tmp_.c_str());
    disarm_tmp(slot_);
    fail(err);
  }
}

Atomic_output::~Atomic_output() {
  if (through_ >= 0)
    close(through_);
  if (fd_ >= 0) {
    close(fd_);
    if (!tmp_.empty())
      unlink(tmp_.c_str());
  }
  disarm_tmp(slot_);
}

// The owner and group of the file replaced, where this process may give
// them (root: both; others: a group they belong to); what cannot be kept,
// and hard links that keep the old contents, are told once the new file is
// in place.
void Atomic_output::keep_owner(const struct stat& old) {
  bool kept = fchown(fd_, old.st_uid, old.st_gid) == 0 || fchown(fd_, uid_t(-1), old.st_gid) == 0;
  (void)kept;  // what was not kept is told below
  struct stat now;
  if (fstat(fd_, &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid))
    notes_.push_back(path_ + ": written as a new file owned by " + std::to_string(now.st_uid) + ":" +
                     std::to_string(now.st_gid) + " (the old one was " + std::to_string(old.st_uid) + ":" +
                     std::to_string(old.st_gid) + ")");
  if (old.st_nlink > 1)
    notes_.push_back(path_ + ": written as a new file; its " + std::to_string(old.st_nlink - 1) +
                     " other hard link(s) keep the old contents");
}

void Atomic_output::fail(int err) const { throw Tool_error(path_ + ": cannot write: " + strerror(err)); }

void Atomic_output::write_at(uint64_t offset, const uint8_t* data, size_t n) const {
  size_t done = 0;
  while (done < n) {
    ssize_t w = pwrite(fd_, data + done, n - done, off_t(offset + done));
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      fail(w < 0 ? errno : EIO);
    done += size_t(w);
  }
}

void Atomic_output::resize(uint64_t size) {
  if (ftruncate(fd_, off_t(size)) != 0)
    fail(errno);
  size_ = size;
}

std::string Atomic_output::staged_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

void Atomic_output::commit() {
  int err = 0;
  if (through_ >= 0) {
    // In order, from the staging file, to whatever the output is.
    static constexpr size_t Chunk = 1 << 20;
    std::vector<uint8_t> buf(Chunk);
    for (uint64_t off = 0; off < size_ && !err; off += Chunk) {
      size_t n = size_t(std::min<uint64_t>(Chunk, size_ - off));
      ssize_t r = pread(fd_, buf.data(), n, off_t(off));
      if (r != ssize_t(n))
        err = r < 0 ? errno : EIO;
      else if (!write_all(through_, buf.data(), n))
        err = errno ? errno : EIO;
    }
    // A regular file written in place ends where the image ends.
    struct stat st;
    if (!err && fstat(through_, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(through_, off_t(size_)) != 0)
      err = errno;
    if (close(through_) != 0 && !err)
      err = errno;
    through_ = -1;
    close(fd_);
    fd_ = -1;
    if (err)
      fail(err);
    return;
  }
  err = fchmod(fd_, mode_) != 0 ? errno : 0;
  if (close(fd_) != 0 && !err)
    err = errno;
  fd_ = -1;
  if (!err && rename(tmp_.c_str(), target_.c_str()) != 0)
    err = errno;
  if (err)
    unlink(tmp_.c_str());
  disarm_tmp(slot_);
  slot_ = -1;
  if (err)
    fail(err);
  for (const std::string& note : notes_)
    fprintf(stderr, "kickstage: warning: %s\n", note.c_str());
}

Bytes read_file(const std::string& path) {
  Input_file f(path);
  Bytes data(f.size());
  f.read_at(0, data.data(), data.size());
  return data;
}

Bytes read_small_file(const std::string& path, uint64_t limit) {
  Input_file f(path);
  if (f.size() > limit)
    throw Tool_error(path + ": larger than " +
                     (limit % (1 << 20) ? std::to_string(limit >> 10) + " KiB" : std::to_string(limit >> 20) + " MiB"));
  Bytes data(f.size());
  f.read_at(0, data.data(), data.size());
  return data;
}

void write_file_atomic(const std::string& path, const Bytes& data) {
  Atomic_output out(path, data.size());
  out.write_at(0, data.data(), data.size());
  out.commit();
}

unsigned usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    return unsigned(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

uint64_t get_le(Byte_view b, uint64_t off, unsigned width, const char* what) {
  if (!inside(b.size(), off, width))
    throw Tool_error(std::string(what) + " lies beyond the end of the file");
  uint64_t v = 0;
  for (unsigned i = width; i-- > 0;)
    v = (v << 8) | b[off + i];
  return v;
}

void put_le(Bytes& b, uint64_t off, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width; ++i, value >>= 8)
    b.at(off + i) = uint8_t(value);
}

bool write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

std::string executable_dir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "" : exe.parent_path().string();
}

}  // namespace kickstage
