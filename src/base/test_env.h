#pragma once
// Test support: what a test does when a part it needs (root for a small file system of its
// own, a program, a locale, a server) cannot be set up on this machine. Elsewhere it says so
// visibly and skips; under CI (the environment's CI is "true") the run must prove every
// part, so it fails instead.

#include <gtest/gtest.h>

// True when the environment's CI is "true".
bool test_under_ci();

// In a test body: skips with why, or fails with it under CI.
#define SKIP_OR_FAIL_UNDER_CI(why)                                    \
  do {                                                                \
    if (test_under_ci()) {                                            \
      FAIL() << "under CI a test may not skip: " << why;              \
    } else {                                                          \
      GTEST_SKIP() << why;                                            \
    }                                                                 \
  } while (0)
