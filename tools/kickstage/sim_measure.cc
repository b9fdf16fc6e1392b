/*
 * Replays a measured boot on a TPM double to learn the PCR value it leaves, and reads the related
 * option texts. predict_measurement extends the double with the loader command line, the board
 * name, the module information and then each module with its attributes, if it has any. The order
 * is part of the result, because each extension hashes the old PCR value together with the new
 * digest. measure_lines prints such a prediction, while the parsers turn command line texts into
 * start values and banks.
 */
#include "sim_measure.h"

#include <cstdio>
#include <cstring>

#include "cmdline.h"
#include "image_board.h"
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
  // Without measuring there are no events, and value keeps its default; callers must look at
  // measured before using it.
  if (!p.measured)
    return p;
  host::Tpm_double tpm;
  tpm.pcrs[Measure_pcr] = start;
  char text[Measure_description_max + 1];
  measure_cmdline_description(text, sizeof text, cmdline);
  tpm.extend(Measure_pcr, Measure_event_type, c.loader_cmdline.data(), c.loader_cmdline.size(), text);
  // The board the loader takes the image for, as it names it.
  const char* board = image_board(c.image_attrs).name;
  measure_board_description(text, sizeof text, board);
  tpm.extend(Measure_pcr, Measure_event_type, board, strlen(board), text);
  tpm.extend(Measure_pcr, Measure_event_type, c.module_information.data(), c.module_information.size(),
             Measure_module_information);
  // Runs parallel to tpm.extensions: each extend call needs exactly one name here, in the same
  // order, or the loop at the end pairs names with the wrong digests.
  std::vector<std::string> whats = {"command line", std::string("board ") + board, "module information"};
  for (const Image_module& m : c.modules) {
    measure_module_description(text, sizeof text, m.index, m.name.c_str(), m.cmdline.c_str());
    tpm.extend(Measure_pcr, Measure_event_type, file.data() + m.data_offset, m.size, text);
    // Index 0 and the name kernel.elf give "module 00 kernel.elf"; its attributes, if measured,
    // add " attributes" to that.
    char what[64];
    snprintf(what, sizeof what, "module %02u ", m.index);
    whats.push_back(what + m.name);
    if (!m.detached_attrs.empty()) {
      measure_attrs_description(text, sizeof text, m.index, m.name.c_str());
      tpm.extend(Measure_pcr, Measure_event_type, m.detached_attrs.data(), m.detached_attrs.size(), text);
      whats.push_back(whats.back() + " attributes");
    }
  }
  for (size_t i = 0; i < tpm.extensions.size(); ++i)
    p.events.push_back({whats[i], tpm.extensions[i].description, tpm.extensions[i].digest});
  p.value = tpm.pcrs[Measure_pcr];
  return p;
}

std::string Tpm_banks::text() const {
  return sha1 && sha256 ? "sha1,sha256" : sha1 ? "sha1" : "sha256";
}

Tpm_banks parse_tpm_banks(const std::string& text, const std::string& option) {
  Tpm_banks b;
  if (text.empty())
    return b;
  // Once a list is given, only the banks it names are active, so "sha1" alone must switch the
  // default off.
  b.sha256 = false;
  size_t from = 0;
  for (;;) {
    size_t comma = text.find(',', from);
    // For "sha1,sha256" the first comma is at 4, giving "sha1", and the next search starts at 5. A
    // trailing comma leaves an empty name, which is refused.
    std::string bank = text.substr(from, comma == std::string::npos ? comma : comma - from);
    if (bank == "sha1")
      b.sha1 = true;
    else if (bank == "sha256")
      b.sha256 = true;
    else
      throw Usage_error(option + ": '" + bank + "' is not a PCR bank (sha256, sha1)");
    if (comma == std::string::npos)
      return b;
    from = comma + 1;
  }
}

host::Sha256 parse_pcr_value(const std::string& text, const std::string& option) {
  std::string t = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? text.substr(2) : text;
  host::Sha256 d{};
  // Length and digits are checked before the conversion, so stoul below sees two hexadecimal
  // digits each time and cannot throw.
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
