/*
 * Turns the parsed contents of a packed boot image back into the input that packs it. The loader's
 * bytes are copied out, cut back and cleared of the image info header's values; then each module
 * is taken over in its stored order. The contents must have been read with digests, since a module
 * whose md5_matches is false stops the work with a Tool_error.
 */
#include "image_repack.h"

#include <algorithm>
#include <cstddef>

#include "boot_image.h"
#include "image_error.h"
#include "image_pe.h"

namespace kickstage {

namespace {

// Bytes of the file that hold the loader: up to the module area, where the
// last section's data reach it (shrink_last_section cuts there); else all.
uint64_t loader_part(Byte_view file, const Pe_image& pe, uint64_t area_rva) {
  const Pe_section& last = pe.last_section();
  if (area_rva < last.virtual_address)
    return file.size();
  // The module area's address is turned into a file offset through the last section: with that
  // section at address 0x5000 and file offset 0x4000, an area at 0x9000 starts at 0x8000 in the
  // file.
  uint64_t end = uint64_t(last.raw_pointer) + (area_rva - last.virtual_address);
  // The headers are kept whole even if the area would start within them.
  return std::max<uint64_t>(std::min<uint64_t>(end, file.size()), pe.size_of_headers);
}

}  // namespace

Pack_input pack_input_from_image(Byte_view file, const Image_contents& c, const std::string& path,
                                 std::shared_ptr<const Input_file> source) {
  Pack_input in;
  in.loader_path = path;
  Pe_image pe = parse_pe(file, path);
  uint64_t loader_bytes = source ? std::min<uint64_t>(loader_part(file, pe, c.module_area), file.size()) : file.size();
  in.loader.assign(file.begin(), file.begin() + loader_bytes);
  shrink_last_section(in.loader, pe, c.module_area);
  // The info header is addressed by its offset in the image, which still holds in the copied
  // loader because the copy starts at byte 0.
  for (size_t field : {offsetof(Image_info_header, reserved_20), offsetof(Image_info_header, fill_mark)})
    put_le(in.loader, c.info_offset + field, 4, 0);
  for (size_t field : {offsetof(Image_info_header, reserved_28), offsetof(Image_info_header, image_base),
                       offsetof(Image_info_header, own_end), offsetof(Image_info_header, module_area),
                       offsetof(Image_info_header, extra_addr), offsetof(Image_info_header, modinfo_offset),
                       offsetof(Image_info_header, image_attrs_offset)})
    put_le(in.loader, c.info_offset + field, 8, 0);
  in.own_end = c.own_end;
  in.loader_cmdline = c.loader_cmdline;
  in.image_attrs = c.image_attrs;
  for (const Image_module& m : c.modules) {
    if (!m.md5_matches)
      throw Tool_error(path + ": module " + std::to_string(m.index) + " '" + m.name +
                       "' does not match its stored digest; nothing written");
    Pack_module p;
    p.kind = m.kind;
    p.path = path + ": module " + std::to_string(m.index) + " '" + m.name + "'";
    p.name = m.name;
    // The packed command line is the name, a space and the arguments: "kernel -v" with the name
    // "kernel" gives "-v". A longer word such as "kernel2" fails the test for the space and is
    // refused below.
    if (m.cmdline.compare(0, m.name.size(), m.name) == 0 && m.cmdline.size() > m.name.size() &&
        m.cmdline[m.name.size()] == ' ')
      p.args = m.cmdline.substr(m.name.size() + 1);
    else if (m.cmdline != m.name)
      throw Tool_error(path + ": module " + std::to_string(m.index) + " '" + m.name +
                       "': its command line does not start with its name; cannot pack it again");
    p.attrs = m.attrs;
    // Sharing source keeps the file object alive for as long as any packed module refers to it.
    if (source) {
      p.file = source;
      p.file_offset = m.data_offset;
      p.file_size = m.size;
    } else {
      p.data.assign(file.begin() + m.data_offset, file.begin() + m.data_offset + m.size);
    }
    in.modules.push_back(std::move(p));
  }
  return in;
}

}  // namespace kickstage
