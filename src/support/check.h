// ORVANE_CHECK: stops the process on a programming error (a broken precondition), never on bad
// input. Bad input is an Error value or a counted event.
#pragma once

#include <cstdio>
#include <cstdlib>

#define ORVANE_CHECK(cond, message)                                                              \
  do {                                                                                           \
    if (!(cond)) [[unlikely]] {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s: %s\n", __FILE__, __LINE__, #cond, message); \
      std::abort();                                                                              \
    }                                                                                            \
  } while (false)
