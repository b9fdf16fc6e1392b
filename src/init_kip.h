#pragma once
// The kernel info page: one page per node inside the kernel image, which the
// loader finds and fills with what only it knows.
#include <stddef.h>

#include "boot_modules.h"
#include "region.h"
#include "types.h"

struct uqutil_uqmod_info;

// The fields of the page the loader reads or writes; the kernel's page is
// 4096 bytes and at least this long.
struct uq_kernel_info_t {
  uint32_t magic;            // "Uq", 0xE6, "K"
  uint8_t _res_04[4];
  uint32_t version;
  uint8_t _res_0c[4];
  uint8_t version_strings;   // the strings start at KIP + 16 * this
  uint8_t _res_11[8];
  uint8_t node;
  uint8_t _res_1a[0x48 - 0x1a];
  uint64_t pivrax_ip;        // root pager entry
  uint8_t _res_50[0x88 - 0x50];
  uint64_t roottask_ip;      // root task entry
  uint8_t _res_90[0xa8 - 0x90];
  uint32_t mem_desc_room;    // neither read nor written by the loader
  uint32_t mem_desc_offset;  // first memory descriptor, from the KIP start
  uint8_t _res_b0[0x1c0 - 0xb0];
  uint64_t mbi;              // module info block address
  uint8_t _res_1c8[0x1e0 - 0x1c8];
  char platform_name[16];
  uint8_t _res_1f0[8];
  // Processor identification, written by the platform.
  uint64_t midr_el1;
  uint64_t mpidr_el1;
  uint64_t revidr_el1;
  uint64_t id_pfr0_el1;
  uint64_t id_pfr1_el1;
  uint64_t _res_220;
  uint64_t id_dfr0_el1;
  uint64_t id_afr0_el1;
  uint64_t id_mmfr0_el1;
  uint64_t id_mmfr1_el1;
  uint64_t id_mmfr2_el1;
  uint64_t id_mmfr3_el1;
  uint64_t id_isar0_el1;
  uint64_t id_isar1_el1;
  uint64_t id_isar2_el1;
  uint64_t id_isar3_el1;
  uint64_t id_isar4_el1;
  uint64_t id_isar5_el1;
  uint64_t id_isar6_el1;
  uint64_t _res_290[3];
  uint64_t id_aa64dfr0_el1;
  uint64_t id_aa64dfr1_el1;
  uint64_t id_aa64isar0_el1;
  uint64_t id_aa64isar1_el1;
  uint64_t id_aa64isar2_el1;
  uint64_t id_aa64mmfr0_el1;
  uint64_t id_aa64mmfr1_el1;
  uint64_t _res_2e0;
  uint64_t id_aa64pfr0_el1;
  uint64_t id_aa64pfr1_el1;
};

