/* See efibind.h beside this file. */
#include <aarch64/efilibplat.h>
