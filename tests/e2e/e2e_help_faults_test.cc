// The help files and the outside editor where they used to fail, in the real program: accents
// through a UTF-8 editor, an editor that cannot be started, an index cut inside a record, a
// full disk, help files that may only be read, and a copy killed while its editor ran.
// The help files are read back with this file's own reader, and the code page with Python's.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

#include "e2e_test_util.h"
#include "kestrano_driver.h"

namespace {

constexpr const char* VIEW_PROMPT = "Arrows,PgUp,PgDn Scroll text   F2 Options   Esc Exit";
constexpr const char* READ_ONLY_MESSAGE = "Help files cannot be written (read-only)";
constexpr int MENU_HELP_KEY = 25;  // F1 on the main menu

std::string built_base() { return std::string(KESTRANO_BINARY_DIR) + "/kestrano"; }

// The shipped help file's bytes from entry key on (the entries lie in key order), which a
// directory's help files that end before key gain when they open.
std::string shipped_from(int key) {
  const std::string ndx = vt_read_file(built_base() + ".NDX");
  const size_t at = size_t(key) * 6;
  if (ndx.size() < at + 4) return "";
  uint32_t offset = 0;
  for (int i = 3; i >= 0; --i) offset = offset << 8 | uint8_t(ndx[at + size_t(i)]);
  return vt_read_file(built_base() + ".HLP").substr(offset);
}

bool copy_help_files(const std::string& dir) {
  for (const char* ext : {".HLP", ".NDX"}) {
    const std::string bytes = vt_read_file(built_base() + ext);
    if (bytes.empty() || !vt_write_file(dir + "/kestrano" + ext, bytes)) return false;
  }
  return true;
}

void put_le32(std::string* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) *b += char((v >> (8 * i)) & 0xff);
}
void put_le16(std::string* b, uint32_t v) {
  *b += char(v & 0xff);
  *b += char((v >> 8) & 0xff);
}

// Help files whose keys 1 .. texts.size() hold the texts (each closed with a form feed here),
// all in the default window at the bottom of the screen.
bool write_help_files(const std::string& dir, const std::vector<std::string>& texts) {
  const std::string header = "0c01500c01104" + std::string(27, '0');
  std::string hlp, ndx;
  put_le32(&ndx, 0);
  put_le16(&ndx, 0);
  for (const std::string& t : texts) {
    put_le32(&ndx, uint32_t(hlp.size()));
    put_le16(&ndx, uint32_t(t.size() + 1));
    hlp += header + t + "\f";
  }
  return vt_write_file(dir + "/kestrano.HLP", hlp) && vt_write_file(dir + "/kestrano.NDX", ndx);
}

bool write_script(const std::string& path, const std::string& body) {
  return vt_write_file(path, "#!/bin/sh\n" + body + "\n") && chmod(path.c_str(), 0755) == 0;
}

std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// One copy of the program with its editor directory and temporary directory; extra holds
// more environment (EDITOR, LANG).
struct Copy {
  KtDataDir bin{"helpf-bin"};
  KtDataDir tmp{"helpf-tmp"};
  VtSessionPtr s{nullptr, vt_close};
  std::string tmp_dir;  // empty: tmp above

  bool start(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    VtOptions o;
    o.argv = {kt_program_path()};
    o.workdir = dir;
    o.env = {{"TERM", "xterm-256color"}, {"LC_ALL", "C.UTF-8"}, {"LANG", "C.UTF-8"},
             {"PATH", bin.path() + ":/usr/bin:/bin"}, {"TMPDIR", tmp_dir.empty() ? tmp.path() : tmp_dir}};
    for (const auto& e : extra) o.env.push_back(e);
    o.unset_env = {"ESCDELAY", "NO_COLOR", "TERMINFO", "TERMINFO_DIRS", "VISUAL", "EDITOR"};
    s = vt_spawn(o);
    return s && kt_wait_main_menu(s.get());
  }
  VtSession* get() { return s.get(); }
};

