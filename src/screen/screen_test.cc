// Composition of the window stack into the screen: which cells reach the device, and when.

#include "screen/screen_internal.h"
#include "screen/screen_test_util.h"

using screen_detail::flush_row;

namespace {

using Composition = ScreenTest;

// After a reset repaint_all is 1, so screen_update zeroes old_row before comparing. A composed
// cell holds at least a blank, never 0, so each cell of a composed row counts as changed.
TEST_F(Composition, FirstUpdatePaintsEveryCellOfTheWindow) {
  struct Case {
    const char* name;
    int top, left, rows, cols;
    long cells;  // every cell of every row the window covers, and row 23, always recomposed
  };
  const Case cases[] = {
      {"full screen", 1, 1, 24, 80, 24 * 80},
      {"small window", 5, 10, 3, 20, 3 * 80 + 80},
      {"bottom line", 24, 1, 1, 80, 80},
      {"one cell", 1, 1, 1, 1, 80 + 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restarting restores repaint_all and empties the window stack; without it the second case
    // would be compared with the first one's screen and write fewer cells.
    start(true);
    win_open(c.top, c.left, c.rows, c.cols);
    EXPECT_EQ(term_mem_cells_written(), 0) << "nothing reaches the screen before the update";
    screen_update();
    EXPECT_EQ(term_mem_cells_written(), c.cells);
    TermCell cell = term_mem_cell(c.top - 1, c.left - 1);
    EXPECT_EQ(cell.ch, ' ');
    EXPECT_EQ(cell.attr, colour(1));
  }
}

TEST_F(Composition, RewritingTheSameTextWritesNoCell) {
  win_open(1, 1, 24, 80);
  put_text(3, 5, 2, "%s", "Hello");
  put_text(4, 5, 2, "%s", "World");
  screen_update();
  EXPECT_EQ(screen_text(2, 4, 5), "Hello");
  EXPECT_EQ(term_mem_cell(2, 4).attr, colour(2));
  term_mem_reset_count();
  // No update is pending now, so the row's old contents are cached before the first character is
  // stored. Moving to row 4 flushes row 3, and screen_update flushes row 4; both compare equal.
  put_text(3, 5, 2, "%s", "Hello");
  put_text(4, 5, 2, "%s", "World");
  screen_update();
  EXPECT_EQ(term_mem_cells_written(), 0);
  // One changed character is one cell.
  put_text(3, 5, 2, "%s", "Hallo");
  // No composition flag is set here, so screen_update returns right after flush_row and the single
  // write comes from the row cache.
  screen_update();
  EXPECT_EQ(term_mem_cells_written(), 1);
  EXPECT_EQ(screen_text(2, 4, 5), "Hallo");
}

TEST_F(Composition, RowCacheShowsARowWhenOutputMovesOn) {
  win_open(1, 1, 24, 80);
  screen_update();
  term_mem_reset_count();
  put_text(2, 1, 1, "%s", "abc");
  EXPECT_EQ(term_mem_cells_written(), 0) << "the row is still cached";
  // Storing in another row makes before_cell_write flush row 2, which writes its three changed
  // cells. The x itself stays in the cache until the explicit flush below.
  put_char(3, 1, 1, 'x');
  EXPECT_EQ(term_mem_cells_written(), 3);
  EXPECT_EQ(screen_text(1, 0, 3), "abc");
  flush_row();
  EXPECT_EQ(term_mem_cell(2, 0).ch, 'x');
}

// A new window leaves update_all_pending set, and before_cell_write then returns without caching
// or flushing, so changing rows writes nothing.
TEST_F(Composition, OutputWaitsInBuffersWhileAWindowIsNew) {
  win_open(1, 1, 24, 80);
  put_text(2, 1, 1, "%s", "abc");
  put_char(3, 1, 1, 'x');
  EXPECT_EQ(term_mem_cells_written(), 0);
  screen_update();
  EXPECT_EQ(screen_text(1, 0, 3), "abc");
}

TEST_F(Composition, ClosingAWindowEqualToWhatLiesBeneathWritesNoCell) {
  win_open(1, 1, 24, 80);
  put_text(6, 11, 3, "%s", "under");
  screen_update();
  win_open(6, 11, 1, 5);
  put_text(1, 1, 3, "%s", "under");
  screen_update();
  term_mem_reset_count();
  win_close();
  screen_update();
  EXPECT_EQ(term_mem_cells_written(), 0);
  EXPECT_EQ(current_window(), window_stack());
  EXPECT_EQ(window_stack()->next_up, nullptr) << "the closed record was released";
}

TEST_F(Composition, ClosingRestoresTheCellsBeneathAndThePromptLine) {
  win_open(1, 1, 24, 80);
  for (int r = 20; r <= 24; ++r) put_text(r, 1, 1, "row %d of the form", r);
  show_prompt("^F1^ Help> MAIN ");
  screen_update();
  std::string before[3];
  for (int i = 0; i < 3; ++i) before[i] = term_mem_row_text(21 + i);
  // This window covers rows 21 to 23, the prompt row included. compose_row goes from bottom to
  // top, so its cells overwrite the prompt line of the window beneath.
  win_open(22, 1, 3, 80);
  fill_rows(1, 1, 4, 3, 80);
  put_text(2, 3, 4, "%s", "covering");
  screen_update();
  EXPECT_EQ(screen_text(22, 2, 8), "covering");
  win_close();
  screen_update();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(term_mem_row_text(21 + i), before[i]) << i;
  EXPECT_EQ(term_mem_cell(23, 1).attr, colour(2));  // "F1" highlighted again
}

TEST_F(Composition, MovingWritesOnlyTheCellsThatDiffer) {
  win_open(1, 1, 24, 80);
  screen_update();
  win_open(5, 5, 3, 10);
  fill_rows(1, 1, 3, 3, 10);
  screen_update();
  term_mem_reset_count();
  win_move(0, 1);
  screen_update();
  // Each of the 3 rows: the new rightmost cell appears, the old leftmost one is uncovered;
  // the cells in between show the same blank in the same attribute and stay untouched.
  EXPECT_EQ(term_mem_cells_written(), 3 * 2);
  for (int r = 4; r <= 6; ++r) {
    EXPECT_EQ(term_mem_cell(r, 4).attr, colour(1)) << "uncovered: the window beneath";
    EXPECT_EQ(term_mem_cell(r, 5).attr, colour(3));
    EXPECT_EQ(term_mem_cell(r, 14).attr, colour(3));
  }
  // A move changes the current position, but open_col keeps the 0-based column the window was
  // opened at.
  EXPECT_EQ(current_window()->screen_col, 5);
  EXPECT_EQ(current_window()->open_col, 4);
}

TEST_F(Composition, MovingOverTextWritesTheDifferenceOnly) {
  win_open(1, 1, 24, 80);
  screen_update();
  win_open(10, 10, 1, 4);
  put_text(1, 1, 1, "%s", "abab");
  screen_update();
  term_mem_reset_count();
  win_move(0, 2);  // "abab" moved by two columns: the overlap shows "ab" over "ab"
  screen_update();
  // The text moves from columns 9..12 to 11..14: 9 and 10 turn blank, 13 and 14 gain "ab", and 11
  // and 12 keep the same letters and attribute.
  EXPECT_EQ(term_mem_cells_written(), 4);
  EXPECT_EQ(screen_text(9, 9, 6), "  abab");
  // No window covers a row without change: a move on row 10 leaves the others alone.
}

TEST_F(Composition, WinMoveByNothingCreatesNoRecord) {
  win_open(1, 1, 24, 80);
  win_open(3, 3, 2, 2);
  Window* w = current_window();
  win_move(0, 0);
  EXPECT_EQ(current_window(), w);
  EXPECT_EQ(w->next_up, nullptr);
}

TEST_F(Composition, BoxFlagSelectsTheBoxCharacter) {
  win_open(1, 1, 24, 80);
  // The code is 35, so put_cell reads box_chars[34], the second entry of the fourth group of 11,
  // which is 0xC9. The flag lies outside the four bits that select the attribute.
  put_char(1, 1, 1 | BOX_FLAG, 3 * 11 + 2);  // style 3 top left corner
  put_char(1, 2, 1, 3 * 11 + 2);             // the same code as a character
  screen_update();
  EXPECT_EQ(term_mem_cell(0, 0).ch, 0xC9);
  EXPECT_EQ(term_mem_cell(0, 0).attr, colour(1));
  EXPECT_EQ(term_mem_cell(0, 1).ch, 3 * 11 + 2);
}

TEST_F(Composition, AttributeTableFollowsTheDevice) {
  for (bool colour_device : {true, false}) {
    SCOPED_TRACE(colour_device ? "colour" : "monochrome");
    // The table is chosen by screen_init, which runs when a window is opened on an empty stack, so
    // each device needs a fresh start.
    start(colour_device);
    win_open(1, 1, 24, 80);
    EXPECT_EQ(colour_mode(), colour_device ? 1 : 0);
    const uint8_t* table = colour_device ? colour_attribute_table : mono_attribute_table;
    for (int i = 0; i < 16; ++i) put_char(1, i + 1, i, 'A' + i);
    screen_update();
    for (int i = 0; i < 16; ++i) EXPECT_EQ(term_mem_cell(0, i).attr, table[i]) << i;
  }
}

TEST_F(Composition, InstalledAttributeTableApplies) {
  uint8_t table[16];
  for (int i = 0; i < 16; ++i) table[i] = uint8_t(0x10 + i);
  win_open(1, 1, 24, 80);
  // This must follow win_open, whose screen_init installs the device's own table. Cells store the
  // index 5 and put_cell looks it up at write time, so 0x15 is what reaches the device.
  set_attribute_table(table);
  EXPECT_EQ(attribute_table()[5], 0x15);
  put_char(1, 1, 5, 'x');
  screen_update();
  EXPECT_EQ(term_mem_cell(0, 0).attr, 0x15);
}

TEST_F(Composition, SuspendClearsTheScreenAndRedrawRepaintsAll) {
  show_text_with_editing_cursor(2, "data");
  screen_suspend();
  for (int r = 0; r < 25; ++r)
    for (int c = 0; c < 80; ++c) {
      ASSERT_EQ(term_mem_cell(r, c).ch, ' ');
      ASSERT_EQ(term_mem_cell(r, c).attr, 0x07);
    }
  EXPECT_EQ(term_mem_cursor_shape(), 1) << "the start-up shape";
  EXPECT_EQ(term_mem_cursor_row(), 1);
  EXPECT_EQ(term_mem_cursor_col(), 1);
  EXPECT_EQ(term_mem_suspended(), 1);
  // The flag left set by the suspend keeps later output in the window buffers until a redraw
  // composes it.
  EXPECT_EQ(update_all_pending(), 1);
  term_mem_reset_count();
  screen_redraw();
  EXPECT_EQ(term_mem_suspended(), 0);
  // The redraw composes the 24 managed rows against zeroed old contents; the 25th line, cleared by
  // the suspend, is not part of it.
  EXPECT_EQ(term_mem_cells_written(), 24 * 80);
  EXPECT_EQ(screen_text(0, 0, 4), "data");
  EXPECT_EQ(term_mem_cursor_shape(), 2) << "the editing cursor selected before the suspend";
}

TEST_F(Composition, ClosingTheLastWindowClearsAndReopeningStartsAgain) {
  win_open(1, 1, 24, 80);
  put_text(1, 1, 1, "%s", "x");
  screen_update();
  // Closing the last window takes effect at once, with no screen_update: the stack is emptied and
  // the device cleared and suspended.
  win_close();
  EXPECT_EQ(window_stack(), nullptr);
  EXPECT_EQ(current_window(), nullptr);
  EXPECT_EQ(term_mem_cell(0, 0).ch, ' ');
  EXPECT_EQ(term_mem_cell(0, 0).attr, 0x07);
  EXPECT_EQ(term_mem_suspended(), 1);
  win_open(1, 1, 2, 2);
  EXPECT_EQ(term_mem_suspended(), 0);
  EXPECT_EQ(term_mem_cursor_shape(), 0) << "the video state starts again with no cursor";
}

TEST_F(Composition, WindowsOutsideTheScreenAreKeptInside) {
  win_open(1, 1, 24, 80);
  // The window is shifted, not cut: it keeps 10 rows and 20 columns (a stride of 40 bytes) and
  // ends up at 0-based row 14, column 60.
  win_open(20, 70, 10, 20);  // would reach line 29 and column 89
  Window* w = current_window();
  EXPECT_EQ(w->rows, 10);
  EXPECT_EQ(w->stride, 40);
  EXPECT_EQ(w->screen_row + w->rows, 24);
  EXPECT_EQ(w->screen_col + w->stride / 2, 80);
  put_char(11, 1, 1, 'x');   // below the window: dropped
  put_char(1, 21, 1, 'x');   // right of it: dropped
  put_char(0, 1, 1, 'x');    // no prompt line yet: dropped
  put_char(-1, 1, 1, 'x');
  win_open(0, 0, 0, 0);
  EXPECT_EQ(current_window()->rows, 1);
  screen_update();
  win_close();
  // Both upper windows are closed before any update; the one screen_update below releases both
  // records and leaves the full-screen window alone in the stack.
  win_close();
  screen_update();
  EXPECT_EQ(current_window(), window_stack());
}

TEST_F(Composition, MovedWindowsPartlyOffTheScreenAreClipped) {
  win_open(1, 1, 24, 80);
  win_open(1, 70, 3, 10);
  put_text(1, 1, 2, "%s", "0123456789");
  screen_update();
  win_move(0, 5);  // half of it beyond column 80
  win_move(-2, 0);  // and above line 1
  screen_update();
  // The window now starts at row -2, so its digits lie above the screen and row 0 shows its third
  // row, still blank.
  EXPECT_EQ(screen_text(0, 70, 10), "          ");
  // Row 3 lands on screen row -2 + 3 - 1 = 0, starting at column 74. flush_row skips columns from
  // 80 on, so only the first six letters are written.
  put_text(3, 1, 2, "%s", "abcdefghij");
  flush_row();
  EXPECT_EQ(screen_text(0, 74, 6), "abcdef");
  win_close();
  screen_update();
  EXPECT_EQ(screen_text(0, 74, 6), "      ");
}

}  // namespace
