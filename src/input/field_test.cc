/*
 * Drives edit_field through scripted keystrokes on an in-memory terminal and checks what it
 * returns, stores and draws. A table-driven test turns each case into a key script, starts a fresh
 * screen, runs the edit and then compares what was captured between steps with the case's
 * expectations. The capture callbacks get no context pointer, so they append to vectors at
 * namespace scope, which have to be emptied before each run. Keys must be queued, or a script
 * installed, before edit_field is called, because the call returns only when a key ends the edit.
 * The remaining tests cover UTF-8 text, record fields, limits, exit keys, help and the cursor,
 * mostly with directly queued keys.
 */
#include <cstring>
#include <string>
#include <vector>

#include "input/input_test_util.h"
#include "screen/key_codes_testing.h"
#include "term/pc_keys.h"

namespace {

// The field under test: row 5, column 10 of the base window (screen line 5), 5 columns,
// text in attribute index 2, help key 26.
constexpr int ROW = 5;
// Counted from 1, as edit_field and screen_text take it. The term_mem calls count from 0, which is
// why the capture functions subtract COL - 1.
constexpr int COL = 10;
constexpr int WIDTH = 5;
constexpr int ATTR = 2;
constexpr int HELP = 26;

// What the terminal showed at one pause in the script; attrs holds one digit per cell, so "22111"
// is two typed cells followed by three fill cells.
struct Snapshot {
  std::string text;
  std::string attrs;
  int cursor;  // offset of the hardware cursor from the field's first cell
  int bells;
};
// Entry i belongs to step i of the script being played, so leftovers from an earlier run would
// shift every comparison.
std::vector<Snapshot> snapshots;

// Runs when a step's keys are used up and the editor is about to wait for more. The cursor is made
// relative to the field: terminal column 11 minus 9 gives 2, the field's third cell.
void capture_field(size_t) {
  snapshots.push_back({screen_text(ROW, COL, WIDTH), screen_attrs(ROW, COL, WIDTH),
                       term_mem_cursor_col() - (COL - 1), term_mem_bells()});
}

struct Step {
  // An empty list is useful as a first step: it captures the field as drawn before any key is
  // read.
  std::vector<int> keys;
  const char* text = nullptr;   // expected after the keys; null: not looked at
  const char* attrs = nullptr;  // null: not looked at
  int cursor = -1;              // -1: not looked at
  // A running total, not the number rung in this step: a bell in step 1 must still be counted in
  // the steps after it.
  int bells = 0;                // bells so far
};

struct FieldCase {
  const char* name;
  const char* type;
  const char* initial;
  int insert;
  // With exit1 at 0 the list is empty and exit2 is not read.
  int exit1, exit2;  // 0 ends the list
  std::vector<Step> steps;  // the last step's keys end the edit, nothing is captured after it
  // 0 when Return was accepted, else the exit key. KEY_RETURN itself is expected when Return is
  // listed as an exit key, since it then ends the edit without the check.
  int result;
  const char* stored;
  // The field as redrawn after the edit: unused cells turn from '_' to blanks but keep attribute
  // index 1, so "abc" ends as "abc  " with "22211".
  const char* final_text;
  const char* final_attrs;
};

const int RET = KEY_RETURN;

// For ASCII text only: where char is signed, a byte above 127 would become a negative key code.
// Such bytes are given as separate int values instead.
std::vector<int> text_keys(const char* s) { return std::vector<int>(s, s + strlen(s)); }
// Takes the first list by value, so it can be extended and returned without touching the caller's;
// braced lists such as {KEY_DOWN} can be passed directly.
std::vector<int> cat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Several cases turn on where the cursor may rest. "abc" in five columns has a place after its
// last letter, so Left from 0 wraps to 3 and Right from 3 wraps to 0; "abcde" has no such place,
// so Left from 0 stops at 4. A refused text takes two Return steps: the first runs the check and
// leaves the message waiting, with its bell, and the second closes the message and returns to the
// field with the cursor at 0.
const std::vector<FieldCase>& field_cases() {
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid.
  static const std::vector<FieldCase> cases = {
      {"insert fills the width, then the bell", "AA", "", 1, KEY_ESC, 0,
       {{{}, "_____", "11111", 0, 0},
        {text_keys("abcde"), "abcde", "22222", 4, 0},
        {{'f'}, "abcde", "22222", 4, 1},
        {{RET}}},
       0, "abcde", "abcde", "22222"},
      {"overwrite keeps replacing the last column", "AA", "abcde", 0, 0, 0,
       {{{}, "abcde", "22222", 0, 0},
        {text_keys("xy"), "xycde", "22222", 2, 0},
        {{KEY_END}, "xycde", "22222", 4, 0},
        {text_keys("12"), "xycd2", "22222", 4, 0},
        {{RET}}},
       0, "xycd2", "xycd2", "22222"},
      {"overwrite after the end appends", "AA", "ab", 0, 0, 0,
       {{{}, "ab___", "22111", 0, 0},
        {{KEY_END}, "ab___", "22111", 2, 0},
        {{'c'}, "abc__", "22211", 3, 0},
        {{RET}}},
       0, "abc", "abc  ", "22211"},
      {"insert in the middle", "AA", "ace", 1, 0, 0,
       {{{KEY_RIGHT}, "ace__", "22211", 1, 0}, {{'b'}, "abce_", "22221", 2, 0}, {{RET}}},
       0, "abce", "abce ", "22221"},
      {"backspace at both ends", "AA", "abc", 1, 0, 0,
       {{{KEY_BACKSPACE}, "bc___", "22111", 0, 0},
        {{KEY_END}, "bc___", "22111", 2, 0},
        {{KEY_BACKSPACE}, "b____", "21111", 1, 0},
        {{RET}}},
       0, "b", "b    ", "21111"},
      {"del at both ends and on the last character", "AA", "abcd", 1, 0, 0,
       {{{KEY_DEL}, "bcd__", "22211", 0, 0},
        {{KEY_END}, "bcd__", "22211", 3, 0},
        {{KEY_DEL}, "bc___", "22111", 2, 0},
        {{KEY_LEFT}, "bc___", "22111", 1, 0},
        {{KEY_DEL}, "b____", "21111", 0, 0},
        {{RET}}},
       0, "b", "b    ", "21111"},
      {"backspace and del on an empty field", "AA", "", 1, 0, 0,
       {{{KEY_BACKSPACE, KEY_DEL, KEY_LEFT, KEY_HOME}, "_____", "11111", 0, 0},
        {{KEY_RIGHT, KEY_END}, "_____", "11111", 0, 0},
        {{RET}}},
       0, "", "     ", "11111"},
      {"left and right wrap", "AA", "abc", 1, 0, 0,
       {{{KEY_LEFT}, "abc__", nullptr, 3, 0},
        {{KEY_RIGHT}, nullptr, nullptr, 0, 0},
        {{KEY_RIGHT, KEY_RIGHT}, nullptr, nullptr, 2, 0},
        {{KEY_RIGHT}, nullptr, nullptr, 0, 0},
        {{KEY_END}, nullptr, nullptr, 3, 0},
        {{KEY_HOME}, nullptr, nullptr, 0, 0},
        {{RET}}},
       0, "abc", "abc  ", "22211"},
      {"a full field stops on its last character", "AA", "abcde", 1, 0, 0,
       {{{KEY_LEFT}, "abcde", "22222", 4, 0},
        {{KEY_RIGHT}, nullptr, nullptr, 0, 0},
        {{KEY_END}, nullptr, nullptr, 4, 0},
        {{KEY_RIGHT}, nullptr, nullptr, 0, 0},
        {{RET}}},
       0, "abcde", "abcde", "22222"},
      {"up restores the starting value", "AA", "abc", 1, 0, 0,
       {{text_keys("xy"), "xyabc", "22222", 2, 0},
        {{KEY_UP}, "abc__", "22211", 0, 0},
        {{RET}}},
       0, "abc", "abc  ", "22211"},
      {"up on a numeric zero shows the zero", "I", "0", 1, 0, 0,
       {{{}, "_____", "11111", 0, 0},
        {{'5'}, "5____", "21111", 1, 0},
        {{KEY_UP}, "0____", "21111", 0, 0},
        {{RET}}},
       0, "0", "0    ", "21111"},
      {"down clears", "AA", "abc", 1, 0, 0,
       {{{KEY_DOWN}, "_____", "11111", 0, 0}, {{RET}}}, 0, "", "     ", "11111"},
      {"an exit key drops the typing", "AA", "abc", 1, KEY_ESC, KEY_TAB,
       {{text_keys("xy"), "xyabc", "22222", 2, 0}, {{KEY_ESC}}},
       KEY_ESC, "abc", "abc  ", "22211"},
      {"flag 0 starts empty and an exit key leaves it empty", "0AA", "abc", 1, KEY_ESC, KEY_TAB,
       {{{}, "_____", "11111", 0, 0}, {text_keys("xy"), "xy___", "22111", 2, 0}, {{KEY_TAB}}},
       KEY_TAB, "", "     ", "11111"},
      {"numeric zero is shown empty and an empty field stores zero", "L", "0", 1, 0, 0,
       {{{}, "_____", "11111", 0, 0}, {{RET}}}, 0, "0", "0    ", "21111"},
      {"empty real field stores zero", "F", "", 1, 0, 0, {{{RET}}}, 0, "0", "0    ", "21111"},
      {"default letter after an exit key", "YN", "", 1, KEY_ESC, 0, {{{KEY_ESC}}},
       KEY_ESC, "N", "N    ", "21111"},
      {"default letter after Return", "YN", "", 1, KEY_ESC, 0, {{{RET}}}, 0, "N", "N    ", "21111"},
      {"yes/no answer is cut to its capital", "Y", "", 1, 0, 0, {{text_keys("yes"), "yes__", nullptr, 3, 0}, {{RET}}},
       0, "Y", "Y    ", "21111"},
      {"lower-case type string", "an", "", 1, KEY_ESC, 0,
       {{text_keys("a-1"), "a-1__", "22211", 3, 0},
        {{RET}, "a-1__", "22211", -1, 1},  // the message box waits, with its bell
        {{RET}, "a-1__", "22211", 0, 1},   // back in the field for correction
        {cat({KEY_DOWN}, cat(text_keys("a1"), {RET}))}},
       0, "a1", "a1   ", "22111"},
      {"refused integer is corrected", "I", "", 1, KEY_ESC, 0,
       {{text_keys("4a"), "4a___", "22111", 2, 0},
        {{RET}, nullptr, nullptr, -1, 1},
        {{RET}, "4a___", "22111", 0, 1},
        {cat({KEY_DOWN}, cat(text_keys("42"), {RET}))}},
       0, "42", "42   ", "22111"},
      {"a refused number comes back as its check rewrote it", "F+", "", 1, KEY_ESC, 0,
       {{text_keys("1.5-"), "1.5-_", "22221", 4, 0},
        {{RET}, nullptr, nullptr, -1, 1},
        {{RET}, "-1.5_", "22221", 0, 1},
        {{KEY_ESC}}},
       KEY_ESC, "", "     ", "11111"},
      {"a refused integer comes back without its blanks", "I", "", 1, KEY_ESC, 0,
       {{text_keys(" 4a "), " 4a _", "22221", 4, 0},
        {{RET}, nullptr, nullptr, -1, 1},
        {{RET}, "4a___", "22111", 0, 1},
        {{KEY_ESC}}},
       KEY_ESC, "", "     ", "11111"},
      {"percent is swallowed", "AA", "", 1, 0, 0, {{text_keys("a%b"), "ab___", "22111", 2, 0}, {{RET}}},
       0, "ab", "ab   ", "22111"},
      {"a caller's text is drawn as plain text", "AA", "5%d%s", 1, 0, 0,
       {{{}, "5%d%s", "22222", 0, 0}, {{RET}}}, 0, "5%d%s", "5%d%s", "22222"},
      {"Ins switches to overwrite", "AA", "abc", 1, 0, 0,
       {{{KEY_INS}, "abc__", "22211", 0, 0}, {{'x'}, "xbc__", "22211", 1, 0}, {{RET}}},
       0, "xbc", "xbc  ", "22211"},
      {"ignored keys change nothing", "AA", "ab", 1, 0, 0,
       {{{KEY_TAB, KEY_ESC, KEY_F2, KEY_PGUP, KEY_PGDN, 0x1f, 255}, "ab___", "22111", 0, 0},
        {{RET}}},
       0, "ab", "ab   ", "22111"},
      {"a character the code page cannot hold rings the bell and types nothing", "AA", "ab", 1,
       0, 0,
       {{{KEY_RIGHT}, "ab___", "22111", 1, 0},
        {{KEY_CHARACTER}, "ab___", "22111", 1, 1},
        {{'x', KEY_CHARACTER}, "axb__", "22211", 2, 2},
        {{RET}}},
       0, "axb", "axb  ", "22211"},
      {"the same in overwrite mode and in a full field", "AA", "abcde", 0, 0, 0,
       {{{KEY_CHARACTER}, "abcde", "22222", 0, 1},
        {{KEY_END, KEY_CHARACTER, KEY_CHARACTER}, "abcde", "22222", 4, 3},
        {{RET}}},
       0, "abcde", "abcde", "22222"},
      {"Return as an exit key skips the check", "I", "7", 1, KEY_RETURN, 0,
       {{cat(text_keys("4a"), {RET})}}, KEY_RETURN, "7", "7    ", "21111"},
  };
  return cases;
}

// Adds a restart to the shared fixture, so that one test can play many independent cases.
class FieldTest : public InputTest {
 protected:
  // A fresh screen and input state in the insert mode given, and the script of a case's
  // steps played, capture called after each step.
  void start_case(int insert, const std::vector<std::vector<int>>& steps, void (*capture)(size_t)) {
    // The framework runs SetUp and TearDown once per test, not once per loop pass. Without this
    // pair the bells, screen and insert mode of one case would leak into the next, whose expected
    // bell count starts from 0.
    TearDown();
    SetUp();
    // Has to follow SetUp, which puts the input state back to its initial values, insert mode
    // included.
    set_insert_mode(insert);
    KeyScript script;
    script.steps = steps;
    script.capture = capture;
    play_script(script);
  }
};

// Plays each table case and compares the captures, the result, the caller's buffer and the final
// screen.
TEST_F(FieldTest, ScriptedKeys) {
  for (const FieldCase& c : field_cases()) {
    SCOPED_TRACE(c.name);
    // A writable copy is needed because edit_field capitalises the type string in place; a type in
    // the table may have at most 7 characters.
    char type[8];
    strcpy(type, c.type);
    // Holds at most 6 characters and the terminator. The copy below is unchecked, so a new case's
    // initial text must fit.
    char buffer[WIDTH + 2];
    strcpy(buffer, c.initial);
    std::vector<std::vector<int>> keys;
    for (const Step& s : c.steps) keys.push_back(s.keys);
    snapshots.clear();
    start_case(c.insert, keys, capture_field);

    // The closing 0 ends the exit key list when both exit1 and exit2 are used.
    const int result = edit_field(ROW, COL, ATTR, WIDTH, HELP, type, buffer, c.exit1, c.exit2, 0);
    EXPECT_FALSE(script_overrun());
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(get_last_exit_key(), c.result);
    EXPECT_STREQ(buffer, c.stored);
    // Nothing is captured after the last step, hence one snapshot fewer than steps. This must be
    // an ASSERT, because the loop below indexes snapshots by step; a failure here also ends the
    // whole test, skipping the cases that follow.
    ASSERT_EQ(snapshots.size(), c.steps.size() - 1);
    // Written as i + 1 < size so that an empty step list gives no passes; size() - 1 would wrap
    // round to a huge unsigned number.
    for (size_t i = 0; i + 1 < c.steps.size(); ++i) {
      SCOPED_TRACE("after step " + std::to_string(i));
      const Step& s = c.steps[i];
      // A null expectation must be skipped here, since comparing a std::string with a null pointer
      // is undefined.
      if (s.text) {
        EXPECT_EQ(snapshots[i].text, s.text);
      }
      if (s.attrs) {
        EXPECT_EQ(snapshots[i].attrs, s.attrs);
      }
      if (s.cursor >= 0) {
        EXPECT_EQ(snapshots[i].cursor, s.cursor);
      }
      EXPECT_EQ(snapshots[i].bells, s.bells);
    }
    // During the edit get_key brings the terminal up to date before each key, but nothing does so
    // after the last one. Without this call the final redraw would not yet be visible to
    // screen_text.
    screen_update();
    EXPECT_EQ(screen_text(ROW, COL, WIDTH), c.final_text);
    EXPECT_EQ(screen_attrs(ROW, COL, WIDTH), c.final_attrs);
  }
}

// Covers bytes that do not fit the plain character path of the key scripts.
TEST_F(FieldTest, CharactersAboveAsciiAreTypedAsTheirBytes) {
  char type[] = "AA";
  char buffer[11] = "";
  // The keyboard reports u-umlaut as code page 437 byte 0x81 and 0xFF as itself, and so
  // does get_key. The first is typed, the second (outside 32..254) is not.
  push_key('M');
  // Queued at the terminal level as a character without a scan code, so the byte passes through
  // get_key on its way to the field.
  term_mem_push_key(SCAN_NONE, 0x81);
  term_mem_push_key(SCAN_NONE, 0xFF);
  push_keys(cat(text_keys("ller"), {KEY_RETURN}));
  EXPECT_EQ(edit_field(ROW, COL, ATTR, 10, HELP, type, buffer, 0), 0);
  // The escape ends at the first character that is not a hex digit; 'l' is not one, so \x81 and
  // "ller" can share a literal.
  EXPECT_STREQ(buffer, "M\x81ller");
  screen_update();
  EXPECT_EQ(screen_text(ROW, COL, 6), "M\x81ller");
}

// ---------------------------------------------------------------- UTF-8 fields
// A UTF-8 field of 8 bytes in 8 columns: each case's steps, the field as shown after each (a
// cell per character, "" for the right half of a two-column one, '_' the fill), the cursor's
// column and the bells so far, then what Return stores.
struct Utf8Step {
  std::vector<int> keys;
  // One string per column, U8_WIDTH in all. The final step leaves it empty because that step is
  // not compared.
  std::vector<std::string> cells = {};
  int cursor = 0;
  int bells = 0;
};
struct Utf8Case {
  const char* name;
  // Limited by bytes, not characters: at most 9 bytes fit the test's buffer with their terminator.
  const char* initial;
  int insert;
  std::vector<Utf8Step> steps;
  const char* stored;
};

// Serves as both the byte limit and the number of columns, so either can run out first.
constexpr int U8_WIDTH = 8;
// This vector and the two below grow together, one entry per captured step, and must be cleared
// together.
std::vector<std::vector<std::string>> utf8_cells;
std::vector<int> utf8_cursors, utf8_bells;
// Reads cell by cell instead of as one string, so that the empty right half of a two-column
// character can be checked. Both coordinates are converted to the terminal's count from 0.
void capture_utf8_field(size_t) {
  std::vector<std::string> cells;
  for (int c = 0; c < U8_WIDTH; ++c) cells.push_back(term_mem_cell_utf8(ROW - 1, COL - 1 + c));
  utf8_cells.push_back(cells);
  utf8_cursors.push_back(term_mem_cursor_col() - (COL - 1));
  utf8_bells.push_back(term_mem_bells());
}

// Two bytes each for the accented Latin letters and three for the CJK ones; the cases count on
// these sizes to reach the byte limit.
const std::string L = "\xC5\x81", O_ACUTE = "\xC3\xB3", Z_ACUTE = "\xC5\xBA", WANG = "\xE7\x8E\x8B",
                  XIAO = "\xE5\xB0\x8F", E_ACUTE = "\xC3\xA9", U_UMLAUT = "\xC3\xBC";
const std::string _ = "_";

// In the first case the letters take 2 + 2 + 1 + 2 = 7 bytes but only 4 columns; 'x' is the eighth
// byte, so 'y' is refused with three columns still free. Two CJK characters use 6 bytes, so a
// third would need 9 and rings too. 'e' followed by U+0301 is stored as the composed two-byte
// letter, not as the three bytes typed.
TEST_F(FieldTest, Utf8FieldsEditWholeCharactersInTheirBytes) {
  // Some expected strings are split into adjacent literals because a hex escape swallows every hex
  // digit after it: "\xB3" followed directly by 'd' would be read as one oversized escape.
  const std::vector<Utf8Case> cases = {
      {"Polish letters fill the bytes before the columns; a full field rings", "", 1,
       {{{typed_key(0x141), typed_key(0xF3), 'd', typed_key(0x17A)},
         {L, O_ACUTE, "d", Z_ACUTE, _, _, _, _}, 4, 0},
        {{'x'}, {L, O_ACUTE, "d", Z_ACUTE, "x", _, _, _}, 5, 0},
        {{'y'}, {L, O_ACUTE, "d", Z_ACUTE, "x", _, _, _}, 5, 1},
        {{RET}}},
       "\xC5\x81\xC3\xB3" "d\xC5\xBAx"},
      {"a CJK character takes two columns and three bytes", "", 1,
       {{{typed_key(0x738B), typed_key(0x5C0F)}, {WANG, "", XIAO, "", _, _, _, _}, 4, 0},
        {{typed_key(0x660E)}, {WANG, "", XIAO, "", _, _, _, _}, 4, 1},
        {{RET}}},
       "\xE7\x8E\x8B\xE5\xB0\x8F"},
      {"arrows, Del and Backspace take whole characters", "a\xE7\x8E\x8B" "b", 1,
       {{{KEY_RIGHT}, {"a", WANG, "", "b", _, _, _, _}, 1, 0},
        {{KEY_RIGHT}, {"a", WANG, "", "b", _, _, _, _}, 3, 0},
        {{KEY_LEFT}, {"a", WANG, "", "b", _, _, _, _}, 1, 0},
        {{KEY_DEL}, {"a", "b", _, _, _, _, _, _}, 1, 0},
        {{KEY_BACKSPACE}, {"b", _, _, _, _, _, _, _}, 0, 0},
        {{KEY_END, 'c'}, {"b", "c", _, _, _, _, _, _}, 2, 0},
        {{RET}}},
       "bc"},
      {"overwrite replaces a whole character", "\xE7\x8E\x8B" "b", 0,
       {{{'x'}, {"x", "b", _, _, _, _, _, _}, 1, 0},
        {{KEY_HOME, typed_key(0x5C0F)}, {XIAO, "", "b", _, _, _, _, _}, 2, 0},
        {{RET}}},
       "\xE5\xB0\x8F" "b"},
      {"an accent typed after its letter joins it, and the field keeps NFC", "", 1,
       {{{'e', typed_key(0x301)}, {E_ACUTE, _, _, _, _, _, _, _}, 1, 0}, {{RET}}},
       "\xC3\xA9"},
      {"an emoji, a mark with no letter and a direction override ring the bell", "", 1,
       {{{typed_key(0x301), typed_key(0x1F600), typed_key(0x202E)}, {_, _, _, _, _, _, _, _}, 0, 3},
        {{RET}}},
       ""},
      {"a name imported with an emoji stays editable around it", "a\xF0\x9F\x98\x80", 1,
       {{{KEY_END, 'b'}, {"a", "?", "b", _, _, _, _, _}, 3, 0},
        {{typed_key(0x1F600)}, {"a", "?", "b", _, _, _, _, _}, 3, 1},
        {{RET}}},
       "a\xF0\x9F\x98\x80" "b"},
      {"code page keys are their glyphs", "", 1,
       {{{'M', 0x81}, {"M", U_UMLAUT, _, _, _, _, _, _}, 2, 0}, {{RET}}},
       "M\xC3\xBC"},
      {"Down clears and Up restores", "\xC5\xBB\xC3\xB3\xC5\x82\xC4\x87", 1,
       {{{KEY_DOWN, 'x'}, {"x", _, _, _, _, _, _, _}, 1, 0},
        {{KEY_UP}, {"\xC5\xBB", O_ACUTE, "\xC5\x82", "\xC4\x87", _, _, _, _}, 0, 0},
        {{RET}}},
       "\xC5\xBB\xC3\xB3\xC5\x82\xC4\x87"},
      {"at the last column the cursor stays on the last character", "abcdefg", 1,
       {{{KEY_END, 'h'}, {"a", "b", "c", "d", "e", "f", "g", "h"}, 7, 0}, {{RET}}},
       "abcdefgh"},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.name);
    char type[] = "8AA";
    // The longest initial text here is 8 bytes, leaving room for the terminator.
    char buffer[U8_WIDTH + 2];
    strcpy(buffer, c.initial);
    std::vector<std::vector<int>> keys;
    for (const Utf8Step& step : c.steps) keys.push_back(step.keys);
    utf8_cells.clear();
    utf8_cursors.clear();
    utf8_bells.clear();
    start_case(c.insert, keys, capture_utf8_field);
    // Expected to be 0 for every case, since each script ends with Return and an accepted text.
    EXPECT_EQ(edit_field(ROW, COL, ATTR, U8_WIDTH, HELP, type, buffer, KEY_ESC, 0), 0);
    EXPECT_FALSE(script_overrun());
    EXPECT_STREQ(buffer, c.stored);
    // Guards the indexing of all three vectors, which have the same length because one callback
    // fills them.
    ASSERT_EQ(utf8_cells.size(), c.steps.size() - 1);
    for (size_t i = 0; i + 1 < c.steps.size(); ++i) {
      SCOPED_TRACE("after step " + std::to_string(i));
      EXPECT_EQ(utf8_cells[i], c.steps[i].cells);
      EXPECT_EQ(utf8_cursors[i], c.steps[i].cursor);
      EXPECT_EQ(utf8_bells[i], c.steps[i].bells);
    }
  }
}

