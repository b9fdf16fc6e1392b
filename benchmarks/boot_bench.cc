// Whole simulated boots of images with 1, 16 and 128 modules, a kernel with
// four 32 MiB modules, and a boot with "-presetmem", timed inside the forked
// child from find_platform to the kernel call. The loader's moves and fills
// are its own code (src/bulk_memory.cc, as on the target). Each boot is
// paired with its baseline, done in the same child over the same memory
// right after the boot: one memmove of every byte the boot moves (module
// packing with the zero fill behind each module, segment copies, segment
// zero fills) and, with "-presetmem", one memset of the bytes it presets.
// All simulated RAM is faulted in before the clock starts, so both sides
// run on resident pages, and each starts with caches emptied of its data.
// The figure to read is "vs_memmove": loader time divided by baseline time
// of the same child, median of the pairs (min and max beside it), booted
// with "-noserial" (target: 1.05 or less); "vs_memmove_console" is the
// median with the console on the simulated UART.
#include <benchmark/benchmark.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "phys.h"
#include "../tests/tools/pe_fixture.h"
#include "boot_image.h"
#include "board_sim.h"
#include "hw_host.h"
#include "image_file.h"
#include "image_layout.h"
#include "image_manifest.h"
#include "image_pe.h"
#include "isolate.h"
#include "multi_node.h"
#include "phys_mem.h"
#include "board/s32g/platform_s32g.h"
#include "startup.h"

