/*
 * Runs swtpm as a child and stands between its control socket and QEMU's, so that the PCRs are
 * stored before swtpm is told to shut down. The constructor starts swtpm, connects to it and opens
 * the socket for QEMU; a thread then forwards messages both ways until one side closes or the stop
 * pipe wakes it. The end goes through end_relay, which joins the thread and stores the state if
 * that is still due, and then stop, which ends swtpm. read_pcr does both before it starts a second
 * swtpm on the saved state and asks that one.
 */
#include "qemu_tpm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "child_process.h"
#include "image_error.h"
#include "image_file.h"
#include "image_text.h"

namespace kickstage {
namespace {

namespace fs = std::filesystem;

// Commands of swtpm's control channel (big-endian 32-bit codes); each
// answers with at least a 32-bit result, 0 for success.
constexpr uint8_t cmd_shutdown[4] = {0, 0, 0, 0x03};
constexpr uint8_t cmd_store_volatile[4] = {0, 0, 0, 0x0a};

constexpr double socket_wait_seconds = 5;

// Starts a program whose output goes to log.
pid_t spawn(const std::vector<std::string>& argv, const char* package, const std::string& log,
            const std::vector<std::string>& env = {}) {
  return start_child({.argv = argv, .package = package, .env = env, .output_path = log});
}

void stop(pid_t& pid) {
  if (pid <= 0)
    return;
  kill(pid, SIGTERM);
  wait_child(pid);
  pid = -1;
}

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  // The terminating zero must fit too: with Linux's 108-byte sun_path, a path of 107 characters
  // passes and one of 108 throws.
  if (path.size() >= sizeof a.sun_path)
    throw Tool_error(path + ": socket path too long");
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

// Connects to the socket a freshly started program makes, waiting for it.
int connect_when_there(const std::string& path, pid_t program, const std::string& log) {
  sockaddr_un a = unix_address(path);
  // 500 tries 10 ms apart make up the 5 seconds. Each try takes a new socket, as the state of one
  // whose connect failed is not specified; a program that has exited ends the wait early.
  for (int i = 0; i < int(socket_wait_seconds * 100); ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      return fd;
    if (fd >= 0)
      close(fd);
    if (!child_running(program))
      break;
    usleep(10000);
  }
  Bytes text = fs::exists(log) ? read_file(log) : Bytes();
  throw Tool_error("swtpm did not open " + path + " (Debian package swtpm): " +
                   std::string(text.begin(), text.end()));
}

bool wait_for_socket(const std::string& path, pid_t program) {
  for (int i = 0; i < int(socket_wait_seconds * 100); ++i) {
    if (fs::exists(path))
      return true;
    if (!child_running(program))
      return false;
    usleep(10000);
  }
  return false;
}

// One control command and its 4-byte result; false if swtpm did not answer 0.
bool control(int fd, const uint8_t (&cmd)[4]) {
  // MSG_NOSIGNAL turns a swtpm that is gone into a false result; a SIGPIPE would end the tool.
  if (send(fd, cmd, sizeof cmd, MSG_NOSIGNAL) != ssize_t(sizeof cmd))
    return false;
  uint8_t res[4];
  size_t got = 0;
  // A stream socket may deliver the four bytes in pieces, say one and then three, so reading goes
  // on until all are there.
  while (got < sizeof res) {
    ssize_t n = read(fd, res + got, sizeof res - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    got += size_t(n);
  }
  return res[0] == 0 && res[1] == 0 && res[2] == 0 && res[3] == 0;
}

// Moves one message from one socket to the other, file descriptors (QEMU
// hands swtpm its data channel so) included; false at the end. With
// stored, a shutdown on its way to swtpm is preceded by the command that
// stores the volatile state, and *stored tells whether that worked.
bool pass_message(int from, int to, bool* stored) {
  uint8_t data[4096];
  alignas(cmsghdr) char control_buf[CMSG_SPACE(sizeof(int) * 4)];
  iovec iov = {data, sizeof data};
  msghdr m = {};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control_buf;
  m.msg_controllen = sizeof control_buf;
  ssize_t n;
  while ((n = recvmsg(from, &m, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n <= 0)
    return false;
  // Only the direction from QEMU to swtpm passes stored. control reads the answer to the extra
  // command itself, so QEMU sees just the answer to its own shutdown, which is forwarded below
  // even if storing failed.
  if (stored && size_t(n) == sizeof cmd_shutdown && memcmp(data, cmd_shutdown, sizeof cmd_shutdown) == 0)
    *stored = control(to, cmd_store_volatile);
  iov.iov_len = size_t(n);
  if (!m.msg_controllen)
    m.msg_control = nullptr;
  bool ok = sendmsg(to, &m, MSG_NOSIGNAL) == n;
  // Received descriptors are this process's own copies; kept open, they would hold QEMU's data
  // channel open after QEMU and swtpm are done with it. The count comes from the payload length:
  // on 64-bit Linux one descriptor gives (20 - 16) / 4 = 1.
  for (cmsghdr* c = m.msg_control ? CMSG_FIRSTHDR(&m) : nullptr; c; c = CMSG_NXTHDR(&m, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
      for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
        int fd;
        memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        close(fd);
      }
  return ok;
}

}  // namespace

Qemu_tpm::Qemu_tpm(const std::string& pcr_banks) : dir_(folder_.path()) {
  fs::create_directory(dir_ + "/state");
  if (!pcr_banks.empty()) {
    pid_t setup = spawn({"swtpm_setup", "--tpm2", "--tpmstate", dir_ + "/state", "--pcr-banks", pcr_banks},
                        "swtpm-tools", dir_ + "/swtpm_setup.log");
    folder_.watch(setup);
    if (wait_child(setup) != 0) {
      Bytes text = read_file(dir_ + "/swtpm_setup.log");
      throw Tool_error("swtpm_setup (Debian package swtpm-tools) could not make a TPM with the PCR banks " +
                       pcr_banks + ": " + std::string(text.begin(), text.end()));
    }
  }
  qemu_socket_ = dir_ + "/qemu-ctrl";
  swtpm_socket_ = dir_ + "/swtpm-ctrl";
  try {
    swtpm_ = spawn({"swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + dir_ + "/state", "--ctrl",
                    "type=unixio,path=" + swtpm_socket_},
                   "swtpm", dir_ + "/swtpm.log");
    folder_.watch(swtpm_);
    swtpm_fd_ = connect_when_there(swtpm_socket_, swtpm_, dir_ + "/swtpm.log");
    // The socket listens before the constructor returns, so QEMU can connect at once and wait in
    // the backlog until the relay accepts it.
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = unix_address(qemu_socket_);
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listen_fd_, 1) != 0 || pipe2(stop_, O_CLOEXEC) != 0)
      throw Tool_error(qemu_socket_ + ": " + strerror(errno));
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the child and the descriptors
    // opened so far are released here.
    end_relay();
    stop(swtpm_);
    throw;
  }
  // Started last, since the thread uses the sockets and the pipe without a lock; end_relay joins
  // it before closing them.
  relay_ = std::thread([this] { relay(); });
}

Qemu_tpm::~Qemu_tpm() {
  end_relay();
  stop(swtpm_);
}

// QEMU's control connection passed through to swtpm, with the volatile
// state stored before swtpm is shut down, by QEMU or, when QEMU was killed,
// by the relay itself.
void Qemu_tpm::relay() {
  pollfd wait[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  while (poll(wait, 2, -1) < 0 && errno == EINTR) {
  }
  // Stopped before QEMU ever connected: there is nothing to forward.
  if (wait[1].revents)
    return;
  int qemu = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (qemu < 0)
    return;
  for (;;) {
    pollfd fds[3] = {{qemu, POLLIN, 0}, {swtpm_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    if (fds[2].revents)
      break;
    if (fds[0].revents) {
      if (!pass_message(qemu, swtpm_fd_, &stored_))
        break;
      continue;
    }
    if (fds[1].revents && !pass_message(swtpm_fd_, qemu, nullptr))
      break;
  }
  close(qemu);
}

// Called by the destructor, by read_pcr and by a failing constructor. Each part checks what is
// left to do and the descriptors are reset to -1, so a second call does nothing. The join comes
// before stored_ is read, because the relay thread writes it.
void Qemu_tpm::end_relay() {
  if (relay_.joinable()) {
    write_all(stop_[1], "x", 1);
    relay_.join();
  }
  // QEMU was killed before it shut the TPM down.
  if (swtpm_fd_ >= 0 && !stored_ && child_running(swtpm_)) {
    stored_ = control(swtpm_fd_, cmd_store_volatile);
    control(swtpm_fd_, cmd_shutdown);
  }
  for (int* fd : {&listen_fd_, &swtpm_fd_, &stop_[0], &stop_[1]})
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
}

// Ends the first swtpm for good, so the relay is over after this call. end_relay must come before
// stop, because storing the state needs a swtpm that still runs.
std::string Qemu_tpm::read_pcr(unsigned pcr, const std::string& bank) {
  end_relay();
  stop(swtpm_);
  if (!fs::exists(dir_ + "/state/tpm2-00.volatilestate"))
    throw Tool_error("swtpm saved no TPM state: QEMU never started the TPM");
  std::string data = dir_ + "/data";
  pid_t reader = spawn({"swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + dir_ + "/state", "--server",
                        "type=unixio,path=" + data, "--ctrl", "type=unixio,path=" + data + ".ctrl", "--flags",
                        "not-need-init"},
                       "swtpm", dir_ + "/swtpm-read.log");
  folder_.watch(reader);
  // Ends the second swtpm on each way out of this function, the exceptions below included.
  struct Reader_end {
    pid_t& pid;
    ~Reader_end() { stop(pid); }
  } reader_end{reader};
  if (!wait_for_socket(data + ".ctrl", reader))
    throw Tool_error("the second swtpm on the saved TPM state did not start");
  std::string out = dir_ + "/pcr.bin", log = dir_ + "/tpm2_pcrread.log";
  pid_t tool = spawn({"tpm2_pcrread", "-Q", "-o", out, bank + ":" + std::to_string(pcr)}, "tpm2-tools", log,
                     {"TPM2TOOLS_TCTI=swtpm:path=" + data});
  folder_.watch(tool);
  int status = wait_child(tool);
  Bytes value = fs::exists(out) ? read_file(out) : Bytes();
  // A sha1 value must be 20 bytes long and a value of another bank 32, so a short or missing
  // output file counts as a failure even if the tool exited with 0.
  if (status != 0 || value.size() != (bank == "sha1" ? 20u : 32u)) {
    Bytes text = fs::exists(log) ? read_file(log) : Bytes();
    throw Tool_error("tpm2_pcrread (Debian package tpm2-tools) could not read PCR " + std::to_string(pcr) +
                     ": " + std::string(text.begin(), text.end()));
  }
  return hex_bytes(value.data(), value.size());
}

}  // namespace kickstage
