#pragma once
// Planning a boot image: the loader file with its image info header filled
// in and the module area (image attributes, module info header, entries,
// strings, module attributes, module data) appended inside its last section.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image_attrs.h"
#include "image_file.h"

namespace kickstage {

constexpr const char* Default_loader_cmdline = "kickstage -modaddr 0x01100000";
// The module info block the loader builds holds at most 128 records.
constexpr unsigned Max_image_modules = 128;

struct Pack_module {
  unsigned kind = 0;  // 1 kernel, 2 root pager, 3 root task, 0 other
  std::string path;   // where the data came from, for messages
  std::string name;   // first word of the command line
  std::string args;   // the rest of the command line (may be empty)
  Attrs attrs;        // no block at all when empty
  Bytes data;         // the contents, unless they are read from file while packing
  std::shared_ptr<const Input_file> file;
  uint64_t file_offset = 0, file_size = 0;  // where in file the contents lie

  uint64_t size() const { return file ? file_size : data.size(); }
  std::string cmdline() const { return args.empty() ? name : name + " " + args; }
};

// A module whose data are read from path only while the image is written;
// the name defaults to the file's base name. Throws Tool_error when the file
// cannot be opened or is empty.
Pack_module open_module(unsigned kind, const std::string& path);

struct Pack_input {
  Bytes loader;
  std::string loader_path;
  std::string loader_cmdline = Default_loader_cmdline;
  std::vector<Pack_module> modules;  // entries: kernels, root pagers, root tasks, then the rest
  Attrs image_attrs;
  std::optional<uint64_t> own_end;   // overrides the rule of own_end_from_sections
};

struct Packed_image {
  Bytes file;
  uint64_t info_offset;     // file offset of the image info header
  uint64_t own_end;
  uint64_t module_area;
  uint64_t modinfo_offset;
  std::vector<uint64_t> data_offsets;  // per entry, from the image's first byte
};

// File offset of the loader's image info header; throws Tool_error naming
// path if there is none or more than one.
uint64_t find_image_info(Byte_view file, const std::string& path);
// The same for a file read in pieces.
uint64_t find_image_info(const Input_file& file);

// The address where the loader's initialised data end and its relocation
// records begin (rules in the README): DT_RELA of the dynamic section kept
// in the file, else the first relocation section of the section table, else
// the end of the last section's initialised data.
uint64_t own_end_from_sections(Byte_view file, const std::string& path);
// The same by the first two rules only, which still hold in a packed image
// (pack grows the last section over the module area); 0 if neither applies.
uint64_t own_end_from_relocations(Byte_view file, const std::string& path);

// Entry order: kernels, root pagers, root tasks, then the rest, each group in
// the order given.
std::vector<Pack_module> in_entry_order(std::vector<Pack_module> modules);

// Everything of an image but the module data: checked input and the layout.
// It refers to the input's modules, which must outlive it.
struct Image_plan {
  Packed_image image;  // file: the bytes in front of the first module's data
  uint64_t file_size = 0;
  std::vector<const Pack_module*> modules;  // in entry order
  std::vector<uint64_t> data_at, md5_at;    // file offsets of each one's data and digest text
  uint64_t checksum_at = 0;                 // of the PE checksum; 0 when it stays zero
};

// Throws Tool_error naming the offending file or setting.
Image_plan plan_image(const Pack_input& input);

}  // namespace kickstage
