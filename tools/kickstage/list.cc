// kickstage list: what a boot image holds and what the loader will make of
// it; kickstage extract: one module's data back out.
#include <CLI/CLI.hpp>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "image_board.h"
#include "image_certificates.h"
#include "esp_image.h"
#include "image_elf.h"
#include "image_error.h"
#include "image_loader_cmdline.h"
#include "image_output_check.h"
#include "image_reader.h"
#include "image_text.h"
#include "json_schema.h"
#include "page.h"
#include "image_signature.h"
#include "sim_measure.h"
#include "subcommands.h"

namespace kickstage {
namespace {

// The program facts of a kernel, root pager or root task module.
struct Program_view {
  bool program = false;  // kind 1 to 3
  Program_info info;
};

// Only kinds that is_program_kind accepts are handed to inspect_program; for the rest info keeps
// its initial value, so callers test program first, then info.problem. m.data_offset indexes file
// directly, so file must be the same view the module was read from: for an ESP image that is the
// boot file inside it, not the ESP image.
Program_view program_of(Byte_view file, const Image_module& m) {
  Program_view v;
  v.program = is_program_kind(m.kind);
  if (v.program)
    v.info = inspect_program(file.data() + m.data_offset, m.size);
  return v;
}

// Joins the attributes into one line: a=1 and b=2 give a="1", b="2". An empty list gives an empty
// text, for which print_text shows "(none)" instead.
std::string attrs_text(const Attrs& attrs) {
  std::string t;
  for (const Attr& a : attrs)
    t += (t.empty() ? "" : ", ") + printable(a.key) + "=\"" + printable(a.value) + "\"";
  return t;
}

void print_header(const Image_contents& c) {
  printf("Image info header at file offset 0x%" PRIx64 "\n", c.info_offset);
  printf("  fill mark:            %" PRIu32 "\n", c.fill_mark);
  printf("  field 0x20:           %" PRIu32 "\n", c.field_20);
  printf("  field 0x28:           %" PRIu64 "\n", c.field_28);
  printf("  image base:           0x%" PRIx64 "\n", c.image_base);
  printf("  own end:              0x%" PRIx64 "\n", c.own_end);
  printf("  module area:          0x%" PRIx64 "\n", c.module_area);
  printf("  extra address:        0x%" PRIx64 "\n", c.extra_addr);
  printf("  module info offset:   0x%" PRIx64 " (file offset 0x%" PRIx64 ")\n", c.modinfo_offset,
         c.modinfo_file_offset);
  printf("  image attrs offset:   0x%" PRIx64 "\n", c.image_attrs_offset);
  printf("Image attributes\n");
  for (const Attr& a : c.image_attrs)
    printf("  %s = \"%s\"\n", printable(a.key).c_str(), printable(a.value).c_str());
}

// Module names, command lines, attributes and stored digests come out of the image, so they pass
// through printable before they reach the terminal: an escape byte in a name shows as \x1b.
// Problems found here are only shown; run_list decides afterwards whether the run fails.
void print_text(const std::string& path, Byte_view file, const Image_contents& c, const Image_signature& sig,
                bool verbose, const Measure_prediction& measure) {
  // An unknown board name leaves board.board null. The listing then goes on with the name as the
  // image spells it, in quotes, and image_warnings reports it as a warning.
  Image_board board = image_board_of(c.image_attrs);
  std::string board_text = board.board ? board.board->name : "'" + printable(board.name) + "' (no such board)";
  printf("Image %s: %zu module(s), board %s\n", path.c_str(), c.modules.size(), board_text.c_str());
  for (const Image_module& m : c.modules) {
    printf("  [%u] %-10s %s, %" PRIu32 " bytes, digest %s\n", m.index, kind_name(m.kind), printable(m.name).c_str(),
           m.size, m.md5_matches ? "ok" : "MISMATCH");
    printf("      command line: \"%s\"\n", printable(m.cmdline).c_str());
    // has_attrs tells a module without attributes of its own, which gets no line, from one whose
    // attribute list is there but empty, which gets "(none)".
    if (m.has_attrs)
      printf("      attributes:   %s\n", m.attrs.empty() ? "(none)" : attrs_text(m.attrs).c_str());
    Program_view p = program_of(file, m);
    // The problem is tested first because entry, range and movability are shown only for a program
    // that inspect_program accepted.
    if (p.program && !p.info.problem.empty())
      printf("      program:      the loader stops on it: %s\n", p.info.problem.c_str());
    else if (p.program)
      printf("      program:      entry 0x%" PRIx64 ", loads at %s, %s\n", p.info.entry,
             range_text(p.info.low, p.info.high).c_str(),
             p.info.has_dynamic ? "can be moved (dynamic section)" : "stays at its link address");
    if (verbose)
      printf("      data at 0x%" PRIx64 " (file offset 0x%" PRIx64 "), md5 %s\n", m.data_rva, m.data_offset,
             printable(m.md5).c_str());
  }
  if (!c.image_attrs_damage.empty())
    printf("Image attribute block damaged (%s); the loader does not read it\n",
           printable(c.image_attrs_damage).c_str());
  printf("Loader command line \"%s\"\n", printable(c.loader_cmdline).c_str());
  // The settings are worked out here a second time, from the same command line and board that
  // run_list uses for the warnings. Both calls need the same arguments, or the text and the
  // warnings would describe different settings.
  for (const std::string& line : settings_lines(read_loader_cmdline(c.loader_cmdline, image_board(c.image_attrs))))
    printf("%s\n", line.c_str());
  for (const std::string& line : signature_lines(sig))
    printf("%s\n", line.c_str());
  if (measure.measured) {
    printf("Measured boot (\"%s\"): events and PCR %u as the TPM will show them\n",
           measure.strict ? "-measure-strict" : "-measure", measure.pcr);
    for (const std::string& line : measure_lines(measure))
      printf("%s\n", line.c_str());
  }
  if (verbose)
    print_header(c);
}

// An array of key and value pairs rather than one JSON object: an object would hold a repeated key
// once and lose the order the image has. The texts go in unescaped; bytes that are not UTF-8 are
// dealt with when print_json dumps the document.
nlohmann::json attrs_json(const Attrs& attrs) {
  nlohmann::json a = nlohmann::json::array();
  for (const Attr& x : attrs)
    a.push_back({{"key", x.key}, {"value", x.value}});
  return a;
}

// Addresses and other 64-bit values as "0x..." texts: common JSON readers
// keep only 53 bits of a number.
nlohmann::json hex_json(uint64_t v) { return hex(v); }

nlohmann::json ranges_json(const std::vector<Ram_range>& ranges) {
  nlohmann::json a = nlohmann::json::array();
  for (const Ram_range& r : ranges)
    a.push_back({{"first", hex_json(r.first)}, {"last", hex_json(r.last)}});
  return a;
}

// Texts that were not filled in become null, so a reader need not treat "" as a special value. The
// three flags stay plain booleans and start out false in Signature_entry, so a false one is to be
// read together with "problem".
nlohmann::json entry_json(const Signature_entry& e) {
  using nlohmann::json;
  auto text = [](const std::string& t) { return t.empty() ? json(nullptr) : json(t); };
  return {{"problem", text(e.problem)},
          {"subject", text(e.subject)},
          {"issuer", text(e.issuer)},
          {"serial", text(e.serial)},
          {"not_before", text(e.not_before)},
          {"not_after", text(e.not_after)},
          {"digest_algorithm", text(e.digest_algorithm)},
          {"signed_digest", text(e.signed_digest)},
          {"image_digest", text(e.image_digest)},
          {"digest_ok", e.digest_matches},
          {"signature_valid", e.signature_valid},
          {"certificates_ok", e.certificates_ok},
          {"chain", e.chain},
          {"chain_end", text(e.chain_end)},
          {"db_cert", text(e.db_cert)},
          {"notes", e.notes}};
}

// Every key present; for an unsigned image all but "signed" are null. The
// keys of the first signature stand beside "signatures" as well.
nlohmann::json signature_json(const Image_signature& s) {
  using nlohmann::json;
  // Stands in for the first entry when the table yielded none, so that the keys below need no case
  // of their own. Being static and const like s.entries[0], it lets first bind to either one
  // without a copy.
  static const Signature_entry none;
  const Signature_entry& first = s.entries.empty() ? none : s.entries[0];
  // Here null means that the image is unsigned, not that the text is empty. For a signed image
  // whose first entry has no serial, "serial" is "" at this level but null inside "signatures",
  // where entry_json applies its own rule.
  auto text = [&](const std::string& t) { return s.present ? json(t) : json(nullptr); };
  auto flag = [&](bool b) { return s.present ? json(b) : json(nullptr); };
  json signatures = json::array();
  for (const Signature_entry& e : s.entries)
    signatures.push_back(entry_json(e));
  // Three answers: null when the image is unsigned or no --db-cert was given, otherwise true or
  // false from trusted(). A reader must not take null for false.
  json db = s.present && s.db_given ? json(s.trusted()) : json(nullptr);
  return {{"signed", s.present},
          {"ok", flag(s.ok())},
          {"problem", s.problem.empty() ? json(nullptr) : json(s.problem)},
          {"changed", flag(s.changed)},
          {"subject", text(first.subject)},
          {"issuer", text(first.issuer)},
          {"serial", text(first.serial)},
          {"not_before", text(first.not_before)},
          {"not_after", text(first.not_after)},
          {"digest_algorithm", text(first.digest_algorithm)},
          {"signed_digest", text(first.signed_digest)},
          {"image_digest", text(first.image_digest)},
          {"digest_ok", flag(first.digest_matches)},
          {"signature_valid", flag(first.signature_valid)},
          {"db_trusted", db},
          {"signatures", s.present ? signatures : json(nullptr)}};
}

// Builds the whole document before printing it, so an exception on the way leaves no half-written
// JSON on standard output. A key without a value is set to null rather than left out, so the set
// of keys does not depend on the image or on --verbose.
void print_json(const std::string& path, Byte_view file, const Image_contents& c, const Image_signature& sig,
                bool verbose, const Loader_settings& s, const std::vector<std::string>& warnings,
                const Measure_prediction& measure) {
  using nlohmann::json;
  json j;
  j["schema_version"] = Json_schema_version;
  j["image"] = path;
  const Board* board = image_board_of(c.image_attrs).board;
  j["board"] = board ? json(board->name) : json(nullptr);
  j["modules"] = json::array();
  for (const Image_module& m : c.modules) {
    json jm = {{"index", m.index},           {"kind", kind_name(m.kind)}, {"name", m.name},
               {"size", m.size},             {"cmdline", m.cmdline},      {"md5", m.md5},
               {"digest_ok", m.md5_matches}, {"data_address", hex_json(m.data_rva)}};
    jm["attributes"] = m.has_attrs ? attrs_json(m.attrs) : json(nullptr);
    Program_view p = program_of(file, m);
    // The branches for a program with and without a problem carry the same five keys: either
    // "problem" is null and the other four are set, or the other way round. A key added to one
    // branch belongs in the other too.
    if (!p.program)
      jm["program"] = nullptr;
    else if (!p.info.problem.empty())
      jm["program"] = {{"entry", nullptr},     {"load_first", nullptr}, {"load_last", nullptr},
                       {"movable", nullptr},   {"problem", p.info.problem}};
    else
      jm["program"] = {{"entry", hex_json(p.info.entry)},
                       {"load_first", hex_json(p.info.low)},
                       {"load_last", hex_json(p.info.high)},
                       {"movable", p.info.has_dynamic},
                       {"problem", nullptr}};
    jm["file_offset"] = verbose ? hex_json(m.data_offset) : json(nullptr);
    j["modules"].push_back(jm);
  }
  json jl = {{"cmdline", c.loader_cmdline}, {"ram", ranges_json(s.ram)}, {"ignored_mem", s.ignored_mem}};
  // All bits set in maxmem stands for no limit and becomes null; a limit of 1 GiB would read
  // "0x40000000".
  jl["size_limit"] = s.maxmem == ~0ull ? json(nullptr) : hex_json(s.maxmem);
  jl["ram_in_effect"] = ranges_json(s.ram_in_effect);
  jl["module_address"] = s.modaddr_bogus ? json(nullptr) : hex_json(s.mod_addr);
  jl["noserial"] = s.noserial;
  jl["wait"] = s.wait;
  jl["verify"] = s.verify;
  jl["presetmem"] = s.preset ? json(s.preset_fill) : json(nullptr);
  jl["options"] = s.options();
  jl["warnings"] = warnings;
  // Null stays for an image whose loader does not measure; the block below replaces it with an
  // object. "header" and "image_attributes" further down work the same way with --verbose.
  jl["measure"] = nullptr;
  if (measure.measured) {
    json jm = {{"pcr", measure.pcr},
               {"bank", "sha256"},
               {"strict", measure.strict},
               {"pcr_before", hex_of(measure.start)},
               {"pcr_after", hex_of(measure.value)},
               {"events", json::array()}};
    for (const Measure_event& e : measure.events)
      jm["events"].push_back({{"what", e.what}, {"description", e.description}, {"digest", hex_of(e.digest)}});
    jl["measure"] = jm;
  }
  j["loader"] = jl;
  j["header"] = nullptr;
  j["image_attributes"] = nullptr;
  j["image_attributes_damage"] = c.image_attrs_damage.empty() ? json(nullptr) : json(c.image_attrs_damage);
  j["signature"] = signature_json(sig);
  if (verbose) {
    j["header"] = {{"info_offset", hex_json(c.info_offset)}, {"fill_mark", c.fill_mark},
                   {"field_20", c.field_20},                 {"field_28", hex_json(c.field_28)},
                   {"image_base", hex_json(c.image_base)},   {"own_end", hex_json(c.own_end)},
                   {"module_area", hex_json(c.module_area)}, {"extra_addr", hex_json(c.extra_addr)},
                   {"modinfo_offset", hex_json(c.modinfo_offset)},
                   {"image_attrs_offset", hex_json(c.image_attrs_offset)}};
    j["image_attributes"] = attrs_json(c.image_attrs);
  }
  std::string text = j.dump(2, ' ', false, json::error_handler_t::replace);
  printf("%s\n", text.c_str());
}

// What the loader will not do as the image asks, as pack warns about it.
std::vector<std::string> image_warnings(Byte_view file, const Image_contents& c, const Loader_settings& s) {
  // Sums the sizes as whole pages, for every module and not just the programs: with 4096-byte
  // pages, modules of 1 and 5000 bytes count as 4096 + 8192 = 12288.
  uint64_t module_bytes = 0;
  std::vector<Program_need> needs;
  for (const Image_module& m : c.modules) {
    module_bytes += page_round_up(m.size);
    Program_view p = program_of(file, m);
    // A program that inspect_program found a problem with is left out of needs, as its loads are
    // no basis for a placement check. Its size still counts in module_bytes.
    if (p.program && p.info.problem.empty())
      needs.push_back({m.kind, m.name, p.info.has_dynamic, p.info.loads});
  }
  std::vector<std::string> warnings;
  Image_board board = image_board_of(c.image_attrs);
  if (!board.board)
    warnings.push_back("the image's board " + unknown_board_text(board));
  for (const std::string& w : boot_problems(s, module_bytes, needs))
    warnings.push_back(w);
  return warnings;
}

// Filled in by the command line parser through the references add_list_command hands out, and read
// by run_list once parsing is done.
struct List_options {
  std::string path;
  std::vector<std::string> db_certs;
  bool verbose = false, json = false;
  std::string pcr_start;
};

// The image is mapped, its structure read in place; the module data are
// read in pieces for their digests, never held whole.
void run_list(const List_options& o) {
  // file views either this mapping or esp_boot, so both must outlive every use of file. Whether
  // esp_boot is empty is the test, here and in run_extract, for which of the two it is.
  Input_file in(o.path);
  Bytes esp_boot;  // for an ESP image: its boot file, read into memory
  Byte_view file = boot_image_view(in, &esp_boot);
  Image_contents c = esp_boot.empty() ? read_image(in) : read_image(file, o.path);
  Cert_list db;
  for (const std::string& cert : o.db_certs)
    db.add_file(cert);
  // The Input_file goes along only for a plain boot image. For an ESP image its bytes are those of
  // the whole ESP image, so a digest read from it would cover the wrong data; the copy in memory
  // is used instead. Without --db-cert the list is passed as null, not as an empty db that no
  // chain could reach.
  Image_signature sig = read_signature(file.data(), file.size(), o.path, esp_boot.empty() ? &in : nullptr,
                                       o.db_certs.empty() ? nullptr : &db);
  Loader_settings settings = read_loader_cmdline(c.loader_cmdline, image_board(c.image_attrs));
  std::vector<std::string> warnings = image_warnings(file, c, settings);
  // The option is parsed even if the image does not measure, and before anything is printed, so a
  // malformed value is not reported in the middle of a listing.
  host::Sha256 start = o.pcr_start.empty() ? qemu_pcr9_start : parse_pcr_value(o.pcr_start, "--pcr-start");
  Measure_prediction measure = predict_measurement(file, c, start);
  // The full report comes before the checks that make the run fail, so a damaged image is still
  // listed.
  if (o.json)
    print_json(o.path, file, c, sig, o.verbose, settings, warnings, measure);
  else
    print_text(o.path, file, c, sig, o.verbose, measure);
  // Warnings go to standard error, which keeps the output of --json a single JSON document; that
  // document repeats them under "loader". They do not change the exit status.
  for (const std::string& w : warnings)
    fprintf(stderr, "kickstage: warning: %s\n", w.c_str());
  unsigned bad = 0;
  bool kernel = false;
  for (const Image_module& m : c.modules) {
    bad += !m.md5_matches;
    kernel |= m.kind == Kind_kernel;
  }
  // Collects every reason to fail so that one error names them all, joined with "; ". An image
  // without a kernel and with two damaged modules gives the kernel text, then "; 2 module(s) do
  // not match their stored digest". An unsigned image is no failure; only a signature that is
  // present and does not hold counts.
  std::string problems;
  if (!kernel)
    problems = "no kernel module; the loader stops with \"No kernel module available\"";
  if (bad)
    problems += (problems.empty() ? "" : "; ") + std::to_string(bad) + " module(s) do not match their stored digest";
  if (sig.present && !sig.ok())
    problems += (problems.empty() ? "" : "; ") + std::string("the signature does not hold: ") + sig.problem;
  if (!problems.empty())
    throw Tool_error(o.path + ": " + problems);
}

struct Extract_options {
  std::string image, module, output;
};

void run_extract(const Extract_options& o) {
  // Comes before the image is opened and the output created, so that naming the same file twice is
  // refused while the image is still untouched.
  check_output_is_no_input(o.output, {o.image});
  Input_file in(o.image);
  Bytes esp_boot;
  Byte_view file = boot_image_view(in, &esp_boot);
  Image_contents c = esp_boot.empty() ? read_image(in, false) : read_image(file, o.image);
  const Image_module* found = nullptr;
  // An argument of digits only is an index, compared as text: "1" finds index 1, "01" finds
  // nothing, and a huge number cannot overflow. A module whose name is all digits is therefore
  // reached by its index only. If several modules share a name, the first in the image's order is
  // taken.
  bool digits = !o.module.empty() && o.module.find_first_not_of("0123456789") == std::string::npos;
  for (const Image_module& m : c.modules)
    if (digits ? std::to_string(m.index) == o.module : m.name == o.module) {
      found = &m;
      break;
    }
  if (!found) {
    std::string names;
    for (const Image_module& m : c.modules)
      names += (names.empty() ? "" : ", ") + std::to_string(m.index) + " " + printable(m.name);
    throw Tool_error(o.image + ": no module '" + o.module + "' (the image holds: " + names + ")");
  }
  // Read once: written to the temporary output while digested, put in
  // place only if the digest matches.
  Atomic_output out(o.output, found->size);
  bool matches = found->md5_matches;  // read_image checked it for an ESP's boot file in memory
  // copy_module reads from the file itself, so it fits only a plain image, whose offsets are file
  // offsets. For an ESP image data_offset counts from the start of the boot file, so the bytes
  // come from the view in memory.
  if (esp_boot.empty())
    matches = copy_module(in, *found, [&](uint64_t at, const uint8_t* data, size_t n) { out.write_at(at, data, n); });
  else
    out.write_at(0, file.data() + found->data_offset, found->size);
  // By now the data are already in the temporary output. Throwing here skips commit, and that is
  // what keeps mismatching data from being put in place.
  if (!matches)
    throw Tool_error(o.image + ": module " + std::to_string(found->index) + " '" + printable(found->name) +
                     "' does not match its stored digest; nothing written");
  out.commit();
}

}  // namespace

void add_list_command(CLI::App& app) {
  // Shared because the parser fills the fields and runs the callback after this function has
  // returned. The callback's copy of the pointer keeps the options alive until then; capturing a
  // local by reference would dangle.
  auto o = std::make_shared<List_options>();
  CLI::App* cmd = app.add_subcommand("list", "Show the modules of a boot image and how the loader will read it.");
  cmd->footer("Exits with status 1 if the image holds no kernel module (the loader stops on it), if a\n"
              "module's data do not match its stored digest, or if the image is signed and a signature\n"
              "does not hold: it no longer matches the image's bytes, a certificate it carries does not\n"
              "check with its issuer's key, or edk2, U-Boot or sbverify refuses it for another reason\n"
              "(U-Boot: a certificate outside its dates; sbverify: a certificate not for code signing).\n"
              "With --db-cert, also if no signature's chain reaches one of those certificates.");
  cmd->add_option("IMAGE", o->path, "The boot image, or an ESP image holding it as EFI/BOOT/BOOTAA64.EFI")->required();
  cmd->add_flag("-v,--verbose", o->verbose, "Also show the header fields, image attributes and data offsets");
  cmd->add_flag("--json", o->json, "The same as JSON");
  // An option bound to a vector would otherwise take all the values that follow it: in "list
  // --db-cert a.pem boot.efi" the image would be read as a second certificate. With extra
  // arguments off, each --db-cert takes one file and is repeated for more.
  cmd->add_option("--db-cert", o->db_certs,
                  "A certificate (PEM) of the firmware's db: say whether a signature's chain reaches it "
                  "(repeatable)")
      ->type_name("CERT")
      ->allow_extra_args(false);
  cmd->add_option("--pcr-start", o->pcr_start,
                  "For a \"-measure\" image: PCR 9's SHA-256 value before the loader runs, 64 hex digits "
                  "(default: zero, as edk2 leaves it on QEMU)");
  cmd->callback([o] { run_list(*o); });
}

void add_extract_command(CLI::App& app) {
  auto o = std::make_shared<Extract_options>();
  CLI::App* cmd = app.add_subcommand("extract", "Write one module's data out of a boot image.");
  cmd->footer("The data are written only if they match the module's stored digest.");
  cmd->add_option("IMAGE", o->image, "The boot image, or an ESP image holding it as EFI/BOOT/BOOTAA64.EFI")->required();
  cmd->add_option("MODULE", o->module, "The module: its index or its name")->required();
  cmd->add_option("-o,--output", o->output, "The file to write (- for standard output)")->required();
  // As for list, o is captured by value so that the options live as long as the callback.
  cmd->callback([o] { run_extract(*o); });
}

}  // namespace kickstage
