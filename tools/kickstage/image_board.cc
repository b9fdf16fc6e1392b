#include "image_board.h"

#include "board/boards.h"
#include "image_error.h"

namespace kickstage {

const Board& image_board(const Attrs& image_attrs) {
  for (const Attr& a : image_attrs)
    if (a.key == Board_attr)
      return board_of_platform(a.value.c_str());
  return ::default_image_board;
}

const Board& default_image_board() { return ::default_image_board; }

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
