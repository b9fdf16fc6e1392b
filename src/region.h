/*
 * Describes memory as ranges and keeps them in an array the caller supplies, so the list allocates
 * nothing. A list starts with init; add applies the limits, then add_nolimitcheck finds the place
 * by address and shifts later entries up. As the entries lie directly in the array, add, sub,
 * remove and merge can move them, and a pointer obtained earlier may then refer to another entry.
 */
#pragma once
// Typed, named ranges of physical memory with inclusive ends, and the
// address-ordered, fixed-capacity list that holds them.
#include "types.h"

class Region {
public:
  enum Type : uint8_t { Gap = 0, Kern, Pivrax, Boot, Root, Arch, Ram, Info };

  Region() = default;
  Region(uint64_t begin, uint64_t end, const char* name = nullptr, Type type = Gap,
         int16_t sub_type = 0, bool desc_flag = false);

  static Region start_size(uint64_t begin, uint64_t size, const char* name = nullptr,
                           Type type = Gap, int16_t sub_type = 0, bool desc_flag = false);

  uint64_t begin() const { return _begin; }
  uint64_t end() const { return _end; }
  // The end is the last byte, so 0x1000 to 0x1fff gives 0x1000 bytes; the full range 0 to ~0 wraps
  // to 0.
  uint64_t size() const { return _end - _begin + 1; }
  const char* name() const { return _name; }
  Type type() const { return Type(_type); }
  uint8_t sub_type() const { return _sub_type; }
  bool desc_flag() const { return _desc_flag; }

  void begin(uint64_t value);
  void end(uint64_t value);
  void name(const char* value) { _name = value; }
  void type(Type value) { _type = value; }
  void sub_type(uint8_t value) { _sub_type = value; }
  void desc_flag(bool value) { _desc_flag = value; }

  bool overlaps(const Region& o) const { return _begin <= o._end && o._begin <= _end; }
  bool contains(const Region& o) const { return _begin <= o._begin && o._end <= _end; }

  // "  [%9llx, %9llx] {%9llx}"
  void print() const;
  // One listing line: range, type print name, name.
  void print_line() const;

  static const char* type_name(Type type);

  uint64_t _begin = 0;
  uint64_t _end = 0;
  // merge compares this pointer, not the text, so entries join only when they share the same
  // string.
  const char* _name = nullptr;
  uint8_t _type = Gap;
  uint8_t _sub_type = 0;
  bool _desc_flag = false;
};

class Region_list {
public:
  void init(Region* slots, Region* slots_end, const char* name,
            uint64_t size_limit = ~0ull, uint64_t address_limit = ~0ull);

  void add(const Region& region, bool may_overlap = false);
  void add_nolimitcheck(const Region& region, bool may_overlap = false);
  // Returns false and changes nothing unless a single entry holds the whole region. Cutting
  // 0x3000-0x3fff out of 0x1000-0x8fff leaves 0x1000-0x2fff and 0x4000-0x8fff, which takes one
  // more slot.
  bool sub(const Region& region);
  Region* find(const Region& region);
  Region* contains(const Region& region);
  uint64_t find_free(const Region& window, uint64_t size, unsigned align_bits);
  uint64_t find_free_top(const Region& window, uint64_t size, unsigned align_bits);
  void merge();
  // Returns the same pointer, which now holds the following entry or equals end(), so a loop that
  // removes must not step on as well.
  Region* remove(Region* entry);
  void dump();

  Region* begin() const { return _slots; }
  Region* end() const { return _used_end; }
  unsigned long count() const { return _used_end - _slots; }
  const char* name() const { return _name; }
  uint64_t total_size() const { return _total_size; }

  Region* _slots = nullptr;
  Region* _used_end = nullptr;
  Region* _slots_end = nullptr;
  const char* _name = nullptr;
  uint64_t _size_limit = ~0ull;
  uint64_t _address_limit = ~0ull;
  uint64_t _total_size = 0;
};

// Prints the last 56 characters of the first word of name, or fallback.
void print_name(const char* name, const char* fallback);
