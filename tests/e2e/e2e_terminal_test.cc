// The real program on real terminal types, through what the terminal sends and receives:
// characters typed in UTF-8 that code page 437 cannot hold, notices that must reach the
// terminal before slow work, the colours sent for each attribute, signals, and the notice
// of a terminal too small.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kestrano_driver.h"

namespace {

// The program's output with its escape sequences taken out: the text it sent, in order.
std::string text_of_output(const std::string& raw) {
  std::string text;
  for (size_t i = 0; i < raw.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c != 0x1B) {
      if (c >= 0x20 || c == '\n') text += raw[i];
      continue;
    }
    if (i + 1 >= raw.size()) break;
    const char kind = raw[++i];
    if (kind == '[') {  // CSI: parameters and intermediates, then one final byte
      while (i + 1 < raw.size() && !(raw[i + 1] >= 0x40 && raw[i + 1] <= 0x7E)) ++i;
      ++i;
    } else if (kind == ']') {  // OSC: up to BEL or ESC backslash
      while (i + 1 < raw.size() && raw[i + 1] != '\a' && raw[i + 1] != 0x1B) ++i;
    } else if (kind == '(' || kind == ')') {
      ++i;  // a character set designation
    }
  }
  return text;
}

int bells(VtSession* s) { return vt_modes(s).bells; }

bool wait_bells(VtSession* s, int n) {
  return vt_wait_until(s, [n](VtSession* v) { return bells(v) >= n; }) && bells(s) == n;
}

// ---------------------------------------------------------------- typing

struct TypingCase {
  const char* name;
  std::u32string typed;
  std::string shown;  // the field's text afterwards, UTF-8
  int refused;        // characters refused with the bell
};

void PrintTo(const TypingCase& c, std::ostream* os) { *os << c.name; }

class Typing : public testing::TestWithParam<TypingCase> {};

