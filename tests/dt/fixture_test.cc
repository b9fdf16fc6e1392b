// Each fixture under fixtures/ goes through the platform's use of the tree:
// attach, require a tree, scan memory, ask for the release address, and as
// QEMU's virt board, find the console and the reset's PSCI method. The
// console bytes, how the run ended, the two region lists, the release
// address, the console's registers and the method are compared with
// <name>.expected beside the source.
//
// An .expected file starts with comment lines ("# ...") and optional input
// lines ('input: replace "<bytes>" "<bytes>"', C escapes \xHH, \\ and \"),
// which change the compiled blob before it is attached. Setting
// KICKSTAGE_DT_UPDATE=1 rewrites the result part of every file.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "board/virt/platform_virt.h"
#include "dt.h"
#include "dt_setup.h"
#include "dt_test_support.h"
#include "isolate.h"
#include "ram.h"

namespace {

using namespace dt_test;

struct Expectation {
  std::string header;  // comments and input lines, kept on update
  std::vector<std::pair<std::string, std::string>> replacements;
  std::string result;
};

bool parse_quoted(const std::string& text, size_t& pos, std::string& out) {
  while (pos < text.size() && text[pos] == ' ')
    ++pos;
  if (pos >= text.size() || text[pos] != '"')
    return false;
  for (++pos; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c == '\\' && pos + 1 < text.size()) {
      char e = text[++pos];
      if (e == 'x' && pos + 2 < text.size()) {
        out += char(std::stoi(text.substr(pos + 1, 2), nullptr, 16));
        pos += 2;
        continue;
      }
      c = e;
    }
    out += c;
  }
  return false;
}

Expectation parse_expectation(const std::string& text) {
  Expectation e;
  std::istringstream in(text);
  std::string line;
  bool in_header = true;
  while (std::getline(in, line)) {
    if (in_header && (line.rfind("#", 0) == 0 || line.rfind("input:", 0) == 0)) {
      e.header += line + "\n";
      if (line.rfind("input: replace", 0) == 0) {
        size_t pos = sizeof "input: replace" - 1;
        std::string from, to;
        if (parse_quoted(line, pos, from) && parse_quoted(line, pos, to))
          e.replacements.emplace_back(from, to);
        else
          ADD_FAILURE() << "bad input line: " << line;
      }
      continue;
    }
    in_header = false;
    e.result += line + "\n";
  }
  return e;
}

bool apply(std::vector<uint8_t>& blob, const std::string& from, const std::string& to) {
  if (from.size() != to.size())
    return false;
  auto at = std::search(blob.begin(), blob.end(), from.begin(), from.end(),
                        [](uint8_t b, char c) { return b == static_cast<uint8_t>(c); });
  if (at == blob.end())
    return false;
  std::copy(to.begin(), to.end(), at);
  return true;
}

const char* psci_method_name(Platform_virt::Psci_method m) {
  switch (m) {
  case Platform_virt::Psci_method::Unnamed: return "by the exception level (the tree names no method)";
  case Platform_virt::Psci_method::Hvc: return "hvc";
  case Platform_virt::Psci_method::Smc: return "smc";
  case Platform_virt::Psci_method::Unusable: return "none (the tree names no usable method)";
  }
  return "?";
}

std::string run_platform_steps(const std::vector<uint8_t>& blob) {
  host::Isolate_result r = host::run_isolated([&] {
    init_region_lists(~0ull);
    const void* placed = place_blob(blob);
    if (!placed) {
      host::child_report("blob could not be placed\n");
      return;
    }
    Dt dt;
    dt.attach(placed);
    dt.require_tree();
    scan_memory(dt);
    host::child_report("RAM:\n" + render_list(ram) + "regions:\n" + render_list(regions));
    uint64_t address = cpu_release_address(dt);
    char line[64];
    if (address == ~0ull)
      snprintf(line, sizeof line, "release: none\n");
    else
      snprintf(line, sizeof line, "release: %#llx\n", static_cast<unsigned long long>(address));
    host::child_report(line);
    boot_args.regs[0] = Blob_addr;
    Platform_virt virt;
    snprintf(line, sizeof line, "virt console: %#llx\n", static_cast<unsigned long long>(virt.console_base()));
    host::child_report(line);
    host::child_report(std::string("virt reset: ") + psci_method_name(virt.psci_method()) + "\n");
  });
  return "console:\n" + render_console(r.console) + "end: " + host::end_name(r.end) + "\n" +
         r.report;
}

std::vector<std::string> fixture_names() {
  std::vector<std::string> names;
  if (DIR* d = opendir(DT_FIXTURE_DIR)) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      const std::string suffix = ".expected";
      if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
        names.push_back(n.substr(0, n.size() - suffix.size()));
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class Dt_fixture : public ::testing::TestWithParam<std::string> {};

// The fixture's tree yields exactly the console text, lists and release
// address written beside it.
TEST_P(Dt_fixture, yields_expected_result) {
  const std::string name = GetParam();
  const std::string dir = DT_FIXTURE_DIR;
  std::vector<uint8_t> blob = load_blob(name);
  if (blob.empty()) {
    if (!file_exists(dir + "/" + name + ".dts"))
      GTEST_SKIP() << name << ".dtb is generated only when qemu-system-aarch64 is installed";
    FAIL() << name << ".dtb was not built";
  }
  const std::string path = dir + "/" + name + ".expected";
  Expectation e = parse_expectation(read_file(path));
  for (auto& [from, to] : e.replacements)
    ASSERT_TRUE(apply(blob, from, to)) << "input replacement not applicable";

  std::string actual = run_platform_steps(blob);
  if (getenv("KICKSTAGE_DT_UPDATE")) {
    std::ofstream(path, std::ios::binary) << e.header << actual;
    return;
  }
  EXPECT_EQ(e.result, actual);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Dt_fixture, ::testing::ValuesIn(fixture_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
