#include "qemu_tpm_folder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "image_error.h"

namespace kickstage {
namespace {

namespace fs = std::filesystem;

// An unlocked folder nothing changed for this long is a dead run's; a
// younger one may be one that another run is just making.
constexpr time_t stale_seconds = 10;
// Room in a socket address for the names the TPM's sockets get in the folder.
constexpr size_t socket_name_room = 24;
// How long the watchdog waits for a program it ended to be gone.
constexpr int program_end_ms = 5000;

std::string temporary_dir() {
  const char* env = getenv("TMPDIR");
  std::string dir = env && *env ? env : "/tmp";
  if (dir.size() + strlen(tpm_folder_prefix) + 6 + socket_name_room >= sizeof(sockaddr_un{}.sun_path))
    dir = "/tmp";
  return dir;
}

// The folder's lock, taken without waiting: its descriptor, -1 when a live
// run holds it (or it cannot be opened as a folder).
int lock_folder(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void remove_stale_folders(const std::string& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    struct stat st;
    if (p.filename().string().rfind(tpm_folder_prefix, 0) != 0 || lstat(p.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_uid != getuid() || time(nullptr) - st.st_mtime < stale_seconds)
      continue;
    int lock = lock_folder(p);
    if (lock < 0)
      continue;
    std::error_code ignored;
    fs::remove_all(p, ignored);
    close(lock);
  }
}

// Every descriptor but the two closed.
void close_all_but(int a, int b) {
  if (a > b)
    std::swap(a, b);
  close_range(3, unsigned(a) - 1, 0);
  close_range(unsigned(a) + 1, unsigned(b) - 1, 0);
  close_range(unsigned(b) + 1, ~0u, 0);
}

// Reads the process ids of the programs to end from the socket until the
// tool is gone (the socket's end), then ends them and removes the folder.
// Each id is answered once its process descriptor (pidfd) is taken: the
// tool waits for that before it can reap the child, so the descriptor is
// the child's and the signal cannot reach another process of the same id.
// Signals meant for the tool (Ctrl-C reaches the whole process group) leave
// it to its work.
[[noreturn]] void watchdog(int tool, int lock, const std::string& path) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
    signal(sig, SIG_IGN);
  int null = open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3 && null >= 0; ++fd)
    dup2(null, fd);
  close_all_but(tool, lock);
  std::vector<int> programs;
  for (;;) {
    pid_t pid;
    ssize_t n = read(tool, &pid, sizeof pid);
    if (n < 0 && errno == EINTR)
      continue;
    if (n != ssize_t(sizeof pid))
      break;
    int fd = int(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0)
      programs.push_back(fd);
    while (send(tool, "k", 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
  }
  for (int fd : programs) {
    syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    pollfd gone = {fd, POLLIN, 0};
    poll(&gone, 1, program_end_ms);
  }
  std::error_code ignored;
  fs::remove_all(path, ignored);
  _exit(0);
}

}  // namespace

Tpm_folder::Tpm_folder() {
  std::string dir = temporary_dir();
  remove_stale_folders(dir);
  std::string tmpl = dir + "/" + tpm_folder_prefix + "XXXXXX";
  if (!mkdtemp(tmpl.data()))
    throw Tool_error("cannot make a folder for the TPM state in " + dir + ": " + strerror(errno));
  path_ = tmpl;
  int fds[2];
  lock_ = lock_folder(path_);
  if (lock_ < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    int err = errno;
    fs::remove(path_);
    if (lock_ >= 0)
      close(lock_);
    throw Tool_error(path_ + ": " + strerror(err));
  }
  watchdog_ = fork();
  if (watchdog_ == 0) {
    close(fds[1]);
    watchdog(fds[0], lock_, path_);
  }
  int err = errno;
  close(fds[0]);
  watchdog_socket_ = fds[1];
  if (watchdog_ < 0) {
    close(watchdog_socket_);
    fs::remove(path_);
    close(lock_);
    throw Tool_error(std::string("cannot start the watchdog of the TPM state folder: ") + strerror(err));
  }
}

Tpm_folder::~Tpm_folder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  close(watchdog_socket_);
  int status;
  while (waitpid(watchdog_, &status, 0) < 0 && errno == EINTR) {
  }
  close(lock_);
}

void Tpm_folder::watch(pid_t child) {
  // A few bytes go whole; then the watchdog's answer that it holds the child.
  ssize_t n;
  while ((n = send(watchdog_socket_, &child, sizeof child, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  char answer;
  while (n == ssize_t(sizeof child) && (n = read(watchdog_socket_, &answer, 1)) < 0 && errno == EINTR) {
  }
}

}  // namespace kickstage
