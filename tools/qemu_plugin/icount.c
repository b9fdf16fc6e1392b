/*
 * Counts executed instructions and stored bytes per loader function, plus the instructions between
 * two points of the run. icount_start loads and sorts the symbol table before any block is
 * translated. icount_translate then hangs inline adds on each block, so most counting needs no
 * callback. These adds write straight into the table's entries and the running total, and
 * icount_exit prints the result.
 */
#include "icount.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "loader.h"

/* Inline adds and access callbacks hold pointers to these entries, so the array must neither move
   nor be reordered once icount_start has returned. */
struct function {
  uint64_t offset, size;
  char name[64];
  uint64_t count;
  uint64_t stored; /* bytes */
};

/* Sorted by offset after icount_start; icount_function's search depends on it. */
static struct function* functions;
static size_t function_count;
static const char* syms_path;
static const char* out_path;
static uint64_t kernel_entry, zva_bytes = 64;

static uint64_t total; /* every instruction executed */
static uint64_t window_begin, window_end;
static bool window_begun, window_ended;

/* The paths stay pointers into the argument, which must therefore live until icount_exit opens
   out_path. Numbers may be decimal or 0x hex. */
bool icount_argument(const char* a, bool* bad) {
  (void)bad;
  if (!strncmp(a, "syms=", 5))
    syms_path = a + 5;
  else if (!strncmp(a, "end=", 4))
    kernel_entry = strtoull(a + 4, NULL, 0);
  else if (!strncmp(a, "zva=", 4))
    zva_bytes = strtoull(a + 4, NULL, 0);
  else if (!strncmp(a, "out=", 4))
    out_path = a + 4;
  else
    return false;
  return true;
}

bool icount_configured(void) { return syms_path != NULL; }

/* Compares instead of subtracting, as a 64-bit difference would not fit the int result. */
static int by_offset(const void* a, const void* b) {
  const struct function *x = a, *y = b;
  return x->offset < y->offset ? -1 : x->offset > y->offset;
}

bool icount_start(void) {
  FILE* f = fopen(syms_path, "r");
  if (!f)
    return false;
  size_t room = 0;
  uint64_t offset, size;
  char line[4096], name[64];
  while (fgets(line, sizeof line, f)) {
    /* Names are cut to the room; mangled names can be very long. */
    if (sscanf(line, "%" SCNx64 " %" SCNx64 " %63s", &offset, &size, name) != 3)
      continue;
    if (function_count == room) {
      room = room ? 2 * room : 256;
      functions = realloc(functions, room * sizeof *functions);
    }
    struct function* fn = &functions[function_count++];
    fn->offset = offset;
    fn->size = size;
    fn->count = 0;
    fn->stored = 0;
    snprintf(fn->name, sizeof fn->name, "%s", name);
    /* Widens the image to the function's end, so that loader_contains also accepts code beyond
       size=. */
    loader_grow(offset + size);
  }
  fclose(f);
  qsort(functions, function_count, sizeof *functions, by_offset);
  return true;
}

/* Finds the first function that starts after the offset and takes the one before it. With
   functions at 0x0 (size 0x40) and 0x80 (size 0x20), offset 0x90 gives the second, while 0x50 lies
   in the gap and gives NULL. */
void* icount_function(uint64_t vaddr) {
  if (!functions || !loader_contains(vaddr))
    return NULL;
  uint64_t offset = vaddr - loader_base();
  size_t lo = 0, hi = function_count;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (functions[mid].offset <= offset)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == 0)
    return NULL;
  struct function* fn = &functions[lo - 1];
  return offset < fn->offset + fn->size ? fn : NULL;
}

static void on_window_begin(unsigned int vcpu, void* data) {
  (void)vcpu;
  (void)data;
  if (!window_begun) {
    window_begun = true;
    window_begin = total;
  }
}

static void on_window_end(unsigned int vcpu, void* data) {
  (void)vcpu;
  (void)data;
  /* Arrivals at the kernel entry before the loader started are ignored, and only the first one
     after it closes the window. */
  if (window_begun && !window_ended) {
    window_ended = true;
    window_end = total;
  }
}

void icount_access(void* function, qemu_plugin_meminfo_t info) {
  if (function && qemu_plugin_mem_is_store(info))
    ((struct function*)function)->stored += 1ull << qemu_plugin_mem_size_shift(info);
}

static bool is_dc_zva(struct qemu_plugin_insn* insn) {
  if (qemu_plugin_insn_size(insn) != 4)
    return false;
  uint32_t word;
  memcpy(&word, qemu_plugin_insn_data(insn), 4);
  /* The low five bits name the address register, so the mask accepts dc zva with any of them. */
  return (word & 0xffffffe0u) == 0xd50b7420u;
}

void icount_translate(struct qemu_plugin_tb* tb) {
  size_t n = qemu_plugin_tb_n_insns(tb);
  uint64_t vaddr = qemu_plugin_tb_vaddr(tb);
  qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &total, n);
  if (vaddr == kernel_entry)
    qemu_plugin_register_vcpu_tb_exec_cb(tb, on_window_end, QEMU_PLUGIN_CB_NO_REGS, NULL);
  if (!loader_contains(vaddr))
    return;
  /* One inline add per run of instructions of the same function. */
  struct function* run = NULL;
  uint64_t run_length = 0;
  /* A run is charged when the function changes: three instructions of A, then two of B, add 3 to A
     and 2 to B. Runs outside any known function are dropped here but still count in total. */
  for (size_t i = 0; i < n; ++i) {
    struct qemu_plugin_insn* insn = qemu_plugin_tb_get_insn(tb, i);
    struct function* fn = icount_function(qemu_plugin_insn_vaddr(insn));
    if (fn && is_dc_zva(insn))
      qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64, &fn->stored, zva_bytes);
    if (fn != run && run_length) {
      if (run)
        qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &run->count, run_length);
      run_length = 0;
    }
    run = fn;
    ++run_length;
  }
  if (run && run_length)
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &run->count, run_length);
}

void icount_entry(struct qemu_plugin_tb* tb) {
  qemu_plugin_register_vcpu_tb_exec_cb(tb, on_window_begin, QEMU_PLUGIN_CB_NO_REGS, NULL);
}

void icount_exit(void) {
  FILE* f = out_path ? fopen(out_path, "w") : NULL;
  char line[256];
  /* The window reads 0 unless both its ends were reached. */
  snprintf(line, sizeof line, "loader_base 0x%" PRIx64 "\nwindow %" PRIu64 "\n", loader_found() ? loader_base() : 0,
           window_ended ? window_end - window_begin : 0);
  if (f)
    fputs(line, f);
  else
    qemu_plugin_outs(line);
  for (size_t i = 0; i < function_count; ++i)
    if (functions[i].count) {
      snprintf(line, sizeof line, "function %s 0x%" PRIx64 " %" PRIu64 " %" PRIu64 "\n", functions[i].name,
               functions[i].offset, functions[i].count, functions[i].stored);
      if (f)
        fputs(line, f);
      else
        qemu_plugin_outs(line);
    }
  if (f)
    fclose(f);
}
