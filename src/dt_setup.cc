/*
 * Turns device tree nodes into entries of two global lists. A "reg" property is opened as a view,
 * its entries are translated to root addresses one by one, and those that form a region go to
 * "ram" for memory nodes or to "regions" for reserved ones. Nodes whose status disables them are
 * passed over in both cases. The release address lookup is separate: it only reads the tree and
 * changes neither list.
 */
#include "dt_setup.h"

#include <libfdt.h>
#include <string.h>

#include "phys.h"
#include "ram.h"

namespace {

// A "reg" entry of size 0, or one running past the top of the address space,
// cannot form a region and is skipped.
bool entry_region(uint64_t address, uint64_t size, const char* name, Region::Type type,
                  Region* out) {
  // The zero test must stand by itself: at address 0, size - 1 wraps to ~0 and the sum would pass
  // as the whole address space. Adding size - 1 instead of size lets a region end on the very last
  // byte.
  if (size == 0 || address + (size - 1) < address)
    return false;
  *out = Region(address, address + (size - 1), name, type);
  return true;
}

// Calls take(r) for every "reg" entry of node, read against parent, that
// forms a region of this name and type.
template <class Take>
void for_each_reg_region(Node_ref node, Node_ref parent, const char* name, Region::Type type,
                         Take take) {
  Dt::Array_prop<2> reg;
  if (!node.reg_view(parent, &reg))
    return;
  for (unsigned i = 0; i < reg.elements(); ++i) {
    uint64_t address, size;
    Region r;
    // An entry that cannot be translated to the root is dropped alone; the ones after it are still
    // tried.
    if (node.reg_entry(parent, reg, i, &address, &size) &&
        entry_region(address, size, name, type, &r))
      take(r);
  }
}

void add_ram_from(Node_ref node) {
  for_each_reg_region(node, node.parent(), ".ram", Region::Ram, [](const Region& r) {
    Region* known = ram.find(r);
    // A range for which "ram" already yields an entry of the same type is not added again.
    if (!known || known->type() != r.type())
      ram.add(r);
  });
}

void add_reserved_from(Node_ref node, Node_ref reserved_memory) {
  const char* name = node.name();
  for_each_reg_region(node, reserved_memory, name ? name : ".reserved", Region::Arch,
                      [](const Region& r) { regions.add(r); });
}

}  // namespace

void scan_memory(const Dt& dt) {
  kassert(dt.have_tree());
  const void* fdt = dt.fdt();

  // An array, so that sizeof counts the terminating zero: the property value includes it, and
  // libfdt compares all 7 bytes.
  static const char memory[] = "memory";
  for (int off = fdt_node_offset_by_prop_value(fdt, -1, "device_type", memory, sizeof memory);
       off >= 0; off = fdt_node_offset_by_prop_value(fdt, off, "device_type", memory, sizeof memory)) {
    Node_ref node(fdt, off);
    if (node.is_available())
      add_ram_from(node);
  }

  Node_ref reserved_memory = dt.node_at_path("/reserved-memory");
  if (reserved_memory.is_valid())
    for (Node_ref child = reserved_memory.first_subnode(); child.is_valid();
         child = child.next_subnode())
      if (child.is_available())
        add_reserved_from(child, reserved_memory);

  reserve_blob(dt);
}

void reserve_blob(const Dt& dt) {
  regions.add(Region::start_size(loader_to_phys(dt.fdt()), dt.total_size(), ".dtb",
                                 Region::Root));
}

uint64_t cpu_release_address(const Dt& dt) {
  Node_ref cpus = dt.node_at_path("/cpus");
  uint64_t result = ~0ull;
  if (!cpus.is_valid())
    return result;

  for (Node_ref cpu = cpus.first_subnode(); cpu.is_valid(); cpu = cpu.next_subnode()) {
    const char* type = cpu.string_property("device_type");
    if (!type || strcmp(type, "cpu"))
      continue;
    // The first processor with another enable method ends the search, keeping an address found
    // before it.
    if (!cpu.list_property_contains("enable-method", "spin-table"))
      break;
    unsigned len;
    const uint32_t* cells = cpu.cell_property("cpu-release-addr", &len);
    uint64_t address = cells ? Dt::combine_cells(cells, len) : ~0ull;
    // ~0 also means "none yet", so the first address found wins. With 0xd8 and then 0xe0, the
    // second processor is reported and 0xd8 is returned.
    if (result == ~0ull)
      result = address;
    else if (!cells || address != result)
      cpu.print("Sorry: Target uses core-specific CPU release addresses, but only one "
                "currently supported.\n");
  }
  return result;
}