// The screen is the viewer as it was, but for the end marker that any key of the viewer's
// (F2 included) shows on the last row when the last page is in view.
bool viewer_back(VtSession* s, const std::string& before) {
  return vt_wait_until(s, [&](VtSession* v) {
    const std::string now = vt_screen_text(v);
    size_t a = 0, b = 0;
    while (a <= before.size() && b <= now.size()) {
      size_t ea = before.find('\n', a), eb = now.find('\n', b);
      if (ea == std::string::npos) ea = before.size();
      if (eb == std::string::npos) eb = now.size();
      const std::string row_a = before.substr(a, ea - a), row_b = now.substr(b, eb - b);
      if (row_a != row_b && row_b.find("*** End of Help ***") == std::string::npos) return false;
      a = ea + 1;
      b = eb + 1;
    }
    return a > before.size() && b > now.size();
  });
}

bool viewer_shown(VtSession* s) { return vt_wait_for_text(s, VIEW_PROMPT, VT_DEFAULT_TIMEOUT, 23); }

// F2 and "Edit text    " (the options menu starts on it).
bool choose_edit(VtSession* s) {
  vt_send_fkey(s, 2);
  if (!vt_wait_for_text(s, "EDIT TEXT    ")) return false;
  vt_send_char(s, U'E');
  return true;
}

void quit(VtSession* s) {
  std::string why;
  EXPECT_TRUE(kt_quit(s, &why)) << why << "\n" << vt_dump(s);
}

// Leaves the viewer and waits for the main menu.
bool leave_viewer(VtSession* s) {
  return kt_esc_then(s, [](VtSession* v) { return vt_row_text(v, 23).find(VIEW_PROMPT) == std::string::npos; }) &&
         kt_wait_main_menu(s);
}

// The bytes of a code page 437 file as UTF-8, by Python's own codec.
std::string cp437_as_utf8(const std::string& path) {
  std::string out;
  vt_run_command("/usr/bin/python3 -c \"import sys; sys.stdout.buffer.write(open(sys.argv[1], 'rb').read()"
                 ".decode('cp437').encode('utf-8'))\" '" + path + "'",
                 &out);
  return out;
}

// ---- Accents through a UTF-8 editor -----------------------------------------------------

// Every byte 128-255 goes to the editor as its glyph in UTF-8 and comes back as the same byte
// when the editor changes nothing; what the editor adds in UTF-8 is stored in the code page,
// and a character the code page cannot hold becomes '?' with a word about it.
TEST(HelpUtf8Editor, GlyphsRoundTripAndForeignCharactersAreCounted) {
  KtDataDir dir("helpf-utf8");
  std::string glyphs;
  for (int b = 128; b <= 255; ++b) glyphs += char(b);
  std::vector<std::string> texts(MENU_HELP_KEY, "other\r\n");
  texts[MENU_HELP_KEY - 1] = glyphs.substr(0, 64) + "\r\n" + glyphs.substr(64) + "\r\n";
  ASSERT_TRUE(write_help_files(dir.path(), texts));
  const std::string hlp = vt_read_file(dir.file("kestrano.HLP"));
  Copy c;
  // First an editor that changes nothing, then one that adds a line.
  ASSERT_TRUE(write_script(c.bin.file("qc"), "cp \"$1\" '" + c.bin.file("qc.seen") + "'\n" +
                                                 "[ -e '" + c.bin.file("add") + "' ] && printf "
                                                 "'\\303\\234berpr\\303\\274fung \\342\\202\\2545\\n' >> \"$1\"\n"
                                                 "exit 0"));
  ASSERT_TRUE(c.start(dir.path())) << vt_dump(c.get());

  vt_send_fkey(c.get(), 1);
  ASSERT_TRUE(viewer_shown(c.get())) << vt_dump(c.get());
  // The screen shows the glyphs themselves (screen line 13 is the first text row).
  EXPECT_EQ(vt_text_at(c.get(), 12, 1, 4), "\u00c7\u00fc\u00e9\u00e2") << vt_dump(c.get());
  const std::string viewer = vt_screen_text(c.get());
  ASSERT_TRUE(choose_edit(c.get()));
  // The editor has run and the screen has come back: the text is stored before the next key.
  ASSERT_TRUE(vt_wait_until(c.get(), [&](VtSession*) { return vt_file_exists(c.bin.file("qc.seen")); }));
  ASSERT_TRUE(viewer_back(c.get(), viewer)) << vt_dump(c.get());
  ASSERT_TRUE(leave_viewer(c.get())) << vt_dump(c.get());
  // The editor got UTF-8: Python's reading of the text in the code page, LF line ends.
  KtDataDir scratch("helpf-scratch");
  ASSERT_TRUE(vt_write_file(scratch.file("text"), glyphs.substr(0, 64) + "\n" + glyphs.substr(64) + "\n"));
  EXPECT_EQ(vt_read_file(c.bin.file("qc.seen")), cp437_as_utf8(scratch.file("text")));
  // Stored back byte for byte (the replaced copy compacted away when the viewer closed),
  // after the shipped entries beyond key 25 that the files gained when they opened.
  EXPECT_EQ(vt_read_file(dir.file("kestrano.HLP")), hlp + shipped_from(MENU_HELP_KEY + 1));

  ASSERT_TRUE(vt_write_file(c.bin.file("add"), ""));
  vt_send_fkey(c.get(), 1);
  ASSERT_TRUE(viewer_shown(c.get())) << vt_dump(c.get());
  ASSERT_TRUE(choose_edit(c.get()));
  ASSERT_TRUE(kt_wait_message(c.get(), "1 character the code page cannot hold became \"?\"")) << vt_dump(c.get());
  ASSERT_TRUE(kt_dismiss_message(c.get()));
  ASSERT_TRUE(vt_wait_for_text(c.get(), "Überprüfung ?5", VT_DEFAULT_TIMEOUT, 14)) << vt_dump(c.get());
  ASSERT_TRUE(leave_viewer(c.get())) << vt_dump(c.get());
  EXPECT_NE(vt_read_file(dir.file("kestrano.HLP")).find("\x9a" "berpr\x81" "fung ?5\r\n\f"), std::string::npos);
  quit(c.get());
}

