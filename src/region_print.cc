// Console output of regions and lists.
#include <string.h>

#include "console.h"
#include "region.h"

namespace {

// Indexed by Region::Type; every name is six characters wide.
// Arrays, not pointers: a table of pointers costs the loader a relocation
// record each.
const char type_names[][7] = {"Gap   ", "Kern  ", "Pivrax", "Boot  ",
                                  "Root  ", "Arch  ", "Ram   ", "Info  "};
constexpr unsigned type_count = sizeof(type_names) / sizeof(type_names[0]);
static_assert(type_count == unsigned(Region::Info) + 1);

constexpr unsigned long name_tail = 56;

}  // namespace

const char* Region::type_name(Type type) {
  // The type byte is a public field; a value outside the table must not
  // index beyond it.
  return unsigned(type) < type_count ? type_names[type] : "?     ";
}

void Region::print() const {
  printf("  [%9llx, %9llx] {%9llx}", (unsigned long long)_begin, (unsigned long long)_end,
         (unsigned long long)size());
}

void Region::print_line() const {
  printf("  ");
  print();
  printf(" %s ", type_name(type()));
  if (_name) {
    if (_name[0] == '.')
      printf("%s", _name + 1);
    else
      print_name(_name, "");
  }
  printf("\n");
}

void print_name(const char* name, const char* fallback) {
  if (!name) {
    printf("%s", fallback);
    return;
  }
  // Module names carry their command line behind the first blank.
  const char* blank = strchr(name, ' ');
  unsigned long length = blank ? (unsigned long)(blank - name) : strlen(name);
  const char* from = name;
  if (length > name_tail) {
    from += length - name_tail;
    length = name_tail;
  }
  printf("%.*s", int(length), from);
}

void Region_list::dump() {
  printf("Regions of list '%s'\n", _name);
  // Entries added with may_overlap may stand out of address order, so each
  // pass picks the next entry by (begin, storage position); no sorting in
  // place, the list keeps its storage order.
  Region* previous = nullptr;
  for (unsigned long pass = 0; pass < count(); ++pass) {
    Region* pick = nullptr;
    for (Region* r = _slots; r != _used_end; ++r) {
      bool after_previous = !previous || r->begin() > previous->begin() ||
                            (r->begin() == previous->begin() && r > previous);
      if (!after_previous)
        continue;
      if (!pick || r->begin() < pick->begin())
        pick = r;
    }
    pick->print_line();
    previous = pick;
  }
}