// The counterpart of the UTF-8 cases: the same letter U+0141 that a type with '8' accepts is
// refused here, while the 'a' after it still goes in.
TEST_F(FieldTest, ACodePageFieldKeepsItsBellForLettersItCannotHold) {
  char type[] = "AA";
  char buffer[WIDTH + 1] = "";
  push_keys({typed_key(0x141), 'a', KEY_RETURN});
  EXPECT_EQ(edit_field(ROW, COL, ATTR, WIDTH, HELP, type, buffer, 0), 0);
  EXPECT_STREQ(buffer, "a");
  EXPECT_EQ(term_mem_bells(), 1);
}

// Leaves with Esc, so the capitals cannot depend on Return's check having run. The digit and the
// sign have no capital form and must come through unchanged.
TEST_F(FieldTest, TypeStringIsLeftInCapitals) {
  char type[] = "0ry+";
  char buffer[WIDTH + 1] = "x";
  push_keys({KEY_ESC});
  edit_field(ROW, COL, ATTR, WIDTH, HELP, type, buffer, KEY_ESC, 0);
  EXPECT_STREQ(type, "0RY+");
}

TEST_F(FieldTest, InsertModeIsKeptForTheNextField) {
  char type[] = "AA";
  char buffer[WIDTH + 1] = "ab";
  // Ins toggles, so the expectations below hold only when starting from insert mode.
  ASSERT_EQ(get_insert_mode(), 1);
  push_keys({KEY_INS, KEY_RETURN});
  edit_field(ROW, COL, ATTR, WIDTH, HELP, type, buffer, 0);
  EXPECT_EQ(get_insert_mode(), 0);
  push_keys({'z', KEY_RETURN});
  edit_field(ROW, COL, ATTR, WIDTH, HELP, type, buffer, 0);
  // Overwriting gives "zb"; had the second field gone back to insert mode, the result would be
  // "zab".
  EXPECT_STREQ(buffer, "zb");
  input_reset();
  EXPECT_EQ(get_insert_mode(), 1);
}