// ---- An editor that cannot be started ---------------------------------------------------

TEST(HelpEditorFailure, QcsReasonIsShownAndWaitedForAndNothingIsStored) {
  KtDataDir dir("helpf-noeditor");
  ASSERT_TRUE(copy_help_files(dir.path()));
  const std::string hlp = vt_read_file(dir.file("kestrano.HLP")), ndx = vt_read_file(dir.file("kestrano.NDX"));
  Copy c;
  ASSERT_TRUE(vt_write_file(c.bin.file("qc"), vt_read_file(std::string(KESTRANO_SOURCE_DIR) + "/scripts/qc")));
  ASSERT_EQ(chmod(c.bin.file("qc").c_str(), 0755), 0);
  ASSERT_TRUE(c.start(dir.path(), {{"EDITOR", "/nonexistent/editor"}})) << vt_dump(c.get());
  vt_send_fkey(c.get(), 1);
  ASSERT_TRUE(viewer_shown(c.get())) << vt_dump(c.get());
  const std::string viewer = vt_screen_text(c.get());
  ASSERT_TRUE(choose_edit(c.get()));
  ASSERT_TRUE(vt_wait_for_text(c.get(), "Error from editor call: /nonexistent/editor: not found")) << vt_dump(c.get());
  // It waits for Return: a moment later it still stands there.
  vt_pump(c.get(), VtMillis{300});
  EXPECT_NE(vt_screen_text(c.get()).find("Error from editor call: /nonexistent/editor: not found"), std::string::npos);
  vt_send_key(c.get(), VTERM_KEY_ENTER);
  ASSERT_TRUE(viewer_back(c.get(), viewer)) << vt_dump(c.get());
  ASSERT_TRUE(leave_viewer(c.get())) << vt_dump(c.get());
  EXPECT_EQ(vt_read_file(dir.file("kestrano.HLP")), hlp);
  EXPECT_EQ(vt_read_file(dir.file("kestrano.NDX")), ndx);
  EXPECT_TRUE(entries_of(c.tmp.path()).empty());
  quit(c.get());
}

// ---- An index cut inside a record --------------------------------------------------------

