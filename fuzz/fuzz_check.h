// A property a target checks on what the code under test gave back; a
// broken one ends the run as a crash, so the fuzzer keeps the input.
#pragma once

#include <cstdlib>

#include "host/best_effort.h"

#define FUZZ_CHECK(condition)                                                        \
  do {                                                                               \
    if (!(condition)) {                                                              \
      tell_stderr("%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                  \
    }                                                                                \
  } while (false)
