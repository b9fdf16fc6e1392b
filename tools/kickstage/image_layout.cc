#include "image_layout.h"

#include <pwd.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>

#include "boot_image.h"
#include "image_error.h"
#include "image_md5.h"
#include "image_pe.h"

namespace kickstage {
namespace {

constexpr uint64_t Page = 4096;

uint64_t align_up(uint64_t v, uint64_t a) { return a ? (v + a - 1) / a * a : v; }

std::string format_time(time_t t, bool utc) {
  struct tm tm;
  if (utc)
    gmtime_r(&t, &tm);
  else
    localtime_r(&t, &tm);
  char buf[80];
  strftime(buf, sizeof buf, utc ? "%Y-%m-%d %H:%M:%S UTC +0000" : "%Y-%m-%d %H:%M:%S %Z %z", &tm);
  return buf;
}

std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

void put_string(uint8_t* area, uint64_t at, const std::string& s) {
  std::copy(s.begin(), s.end(), area + at);
  area[at + s.size()] = 0;
}

bool is_relocation_section(const std::string& name) {
  return name.rfind(".rela", 0) == 0 || name == ".reloc" || name == ".dynamic";
}

// Indices of modules in entry order: kernels, root pagers, root tasks, the
// rest, each group in the order given.
std::vector<size_t> entry_order(const std::vector<Pack_module>& modules) {
  auto rank = [&](size_t i) { return modules[i].kind >= 1 && modules[i].kind <= 3 ? modules[i].kind : 4u; };
  std::vector<size_t> order(modules.size());
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rank(a) < rank(b); });
  return order;
}

// Read, digested and written at a time: small enough to stay in the cache
// between the three.
constexpr size_t Piece = 512 << 10;

// The PE checksum adds the file's 16-bit little-endian words with the carry
// folded back in (ones' complement), which makes the sum of a file the sum
// of its parts taken mod 0xFFFF, with 0 kept for all-zero input.
constexpr uint64_t Fold = 0xFFFF;

// Sum of the 16-bit words of p (a last odd byte as a low byte). n <= Piece,
// so no 32-bit lane overflows.
uint64_t word_sum(const uint8_t* p, size_t n) {
  static_assert(std::endian::native == std::endian::little);
  static_assert(Piece / 8 * 0xFFFFull < (1ull << 32));
  uint64_t even = 0, odd = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    memcpy(&x, p + i, 8);
    even += x & 0x0000FFFF0000FFFFull;
    odd += (x >> 16) & 0x0000FFFF0000FFFFull;
  }
  uint64_t sum = (even & 0xFFFFFFFF) + (even >> 32) + (odd & 0xFFFFFFFF) + (odd >> 32);
  for (; i + 1 < n; i += 2)
    sum += p[i] | p[i + 1] << 8;
  if (i < n)
    sum += p[i];
  return sum;
}

// What one reading of a module's data yields besides the copy.
struct Module_pass {
  std::string md5;
  uint64_t words = 0;  // its part of the PE checksum, mod Fold
  bool nonzero = false;
};

using Put = std::function<void(uint64_t at, const uint8_t* data, size_t n)>;

// Takes the pieces from the threads that read and digest them and puts them
// in place on a thread of its own: the kernel serialises writes to one file,
// so a reading thread writing for itself would wait for the others' writes.
class Piece_writer {
public:
  Piece_writer(const Put& put, size_t buffers) : put_(put), spare_(buffers), thread_([this] { run(); }) {}
  ~Piece_writer() { stop(); }

  // A buffer for one piece, once one is free.
  uint8_t* take() {
    std::unique_lock<std::mutex> g(lock_);
    if (free_.empty() && spare_) {
      --spare_;
      owned_.emplace_back(new uint8_t[Piece]);
      return owned_.back().get();
    }
    wake_readers_.wait(g, [&] { return !free_.empty(); });
    uint8_t* b = free_.back();
    free_.pop_back();
    return b;
  }
  // A taken buffer that carries no piece.
  void give_back(uint8_t* buffer) {
    std::lock_guard<std::mutex> g(lock_);
    free_.push_back(buffer);
    wake_readers_.notify_one();
  }
  // Puts [data, data + n) at file offset at; buffer (from take, or nullptr
  // for data in memory) is free again afterwards.
  void queue(uint64_t at, const uint8_t* data, size_t n, uint8_t* buffer) {
    std::lock_guard<std::mutex> g(lock_);
    jobs_.push_back({at, data, n, buffer});
    wake_writer_.notify_one();
  }
  bool failed() const { return failed_; }
  // Puts what is queued, stops, and rethrows a failure of put.
  void finish() {
    stop();
    if (error_)
      std::rethrow_exception(error_);
  }

private:
  struct Job {
    uint64_t at;
    const uint8_t* data;
    size_t n;
    uint8_t* buffer;
  };

