#include "image_write.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <numeric>
#include <optional>

#include "image_md5.h"
#include "image_parallel.h"
#include "image_pe.h"
#include "image_piece_writer.h"

namespace kickstage {
namespace {

constexpr size_t Piece = Write_piece;
static_assert(Piece <= Pe_word_sum_most);

constexpr uint64_t Fold = Pe_word_fold;

// What one reading of a module's data yields besides the copy.
struct Module_pass {
  std::string md5;
  uint64_t words = 0;  // its part of the PE checksum, mod Fold
  bool nonzero = false;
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
    ahead.emplace(*m.file, m.file_offset, m.size(), writer);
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
        m.file->read_at(m.file_offset + off, buffer, n);
      } catch (...) {
        writer.give_back(buffer);
        throw;
      }
      p = buffer;
    }
    md5.update(p, n);
    if (checksum) {
      uint64_t s = pe_word_sum(p, n);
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
  // On a failure the writer stops in its destructor.
  run_on_threads(n, readers, [&](size_t k, const std::atomic<bool>& stop) {
    size_t i = order[k];
    passes[i] = pass_module(*plan.modules[i], plan.data_at[i], plan.checksum_at != 0, writer, stop);
  });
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

uint64_t write_image(const Image_plan& plan, const std::string& path,
                     const std::function<void(Atomic_output&)>& finish) {
  Atomic_output out(path, plan.file_size);
  std::vector<Module_pass> passes = pass_modules(plan, [&](uint64_t at, const uint8_t* data, size_t n) {
    out.write_at(at, data, n);
  });
  Bytes head = finished_head(plan, passes);
  out.write_at(0, head.data(), head.size());
  if (finish)
    finish(out);
  out.commit();
  return out.size();
}

}  // namespace kickstage
