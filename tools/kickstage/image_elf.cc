#include "image_elf.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "elf_loader.h"
#include "phys.h"

namespace kickstage {
namespace {

struct Walk {
  Segment_walk walk;  // first: the loader's walk hands this back
  Program_info* info;
};

int visit(Segment_walk* context, uint64_t, uint64_t, uint64_t paddr, uint64_t, uint64_t mem_size,
          uint64_t, uint32_t seg_flags) {
  Walk* w = reinterpret_cast<Walk*>(context);
  // An empty segment has no last byte; the inclusive end computed below would fall before its
  // start.
  if (mem_size == 0)
    return 0;
  if (seg_kind(seg_flags) == Seg_kind_dynamic)
    w->info->has_dynamic = true;
  if (seg_flags & Seg_load) {
    // 0x1000 bytes at 0x80000000 end at 0x80000fff.
    Load_segment s = {paddr, paddr + mem_size - 1};
    w->info->low = std::min(w->info->low, s.first);
    w->info->high = std::max(w->info->high, s.last);
    w->info->loads.push_back(s);
  }
  return 0;
}

}  // namespace

Program_info inspect_program(const uint8_t* data, uint64_t size) {
  Program_info info;
  // The loader's walk reads the image at a physical address: the tool's
  // buffer as the door converts it.
  uint64_t start = loader_to_phys(data);
  Walk w = {{{start, start + size, nullptr, nullptr}}, &info};
  const char* error = "";
  if (!data || walk_segments(&w.walk, visit, &error, &info.entry) != 0) {
    info.problem = data ? error : "no ELF executable";
    return info;
  }
  uint16_t type;
  memcpy(&type, data + 0x10, sizeof type);
  if (type != 2 && type != 3)  // ET_EXEC, ET_DYN
    info.problem = "an ELF file, but no executable (type " + std::to_string(type) + ")";
  else if (info.loads.empty())
    info.problem = "an ELF executable without load segments";
  else if (std::none_of(info.loads.begin(), info.loads.end(),
                        [&](const Load_segment& s) { return s.first <= info.entry && info.entry <= s.last; })) {
    char text[96];
    snprintf(text, sizeof text, "its entry point 0x%llx lies outside its load segments",
             (unsigned long long)info.entry);
    info.problem = text;  // the loader stops on it before any start
  }
  return info;
}

}  // namespace kickstage