  void run() {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
      wake_writer_.wait(g, [&] { return !jobs_.empty() || done_; });
      if (jobs_.empty())
        return;
      Job j = jobs_.front();
      jobs_.pop_front();
      g.unlock();
      if (!failed_) {
        try {
          put_(j.at, j.data, j.n);
        } catch (...) {
          error_ = std::current_exception();
          failed_ = true;
        }
      }
      g.lock();
      if (j.buffer) {  // returned even after a failure, so no reader waits for ever
        free_.push_back(j.buffer);
        wake_readers_.notify_one();
      }
    }
  }
  void stop() {
    if (!thread_.joinable())
      return;
    {
      std::lock_guard<std::mutex> g(lock_);
      done_ = true;
    }
    wake_writer_.notify_one();
    thread_.join();
  }

  const Put& put_;
  std::mutex lock_;
  std::condition_variable wake_writer_, wake_readers_;
  std::deque<Job> jobs_;
  std::vector<std::unique_ptr<uint8_t[]>> owned_;
  std::vector<uint8_t*> free_;
  size_t spare_;  // buffers that may still be made
  bool done_ = false;
  std::atomic<bool> failed_{false};
  std::exception_ptr error_;  // set by the writing thread only
  std::thread thread_;        // last: starts once the rest is set up
};

// Pieces a read-ahead thread holds ready.
constexpr size_t Read_ahead_pieces = 3;

// Reads a file's pieces in order on a thread of its own, a few ahead of
// the thread that digests them, so that copying out of the page cache is not
// on the digest's path. Buffers come from and go back to the writer's.
class Read_ahead {
public:
  Read_ahead(const Input_file& file, Piece_writer& buffers)
      : file_(file), buffers_(buffers), thread_([this] { run(); }) {}
  ~Read_ahead() {
    {
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
    }
    room_.notify_one();
    thread_.join();
    for (uint8_t* b : ready_)
      buffers_.give_back(b);
  }

  // The next piece, read into a buffer of the writer's; rethrows a failed
  // read once the pieces before it are taken.
  uint8_t* next() {
    std::unique_lock<std::mutex> g(lock_);
    filled_.wait(g, [&] { return !ready_.empty() || error_; });
    if (ready_.empty())
      std::rethrow_exception(error_);
    uint8_t* b = ready_.front();
    ready_.pop_front();
    room_.notify_one();
    return b;
  }

private:
  void run() {
    for (uint64_t off = 0; off < file_.size(); off += Piece) {
      {
        std::unique_lock<std::mutex> g(lock_);
        room_.wait(g, [&] { return ready_.size() < Read_ahead_pieces || stop_; });
        if (stop_)
          return;
      }
      uint8_t* b = buffers_.take();
      std::exception_ptr error;
      try {
        file_.read_at(off, b, size_t(std::min<uint64_t>(Piece, file_.size() - off)));
      } catch (...) {
        buffers_.give_back(b);
        error = std::current_exception();
      }
      std::lock_guard<std::mutex> g(lock_);
      if (error)
        error_ = error;
      else
        ready_.push_back(b);
      filled_.notify_one();
      if (error)
        return;
    }
  }

  const Input_file& file_;
  Piece_writer& buffers_;
  std::mutex lock_;
  std::condition_variable filled_, room_;
  std::deque<uint8_t*> ready_;
  bool stop_ = false;
  std::exception_ptr error_;
  std::thread thread_;  // last: starts once the rest is set up
};

// Files of more pieces than this are read ahead on a thread of their own.
constexpr uint64_t Read_ahead_from = 4 * Piece;

