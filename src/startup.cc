/*
 * Drives the boot from the chosen platform to the kernel's entry point. startup first builds the
 * RAM list and enters reserved memory in regions, then optionally measures and verifies the
 * modules, scans the kernel and each node's programs, and packs the modules. Only then does it
 * load the images and let setup_node fill in each node's kernel info page and options. Scanning
 * leaves load offsets that the later loading reads back, so the two passes must walk the nodes in
 * the same order.
 */
#include "startup.h"

#include "boot_image.h"
#include "boot_modules.h"
#include "build_info.h"
#include "cmdline.h"
#include "console.h"
#include "elf_loader.h"
#include "firmware_memory.h"
#include "hw.h"
#include "init_kip.h"
#include "kassert.h"
#include "kernel_options.h"
#include "mbi.h"
#include "measure.h"
#include "platform_if.h"
#include "ram.h"

namespace {

// Load offsets of the root pagers and root tasks, one per node.
uint64_t root_pager_offsets[Max_nodes];
// Both arrays are indexed by position in the node loop, not by node number: with first node 2,
// node 3 uses slot 1.
uint64_t root_task_offsets[Max_nodes];

// The text has no newline, so it is flushed before the CPU halts.
[[noreturn]] void hang_up() {
  printf("%s", No_platform_text);
  fflush(stdout);
  hw::halt();
}

// A result of -1 is not retried, so a console without input does not hold up the boot.
void wait_for_key() {
  puts("\nUq Kickstager is waiting for key input to continue...");
  if (console_getchar() == -1)
    puts("   ...no key input available.");
  else
    puts("    ...going on.");
}

void print_banner() {
  puts("\nUq Kickstager");
  puts("  Build: #" KICKSTAGE_BUILD_NUMBER " " KICKSTAGE_BUILD_DATE ", " KICKSTAGE_COMPILER_VERSION);
}

// Per node: the kernel info page, the node's programs and the kernel options.
void setup_node(Boot_modules_image_mode* mods, int kernel, uint64_t kernel_offset, unsigned i,
                unsigned node, uq_kernel_info_t* first_kip, boot_info_t& boot,
                uqutil_uqmod_info* mbi, const char* kernel_cmdline) {
  Platform_arm* plat = current_platform();
  uq_kernel_info_t* kip = first_kip;
  if (i > 0) {
    kip = find_kip(mods->module_at(kernel, true), kernel_offset, node);
    // A later node without an info page is skipped entirely, programs included. For the first node
    // startup has already stopped the boot.
    if (!kip)
      return;
    // The first node's page is the source of the strings, so it is not copied onto itself.
    if (kip != first_kip)
      copy_kip_version_strings(first_kip, kip);
  }
  plat->setup_kernel_config(kip);

  // boot is shared by all nodes. Clearing both entry points keeps a node that lacks a program from
  // inheriting the previous node's address; kernel_entry stays.
  boot.pivrax_ip = 0;
  boot.roottask_ip = 0;
  int pager = mods->find_module_of_kind(Kind_root_pager, node);
  if (pager < 0)
    printf("  WARNING: No pivrax module for node %d -- setup might not boot!\n", int(node));
  else
    boot.pivrax_ip = load_image(mods->module_at(pager, true), "[PIVRAX]", root_pager_offsets[i]);
  int task = mods->find_module_of_kind(Kind_root_task, node);
  if (task < 0)
    printf("  WARNING: No roottask module for node %d -- setup might not boot!\n", int(node));
  else
    boot.roottask_ip = load_image(mods->module_at(task, true), "[ROOTTASK]", root_task_offsets[i]);

  plat->after_node_load(kip);
  Kernel_options* options =
      setup_node_kernel_options(mods->module_at(kernel, true), kernel_offset, node, kip, kernel_cmdline);
  // Reads the entry points through boot, so both programs must be loaded before this.
  init_kip(kip, &boot, mbi, &ram, &regions);
  plat->setup_kernel_options(options);
}

// What the firmware loaded the loader image into: its first byte to
// SizeOfImage.
Region loaded_image() {
  // Region ends are inclusive while the area's end is one past the last byte, hence the - 1.
  return Region(kickstage_region().begin(), loader_to_phys(loaded_module_area().end) - 1);
}

}  // namespace

