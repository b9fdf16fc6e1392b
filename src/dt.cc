#include "dt.h"

#include "byte_order.h"

#include <libfdt.h>
#include <stdio.h>
#include <string.h>

namespace {

// No tree, no node: what lookups answer without an attached blob.
constexpr int No_node = -FDT_ERR_NOTFOUND;

// libfdt steps over a property by its length field as it stands: a negative
// length sends its walks backwards or round in circles. So every property
// length must be positive or zero and every tag lie behind the one before
// it, up to the end tag.
int check_structure(const void* fdt) {
  for (int offset = 0;;) {
    int next;
    uint32_t tag = fdt_next_tag(fdt, offset, &next);
    if (next < 0)
      return next;
    if (tag == FDT_END)
      return 0;
    if (next <= offset)
      return -FDT_ERR_BADSTRUCTURE;
    if (tag == FDT_PROP) {
      // The block need not be aligned: the length is read byte by byte.
      auto* prop = static_cast<const uint8_t*>(
          fdt_offset_ptr(fdt, offset, sizeof(struct fdt_property)));
      if (!prop || int32_t(fdt32_ld(reinterpret_cast<const fdt32_t*>(
                       prop + offsetof(struct fdt_property, len)))) < 0)
        return -FDT_ERR_BADSTRUCTURE;
    }
    offset = next;
  }
}

// A "#address-cells" or "#size-cells" count as libfdt's fdt_address_cells
// and fdt_size_cells give it: the default when absent, libfdt's error when
// the lookup fails otherwise, -FDT_ERR_BADNCELLS for a property of another
// length than one cell or a count above FDT_MAX_NCELLS. Those two live in
// one object with fdt_appendprop_addrrange, which would link libfdt's
// whole writing side (4.5 KiB) into the loader.
int cell_count(const void* fdt, int offset, const char* name, int absent) {
  int len;
  const void* p = fdt_getprop(fdt, offset, name, &len);
  if (!p)
    return len == -FDT_ERR_NOTFOUND ? absent : len;
  if (len != 4)
    return -FDT_ERR_BADNCELLS;
  uint32_t count = fdt32_ld(static_cast<const fdt32_t*>(p));
  return count > FDT_MAX_NCELLS ? -FDT_ERR_BADNCELLS : int(count);
}

}  // namespace

void Dt::attach(const void* blob) {
  if (!blob)
    return;
  _fdt = blob;
  int err = fdt_check_header(_fdt);
  if (err >= 0)
    err = check_structure(_fdt);
  if (err < 0) {
    _fdt = nullptr;
    _size = 0;
    print("FDT sanity check failed: %s (%d)\n", fdt_strerror(err), err);
    return;
  }
  _size = fdt_totalsize(_fdt);
}

void Dt::require_tree() const {
  if (!_fdt)
    panic("This platform needs a device tree, please provide one.");
}

Node_ref Dt::node_at_path(const char* path) const {
  return Node_ref(_fdt, _fdt ? fdt_path_offset(_fdt, path) : No_node);
}

Node_ref Dt::node_by_handle(uint32_t phandle) const {
  return Node_ref(_fdt, _fdt ? fdt_node_offset_by_phandle(_fdt, phandle) : No_node);
}

Node_ref Dt::first_compatible_node(const char* compatible) const {
  return Node_ref(_fdt, _fdt ? fdt_node_offset_by_compatible(_fdt, -1, compatible) : No_node);
}

Node_ref Dt::first_available_compatible(const char* compatible) const {
  for (Node_ref n = first_compatible_node(compatible); n.is_valid();
       n = Node_ref(_fdt, fdt_node_offset_by_compatible(_fdt, n.offset(), compatible)))
    if (n.is_available())
      return n;
  return Node_ref(_fdt, No_node);
}

void Dt::dump() const {
  print("Dumping device tree:\n");
  const uint8_t* bytes = static_cast<const uint8_t*>(_fdt);
  for (uint32_t i = 0; i < total_size(); ++i)
    printf("%02x ", bytes[i]);
  printf("\n");
}

void Dt::print(const char* format, ...) {
  printf("DT: ");
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}

uint64_t Dt::combine_cells(const uint32_t* cells, unsigned n) {
  if (size_t(n) * 4 > sizeof(uint64_t))
    print("Cell size %zu larger than provided storage type %zu!\n", size_t(n) * 4,
          sizeof(uint64_t));
  uint64_t value = 0;
  for (unsigned i = 0; i < n; ++i)
    value = (value << 32) + load_be32(reinterpret_cast<const uint8_t*>(cells + i));
  return value;
}

