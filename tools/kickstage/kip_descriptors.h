#pragma once
// The memory descriptors of a kernel info page, read as the kernel reads
// them: from the descriptor offset, at most the room count, never past the
// page, up to the first all-zero one.
#include <cstdint>
#include <cstring>

#include "kickstage/boot_protocol.h"

namespace kickstage {

template <typename Visit>
void for_each_descriptor(const uint8_t* page, Visit visit) {
  uq_boot_kip kip;
  memcpy(&kip, page, sizeof kip);
  uint64_t pos = kip.desc_offset;
  for (uint32_t i = 0; i < kip.desc_room && pos + sizeof(uq_boot_mem_desc) <= UQ_KIP_PAGE_SIZE;
       ++i, pos += sizeof(uq_boot_mem_desc)) {
    uq_boot_mem_desc d;
    memcpy(&d, page + pos, sizeof d);
    if (d.low == 0 && d.high == 0)
      break;
    visit(i, d);
  }
}

}  // namespace kickstage
