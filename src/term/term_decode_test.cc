// Decoding runs of terminal codes (bytes and curses keys) into keys, in each character set:
// what the curses device does with the input of one read, without a terminal.

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "base/test_env.h"
#include "term/pc_keys.h"
#include "term/term_keys.h"

namespace {

struct Key {
  int scan, ch;
};

// Bytes of a string literal as codes (so "\xC3\xA9" stays two bytes).
std::vector<int> bytes(const std::string& text) {
  std::vector<int> codes;
  for (unsigned char c : text) codes.push_back(c);
  return codes;
}

std::vector<int> join(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

int curses_key(const char* name) {
  int code = term_curses_key_code(name);
  EXPECT_GE(code, TERM_INPUT_KEY) << name;
  return code;
}

std::string describe(const std::vector<TermTypedKey>& keys) {
  std::string text;
  for (const TermTypedKey& k : keys)
    text += "(" + std::to_string(k.scan) + "," + std::to_string(k.ch) + ")";
  return text;
}

void expect_keys(const std::vector<int>& codes, int charset, const std::vector<Key>& want) {
  std::vector<TermTypedKey> got = term_keys_from_codes(codes, charset);
  std::string want_text;
  for (const Key& k : want)
    want_text += "(" + std::to_string(k.scan) + "," + std::to_string(k.ch) + ")";
  EXPECT_EQ(describe(got), want_text);
}

// Keys of plain letters and the space, as term_key_from_curses gives them.
constexpr Key X = {scan_of_letter('x'), 'x'};
constexpr Key Y = {scan_of_letter('y'), 'y'};
constexpr Key Z = {scan_of_letter('z'), 'z'};
constexpr Key A = {scan_of_letter('a'), 'a'};
constexpr Key SPACE = {SCAN_NONE, ' '};
constexpr Key ESC = {SCAN_ESC, CHAR_ESC};
constexpr Key E_ACUTE = {SCAN_NONE, 0x82};  // é in the code page
constexpr Key NO_KEY = {SCAN_NONE, CHAR_NONE};  // a sequence that is no key the PC has
constexpr Key F1 = {SCAN_F1, CHAR_NONE};
constexpr Key RETURN = {SCAN_RETURN, CHAR_RETURN};
// A character typed that the code page cannot hold: a key of its own with its code point,
// never dropped.
constexpr Key outside_code_page(char32_t cp) { return {TERM_KEY_CHARACTER, int(cp)}; }

struct Case {
  const char* name;
  std::vector<int> codes;
  std::vector<Key> keys;
};

void run_cases(const std::vector<Case>& cases, int charset) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_keys(c.codes, charset, c.keys);
  }
}

TEST(DecodeKeys, CharsetOfTheLocale) {
  struct Name {
    const char* codeset;
    int charset;
  };
  const Name names[] = {
      {"UTF-8", TERM_CHARSET_UTF8},          {"utf8", TERM_CHARSET_UTF8},
      {"ANSI_X3.4-1968", TERM_CHARSET_LATIN1}, {"ISO-8859-1", TERM_CHARSET_LATIN1},
      {"", TERM_CHARSET_LATIN1},             {nullptr, TERM_CHARSET_LATIN1},
      {"ISO-8859-15", TERM_CHARSET_LOCALE},  {"KOI8-R", TERM_CHARSET_LOCALE},
      {"EUC-JP", TERM_CHARSET_LOCALE},
  };
  for (const Name& n : names) {
    SCOPED_TRACE(n.codeset ? n.codeset : "(null)");
    EXPECT_EQ(term_charset_of(n.codeset), n.charset);
  }
}

