#include "pack_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "image_board.h"
#include "image_elf.h"
#include "image_error.h"
#include "image_file.h"
#include "image_layout.h"
#include "image_reader.h"
#include "image_signature.h"
#include "image_write.h"
#include "page.h"

namespace kickstage {
namespace {

// The summary goes to standard output, unless the image itself does.
FILE* summary_stream(const std::string& output) {
  if (is_stdout_name(output))
    return stderr;
  // The output path may lead to the same file as standard output, as /dev/stdout does. Equal
  // device and inode numbers show this where the name doesn't.
  struct stat out, so;
  if (stat(output.c_str(), &out) == 0 && fstat(STDOUT_FILENO, &so) == 0 && out.st_dev == so.st_dev &&
      out.st_ino == so.st_ino)
    return stderr;
  return stdout;
}

}  // namespace

// Attributes the loader reads, and values of "reloc" it reads as yes
// although they look like no.
void check_attributes(const Pack_module& m, std::vector<std::string>& warn) {
  // A "nodes" attribute passes without a warning, and so does "reloc" with a value outside the
  // list, such as "y".
  for (const Attr& a : m.attrs) {
    if (a.key == "reloc") {
      static const char* const no_words[] = {"n", "no", "0", "false", "off", "N", "NO", "No"};
      for (const char* w : no_words)
        if (a.value == w)
          warn.push_back(m.path + ": 'reloc=" + a.value + "' means yes: the loader treats any non-empty value as yes; "
               "leave the attribute out for no");
    } else if (a.key != "nodes") {
      warn.push_back(m.path + ": attribute '" + a.key + "' is only stored; the loader reads 'nodes' and 'reloc'");
    }
  }
}

std::vector<Program_need> program_needs(const Pack_input& in, bool check) {
  std::vector<Program_need> needs;
  for (const Pack_module& m : in.modules) {
    if (!is_program_kind(m.kind))
      continue;
    const uint8_t* data = m.file ? m.file->mapped() + m.file_offset : m.data.data();
    Program_info info = inspect_program(data, m.size());
    if (!info.problem.empty()) {
      if (check)
        throw Tool_error(m.path + ": not a 64-bit AArch64 ELF executable (" + info.problem + "); a " +
                         kind_name(m.kind) + " must be one (--no-elf-check packs it anyway)");
      continue;
    }
    needs.push_back({m.kind, m.name, info.has_dynamic, info.loads});
  }
  return needs;
}

void write_packed(const Pack_input& in, const std::string& output, bool strict, std::vector<std::string> warnings,
                  const std::vector<Program_need>& needs, const Signer* signer) {
  Image_plan plan = plan_image(in);
  if (in.modules.size() == Max_image_modules)
    warnings.push_back(std::to_string(Max_image_modules) + " modules leave no record for a device tree");
  Loader_settings settings = read_loader_cmdline(in.loader_cmdline, image_board(in.image_attrs));
  uint64_t module_bytes = 0;
  for (const Pack_module& m : in.modules)
    module_bytes += page_round_up(m.size());
  for (const std::string& p : boot_problems(settings, module_bytes, needs))
    warnings.push_back(p);
  report_warnings(warnings, strict);
  // The signature is the last step: nothing changes the image after it.
  uint64_t size = write_image(plan, output, !signer ? std::function<void(Atomic_output&)>() : [&](Atomic_output& out) {
    signer->sign(Input_file(out.staged_path(), output), out, true, false);
  });

  FILE* f = summary_stream(output);
  fprintf(f, "%s: %zu module(s), %" PRIu64 " bytes%s; the loader will read its command line \"%s\" as:\n",
          output.c_str(), in.modules.size(), size, signer ? (", signed by " + signer->subject()).c_str() : "",
          in.loader_cmdline.c_str());
  for (const std::string& line : settings_lines(settings))
    fprintf(f, "%s\n", line.c_str());
}

// An empty list returns quietly even with strict.
void report_warnings(const std::vector<std::string>& warnings, bool strict) {
  for (const std::string& w : warnings)
    fprintf(stderr, "kickstage: %s: %s\n", strict ? "error" : "warning", w.c_str());
  if (strict && !warnings.empty())
    throw Strict_error(std::to_string(warnings.size()) + " warning(s) with --strict; nothing written");
}

}  // namespace kickstage
