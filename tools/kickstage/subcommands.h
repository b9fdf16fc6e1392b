#pragma once
// Each subcommand of the image tool registers itself on the top-level app:
// its options, its help text and the callback that runs it. A callback
// reports bad input by throwing Tool_error.
namespace CLI {
class App;
}

namespace kickstage {

void add_pack_command(CLI::App& app);
void add_list_command(CLI::App& app);
void add_extract_command(CLI::App& app);
void add_set_cmdline_command(CLI::App& app);
void add_esp_command(CLI::App& app);
void add_sign_command(CLI::App& app);

}  // namespace kickstage
