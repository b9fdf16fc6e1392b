/*
 * Turns a finished run's report into one indented JSON document. Small helpers map absent values
 * to null, so a script finds the same top-level keys after every run, whatever its end. The
 * console bytes themselves are not included, only their SHA-256 digests.
 */
#include "qemu_json.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "image_text.h"
#include "json_schema.h"
#include "measure.h"

namespace kickstage {
namespace {

using nlohmann::json;

// These strings are what scripts compare against, so renaming one changes the output format. The
// switch has no default, which lets a compiler warn when a new Qemu_end value lacks a name.
const char* result_name(Qemu_end end) {
  switch (end) {
  case Qemu_end::Powered_off: return "powered_off";
  case Qemu_end::Qemu_failed: return "qemu_failed";
  case Qemu_end::Key_wait: return "key_wait";
  case Qemu_end::Firmware_crash: return "crashed";
  case Qemu_end::Reset: return "reset";
  case Qemu_end::Refused: return "refused";
  case Qemu_end::Not_loaded: return "not_loaded";
  case Qemu_end::Timed_out: return "time_limit";
  case Qemu_end::No_platform: return "no_platform";
  case Qemu_end::Interrupted: return "interrupted";
  case Qemu_end::Loader_reached: return "loader_reached";
  }
  return "?";
}

json seconds(std::optional<double> s) { return s ? json(*s) : json(nullptr); }
json text_or_null(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

json crash_json(const std::optional<Crash_place>& c) {
  if (!c)
    return nullptr;
  // The offset counts from the function's start, so without a function it is null rather than a
  // misleading zero.
  return {{"address", hex(c->address)},
          {"program", text_or_null(c->program)},
          {"function", text_or_null(c->function)},
          {"offset", c->function.empty() ? json(nullptr) : json(hex(c->offset))},
          {"source", text_or_null(c->source)}};
}

}  // namespace

std::string sha256_hex(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  // EVP_Digest sets n to the digest's length, 32 for SHA-256, so 64 digits come out; the buffer
  // has room for the largest digest OpenSSL offers.
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  return hex_bytes(d, n);
}

std::string qemu_json(const Qemu_report& r) {
  // The caller must have set outcome, and what it points to must outlive this call.
  const Qemu_outcome& o = *r.outcome;
  json pcr = nullptr;
  // Without a TPM the whole entry stays null; with one it is an object whose value or error is
  // null when its string is empty.
  if (r.tpm)
    pcr = {{"pcr", Measure_pcr}, {"bank", r.pcr_bank}, {"value", text_or_null(r.pcr)},
           {"error", text_or_null(r.pcr_error)}};
  json doc = {
      {"schema_version", Json_schema_version},
      {"image", r.image},
      {"board", r.board},
      {"firmware", r.firmware},
      {"el", r.el},
      {"outcome",
       {{"result", result_name(o.end)},
        {"status", r.status},
        {"text", qemu_end_text(o)},
        {"signal", o.end == Qemu_end::Interrupted ? json(o.signal) : json(nullptr)},
        {"qemu_status", o.end == Qemu_end::Qemu_failed || o.end == Qemu_end::Powered_off ? json(o.qemu_status)
                                                                                          : json(nullptr)},
        {"firmware_report", text_or_null(o.crash_text)},
        {"crash", crash_json(r.crash)}}},
      {"image_address", o.loader_started ? json(hex(o.loader_address)) : json(nullptr)},
      {"secure_boot", {{"enforced", r.secure_boot}, {"refusal", text_or_null(o.refusal_text)}}},
      {"pcr", pcr},
      {"times",
       {{"to_banner", seconds(o.times.to_banner())},
        {"in_loader", seconds(o.times.in_loader())},
        {"in_kernel", seconds(o.times.in_kernel())}}},
      {"serial_sha256", sha256_hex(o.serial)},
      {"uart_sha256", sha256_hex(o.uart + o.uart_after)},
  };
  // Text from the run may hold bytes that are not UTF-8, on which dump would throw by default;
  // replace writes U+FFFD for them instead.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace kickstage
