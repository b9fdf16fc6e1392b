#pragma once
// The board an image is made for: "uqi:PT" of its image attributes.
#include <string>

#include "board/board.h"
#include "image_attrs.h"

namespace kickstage {

inline constexpr char Board_attr[] = "uqi:PT";

// The board the loader will take an image for: the listed board its
// "uqi:PT" names, else (no such attribute, an unknown name) the default one.
const Board& image_board(const Attrs& image_attrs);

// The same for a packed image file, read as the loader reads it: only the
// image attribute block, so that a damage elsewhere does not change the
// board; a file without a sound block is the default board's.
const Board& image_board(const Bytes& file);

// The board called name; Usage_error naming the boards there are otherwise
// (what says where the name came from: "--board", a manifest).
const Board& board_named(const std::string& name, const std::string& what);

// "s32g, virt".
std::string board_names();

// The board of images that name none.
const Board& default_image_board();

}  // namespace kickstage
