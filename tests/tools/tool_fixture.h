#pragma once
// A scratch folder with a loader file and small modules, and the built tool
// run in it, for the tests of the tool as a user runs it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "elf_builder.h"
#include "image_file.h"
#include "image_md5.h"
#include "pe_fixture.h"

struct Tool_run {
  int status;
  std::string out, err;
};

class Kickstage_tool : public testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kickstage-tool-XXXXXX";
    dir = mkdtemp(tmpl);
    write("loader.efi", pe_fixture::make_loader());
    write("kern", program(0x80400000, 5000, 1));
    write("pager", program(0x80a00000, 333, 2));
    write("task", program(0x80c00000, 9000, 3, true));
    write("cfg", bytes(6, 4));
    write("empty.bin", {});
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  static kickstage::Bytes bytes(size_t n, unsigned seed) {
    kickstage::Bytes b(n);
    for (size_t i = 0; i < n; ++i)
      b[i] = uint8_t(i * 31 + seed * 17 + (i >> 9));
    return b;
  }
  // A 64-bit AArch64 executable: one load segment of size bytes at addr
  // (its entry), and a dynamic section if asked.
  static kickstage::Bytes program(uint64_t addr, size_t size, unsigned seed, bool dynamic = false) {
    elf_test::Builder b;
    b.entry = addr;
    b.load(addr, size, bytes(size, seed));
    if (dynamic)
      b.header(elf_test::Pt_dynamic, addr, 16);
    return b.build();
  }
  std::string md5_of(const std::string& name) {
    kickstage::Bytes b = kickstage::read_file(dir + "/" + name);
    return kickstage::md5_hex(b.data(), b.size());
  }
  void write(const std::string& name, const kickstage::Bytes& data) {
    std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  }
  void write_text(const std::string& name, const std::string& text) { std::ofstream(dir + "/" + name) << text; }
  static std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  // Runs the tool in the test folder; env is put in front of the command.
  Tool_run run(const std::string& args, const std::string& env = "SOURCE_DATE_EPOCH=1724511025") {
    std::string cmd = "cd '" + dir + "' && " + env + " '" KICKSTAGE_TOOL "' " + args + " >out.txt 2>err.txt";
    int status = system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(dir + "/out.txt"), slurp(dir + "/err.txt")};
  }
  bool exists(const std::string& name) { return std::filesystem::exists(dir + "/" + name); }
  // Nothing but the inputs and the captured output: no partial or temporary file.
  std::vector<std::string> strays() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::string n = e.path().filename();
      if (n.find("img") != std::string::npos || n.find(".tmp") != std::string::npos)
        out.push_back(n);
    }
    return out;
  }

  std::string dir;
};

