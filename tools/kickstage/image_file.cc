#include "image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "image_error.h"

namespace kickstage {

Input_file::Input_file(const std::string& path) : path_(path) {
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0)
    throw Tool_error(path + ": cannot open: " + strerror(errno));
  struct stat st;
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd_);
    throw Tool_error(path + ": not a regular file");
  }
  size_ = uint64_t(st.st_size);
}

Input_file::~Input_file() { close(fd_); }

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

Atomic_output::Atomic_output(const std::string& path, uint64_t size) : path_(path), tmp_(path + ".tmpXXXXXX") {
  fd_ = mkstemp(tmp_.data());
  if (fd_ < 0)
    throw Tool_error(path + ": cannot create: " + strerror(errno));
  if (ftruncate(fd_, off_t(size)) != 0) {
    int err = errno;
    close(fd_);  // the destructor does not run for a constructor that throws
    unlink(tmp_.c_str());
    fail(err);
  }
}

Atomic_output::~Atomic_output() {
  if (fd_ >= 0) {
    close(fd_);
    unlink(tmp_.c_str());
  }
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

void Atomic_output::commit() {
  int err = fchmod(fd_, 0644) != 0 ? errno : 0;
  if (close(fd_) != 0 && !err)
    err = errno;
  fd_ = -1;
  if (!err && rename(tmp_.c_str(), path_.c_str()) != 0)
    err = errno;
  if (err) {
    unlink(tmp_.c_str());
    fail(err);
  }
}

Bytes read_file(const std::string& path) {
  Input_file f(path);
  Bytes data(f.size());
  f.read_at(0, data.data(), data.size());
  return data;
}

void write_file_atomic(const std::string& path, const Bytes& data) {
  Atomic_output out(path, data.size());
  out.write_at(0, data.data(), data.size());
  out.commit();
}

uint64_t get_le(const Bytes& b, uint64_t off, unsigned width, const char* what) {
  if (off > b.size() || width > b.size() - off)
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

}  // namespace kickstage