// Reads m in pieces (from its file, or from memory), digests each piece and
// passes it on to the writer at its file offset. Stops early once stop is
// set or the writer failed; the caller reports that failure.
Module_pass pass_module(const Pack_module& m, uint64_t at, bool checksum, Piece_writer& writer,
                        const std::atomic<bool>& stop) {
  std::optional<Read_ahead> ahead;
  if (m.file && m.size() > Read_ahead_from)
    ahead.emplace(*m.file, writer);
  Md5 md5;
  Module_pass r;
  for (uint64_t off = 0; off < m.size() && !stop && !writer.failed(); off += Piece) {
    size_t n = size_t(std::min<uint64_t>(Piece, m.size() - off));
    const uint8_t* p = m.data.data() + off;
    uint8_t* buffer = nullptr;
    if (ahead) {
      p = buffer = ahead->next();
    } else if (m.file) {
      buffer = writer.take();
      try {
        m.file->read_at(off, buffer, n);
      } catch (...) {
        writer.give_back(buffer);
        throw;
      }
      p = buffer;
    }
    md5.update(p, n);
    if (checksum) {
      uint64_t s = word_sum(p, n);
      r.nonzero |= s != 0;
      r.words = (r.words + s) % Fold;
    }
    writer.queue(at + off, p, n, buffer);
  }
  if (at & 1)  // its bytes swap places within the file's words: 256 * x == swapped x (mod Fold)
    r.words = r.words * 256 % Fold;
  r.md5 = md5.hex();
  return r;
}

unsigned usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    return unsigned(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Every module through pass_module, largest first, on as many reading
// threads as the process may run on (at most one per module) and one
// writing thread; the first failure is rethrown once all have stopped.
std::vector<Module_pass> pass_modules(const Image_plan& plan, const Put& put) {
  size_t n = plan.modules.size();
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return plan.modules[a]->size() > plan.modules[b]->size(); });
  unsigned readers = unsigned(std::min<size_t>(usable_cpus(), n));
  // Buffers for the pieces in flight of the modules taken first (one being
  // digested, one being written, and those read ahead), but not many more:
  // each fresh buffer costs page faults, and with several readers the single
  // writer sets the pace anyway.
  size_t buffers = 0;
  for (size_t k = 0; k < readers; ++k) {
    const Pack_module& m = *plan.modules[order[k]];
    buffers += !m.file ? 0 : m.size() > Read_ahead_from ? Read_ahead_pieces + 2 : 2;
  }
  Piece_writer writer(put, std::clamp<size_t>(buffers, 2, 20));
  std::vector<Module_pass> passes(n);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_lock;
  auto work = [&] {
    try {
      for (size_t k; !failed && (k = next++) < n;) {
        size_t i = order[k];
        passes[i] = pass_module(*plan.modules[i], plan.data_at[i], plan.checksum_at != 0, writer, failed);
      }
    } catch (...) {
      std::lock_guard<std::mutex> g(error_lock);
      if (!error)
        error = std::current_exception();
      failed = true;
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < readers; ++t)
    pool.emplace_back(work);
  work();
  for (std::thread& t : pool)
    t.join();
  if (error)
    std::rethrow_exception(error);  // the writer stops in its destructor
  writer.finish();
  return passes;
}

// The planned head with the digests and the PE checksum filled in.
Bytes finished_head(const Image_plan& plan, const std::vector<Module_pass>& passes) {
  Bytes head = plan.image.file;
  for (size_t i = 0; i < passes.size(); ++i)
    std::copy(passes[i].md5.begin(), passes[i].md5.end(), head.begin() + plan.md5_at[i]);
  if (!plan.checksum_at)
    return head;
  // The head's part: pe_checksum over it alone, less its size.
  Pe_image pe = parse_pe(head, "image");
  uint64_t words = uint32_t(pe_checksum(head, pe) - uint32_t(head.size()));
  bool nonzero = words != 0;
  for (const Module_pass& p : passes) {
    words = (words + p.words) % Fold;
    nonzero |= p.nonzero;
  }
  uint64_t folded = !nonzero ? 0 : words ? words : Fold;
  put_le(head, plan.checksum_at, 4, uint32_t(folded + plan.file_size));
  return head;
}

}  // namespace

