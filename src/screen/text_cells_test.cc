// Cells that hold Unicode characters: each grapheme cluster in one cell (a two-column one in
// two), never half a character on the screen whatever covers or cuts it, the same cells
// through the composition and through the row cache, and typed characters beside the key
// codes. Checked on the memory device, which keeps its cells as a terminal does.

#include <cstring>
#include <string>
#include <vector>

#include "screen/screen_internal.h"
#include "screen/screen_test_util.h"
#include "term/pc_keys.h"

namespace {

using TextCells = ScreenTest;

const std::string WANG = "\xE7\x8E\x8B";       // 王, two columns
const std::string XIAO = "\xE5\xB0\x8F";       // 小
const std::string MING = "\xE6\x98\x8E";       // 明
const std::string L_STROKE = "\xC5\x81";       // Ł
const std::string E_APART = "e\xCC\x81";       // é written as e and its accent
const std::string KI = "\xE0\xA4\x95\xE0\xA4\xBF";  // कि: a letter and its spacing vowel sign

// The screen row (0-based) as the device shows it, a string per cell: the cell's character
// as UTF-8, "" for the right half of a two-column character.
std::vector<std::string> shown_cells(int row, int from, int count) {
  std::vector<std::string> cells;
  for (int c = from; c < from + count; ++c) cells.push_back(term_mem_cell_utf8(row, c));
  return cells;
}

// No half character anywhere on the device's row: every two-column character has its right
// half after it, every right half its character before it.
::testing::AssertionResult whole_characters(int row) {
  for (int c = 0; c < 80; ++c) {
    TermCell cell = term_mem_cell(row, c);
    bool head = text_char_width(cell.text) == 2;
    if (head && (c == 79 || term_mem_cell(row, c + 1).text != TEXT_CHAR_PAD))
      return ::testing::AssertionFailure() << "half a character at column " << c;
    if (cell.text == TEXT_CHAR_PAD && (c == 0 || text_char_width(term_mem_cell(row, c - 1).text) != 2))
      return ::testing::AssertionFailure() << "a right half alone at column " << c;
  }
  return ::testing::AssertionSuccess();
}

int put(int row, int col, int width, const std::string& text) {
  return put_utf8(row, col, 2, width, text.data(), text.size());
}

TEST_F(TextCells, EachClusterTakesItsCellsThroughTheCompositionAndTheRowCache) {
  const std::string text = L_STROKE + "u " + WANG + XIAO + " " + E_APART + KI + "!";
  const std::vector<std::string> want = {L_STROKE, "u", " ", WANG, "", XIAO, "", " ",
                                         E_APART,  KI,  "",  "!"};
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "written to a window on the screen" : "composed");
    start(true);
    win_open(1, 1, 24, 80);
    if (direct) screen_update();
    EXPECT_EQ(put(3, 2, 40, text), 12);
    screen_update();
    EXPECT_EQ(shown_cells(2, 1, 12), want);
    EXPECT_TRUE(whole_characters(2));
    EXPECT_EQ(term_mem_cell(2, 3).attr, colour(2));
    EXPECT_EQ(term_mem_cell(2, 4).attr, colour(2)) << "both halves in the field's colour";
    // The buffer holds the same: a flagged cell per character, its right half a pad.
    const Window* w = current_window();
    const uint8_t* cells = w->buffer + 2 * w->stride;
    EXPECT_EQ(cells[2 * 1 + 1], 2 | TEXT_FLAG);
    EXPECT_EQ(cells[2 * 2 + 1], 2) << "ASCII stays a code page byte";
    EXPECT_EQ(w->text[2 * 80 + 5], TEXT_CHAR_PAD);
    // Written again as it is, nothing reaches the device.
    term_mem_reset_count();
    put(3, 2, 40, text);
    put_char(5, 1, 1, ' ');  // moves output to another row: the cached row is flushed
    screen_update();
    EXPECT_EQ(term_mem_cells_written(), 0);
  }
}

TEST_F(TextCells, ATwoColumnCharacterIsNeverSplitByAWindowsEdgeOrAFieldsEnd) {
  win_open(1, 1, 24, 80);
  // A field of five columns: a b 王 fill four, 小 would stand across the end.
  EXPECT_EQ(put(2, 1, 5, "ab" + WANG + XIAO + MING), 5);
  // The window's last column: a blank in the place of 王.
  EXPECT_EQ(put(3, 79, 10, "x" + WANG), 2);
  win_open(10, 30, 5, 6);
  EXPECT_EQ(put(1, 1, 6, WANG + XIAO + MING), 6);
  EXPECT_EQ(put(2, 2, 6, WANG + XIAO + MING), 5) << "the window ends after four more";
  screen_update();
  EXPECT_EQ(shown_cells(1, 0, 5), (std::vector<std::string>{"a", "b", WANG, "", " "}));
  EXPECT_EQ(shown_cells(2, 78, 2), (std::vector<std::string>{"x", " "}));
  EXPECT_EQ(shown_cells(9, 29, 6), (std::vector<std::string>{WANG, "", XIAO, "", MING, ""}));
  EXPECT_EQ(shown_cells(10, 29, 6), (std::vector<std::string>{" ", WANG, "", XIAO, "", " "}));
  for (int row : {1, 2, 9, 10}) EXPECT_TRUE(whole_characters(row)) << row;
}

