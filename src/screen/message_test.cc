// The message box and the orderly exit.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "screen/screen_test_util.h"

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
  term_mem_push_key(1, 27);   // Esc
  term_mem_push_key(59, 0);   // F1
  term_mem_push_key(72, 0);   // Up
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

TEST_F(Message, TypedAheadKeysReachTheBoxAndThoseAfterReturnStayQueued) {
  win_open(1, 1, 24, 80);
  term_mem_push_text("ab");
  term_mem_push_key(28, 13);
  term_mem_push_text("cd");
  show_message("%s", "Disk full");
  EXPECT_EQ(term_mem_keys_left(), 2u);
  EXPECT_EQ(get_key(), 'c');
  EXPECT_EQ(get_key(), 'd');
}

TEST_F(Message, CtrlAClosesTheBoxToo) {
  win_open(1, 1, 24, 80);
  term_mem_push_key(30, 1);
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

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kestrano-screen-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { (void)system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  // An executable shell script that reports its argument 0 and exits with status.
  void script(const std::string& name, int status) const {
    std::string file = path_ + "/" + name;
    std::ofstream(file) << "#!/bin/sh\necho \"ran $0\" >&2\nexit " << status << "\n";
    chmod(file.c_str(), 0755);
  }

 private:
  std::string path_;
};

void exit_marker() { fputs("[record files closed]", stderr); }

using ProgramExitDeathTest = ScreenTest;

TEST_F(ProgramExitDeathTest, EndsWithStatusZeroAfterTheExitHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        win_open(1, 1, 24, 80);
        set_exit_handler(exit_marker);
        char empty[] = "";
        program_exit(empty, "");
      },
      testing::ExitedWithCode(0), "^\\[record files closed\\]$");
}

TEST_F(ProgramExitDeathTest, RunsTheProgramFromTheUpperCasedVariablesDirectory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the statement in a fresh process: its files are made there.
  EXPECT_EXIT(
      {
        TempDir dir;
        dir.script("ed", 5);
        setenv("KESTRANO_TEST_TOOLS", dir.path().c_str(), 1);
        win_open(1, 1, 24, 80);
        set_exit_handler(exit_marker);
        char name[] = "kestrano_test_tools";
        program_exit(name, "ed");
      },
      testing::ExitedWithCode(5), "^\\[record files closed\\]ran /tmp/kestrano-screen-[^/]*/ed\n$");
}

TEST_F(ProgramExitDeathTest, NameWithoutDirectoryIsSearchedAlongPathOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TempDir here;
        TempDir tools;
        here.script("kprog", 9);   // in the current directory: must never run
        tools.script("kprog", 6);  // along PATH
        if (chdir(here.path().c_str()) != 0) exit(99);
        setenv("PATH", (":.:" + tools.path()).c_str(), 1);
        win_open(1, 1, 24, 80);
        program_exit(nullptr, "kprog");
      },
      testing::ExitedWithCode(6), "^ran /tmp/kestrano-screen-[^/]*/kprog\n$");
  EXPECT_EXIT(
      {
        TempDir here;
        here.script("kprog", 9);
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
