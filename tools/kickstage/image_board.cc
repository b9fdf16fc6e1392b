/*
 * Finds the board an image names in its attributes, and falls back to the default board where a
 * caller needs one in any case. The overload for a file locates the attribute block and hands the
 * decoded attributes to the other one, which holds the rule.
 */
#include "image_board.h"

#include <cstddef>

#include "board/boards.h"
#include "boot_image.h"
#include "image_error.h"
#include "image_pe.h"
#include "image_plan.h"
#include "image_text.h"
#include "startup.h"

namespace kickstage {

Image_board image_board_of(const Attrs& image_attrs) {
  Image_board b;
  b.board = &::default_image_board;
  for (const Attr& a : image_attrs)
    if (a.key == Board_attr) {
      b.named = true;
      b.name = a.value;
      // Null for an unknown name, while named stays true; the first entry with the key decides and
      // later ones are ignored.
      b.board = board_named_by(a.value.data(), a.value.size());
      break;
    }
  return b;
}

// The leading :: picks the global board object; without it the name would mean this function.
const Board& default_image_board() { return ::default_image_board; }

Image_board image_board_of(const Bytes& file) {
  try {
    uint64_t info = find_image_info(Byte_view(file), "");
    uint64_t rva = get_le(file, info + offsetof(Image_info_header, image_attrs_offset), 8, "");
    uint64_t offset = rva;
    // In a PE file the header's value is an address in the loaded image and has to be turned into
    // a file offset; where that fails, it is used as it stands.
    if (file.size() >= 2 && file[0] == 'M' && file[1] == 'Z' && !parse_pe(file, "").rva_to_offset(rva, &offset))
      offset = rva;
    if (!rva || get_le(file, info + offsetof(Image_info_header, fill_mark), 4, "") == 0)
      return image_board_of(Attrs{});
    return image_board_of(decode_attr_block(file, offset, ""));
  } catch (const Tool_error&) {
    // A damaged or foreign file is treated like one that names no board.
    return image_board_of(Attrs{});
  }
}

const Board& image_board(const Attrs& image_attrs) {
  const Board* b = image_board_of(image_attrs).board;
  return b ? *b : ::default_image_board;
}

const Board& image_board(const Bytes& file) {
  const Board* b = image_board_of(file).board;
  return b ? *b : ::default_image_board;
}

std::string unknown_board_text(const Image_board& b) {
  return "'" + printable(b.name) + "' is no board the loader knows (there are " + board_names() +
         "): it stops with \"" + No_platform_text + "\"";
}

std::string board_names() {
  std::string names;
  for (const Board* b : all_boards)
    names += (names.empty() ? "" : ", ") + std::string(b->name);
  return names;
}

const Board& board_named(const std::string& name, const std::string& what) {
  if (const Board* b = board_named_by(name.data(), name.size()))
    return *b;
  throw Usage_error(what + ": no board '" + name + "' (there are " + board_names() + ")");
}

}  // namespace kickstage
