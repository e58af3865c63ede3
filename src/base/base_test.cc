#include "base/base.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(StrUpper, ChangesOnlySmallLetters) {
  char text[] = "abc XYZ 09 \x81\xe4 z{`a";
  EXPECT_STREQ(str_upper(text), "ABC XYZ 09 \x81\xe4 Z{`A");
  EXPECT_EQ(str_upper(nullptr), nullptr);
}

TEST(LittleEndian, RoundTrips) {
  unsigned char b[4];
  put_le32(b, 0x12345678u);
  EXPECT_EQ(b[0], 0x78);
  EXPECT_EQ(b[3], 0x12);
  EXPECT_EQ(get_le32(b), 0x12345678u);
  put_le16(b, 0xBEEF);
  EXPECT_EQ(b[0], 0xEF);
  EXPECT_EQ(get_le16(b), 0xBEEF);
}

TEST(AllocOrDie, ZeroFillsAndNeverNull) {
  for (size_t size : {size_t(0), size_t(1), size_t(160), size_t(4000)}) {
    unsigned char* p = static_cast<unsigned char*>(alloc_or_die(size));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << i;
    free(p);
  }
}

TEST(FatalErrorDeathTest, WritesPercentUnchangedAndExitsOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fatal_error("%s", "file 100%d.txt gone"), testing::ExitedWithCode(1),
              "^file 100%d\\.txt gone$");
}

namespace {
void hook_writes_marker() { fputs("[restored]", stderr); }
}  // namespace

TEST(FatalErrorDeathTest, RunsHookBeforeMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_fatal_hook(hook_writes_marker);
        fatal_error("Window Stack Underflow");
      },
      testing::ExitedWithCode(1), "^\\[restored\\]Window Stack Underflow$");
}
