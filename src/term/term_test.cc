// The memory device, the colour mapping and the curses device's key translation (checked
// without a terminal).

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "term/colour_map.h"
#include "term/term.h"
#include "term/term_keys.h"

namespace {

TEST(MemoryDevice, RecordsCellsCursorAndKeys) {
  term_open_memory(false);
  EXPECT_EQ(term_kind(), TERM_MEMORY);
  EXPECT_EQ(term_colour(), 0);
  EXPECT_EQ(term_columns(), 80);
  term_put_cell(24, 79, 0x70, 0xC9);
  term_put_cell(25, 0, 0x70, 'x');  // outside: dropped, not counted
  term_put_cell(0, 80, 0x70, 'x');
  EXPECT_EQ(term_mem_cells_written(), 1);
  EXPECT_EQ(term_mem_cell(24, 79).ch, 0xC9);
  EXPECT_EQ(term_mem_cell(24, 79).attr, 0x70);
  term_move_cursor(3, 4);
  term_set_cursor_shape(2);
  EXPECT_EQ(term_mem_cursor_row(), 3);
  EXPECT_EQ(term_mem_cursor_col(), 4);
  EXPECT_EQ(term_mem_cursor_shape(), 2);
  term_clear();
  EXPECT_EQ(term_mem_cell(24, 79).ch, ' ');
  EXPECT_EQ(term_mem_cell(24, 79).attr, 0x07);
  term_mem_push_text("ab");
  term_mem_push_key(59, 0);
  EXPECT_EQ(term_mem_keys_left(), 3u);
  int scan, ch;
  term_read_key(&scan, &ch);
  EXPECT_EQ(ch, 'a');
  EXPECT_EQ(scan, 0);
  term_read_key(&scan, &ch);
  term_read_key(&scan, &ch);
  EXPECT_EQ(scan, 59);
  term_discard_input();
  term_bell();
  EXPECT_EQ(term_mem_bells(), 1);
  term_suspend();
  EXPECT_EQ(term_mem_suspended(), 1);
  term_resume();
  EXPECT_EQ(term_mem_suspended(), 0);
  term_open_memory();
  EXPECT_EQ(term_colour(), 1);
  EXPECT_EQ(term_mem_cells_written(), 0) << "opening starts clean";
  EXPECT_EQ(term_mem_bells(), 0);
  term_close();
  EXPECT_EQ(term_kind(), TERM_NONE);
}

void esc_forever(int* scan, int* ch) {
  *scan = 1;
  *ch = 27;
}

TEST(MemoryDevice, StarvedHandler) {
  term_open_memory();
  term_mem_set_starved_handler(esc_forever);
  int scan, ch;
  term_read_key(&scan, &ch);
  EXPECT_EQ(ch, 27);
  term_close();
}

TEST(MemoryDeviceDeathTest, EmptyScriptEndsTheTestInsteadOfHanging) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        term_open_memory();
        int scan = 0;
        int ch = 0;
        for (;;) term_read_key(&scan, &ch);
      },
      testing::ExitedWithCode(3), "key script ran out");
}

