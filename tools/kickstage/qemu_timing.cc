/*
 * Turns the moments of a run into spans and a line of text; a span with a missing end stays empty,
 * and the text stops at the first such span.
 */
#include "qemu_timing.h"

#include <cstdio>

namespace kickstage {
namespace {

std::optional<double> between(std::optional<double> from, std::optional<double> to) {
  if (!from || !to)
    return std::nullopt;
  return *to - *from;
}

std::string seconds(double s) {
  char text[32];
  snprintf(text, sizeof text, "%.3f s", s);
  return text;
}

}  // namespace

// qemu_start is a plain number and becomes a set optional, so a missing banner is what leaves this
// span empty.
std::optional<double> Boot_times::to_banner() const { return between(qemu_start, banner); }
std::optional<double> Boot_times::in_loader() const { return between(banner, kernel_entry); }
std::optional<double> Boot_times::in_kernel() const { return between(kernel_entry, end); }

std::string boot_time_text(const Boot_times& t) {
  if (!t.to_banner())
    return "";
  std::string text = seconds(*t.to_banner()) + " from QEMU's start to the loader's banner";
  if (!t.in_loader())
    return text + "; the kernel was not entered";
  text += ", " + seconds(*t.in_loader()) + " in the loader to the kernel's entry";
  if (t.in_kernel())
    text += ", " + seconds(*t.in_kernel()) + " in the kernel to the run's end";
  return text;
}

}  // namespace kickstage