Image_identity identity_from_environment() {
  Image_identity id;
  std::string epoch = env("SOURCE_DATE_EPOCH");
  if (!epoch.empty()) {
    char* end;
    errno = 0;
    long long v = strtoll(epoch.c_str(), &end, 10);
    if (*end || errno || v < 0)
      throw Tool_error("SOURCE_DATE_EPOCH '" + epoch + "' is not a number of seconds");
    id.date = format_time(time_t(v), true);
    return id;
  }
  id.date = format_time(time(nullptr), false);
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) == 0)
    id.host = host;
  id.user = env("USER").empty() ? env("LOGNAME") : env("USER");
  if (struct passwd* pw = getpwuid(getuid())) {
    if (id.user.empty() && pw->pw_name)
      id.user = pw->pw_name;
    if (pw->pw_gecos)
      id.name = std::string(pw->pw_gecos).substr(0, std::string(pw->pw_gecos).find(','));
  }
  return id;
}

Attrs image_attrs_for(const Image_identity& id) {
  return {
      {"uqi:PT", "s32g"},
      {"uqi:QEMUcmd", id.qemu_cmd},
      {"uqi:creation-date", id.date},
      {"uqi:creation-host", id.host},
      {"uqi:creation-name", id.name},
      {"uqi:creation-user", id.user},
      {"uqi:info-url", id.info_url},
      {"uqi:loadaddr", ""},
      {"uqi:modification-date", id.date},
      {"uqi:modification-host", id.host},
      {"uqi:modification-name", id.name},
      {"uqi:modification-user", id.user},
      {"uqi:rambase", "0x80200000"},
      {"uqi:uefi", "y"},
  };
}

uint64_t find_image_info(const Bytes& file, const std::string& path) {
  const uint8_t* magic = reinterpret_cast<const uint8_t*>(image_info_magic);
  const size_t len = sizeof image_info_magic;  // with its zero byte
  auto it = std::search(file.begin(), file.end(), magic, magic + len);
  if (it == file.end())
    throw Tool_error(path + ": no image info header (magic \"" + std::string(image_info_magic) +
                     "\"): not a kickstage loader");
  uint64_t off = uint64_t(it - file.begin());
  if (std::search(it + 1, file.end(), magic, magic + len) != file.end())
    throw Tool_error(path + ": more than one image info header magic");
  if (file.size() - off < sizeof(Image_info_header))
    throw Tool_error(path + ": image info header cut off at the end of the file");
  return off;
}

// The loader's dynamic section (kept in the file for its self-relocation)
// names where its relocation records begin: DT_RELA, with DT_RELASZ and
// DT_RELAENT 24 beside it in one table ended by DT_NULL. 0 if there is none.
uint64_t own_end_from_dynamic(const Bytes& file, const Pe_image& pe) {
  constexpr uint64_t Dt_null = 0, Dt_rela = 7, Dt_relasz = 8, Dt_relaent = 9;
  auto word = [&](uint64_t off) { return get_le(file, off, 8, "dynamic section"); };
  uint64_t end_rva = loader_end_rva(file, pe);
  for (uint64_t off = 0; off + 16 <= file.size(); off += 8) {
    if (word(off) != Dt_rela)
      continue;
    uint64_t rela = word(off + 8), relasz = ~0ull, relaent = 0;
    for (uint64_t e = off; e + 16 <= file.size() && e < off + 64 * 16; e += 16) {
      uint64_t tag = word(e), value = word(e + 8);
      if (tag == Dt_null)
        break;
      if (tag == Dt_relasz)
        relasz = value;
      else if (tag == Dt_relaent)
        relaent = value;
    }
    if (relaent != 24 || relasz == ~0ull || relasz % 24 || rela == 0 || rela > end_rva ||
        relasz > end_rva - rela)
      continue;
    uint64_t rela_off;
    if (relasz && (!pe.rva_to_offset(rela, &rela_off) || rela_off + 24 > file.size() ||
                   word(rela_off + 8) == 0))
      continue;
    return rela;
  }
  return 0;
}

uint64_t own_end_from_sections(const Bytes& file, const std::string& path) {
  Pe_image pe = parse_pe(file, path);
  if (uint64_t rela = own_end_from_dynamic(file, pe))
    return rela;
  uint64_t rela = UINT64_MAX;
  for (const Pe_section& s : pe.sections)
    if (is_relocation_section(s.name) && s.virtual_size && s.virtual_address)
      rela = std::min<uint64_t>(rela, s.virtual_address);
  if (rela != UINT64_MAX)
    return rela;
  const Pe_section& last = pe.last_section();
  return uint64_t(last.virtual_address) + std::min(last.virtual_size, last.raw_size);
}

