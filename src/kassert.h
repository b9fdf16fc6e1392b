#pragma once
// Assertions guard invariants the loader itself guarantees; external input
// gets a panic with a message instead.
#include "console.h"

#define kassert(expr) \
  ((expr) ? (void)0 : assert_fail(#expr, __FILE__, __LINE__, __PRETTY_FUNCTION__))

// For checks whose report is part of the loader's documented console output:
// file, line and function are given as the report must show them.
#define kassert_at(expr, file, line, function) \
  ((expr) ? (void)0 : assert_fail(#expr, file, line, function))
