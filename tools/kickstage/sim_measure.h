#pragma once
// The PCR a measured boot ("-measure") of an image leaves, predicted from the
// image alone by running the loader's events through the TPM double: the
// same texts, the same data, the same SHA-256 extension.
#include <string>
#include <vector>

#include "image_file.h"
#include "image_reader.h"
#include "tpm_double.h"

namespace kickstage {

struct Measure_event {
  std::string what;  // "command line", "module 00 kernel.elf", as the loader's line names it
  std::string description;  // the event text in the firmware's log
  host::Sha256 digest;
};

struct Measure_prediction {
  bool measured = false;  // "-measure" on the loader command line
  bool strict = false;    // "-measure-strict"
  unsigned pcr;
  host::Sha256 start{};
  std::vector<Measure_event> events;
  host::Sha256 value{};  // after the last event
};

// What the firmware leaves in PCR 9 on QEMU's virt board with edk2: it
// measures nothing there, so the PCR is still zero.
inline const host::Sha256 qemu_pcr9_start{};

Measure_prediction predict_measurement(Byte_view file, const Image_contents& c, const host::Sha256& start);

// The PCR banks a TPM has active.
struct Tpm_banks {
  bool sha1 = false, sha256 = true;
  std::string text() const;  // as swtpm_setup's --pcr-banks takes them: "sha1,sha256"
};
// "sha256", "sha1" or both, comma-separated; empty: SHA-256 alone. Throws
// Usage_error naming option otherwise.
Tpm_banks parse_tpm_banks(const std::string& text, const std::string& option);

// 64 hexadecimal digits, optionally behind "0x"; throws Usage_error naming option otherwise.
host::Sha256 parse_pcr_value(const std::string& text, const std::string& option);
std::string hex_of(const host::Sha256& d);

// The prediction in lines for "kickstage list", each starting with two blanks.
std::vector<std::string> measure_lines(const Measure_prediction& p);

}  // namespace kickstage
