// The memory device, the colour mapping and the curses device's key translation (checked
// without a terminal).

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "term/colour_map.h"
#include "term/pc_keys.h"
#include "term/term.h"
#include "term/term_keys.h"

namespace {

// Checks the terminal layer through its public functions, mostly with tables of inputs and
// expected results that one loop runs through. The memory device is driven by the ordinary term_
// calls and read back by the term_mem_ ones; because its state is shared, each of its tests opens
// it anew. The colour tests compare attribute bytes with the look they give at several colour
// depths. The key tests feed curses codes, characters and escape sequences straight to the
// translation functions, so they need no terminal.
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
  term_mem_push_key(SCAN_F1, CHAR_NONE);
  EXPECT_EQ(term_mem_keys_left(), 3u);
  int scan, ch;
  term_read_key(&scan, &ch);
  EXPECT_EQ(ch, 'a');
  EXPECT_EQ(scan, 0);
  term_read_key(&scan, &ch);
  term_read_key(&scan, &ch);
  EXPECT_EQ(scan, SCAN_F1);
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

// Answers every read of an empty script with Esc and never counts them, so code that leaves on Esc
// can finish however often it reads.
void esc_forever(int* scan, int* ch) {
  *scan = 1;
  *ch = 27;
}

TEST(MemoryDevice, StarvedHandler) {
  term_open_memory();
  // Set after opening, because opening puts the default handler back.
  term_mem_set_starved_handler(esc_forever);
  int scan, ch;
  term_read_key(&scan, &ch);
  EXPECT_EQ(ch, 27);
  term_close();
}

TEST(MemoryDeviceDeathTest, EmptyScriptEndsTheTestInsteadOfHanging) {
  // The threadsafe style runs the test binary again for the child instead of carrying on from a
  // bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The loop never ends by itself: the default handler answers 1000 empty reads, and on the 1001st
  // prints its message and exits with 3. Both the code and the message must match, so another kind
  // of crash does not pass.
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
  // A look for a colour terminal; reverse, underline and invisible keep their defaults, and the
  // loop below compares those as well.
  auto L = [](int fg, int bg, bool bold = false, bool blink = false) {
    TermLook l;
    l.fg = fg;
    l.bg = bg;
    l.bold = bold;
    l.blink = blink;
    return l;
  };
  // A look for a monochrome terminal, where attributes alone tell cells apart; the colours are
  // left at their defaults and not compared.
  auto M = [](bool bold, bool blink, bool reverse, bool underline, bool invisible = false) {
    TermLook l;
    l.bold = bold;
    l.blink = blink;
    l.reverse = reverse;
    l.underline = underline;
    l.invisible = invisible;
    return l;
  };
  // PC and ANSI colour numbers have the red and blue bits exchanged, so brown, 6, becomes 3 and
  // cyan, 3, becomes 6. For 0x6F the high nibble gives background 3 and the low one bright white:
  // 15 with 16 colours, but 7 with bold where there are only 8. Bit 7 is blinking and never part
  // of the background, so 0xCF has background 4, which is ANSI 1.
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
      // 256 colours: the PC's palette by xterm indexes, intensity in the colour itself.
      {"white on brown, 256", 0x6F, TERM_256_COLOURS, L(231, 94)},
      {"yellow on brown, 256", 0x6E, TERM_256_COLOURS, L(227, 94)},
      {"cyan on blue, 256", 0x13, TERM_256_COLOURS, L(37, 19)},
      {"light red on black, 256", 0x0C, TERM_256_COLOURS, L(203, 16)},
      {"dark grey on light grey, 256", 0x78, TERM_256_COLOURS, L(240, 248)},
      {"blink bit, 256", 0x87, TERM_256_COLOURS, L(248, 16, false, true)},
      // Direct colour: the PC's RGB values; black is #010101, since colour numbers below 8
      // are the user's ANSI colours there.
      {"white on brown, direct", 0x6F, TERM_DIRECT_COLOURS, L(0xFFFFFF, 0xAA5500)},
      {"yellow on brown, direct", 0x6E, TERM_DIRECT_COLOURS, L(0xFFFF55, 0xAA5500)},
      {"light grey on blue, direct", 0x17, TERM_DIRECT_COLOURS, L(0xAAAAAA, 0x0000AA)},
      {"black on black, direct", 0x00, TERM_DIRECT_COLOURS, L(0x010101, 0x010101)},
      {"blink, direct", 0xCF, TERM_DIRECT_COLOURS, L(0xFFFFFF, 0xAA0000, false, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TermLook got = term_look(c.attr, c.colours);
    // On a monochrome terminal the colour numbers carry no meaning for the table, so only the
    // attributes are compared.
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

// Goes through all 256 attribute bytes, since the table above samples only a few.
TEST(ColourMap, EveryByteStaysInRange) {
  for (int colours : {TERM_MONOCHROME, TERM_8_COLOURS, TERM_16_COLOURS})
    for (int a = 0; a < 256; ++a) {
      TermLook look = term_look(uint8_t(a), colours);
      ASSERT_GE(look.fg, 0);
      // Only the 16-colour mode may answer with a bright foreground; the others must express
      // intensity some other way.
      ASSERT_LT(look.fg, colours == TERM_16_COLOURS ? 16 : 8);
      ASSERT_GE(look.bg, 0);
      // The limit is 8 even with 16 colours, because bit 7 of the attribute means blinking and
      // leaves three bits for the background.
      ASSERT_LT(look.bg, 8);
    }
  // The user's palette, indexes 0-15 (or direct colour numbers below 8), is never used.
  for (int a = 0; a < 256; ++a) {
    SCOPED_TRACE(a);
    TermLook look = term_look(uint8_t(a), TERM_256_COLOURS);
    EXPECT_GE(look.fg, 16);
    EXPECT_LE(look.fg, 255);
    EXPECT_GE(look.bg, 16);
    EXPECT_LE(look.bg, 255);
    // Intensity is already in the chosen colour, so bold on top of it would mark it twice.
    EXPECT_FALSE(look.bold);
    look = term_look(uint8_t(a), TERM_DIRECT_COLOURS);
    // Black passes this only because it is sent as 0x010101; a plain 0 would be read as one of the
    // ANSI colours.
    EXPECT_GE(look.fg, 8);
    EXPECT_GE(look.bg, 8);
    EXPECT_LE(look.fg, 0xFFFFFF);
    EXPECT_FALSE(look.bold);
  }
}

// The xterm index of each PC colour is the nearest by RGB distance, but for brown, whose
// nearest (130) is too light to keep the contrast of the text on it: its index is a darker
// brown no further than 40 from it in any channel.
TEST(ColourMap, XtermIndexesAreTheNearestToThePcColours) {
  // The shift binds tighter than the mask, so a shift of 16 gives red, 8 green and 0 blue.
  auto channel = [](uint32_t rgb, int shift) { return int(rgb >> shift & 0xFF); };
  // The squared distance is enough, as it is only compared with other distances.
  auto distance = [&](uint32_t a, uint32_t b) {
    int d = 0;
    for (int shift : {16, 8, 0}) {
      const int step = channel(a, shift) - channel(b, shift);
      d += step * step;
    }
    return d;
  };
  // Weights the channels by how bright they look, green the most. The values are not linearised,
  // which is enough for telling which of two browns is darker.
  auto luminance = [&](uint32_t rgb) {
    return 0.2126 * channel(rgb, 16) + 0.7152 * channel(rgb, 8) + 0.0722 * channel(rgb, 0);
  };
  for (int c = 0; c < 16; ++c) {
    SCOPED_TRACE(c);
    // The search begins at 16 because the indexes below it belong to the user's palette. The
    // strict comparison keeps the lowest index when two are equally near.
    int nearest = 16;
    for (int i = 16; i < 256; ++i)
      if (distance(xterm256_rgb(i), cga_rgb[c]) < distance(xterm256_rgb(nearest), cga_rgb[c]))
        nearest = i;
    const uint32_t shown = xterm256_rgb(cga_to_xterm256[c]);
    if (c != 6) {
      EXPECT_EQ(cga_to_xterm256[c], nearest);
      continue;
    }
    // Index 94 is 0x875F00 and index 130 is 0xAF5F00: they differ in red alone, 135 against 175,
    // so 94 is the darker.
    EXPECT_LT(luminance(shown), luminance(xterm256_rgb(nearest)));
    // Against the PC's brown, 0xAA5500, index 94 is off by 35 in red, 10 in green and 0 in blue,
    // all within 40.
    for (int shift : {16, 8, 0})
      EXPECT_LE(std::abs(channel(shown, shift) - channel(cga_rgb[c], shift)), 40);
  }
  // The palette itself, at its corners and in its grey ramp.
  EXPECT_EQ(xterm256_rgb(16), 0x000000u);
  // From 16 on, the colour cube counts in base 6: 94 - 16 = 78 = 2*36 + 1*6 + 0, so the levels are
  // 2, 1 and 0, which are 0x87, 0x5F and 0x00.
  EXPECT_EQ(xterm256_rgb(94), 0x875F00u);
  EXPECT_EQ(xterm256_rgb(130), 0xAF5F00u);
  EXPECT_EQ(xterm256_rgb(231), 0xFFFFFFu);
  // The grey ramp starts here at 8 and climbs by 10 a step, so the last index, 255, is 8 + 23*10 =
  // 238, or 0xEE.
  EXPECT_EQ(xterm256_rgb(232), 0x080808u);
  EXPECT_EQ(xterm256_rgb(255), 0xEEEEEEu);
}

// Holds the name rather than the number, since the curses key numbers are not available here; the
// test looks each one up.
struct TerminalKey {
  const char* name;  // keyname's spelling of the curses key code
  int scan, ch;
};

TEST(CursesKeys, FunctionKeysToScanCodes) {
  // Curses numbers the shifted function keys in blocks of twelve: 13 is Shift-F1, 25 Ctrl-F1 and
  // 49 Alt-F1. KEY_F(40) falls in the block between Ctrl and Alt, which has no scan code here. It
  // and KEY_HELP still count as keys, with result 1 and nothing in either output.
  const TerminalKey keys[] = {
      {"KEY_F(1)", SCAN_F1, CHAR_NONE}, {"KEY_F(2)", SCAN_F2, CHAR_NONE},
      {"KEY_F(3)", SCAN_F3, CHAR_NONE}, {"KEY_F(4)", SCAN_F4, CHAR_NONE},
      {"KEY_F(5)", SCAN_F5, CHAR_NONE}, {"KEY_F(6)", SCAN_F6, CHAR_NONE},
      {"KEY_F(7)", SCAN_F7, CHAR_NONE}, {"KEY_F(8)", SCAN_F8, CHAR_NONE},
      {"KEY_F(9)", SCAN_F9, CHAR_NONE}, {"KEY_F(10)", SCAN_F10, CHAR_NONE},
      {"KEY_F(11)", SCAN_F11, CHAR_NONE}, {"KEY_F(12)", SCAN_F12, CHAR_NONE},
      {"KEY_F(13)", SCAN_SHIFT_F1, CHAR_NONE}, {"KEY_F(25)", SCAN_CTRL_F1, CHAR_NONE},
      {"KEY_F(49)", SCAN_ALT_F1, CHAR_NONE}, {"KEY_F(40)", SCAN_NONE, CHAR_NONE},
      {"KEY_UP", SCAN_UP, CHAR_NONE}, {"KEY_DOWN", SCAN_DOWN, CHAR_NONE},
      {"KEY_LEFT", SCAN_LEFT, CHAR_NONE}, {"KEY_RIGHT", SCAN_RIGHT, CHAR_NONE},
      {"KEY_IC", SCAN_INS, CHAR_NONE}, {"KEY_DC", SCAN_DEL, CHAR_NONE},
      {"KEY_HOME", SCAN_HOME, CHAR_NONE}, {"KEY_END", SCAN_END, CHAR_NONE},
      {"KEY_PPAGE", SCAN_PGUP, CHAR_NONE}, {"KEY_NPAGE", SCAN_PGDN, CHAR_NONE},
      {"KEY_BACKSPACE", SCAN_BACKSPACE, CHAR_BACKSPACE}, {"KEY_ENTER", SCAN_RETURN, CHAR_RETURN},
      {"KEY_BTAB", SCAN_TAB, CHAR_NONE}, {"KEY_A1", SCAN_HOME, CHAR_NONE},
      {"KEY_A3", SCAN_PGUP, CHAR_NONE}, {"KEY_B2", SCAN_PAD_5, '5'},
      {"KEY_C1", SCAN_END, CHAR_NONE}, {"KEY_C3", SCAN_PGDN, CHAR_NONE},
      {"KEY_SLEFT", SCAN_LEFT, CHAR_NONE}, {"KEY_SRIGHT", SCAN_RIGHT, CHAR_NONE},
      {"KEY_SR", SCAN_UP, CHAR_NONE}, {"KEY_SF", SCAN_DOWN, CHAR_NONE},
      {"KEY_SHOME", SCAN_HOME, CHAR_NONE}, {"KEY_SEND", SCAN_END, CHAR_NONE},
      {"KEY_SDC", SCAN_DEL, CHAR_NONE}, {"KEY_SIC", SCAN_INS, CHAR_NONE},
      {"KEY_SNEXT", SCAN_PGDN, CHAR_NONE}, {"KEY_SPREVIOUS", SCAN_PGUP, CHAR_NONE},
      {"KEY_HELP", SCAN_NONE, CHAR_NONE},
  };
  for (const TerminalKey& k : keys) {
    SCOPED_TRACE(k.name);
    int code = term_curses_key_code(k.name);
    // An unknown name gives -1, and translating that would say nothing about the key, so the test
    // stops there.
    ASSERT_GE(code, 0);
    // No case expects -5, so an output the function forgot to set shows up as a failure.
    int scan = -5, ch = -5;
    EXPECT_EQ(term_key_from_curses(code, true, &scan, &ch), 1);
    EXPECT_EQ(scan, k.scan);
    EXPECT_EQ(ch, k.ch);
  }
  int scan, ch;
  // A resize and a mouse report come as key codes but are no keys, so the result is 0, unlike
  // KEY_HELP's 1.
  EXPECT_EQ(term_key_from_curses(term_curses_key_code("KEY_RESIZE"), true, &scan, &ch), 0);
  EXPECT_EQ(term_key_from_curses(term_curses_key_code("KEY_MOUSE"), true, &scan, &ch), 0);
}

TEST(CursesKeys, CharactersToScanCodes) {
  struct Char {
    const char* name;
    int code, scan, ch, result;
  };
  // Return and Ctrl-J share a scan code and differ only in the character. Ctrl-Space has no
  // character, so its scan code and the result 1 are what tell it from no key at all. U+00E9
  // becomes the code page's 0x82, while the euro sign, which has no place there, is expected with
  // its code point as the character and TERM_KEY_CHARACTER as the scan code.
  const Char chars[] = {
      {"Backspace as DEL", CHAR_DELETE, SCAN_BACKSPACE, CHAR_BACKSPACE, 1},
      {"Backspace as ^H", CHAR_BACKSPACE, SCAN_BACKSPACE, CHAR_BACKSPACE, 1},
      {"Return", CHAR_RETURN, SCAN_RETURN, CHAR_RETURN, 1},
      {"Ctrl-J", CHAR_LINE_FEED, SCAN_RETURN, CHAR_LINE_FEED, 1},
      {"Tab", CHAR_TAB, SCAN_TAB, CHAR_TAB, 1},
      {"Esc", CHAR_ESC, SCAN_ESC, CHAR_ESC, 1},
      {"Ctrl-C", CHAR_CTRL_C, scan_of_letter('c'), CHAR_CTRL_C, 1},
      {"Ctrl-A", char_of_ctrl_letter('a'), scan_of_letter('a'), char_of_ctrl_letter('a'), 1},
      {"Ctrl-Space", CHAR_NONE, SCAN_2, CHAR_NONE, 1},
      {"letter", 'q', scan_of_letter('q'), 'q', 1},
      {"capital", 'M', scan_of_letter('m'), 'M', 1},
      {"digit", '7', SCAN_NONE, '7', 1},
      {"e acute", 0xE9, SCAN_NONE, 0x82, 1},
      {"box line", 0x2502, SCAN_NONE, 0xB3, 1},
      {"euro: not in the code page", 0x20AC, TERM_KEY_CHARACTER, 0x20AC, 1},
      {"L with stroke: not in the code page", 0x141, TERM_KEY_CHARACTER, 0x141, 1},
      {"a C1 control: no key", 0x85, SCAN_NONE, CHAR_NONE, 0},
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
  // The digits run in keyboard order, so 0 comes after 9 and gives F10. A capital gives the same
  // scan code as its small letter. '-' is taken together with Esc yet has no scan code, whereas
  // Esc and Return give 0, telling the caller to keep them as the next key.
  const After cases[] = {
      {'1', 1, SCAN_F1}, {'5', 1, SCAN_F5}, {'9', 1, SCAN_F9},
      {'0', 1, SCAN_F10}, {'a', 1, scan_of_letter('a')}, {'Z', 1, scan_of_letter('z')},
      {'-', 1, SCAN_NONE}, {CHAR_ESC, 0, SCAN_NONE}, {CHAR_RETURN, 0, SCAN_NONE},
  };
  for (const After& a : cases) {
    SCOPED_TRACE(a.c);
    int scan = -5, ch = -5;
    EXPECT_EQ(term_key_after_esc(a.c, &scan, &ch), a.result);
    EXPECT_EQ(scan, a.scan);
    // The character is 0 whether or not the two combine, so the caller must go by the result.
    EXPECT_EQ(ch, 0);
  }
}

TEST(CursesKeys, SequencesTheTerminalDescriptionLacks) {
  struct Seq {
    const char* bytes;
    int result, scan, ch;
  };
  // The number after the semicolon is the modifier: 2 Shift, 3 Alt, 5 Ctrl. In "[15;2~" 15 is F5
  // and 2 is Shift, hence four past Shift-F1. Shift-Left is plain Left, while Ctrl-Left is
  // recognised with result 1 but has no scan code. The last five must give 0: an unknown number,
  // one parameter too many, an unfinished sequence, a wrong opening byte and an overlong number.
  const Seq cases[] = {
      {"OP", 1, SCAN_F1, CHAR_NONE},
      {"OS", 1, SCAN_F4, CHAR_NONE},
      {"OH", 1, SCAN_HOME, CHAR_NONE},
      {"OF", 1, SCAN_END, CHAR_NONE},
      {"OA", 1, SCAN_UP, CHAR_NONE},
      {"OM", 1, SCAN_RETURN, CHAR_RETURN},
      {"Op", 1, SCAN_NONE, '0'},
      {"On", 1, SCAN_NONE, '.'},
      {"[A", 1, SCAN_UP, CHAR_NONE},
      {"[D", 1, SCAN_LEFT, CHAR_NONE},
      {"[H", 1, SCAN_HOME, CHAR_NONE},
      {"[F", 1, SCAN_END, CHAR_NONE},
      {"[1~", 1, SCAN_HOME, CHAR_NONE},
      {"[7~", 1, SCAN_HOME, CHAR_NONE},
      {"[4~", 1, SCAN_END, CHAR_NONE},
      {"[8~", 1, SCAN_END, CHAR_NONE},
      {"[2~", 1, SCAN_INS, CHAR_NONE},
      {"[3~", 1, SCAN_DEL, CHAR_NONE},
      {"[5~", 1, SCAN_PGUP, CHAR_NONE},
      {"[6~", 1, SCAN_PGDN, CHAR_NONE},
      {"[11~", 1, SCAN_F1, CHAR_NONE},
      {"[15~", 1, SCAN_F5, CHAR_NONE},
      {"[17~", 1, SCAN_F6, CHAR_NONE},
      {"[21~", 1, SCAN_F10, CHAR_NONE},
      {"[23~", 1, SCAN_F11, CHAR_NONE},
      {"[[A", 1, SCAN_F1, CHAR_NONE},
      {"[[E", 1, SCAN_F5, CHAR_NONE},
      {"[Z", 1, SCAN_TAB, CHAR_NONE},
      {"[1;2P", 1, SCAN_SHIFT_F1, CHAR_NONE},
      {"[1;5P", 1, SCAN_CTRL_F1, CHAR_NONE},
      {"[1;3P", 1, SCAN_ALT_F1, CHAR_NONE},
      {"[15;2~", 1, SCAN_SHIFT_F1 + 4, CHAR_NONE},
      {"[1;2D", 1, SCAN_LEFT, CHAR_NONE},
      {"[1;5D", 1, SCAN_NONE, CHAR_NONE},
      {"[3;5~", 1, SCAN_NONE, CHAR_NONE},
      {"[E", 1, SCAN_PAD_5, '5'},
      {"[99~", 0, SCAN_NONE, CHAR_NONE},
      {"[1;2;3A", 0, SCAN_NONE, CHAR_NONE},
      {"[", 0, SCAN_NONE, CHAR_NONE},
      {"X", 0, SCAN_NONE, CHAR_NONE},
      {"[12345678~", 0, SCAN_NONE, CHAR_NONE},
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
  // Refusal must leave no device chosen, which the next line can check because the memory device
  // tests close theirs.
  EXPECT_EQ(term_open_curses(), 0);
  EXPECT_EQ(term_kind(), TERM_NONE);
}

}  // namespace
