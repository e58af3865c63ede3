#pragma once
// Test support: what a test does when a part it needs (root for a small file system of its
// own, a program, a locale, a server) cannot be set up on this machine. Elsewhere it says so
// on stderr (where ctest's output shows it) and skips; under CI (the environment's CI is
// "true") the run must prove every part, so it fails instead.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

// True when the environment's CI is "true".
bool test_under_ci();

// In a test body: when ok is false, a failure under CI, elsewhere a skip that says why.
#define TEST_NEEDS(ok, why)                                                         \
  do {                                                                              \
    if (!(ok)) {                                                                    \
      const std::string test_needs_why_ = (why);                                    \
      if (test_under_ci()) FAIL() << "cannot set up under CI: " << test_needs_why_; \
      std::fprintf(stderr, "SKIPPED: %s\n", test_needs_why_.c_str());              \
      GTEST_SKIP() << test_needs_why_;                                              \
    }                                                                               \
  } while (0)
