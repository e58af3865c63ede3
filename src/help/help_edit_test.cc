/*
 * Drives the editing of a help entry with an outside editor, from key presses down to the bytes in
 * kestrano.HLP. The end-to-end tests build small help files, write a shell script that plays the
 * editor, queue keys and screen checks, and then start the viewer, which works through that queue.
 * Other tests call the inner steps directly: the search for the editor, reading the text back, and
 * storing it. PATH, the editor name and the key queue belong to the whole process, so the fixture
 * sets PATH and the name before a test and puts PATH back afterwards.
 */
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/base.h"
#include "base/test_child.h"
#include "help/help.h"
#include "help/help_internal.h"
#include "help/help_test_util.h"
#include "screen/screen.h"
#include "term/term.h"

namespace {
class HelpEditTest : public HelpFixture {
 protected:
  // The base fixture goes first because dir_ is needed for PATH. The new bin directory stands in
  // front of the old entries, so "qc" finds the test's script while the scripts can still call cp
  // and rm.
  void SetUp() override {
    HelpFixture::SetUp();
    const char* path = getenv("PATH");
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    old_path_ = path ? path : "";
    mkdir("bin", 0755);
    setenv("PATH", (dir_ + "/bin:" + old_path_).c_str(), 1);
    set_editor_name("qc");
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    HelpFixture::TearDown();
  }
  // The execute bit is needed as well as the #! line; without it the script could not be started
  // as a command.
  void make_editor(const std::string& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
  }
  std::string old_path_;
};

// Runs one help request on key that edits the text once ("Edit text    " is the first item).
void script_edit_and_leave() {
  // These calls only queue keys, so they must come before the help_view or help_request that
  // consumes them. The Esc is read after the editor has returned, and closes the viewer.
  script_key(KEY_F2);
  script_key(KEY_RETURN);
  script_key(KEY_ESC);
}

TEST_F(HelpEditTest, EditedTextIsStoredShownAndCompactedAway) {
  make_help_files({"one\r\n", "old text\r\n", "three\r\n"});
  make_editor("bin/qc", "[ \"$0\" != \"\" ] && [ \"$#\" = 1 ] && [ \"$1\" = prochelp.txt ] || exit 1\n"
                        "printf 'added line\\r\\n' >> \"$1\"");
  std::string before = read_file("kestrano.HLP");
  script_key(KEY_F2);
  script_key(KEY_RETURN);
  // Runs between the edit and the Esc, while the replaced text still lies in the file as waste.
  // From a count of 0, the 11 bytes of "old text", CR, LF and form feed give 11 + 40 = 51, by the
  // rule tested in WasteCountRule.
  script_do([] {
    EXPECT_EQ(term_mem_suspended(), 0);
    EXPECT_EQ(screen_line(13).substr(1, 8), "old text");
    EXPECT_EQ(screen_line(14).substr(1, 10), "added line");
    EXPECT_GT(get_waste_count(), 40);
  });
  script_key(KEY_ESC);
  ASSERT_EQ(help_view("kestrano", 2), 1);
  // Closing the viewer has squeezed out the old copy, so the file equals one freshly built with
  // the new text. The views after it show that the index still leads to the entry.
  std::string expected = default_header() + "one\r\n\f" + default_header() + "old text\r\nadded line\r\n\f" +
                         default_header() + "three\r\n\f";
  EXPECT_EQ(read_file("kestrano.HLP"), expected);
  EXPECT_FALSE(file_exists("prochelp.txt"));
  script_do([] { EXPECT_EQ(screen_line(14).substr(1, 10), "added line"); });
  script_key(KEY_ESC);
  ASSERT_EQ(help_view("kestrano", 2), 1);
}

// The text goes through a private directory: files of those names in the current directory
// are neither read nor removed, and the private directory goes, with whatever the editor left.
TEST_F(HelpEditTest, CurrentDirectoryFilesAreLeftAloneAndTheWorkDirectoryGoes) {
  make_help_files({"old text\r\n"});
  // The editor runs inside the private directory, so its relative prochelp.bak lands there and not
  // on the user's file. The "~" copy is one more leftover that has to be cleared.
  make_editor("bin/qc", "printf 'added\\r\\n' >> \"$1\"; cp \"$1\" \"$1~\"; : > prochelp.bak");
  write_file("prochelp.txt", "the user's own notes\n");
  write_file("prochelp.bak", "the user's own backup\n");
  mkdir("tmp", 0700);
  const char* tmpdir = getenv("TMPDIR");
  const std::string old_tmpdir = tmpdir ? tmpdir : "";
  setenv("TMPDIR", (dir_ + "/tmp").c_str(), 1);
  script_edit_and_leave();
  ASSERT_EQ(help_view("kestrano", 1), 1);
  if (tmpdir) setenv("TMPDIR", old_tmpdir.c_str(), 1);
  else unsetenv("TMPDIR");
  EXPECT_EQ(read_file("prochelp.txt"), "the user's own notes\n");
  EXPECT_EQ(read_file("prochelp.bak"), "the user's own backup\n");
  EXPECT_EQ(read_file("kestrano.HLP"), default_header() + "old text\r\nadded\r\n\f");
  // rmdir succeeds only on an empty directory, which makes it the check that nothing was left.
  EXPECT_EQ(rmdir("tmp"), 0) << "the editing step left files behind";
}

TEST_F(HelpEditTest, EditorThatRemovesTheFileLeavesTheOldText) {
  make_help_files({"one\r\n", "old text\r\n"});
  make_editor("bin/qc", "rm -f \"$1\"");
  std::string hlp = read_file("kestrano.HLP"), ndx = read_file("kestrano.NDX");
  script_edit_and_leave();
  ASSERT_EQ(help_view("kestrano", 2), 1);
  EXPECT_EQ(read_file("kestrano.HLP"), hlp);
  EXPECT_EQ(read_file("kestrano.NDX"), ndx);
}

TEST_F(HelpEditTest, EditorInTheCurrentDirectoryIsNeverRun) {
  make_help_files({"old text\r\n"});
  make_editor("qc", "echo ran > ran_marker");
  // An empty PATH element means the current directory, just as "." does, so both spellings are
  // tried in front of the usual entries.
  setenv("PATH", ("::.:" + old_path_).c_str(), 1);
  int saved_stdin = dup(0);
  int null_fd = open("/dev/null", O_RDONLY);
  // After a failed editor call the program waits for Return on standard input; /dev/null gives it
  // end of file at once instead of blocking the test.
  dup2(null_fd, 0);
  testing::internal::CaptureStderr();
  script_edit_and_leave();
  ASSERT_EQ(help_view("kestrano", 1), 1);
  std::string err = testing::internal::GetCapturedStderr();
  dup2(saved_stdin, 0);
  close(saved_stdin);
  close(null_fd);
  EXPECT_EQ(err, "Error from editor call: No such file or directory\n");
  EXPECT_FALSE(file_exists("ran_marker"));
  EXPECT_FALSE(file_exists("prochelp.txt"));
}

TEST_F(HelpEditTest, FindEditorSearchesPathOnly) {
  make_editor("bin/ed1", "exit 0");
  make_editor("ed2", "exit 0");
  char out[256];
  // ed1 is found through the absolute entry. ed2 lies only in the current directory and is refused
  // by bare name, but a name with a slash is taken as given without a search.
  setenv("PATH", (":.::" + dir_ + "/bin").c_str(), 1);
  EXPECT_EQ(find_editor("ed1", out, sizeof out), 1);
  EXPECT_EQ(std::string(out), dir_ + "/bin/ed1");
  EXPECT_EQ(find_editor("ed2", out, sizeof out), 0);
  EXPECT_EQ(find_editor("./ed2", out, sizeof out), 1);
  EXPECT_STREQ(out, "./ed2");
  EXPECT_EQ(find_editor("", out, sizeof out), 0);
}

TEST_F(HelpEditTest, TextFileIsCleanedWhenReadBack) {
  // Bare LF grows to CR LF while an existing CR LF is not doubled, and a closing Ctrl-Z is
  // dropped. Blanks replace controls one for one, so the ten bytes of that case stay ten.
  struct Case {
    const char* name;
    std::string file;
    std::string text;
  } cases[] = {
      {"two lines and ctrl-z", "abc\r\nde\r\n\x1a", "abc\r\nde\r\n"},
      {"line ends of this system", "abc\nde\n", "abc\r\nde\r\n"},
      {"both kinds mixed", "\nab\r\ncd\n\r\n", "\r\nab\r\ncd\r\n\r\n"},
      {"controls become blanks", "a\x1b" "b\tc\x7f\x01\xe9\r\n", "a b\tc   \r\n"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("prochelp.txt", c.file);
    int n = read_text_file("prochelp.txt");
    EXPECT_EQ(n, int(c.text.size()));
    // The form feed that ends the text is not counted in n, hence the one extra byte compared.
    EXPECT_EQ(std::string(help_text(), size_t(n) + 1), c.text + "\f");
  }
  write_file("prochelp.txt", std::string(9000, 'q'));
  // Queued beforehand because read_text_file itself shows the message and waits for the Return. Of
  // the 9000 bytes the first HELP_TEXT_MAX are kept, with the form feed right behind them.
  script_do([] { EXPECT_NE(screen_line(24).find("cannot read more than 8191 bytes"), std::string::npos); });
  script_key(KEY_RETURN);
  EXPECT_EQ(read_text_file("prochelp.txt"), HELP_TEXT_MAX);
  EXPECT_EQ(help_text()[HELP_TEXT_MAX], '\f');
}

// The editor sees LF line ends and the lines it writes with LF come back as lines.
TEST_F(HelpEditTest, EditorWorksWithThisSystemsLineEnds) {
  make_help_files({"one\r\n", "first\r\nsecond\r\n"});
  // The copy goes to an absolute path, since the editor's own directory is gone by the time the
  // test looks.
  make_editor("bin/qc", "cp \"$1\" '" + dir_ + "/handed.txt'\nprintf 'third\\n' >> \"$1\"");
  script_edit_and_leave();
  ASSERT_EQ(help_view("kestrano", 2), 1);
  EXPECT_EQ(read_file("handed.txt"), "first\nsecond\n");
  std::string hlp = read_file("kestrano.HLP");
  EXPECT_NE(hlp.find("first\r\nsecond\r\nthird\r\n\f"), std::string::npos);
}

// The table fixes how the old length adds to the waste: 10 + 25 = 35 is below 40 and gains 40
// more, 20 + 25 = 45 stays, and exactly 40 becomes 41. A count already at 40 or above is left as
// it is.
TEST_F(HelpEditTest, WasteCountRule) {
  struct Case {
    int waste, old_length, expected;
  } cases[] = {{0, 3, 43}, {0, 39, 79}, {0, 40, 41}, {10, 25, 35 + 40}, {20, 25, 45}, {40, 3, 40}, {55, 3, 55}};
  for (const Case& c : cases) {
    // Packs both inputs into one number for the failure message: waste 10 and length 25 show as
    // 1025.
    SCOPED_TRACE(c.waste * 100 + c.old_length);
    // One letter fewer than old_length, because the closing form feed counts in the entry's
    // length.
    make_help_files({std::string(size_t(c.old_length - 1), 'a')});
    ASSERT_EQ(open_help_files("kestrano", 1), 1);
    set_waste_count(c.waste);
    save_waste_count();
    ASSERT_EQ(read_index_record(1), 1);
    write_file("prochelp.txt", "new\r\n");
    ASSERT_EQ(store_edited_text(1), 1);
    EXPECT_EQ(get_waste_count(), c.expected);
    // Loaded again to show that the new count reached the file and not just memory.
    load_waste_count();
    EXPECT_EQ(get_waste_count(), c.expected);
    set_waste_count(0);
    save_waste_count();  // no compaction on close: the next case starts from fresh files
    close_help_files("kestrano");
  }
}

TEST_F(HelpEditTest, NoEditorNameAndEscStartsNothing) {
  make_help_files({"old text\r\n"});
  set_editor_name("");
  script_key(KEY_F2);
  script_key(KEY_RETURN);
  script_do([] {
    const Window* w = current_window();
    EXPECT_EQ(w->screen_row + 1, 9);
    EXPECT_EQ(w->screen_col + 1, 30);
    EXPECT_EQ(w->rows, 7);
    EXPECT_EQ(w->stride, 20 * 2);
    // The title's 18 characters fill the 20 columns between the two borders.
    EXPECT_EQ(screen_line(10).substr(30, 18), " Editor Selection ");
    EXPECT_EQ(screen_line(13).substr(31, 16), "Name: __________");  // the field at column 9, 10 wide
    int bells = term_mem_bells();
    help_request(14);  // F1 in the name field while the request is open: refused
    EXPECT_EQ(term_mem_bells(), bells + 1);
  });
  // The first Esc leaves the name window, the second the viewer.
  script_key(KEY_ESC);
  script_key(KEY_ESC);
  help_request(1);
  EXPECT_STREQ(get_editor_name(), "");
  EXPECT_EQ(read_file("kestrano.HLP"), default_header() + "old text\r\n\f");
}

// Two copies of the program edit different entries at once while a third views: every edit
// is kept.
TEST_F(HelpEditTest, TwoCopiesEditingAtOnceLoseNothing) {
  make_help_files({"one\r\n", "two\r\n", "three\r\n"});
  make_editor("bin/qc", "printf 'edit\\r\\n' >> \"$1\"");
  constexpr int EDITS = 6;
  auto child = [&](int key, bool edit) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    // fork copies the parent's memory, so the child drops the inherited help state and key queue
    // before it scripts its own.
    help_reset();
    set_editor_name("qc");
    script_clear();
    for (int i = 0; i < EDITS; ++i) {
      if (edit) script_edit_and_leave();
      else script_key(KEY_ESC);
      // The exit status names the failing round: 12 means the third.
      if (help_view("kestrano", key) != 1) end_child(10 + i);
    }
    end_child(0);
  };
  // All three are started before the first waitpid, so that their work can overlap.
  pid_t a = child(2, true), b = child(3, true), c = child(1, false);
  for (pid_t pid : {a, b, c}) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  std::string edits;
  for (int i = 0; i < EDITS; ++i) edits += "edit\r\n";
  const std::string wanted[] = {"one\r\n", "two\r\n" + edits, "three\r\n" + edits};
  ASSERT_EQ(open_help_files("kestrano", 1), 1);
  EXPECT_EQ(help_entry_count(), 3);
  for (int key = 1; key <= 3; ++key) {
    SCOPED_TRACE(key);
    ASSERT_EQ(read_index_record(key), 1);
    ASSERT_EQ(read_hdr(&current_entry()), 1);
    ASSERT_EQ(read_help(&current_entry()), 1);
    // Here length includes the form feed, so a lost edit, which would shorten the entry by 6
    // bytes, shows up.
    EXPECT_EQ(std::string(help_text(), current_entry().length), wanted[key - 1] + "\f");
  }
  close_help_files("kestrano");
}
}  // namespace
