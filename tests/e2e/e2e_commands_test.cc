// The search commands' screens and the shared fixtures end to end: every command's prompt line
// and both yes/no questions cell by cell with their colours, Tab in the search fields of Change
// and Delete, and the fixtures with code page 437 names, a bulk-built four-level tree and a
// corrupt tree browsed through the real program, which must neither crash, hang nor write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "kestrano_driver.h"

namespace {

const char* const ADD_PROMPT = "^F1^ Help  ^Tab^ Back  ^Enter^ Accept  ^Esc^ Exit> ADD ";
const char* const SEARCH_PROMPT = "^F1^ Help  ^Enter^ Select  ^Esc^ Exit> SEARCH ";
const char* const CHANGE_PROMPT = "^F1^ Help  ^Enter^ Next  ^Tab^ Prev  ^Esc^ Write> CHANGE ";
const char* const DELETE_PROMPT = "^F1^ Help  ^Enter^ Select  ^Esc^ Exit> DELETE ";
const char* const INQUIRE_PROMPT = "^F1^ Help  ^Enter^ Select  ^Esc^ Exit> INQUIRE ";
const char* const BROWSE_PROMPT = "^F1^ Help  ^Enter^ Next  ^Tab^ Prev  ^Esc^ Exit > INQUIRE ";
const char* const WRITE_QUESTION = "Write Changes back to File ? ";
const char* const DELETE_QUESTION = "Really Delete This Record ? ";

const char* const DATA_FILES[] = {"KESTRANS.DBF", "KESTRAN1.NDX", "KESTRAN2.NDX", "KESTRAN3.NDX", "KESTRAN4.NDX"};

// ---- Helpers --------------------------------------------------------------------------------

// The shared originals are read-only and so would be their copies' modes; the program opens
// its files for writing, so the copies must be writable for the user.
bool copy_fixture(const std::string& set, const std::string& dir) {
  if (!kt_copy_fixture(set, dir)) return false;
  for (const char* name : DATA_FILES) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || chmod(path.c_str(), st.st_mode | S_IWUSR) != 0) return false;
  }
  return true;
}

// The five files' bytes, to show that a run changed nothing.
std::vector<std::string> file_bytes(const std::string& dir) {
  std::vector<std::string> bytes;
  for (const char* name : DATA_FILES) bytes.push_back(vt_read_file(dir + "/" + name));
  return bytes;
}

void expect_files_unchanged(const std::string& dir, const std::vector<std::string>& before) {
  const std::vector<std::string> after = file_bytes(dir);
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_TRUE(after[i] == before[i]) << DATA_FILES[i] << " changed (" << before[i].size() << " bytes before, "
                                       << after[i].size() << " after)";
  }
}

std::vector<KtRecord> records_of(const std::string& dir) {
  std::vector<KtRecord> records;
  std::string error;
  EXPECT_TRUE(kt_read_dbf(dir, &records, &error)) << error;
  return records;
}

VtSessionPtr start_at_menu(const std::string& dir) {
  VtSessionPtr s = kt_start(dir);
  EXPECT_TRUE(s);
  if (s && !kt_wait_main_menu(s.get())) {
    ADD_FAILURE() << "no main menu\n" << vt_dump(s.get());
    s.reset();
  }
  return s;
}

void quit(VtSession* s) {
  std::string why;
  EXPECT_TRUE(kt_quit(s, &why)) << why << "\n" << vt_dump(s);
  EXPECT_TRUE(vt_terminal_restored(s, true, &why)) << why << "\n" << vt_dump(s);
}

// From the main menu: a search command (C, D, I) by key letter and match letter, up to the
// cursor in the key's search field.
bool start_search(VtSession* s, char command, char key, char match) {
  return kt_menu_command(s, command) && kt_select_key(s, key, match);
}

KtField field_of_key(char key) {
  switch (key) {
    case 'F': return KtField::FirstName;
    case 'L': return KtField::LastName;
    case 'C': return KtField::Company;
    default: return KtField::Telephone;
  }
}

// The record on the form as the screen shows it.
KtRecord shown_record(VtSession* s) {
  KtRecord r;
  r.telephone = kt_field_text(s, KtField::Telephone);
  r.firstname = kt_field_text(s, KtField::FirstName);
  r.lastname = kt_field_text(s, KtField::LastName);
  r.company = kt_field_text(s, KtField::Company);
  return r;
}

