// The C++ tests' check: a condition that fails is counted and printed with its place,
// and the test goes on; each test program reports the count when it ends.
#pragma once

#include <cstdio>

namespace brimquell_test {
inline int g_failed_checks = 0;
}  // namespace brimquell_test

#define CHECK(cond)                                                                   \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      ++brimquell_test::g_failed_checks;                                              \
      std::fprintf(stderr, "  %s:%d: CHECK(%s) failed\n", __FILE__, __LINE__, #cond); \
    }                                                                                 \
  } while (0)
