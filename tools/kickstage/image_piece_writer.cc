#include "image_piece_writer.h"

#include <algorithm>

namespace kickstage {

void copy_through(const Input_file& file, uint64_t from, uint64_t n, uint64_t to, const Put& put,
                  const std::function<void(const uint8_t* data, size_t n)>& look) {
  // A few pieces in flight: one being read and looked at, the others queued.
  Piece_writer writer(put, 4);
  for (uint64_t done = 0; done < n && !writer.failed(); done += Write_piece) {
    size_t k = size_t(std::min<uint64_t>(Write_piece, n - done));
    uint8_t* buffer = writer.take();
    try {
      file.read_at(from + done, buffer, k);
      look(buffer, k);
    } catch (...) {
      writer.give_back(buffer);
      throw;  // the writer stops in its destructor
    }
    writer.queue(to + done, buffer, k, buffer);
  }
  writer.finish();
}

}  // namespace kickstage
