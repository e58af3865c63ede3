// Key codes: translate_key over every key, get_key's own rules (printable characters,
// Ctrl-C), the cursor shape and position.

#include <cstdio>
#include <cstdlib>

#include "screen/screen_test_util.h"
#include "term/pc_keys.h"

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
    {"Return", SCAN_RETURN, CHAR_RETURN, KEY_RETURN},
    {"Ctrl-Return", SCAN_RETURN, CHAR_LINE_FEED, KEY_RETURN},
    {"Tab", SCAN_TAB, CHAR_TAB, KEY_TAB},
    {"Esc", SCAN_ESC, CHAR_ESC, KEY_ESC},
    {"Backspace", SCAN_BACKSPACE, CHAR_BACKSPACE, KEY_BACKSPACE},
    {"F1", SCAN_F1, CHAR_NONE, KEY_F1},
    {"F2", SCAN_F2, CHAR_NONE, KEY_F2},
    {"F3", SCAN_F3, CHAR_NONE, KEY_F3},
    {"F4", SCAN_F4, CHAR_NONE, KEY_F4},
    {"F5", SCAN_F5, CHAR_NONE, KEY_F5},
    {"F6", SCAN_F6, CHAR_NONE, KEY_F6},
    {"F7", SCAN_F7, CHAR_NONE, KEY_F7},
    {"F8", SCAN_F8, CHAR_NONE, KEY_F8},
    {"F9", SCAN_F9, CHAR_NONE, KEY_F9},
    {"F10", SCAN_F10, CHAR_NONE, KEY_F10},
    {"Left", SCAN_LEFT, CHAR_NONE, KEY_LEFT},
    {"Right", SCAN_RIGHT, CHAR_NONE, KEY_RIGHT},
    {"Up", SCAN_UP, CHAR_NONE, KEY_UP},
    {"Down", SCAN_DOWN, CHAR_NONE, KEY_DOWN},
    {"Ins", SCAN_INS, CHAR_NONE, KEY_INS},
    {"Del", SCAN_DEL, CHAR_NONE, KEY_DEL},
    {"Home", SCAN_HOME, CHAR_NONE, KEY_HOME},
    {"End", SCAN_END, CHAR_NONE, KEY_END},
    {"PgUp", SCAN_PGUP, CHAR_NONE, KEY_PGUP},
    {"PgDn", SCAN_PGDN, CHAR_NONE, KEY_PGDN},
    {"Shift-F1", SCAN_SHIFT_F1, CHAR_NONE, 0},
    {"Ctrl-F1", SCAN_CTRL_F1, CHAR_NONE, 0},
    {"Alt-F1", SCAN_ALT_F1, CHAR_NONE, 0},
    {"Alt-A", scan_of_letter('a'), CHAR_NONE, 0},
    {"keypad 5 without NumLock", SCAN_PAD_5, '5', '5'},
    {"scan code decides first", SCAN_F1, 'x', KEY_F1},
    {"Ctrl-A", scan_of_letter('a'), char_of_ctrl_letter('a'), KEY_RETURN},
    {"Ctrl-E", scan_of_letter('e'), char_of_ctrl_letter('e'), KEY_F1},
    {"Ctrl-X", scan_of_letter('x'), char_of_ctrl_letter('x'), KEY_PGDN},
    {"Ctrl-Backspace", SCAN_BACKSPACE, CHAR_DELETE, 127},
    {"keypad dot with NumLock", SCAN_DEL, '.', KEY_DEL},
    // Bytes above 127 are their own codes, as they are: never the negative numbers a signed
    // byte would give, which a reader would have to turn back.
    {"Alt-130", SCAN_NONE, 130, 130},
    {"byte 255", SCAN_NONE, 255, 255},
    {"letter", scan_of_letter('a'), 'a', 'a'},
    // A typed character the code page cannot hold is a key of its own, outside every byte.
    {"not in the code page", TERM_KEY_CHARACTER, CHAR_NONE, KEY_CHARACTER},
};

TEST_F(Keys, TranslateKey) {
  for (const KeyCase& k : KEY_CASES) {
    SCOPED_TRACE(k.name);
    if (k.ch >= 32 && k.ch <= 127 && k.scan != SCAN_F1 && k.scan != SCAN_DEL) {
      EXPECT_EQ(translate_key(k.scan, k.ch), KeyCode(k.ch));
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

// A key waiting is told without reading it: the next get_key returns it.
TEST_F(Keys, KeyWaitingReadsNothing) {
  win_open(1, 1, 24, 80);
  EXPECT_EQ(key_waiting(), 0);
  term_mem_push_text("ab");
  EXPECT_EQ(key_waiting(), 1);
  EXPECT_EQ(key_waiting(), 1);
  EXPECT_EQ(get_key(), 'a');
  EXPECT_EQ(key_waiting(), 1);
  EXPECT_EQ(get_key(), 'b');
  EXPECT_EQ(key_waiting(), 0);
}

TEST_F(Keys, CtrlCRepaintsAndKeepsWaiting) {
  show_text_with_editing_cursor(1, "text");
  term_mem_reset_count();
  term_mem_push_key(scan_of_letter('c'), CHAR_CTRL_C);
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
