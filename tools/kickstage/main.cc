// kickstage: builds and inspects boot images. One file per subcommand; add a
// new one to the table below.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "build_info.h"
#include "exit_status.h"
#include "image_error.h"
#include "qemu.h"
#include "sim.h"
#include "subcommands.h"
#include "usage_extras.h"
#include "usage_hint.h"

namespace {

// Each adds its subcommand, in the order --help lists them.
void (*const subcommands[])(CLI::App& app) = {
    kickstage::add_pack_command, kickstage::add_sign_command, kickstage::add_list_command,
    kickstage::add_extract_command, kickstage::add_set_cmdline_command, kickstage::add_sim_command,
    kickstage::add_qemu_command, kickstage::add_esp_command,
};

}  // namespace

// The pack and qemu subcommands do their work in callbacks that CLI11 runs inside app.parse, so
// errors from the work itself arrive at the same catch clauses as errors in the command line.
int main(int argc, char** argv) {
  CLI::App app{"Build and inspect kickstage boot images.", "kickstage"};
  // Exactly one subcommand must be given; without one, parse throws a ParseError and the run ends
  // in the usage branch below.
  app.require_subcommand(1);
  app.set_version_flag("--version",
                       "kickstage " KICKSTAGE_VERSION "\n"
                       "Build: #" KICKSTAGE_BUILD_NUMBER " " KICKSTAGE_BUILD_DATE ", " KICKSTAGE_COMPILER_VERSION,
                       "Print the version and build line and exit");
  app.footer("Exit status: 0 done, 1 bad input or failure, 2 bad command line;\n"
             "sim and qemu have their own (see 'kickstage sim --help').");
  for (auto add : subcommands)
    add(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // CLI11 reports help and version requests as exceptions derived from ParseError, so these
    // clauses must stand before the ParseError one. Here app.exit prints the text and gives status
    // 0.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // An empty result means that something else was wrong, and then CLI11's own message is
    // printed.
    std::string unknown = kickstage::unknown_subcommand(app, argc, argv);
    if (!unknown.empty())
      fprintf(stderr, "kickstage: error: unknown subcommand '%s'\n", kickstage::Tool_error::shown(unknown).c_str());
    else
      fprintf(stderr, "kickstage: error: %s\n", kickstage::extras_in_given_order(e.what(), argc, argv).c_str());
    std::string hint = kickstage::usage_hint(app, argc, argv);
    fprintf(stderr, "%s\n", hint.c_str());
    return kickstage::Sim_usage_error;
  } catch (const kickstage::Usage_error& e) {
    // Thrown by a subcommand for a line that CLI11 accepted but that makes no sense as a whole, so
    // it gets the same hint and status as a parse error.
    fprintf(stderr, "kickstage: error: %s\n", e.what());
    fprintf(stderr, "%s\n", kickstage::usage_hint(app, argc, argv).c_str());
    return kickstage::Sim_usage_error;
  } catch (const kickstage::Strict_error& e) {
    fprintf(stderr, "kickstage: error: %s\n", e.what());
    return kickstage::Pack_strict_warning;
  } catch (const kickstage::Tool_error& e) {
    fprintf(stderr, "kickstage: error: %s\n", e.what());
    return 1;
  }
  return 0;
}
