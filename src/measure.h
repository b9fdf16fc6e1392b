#pragma once
// Measured boot ("-measure"): the loader's command line, the board it chose,
// the module information (header, entries, names, command lines, digests and
// the attribute blocks that lie with them) and every module's data as stored
// in the image, in module order, each followed by its attribute block when
// that lies elsewhere, extended into one PCR by the firmware's TPM before
// any module is scanned or moved. The event texts are made here for the
// loader and for the tool that predicts the PCR.
#include "types.h"

class Boot_modules_image_mode;

// PCR 9: where boot loaders put what they load beside the kernel (PCRs 0-7
// are the firmware's, 8 and 9 the OS loader's).
constexpr unsigned Measure_pcr = 9;
// EV_IPL: an event of the loader that the firmware started.
constexpr uint32_t Measure_event_type = 0x0000000d;
// Event texts are cut to this many bytes.
constexpr unsigned Measure_description_max = 256;

// "kickstage command line: <cmdline>", zero-terminated in out (room bytes,
// at least 1); returns its length.
unsigned measure_cmdline_description(char* out, unsigned room, const char* cmdline);
// "kickstage module <index> <name>: <cmdline>".
unsigned measure_module_description(char* out, unsigned room, unsigned index, const char* name,
                                    const char* cmdline);
// "kickstage board: <board>", measured with the board's name as data.
unsigned measure_board_description(char* out, unsigned room, const char* board);
// The event of the module information [header, end of the information).
constexpr char Measure_module_information[] = "kickstage module information";
// "kickstage module <index> <name> attributes": an attribute block that
// lies outside the module information.
unsigned measure_attrs_description(char* out, unsigned room, unsigned index, const char* name);

// Measures the command line, the board (named board), the module
// information, then each module; prints one line per event with the digest
// the firmware logged and one with the PCR read back in that digest's bank.
// A failing TPM call stops the boot when strict ("-measure-strict"), else it
// is reported and the boot goes on. Without a TPM: one line, nothing
// measured, and when strict a stop.
void measure_boot(Boot_modules_image_mode& provider, const char* cmdline, const char* board, bool strict);
