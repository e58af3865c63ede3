#include <gtest/gtest.h>
#include "cli/cli_internal.h"
TEST(Sha1, Abc) {
  unsigned char d[20];
  sha1(reinterpret_cast<const unsigned char*>("abc"), 3, d);
  EXPECT_EQ(d[0], 0xa9);
}
