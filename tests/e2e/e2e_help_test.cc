// The help system end to end: F1 and its stand-ins on the main menu and in the entry form,
// creating a missing entry with F10, editing a text through a stand-in outside editor, two
// copies editing help at once, and a moved window layout saved into the entry's header.
// The help files are checked with a reader of their own here, not with the program's code.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "kestrano_driver.h"

namespace {

constexpr char FORM_FEED = '\f';
constexpr int HEADER_SIZE = 40;
constexpr const char* NOT_FOUND_LINE =
    " ERROR:  Help message not found, F10 to create         Press <CR> to continue";

// ---- The help files, read independently of the program ------------------------------------

struct HelpEntry {
  long offset = 0;
  int length = 0;
  std::string header;
  std::string text;  // closing form feed included
};

struct HelpFiles {
  int waste = 0;
  long text_size = 0;
  std::vector<HelpEntry> entries;  // entries[k - 1] is help key k
  const HelpEntry& key(int k) const { return entries.at(size_t(k - 1)); }
};

uint32_t le32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}
int le16(const std::string& b, size_t at) { return int(uint8_t(b[at])) | int(uint8_t(b[at + 1])) << 8; }

// The index is 6-byte records {u32 offset, u16 length}, record 0 holding the waste counter;
// each entry in the text file is a 40-byte header followed by its text, ended by a form feed.
bool read_help_files(const std::string& base, HelpFiles* out, std::string* why) {
  const std::string index = vt_read_file(base + ".NDX");
  const std::string text = vt_read_file(base + ".HLP");
  if (index.size() < 6 || index.size() % 6 != 0) {
    *why = "index of " + std::to_string(index.size()) + " bytes";
    return false;
  }
  out->waste = le16(index, 4);
  out->text_size = long(text.size());
  out->entries.clear();
  for (size_t k = 1; k < index.size() / 6; ++k) {
    HelpEntry e;
    e.offset = long(le32(index, 6 * k));
    e.length = le16(index, 6 * k + 4);
    if (e.length < 1 || e.offset + HEADER_SIZE + e.length > out->text_size) {
      *why = "key " + std::to_string(k) + " lies outside the text file";
      return false;
    }
    e.header = text.substr(size_t(e.offset), HEADER_SIZE);
    e.text = text.substr(size_t(e.offset) + HEADER_SIZE, size_t(e.length));
    if (e.text.back() != FORM_FEED) {
      *why = "key " + std::to_string(k) + " does not end with a form feed";
      return false;
    }
    out->entries.push_back(e);
  }
  return true;
}

HelpFiles help_files_of(const std::string& base) {
  HelpFiles f;
  std::string why;
  EXPECT_TRUE(read_help_files(base, &f, &why)) << base << ": " << why;
  return f;
}

std::string built_base() { return std::string(KESTRANO_BINARY_DIR) + "/kestrano"; }

// Compacted files hold the entries in key order with no dead space and a zero waste counter.
bool compacted(const HelpFiles& f, std::string* why) {
  long at = 0;
  for (size_t i = 0; i < f.entries.size(); ++i) {
    if (f.entries[i].offset != at) {
      *why = "key " + std::to_string(i + 1) + " at " + std::to_string(f.entries[i].offset) + ", expected " +
             std::to_string(at);
      return false;
    }
    at += HEADER_SIZE + f.entries[i].length;
  }
  if (at != f.text_size) {
    *why = "text file of " + std::to_string(f.text_size) + " bytes, entries take " + std::to_string(at);
    return false;
  }
  if (f.waste != 0) {
    *why = "waste counter " + std::to_string(f.waste);
    return false;
  }
  return true;
}

int count_of(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

// The lines of a text up to its first form feed (the part after the last line end included).
std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> lines;
  const std::string body = text.substr(0, text.find(FORM_FEED));
  size_t start = 0;
  for (;;) {
    const size_t end = body.find("\r\n", start);
    lines.push_back(body.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return lines;
}

// The text of a help key as the source help/kestrano.txt gives it.
std::vector<std::string> shipped_lines(int key) {
  std::istringstream in(vt_read_file(std::string(KESTRANO_SOURCE_DIR) + "/help/kestrano.txt"));
  const std::string head = "@@ key " + std::to_string(key);
  std::vector<std::string> lines;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("@@", 0) == 0) {
      if (inside) break;
      inside = line.rfind(head, 0) == 0 && (line.size() == head.size() || line[head.size()] == ' ');
      continue;
    }
    if (inside) lines.push_back(line);
  }
  return lines;
}

