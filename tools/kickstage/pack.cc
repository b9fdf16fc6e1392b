// kickstage pack: the loader file plus modules into one boot image.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>

#include "image_elf.h"
#include "image_board.h"
#include "image_error.h"
#include "image_file.h"
#include "image_output_check.h"
#include "image_layout.h"
#include "image_loader_cmdline.h"
#include "image_reader.h"
#include "image_manifest.h"
#include "cmdline.h"
#include "image_signature.h"
#include "image_write.h"
#include "signing_options.h"
#include "page.h"
#include "pack_output.h"
#include "subcommands.h"

namespace kickstage {
namespace {

// Filled by CLI11 while it parses and read by run_pack afterwards. The Option pointers are kept
// because the strings alone can't tell two things: in what order the module options came, and
// whether --loader-cmdline was given with an empty text.
struct Pack_options {
  std::string loader, output, manifest, loader_cmdline, own_end, board;
  bool no_elf_check = false;
  std::string creation_host, creation_user, creation_name, info_url, qemu_cmd;
  CLI::Option* loader_cmdline_opt = nullptr;
  bool verify = false, strict = false;
  Signing_files sign;
  std::map<const CLI::Option*, unsigned> module_kind;  // module options and their kinds
  CLI::Option *name = nullptr, *cmdline = nullptr, *attr = nullptr;
};

// The option wins over the manifest, and an empty option counts as not given. The target is
// overwritten even when neither has a value, unlike with the set lambda in run_pack, which then
// keeps what is there.
void pick(std::string& into, const std::string& option, const std::optional<std::string>& manifest) {
  into = !option.empty() ? option : manifest ? *manifest : "";
}

// The command line with option added behind it, unless a word of it
// already starts with the option (the loader compares only the start).
std::string with_option(const std::string& cmdline, const std::string& option) {
  // A match inside a word doesn't count, so the search goes on one character further. With option
  // "-verify", the line "a-verify" matches at 1 behind an 'a' and still gets the option added,
  // while "x -verify=1" matches at 2 behind a blank and is returned unchanged.
  for (size_t at = cmdline.find(option); at != std::string::npos; at = cmdline.find(option, at + 1))
    if (at == 0 || isspace(static_cast<unsigned char>(cmdline[at - 1])))
      return cmdline;
  return cmdline + " " + option;
}

// A module option, or a --name/--cmdline/--attr with its value.
struct Module_step {
  // Compared by address with the pointers in Pack_options to tell which option this is.
  const CLI::Option* opt;
  std::string value;
};

// The module options in command-line order. A --name, --cmdline or --attr
// before any module option is a bad command line.
std::vector<Module_step> module_steps(CLI::App& app, const Pack_options& o) {
  // CLI11 stores the values per option but lists the options in parse_order once per occurrence,
  // so the two are joined again here. For "-k a --name x -M b --name y" the order is -k, --name,
  // -M, --name; the counter for --name goes 0, 1 and the steps carry a, x, b, y.
  std::vector<Module_step> steps;
  std::map<const CLI::Option*, size_t> used;
  bool module_seen = false;
  for (const CLI::Option* opt : app.parse_order()) {
    // Options that are neither a module nor one of the three module settings have no order to keep
    // and are skipped.
    bool module = o.module_kind.count(opt) != 0;
    if (!module && opt != o.name && opt != o.cmdline && opt != o.attr)
      continue;
    // Takes the next unused value of this option. This holds only while each occurrence brings
    // exactly one value and none is dropped, which expected(1) and take_all in add_pack_command
    // see to.
    const std::string& value = opt->results().at(used[opt]++);
    if (!module && !module_seen)
      throw Usage_error(opt->get_name() + " '" + value +
                        "' must follow a module (--kernel, --root-pager, --root-task, --module)");
    module_seen |= module;
    steps.push_back({opt, value});
  }
  return steps;
}

// The modules of the steps, each --name/--cmdline/--attr applied to the
// module option before it.
std::vector<Pack_module> modules_from_steps(const std::vector<Module_step>& steps, const Pack_options& o) {
  // Opens the module files as it goes, so it must run after module_steps has accepted the whole
  // command line.
  std::vector<Pack_module> mods;
  for (const Module_step& step : steps) {
    auto kind = o.module_kind.find(step.opt);
    if (kind != o.module_kind.end()) {
      mods.push_back(open_module(kind->second, step.value));
      continue;
    }
    // There is a last module here because module_steps throws when a setting comes before the
    // first module option. Steps from elsewhere would have to keep that rule.
    Pack_module& m = mods.back();
    if (step.opt == o.name) {
      // A repeated --name or --cmdline replaces the earlier one for the same module, while each
      // --attr below adds a further attribute.
      m.name = step.value;
    } else if (step.opt == o.cmdline) {
      m.args = step.value;
    } else {
      Attr a;
      // parse_attr returns the complaint as text, and an empty one means that the attribute was
      // read.
      std::string wrong = parse_attr(step.value, &a);
      if (!wrong.empty())
        throw Tool_error(m.path + ": " + wrong);
      m.attrs.push_back(a);
    }
  }
  return mods;
}

// The loader installed beside this executable (PREFIX/share/kickstage), if there is one.
std::string installed_loader() {
  // For an executable in /usr/bin this looks for /usr/share/kickstage/kickstage.efi. An empty
  // result tells run_pack that there is no loader to fall back on.
  std::filesystem::path bindir = executable_dir();
  if (bindir.empty())
    return "";
  std::filesystem::path p = bindir.parent_path() / "share" / "kickstage" / "kickstage.efi";
  // With an error code, is_regular_file answers false on a failed lookup instead of throwing, so
  // an unreadable directory counts as no installed loader.
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) ? p.string() : "";
}

void run_pack(CLI::App& app, const Pack_options& o) {
  // The command line first: a bad one is told before any file is read.
  std::vector<Module_step> steps = module_steps(app, o);
  std::optional<uint64_t> own_end;
  if (!o.own_end.empty()) {
    uint64_t v;
    if (!parse_number(o.own_end, &v) || v == 0)
      throw Usage_error("--own-end '" + o.own_end + "' is not a nonzero number");
    own_end = v;
  }

  Manifest man;
  if (!o.manifest.empty())
    man = load_manifest(o.manifest);

  Pack_input in;
  pick(in.loader_path, o.loader, man.loader);
  std::string output;
  pick(output, o.output, man.output);
  if (in.loader_path.empty())
    in.loader_path = installed_loader();
  if (in.loader_path.empty())
    throw Tool_error("no loader file given (--loader or 'loader' in the manifest), and no installed kickstage.efi");
  if (output.empty())
    throw Usage_error("no output file given (-o FILE, - for standard output, or 'output' in the manifest)");
  in.loader = read_file(in.loader_path);
  if (o.loader_cmdline_opt->count())
    in.loader_cmdline = o.loader_cmdline;
  else if (man.loader_cmdline)
    in.loader_cmdline = *man.loader_cmdline;
  if (o.verify || man.verify)
    in.loader_cmdline = with_option(in.loader_cmdline, loader_option::verify);
  in.own_end = own_end ? own_end : man.own_end;

  in.modules = std::move(man.modules);
  for (Pack_module& m : modules_from_steps(steps, o))
    in.modules.push_back(std::move(m));
  std::vector<std::string> inputs = {in.loader_path, o.manifest};
  for (const Pack_module& m : in.modules)
    inputs.push_back(m.path);
  // Key and certificate are checked before anything is written.
  Signing_files sign = signing_files(o.sign, man.sign);
  inputs.insert(inputs.end(), {sign.key, sign.cert, sign.pass_file});
  inputs.insert(inputs.end(), sign.intermediates.begin(), sign.intermediates.end());
  check_output_is_no_input(output, inputs);
  std::unique_ptr<Signer> signer;
  if (!sign.empty())
    signer = std::make_unique<Signer>(sign);
  std::vector<std::string> warnings;
  for (const Pack_module& m : in.modules)
    check_attributes(m, warnings);
  std::vector<Program_need> needs = program_needs(in, !o.no_elf_check);
  bool has_kernel = false;
  for (const Pack_module& m : in.modules)
    has_kernel |= m.kind == Kind_kernel;
  if (!has_kernel)
    warnings.push_back("no kernel module; the loader will stop with \"No kernel module available\"");

  Image_identity id = identity_from_environment();
  auto set = [](std::string& field, const std::string& option, const std::optional<std::string>& m) {
    if (!option.empty())
      field = option;
    else if (m)
      field = *m;
  };
  set(id.host, o.creation_host, man.creation_host);
  set(id.user, o.creation_user, man.creation_user);
  set(id.name, o.creation_name, man.creation_name);
  set(id.info_url, o.info_url, man.info_url);
  set(id.qemu_cmd, o.qemu_cmd, man.qemu_cmd);
  const Board& board = !o.board.empty() ? board_named(o.board, "--board")
                       : man.board          ? board_named(*man.board, o.manifest + ": board")
                                            : default_image_board();
  in.image_attrs = image_attrs_for(id, board);

  write_packed(in, output, o.strict, std::move(warnings), needs, signer.get());
}

}  // namespace

