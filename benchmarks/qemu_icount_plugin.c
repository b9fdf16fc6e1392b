/* A QEMU TCG plugin that counts the instructions a boot loader executes
 * under qemu-system-aarch64, per function of the loader.
 *
 * The loader is found by the bytes of its first instructions: when a block
 * starting with them is translated, that address is the loader's entry, and
 * the loader's base is that address minus the entry offset. From then on,
 * every instruction inside [base, base + size) is counted for the function
 * of the symbol table that holds it. The window count is every instruction
 * (firmware calls included) from the loader's first block to the first
 * block at the kernel entry.
 *
 * Arguments (-plugin file=...,name=value,...):
 *   sig=HEX    the first bytes of the loader's entry, as 32-bit words in
 *              hex, most significant digit first ("a9be7bfd910003fd")
 *   entry=N    offset of the entry from the loader's first byte
 *   syms=PATH  lines "offset size name" (hex offset and size)
 *   end=ADDR   the kernel entry
 *   out=PATH   where the counts go (default: QEMU's log)
 *   uart=ADDR  bytes the loader stores to this address (a UART's transmit
 *              register, plain RAM on QEMU's board) go to uart_out=PATH
 *
 *   zva=N      bytes one "dc zva" clears (64 on QEMU's Cortex-A57 model)
 *
 * Output: "loader_base ADDR", "window N", then for every function that ran
 * "function NAME OFFSET INSTRUCTIONS BYTES_STORED": stores are counted by
 * their size, a "dc zva" as zva= bytes.
 *
 * The few declarations of QEMU's plugin interface (version 1) are written
 * out below, so that the plugin builds with nothing but a C compiler. */
#include <inttypes.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
typedef struct qemu_info_t qemu_info_t;
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_CB_R_REGS, QEMU_PLUGIN_CB_RW_REGS };
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void* userdata);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void* userdata);
typedef uint32_t qemu_plugin_meminfo_t;
enum qemu_plugin_mem_rw { QEMU_PLUGIN_MEM_R = 1, QEMU_PLUGIN_MEM_W, QEMU_PLUGIN_MEM_RW };
typedef void (*qemu_plugin_vcpu_mem_cb_t)(unsigned int vcpu_index, qemu_plugin_meminfo_t info, uint64_t vaddr,
                                          void* userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb* tb, qemu_plugin_vcpu_udata_cb_t cb,
                                          enum qemu_plugin_cb_flags flags, void* userdata);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb* tb, enum qemu_plugin_op op, void* ptr,
                                              uint64_t imm);
void qemu_plugin_register_vcpu_insn_exec_inline(struct qemu_plugin_insn* insn, enum qemu_plugin_op op, void* ptr,
                                                uint64_t imm);
void qemu_plugin_register_vcpu_mem_cb(struct qemu_plugin_insn* insn, qemu_plugin_vcpu_mem_cb_t cb,
                                      enum qemu_plugin_cb_flags flags, enum qemu_plugin_mem_rw rw, void* userdata);
unsigned int qemu_plugin_mem_size_shift(qemu_plugin_meminfo_t info);
bool qemu_plugin_mem_is_store(qemu_plugin_meminfo_t info);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void* userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb* tb);
struct qemu_plugin_insn* qemu_plugin_tb_get_insn(const struct qemu_plugin_tb* tb, size_t idx);
const void* qemu_plugin_insn_data(const struct qemu_plugin_insn* insn);
size_t qemu_plugin_insn_size(const struct qemu_plugin_insn* insn);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn* insn);
void qemu_plugin_outs(const char* string);
void* qemu_plugin_insn_haddr(const struct qemu_plugin_insn* insn);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

struct function {
  uint64_t offset, size;
  char name[64];
  uint64_t count;
  uint64_t stored;  /* bytes */
};

static struct function* functions;
static size_t function_count;
static uint64_t loader_size;

static uint8_t signature[64];
static size_t signature_len;
static uint64_t entry_offset, kernel_entry, zva_bytes = 64;
static const char* out_path;
static uint64_t uart_address;
static FILE* uart_file;

static bool base_known;
static uint64_t base;
static uint64_t total;  /* every instruction executed */
static uint64_t window_begin, window_end;
static bool window_begun, window_ended;

static int by_offset(const void* a, const void* b) {
  const struct function *x = a, *y = b;
  return x->offset < y->offset ? -1 : x->offset > y->offset;
}

static bool read_symbols(const char* path) {
  FILE* f = fopen(path, "r");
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
    if (offset + size > loader_size)
      loader_size = offset + size;
  }
  fclose(f);
  qsort(functions, function_count, sizeof *functions, by_offset);
  return true;
}

static struct function* function_at(uint64_t offset) {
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
  if (window_begun && !window_ended) {
    window_ended = true;
    window_end = total;
  }
}

/* Host address minus guest address of the loader's code: guest RAM is one
 * block of host memory and the firmware maps it one to one, so the byte
 * the loader stored at the UART register can be read back at that offset
 * (QEMU 7.2's interface hands plugins no stored values). */
static int64_t host_delta;
static bool host_delta_known;

static void uart_note(uint64_t vaddr) {
  if (host_delta_known)
    fputc(*(const volatile uint8_t*)(uintptr_t)(vaddr + (uint64_t)host_delta), uart_file);
}

