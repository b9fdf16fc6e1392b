// Checks, on real firmware, what the loader takes for granted about its
// build: the constructor tables, relocated data and vtables, undefined weak
// symbols reading 0, errno in the thread-local block, word-wise copies, the
// C formatted output and its line buffering, and the image bounds.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "console.h"
#include "efi_console.h"
#include "efi_firmware.h"
#include "hw.h"
#include "ram.h"
#include "target_runtime.h"

extern "C" char ImageBase[];  // first byte of the image, from the entry stub
// Declared as an array so that the name itself yields the symbol's address, which is null when
// nothing defines it.
extern "C" char probe_absent_symbol[] __attribute__((weak));
extern "C" char kickstage_data_in_file_end[];  // initialised data end, zero-initialised follow
extern "C" uintptr_t __stack_chk_guard;

namespace {

int failures;

// A failure is counted and the run goes on, so one boot reports every check.
void check(const char* what, bool ok) {
  printf("probe %s: %s\n", ok ? "ok" : "FAIL", what);
  failures += !ok;
}

// Constructor order: the three tables in turn, null entries skipped.
char ctor_trace[8];
unsigned ctor_count;
// Stops at seven characters, so the zero-filled array keeps its terminating zero and can be
// compared as a string even if entries run too often.
void trace(char c) {
  if (ctor_count < sizeof ctor_trace - 1)
    ctor_trace[ctor_count++] = c;
}
void preinit_entry() { trace('P'); }
void init_entry() { trace('I'); }
void ctors_entry() { trace('C'); }
using Ctor = void (*)();
// Nothing refers to these entries by name; the used attribute keeps the compiler from dropping
// them. One letter per table makes the expected trace "PIC".
__attribute__((section(".preinit_array"), used)) Ctor preinit_table_entry = preinit_entry;
// Calling this entry would jump to address 0, so the table walk has to test each entry first.
__attribute__((section(".init_array"), used)) Ctor null_table_entry = nullptr;
__attribute__((section(".init_array"), used)) Ctor init_table_entry = init_entry;
__attribute__((section(".ctors"), used)) Ctor ctors_table_entry = ctors_entry;

// Static storage starts out as zero, so value reads 0x1234 only once the constructor's work has
// been done.
struct Constructed {
  Constructed() : value(0x1234) {}
  int value;
};
Constructed constructed;

// The two classes return different numbers, so the result tells which vtable entry the call
// reached.
struct Shape {
  virtual ~Shape() {}
  virtual int corners() const { return 0; }
};
struct Square : Shape {
  int corners() const override { return 4; }
};
Square square;
Shape* shape = &square;  // a relocated pointer in data
const char* relocated_text = "relocated";
// The same address as seen from initialised data rather than from code, as the two may be resolved
// in different ways.
char* weak_in_data = probe_absent_symbol;

// Counts what reaches the console device, to see the line buffering.
class Counting_console final : public Uart {
public:
  int get_char(bool) override { return -1; }
  bool char_avail() override { return false; }
  // Reports the full length even when seen is full, so the caller sees no short write. The line
  // buffering check sends 5 + 300 + 2 = 307 bytes, which fit in 512.
  int write(const char* text, unsigned long length, bool) override {
    for (unsigned long i = 0; i < length && used < sizeof seen; ++i)
      seen[used++] = text[i];
    return int(length);
  }
  char seen[512];
  unsigned used = 0;
};
Counting_console counting;

char big_a[1 << 16], big_b[1 << 16];

bool same(const char* a, const char* b) { return strcmp(a, b) == 0; }

void check_copies() {
  // The factor 7 is odd, so any 256 neighbouring bytes all differ and a copy shifted by a few
  // bytes cannot compare equal.
  for (unsigned i = 0; i < sizeof big_a; ++i)
    big_a[i] = char(i * 7 + 3);
  memcpy(big_b, big_a, sizeof big_a);
  check("memcpy of 64 KiB", memcmp(big_a, big_b, sizeof big_a) == 0);
  // Source and target overlap by all but one byte, so copying forwards would overwrite bytes not
  // yet read. big_b equals big_a here, which lets big_a serve as the reference.
  memmove(big_b + 1, big_b, sizeof big_b - 1);
  check("memmove overlapping upwards", memcmp(big_a, big_b + 1, sizeof big_a - 1) == 0);
  // Offset 3 makes the fill start off a word boundary; it covers bytes 3 to 1002.
  memset(big_b + 3, 0x5a, 1000);
  bool filled = true;
  for (unsigned i = 3; i < 1003; ++i)
    filled = filled && big_b[i] == 0x5a;
  check("memset", filled);
}

void check_formats() {
  char text[128];
  // The precision 3 passed for %.*s cuts "abcdef" to "abc", and %016llx pads 12345 with zeros to
  // 16 digits.
  snprintf(text, sizeof text, "%lx|%016llx|%.*s|%hu|%d|%s", 0xabcdeful, 0x12345ull, 3, "abcdef",
           (unsigned short)65535, -7, "s");
  check("printf conversions", same(text, "abcdef|0000000000012345|abc|65535|-7|s"));
  snprintf(text, sizeof text, "%p", reinterpret_cast<void*>(0x1000));
  check("printf %p", same(text, "0x1000"));
}

void check_line_buffering() {
  // The counts are only stored while the counting console is in place. check prints too, so it
  // must wait until the previous console is back. Its lines end in a newline, so no earlier text
  // is pending on entry.
  Uart* previous = console_device();
  set_console_device(&counting);
  printf("abc");
  unsigned before_line_end = counting.used;
  printf("\n");
  unsigned after_line_end = counting.used;
  // 300 characters overfill the 256-byte buffer once: 256 reach the device and 44 stay behind, so
  // used goes from 5 to 261.
  for (int i = 0; i < 300; ++i)
    putchar('x');
  unsigned after_long_text = counting.used;
  // Pushes the remaining 44 characters to the counting console before the real one returns.
  printf("\n");
  set_console_device(previous);
  check("text without a line end stays in the buffer", before_line_end == 0);
  check("a line end hands the line over, \\n as \\r\\n",
        after_line_end == 5 && memcmp(counting.seen, "abc\r\n", 5) == 0);
  check("a full 256-byte buffer is handed over", after_long_text == 5 + 256);
}

void check_tls() {
  // strtoul leaves errno alone on success, so it is cleared first to make ERANGE attributable to
  // this call.
  errno = 0;
  unsigned long v = strtoul("999999999999999999999999", nullptr, 0);
  check("strtoul overflow sets errno to ERANGE", v == ULONG_MAX && errno == ERANGE);
  uint64_t tp;
  asm volatile("mrs %0, tpidr_el0" : "=r"(tp));
  // On AArch64 the thread pointer is followed by 16 reserved bytes and then the thread-local
  // variables, so this expects errno to be the first of them.
  check("errno lies in the thread-local block", tp != 0 && reinterpret_cast<uint64_t>(&errno) == tp + 16);
}

void check_image(EFI_HANDLE image_handle) {
  EFI_LOADED_IMAGE* loaded = nullptr;
  EFI_GUID guid = LOADED_IMAGE_PROTOCOL;
  EFI_STATUS s = uefi_call_wrapper(BS->HandleProtocol, 3, image_handle, &guid,
                                   reinterpret_cast<void**>(&loaded));
  Loader_image_bounds bounds = loader_image_bounds();
  // Without the protocol the line below prints zeros and both image checks fail, with loaded never
  // dereferenced.
  bool have = !EFI_ERROR(s) && loaded;
  printf("probe: image at %lx, size %lx, own end %lx\n", have ? uint64_t(loaded->ImageBase) : 0ul,
         have ? uint64_t(loaded->ImageSize) : 0ul, bounds.own_end);
  check("image start is where the firmware loaded the image",
        have && bounds.first == reinterpret_cast<uint64_t>(loaded->ImageBase) &&
            bounds.first == reinterpret_cast<uint64_t>(ImageBase));
  // own_end is compared as an exclusive end: it may equal the end of the loaded image but not its
  // start.
  check("own end lies inside the loaded image",
        have && bounds.own_end > bounds.first && bounds.own_end <= bounds.first + loaded->ImageSize);
}

// Zero-initialised data are not in the file: the firmware fills them.
volatile uint8_t zero_initialised[16384];
void check_zero_initialised() {
  // The array is volatile, so each byte is really read from memory and the compiler cannot assume
  // the zeros.
  bool zero = true;
  for (size_t i = 0; i < sizeof zero_initialised; ++i)
    zero = zero && zero_initialised[i] == 0;
  check("zero-initialised data lie behind the data the file holds",
        reinterpret_cast<uintptr_t>(zero_initialised) >= reinterpret_cast<uintptr_t>(kickstage_data_in_file_end));
  check("zero-initialised data read 0", zero);
}

}  // namespace