// ---- The help window on screen ------------------------------------------------------------

struct HelpFrame {
  int top, left, width, height, style;
};

int hex_field(const std::string& header, size_t at, int width) {
  int v = 0;
  for (int i = 0; i < width; ++i) {
    const char c = header[at + size_t(i)];
    v = v * 16 + (c >= 'a' && c <= 'f' ? c - 'a' + 10 : c - '0');
  }
  return v;
}

HelpFrame frame_of(const HelpEntry& e) {
  return {hex_field(e.header, 0, 2), hex_field(e.header, 2, 2), hex_field(e.header, 4, 2),
          hex_field(e.header, 6, 2), hex_field(e.header, 8, 1)};
}

constexpr HelpFrame DEFAULT_FRAME = {12, 1, 80, 12, 0};

// The frame's four corners; single (0) and double (1) lines are known by their glyphs, the
// other styles only need something drawn there.
bool frame_shown(VtSession* s, const HelpFrame& f) {
  static const char* const corners[2][4] = {{"┌", "┐", "└", "┘"}, {"╔", "╗", "╚", "╝"}};
  const int top = f.top - 1, bottom = f.top + f.height - 2, left = f.left - 1, right = f.left + f.width - 2;
  const std::string got[4] = {vt_text_at(s, top, left, 1), vt_text_at(s, top, right, 1),
                              vt_text_at(s, bottom, left, 1), vt_text_at(s, bottom, right, 1)};
  for (int i = 0; i < 4; ++i) {
    if (f.style <= 1 ? got[i] != corners[f.style][i] : got[i] == " ") return false;
  }
  return true;
}

std::string padded(std::string line, int width) {
  line.resize(size_t(width), ' ');
  return line;
}

std::string text_row(VtSession* s, const HelpFrame& f, int i) {
  return vt_text_at(s, f.top + i, f.left, f.width - 2);
}

// Every text row shows its line of the text from the first one (blank past the end); with
// `end_marker` the last row shows the end marker instead, as after any scroll key (F2
// included) that leaves the last page in view.
bool page_shows(VtSession* s, const HelpFrame& f, const std::vector<std::string>& lines, bool end_marker = false) {
  const int page = f.height - 2;
  for (int i = 0; i < page; ++i) {
    std::string want = i < int(lines.size()) ? lines[size_t(i)] : std::string();
    if (end_marker && i == page - 1) want = "*** End of Help ***";
    if (text_row(s, f, i) != padded(want, f.width - 2)) return false;
  }
  return true;
}

bool viewer_prompt(VtSession* s) {
  return vt_row_text(s, 23).find("Arrows,PgUp,PgDn Scroll text   F2 Options   Esc Exit") != std::string::npos;
}

bool help_shown(VtSession* s, const HelpFrame& f, const std::vector<std::string>& lines, bool end_marker = false) {
  return viewer_prompt(s) && frame_shown(s, f) && page_shows(s, f, lines, end_marker);
}

bool wait_help(VtSession* s, const HelpFrame& f, const std::vector<std::string>& lines, bool end_marker = false) {
  return vt_wait_until(s, [&](VtSession* v) { return help_shown(v, f, lines, end_marker); });
}

std::string screen_of(VtSession* s) { return vt_screen_text(s); }

bool wait_screen(VtSession* s, const std::string& screen) {
  return vt_wait_until(s, [&](VtSession* v) { return screen_of(v) == screen; });
}

// The start-up screen and the main menu have arrived in full.
bool at_menu(VtSession* s) {
  std::string report;
  return kt_wait_main_menu(s) && kt_wait_cells(s, kt_startup_cells(), KtPalette::Colour, &report);
}

// ---- Running the program ------------------------------------------------------------------

// The program with its search path for the editor and its own temporary directory.
VtSessionPtr start_with(const std::string& dir, const std::string& path, const std::string& tmp) {
  VtOptions o;
  o.argv = {kt_program_path()};
  o.workdir = dir;
  o.env = {{"TERM", "xterm-256color"}, {"LC_ALL", "C.UTF-8"}, {"LANG", "C.UTF-8"}, {"PATH", path},
           {"TMPDIR", tmp}};
  o.unset_env = {"ESCDELAY", "NO_COLOR", "TERMINFO", "TERMINFO_DIRS", "VISUAL", "EDITOR"};
  return vt_spawn(o);
}

bool copy_help_files(const std::string& dir) {
  for (const char* ext : {".HLP", ".NDX"}) {
    const std::string bytes = vt_read_file(built_base() + ext);
    if (bytes.empty() || !vt_write_file(dir + "/kestrano" + ext, bytes)) return false;
  }
  return true;
}

