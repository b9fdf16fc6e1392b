// Damaged images: the demo image with bytes changed in its module
// information (header, entries, strings, attribute blocks) boots on the
// simulated board. Every boot must end in the kernel or in a fatal stop with
// a message and the board reset; none may fault, crash or hang. The changes
// are drawn from a fixed seed per shard, so every run can be repeated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <cstdlib>

#include "board_sim.h"
#include "boot_image.h"
#include "image_error.h"
#include "image_reader.h"
#include "sim_test_support.h"

namespace {

using host::End;

constexpr unsigned Shards = 8;

// 125 boots per shard, 1000 in all; KICKSTAGE_MUTATION_RUNS sets another
// number per shard for a longer search.
unsigned runs_per_shard() {
  const char* v = getenv("KICKSTAGE_MUTATION_RUNS");
  return v && *v ? unsigned(strtoul(v, nullptr, 10)) : 125;
}

// The demo image in memory, and where its module information lies in it.
// The loader's command line is left as it is: its "-mem=" option tells the
// loader where RAM is, which no check inside the image can confirm.
struct Target {
  kickstage::Bytes file;  // laid out flat: file offsets are image offsets
  host::Board_config config;
  uint64_t begin = 0, end = 0;  // offsets of the module information
  uint64_t cmdline_begin = 0, cmdline_end = 0;
};

uint64_t string_end(const std::vector<uint8_t>& m, uint64_t at) {
  return at + strlen(reinterpret_cast<const char*>(&m[at])) + 1;
}

Target demo_target() {
  sim_test::Demo d;
  d.task_attrs = {{"nodes", "0-3"}, {"reloc", "y"}};
  Target t;
  kickstage::Bytes image = sim_test::pack_demo(d);
  t.file = image;
  t.config = sim_test::board_for(image);
  t.config.timeout_seconds = 10;
  const std::vector<uint8_t>& m = t.config.memory_image;
  t.begin = kickstage::read_image(image, "demo.img").modinfo_offset;
  Modinfo_header h;
  memcpy(&h, &m[t.begin], sizeof h);
  t.cmdline_begin = t.begin + h.cmdline_offset;
  t.cmdline_end = t.end = string_end(m, t.cmdline_begin);
  for (uint32_t i = 0; i < h.count; ++i) {
    uint64_t at = t.begin + h.entries_offset + i * sizeof(Modinfo_entry);
    Modinfo_entry e;
    memcpy(&e, &m[at], sizeof e);
    for (uint64_t s : {e.name_offset, e.cmdline_offset, e.md5_compressed_offset, e.md5_offset})
      t.end = std::max(t.end, string_end(m, at + s));
    if (e.attrs_offset) {
      uint64_t p = at + e.attrs_offset + 4;
      while (m[p] & 0x80)  // one-byte lengths, as the tool writes them
        p += 3 + m[p + 1] + m[p + 2];
      t.end = std::max(t.end, p + 1);
    }
  }
  return t;
}

// One to four bytes changed: a random value, one bit flipped, or 0x00/0xff;
// the same bytes change in file.
std::string mutate(std::vector<uint8_t>& m, kickstage::Bytes& file, const Target& t, std::mt19937_64& rng) {
  std::string what;
  unsigned n = 1 + unsigned(rng() % 4);
  for (unsigned k = 0; k < n; ++k) {
    uint64_t span = (t.end - t.begin) - (t.cmdline_end - t.cmdline_begin);
    uint64_t at = t.begin + rng() % span;
    if (at >= t.cmdline_begin)
      at += t.cmdline_end - t.cmdline_begin;
    uint8_t before = m[at];
    switch (rng() % 4) {
      case 0: m[at] = uint8_t(rng()); break;
      case 1: m[at] ^= uint8_t(1u << (rng() % 8)); break;
      case 2: m[at] = 0; break;
      default: m[at] = 0xff; break;
    }
    file[at] = m[at];
    char b[48];
    snprintf(b, sizeof b, " +0x%llx:%02x->%02x", (unsigned long long)(at - t.begin), before, m[at]);
    what += b;
  }
  return what;
}

// The last line before the reboot prompt: the fatal message.
std::string fatal_message(const std::string& transcript) {
  std::string head = transcript.substr(0, transcript.size() - Reboot_prompt.size());
  while (!head.empty() && (head.back() == '\n' || head.back() == '\r'))
    head.pop_back();
  size_t nl = head.rfind('\n');
  return nl == std::string::npos ? head : head.substr(nl + 1);
}

// The loader's text with the addresses it shows (ranges "[A, B)" and "puts
// it at A") as offsets from the image's first byte, as the image tool shows
// them; field values stay as they are.
std::string as_image_offsets(const std::string& text, uint64_t base, uint64_t size) {
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = text.find("0x", pos)) != std::string::npos;) {
    size_t end = at + 2;
    while (end < text.size() && isxdigit(static_cast<unsigned char>(text[end])))
      ++end;
    out += text.substr(pos, at - pos);
    uint64_t v = end > at + 2 ? std::stoull(text.substr(at + 2, end - at - 2), nullptr, 16) : 0;
    char hex[24];
    snprintf(hex, sizeof hex, "0x%llx", (unsigned long long)(v - base));
    bool address = (at >= 1 && text[at - 1] == '[') || (at >= 2 && text.compare(at - 2, 2, ", ") == 0) ||
                   (at >= 3 && text.compare(at - 3, 3, "at ") == 0);
    out += address && v >= base && v <= base + size ? std::string(hex) : text.substr(at, end - at);
    pos = end;
  }
  return out + text.substr(pos);
}