// A letter the code page cannot hold is refused aloud, as a full field refuses one: the
// bell, nothing inserted, the cursor where it was; the letters around it are typed.
TEST_P(Typing, ACharacterTheCodePageCannotHoldRingsTheBell) {
  const TypingCase& tc = GetParam();
  KtDataDir dir("typing");
  VtSessionPtr s = kt_start(dir.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(kt_wait_main_menu(s.get())) << vt_dump(s.get());
  vt_send_char(s.get(), U'A');
  ASSERT_TRUE(kt_wait_cursor_in(s.get(), KtField::Telephone)) << vt_dump(s.get());
  const int before = bells(s.get());
  const KtFieldArea area = kt_field_area(KtField::Telephone);

  // One character at a time, so that the cursor can be seen after each refusal.
  std::string so_far;
  int columns = 0;  // characters typed so far
  int refused = 0;
  for (char32_t c : tc.typed) {
    vt_send_char(s.get(), c);
    if (c < 0x80 || c == U'á') {  // ASCII, or a letter of the code page: typed
      so_far += c < 0x80 ? std::string(1, static_cast<char>(c)) : std::string("\xC3\xA1");
      ++columns;
      ASSERT_TRUE(kt_wait_field_text(s.get(), KtField::Telephone, so_far)) << vt_dump(s.get());
      continue;
    }
    ++refused;
    ASSERT_TRUE(wait_bells(s.get(), before + refused)) << "bells " << bells(s.get()) - before;
    EXPECT_EQ(kt_field_text(s.get(), KtField::Telephone), so_far);
    const VTermPos cursor = vt_cursor(s.get());
    EXPECT_EQ(cursor.row, area.line - 1);
    EXPECT_EQ(cursor.col, area.column - 1 + columns) << "the cursor moved";
  }
  EXPECT_EQ(refused, tc.refused);
  EXPECT_EQ(kt_field_text(s.get(), KtField::Telephone), tc.shown);
  // No bell comes later for anything typed.
  vt_pump(s.get(), VtMillis{100});
  EXPECT_EQ(bells(s.get()) - before, tc.refused);

  ASSERT_TRUE(kt_leave_to_menu(s.get())) << vt_dump(s.get());
  std::string why;
  EXPECT_TRUE(kt_quit(s.get(), &why)) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Utf8, Typing,
    testing::Values(TypingCase{"LWithStroke", U"Łukasz", "ukasz", 1},
                    TypingCase{"RWithCaron", U"Dvořák", "Dvo\xC3\xA1k", 1},
                    TypingCase{"Euro", U"€5", "5", 1}, TypingCase{"Emoji", U"a😀b", "ab", 1}),
    [](const testing::TestParamInfo<TypingCase>& info) { return std::string(info.param.name); });

// Menus and questions ignore such a character, as they ignore any key they do not know.
TEST(Typing, TheMainMenuIgnoresACharacterTheCodePageCannotHold) {
  KtDataDir dir("typing_menu");
  VtSessionPtr s = kt_start(dir.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(kt_wait_main_menu(s.get())) << vt_dump(s.get());
  const std::string bar = vt_row_text(s.get(), 0);
  const int before = bells(s.get());
  vt_send_char(s.get(), U'Ł');
  vt_send_char(s.get(), U'€');
  // A key after them shows they were read: Right moves the highlight to Change.
  vt_send_key(s.get(), VTERM_KEY_RIGHT);
  ASSERT_TRUE(vt_wait_until(s.get(), [&](VtSession* v) { return vt_row_text(v, 0) != bar; }))
      << vt_dump(s.get());
  EXPECT_EQ(vt_text_at(s.get(), 0, 27, 6), "CHANGE") << vt_dump(s.get());
  EXPECT_EQ(bells(s.get()), before);
  EXPECT_EQ(kt_prompt_word(s.get()), "SELECT");
  std::string why;
  EXPECT_TRUE(kt_quit(s.get(), &why)) << why;
}

// ---------------------------------------------------------------- notices before slow work

// The box is on the terminal while the files open, not only in the program's buffers: the
// screen that follows covers it, so the bytes sent are the only witness.
TEST(Notices, OpeningFilesIsSentBeforeTheMenu) {
  KtDataDir dir("notice_open");
  VtSessionPtr s = kt_start(dir.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(kt_wait_main_menu(s.get())) << vt_dump(s.get());
  const std::string text = text_of_output(vt_output(s.get()));
  const size_t notice = text.find("Opening Files ... Please Wait");
  EXPECT_NE(notice, std::string::npos) << text;
  EXPECT_LT(notice, text.find("Inquire")) << "the notice came after the menu";
  std::string why;
  EXPECT_TRUE(kt_quit(s.get(), &why)) << why;
}

TEST(Notices, BuildingTheHelpIndexIsSentBeforeTheHelp) {
  KtDataDir dir("notice_help");
  const std::string built = vt_read_file(std::string(KESTRANO_BINARY_DIR) + "/kestrano.HLP");
  ASSERT_FALSE(built.empty()) << "the built help text is missing";
  ASSERT_TRUE(vt_write_file(dir.file("kestrano.HLP"), built));
  ASSERT_TRUE(vt_write_file(dir.file("kestrano.NDX"), ""));  // empty: rebuilt on first use
  VtSessionPtr s = kt_start(dir.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(kt_wait_main_menu(s.get())) << vt_dump(s.get());
  const size_t sent_before = vt_output(s.get()).size();
  const std::string menu = vt_screen_text(s.get());
  vt_send_fkey(s.get(), 1);
  // The help comes up over the menu once the index is built.
  const std::string index = dir.file("kestrano.NDX");
  ASSERT_TRUE(vt_wait_until(s.get(), [&](VtSession* v) {
    const std::string shown = vt_screen_text(v);
    return vt_read_file(index).size() >= 6 && shown != menu &&
           shown.find("Building help index") == std::string::npos;
  })) << vt_dump(s.get());
  const std::string text = text_of_output(vt_output(s.get()).substr(sent_before));
  EXPECT_NE(text.find("Building help index . . . "), std::string::npos) << text;
  EXPECT_GE(vt_read_file(dir.file("kestrano.NDX")).size(), 6u) << "the index was not rebuilt";
  vt_send_key(s.get(), VTERM_KEY_ESCAPE);
  ASSERT_TRUE(kt_wait_main_menu(s.get())) << vt_dump(s.get());
  std::string why;
  EXPECT_TRUE(kt_quit(s.get(), &why)) << why;
}

// ---------------------------------------------------------------- signals

struct SignalCase {
  const char* name;
  int (*number)();  // SIGRTMIN is no constant
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class QuitSignals : public testing::TestWithParam<SignalCase> {};

// Each signal whose default action ends the program ends it as SIGTERM does: the record
// added before it is in the file the program closed, the program exits 0, and the terminal
// is handed back (left at the default action, it stayed raw and in the alternate screen).
TEST_P(QuitSignals, EndTheProgramInOrder) {
  KtDataDir dir("signal");
  VtSessionPtr s = kt_start(dir.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(kt_wait_main_menu(s.get())) << vt_dump(s.get());
  vt_send_char(s.get(), U'A');
  ASSERT_TRUE(kt_wait_cursor_in(s.get(), KtField::Telephone)) << vt_dump(s.get());
  ASSERT_TRUE(kt_add_record(s.get(), "555 0101", "Ann", "Lee", "Acme")) << vt_dump(s.get());
  ASSERT_TRUE(kt_leave_to_menu(s.get())) << vt_dump(s.get());

  vt_kill(s.get(), GetParam().number());
  const VtExit e = vt_wait_exit(s.get());
  ASSERT_FALSE(e.timed_out) << "the signal did not end the program";
  EXPECT_TRUE(e.exited) << "ended by signal " << e.signal << ", not in order";
  EXPECT_EQ(e.code, 0);
  std::string why;
  EXPECT_TRUE(vt_terminal_restored(s.get(), true, &why)) << why << vt_dump(s.get());

  std::vector<KtRecord> records;
  std::string error;
  ASSERT_TRUE(kt_read_dbf(dir.path(), &records, &error)) << error;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].lastname, "Lee");
  EXPECT_EQ(records[0].telephone, "555 0101");
}

INSTANTIATE_TEST_SUITE_P(
    Default, QuitSignals,
    testing::Values(SignalCase{"SIGQUIT", [] { return SIGQUIT; }},
                    SignalCase{"SIGUSR1", [] { return SIGUSR1; }},
                    SignalCase{"SIGUSR2", [] { return SIGUSR2; }},
                    SignalCase{"SIGALRM", [] { return SIGALRM; }},
                    SignalCase{"SIGXCPU", [] { return SIGXCPU; }},
                    SignalCase{"SIGPROF", [] { return SIGPROF; }},
                    SignalCase{"SIGRTMIN", [] { return SIGRTMIN; }},
                    SignalCase{"SIGRTMAX", [] { return SIGRTMAX; }}),
    [](const testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

class CrashSignals : public testing::TestWithParam<SignalCase> {};

// A crash signal gives the terminal back (the screen is left as it was, for the report) and
// ends the program by the same signal; nothing else is touched.
TEST_P(CrashSignals, HandTheTerminalBackAndEndBySignal) {
  // No core file in the test's directories.
  struct rlimit no_core = {0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
  KtDataDir dir("crash");
  VtSessionPtr s = kt_start(dir.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(kt_wait_main_menu(s.get())) << vt_dump(s.get());
  const int sig = GetParam().number();
  vt_kill(s.get(), sig);
  const VtExit e = vt_wait_exit(s.get());
  ASSERT_FALSE(e.timed_out);
  EXPECT_TRUE(e.signaled);
  EXPECT_EQ(e.signal, sig);
  std::string why;
  EXPECT_TRUE(vt_terminal_restored(s.get(), false, &why)) << why << vt_dump(s.get());
}

INSTANTIATE_TEST_SUITE_P(
    Default, CrashSignals,
    testing::Values(SignalCase{"SIGSEGV", [] { return SIGSEGV; }},
                    SignalCase{"SIGABRT", [] { return SIGABRT; }},
                    SignalCase{"SIGFPE", [] { return SIGFPE; }},
                    SignalCase{"SIGSYS", [] { return SIGSYS; }}),
    [](const testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- a terminal too small

std::string trimmed(std::string s) {
  const size_t end = s.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

// The notice's lines, read back from the screen and joined by blanks.
std::string notice_text(VtSession* s) {
  std::string joined;
  for (int row = 0; row < vt_rows(s); ++row) {
    const std::string line = trimmed(vt_row_text(s, row));
    if (line.empty()) continue;
    joined += (joined.empty() ? "" : " ") + line;
  }
  return joined;
}

// The notice breaks its lines between words: at 60 columns its size was cut into "6" and
// "0x20".
TEST(SmallTerminal, TheNoticeBreaksBetweenWords) {
  KtDataDir dir("small");
  VtSessionPtr s = kt_start(dir.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(kt_wait_main_menu(s.get())) << vt_dump(s.get());
  struct Size {
    int rows, cols;
  };
  for (const Size size : {Size{20, 60}, Size{12, 30}, Size{24, 79}, Size{6, 17}}) {
    SCOPED_TRACE(std::to_string(size.rows) + "x" + std::to_string(size.cols));
    vt_resize(s.get(), size.rows, size.cols);
    const std::string want = "Kestrano needs a terminal of at least 80 x 24; this one is " +
                             std::to_string(size.cols) + "x" + std::to_string(size.rows);
    EXPECT_TRUE(vt_wait_until(s.get(), [&](VtSession* v) { return notice_text(v) == want; }))
        << vt_dump(s.get());
    for (int row = 0; row < size.rows; ++row) {
      const std::string line = trimmed(vt_row_text(s.get(), row));
      EXPECT_TRUE(line.empty() || line.front() != ' ') << line;
    }
  }
  vt_resize(s.get(), 24, 80);
  ASSERT_TRUE(kt_wait_main_menu(s.get())) << vt_dump(s.get());
  std::string why;
  EXPECT_TRUE(kt_quit(s.get(), &why)) << why;
}

// ---------------------------------------------------------------- colours

struct ColourCase {
  const char* name;
  const char* term;
  KtPalette palette;
};

void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.term; }

class Colours : public testing::TestWithParam<ColourCase> {};

// The start-up screen under the main menu shows the attributes of the form, the fields, the
// menu bar and its highlight, and the prompt line: each cell's colours as the terminal
// understood what the program sent for them.
TEST_P(Colours, EachAttributeIsSentInTheTerminalsOwnColours) {
  const ColourCase& tc = GetParam();
  KtDataDir dir("colours");
  KtTerminal terminal;
  terminal.term = tc.term;
  VtSessionPtr s = kt_start(dir.path(), terminal);
  ASSERT_TRUE(s);
  ASSERT_TRUE(kt_wait_main_menu(s.get())) << vt_dump(s.get());
  std::vector<KtCell> cells = kt_startup_cells();
  for (const std::vector<KtCell>& part :
       {kt_menu_cells(0),
        kt_prompt_cells("^F1^ Help  ^Arrows^ Select  ^Enter^ Accept  ^Esc^ Exit > SELECT ")})
    cells.insert(cells.end(), part.begin(), part.end());
  std::string report;
  EXPECT_TRUE(kt_wait_cells(s.get(), cells, tc.palette, &report)) << report << vt_dump(s.get());

  // The message box: yellow on brown, which xterm's own palette showed as yellow on yellow.
  ASSERT_TRUE(kt_menu_command(s.get(), 'I')) << vt_dump(s.get());
  ASSERT_TRUE(kt_select_key(s.get(), 'L', 'E')) << vt_dump(s.get());
  kt_type_field(s.get(), "Zebra");
  ASSERT_TRUE(kt_wait_message(s.get(), "Record Does Not Exist")) << vt_dump(s.get());
  std::vector<KtCell> box;
  for (int col = 66; col <= 80; ++col)
    box.push_back({24, col, static_cast<char32_t>("CR to Continue "[col - 66]), 6});
  EXPECT_TRUE(kt_cells_match(s.get(), box, tc.palette, &report)) << report << vt_dump(s.get());
  ASSERT_TRUE(kt_dismiss_message(s.get())) << vt_dump(s.get());

  // The user's palette is never redefined (OSC 4 is xterm's initc).
  EXPECT_EQ(vt_output(s.get()).find("\x1B]4;"), std::string::npos);
  ASSERT_TRUE(kt_esc_then(s.get(), [](VtSession* v) { return kt_wait_main_menu(v, VtMillis{0}); }))
      << vt_dump(s.get());
  std::string why;
  EXPECT_TRUE(kt_quit(s.get(), &why)) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, Colours,
    testing::Values(ColourCase{"Xterm256", "xterm-256color", KtPalette::Colour},
                    // libvterm reads direct colour in these two forms (38;2;r;g;b and
                    // 38:2:r:g:b), not in xterm-direct's 38:2::r:g:b: that one is checked
                    // by its bytes below.
                    ColourCase{"VteDirect", "vte-direct", KtPalette::Direct},
                    ColourCase{"XtermDirect2", "xterm-direct2", KtPalette::Direct},
                    ColourCase{"Xterm16", "xterm-16color", KtPalette::Ansi16},
                    ColourCase{"Xterm8", "xterm", KtPalette::Ansi8}),
    [](const testing::TestParamInfo<ColourCase>& info) { return std::string(info.param.name); });

// The parameters of every SGR sequence in bytes ("\x1B[0;38:2::0:170:170;48:2::1:1:1m" gives
// 0, 38:2::0:170:170 and 48:2::1:1:1): a colour may share its sequence with others.
std::vector<std::string> sgr_parameters(const std::string& bytes) {
  std::vector<std::string> params;
  for (size_t at = bytes.find("\x1B["); at != std::string::npos; at = bytes.find("\x1B[", at + 1)) {
    size_t end = at + 2;
    while (end < bytes.size() && ((bytes[end] >= '0' && bytes[end] <= '9') || bytes[end] == ';' || bytes[end] == ':'))
      ++end;
    if (end >= bytes.size() || bytes[end] != 'm') continue;
    std::string list = bytes.substr(at + 2, end - at - 2);
    for (size_t start = 0;;) {
      const size_t semi = list.find(';', start);
      params.push_back(list.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
  }
  return params;
}

// xterm-direct's own form, ITU T.416 with an empty colour space: the foreground and the
// background of each attribute on the start-up screen, the message box's among them, go out
// as the PC's RGB values.
TEST(Colours, XtermDirectIsSentThePcsRgbValues) {
  KtDataDir dir("colours_direct");
  KtTerminal terminal;
  terminal.term = "xterm-direct";
  VtSessionPtr s = kt_start(dir.path(), terminal);
  ASSERT_TRUE(s);
  ASSERT_TRUE(kt_wait_main_menu(s.get())) << vt_dump(s.get());
  const std::string& sent = vt_output(s.get());
  struct Sgr {
    const char* what;
    const char* bytes;
  };
  const Sgr expected[] = {
      {"cyan text", "38:2::0:170:170"},
      {"white text", "38:2::255:255:255"},
      {"black background, as #010101", "48:2::1:1:1"},
      {"brown background of the fields", "48:2::170:85:0"},
      {"green background of the menu highlight", "48:2::0:170:0"},
  };
  const std::vector<std::string> params = sgr_parameters(sent);
  for (const Sgr& e : expected)
    EXPECT_NE(std::find(params.begin(), params.end(), e.bytes), params.end()) << e.what;
  // No cell in the user's ANSI colours (curses' own erase of the screen aside, in white on
  // black): brown was the user's yellow, and direct colour numbers below 8 would be red and
  // its kin.
  for (const char* ansi : {"33", "43", "31", "41", "34", "44"})
    EXPECT_EQ(std::find(params.begin(), params.end(), ansi), params.end()) << ansi;
  std::string why;
  EXPECT_TRUE(kt_quit(s.get(), &why)) << why;
}

}  // namespace
