// kickstage: builds and inspects boot images. One file per subcommand; add a
// new one to the table below.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "image_error.h"
#include "qemu.h"
#include "sim.h"
#include "subcommands.h"

namespace {

struct Subcommand {
  const char* name;
  void (*add)(CLI::App& app);
};

const Subcommand subcommands[] = {
    {"pack", kickstage::add_pack_command},
    {"list", kickstage::add_list_command},
    {"sim", kickstage::add_sim_command},
    {"qemu", kickstage::add_qemu_command},
    {"esp", kickstage::add_esp_command},
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Build and inspect kickstage boot images.", "kickstage"};
  app.require_subcommand(1);
  for (const Subcommand& s : subcommands)
    s.add(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  } catch (const kickstage::Tool_error& e) {
    fprintf(stderr, "kickstage: error: %s\n", e.what());
    return 1;
  }
  return 0;
}
