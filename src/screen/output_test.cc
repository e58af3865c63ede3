// Text, box and fill output and the prompt line, checked cell by cell on the memory device.

#include <cstring>

#include "screen/screen_internal.h"
#include "screen/screen_test_util.h"

using screen_detail::flush_row;

namespace {

using Output = ScreenTest;

// The cell of the current window's buffer (1-based row and column), as stored.
struct Stored {
  // With BOX_FLAG set in attr, ch holds a box element code rather than a character; otherwise attr
  // is the plain attribute index, not the colour byte the device gets.
  uint8_t ch, attr;
};
// Reads the window's own memory, so it sees output before any screen_update. Row 0 is valid only
// after show_prompt has given the window a prompt line, and nothing here checks rows or columns
// against the window.
Stored stored(int row, int col) {
  Window* w = current_window();
  const uint8_t* p = row == 0 ? w->prompt_line + 2 * (col - 1)
                              : w->buffer + (row - 1) * w->stride + 2 * (col - 1);
  return {p[0], p[1]};
}

// The left part starts at column 2, so its 41 characters fill columns 2..42. The right part " ADD
// " has 5 characters and starts at 80 - 5 = 75, which leaves column 80 blank.
TEST_F(Output, PromptLineLayout) {
  win_open(1, 1, 24, 80);
  show_prompt("^F1^ Help  ^Tab^ Back  ^Enter^ Accept  ^Esc^ Exit> ADD ");
  screen_update();
  const std::string left = "F1 Help  Tab Back  Enter Accept  Esc Exit";
  ASSERT_EQ(left.size(), 41u);
  EXPECT_EQ(screen_text(23, 1, 41), left);
  EXPECT_EQ(screen_text(23, 74, 5), " ADD ");
  // Columns (1-based) in attribute index 2: the key names and the right part.
  auto highlighted = [](int col) {
    return (col >= 2 && col <= 3) || (col >= 11 && col <= 13) || (col >= 21 && col <= 25) ||
           (col >= 35 && col <= 37) || (col >= 75 && col <= 79);
  };
  for (int col = 1; col <= 80; ++col) {
    SCOPED_TRACE(col);
    TermCell cell = term_mem_cell(23, col - 1);
    EXPECT_EQ(cell.attr, colour(highlighted(col) ? 2 : 5));
    EXPECT_EQ(stored(0, col).attr, highlighted(col) ? 2 : 5);
    // The margins and the gap between the two parts keep the blanks that show_prompt writes first,
    // in index 5.
    if (col == 1 || (col >= 43 && col <= 74) || col == 80) {
      EXPECT_EQ(cell.ch, ' ');
    }
  }
}

// Drawing stops once the column passes 80. Of the 85 x's, 79 fit in columns 2..80, and the loop
// ends before it reaches the '>', so the right part is never drawn.
TEST_F(Output, PromptLineTooLongIsCutAndLosesItsRightPart) {
  win_open(1, 1, 24, 80);
  std::string text(85, 'x');
  text += "> RIGHT ";
  show_prompt(text.c_str());
  screen_update();
  EXPECT_EQ(term_mem_cell(23, 0).ch, ' ');
  EXPECT_EQ(screen_text(23, 1, 79), std::string(79, 'x'));
}

// The right part has 9 characters, so it starts at column 80 - 9 = 71, which is 70 on the device's
// 0-based scale.
TEST_F(Output, PromptRightPartIsShownAsPlainText) {
  win_open(1, 1, 24, 80);
  show_prompt("^Esc^ Exit> 100% %s ");
  screen_update();
  EXPECT_EQ(screen_text(23, 70, 10), " 100% %s  ") << "ends at column 79, column 80 blank";
  EXPECT_EQ(term_mem_cell(23, 70).attr, colour(2));
  EXPECT_EQ(term_mem_cell(23, 79).attr, colour(5));
}

TEST_F(Output, PromptOnAShownWindowReachesTheScreenAtOnce) {
  win_open(1, 1, 24, 80);
  // Shows the window first: on a window still waiting for its first update, show_prompt would only
  // mark the new line and leave the drawing to the next screen_update.
  screen_update();
  term_mem_reset_count();
  show_prompt("^Esc^ Exit");
  EXPECT_EQ(screen_text(23, 1, 8), "Esc Exit") << "a new prompt line updates the screen";
  // The row cache shows the new line, then the update composes row 23 without it.
  EXPECT_EQ(term_mem_cells_written(), 160);
  show_prompt("^Esc^ Exit");
  // The prompt line exists by now, so show_prompt no longer updates the screen itself; the row
  // stays in the cache until it is flushed.
  flush_row();
  EXPECT_EQ(term_mem_cells_written(), 160) << "the same prompt again writes nothing";
  show_prompt("^Esc^ Quit");
  flush_row();
  EXPECT_EQ(screen_text(23, 1, 8), "Esc Quit");
  EXPECT_EQ(term_mem_cells_written(), 162) << "E and x changed, i and t did not";
}

TEST_F(Output, EachWindowHasItsOwnPromptLine) {
  win_open(1, 1, 24, 80);
  show_prompt("lower");
  screen_update();
  win_open(5, 5, 3, 10);
  show_prompt("upper");
  screen_update();
  EXPECT_EQ(screen_text(23, 1, 5), "upper");
  win_close();
  screen_update();
  EXPECT_EQ(screen_text(23, 1, 5), "lower");
}

// The two functions differ twice: put_padded pads in the text's attribute and returns the width,
// while put_text_padded pads in index 1 and returns the characters of text written.
TEST_F(Output, PaddedTextAttributes) {
  win_open(1, 1, 24, 80);
  EXPECT_EQ(put_padded(2, 1, 3, 10, "abc"), 10);
  EXPECT_EQ(put_text_padded(3, 1, 3, 10, "%s", "abc"), 3);
  for (int col = 1; col <= 10; ++col) {
    SCOPED_TRACE(col);
    EXPECT_EQ(stored(2, col).ch, col <= 3 ? "abc"[col - 1] : ' ');
    EXPECT_EQ(stored(2, col).attr, 3);
    EXPECT_EQ(stored(3, col).ch, col <= 3 ? "abc"[col - 1] : ' ');
    EXPECT_EQ(stored(3, col).attr, col <= 3 ? 3 : 1);
  }
  EXPECT_EQ(put_padded(4, 1, 3, 2, "abc"), 2);
  EXPECT_EQ(stored(4, 3).ch, ' ') << "cut at the width";
}

TEST_F(Output, PutStringCounts) {
  win_open(1, 1, 24, 80);
  EXPECT_EQ(put_string(1, 1, 2, 0, "abc"), 0);
  EXPECT_EQ(stored(1, 1).ch, ' ');
  EXPECT_EQ(put_string(1, 1, 2, 2, "abc"), 2);
  EXPECT_EQ(put_string(1, 1, 2, 9, "abc"), 3);
  EXPECT_EQ(put_text(2, 1, 2, "%d-%s", 42, "x"), 4);
}

// The start is col + (width - len) / 2, and the division truncates toward zero. Thus 11 characters
// in width 10 give -1 / 2 = 0 and start at col itself, while both 12 and 13 give -1 and start one
// column to its left. Text longer than the width is not cut.
TEST_F(Output, PutCentredPositions) {
  struct Case {
    const char* text;
    int col, width, start;  // start: the 1-based column of the first character
  };
  const Case cases[] = {
      {"abcde", 1, 10, 3},       {"abcde", 1, 11, 4},       {"abcdefghijk", 1, 10, 1},
      {"abcdefghijkl", 5, 10, 4}, {"abcdefghijklm", 5, 10, 4}, {"", 1, 10, 6},
      {"ab", 20, 6, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.width));
    start(true);
    win_open(1, 1, 24, 80);
    // Dots show which cells were left alone: put_centred writes only the text and pads neither
    // side.
    put_repeat(1, 1, 1, 80, '.');
    EXPECT_EQ(put_centred(1, c.col, 2, c.width, "%s", c.text), c.width);
    int len = int(strlen(c.text));
    for (int col = 1; col <= 40; ++col) {
      bool inside = col >= c.start && col < c.start + len;
      EXPECT_EQ(stored(1, col).ch, inside ? c.text[col - c.start] : '.') << col;
    }
  }
}

