// The glyph table over all 256 bytes, with the device's stand-ins for terminals without
// Unicode (that glyphs read back to their bytes is the text library's test).

#include "term/cp437.h"

#include <gtest/gtest.h>

namespace {

bool is_control(char32_t u) { return u < 0x20 || (u >= 0x7F && u <= 0x9F); }

TEST(Cp437, EveryByteHasAPrintableGlyph) {
  for (int b = 0; b < 256; ++b) {
    // Names the byte in a failure message, as the expectations don't stop the loop.
    SCOPED_TRACE(b);
    EXPECT_FALSE(is_control(cp437_unicode[b]));
    // Surrogates are not characters; with the limit below, each glyph fits one UTF-16 unit.
    EXPECT_FALSE(cp437_unicode[b] >= 0xD800 && cp437_unicode[b] <= 0xDFFF);
    EXPECT_LE(cp437_unicode[b], char32_t(0xFFFF));
    EXPECT_GE(cp437_ascii[b], 0x20);
    EXPECT_LT(cp437_ascii[b], 0x7F);
    char acs = cp437_acs[b];
    // 0 means no line-drawing letter, so the range doesn't apply.
    if (acs) {
      EXPECT_TRUE(acs >= 0x2B && acs < 0x7F) << "a VT100 line-drawing letter";
    }
  }
}

TEST(Cp437, KnownGlyphs) {
  struct Case {
    int byte;
    char32_t glyph;
    char ascii;
    char acs;
  };
  // Single and double lines share letters: 0xB3 and 0xBA both expect x.
  const Case cases[] = {
      {0x00, U' ', ' ', 0},      {0x01, U'☺', 'o', 0},      {0x1B, U'←', '<', ','},
      {0x7F, U'⌂', '^', 0},      {0x41, U'A', 'A', 0},      {0x82, U'é', 'e', 0},
      {0xB3, U'│', '|', 'x'},    {0xBA, U'║', '|', 'x'},    {0xC4, U'─', '-', 'q'},
      {0xCD, U'═', '-', 'q'},    {0xC9, U'╔', '+', 'l'},    {0xDA, U'┌', '+', 'l'},
      {0xBF, U'┐', '+', 'k'},    {0xD9, U'┘', '+', 'j'},    {0xC0, U'└', '+', 'm'},
      {0xC3, U'├', '+', 't'},    {0xB4, U'┤', '+', 'u'},    {0xC5, U'┼', '+', 'n'},
      {0xCE, U'╬', '+', 'n'},    {0xC1, U'┴', '+', 'v'},    {0xC2, U'┬', '+', 'w'},
      {0xDB, U'█', '#', '0'},    {0xB1, U'▒', '#', 'a'},    {0xE1, U'ß', 'B', 0},
      {0xF8, U'°', 'o', 'f'},    {0xFF, U'\u00A0', ' ', 0}, {0x9C, U'£', 'L', '}'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.byte);
    EXPECT_EQ(cp437_unicode[c.byte], c.glyph);
    EXPECT_EQ(cp437_ascii[c.byte], c.ascii);
    EXPECT_EQ(cp437_acs[c.byte], c.acs);
  }
}

}  // namespace
