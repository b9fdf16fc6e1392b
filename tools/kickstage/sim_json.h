#pragma once
// kickstage sim --json: the run's outcome and what the kernel receives, as
// data (docs/json-output.md).
#include <cstdio>
#include <string>

#include "board_sim.h"
#include "sim_run.h"

namespace kickstage {

// The whole account of a finished boot as one JSON document.
void print_sim_json(const Sim_options& options, const host::Board_result& boot, Sim_status status,
                    const char* end_text, FILE* out);

}  // namespace kickstage
