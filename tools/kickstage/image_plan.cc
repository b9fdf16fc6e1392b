/*
 * Checks a bare loader and its modules and lays out the boot image made from them, without reading
 * the data of modules opened from a file. The plan finds the info header, settles where the
 * loader's own data end and gives each string, attribute block and module an offset in the module
 * area. Offsets are handed out first because the last section can grow only once the total size is
 * known; the headers are then written into a copy of the loader. Digest texts and module data are
 * left as recorded file positions. The finders for the info header and the own end also serve the
 * reader of packed images.
 */
#include "image_plan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numeric>

#include "boot_image.h"
#include "image_error.h"
#include "image_md5.h"
#include "image_pe.h"
#include "image_reader.h"
#include "image_text.h"

namespace kickstage {
namespace {

constexpr uint64_t Page = 4096;

// Division instead of a bit mask lets a be any step, not just a power of two: 4097 by 4096 gives
// 8192, while 4096 stays. A step of 0 leaves v alone instead of dividing by zero.
uint64_t align_up(uint64_t v, uint64_t a) { return a ? (v + a - 1) / a * a : v; }

// Writes s.size() + 1 bytes without a bounds check, so whoever lays out the area must count the
// closing zero.
void put_string(uint8_t* area, uint64_t at, const std::string& s) {
  std::copy(s.begin(), s.end(), area + at);
  area[at + s.size()] = 0;
}

// The prefix test also takes names such as .rela.dyn.
bool is_relocation_section(const std::string& name) {
  return name.rfind(".rela", 0) == 0 || name == ".reloc" || name == ".dynamic";
}

// Indices of modules in entry order: kernels, root pagers, root tasks, the
// rest, each group in the order given.
std::vector<size_t> entry_order(const std::vector<Pack_module>& modules) {
  // Kinds that are not program kinds rank 4, behind kernel (1), root pager (2) and root task (3),
  // although their own number may be 0.
  auto rank = [&](size_t i) { return is_program_kind(modules[i].kind) ? modules[i].kind : 4u; };
  std::vector<size_t> order(modules.size());
  std::iota(order.begin(), order.end(), size_t(0));
  // The sort must be stable, or modules of equal rank would lose the order in which they were
  // given.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rank(a) < rank(b); });
  return order;
}

}  // namespace

namespace {

uint64_t image_info_or_throw(Image_info_search result, uint64_t off, const std::string& path) {
  switch (result) {
  case Image_info_search::Found: return off;
  case Image_info_search::None:
    throw Tool_error(path + ": no image info header (magic \"" + std::string(image_info_magic) +
                     "\"): not a kickstage loader");
  case Image_info_search::Several: throw Tool_error(path + ": more than one image info header magic");
  case Image_info_search::Cut_off:
    break;
  }
  throw Tool_error(path + ": image info header cut off at the end of the file");
}

}  // namespace

uint64_t find_image_info(Byte_view file, const std::string& path) {
  uint64_t off = 0;
  Image_info_search result = find_image_info_magic(file.data(), file.size(), &off);
  return image_info_or_throw(result, off, path);
}

namespace {

// Where the module area of a filled-in header at offset found begins in the
// file; the file's size for a header not filled in.
uint64_t module_area_offset(const Input_file& file, uint64_t found) {
  Bytes header(sizeof(Image_info_header));
  // The caller has checked that a whole header fits between found and the end of the file.
  file.read_at(found, header.data(), header.size());
  uint64_t area = get_le(header, offsetof(Image_info_header, module_area), 8, "image info header");
  // Returning the file's size means that nothing is excluded from the search.
  if (!get_le(header, offsetof(Image_info_header, fill_mark), 4, "image info header") || !area)
    return file.size();
  Bytes head(std::min<uint64_t>(file.size(), 4096));
  file.read_at(0, head.data(), head.size());
  // Without PE headers, image addresses are file offsets, so the area's address serves directly,
  // capped at the file's size.
  if (head.size() < 2 || head[0] != 'M' || head[1] != 'Z')
    return std::min(area, file.size());
  uint64_t offset;
  Pe_image pe = parse_pe(head, file.path());
  return pe.rva_to_offset(area, &offset) ? offset : file.size();
}

}  // namespace

uint64_t find_image_info(const Input_file& file) {
  // In pieces that overlap by the magic's length less one, each occurrence
  // counted in the piece it starts in. The header is the loader's: once it
  // is found, only the rest of the loader in front of the module area is
  // searched, the modules' data are not read.
  constexpr size_t Piece = 256 << 10;
  const size_t n = sizeof image_info_magic;
  // The extra n - 1 bytes let a magic that starts on the last byte of a piece be seen whole.
  std::vector<uint8_t> buffer(Piece + n - 1);
  uint64_t found = ~0ull, limit = file.size();
  for (uint64_t pos = 0; pos < limit; pos += Piece) {
    size_t len = size_t(std::min<uint64_t>(buffer.size(), file.size() - pos));
    file.read_at(pos, buffer.data(), len);
    for (const uint8_t* p = buffer.data(); size_t(buffer.data() + len - p) >= n;) {
      auto* hit = static_cast<const uint8_t*>(memmem(p, buffer.data() + len - p, image_info_magic, n));
      // A hit at or past Piece lies in the overlap and is found again as the start of the next
      // piece; counting it here would report one header as two. A hit at or past limit belongs to
      // the modules' data.
      if (!hit || uint64_t(hit - buffer.data()) >= Piece || pos + uint64_t(hit - buffer.data()) >= limit)
        break;
      if (found != ~0ull)
        return image_info_or_throw(Image_info_search::Several, 0, file.path());
      found = pos + uint64_t(hit - buffer.data());
      // A header that is cut off cannot be read for its module area, so the limit then stays at
      // the end of the file. Otherwise the limit drops even for the buffer in hand, but never
      // below found + 1.
      if (file.size() - found >= sizeof(Image_info_header))
        limit = std::max(found + 1, module_area_offset(file, found));
      // Going on by one byte, not by n, also finds an occurrence that overlaps this one.
      p = hit + 1;
    }
  }
  if (found == ~0ull)
    return image_info_or_throw(Image_info_search::None, 0, file.path());
  // Tested after the whole search, so a second magic is reported before a cut-off header.
  if (file.size() - found < sizeof(Image_info_header))
    return image_info_or_throw(Image_info_search::Cut_off, 0, file.path());
  return found;
}

namespace {

// The loader's dynamic section (kept in the file for its self-relocation)
// names where its relocation records begin: DT_RELA, with DT_RELASZ and
// DT_RELAENT 24 beside it in one table ended by DT_NULL. 0 if there is none.
uint64_t own_end_from_dynamic(Byte_view file, const Pe_image& pe) {
  constexpr uint64_t Dt_null = 0, Dt_rela = 7, Dt_relasz = 8, Dt_relaent = 9;
  auto word = [&](uint64_t off) { return get_le(file, off, 8, "dynamic section"); };
  uint64_t end_rva = loader_end_rva(file, pe);
  // The table's place is not known, so every 8-byte step of the file is tried. A word of 7 may be
  // ordinary data, which is why a candidate must pass all the checks below before it is believed.
  for (uint64_t off = 0; off + 16 <= file.size(); off += 8) {
    if (word(off) != Dt_rela)
      continue;
    // These start values fail the checks below, so a table lacking either entry is passed over.
    uint64_t rela = word(off + 8), relasz = ~0ull, relaent = 0;
    // Reading starts at the DT_RELA entry itself, so the other two tags count only when they
    // follow it, within 64 entries of 16 bytes.
    for (uint64_t e = off; e + 16 <= file.size() && e < off + 64 * 16; e += 16) {
      uint64_t tag = word(e), value = word(e + 8);
      if (tag == Dt_null)
        break;
      if (tag == Dt_relasz)
        relasz = value;
      else if (tag == Dt_relaent)
        relaent = value;
    }
    // The records must lie inside the loader. Testing rela against end_rva first keeps the
    // subtraction from wrapping. A size of 48 is two records and passes; 40 is no multiple of 24
    // and does not.
    if (relaent != 24 || relasz == ~0ull || relasz % 24 || rela == 0 || rela > end_rva ||
        relasz > end_rva - rela)
      continue;
    uint64_t rela_off;
    // The word 8 bytes into a record holds its symbol and type; zero there means no real
    // relocation, so the match is taken for chance. An empty table has no record to test and is
    // accepted as it is.
    if (relasz && (!pe.rva_to_offset(rela, &rela_off) || rela_off + 24 > file.size() ||
                   word(rela_off + 8) == 0))
      continue;
    return rela;
  }
  return 0;
}

}  // namespace

uint64_t own_end_from_relocations(Byte_view file, const std::string& path) {
  Pe_image pe = parse_pe(file, path);
  if (uint64_t rela = own_end_from_dynamic(file, pe))
    return rela;
  // Takes the lowest address instead of the first in table order; UINT64_MAX stands for no match.
  uint64_t rela = UINT64_MAX;
  for (const Pe_section& s : pe.sections)
    if (is_relocation_section(s.name) && s.virtual_size && s.virtual_address)
      rela = std::min<uint64_t>(rela, s.virtual_address);
  return rela == UINT64_MAX ? 0 : rela;
}

uint64_t own_end_from_sections(Byte_view file, const std::string& path) {
  if (uint64_t rela = own_end_from_relocations(file, path))
    return rela;
  Pe_image pe = parse_pe(file, path);
  const Pe_section& last = pe.last_section();
  // Bytes beyond the raw size are not in the file, and bytes beyond the virtual size are padding,
  // so the smaller one ends the initialised data. A section at 0x5000 with virtual size 0x1800 and
  // raw size 0x1200 gives 0x6200.
  return uint64_t(last.virtual_address) + std::min(last.virtual_size, last.raw_size);
}

std::vector<Pack_module> in_entry_order(std::vector<Pack_module> modules) {
  std::vector<Pack_module> out;
  // Each index comes up once, so no module is moved from twice.
  for (size_t i : entry_order(modules))
    out.push_back(std::move(modules[i]));
  return out;
}

Pack_module open_module(unsigned kind, const std::string& path) {
  Pack_module m;
  m.kind = kind;
  m.path = path;
  m.name = std::filesystem::path(path).filename().string();
  // Shared ownership keeps the file open for as long as any copy of the module exists.
  m.file = std::make_shared<const Input_file>(path);
  m.file_size = m.file->size();
  if (m.file->size() == 0)
    throw Tool_error(path + ": module is empty; modules must not have zero size");
  return m;
}

Image_plan plan_image(const Pack_input& input) {
  const std::string& lpath = input.loader_path;
  Image_plan plan;
  Packed_image& out = plan.image;
  out.info_offset = find_image_info(input.loader, lpath);
  // Packing an image a second time is refused here, before anything is laid out.
  if (get_le(input.loader, out.info_offset + offsetof(Image_info_header, fill_mark), 4, "header"))
    throw Tool_error(lpath + ": image info header already filled in: this is a boot image, "
                             "not the bare loader");
  Pe_image pe = parse_pe(input.loader, lpath);
  check_pe_inside_file(input.loader, pe, lpath);
  uint64_t info_rva;
  // The address itself is not used further; the call proves that a section covers the header.
  if (!pe.offset_to_rva(out.info_offset, &info_rva))
    throw Tool_error(lpath + ": image info header lies outside every section");

  if (input.modules.empty())
    throw Tool_error("no modules given");
  if (input.modules.size() > Max_image_modules)
    throw Tool_error("too many modules: " + std::to_string(input.modules.size()) +
                     " given, the loader takes at most " + std::to_string(Max_image_modules) +
                     " (its module info block holds 128 records, internal modules included)");
  // Pointers into input.modules, not copies.
  for (size_t i : entry_order(input.modules))
    plan.modules.push_back(&input.modules[i]);
  const std::vector<const Pack_module*>& mods = plan.modules;
  for (const Pack_module* m : mods) {
    if (m->size() == 0)
      throw Tool_error(m->path + ": module is empty; modules must not have zero size");
    // Entries store sizes in 32 bits, so a larger module would be cut short in its entry.
    if (m->size() > 0xFFFFFFFFull)
      throw Tool_error(m->path + ": module larger than 4 GiB - 1");
    // The command line is name, space, args; a space inside the name would move the end of its
    // first word, and a zero byte would end the string early.
    if (m->name.empty() || m->name.find(' ') != std::string::npos ||
        m->name.find('\0') != std::string::npos)
      throw Tool_error(m->path + ": module name '" + m->name + "' must be one non-empty word");
    if (m->args.find('\0') != std::string::npos)
      throw Tool_error(m->path + ": module command line contains a zero byte");
  }
  if (input.loader_cmdline.find('\0') != std::string::npos)
    throw Tool_error("loader command line contains a zero byte");

  out.own_end = input.own_end ? *input.own_end : own_end_from_sections(input.loader, lpath);
  if (out.own_end == 0)
    throw Tool_error(lpath + ": cannot tell where the loader's data end (own_end 0)");
  out.module_area = align_up(loader_end_rva(input.loader, pe), Page);
  // The loader's own data must end before the modules begin.
  if (out.own_end > out.module_area)
    throw Tool_error("own_end " + hex(out.own_end) + " lies beyond the start of the module area (" +
                     hex(out.module_area) + ")");

  // Module area, offsets relative to its start.
  Bytes image_attrs = encode_attr_block(input.image_attrs, true);
  // All positions from here on count from the start of the module area, where the image attributes
  // come first.
  uint64_t hdr = align_up(image_attrs.size(), 8);
  uint64_t n = mods.size();
  uint64_t strings = hdr + sizeof(Modinfo_header) + sizeof(Modinfo_entry) * n;

  struct Placed {
    uint64_t name, cmdline, md5c, md5, attrs, data;
    Bytes attr_block;
  };
  std::vector<Placed> placed(n);
  uint64_t pos = strings + input.loader_cmdline.size() + 1;
  const std::string empty_md5 = md5_hex(nullptr, 0);
  for (uint64_t i = 0; i < n; ++i) {
    // Every string takes its length plus one for the closing zero, matching what put_string writes
    // later.
    placed[i].name = pos;
    pos += mods[i]->name.size() + 1;
    placed[i].cmdline = pos;
    pos += mods[i]->cmdline().size() + 1;
    placed[i].md5c = pos;
    pos += empty_md5.size() + 1;
    placed[i].md5 = pos;
    pos += empty_md5.size() + 1;  // every digest text is as long
  }
  // Attribute blocks behind the strings: the loader reserves up to their end.
  for (uint64_t i = 0; i < n; ++i)
    if (!mods[i]->attrs.empty()) {
      placed[i].attr_block = encode_attr_block(mods[i]->attrs, false);
      placed[i].attrs = pos;
      pos += placed[i].attr_block.size();
    }
  for (uint64_t i = 0; i < n; ++i) {
    // Each module's data start on a page of their own: with pos at 0x1234 the first goes to
    // 0x2000, and if it is 0x1801 bytes long the next goes to 0x4000.
    pos = align_up(pos, Page);
    placed[i].data = pos;
    pos += mods[i]->size();
  }
  Bytes& head = out.file;
  head = input.loader;
  uint64_t base = grow_last_section(head, pe, out.module_area, align_up(pos, Page), &plan.file_size);
  // Ends the buffer where the first module's data begin and zeroes the gaps. There is a first
  // module because an empty list was refused above.
  head.resize(base + placed[0].data, 0);
  // Taken after the resize, which may move the bytes; head must not grow again while area is in
  // use.
  uint8_t* area = head.data() + base;

  std::copy(image_attrs.begin(), image_attrs.end(), area);
  Modinfo_header h = {};
  memcpy(h.magic, modinfo_hdr_magic, sizeof h.magic);
  h.count = uint32_t(n);
  // Both offsets in this header count from the header itself, not from the start of the area.
  h.cmdline_offset = strings - hdr;
  h.entries_offset = sizeof(Modinfo_header);
  memcpy(&area[hdr], &h, sizeof h);
  put_string(area, strings, input.loader_cmdline);
  for (uint64_t i = 0; i < n; ++i) {
    // An entry's offsets count from the entry's own first byte, so each is a position less at.
    // Data at 0x3000 for an entry at 0x40 give 0x2FC0, the same in the file as in memory.
    uint64_t at = hdr + sizeof(Modinfo_header) + sizeof(Modinfo_entry) * i;
    const Placed& p = placed[i];
    Modinfo_entry e = {};
    memcpy(e.magic, modinfo_mod_magic, sizeof e.magic);
    e.flags = mods[i]->kind & 7;
    e.data_offset = int64_t(p.data - at);
    // Both sizes are equal because modules are stored as they are; the 4 GiB check above makes the
    // cast exact.
    e.size = e.size_uncompressed = uint32_t(mods[i]->size());
    e.name_offset = p.name - at;
    e.cmdline_offset = p.cmdline - at;
    e.md5_compressed_offset = p.md5c - at;
    e.md5_offset = p.md5 - at;
    // 0 marks an entry without attributes; a real block always lies behind its entry, so its
    // offset cannot be 0.
    e.attrs_offset = p.attr_block.empty() ? 0 : p.attrs - at;
    memcpy(&area[at], &e, sizeof e);
    put_string(area, p.name, mods[i]->name);
    put_string(area, p.cmdline, mods[i]->cmdline());
    // This field gets the digest of empty input, while the bytes at p.md5 stay zero until the data
    // have been read.
    put_string(area, p.md5c, empty_md5);
    std::copy(p.attr_block.begin(), p.attr_block.end(), area + p.attrs);
    plan.md5_at.push_back(base + p.md5);  // its text follows the data's single reading
    plan.data_at.push_back(base + p.data);
    // An address in the image, unlike data_at, which holds file offsets.
    out.data_offsets.push_back(out.module_area + p.data);
  }
  out.modinfo_offset = out.module_area + hdr;

  uint64_t info = out.info_offset;
  put_le(head, info + offsetof(Image_info_header, reserved_20), 4, 0);
  put_le(head, info + offsetof(Image_info_header, fill_mark), 4, image_info_filled);
  put_le(head, info + offsetof(Image_info_header, reserved_28), 8, 3);
  put_le(head, info + offsetof(Image_info_header, image_base), 8, 0);
  put_le(head, info + offsetof(Image_info_header, own_end), 8, out.own_end);
  put_le(head, info + offsetof(Image_info_header, module_area), 8, out.module_area);
  put_le(head, info + offsetof(Image_info_header, extra_addr), 8, 0);
  put_le(head, info + offsetof(Image_info_header, modinfo_offset), 8, out.modinfo_offset);
  put_le(head, info + offsetof(Image_info_header, image_attrs_offset), 8, out.module_area);
  // Parsed again from head because the section has grown since pe was read. The checksum stands 64
  // bytes into the optional header.
  uint64_t checksum_at = parse_pe(head, lpath).opt_offset + 64;
  // A loader that carries no checksum gets none, and checksum_at stays 0.
  if (get_le(head, checksum_at, 4, "PE optional header"))
    plan.checksum_at = checksum_at;
  return plan;
}

}  // namespace kickstage