std::vector<Pack_module> in_entry_order(std::vector<Pack_module> modules) {
  std::vector<Pack_module> out;
  for (size_t i : entry_order(modules))
    out.push_back(std::move(modules[i]));
  return out;
}

Pack_module open_module(unsigned kind, const std::string& path) {
  Pack_module m;
  m.kind = kind;
  m.path = path;
  m.name = std::filesystem::path(path).filename().string();
  m.file = std::make_shared<const Input_file>(path);
  if (m.file->size() == 0)
    throw Tool_error(path + ": module is empty; modules must not have zero size");
  return m;
}

Image_plan plan_image(const Pack_input& input) {
  const std::string& lpath = input.loader_path;
  Image_plan plan;
  Packed_image& out = plan.image;
  out.info_offset = find_image_info(input.loader, lpath);
  if (get_le(input.loader, out.info_offset + offsetof(Image_info_header, fill_mark), 4, "header"))
    throw Tool_error(lpath + ": image info header already filled in: this is a boot image, "
                             "not the bare loader");
  Pe_image pe = parse_pe(input.loader, lpath);
  uint64_t info_rva;
  if (!pe.offset_to_rva(out.info_offset, &info_rva))
    throw Tool_error(lpath + ": image info header lies outside every section");

  if (input.modules.empty())
    throw Tool_error("no modules given");
  if (input.modules.size() > Max_image_modules)
    throw Tool_error("too many modules: " + std::to_string(input.modules.size()) +
                     " given, the loader takes at most " + std::to_string(Max_image_modules) +
                     " (its module info block holds 128 records, internal modules included)");
  for (size_t i : entry_order(input.modules))
    plan.modules.push_back(&input.modules[i]);
  const std::vector<const Pack_module*>& mods = plan.modules;
  for (const Pack_module* m : mods) {
    if (m->size() == 0)
      throw Tool_error(m->path + ": module is empty; modules must not have zero size");
    if (m->size() > 0xFFFFFFFFull)
      throw Tool_error(m->path + ": module larger than 4 GiB - 1");
    if (m->name.empty() || m->name.find(' ') != std::string::npos ||
        m->name.find('\0') != std::string::npos)
      throw Tool_error(m->path + ": module name '" + m->name + "' must be one non-empty word");
  }
  if (input.loader_cmdline.find('\0') != std::string::npos)
    throw Tool_error("loader command line contains a zero byte");

  out.own_end = input.own_end ? *input.own_end : own_end_from_sections(input.loader, lpath);
  if (out.own_end == 0)
    throw Tool_error(lpath + ": cannot tell where the loader's data end (own_end 0)");
  out.module_area = align_up(loader_end_rva(input.loader, pe), Page);

  // Module area, offsets relative to its start.
  Bytes image_attrs = encode_attr_block(input.image_attrs, true);
  uint64_t hdr = align_up(image_attrs.size(), 8);
  uint64_t n = mods.size();
  uint64_t strings = hdr + sizeof(Modinfo_header) + sizeof(Modinfo_entry) * n;

  struct Placed {
    uint64_t name, cmdline, md5c, md5, attrs, data;
    Bytes attr_block;
  };
  std::vector<Placed> placed(n);
  uint64_t pos = strings + input.loader_cmdline.size() + 1;
  const std::string empty_md5 = md5_hex(nullptr, 0);
  for (uint64_t i = 0; i < n; ++i) {
    placed[i].name = pos;
    pos += mods[i]->name.size() + 1;
    placed[i].cmdline = pos;
    pos += mods[i]->cmdline().size() + 1;
    placed[i].md5c = pos;
    pos += empty_md5.size() + 1;
    placed[i].md5 = pos;
    pos += empty_md5.size() + 1;  // every digest text is as long
  }
  // Attribute blocks behind the strings: the loader reserves up to their end.
  for (uint64_t i = 0; i < n; ++i)
    if (!mods[i]->attrs.empty()) {
      placed[i].attr_block = encode_attr_block(mods[i]->attrs, false);
      placed[i].attrs = pos;
      pos += placed[i].attr_block.size();
    }
  for (uint64_t i = 0; i < n; ++i) {
    pos = align_up(pos, Page);
    placed[i].data = pos;
    pos += mods[i]->size();
  }
  Bytes& head = out.file;
  head = input.loader;
  uint64_t base = grow_last_section(head, pe, out.module_area, align_up(pos, Page), &plan.file_size);
  head.resize(base + placed[0].data, 0);
  uint8_t* area = head.data() + base;

  std::copy(image_attrs.begin(), image_attrs.end(), area);
  Modinfo_header h = {};
  memcpy(h.magic, modinfo_hdr_magic, sizeof h.magic);
  h.count = uint32_t(n);
  h.cmdline_offset = strings - hdr;
  h.entries_offset = sizeof(Modinfo_header);
  memcpy(&area[hdr], &h, sizeof h);
  put_string(area, strings, input.loader_cmdline);
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t at = hdr + sizeof(Modinfo_header) + sizeof(Modinfo_entry) * i;
    const Placed& p = placed[i];
    Modinfo_entry e = {};
    memcpy(e.magic, modinfo_mod_magic, sizeof e.magic);
    e.flags = mods[i]->kind & 7;
    e.data_offset = int64_t(p.data - at);
    e.size = e.size_uncompressed = uint32_t(mods[i]->size());
    e.name_offset = p.name - at;
    e.cmdline_offset = p.cmdline - at;
    e.md5_compressed_offset = p.md5c - at;
    e.md5_offset = p.md5 - at;
    e.attrs_offset = p.attr_block.empty() ? 0 : p.attrs - at;
    memcpy(&area[at], &e, sizeof e);
    put_string(area, p.name, mods[i]->name);
    put_string(area, p.cmdline, mods[i]->cmdline());
    put_string(area, p.md5c, empty_md5);
    std::copy(p.attr_block.begin(), p.attr_block.end(), area + p.attrs);
    plan.md5_at.push_back(base + p.md5);  // its text follows the data's single reading
    plan.data_at.push_back(base + p.data);
    out.data_offsets.push_back(out.module_area + p.data);
  }
  out.modinfo_offset = out.module_area + hdr;

  uint64_t info = out.info_offset;
  put_le(head, info + offsetof(Image_info_header, reserved_20), 4, 0);
  put_le(head, info + offsetof(Image_info_header, fill_mark), 4, image_info_filled);
  put_le(head, info + offsetof(Image_info_header, reserved_28), 8, 3);
  put_le(head, info + offsetof(Image_info_header, image_base), 8, 0);
  put_le(head, info + offsetof(Image_info_header, own_end), 8, out.own_end);
  put_le(head, info + offsetof(Image_info_header, module_area), 8, out.module_area);
  put_le(head, info + offsetof(Image_info_header, extra_addr), 8, 0);
  put_le(head, info + offsetof(Image_info_header, modinfo_offset), 8, out.modinfo_offset);
  put_le(head, info + offsetof(Image_info_header, image_attrs_offset), 8, out.module_area);
  uint64_t checksum_at = parse_pe(head, lpath).opt_offset + 64;
  if (get_le(head, checksum_at, 4, "PE optional header"))
    plan.checksum_at = checksum_at;
  return plan;
}

Packed_image pack_image(const Pack_input& input) {
  Image_plan plan = plan_image(input);
  Bytes file(plan.file_size);
  std::vector<Module_pass> passes = pass_modules(plan, [&](uint64_t at, const uint8_t* data, size_t n) {
    memcpy(file.data() + at, data, n);
  });
  Bytes head = finished_head(plan, passes);
  std::copy(head.begin(), head.end(), file.begin());
  Packed_image out = std::move(plan.image);
  out.file = std::move(file);
  return out;
}

void write_image(const Image_plan& plan, const std::string& path) {
  Atomic_output out(path, plan.file_size);
  std::vector<Module_pass> passes = pass_modules(plan, [&](uint64_t at, const uint8_t* data, size_t n) {
    out.write_at(at, data, n);
  });
  Bytes head = finished_head(plan, passes);
  out.write_at(0, head.data(), head.size());
  out.commit();
}

}  // namespace kickstage