class Module_info_mutation : public testing::TestWithParam<unsigned> {};

TEST_P(Module_info_mutation, EveryBootEndsInTheKernelOrAFatalMessage) {
  static const Target target = demo_target();
  ASSERT_GT(target.end, target.begin + sizeof(Modinfo_header));
  std::mt19937_64 rng(0x6b73u * 1000 + GetParam());
  unsigned kernel = 0, damaged = 0, other = 0;
  std::map<std::string, unsigned> stops;
  const unsigned runs = runs_per_shard();
  for (unsigned run = 0; run < runs; ++run) {
    host::Board_config c = target.config;
    kickstage::Bytes file = target.file;
    std::string what = mutate(c.memory_image, file, target, rng);
    SCOPED_TRACE("shard " + std::to_string(GetParam()) + " run " + std::to_string(run) + ":" + what);
    host::Board_result r = host::run_board(c);
    ASSERT_TRUE(r.setup_error.empty()) << r.setup_error;
    EXPECT_FALSE(r.faulted) << "fault at " << std::hex << r.fault_address << "\n" << r.transcript;
    // "kickstage list" judges the image as the loader does: it refuses what
    // the loader stops on as damaged, with the same text (control bytes
    // escaped, addresses as offsets), and accepts an
    // image the loader boots.
    std::string refusal;
    try {
      kickstage::read_image(file, "demo.img");
    } catch (const kickstage::Tool_error& e) {
      refusal = e.what();
    }
    if (r.end == End::Kernel) {
      EXPECT_EQ(refusal, "") << "the loader boots it";
      ++kernel;
      continue;
    }
    if (r.end != End::Halted) {
      ADD_FAILURE() << host::end_name(r.end) << "\n" << r.transcript;
      continue;
    }
    EXPECT_TRUE(r.reset_requested());
    ASSERT_GE(r.transcript.size(), Reboot_prompt.size());
    EXPECT_EQ(r.transcript.substr(r.transcript.size() - Reboot_prompt.size()), Reboot_prompt) << r.transcript;
    std::string message = fatal_message(r.transcript);
    EXPECT_FALSE(message.empty()) << r.transcript;
    if (message.rfind("Boot image damaged: ", 0) == 0 || message.find("modules must not have zero size") != std::string::npos) {
      EXPECT_EQ(refusal, kickstage::Tool_error::shown("demo.img: " + as_image_offsets(message, c.image_address, c.memory_image.size())));
    }
    if (message.rfind("Boot image damaged: ", 0) == 0) {
      ++damaged;
      // "Boot image damaged: OWNER: FIELD ...": counted by field.
      size_t field = message.find(": ", 20) + 2;
      ++stops["damaged: " + message.substr(field, message.find(' ', field) - field)];
    } else {
      ++other;
      ++stops[message.substr(0, std::min(message.find(':'), size_t(60)))];
    }
  }
  printf("shard %u: %u boots: %u kernel entries, %u damaged-image stops, %u other fatal stops\n", GetParam(),
         runs, kernel, damaged, other);
  for (const auto& [m, n] : stops)
    printf("  %3u  %s\n", n, m.c_str());
}

INSTANTIATE_TEST_SUITE_P(Seeded, Module_info_mutation, testing::Range(0u, Shards));

}  // namespace
