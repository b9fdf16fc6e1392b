#pragma once
// Assertions guard invariants the loader itself guarantees; external input
// gets a panic with a message instead.
#include "console.h"

namespace kassert_detail {

// The source path as assertion reports show it: "src/region" for
// "src/region.cc", made at compile time.
template <size_t N> struct Source_path {
  char text[N] = {};
  consteval explicit Source_path(const char (&file)[N]) {
    size_t base = 0;
    for (size_t i = 0; i + 1 < N; ++i)
      if (file[i] == '/')
        base = i + 1;
    size_t end = N - 1;
    for (size_t i = base; i + 1 < N; ++i)
      if (file[i] == '.') {
        end = i;
        break;
      }
    for (size_t i = 0; i < end; ++i)
      text[i] = file[i];
  }
};

// One copy of each path in the image, shared by all its assertions.
template <Source_path P> constexpr const char* source_path() { return P.text; }

}  // namespace kassert_detail

#define KASSERT_SOURCE_PATH \
  (kassert_detail::source_path<kassert_detail::Source_path<sizeof(__FILE__)>(__FILE__)>())

#define kassert(expr) \
  ((expr) ? (void)0 : assert_fail(#expr, KASSERT_SOURCE_PATH, __LINE__, __PRETTY_FUNCTION__))

// For checks whose report is part of the loader's documented console output:
// file, line and function are given as the report must show them.
#define kassert_at(expr, file, line, function) \
  ((expr) ? (void)0 : assert_fail(#expr, file, line, function))
