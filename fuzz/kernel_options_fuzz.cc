// The kernel command line into a kernel options record, and "-utest_opts="
// into the string area of a kernel info page. The input up to its first zero
// byte is the command line; the byte after it places the string area (KIP +
// 16 times it) and the bytes behind fill the area, inside one 4096-byte page
// that is otherwise zero.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "harness.h"
#include "init_kip.h"
#include "kernel_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* zero = static_cast<const uint8_t*>(memchr(data, 0, size));
  size_t cmdline_len = zero ? size_t(zero - data) : size;
  std::vector<char> cmdline(data, data + cmdline_len);
  cmdline.push_back(0);

  const uint8_t* rest = zero ? zero + 1 : data + size;
  size_t rest_size = size_t(data + size - rest);

  // Exactly one record and one page on the heap, so that the address checker
  // sees every access outside them.
  auto* record = static_cast<Kernel_options*>(malloc(sizeof(Kernel_options)));
  memset(record, 0, sizeof *record);
  auto* page = static_cast<uint8_t*>(malloc(UQ_KIP_PAGE_SIZE));
  memset(page, 0, UQ_KIP_PAGE_SIZE);
  auto* kip = reinterpret_cast<uq_kernel_info_t*>(page);
  if (rest_size > 0) {
    size_t at = 16u * rest[0];
    size_t n = rest_size - 1;
    if (n > UQ_KIP_PAGE_SIZE - at)
      n = UQ_KIP_PAGE_SIZE - at;
    memcpy(page + at, rest + 1, n);
    kip->strings_pos = rest[0];  // may lie inside the area: it wins
  }

  fuzz::reset_loader_globals();
  fuzz::run([&] {
    apply_kernel_cmdline(cmdline.data(), record);
    if (!memchr(record->jdb_cmd, 0, sizeof record->jdb_cmd))
      fuzz::fault("jdb_cmd left without its zero byte");
    apply_utest_opts(cmdline.data(), kip);
  });
  free(page);
  free(record);
  return 0;
}