static_assert(sizeof(uq_kernel_info_t) == 760);
static_assert(offsetof(uq_kernel_info_t, magic) == 0x00);
static_assert(offsetof(uq_kernel_info_t, version) == 0x08);
static_assert(offsetof(uq_kernel_info_t, version_strings) == 0x10);
static_assert(offsetof(uq_kernel_info_t, node) == 0x19);
static_assert(offsetof(uq_kernel_info_t, pivrax_ip) == 0x48);
static_assert(offsetof(uq_kernel_info_t, roottask_ip) == 0x88);
static_assert(offsetof(uq_kernel_info_t, mem_desc_room) == 0xa8);
static_assert(offsetof(uq_kernel_info_t, mem_desc_offset) == 0xac);
static_assert(offsetof(uq_kernel_info_t, mbi) == 0x1c0);
static_assert(offsetof(uq_kernel_info_t, platform_name) == 0x1e0);
static_assert(offsetof(uq_kernel_info_t, midr_el1) == 0x1f8);
static_assert(offsetof(uq_kernel_info_t, mpidr_el1) == 0x200);
static_assert(offsetof(uq_kernel_info_t, revidr_el1) == 0x208);
static_assert(offsetof(uq_kernel_info_t, id_pfr0_el1) == 0x210);
static_assert(offsetof(uq_kernel_info_t, id_pfr1_el1) == 0x218);
static_assert(offsetof(uq_kernel_info_t, id_dfr0_el1) == 0x228);
static_assert(offsetof(uq_kernel_info_t, id_afr0_el1) == 0x230);
static_assert(offsetof(uq_kernel_info_t, id_mmfr0_el1) == 0x238);
static_assert(offsetof(uq_kernel_info_t, id_mmfr3_el1) == 0x250);
static_assert(offsetof(uq_kernel_info_t, id_isar0_el1) == 0x258);
static_assert(offsetof(uq_kernel_info_t, id_isar6_el1) == 0x288);
static_assert(offsetof(uq_kernel_info_t, id_aa64dfr0_el1) == 0x2a8);
static_assert(offsetof(uq_kernel_info_t, id_aa64dfr1_el1) == 0x2b0);
static_assert(offsetof(uq_kernel_info_t, id_aa64isar0_el1) == 0x2b8);
static_assert(offsetof(uq_kernel_info_t, id_aa64isar2_el1) == 0x2c8);
static_assert(offsetof(uq_kernel_info_t, id_aa64mmfr0_el1) == 0x2d0);
static_assert(offsetof(uq_kernel_info_t, id_aa64mmfr1_el1) == 0x2d8);
static_assert(offsetof(uq_kernel_info_t, id_aa64pfr0_el1) == 0x2e8);
static_assert(offsetof(uq_kernel_info_t, id_aa64pfr1_el1) == 0x2f0);

constexpr uint32_t Kip_magic = 0x4BE67155;
constexpr uint64_t Kip_page_size = 4096;

// What the startup sequence hands to init_kip.
struct boot_info_t {
  uint64_t kernel_entry;
  uint64_t pivrax_ip;
  uint64_t roottask_ip;
};

static_assert(sizeof(boot_info_t) == 24);

// Memory descriptor types as the kernel reads them.
enum Mem_desc_type : uint64_t {
  Mem_desc_ram = 1,
  Mem_desc_reserved = 2,
  Mem_desc_root_pager = 3,
  Mem_desc_info = 0xd,
  Mem_desc_root_task = 0xe,
  Mem_desc_arch = 0xf,
};

struct Mem_desc {
  uint64_t low;   // type, sub-type, flag, start
  uint64_t high;  // last byte, low 10 bits set
};

static_assert(sizeof(Mem_desc) == 16);

// The node's KIP inside the loaded kernel, or null if the kernel marks its
// KIPs and has none for the node.
uq_kernel_info_t* find_kip(const Module_view& kernel, uint64_t kernel_offset, unsigned node);

// Feature strings the loader reads or writes: the kernel runs at EL2; the
// room the value of "-utest_opts=" is written into, behind this prefix.
inline constexpr char Kip_feature_hyp[] = "arm:hyp";
inline constexpr char Kip_feature_utest_opts[] = "utest_opts=";

// The KIP's string area: the version string, then the feature strings, then
// an empty string. Every string must end inside the KIP's page; a walk that
// would leave the page stops the boot.
class Kip_strings {
public:
  explicit Kip_strings(const uq_kernel_info_t* kip);
  // Steps over the version string, which may be empty.
  void skip_version_string();
  // The next string and its length; null at the empty end string.
  const char* next(size_t* length = nullptr);
  // Where the walk stands: the empty end string once next() returned null.
  const char* position() const { return _at; }

private:
  size_t length_here() const;

  const char* _at;
  const char* _page_end;
};

// Gives a further node's KIP the first node's version strings.
void copy_kip_version_strings(const uq_kernel_info_t* first, uq_kernel_info_t* kip);

// The usable-RAM descriptor of a "RAM" entry.
Mem_desc ram_descriptor(const Region& r);
// The descriptor of a "regions" entry; false for types that are not reported.
bool region_descriptor(const Region& r, Mem_desc* desc);

void init_kip(uq_kernel_info_t* uqi, boot_info_t* boot_info, uqutil_uqmod_info* mbi,
              Region_list* ram, Region_list* regions);
