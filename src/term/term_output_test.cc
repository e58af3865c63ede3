// The own output's bytes: only the cells that changed, the attribute kept from one update to
// the next, one sequence for both colours, the shortest moves, two-column characters whole,
// and a screen not known cleared first.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "term/term_output.h"
#include "text/text.h"

namespace {

// A terminal of ANSI strings, each attribute its own pair of xterm indexes (the attribute's
// low nibble and high nibble plus 16), bit 7 blinking.
const OutputCaps& caps() {
  static OutputCaps c = [] {
    OutputCaps k;
    k.sgr0 = "\033[m";
    k.clear = "\033[H\033[2J";
    char buf[32];
    for (int r = 0; r < OUTPUT_ROWS; ++r)
      for (int col = 0; col < OUTPUT_COLS; ++col) {
        snprintf(buf, sizeof buf, "\033[%d;%dH", r + 1, col + 1);
        k.cup[r][col] = buf;
      }
    for (int col = 0; col < OUTPUT_COLS; ++col) {
      snprintf(buf, sizeof buf, "\033[%dG", col + 1);
      k.hpa[col] = buf;
    }
    for (int a = 0; a < 256; ++a) {
      snprintf(buf, sizeof buf, "38;5;%d;48;5;%d%s", 16 + (a & 0x0F), 16 + (a >> 4 & 0x07), a & 0x80 ? ";5" : "");
      k.colours[a] = buf;
      k.blink[a] = (a & 0x80) != 0;
    }
    return k;
  }();
  return c;
}

// Cells show as their ASCII byte, a two-column character as its UTF-8, its right half with it.
int glyph(const TermCell (*cells)[OUTPUT_COLS], int row, int col, std::string* utf8) {
  const TermCell& cell = cells[row][col];
  if (cell.text == TEXT_CHAR_PAD) return 0;
  if (cell.text != TEXT_CHAR_NONE) {
    *utf8 = text_char_utf8(cell.text);
    return text_char_width(cell.text);
  }
  *utf8 = std::string(1, char(cell.ch));
  return 1;
}

struct Screen {
  TermCell cells[OUTPUT_ROWS][OUTPUT_COLS];
  Screen() {
    for (auto& row : cells)
      for (auto& c : row) c = TermCell{' ', 0x07};
  }
  void text(int row, int col, const char* t, uint8_t attr) {
    for (; *t; ++t) cells[row][col++] = TermCell{uint8_t(*t), attr};
  }
};

// Everything sent for the screen after the output knew the one before.
std::string update(TermOutput* out, const Screen& s, int cursor_row = -1, int cursor_col = -1) {
  out->bytes.clear();
  output_cells(out, s.cells, 24, glyph);
  if (cursor_row >= 0) output_cursor(out, cursor_row, cursor_col);
  return out->bytes;
}

TEST(Output, AScreenNotKnownIsClearedAndPaintedWhole) {
  TermOutput out;
  out.caps = &caps();
  Screen s;
  const std::string first = update(&out, s);
  EXPECT_EQ(first.compare(0, 10, "\033[m\033[H\033[2J"), 0) << "a reset and a clear first";
  EXPECT_NE(first.find("\033[0;38;5;23;48;5;16m"), std::string::npos) << "a reset's colours in one sequence";
  EXPECT_EQ(update(&out, s), "") << "nothing changed, nothing sent";
  output_forget(&out);
  EXPECT_EQ(update(&out, s), first) << "forgotten: painted again";
}

TEST(Output, TheAttributeIsKeptFromOneUpdateToTheNextAndChangedInOneSequence) {
  TermOutput out;
  out.caps = &caps();
  Screen s;
  update(&out, s);
  s.text(7, 19, "S", 0x6F);
  EXPECT_EQ(update(&out, s, 7, 20), "\033[8;20H\033[38;5;31;48;5;22mS") << "the cursor after it stands right";
  s.text(7, 20, "m", 0x6F);
  EXPECT_EQ(update(&out, s, 7, 21), "m") << "typing the next character: the character alone";
  s.text(7, 21, "i", 0x6F);
  s.text(7, 22, "t", 0x1E);
  EXPECT_EQ(update(&out, s, 7, 23), "i\033[38;5;30;48;5;17mt");
  // Blinking turned off takes a reset, in the same sequence.
  s.text(3, 5, "B", 0x9E);
  s.text(3, 6, "n", 0x1E);
  EXPECT_EQ(update(&out, s), "\033[4;6H\033[38;5;30;48;5;17;5mB\033[0;38;5;30;48;5;17mn");
  // A normal hand-over forgets the attribute: the next one starts from a reset.
  out.bytes.clear();
  output_normal(&out);
  EXPECT_EQ(out.bytes, "\033[m");
  s.text(3, 7, "x", 0x1E);
  EXPECT_EQ(update(&out, s), "\033[0;38;5;30;48;5;17mx");
}

TEST(Output, TheShortestMoves) {
  TermOutput out;
  out.caps = &caps();
  Screen s;
  update(&out, s);
  s.text(2, 10, "a", 0x07);
  update(&out, s);
  // A gap of up to three cells shown right in the same attribute is written again; a longer
  // one is a column address; another row is a cursor address.
  s.text(2, 14, "b", 0x07);
  EXPECT_EQ(update(&out, s), "   b");
  s.text(2, 30, "c", 0x07);
  EXPECT_EQ(update(&out, s), "\033[31Gc");
  s.text(5, 0, "d", 0x07);
  EXPECT_EQ(update(&out, s), "\033[6;1Hd");
  // After the last column the cursor waits to wrap: the next move is absolute.
  s.text(5, 79, "e", 0x07);
  s.text(6, 0, "f", 0x07);
  EXPECT_EQ(update(&out, s), "\033[80Ge\033[7;1Hf");
}

TEST(Output, ATwoColumnCharacterIsWrittenWhole) {
  TermOutput out;
  out.caps = &caps();
  Screen s;
  update(&out, s);
  const std::string wang = "\xE7\x8E\x8B";  // 王
  const TextChar c = text_char_of(wang, 2);
  s.cells[4][10] = TermCell{0, 0x07, c};
  s.cells[4][11] = TermCell{0, 0x07, TEXT_CHAR_PAD};
  s.text(4, 12, "x", 0x07);
  EXPECT_EQ(update(&out, s), "\033[5;11H" + wang + "x");
  // Its right half written over and given back: the character again, from its left half.
  s.cells[4][11] = TermCell{'y', 0x07};
  EXPECT_EQ(update(&out, s), "\033[12Gy");
  s.cells[4][11] = TermCell{0, 0x07, TEXT_CHAR_PAD};
  EXPECT_EQ(update(&out, s), "\033[11G" + wang);
}

}  // namespace
