// The harness checked against a small curses program of known behaviour, so that a failing
// program test points at the program and not at the harness.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "kestrano_driver.h"
#include "vt_harness.h"

namespace {

// Only blanks at the end are cut, so text starting in the wrong column still fails a comparison. A
// blank row gives an empty string.
std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// env is taken by value because TERM is added to it. The defaults give the 24 by 80 screen that
// most tests read from.
VtSessionPtr start_fixture(const std::string& term, std::vector<std::pair<std::string, std::string>> env = {},
                           const std::string& workdir = {}, int rows = 24, int cols = 80) {
  VtOptions o;
  o.argv = {E2E_FIXTURE_PROG};
  o.env = std::move(env);
  // TERM is set on every start, so the fixture does not depend on the terminal the tests
  // themselves are run from.
  o.env.push_back({"TERM", term});
  o.workdir = workdir;
  o.rows = rows;
  o.cols = cols;
  std::string error;
  VtSessionPtr s = vt_spawn(o, &error);
  // Does not end the test, as a function with a return value cannot use ASSERT. The null pointer
  // is returned and callers have to check it.
  EXPECT_TRUE(s) << error;
  return s;
}

// Compares the whole row: "SIZE 20x60" would not match a row reading "SIZE 20x60 TOO SMALL". The
// wait ends after three seconds, so a wrong row fails and does not hang.
bool row_is(VtSession* s, int row, const std::string& text) {
  return vt_wait_until(s, [&](VtSession* v) { return trimmed(vt_row_text(v, row)) == text; },
                       VtMillis{3000});
}

TEST(VtHarness, PassesEnvironmentAndWorkingDirectory) {
  const std::string dir = vt_make_temp_dir("harness");
  ASSERT_FALSE(dir.empty());
  // A LINES or COLUMNS inherited from the test's shell would pin curses to a stale size.
  setenv("LINES", "7", 1);
  setenv("COLUMNS", "33", 1);
  // Set to a different value than the one passed to start_fixture, so that "PROBE hello" proves
  // the given value wins over the inherited one.
  setenv("KESTRANO_E2E_PROBE", "inherited", 1);
  VtSessionPtr s = start_fixture("xterm-256color", {{"KESTRANO_E2E_PROBE", "hello"}}, dir);
  // The child has its own copy of the environment by now. Clearing comes before the first ASSERT,
  // so a failed start cannot leave these variables to later tests in the same process.
  unsetenv("LINES");
  unsetenv("COLUMNS");
  unsetenv("KESTRANO_E2E_PROBE");
  ASSERT_TRUE(s);
  // Row 12 is drawn last: one screen can arrive in several reads.
  ASSERT_TRUE(vt_wait_for_text(s.get(), "SIZE", VT_DEFAULT_TIMEOUT, 12)) << vt_dump(s.get());
  EXPECT_EQ(trimmed(vt_row_text(s.get(), 0)), "FIXTURE READY COLOR");
  EXPECT_EQ(trimmed(vt_row_text(s.get(), 6)), "CWD " + dir);
  EXPECT_EQ(trimmed(vt_row_text(s.get(), 7)), "PROBE hello");
  EXPECT_EQ(trimmed(vt_row_text(s.get(), 8)), "LINES unset COLUMNS unset");
  EXPECT_EQ(trimmed(vt_row_text(s.get(), 12)), "SIZE 24x80");
  vt_send_text(s.get(), std::string("q"));
  // The exit is waited for before the directory is removed, since it is the program's working
  // directory.
  EXPECT_EQ(vt_wait_exit(s.get()).code, 0);
  vt_remove_tree(dir);
}

TEST(VtHarness, ReadsColoursAttributesAndBoxGlyphs) {
  VtSessionPtr s = start_fixture("xterm-256color");
  ASSERT_TRUE(s);
  ASSERT_TRUE(vt_wait_for_text(s.get(), "FIXTURE READY COLOR", VT_DEFAULT_TIMEOUT, 0)) << vt_dump(s.get());
  // Row 12 is drawn last, so once it is there all the rows above can be read without waiting
  // again.
  ASSERT_TRUE(vt_wait_for_text(s.get(), "SIZE", VT_DEFAULT_TIMEOUT, 12));
  const VtCell cyan = vt_cell(s.get(), 1, 0);
  EXPECT_EQ(cyan.utf8, "C");
  EXPECT_EQ(cyan.fg, vt_indexed(6)) << vt_cell_describe(cyan);
  EXPECT_EQ(cyan.bg, vt_indexed(0)) << vt_cell_describe(cyan);
  const VtCell bright = vt_cell(s.get(), 1, 10);
  EXPECT_EQ(bright.fg, vt_indexed(15)) << vt_cell_describe(bright);
  EXPECT_EQ(bright.bg, vt_indexed(2)) << vt_cell_describe(bright);
  // The brightness has to come from colour 15 itself. Were it bold over colour 7, a check of the
  // colour index alone would not tell the two apart.
  EXPECT_FALSE(bright.bold);
  // start_color without use_default_colors makes pair 0 an explicit white on black.
  const VtCell plain = vt_cell(s.get(), 0, 0);
  EXPECT_EQ(plain.fg, vt_indexed(7)) << vt_cell_describe(plain);
  EXPECT_EQ(plain.bg, vt_indexed(0)) << vt_cell_describe(plain);
  EXPECT_FALSE(plain.bold || plain.underline || plain.reverse || plain.blink);
  EXPECT_TRUE(vt_cell(s.get(), 2, 0).bold);
  EXPECT_TRUE(vt_cell(s.get(), 2, 10).blink);
  EXPECT_EQ(vt_text_at(s.get(), 3, 0, 3), "╔═╗");
  // Checks the code points of a cell, where vt_text_at on the neighbouring lines gives the UTF-8
  // text of three cells.
  EXPECT_EQ(vt_cell(s.get(), 4, 0).chars, std::u32string(U"║"));
  EXPECT_EQ(vt_text_at(s.get(), 5, 0, 3), "╚═╝");
  EXPECT_TRUE(vt_modes(s.get()).altscreen);
  // The hidden cursor and the alternate screen are the two things a program must undo when it
  // leaves; the tests of the restored terminal build on them.
  EXPECT_FALSE(vt_modes(s.get()).cursor_visible);
  vt_send_text(s.get(), std::string("q"));
  EXPECT_EQ(vt_wait_exit(s.get()).code, 0);
}

TEST(VtHarness, MonochromeTerminalsShowAttributes) {
  struct Case {
    const char* term;
    const char* no_color;
  };
  // Two ways to the same result: a terminal type without colours, and a colour terminal where
  // NO_COLOR turns them off.
  for (const Case& c : {Case{"vt100", nullptr}, Case{"xterm-256color", "1"}}) {
    SCOPED_TRACE(std::string(c.term) + (c.no_color ? " NO_COLOR" : ""));
    std::vector<std::pair<std::string, std::string>> env;
    if (c.no_color) env.push_back({"NO_COLOR", c.no_color});
    VtSessionPtr s = start_fixture(c.term, env);
    ASSERT_TRUE(s);
    ASSERT_TRUE(vt_wait_for_text(s.get(), "SIZE", VT_DEFAULT_TIMEOUT, 12)) << vt_dump(s.get());
    EXPECT_EQ(trimmed(vt_row_text(s.get(), 0)), "FIXTURE READY MONO");
    const VtCell rev = vt_cell(s.get(), 1, 0);
    EXPECT_TRUE(rev.reverse) << vt_cell_describe(rev);
    // The terminal's default colour and not index 7 as in the colour test, because no colour is
    // ever set here.
    EXPECT_EQ(rev.fg, vt_default_color());
    EXPECT_TRUE(vt_cell(s.get(), 1, 10).underline);
    EXPECT_TRUE(vt_cell(s.get(), 2, 0).bold);
    vt_send_text(s.get(), std::string("q"));
    EXPECT_EQ(vt_wait_exit(s.get()).code, 0);
  }
}

TEST(VtHarness, SendsEveryKindOfKey) {
  VtSessionPtr s = start_fixture("xterm-256color");
  ASSERT_TRUE(s);
  ASSERT_TRUE(vt_wait_for_text(s.get(), "SIZE", VT_DEFAULT_TIMEOUT, 12));
  // Lambdas without captures convert to plain function pointers, so each way of sending a key fits
  // in the same table.
  struct Case {
    const char* name;
    void (*send)(VtSession*);
    const char* shown;
  };
  const Case cases[] = {
      {"F1", [](VtSession* v) { vt_send_fkey(v, 1); }, "KEY KEY_F(1)"},
      {"F10", [](VtSession* v) { vt_send_fkey(v, 10); }, "KEY KEY_F(10)"},
      {"F5", [](VtSession* v) { vt_send_fkey(v, 5); }, "KEY KEY_F(5)"},
      {"Up", [](VtSession* v) { vt_send_key(v, VTERM_KEY_UP); }, "KEY KEY_UP"},
      {"Down", [](VtSession* v) { vt_send_key(v, VTERM_KEY_DOWN); }, "KEY KEY_DOWN"},
      {"Left", [](VtSession* v) { vt_send_key(v, VTERM_KEY_LEFT); }, "KEY KEY_LEFT"},
      {"Right", [](VtSession* v) { vt_send_key(v, VTERM_KEY_RIGHT); }, "KEY KEY_RIGHT"},
      {"Ins", [](VtSession* v) { vt_send_key(v, VTERM_KEY_INS); }, "KEY KEY_IC"},
      {"Del", [](VtSession* v) { vt_send_key(v, VTERM_KEY_DEL); }, "KEY KEY_DC"},
      {"Home", [](VtSession* v) { vt_send_key(v, VTERM_KEY_HOME); }, "KEY KEY_HOME"},
      {"End", [](VtSession* v) { vt_send_key(v, VTERM_KEY_END); }, "KEY KEY_END"},
      {"PgUp", [](VtSession* v) { vt_send_key(v, VTERM_KEY_PAGEUP); }, "KEY KEY_PPAGE"},
      {"PgDn", [](VtSession* v) { vt_send_key(v, VTERM_KEY_PAGEDOWN); }, "KEY KEY_NPAGE"},
      {"Enter", [](VtSession* v) { vt_send_key(v, VTERM_KEY_ENTER); }, "KEY ENTER"},
      {"Tab", [](VtSession* v) { vt_send_key(v, VTERM_KEY_TAB); }, "KEY TAB"},
      {"Backspace", [](VtSession* v) { vt_send_key(v, VTERM_KEY_BACKSPACE); }, "KEY KEY_BACKSPACE"},
      {"Esc", [](VtSession* v) { vt_send_key(v, VTERM_KEY_ESCAPE); }, "KEY ESC"},
      {"Alt-x", [](VtSession* v) { vt_send_char(v, U'x', VTERM_MOD_ALT); }, "KEY ALT-x"},
      {"e-acute", [](VtSession* v) { vt_send_char(v, U'é'); }, "KEY CHAR é U+00E9"},
      {"Ctrl-A raw", [](VtSession* v) { vt_send_bytes(v, "\x01"); }, "KEY CTRL-1"},
      {"letter", [](VtSession* v) { vt_send_text(v, std::string("A")); }, "KEY CHAR A U+0041"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.send(s.get());
    EXPECT_TRUE(row_is(s.get(), 10, c.shown)) << vt_dump(s.get());
    // curses leaves the cursor after the echo it drew last.
    EXPECT_EQ(vt_cursor(s.get()).row, 10);
    // The echo ends at the last non-blank cell and the cursor stands one further. Counting goes by
    // characters, not UTF-8 bytes: "KEY CHAR é U+00E9" ends in column 16, so the cursor is in 17,
    // while its bytes would give 18.
    EXPECT_EQ(vt_cursor(s.get()).col, static_cast<int>(vt_row_chars(s.get(), 10).find_last_not_of(U' ')) + 1);
    // A distinct key in between, so that the same echo twice in a row cannot pass unseen.
    vt_send_text(s.get(), std::string("z"));
    ASSERT_TRUE(row_is(s.get(), 10, "KEY CHAR z U+007A")) << vt_dump(s.get());
  }
  vt_send_text(s.get(), std::string("q"));
  EXPECT_EQ(vt_wait_exit(s.get()).code, 0);
}

TEST(VtHarness, ResizeReachesTheProgram) {
  VtSessionPtr s = start_fixture("xterm-256color");
  ASSERT_TRUE(s);
  // The first size must be on the screen before the resize, or the program might start up with the
  // new one and never have to react.
  ASSERT_TRUE(row_is(s.get(), 12, "SIZE 24x80"));
  vt_resize(s.get(), 20, 60);
  // The harness's own size changes at once; the program's answer takes time and is therefore
  // waited for below.
  EXPECT_EQ(vt_rows(s.get()), 20);
  EXPECT_EQ(vt_cols(s.get()), 60);
  EXPECT_TRUE(row_is(s.get(), 12, "SIZE 20x60 TOO SMALL")) << vt_dump(s.get());
  vt_resize(s.get(), 24, 80);
  EXPECT_TRUE(row_is(s.get(), 12, "SIZE 24x80")) << vt_dump(s.get());
  // Growing back must redraw the whole screen, not just the size. Row 0 can be read directly
  // because row 12 comes last.
  EXPECT_EQ(trimmed(vt_row_text(s.get(), 0)), "FIXTURE READY COLOR");
  vt_send_text(s.get(), std::string("q"));
  EXPECT_EQ(vt_wait_exit(s.get()).code, 0);
}

TEST(VtHarness, ReportsExitStatusAndRestoredTerminal) {
  struct Case {
    const char* term;
    const char* key;
    int status;
  };
  // The key chooses the exit status, q for 0 and x for 3. A failing status must not keep the
  // terminal from being restored, and the vt100 is covered with its own control sequences.
  for (const Case& c : {Case{"xterm-256color", "q", 0}, Case{"xterm-256color", "x", 3},
                        Case{"vt100", "q", 0}}) {
    SCOPED_TRACE(std::string(c.term) + " " + c.key);
    VtSessionPtr s = start_fixture(c.term);
    ASSERT_TRUE(s);
    ASSERT_TRUE(vt_wait_for_text(s.get(), "FIXTURE READY", VT_DEFAULT_TIMEOUT, 0));
    // While the program runs the check must say no; otherwise the yes after the exit would prove
    // nothing.
    EXPECT_FALSE(vt_terminal_restored(s.get()));
    vt_send_text(s.get(), std::string(c.key));
    const VtExit e = vt_wait_exit(s.get());
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.code, c.status);
    std::string why;
    EXPECT_TRUE(vt_terminal_restored(s.get(), true, &why)) << why << "\n" << vt_dump(s.get());
  }
}

TEST(VtHarness, SignalsEndTheProgram) {
  {
    VtSessionPtr s = start_fixture("xterm-256color");
    ASSERT_TRUE(s);
    ASSERT_TRUE(vt_wait_for_text(s.get(), "SIZE", VT_DEFAULT_TIMEOUT, 12));
    // The fixture catches SIGTERM and ends in the normal way, so the result is an exit with code 0
    // and not a death by signal.
    vt_kill(s.get(), SIGTERM);
    const VtExit e = vt_wait_exit(s.get());
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.code, 0);
    std::string why;
    EXPECT_TRUE(vt_terminal_restored(s.get(), true, &why)) << why;
  }
  {
    // SIGKILL gives the program no chance to clean up: the checker must notice.
    VtSessionPtr s = start_fixture("xterm-256color");
    ASSERT_TRUE(s);
    ASSERT_TRUE(vt_wait_for_text(s.get(), "SIZE", VT_DEFAULT_TIMEOUT, 12));
    vt_kill(s.get(), SIGKILL);
    const VtExit e = vt_wait_exit(s.get());
    EXPECT_TRUE(e.signaled);
    EXPECT_EQ(e.signal, SIGKILL);
    std::string why;
    EXPECT_FALSE(vt_terminal_restored(s.get(), true, &why));
    // Both leftovers must be named, so the checker may not stop at the first one it finds.
    EXPECT_NE(why.find("alternate screen"), std::string::npos) << why;
    EXPECT_NE(why.find("cursor"), std::string::npos) << why;
  }
}