TEST_F(TextCells, AWindowOverHalfACharacterLeavesABlankAndClosingBringsItBack) {
  win_open(1, 1, 24, 80);
  put(5, 10, 20, WANG + XIAO + MING);  // columns 10..15 (screen columns 9..14)
  screen_update();
  // Above it: a window whose left edge covers the right half of 王, one whose right edge
  // covers the left half of 明.
  struct Over {
    int col, cols;
    std::vector<std::string> left_bare;  // screen columns 9..14 with the window over them
  } overs[] = {
      {11, 3, {" ", "#", "#", "#", MING, ""}},
      {5, 10, {"#", "#", "#", "#", "#", " "}},
  };
  for (const Over& o : overs) {
    SCOPED_TRACE(o.col);
    win_open(5, o.col, 1, o.cols);
    put_repeat(1, 1, 1, o.cols, '#');
    screen_update();
    EXPECT_EQ(shown_cells(4, 9, 6), o.left_bare);
    EXPECT_TRUE(whole_characters(4));
    win_close();
    screen_update();
    EXPECT_EQ(shown_cells(4, 9, 6), (std::vector<std::string>{WANG, "", XIAO, "", MING, ""}));
    EXPECT_TRUE(whole_characters(4));
  }
  // A window moved half off the screen: the character at the edge is not drawn in half.
  win_open(7, 75, 1, 6);
  put(1, 1, 6, WANG + XIAO + MING);
  win_move(0, 1);
  screen_update();
  EXPECT_EQ(shown_cells(6, 75, 5), (std::vector<std::string>{WANG, "", XIAO, "", " "}));
  EXPECT_TRUE(whole_characters(6));
  win_move(0, 1);
  screen_update();
  EXPECT_EQ(shown_cells(6, 76, 4), (std::vector<std::string>{WANG, "", XIAO, ""}));
  EXPECT_TRUE(whole_characters(6));
}

TEST_F(TextCells, WritingEitherHalfOfACharacterLeavesTheOtherABlank) {
  for (int half : {0, 1}) {
    SCOPED_TRACE(half ? "right half" : "left half");
    for (bool direct : {false, true}) {
      start(true);
      win_open(1, 1, 24, 80);
      if (direct) screen_update();
      put(2, 1, 10, WANG + XIAO);
      put_char(2, 3 + half, 1, 'x');
      screen_update();
      std::vector<std::string> want = half ? std::vector<std::string>{WANG, "", " ", "x"}
                                           : std::vector<std::string>{WANG, "", "x", " "};
      EXPECT_EQ(shown_cells(1, 0, 4), want);
      EXPECT_TRUE(whole_characters(1));
      // And a character written over half of another.
      put(3, 2, 10, WANG + XIAO);
      put(3, 3 - half * 2 + 1, 10, MING);
      screen_update();
      EXPECT_TRUE(whole_characters(2));
    }
  }
}

TEST_F(TextCells, WhatTheScreenCannotShowIsAQuestionMarkOfOneColumn) {
  win_open(1, 1, 24, 80);
  // A mark with no base, a control, an emoji (with a mark of its own), a byte that is no
  // UTF-8, a right-to-left override.
  const std::string text =
      "\xCC\x81" "a\x1B[2J" "\xF0\x9F\x98\x80\xCC\x81" "\xFF" "\xE2\x80\xAE" "b";
  EXPECT_EQ(put(2, 1, 20, text), 10);
  screen_update();
  EXPECT_EQ(term_mem_row_text(1).substr(0, 10), "?a?[2J???b");
  // The prompt line holds code page text only.
  show_prompt("x");
  EXPECT_EQ(put_text_char(0, 5, 5, text_char_of(WANG, 2)), 1);
  screen_update();
  EXPECT_EQ(term_mem_cell_utf8(23, 4), "?");
  // A directory's stored text in either encoding, padded to its field.
  EXPECT_EQ(put_stored_padded(4, 1, 2, 8, "M\x81ller", TEXT_CP437), 8);
  EXPECT_EQ(put_stored_padded(5, 1, 2, 8, "M\xC3\xBCller", TEXT_UTF8), 8);
  screen_update();
  EXPECT_EQ(term_mem_row_utf8(3).substr(0, 9), "M\xC3\xBCller  ");
  EXPECT_EQ(term_mem_row_utf8(4).substr(0, 9), "M\xC3\xBCller  ");
}

TEST_F(TextCells, TypedCharactersArriveBesideTheKeyCodes) {
  struct Case {
    int scan, ch;
    KeyCode key;
    char32_t typed;
  } cases[] = {
      {TERM_KEY_CHARACTER, 0x141, KEY_CHARACTER, U'\u0141'},
      {TERM_KEY_CHARACTER, 0x738B, KEY_CHARACTER, U'\u738B'},
      {SCAN_NONE, 0x82, 0x82, U'\u00E9'},  // é: the code page's own byte, as ever
      {scan_of_letter('a'), 'a', 'a', U'a'},
      {SCAN_F1, CHAR_NONE, KEY_F1, 0},
      {SCAN_RETURN, CHAR_RETURN, KEY_RETURN, 0},
  };
  win_open(1, 1, 24, 80);
  for (const Case& c : cases) term_mem_push_key(c.scan, c.ch);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(get_key(), c.key);
    EXPECT_EQ(get_typed_char(), c.typed);
  }
}

}  // namespace
