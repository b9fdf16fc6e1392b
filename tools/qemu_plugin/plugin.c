/* kickstage's QEMU plugin: the S32G devices of the loader on QEMU's virt
 * board (board.h) and, when asked, instruction counts of the loader
 * (icount.h). Both need the loader found first (loader.h).
 *
 *   -plugin PATH,sig=HEX,entry=N,size=N[,uart=ADDR,reset=ADDR:VALUE,
 *                events=FD,keys=HEX,endless=0|1][,console=ADDR,status=ADDR]
 *                [,reset_at=ADDR][,kernel=ADDR]
 *                [,syms=PATH,end=ADDR,zva=N,out=PATH] */
#include <stdio.h>

#include "board.h"
#include "icount.h"
#include "loader.h"

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

static void on_access(unsigned int vcpu, qemu_plugin_meminfo_t info, uint64_t vaddr, void* function) {
  (void)vcpu;
  board_access(info, vaddr, true);
  icount_access(function, info);
}

static void on_other_access(unsigned int vcpu, qemu_plugin_meminfo_t info, uint64_t vaddr, void* data) {
  (void)vcpu;
  (void)data;
  board_access(info, vaddr, false);
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
  (void)id;
  if (loader_check_entry(tb)) {
    board_loader_found(loader_base());
    if (icount_configured())
      icount_entry(tb);
  }
  board_translate(tb);
  if (icount_configured())
    icount_translate(tb);
  /* The played UART is also there for the code that runs once the loader
   * has started (the kernel): the firmware's code translated before is
   * not watched. */
  bool others = loader_found() && board_plays_uart();
  if (!others && !loader_contains(qemu_plugin_tb_vaddr(tb)))
    return;
  size_t n = qemu_plugin_tb_n_insns(tb);
  for (size_t i = 0; i < n; ++i) {
    struct qemu_plugin_insn* insn = qemu_plugin_tb_get_insn(tb, i);
    uint64_t vaddr = qemu_plugin_insn_vaddr(insn);
    if (loader_contains(vaddr)) {
      qemu_plugin_register_vcpu_mem_cb(insn, on_access, QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_MEM_RW,
                                       icount_function(vaddr));
      board_loader_insn(insn);
    }
    else if (others)
      qemu_plugin_register_vcpu_mem_cb(insn, on_other_access, QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_MEM_RW,
                                       NULL);
  }
}

static void on_exit(qemu_plugin_id_t id, void* data) {
  (void)id;
  (void)data;
  if (icount_configured())
    icount_exit();
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info,
                                                               int argc, char** argv) {
  (void)info;
  for (int i = 0; i < argc; ++i) {
    bool bad = false;
    if (!loader_argument(argv[i], &bad) && !board_argument(argv[i], &bad) && !icount_argument(argv[i], &bad))
      bad = true;
    if (bad) {
      fprintf(stderr, "kickstage plugin: bad argument %s\n", argv[i]);
      return -1;
    }
  }
  if (!loader_configured()) {
    fprintf(stderr, "kickstage plugin: needs sig= and entry=, the loader's first instructions\n");
    return -1;
  }
  if (icount_configured() && !icount_start()) {
    fprintf(stderr, "kickstage plugin: cannot read the symbol file of syms=\n");
    return -1;
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
  qemu_plugin_register_atexit_cb(id, on_exit, NULL);
  return 0;
}
