// kickstage set-cmdline: a packed image with another loader command line,
// without the original loader and module files.
#include <CLI/CLI.hpp>
#include <memory>

#include "esp_image.h"
#include "image_error.h"
#include "image_file.h"
#include "image_output_check.h"
#include "image_reader.h"
#include "image_repack.h"
#include "pack_output.h"
#include "signing_options.h"
#include "subcommands.h"

namespace kickstage {

void add_set_cmdline_command(CLI::App& app) {
  struct Args {
    std::string image, cmdline, output;
    bool strict = false;
    Signing_files sign;
  };
  auto a = std::make_shared<Args>();
  CLI::App* cmd = app.add_subcommand("set-cmdline", "Write a packed image again with another loader command line.");
  cmd->footer(
      "Everything else stays as packed: the loader, the modules with their names, command\n"
      "lines and attributes, and the image attributes. The summary and the warnings are\n"
      "those of pack. The modules' data must match their stored digests. A signature of IMAGE\n"
      "cannot match the new image: with --key and --cert it is signed again, as pack signs.");
  cmd->add_option("IMAGE", a->image, "The packed boot image")->required();
  cmd->add_option("LINE", a->cmdline, "The new loader command line, e.g. \"kickstage -mem=1G@0x80000000\"")
      ->required();
  cmd->add_option("-o,--output", a->output,
                  "The boot image to write (- for standard output; the summary then goes to standard error)")
      ->required();
  cmd->add_flag("--strict,--warnings-as-errors", a->strict,
                "Treat every warning as an error: write nothing and exit with status 3");
  add_signing_options(*cmd, a->sign);
  cmd->callback([a] {
    check_output_is_no_input(a->output, {a->image, a->sign.key, a->sign.cert, a->sign.pass_file});
    std::unique_ptr<Signer> signer;
    if (!a->sign.empty())
      signer = std::make_unique<Signer>(a->sign);
    auto source = std::make_shared<const Input_file>(a->image);
    Bytes esp_boot;  // for an ESP image: its boot file, read into memory
    Byte_view file = boot_image_view(*source, &esp_boot);
    Image_contents c = esp_boot.empty() ? read_image(*source) : read_image(file, a->image);
    Pack_input in = pack_input_from_image(file, c, a->image, esp_boot.empty() ? source : nullptr);
    in.loader_cmdline = a->cmdline;
    std::vector<std::string> warnings;
    for (const Pack_module& m : in.modules)
      check_attributes(m, warnings);
    write_packed(in, a->output, a->strict, std::move(warnings), program_needs(in, false), signer.get());
  });
}

}  // namespace kickstage
