#pragma once
// The folder a run's software TPM keeps its state and sockets in, gone
// whatever happens to the tool. The tool removes it at the end of the run; a
// small watchdog process, which outlives the tool, removes it (and ends the
// programs it was told of) once the tool is gone, even when it was killed
// outright. Folders that no process survived to remove (a power loss) are
// removed by the next run: a live run holds a lock on its folder.
#include <string>
#include <sys/types.h>

namespace kickstage {

class Tpm_folder {
public:
  // Removes stale folders of dead runs, makes a fresh one in TMPDIR (else
  // /tmp) and starts the watchdog; throws Tool_error if it cannot.
  Tpm_folder();
  ~Tpm_folder();
  Tpm_folder(const Tpm_folder&) = delete;
  Tpm_folder& operator=(const Tpm_folder&) = delete;

  const std::string& path() const { return path_; }
  // The watchdog ends this child of the tool (with SIGKILL) if the tool goes
  // first. Returns once the watchdog holds it: call it before the child can
  // have been waited for.
  void watch(pid_t child);

private:
  std::string path_;
  int lock_ = -1, watchdog_socket_ = -1;
  pid_t watchdog_ = -1;
};

// The prefix of the folders' names, in the temporary directory.
constexpr const char* tpm_folder_prefix = "kickstage-tpm-";

}  // namespace kickstage
