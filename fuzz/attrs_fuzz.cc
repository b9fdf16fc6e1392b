// Module attribute blocks and the "nodes" value. The first input byte picks
// the form: even, the rest is a whole attribute block behind "ATTR"; odd,
// the rest is the value of a "nodes" attribute in a block the image tool
// would write. The second byte is a node to ask about besides a fixed few.
//
// The loader trusts the block to lie inside its image (the image tool wrote
// it); a raw block whose entries run past the input is not a loader input
// and is skipped here, after the harness's own bounded walk.
//
// The image tool is held to the same reading: its decoder must find the
// same entries as the loader's, and a "nodes" value its check accepts must
// not be refused by the loader.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "boot_image.h"
#include "boot_modules.h"
#include "harness.h"
#include "image_attrs.h"
#include "image_error.h"

namespace {

uint64_t load_le(const uint8_t* p, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = width; i-- > 0;)
    v = (v << 8) | p[i];
  return v;
}

// True if every entry and the end byte lie inside [p, end); counts entries.
bool block_inside(const uint8_t* p, const uint8_t* end, unsigned* entries) {
  *entries = 0;
  for (;;) {
    if (p >= end)
      return false;
    uint8_t h = *p;
    if (!(h & 0x80))
      return true;
    uint64_t kw = 1u << (h & 3), vw = 1u << ((h >> 2) & 3);
    uint64_t room = uint64_t(end - p);
    if (1 + kw + vw > room)
      return false;
    uint64_t k = load_le(p + 1, unsigned(kw)), v = load_le(p + 1 + kw, unsigned(vw));
    room -= 1 + kw + vw;
    if (k > room || v > room - k)
      return false;
    p += 1 + kw + vw + k + v;
    ++*entries;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2)
    return 0;
  bool nodes_value = data[0] & 1;
  unsigned asked = data[1];
  const uint8_t* rest = data + 2;
  size_t rest_size = size - 2;

  // The entry, then its block: offsets count from the entry.
  std::vector<uint8_t> image(sizeof(Modinfo_entry));
  const uint8_t magic[4] = {'A', 'T', 'T', 'R'};
  image.insert(image.end(), magic, magic + 4);
  if (nodes_value) {
    if (rest_size > 255)
      return 0;
    const uint8_t head[] = {0x80, 5, uint8_t(rest_size), 'n', 'o', 'd', 'e', 's'};
    image.insert(image.end(), head, head + sizeof head);
    image.insert(image.end(), rest, rest + rest_size);
    image.push_back(0);
  } else {
    image.insert(image.end(), rest, rest + rest_size);
  }
  uint8_t* block = image.data() + sizeof(Modinfo_entry) + 4;
  unsigned entries;
  if (!block_inside(block, image.data() + image.size(), &entries))
    return 0;

  Modinfo_entry* e = reinterpret_cast<Modinfo_entry*>(image.data());
  memset(e, 0, sizeof *e);
  e->attrs_offset = sizeof(Modinfo_entry);

  fuzz::reset_loader_globals();
  fuzz::run([&] {
    const uint8_t* attrs = module_attrs(e);
    if (attrs != block)
      fuzz::fault("attribute block not found behind its magic");
    // The decoder walks exactly as many entries as the bounded walk.
    Attr_entry a;
    const uint8_t* next;
    unsigned decoded = 0;
    for (const uint8_t* p = attrs; attr_decode(p, &a, &next); p = next)
      ++decoded;
    if (decoded != entries)
      fuzz::fault("attribute decoder and bounded walk disagree");
    Attr_entry found;
    attr_find(attrs, "reloc", 5, &found);
    for (unsigned node : {0u, 1u, 2u, 3u, asked, 0xFFFFFFFFu})
      module_serves_node(e, node);
  });

  if (nodes_value && kickstage::check_nodes_value(std::string(rest, rest + rest_size)).empty() &&
      fuzz::console_has("Invalid 'nodes' range"))
    fuzz::fault("the image tool accepts a \"nodes\" value that the loader refuses");

  kickstage::Attrs tool;
  try {
    tool = kickstage::decode_attr_block(image, sizeof(Modinfo_entry), "fuzz attributes");
  } catch (const kickstage::Tool_error&) {
    fuzz::fault("the image tool refuses a block that lies inside the file");
  }
  Attr_entry a;
  const uint8_t* next;
  size_t i = 0;
  for (const uint8_t* p = block; attr_decode(p, &a, &next); p = next, ++i) {
    std::string key(reinterpret_cast<const char*>(a.key), a.key_len);
    std::string value(reinterpret_cast<const char*>(a.value), a.value_len);
    if (i >= tool.size() || tool[i].key != key || tool[i].value != value)
      fuzz::fault("the image tool decodes the block differently from the loader");
  }
  if (i != tool.size())
    fuzz::fault("the image tool finds more entries than the loader");
  return 0;
}
