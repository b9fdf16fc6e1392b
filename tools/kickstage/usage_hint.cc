#include "usage_hint.h"

#include <CLI/CLI.hpp>
#include <algorithm>

namespace kickstage {
namespace {

std::vector<std::string> option_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* o : app.get_options()) {
    for (const std::string& l : o->get_lnames())
      names.push_back("--" + l);
    for (const std::string& s : o->get_snames())
      names.push_back("-" + s);
  }
  return names;
}

bool known_option(const std::vector<std::string>& names, const std::string& arg) {
  std::string name = arg.substr(0, arg.find('='));
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> subcommand_names(CLI::App& app) {
  std::vector<std::string> subs;
  // The empty filter lets every subcommand through; without an argument CLI11 would list only
  // those already parsed.
  for (const CLI::App* s : app.get_subcommands({}))
    subs.push_back(s->get_name());
  return subs;
}

}  // namespace

std::string unknown_subcommand(CLI::App& app, int argc, char** argv) {
  std::vector<std::string> subs = subcommand_names(app);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-", 0) == 0)
      continue;
    // The first word without a dash decides; an empty result means that it is known or that there
    // is none.
    return std::find(subs.begin(), subs.end(), a) == subs.end() ? a : "";
  }
  return "";
}

std::string usage_hint(CLI::App& app, int argc, char** argv) {
  std::vector<std::string> subs = subcommand_names(app);
  // The subcommand: the first word that is not an option of the tool itself.
  CLI::App* sub = nullptr;
  // Declared outside the loop because the option search below goes on right behind the
  // subcommand's place.
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-", 0) == 0)
      continue;
    if (std::find(subs.begin(), subs.end(), a) != subs.end()) {
      sub = app.get_subcommand(a);
      break;
    }
    std::string near = nearest(a, subs);
    if (!near.empty())
      return "Did you mean 'kickstage " + near + "'? See 'kickstage --help'.";
    std::string list;
    for (const std::string& name : subs)
      list += (list.empty() ? "" : ", ") + name;
    return "Subcommands: " + list + "; see 'kickstage --help'.";
  }
  if (!sub)
    return "Run 'kickstage --help' for the subcommands.";
  std::vector<std::string> names = option_names(*sub);
  for (int k = i + 1; k < argc; ++k) {
    std::string a = argv[k];
    // What follows a bare "--" is positional, even with a dash in front.
    if (a == "--")
      break;
    if (a.size() < 2 || a[0] != '-' || known_option(names, a))
      continue;
    // Only the part before '=' is compared, so a long value does not add to the distance or raise
    // the limit.
    std::string near = nearest(a.substr(0, a.find('=')), names);
    if (!near.empty())
      return "Did you mean '" + near + "'? See 'kickstage " + sub->get_name() + " --help'.";
    return "'" + a + "' is no option of 'kickstage " + sub->get_name() + "'; see 'kickstage " + sub->get_name() +
           " --help'.";
  }
  return "See 'kickstage " + sub->get_name() + " --help'.";
}

}  // namespace kickstage