namespace {

constexpr uint64_t Ram_window = 0x80000000;
constexpr uint64_t Ram_window_size = 0x80000000;
constexpr const char* Loader_cmdline = "kickstage -modaddr 0x01100000 -mem=0x7fe00000@0x80200000";
constexpr uint64_t Page = 4096;
// Written before each timed part so that neither starts with its data in the
// caches; above everything the boot touches.
constexpr uint64_t Evict_area = 0xf0000000;
constexpr uint64_t Evict_size = 64ull << 20;

void evict_caches() { memset(phys_to<void>(Evict_area), 0x11, Evict_size); }

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

std::string sample_dir() {
  if (const char* d = getenv("KICKSTAGE_SAMPLES"))
    return d;
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string path(exe, n > 0 ? size_t(n) : 0);
  // <build>/benchmarks/kickstage_benchmarks -> <build>/samples
  path = path.substr(0, path.rfind('/'));
  return path.substr(0, path.rfind('/')) + "/samples";
}

struct Image {
  // The packed file as the firmware lays it out, with the console on the
  // UART and (second) with "-noserial".
  kickstage::Bytes memory[2];
  uint64_t info_offset[2] = {};
  uint64_t moved = 0;  // module bytes with their page fills, segment bytes
  uint64_t segment_bytes = 0;
  std::string extra_option;  // on the loader command line
  // With "-presetmem": the ranges the loader fills, from the announcing lines
  // of a boot with the console on (the same layout with "-noserial").
  std::vector<std::pair<uint64_t, uint64_t>> preset;
  bool ok = false;
};

kickstage::Bytes memory_image_of(const kickstage::Bytes& file) {
  kickstage::Pe_image pe = kickstage::parse_pe(file, "boot.img");
  uint64_t size = pe.size_of_image, headers = file.size();
  for (const kickstage::Pe_section& s : pe.sections) {
    size = std::max<uint64_t>(size, uint64_t(s.virtual_address) + std::max(s.virtual_size, s.raw_size));
    if (s.raw_size)
      headers = std::min<uint64_t>(headers, s.raw_pointer);
  }
  kickstage::Bytes mem(size, 0);
  std::copy(file.begin(), file.begin() + std::min(headers, size), mem.begin());
  for (const kickstage::Pe_section& s : pe.sections) {
    uint64_t n = std::min(s.raw_size, s.virtual_size ? s.virtual_size : s.raw_size);
    std::memcpy(mem.data() + s.virtual_address, file.data() + s.raw_pointer, n);
  }
  return mem;
}

// Bytes the load segments of an ELF file take: copied file data plus the
// zero-filled rest.
uint64_t segment_bytes_of(const kickstage::Bytes& elf) {
  using kickstage::get_le;
  uint64_t phoff = get_le(elf, 0x20, 8, "ELF header");
  uint64_t phentsize = get_le(elf, 0x36, 2, "ELF header"), phnum = get_le(elf, 0x38, 2, "ELF header");
  uint64_t bytes = 0;
  for (uint64_t i = 0; i < phnum; ++i) {
    uint64_t p = phoff + i * phentsize;
    if (get_le(elf, p, 4, "program header") == 1 /* load */)
      bytes += std::max(get_le(elf, p + 0x20, 8, "program header"), get_le(elf, p + 0x28, 8, "program header"));
  }
  return bytes;
}

// modules: 1 is the kernel alone, its file padded to the total size; more
// are the kernel, root pager and root task plus equal filler modules; with
// a kernel_only, the kernel plus filler modules.
Image make_image(unsigned modules, uint64_t total, bool kernel_only, const std::string& extra_option) {
  Image img;
  std::string dir = sample_dir();
  kickstage::Pack_input in;
  in.loader = pe_fixture::make_loader();
  in.loader_path = "synthetic-loader.efi";
  in.loader_cmdline = Loader_cmdline;
  const char* programs[] = {"sample_kernel.elf", "sample_root_pager.elf", "sample_root_task.elf"};
  unsigned program_count = modules == 1 || kernel_only ? 1 : 3;
  img.extra_option = extra_option;
  uint64_t used = 0;
  for (unsigned k = 0; k < program_count; ++k) {
    std::string path = dir + "/" + programs[k];
    kickstage::Pack_module m = kickstage::load_module(k + 1, path);
    used += m.data.size();
    img.segment_bytes += segment_bytes_of(m.data);
    in.modules.push_back(m);
  }
  if (modules == 1) {
    in.modules[0].data.resize(std::max<uint64_t>(total, used), 0x5a);
  } else {
    unsigned fillers = modules - program_count;
    uint64_t each = kernel_only ? total / fillers : (total - used) / fillers;
    for (unsigned i = 0; i < fillers; ++i) {
      kickstage::Pack_module m;
      m.path = m.name = "filler" + std::to_string(i);
      m.data.resize(each);
      for (uint64_t b = 0; b < each; b += 8)
        m.data[b] = uint8_t(b >> 12 ^ i);
      in.modules.push_back(m);
    }
  }
  // Every module moves (the image lies above the place they are packed at)
  // to a page of its own.
  img.moved = img.segment_bytes;
  for (const kickstage::Pack_module& m : in.modules)
    img.moved += (m.data.size() + Page - 1) & ~(Page - 1);
  img.ok = true;
  for (int quiet = 0; quiet < 2; ++quiet) {
    in.loader_cmdline = std::string(Loader_cmdline) + extra_option + (quiet ? " -noserial" : "");
    img.memory[quiet] = memory_image_of(kickstage::pack_image(in).file);
    img.ok = img.ok && host::find_image_info(img.memory[quiet], &img.info_offset[quiet]);
  }
  return img;
}

// The text the loader sent to its UART.
std::string transcript_of(const host::Isolate_result& r) {
  std::string text;
  for (const host::Mmio_access& a : r.mmio)
    if (a.write && a.width == 1 && a.addr == s32g::board.uart_base + 0x38)
      text += char(a.value);
  return text;
}

// Bytes of the module moves and the fills up to each module's page end.
uint64_t module_bytes_moved(const std::string& transcript) {
  uint64_t bytes = 0;
  for (size_t pos = 0; (pos = transcript.find("  moving module ", pos)) != std::string::npos; ++pos) {
    unsigned long index, src_first, src_last, dest, dest_last;
    long size;
    if (sscanf(transcript.c_str() + pos, "  moving module %lu { %lx-%lx } -> { %lx-%lx } [%ld]", &index,
               &src_first, &src_last, &dest, &dest_last, &size) == 6) {
      uint64_t end = dest + uint64_t(size);
      bytes += uint64_t(size) + ((end + Page - 1) & ~(Page - 1)) - end;
    }
  }
  return bytes;
}

// A polled LINFlexD: in init mode while asked for it, every byte sent at once.
struct Uart_model {
  uint32_t lincr1 = 0;
  uint64_t read(uint64_t addr) {
    uint64_t reg = addr - s32g::board.uart_base;
    if (reg == 0x00)
      return lincr1;
    if (reg == 0x08)
      return (lincr1 & 1) ? 0x1000 : 0x2000;
    if (reg == 0x14)
      return 1u << 1;  // transmission completed
    return 0;
  }
  void write(uint64_t addr, uint64_t value) {
    if (addr == s32g::board.uart_base)
      lincr1 = uint32_t(value);
  }
};

// The ranges of the "Presetting memory" lines.
std::vector<std::pair<uint64_t, uint64_t>> preset_ranges(const std::string& transcript) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (size_t pos = 0; (pos = transcript.find("Presetting memory ", pos)) != std::string::npos; ++pos) {
    unsigned long first, last;
    if (sscanf(transcript.c_str() + pos, "Presetting memory %lx - %lx", &first, &last) == 2)
      ranges.emplace_back(first, last);
  }
  return ranges;
}