bool write_script(const std::string& path, const std::string& body) {
  return vt_write_file(path, "#!/bin/sh\n" + body) && chmod(path.c_str(), 0755) == 0;
}

// Stand-in editor "qc": notes where it ran and with which arguments, keeps a copy of the file
// it was given (qc.seen), appends one line.
bool write_editor(const std::string& bin_dir, const std::string& line) {
  return write_script(bin_dir + "/qc", "printf '%s %s %s\\n' \"$(pwd)\" \"$#\" \"$1\" >> '" + bin_dir +
                                           "/qc.log'\ncp \"$1\" '" + bin_dir + "/qc.seen'\nprintf '%s\\r\\n' '" +
                                           line + "' >> \"$1\"\n");
}

// One copy of the program: its editor's directory and its temporary directory.
struct Copy {
  KtDataDir bin{"help-bin"};
  KtDataDir tmp{"help-tmp"};
  VtSessionPtr s{nullptr, vt_close};
  // "." and an empty entry stand first: a search that honoured them would find a qc in the
  // data directory before this one.
  bool start(const std::string& dir, const std::string& line) {
    if (!write_editor(bin.path(), line)) return false;
    s = start_with(dir, ".::" + bin.path() + ":/usr/bin:/bin", tmp.path());
    return s && at_menu(s.get());
  }
  VtSession* get() { return s.get(); }
};

void quit(VtSession* s) {
  std::string why;
  EXPECT_TRUE(kt_quit(s, &why)) << why << "\n" << vt_dump(s);
}

bool esc_until(VtSession* s, const std::string& screen) {
  if (kt_esc_then(s, [&](VtSession* v) { return screen_of(v) == screen; })) return true;
  ADD_FAILURE() << "the screen did not come back as it was:\n" << screen;
  return false;
}

// F2, E from the viewer; waits until the window shows the text with `line` added behind its
// last line end.
bool edit_with_editor(VtSession* s, const HelpFrame& f, std::vector<std::string> lines, const std::string& line) {
  vt_send_fkey(s, 2);
  // The menu starts on "Edit text    ", shown in capitals under the highlight.
  if (!vt_wait_for_text(s, "EDIT TEXT    ")) return false;
  vt_send_char(s, U'E');
  lines.insert(lines.end() - 1, line);  // before the empty part behind the last line end
  return wait_help(s, f, lines);
}

std::vector<std::string> lines_of(int key) { return text_lines(help_files_of(built_base()).key(key).text); }
HelpFrame built_frame(int key) { return frame_of(help_files_of(built_base()).key(key)); }

std::vector<std::string> directory_entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// In Add with the cursor in form field `field` (0 Telephone .. 3 Company) of an empty form,
// the fields before it accepted with Return: the prompt line, every field's area (blank
// behind an accepted field, the '_' fill from there on), the cursor's place and its shape
// have all arrived. The cursor alone is no sign: it passes through a field while the screen
// is being written.
bool wait_in_field(VtSession* s, int field) {
  static const KtField fields[] = {KtField::Telephone, KtField::FirstName, KtField::LastName, KtField::Company};
  return kt_wait_prompt_word(s, "ADD") && kt_wait_cursor_in(s, fields[field]) &&
         vt_wait_until(s, [&](VtSession* v) {
           for (int i = 0; i < 4; ++i) {
             const KtFieldArea a = kt_field_area(fields[i]);
             if (vt_text_at(v, a.line - 1, a.column - 1, a.width) != std::string(size_t(a.width), i < field ? ' ' : '_'))
               return false;
           }
           const VTermPos p = vt_cursor(v);
           const KtFieldArea a = kt_field_area(fields[field]);
           return vt_modes(v).cursor_visible && p.row == a.line - 1 && p.col == a.column - 1;
         });
}

// ---- F1 and the keys that stand in for it -------------------------------------------------

struct HelpKey {
  const char* name;
  const char* bytes;  // as the terminal sends it
};

class HelpKeys : public testing::TestWithParam<HelpKey> {};

