/*
 * Replays the events of a measured boot on a TPM double whose PCR starts at the given value: the
 * loader command line first, then the modules in image order. The order counts, since each
 * extension hashes the previous PCR value in. The PCR left at the end is the prediction, which
 * measure_lines turns into text; parse_pcr_value and hex_of convert digests from and to
 * hexadecimal.
 */
#include "sim_measure.h"

#include <cstdio>

#include "cmdline.h"
#include "image_error.h"
#include "image_text.h"
#include "measure.h"

namespace kickstage {

Measure_prediction predict_measurement(Byte_view file, const Image_contents& c, const host::Sha256& start) {
  Measure_prediction p;
  const char* cmdline = c.loader_cmdline.c_str();
  p.measured = option_measure(cmdline);
  p.strict = option_measure_strict(cmdline);
  p.pcr = Measure_pcr;
  p.start = start;
  // Without measuring, events stays empty and value stays all zero rather than equal to start, so
  // value means something only when measured is set.
  if (!p.measured)
    return p;
  host::Tpm_double tpm;
  tpm.pcrs[Measure_pcr] = start;
  char text[Measure_description_max + 1];
  measure_cmdline_description(text, sizeof text, cmdline);
  tpm.extend(Measure_pcr, Measure_event_type, c.loader_cmdline.data(), c.loader_cmdline.size(), text);
  // Runs parallel to tpm.extensions: one entry for each extend call, in the same order, which the
  // index loop below relies on.
  std::vector<std::string> whats = {"command line"};
  for (const Image_module& m : c.modules) {
    measure_module_description(text, sizeof text, m.index, m.name.c_str(), m.cmdline.c_str());
    tpm.extend(Measure_pcr, Measure_event_type, file.data() + m.data_offset, m.size, text);
    char what[64];
    snprintf(what, sizeof what, "module %02u ", m.index);
    whats.push_back(what + m.name);
  }
  for (size_t i = 0; i < tpm.extensions.size(); ++i)
    p.events.push_back({whats[i], tpm.extensions[i].description, tpm.extensions[i].digest});
  p.value = tpm.pcrs[Measure_pcr];
  return p;
}

host::Sha256 parse_pcr_value(const std::string& text, const std::string& option) {
  std::string t = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? text.substr(2) : text;
  host::Sha256 d{};
  // Both checks come before the conversion, so stoul sees two valid digits each time and all of d
  // gets filled.
  if (t.size() != 2 * d.size() || t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    throw Usage_error(option + ": '" + text + "' is not a SHA-256 value (64 hexadecimal digits)");
  for (size_t i = 0; i < d.size(); ++i)
    d[i] = uint8_t(std::stoul(t.substr(2 * i, 2), nullptr, 16));
  return d;
}

std::string hex_of(const host::Sha256& d) { return hex_bytes(d.data(), d.size()); }

std::vector<std::string> measure_lines(const Measure_prediction& p) {
  std::vector<std::string> out;
  std::string pcr = std::to_string(p.pcr);
  out.push_back("  PCR " + pcr + " before:   sha256 " + hex_of(p.start));
  for (const Measure_event& e : p.events)
    out.push_back("  event " + e.what + ": sha256 " + hex_of(e.digest));
  out.push_back("  PCR " + pcr + " after:    sha256 " + hex_of(p.value));
  return out;
}

}  // namespace kickstage