struct Boot_times {
  bool ok = false;
  double loader = 0, memmove = 0;
  std::string failure;
  std::string transcript;
};

// One boot of memory image `quiet` of img; with the console on, the moves
// the loader announces must add up to img.moved.
Boot_times boot_once(const Image& img, int quiet) {
  const kickstage::Bytes& memory = img.memory[quiet];
  const uint64_t image_address =
      Ram_window + ((uint64_t(memory.size()) + (64ull << 20)) & ~((16ull << 20) - 1));
  static Uart_model uart;
  uart = {};
  host::Isolate_options o;
  o.capture_console = false;
  o.timeout_seconds = 120;
  o.current_el = 2u << 2;
  host::board_id_regs(s32g::board, o.id_regs);
  o.mmio_read = [](uint64_t addr, unsigned) { return uart.read(addr); };
  o.mmio_write = [](uint64_t addr, unsigned, uint64_t value) { uart.write(addr, value); };
  static double started;
  o.on_kernel = [&](uint64_t) {
    double loader = now() - started;
    // The baseline: the same count of bytes from the image to the packed
    // modules' place, resident pages on both sides, caches emptied; once per
    // boot, as the loader runs once.
    void* dest = phys_to<void>(Ram_window + (16ull << 20));
    const void* src = phys_to<const void>(image_address);
    evict_caches();
    double t0 = now();
    memmove(dest, src, img.moved);
    for (const auto& [first, last] : img.preset)
      memset(phys_to<void>(first), 0x5a, last - first + 1);
    double baseline = now() - t0;
    char text[96];
    snprintf(text, sizeof text, "%.9f %.9f", loader, baseline);
    return std::string(text);
  };
  auto run = [&] {
    if (!host::map_phys(Ram_window, Ram_window_size))
      host::child_end(host::End::Returned);
    // Fault in all RAM: below the image, the image, above it.
    memset(phys_to<void>(Ram_window), 0, image_address - Ram_window);
    memcpy(phys_to<void>(image_address), memory.data(), memory.size());
    uint64_t above = image_address + memory.size();
    memset(phys_to<void>(above), 0, Ram_window + Ram_window_size - above);
    Image_info_header info;
    memcpy(&info, memory.data() + img.info_offset[quiet], sizeof info);
    memcpy(&kickstage_image_info, &info, sizeof info);
    host::set_loader_image_bounds(image_address, image_address + (info.own_end - info.image_base));
    boot_args.regs[0] = 0;
    static host::Multi_node<Platform_s32g> board(1, 0);
    static Platform_arm* const table[] = {&board};
    platform_registry = table;
    platform_registry_size = 1;
    evict_caches();
    started = now();
    loader_main();
  };

  Boot_times t;
  host::Isolate_result r = host::run_isolated(run, o);
  if (r.end != host::End::Kernel) {
    t.failure = std::string("boot ended: ") + host::end_name(r.end);
    return t;
  }
  t.transcript = transcript_of(r);
  if (!quiet && module_bytes_moved(t.transcript) + img.segment_bytes != img.moved) {
    t.failure = "the loader moved other bytes than expected";
    return t;
  }
  if (sscanf(r.report.c_str(), "%lf %lf", &t.loader, &t.memmove) != 2) {
    t.failure = "no timing from the child";
    return t;
  }
  t.ok = true;
  return t;
}

