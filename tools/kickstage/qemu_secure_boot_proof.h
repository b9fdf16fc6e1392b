#pragma once
// The proof that "kickstage qemu --secure-boot" runs where Secure Boot is in
// force, taken from the firmware itself before the image runs: an unsigned
// canary is booted in the same set-up (firmware, variable store, keys,
// QEMU arguments) and the firmware must refuse it. Under U-Boot its
// SecureBoot and SetupMode variables must also read 01 and 00 once the keys
// are enrolled. A look at the variable store alone shows setup mode, but
// not whether the firmware enforces anything.
#include <string>
#include <vector>

#include "image_file.h"
#include "qemu_machine.h"
#include "qemu_run.h"

namespace kickstage {

// What the canary prints on the firmware console when it runs.
constexpr const char* secure_boot_canary_text = "kickstage: Secure Boot canary started";

// An unsigned EFI application for QEMU's virt board: it prints
// secure_boot_canary_text through the firmware's console and switches the
// machine off (PSCI SYSTEM_OFF: HVC at EL1, SMC at EL2).
Bytes secure_boot_canary();

// U-Boot's console commands that show the two variables, and their value
// as a later console shows them: the byte, or -1 when the console holds no
// such listing.
std::vector<std::string> uboot_secure_boot_queries();
int uboot_variable_byte(const std::string& console, const std::string& name);

struct Secure_boot_proof {
  bool enforced = false;
  std::string reason;  // when not: what the firmware did instead
  int status = 0;      // when not: the exit status the run ends with
};

// Boots the canary on machine as it stands (its disk and plugin replaced,
// no TPM) with the console steps of the image's own run, within
// timeout_seconds. uboot: the firmware is U-Boot, whose variables are
// checked too.
Secure_boot_proof prove_secure_boot(const Qemu_machine& machine, const std::vector<Console_step>& steps,
                                    bool uboot, double timeout_seconds);

}  // namespace kickstage
