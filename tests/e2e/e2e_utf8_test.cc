// Directories that store UTF-8, end to end through libvterm: names in five scripts typed into
// Add, found again by a prefix, shown in Inquire and in the record list cell by cell (two
// cells for each CJK character, columns aligned, nothing split at a field's end), a field
// full in its bytes, Change editing beside a wide character, two copies, and a terminal that
// cannot show Unicode. What the cells must hold is worked out here by a rule of its own:
// each of these names' CJK ideographs takes two columns, every other letter one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_test_util.h"
#include "kestrano_driver.h"
#include "text/text.h"

namespace {

struct Name {
  std::string telephone, first, last, company;
};
const std::vector<Name> names = {
    {"555-0101", "\xC5\x81ukasz", "\xC5\xBB\xC3\xB3\xC5\x82\xC4\x87", "Krak\xC3\xB3w"},
    {"555-0102", "", "\xE7\x8E\x8B\xE5\xB0\x8F\xE6\x98\x8E", "Beijing Normal Univ \xE5\x8C\x97\xE4\xBA\xAC"},
    {"555-0103", "Hans Christian", "\xC3\x98rsted", "K\xC3\xB8" "benhavn"},
    {"555-0104", "\xCE\x95\xCE\xBB\xCE\xAD\xCE\xBD\xCE\xB7",
     "\xCE\xA0\xCE\xB1\xCF\x80\xCE\xB1\xCE\xB4\xCE\xBF\xCF\x80\xCE\xBF\xCF\x8D\xCE\xBB\xCE\xBF\xCF\x85",
     "\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1"},
    {"555-0105", "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", "\xD0\xA1\xD0\xBC\xD0\xB8\xD1\x80\xD0\xBD\xD0\xBE\xD0\xB2",
     "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"},
};

std::vector<std::string> code_points(const std::string& utf8) {
  std::vector<std::string> out;
  for (size_t i = 0; i < utf8.size();) {
    size_t start = i;
    text_decode(utf8, &i);
    out.push_back(utf8.substr(start, i - start));
  }
  return out;
}

int columns_of(const std::string& character) {
  size_t i = 0;
  long cp = text_decode(character, &i);
  return cp >= 0x4E00 && cp <= 0x9FFF ? 2 : 1;
}

// The cells a text shows in a field of width columns: each character, "" for the right half
// of a two-column one, then fill; a two-column character that would end past the field a
// blank.
std::vector<std::string> field_cells(const std::string& utf8, int width, const std::string& fill = " ") {
  std::vector<std::string> cells;
  for (const std::string& c : code_points(utf8)) {
    int w = columns_of(c);
    if (int(cells.size()) + w > width) break;
    cells.push_back(c);
    if (w == 2) cells.push_back("");
  }
  while (int(cells.size()) < width) cells.push_back(fill);
  return cells;
}

// The cells the screen shows on line from column (1-based), count of them.
std::vector<std::string> screen_cells(VtSession* s, int line, int column, int count) {
  std::vector<std::string> cells;
  for (int c = 0; c < count; ++c) cells.push_back(vt_cell(s, line - 1, column - 1 + c).utf8);
  return cells;
}

std::string joined(const std::vector<std::string>& cells) {
  std::string out;
  for (const std::string& c : cells) out += c.empty() ? "|" : c;
  return out;
}

// What is wrong with the cells on line from column against want, each (but the right halves)
// in the attribute index (a '_' fill in index 1); empty when nothing is.
std::string cells_wrong(VtSession* s, int line, int column, const std::vector<std::string>& want,
                        int attr) {
  const int n = int(want.size());
  if (screen_cells(s, line, column, n) != want)
    return "wanted " + joined(want) + "\n  shows  " + joined(screen_cells(s, line, column, n));
  for (int c = 0; c < n; ++c) {
    VtCell cell = vt_cell(s, line - 1, column - 1 + c);
    const std::string& w = want[size_t(c)];
    if (w.empty()) {
      if (!cell.right_half) return "no right half at column " + std::to_string(column + c);
      continue;
    }
    if (columns_of(w) == 2 && cell.width != 2)
      return "column " + std::to_string(column + c) + " is not two columns wide";
    std::string why;
    if (!kt_attr_matches(cell, w == "_" ? 1 : attr, KtPalette::Colour, &why))
      return "column " + std::to_string(column + c) + ": " + why;
  }
  return "";
}

// The screen comes to show the cells (cells_wrong).
::testing::AssertionResult shows_cells(VtSession* s, int line, int column,
                                       const std::vector<std::string>& want, int attr) {
  if (vt_wait_until(s, [&](VtSession* v) { return cells_wrong(v, line, column, want, attr).empty(); }))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "line " << line << " column " << column << ": "
                                       << cells_wrong(s, line, column, want, attr) << "\n" << vt_dump(s);
}

bool init_utf8(const KtDataDir& dir) {
  std::string out;
  return vt_run_command(kt_program_path() + " -C " + dir.path() + " init --encoding utf-8", &out) == 0;
}

// A new directory made by init for UTF-8, the program started in it at the main menu.
VtSessionPtr start_in_utf8(const KtDataDir& dir) {
  EXPECT_TRUE(init_utf8(dir));
  return start_at_menu(dir.path());
}

// The program ended from its main menu, then the one record of the directory as python3-dbf
// reads it through the language byte (a failure of the test when any of it fails).
KtRecord quit_and_read_the_record(VtSession* s, const KtDataDir& dir) {
  std::string why;
  EXPECT_TRUE(kt_quit(s, &why)) << why;
  std::vector<KtRecord> stored;
  std::string error;
  EXPECT_TRUE(kt_read_dbf(dir.path(), &stored, &error, true)) << error;
  EXPECT_EQ(stored.size(), 1u);
  return stored.empty() ? KtRecord{} : stored[0];
}

// Back to the main menu from wherever a search stands: Esc until the menu's prompt is up.
bool to_menu(VtSession* s) {
  for (int i = 0; i < 4; ++i) {
    if (kt_prompt_word(s) == "SELECT") return kt_wait_main_menu(s);
    const std::string before = vt_row_text(s, 23);
    if (!kt_esc_then(s, [&](VtSession* v) { return vt_row_text(v, 23) != before; })) return false;
  }
  return kt_wait_main_menu(s);
}

const char* const BROWSE_PROMPT = "^F1^ Help  ^Enter^ Next  ^Tab^ Prev  ^Esc^ Exit > INQUIRE ";
const char* const LIST_PROMPT = "^F1^ Help  ^Arrows^ Move  ^F4^ Find  ^Enter^ Select  ^Esc^ Exit> INQUIRE ";

bool prompt_is(VtSession* s, const std::string& markup) {
  const std::vector<KtCell> cells = kt_prompt_cells(markup);
  return vt_wait_until(s, [&](VtSession* x) { return kt_cells_match(x, cells, KtPalette::Colour, nullptr); });
}

// The four fields of the form show the name.
::testing::AssertionResult form_shows(VtSession* s, const Name& n) {
  const struct {
    KtField field;
    const std::string* text;
  } fields[] = {{KtField::Telephone, &n.telephone},
                {KtField::FirstName, &n.first},
                {KtField::LastName, &n.last},
                {KtField::Company, &n.company}};
  for (const auto& f : fields) {
    KtFieldArea a = kt_field_area(f.field);
    ::testing::AssertionResult r = shows_cells(s, a.line, a.column, field_cells(*f.text, a.width), 2);
    if (!r) return r;
  }
  return ::testing::AssertionSuccess();
}

// Sends the character and waits for the bell it must ring.
bool rings(VtSession* s, const std::string& character) {
  const int before = vt_modes(s).bells;
  kt_type_text(s, character);
  return vt_wait_until(s, [&](VtSession* v) { return vt_modes(v).bells > before; });
}

TEST(Utf8Directory, NamesInFiveScriptsAreAddedFoundAgainAndShownCellByCell) {
  KtDataDir dir("utf8_names");
  VtSessionPtr p = start_in_utf8(dir);
  ASSERT_TRUE(p);
  VtSession* s = p.get();
  ASSERT_TRUE(kt_menu_command(s, 'A'));
  for (const Name& n : names)
    ASSERT_TRUE(kt_add_record(s, n.telephone, n.first, n.last, n.company)) << n.last << vt_dump(s);
  ASSERT_TRUE(kt_leave_to_menu(s)) << vt_dump(s);

  // Stored as typed, in the files' bytes, and read so by python3-dbf through the language byte.
  std::vector<KtRecord> stored;
  std::string error;
  ASSERT_TRUE(kt_read_dbf(dir.path(), &stored, &error, true)) << error;
  ASSERT_EQ(stored.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(stored[i].firstname, names[i].first);
    EXPECT_EQ(stored[i].lastname, names[i].last);
    EXPECT_EQ(stored[i].company, names[i].company);
  }
  std::string report;
  EXPECT_TRUE(kt_check_indexes(dir.path(), &report)) << report;

  // Each found again by the first two letters of its last name, and shown cell by cell.
  for (const Name& n : names) {
    SCOPED_TRACE(n.last);
    std::vector<std::string> letters = code_points(n.last);
    ASSERT_TRUE(kt_menu_command(s, 'I') && kt_select_key(s, 'L', 'P')) << vt_dump(s);
    kt_type_field(s, letters[0] + letters[1]);
    ASSERT_TRUE(prompt_is(s, BROWSE_PROMPT)) << vt_dump(s);
    EXPECT_TRUE(form_shows(s, n));
    ASSERT_TRUE(to_menu(s)) << vt_dump(s);
  }

  // The list in the last names' order (their UTF-8 bytes: Ø, Ż, Π, С, 王), the columns of
  // every line where the titles stand whatever the letters take, and 北 left out where it
  // would stand across the end of the company column.
  const std::vector<const Name*> order = {&names[2], &names[0], &names[3], &names[4], &names[1]};
  ASSERT_TRUE(kt_menu_command(s, 'I') && kt_select_key(s, 'L', 'P'));
  kt_type_field(s, "");
  ASSERT_TRUE(prompt_is(s, BROWSE_PROMPT)) << vt_dump(s);
  vt_send_fkey(s, 3);
  ASSERT_TRUE(prompt_is(s, LIST_PROMPT)) << vt_dump(s);
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]->last);
    std::vector<std::string> line;
    const std::pair<const std::string*, int> columns[] = {{&order[i]->telephone, 17},
                                                          {&order[i]->first, 15},
                                                          {&order[i]->last, 22},
                                                          {&order[i]->company, 21}};
    for (const auto& [text, width] : columns) {
      std::vector<std::string> cells = field_cells(*text, width);
      line.insert(line.end(), cells.begin(), cells.end());
      if (line.size() < 78) line.push_back(" ");
    }
    EXPECT_TRUE(shows_cells(s, 10 + int(i), 2, line, i == 0 ? 3 : 1));
  }
  EXPECT_EQ(screen_cells(s, 14, 59, 21).back(), " ") << "no half of 北 at the column's end";
  // Typing jumps to the first last name from the letters typed on; Backspace takes the
  // whole character back.
  kt_type_text(s, "\xD0\xA1");  // С
  EXPECT_TRUE(shows_cells(s, 13, 2, field_cells(names[4].telephone, 17), 3)) << "С jumps to Смирнов";
  vt_send_key(s, VTERM_KEY_BACKSPACE);
  vt_send_key(s, VTERM_KEY_ENTER);
  EXPECT_TRUE(prompt_is(s, BROWSE_PROMPT)) << vt_dump(s);
  EXPECT_TRUE(form_shows(s, names[4]));
  ASSERT_TRUE(to_menu(s)) << vt_dump(s);
  std::string why;
  EXPECT_TRUE(kt_quit(s, &why)) << why;
}

