#pragma once
// Reading a packed boot image back: the image info header, the image
// attributes, the loader command line and every module with its data.
#include <cstdint>
#include <string>
#include <vector>

#include "boot_image.h"
#include "boot_modules.h"
#include "image_attrs.h"
#include "image_file.h"
#include "image_piece_writer.h"

namespace kickstage {

struct Image_module {
  unsigned index;
  unsigned kind;          // flags & 7
  uint64_t flags;
  std::string name;
  std::string cmdline;
  Attrs attrs;
  bool has_attrs;
  uint64_t data_rva;      // from the image's first byte
  uint64_t data_offset;   // in the file
  uint32_t size;
  uint32_t size_uncompressed;
  std::string md5_compressed;
  std::string md5;
  bool md5_matches;       // the data's digest equals the one recorded for the stored bytes
  Bytes detached_attrs;   // the attribute block when it lies outside the module information

  // The digest recorded for the bytes as stored (the loader's "-verify" rule).
  const std::string& stored_md5() const {
    return stored_compressed(size, size_uncompressed) ? md5_compressed : md5;
  }
};

struct Image_contents {
  uint64_t info_offset;   // file offset of the image info header
  uint32_t field_20, fill_mark;
  uint64_t field_28, image_base, own_end, module_area, extra_addr;
  uint64_t modinfo_offset, image_attrs_offset;
  uint64_t modinfo_file_offset;  // where the module info header lies in the file
  Attrs image_attrs;
  std::string image_attrs_damage;  // why the image attribute block cannot be read; "" if it can
  std::string loader_cmdline;
  std::vector<Image_module> modules;
  // The module information as the loader checks it: from the module info
  // header to the end of its strings and the attribute blocks with them.
  Bytes module_information;
};

// Throws Tool_error naming path if the image is not a packed boot image or
// any of its offsets leaves the file.
Image_contents read_image(Byte_view file, const std::string& path);

// Throws Tool_error when the file is the loader with its image info header
// not filled in: firmware starts it, and it stops at once. Any other file
// passes.
void refuse_bare_loader(Byte_view file, const std::string& path);

// The same without holding the image in memory: its structure is read from
// a mapping of the file, the search for the info header and the digests
// read the file in pieces (the digests of several modules at once). Without
// digests no module data are read and md5_matches stays false.
Image_contents read_image(const Input_file& file, bool digests = true);

// Whether the module's data, read out of the file in pieces, match its
// stored digest.
bool module_matches(const Input_file& file, const Image_module& m);

// The same, with the data written through put at offsets from 0 on a
// thread of its own while the next pieces are read and digested.
bool copy_module(const Input_file& file, const Image_module& m, const Put& put);

// "kernel", "root-pager", "root-task" or "other".
const char* kind_name(unsigned kind);
// The same in the words of messages: "kernel", "root pager", "root task",
// else "module".
const char* kind_words(unsigned kind);
// True for the kernel, the root pager and the root task.
inline bool is_program_kind(unsigned kind) { return kind >= Kind_kernel && kind <= Kind_root_task; }

}  // namespace kickstage
