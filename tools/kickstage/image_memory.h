#pragma once
// A packed boot image (a PE/COFF file) laid out in memory as a UEFI loader
// places it: for the simulator, and for reading an image as the loader does.
#include "image_file.h"

namespace kickstage {

// Bytes the image takes in memory: SizeOfImage, or further if a section
// reaches beyond it. Throws Tool_error naming path if the file is no usable
// PE image, a section lies outside it, or it takes more than 4 GiB.
uint64_t memory_image_size(Byte_view file, const std::string& path);

// Headers at offset 0, every section's raw data at its RVA, zeros elsewhere,
// memory_image_size bytes in all. Throws as memory_image_size does.
Bytes memory_image_of(Byte_view file, const std::string& path);

// The same layout in a mapping, for reading an image as the loader finds it
// in memory: pages no byte of the file lands on cost nothing, however large
// the image says it is. With fd, the file that file maps, the bulk of the
// image (its largest section) are the file's own pages, read only where
// touched; data() then need not start a page.
class Mapped_image {
public:
  Mapped_image(Byte_view file, const std::string& path, int fd = -1);
  ~Mapped_image();
  Mapped_image(const Mapped_image&) = delete;
  Mapped_image& operator=(const Mapped_image&) = delete;
  uint8_t* data() const { return _data; }
  uint64_t size() const { return _size; }

private:
  uint8_t* _region = nullptr;  // the mapping
  uint64_t _mapped = 0;        // its length
  uint8_t* _data = nullptr;
  uint64_t _size = 0;
};

}  // namespace kickstage
