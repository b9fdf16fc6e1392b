// kickstage sign: an Authenticode signature on a packed boot image, as UEFI
// Secure Boot verifies it.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "image_error.h"
#include "image_file.h"
#include "image_output_check.h"
#include "image_signature.h"
#include "signing_options.h"
#include "subcommands.h"

namespace kickstage {

// Binds every option to a field of files by reference. The fields are filled only when cmd is
// parsed, so files must outlive that parse.
void add_signing_options(CLI::App& cmd, Signing_files& files) {
  cmd.add_option("--key", files.key, "Private key to sign with (PEM, RSA)")->type_name("FILE");
  cmd.add_option("--cert", files.cert,
                 "The key's X.509 certificate (PEM), put into the signature; the certificates that issued it "
                 "may follow in the same file")
      ->type_name("FILE");
  // A vector option would otherwise go on taking the words behind its value, IMAGE among them;
  // with allow_extra_args(false) each --intermediate takes one.
  cmd.add_option("--intermediate", files.intermediates,
                 "A certificate (PEM) of the chain between the key's certificate and the one in db, put into "
                 "the signature as well (repeatable)")
      ->type_name("FILE")
      ->allow_extra_args(false);
  cmd.add_option("--key-pass-file", files.pass_file, "File whose first line is the passphrase of an encrypted key")
      ->type_name("FILE");
  cmd.add_option("--key-pass-env", files.pass_env, "Environment variable holding the passphrase of an encrypted key")
      ->type_name("NAME");
}

// Merges field by field: with key a.pem on the command line, no cert there and m.pem as the
// manifest's cert, the result has a.pem and m.pem.
Signing_files signing_files(const Signing_files& o, const Signing_files& m) {
  auto pick = [](const std::string& a, const std::string& b) { return a.empty() ? b : a; };
  Signing_files f;
  f.key = pick(o.key, m.key);
  f.cert = pick(o.cert, m.cert);
  // The list comes whole from one side: a single --intermediate replaces all of the manifest's.
  f.intermediates = o.intermediates.empty() ? m.intermediates : o.intermediates;
  f.pass_file = pick(o.pass_file, m.pass_file);
  f.pass_env = pick(o.pass_env, m.pass_env);
  return f;
}

void add_sign_command(CLI::App& app) {
  struct Args {
    std::string image, output;
    Signing_files files;
    bool replace = false, resign_changed = false;
  };
  // The options bind to fields of this object and the callback holds a copy of the pointer, so it
  // lives on after this function returns.
  auto a = std::make_shared<Args>();
  CLI::App* cmd = app.add_subcommand("sign", "Sign a packed boot image for UEFI Secure Boot.");
  cmd->footer(
      "Writes IMAGE with an Authenticode signature (PKCS#7 SignedData over the SHA-256 PE image\n"
      "digest) in its certificate table, as UEFI firmware verifies it against its db. The\n"
      "signature covers the loader and every module. An image that is already signed is\n"
      "refused unless --replace is given, which puts the new signature in place of the old;\n"
      "an image whose signature no longer matches its bytes is refused even then, unless\n"
      "--resign-changed is given as well. The certificates that issued the key's certificate\n"
      "(in --cert behind it, or with --intermediate) go into the signature too. The same\n"
      "image, key and certificates give the same bytes (no signing time is signed).");
  cmd->add_option("IMAGE", a->image, "The packed boot image")->required();
  cmd->add_option("-o,--output", a->output, "The signed image to write")->required();
  add_signing_options(*cmd, a->files);
  cmd->add_flag("--replace", a->replace, "Replace the signature of an image that is already signed");
  cmd->add_flag("--resign-changed", a->resign_changed,
                "With --replace: sign an image whose signature no longer matches its bytes all the same");
  cmd->callback([a] {
    // The output may name none of these files. pass_env is left out because it names a variable,
    // not a file.
    std::vector<std::string> inputs = {a->image, a->files.key, a->files.cert, a->files.pass_file};
    inputs.insert(inputs.end(), a->files.intermediates.begin(), a->files.intermediates.end());
    check_output_is_no_input(a->output, inputs);
    if (a->resign_changed && !a->replace)
      throw Usage_error("--resign-changed goes with --replace");
    Signer signer(a->files);
    Input_file image(a->image);
    // Runs before the output is opened, so a refused image leaves nothing begun. Without --replace
    // it is skipped, and sign gets the flag as its last argument.
    if (a->replace)
      check_signed_unchanged(image.mapped(), image.size(), a->image, a->resign_changed, &image);
    Atomic_output out(a->output, 0);
    signer.sign(image, out, false, a->replace);
    // An exception from sign passes this line by, so the output is committed only after a complete
    // signature. The success line is printed after the commit for the same reason.
    out.commit();
    printf("%s: signed by %s\n", a->output.c_str(), signer.subject().c_str());
  });
}

}  // namespace kickstage
