// The window stack: current window, closing, placements and the underflow exit.

#include "screen/screen_internal.h"
#include "screen/screen_test_util.h"

using screen_detail::flush_row;

namespace {

using Windows = ScreenTest;

// Closing only marks the record, so this follows one window through three stages: marked, still
// drawn, then released by the update that the next output sets off.
TEST_F(Windows, AfterCloseOutputGoesBelowAndTheClosedWindowStaysUntilTheUpdate) {
  win_open(1, 1, 24, 80);
  Window* bottom = current_window();
  win_open(2, 2, 3, 10);
  put_text(1, 1, 2, "%s", "top");
  screen_update();
  win_close();
  EXPECT_EQ(current_window(), bottom);
  EXPECT_EQ(close_pending(), 1);
  // Row 1, column 1 of a window opened at (2, 2) is screen cell (1, 1) counted from 0.
  EXPECT_EQ(screen_text(1, 1, 3), "top") << "still shown";
  put_char(10, 1, 1, 'q');  // the first cell written runs the update
  EXPECT_EQ(close_pending(), 0);
  EXPECT_EQ(screen_text(1, 1, 3), "   ");
  EXPECT_EQ(bottom->next_up, nullptr);
  flush_row();
  EXPECT_EQ(term_mem_cell(9, 0).ch, 'q');
}

TEST_F(Windows, OutputAfterClosingTwiceWithoutAnUpdateReachesTheLiveWindow) {
  win_open(1, 1, 24, 80);
  Window* bottom = current_window();
  win_open(2, 2, 3, 10);
  win_close();
  // The closed record is still linked here and win_open stacks above the topmost record, so the
  // order is bottom, closed, new. The second win_close must skip the closed one to reach bottom.
  win_open(5, 5, 3, 10);
  win_close();
  EXPECT_EQ(current_window(), bottom);
  put_text(1, 1, 2, "%s", "kept");
  screen_update();
  EXPECT_EQ(screen_text(0, 0, 4), "kept");
  // One update has to unlink both marked records.
  EXPECT_EQ(bottom->next_up, nullptr);
}

TEST_F(Windows, PlacementRecords) {
  struct Case {
    const char* name;
    WindowPlacement given;
    int drow, dcol;
    int shown_row, shown_col;  // 0-based, after opening
    WindowPlacement written;
  };
  // A placement's col is 1-based with 0 for none, its row 0-based: {11, 4} shows at row 4, column
  // 10. Moving by (-1, 2) gives row 3, column 12, written as {13, 3}. Ten rows up puts the 5-row
  // window at row -6, wholly off the screen, so zeros are written; so does column -30 with a width
  // of 20.
  const Case cases[] = {
      {"nothing remembered", {0, 0}, 0, 0, 2, 9, {10, 2}},
      {"remembered position", {11, 4}, 0, 0, 4, 10, {11, 4}},
      {"moved up and right", {11, 4}, -1, 2, 4, 10, {13, 3}},
      {"moved above the screen", {11, 4}, -10, 0, 4, 10, {0, 0}},
      {"moved left of the screen", {11, 4}, 0, -40, 4, 10, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(true);
    win_open(1, 1, 24, 80);
    WindowPlacement placement = c.given;
    win_open_placed(3, 10, 5, 20, &placement);
    Window* w = current_window();
    EXPECT_EQ(w->screen_row, c.shown_row);
    EXPECT_EQ(w->screen_col, c.shown_col);
    EXPECT_EQ(w->open_row, 2);
    EXPECT_EQ(w->open_col, 9);
    EXPECT_EQ(w->placement, &placement);
    screen_update();
    // The moved record takes the placement pointer and the old one loses it, so releasing the old
    // one writes nothing.
    win_move(c.drow, c.dcol);
    EXPECT_EQ(placement.col, c.given.col) << "written only when the window is removed";
    win_close();
    // The release inside this update writes the placement, and must come while the local variable
    // still exists.
    screen_update();
    EXPECT_EQ(placement.col, c.written.col);
    EXPECT_EQ(placement.row, c.written.row);
  }
}

// With no window below, win_close frees the stack through free_all_windows, which skips the
// placement write in release_window.
TEST_F(Windows, LastWindowDoesNotWriteItsPlacement) {
  WindowPlacement placement{7, 7};
  win_open_placed(1, 1, 3, 3, &placement);
  win_close();
  EXPECT_EQ(placement.col, 7);
  EXPECT_EQ(placement.row, 7);
}

TEST_F(Windows, RowTablePointsIntoTheCurrentWindow) {
  win_open(1, 1, 24, 80);
  win_open(4, 4, 2, 5);
  put_char(2, 5, 3, 'z');
  Window* w = current_window();
  // Rows are 10 bytes long, so row 2, column 5 is at 10 + 8 = 18, with its attribute at 19.
  EXPECT_EQ(w->buffer[1 * w->stride + 2 * 4], 'z');
  EXPECT_EQ(w->buffer[1 * w->stride + 2 * 4 + 1], 3);
  EXPECT_EQ(w->win_state, WIN_DIRTY);
  screen_update();
  EXPECT_EQ(w->win_state, 0);
}

TEST_F(Windows, NewWindowsAreBlankWithAttributeOne) {
  win_open(1, 1, 24, 80);
  win_open(2, 3, 4, 5);
  Window* w = current_window();
  // Steps by cell: a character byte, then its attribute byte.
  for (int i = 0; i < w->rows * w->stride; i += 2) {
    ASSERT_EQ(w->buffer[i], ' ');
    ASSERT_EQ(w->buffer[i + 1], 1);
  }
  EXPECT_EQ(w->prompt_line, nullptr);
  EXPECT_EQ(update_all_pending(), 1);
}

using WindowsDeathTest = ScreenTest;

// The threadsafe style runs the test again in a child process, so the second check repeats the
// open and close there before its own win_close. Closing the last window empties the stack, which
// makes the next close fail like the first.
TEST_F(WindowsDeathTest, CloseWithNoWindowIsStackUnderflow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(win_close(), testing::ExitedWithCode(1), "^Window Stack Underflow$");
  win_open(1, 1, 24, 80);
  win_close();
  EXPECT_EXIT(win_close(), testing::ExitedWithCode(1), "^Window Stack Underflow$");
}

}  // namespace