TEST(Utf8Directory, AFieldFullInItsBytesRefusesOneMoreCharacter) {
  KtDataDir dir("utf8_full");
  VtSessionPtr p = start_in_utf8(dir);
  ASSERT_TRUE(p);
  VtSession* s = p.get();
  ASSERT_TRUE(kt_menu_command(s, 'A'));
  ASSERT_TRUE(kt_wait_cursor_in(s, KtField::Telephone));
  kt_type_field(s, "555-0199");
  ASSERT_TRUE(kt_wait_cursor_in(s, KtField::FirstName));
  // Ten Ł fill the twenty bytes of First Name in ten of its columns, ten 王 the thirty of
  // Company in twenty: one more character is refused, whatever its size.
  const struct {
    KtField field;
    std::string character, refused;
    int bytes;
  } fills[] = {{KtField::FirstName, "\xC5\x81", "x", 20}, {KtField::Company, "\xE7\x8E\x8B", "a", 30}};
  std::string typed[2];
  for (int k = 0; k < 2; ++k) {
    const auto& f = fills[k];
    SCOPED_TRACE(f.character);
    ASSERT_TRUE(kt_wait_cursor_in(s, f.field));
    for (int i = 0; i < 10; ++i) typed[k] += f.character;
    kt_type_text(s, typed[k]);
    const KtFieldArea a = kt_field_area(f.field);
    ASSERT_TRUE(shows_cells(s, a.line, a.column, field_cells(typed[k], f.bytes, "_"), 2));
    EXPECT_TRUE(rings(s, f.refused)) << vt_dump(s);
    EXPECT_TRUE(rings(s, f.character));
    EXPECT_TRUE(shows_cells(s, a.line, a.column, field_cells(typed[k], f.bytes, "_"), 2));
    if (k == 0) {
      vt_send_key(s, VTERM_KEY_ENTER);
      ASSERT_TRUE(kt_wait_cursor_in(s, KtField::LastName));
      kt_type_field(s, "Full");
    }
  }
  const std::string& ten = typed[0];
  const std::string& wang = typed[1];
  // An emoji is refused whatever room there is: terminals disagree on its width.
  vt_send_key(s, VTERM_KEY_DOWN);
  EXPECT_TRUE(rings(s, "\xF0\x9F\x98\x80"));
  kt_type_text(s, wang);
  vt_send_key(s, VTERM_KEY_ENTER);
  ASSERT_TRUE(vt_wait_until(s, [](VtSession* v) { return kt_field_text(v, KtField::Company).empty(); }));
  ASSERT_TRUE(kt_leave_to_menu(s));
  const KtRecord stored = quit_and_read_the_record(s, dir);
  EXPECT_EQ(stored.firstname, ten);
  EXPECT_EQ(stored.company, wang);
}

