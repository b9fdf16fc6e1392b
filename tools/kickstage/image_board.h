#pragma once
// The board an image is made for: "uqi:PT" of its image attributes, read by
// the rule the loader reads it by (board_is_named).
#include <string>

#include "board/board.h"
#include "image_attrs.h"

namespace kickstage {

inline constexpr char Board_attr[] = "uqi:PT";

// What an image says of its board.
struct Image_board {
  bool named = false;  // it has a "uqi:PT"
  std::string name;    // its value as it stands (zero bytes too)
  // The board the loader takes the image for: the listed board the name
  // names, the default board without a name; null for a name no board has
  // (the loader then stops with "No platform found, hangup.").
  const Board* board = nullptr;
};

Image_board image_board_of(const Attrs& image_attrs);
// The same for a packed image file, read as the loader reads it: only the
// image attribute block, so that a damage elsewhere does not change the
// board; a file without a sound block names none.
Image_board image_board_of(const Bytes& file);

// The board whose facts the image's settings are read with: its board, or
// the default one for a name no board has.
const Board& image_board(const Attrs& image_attrs);
const Board& image_board(const Bytes& file);

// "'foo' is no board the loader knows (there are s32g, virt): it stops with
// "No platform found, hangup."", for warnings and refusals.
std::string unknown_board_text(const Image_board& b);

// The board called name; Usage_error naming the boards there are otherwise
// (what says where the name came from: "--board", a manifest).
const Board& board_named(const std::string& name, const std::string& what);

// "s32g, virt".
std::string board_names();

// The board of images that name none.
const Board& default_image_board();

}  // namespace kickstage