TEST(VtHarness, WaitsAreBoundedAndExecFailuresVisible) {
  VtSessionPtr s = start_fixture("xterm-256color");
  ASSERT_TRUE(s);
  ASSERT_TRUE(vt_wait_for_text(s.get(), "SIZE", VT_DEFAULT_TIMEOUT, 12));
  EXPECT_FALSE(vt_wait_for_text(s.get(), "NOT ON THE SCREEN", VtMillis{200}));
  // FIXTURE is on the screen, but in row 0. The wait is limited to row 5 and must not find it.
  EXPECT_FALSE(vt_wait_for_text(s.get(), "FIXTURE", VtMillis{100}, 5));
  EXPECT_TRUE(vt_wait_for_no_text(s.get(), "NOT ON THE SCREEN", VtMillis{100}));
  const VtExit running = vt_wait_exit(s.get(), VtMillis{100});
  // Running out of time only reports that the program is still there. It is not ended by the wait,
  // as the q below still works.
  EXPECT_TRUE(running.timed_out);
  vt_send_text(s.get(), std::string("q"));
  EXPECT_EQ(vt_wait_exit(s.get()).code, 0);

  VtOptions o;
  o.argv = {"/nonexistent/kestrano-e2e-no-such-program"};
  VtSessionPtr bad = vt_spawn(o);
  // The session exists even though the program does not: exec fails in the child, after the spawn
  // has succeeded. The failure is seen as text on its screen and as exit code 127.
  ASSERT_TRUE(bad);
  EXPECT_TRUE(vt_wait_for_text(bad.get(), "vt_spawn: exec failed"));
  EXPECT_EQ(vt_wait_exit(bad.get()).code, 127);
  EXPECT_TRUE(vt_ended(bad.get()));
  // With the child gone and its output read there is nothing left to pump, which is how a loop
  // around vt_pump can end.
  EXPECT_FALSE(vt_pump(bad.get()));
}