// At namespace scope because the callback is a lambda without captures, as a plain function
// pointer requires.
int editing_shape = -1;

// Hides the cursor first, so that the shape during the edit and the one restored afterwards can be
// told apart.
TEST_F(FieldTest, CursorShapeIsRestored) {
  set_cursor(0);
  // Passes the new cursor setting on to the terminal before its shape is read.
  screen_update();
  const int hidden_shape = term_mem_cursor_shape();
  char type[] = "AA";
  char buffer[WIDTH + 1] = "";
  // The empty first step makes the capture happen while the field waits for a key; the second step
  // then ends the edit.
  KeyScript script{{{}, {KEY_RETURN}}, [](size_t) { editing_shape = term_mem_cursor_shape(); }};
  play_script(script);
  edit_field(ROW, COL, ATTR, WIDTH, HELP, type, buffer, 0);
  EXPECT_NE(editing_shape, hidden_shape);  // the editing cursor shows while typing
  EXPECT_EQ(term_mem_cursor_shape(), hidden_shape);
  // set_cursor hands back the code it replaces, so this call reads the restored setting.
  EXPECT_EQ(set_cursor(0), 0);  // the code in force before the edit is back
}

// Each record has a '#' in the byte just past its width; finding it intact shows that no
// terminator was written there.
TEST_F(FieldTest, RecordFields) {
  char type[8];
  {
    // End puts the cursor at offset 2, after "ab", and "cde" then fills the remaining three bytes
    // exactly.
    SCOPED_TRACE("a full text is stored without terminator");
    char record[WIDTH + 1] = {'a', 'b', 0, 0, 0, '#'};
    strcpy(type, "RAA");
    push_keys(cat({KEY_END}, cat(text_keys("cde"), {KEY_RETURN})));
    EXPECT_EQ(edit_field(ROW, COL, ATTR, WIDTH, HELP, type, record, 0), 0);
    // The explicit length compares all six bytes, including the guard and any zeros.
    EXPECT_EQ(std::string(record, WIDTH + 1), "abcde#");
  }
  {
    SCOPED_TRACE("a full record field is read without terminator; a shorter text is zero-filled");
    char record[WIDTH + 1] = {'a', 'b', 'c', 'd', 'e', '#'};
    strcpy(type, "RAA");
    // The first, empty step captures the field as read from the record; the second clears it with
    // Down and types a shorter text.
    KeyScript script{{{}, cat({KEY_DOWN}, cat(text_keys("xy"), {KEY_RETURN}))}, capture_field};
    snapshots.clear();
    play_script(script);
    EXPECT_EQ(edit_field(ROW, COL, ATTR, WIDTH, HELP, type, record, 0), 0);
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0].text, "abcde");
    // The literal needs its length too, as building a string from the bare pointer would stop at
    // the first zero byte after "xy".
    EXPECT_EQ(std::string(record, WIDTH + 1), std::string("xy\0\0\0#", 6));
  }
  {
    SCOPED_TRACE("an exit key keeps the record field; a default letter goes in without terminator");
    char record[WIDTH + 1] = {0, 0, 0, 0, 0, '#'};
    strcpy(type, "RYN");
    // Esc drops the typed 'y', so the record is still empty and the default answer from the type
    // string, 'N', goes in.
    push_keys({'y', KEY_ESC});
    EXPECT_EQ(edit_field(ROW, COL, ATTR, WIDTH, HELP, type, record, KEY_ESC, 0), KEY_ESC);
    EXPECT_EQ(std::string(record, WIDTH + 1), std::string("N\0\0\0\0#", 6));
  }
  {
    SCOPED_TRACE("flag 0 with R empties the first byte only");
    char record[WIDTH + 1] = {'a', 'b', 'c', 0, 0, '#'};
    strcpy(type, "0RAA");
    push_keys({KEY_ESC});
    EXPECT_EQ(edit_field(ROW, COL, ATTR, WIDTH, HELP, type, record, KEY_ESC, 0), KEY_ESC);
    // Only the first byte is checked. It is enough to make the field read as empty, which is why
    // the screen below shows five blanks.
    EXPECT_EQ(record[0], 0);
    screen_update();
    EXPECT_EQ(screen_text(ROW, COL, WIDTH), "     ");
  }
}

