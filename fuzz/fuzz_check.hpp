// Invariant checks inside fuzz targets: a broken invariant aborts, so that
// libFuzzer (or the corpus replay under the sanitizers) reports the input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond, what)                                   \
  do {                                                           \
    if (!(cond)) {                                               \
      std::fprintf(stderr, "fuzz invariant broken: %s\n", what); \
      std::abort();                                              \
    }                                                            \
  } while (0)