// The C locale: each byte above 127 is a Latin-1 character, taken as its code page byte or,
// when the code page has no such glyph, as the key of a character it cannot hold; C1
// controls are no key.
TEST(DecodeKeys, CLocaleBytesAreLatin1) {
  const std::vector<Case> cases = {
      // Read as Latin-1, its bytes are A tilde and the copyright sign: two characters the
      // code page cannot hold, each refused aloud.
      {"UTF-8 e acute typed into the C locale", bytes("x\xC3\xA9 yz"),
       {X, outside_code_page(0xC3), outside_code_page(0xA9), SPACE, Y, Z}},
      {"Latin-1 e acute", bytes("x\xE9 yz"), {X, E_ACUTE, SPACE, Y, Z}},
      {"several at once", bytes("\xE9\xE9z"), {E_ACUTE, E_ACUTE, Z}},
      {"y diaeresis", bytes("\xFF"), {{SCAN_NONE, 0x98}}},
      {"C cedilla", bytes("\xC7"), {{SCAN_NONE, 0x80}}},
      {"micro sign", bytes("\xB5"), {{SCAN_NONE, 0xE6}}},
      {"no-break space", bytes("\xA0"), {{SCAN_NONE, 0xFF}}},
      {"pound sign", bytes("\xA3"), {{SCAN_NONE, 0x9C}}},
      {"multiplication sign: no glyph", bytes("\xD7" "a"), {outside_code_page(0xD7), A}},
      {"a C1 control: no glyph", bytes("\x80\x9F" "a"), {A}},
      {"then a function key", join(bytes("\xE9"), {curses_key("KEY_F(1)")}),
       {E_ACUTE, F1}},
      {"Esc, then a byte above 127", bytes("\x1B\xE9"), {ESC, E_ACUTE}},
      {"broken sequence, then a byte above 127", bytes("\x1B[1\xE9z"), {NO_KEY, E_ACUTE, Z}},
  };
  run_cases(cases, TERM_CHARSET_LATIN1);
}

TEST(DecodeKeys, Utf8Characters) {
  const std::vector<Case> cases = {
      {"e acute between letters", bytes("x\xC3\xA9 yz"), {X, E_ACUTE, SPACE, Y, Z}},
      {"two at once", bytes("\xC3\xA9\xC3\xA9"), {E_ACUTE, E_ACUTE}},
      {"three bytes: box line", bytes("\xE2\x94\x82" "a"), {{SCAN_NONE, 0xB3}, A}},
      {"no glyph: euro", bytes("\xE2\x82\xAC" "a"), {outside_code_page(0x20AC), A}},
      {"no glyph: four bytes", bytes("\xF0\x9F\x98\x80" "a"), {outside_code_page(0x1F600), A}},
      {"no glyph: L with stroke, then letters", bytes("\xC5\x81uk"),
       {outside_code_page(0x141), {scan_of_letter('u'), 'u'}, {scan_of_letter('k'), 'k'}}},
      {"a C1 control is no key", bytes("\xC2\x85" "a"), {A}},
      {"lead then an ASCII letter", bytes("\xC3" "a"), {A}},
      {"two of three bytes then a letter", bytes("\xE2\x82z"), {Z}},
      {"lead then another character", bytes("\xC3\xC3\xA9"), {E_ACUTE}},
      {"stray continuation byte", bytes("\xA9z"), {Z}},
      {"overlong lead", bytes("\xC0\xAFz"), {Z}},
      {"overlong three bytes", bytes("\xE0\x80\x80z"), {Z}},
      {"surrogate", bytes("\xED\xA0\x80z"), {Z}},
      {"above U+10FFFF", bytes("\xF4\x90\x80\x80z"), {Z}},
      {"bytes never in UTF-8", bytes("\xFE\xFFz"), {Z}},
      {"cut short at the end", bytes("x\xE2\x94"), {X}},
      {"lead then Esc and a letter", bytes("\xC3\x1Bx"), {{scan_of_letter('x'), CHAR_NONE}}},
      {"lead then a function key", join(bytes("\xC3"), {curses_key("KEY_F(1)")}), {F1}},
      {"Esc, then a character", bytes("\x1B\xC3\xA9"), {ESC, E_ACUTE}},
  };
  run_cases(cases, TERM_CHARSET_UTF8);
}