TEST(VtHarness, SessionsRunSideBySide) {
  constexpr int count = 4;
  std::vector<VtSessionPtr> sessions;
  for (int i = 0; i < count; ++i) {
    // Each session gets its own size, from 24x80 to 27x83, so a screen mixed up with another's
    // shows in the SIZE row.
    sessions.push_back(start_fixture("xterm-256color", {}, {}, 24 + i, 80 + i));
    ASSERT_TRUE(sessions.back());
  }
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(row_is(sessions[i].get(), 12, "SIZE " + std::to_string(24 + i) + "x" + std::to_string(80 + i)));
    // A different letter for each session, a to d. All are sent before any echo is checked, so a
    // key that reached the wrong session would be noticed.
    vt_send_char(sessions[i].get(), static_cast<char32_t>(U'a' + i));
  }
  for (int i = 0; i < count; ++i) {
    char expected[32];
    // For i = 0 this gives "KEY CHAR a U+0061". The 32 bytes hold its 17 characters and the
    // terminating zero with room to spare.
    snprintf(expected, sizeof expected, "KEY CHAR %c U+%04X", 'a' + i, 'a' + i);
    EXPECT_TRUE(row_is(sessions[i].get(), 10, expected)) << vt_dump(sessions[i].get());
  }
  for (auto& s : sessions) {
    vt_send_text(s.get(), std::string("q"));
    EXPECT_EQ(vt_wait_exit(s.get()).code, 0);
  }
}

