#pragma once
// Fixed-width types shared with the kernel and the boot image.
#include <stddef.h>
#include <stdint.h>

typedef uint8_t uq_uint8_t;
typedef uint16_t uq_uint16_t;
typedef uint32_t uq_uint32_t;
typedef uint64_t uq_uint64_t;
typedef int64_t uq_int64_t;
