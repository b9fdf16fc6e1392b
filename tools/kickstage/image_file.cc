#include "image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "image_error.h"

namespace kickstage {

Bytes read_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw Tool_error(path + ": cannot open: " + strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    throw Tool_error(path + ": not a regular file");
  }
  Bytes data(size_t(st.st_size));
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      close(fd);
      throw Tool_error(path + ": cannot read: " + strerror(err));
    }
    got += size_t(n);
  }
  close(fd);
  return data;
}

void write_file_atomic(const std::string& path, const Bytes& data) {
  std::string tmp = path + ".tmpXXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0)
    throw Tool_error(path + ": cannot create: " + strerror(errno));
  size_t done = 0;
  int err = 0;
  while (done < data.size() && !err) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      err = errno;
    else
      done += size_t(n);
  }
  if (!err && fchmod(fd, 0644) != 0)
    err = errno;
  if (close(fd) != 0 && !err)
    err = errno;
  if (!err && rename(tmp.c_str(), path.c_str()) != 0)
    err = errno;
  if (err) {
    unlink(tmp.c_str());
    throw Tool_error(path + ": cannot write: " + strerror(err));
  }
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
