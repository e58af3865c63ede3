// Key codes: translate_key over every key, get_key's own rules (printable characters,
// Ctrl-C), the cursor shape and position.

#include <cstdio>
#include <cstdlib>

#include "screen/screen_test_util.h"

namespace {

using Keys = ScreenTest;

struct KeyCase {
  const char* name;
  int scan, ch;
  KeyCode code;
};

// Every key of the key table, as the PC keyboard delivers it, plus the consequences the
// callers live with.
const KeyCase KEY_CASES[] = {
    {"Return", 28, 13, KEY_RETURN},
    {"Ctrl-Return", 28, 10, KEY_RETURN},
    {"Tab", 15, 9, KEY_TAB},
    {"Esc", 1, 27, KEY_ESC},
    {"Backspace", 14, 8, KEY_BACKSPACE},
    {"F1", 59, 0, KEY_F1},
    {"F2", 60, 0, KEY_F2},
    {"F3", 61, 0, KEY_F3},
    {"F4", 62, 0, KEY_F4},
    {"F5", 63, 0, KEY_F5},
    {"F6", 64, 0, KEY_F6},
    {"F7", 65, 0, KEY_F7},
    {"F8", 66, 0, KEY_F8},
    {"F9", 67, 0, KEY_F9},
    {"F10", 68, 0, KEY_F10},
    {"Left", 75, 0, KEY_LEFT},
    {"Right", 77, 0, KEY_RIGHT},
    {"Up", 72, 0, KEY_UP},
    {"Down", 80, 0, KEY_DOWN},
    {"Ins", 82, 0, KEY_INS},
    {"Del", 83, 0, KEY_DEL},
    {"Home", 71, 0, KEY_HOME},
    {"End", 79, 0, KEY_END},
    {"PgUp", 73, 0, KEY_PGUP},
    {"PgDn", 81, 0, KEY_PGDN},
    {"Shift-F1", 84, 0, 0},
    {"Ctrl-F1", 94, 0, 0},
    {"Alt-F1", 104, 0, 0},
    {"Alt-A", 30, 0, 0},
    {"keypad 5 without NumLock", 76, '5', '5'},
    {"scan code decides first", 59, 'x', KEY_F1},
    {"Ctrl-A", 30, 1, KEY_RETURN},
    {"Ctrl-E", 18, 5, KEY_F1},
    {"Ctrl-X", 45, 24, KEY_PGDN},
    {"Ctrl-Backspace", 14, 127, 127},
    {"keypad dot with NumLock", 83, '.', KEY_DEL},
    {"Alt-130", 0, 130, -126},
    {"byte 255", 0, 255, -1},
    {"letter", 30, 'a', 'a'},
};

TEST_F(Keys, TranslateKey) {
  for (const KeyCase& k : KEY_CASES) {
    SCOPED_TRACE(k.name);
    if (k.ch >= 32 && k.ch <= 127 && k.scan != 59 && k.scan != 83) {
      EXPECT_EQ(translate_key(k.scan, k.ch), KeyCode(int8_t(k.ch)));
    } else {
      EXPECT_EQ(translate_key(k.scan, k.ch), k.code);
    }
  }
}

TEST_F(Keys, GetKey) {
  // get_key returns a character 32..127 before looking at the scan code: keypad '.' with
  // NumLock on reads as '.', not as Del.
  for (const KeyCase& k : KEY_CASES) {
    SCOPED_TRACE(k.name);
    start(true);
    win_open(1, 1, 24, 80);
    term_mem_push_key(k.scan, k.ch);
    KeyCode expected = k.ch >= 32 && k.ch <= 127 ? k.ch : k.code;
    EXPECT_EQ(get_key(), expected);
  }
}

TEST_F(Keys, GetKeyUpdatesTheScreenFirst) {
  win_open(1, 1, 24, 80);
  put_text(1, 1, 1, "%s", "shown");
  term_mem_push_text("a");
  EXPECT_EQ(get_key(), 'a');
  EXPECT_EQ(screen_text(0, 0, 5), "shown");
}

TEST_F(Keys, CtrlCRepaintsAndKeepsWaiting) {
  show_text_with_editing_cursor(1, "text");
  term_mem_reset_count();
  term_mem_push_key(46, 3);
  term_mem_push_text("z");
  EXPECT_EQ(get_key(), 'z');
  EXPECT_EQ(term_mem_cells_written(), 24 * 80);
  EXPECT_EQ(screen_text(0, 0, 4), "text");
  EXPECT_EQ(term_mem_cursor_shape(), 2) << "the editing cursor is back after the repaint";
  EXPECT_EQ(set_cursor(1), 1);
}

TEST_F(Keys, SetCursorSelectsShapesAndReturnsTheOldCode) {
  win_open(1, 1, 24, 80);
  EXPECT_EQ(term_mem_cursor_shape(), 0) << "hidden by the video state's start";
  EXPECT_EQ(set_cursor(1), 0);
  EXPECT_EQ(term_mem_cursor_shape(), 2);
  int calls = term_mem_shape_calls();
  EXPECT_EQ(set_cursor(1), 1) << "the same code again changes nothing";
  EXPECT_EQ(term_mem_shape_calls(), calls) << "and does not reach the device";
  EXPECT_EQ(set_cursor(-1), 1);
  EXPECT_EQ(term_mem_cursor_shape(), 1);
  EXPECT_EQ(set_cursor(7), -1);
  EXPECT_EQ(term_mem_cursor_shape(), 0);
}

TEST_F(Keys, CursorPositionWaitsForTheWindowsFirstUpdate) {
  win_open(1, 1, 24, 80);
  screen_update();
  win_open(5, 10, 3, 20);
  set_cursor_pos(2, 3);
  EXPECT_EQ(term_mem_cursor_row(), 0);
  EXPECT_EQ(term_mem_cursor_col(), 0);
  screen_update();
  EXPECT_EQ(term_mem_cursor_row(), 5);
  EXPECT_EQ(term_mem_cursor_col(), 11);
  set_cursor_pos(1, 1);  // now the window is on the screen: at once
  EXPECT_EQ(term_mem_cursor_row(), 4);
  EXPECT_EQ(term_mem_cursor_col(), 9);
}

TEST_F(Keys, CursorMoveFlushesTheRowCacheFirst) {
  win_open(1, 1, 24, 80);
  screen_update();
  put_text(1, 1, 1, "%s", "ab");
  set_cursor_pos(1, 3);
  EXPECT_EQ(screen_text(0, 0, 2), "ab");
}

using KeysDeathTest = ScreenTest;

void terminate_marker() {
  // The quit stays reported: a message box shown while closing files does not wait.
  term_mem_push_key(TERM_KEY_QUIT, 0);
  show_message("%s", "closing");
  fputs("terminating", stderr);
  exit(7);
}

TEST_F(KeysDeathTest, QuitFromTheDeviceCallsTheTerminateHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        win_open(1, 1, 24, 80);
        set_terminate_handler(terminate_marker);
        term_mem_push_key(TERM_KEY_QUIT, 0);
        get_key();
      },
      testing::ExitedWithCode(7), "terminating");
  EXPECT_EXIT(
      {
        win_open(1, 1, 24, 80);
        term_mem_push_key(TERM_KEY_QUIT, 0);
        get_key();
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
