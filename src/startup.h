#pragma once
// The boot sequence from the banner to the jump into the kernel.

// Runs once; ends in the kernel or in a fatal stop.
void startup(const char* cmdline);
