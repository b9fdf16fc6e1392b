#pragma once
// The signing options that "kickstage sign" and "kickstage pack" share.
#include "image_signature.h"

namespace CLI {
class App;
}

namespace kickstage {

// --key, --cert, --intermediate, --key-pass-file and --key-pass-env into files.
void add_signing_options(CLI::App& cmd, Signing_files& files);

// Each field of the options that is set, else the manifest's.
Signing_files signing_files(const Signing_files& options, const Signing_files& manifest);

}  // namespace kickstage