bool same_fields(const KtRecord& a, const KtRecord& b) {
  return a.telephone == b.telephone && a.firstname == b.firstname && a.lastname == b.lastname &&
         a.company == b.company;
}

std::string describe(const KtRecord& r) {
  return "[" + r.telephone + " | " + r.firstname + " | " + r.lastname + " | " + r.company + "]";
}

// The form shows the record (all four fields) and no message box is up.
bool shows(VtSession* s, const KtRecord& r) {
  return vt_wait_until(s, [&](VtSession* v) { return kt_message(v).empty() && same_fields(shown_record(v), r); });
}

// The field's whole area holds the '_' fill of a cleared form.
bool cleared(VtSession* s, KtField f) {
  const KtFieldArea a = kt_field_area(f);
  return vt_text_at(s, a.line - 1, a.column - 1, a.width) == std::string(static_cast<size_t>(a.width), '_');
}

// The record found is on the form; Change needs Esc out of its editing to ask its question.
bool to_question(VtSession* s, char command, const std::string& question) {
  if (command == 'C') {
    if (!kt_wait_cursor_in(s, KtField::FirstName)) return false;
    vt_send_key(s, VTERM_KEY_ESCAPE);
  }
  return vt_wait_for_text(s, question, VT_DEFAULT_TIMEOUT, 23);
}

// No to the question, then the cursor is back in the search field.
bool answer_no(VtSession* s, KtField search_field) {
  vt_send_char(s, U'N');
  return kt_wait_cursor_in(s, search_field);
}

// ---- Prompt lines ---------------------------------------------------------------------------

bool reach_add(VtSession* s) { return kt_menu_command(s, 'A') && kt_wait_cursor_in(s, KtField::Telephone); }
bool reach_change_search(VtSession* s) { return start_search(s, 'C', 'L', 'P'); }
bool reach_delete(VtSession* s) { return start_search(s, 'D', 'L', 'P'); }
bool reach_inquire(VtSession* s) { return start_search(s, 'I', 'L', 'P'); }

// An exact search for the first of the two Schmidt records of the small set.
bool found_schmidt(VtSession* s, char command) {
  if (!start_search(s, command, 'L', 'E')) return false;
  kt_type_field(s, "Schmidt");
  return vt_wait_until(s, [](VtSession* v) {
    return kt_message(v).empty() && kt_field_text(v, KtField::LastName) == "Schmidt" &&
           kt_field_text(v, KtField::FirstName) == "Anna";
  });
}
bool reach_change_edit(VtSession* s) { return found_schmidt(s, 'C') && kt_wait_cursor_in(s, KtField::FirstName); }
bool reach_browse(VtSession* s) { return found_schmidt(s, 'I'); }

bool leave_by_esc(VtSession* s) { return kt_leave_to_menu(s); }
bool leave_change_edit(VtSession* s) {
  return to_question(s, 'C', WRITE_QUESTION) && answer_no(s, KtField::LastName) && kt_leave_to_menu(s);
}

struct PromptCase {
  const char* name;
  bool (*reach)(VtSession*);  // from the main menu to where the prompt line is drawn
  const char* markup;
  bool (*leave)(VtSession*);  // from there back to the main menu
};

class PromptLine : public testing::TestWithParam<PromptCase> {};

