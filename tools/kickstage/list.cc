// kickstage list: what a boot image holds and what the loader will make of
// it; kickstage extract: one module's data back out.
#include <CLI/CLI.hpp>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "image_board.h"
#include "image_elf.h"
#include "image_error.h"
#include "image_loader_cmdline.h"
#include "image_output_check.h"
#include "image_reader.h"
#include "image_signature.h"
#include "subcommands.h"

namespace kickstage {
namespace {

std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += char(c);
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// The program facts of a kernel, root pager or root task module.
struct Program_view {
  bool program = false;  // kind 1 to 3
  Program_info info;
};

Program_view program_of(Byte_view file, const Image_module& m) {
  Program_view v;
  v.program = is_program_kind(m.kind);
  if (v.program)
    v.info = inspect_program(file.data() + m.data_offset, m.size);
  return v;
}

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

void print_text(const std::string& path, Byte_view file, const Image_contents& c, const Image_signature& sig,
                bool verbose) {
  printf("Image %s: %zu module(s), board %s\n", path.c_str(), c.modules.size(), image_board(c.image_attrs).name);
  for (const Image_module& m : c.modules) {
    printf("  [%u] %-10s %s, %" PRIu32 " bytes, digest %s\n", m.index, kind_name(m.kind), printable(m.name).c_str(),
           m.size, m.md5_matches ? "ok" : "MISMATCH");
    printf("      command line: \"%s\"\n", printable(m.cmdline).c_str());
    if (m.has_attrs)
      printf("      attributes:   %s\n", m.attrs.empty() ? "(none)" : attrs_text(m.attrs).c_str());
    Program_view p = program_of(file, m);
    if (p.program && !p.info.problem.empty())
      printf("      program:      no 64-bit AArch64 ELF executable (%s)\n", p.info.problem.c_str());
    else if (p.program)
      printf("      program:      entry 0x%" PRIx64 ", loads at %s, %s\n", p.info.entry,
             range_text(p.info.low, p.info.high).c_str(),
             p.info.has_dynamic ? "can be moved (dynamic section)" : "stays at its link address");
    if (verbose)
      printf("      data at 0x%" PRIx64 " (file offset 0x%" PRIx64 "), md5 %s\n", m.data_rva, m.data_offset,
             printable(m.md5).c_str());
  }
  printf("Loader command line \"%s\"\n", printable(c.loader_cmdline).c_str());
  for (const std::string& line : settings_lines(read_loader_cmdline(c.loader_cmdline, image_board(c.image_attrs))))
    printf("%s\n", line.c_str());
  for (const std::string& line : signature_lines(sig))
    printf("%s\n", line.c_str());
  if (verbose)
    print_header(c);
}

nlohmann::json attrs_json(const Attrs& attrs) {
  nlohmann::json a = nlohmann::json::array();
  for (const Attr& x : attrs)
    a.push_back({{"key", x.key}, {"value", x.value}});
  return a;
}

nlohmann::json signature_json(const Image_signature& s) {
  if (!s.present)
    return {{"signed", false}};
  return {{"signed", true},
          {"ok", s.ok()},
          {"problem", s.problem.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.problem)},
          {"subject", s.subject},
          {"issuer", s.issuer},
          {"serial", s.serial},
          {"not_before", s.not_before},
          {"not_after", s.not_after},
          {"digest_algorithm", s.digest_algorithm},
          {"signed_digest", s.signed_digest},
          {"image_digest", s.image_digest},
          {"digest_ok", s.digest_matches},
          {"signature_valid", s.signature_valid}};
}

void print_json(const std::string& path, Byte_view file, const Image_contents& c, const Image_signature& sig,
                bool verbose) {
  using nlohmann::json;
  json j;
  j["image"] = path;
  j["board"] = image_board(c.image_attrs).name;
  j["modules"] = json::array();
  for (const Image_module& m : c.modules) {
    json jm = {{"index", m.index},           {"kind", kind_name(m.kind)}, {"name", m.name},
               {"size", m.size},             {"cmdline", m.cmdline},      {"md5", m.md5},
               {"digest_ok", m.md5_matches}, {"data_address", m.data_rva}};
    jm["attributes"] = m.has_attrs ? attrs_json(m.attrs) : json(nullptr);
    Program_view p = program_of(file, m);
    if (p.program && !p.info.problem.empty())
      jm["program"] = {{"problem", p.info.problem}};
    else if (p.program)
      jm["program"] = {{"entry", p.info.entry},
                       {"load_first", p.info.low},
                       {"load_last", p.info.high},
                       {"movable", p.info.has_dynamic}};
    if (verbose)
      jm["file_offset"] = m.data_offset;
    j["modules"].push_back(jm);
  }
  Loader_settings s = read_loader_cmdline(c.loader_cmdline, image_board(c.image_attrs));
  json jl = {{"cmdline", c.loader_cmdline}, {"ram", json::array()}, {"ignored_mem", s.ignored_mem}};
  for (const Ram_range& r : s.ram)
    jl["ram"].push_back({{"first", r.first}, {"last", r.last}});
  jl["size_limit"] = s.maxmem == ~0ull ? json(nullptr) : json(s.maxmem);
  jl["module_address"] = s.modaddr_bogus ? json(nullptr) : json(s.mod_addr);
  jl["noserial"] = s.noserial;
  jl["wait"] = s.wait;
  jl["presetmem"] = s.preset ? json(s.preset_fill) : json(nullptr);
  j["loader"] = jl;
  j["signature"] = signature_json(sig);
  if (verbose) {
    j["header"] = {{"info_offset", c.info_offset}, {"fill_mark", c.fill_mark},   {"field_20", c.field_20},
                   {"field_28", c.field_28},       {"image_base", c.image_base}, {"own_end", c.own_end},
                   {"module_area", c.module_area}, {"extra_addr", c.extra_addr}, {"modinfo_offset", c.modinfo_offset},
                   {"image_attrs_offset", c.image_attrs_offset}};
    j["image_attributes"] = attrs_json(c.image_attrs);
  }
  std::string text = j.dump(2, ' ', false, json::error_handler_t::replace);
  printf("%s\n", text.c_str());
}

struct List_options {
  std::string path;
  bool verbose = false, json = false;
};

// The image is mapped, its structure read in place; the module data are
// read in pieces for their digests, never held whole.
void run_list(const List_options& o) {
  Input_file in(o.path);
  Byte_view file(in.mapped(), in.size());
  Image_contents c = read_image(in);
  Image_signature sig = read_signature(file.data(), file.size(), o.path, &in);
  if (o.json)
    print_json(o.path, file, c, sig, o.verbose);
  else
    print_text(o.path, file, c, sig, o.verbose);
  unsigned bad = 0;
  for (const Image_module& m : c.modules)
    bad += !m.md5_matches;
  std::string problems;
  if (bad)
    problems = std::to_string(bad) + " module(s) do not match their stored digest";
  if (sig.present && !sig.ok())
    problems += (problems.empty() ? "" : "; ") + std::string("the signature does not hold: ") + sig.problem;
  if (!problems.empty())
    throw Tool_error(o.path + ": " + problems);
}

struct Extract_options {
  std::string image, module, output;
};

void run_extract(const Extract_options& o) {
  check_output_is_no_input(o.output, {o.image});
  Input_file in(o.image);
  Image_contents c = read_image(in, false);
  const Image_module* found = nullptr;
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
  uint64_t at = 0;
  bool matches = read_module(in, *found, [&](const uint8_t* data, size_t n) {
    out.write_at(at, data, n);
    at += n;
  });
  if (!matches)
    throw Tool_error(o.image + ": module " + std::to_string(found->index) + " '" + printable(found->name) +
                     "' does not match its stored digest; nothing written");
  out.commit();
}

}  // namespace

void add_list_command(CLI::App& app) {
  auto o = std::make_shared<List_options>();
  CLI::App* cmd = app.add_subcommand("list", "Show the modules of a boot image and how the loader will read it.");
  cmd->footer("Exits with status 1 if a module's data do not match its stored digest, or if the image\n"
              "is signed and its signature no longer matches its bytes.");
  cmd->add_option("IMAGE", o->path, "The boot image")->required();
  cmd->add_flag("-v,--verbose", o->verbose, "Also show the header fields, image attributes and data offsets");
  cmd->add_flag("--json", o->json, "The same as JSON");
  cmd->callback([o] { run_list(*o); });
}

void add_extract_command(CLI::App& app) {
  auto o = std::make_shared<Extract_options>();
  CLI::App* cmd = app.add_subcommand("extract", "Write one module's data out of a boot image.");
  cmd->footer("The data are written only if they match the module's stored digest.");
  cmd->add_option("IMAGE", o->image, "The boot image")->required();
  cmd->add_option("MODULE", o->module, "The module: its index or its name")->required();
  cmd->add_option("-o,--output", o->output, "The file to write")->required();
  cmd->callback([o] { run_extract(*o); });
}

}  // namespace kickstage
