// The outside editor's faults mended: help texts in UTF-8 for the editor under a UTF-8 locale,
// the real qc when it cannot start the editor, and the private directories a killed copy
// leaves behind.
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_env.h"
#include "base/test_child.h"
#include "help/help.h"
#include "help/help_internal.h"
#include "help/help_test_util.h"
#include "screen/screen.h"
#include "term/term.h"

namespace {
// Every byte 128-255 once, in order.
std::string high_bytes() {
  std::string s;
  for (int b = 128; b <= 255; ++b) s += char(b);
  return s;
}

// The C.UTF-8 locale for the character type while it lives, as the program has it under
// LANG=C.UTF-8.
class Utf8Locale {
 public:
  Utf8Locale() {
    const char* old = setlocale(LC_CTYPE, nullptr);
    saved_ = old ? old : "C";
    ok_ = setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  }
  ~Utf8Locale() { setlocale(LC_CTYPE, saved_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_ = false;
};

class HelpEditorTest : public HelpFixture {
 protected:
  void SetUp() override {
    HelpFixture::SetUp();
    const char* path = getenv("PATH");
    old_path_ = path ? path : "";
    for (const char* name : {"VISUAL", "EDITOR", "TMPDIR"}) {
      const char* value = getenv(name);
      saved_env_.push_back({name, value ? value : "", value != nullptr});
    }
    mkdir("bin", 0755);
    mkdir("tmp", 0700);
    setenv("PATH", (dir_ + "/bin:/usr/bin:/bin").c_str(), 1);
    setenv("TMPDIR", (dir_ + "/tmp").c_str(), 1);
    unsetenv("VISUAL");
    unsetenv("EDITOR");
    set_editor_name("qc");
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    for (const SavedVariable& v : saved_env_) {
      if (v.set)
        setenv(v.name, v.value.c_str(), 1);
      else
        unsetenv(v.name);
    }
    HelpFixture::TearDown();
  }
  void make_script(const std::string& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
  }
  // The real qc of the project as the editor command.
  void install_qc() {
    write_file("bin/qc", read_file(std::string(KESTRANO_SOURCE_DIR) + "/scripts/qc"));
    chmod("bin/qc", 0755);
  }
  // One help request on key 1 that edits once; stderr is captured and the wait for Return
  // after an editor failure reads the end of /dev/null.
  std::string edit_key_one() {
    script_key(KEY_F2);
    script_key(KEY_RETURN);
    script_key(KEY_ESC);
    int saved_stdin = dup(0);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(help_view("kestrano", 1), 1);
    std::string err = testing::internal::GetCapturedStderr();
    dup2(saved_stdin, 0);
    close(saved_stdin);
    close(null_fd);
    return err;
  }
  struct SavedVariable {
    const char* name;
    std::string value;
    bool set;
  };
  std::vector<SavedVariable> saved_env_;
  std::string old_path_;
};

// ---------------------------------------------------------------- UTF-8 for the editor

TEST(HelpTextUtf8, ConversionTable) {
  struct Case {
    const char* name;
    std::string utf8;
    std::string cp437;
    int replaced;
  } cases[] = {
      {"ASCII and the controls that stay", "a\tb\r\nc\f", "a\tb\r\nc\f", 0},
      {"Ueberpruefung", "\xc3\x9c" "berpr\xc3\xbc" "fung", "\x9a" "berpr\x81" "fung", 0},
      {"box drawing and a no-break space", "\xe2\x94\x8c\xe2\x94\x80\xc2\xa0", "\xda\xc4\xff", 0},
      {"euro and L with stroke", "\xe2\x82\xac" "5 \xc5\x81ukasz", "?5 ?ukasz", 2},
      {"the glyph of a control byte is no control byte", "\xe2\x98\xba\xe2\x8c\x82", "??", 2},
      {"cut sequence", "a\xc3", "a?", 1},
      {"stray continuation bytes", "\x80\xbf", "??", 2},
      {"overlong slash", "\xc0\xaf", "??", 2},
      {"surrogate", "\xed\xa0\x80", "???", 3},
      {"beyond the plane of the code page", "\xf0\x9f\x98\x80", "?", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int replaced = 0;
    EXPECT_EQ(help_text_from_utf8(c.utf8, &replaced), c.cp437);
    EXPECT_EQ(replaced, c.replaced);
  }
  EXPECT_EQ(help_text_to_utf8("\x9a" "b\r\n\t\f", 6), "\xc3\x9c" "b\r\n\t\f");
}

TEST(HelpTextUtf8, EveryHighByteRoundTrips) {
  const std::string bytes = high_bytes();
  const std::string utf8 = help_text_to_utf8(bytes.data(), int(bytes.size()));
  for (unsigned char c : utf8) EXPECT_GE(c, 0x80) << "a high byte went out as ASCII";
  int replaced = 0;
  EXPECT_EQ(help_text_from_utf8(utf8, &replaced), bytes);
  EXPECT_EQ(replaced, 0);
}

// An editor that changes nothing gives back every byte 128-255 as it was; under the C locale
// the file holds the bytes themselves, as it always did.
TEST_F(HelpEditorTest, UnchangedTextComesBackByteForByteUnderUtf8) {
  Utf8Locale locale;
  if (!locale.ok()) TEST_NEEDS(false, "no C.UTF-8 locale on this machine");
  const std::string text = "Glyphs: " + high_bytes() + "\r\nTab\there\r\n";
  make_help_files({text});
  const std::string before_hlp = read_file("kestrano.HLP");
  make_script("bin/qc", "cp \"$1\" '" + dir_ + "/handed.txt'\ntouch \"$1\"");
  EXPECT_EQ(edit_key_one(), "");
  std::string handed = read_file("handed.txt");
  EXPECT_EQ(handed, help_text_to_utf8(("Glyphs: " + high_bytes() + "\nTab\there\n").data(),
                                      int(8 + 128 + 10)));
  // Stored again as a new copy, and the old one compacted away when the viewer closed: the
  // file holds the same bytes as before.
  EXPECT_EQ(read_file("kestrano.HLP"), before_hlp);
}

TEST_F(HelpEditorTest, OtherLocalesKeepTodaysBytes) {
  const std::string text = "caf\x82\r\n";
  make_help_files({text});
  make_script("bin/qc", "cp \"$1\" '" + dir_ + "/handed.txt'");
  EXPECT_EQ(edit_key_one(), "");
  EXPECT_EQ(read_file("handed.txt"), "caf\x82\n");
}

TEST_F(HelpEditorTest, CharactersTheCodePageCannotHoldBecomeQuestionMarksWithAMessage) {
  Utf8Locale locale;
  if (!locale.ok()) TEST_NEEDS(false, "no C.UTF-8 locale on this machine");
  make_help_files({"old\r\n"});
  // "Überprüfung €5 Łukasz" written by the editor in UTF-8.
  make_script("bin/qc", "printf '\\303\\234berpr\\303\\274fung \\342\\202\\2545 \\305\\201ukasz\\n' > \"$1\"");
  script_key(KEY_F2);
  script_key(KEY_RETURN);
  script_do([] { EXPECT_EQ(screen_line(24).substr(1, 49), "2 characters the code page cannot hold became \"?\""); });
  script_key(KEY_RETURN);
  script_do([] { EXPECT_EQ(screen_line(13).substr(1, 21), "\x9a" "berpr\x81" "fung ?5 ?ukasz"); });
  script_key(KEY_ESC);
  ASSERT_EQ(help_view("kestrano", 1), 1);
  EXPECT_NE(read_file("kestrano.HLP").find("\x9a" "berpr\x81" "fung ?5 ?ukasz\r\n\f"), std::string::npos);
}

// Under UTF-8 the limit is the text's 8191 bytes in the code page, not the file's size: a file
// of 5000 accented letters (10000 bytes) is read whole; 9000 of them are cut with the message.
TEST_F(HelpEditorTest, Utf8TextIsMeasuredInCodePageBytes) {
  Utf8Locale locale;
  if (!locale.ok()) TEST_NEEDS(false, "no C.UTF-8 locale on this machine");
  std::string five_thousand;
  for (int i = 0; i < 5000; ++i) five_thousand += "\xc3\xa9";  // é, 0x82 in the code page
  write_file("prochelp.txt", five_thousand);
  EXPECT_EQ(read_text_file("prochelp.txt"), 5000);
  EXPECT_EQ(std::string(help_text(), 5001), std::string(5000, '\x82') + "\f");
  std::string nine_thousand;
  for (int i = 0; i < 9000; ++i) nine_thousand += "\xc3\xa9";
  write_file("prochelp.txt", nine_thousand);
  script_do([] { EXPECT_NE(screen_line(24).find("cannot read more than 8191 bytes"), std::string::npos); });
  script_key(KEY_RETURN);
  EXPECT_EQ(read_text_file("prochelp.txt"), HELP_TEXT_MAX);
  EXPECT_EQ(help_text()[HELP_TEXT_MAX - 1], '\x82');
}

// ---------------------------------------------------------------- the real qc

TEST_F(HelpEditorTest, QcThatCannotStartTheEditorIsReportedAndNothingIsStored) {
  install_qc();
  make_script("bin/plain-file", "exit 0");
  chmod("bin/plain-file", 0644);
  // An editor that a relative PATH entry would find: qc drops those entries before it looks.
  mkdir("planted", 0755);
  make_script("planted/planted-editor", "echo planted > '" + dir_ + "/planted-ran'");
  const std::string usual = dir_ + "/bin:/usr/bin:/bin";
  struct Case {
    std::string editor;
    std::string path;
    std::string reason;
  } cases[] = {
      {"/nonexistent/editor", usual, "/nonexistent/editor: not found"},
      {"nosuch-editor --flag", usual, "nosuch-editor: not found"},
      {dir_ + "/bin/plain-file", usual, dir_ + "/bin/plain-file: not executable"},
      {"planted-editor", "planted:./planted:" + usual, "planted-editor: not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.editor);
    make_help_files({"old text\r\n"});
    const std::string hlp = read_file("kestrano.HLP"), ndx = read_file("kestrano.NDX");
    setenv("EDITOR", c.editor.c_str(), 1);
    setenv("PATH", c.path.c_str(), 1);
    EXPECT_EQ(edit_key_one(), "Error from editor call: " + c.reason + "\n");
    EXPECT_EQ(read_file("kestrano.HLP"), hlp);
    EXPECT_EQ(read_file("kestrano.NDX"), ndx);
    EXPECT_FALSE(file_exists("planted-ran"));
    EXPECT_EQ(term_mem_suspended(), 0);
  }
}

// qc runs the editor as git does: with its arguments, a quoted path with spaces, an unquoted
// path with spaces; the editor's own exit status, 127 included, is not looked at.
TEST_F(HelpEditorTest, QcRunsEditorValuesAsGitDoes) {
  install_qc();
  mkdir("my editors", 0755);
  const std::string log = dir_ + "/editor.log";
  make_script("my editors/ed", "printf '%s|' \"$@\" >> '" + log + "'\necho >> '" + log +
                                   "'\nfor last; do :; done\nprintf 'added\\n' >> \"$last\"");
  make_script("bin/ed127", "printf 'added\\n' >> \"$1\"\nexit 127");
  struct Case {
    std::string visual;
    std::string editor;
    std::string logged;  // the arguments the editor got, '|' after each
  } cases[] = {
      {"", "'" + dir_ + "/my editors/ed' -w", "-w|prochelp.txt|"},
      {"", dir_ + "/my editors/ed", "prochelp.txt|"},
      {"'" + dir_ + "/my editors/ed' --visual", "/nonexistent/editor", "--visual|prochelp.txt|"},
      {"", "ed127", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.visual + " / " + c.editor);
    unlink(log.c_str());
    make_help_files({"old\r\n"});
    if (c.visual.empty())
      unsetenv("VISUAL");
    else
      setenv("VISUAL", c.visual.c_str(), 1);
    setenv("EDITOR", c.editor.c_str(), 1);
    EXPECT_EQ(edit_key_one(), "");
    EXPECT_EQ(read_file(log), c.logged.empty() ? "" : c.logged + "\n");
    EXPECT_NE(read_file("kestrano.HLP").find("old\r\nadded\r\n\f"), std::string::npos);
  }
}

// ---------------------------------------------------------------- leftover edit directories

// Holds an exclusive lock on path in a child process until the object goes.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ready[2], done[2];
    if (pipe(ready) != 0 || pipe(done) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(done[1]);
      int fd = open(path.c_str(), O_RDWR);
      struct flock fl = {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      char ok = fd >= 0 && fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 'y' : 'n';
      ssize_t ignored = write(ready[1], &ok, 1);
      (void)ignored;
      char c;
      ignored = read(done[0], &c, 1);
      end_child(0);
    }
    close(ready[1]);
    close(done[0]);
    done_ = done[1];
    char ok = 'n';
    locked_ = read(ready[0], &ok, 1) == 1 && ok == 'y';
    close(ready[0]);
  }
  ~LockHolder() {
    if (pid_ <= 0) return;
    close(done_);
    int status;
    waitpid(pid_, &status, 0);
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  bool locked_ = false;
};

void make_edit_dir(const std::string& path, bool with_lock) {
  mkdir(path.c_str(), 0700);
  write_file(path + "/prochelp.txt", "left behind\n");
  if (with_lock) write_file(path + "/.kestrano-lock", "");
}

void make_old(const std::string& path) {
  struct timespec times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

TEST_F(HelpEditorTest, LeftoverEditDirectoriesGoOnlyWhenNobodyHoldsThem) {
  const std::string tmp = dir_ + "/tmp";
  make_edit_dir(tmp + "/kestrano-edit-killed", true);
  mkdir((tmp + "/kestrano-edit-killed/sub").c_str(), 0700);
  write_file(tmp + "/kestrano-edit-killed/sub/swap", "x");
  make_edit_dir(tmp + "/kestrano-edit-living", true);
  make_edit_dir(tmp + "/kestrano-edit-nolock-new", false);
  make_edit_dir(tmp + "/kestrano-edit-nolock-old", false);
  make_old(tmp + "/kestrano-edit-nolock-old");
  make_edit_dir(tmp + "/other-dir", true);
  // A link with the name of an edit directory, and a link inside a leftover one: neither is
  // followed, their targets stay whole.
  make_edit_dir(dir_ + "/target", true);
  ASSERT_EQ(symlink((dir_ + "/target").c_str(), (tmp + "/kestrano-edit-link").c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/target").c_str(), (tmp + "/kestrano-edit-killed/link").c_str()), 0);
  write_file(tmp + "/kestrano-edit-file", "a plain file");
  bool other_user = geteuid() == 0;
  if (other_user) {
    make_edit_dir(tmp + "/kestrano-edit-other-user", true);
    ASSERT_EQ(chown((tmp + "/kestrano-edit-other-user").c_str(), 65534, 65534), 0);
  }
  LockHolder holder(tmp + "/kestrano-edit-living/.kestrano-lock");
  ASSERT_TRUE(holder.locked());

  remove_stale_edit_dirs(tmp.c_str());

  struct Case {
    std::string path;
    bool stays;
  } cases[] = {
      {tmp + "/kestrano-edit-killed", false},
      {tmp + "/kestrano-edit-nolock-old", false},
      {tmp + "/kestrano-edit-living/prochelp.txt", true},
      {tmp + "/kestrano-edit-nolock-new/prochelp.txt", true},
      {tmp + "/other-dir/prochelp.txt", true},
      {tmp + "/kestrano-edit-link", true},
      {dir_ + "/target/prochelp.txt", true},
      {dir_ + "/target/.kestrano-lock", true},
      {tmp + "/kestrano-edit-file", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st;
    EXPECT_EQ(lstat(c.path.c_str(), &st) == 0, c.stays);
  }
  if (other_user)
    EXPECT_TRUE(file_exists(tmp + "/kestrano-edit-other-user/prochelp.txt"));
  else
    std::fprintf(stderr, "note: not root, the directory of another user is not tried\n");
}

bool directory_is_empty(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return false;
  int entries = 0;
  while (const dirent* e = readdir(dir))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++entries;
  closedir(dir);
  return entries == 0;
}

// The editing step itself clears what a killed copy left, and leaves nothing of its own.
TEST_F(HelpEditorTest, EditingRemovesWhatAKilledCopyLeft) {
  const std::string tmp = dir_ + "/tmp";
  make_help_files({"old\r\n"});
  make_script("bin/qc", "printf 'added\\n' >> \"$1\"");
  // A copy killed during its editor: its directory and its lock file, no longer held, stay.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    std::string name = tmp + "/kestrano-edit-XXXXXX";
    if (!mkdtemp(name.data())) end_child(1);
    int fd = open((name + "/.kestrano-lock").c_str(), O_RDWR | O_CREAT, 0600);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_OFD_SETLK, &fl) != 0) end_child(1);
    write_file(name + "/prochelp.txt", "half edited\n");
    ssize_t ignored = write(ready[1], "y", 1);
    (void)ignored;
    for (;;) pause();
  }
  ASSERT_GT(pid, 0);
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  // While it lives, its directory stays.
  remove_stale_edit_dirs(tmp.c_str());
  EXPECT_FALSE(directory_is_empty(tmp));
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
  EXPECT_EQ(edit_key_one(), "");
  EXPECT_TRUE(directory_is_empty(tmp));
  EXPECT_NE(read_file("kestrano.HLP").find("old\r\nadded\r\n\f"), std::string::npos);
}
}  // namespace
