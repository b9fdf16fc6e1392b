#pragma once
// The boot sequence from the banner to the jump into the kernel.

// Runs once; ends in the kernel or in a fatal stop.
void startup(const char* cmdline);

// Everything after the firmware set-up, in order: the platform finder, the
// module information, and the startup sequence with the loader's command
// line from the image. The EFI entry, the host simulator and the boot
// benchmark all start the loader here.
void loader_main();

// What the loader prints on the firmware console when no board takes the
// image on this machine, before it stops for good.
inline constexpr char No_platform_text[] = "No platform found, hangup.";

// Nodes a platform may report: a kernel info page names its node in one
// byte. More stop the boot with a message.
constexpr unsigned Max_nodes = 256;
