// The real program in an 80x24 pseudo-terminal: its start-up screen cell by cell in colour
// and in monochrome, the main menu's prompt line, a terminal too small and grown again, the
// ways out (Esc, eXit, SIGTERM) and what it does with a data file that is not one.
#include <gtest/gtest.h>
#include <signal.h>

#include <random>
#include <string>
#include <vector>

#include "kestrano_driver.h"

namespace {

// Carets enclose a key name and take no column on the screen; what follows the > is shown at the
// right end of the line. The part before it comes out as the 48 characters the first test reads
// back from row 23, counting the blank on each side.
const char* const SELECT_PROMPT = "^F1^ Help  ^Arrows^ Select  ^Enter^ Accept  ^Esc^ Exit > SELECT ";

// The palette is what the screen must show for that terminal. The no_color case starts the same
// terminal type as colour and differs only in the flag, yet must come out in monochrome.
struct TerminalCase {
  const char* name;
  KtTerminal terminal;
  KtPalette palette;
};

// The start-up screen under the main menu: form, menu bar with Add highlighted, SELECT prompt.
std::vector<KtCell> main_menu_screen() {
  std::vector<KtCell> all = kt_startup_cells();
  for (const std::vector<KtCell>& part : {kt_menu_cells(0), kt_prompt_cells(SELECT_PROMPT)}) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// GoogleTest builds the test's full name from this, so each name must be unique in its suite and
// hold only letters, digits and underscores.
std::string case_name(const testing::TestParamInfo<TerminalCase>& info) { return info.param.name; }

class StartupScreen : public testing::TestWithParam<TerminalCase> {};

TEST_P(StartupScreen, ShowsFormMenuAndPromptCellByCell) {
  const TerminalCase& tc = GetParam();
  KtDataDir dir("screen");
  VtSessionPtr s = kt_start(dir.path(), tc.terminal);
  ASSERT_TRUE(s);
  ASSERT_TRUE(kt_wait_main_menu(s.get())) << vt_dump(s.get());

  std::string report;
  // The program paints while the test is reading, so this wait comes first; the reads below look
  // at the screen once and need it finished.
  EXPECT_TRUE(kt_wait_cells(s.get(), main_menu_screen(), tc.palette, &report)) << report << vt_dump(s.get());

  // The prompt line as text: the left part without its marks from column 2, " SELECT "
  // ending at column 79, columns 1 and 80 blank.
  EXPECT_EQ(vt_text_at(s.get(), 23, 0, 48), " F1 Help  Arrows Select  Enter Accept  Esc Exit ");
  // Columns count from 0 here: SELECT fills 72 to 77, and 78 and 79 are blank.
  EXPECT_EQ(vt_text_at(s.get(), 23, 71, 9), " SELECT  ");
  // Nothing from the opening box is left over the form.
  EXPECT_EQ(vt_screen_text(s.get()).find("Opening Files"), std::string::npos) << vt_dump(s.get());

  std::string why;
  EXPECT_TRUE(kt_quit(s.get(), &why)) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, StartupScreen,
    testing::Values(TerminalCase{"colour", KtTerminal{"xterm-256color", false, 24, 80}, KtPalette::Colour},
                    TerminalCase{"vt100", KtTerminal{"vt100", false, 24, 80}, KtPalette::Mono},
                    TerminalCase{"no_color", KtTerminal{"xterm-256color", true, 24, 80}, KtPalette::Mono}),
    case_name);

TEST(Screen, TooSmallTerminalGetsNoticeAndFullRepaintWhenGrown) {
  KtDataDir dir("resize");
  VtSessionPtr s = kt_start(dir.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(kt_wait_main_menu(s.get())) << vt_dump(s.get());

  vt_resize(s.get(), 20, 60);
  // The notice names the size needed; its wording is the program's own.
  EXPECT_TRUE(vt_wait_until(s.get(), [](VtSession* v) {
    const std::string text = vt_screen_text(v);
    return text.find("80") != std::string::npos && text.find("24") != std::string::npos &&
           text.find("KESTRANO'--") == std::string::npos;
  })) << vt_dump(s.get());
  // Timing out is the result wanted here: 200 ms pass without the program ending.
  EXPECT_TRUE(vt_wait_exit(s.get(), VtMillis{200}).timed_out) << "the program ended on a small terminal";

  vt_resize(s.get(), 24, 80);
  // Everything at once: the repaint may arrive in pieces. Lines 9 to 12 hold nothing of the
  // start-up screen, so a notice left there was not repainted.
  std::vector<KtCell> all = main_menu_screen();
  for (int line = 9; line <= 12; ++line) {
    // KtCell counts lines and columns from 1, while vt_text_at counts both from 0.
    for (int col = 1; col <= 80; ++col) all.push_back({line, col, U' ', -1});
  }
  std::string report;
  EXPECT_TRUE(kt_wait_cells(s.get(), all, KtPalette::Colour, &report)) << report << vt_dump(s.get());

  // Still answering keys after the repaint.
  std::string why;
  EXPECT_TRUE(kt_quit(s.get(), &why)) << why << vt_dump(s.get());
}

TEST(Screen, CursorHiddenOnMenuShownInFields) {
  KtDataDir dir("cursor");
  VtSessionPtr s = kt_start(dir.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(kt_wait_main_menu(s.get())) << vt_dump(s.get());
  EXPECT_FALSE(vt_modes(s.get()).cursor_visible);
  vt_send_char(s.get(), U'A');
  ASSERT_TRUE(kt_wait_cursor_in(s.get(), KtField::Telephone)) << vt_dump(s.get());
  // Typing is seen before the check, so the editor has read keys with its cursor up.
  vt_send_text(s.get(), std::string("12"));
  ASSERT_TRUE(kt_wait_field_text(s.get(), KtField::Telephone, "12")) << vt_dump(s.get());
  EXPECT_TRUE(vt_modes(s.get()).cursor_visible) << "the editing cursor is hidden\n" << vt_dump(s.get());
  ASSERT_TRUE(kt_leave_to_menu(s.get()));
  std::string why;
  EXPECT_TRUE(kt_quit(s.get(), &why)) << why;
}

struct ExitCase {
  const char* name;
  // A plain function pointer, so the lambdas in the case list must capture nothing.
  void (*press)(VtSession*);
};

class ExitKeys : public testing::TestWithParam<ExitCase> {};

TEST_P(ExitKeys, EndWithStatusZeroAndTerminalRestored) {
  KtDataDir dir("exit");
  VtSessionPtr s = kt_start(dir.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(kt_wait_main_menu(s.get())) << vt_dump(s.get());
  EXPECT_TRUE(vt_modes(s.get()).altscreen_used);
  GetParam().press(s.get());
  const VtExit e = vt_wait_exit(s.get());
  EXPECT_TRUE(e.exited) << "signal " << e.signal << (e.timed_out ? " (still running)" : "");
  EXPECT_EQ(e.code, 0);
  std::string why;
  EXPECT_TRUE(vt_terminal_restored(s.get(), true, &why)) << why << vt_dump(s.get());
  EXPECT_TRUE(vt_file_exists(dir.file("KESTRANS.DBF")));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ExitKeys,
    testing::Values(ExitCase{"Esc", [](VtSession* v) { vt_send_key(v, VTERM_KEY_ESCAPE); }},
                    ExitCase{"X", [](VtSession* v) { vt_send_char(v, U'X'); }},
                    ExitCase{"x", [](VtSession* v) { vt_send_char(v, U'x'); }},
                    ExitCase{"ArrowsToExitAndEnter",
                             [](VtSession* v) {
                               // Left from Add wraps to eXit.
                               vt_send_key(v, VTERM_KEY_LEFT);
                               // Both keys are sent without a wait between them; Enter has to act
                               // on the item that Left has just highlighted.
                               vt_send_key(v, VTERM_KEY_ENTER);
                             }}),
    [](const testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

TEST(Screen, SigtermEndsCleanlyAndLeavesTheDataIntact) {
  KtDataDir dir("sigterm");
  ASSERT_TRUE(kt_copy_fixture("small", dir.path()));
  std::vector<KtRecord> before;
  std::string error;
  // Read before the program starts, so that the snapshot holds the fixture as it was copied.
  ASSERT_TRUE(kt_read_dbf(dir.path(), &before, &error)) << error;
  // A fixture that read as empty would let the comparison loop at the end pass without comparing
  // anything.
  ASSERT_EQ(before.size(), 6u);

  VtSessionPtr s = kt_start(dir.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(kt_wait_main_menu(s.get())) << vt_dump(s.get());
  vt_kill(s.get(), SIGTERM);
  const VtExit e = vt_wait_exit(s.get());
  // A program still running could be writing the files that are read below, so the test stops here
  // on a timeout.
  ASSERT_FALSE(e.timed_out) << "SIGTERM did not end the program";
  // Two endings pass: a normal exit with status 0, or death by SIGTERM itself. Another exit code
  // or another signal fails.
  EXPECT_TRUE((e.exited && e.code == 0) || (e.signaled && e.signal == SIGTERM))
      << "exit " << e.code << " signal " << e.signal;
  std::string why;
  EXPECT_TRUE(vt_terminal_restored(s.get(), false, &why)) << why;

  std::vector<KtRecord> after;
  ASSERT_TRUE(kt_read_dbf(dir.path(), &after, &error)) << error;
  // The loop indexes both vectors by the same i, so a difference in length has to stop the test
  // first.
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after[i].deleted, before[i].deleted);
    EXPECT_EQ(after[i].lastname, before[i].lastname);
    EXPECT_EQ(after[i].telephone, before[i].telephone);
  }
  std::string report;
  EXPECT_TRUE(kt_check_indexes(dir.path(), &report)) << report;
}

// The DBF header fields a dBASE reader relies on, read byte by byte.
int le16(const std::string& b, size_t at) {
  // The casts keep a byte of 0x80 or more from turning negative where char is signed: the header
  // length 161 is stored as A1 00, and A1 would read as -95. The caller must make sure that at + 1
  // lies inside the string, since the index is not checked.
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}

TEST(Screen, FirstRunCreatesDataFileAndIndexesThatOtherReadersAccept) {
  KtDataDir dir("firstrun");
  VtSessionPtr s = kt_start(dir.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(kt_wait_main_menu(s.get())) << vt_dump(s.get());
  std::string why;
  // The program has to end before its files are read, so that what it wrote last is in them.
  ASSERT_TRUE(kt_quit(s.get(), &why)) << why;

  for (const char* name : {"KESTRANS.DBF", "KESTRAN1.NDX", "KESTRAN2.NDX", "KESTRAN3.NDX", "KESTRAN4.NDX"}) {
    EXPECT_TRUE(vt_file_exists(dir.file(name))) << name;
  }
  const std::string dbf = vt_read_file(dir.file("KESTRANS.DBF"));
  // 161 bytes are a 32-byte header, four field descriptors of 32 bytes and one end byte. With at
  // least that many, each index used below, up to 160, is in range.
  ASSERT_GE(dbf.size(), 161u);
  EXPECT_EQ(static_cast<unsigned char>(dbf[0]), 0x03);
  // The count is a 32-bit little-endian number, put together from its low half at 4 and its high
  // half at 6.
  EXPECT_EQ(le16(dbf, 4) | le16(dbf, 6) << 16, 0) << "record count";
  EXPECT_EQ(le16(dbf, 8), 161) << "header length";
  // One byte for the deletion mark and the four fields: 1 + 20 + 30 + 17 + 30 = 98.
  EXPECT_EQ(le16(dbf, 10), 98) << "record length";
  struct Field {
    const char* name;
    int length;
  };
  const Field fields[] = {{"FIRSTNAME", 20}, {"LASTNAME", 30}, {"TELEPHONE", 17}, {"COMPANY", 30}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(fields[i].name);
    // The descriptors start at 32, 64, 96 and 128, which puts the end byte checked after the loop
    // at 160.
    const size_t at = 32 + 32 * static_cast<size_t>(i);
    // The string is built up to the first zero byte, so the name must be zero-terminated in the
    // file to compare equal.
    EXPECT_EQ(std::string(dbf.c_str() + at), fields[i].name);
    EXPECT_EQ(dbf[at + 11], 'C');
    EXPECT_EQ(static_cast<unsigned char>(dbf[at + 16]), fields[i].length);
  }
  EXPECT_EQ(static_cast<unsigned char>(dbf[160]), 0x0D);

  std::string report;
  EXPECT_TRUE(kt_check_indexes(dir.path(), &report)) << report;
  std::vector<KtRecord> records;
  std::string error;
  EXPECT_TRUE(kt_read_dbf(dir.path(), &records, &error)) << error;
  EXPECT_TRUE(records.empty());
}

struct BadFileCase {
  const char* name;
  // A function and not the bytes themselves, so that the fixture is read when the test runs and
  // not when the case list is built.
  std::string (*bytes)();
};

class NotADataFile : public testing::TestWithParam<BadFileCase> {};

TEST_P(NotADataFile, EndsWithMessageAndLeavesTheFileAlone) {
  KtDataDir dir("baddbf");
  const std::string bytes = GetParam().bytes();
  ASSERT_TRUE(vt_write_file(dir.file("KESTRANS.DBF"), bytes));
  VtSessionPtr s = kt_start(dir.path());
  ASSERT_TRUE(s);

  // One or more message boxes, each answered with Return, then the end without the menu.
  std::vector<std::string> messages;
  // The limit of six keeps a program that shows box after box from holding the test here for ever.
  for (int i = 0; i < 6 && !vt_ended(s.get()); ++i) {
    // The end of the program also satisfies the wait, so the next line has to tell a box from an
    // exit.
    const bool shown = vt_wait_until(s.get(), [](VtSession* v) { return !kt_message(v).empty() || vt_ended(v); });
    if (!shown || vt_ended(s.get())) break;
    EXPECT_NE(kt_prompt_word(s.get()), "SELECT");
    const std::string text = kt_message(s.get());
    messages.push_back(text);
    std::string report;
    std::vector<KtCell> box;
    // The text has 15 characters, so col - 66 runs from 0 to 14 and the last cell, column 80, is
    // its trailing blank.
    for (int col = 66; col <= 80; ++col) box.push_back({24, col, static_cast<char32_t>("CR to Continue "[col - 66]), 6});
    EXPECT_TRUE(kt_cells_match(s.get(), box, KtPalette::Colour, &report)) << report;
    vt_send_key(s.get(), VTERM_KEY_ENTER);
    // Without this wait the next round could find the same box still on the screen, record it
    // twice and send a second Return.
    vt_wait_until(s.get(), [&](VtSession* v) { return kt_message(v) != text || vt_ended(v); });
  }
  EXPECT_FALSE(messages.empty()) << "no message box was shown\n" << vt_dump(s.get());
  const VtExit e = vt_wait_exit(s.get());
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
  std::string why;
  EXPECT_TRUE(vt_terminal_restored(s.get(), true, &why)) << why;
  // Compared inside EXPECT_TRUE, so a failure prints the sentence and not the binary contents of
  // both strings.
  EXPECT_TRUE(vt_read_file(dir.file("KESTRANS.DBF")) == bytes) << "the data file was changed";
}

std::string truncated_header() {
  const std::string full = vt_read_file(kt_fixture_dir() + "/dbase/small/KESTRANS.DBF");
  // Cut 8 bytes into the first field descriptor, which starts at 32: the fixed part of the header
  // is whole, but the fields it announces are missing.
  return full.substr(0, 40);
}

std::string random_bytes() {
  // The seed is fixed and the standard defines this generator's output, so each run tests the same
  // 700 bytes and a failure can be repeated.
  std::mt19937 gen(20240611u);
  std::string out(700, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  out[0] = 0x5A;  // not a dBASE version byte
  return out;
}

// An empty file must be refused like the damaged ones, whereas a missing one is created, as the
// first-run test shows.
INSTANTIATE_TEST_SUITE_P(
    Files, NotADataFile,
    testing::Values(BadFileCase{"Empty", [] { return std::string(); }}, BadFileCase{"RandomBytes", random_bytes},
                    BadFileCase{"TruncatedHeader", truncated_header}),
    [](const testing::TestParamInfo<BadFileCase>& info) { return std::string(info.param.name); });

}  // namespace
