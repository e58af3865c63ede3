// Test support: whether the run is CI's.

#include "base/test_env.h"

#include <cstdlib>
#include <cstring>

bool test_under_ci() {
  const char* ci = getenv("CI");
  return ci && std::strcmp(ci, "true") == 0;
}