// The expectation helpers of the program's tests, checked on cells of known attributes.
TEST(KestranoDriver, AttributeIndexesMatchColoursAndMonochromeAttributes) {
  {
    VtSessionPtr s = start_fixture("xterm-256color");
    ASSERT_TRUE(s);
    ASSERT_TRUE(vt_wait_for_text(s.get(), "SIZE", VT_DEFAULT_TIMEOUT, 12));
    std::string report;
    // Index 1 is cyan on black, index 3 white on green, in the ANSI colours the fixture uses.
    EXPECT_TRUE(kt_cells_match(s.get(), {{2, 1, U'C', 1}, {2, 11, U'W', 3}}, KtPalette::Ansi16, &report)) << report;
    // The letter is right and only the attribute is wrong. Each of the failing calls here has one
    // thing wrong, so each kind of mismatch is shown to be caught by itself.
    EXPECT_FALSE(kt_cells_match(s.get(), {{2, 1, U'C', 3}}, KtPalette::Ansi16, &report));
    EXPECT_NE(report.find("attr index 3"), std::string::npos) << report;
    EXPECT_FALSE(kt_cells_match(s.get(), {{2, 1, U'C', 1}}, KtPalette::Colour, &report))
        << "the PC's palette by xterm indexes is not the ANSI colours";
    // Now the attribute is right and the letter wrong. Lines and columns count from 1 here, so {2,
    // 1} is the cell that vt_cell calls (1, 0).
    EXPECT_FALSE(kt_cells_match(s.get(), {{2, 1, U'X', 1}}, KtPalette::Ansi16, &report));
    // An attribute of -1 leaves the colours out and compares the character only.
    EXPECT_TRUE(kt_cells_match(s.get(), {{4, 1, U'╔', -1}, {4, 2, U'═', -1}}, KtPalette::Ansi16, &report)) << report;
    vt_send_text(s.get(), std::string("q"));
    EXPECT_EQ(vt_wait_exit(s.get()).code, 0);
  }
  {
    VtSessionPtr s = start_fixture("vt100");
    ASSERT_TRUE(s);
    ASSERT_TRUE(vt_wait_for_text(s.get(), "SIZE", VT_DEFAULT_TIMEOUT, 12));
    std::string report;
    // 2 reverse, 3 underline, 5 intense, 4 blinking, 1 plain.
    EXPECT_TRUE(kt_cells_match(s.get(), {{2, 1, U'R', 2}, {2, 11, U'U', 3}, {3, 1, U'B', 5}, {3, 11, U'B', 4}, {1, 1, U'F', 1}},
                               KtPalette::Mono, &report))
        << report;
    // Reverse video must not pass for plain text, or the match above would say nothing about
    // attributes.
    EXPECT_FALSE(kt_cells_match(s.get(), {{2, 1, U'R', 1}}, KtPalette::Mono, &report));
    vt_send_text(s.get(), std::string("q"));
    EXPECT_EQ(vt_wait_exit(s.get()).code, 0);
  }
}

