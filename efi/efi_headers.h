#pragma once
// gnu-efi's declarations: types, protocols, the library functions.
extern "C" {
#include <efi.h>
#include <efilib.h>
}