// The start is 1 + (10 - 12) / 2 = 0. put_char drops the 'a' at column 0, and the other letters
// keep their places, so 'l' lands in column 11, beyond the width asked for.
TEST_F(Output, CentredTextStartingLeftOfTheWindowLosesOnlyTheCellsOutside) {
  win_open(1, 1, 24, 80);
  put_centred(1, 1, 2, 10, "%s", "abcdefghijkl");  // starts at column 0
  EXPECT_EQ(stored(1, 1).ch, 'b');
  EXPECT_EQ(stored(1, 11).ch, 'l');
}

TEST_F(Output, DrawBoxElementCodes) {
  win_open(1, 1, 24, 80);
  put_char(2, 2, 1, 'i');
  put_char(2, 3, 1, 'j');
  draw_box(1, 1, 5, 3, 4);
  // Style 0 adds nothing to the element numbers, so the codes are the bare elements; 0 marks the
  // inside cells, which draw_box does not write.
  const int codes[3][4] = {{2, 7, 7, 1}, {8, 0, 0, 8}, {3, 7, 7, 4}};
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 4; ++c) {
      SCOPED_TRACE(std::to_string(r) + "," + std::to_string(c));
      if (codes[r - 1][c - 1] == 0) {
        EXPECT_EQ(stored(r, c).ch, r == 2 && c == 2 ? 'i' : 'j') << "the inside is kept";
        EXPECT_EQ(stored(r, c).attr, 1);
      } else {
        EXPECT_EQ(stored(r, c).ch, codes[r - 1][c - 1]);
        EXPECT_EQ(stored(r, c).attr, 5 | BOX_FLAG);
      }
    }
  screen_update();
  EXPECT_EQ(screen_text(0, 0, 4), "\xDA\xC4\xC4\xBF");
  EXPECT_EQ(screen_text(2, 0, 4), "\xC0\xC4\xC4\xD9");
  EXPECT_EQ(term_mem_cell(1, 3).ch, 0xB3);
  // BOX_FLAG exists only in the buffer: the device gets the colour of index 5 alone.
  EXPECT_EQ(term_mem_cell(1, 0).attr, colour(5));
}

