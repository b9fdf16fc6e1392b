#pragma once
// The loader's own command line: whole-word option lookup, number reading,
// and one reader per option for the step of the boot that acts on it.
#include "s32g_board.h"
#include "types.h"

// Address behind which the modules are packed ("-modaddr" gives it as an
// offset from the board's RAM start).
extern uint64_t mod_addr;

// First occurrence of key in text, or null; an empty key is found at the
// start. Command lines are short: a plain scan, no search tables.
const char* find_text(const char* text, const char* key);

// First occurrence of key at the start of text or behind white space, or
// null (also for a null text). Only the start of the option is tested.
const char* find_option(const char* text, const char* key);

// A number (automatic base) with an optional G, M, K or k suffix. Returns
// true on error (the number read as all ones); *rest points behind it.
bool parse_size(const char* text, uint64_t* value, const char** rest);

// The options the loader reads, as they are looked for. Only the start of
// a word is compared, so each key matches every word beginning with it.
namespace loader_option {
constexpr char noserial[] = "-noserial";
constexpr char wait[] = "-wait";
constexpr char maxmem[] = "-maxmem=";
constexpr char mem[] = "-mem=";
constexpr char measure[] = "-measure";
constexpr char measure_strict[] = "-measure-strict";
constexpr char verify[] = "-verify";
constexpr char modaddr[] = "-modaddr";
constexpr char presetmem[] = "-presetmem=";
}  // namespace loader_option

// Every key above, in the order the loader acts on them.
constexpr const char* Loader_option_keys[] = {
    loader_option::noserial, loader_option::wait,           loader_option::maxmem,
    loader_option::mem,      loader_option::measure,        loader_option::measure_strict,
    loader_option::verify,   loader_option::modaddr,        loader_option::presetmem,
};

bool option_noserial(const char* cmdline);
bool option_wait(const char* cmdline);
bool option_verify(const char* cmdline);
// "-measure" (also given by "-measure-strict", which makes a failing TPM
// call stop the boot).
bool option_measure(const char* cmdline);
bool option_measure_strict(const char* cmdline);

// Size limit of "RAM" in bytes: "-maxmem=" in MiB (base 10), else all ones.
uint64_t read_maxmem(const char* cmdline);

// One "-mem=" value ("size@start", text behind "="): true if it gives a
// usable range, then *start and *size (nonzero, not wrapping) are set.
bool read_mem_value(const char* value, uint64_t* start, uint64_t* size);

// Calls visit for every counting "-mem=" occurrence, in line order, with
// the option's text, whether its value is usable and, if so, its range.
using Mem_option_visitor = void (*)(void* context, const char* option, bool usable, uint64_t start,
                                    uint64_t size);
void visit_mem_options(const char* cmdline, Mem_option_visitor visit, void* context);

// Adds one ".ram" region to "RAM" per usable "-mem=size@start"; true if
// some option reached the list's add.
bool add_mem_options(const char* cmdline);

// Largest "-modaddr" value the loader takes: its address, raised to a
// page, still fits in 64 bits.
constexpr uint64_t Max_modaddr = 0xFFFFFFFFFFFFF000ull - s32g::Ram_base;

// The "-modaddr" value as given (RAM-relative); false without the option
// or without a value behind it.
bool find_modaddr(const char* cmdline, uint64_t* value);

// The module address a "-modaddr" value asks for (value + RAM base, not yet
// raised to a page); false for a bogus value, which the loader stops on.
bool modaddr_from_value(uint64_t value, uint64_t* addr);

// Sets mod_addr from "-modaddr" (RAM-relative) and returns it; stops on a
// bogus value. Without the option mod_addr stays as it is.
uint64_t read_modaddr(const char* cmdline);

// Raises an address to the next multiple of 4096.
uint64_t align_mod_addr(uint64_t addr);

// True if "-presetmem=" is given; *fill gets its value modulo 256.
bool read_presetmem(const char* cmdline, uq_uint8_t* fill);