TEST(Utf8Directory, ChangeEditsBesideAWideCharacterAWholeCharacterAtATime) {
  KtDataDir dir("utf8_change");
  VtSessionPtr p = start_in_utf8(dir);
  ASSERT_TRUE(p);
  VtSession* s = p.get();
  ASSERT_TRUE(kt_menu_command(s, 'A'));
  ASSERT_TRUE(kt_add_record(s, names[1].telephone, "", names[1].last, ""));
  ASSERT_TRUE(kt_leave_to_menu(s));
  ASSERT_TRUE(kt_menu_command(s, 'C') && kt_select_key(s, 'T', 'E'));
  kt_type_field(s, names[1].telephone);
  ASSERT_TRUE(kt_wait_prompt_word(s, "CHANGE")) << vt_dump(s);
  ASSERT_TRUE(kt_wait_cursor_in(s, KtField::FirstName));
  vt_send_key(s, VTERM_KEY_ENTER);
  ASSERT_TRUE(kt_wait_cursor_in(s, KtField::LastName));
  const KtFieldArea last = kt_field_area(KtField::LastName);
  auto cursor_at = [&](int offset) {
    return vt_wait_until(s, [&](VtSession* v) {
      VTermPos c = vt_cursor(v);
      return c.row == last.line - 1 && c.col == last.column - 1 + offset;
    });
  };
  struct Step {
    std::vector<VTermKey> keys;
    std::string typed;
    std::string shown;
    int cursor;  // columns from the field's start
  } steps[] = {
      {{VTERM_KEY_RIGHT}, "", "\xE7\x8E\x8B\xE5\xB0\x8F\xE6\x98\x8E", 2},    // onto 小
      {{}, "\xE5\xA4\xA7", "\xE7\x8E\x8B\xE5\xA4\xA7\xE6\x98\x8E", 4},       // 大 over 小
      {{VTERM_KEY_INS}, "\xE4\xB8\xAD", "\xE7\x8E\x8B\xE5\xA4\xA7\xE4\xB8\xAD\xE6\x98\x8E", 6},  // 中 before 明
      {{VTERM_KEY_LEFT, VTERM_KEY_LEFT}, "", "\xE7\x8E\x8B\xE5\xA4\xA7\xE4\xB8\xAD\xE6\x98\x8E", 2},
      {{VTERM_KEY_DEL}, "", "\xE7\x8E\x8B\xE4\xB8\xAD\xE6\x98\x8E", 2},     // 大 goes whole
      {{}, "x", "\xE7\x8E\x8Bx\xE4\xB8\xAD\xE6\x98\x8E", 3},
      {{VTERM_KEY_BACKSPACE}, "", "\xE7\x8E\x8B\xE4\xB8\xAD\xE6\x98\x8E", 2},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.shown + " " + std::to_string(st.cursor));
    for (VTermKey k : st.keys) vt_send_key(s, k);
    kt_type_text(s, st.typed);
    EXPECT_TRUE(shows_cells(s, last.line, last.column, field_cells(st.shown, 30, "_"), 2));
    EXPECT_TRUE(cursor_at(st.cursor)) << vt_dump(s);
  }
  vt_send_key(s, VTERM_KEY_INS);  // back to overwrite, as the program starts
  vt_send_key(s, VTERM_KEY_ENTER);
  ASSERT_TRUE(kt_wait_cursor_in(s, KtField::Company));
  ASSERT_TRUE(kt_esc_then(s, [](VtSession* v) {
    return vt_row_text(v, 23).find("Write Changes back to File ? ") != std::string::npos;
  }));
  vt_send_char(s, U'Y');
  ASSERT_TRUE(kt_wait_prompt_word(s, "SEARCH")) << vt_dump(s);
  ASSERT_TRUE(to_menu(s));
  EXPECT_EQ(quit_and_read_the_record(s, dir).lastname, "\xE7\x8E\x8B\xE4\xB8\xAD\xE6\x98\x8E");  // 王中明
  std::string report;
  EXPECT_TRUE(kt_check_indexes(dir.path(), &report)) << report;
}

