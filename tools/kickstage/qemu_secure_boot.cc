#include "qemu_secure_boot.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "image_error.h"

namespace kickstage {

Vars_in_memory::Vars_in_memory(const Bytes& store) {
  fd_ = memfd_create("kickstage-vars", 0);
  if (fd_ < 0)
    throw Tool_error(std::string("cannot make the variable store: ") + strerror(errno));
  if (!write_all(fd_, store.data(), store.size())) {
    int err = errno;
    close(fd_);
    throw Tool_error(std::string("cannot write the variable store: ") + strerror(err));
  }
}

Vars_in_memory::~Vars_in_memory() { close(fd_); }

std::string Vars_in_memory::path() const { return "/proc/self/fd/" + std::to_string(fd_); }

}  // namespace kickstage