// Return alone shortens the caller's value: ten characters go in, and the buffer ends with the
// first five and a terminator.
TEST_F(FieldTest, LongCallerTextIsCutToTheWidth) {
  char type[] = "AA";
  char buffer[16] = "abcdefghij";
  KeyScript script{{{}, {KEY_RETURN}}, capture_field};
  snapshots.clear();
  play_script(script);
  EXPECT_EQ(edit_field(ROW, COL, ATTR, WIDTH, HELP, type, buffer, 0), 0);
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].text, "abcde");
  EXPECT_STREQ(buffer, "abcde");
  screen_update();
  // The first cell to the right of the field must stay blank, showing that the cut text did not
  // spill over.
  EXPECT_EQ(screen_text(ROW, COL + WIDTH, 1), " ");
}

TEST_F(FieldTest, WidthIsKeptWithinOneToEighty) {
  char type[] = "AA";
  {
    SCOPED_TRACE("a width above 80 edits 80 columns");
    char buffer[128] = "";
    // 80 characters fill the clamped width and the 81st is refused, leaving exactly one bell.
    push_keys(cat(std::vector<int>(81, 'x'), {KEY_RETURN}));
    EXPECT_EQ(edit_field(ROW, 1, ATTR, 100, HELP, type, buffer, 0), 0);
    EXPECT_EQ(std::string(buffer), std::string(80, 'x'));
    EXPECT_EQ(term_mem_bells(), 1);  // the 81st character did not fit
  }
  {
    SCOPED_TRACE("a width below 1 edits one column");
    char buffer[8] = "";
    push_keys({'a', 'b', KEY_RETURN});
    // Uses the next row, because the 80 characters of the first block still cover the row above.
    EXPECT_EQ(edit_field(ROW + 1, 1, ATTR, 0, HELP, type, buffer, 0), 0);
    EXPECT_STREQ(buffer, "a");
    // The count runs on from the first block: one bell there, and one here for 'b', which finds
    // the single column taken.
    EXPECT_EQ(term_mem_bells(), 2);
    screen_update();
    EXPECT_EQ(screen_text(ROW + 1, 1, 2), "a ");
  }
}