extern "C" EFI_STATUS efi_main(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table) {
  // The order matters: thread-local storage and the constructors come before any check, because
  // the checks read errno and the trace the constructors leave.
  setup_tls();
  run_static_constructors();
  efi_init(&efi_firmware, image_handle, system_table);

  check("constructor tables in order, null entries skipped", same(ctor_trace, "PIC"));
  check("static object constructed", constructed.value == 0x1234);
  check("virtual call through a relocated pointer", shape->corners() == 4);
  check("relocated string pointer", same(relocated_text, "relocated"));
  check("undefined weak symbol reads 0", probe_absent_symbol == nullptr && weak_in_data == nullptr);
  // A guard of 0 could not reveal an overrun that writes zeros.
  check("stack protector guard set", __stack_chk_guard != 0);
  check_tls();
  check_copies();
  check_formats();
  check_line_buffering();
  check_image(image_handle);
  check_zero_initialised();
  // CurrentEL holds the level in bits 3 and 2: 0x4 gives 1 and 0x8 gives 2.
  uint64_t el = (hw::current_el() >> 2) & 3;
  printf("probe: CurrentEL %lu, MIDR_EL1 %lx\n", el, hw::read_id_reg(hw::Id_reg::midr_el1));
  check("running at EL1 or EL2", el == 1 || el == 2);

  // The status returned is EFI_SUCCESS whatever the count, so the outcome has to be read from the
  // console. The last line shows that the run got to its end.
  printf("toolchain probe: %d failed\n", failures);
  printf("toolchain probe: done\n");
  return EFI_SUCCESS;
}
