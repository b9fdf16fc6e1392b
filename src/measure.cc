/*
 * Feeds what the loader was given into one TPM register, in a fixed order: command line, board
 * name, module information, then each module and any attribute block stored apart from that
 * information. For each event measure_boot builds an event text and a console label, and the TPM
 * call's result goes to measured, which prints the digest or hands the failure to tpm_trouble. A
 * success also leaves its digest algorithm in measured_bank, so the closing PCR read has to come
 * after the measurements.
 */
#include "measure.h"

#include <stdio.h>
#include <string.h>

#include "boot_image.h"
#include "boot_modules.h"
#include "console.h"
#include "hw_tpm.h"
#include "phys.h"

namespace {

// An algorithm missing from the list still gets a word, so its digest is printed all the same.
const char* alg_name(uint16_t alg) {
  switch (alg) {
  case hw::Tpm_alg_sha1: return "sha1";
  case hw::Tpm_alg_sha256: return "sha256";
  case hw::Tpm_alg_sha384: return "sha384";
  case hw::Tpm_alg_sha512: return "sha512";
  case hw::Tpm_alg_sm3_256: return "sm3_256";
  default: return "alg";
  }
}

void print_digest(const hw::Tpm_digest& d) {
  printf("%s ", alg_name(d.alg));
  // The second bound keeps a reported size above Tpm_digest_max from reading past the array.
  for (unsigned i = 0; i < d.size && i < hw::Tpm_digest_max; ++i)
    printf("%02x", d.bytes[i]);
  printf("\n");
}

// A TPM call that did not give what was asked: a stop when strict, else a
// warning. what: "measuring module 01 x" or "reading PCR 9".
void tpm_trouble(const hw::Tpm_result& r, const char* what, bool strict) {
  // This case has its own text without a firmware status; the other failures print the status.
  if (r.status == hw::Tpm_result::No_digest) {
    if (strict)
      panic("TPM: %s: the firmware's event log shows no digest for it", what);
    printf("  WARNING: TPM: %s: the firmware's event log shows no digest for it\n", what);
    return;
  }
  if (strict)
    panic("TPM: %s failed (firmware status 0x%lx)", what, (unsigned long)r.firmware_status);
  printf("  WARNING: TPM: %s failed (firmware status 0x%lx), booting on\n", what,
         (unsigned long)r.firmware_status);
}

// The bank the firmware reported the digests in: the PCR is read there.
uint16_t measured_bank = hw::Tpm_alg_sha256;

// The line of one measurement, or its trouble.
void measured(const char* label, const hw::Tpm_result& r, bool strict) {
  if (r.status == hw::Tpm_result::Ok) {
    printf("  Measured %s into PCR %u: ", label, Measure_pcr);
    print_digest(r.digest);
    // The last success wins. If every measurement fails, the SHA-256 default stays and the PCR is
    // still read.
    measured_bank = r.digest.alg;
    return;
  }
  // A label near its own limit does not fit with the words around it; snprintf then cuts the
  // message, which affects console text only.
  char what[Measure_description_max + 32];
  snprintf(what, sizeof what, "measuring %s into PCR %u", label, Measure_pcr);
  tpm_trouble(r, what, strict);
}

// data is a physical address here, so callers convert their pointers with loader_to_phys first.
void measure_one(const char* label, uint64_t data, uint64_t size, const char* description, bool strict) {
  measured(label, hw::tpm_hash_log_extend(Measure_pcr, Measure_event_type, data, size, description), strict);
}

// The length snprintf's output kept in room bytes.
unsigned kept(int n, unsigned room) { return n < 0 ? 0 : unsigned(n) < room ? unsigned(n) : room - 1; }

}  // namespace

unsigned measure_cmdline_description(char* out, unsigned room, const char* cmdline) {
  // snprintf returns the length of the uncut text, and kept turns that into what is stored: with
  // room 257, a text of 300 bytes gives 256. A room of 0 would make room - 1 wrap.
  return kept(snprintf(out, room, "kickstage command line: %s", cmdline), room);
}

unsigned measure_module_description(char* out, unsigned room, unsigned index, const char* name,
                                    const char* cmdline) {
  // The index has no padding here, unlike in the console label: module 3 is "module 3" in the
  // event and "module 03" on the console.
  return kept(snprintf(out, room, "kickstage module %u %s: %s", index, name, cmdline), room);
}

unsigned measure_board_description(char* out, unsigned room, const char* board) {
  return kept(snprintf(out, room, "kickstage board: %s", board), room);
}

unsigned measure_attrs_description(char* out, unsigned room, unsigned index, const char* name) {
  return kept(snprintf(out, room, "kickstage module %u %s attributes", index, name), room);
}

void measure_boot(Boot_modules_image_mode& provider, const char* cmdline, const char* board, bool strict) {
  if (!hw::tpm_present()) {
    // A board that must not boot unmeasured must not boot when it cannot measure.
    if (strict)
      panic("TPM: \"-measure-strict\" and no TPM (the firmware offers no TCG2 protocol): nothing can be measured");
    puts("  Measured boot: no TPM (the firmware offers no TCG2 protocol), nothing measured");
    return;
  }
  char description[Measure_description_max + 1];
  char label[Measure_description_max + 32];
  measure_cmdline_description(description, sizeof description, cmdline);
  // The data is the whole command line without its zero byte, even where the event text is cut.
  measure_one("command line", loader_to_phys(cmdline), strlen(cmdline), description, strict);
  measure_board_description(description, sizeof description, board);
  snprintf(label, sizeof label, "board %s", board);
  // This call takes the loader's own pointer to the name, not a physical address.
  measured(label, hw::tpm_hash_log_extend_own(Measure_pcr, Measure_event_type, board, strlen(board), description),
           strict);
  const uint64_t info = loader_to_phys(mod_header);
  measure_one("module information", info, mod_info_end - info, Measure_module_information, strict);

  const Modinfo_entry* e = modinfo_entries();
  // e and i advance together, so the command line from e belongs to the module that module_at(i)
  // returns.
  for (unsigned i = 0; i < provider.module_count(); ++i, ++e) {
    Module_view v = provider.module_at(i, true);
    measure_module_description(description, sizeof description, i, v.name, module_cmdline(e));
    // n marks where " attributes" is appended below. For "module 01 x" it is 11, leaving 277 of
    // 288 bytes; kept holds n to 287 at most, so there is room for the zero byte.
    unsigned n = kept(snprintf(label, sizeof label, "module %02u %s", i, v.name), sizeof label);
    measure_one(label, v.start, v.end - v.start, description, strict);
    uint64_t first, end;
    // A block inside the module information was already measured with it, so only one outside gets
    // its own event.
    if (detached_attr_block(e, info, mod_info_end, &first, &end)) {
      measure_attrs_description(description, sizeof description, i, v.name);
      snprintf(label + n, sizeof label - n, " attributes");
      measure_one(label, first, end - first, description, strict);
    }
  }

  hw::Tpm_result pcr = hw::tpm_read_pcr(Measure_pcr, measured_bank);
  if (pcr.status == hw::Tpm_result::Ok) {
    printf("  PCR %u read from the TPM: ", Measure_pcr);
    print_digest(pcr.digest);
  } else {
    char what[32];
    snprintf(what, sizeof what, "reading PCR %u", Measure_pcr);
    tpm_trouble(pcr, what, strict);
  }
}