TEST_P(HelpKeys, MenuAndTelephoneFieldShowTheirOwnText) {
  KtDataDir dir("help-keys");
  ASSERT_TRUE(copy_help_files(dir.path()));
  VtSessionPtr s = kt_start(dir.path());
  ASSERT_TRUE(s && at_menu(s.get()));
  const std::string menu = screen_of(s.get());

  vt_send_bytes(s.get(), GetParam().bytes);
  const std::vector<std::string> shipped = shipped_lines(25);
  ASSERT_FALSE(shipped.empty());
  const HelpFrame f25 = built_frame(25);
  ASSERT_TRUE(wait_help(s.get(), f25, lines_of(25))) << vt_dump(s.get());
  EXPECT_EQ(text_row(s.get(), f25, 0), padded(shipped[0], f25.width - 2));
  EXPECT_FALSE(vt_modes(s.get()).cursor_visible);
  ASSERT_TRUE(esc_until(s.get(), menu)) << vt_dump(s.get());
  std::string report;
  EXPECT_TRUE(kt_wait_cells(s.get(), kt_menu_cells(0), KtPalette::Colour, &report)) << report;

  vt_send_char(s.get(), U'A');
  ASSERT_TRUE(wait_in_field(s.get(), 0));
  const std::string form = screen_of(s.get());
  vt_send_bytes(s.get(), GetParam().bytes);
  ASSERT_TRUE(wait_help(s.get(), built_frame(26), lines_of(26))) << vt_dump(s.get());
  ASSERT_TRUE(esc_until(s.get(), form)) << vt_dump(s.get());
  EXPECT_TRUE(kt_wait_cursor_in(s.get(), KtField::Telephone));
  EXPECT_TRUE(vt_modes(s.get()).cursor_visible);
  ASSERT_TRUE(kt_leave_to_menu(s.get()));
  quit(s.get());
}

INSTANTIATE_TEST_SUITE_P(E2eHelp, HelpKeys,
                         testing::Values(HelpKey{"F1", "\x1bOP"}, HelpKey{"EscThen1", "\x1b" "1"},
                                         HelpKey{"CtrlE", "\x05"}),
                         [](const testing::TestParamInfo<HelpKey>& i) { return std::string(i.param.name); });

TEST(HelpInForm, EachFieldShowsItsOwnText) {
  KtDataDir dir("help-form");
  ASSERT_TRUE(copy_help_files(dir.path()));
  VtSessionPtr s = kt_start(dir.path());
  ASSERT_TRUE(s && at_menu(s.get()));
  vt_send_char(s.get(), U'A');
  const KtField fields[] = {KtField::Telephone, KtField::FirstName, KtField::LastName, KtField::Company};
  for (int i = 0; i < 4; ++i) {
    const int key = 26 + i;
    SCOPED_TRACE("help key " + std::to_string(key));
    ASSERT_TRUE(wait_in_field(s.get(), i)) << vt_dump(s.get());
    const std::string form = screen_of(s.get());
    vt_send_fkey(s.get(), 1);
    const HelpFrame f = built_frame(key);
    ASSERT_TRUE(wait_help(s.get(), f, lines_of(key))) << vt_dump(s.get());
    const std::vector<std::string> shipped = shipped_lines(key);
    ASSERT_FALSE(shipped.empty());
    EXPECT_EQ(text_row(s.get(), f, 0), padded(shipped[0], f.width - 2));
    ASSERT_TRUE(esc_until(s.get(), form)) << vt_dump(s.get());
    ASSERT_TRUE(kt_wait_cursor_in(s.get(), fields[i]));
    if (i < 3) vt_send_key(s.get(), VTERM_KEY_ENTER);
  }
  ASSERT_TRUE(kt_leave_to_menu(s.get()));
  quit(s.get());
}

// ---- No help files yet --------------------------------------------------------------------

// From the main menu of a directory without help files: F1 shows the "not found" line. The
// menu's screen is kept for comparing after the line is gone.
void ask_missing_help(VtSession* s, std::string* menu) {
  ASSERT_TRUE(s && at_menu(s));
  *menu = screen_of(s);
  vt_send_fkey(s, 1);
  ASSERT_TRUE(vt_wait_until(s, [](VtSession* v) { return vt_row_text(v, 23) == padded(NOT_FOUND_LINE, 80); }))
      << vt_dump(s);
}