TEST(HelpCutIndex, IsReadUpToItsLastWholeRecordAndCompactedWithoutAbort) {
  for (int extra : {1, 5}) {
    SCOPED_TRACE(extra);
    KtDataDir dir("helpf-cut");
    ASSERT_TRUE(copy_help_files(dir.path()));
    std::string ndx = vt_read_file(dir.file("kestrano.NDX"));
    ndx[4] = 41;  // a waste counter above the limit: the close compacts
    ASSERT_TRUE(vt_write_file(dir.file("kestrano.NDX"), ndx + std::string(size_t(extra), '\x11')));
    Copy c;
    ASSERT_TRUE(c.start(dir.path())) << vt_dump(c.get());
    vt_send_fkey(c.get(), 1);
    ASSERT_TRUE(viewer_shown(c.get())) << vt_dump(c.get());
    ASSERT_TRUE(leave_viewer(c.get())) << vt_dump(c.get());
    EXPECT_EQ(vt_screen_text(c.get()).find("ABORT"), std::string::npos);
    quit(c.get());
    EXPECT_FALSE(vt_file_exists(dir.file("kestrano.ohf")));
    EXPECT_FALSE(vt_file_exists(dir.file("kestrano.onf")));
    EXPECT_EQ(vt_read_file(dir.file("kestrano.NDX")).size(), ndx.size());
  }
}

// ---- Mounts (as root) -------------------------------------------------------------------

TEST(HelpFullDisk, AFailedWriteStoresNothingAndShowsTheError) {
  KtDataDir outer("helpf-disk");
  KtSmallDisk disk(outer.file("disk"), "1m");
  TEST_NEEDS(disk.mounted(), "full-disk test: " + disk.why());
  const std::string dir = outer.file("disk");
  ASSERT_TRUE(copy_help_files(dir));
  Copy c;
  // A line longer than a page of the file system: its write cannot fit in the last page.
  ASSERT_TRUE(write_script(c.bin.file("qc"), "printf '%s\\n' \"$(printf '%06000d' 0)\" >> \"$1\""));
  ASSERT_TRUE(c.start(dir)) << vt_dump(c.get());  // the data files are made now
  kt_fill_disk(dir);
  const std::string hlp = vt_read_file(dir + "/kestrano.HLP"), ndx = vt_read_file(dir + "/kestrano.NDX");
  vt_send_fkey(c.get(), 1);
  ASSERT_TRUE(viewer_shown(c.get())) << vt_dump(c.get());
  const std::string viewer = vt_screen_text(c.get());
  ASSERT_TRUE(choose_edit(c.get()));
  ASSERT_TRUE(vt_wait_until(c.get(), [](VtSession* v) { return kt_message(v).find("Write failed (28)") != std::string::npos; }))
      << vt_dump(c.get());
  ASSERT_TRUE(kt_dismiss_message(c.get()));
  ASSERT_TRUE(viewer_back(c.get(), viewer)) << vt_dump(c.get());
  ASSERT_TRUE(leave_viewer(c.get())) << vt_dump(c.get());
  EXPECT_EQ(vt_read_file(dir + "/kestrano.HLP"), hlp);
  EXPECT_EQ(vt_read_file(dir + "/kestrano.NDX"), ndx);
  quit(c.get());
}