static void on_store(unsigned int vcpu, qemu_plugin_meminfo_t info, uint64_t vaddr, void* data) {
  (void)vcpu;
  if (!qemu_plugin_mem_is_store(info))  /* QEMU 7.2 calls back for loads too */
    return;
  ((struct function*)data)->stored += 1ull << qemu_plugin_mem_size_shift(info);
  if (uart_file && vaddr == uart_address)
    uart_note(vaddr);
}

static bool is_dc_zva(struct qemu_plugin_insn* insn) {
  if (qemu_plugin_insn_size(insn) != 4)
    return false;
  uint32_t word;
  memcpy(&word, qemu_plugin_insn_data(insn), 4);
  return (word & 0xffffffe0u) == 0xd50b7420u;
}

/* True if the block's instruction bytes begin with the signature. */
static bool starts_with_signature(struct qemu_plugin_tb* tb) {
  size_t matched = 0, n = qemu_plugin_tb_n_insns(tb);
  for (size_t i = 0; i < n && matched < signature_len; ++i) {
    struct qemu_plugin_insn* insn = qemu_plugin_tb_get_insn(tb, i);
    size_t len = qemu_plugin_insn_size(insn);
    if (len > signature_len - matched)
      len = signature_len - matched;
    if (memcmp(qemu_plugin_insn_data(insn), signature + matched, len) != 0)
      return false;
    matched += len;
  }
  return matched >= 8;  /* a block shorter than two instructions proves nothing */
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
  (void)id;
  size_t n = qemu_plugin_tb_n_insns(tb);
  uint64_t vaddr = qemu_plugin_tb_vaddr(tb);
  qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &total, n);

  if (!base_known && vaddr >= entry_offset && starts_with_signature(tb)) {
    base_known = true;
    base = vaddr - entry_offset;
    void* host = qemu_plugin_insn_haddr(qemu_plugin_tb_get_insn(tb, 0));
    if (host) {
      host_delta = (int64_t)((uint64_t)(uintptr_t)host - vaddr);
      host_delta_known = true;
    }
  }
  if (base_known && vaddr == base + entry_offset)
    qemu_plugin_register_vcpu_tb_exec_cb(tb, on_window_begin, QEMU_PLUGIN_CB_NO_REGS, NULL);
  if (vaddr == kernel_entry)
    qemu_plugin_register_vcpu_tb_exec_cb(tb, on_window_end, QEMU_PLUGIN_CB_NO_REGS, NULL);

  if (!base_known || vaddr < base || vaddr - base >= loader_size)
    return;
  /* One inline add per run of instructions of the same function. */
  struct function* run = NULL;
  uint64_t run_length = 0;
  for (size_t i = 0; i < n; ++i) {
    struct qemu_plugin_insn* insn = qemu_plugin_tb_get_insn(tb, i);
    uint64_t offset = qemu_plugin_insn_vaddr(insn) - base;
    struct function* fn = offset < loader_size ? function_at(offset) : NULL;
    if (fn) {
      qemu_plugin_register_vcpu_mem_cb(insn, on_store, QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_MEM_W, fn);
      if (is_dc_zva(insn))
        qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64, &fn->stored, zva_bytes);
    }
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

static void on_qemu_exit(qemu_plugin_id_t id, void* data) {
  (void)id;
  (void)data;
  FILE* f = out_path ? fopen(out_path, "w") : NULL;
  char line[256];
  snprintf(line, sizeof line, "loader_base 0x%" PRIx64 "\nwindow %" PRIu64 "\n", base_known ? base : 0,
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
  if (uart_file)
    fclose(uart_file);
}

static bool parse_signature(const char* hex) {
  size_t digits = strlen(hex);
  if (digits % 8 || digits / 2 > sizeof signature)
    return false;
  for (size_t w = 0; w < digits / 8; ++w) {
    char word[9];
    memcpy(word, hex + 8 * w, 8);
    word[8] = 0;
    uint32_t v = (uint32_t)strtoul(word, NULL, 16);
    for (int b = 0; b < 4; ++b)  /* instructions are stored little-endian */
      signature[4 * w + b] = (uint8_t)(v >> (8 * b));
  }
  signature_len = digits / 2;
  return signature_len >= 8;
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info,
                                                               int argc, char** argv) {
  (void)info;
  const char* syms = NULL;
  for (int i = 0; i < argc; ++i) {
    const char* a = argv[i];
    if (!strncmp(a, "sig=", 4)) {
      if (!parse_signature(a + 4))
        return -1;
    } else if (!strncmp(a, "entry=", 6)) {
      entry_offset = strtoull(a + 6, NULL, 0);
    } else if (!strncmp(a, "syms=", 5)) {
      syms = a + 5;
    } else if (!strncmp(a, "end=", 4)) {
      kernel_entry = strtoull(a + 4, NULL, 0);
    } else if (!strncmp(a, "zva=", 4)) {
      zva_bytes = strtoull(a + 4, NULL, 0);
    } else if (!strncmp(a, "uart=", 5)) {
      uart_address = strtoull(a + 5, NULL, 0);
    } else if (!strncmp(a, "uart_out=", 9)) {
      uart_file = fopen(a + 9, "w");
      if (!uart_file)
        return -1;
    } else if (!strncmp(a, "out=", 4)) {
      out_path = a + 4;
    } else {
      fprintf(stderr, "qemu_icount_plugin: unknown argument %s\n", a);
      return -1;
    }
  }
  if (!signature_len || !syms || !read_symbols(syms)) {
    fprintf(stderr, "qemu_icount_plugin: needs sig=, syms= (readable) and end=\n");
    return -1;
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
  qemu_plugin_register_atexit_cb(id, on_qemu_exit, NULL);
  return 0;
}
