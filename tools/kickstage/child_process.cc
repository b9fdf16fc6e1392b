/*
 * Starts helper programs by fork and exec, waits for them and collects their output. start_child
 * prepares all strings before the fork, then the child sets up its signals and streams and execs
 * while the parent gets the pid. That pid is reaped once, by wait_child or by a child_ended that
 * answers true; child_running looks without reaping. run_program joins these steps: two pipes,
 * start_child, a poll loop until both pipes end, then wait_child.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "image_error.h"

extern char** environ;

namespace kickstage {
namespace {

// A child ended by SIGKILL (9) gives 128 + 9 = 137.
int shell_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// The tool's environment with the given variables set in it.
std::vector<std::string> child_environment(const std::vector<std::string>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // The '=' is part of the comparison: setting PATH=/x drops the inherited PATH entry but keeps
    // PATHEXT.
    for (const std::string& s : set)
      replaced |= s.compare(0, name.size() + 1, name + "=") == 0;
    if (!replaced)
      env.push_back(entry);
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

// The result points into the strings' own buffers, so texts must outlive it unchanged; exec finds
// the end of the list by the closing null.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  for (std::string& t : texts)
    p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

// Between fork and exec only async-signal-safe calls: everything the child
// needs is made before the fork.
void set_stream(int fd, int target) {
  if (fd == Child_null) {
    int null = open("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0) {
      dup2(null, target);
      close(null);
    }
  } else if (fd >= 0) {
    // The copy dup2 makes has close-on-exec clear, so it survives the exec even when fd itself is
    // an O_CLOEXEC pipe end.
    dup2(fd, target);
  }
}

void say(const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0)
      return;
    done += size_t(n);
  }
}

}  // namespace

pid_t start_child(const Child_command& command) {
  std::vector<std::string> args = command.argv, env = child_environment(command.env);
  std::vector<char*> argv = pointers(args), envp = pointers(env);
  const std::string cannot_run = "kickstage: error: cannot run " + command.argv[0] + ": ";
  const std::string package = std::string(" (Debian package ") + command.package + ")\n";
  // Text still buffered here would otherwise come out after the child's own output.
  fflush(stdout);
  fflush(stderr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0)
    throw Tool_error("cannot start " + command.argv[0] + ": " + strerror(errno));
  if (pid > 0)
    return pid;
  // The death signal covers only a parent that ends after this call, hence the getppid check
  // behind it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent)  // the tool ended before the line above
    _exit(127);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  set_stream(command.stdin_fd, STDIN_FILENO);
  if (!command.output_path.empty()) {
    int out = open(command.output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    set_stream(out, STDOUT_FILENO);
    set_stream(out, STDERR_FILENO);
  } else {
    set_stream(command.stdout_fd, STDOUT_FILENO);
    set_stream(command.stderr_fd, STDERR_FILENO);
  }
  for (int fd : command.pass_fds)
    fcntl(fd, F_SETFD, 0);
  execvpe(argv[0], argv.data(), envp.data());
  // execvpe returns only on failure; errno is saved before the writes in say can change it.
  int error = errno;
  say(cannot_run);
  say(strerror(error));
  say(package);
  _exit(127);
}

int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return shell_status(status);
}

bool child_ended(pid_t pid, int* status) {
  int s = 0;
  // waitpid gives 0 while the child runs and -1 on an error; both answer false and leave *status
  // alone.
  if (waitpid(pid, &s, WNOHANG) != pid)
    return false;
  *status = shell_status(s);
  return true;
}

bool child_running(pid_t pid) {
  siginfo_t info = {};
  // WNOWAIT leaves an ended child to be reaped later; si_pid stays 0 while nothing has ended.
  return pid > 0 && waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

Program_result run_program(const Child_command& command) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0)
    throw Tool_error("cannot run " + command.argv[0] + ": " + strerror(errno));
  if (pipe2(err, O_CLOEXEC) != 0) {
    int error = errno;
    close(out[0]);
    close(out[1]);
    throw Tool_error("cannot run " + command.argv[0] + ": " + strerror(error));
  }
  Child_command captured = command;
  captured.stdout_fd = out[1];
  captured.stderr_fd = err[1];
  // start_child prefers output_path to the descriptors, so a path left here would bypass the
  // pipes.
  captured.output_path.clear();
  pid_t pid;
  try {
    pid = start_child(captured);
  } catch (...) {
    for (int fd : {out[0], out[1], err[0], err[1]})
      close(fd);
    throw;
  }
  // While the tool holds a write end, read never reports the end of that pipe and the loop below
  // would not finish.
  close(out[1]);
  close(err[1]);
  // Both at once: a child that fills one pipe while the tool waits on the
  // other would wait for ever.
  Program_result r{0, "", ""};
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&r.output, &r.errors};
  char buf[4096];
  for (int open_fds = 2; open_fds > 0;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents)
        continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        texts[i]->append(buf, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips a negative descriptor, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (const pollfd& f : fds)
    if (f.fd >= 0)
      close(f.fd);
  r.status = wait_child(pid);
  return r;
}

}  // namespace kickstage