TEST(ColourMap, Table) {
  struct Case {
    const char* name;
    uint8_t attr;
    int colours;
    TermLook look;
  };
  auto L = [](int fg, int bg, bool bold = false, bool blink = false) {
    TermLook l;
    l.fg = fg;
    l.bg = bg;
    l.bold = bold;
    l.blink = blink;
    return l;
  };
  auto M = [](bool bold, bool blink, bool reverse, bool underline, bool invisible = false) {
    TermLook l;
    l.bold = bold;
    l.blink = blink;
    l.reverse = reverse;
    l.underline = underline;
    l.invisible = invisible;
    return l;
  };
  const Case cases[] = {
      {"cyan on black, 16", 0x03, 16, L(6, 0)},
      {"white on brown, 16", 0x6F, 16, L(15, 3)},
      {"white on brown, 8", 0x6F, 8, L(7, 3, true)},
      {"yellow on brown, 16", 0x6E, 16, L(11, 3)},
      {"yellow on brown, 8", 0x6E, 8, L(3, 3, true)},
      {"cyan on blue", 0x13, 16, L(6, 4)},
      {"light red on black, 16", 0x0C, 16, L(9, 0)},
      {"white on red", 0x4F, 16, L(15, 1)},
      {"white on magenta", 0x5F, 8, L(7, 5, true)},
      {"blink bit", 0x87, 16, L(7, 0, false, true)},
      {"blink with a background", 0xCF, 8, L(7, 1, true, true)},
      {"black on black", 0x00, 16, L(0, 0)},
      {"mono normal", 0x07, 0, M(false, false, false, false)},
      {"mono reverse", 0x70, 0, M(false, false, true, false)},
      {"mono underline", 0x01, 0, M(false, false, false, true)},
      {"mono blinking", 0x87, 0, M(false, true, false, false)},
      {"mono intense", 0x0F, 0, M(true, false, false, false)},
      {"mono reverse blinking", 0xF0, 0, M(false, true, true, false)},
      {"mono intense underline", 0x09, 0, M(true, false, false, true)},
      {"mono intense blinking", 0x8F, 0, M(true, true, false, false)},
      {"mono invisible", 0x00, 0, M(false, false, false, false, true)},
      {"colour byte on mono", 0x6F, 0, M(true, false, false, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TermLook got = term_look(c.attr, c.colours);
    if (c.colours != TERM_MONOCHROME) {
      EXPECT_EQ(got.fg, c.look.fg);
      EXPECT_EQ(got.bg, c.look.bg);
    }
    EXPECT_EQ(got.bold, c.look.bold);
    EXPECT_EQ(got.blink, c.look.blink);
    EXPECT_EQ(got.reverse, c.look.reverse);
    EXPECT_EQ(got.underline, c.look.underline);
    EXPECT_EQ(got.invisible, c.look.invisible);
  }
}

TEST(ColourMap, EveryByteStaysInRange) {
  for (int colours : {TERM_MONOCHROME, TERM_8_COLOURS, TERM_16_COLOURS})
    for (int a = 0; a < 256; ++a) {
      TermLook look = term_look(uint8_t(a), colours);
      ASSERT_GE(look.fg, 0);
      ASSERT_LT(look.fg, colours == TERM_16_COLOURS ? 16 : 8);
      ASSERT_GE(look.bg, 0);
      ASSERT_LT(look.bg, 8);
    }
}

struct TerminalKey {
  const char* name;  // keyname's spelling of the curses key code
  int scan, ch;
};

TEST(CursesKeys, FunctionKeysToScanCodes) {
  const TerminalKey keys[] = {
      {"KEY_F(1)", 59, 0},   {"KEY_F(2)", 60, 0},     {"KEY_F(3)", 61, 0},
      {"KEY_F(4)", 62, 0},   {"KEY_F(5)", 63, 0},     {"KEY_F(6)", 64, 0},
      {"KEY_F(7)", 65, 0},   {"KEY_F(8)", 66, 0},     {"KEY_F(9)", 67, 0},
      {"KEY_F(10)", 68, 0},  {"KEY_F(11)", 133, 0},   {"KEY_F(12)", 134, 0},
      {"KEY_F(13)", 84, 0},  {"KEY_F(25)", 94, 0},    {"KEY_F(49)", 104, 0},
      {"KEY_F(40)", 0, 0},   {"KEY_UP", 72, 0},       {"KEY_DOWN", 80, 0},
      {"KEY_LEFT", 75, 0},   {"KEY_RIGHT", 77, 0},    {"KEY_IC", 82, 0},
      {"KEY_DC", 83, 0},     {"KEY_HOME", 71, 0},     {"KEY_END", 79, 0},
      {"KEY_PPAGE", 73, 0},  {"KEY_NPAGE", 81, 0},    {"KEY_BACKSPACE", 14, 8},
      {"KEY_ENTER", 28, 13}, {"KEY_BTAB", 15, 0},     {"KEY_A1", 71, 0},
      {"KEY_A3", 73, 0},     {"KEY_B2", 76, '5'},     {"KEY_C1", 79, 0},
      {"KEY_C3", 81, 0},     {"KEY_SLEFT", 75, 0},    {"KEY_SRIGHT", 77, 0},
      {"KEY_SR", 72, 0},     {"KEY_SF", 80, 0},       {"KEY_SHOME", 71, 0},
      {"KEY_SEND", 79, 0},   {"KEY_SDC", 83, 0},      {"KEY_SIC", 82, 0},
      {"KEY_SNEXT", 81, 0},  {"KEY_SPREVIOUS", 73, 0}, {"KEY_HELP", 0, 0},
  };
  for (const TerminalKey& k : keys) {
    SCOPED_TRACE(k.name);
    int code = term_curses_key_code(k.name);
    ASSERT_GE(code, 0);
    int scan = -5, ch = -5;
    EXPECT_EQ(term_key_from_curses(code, true, &scan, &ch), 1);
    EXPECT_EQ(scan, k.scan);
    EXPECT_EQ(ch, k.ch);
  }
  int scan, ch;
  EXPECT_EQ(term_key_from_curses(term_curses_key_code("KEY_RESIZE"), true, &scan, &ch), 0);
  EXPECT_EQ(term_key_from_curses(term_curses_key_code("KEY_MOUSE"), true, &scan, &ch), 0);
}

TEST(CursesKeys, CharactersToScanCodes) {
  struct Char {
    const char* name;
    int code, scan, ch, result;
  };
  const Char chars[] = {
      {"Backspace as DEL", 127, 14, 8, 1}, {"Backspace as ^H", 8, 14, 8, 1},
      {"Return", 13, 28, 13, 1},           {"Ctrl-J", 10, 28, 10, 1},
      {"Tab", 9, 15, 9, 1},                {"Esc", 27, 1, 27, 1},
      {"Ctrl-C", 3, 46, 3, 1},             {"Ctrl-A", 1, 30, 1, 1},
      {"Ctrl-Space", 0, 3, 0, 1},          {"letter", 'q', 16, 'q', 1},
      {"capital", 'M', 50, 'M', 1},        {"digit", '7', 0, '7', 1},
      {"e acute", 0xE9, 0, 0x82, 1},       {"box line", 0x2502, 0, 0xB3, 1},
      {"euro: not in the code page", 0x20AC, 0, 0, 0},
  };
  for (const Char& c : chars) {
    SCOPED_TRACE(c.name);
    int scan = -5, ch = -5;
    EXPECT_EQ(term_key_from_curses(c.code, false, &scan, &ch), c.result);
    EXPECT_EQ(scan, c.scan);
    EXPECT_EQ(ch, c.ch);
  }
}

TEST(CursesKeys, EscFollowedAtOnce) {
  struct After {
    int c, result, scan;
  };
  const After cases[] = {
      {'1', 1, 59}, {'5', 1, 63}, {'9', 1, 67}, {'0', 1, 68},
      {'a', 1, 30}, {'Z', 1, 44}, {'-', 1, 0},  {27, 0, 0}, {13, 0, 0},
  };
  for (const After& a : cases) {
    SCOPED_TRACE(a.c);
    int scan = -5, ch = -5;
    EXPECT_EQ(term_key_after_esc(a.c, &scan, &ch), a.result);
    EXPECT_EQ(scan, a.scan);
    EXPECT_EQ(ch, 0);
  }
}

TEST(CursesKeys, SequencesTheTerminalDescriptionLacks) {
  struct Seq {
    const char* bytes;
    int result, scan, ch;
  };
  const Seq cases[] = {
      {"OP", 1, 59, 0},      {"OS", 1, 62, 0},     {"OH", 1, 71, 0},     {"OF", 1, 79, 0},
      {"OA", 1, 72, 0},      {"OM", 1, 28, 13},    {"Op", 1, 0, '0'},    {"On", 1, 0, '.'},
      {"[A", 1, 72, 0},      {"[D", 1, 75, 0},     {"[H", 1, 71, 0},     {"[F", 1, 79, 0},
      {"[1~", 1, 71, 0},     {"[7~", 1, 71, 0},    {"[4~", 1, 79, 0},    {"[8~", 1, 79, 0},
      {"[2~", 1, 82, 0},     {"[3~", 1, 83, 0},    {"[5~", 1, 73, 0},    {"[6~", 1, 81, 0},
      {"[11~", 1, 59, 0},    {"[15~", 1, 63, 0},   {"[17~", 1, 64, 0},   {"[21~", 1, 68, 0},
      {"[23~", 1, 133, 0},   {"[[A", 1, 59, 0},    {"[[E", 1, 63, 0},    {"[Z", 1, 15, 0},
      {"[1;2P", 1, 84, 0},   {"[1;5P", 1, 94, 0},  {"[1;3P", 1, 104, 0}, {"[15;2~", 1, 88, 0},
      {"[1;2D", 1, 75, 0},   {"[1;5D", 1, 0, 0},   {"[3;5~", 1, 0, 0},   {"[E", 1, 76, '5'},
      {"[99~", 0, 0, 0},     {"[1;2;3A", 0, 0, 0}, {"[", 0, 0, 0},       {"X", 0, 0, 0},
      {"[12345678~", 0, 0, 0},
  };
  for (const Seq& s : cases) {
    SCOPED_TRACE(s.bytes);
    int scan = -5, ch = -5;
    EXPECT_EQ(term_key_from_sequence(s.bytes, &scan, &ch), s.result);
    EXPECT_EQ(scan, s.scan);
    EXPECT_EQ(ch, s.ch);
  }
}

TEST(CursesDevice, RefusesWhenNotATerminal) {
  // Under the test runner standard input is not a terminal (or is redirected here).
  if (isatty(0) && isatty(1)) GTEST_SKIP() << "run from a terminal";
  EXPECT_EQ(term_open_curses(), 0);
  EXPECT_EQ(term_kind(), TERM_NONE);
}

}  // namespace