TEST(KestranoDriver, PromptCellsFollowTheMarkup) {
  // Text between two ^ marks gets the key attribute, and the > splits the left part from the word
  // at the right. Neither mark takes up a cell.
  const std::vector<KtCell> cells = kt_prompt_cells("^F1^ Help  ^Tab^ Back  ^Enter^ Accept  ^Esc^ Exit> ADD ");
  ASSERT_EQ(cells.size(), 80u);
  std::u32string text;
  for (const KtCell& c : cells) {
    EXPECT_EQ(c.line, 24);
    text.push_back(c.ch);
  }
  // The left part with its leading blank is 42 cells, 32 blanks fill up to 74, " ADD " takes five
  // and the last blank makes 80. cells[i] is therefore column i + 1.
  EXPECT_EQ(text, std::u32string(U" F1 Help  Tab Back  Enter Accept  Esc Exit") + std::u32string(32, U' ') +
                      U" ADD " + U" ");
  EXPECT_EQ(cells[1].attr, 2);   // F
  EXPECT_EQ(cells[2].attr, 2);   // 1
  EXPECT_EQ(cells[4].attr, 5);   // H of Help
  EXPECT_EQ(cells[10].attr, 2);  // T of Tab
  EXPECT_EQ(cells[75].attr, 2);  // A of ADD
  EXPECT_EQ(cells[74].attr, 2);  // the blank before ADD belongs to the right part
  EXPECT_EQ(cells[79].attr, -1); // column 80: a blank, glyph only
}

