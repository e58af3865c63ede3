// The message box and the orderly exit.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/test_dir.h"
#include "screen/screen_test_util.h"
#include "term/pc_keys.h"

namespace {

using Message = ScreenTest;

// Runs show_message with the given keys queued; returns the message line as the box showed
// it just before it read the closing Return.
std::string seen_line;
TermCell seen_cell[80];
void capture_then_return(int* scan, int* ch) {
  seen_line = term_mem_row_text(23);
  for (int c = 0; c < 80; ++c) seen_cell[c] = term_mem_cell(23, c);
  *scan = 28;
  *ch = 13;
}

TEST_F(Message, LayoutAndOnlyReturnCloses) {
  win_open(1, 1, 24, 80);
  show_prompt("^Esc^ Exit");
  screen_update();
  Window* before = current_window();
  term_mem_set_starved_handler(capture_then_return);
  term_mem_push_key(SCAN_ESC, CHAR_ESC);
  term_mem_push_key(SCAN_F1, CHAR_NONE);
  term_mem_push_key(SCAN_UP, CHAR_NONE);
  term_mem_push_text("x");
  EXPECT_EQ(show_message("Record %d of %s", 3, "KESTRANS.DBF"), 1);
  EXPECT_EQ(term_mem_keys_left(), 0u) << "all other keys were read and ignored";
  EXPECT_EQ(term_mem_bells(), 1);
  std::string expected = " Record 3 of KESTRANS.DBF";
  expected += std::string(65 - expected.size(), ' ');
  expected += "CR to Continue ";
  EXPECT_EQ(seen_line, expected);
  for (int c = 0; c < 80; ++c) EXPECT_EQ(seen_cell[c].attr, colour(6)) << c;
  EXPECT_EQ(current_window(), before);
  screen_update();
  EXPECT_EQ(screen_text(23, 1, 8), "Esc Exit") << "the prompt line comes back";
}

TEST_F(Message, LongMessagesAreCutAtSixtyFourCharacters) {
  win_open(1, 1, 24, 80);
  term_mem_set_starved_handler(capture_then_return);
  std::string text(75, 'm');
  show_message("%s", text.c_str());
  EXPECT_EQ(seen_line.substr(1, 64), std::string(64, 'm'));
  EXPECT_EQ(seen_line.substr(65), "CR to Continue ");
}

std::string seen_above;
void capture_two_lines_then_return(int* scan, int* ch) {
  seen_above = term_mem_row_text(22);
  capture_then_return(scan, ch);
}

TEST_F(Message, ALongerTextTakesTwoLinesBrokenAtABlank) {
  win_open(1, 1, 24, 80);
  put_text(23, 1, 1, "%s", "under the box");
  screen_update();
  term_mem_set_starved_handler(capture_two_lines_then_return);
  const char* text =
      "This directory holds UTF-8 names; this terminal shows ? for letters it cannot display";
  EXPECT_EQ(show_long_message(text), 1);
  EXPECT_EQ(term_mem_bells(), 1);
  const std::string first = " This directory holds UTF-8 names; this terminal shows ? for";
  EXPECT_EQ(seen_above, first + std::string(80 - first.size(), ' '));
  EXPECT_EQ(seen_line.substr(0, 24), " letters it cannot displ");
  EXPECT_EQ(seen_line.substr(65), "CR to Continue ");
  screen_update();
  EXPECT_EQ(screen_text(22, 0, 13), "under the box") << "what lay beneath comes back";
  // A short one is the one-line box; without a terminal the text goes whole.
  term_mem_set_starved_handler(capture_two_lines_then_return);
  show_long_message("short");
  EXPECT_EQ(seen_line.substr(0, 7), " short ");
  static std::string handed;
  set_message_handler([](const char* t) { handed = t; });
  show_long_message(text);
  set_message_handler(nullptr);
  EXPECT_EQ(handed, text);
}

TEST_F(Message, TypedAheadKeysReachTheBoxAndThoseAfterReturnStayQueued) {
  win_open(1, 1, 24, 80);
  term_mem_push_text("ab");
  term_mem_push_key(SCAN_RETURN, CHAR_RETURN);
  term_mem_push_text("cd");
  show_message("%s", "Disk full");
  EXPECT_EQ(term_mem_keys_left(), 2u);
  EXPECT_EQ(get_key(), 'c');
  EXPECT_EQ(get_key(), 'd');
}

TEST_F(Message, CtrlAClosesTheBoxToo) {
  win_open(1, 1, 24, 80);
  term_mem_push_key(scan_of_letter('a'), char_of_ctrl_letter('a'));
  term_mem_push_text("n");
  show_message("%s", "x");
  EXPECT_EQ(term_mem_keys_left(), 1u);
}

TEST_F(Message, BeepUpdatesTheScreenFirst) {
  win_open(1, 1, 24, 80);
  put_text(1, 1, 1, "%s", "before the bell");
  beep();
  EXPECT_EQ(term_mem_bells(), 1);
  EXPECT_EQ(screen_text(0, 0, 6), "before");
}

// ---- program_exit, in child processes

// A temporary directory of executable shell scripts, each reporting its argument 0 and
// exiting with the status given.
class ScriptDir : public TempDir {
 public:
  ScriptDir() : TempDir("kestrano-screen-") {}
  void script(const std::string& name, int status) const {
    std::string path = file(name);
    std::ofstream(path) << "#!/bin/sh\necho \"ran $0\" >&2\nexit " << status << "\n";
    chmod(path.c_str(), 0755);
  }
};

void exit_marker() { fputs("[record files closed]", stderr); }

// Registered with atexit: how the screen was left when the program ended.
void report_screen_left() {
  bool cleared = true;
  for (int r = 0; r < 25; ++r)
    for (int c = 0; c < 80; ++c)
      if (term_mem_cell(r, c).ch != ' ' || term_mem_cell(r, c).attr != 0x07) cleared = false;
  fprintf(stderr, "[cursor %d,%d shape %d%s]", term_mem_cursor_row(), term_mem_cursor_col(),
          term_mem_cursor_shape(), cleared ? " cleared" : "");
}

// program_exit ends the process (or replaces it), so each call runs in a child. The fast
// style forks at the statement: the temporary directories are made here, before it, and
// this process removes them once the child has ended.
class ProgramExitDeathTest : public ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "fast");
    fflush(nullptr);  // the child must not write this process's buffered output again
  }
};

