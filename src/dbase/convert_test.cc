// Numeric conversions: keys as little-endian doubles, field formatting and reading.

#include <gtest/gtest.h>

#include <cstring>

#include "dbase/dbase.h"

namespace {

TEST(ConvertTest, NumericKeysAreLittleEndianDoubles) {
  // Text after the number is ignored, so "12.5abc" gives 12.5, and blanks give zero. "-0" must
  // give eight zero bytes, although a negative zero double has its sign bit set in the last byte.
  struct Row {
    const char* text;
    unsigned char bytes[8];
  } rows[] = {
      {"0", {0, 0, 0, 0, 0, 0, 0, 0}},
      {"   ", {0, 0, 0, 0, 0, 0, 0, 0}},
      {"-0", {0, 0, 0, 0, 0, 0, 0, 0}},
      {"-99999.99", {0x71, 0x3d, 0x0a, 0xd7, 0xff, 0x69, 0xf8, 0xc0}},
      {"1001.", {0, 0, 0, 0, 0, 0x48, 0x8f, 0x40}},
      {" \t+1.5", {0, 0, 0, 0, 0, 0, 0xf8, 0x3f}},
      {"12.5abc", {0, 0, 0, 0, 0, 0, 0x29, 0x40}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // The first byte passes the key type in and is overwritten by the result, so each row needs a
    // fresh buffer.
    unsigned char k[8] = {'N'};
    ASSERT_EQ(db_numeric_key(row.text, k), DB_OK);
    EXPECT_EQ(0, std::memcmp(k, row.bytes, 8));
  }
  unsigned char k[8] = {'D'};
  EXPECT_EQ(db_numeric_key("1", k), DB_ERR_ARG);  // date conversion is not offered
}

TEST(ConvertTest, FormatNumericRightJustifiesWithExactDecimals) {
  // "0.5" with two decimals needs four characters, so at width 3 the leading zero goes. "123456"
  // cannot fit in 5, which blanks the field and returns DB_ERR_FULL.
  struct Row {
    const char* text;
    int width, decimals;
    const char* want;
    int result;
  } rows[] = {
      {"2912.82", 9, 2, "  2912.82", DB_OK},
      {"0", 5, 0, "    0", DB_OK},
      {"12.", 9, 2, "    12.00", DB_OK},
      {"-0.005", 6, 2, " -0.01", DB_OK},
      {"0.004", 6, 2, "  0.00", DB_OK},
      {"9.999", 6, 2, " 10.00", DB_OK},
      {"1.5e3", 8, 1, "  1500.0", DB_OK},
      {"1e-05", 8, 5, " 0.00001", DB_OK},
      {"0.5", 3, 2, ".50", DB_OK},
      {"", 5, 0, "     ", DB_OK},
      {"123456", 5, 0, "     ", DB_ERR_FULL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    char dest[32];
    // The filler makes a write past the field's width show up at dest[width].
    std::memset(dest, '#', sizeof dest);
    EXPECT_EQ(db_format_numeric(row.text, row.width, row.decimals, dest), row.result);
    EXPECT_EQ(std::string(dest, size_t(row.width)), row.want);
    EXPECT_EQ(dest[row.width], '#');  // exactly width characters, no terminator
  }
}

TEST(ConvertTest, ReadNumericDropsLeadingBlanks) {
  char text[16];
  ASSERT_EQ(db_read_numeric("  2912.82", 9, text), DB_OK);
  EXPECT_STREQ(text, "2912.82");
  ASSERT_EQ(db_read_numeric("     ", 5, text), DB_OK);
  EXPECT_STREQ(text, "");
  // Width 5 ends the field right after "42", so "XYZ" lies outside it.
  ASSERT_EQ(db_read_numeric("   42XYZ", 5, text), DB_OK);
  EXPECT_STREQ(text, "42");
}

}  // namespace