TEST(MissingHelp, F10CreatesTheEntriesAndShowsAnEmptyWindow) {
  KtDataDir dir("help-empty");
  VtSessionPtr s = kt_start(dir.path());
  std::string menu;
  ASSERT_NO_FATAL_FAILURE(ask_missing_help(s.get(), &menu));
  vt_send_fkey(s.get(), 10);
  ASSERT_TRUE(wait_help(s.get(), DEFAULT_FRAME, {})) << vt_dump(s.get());
  ASSERT_TRUE(esc_until(s.get(), menu)) << vt_dump(s.get());

  // Keys 1 to 25, each an empty text (line end, form feed) behind the default header; then
  // the shipped entries beyond key 25, which the new files lack, copied from the shipped files
  // beside the program.
  const HelpFiles shipped = help_files_of(built_base());
  ASSERT_GT(shipped.entries.size(), 25u);
  size_t shipped_bytes = 0;
  for (size_t k = 25; k < shipped.entries.size(); ++k) {
    shipped_bytes += shipped.entries[k].header.size() + shipped.entries[k].text.size();
  }
  EXPECT_EQ(vt_read_file(dir.file("kestrano.HLP")).size(), 25u * 43u + shipped_bytes);
  EXPECT_EQ(vt_read_file(dir.file("kestrano.NDX")).size(), (shipped.entries.size() + 1) * 6u);
  const HelpFiles files = help_files_of(dir.path() + "/kestrano");
  ASSERT_EQ(files.entries.size(), shipped.entries.size());
  for (size_t k = 0; k < files.entries.size(); ++k) {
    const HelpEntry& e = files.entries[k];
    EXPECT_EQ(e.header, k < 25 ? "0c01500c01104" + std::string(27, '0') : shipped.entries[k].header) << k + 1;
    EXPECT_EQ(e.text, k < 25 ? "\r\n\f" : shipped.entries[k].text) << k + 1;
  }
  std::string why;
  EXPECT_TRUE(compacted(files, &why)) << why;

  // The entry exists now: the next request shows it at once.
  vt_send_fkey(s.get(), 1);
  ASSERT_TRUE(wait_help(s.get(), DEFAULT_FRAME, {})) << vt_dump(s.get());
  EXPECT_EQ(vt_row_text(s.get(), 23).find("ERROR"), std::string::npos);
  ASSERT_TRUE(esc_until(s.get(), menu)) << vt_dump(s.get());
  quit(s.get());
}

TEST(MissingHelp, ReturnGivesUpAndCreatesNothing) {
  KtDataDir dir("help-giveup");
  VtSessionPtr s = kt_start(dir.path());
  std::string menu;
  ASSERT_NO_FATAL_FAILURE(ask_missing_help(s.get(), &menu));
  vt_send_key(s.get(), VTERM_KEY_ENTER);
  ASSERT_TRUE(wait_screen(s.get(), menu)) << vt_dump(s.get());
  EXPECT_FALSE(vt_file_exists(dir.file("kestrano.HLP")));
  EXPECT_FALSE(vt_file_exists(dir.file("kestrano.NDX")));
  quit(s.get());
}

// ---- Editing a text with the outside editor -----------------------------------------------

TEST(EditText, StandInEditorsLineIsStoredShownAgainAndCompacted) {
  KtDataDir dir("help-edit");
  ASSERT_TRUE(copy_help_files(dir.path()));
  // A qc in the shared data directory must never run in place of the one on PATH.
  const std::string marker = dir.file("qc-from-data-dir-ran");
  ASSERT_TRUE(write_script(dir.file("qc"), ": > '" + marker + "'\n"));
  const std::string added = "Added by the test editor";
  Copy c;
  ASSERT_TRUE(c.start(dir.path(), added)) << vt_dump(c.get());
  const std::string menu = screen_of(c.get());
  const HelpFiles before = help_files_of(built_base());
  const HelpFrame f = frame_of(before.key(25));
  const std::vector<std::string> lines = text_lines(before.key(25).text);

  vt_send_fkey(c.get(), 1);
  ASSERT_TRUE(wait_help(c.get(), f, lines)) << vt_dump(c.get());
  ASSERT_TRUE(edit_with_editor(c.get(), f, lines, added)) << vt_dump(c.get());

  // The editor ran once, in this copy's private directory, on prochelp.txt alone.
  const std::string log = vt_read_file(c.bin.file("qc.log"));
  EXPECT_EQ(log.rfind(c.tmp.path() + "/kestrano-edit-", 0), 0u) << log;
  EXPECT_EQ(count_of(log, "\n"), 1) << log;
  EXPECT_NE(log.find(" 1 prochelp.txt\n"), std::string::npos) << log;
  // It was given the text as shown, without the closing form feed, with this system's line
  // ends (LF) in place of the help file's CR LF.
  const std::string& shown = before.key(25).text;
  std::string handed;
  for (size_t i = 0; i + 1 < shown.size(); ++i)
    if (!(shown[i] == '\r' && shown[i + 1] == '\n')) handed += shown[i];
  EXPECT_EQ(vt_read_file(c.bin.file("qc.seen")), handed);
  EXPECT_TRUE(directory_entries(c.tmp.path()).empty()) << "the private directory is left behind";
  EXPECT_FALSE(vt_file_exists(dir.file("prochelp.txt")));
  EXPECT_FALSE(vt_file_exists(marker));

  // Leaving the viewer compacts: the replaced copy is gone.
  ASSERT_TRUE(esc_until(c.get(), menu)) << vt_dump(c.get());
  const HelpFiles after = help_files_of(dir.path() + "/kestrano");
  std::string why;
  EXPECT_TRUE(compacted(after, &why)) << why;
  ASSERT_EQ(after.entries.size(), before.entries.size());
  for (size_t k = 1; k <= after.entries.size(); ++k) {
    SCOPED_TRACE("key " + std::to_string(k));
    std::string want = before.key(int(k)).text;
    if (k == 25) want.insert(want.size() - 1, added + "\r\n");
    EXPECT_EQ(after.key(int(k)).text, want);
    EXPECT_EQ(after.key(int(k)).header, before.key(int(k)).header);
  }
  const std::string text_file = vt_read_file(dir.file("kestrano.HLP"));
  EXPECT_EQ(count_of(text_file, lines[0]), 1);
  EXPECT_EQ(count_of(text_file, added), 1);

  // The next request reads the stored text.
  vt_send_fkey(c.get(), 1);
  std::vector<std::string> edited = lines;
  edited.insert(edited.end() - 1, added);
  ASSERT_TRUE(wait_help(c.get(), f, edited)) << vt_dump(c.get());
  ASSERT_TRUE(esc_until(c.get(), menu)) << vt_dump(c.get());
  quit(c.get());
  EXPECT_FALSE(vt_file_exists(marker));
}

