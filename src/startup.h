#pragma once
// The boot sequence from the banner to the jump into the kernel.

// Runs once; ends in the kernel or in a fatal stop.
void startup(const char* cmdline);

// Nodes a platform may report: a kernel info page names its node in one
// byte. More stop the boot with a message.
constexpr unsigned Max_nodes = 256;