// Whatever two bytes above 127 start a run, the keys typed after them arrive.
TEST(DecodeKeys, NoByteSwallowsTheKeysAfterIt) {
  for (int charset : {TERM_CHARSET_UTF8, TERM_CHARSET_LATIN1})
    for (int b1 = 0x80; b1 < 0x100; ++b1)
      for (int b2 = 0x80; b2 < 0x100; ++b2) {
        std::vector<TermTypedKey> keys = term_keys_from_codes({b1, b2, 'y', 'z'}, charset);
        ASSERT_GE(keys.size(), 2u) << charset << " " << b1 << " " << b2;
        ASSERT_LE(keys.size(), 4u);
        ASSERT_EQ(keys[keys.size() - 2].ch, 'y') << charset << " " << b1 << " " << b2;
        ASSERT_EQ(keys[keys.size() - 1].ch, 'z') << charset << " " << b1 << " " << b2;
      }
}

TEST(DecodeKeys, EscAndSequences) {
  const std::vector<Case> cases = {
      {"Esc alone", bytes("\x1B"), {ESC}},
      {"Esc twice", bytes("\x1B\x1B"), {ESC, ESC}},
      {"Esc digit is a function key", bytes("\x1B" "1" "\x1B" "0"), {F1, {SCAN_F10, CHAR_NONE}}},
      {"Alt with a letter", bytes("\x1Bx" "y"), {{scan_of_letter('x'), CHAR_NONE}, Y}},
      {"Esc then Return", bytes("\x1B\r"), {ESC, RETURN}},
      {"unlisted sequence then a letter", bytes("\x1B[1~z"), {{SCAN_HOME, CHAR_NONE}, Z}},
      {"SS3 function key", bytes("\x1BOPz"), {F1, Z}},
      {"sequence cut by a control byte", bytes("\x1B[1\r"), {NO_KEY, RETURN}},
      {"Esc then a curses key", join(bytes("\x1B"), {curses_key("KEY_UP")}), {ESC, {SCAN_UP, CHAR_NONE}}},
      {"curses keys", {curses_key("KEY_F(10)"), curses_key("KEY_DC")}, {{SCAN_F10, CHAR_NONE}, {SCAN_DEL, CHAR_NONE}}},
      {"a resize is no key", join({curses_key("KEY_RESIZE")}, bytes("z")), {Z}},
      {"Backspace and Tab", bytes("\x7F\t"), {{SCAN_BACKSPACE, CHAR_BACKSPACE}, {SCAN_TAB, CHAR_TAB}}},
  };
  run_cases(cases, TERM_CHARSET_UTF8);
  run_cases(cases, TERM_CHARSET_LATIN1);
}

// Another character set goes through the C library; C.UTF-8 is the multi-byte locale every
// system here has, so it stands in for one.
TEST(DecodeKeys, LocaleCharsetThroughTheLibrary) {
  std::string saved = setlocale(LC_CTYPE, nullptr);
  if (!setlocale(LC_CTYPE, "C.UTF-8")) TEST_NEEDS(false, "no C.UTF-8 locale");
  const std::vector<Case> cases = {
      {"e acute between letters", bytes("x\xC3\xA9 yz"), {X, E_ACUTE, SPACE, Y, Z}},
      {"box line", bytes("\xE2\x94\x82"), {{SCAN_NONE, 0xB3}}},
      {"lead then a letter", bytes("\xC3" "a"), {A}},
      {"two of three bytes then a letter", bytes("\xE2\x82z"), {Z}},
      {"stray continuation byte", bytes("\xA9z"), {Z}},
      {"cut short at the end", bytes("x\xE2\x94"), {X}},
      {"lead then a function key", join(bytes("\xC3"), {curses_key("KEY_F(1)")}), {F1}},
  };
  run_cases(cases, TERM_CHARSET_LOCALE);
  setlocale(LC_CTYPE, saved.c_str());
}

}  // namespace
