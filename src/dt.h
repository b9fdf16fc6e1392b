#pragma once
// Read-only access to a flattened device tree: a sanity check on attach,
// typed views of properties, and translation of bus addresses up to the
// root. Every warning names the node it concerns. The tree is never written.
#include "kassert.h"
#include "types.h"

class Node_ref;

class Dt {
public:
  // A property as an array of elements of N values each; value k of an
  // element spans cell_sizes[k] big-endian cells.
  template <unsigned N>
  struct Array_prop {
    const uint32_t* prop = nullptr;
    unsigned len = 0;  // in cells
    unsigned cell_sizes[N] = {};
    unsigned elem_cells = 0;

    void init(const uint32_t* cells, unsigned cells_len, const unsigned (&sizes)[N]);
    bool whole() const { return elem_cells ? len % elem_cells == 0 : len == 0; }
    unsigned elements() const { return elem_cells ? len / elem_cells : 0; }
    uint64_t get(unsigned element, unsigned cell) const;
  };

  // Null leaves the tree as it is; a blob failing the header check is
  // reported and dropped.
  void attach(const void* blob);
  // Stops the boot when no tree is attached.
  void require_tree() const;
  bool have_tree() const { return _fdt != nullptr; }
  const void* fdt() const { return _fdt; }
  // Total size from the blob header as it was when attached; 0 without a
  // tree. What the blob is handed on with, whatever later becomes of it.
  uint32_t total_size() const { return _size; }

  Node_ref node_at_path(const char* path) const;
  Node_ref node_by_handle(uint32_t phandle) const;
  Node_ref first_compatible_node(const char* compatible) const;
  // The first such node that is_available: a disabled device is not there.
  Node_ref first_available_compatible(const char* compatible) const;

  void dump() const;

  static void print(const char* format, ...) __attribute__((format(printf, 1, 2)));
  // Big-endian cells into one value; more than two cells keep the last two.
  static uint64_t combine_cells(const uint32_t* cells, unsigned n);

private:
  const void* _fdt = nullptr;
  uint32_t _size = 0;
};

// A node of the attached tree by libfdt offset; a negative offset means
// there is no such node.
class Node_ref {
public:
  Node_ref(const void* fdt, int offset) : _fdt(fdt), _offset(offset) {}

  int offset() const { return _offset; }
  bool is_valid() const { return _offset >= 0; }
  bool is_root() const { return _offset == 0; }
  // Null when the name cannot be read.
  const char* name() const;
  Node_ref parent() const;
  Node_ref first_subnode() const;
  Node_ref next_subnode() const;

  void print(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  const char* string_property(const char* name) const;
  bool is_available() const;
  bool list_property_contains(const char* property, const char* text) const;
  bool cell_counts(unsigned* address_cells, unsigned* size_cells) const;
  const uint32_t* cell_property(const char* name, unsigned* len) const;

  bool reg_view(Node_ref parent, Dt::Array_prop<2>* view) const;
  // Either output may be null.
  bool reg_entry(Node_ref parent, const Dt::Array_prop<2>& view, unsigned i,
                 uint64_t* address, uint64_t* size) const;

  // Called on a bus: maps [address, address + size) from the bus's child
  // address space to the root's. The size is not changed.
  bool translate_address(uint64_t* address, uint64_t* size) const;

private:
  const void* _fdt;
  int _offset;
};

namespace dt_detail {
// The reports of Array_prop::get name the function as the loader documents it.
template <unsigned N>
constexpr const char* get_function_text();
template <>
constexpr const char* get_function_text<2>() {
  return "T Dt::Array_prop<N>::get(unsigned int, unsigned int) const "
         "[with T = long long unsigned int; unsigned int N = 2]";
}
template <>
constexpr const char* get_function_text<3>() {
  return "T Dt::Array_prop<N>::get(unsigned int, unsigned int) const "
         "[with T = long long unsigned int; unsigned int N = 3]";
}
}  // namespace dt_detail

template <unsigned N>
void Dt::Array_prop<N>::init(const uint32_t* cells, unsigned cells_len,
                             const unsigned (&sizes)[N]) {
  prop = cells;
  len = cells_len;
  elem_cells = 0;
  for (unsigned k = 0; k < N; ++k) {
    cell_sizes[k] = sizes[k];
    elem_cells += sizes[k];
  }
}

template <unsigned N>
uint64_t Dt::Array_prop<N>::get(unsigned element, unsigned cell) const {
  kassert_at(cell < N, "src/dt", 68, dt_detail::get_function_text<N>());
  kassert_at(element < elements(), "src/dt", 69, dt_detail::get_function_text<N>());
  const uint32_t* p = prop + element * elem_cells;
  for (unsigned k = 0; k < cell; ++k)
    p += cell_sizes[k];
  return combine_cells(p, cell_sizes[cell]);
}