Image& image_for(unsigned modules, uint64_t total, bool kernel_only, const std::string& extra_option) {
  static std::map<std::string, Image> cache;
  std::string key = std::to_string(modules) + "/" + std::to_string(total) + "/" + std::to_string(kernel_only) +
                    extra_option;
  auto it = cache.find(key);
  if (it == cache.end())
    it = cache.emplace(key, make_image(modules, total, kernel_only, extra_option)).first;
  return it->second;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// state.range: modules, MiB, kernel only (1: the kernel and fillers),
// preset (1: "-presetmem=0x5a").
void BM_whole_boot(benchmark::State& state) {
  unsigned modules = unsigned(state.range(0));
  uint64_t total = uint64_t(state.range(1)) << 20;
  bool kernel_only = state.range(2) != 0, preset = state.range(3) != 0;
  Image& img = image_for(modules, total, kernel_only, preset ? " -presetmem=0x5a" : "");
  if (!img.ok) {
    state.SkipWithError("no image info header in the packed image");
    return;
  }
  // One boot with the console first: it checks the moves and tells the
  // preset ranges for every baseline.
  if (preset && img.preset.empty()) {
    img.preset = {};
    Boot_times t = boot_once(img, 0);
    if (!t.ok) {
      state.SkipWithError(t.failure.c_str());
      return;
    }
    img.preset = preset_ranges(t.transcript);
  }
  // Pairs (boot, its baseline), alternating the console: [0] on, [1]
  // "-noserial".
  std::vector<double> ratio[2], loader, baseline;
  for (auto _ : state) {
    for (int quiet = 0; quiet < 2; ++quiet) {
      Boot_times t = boot_once(img, quiet);
      if (!t.ok) {
        state.SkipWithError(t.failure.c_str());
        return;
      }
      ratio[quiet].push_back(t.loader / t.memmove);
      if (quiet) {
        loader.push_back(t.loader);
        baseline.push_back(t.memmove);
        state.SetIterationTime(t.loader);
      }
    }
  }
  uint64_t preset_bytes = 0;
  for (const auto& [first, last] : img.preset)
    preset_bytes += last - first + 1;
  double r_min = *std::min_element(ratio[1].begin(), ratio[1].end());
  double r_max = *std::max_element(ratio[1].begin(), ratio[1].end());
  double r_med = median(ratio[1]), r_console = median(ratio[0]);
  state.SetBytesProcessed(int64_t(state.iterations() * (img.moved + preset_bytes)));
  state.counters["moved_MiB"] = double(img.moved) / double(1 << 20);
  state.counters["preset_MiB"] = double(preset_bytes) / double(1 << 20);
  state.counters["loader_ms"] = median(loader) * 1e3;
  state.counters["baseline_ms"] = median(baseline) * 1e3;
  state.counters["vs_memmove"] = r_med;
  state.counters["vs_memmove_min"] = r_min;
  state.counters["vs_memmove_max"] = r_max;
  state.counters["vs_memmove_console"] = r_console;
  fprintf(stderr,
          "whole boot, %3u modules%s, %6.1f MiB moved, %6.1f MiB preset: loader %8.3f ms, baseline %8.3f ms "
          "(medians), ratio median %.3f, min %.3f, max %.3f (console on the simulated UART: median %.3f)\n",
          modules, kernel_only ? " (kernel + fillers)" : "", double(img.moved) / double(1 << 20),
          double(preset_bytes) / double(1 << 20), median(loader) * 1e3, median(baseline) * 1e3, r_med, r_min,
          r_max, r_console);
}
BENCHMARK(BM_whole_boot)
    ->ArgNames({"modules", "MiB", "kernel_only", "preset"})
    ->ArgsProduct({{1, 16, 128}, {16, 256}, {0}, {0}})
    ->Args({5, 128, 1, 0})
    ->Args({4, 16, 0, 1})
    ->Iterations(9)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