// Installed into a prefix whose bin is not on PATH, the program runs the qc installed beside
// it, before a qc that PATH offers, and qc runs the user's editor.
TEST(EditText, AnInstalledProgramRunsTheQcBesideItBeforeOneOnPath) {
  KtDataDir prefix("help-prefix"), dir("help-installed"), user("help-user"), tmp("help-tmp");
  std::string out;
  ASSERT_EQ(vt_run_command("cmake --install '" + std::string(KESTRANO_BINARY_DIR) + "' --prefix '" + prefix.path() +
                               "' > /dev/null",
                           &out),
            0)
      << out;
  const std::string added = "Added by the editor the user chose";
  const std::string editor = user.file("my editor");  // a value with a space, as qc allows
  ASSERT_TRUE(write_script(editor, "printf '%s\\r\\n' '" + added + "' >> \"$1\"\n"));
  const std::string decoy_marker = user.file("decoy-ran");
  ASSERT_TRUE(write_script(user.file("qc"), ": > '" + decoy_marker + "'\n"));
  VtOptions o;
  o.argv = {prefix.file("bin/kestrano")};
  o.workdir = dir.path();
  o.env = {{"TERM", "xterm-256color"}, {"LC_ALL", "C.UTF-8"}, {"LANG", "C.UTF-8"},
           {"PATH", user.path() + ":/usr/bin:/bin"}, {"TMPDIR", tmp.path()}, {"VISUAL", editor}};
  o.unset_env = {"ESCDELAY", "NO_COLOR", "TERMINFO", "TERMINFO_DIRS", "EDITOR"};
  VtSessionPtr p = vt_spawn(o);
  ASSERT_TRUE(p);
  VtSession* s = p.get();
  ASSERT_TRUE(at_menu(s)) << vt_dump(s);
  const std::string menu = screen_of(s);
  const HelpFiles shipped = help_files_of(prefix.file("share/kestrano/kestrano"));
  const HelpFrame f = frame_of(shipped.key(25));
  const std::vector<std::string> lines = text_lines(shipped.key(25).text);
  vt_send_fkey(s, 1);
  ASSERT_TRUE(wait_help(s, f, lines)) << vt_dump(s);
  ASSERT_TRUE(edit_with_editor(s, f, lines, added)) << vt_dump(s);
  EXPECT_FALSE(vt_file_exists(decoy_marker)) << "the qc on PATH ran";
  ASSERT_TRUE(esc_until(s, menu)) << vt_dump(s);
  quit(s);
  EXPECT_EQ(count_of(vt_read_file(dir.file("kestrano.HLP")), added), 1);
}

// ---- Two copies on one directory ----------------------------------------------------------

