#pragma once
// Who built a boot image and when, as its image attributes record it.
#include <string>

#include "board/board.h"
#include "image_attrs.h"

namespace kickstage {

// Who built the image and when: the "uqi:" keys of the image attribute block.
struct Image_identity {
  std::string date;  // "YYYY-MM-DD HH:MM:SS ZONE +HHMM"
  std::string host, user, name;
  std::string info_url, qemu_cmd;
};

// The date from SOURCE_DATE_EPOCH (in UTC) when set, else now in local time.
// Host and user names come from the environment only without
// SOURCE_DATE_EPOCH, so that a reproducible build does not depend on them.
Image_identity identity_from_environment();
// The image attribute block of an image for board.
Attrs image_attrs_for(const Image_identity& id, const Board& board);

}  // namespace kickstage