TEST_F(ProgramExitDeathTest, ClosesTheRecordFilesThenEndsOrStartsTheProgram) {
  struct Case {
    const char* name;
    const char* env_name;  // upper-cased by program_exit before the lookup
    const char* program;
    int status;
    const char* output;
  };
  const Case cases[] = {
      {"nothing to start", "", "", 0,
       "^\\[record files closed\\]\\[cursor 1,1 shape 1 cleared\\]$"},
      {"program in the upper-cased variable's directory", "kestrano_test_tools", "ed", 5,
       "^\\[record files closed\\]ran /tmp/kestrano-screen-[^/]*/ed\n$"},
  };
  ScriptDir dir;
  dir.script("ed", 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          setenv("KESTRANO_TEST_TOOLS", dir.path().c_str(), 1);
          show_text_with_editing_cursor(2, "on the screen");
          set_exit_handler(exit_marker);
          atexit(report_screen_left);
          std::string env_name = c.env_name;
          program_exit(env_name.data(), c.program);
        },
        testing::ExitedWithCode(c.status), c.output);
  }
}

TEST_F(ProgramExitDeathTest, NameWithoutDirectoryIsSearchedAlongPathOnly) {
  ScriptDir here;
  ScriptDir tools;
  here.script("kprog", 9);   // in the current directory: must never run
  tools.script("kprog", 6);  // along PATH
  EXPECT_EXIT(
      {
        if (chdir(here.path().c_str()) != 0) exit(99);
        setenv("PATH", (":.:" + tools.path()).c_str(), 1);
        win_open(1, 1, 24, 80);
        program_exit(nullptr, "kprog");
      },
      testing::ExitedWithCode(6), "^ran /tmp/kestrano-screen-[^/]*/kprog\n$");
  EXPECT_EXIT(
      {
        if (chdir(here.path().c_str()) != 0) exit(99);
        setenv("PATH", ":.:/nonexistent", 1);
        win_open(1, 1, 24, 80);
        term_mem_set_starved_handler(capture_then_return);
        program_exit(nullptr, "kprog");
      },
      testing::ExitedWithCode(0), "^$");
}

TEST_F(Message, FailedStartIsReportedThenTheProgramEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        win_open(1, 1, 24, 80);
        term_mem_set_starved_handler(capture_then_return);
        char name[] = "";
        atexit([] { fprintf(stderr, "[%s]", seen_line.substr(1, 40).c_str()); });
        program_exit(name, "/nonexistent/editor");
      },
      testing::ExitedWithCode(0), "^\\[Can't execute /nonexistent/editor *\\]$");
}

}  // namespace