TEST(TwoCopies, EditingDifferentKeysAtOnceLosesNeither) {
  KtDataDir dir("help-two");
  ASSERT_TRUE(copy_help_files(dir.path()));
  const std::string line_a = "Added by copy A", line_b = "Added by copy B";
  Copy a, b;
  ASSERT_TRUE(a.start(dir.path(), line_a)) << vt_dump(a.get());
  ASSERT_TRUE(b.start(dir.path(), line_b)) << vt_dump(b.get());
  const std::string menu_a = screen_of(a.get());
  const HelpFiles before = help_files_of(built_base());
  const HelpFrame f25 = frame_of(before.key(25)), f26 = frame_of(before.key(26));
  const std::vector<std::string> l25 = text_lines(before.key(25).text), l26 = text_lines(before.key(26).text);

  // Both viewers open at once, then both edit.
  vt_send_fkey(a.get(), 1);
  ASSERT_TRUE(wait_help(a.get(), f25, l25)) << vt_dump(a.get());
  vt_send_char(b.get(), U'A');
  ASSERT_TRUE(wait_in_field(b.get(), 0));
  const std::string form_b = screen_of(b.get());
  vt_send_fkey(b.get(), 1);
  ASSERT_TRUE(wait_help(b.get(), f26, l26)) << vt_dump(b.get());
  ASSERT_TRUE(edit_with_editor(a.get(), f25, l25, line_a)) << vt_dump(a.get());
  ASSERT_TRUE(edit_with_editor(b.get(), f26, l26, line_b)) << vt_dump(b.get());
  ASSERT_TRUE(esc_until(a.get(), menu_a)) << vt_dump(a.get());
  ASSERT_TRUE(esc_until(b.get(), form_b)) << vt_dump(b.get());
  ASSERT_TRUE(kt_leave_to_menu(b.get()));
  quit(a.get());
  quit(b.get());

  const HelpFiles after = help_files_of(dir.path() + "/kestrano");
  std::string why;
  EXPECT_TRUE(compacted(after, &why)) << why;  // by the copy that closed last
  ASSERT_EQ(after.entries.size(), before.entries.size());
  for (size_t k = 1; k <= after.entries.size(); ++k) {
    SCOPED_TRACE("key " + std::to_string(k));
    std::string want = before.key(int(k)).text;
    if (k == 25) want.insert(want.size() - 1, line_a + "\r\n");
    if (k == 26) want.insert(want.size() - 1, line_b + "\r\n");
    EXPECT_EQ(after.key(int(k)).text, want);
  }

  // A third run shows both texts.
  VtSessionPtr s = kt_start(dir.path());
  ASSERT_TRUE(s && at_menu(s.get()));
  const std::string menu = screen_of(s.get());
  std::vector<std::string> e25 = l25, e26 = l26;
  e25.insert(e25.end() - 1, line_a);
  e26.insert(e26.end() - 1, line_b);
  vt_send_fkey(s.get(), 1);
  ASSERT_TRUE(wait_help(s.get(), f25, e25)) << vt_dump(s.get());
  ASSERT_TRUE(esc_until(s.get(), menu)) << vt_dump(s.get());
  vt_send_char(s.get(), U'A');
  ASSERT_TRUE(wait_in_field(s.get(), 0));
  vt_send_fkey(s.get(), 1);
  ASSERT_TRUE(wait_help(s.get(), f26, e26)) << vt_dump(s.get());
  ASSERT_TRUE(kt_esc_then(s.get(), [](VtSession* v) { return !viewer_prompt(v); }));
  ASSERT_TRUE(kt_wait_cursor_in(s.get(), KtField::Telephone));
  ASSERT_TRUE(kt_leave_to_menu(s.get()));
  quit(s.get());
}

