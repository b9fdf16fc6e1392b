#include "image_reader.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "boot_image.h"
#include "image_error.h"
#include "image_layout.h"
#include "image_md5.h"
#include "image_parallel.h"
#include "image_pe.h"
#include "image_plan.h"
#include "image_memory.h"

namespace kickstage {
namespace {

// Image addresses (offsets from the image's first byte) to file offsets:
// through the section table, or one to one for a file without PE headers.
struct Address_map {
  bool pe = false;
  Pe_image image;

  uint64_t offset(uint64_t rva, const std::string& what) const {
    uint64_t off = rva;
    if (pe && !image.rva_to_offset(rva, &off))
      throw Tool_error(what + " lies outside the image's sections");
    return off;
  }
};

// base + rel as a file offset; Tool_error when the sum wraps around.
uint64_t add(uint64_t base, uint64_t rel, const std::string& what) {
  if (rel > UINT64_MAX - base)
    throw Tool_error(what + " lies beyond the end of the file");
  return base + rel;
}

std::string read_string(Byte_view file, uint64_t off, const std::string& what) {
  if (off >= file.size())
    throw Tool_error(what + " lies beyond the end of the file");
  const uint8_t* p = &file[off];
  const void* zero = memchr(p, 0, file.size() - off);
  if (!zero)
    throw Tool_error(what + " has no terminating zero byte");
  return std::string(reinterpret_cast<const char*>(p), static_cast<const uint8_t*>(zero) - p);
}

// The loader never compares the magic of its image info header: where no
// whole magic stands, the header is looked for as the simulator looks for it,
// in the loader's own part (a flat file: file offsets are image offsets).
// ~0 when that finds none either.
uint64_t damaged_info_mark(Byte_view file, const std::string& path) {
  uint64_t off;
  if (find_image_info_magic(file.data(), file.size(), &off) != Image_info_search::None)
    return ~0ull;
  uint64_t own_part = 0;
  try {
    own_part = own_end_from_relocations(file, path);
  } catch (const Tool_error&) {
  }
  if (own_part &&
      find_image_info_mark(file.data(), std::min<uint64_t>(own_part, file.size()), &off) == Image_info_search::Found)
    return off;
  return ~0ull;
}

}  // namespace

const char* kind_name(unsigned kind) {
  switch (kind) {
  case Kind_kernel: return "kernel";
  case Kind_root_pager: return "root-pager";
  case Kind_root_task: return "root-task";
  default: return "other";
  }
}

const char* kind_words(unsigned kind) {
  switch (kind) {
  case Kind_kernel: return "kernel";
  case Kind_root_pager: return "root pager";
  case Kind_root_task: return "root task";
  default: return "module";
  }
}

namespace {

[[noreturn]] void throw_bare_loader(const std::string& path) {
  throw Tool_error(path + ": image info header not filled in: a bare loader, not a boot image");
}

// The structure of the image whose info header lies at info_offset.
// With fd (the file that file maps), the image's layout in memory uses the
// file's pages.
Image_contents read_structure(Byte_view file, uint64_t info_offset, const std::string& path, bool digests,
                              int fd = -1) {
  Image_contents c;
  c.info_offset = info_offset;
  std::string hw = path + ": image info header";
  auto field = [&](size_t off, unsigned width) {
    return get_le(file, c.info_offset + off, width, hw.c_str());
  };
  c.field_20 = uint32_t(field(offsetof(Image_info_header, reserved_20), 4));
  c.fill_mark = uint32_t(field(offsetof(Image_info_header, fill_mark), 4));
  c.field_28 = field(offsetof(Image_info_header, reserved_28), 8);
  c.image_base = field(offsetof(Image_info_header, image_base), 8);
  c.own_end = field(offsetof(Image_info_header, own_end), 8);
  c.module_area = field(offsetof(Image_info_header, module_area), 8);
  c.extra_addr = field(offsetof(Image_info_header, extra_addr), 8);
  c.modinfo_offset = field(offsetof(Image_info_header, modinfo_offset), 8);
  c.image_attrs_offset = field(offsetof(Image_info_header, image_attrs_offset), 8);
  if (c.fill_mark == 0 || c.modinfo_offset == 0)
    throw_bare_loader(path);

  Address_map map;
  if (file.size() >= 2 && file[0] == 'M' && file[1] == 'Z') {
    map.image = parse_pe(file, path);
    map.pe = true;
  }

  // The loader never reads the image attribute block: damage there is told,
  // not a reason to refuse the image.
  if (c.image_attrs_offset) {
    std::string what = "image attribute block";
    try {
      c.image_attrs = decode_attr_block(file, map.offset(c.image_attrs_offset, what), what.c_str());
    } catch (const Tool_error& e) {
      c.image_attrs.clear();
      c.image_attrs_damage = e.what();
    }
  }

  // The image laid out as the firmware loads it, judged by the loader's own
  // check; entries whose attrs_offset finds no "ATTR" come out with 0.
  Mapped_image mem(file, path, fd);
  const uint64_t base = reinterpret_cast<uint64_t>(mem.data());
  uint64_t own_end = own_end_from_relocations(file, path);
  if (!own_end)
    own_end = c.own_end - c.image_base;  // no trace of the link: the header's word
  Image_area area;
  area.shown_shift = base;
  Image_damage damage;
  uint64_t info_end;
  if (own_end > mem.size() || !find_module_area(base, base + own_end, &area, &damage) ||
      !check_module_info(reinterpret_cast<Modinfo_header*>(base + c.modinfo_offset), area, &info_end, &damage))
    throw Tool_error(path + ": Boot image damaged: " +
                     (own_end > mem.size() ? "the loader's own part ends outside the image" : damage.text));
  const auto* checked = reinterpret_cast<const Modinfo_header*>(base + c.modinfo_offset);
  const auto* checked_entries = reinterpret_cast<const Modinfo_entry*>(at_offset(checked, checked->entries_offset));
  const uint64_t info_first = base + c.modinfo_offset;
  c.module_information.assign(reinterpret_cast<const uint8_t*>(info_first),
                              reinterpret_cast<const uint8_t*>(info_end));
  for (uint32_t i = 0; i < checked->count; ++i)
    if (checked_entries[i].size == 0) {
      const char* name = module_name(&checked_entries[i]);
      std::string text(size_t(snprintf(nullptr, 0, empty_module_format, uint16_t(i), name)) + 1, '\0');
      snprintf(text.data(), text.size(), empty_module_format, uint16_t(i), name);
      text.pop_back();
      throw Tool_error(path + ": " + text);
    }

  std::string mw = path + ": module info header";
  uint64_t hdr = map.offset(c.modinfo_offset, mw);
  c.modinfo_file_offset = hdr;
  uint32_t count = uint32_t(get_le(file, add(hdr, offsetof(Modinfo_header, count), mw), 4, mw.c_str()));
  uint64_t cmdline = get_le(file, add(hdr, offsetof(Modinfo_header, cmdline_offset), mw), 8, mw.c_str());
  uint64_t entries = get_le(file, add(hdr, offsetof(Modinfo_header, entries_offset), mw), 8, mw.c_str());
  c.loader_cmdline = read_string(file, add(hdr, cmdline, mw), path + ": loader command line");
  uint64_t first = add(hdr, entries, mw + " entries");
  if (first > file.size() || count > (file.size() - first) / sizeof(Modinfo_entry))
    throw Tool_error(path + ": module count " + std::to_string(count) + " does not fit the file");

  for (uint32_t i = 0; i < count; ++i) {
    uint64_t e = first + sizeof(Modinfo_entry) * i;
    uint64_t e_rva = c.modinfo_offset + entries + sizeof(Modinfo_entry) * i;
    std::string what = path + ": module " + std::to_string(i);
    auto get = [&](size_t off, unsigned width) { return get_le(file, e + off, width, what.c_str()); };
    auto string_at = [&](size_t field, const std::string& name) {
      return read_string(file, add(e, get(field, 8), name), name);
    };
    Image_module m;
    m.index = i;
    m.flags = get(offsetof(Modinfo_entry, flags), 8);
    m.kind = unsigned(m.flags & 7);
    m.size = uint32_t(get(offsetof(Modinfo_entry, size), 4));
    m.size_uncompressed = uint32_t(get(offsetof(Modinfo_entry, size_uncompressed), 4));
    m.name = string_at(offsetof(Modinfo_entry, name_offset), what + " name");
    m.cmdline = string_at(offsetof(Modinfo_entry, cmdline_offset), what + " command line");
    m.md5_compressed = string_at(offsetof(Modinfo_entry, md5_compressed_offset), what + " digest");
    m.md5 = string_at(offsetof(Modinfo_entry, md5_offset), what + " digest");
    // Attributes as the loader reads them, from the checked entry.
    const uint8_t* attrs = module_attrs(&checked_entries[i]);
    m.has_attrs = attrs != nullptr;
    uint64_t block_first, block_end;
    if (detached_attr_block(&checked_entries[i], info_first, info_end, &block_first, &block_end))
      m.detached_attrs.assign(reinterpret_cast<const uint8_t*>(block_first),
                              reinterpret_cast<const uint8_t*>(block_end));
    Attr_entry a;
    for (const uint8_t* p = attrs; p && attr_decode(p, &a, &p);)
      m.attrs.push_back({std::string(reinterpret_cast<const char*>(a.key), a.key_len),
                         std::string(reinterpret_cast<const char*>(a.value), a.value_len)});
    m.data_rva = e_rva + get(offsetof(Modinfo_entry, data_offset), 8);
    m.data_offset = map.offset(m.data_rva, what + " data");
    if (!inside(file.size(), m.data_offset, m.size))
      throw Tool_error(what + " data run past the end of the file");
    m.md5_matches = digests && md5_hex(&file[m.data_offset], m.size) == m.stored_md5();
    c.modules.push_back(std::move(m));
  }
  return c;
}

// Sets md5_matches of every module from its data read out of the file in
// pieces, modules on as many threads as the process may use, largest first;
// the first failure stops it.
void check_digests(const Input_file& file, Image_contents& contents) {
  std::vector<Image_module*> order;
  for (Image_module& m : contents.modules)
    order.push_back(&m);
  std::sort(order.begin(), order.end(), [](const Image_module* a, const Image_module* b) { return a->size > b->size; });
  run_on_threads(order.size(), usable_cpus(), [&](size_t k, const std::atomic<bool>&) {
    order[k]->md5_matches = module_matches(file, *order[k]);
  });
}

}  // namespace

bool module_matches(const Input_file& file, const Image_module& m) {
  constexpr size_t Piece = 1 << 20;
  std::vector<uint8_t> buffer(std::min<uint64_t>(Piece, m.size));
  Md5 md5;
  for (uint64_t done = 0; done < m.size;) {
    size_t n = size_t(std::min<uint64_t>(Piece, m.size - done));
    file.read_at(m.data_offset + done, buffer.data(), n);
    md5.update(buffer.data(), n);
    done += n;
  }
  return md5.hex() == m.stored_md5();
}

bool copy_module(const Input_file& file, const Image_module& m, const Put& put) {
  Md5 md5;
  copy_through(file, m.data_offset, m.size, 0, put, [&](const uint8_t* data, size_t n) { md5.update(data, n); });
  return md5.hex() == m.stored_md5();
}

// Where the image info header lies: at its whole magic (found), else behind
// a damaged one (damaged_info_mark), else the finder's refusal.
template <class Find> uint64_t info_header_at(Byte_view file, const std::string& path, Find found) {
  try {
    return found();
  } catch (const Tool_error&) {
    uint64_t off = damaged_info_mark(file, path);
    if (off == ~0ull)
      throw;
    return off;
  }
}

void refuse_bare_loader(Byte_view file, const std::string& path) {
  uint64_t info;
  try {
    info = find_image_info(file, path);
  } catch (const Tool_error&) {
    return;  // no loader of ours
  }
  auto field = [&](size_t off, unsigned width) { return get_le(file, info + off, width, path.c_str()); };
  if (field(offsetof(Image_info_header, fill_mark), 4) == 0 || field(offsetof(Image_info_header, modinfo_offset), 8) == 0)
    throw_bare_loader(path);
}

Image_contents read_image(Byte_view file, const std::string& path) {
  return read_structure(file, info_header_at(file, path, [&] { return find_image_info(file, path); }), path, true);
}

Image_contents read_image(const Input_file& file, bool digests) {
  Byte_view view(file.mapped(), file.size());
  Image_contents c = read_structure(view, info_header_at(view, file.path(), [&] { return find_image_info(file); }),
                                    file.path(), false, file.fd());
  if (digests)
    check_digests(file, c);
  return c;
}

}  // namespace kickstage
