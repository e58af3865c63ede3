/*
 * Reads the built help files back through the store and holds keys 1 to 29 to the layout and text
 * rules of help_compile; the index record comes first, because the header and text reads work from
 * the entry it leaves in current_entry.
 */
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "help/help_internal.h"
#include "help/help_test_util.h"

namespace {
class HelpCompileTest : public HelpFixture {};

TEST_F(HelpCompileTest, ShippedFilesHoldEveryKeyWithTextsForTheKeysUsed) {
  write_file("kestrano.HLP", read_file(KESTRANO_BINARY_DIR "/kestrano.HLP"));
  write_file("kestrano.NDX", read_file(KESTRANO_BINARY_DIR "/kestrano.NDX"));
  ASSERT_EQ(open_help_files("kestrano", 1), 1);
  EXPECT_GE(help_entry_count(), 29);
  const int used[] = {2, 3, 4, 5, 14, 25, 26, 27, 28, 29};
  for (int key = 1; key <= 29; ++key) {
    SCOPED_TRACE(key);
    ASSERT_EQ(read_index_record(key), 1);
    ASSERT_EQ(read_hdr(&current_entry()), 1);
    ASSERT_EQ(read_help(&current_entry()), 1);
    const HelpLayout& l = help_layout();
    EXPECT_GE(l.top, 1);
    EXPECT_LE(l.top + l.height, 24);
    // The sum is one past the right edge: left 1 with width 80 gives 81.
    EXPECT_LE(l.left + l.width, 81);
    EXPECT_GE(l.tab_setting, 1);
    std::string text(help_text(), current_entry().length);
    EXPECT_EQ(text.back(), '\f');
    bool is_used = std::find(std::begin(used), std::end(used), key) != std::end(used);
    if (!is_used) {
      EXPECT_EQ(text, "\r\n\f");
      continue;
    }
    EXPECT_GT(text.size(), 40u);
    // The whole text fits the window, and no line is wider than it.
    EXPECT_EQ(count_text_lines(text.data(), int(text.size())) + 2, l.height);
    size_t start = 0;
    // The last byte is the form feed, so the walk ends after the final CR LF.
    while (start < text.size() - 1) {
      size_t end = text.find("\r\n", start);
      EXPECT_LE(int(end - start), l.width - 2);
      start = end + 2;
    }
    if (key != 14) {
      EXPECT_NE(text.find("Alt-1"), std::string::npos);
    }
    // With the default top of 24 - height, this allows 15 rows: 12 text lines and the form feed
    // count 13, plus 2.
    if (key >= 26) {
      EXPECT_GE(l.top, 9);  // the entry form (lines 4 to 8) stays in view
    }
  }
  close_help_files("kestrano");
}
}  // namespace
