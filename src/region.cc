/*
 * Creates ranges and moves their bounds, checking after each change that begin does not exceed
 * end.
 */
#include "region.h"

#include "kassert.h"

Region::Region(uint64_t begin, uint64_t end, const char* name, Type type, int16_t sub_type,
               bool desc_flag)
    : _begin(begin), _end(end), _name(name), _type(type), _sub_type(uint8_t(sub_type)),
      _desc_flag(desc_flag) {
  kassert(_begin <= _end);
}

Region Region::start_size(uint64_t begin, uint64_t size, const char* name, Type type,
                          int16_t sub_type, bool desc_flag) {
  kassert(size > 0);
  return Region(begin, begin + size - 1, name, type, sub_type, desc_flag);
}

// The check follows each single change, so to move a range above its old end, set the end first.
void Region::begin(uint64_t value) {
  _begin = value;
  kassert(_begin <= _end);
}

void Region::end(uint64_t value) {
  _end = value;
  kassert(_begin <= _end);
}
