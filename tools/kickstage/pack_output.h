#pragma once
// The end of every pack (pack, set-cmdline): the warnings about what the
// loader will not do as the image asks, the image, and the summary of how
// the loader reads its command line.
#include <string>
#include <vector>

#include "image_loader_cmdline.h"
#include "image_plan.h"

namespace kickstage {

// Warnings about attributes the loader reads otherwise than they look.
void check_attributes(const Pack_module& m, std::vector<std::string>& warnings);

// The load needs of the kernel, root pager and root task modules. With
// check, one that is no 64-bit AArch64 ELF executable is an error;
// without, it is left out.
std::vector<Program_need> program_needs(const Pack_input& in, bool check);

class Signer;

// Adds the warnings about the loader command line and the module count to
// warnings and reports them (with strict: as errors, throwing Strict_error
// before anything is written), writes the image to output ("-": standard
// output), signed by signer as the last step if one is given, and prints
// the summary (on standard error when the image goes to standard output).
void write_packed(const Pack_input& in, const std::string& output, bool strict, std::vector<std::string> warnings,
                  const std::vector<Program_need>& needs, const Signer* signer);

// Prints each as "kickstage: warning: TEXT". With strict, prints each as
// "kickstage: error: TEXT" instead and throws Strict_error.
void report_warnings(const std::vector<std::string>& warnings, bool strict);

}  // namespace kickstage
