#pragma once
// Driving the real kestrano program through the harness: start it in a data directory, wait
// for its screens, walk its menus and dialogs, read the entry form back, and check the files
// it wrote with the independent dBASE readers (DBD-XBase and python3-dbf through
// tests/tools/) and the storage library's own checker.
//
// Positions: the program's screen line r, column c (1-based) is vterm row r - 1, column c - 1.
// Every wait is bounded (VT_DEFAULT_TIMEOUT unless given) and synchronises on screen content.
#include <string>
#include <vector>

#include "vt_harness.h"

// A fresh temporary data directory, removed when the object goes.
class KtDataDir {
 public:
  explicit KtDataDir(const std::string& tag) : path_(vt_make_temp_dir(tag)) {}
  ~KtDataDir() { vt_remove_tree(path_); }
  KtDataDir(const KtDataDir&) = delete;
  KtDataDir& operator=(const KtDataDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// How the program's attribute tables show: Colour on a terminal of 256 colours (the PC's
// palette by xterm indexes), Direct on one of direct colour (the PC's RGB values), Ansi16 and
// Ansi8 with ANSI colours (eight colours: bold for intensity), Mono by the monochrome table.
enum class KtPalette { Colour, Mono, Direct, Ansi16, Ansi8 };

struct KtTerminal {
  std::string term = "xterm-256color";
  bool no_color = false;
  int rows = 24;
  int cols = 80;
};

std::string kt_program_path();
// The project's fixture folder, tests/fixtures.
std::string kt_fixture_dir();

// Starts kestrano in dir (its working directory) in a UTF-8 locale, with the variables of env
// set on top (KESTRANO_REGION, say).
VtSessionPtr kt_start(const std::string& dir, const KtTerminal& terminal = {},
                      const std::vector<std::pair<std::string, std::string>>& env = {});

// One expected cell: 1-based screen line and column as the program counts them, the glyph and
// the attribute index of the program's attribute tables (0 to 15).
struct KtCell {
  int line;
  int column;
  char32_t ch;
  int attr;
};

// The start-up screen (title box, form frame, labels, field fills, line 13 sentence).
std::vector<KtCell> kt_startup_cells();
// The main menu bar with item `highlighted` (0 Add .. 4 eXit) under the highlight.
std::vector<KtCell> kt_menu_cells(int highlighted);
// A prompt line drawn from its markup ('^' toggles the key highlight, '>' starts the right
// part), all 80 columns of line 24.
std::vector<KtCell> kt_prompt_cells(const std::string& markup);
// A yes/no question (plain ASCII) on line 24: the whole line in attribute index 2, the
// question from column 3 and the answer ("YES" or "NO", blank-filled to 3 columns) right after
// its last character.
std::vector<KtCell> kt_question_cells(const std::string& question, const std::string& answer);

// Whether a cell shows the attribute index in the palette; why not into *why.
bool kt_attr_matches(const VtCell& cell, int attr, KtPalette palette, std::string* why);
// Compares every expected cell; the first mismatches (at most 20) are described in *report.
bool kt_cells_match(VtSession* s, const std::vector<KtCell>& cells, KtPalette palette,
                    std::string* report);
// Waits until the glyphs all match (the screen can arrive in pieces), then compares glyphs
// and attributes.
bool kt_wait_cells(VtSession* s, const std::vector<KtCell>& cells, KtPalette palette,
                   std::string* report, VtMillis timeout = VT_DEFAULT_TIMEOUT);

// The right part of the prompt line (" SELECT ", " ADD " ...), trimmed to its word.
std::string kt_prompt_word(VtSession* s);
bool kt_wait_prompt_word(VtSession* s, const std::string& word, VtMillis timeout = VT_DEFAULT_TIMEOUT);
// The main menu is up: the SELECT prompt and the menu bar on line 1.
bool kt_wait_main_menu(VtSession* s, VtMillis timeout = VT_DEFAULT_TIMEOUT);

// The message box on line 24: its text (trimmed) when "CR to Continue " stands at 66-80,
// else empty.
std::string kt_message(VtSession* s);
bool kt_wait_message(VtSession* s, const std::string& text, VtMillis timeout = VT_DEFAULT_TIMEOUT);
// Sends Return and waits until the box has gone.
bool kt_dismiss_message(VtSession* s);

enum class KtField { Telephone, FirstName, LastName, Company };
struct KtFieldArea {
  int line, column, width;
};
KtFieldArea kt_field_area(KtField f);
// The field's text on screen without the '_' fill and trailing blanks.
std::string kt_field_text(VtSession* s, KtField f);
bool kt_wait_field_text(VtSession* s, KtField f, const std::string& text,
                        VtMillis timeout = VT_DEFAULT_TIMEOUT);
// The cursor stands inside the field's area (shown or not: see the screen test of its shape).
bool kt_wait_cursor_in(VtSession* s, KtField f, VtMillis timeout = VT_DEFAULT_TIMEOUT);

// Menu letter on the main menu (A, C, D, I, X).
bool kt_menu_command(VtSession* s, char letter);
// The key selection dialog: key letter T/F/L/C, match letter P/E. Waits for each window and
// for the cursor to reach the chosen key's field.
bool kt_select_key(VtSession* s, char key, char match);
// Sends Esc and waits for the predicate: a lone Esc must be seen by the program before the
// next key, or the two read as Alt+key.
template <typename Pred>
bool kt_esc_then(VtSession* s, Pred predicate, VtMillis timeout = VT_DEFAULT_TIMEOUT) {
  vt_send_key(s, VTERM_KEY_ESCAPE);
  return vt_wait_until(s, predicate, timeout);
}
// Types UTF-8 text, a key per character (as a terminal sends what is typed).
void kt_type_text(VtSession* s, const std::string& text);
// Clears the field under the cursor (Down), types text (UTF-8) and presses Return.
void kt_type_field(VtSession* s, const std::string& text);
// In Add with the cursor on Telephone: enters the four fields and waits for the blank form.
bool kt_add_record(VtSession* s, const std::string& telephone, const std::string& first,
                   const std::string& last, const std::string& company);
// From Add's Telephone field: Esc back to the main menu.
bool kt_leave_to_menu(VtSession* s);
// From the main menu: Esc, wait for the end; true when the program ended with status 0.
bool kt_quit(VtSession* s, std::string* why = nullptr);

struct KtRecord {
  bool deleted = false;
  std::string firstname, lastname, telephone, company;  // trailing blanks removed
};
// Reads KESTRANS.DBF with python3-dbf (tests/tools/dbf_read.py): its text as code page 437, or
// with by_language_byte in the code page python3-dbf takes from the file's language driver
// (0xF0 UTF-8). False and *error when it cannot.
bool kt_read_dbf(const std::string& dir, std::vector<KtRecord>* records, std::string* error,
                 bool by_language_byte = false);
// Reads KESTRANS.DBF with python3-dbf and runs DBD-XBase (with its cross-checks against the
// data file) and ndxcheck_tool over the four indexes; true when every run passes and every
// index holds as many entries as python3-dbf reads records. The number index, when there is
// one, is walked too and must hold, entry for entry in its order, the keys that
// python3-phonenumbers computes (tests/tools/number_keys.py). What failed goes to *report.
bool kt_check_indexes(const std::string& dir, std::string* report);
// Copies the five files of the fixture set tests/fixtures/dbase/<set> into dir.
bool kt_copy_fixture(const std::string& set, const std::string& dir);