void startup(const char* cmdline) {
  if (!cmdline || !*cmdline)
    cmdline = "";

  // Done before the banner and the key prompt, so neither reaches the serial device.
  if (option_noserial(cmdline)) {
    set_console_device(nullptr);
    kernel_option_flags |= UQ_KOPT_NOSERIAL;
  }
  Platform_arm* plat = current_platform();
  if (!plat)
    hang_up();
  if (option_wait(cmdline))
    wait_for_key();
  print_banner();

  Internal_module_list internal_modules{};
  plat->add_internal_modules(internal_modules);

  read_firmware_memory();
  init_region_lists(read_maxmem(cmdline));
  // Memory given on the command line replaces the platform's own map; the platform is asked only
  // when there is none.
  if (!add_mem_options(cmdline))
    plat->setup_memory_map();
  dump_ram(true);
  plat->post_memory_setup();
  // With false, an overlap with an entry already in the list stops the boot.
  regions.add(kickstage_region(), false);
  plat->reserve_cpu_boot();
  Boot_modules_image_mode* mods = plat->modules();
  mods->reserve_regions();
  reserve_firmware_memory(loaded_image());
  // Measuring and verifying come before the modules are packed, so both see the data where the
  // image stored it.
  if (option_measure(cmdline))
    measure_boot(*mods, cmdline, plat->board().name, option_measure_strict(cmdline));
  if (option_verify(cmdline))
    verify_module_digests(*mods);

  mod_addr = align_mod_addr(read_modaddr(cmdline));
  uint8_t preset_value = 0;
  bool preset = read_presetmem(cmdline, &preset_value);

  int kernel = mods->find_module_of_kind(Kind_kernel, 0);
  unsigned first_node = plat->first_node();
  unsigned num_nodes = plat->num_nodes();
  // The offset arrays hold Max_nodes entries, so the count is checked before the loops index them.
  if (num_nodes > Max_nodes)
    panic("Platform reports %u nodes, at most %u are supported", num_nodes, Max_nodes);
  if (kernel < 0)
    panic("No kernel module available");

  uint64_t kernel_offset = 0;
  scan_image(mods->module_at(kernel, true), Region::Kern, &kernel_offset, first_node, 0x200000);
  // A missing program is passed over silently here because setup_node prints the warning.
  for (unsigned i = 0; i < num_nodes; ++i) {
    unsigned node = first_node + i;
    int pager = mods->find_module_of_kind(Kind_root_pager, node);
    if (pager >= 0)
      scan_image(mods->module_at(pager, true), Region::Pivrax, &root_pager_offsets[i], node, 0);
    int task = mods->find_module_of_kind(Kind_root_task, node);
    if (task >= 0)
      scan_image(mods->module_at(task, true), Region::Root, &root_task_offsets[i], node, 0);
  }

  // Packing the modules is the first write to free memory.
  recheck_firmware_memory();
  uqutil_uqmod_info* mbi = mods->construct_mbi(mod_addr, internal_modules);
  kassert_at(mbi->mods_count <= 128, "src/startup", 824, "void startup(const char*)");
  kassert_at(plat->current_node() == first_node, "src/startup", 825, "void startup(const char*)");
  // Both mods_ptr and the entry's cmdline are physical, so each needs its own conversion. Entry 0
  // is taken as the kernel's.
  const char* kernel_cmdline = phys_to<const char>(phys_to<Mbi_module>(mbi->mods_ptr)[0].cmdline);
  regions.merge();

  boot_info_t boot{};
  boot.kernel_entry = load_image(mods->module_at(kernel, true), "[KERNEL]", kernel_offset);
  uq_kernel_info_t* first_kip = find_kip(mods->module_at(kernel, true), kernel_offset, first_node);
  if (!first_kip)
    panic("No KIP found!");

  // Position 0 uses first_kip directly, and later nodes copy its version strings.
  for (unsigned i = 0; i < num_nodes; ++i)
    setup_node(mods, kernel, kernel_offset, i, first_node + i, first_kip, boot, mbi, kernel_cmdline);

  // Fills RAM without an entry in regions, so everything that must survive has to be listed by
  // now.
  if (preset)
    preset_free_ram(preset_value);
  // Has to follow the fill, since this entry is what protects the loader's code and data from it.
  // If merging has joined it with neighbours, sub splits the entry: [0x1000, 0x8fff] without
  // [0x3000, 0x4fff] leaves [0x1000, 0x2fff] and [0x5000, 0x8fff].
  regions.sub(kickstage_region());
  regions.merge();
  regions.dump();

  printf("  Starting kernel ");
  print_name(kernel_cmdline, "[KERNEL]");
  printf(" at %08lx\n", static_cast<unsigned long>(boot.kernel_entry));
  plat->boot_kernel(boot.kernel_entry);
}

// startup asks for the current platform almost at once and hangs up when there is none, so the
// finder runs first.
void loader_main() {
  find_platform();
  init_modules_infos();
  startup(loader_cmdline());
}
