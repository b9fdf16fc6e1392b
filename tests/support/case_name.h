#pragma once
// Names parameterised test cases after their description (`what`), with
// every run of other characters turned into one underscore.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char* p = info.param.what; *p; ++p)
    if (isalnum((unsigned char)*p))
      name += *p;
    else if (!name.empty() && name.back() != '_')
      name += '_';
  return name;
}
