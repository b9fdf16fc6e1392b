#pragma once
// The "sim" subcommand: a whole boot on the simulated board.
namespace CLI {
class App;
}

namespace kickstage {
void add_sim_command(CLI::App& app);
}