// Each stored code includes its style, for example 3 * 11 + 2 = 35 for the first top left corner,
// so a later set_box_style cannot alter a box already drawn. A 2 x 2 box is corners only, as the
// edge counts are 0.
TEST_F(Output, DrawBoxUsesTheStyleAndKeepsOldBoxes) {
  win_open(1, 1, 24, 80);
  set_box_style(3);
  draw_box(1, 1, 5, 2, 2);
  set_box_style(5);
  draw_box(1, 3, 5, 2, 2);
  EXPECT_EQ(get_box_style(), 5);
  screen_update();
  EXPECT_EQ(screen_text(0, 0, 4), "\xC9\xBB++");
  EXPECT_EQ(screen_text(1, 0, 4), "\xC8\xBC++");
  set_box_style(7);
  EXPECT_EQ(get_box_style(), 5) << "no such style";
}

// draw_box gives up before writing anything. Without that check put_char would drop only the
// bottom row, and the top edge would still appear.
TEST_F(Output, DrawBoxInAOneRowWindowDrawsNothing) {
  win_open(1, 1, 1, 80);
  draw_box(1, 1, 5, 2, 4);
  EXPECT_EQ(stored(1, 1).ch, ' ');
  EXPECT_EQ(stored(1, 1).attr, 1);
}

TEST_F(Output, WinFrameDrawsOnTheOuterCells) {
  win_open(1, 1, 24, 80);
  win_open(3, 11, 5, 20);
  win_frame(3, 5);
  EXPECT_EQ(get_box_style(), 0) << "the style is restored";
  screen_update();
  EXPECT_EQ(term_mem_cell(2, 10).ch, 0xC9);
  EXPECT_EQ(term_mem_cell(2, 29).ch, 0xBB);
  EXPECT_EQ(term_mem_cell(6, 10).ch, 0xC8);
  EXPECT_EQ(term_mem_cell(6, 29).ch, 0xBC);
  for (int c = 11; c < 29; ++c) EXPECT_EQ(term_mem_cell(2, c).ch, 0xCD) << c;
  for (int r = 3; r < 6; ++r) EXPECT_EQ(term_mem_cell(r, 10).ch, 0xBA) << r;
  EXPECT_EQ(term_mem_cell(3, 11).ch, ' ');
}

TEST_F(Output, DividerJoinsTheFrame) {
  win_open(1, 1, 24, 80);
  win_open(3, 11, 5, 20);
  win_frame(0, 5);
  // Row 3 of the window is device row 2 + 3 - 1 = 4. The divider spans all 20 columns, so its tees
  // replace the frame's vertical cells at both ends.
  draw_divider(3, 1, 5, 20);
  screen_update();
  EXPECT_EQ(term_mem_cell(4, 10).ch, 0xC3);
  EXPECT_EQ(term_mem_cell(4, 11).ch, 0xC4);
  EXPECT_EQ(term_mem_cell(4, 29).ch, 0xB4);
}

TEST_F(Output, RepeatsAndFills) {
  win_open(1, 1, 24, 80);
  put_repeat(1, 1, 2, 0, 'x');
  EXPECT_EQ(stored(1, 1).ch, ' ');
  put_repeat(1, 1, 2, 3, 'x');
  put_repeat_down(2, 1, 3, 2, 'y');
  fill_rows(5, 2, 4, 2, 3);
  EXPECT_EQ(stored(1, 3).ch, 'x');
  EXPECT_EQ(stored(1, 4).ch, ' ');
  EXPECT_EQ(stored(3, 1).ch, 'y');
  EXPECT_EQ(stored(4, 1).ch, ' ');
  // Blanks look the same as the window's own fill, so only the attribute shows where fill_rows
  // wrote: rows 5..6, columns 2..4.
  for (int r = 5; r <= 6; ++r)
    for (int c = 2; c <= 4; ++c) EXPECT_EQ(stored(r, c).attr, 4);
  EXPECT_EQ(stored(5, 5).attr, 1);
}

TEST_F(Output, FormatBufferKeepsEightyCharacters) {
  win_open(1, 1, 24, 80);
  std::string long_text(100, 'z');
  // The formatting reports 100 characters, but the count is limited to the 80 that the buffer
  // holds beside its terminator.
  EXPECT_EQ(put_text(1, 1, 1, "%s", long_text.c_str()), 80);
  EXPECT_EQ(strlen(format_buffer()), 80u);
  EXPECT_EQ(put_text(2, 1, 1, "%s", "100%"), 4) << "arguments are text, never formats";
  EXPECT_STREQ(format_buffer(), "100%");
}

}  // namespace