TEST(KestranoDriver, IndependentReadersSeeFixtureAndNoticeDamage) {
  KtDataDir dir("driver");
  ASSERT_FALSE(dir.path().empty());
  ASSERT_TRUE(kt_copy_fixture("small", dir.path()));
  std::vector<KtRecord> records;
  std::string error;
  ASSERT_TRUE(kt_read_dbf(dir.path(), &records, &error)) << error;
  // Deleted records are counted too; the reader returns them with their flag set, as records[4]
  // shows.
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[0].firstname, "Anna");
  EXPECT_EQ(records[0].lastname, "Schmidt");
  EXPECT_EQ(records[0].telephone, "030 1234567");
  EXPECT_EQ(records[3].company, "");
  EXPECT_TRUE(records[4].deleted);
  EXPECT_FALSE(records[5].deleted);
  std::string report;
  // The undamaged copy has to pass first, so that the failure further down can only come from the
  // changed byte.
  EXPECT_TRUE(kt_check_indexes(dir.path(), &report)) << report;

  // A key that no longer equals its record's value must be caught.
  std::string ndx = vt_read_file(dir.file("KESTRAN3.NDX"));
  // Guards the write below, which goes to byte 524 and needs the file to reach that far.
  ASSERT_GT(ndx.size(), 600u);
  // NDX pages are 512 bytes. In the second one this skips the 4-byte key count and the two 4-byte
  // numbers in front of the first key, so the first letter of that key is overwritten while the
  // record keeps its value.
  ndx[512 + 4 + 8] = 'Z';
  ASSERT_TRUE(vt_write_file(dir.file("KESTRAN3.NDX"), ndx));
  EXPECT_FALSE(kt_check_indexes(dir.path(), &report));
  // The report must name the damaged index, so that a failure elsewhere does not pass for this
  // one.
  EXPECT_NE(report.find("KESTRAN3"), std::string::npos) << report;
}

}  // namespace
