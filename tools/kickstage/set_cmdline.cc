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
#include "image_signature.h"
#include "pack_output.h"
#include "signing_options.h"
#include "subcommands.h"

namespace kickstage {

// Declares the options and leaves the work to the callback, which CLI11 runs once the arguments
// are parsed. The callback checks the names and sets up the signer before it opens the image,
// turns the image back into the input of a pack, replaces the loader command line there and hands
// the result to write_packed.
void add_set_cmdline_command(CLI::App& app) {
  struct Args {
    std::string image, cmdline, output;
    bool strict = false, resign_changed = false;
    Signing_files sign;
  };
  // The options store into these fields and the callback reads them after this function has
  // returned, so the callback's copy of the pointer has to keep them alive.
  auto a = std::make_shared<Args>();
  CLI::App* cmd = app.add_subcommand("set-cmdline", "Write a packed image again with another loader command line.");
  cmd->footer(
      "Everything else stays as packed: the loader, the modules with their names, command\n"
      "lines and attributes, and the image attributes. The summary and the warnings are\n"
      "those of pack. The modules' data must match their stored digests. A signature of IMAGE\n"
      "cannot match the new image: with --key and --cert it is signed again, as pack signs,\n"
      "but not when IMAGE's signature no longer matches its bytes (unless --resign-changed);\n"
      "without a key the output of a signed IMAGE is unsigned, which is a warning.");
  cmd->add_option("IMAGE", a->image, "The packed boot image")->required();
  cmd->add_option("LINE", a->cmdline, "The new loader command line, e.g. \"kickstage -mem=1G@0x80000000\"")
      ->required();
  cmd->add_option("-o,--output", a->output,
                  "The boot image to write (- for standard output; the summary then goes to standard error)")
      ->required();
  cmd->add_flag("--strict,--warnings-as-errors", a->strict,
                "Treat every warning as an error: write nothing and exit with status 3");
  add_signing_options(*cmd, a->sign);
  cmd->add_flag("--resign-changed", a->resign_changed,
                "Sign again although IMAGE's signature no longer matches its bytes");
  cmd->callback([a] {
    // Compared before the image is opened: the output must not replace a file this run still reads
    // from.
    std::vector<std::string> inputs = {a->image, a->sign.key, a->sign.cert, a->sign.pass_file};
    inputs.insert(inputs.end(), a->sign.intermediates.begin(), a->sign.intermediates.end());
    check_output_is_no_input(a->output, inputs);
    if (a->resign_changed && a->sign.empty())
      throw Usage_error("--resign-changed goes with --key and --cert");
    std::unique_ptr<Signer> signer;
    if (!a->sign.empty())
      signer = std::make_unique<Signer>(a->sign);
    auto source = std::make_shared<const Input_file>(a->image);
    Bytes esp_boot;  // for an ESP image: its boot file, read into memory
    // For an ESP image the bytes are in esp_boot, which therefore has to live until write_packed
    // is done with the input made from this view.
    Byte_view file = boot_image_view(*source, &esp_boot);
    const Input_file* streamed = esp_boot.empty() ? source.get() : nullptr;  // read in pieces, not held
    std::vector<std::string> warnings;
    // With a signer, a signature that no longer matches the image is an error unless
    // --resign-changed is given; without one, a signature that is present only adds a warning,
    // which --strict turns into an error.
    if (signer)
      check_signed_unchanged(file.data(), file.size(), a->image, a->resign_changed, streamed);
    else if (read_signature(file.data(), file.size(), a->image, streamed).present)
      warnings.push_back(a->image + " is signed; " + (is_stdout_name(a->output) ? "the output" : a->output) +
                         " is not (--key and --cert sign it again)");
    Image_contents c = streamed ? read_image(*source) : read_image(file, a->image);
    Pack_input in = pack_input_from_image(file, c, a->image, streamed ? source : nullptr);
    // The one field replaced; the modules and attributes stay as they were read from the image.
    in.loader_cmdline = a->cmdline;
    for (const Pack_module& m : in.modules)
      check_attributes(m, warnings);
    write_packed(in, a->output, a->strict, std::move(warnings), program_needs(in, false), signer.get());
  });
}

}  // namespace kickstage
