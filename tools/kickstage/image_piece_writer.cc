#include "image_piece_writer.h"

#include <algorithm>

namespace kickstage {

void copy_through(const Input_file& file, uint64_t from, uint64_t n, uint64_t to, const Put& put,
                  const std::function<void(const uint8_t* data, size_t n)>& look) {
  // The pieces in flight: those read ahead, one being looked at, one being
  // written. Reading, looking and writing each have a thread of their own.
  Piece_writer writer(put, Read_ahead_pieces + 2);
  {
    Read_ahead ahead(file, from, n, writer);
    for (uint64_t done = 0; done < n && !writer.failed(); done += Write_piece) {
      size_t k = size_t(std::min<uint64_t>(Write_piece, n - done));
      uint8_t* buffer = ahead.next();
      try {
        look(buffer, k);
      } catch (...) {
        writer.give_back(buffer);
        throw;  // the reader and the writer stop in their destructors
      }
      writer.queue(to + done, buffer, k, buffer);
    }
  }
  writer.finish();
}

}  // namespace kickstage
