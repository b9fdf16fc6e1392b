#pragma once
// The boot-time budget of a run, from the moments the tool sees things
// happen: QEMU's start, the loader's banner on the serial console, the
// kernel's entry (the plugin tells it as the kernel's first instruction
// runs) and the run's end (the machine switched off, or the run stopped).
// The moments are taken as the bytes and events arrive, a few milliseconds
// after the guest made them.
#include <optional>
#include <string>

namespace kickstage {

// What the loader prints first, on the firmware's console (efi_init).
constexpr const char* loader_banner = "EFI Uq::Kickstage";

struct Boot_times {
  double qemu_start = 0;  // seconds on the monotonic clock
  std::optional<double> banner, kernel_entry, end;

  // Seconds from QEMU's start to the banner, from the banner to the
  // kernel's entry, from the kernel's entry to the end; nothing where the
  // run did not get there.
  std::optional<double> to_banner() const;
  std::optional<double> in_loader() const;
  std::optional<double> in_kernel() const;
};

// One line for the user: "1.234 s from QEMU's start to the loader's banner,
// ..."; empty if the banner never came.
std::string boot_time_text(const Boot_times& times);

}  // namespace kickstage