TEST_F(FieldTest, ExitKeyListIsCutAfterThirtyTwoKeys) {
  char type[] = "AA";
  char buffer[WIDTH + 1] = "";
  // 'A' to '`' are 32 exit keys; 'a', the 33rd of the list, is typed as a character.
  push_keys({'a', '`'});
  EXPECT_EQ(edit_field(ROW, COL, ATTR, WIDTH, HELP, type, buffer, 'A', 'B', 'C', 'D', 'E', 'F',
                       'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P', 'Q', 'R', 'S', 'T', 'U',
                       'V', 'W', 'X', 'Y', 'Z', '[', '\\', ']', '^', '_', '`', 'a', 0),
            '`');
  // Both keys were consumed. Had 'a' been read as an exit key, it would have ended the edit and
  // left the other key in the queue.
  EXPECT_EQ(term_mem_keys_left(), 0u);
}

// Runs the same field first without and then with a handler installed.
TEST_F(FieldTest, F1CallsTheHelpHandler) {
  char type[] = "AA";
  char buffer[WIDTH + 1] = "";
  push_keys({KEY_F1, KEY_ESC});
  edit_field(ROW, COL, ATTR, WIDTH, HELP, type, buffer, KEY_ESC, 0);
  EXPECT_TRUE(help_calls.empty());  // no handler installed: nothing happens
  set_help_handler(record_help);
  push_keys({'a', KEY_F1, 'b', KEY_RETURN});
  // Passes 27 instead of HELP, so the recorded value must come from this call's argument.
  edit_field(ROW, COL, ATTR, WIDTH, 27, type, buffer, KEY_ESC, 0);
  EXPECT_EQ(help_calls, std::vector<int>{27});
  // The letters on either side of F1 are both stored, so asking for help interrupts neither the
  // text nor the cursor position.
  EXPECT_STREQ(buffer, "ab");
}