const char* Node_ref::name() const {
  if (!_fdt)
    return nullptr;
  if (_offset == 0)
    return "/";
  return fdt_get_name(_fdt, _offset, nullptr);
}

Node_ref Node_ref::parent() const { return Node_ref(_fdt, fdt_parent_offset(_fdt, _offset)); }

Node_ref Node_ref::first_subnode() const {
  return Node_ref(_fdt, fdt_first_subnode(_fdt, _offset));
}

Node_ref Node_ref::next_subnode() const { return Node_ref(_fdt, fdt_next_subnode(_fdt, _offset)); }

void Node_ref::print(const char* format, ...) const {
  const char* n = name();
  if (n)
    printf("DT[%s]: ", n);
  else
    printf("DT[@%d]: ", _offset);
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}

const char* Node_ref::string_property(const char* name) const {
  int len = 0;
  const void* data = fdt_getprop_namelen(_fdt, _offset, name, int(strlen(name)), &len);
  if (!data)
    return nullptr;
  if (len <= 0 || !memchr(data, 0, size_t(len))) {
    print("Property '%s' does not hold a valid string.", name);
    return nullptr;
  }
  return static_cast<const char*>(data);
}

bool Node_ref::is_available() const {
  const char* status = string_property("status");
  return !status || !strcmp(status, "ok") || !strcmp(status, "okay");
}

bool Node_ref::list_property_contains(const char* property, const char* text) const {
  return fdt_stringlist_search(_fdt, _offset, property, text) >= 0;
}

bool Node_ref::cell_counts(unsigned* address_cells, unsigned* size_cells) const {
  int ac = cell_count(_fdt, _offset, "#address-cells", 2);
  if (ac == 0)
    ac = -FDT_ERR_BADNCELLS;
  int sc = cell_count(_fdt, _offset, "#size-cells", 1);
  // Unsigned, so that libfdt's negative error codes fail too.
  if (unsigned(ac) > 2 || unsigned(sc) > 2) {
    print("Unsupported value for address/size cells: %d/%d\n", ac, sc);
    return false;
  }
  *address_cells = unsigned(ac);
  *size_cells = unsigned(sc);
  return true;
}

const uint32_t* Node_ref::cell_property(const char* name, unsigned* len) const {
  int bytes = 0;
  const void* data = fdt_getprop(_fdt, _offset, name, &bytes);
  if (!data)
    return nullptr;
  *len = unsigned(bytes) / 4;
  return static_cast<const uint32_t*>(data);
}

bool Node_ref::reg_view(Node_ref parent, Dt::Array_prop<2>* view) const {
  if (!parent.is_valid())
    return false;
  unsigned ac, sc;
  if (!parent.cell_counts(&ac, &sc))
    return false;
  unsigned len;
  const uint32_t* reg = cell_property("reg", &len);
  if (!reg)
    return false;
  view->init(reg, len, {ac, sc});
  return view->whole();
}

bool Node_ref::reg_entry(Node_ref parent, const Dt::Array_prop<2>& view, unsigned i,
                         uint64_t* address, uint64_t* size) const {
  if (i >= view.elements())
    return false;
  uint64_t a = view.get(i, 0);
  uint64_t s = view.get(i, 1);
  if (!parent.translate_address(&a, &s))
    return false;
  if (address)
    *address = a;
  if (size)
    *size = s;
  return true;
}

bool Node_ref::translate_address(uint64_t* address, uint64_t* size) const {
  for (Node_ref bus = *this; !bus.is_root();) {
    Node_ref up = bus.parent();
    unsigned child_ac, child_sc, parent_ac, parent_sc;
    if (!bus.cell_counts(&child_ac, &child_sc) || !up.cell_counts(&parent_ac, &parent_sc))
      return false;

    unsigned len;
    const uint32_t* cells = bus.cell_property("ranges", &len);
    if (!cells)
      return false;
    Dt::Array_prop<3> ranges;
    ranges.init(cells, len, {child_ac, parent_ac, child_sc});
    if (!ranges.whole()) {
      bus.print("Unexpected ranges property size.\n");
      return false;
    }
    // Identical address spaces from here up.
    if (ranges.elements() == 0)
      return true;

    unsigned i = 0;
    for (; i < ranges.elements(); ++i) {
      uint64_t child = ranges.get(i, 0);
      uint64_t length = ranges.get(i, 2);
      // address >= child && address + size <= child + length, without wrapping.
      if (*address >= child && *address - child <= length && *size <= length - (*address - child))
        break;
    }
    if (i == ranges.elements())
      return false;
    *address = *address - ranges.get(i, 0) + ranges.get(i, 1);
    bus = up;
  }
  return true;
}
