// The image tool's packing time against md5sum over the same module files.
// Packing reads every module, digests it once and writes the image, so
// md5sum is the floor it is measured against.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "../tests/tools/pe_fixture.h"

namespace {

struct Files {
  std::string dir;
  std::string modules;  // the module options for pack
  std::string names;    // the file names for md5sum
};

Files make_files(unsigned count, size_t size) {
  char tmpl[] = "/tmp/kickstage-bench-XXXXXX";
  Files f{mkdtemp(tmpl), "", ""};
  std::vector<uint8_t> loader = pe_fixture::make_loader();
  std::ofstream(f.dir + "/loader.efi", std::ios::binary).write(reinterpret_cast<const char*>(loader.data()), loader.size());
  std::vector<char> data(size);
  for (unsigned m = 0; m < count; ++m) {
    for (size_t k = 0; k < size; ++k)
      data[k] = char(k * 2654435761u >> 13 ^ m);
    std::string name = std::to_string(m);
    name.insert(0, 1, 'm');
    std::ofstream(f.dir + "/" + name, std::ios::binary).write(data.data(), data.size());
    f.modules += (m == 0 ? " --kernel " : " --module ") + name;
    f.names += " " + name;
  }
  return f;
}

double run_seconds(const std::string& cmd) {
  auto t0 = std::chrono::steady_clock::now();
  int status = system(cmd.c_str());
  auto t1 = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return std::chrono::duration<double>(t1 - t0).count();
}

void BM_pack_against_md5sum(benchmark::State& state) {
  Files f = make_files(unsigned(state.range(0)), size_t(state.range(1)));
  std::string pack = "cd " + f.dir + " && SOURCE_DATE_EPOCH=1 " KICKSTAGE_TOOL " pack --no-elf-check -l loader.efi -o img.efi" + f.modules +
                     " >/dev/null 2>&1";
  std::string md5 = "cd " + f.dir + " && md5sum" + f.names + " >/dev/null";
  run_seconds(pack);  // warm the page cache
  run_seconds(md5);
  double ratio_sum = 0;
  for (auto _ : state) {
    double p = run_seconds(pack), m = run_seconds(md5);
    if (p < 0 || m < 0) {
      state.SkipWithError("a command failed");
      break;
    }
    state.SetIterationTime(p);
    ratio_sum += p / m;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * state.range(1));
  state.counters["ratio_to_md5sum"] = ratio_sum / double(std::max<int64_t>(1, state.iterations()));
  std::filesystem::remove_all(f.dir);
}

// One large module is digested on one thread, with writing beside it.
BENCHMARK(BM_pack_against_md5sum)->Args({4, 32 << 20})->Args({64, 1 << 20})->Args({1, 128 << 20})->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