// Each help file bound read-only over itself (root), or without write permission.
class ReadOnlyFiles {
 public:
  explicit ReadOnlyFiles(const std::string& dir) {
    for (const char* ext : {".HLP", ".NDX"}) {
      const std::string path = dir + "/kestrano" + ext;
      if (geteuid() != 0) {
        ok_ = chmod(path.c_str(), 0444) == 0;
        continue;
      }
      if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        ok_ = false;
        continue;
      }
      bound_.push_back(path);
      if (mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) ok_ = false;
    }
  }
  ~ReadOnlyFiles() {
    for (const std::string& p : bound_) umount2(p.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  std::vector<std::string> bound_;
  bool ok_ = true;
};

TEST(HelpReadOnly, HelpIsShownAndOnlyEditingAndSavingSayTheFilesCannotBeWritten) {
  KtDataDir dir("helpf-ro");
  ASSERT_TRUE(copy_help_files(dir.path()));
  const std::string hlp = vt_read_file(dir.file("kestrano.HLP")), ndx = vt_read_file(dir.file("kestrano.NDX"));
  Copy c;
  const std::string marker = c.bin.file("editor-ran");
  ASSERT_TRUE(write_script(c.bin.file("qc"), ": > '" + marker + "'"));
  ReadOnlyFiles read_only(dir.path());
  ASSERT_TRUE(read_only.ok());
  ASSERT_TRUE(c.start(dir.path())) << vt_dump(c.get());
  vt_send_fkey(c.get(), 1);
  ASSERT_TRUE(viewer_shown(c.get())) << vt_dump(c.get());
  EXPECT_EQ(vt_screen_text(c.get()).find("Help message not found"), std::string::npos);
  ASSERT_TRUE(choose_edit(c.get()));
  ASSERT_TRUE(kt_wait_message(c.get(), READ_ONLY_MESSAGE)) << vt_dump(c.get());
  ASSERT_TRUE(kt_dismiss_message(c.get()));
  ASSERT_TRUE(viewer_shown(c.get())) << vt_dump(c.get());
  vt_send_fkey(c.get(), 2);
  ASSERT_TRUE(vt_wait_for_text(c.get(), "EDIT TEXT    "));
  vt_send_char(c.get(), U'S');  // "Save setup   "
  ASSERT_TRUE(kt_wait_message(c.get(), READ_ONLY_MESSAGE)) << vt_dump(c.get());
  ASSERT_TRUE(kt_dismiss_message(c.get()));
  ASSERT_TRUE(leave_viewer(c.get())) << vt_dump(c.get());
  quit(c.get());
  EXPECT_FALSE(vt_file_exists(marker));
  EXPECT_EQ(vt_read_file(dir.file("kestrano.HLP")), hlp);
  EXPECT_EQ(vt_read_file(dir.file("kestrano.NDX")), ndx);
}

// ---- A copy killed while its editor ran -------------------------------------------------

TEST(HelpKilledCopy, ItsEditDirectoryIsRemovedByTheNextEditingStep) {
  KtDataDir dir("helpf-killed");
  KtDataDir tmp("helpf-shared-tmp");
  ASSERT_TRUE(copy_help_files(dir.path()));
  Copy a, b;
  a.tmp_dir = b.tmp_dir = tmp.path();
  // A's editor notes its pid and waits; B's appends a line.
  ASSERT_TRUE(write_script(a.bin.file("qc"), "echo $$ > '" + a.bin.file("pid") + "'\nwhile :; do sleep 0.05; done"));
  ASSERT_TRUE(write_script(b.bin.file("qc"), "printf 'from b\\n' >> \"$1\""));
  ASSERT_TRUE(a.start(dir.path())) << vt_dump(a.get());
  vt_send_fkey(a.get(), 1);
  ASSERT_TRUE(viewer_shown(a.get())) << vt_dump(a.get());
  ASSERT_TRUE(choose_edit(a.get()));
  ASSERT_TRUE(vt_wait_until(a.get(), [&](VtSession*) { return !vt_read_file(a.bin.file("pid")).empty(); }));
  const std::vector<std::string> left = entries_of(tmp.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind("kestrano-edit-", 0), 0u);
  vt_kill(a.get(), SIGKILL);
  vt_wait_exit(a.get());
  kill(pid_t(std::stol(vt_read_file(a.bin.file("pid")))), SIGKILL);
  EXPECT_EQ(entries_of(tmp.path()), left);  // the killed copy's directory stays behind

  ASSERT_TRUE(b.start(dir.path())) << vt_dump(b.get());
  vt_send_fkey(b.get(), 1);
  ASSERT_TRUE(viewer_shown(b.get())) << vt_dump(b.get());
  ASSERT_TRUE(choose_edit(b.get()));
  ASSERT_TRUE(vt_wait_for_text(b.get(), "from b")) << vt_dump(b.get());
  EXPECT_TRUE(entries_of(tmp.path()).empty());
  ASSERT_TRUE(leave_viewer(b.get())) << vt_dump(b.get());
  quit(b.get());
}

}  // namespace