TEST_F(FieldTest, RecordFieldHelpers) {
  // Five bytes of field and one guard byte.
  char field[6];
  // Starting from '#' makes the zero padding visible: bytes left untouched would still read '#'.
  memset(field, '#', sizeof field);
  copy_to_field(field, "abc", 5);
  // "abc" is padded with two zeros up to the width, and the sixth byte stays as it was.
  EXPECT_EQ(std::string(field, 6), std::string("abc\0\0#", 6));
  copy_to_field(field, "abcdefg", 5);
  EXPECT_EQ(std::string(field, 6), "abcde#");
  copy_to_field(field, nullptr, 5);
  EXPECT_EQ(std::string(field, 6), std::string("\0\0\0\0\0#", 6));

  // Has no terminator, so the functions below must stop at the width.
  const char full[5] = {'v', 'w', 'x', 'y', 'z'};
  char text[6];
  copy_from_field(text, full, 5);
  EXPECT_STREQ(text, "vwxyz");
  // Copying ends at the first zero byte, so "cd" behind it is not picked up.
  copy_from_field(text, "ab\0cd", 5);
  EXPECT_STREQ(text, "ab");
  copy_from_field(text, nullptr, 5);
  EXPECT_STREQ(text, "");

  EXPECT_EQ(field_length(full, 5), 5);
  EXPECT_EQ(field_length("ab\0cd", 5), 2);
  // A zero in the first byte means an empty field, whatever bytes follow it.
  EXPECT_EQ(field_length("\0bcde", 5), 0);
  EXPECT_EQ(field_length(nullptr, 5), 0);
}

}  // namespace