TEST_P(PromptLine, ShowsKeyNamesHighlightedAndTheWordAtTheRight) {
  const PromptCase& c = GetParam();
  KtDataDir dir("prompt");
  ASSERT_TRUE(copy_fixture("small", dir.path()));
  VtSessionPtr s = start_at_menu(dir.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(c.reach(s.get())) << vt_dump(s.get());
  std::string report;
  EXPECT_TRUE(kt_wait_cells(s.get(), kt_prompt_cells(c.markup), KtPalette::Colour, &report))
      << report << vt_dump(s.get());
  ASSERT_TRUE(c.leave(s.get())) << vt_dump(s.get());
  quit(s.get());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, PromptLine,
    testing::Values(PromptCase{"Add", reach_add, ADD_PROMPT, leave_by_esc},
                    PromptCase{"ChangeSearch", reach_change_search, SEARCH_PROMPT, leave_by_esc},
                    PromptCase{"ChangeRecordFound", reach_change_edit, CHANGE_PROMPT, leave_change_edit},
                    PromptCase{"Delete", reach_delete, DELETE_PROMPT, leave_by_esc},
                    PromptCase{"InquireSearch", reach_inquire, INQUIRE_PROMPT, leave_by_esc},
                    PromptCase{"InquireRecordShown", reach_browse, BROWSE_PROMPT, leave_by_esc}),
    [](const testing::TestParamInfo<PromptCase>& info) { return std::string(info.param.name); });

// ---- Yes/no questions -----------------------------------------------------------------------

struct QuestionCase {
  const char* name;
  char command;
  const char* question;
  const char* prompt_after;  // line 24 once the question is answered
};

class Question : public testing::TestWithParam<QuestionCase> {};

TEST_P(Question, StandsOnLine24FromColumn3WithYesRightAfterAndNoChangesNothing) {
  const QuestionCase& c = GetParam();
  KtDataDir dir("question");
  ASSERT_TRUE(copy_fixture("small", dir.path()));
  const std::vector<std::string> before = file_bytes(dir.path());
  VtSessionPtr s = start_at_menu(dir.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(found_schmidt(s.get(), c.command)) << vt_dump(s.get());
  ASSERT_TRUE(to_question(s.get(), c.command, c.question)) << vt_dump(s.get());

  const std::string question = c.question;
  std::string report;
  EXPECT_TRUE(kt_wait_cells(s.get(), kt_question_cells(question, "YES"), KtPalette::Colour, &report))
      << report << vt_dump(s.get());
  // The answer field takes the cursor: right after the question's trailing blank.
  const VTermPos p = vt_cursor(s.get());
  EXPECT_EQ(p.row, 23);
  EXPECT_EQ(p.col, 2 + static_cast<int>(question.size()));
  // Space turns the answer over without ending the question; NO is blank-filled to 3 columns.
  vt_send_char(s.get(), U' ');
  EXPECT_TRUE(kt_wait_cells(s.get(), kt_question_cells(question, "NO"), KtPalette::Colour, &report))
      << report << vt_dump(s.get());

  ASSERT_TRUE(answer_no(s.get(), KtField::LastName)) << vt_dump(s.get());
  EXPECT_TRUE(kt_wait_cells(s.get(), kt_prompt_cells(c.prompt_after), KtPalette::Colour, &report))
      << report << vt_dump(s.get());
  ASSERT_TRUE(kt_leave_to_menu(s.get())) << vt_dump(s.get());
  quit(s.get());
  expect_files_unchanged(dir.path(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, Question,
    // Change draws its SEARCH prompt anew for the next search; Delete's prompt comes back
    // from beneath the closed question.
    testing::Values(QuestionCase{"ChangeWrite", 'C', WRITE_QUESTION, SEARCH_PROMPT},
                    QuestionCase{"DeleteReally", 'D', DELETE_QUESTION, DELETE_PROMPT}),
    [](const testing::TestParamInfo<QuestionCase>& info) { return std::string(info.param.name); });

// ---- Tab in the search field of Change and Delete -------------------------------------------

struct TabCase {
  const char* name;
  char command;
  const char* question;
};

class TabInSearchField : public testing::TestWithParam<TabCase> {};

// The small set by last name: Adler (deleted), Meyer, Schmidt (records 1 and 3), Zimmermann,
// von Berg. Each Tab steps back from the entry the index stands on, over equal keys in
// reverse record order and past the deleted entry to the top.
TEST_P(TabInSearchField, ShowsTheEntryBeforeOrTopOfFile) {
  const TabCase& c = GetParam();
  KtDataDir dir("tab");
  ASSERT_TRUE(copy_fixture("small", dir.path()));
  const std::vector<std::string> before = file_bytes(dir.path());
  const std::vector<KtRecord> r = records_of(dir.path());
  ASSERT_EQ(r.size(), 6u);
  ASSERT_TRUE(r[4].deleted && r[4].lastname == "Adler");
  ASSERT_EQ(r[3].lastname, "Zimmermann");

  VtSessionPtr s = start_at_menu(dir.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(start_search(s.get(), c.command, 'L', 'P')) << vt_dump(s.get());
  // Nothing found yet: the index stands before its first entry.
  vt_send_key(s.get(), VTERM_KEY_TAB);
  EXPECT_TRUE(kt_wait_message(s.get(), "Top of File")) << vt_dump(s.get());
  ASSERT_TRUE(kt_dismiss_message(s.get()) && kt_wait_cursor_in(s.get(), KtField::LastName)) << vt_dump(s.get());

  kt_type_field(s.get(), "Zimmermann");
  ASSERT_TRUE(shows(s.get(), r[3])) << vt_dump(s.get());
  ASSERT_TRUE(to_question(s.get(), c.command, c.question)) << vt_dump(s.get());
  ASSERT_TRUE(answer_no(s.get(), KtField::LastName)) << vt_dump(s.get());
  for (size_t want : {2u, 0u, 1u}) {
    SCOPED_TRACE("Tab to " + describe(r[want]));
    vt_send_key(s.get(), VTERM_KEY_TAB);
    ASSERT_TRUE(shows(s.get(), r[want])) << vt_dump(s.get());
    ASSERT_TRUE(to_question(s.get(), c.command, c.question)) << vt_dump(s.get());
    ASSERT_TRUE(answer_no(s.get(), KtField::LastName)) << vt_dump(s.get());
  }
  vt_send_key(s.get(), VTERM_KEY_TAB);
  EXPECT_TRUE(kt_wait_message(s.get(), "Top of File")) << vt_dump(s.get());
  ASSERT_TRUE(kt_dismiss_message(s.get()) && kt_wait_cursor_in(s.get(), KtField::LastName)) << vt_dump(s.get());
  ASSERT_TRUE(kt_leave_to_menu(s.get())) << vt_dump(s.get());
  quit(s.get());
  expect_files_unchanged(dir.path(), before);
}

INSTANTIATE_TEST_SUITE_P(Commands, TabInSearchField,
                         testing::Values(TabCase{"Change", 'C', WRITE_QUESTION},
                                         TabCase{"Delete", 'D', DELETE_QUESTION}),
                         [](const testing::TestParamInfo<TabCase>& info) { return std::string(info.param.name); });

// ---- Code page 437 names --------------------------------------------------------------------

TEST(Fixtures, Cp437NamesShowAsTheirGlyphsInByteOrder) {
  KtDataDir dir("cp437");
  ASSERT_TRUE(copy_fixture("cp437", dir.path()));
  const std::vector<KtRecord> r = records_of(dir.path());
  ASSERT_EQ(r.size(), 4u);
  // Byte order of the last names: "Mueller", "Muller", then "M\x81ller" (0x81 is above every
  // ASCII letter), "Zander". The telephone numbers are unique.
  const std::vector<std::string> order = {"0711 654321", "0711 222222", "0711 123456", "0711 111111"};

  VtSessionPtr s = start_at_menu(dir.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(start_search(s.get(), 'I', 'L', 'P')) << vt_dump(s.get());
  vt_send_key(s.get(), VTERM_KEY_ENTER);
  for (const std::string& phone : order) {
    const KtRecord* want = nullptr;
    for (const KtRecord& x : r) {
      if (x.telephone == phone) want = &x;
    }
    ASSERT_TRUE(want) << phone;
    SCOPED_TRACE(describe(*want));
    ASSERT_TRUE(shows(s.get(), *want)) << vt_dump(s.get());
    vt_send_key(s.get(), VTERM_KEY_ENTER);
  }
  EXPECT_TRUE(kt_wait_message(s.get(), "End of File")) << vt_dump(s.get());
  ASSERT_TRUE(kt_dismiss_message(s.get()) && kt_wait_cursor_in(s.get(), KtField::LastName));
  ASSERT_TRUE(kt_leave_to_menu(s.get()));
  quit(s.get());
}

TEST(Fixtures, Cp437LettersAreSingleCellGlyphs) {
  KtDataDir dir("cp437cell");
  ASSERT_TRUE(copy_fixture("cp437", dir.path()));
  VtSessionPtr s = start_at_menu(dir.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(start_search(s.get(), 'I', 'T', 'E')) << vt_dump(s.get());
  kt_type_field(s.get(), "0711 123456");
  ASSERT_TRUE(kt_wait_field_text(s.get(), KtField::LastName, "Müller")) << vt_dump(s.get());
  // Each code page 437 byte takes one cell, so what follows stays in its column.
  std::vector<KtCell> cells;
  const std::u32string first = U"Jürgen", last = U"Müller", company = U"Bäckerei Schön";
  for (size_t k = 0; k < first.size(); ++k) cells.push_back({5, 15 + static_cast<int>(k), first[k], 2});
  for (size_t k = 0; k < last.size(); ++k) cells.push_back({5, 48 + static_cast<int>(k), last[k], 2});
  for (size_t k = 0; k < company.size(); ++k) cells.push_back({7, 48 + static_cast<int>(k), company[k], 2});
  cells.push_back({7, 48 + static_cast<int>(company.size()), U' ', 2});
  cells.push_back({5, 78, U'│', 1});
  std::string report;
  EXPECT_TRUE(kt_wait_cells(s.get(), cells, KtPalette::Colour, &report)) << report << vt_dump(s.get());
  ASSERT_TRUE(kt_leave_to_menu(s.get()));
  quit(s.get());
}

// ---- The bulk-built tree of 20000 records -----------------------------------------------------

struct BulkCase {
  const char* name;
  char key, match;
  const char* value;
  const char* landing;  // the key the search lands on
  size_t shown;         // records checked from the search on, Enter after each
};

// The key field of a record and its width in the index.
std::string key_of(const KtRecord& r, char key, size_t* width) {
  switch (key) {
    case 'F': *width = 20; return r.firstname;
    case 'L': *width = 30; return r.lastname;
    case 'C': *width = 30; return r.company;
    default: *width = 17; return r.telephone;
  }
}

bool ascii(const std::string& s) {
  for (char ch : s) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

// What the search and the Enters after it must show, worked out from the records alone: the
// key an exact search asks for, or the first key not below a partial value (blank-padded keys
// in byte order); then the records with that key in record order, deleted ones passed over.
std::vector<KtRecord> expected_walk(const std::vector<KtRecord>& records, const BulkCase& c, std::string* landing) {
  size_t width = 0;
  std::string value = c.value;
  if (c.match == 'E') {
    *landing = value;
  } else {
    key_of(records[0], c.key, &width);
    value.resize(width, ' ');
    bool found = false;
    for (const KtRecord& x : records) {
      if (x.deleted) continue;
      std::string k = key_of(x, c.key, &width);
      k.resize(width, ' ');
      if (k >= value && (!found || k < *landing)) {
        *landing = k;
        found = true;
      }
    }
    const size_t end = landing->find_last_not_of(' ');
    *landing = end == std::string::npos ? std::string() : landing->substr(0, end + 1);
  }
  std::vector<KtRecord> walk;
  for (const KtRecord& x : records) {
    if (!x.deleted && key_of(x, c.key, &width) == *landing && walk.size() < c.shown) walk.push_back(x);
  }
  return walk;
}

class Bulk20k : public testing::TestWithParam<BulkCase> {};

TEST_P(Bulk20k, SearchLandsOnTheFirstEqualKeyAndStepsInRecordOrder) {
  const BulkCase& c = GetParam();
  KtDataDir dir("bulk");
  ASSERT_TRUE(copy_fixture("bulk20k", dir.path()));
  const std::vector<std::string> before = file_bytes(dir.path());
  const std::vector<KtRecord> r = records_of(dir.path());
  ASSERT_EQ(r.size(), 20000u);
  std::string landing;
  const std::vector<KtRecord> want = expected_walk(r, c, &landing);
  // Byte order of UTF-8 text is that of the code page 437 keys only for plain ASCII.
  ASSERT_TRUE(ascii(landing)) << landing;
  ASSERT_EQ(landing, c.landing);
  ASSERT_EQ(want.size(), c.shown) << "key \"" << landing << "\"";

  VtSessionPtr s = start_at_menu(dir.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(start_search(s.get(), 'I', c.key, c.match)) << vt_dump(s.get());
  kt_type_field(s.get(), c.value);
  for (size_t k = 0; k < want.size(); ++k) {
    SCOPED_TRACE("step " + std::to_string(k) + " " + describe(want[k]));
    ASSERT_TRUE(shows(s.get(), want[k])) << vt_dump(s.get());
    if (k + 1 < want.size()) vt_send_key(s.get(), VTERM_KEY_ENTER);
  }
  // And back one.
  vt_send_key(s.get(), VTERM_KEY_TAB);
  EXPECT_TRUE(shows(s.get(), want[want.size() - 2])) << vt_dump(s.get());
  ASSERT_TRUE(kt_leave_to_menu(s.get())) << vt_dump(s.get());
  quit(s.get());
  expect_files_unchanged(dir.path(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Searches, Bulk20k,
    testing::Values(
        // 664 live Smith keys over many leaves and interior pages: the first is the leftmost.
        BulkCase{"ExactSmith", 'L', 'E', "Smith", "Smith", 6},
        // "Smithe" is itself a last name; a value between two keys lands on the next one,
        // Smithers, past a run of Smithe keys.
        BulkCase{"PartialSmitheLandsOnSmithe", 'L', 'P', "Smithe", "Smithe", 3},
        BulkCase{"PartialBetweenKeysLandsOnSmithers", 'L', 'P', "Smithea", "Smithers", 3},
        // 980 blank company keys sort first.
        BulkCase{"CompanyFromBlankShowsBlankCompaniesFirst", 'C', 'P', "", "", 3}),
    [](const testing::TestParamInfo<BulkCase>& info) { return std::string(info.param.name); });

// ---- The corrupt tree ---------------------------------------------------------------------------

// What one step of the walk left on the screen, once it has settled.
enum class Seen { SearchField, Record, Message };

struct Step {
  Seen kind = Seen::SearchField;
  std::string text;  // the message, or the record shown
  bool operator==(const Step&) const = default;
};

std::string describe(const Step& st) {
  switch (st.kind) {
    case Seen::SearchField: return "search field";
    case Seen::Record: return "record " + st.text;
    case Seen::Message: return "message \"" + st.text + "\"";
  }
  return {};
}

// The messages a walk over a damaged index may give: the kit's two boxes with the label of a
// reading step (in that order, then "I/O ERROR"), or an end or a miss. A box still being drawn,
// or any other message, does not match. (Matched by hand: <regex> trips a false
// maybe-uninitialized warning of g++ 12 in the sanitizer build.)
const char* const READING_LABELS[] = {"PART 1",  "EXACT1",  "NEXT 1",  "PREV 1",  "NEXT 2", "PREV 2",
                                      "GETREC1", "GETREC2", "LCKREC1", "LCKREC2", "ULCKREC"};
const char* const STATUS_MESSAGES[] = {"I/O ERROR", "End of File", "Top of File", "Record Does Not Exist"};

// head, then a number (a sign allowed), then middle, then a reading label to the end.
bool kit_box(const std::string& m, const std::string& head, const std::string& middle) {
  if (m.compare(0, head.size(), head) != 0) return false;
  size_t at = head.size();
  if (at < m.size() && m[at] == '-') ++at;
  const size_t digits = at;
  while (at < m.size() && m[at] >= '0' && m[at] <= '9') ++at;
  if (at == digits || m.compare(at, middle.size(), middle) != 0) return false;
  const std::string label = m.substr(at + middle.size());
  for (const char* known : READING_LABELS) {
    if (label == known) return true;
  }
  return false;
}
bool kit_error(const std::string& m) { return kit_box(m, "dBC III ERROR ", ", FILE KESTRANS, RTN "); }
bool kit_detail(const std::string& m) { return kit_box(m, "dBC III Error Code ", ", KESTRANS, "); }
bool status_message(const std::string& m) {
  for (const char* known : STATUS_MESSAGES) {
    if (m == known) return true;
  }
  return false;
}

// True once the screen shows one of the three settled states; a record counts only when it is
// a live record of the data file, as an independent reader sees it.
bool observe(VtSession* s, KtField key, const std::vector<KtRecord>& records, Step* out) {
  const std::string message = kt_message(s);
  if (!message.empty()) {
    if (!kit_error(message) && !kit_detail(message) && !status_message(message)) return false;
    *out = {Seen::Message, message};
    return true;
  }
  bool others_cleared = true;
  for (KtField f : {KtField::Telephone, KtField::FirstName, KtField::LastName, KtField::Company}) {
    if (f != key && !cleared(s, f)) others_cleared = false;
  }
  const KtFieldArea a = kt_field_area(key);
  const VTermPos p = vt_cursor(s);
  if (others_cleared && p.row == a.line - 1 && p.col >= a.column - 1 && p.col < a.column - 1 + a.width) {
    *out = {Seen::SearchField, ""};
    return true;
  }
  if (vt_row_text(s, 23).find("Enter Next  Tab Prev  Esc Exit") == std::string::npos) return false;
  const KtRecord shown = shown_record(s);
  for (const KtRecord& x : records) {
    if (!x.deleted && same_fields(x, shown)) {
      *out = {Seen::Record, describe(shown)};
      return true;
    }
  }
  return false;
}

// Waits for a settled state other than prev.
bool next_step(VtSession* s, KtField key, const std::vector<KtRecord>& records, const Step& prev, Step* now) {
  return vt_wait_until(s, [&](VtSession* v) { return observe(v, key, records, now) && !(*now == prev); });
}

class CorruptTree : public testing::TestWithParam<char> {};

TEST_P(CorruptTree, InquireFromBlankShowsRecordsOrErrorsAndWritesNothing) {
  const char key_letter = GetParam();
  const KtField key = field_of_key(key_letter);
  KtDataDir dir("corrupt");
  ASSERT_TRUE(copy_fixture("corrupt5000", dir.path()));
  const std::vector<std::string> before = file_bytes(dir.path());
  const std::vector<KtRecord> records = records_of(dir.path());
  ASSERT_EQ(records.size(), 5000u);

  VtSessionPtr s = start_at_menu(dir.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(start_search(s.get(), 'I', key_letter, 'P')) << vt_dump(s.get());
  // Enter on each state: the search from the value in the field, the next record, or the
  // message box closed; then Tab (a box takes only Return) for the previous entry.
  Step prev;
  std::ostringstream walk;
  constexpr int FORWARD = 10, STEPS = 16;
  for (int k = 0; k < STEPS; ++k) {
    const bool back = k >= FORWARD && prev.kind != Seen::Message;
    vt_send_key(s.get(), back ? VTERM_KEY_TAB : VTERM_KEY_ENTER);
    Step now;
    ASSERT_TRUE(next_step(s.get(), key, records, prev, &now))
        << "step " << k << " after " << describe(prev) << "; walk so far:\n" << walk.str() << vt_dump(s.get());
    walk << "  " << describe(now) << "\n";
    // A kit failure is told in its two boxes, then as the command's status.
    if (prev.kind == Seen::Message && kit_error(prev.text)) {
      EXPECT_TRUE(now.kind == Seen::Message && kit_detail(now.text)) << walk.str();
    }
    if (prev.kind == Seen::Message && kit_detail(prev.text)) {
      EXPECT_TRUE(now.kind == Seen::Message && now.text == "I/O ERROR") << walk.str();
    }
    prev = now;
  }
  // Out of any box (Esc does nothing there), then Esc leaves the command and the program.
  for (int k = 0; k < 4 && prev.kind == Seen::Message; ++k) {
    vt_send_key(s.get(), VTERM_KEY_ENTER);
    Step now;
    ASSERT_TRUE(next_step(s.get(), key, records, prev, &now)) << walk.str() << vt_dump(s.get());
    prev = now;
  }
  ASSERT_NE(prev.kind, Seen::Message) << walk.str();
  ASSERT_TRUE(kt_leave_to_menu(s.get())) << walk.str() << vt_dump(s.get());
  quit(s.get());
  expect_files_unchanged(dir.path(), before);
}

INSTANTIATE_TEST_SUITE_P(Keys, CorruptTree, testing::Values('T', 'F', 'L', 'C'),
                         [](const testing::TestParamInfo<char>& info) {
                           switch (info.param) {
                             case 'T': return std::string("Telephone");
                             case 'F': return std::string("FirstName");
                             case 'L': return std::string("LastName");
                             default: return std::string("Company");
                           }
                         });

}  // namespace
