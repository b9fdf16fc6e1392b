/*
 * Finds the board an image belongs to, from its attributes or from the packed file. The file
 * version locates the image information, follows its attribute offset, decodes that block and
 * hands the list to the attribute version. Any Tool_error on the way leads to the default board,
 * whereas board_named refuses an unknown name.
 */
#include "image_board.h"

#include <cstddef>

#include "board/boards.h"
#include "boot_image.h"
#include "image_error.h"
#include "image_pe.h"
#include "image_plan.h"

namespace kickstage {

const Board& image_board(const Attrs& image_attrs) {
  // The first matching attribute decides; later duplicates are not looked at.
  for (const Attr& a : image_attrs)
    if (a.key == Board_attr)
      return board_of_platform(a.value.c_str());
  return ::default_image_board;
}

// The qualifier is needed because this function hides the global object of the same name.
const Board& default_image_board() { return ::default_image_board; }

const Board& image_board(const Bytes& file) {
  try {
    uint64_t info = find_image_info(Byte_view(file), "");
    uint64_t rva = get_le(file, info + offsetof(Image_info_header, image_attrs_offset), 8, "");
    // The stored value is an address in the loaded image. It serves as the file offset too, unless
    // a PE file's headers map it elsewhere.
    uint64_t offset = rva;
    if (file.size() >= 2 && file[0] == 'M' && file[1] == 'Z' && !parse_pe(file, "").rva_to_offset(rva, &offset))
      offset = rva;
    if (!rva || get_le(file, info + offsetof(Image_info_header, fill_mark), 4, "") == 0)
      return ::default_image_board;
    return image_board(decode_attr_block(file, offset, ""));
  } catch (const Tool_error&) {
    return ::default_image_board;
  }
}

std::string board_names() {
  std::string names;
  for (const Board* b : all_boards)
    names += (names.empty() ? "" : ", ") + std::string(b->name);
  return names;
}

const Board& board_named(const std::string& name, const std::string& what) {
  if (const Board* b = board_by_name(name.c_str()))
    return *b;
  throw Usage_error(what + ": no board '" + name + "' (there are " + board_names() + ")");
}

}  // namespace kickstage