TEST(Utf8Directory, OneCopyAddsAndTheOtherFindsIt) {
  KtDataDir dir("utf8_two");
  ASSERT_TRUE(init_utf8(dir));
  VtSessionPtr a = start_at_menu(dir.path());
  VtSessionPtr b = start_at_menu(dir.path());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(kt_menu_command(a.get(), 'A'));
  ASSERT_TRUE(kt_add_record(a.get(), names[3].telephone, names[3].first, names[3].last, names[3].company));
  ASSERT_TRUE(kt_menu_command(b.get(), 'I') && kt_select_key(b.get(), 'L', 'E'));
  kt_type_field(b.get(), names[3].last);
  ASSERT_TRUE(prompt_is(b.get(), BROWSE_PROMPT)) << vt_dump(b.get());
  EXPECT_TRUE(form_shows(b.get(), names[3]));
  ASSERT_TRUE(to_menu(b.get()));
  ASSERT_TRUE(kt_leave_to_menu(a.get()));
  std::string why;
  EXPECT_TRUE(kt_quit(a.get(), &why)) << why;
  EXPECT_TRUE(kt_quit(b.get(), &why)) << why;
}

// In the C locale the terminal shows ASCII only: a UTF-8 directory says so once after the
// start-up screen, and its names show '?' for every letter outside ASCII, never raw bytes.
TEST(Utf8Directory, ATerminalThatCannotShowUnicodeSaysSoAndShowsQuestionMarks) {
  KtDataDir dir("utf8_ascii");
  ASSERT_TRUE(init_utf8(dir));
  const std::string csv = dir.file("in.csv");
  ASSERT_TRUE(vt_write_file(csv, "First Name,Last Name,Telephone,Company\n\xC5\x81ukasz,Smith,555-0101,"
                                 "\xE7\x8E\x8B\n"));
  std::string out;
  ASSERT_EQ(vt_run_command(kt_program_path() + " -C " + dir.path() + " import " + csv, &out), 0) << out;
  for (int run = 0; run < 2; ++run) {
    VtOptions o;
    o.argv = {kt_program_path()};
    o.workdir = dir.path();
    o.env = {{"TERM", "xterm-256color"}, {"LC_ALL", "C"}, {"LANG", "C"}};
    o.unset_env = {"ESCDELAY", "NO_COLOR", "TERMINFO", "TERMINFO_DIRS"};
    VtSessionPtr p = vt_spawn(o);
    ASSERT_TRUE(p);
    VtSession* s = p.get();
    ASSERT_TRUE(vt_wait_for_text(s, "This directory holds UTF-8 names; this terminal shows ? for",
                                 VT_DEFAULT_TIMEOUT, 22))
        << vt_dump(s);
    EXPECT_TRUE(vt_wait_for_text(s, "letters it cannot display", VT_DEFAULT_TIMEOUT, 23));
    EXPECT_TRUE(vt_wait_for_text(s, "CR to Continue", VT_DEFAULT_TIMEOUT, 23));
    vt_send_key(s, VTERM_KEY_ENTER);
    ASSERT_TRUE(kt_wait_main_menu(s)) << vt_dump(s);
    ASSERT_TRUE(kt_menu_command(s, 'I') && kt_select_key(s, 'T', 'E'));
    kt_type_field(s, "555-0101");
    ASSERT_TRUE(prompt_is(s, BROWSE_PROMPT)) << vt_dump(s);
    KtFieldArea first = kt_field_area(KtField::FirstName), company = kt_field_area(KtField::Company);
    EXPECT_TRUE(shows_cells(s, first.line, first.column, field_cells("?ukasz", 20), 2));
    EXPECT_TRUE(shows_cells(s, company.line, company.column, field_cells("? ", 30), 2))
        << "a two-column character is a '?' and a blank";
    EXPECT_EQ(vt_output(s).find("\xC5\x81"), std::string::npos) << "no raw byte of a name";
    ASSERT_TRUE(to_menu(s));
    std::string why;
    EXPECT_TRUE(kt_quit(s, &why)) << why;
  }
}

}  // namespace
