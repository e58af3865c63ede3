// Lines of a notice broken between words.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "term/text_wrap.h"

namespace {

const std::string NOTICE = "Kestrano needs a terminal of at least 80 x 24; this one is 60x20";

TEST(WrapWords, BreaksBetweenWordsNeverInsideOne) {
  struct Case {
    const char* name;
    std::string text;
    int width;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      // Cut at 60 columns, the size came out as "6" and "0x20".
      {"the notice at 60 columns", NOTICE, 60,
       {"Kestrano needs a terminal of at least 80 x 24; this one is", "60x20"}},
      {"the notice at 20 columns", NOTICE, 20,
       {"Kestrano needs a", "terminal of at least", "80 x 24; this one is", "60x20"}},
      {"wide enough for all", NOTICE, 64, {NOTICE}},
      {"a word exactly as wide as the line", "abcde fg", 5, {"abcde", "fg"}},
      {"only a word wider than the line is cut", "ab abcdefgh c", 3, {"ab", "abc", "def", "gh", "c"}},
      {"runs of blanks break like one", "ab   cd  ", 10, {"ab cd"}},
      {"a width below 1 is 1", "ab", 0, {"a", "b"}},
      {"nothing", "", 10, {}},
      {"blanks only", "   ", 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wrap_words(c.text, c.width), c.lines);
  }
}

// Whatever the width from the longest word's ("terminal") on, no line is wider than it, and
// the words come out whole and in order.
TEST(WrapWords, EveryWidthKeepsTheWordsWhole) {
  for (int width = 8; width <= 70; ++width) {
    SCOPED_TRACE(width);
    std::string joined;
    for (const std::string& line : wrap_words(NOTICE, width)) {
      EXPECT_LE(int(line.size()), width);
      EXPECT_NE(line.front(), ' ');
      EXPECT_NE(line.back(), ' ');
      joined += (joined.empty() ? "" : " ") + line;
    }
    EXPECT_EQ(joined, NOTICE);
  }
}

}  // namespace
