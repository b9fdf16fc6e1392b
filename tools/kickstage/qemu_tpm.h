#pragma once
// A software TPM (swtpm) beside QEMU for "kickstage qemu --tpm", and the
// PCR read back from it with tpm2-tools once the run is over.
//
// QEMU reaches swtpm's control channel through the tool, and ends it with a
// shutdown command that makes swtpm forget the PCRs. The tool therefore has
// swtpm store its volatile state just before (or, when QEMU was killed, after
// QEMU is gone); a second swtpm started on that state then answers
// tpm2_pcrread with the PCRs as the guest left them.
#include <string>
#include <sys/types.h>
#include <thread>

#include "qemu_tpm_folder.h"

namespace kickstage {

class Qemu_tpm {
public:
  // Starts swtpm in a fresh state folder, made by swtpm_setup with only
  // the PCR banks named ("sha1", "sha1,sha256") when pcr_banks is not
  // empty; throws Tool_error if it cannot.
  explicit Qemu_tpm(const std::string& pcr_banks = "");
  ~Qemu_tpm();
  Qemu_tpm(const Qemu_tpm&) = delete;
  Qemu_tpm& operator=(const Qemu_tpm&) = delete;

  // The socket QEMU's "-chardev socket" connects to.
  const std::string& qemu_socket() const { return qemu_socket_; }

  // Once QEMU has ended: the TPM's value of pcr in bank ("sha256", "sha1")
  // as hex digits, read with tpm2_pcrread. Throws Tool_error when it cannot
  // be read.
  std::string read_pcr(unsigned pcr, const std::string& bank);

private:
  void relay();
  void end_relay();

  Tpm_folder folder_;  // destroyed last, once swtpm has ended
  std::string dir_, qemu_socket_, swtpm_socket_;
  pid_t swtpm_ = -1;
  int listen_fd_ = -1, swtpm_fd_ = -1, stop_[2] = {-1, -1};
  bool stored_ = false;
  std::thread relay_;
};

}  // namespace kickstage