// The options live in a shared_ptr that the callback holds too, because CLI11 writes into them
// during the parse, long after this function has returned.
void add_pack_command(CLI::App& app) {
  auto o = std::make_shared<Pack_options>();
  CLI::App* cmd = app.add_subcommand("pack", "Pack a loader file and modules into a boot image.");
  cmd->footer(
      "Modules are packed kernel(s) first, then root pager(s), root task(s) and the rest,\n"
      "each group in the order given; manifest modules come before command-line ones.\n"
      "--name, --cmdline and --attr apply to the module option right before them.\n"
      "A module's command line is its name, a blank and the --cmdline text.\n"
      "SOURCE_DATE_EPOCH fixes the creation date (UTC) and keeps host and user names\n"
      "out of the image unless given as options.\n"
      "With --key and --cert (or sign = { key, cert } in the manifest) the image is signed\n"
      "for UEFI Secure Boot as the last step, as 'kickstage sign' signs it.");
  cmd->add_option("-l,--loader", o->loader,
                  "The built loader file (default: the kickstage.efi installed with this tool)");
  cmd->add_option("-o,--output", o->output, "The boot image to write (- for standard output; the summary then goes to standard error)");
  cmd->add_option("-m,--manifest", o->manifest, "TOML manifest with the loader, modules and settings");
  // The list of names loses its blanks for the help text: "a, b" is shown as NAME:{a,b}.
  cmd->add_option("--board", o->board,
                  "The board the image is for: " + board_names() + " (default " + default_image_board().name + ")")
      ->type_name("NAME:{" + std::regex_replace(board_names(), std::regex(", "), ",") + "}");
  o->loader_cmdline_opt =
      cmd->add_option("-c,--loader-cmdline", o->loader_cmdline,
                      std::string("The loader's own command line (default \"") + Default_loader_cmdline + "\")");
  cmd->add_flag("--strict,--warnings-as-errors", o->strict,
                "Treat every warning as an error: write nothing and exit with status 3");
  cmd->add_flag("--verify", o->verify,
                "Let the loader check every module's MD5 at boot (adds \"-verify\" to its command line)");
  // These options are bound to no variable; module_steps reads their values from the option
  // itself. take_all keeps the values of a repeated option, where a single-value option would
  // otherwise refuse or drop them.
  auto module = [&](const char* flag, unsigned kind, const char* help) {
    CLI::Option* opt = cmd->add_option(flag)->description(help)->type_name("FILE")->expected(1)->take_all();
    o->module_kind[opt] = kind;
  };
  module("-k,--kernel", 1, "The kernel (an ELF file)");
  module("-p,--root-pager", 2, "The root pager (an ELF file)");
  module("-t,--root-task", 3, "The root task (an ELF file)");
  module("-M,--module", 0, "A further module (any file)");
  o->name = cmd->add_option("--name")->description("Name of the preceding module (default: the file's base name)")
                ->type_name("NAME")->expected(1)->take_all();
  o->cmdline = cmd->add_option("--cmdline")->description("Command line of the preceding module, behind its name")
                   ->type_name("TEXT")->expected(1)->take_all();
  o->attr = cmd->add_option("--attr")->description("Attribute of the preceding module, e.g. nodes=0:2-3 or reloc=y")
                ->type_name("KEY=VALUE")->expected(1)->take_all();
  cmd->add_flag("--no-elf-check", o->no_elf_check,
                "Pack a kernel, root pager or root task that is no 64-bit AArch64 ELF executable (for tests)");
  add_signing_options(*cmd, o->sign);
  cmd->add_option("--own-end", o->own_end, "Address where the loader's data end (default: from its sections)");
  cmd->add_option("--creation-host", o->creation_host, "Build host name for the image attributes");
  cmd->add_option("--creation-user", o->creation_user, "User name for the image attributes");
  cmd->add_option("--creation-name", o->creation_name, "Full name for the image attributes");
  cmd->add_option("--info-url", o->info_url, "Web address for the image attributes");
  cmd->add_option("--qemu-cmd", o->qemu_cmd, "Emulator command line for the image attributes");
  // Passes the subcommand and not the main app, because the order of the module options is
  // recorded in the subcommand's parse_order.
  cmd->callback([cmd, o] { run_pack(*cmd, *o); });
}

}  // namespace kickstage
