// Checks of a fuzz harness beyond "no crash": a failed check prints what
// failed and aborts, so the driver saves the input that broke it.
//
//   VELM_FUZZ_CHECK(back && *back == value);
#pragma once

#include <cstdio>
#include <cstdlib>

#define VELM_FUZZ_CHECK(condition)                                                         \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (false)
