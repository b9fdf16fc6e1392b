#include "kip_page.h"

namespace {

// The version text, the feature strings, and the empty string that ends them.
// The loader writes the value of "-utest_opts=" over the placeholder blanks.
constexpr const char* version_text = "Sample kernel 1.0";
constexpr const char* utest_opts_placeholder = UQ_KIP_FEATURE_UTEST_OPTS "                ";

constexpr char* append(char* at, const char* text) {
  while (*text) *at++ = *text++;
  *at++ = 0;
  return at;
}

constexpr Sample_kip_page make_kip_page(uint8_t node) {
  Sample_kip_page p{};
  p.kip.magic = UQ_KIP_MAGIC;
  p.kip.version = UQ_KIP_VERSION;
  p.kip.strings_pos = uint8_t(sample_strings_offset / 16);
  p.kip.node = node;
  p.kip.desc_room = sample_desc_room;
  p.kip.desc_offset = sample_desc_offset;
  char* s = append(p.strings, version_text);
  if (SAMPLE_HYP) s = append(s, UQ_KIP_FEATURE_HYP);
  append(s, utest_opts_placeholder);
  return p;
}

constexpr uq_boot_kernel_options make_options(uint32_t node) {
  uq_boot_kernel_options o{};
  for (unsigned i = 0; i < 4; ++i) o.magic[i] = uint8_t(UQ_KOPT_MAGIC >> (8 * i));
  o.version = UQ_KOPT_VERSION;
  o.node = node;
  return o;
}

// Whole arrays built at compile time, so that they are plain initialised data.
constexpr Sample_kip_pages make_kip_pages() {
  Sample_kip_pages k{};
  for (unsigned i = 0; i < sample_nodes; ++i) k.page[i] = make_kip_page(uint8_t(i));
  return k;
}

constexpr Sample_options_records make_options_records() {
  Sample_options_records r{};
  for (unsigned i = 0; i < sample_nodes; ++i) r.record[i] = make_options(i);
  return r;
}

}  // namespace

[[gnu::section(".kip"), gnu::used]] constinit Sample_kip_pages sample_kip_pages =
    make_kip_pages();
[[gnu::section(".koptions"), gnu::used]] constinit Sample_options_records
    sample_options_records = make_options_records();
