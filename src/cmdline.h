#pragma once
// The loader's own command line: whole-word option lookup, number reading,
// and one reader per option for the step of the boot that acts on it.
#include "types.h"

// Start of RAM on this platform; "-modaddr" gives an offset from it.
constexpr uint64_t Ram_base = 0x80200000;

// Address behind which the modules are packed.
extern uint64_t mod_addr;
constexpr uint64_t Default_mod_addr = 0x81300000;

// First occurrence of key at the start of text or behind white space, or
// null (also for a null text). Only the start of the option is tested.
const char* find_option(const char* text, const char* key);

// A number (automatic base) with an optional G, M, K or k suffix. Returns
// true on error (the number read as all ones); *rest points behind it.
bool parse_size(const char* text, uint64_t* value, const char** rest);

bool option_noserial(const char* cmdline);
bool option_wait(const char* cmdline);
bool option_verify(const char* cmdline);

// Size limit of "RAM" in bytes: "-maxmem=" in MiB (base 10), else all ones.
uint64_t read_maxmem(const char* cmdline);

// Adds one ".ram" region to "RAM" per usable "-mem=size@start"; true if
// some option reached the list's add.
bool add_mem_options(const char* cmdline);

// Sets mod_addr from "-modaddr" (RAM-relative) and returns it; stops on a
// bogus value. Without the option mod_addr stays as it is.
uint64_t read_modaddr(const char* cmdline);

// Raises an address to the next multiple of 4096.
uint64_t align_mod_addr(uint64_t addr);

// True if "-presetmem=" is given; *fill gets its value modulo 256.
bool read_presetmem(const char* cmdline, uq_uint8_t* fill);