// One copy edits while the other views the same entry; the viewer's copy then sees the new
// text and adds its own line to it.
TEST(TwoCopies, SameKeyEditedInTurnKeepsBothLines) {
  KtDataDir dir("help-same");
  ASSERT_TRUE(copy_help_files(dir.path()));
  const std::string line_a = "Added by copy A", line_b = "Added by copy B";
  Copy a, b;
  ASSERT_TRUE(a.start(dir.path(), line_a)) << vt_dump(a.get());
  ASSERT_TRUE(b.start(dir.path(), line_b)) << vt_dump(b.get());
  const std::string menu_a = screen_of(a.get()), menu_b = screen_of(b.get());
  const HelpFiles before = help_files_of(built_base());
  const HelpFrame f = frame_of(before.key(25));
  const std::vector<std::string> lines = text_lines(before.key(25).text);

  vt_send_fkey(a.get(), 1);
  ASSERT_TRUE(wait_help(a.get(), f, lines)) << vt_dump(a.get());
  vt_send_fkey(b.get(), 1);
  ASSERT_TRUE(wait_help(b.get(), f, lines)) << vt_dump(b.get());
  ASSERT_TRUE(edit_with_editor(a.get(), f, lines, line_a)) << vt_dump(a.get());
  ASSERT_TRUE(esc_until(a.get(), menu_a)) << vt_dump(a.get());
  // Still the text it read; leaving compacts (the other copy has closed its files).
  EXPECT_TRUE(page_shows(b.get(), f, lines)) << vt_dump(b.get());
  ASSERT_TRUE(esc_until(b.get(), menu_b)) << vt_dump(b.get());
  std::string why;
  EXPECT_TRUE(compacted(help_files_of(dir.path() + "/kestrano"), &why)) << why;

  std::vector<std::string> with_a = lines;
  with_a.insert(with_a.end() - 1, line_a);
  vt_send_fkey(b.get(), 1);
  ASSERT_TRUE(wait_help(b.get(), f, with_a)) << vt_dump(b.get());
  ASSERT_TRUE(edit_with_editor(b.get(), f, with_a, line_b)) << vt_dump(b.get());
  ASSERT_TRUE(esc_until(b.get(), menu_b)) << vt_dump(b.get());
  quit(a.get());
  quit(b.get());

  const HelpFiles after = help_files_of(dir.path() + "/kestrano");
  EXPECT_TRUE(compacted(after, &why)) << why;
  std::string want = before.key(25).text;
  want.insert(want.size() - 1, line_a + "\r\n" + line_b + "\r\n");
  EXPECT_EQ(after.key(25).text, want);
  EXPECT_EQ(after.key(26).text, before.key(26).text);
}

// ---- Moving the window and saving its layout ----------------------------------------------

class SaveSetup : public testing::TestWithParam<bool> {};

TEST_P(SaveSetup, MovedWindowComesBackWhereItWasSavedOnly) {
  const bool save = GetParam();
  KtDataDir dir("help-move");
  ASSERT_TRUE(copy_help_files(dir.path()));
  VtSessionPtr s = kt_start(dir.path());
  ASSERT_TRUE(s && at_menu(s.get()));
  const std::string menu = screen_of(s.get());
  const HelpFrame f = built_frame(25);
  ASSERT_GT(f.top, 1);
  const std::vector<std::string> lines = lines_of(25);
  HelpFrame moved = f;
  moved.top = f.top - 1;

  vt_send_fkey(s.get(), 1);
  ASSERT_TRUE(wait_help(s.get(), f, lines)) << vt_dump(s.get());
  vt_send_fkey(s.get(), 2);
  ASSERT_TRUE(vt_wait_for_text(s.get(), "Move window  ")) << vt_dump(s.get());
  vt_send_char(s.get(), U'M');
  ASSERT_TRUE(vt_wait_for_text(s.get(), "Arrows Move  Enter Accept  Esc Abort", VT_DEFAULT_TIMEOUT, 23))
      << vt_dump(s.get());
  vt_send_key(s.get(), VTERM_KEY_UP);
  ASSERT_TRUE(vt_wait_until(s.get(), [&](VtSession* v) { return frame_shown(v, moved) && page_shows(v, moved, lines); }))
      << vt_dump(s.get());
  vt_send_key(s.get(), VTERM_KEY_ENTER);
  // The options come back (now over the moved window); S saves and ends them, Esc only ends.
  ASSERT_TRUE(vt_wait_for_text(s.get(), "Save setup   ")) << vt_dump(s.get());
  if (save) {
    vt_send_char(s.get(), U'S');
  } else {
    vt_send_key(s.get(), VTERM_KEY_ESCAPE);
  }
  ASSERT_TRUE(vt_wait_until(s.get(), [&](VtSession* v) {
    return vt_screen_text(v).find("Save setup") == std::string::npos && help_shown(v, moved, lines, true);
  })) << vt_dump(s.get());
  ASSERT_TRUE(esc_until(s.get(), menu)) << vt_dump(s.get());

  const HelpFrame stored = frame_of(help_files_of(dir.path() + "/kestrano").key(25));
  EXPECT_EQ(stored.top, save ? moved.top : f.top);
  vt_send_fkey(s.get(), 1);
  ASSERT_TRUE(wait_help(s.get(), save ? moved : f, lines)) << vt_dump(s.get());
  ASSERT_TRUE(esc_until(s.get(), menu)) << vt_dump(s.get());
  quit(s.get());
}

INSTANTIATE_TEST_SUITE_P(E2eHelp, SaveSetup, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Saved" : "NotSaved"; });

}  // namespace
