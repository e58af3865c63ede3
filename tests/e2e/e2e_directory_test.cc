// The directory commands end to end: Add, Inquire, Change and Delete typed into the real
// program, then the files read back with DBD-XBase, python3-dbf and ndxcheck_tool; adds
// refused by a full disk (a small tmpfs, as root) and by a write lock another process keeps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/base_lock.h"
#include "dbase/dbase.h"
#include "e2e_test_util.h"
#include "kestrano_driver.h"

namespace {

// Filled by position, so {"1002", "Bob", "Adams", "Y"} puts the first name before the last. The
// pairs in BrowseCase::shown run the other way round, last name first.
struct Entry {
  std::string telephone, first, last, company;
};

// From the main menu: Add each entry, back to the menu.
bool add_entries(VtSession* s, const std::vector<Entry>& entries) {
  // The wait for ADD keeps the first entry's typing from reaching the menu, where a letter would
  // count as a command.
  if (!kt_menu_command(s, 'A') || !kt_wait_prompt_word(s, "ADD")) return false;
  for (const Entry& e : entries) {
    // A failure stops at once and leaves the program in the Add form, so after false the caller
    // cannot go on with menu commands.
    if (!kt_add_record(s, e.telephone, e.first, e.last, e.company)) return false;
  }
  // Being back at the menu is what lets callers follow with quit, start_search or another
  // add_entries.
  return kt_leave_to_menu(s);
}

// EXPECT and not ASSERT, because gtest's fatal assertions only work in functions returning void.
// After a failed read the vector may be short or empty, so callers assert its size before they
// index it.
std::vector<KtRecord> records_of(const std::string& dir) {
  std::vector<KtRecord> records;
  std::string error;
  EXPECT_TRUE(kt_read_dbf(dir, &records, &error)) << error;
  return records;
}

// The report goes into the failure text, so a broken index is described in the test log and not
// just flagged.
void expect_indexes_ok(const std::string& dir) {
  std::string report;
  EXPECT_TRUE(kt_check_indexes(dir, &report)) << report;
}

void quit(VtSession* s) {
  std::string why;
  EXPECT_TRUE(kt_quit(s, &why)) << why << "\n" << vt_dump(s);
}

// Both names are tested on the same screen state, so a half-drawn record does not pass. The
// comparison is for equality: a wait for Smith is not satisfied by Smithers.
bool shows_last_first(VtSession* s, const std::string& last, const std::string& first) {
  return vt_wait_until(s, [&](VtSession* v) {
    return kt_field_text(v, KtField::LastName) == last && kt_field_text(v, KtField::FirstName) == first;
  });
}

// The program at its main menu with the entries added; null (and a failure) when it is not.
VtSessionPtr start_with(const std::string& dir, const std::vector<Entry>& entries) {
  // A null session skips add_entries and is returned as it is; every caller must assert the
  // pointer before using it.
  VtSessionPtr s = start_at_menu(dir);
  if (s && !add_entries(s.get(), entries)) {
    // The screen has to be dumped before the reset below, which gives up the session it is read
    // from.
    ADD_FAILURE() << "adding the entries\n" << vt_dump(s.get());
    s.reset();
  }
  return s;
}

// The entries added by a run of the program that has ended: the files as a later copy
// finds them. False (and a failure) when the run did not go through.
bool added_by_an_earlier_run(const std::string& dir, const std::vector<Entry>& entries) {
  VtSessionPtr s = start_with(dir, entries);
  if (!s) return false;
  quit(s.get());
  return true;
}

// From the main menu: a search command (C, D, I) by key letter and match letter, up to the
// cursor in the key's search field.
bool start_search(VtSession* s, char command, char key, char match) {
  // The menu command must have succeeded before the key is chosen; the && stops the key letters
  // from being typed into the wrong screen.
  return kt_menu_command(s, command) && kt_select_key(s, key, match);
}

// Return on the message box shown, then the cursor is back in the search field.
bool dismissed_to(VtSession* s, KtField field) { return kt_dismiss_message(s) && kt_wait_cursor_in(s, field); }

// Esc ends the editing (or the field) and the question stands on line 24.
bool esc_to_question(VtSession* s, const std::string& question) {
  return kt_esc_then(s, [&](VtSession* v) { return vt_row_text(v, 23).find(question) != std::string::npos; });
}
const char* const WRITE_QUESTION = "Write Changes back to File ? ";

// ---- Add ----------------------------------------------------------------------------------

TEST(Add, EnterThroughEmptyFormAddsBlankRecordAndTypicalEntryIsStored) {
  KtDataDir dir("add");
  VtSessionPtr s = start_with(dir.path(), {{"", "", "", ""}, {"555-0100", "Ada", "Lovelace", "Analytical Engines"}});
  ASSERT_TRUE(s);
  // The files are read only after the program has left, since the last copy to leave is the one
  // that flushes them.
  quit(s.get());
  const std::vector<KtRecord> r = records_of(dir.path());
  // A fatal check, because r[0] and r[1] are used below. It also shows that the blank form counted
  // as a record of its own.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_FALSE(r[0].deleted);
  // The joined string is empty only when all four fields are, so one comparison covers the whole
  // blank record.
  EXPECT_EQ(r[0].telephone + r[0].firstname + r[0].lastname + r[0].company, "");
  EXPECT_EQ(r[1].telephone, "555-0100");
  EXPECT_EQ(r[1].firstname, "Ada");
  EXPECT_EQ(r[1].lastname, "Lovelace");
  EXPECT_EQ(r[1].company, "Analytical Engines");
  expect_indexes_ok(dir.path());
}

TEST(Add, TabKeepsTelephoneAndGoesBackFromLastNameDroppingItsText) {
  KtDataDir dir("addtab");
  VtSessionPtr s = start_at_menu(dir.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(kt_menu_command(s.get(), 'A'));
  ASSERT_TRUE(kt_wait_cursor_in(s.get(), KtField::Telephone));
  // Tab on the first field: the typing is dropped and the cursor stays.
  vt_send_text(s.get(), std::string("999"));
  vt_send_key(s.get(), VTERM_KEY_TAB);
  ASSERT_TRUE(kt_wait_field_text(s.get(), KtField::Telephone, "")) << vt_dump(s.get());
  ASSERT_TRUE(kt_wait_cursor_in(s.get(), KtField::Telephone));

  // kt_type_field also accepts the field, which is why the cursor is expected in the next one
  // without a further key.
  kt_type_field(s.get(), "777");
  ASSERT_TRUE(kt_wait_cursor_in(s.get(), KtField::FirstName));
  kt_type_field(s.get(), "Ann");
  ASSERT_TRUE(kt_wait_cursor_in(s.get(), KtField::LastName));
  // Sent as plain text, without accepting it, so that Tab meets a field still being typed in.
  vt_send_text(s.get(), std::string("Typed"));
  vt_send_key(s.get(), VTERM_KEY_TAB);
  ASSERT_TRUE(kt_wait_cursor_in(s.get(), KtField::FirstName)) << vt_dump(s.get());
  EXPECT_TRUE(kt_wait_field_text(s.get(), KtField::LastName, "")) << vt_dump(s.get());
  vt_send_key(s.get(), VTERM_KEY_ENTER);  // First Name kept as accepted before
  ASSERT_TRUE(kt_wait_cursor_in(s.get(), KtField::LastName));
  // Return on the emptied Last Name accepts a blank. The stored lastname of "" below then proves
  // that "Typed" did not come back.
  vt_send_key(s.get(), VTERM_KEY_ENTER);
  ASSERT_TRUE(kt_wait_cursor_in(s.get(), KtField::Company));
  kt_type_field(s.get(), "Co");
  // First Name holds "Ann" until the form is cleared for the next record. Waiting for it to go
  // empty makes sure the Add has gone through before Esc is sent.
  ASSERT_TRUE(vt_wait_until(s.get(), [](VtSession* v) { return kt_field_text(v, KtField::FirstName).empty(); }));
  ASSERT_TRUE(kt_leave_to_menu(s.get()));
  quit(s.get());
  const std::vector<KtRecord> r = records_of(dir.path());
  // One record only: neither the Tab on the first field nor the step back added anything.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].telephone, "777");
  EXPECT_EQ(r[0].firstname, "Ann");
  EXPECT_EQ(r[0].lastname, "");
  EXPECT_EQ(r[0].company, "Co");
}

TEST(Add, EscAddsNothing) {
  KtDataDir dir("addesc");
  VtSessionPtr s = start_at_menu(dir.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(kt_menu_command(s.get(), 'A'));
  ASSERT_TRUE(kt_wait_cursor_in(s.get(), KtField::Telephone)) << vt_dump(s.get());
  kt_type_field(s.get(), "123");
  ASSERT_TRUE(kt_wait_cursor_in(s.get(), KtField::FirstName));
  // At this point the telephone is accepted and the first name is only typed. Esc has to discard
  // both kinds of input.
  vt_send_text(s.get(), std::string("Nobody"));
  ASSERT_TRUE(kt_leave_to_menu(s.get())) << vt_dump(s.get());
  quit(s.get());
  EXPECT_TRUE(records_of(dir.path()).empty());
  // The indexes are checked as well, because a telephone key left behind without a record would
  // not show in the data file.
  expect_indexes_ok(dir.path());
}

TEST(Add, DuplicateTelephoneRefusedUntilChanged) {
  KtDataDir dir("adddup");
  VtSessionPtr s = start_at_menu(dir.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(kt_menu_command(s.get(), 'A'));
  ASSERT_TRUE(kt_add_record(s.get(), "030 111", "First", "Owner", "A"));
  // Only the telephone is typed: the refusal comes as soon as that field is accepted, before any
  // other field is filled in.
  kt_type_field(s.get(), "030 111");
  ASSERT_TRUE(kt_wait_message(s.get(), "Record Exists - Duplicate Key Value")) << vt_dump(s.get());
  // The cursor must be back in Telephone before kt_add_record starts, since that is the first
  // field it types into.
  ASSERT_TRUE(dismissed_to(s.get(), KtField::Telephone));
  ASSERT_TRUE(kt_add_record(s.get(), "030 112", "Second", "Owner", "B")) << vt_dump(s.get());
  ASSERT_TRUE(kt_leave_to_menu(s.get()));
  quit(s.get());
  const std::vector<KtRecord> r = records_of(dir.path());
  // The first owner and the accepted second one. The refused attempt left no record, not even a
  // deleted one.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].telephone, "030 112");
  EXPECT_EQ(r[1].firstname, "Second");
  expect_indexes_ok(dir.path());
}

// The directory's write lock taken by this test's process, as another copy in the middle of
// an operation holds it; given back when the object goes.
class WriteLockHeld {
 public:
  explicit WriteLockHeld(const std::string& dir) : fd_(open((dir + "/KESTRANS.DBF").c_str(), O_RDWR | O_CLOEXEC)) {
    held_ = fd_ >= 0 && base_region_lock(fd_, DIR_LOCK_WRITE, 1, F_WRLCK) == BASE_LOCK_OK;
  }
  ~WriteLockHeld() { release(); }
  WriteLockHeld(const WriteLockHeld&) = delete;
  WriteLockHeld& operator=(const WriteLockHeld&) = delete;
  bool held() const { return held_; }
  void release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    held_ = false;
  }

 private:
  int fd_;
  bool held_ = false;
};

// Forty records made by the command line: the data file then ends 14 bytes short of its
// first 4096 bytes, so the next record needs a new block of the file system. The files, the
// journal with its header among them, are copied into dir as new files, with no space
// reserved beyond their ends.
bool make_forty_records(const std::string& dir) {
  KtDataDir scratch("forty");
  std::string csv = "First Name,Last Name,Telephone,Company\n";
  for (int i = 0; i < 40; ++i) csv += "Ann,Row" + std::to_string(i) + ",555-1" + std::to_string(100 + i) + ",Acme\n";
  std::string out;
  if (!vt_write_file(scratch.file("rows.csv"), csv) ||
      vt_run_command("cd '" + scratch.path() + "' && '" + kt_program_path() + "' import rows.csv", &out) != 0) {
    ADD_FAILURE() << out;
    return false;
  }
  for (const char* name :
       {"KESTRANS.DBF", "KESTRAN1.NDX", "KESTRAN2.NDX", "KESTRAN3.NDX", "KESTRAN4.NDX", "KESTRANS.JNL"}) {
    if (!vt_write_file(dir + "/" + name, vt_read_file(scratch.file(name)))) return false;
  }
  EXPECT_EQ(vt_read_file(dir + "/KESTRANS.DBF").size(), 4082u);
  return true;
}

// Dismisses the boxes of a refused add up to "I/O ERROR" (the add's own status); the texts
// of the boxes before it go to *before. False when "I/O ERROR" never comes.
bool dismiss_to_io_error(VtSession* s, std::vector<std::string>* before) {
  for (int box = 0; box < 4; ++box) {
    if (!vt_wait_until(s, [](VtSession* v) { return !kt_message(v).empty(); })) return false;
    const std::string text = kt_message(s);
    vt_send_key(s, VTERM_KEY_ENTER);
    if (text == "I/O ERROR") return vt_wait_until(s, [](VtSession* v) { return kt_message(v).empty(); });
    before->push_back(text);
    if (!vt_wait_until(s, [&](VtSession* v) { return kt_message(v) != text; })) return false;
  }
  return false;
}

// After an add that failed, each typed value comes back as the cursor reaches its field, and
// once the cause is gone, Enter through the form adds the record as typed.
struct RefusedAdd {
  const char* name;
  bool full_disk;  // else another process keeps the directory's write lock
};
class AddRefused : public testing::TestWithParam<RefusedAdd> {};

TEST_P(AddRefused, KeepsEveryTypedValueAndAddsItOnceTheCauseIsGone) {
  const RefusedAdd& c = GetParam();
  KtDataDir outer("addrefused");
  std::string dir = outer.path();
  std::unique_ptr<KtSmallDisk> disk;
  if (c.full_disk) {
    disk = std::make_unique<KtSmallDisk>(outer.file("disk"), "1m");
    TEST_NEEDS(disk->mounted(), "full-disk test: " + disk->why());
    dir = disk->path();
  }
  ASSERT_TRUE(make_forty_records(dir));
  VtSessionPtr p = start_at_menu(dir);  // the journal is made now, before the disk fills
  ASSERT_TRUE(p);
  VtSession* s = p.get();
  std::unique_ptr<WriteLockHeld> lock;
  if (c.full_disk) {
    kt_fill_disk(dir);
  } else {
    lock = std::make_unique<WriteLockHeld>(dir);
    ASSERT_TRUE(lock->held());
  }
  const std::string before = vt_read_file(dir + "/KESTRANS.DBF");
  const Entry typed = {"555-0199", "Fay", "Refused", "Disk Ltd"};
  ASSERT_TRUE(kt_menu_command(s, 'A') && kt_wait_prompt_word(s, "ADD"));
  for (auto [field, text] : {std::pair{KtField::Telephone, typed.telephone}, {KtField::FirstName, typed.first},
                             {KtField::LastName, typed.last}, {KtField::Company, typed.company}}) {
    ASSERT_TRUE(kt_wait_cursor_in(s, field)) << vt_dump(s);
    kt_type_field(s, text);
  }
  std::vector<std::string> boxes;
  ASSERT_TRUE(dismiss_to_io_error(s, &boxes)) << vt_dump(s);
  if (c.full_disk) {
    // The storage library's failure, in the dBC III boxes, before the add's own status.
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes[0].rfind("dBC III ERROR 30, FILE KESTRANS, RTN ADDREC", 0), 0u) << testing::PrintToString(boxes);
  } else {
    EXPECT_TRUE(boxes.empty()) << "a lock not obtained has no box of its own: " << testing::PrintToString(boxes);
  }
  EXPECT_EQ(vt_read_file(dir + "/KESTRANS.DBF"), before);

  // The form is blank again, the cursor on Telephone, and each value comes back in turn.
  ASSERT_TRUE(kt_wait_cursor_in(s, KtField::Telephone)) << vt_dump(s);
  EXPECT_TRUE(kt_wait_field_text(s, KtField::Telephone, typed.telephone)) << vt_dump(s);
  EXPECT_EQ(kt_field_text(s, KtField::FirstName), "");
  if (c.full_disk) kt_free_disk(dir);
  else lock->release();
  for (auto [field, text] : {std::pair{KtField::FirstName, typed.first}, {KtField::LastName, typed.last},
                             {KtField::Company, typed.company}}) {
    vt_send_key(s, VTERM_KEY_ENTER);
    ASSERT_TRUE(kt_wait_cursor_in(s, field)) << vt_dump(s);
    EXPECT_TRUE(kt_wait_field_text(s, field, text)) << vt_dump(s);
  }
  vt_send_key(s, VTERM_KEY_ENTER);
  ASSERT_TRUE(vt_wait_until(s, [](VtSession* v) {
    return kt_field_text(v, KtField::Company).empty() && kt_message(v).empty();
  })) << vt_dump(s);
  ASSERT_TRUE(kt_leave_to_menu(s));
  quit(s);
  const std::vector<KtRecord> r = records_of(dir);
  ASSERT_EQ(r.size(), 41u);
  EXPECT_EQ(r[40].telephone, typed.telephone);
  EXPECT_EQ(r[40].firstname, typed.first);
  EXPECT_EQ(r[40].lastname, typed.last);
  EXPECT_EQ(r[40].company, typed.company);
  expect_indexes_ok(dir);
}

INSTANTIATE_TEST_SUITE_P(E2eDirectory, AddRefused,
                         testing::Values(RefusedAdd{"FullDisk", true}, RefusedAdd{"WriteLockKeptElsewhere", false}),
                         [](const testing::TestParamInfo<RefusedAdd>& info) { return std::string(info.param.name); });

// ---- Inquire ------------------------------------------------------------------------------

const std::vector<Entry> three_names = {
    {"1001", "Ann", "Smithers", "X"}, {"1002", "Bob", "Adams", "Y"}, {"1003", "Cy", "Smith", "Z"}};

// A search by last name, then the key pressed after each record shown, until a message.
struct BrowseCase {
  // Becomes the last part of the gtest name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  std::vector<Entry> entries;
  char match;  // P partial, E exact
  std::string value;
  // Empty when the search itself is to fail; the loop in the test then does not run and no step
  // key is sent.
  std::vector<std::pair<std::string, std::string>> shown;  // last and first name, in turn
  // Pressed once for each record shown, the last included, and that last press is the one that
  // brings the message.
  VTermKey step;
  std::string message;
};

// Each parameter runs with its own data directory and its own program, so the cases do not depend
// on each other's order.
class InquireByLastName : public testing::TestWithParam<BrowseCase> {};

TEST_P(InquireByLastName, ShowsTheRecordsInTurnThenTheMessage) {
  const BrowseCase& c = GetParam();
  KtDataDir dir("inquire");
  VtSessionPtr s = start_with(dir.path(), c.entries);
  ASSERT_TRUE(s);
  ASSERT_TRUE(start_search(s.get(), 'I', 'L', c.match)) << vt_dump(s.get());
  kt_type_field(s.get(), c.value);
  for (const auto& [last, first] : c.shown) {
    EXPECT_TRUE(shows_last_first(s.get(), last, first)) << vt_dump(s.get());
    // The record may be drawn before the prompt is; waiting for INQUIRE makes sure the step key
    // goes to the browse.
    EXPECT_TRUE(kt_wait_prompt_word(s.get(), "INQUIRE"));
    vt_send_key(s.get(), c.step);
  }
  EXPECT_TRUE(kt_wait_message(s.get(), c.message)) << vt_dump(s.get());
  ASSERT_TRUE(dismissed_to(s.get(), KtField::LastName));
  ASSERT_TRUE(kt_leave_to_menu(s.get()));
  quit(s.get());
}

// three_names is added as Smithers, Adams, Smith, while the index order is Adams, Smith, Smithers,
// so a walk in file order would fail. "Smi" starts at Smith and runs off the end after Smithers.
// The exact search for Smith stops before Smithers, hence a different message. Tab on Adams, the
// first key, has nothing before it.
INSTANTIATE_TEST_SUITE_P(
    Walks, InquireByLastName,
    testing::Values(
        BrowseCase{"PartialMatchThenBrowseToEndOfFile", three_names, 'P', "Smi",
                   {{"Smith", "Cy"}, {"Smithers", "Ann"}}, VTERM_KEY_ENTER, "End of File"},
        // Equal keys come in the order the records were added.
        BrowseCase{"ExactMatchInOrderAddedThenNoMoreMatching",
                   {{"2001", "Carl", "Smith", ""}, {"2002", "Abe", "Smith", ""}, {"2003", "Bea", "Smith", ""},
                    {"2004", "Dan", "Smithers", ""}},
                   'E', "Smith", {{"Smith", "Carl"}, {"Smith", "Abe"}, {"Smith", "Bea"}}, VTERM_KEY_ENTER,
                   "No More Matching Records"},
        BrowseCase{"TabBeforeFirstIsTopOfFile", three_names, 'P', "Adams", {{"Adams", "Bob"}}, VTERM_KEY_TAB,
                   "Top of File"},
        BrowseCase{"MissingNameDoesNotExist", three_names, 'E', "Jones", {}, VTERM_KEY_ENTER,
                   "Record Does Not Exist"}),
    [](const testing::TestParamInfo<BrowseCase>& info) { return std::string(info.param.name); });

// ---- Change -------------------------------------------------------------------------------

TEST(Change, YesWritesEditedFieldsButNotTheFieldLeftWithEsc) {
  KtDataDir dir("chgyes");
  VtSessionPtr s = start_with(dir.path(), three_names);
  ASSERT_TRUE(s);
  ASSERT_TRUE(start_search(s.get(), 'C', 'L', 'E'));
  kt_type_field(s.get(), "Smith");
  ASSERT_TRUE(shows_last_first(s.get(), "Smith", "Cy")) << vt_dump(s.get());
  ASSERT_TRUE(kt_wait_prompt_word(s.get(), "CHANGE"));
  ASSERT_TRUE(kt_wait_cursor_in(s.get(), KtField::FirstName)) << "editing starts at First Name";
  // First Name and Last Name are accepted, so these two edits have to be written when the question
  // is answered with Y.
  kt_type_field(s.get(), "Cyril");
  ASSERT_TRUE(kt_wait_cursor_in(s.get(), KtField::LastName));
  kt_type_field(s.get(), "Brown");
  ASSERT_TRUE(kt_wait_cursor_in(s.get(), KtField::Company));
  vt_send_key(s.get(), VTERM_KEY_DOWN);
  vt_send_text(s.get(), std::string("Dropped"));
  // Waiting until the text is on the screen makes Esc leave a field with visible typing in it.
  // Without the wait the check for "Z" below could pass on a field never edited.
  ASSERT_TRUE(kt_wait_field_text(s.get(), KtField::Company, "Dropped"));
  ASSERT_TRUE(esc_to_question(s.get(), WRITE_QUESTION)) << vt_dump(s.get());
  vt_send_char(s.get(), U'Y');
  ASSERT_TRUE(kt_wait_prompt_word(s.get(), "SEARCH")) << vt_dump(s.get());
  // After the answer the program is back in the same search, in the key chosen before, ready for
  // another value.
  ASSERT_TRUE(kt_wait_cursor_in(s.get(), KtField::LastName));
  ASSERT_TRUE(kt_leave_to_menu(s.get()));
  quit(s.get());
  const std::vector<KtRecord> r = records_of(dir.path());
  // Still three records: the change overwrote the old one. It also kept its place, so Cy, added
  // third, is r[2] before and after.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2].telephone, "1003");
  EXPECT_EQ(r[2].firstname, "Cyril");
  EXPECT_EQ(r[2].lastname, "Brown");
  EXPECT_EQ(r[2].company, "Z");
  expect_indexes_ok(dir.path());  // the FIRSTNAME and LASTNAME keys moved with the record
}

TEST(Change, NoLeavesTheDataFileByteForByte) {
  KtDataDir dir("chgno");
  ASSERT_TRUE(added_by_an_earlier_run(dir.path(), three_names));
  const std::string before = vt_read_file(dir.file("KESTRANS.DBF"));
  VtSessionPtr s = start_at_menu(dir.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(start_search(s.get(), 'C', 'T', 'E'));
  kt_type_field(s.get(), "1002");
  ASSERT_TRUE(shows_last_first(s.get(), "Adams", "Bob")) << vt_dump(s.get());
  ASSERT_TRUE(kt_wait_cursor_in(s.get(), KtField::FirstName));
  kt_type_field(s.get(), "Robert");
  ASSERT_TRUE(kt_wait_cursor_in(s.get(), KtField::LastName));
  ASSERT_TRUE(esc_to_question(s.get(), WRITE_QUESTION)) << vt_dump(s.get());
  vt_send_char(s.get(), U'N');
  ASSERT_TRUE(kt_wait_prompt_word(s.get(), "SEARCH")) << vt_dump(s.get());
  ASSERT_TRUE(kt_wait_cursor_in(s.get(), KtField::Telephone));
  ASSERT_TRUE(kt_leave_to_menu(s.get()));
  quit(s.get());
  EXPECT_TRUE(vt_read_file(dir.file("KESTRANS.DBF")) == before) << "the data file changed";
  expect_indexes_ok(dir.path());
}

// ---- Delete -------------------------------------------------------------------------------

TEST(Delete, YesMarksRecordAndSearchesSkipIt) {
  KtDataDir dir("del");
  VtSessionPtr s = start_with(dir.path(), three_names);
  ASSERT_TRUE(s);
  ASSERT_TRUE(start_search(s.get(), 'D', 'L', 'E'));
  kt_type_field(s.get(), "Smith");
  ASSERT_TRUE(shows_last_first(s.get(), "Smith", "Cy")) << vt_dump(s.get());
  ASSERT_TRUE(vt_wait_for_text(s.get(), "Really Delete This Record ? ", VT_DEFAULT_TIMEOUT, 23)) << vt_dump(s.get());
  vt_send_char(s.get(), U'Y');
  // Delete shows its own word in the prompt when it returns to the search, where Change shows
  // SEARCH.
  ASSERT_TRUE(kt_wait_prompt_word(s.get(), "DELETE")) << vt_dump(s.get());
  ASSERT_TRUE(kt_wait_cursor_in(s.get(), KtField::LastName));
  // The same exact search passes over the deleted record to the next key, Smithers, which
  // does not match.
  kt_type_field(s.get(), "Smith");
  EXPECT_TRUE(kt_wait_message(s.get(), "No More Matching Records")) << vt_dump(s.get());
  ASSERT_TRUE(dismissed_to(s.get(), KtField::LastName));
  // A name that no live record has and no key follows: not there at all.
  kt_type_field(s.get(), "Zebra");
  EXPECT_TRUE(kt_wait_message(s.get(), "Record Does Not Exist")) << vt_dump(s.get());
  ASSERT_TRUE(dismissed_to(s.get(), KtField::LastName));
  ASSERT_TRUE(kt_leave_to_menu(s.get()));

  // The same check through another command and a partial match: "Smith" would have stopped at Cy
  // Smith before, and now the first live record is Smithers.
  ASSERT_TRUE(start_search(s.get(), 'I', 'L', 'P'));
  kt_type_field(s.get(), "Smith");
  EXPECT_TRUE(shows_last_first(s.get(), "Smithers", "Ann")) << vt_dump(s.get());
  // SELECT is the word of the main menu, which add_entries needs as its starting point.
  ASSERT_TRUE(kt_esc_then(s.get(), [](VtSession* v) { return kt_prompt_word(v) == "SELECT"; }));

  // The telephone number of the deleted record is free again.
  ASSERT_TRUE(add_entries(s.get(), {{"1003", "New", "Owner", ""}})) << vt_dump(s.get());
  quit(s.get());
  const std::vector<KtRecord> r = records_of(dir.path());
  // Three records plus the new one. Deleting only marks a record, so Smith is still in r[2] with
  // its text, and the reused number 1003 sits in a new record at the end.
  ASSERT_EQ(r.size(), 4u);
  EXPECT_TRUE(r[2].deleted);
  EXPECT_EQ(r[2].lastname, "Smith");
  EXPECT_FALSE(r[0].deleted || r[1].deleted || r[3].deleted);
  EXPECT_EQ(r[3].telephone, "1003");
  expect_indexes_ok(dir.path());
}

// ---- Two copies ---------------------------------------------------------------------------

TEST(TwoCopies, RecordInChangeCannotBeReachedUntilReleased) {
  KtDataDir dir("lock");
  ASSERT_TRUE(added_by_an_earlier_run(dir.path(), three_names));
  VtSessionPtr a = start_at_menu(dir.path());
  VtSessionPtr b = start_at_menu(dir.path());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(start_search(a.get(), 'C', 'L', 'E'));
  kt_type_field(a.get(), "Adams");
  ASSERT_TRUE(shows_last_first(a.get(), "Adams", "Bob")) << vt_dump(a.get());
  ASSERT_TRUE(kt_wait_cursor_in(a.get(), KtField::FirstName));

  ASSERT_TRUE(start_search(b.get(), 'I', 'L', 'E'));
  kt_type_field(b.get(), "Adams");
  EXPECT_TRUE(kt_wait_message(b.get(), "I/O ERROR")) << vt_dump(b.get());
  ASSERT_TRUE(dismissed_to(b.get(), KtField::LastName));

  // The first copy declines its change: the record is free.
  ASSERT_TRUE(esc_to_question(a.get(), WRITE_QUESTION));
  vt_send_char(a.get(), U'N');
  ASSERT_TRUE(kt_wait_prompt_word(a.get(), "SEARCH"));

  kt_type_field(b.get(), "Adams");
  EXPECT_TRUE(shows_last_first(b.get(), "Adams", "Bob")) << vt_dump(b.get());
  ASSERT_TRUE(kt_esc_then(b.get(), [](VtSession* v) { return kt_prompt_word(v) == "SELECT"; }));
  ASSERT_TRUE(kt_wait_cursor_in(a.get(), KtField::LastName));
  ASSERT_TRUE(kt_leave_to_menu(a.get()));
  quit(a.get());
  quit(b.get());
}

// Another process keeps the directory's write lock: Change's write and Delete's show
// "I/O ERROR" (a lock not obtained) and change nothing; a search or step is refused as a
// region held by another copy, "Record Locked by Another User".
TEST(TwoCopies, AWriteLockKeptElsewhereRefusesWritesWithIoErrorAndSearchesWithRecordLocked) {
  KtDataDir dir("heldwrite");
  ASSERT_TRUE(added_by_an_earlier_run(dir.path(), three_names));
  const std::string before = vt_read_file(dir.file("KESTRANS.DBF"));
  VtSessionPtr p = start_at_menu(dir.path());
  ASSERT_TRUE(p);
  VtSession* s = p.get();

  // Change: the record found and edited before the lock is taken; the write refused.
  ASSERT_TRUE(start_search(s, 'C', 'T', 'E'));
  kt_type_field(s, "1002");
  ASSERT_TRUE(shows_last_first(s, "Adams", "Bob")) << vt_dump(s);
  ASSERT_TRUE(kt_wait_cursor_in(s, KtField::FirstName));
  kt_type_field(s, "Robert");
  ASSERT_TRUE(kt_wait_cursor_in(s, KtField::LastName));
  ASSERT_TRUE(esc_to_question(s, WRITE_QUESTION)) << vt_dump(s);
  {
    WriteLockHeld lock(dir.path());
    ASSERT_TRUE(lock.held());
    vt_send_char(s, U'Y');
    EXPECT_TRUE(kt_wait_message(s, "I/O ERROR")) << vt_dump(s);
    ASSERT_TRUE(kt_dismiss_message(s));
    ASSERT_TRUE(kt_wait_prompt_word(s, "SEARCH")) << vt_dump(s);
    ASSERT_TRUE(kt_wait_cursor_in(s, KtField::Telephone));
    // A search meanwhile: the directory cannot be read.
    kt_type_field(s, "1001");
    EXPECT_TRUE(kt_wait_message(s, "Record Locked by Another User")) << vt_dump(s);
    ASSERT_TRUE(dismissed_to(s, KtField::Telephone));
  }
  ASSERT_TRUE(kt_leave_to_menu(s));

  // Delete: the record found, then the lock taken before the answer.
  ASSERT_TRUE(start_search(s, 'D', 'T', 'E'));
  kt_type_field(s, "1003");
  ASSERT_TRUE(shows_last_first(s, "Smith", "Cy")) << vt_dump(s);
  ASSERT_TRUE(vt_wait_for_text(s, "Really Delete This Record ? ", VT_DEFAULT_TIMEOUT, 23)) << vt_dump(s);
  {
    WriteLockHeld lock(dir.path());
    ASSERT_TRUE(lock.held());
    vt_send_char(s, U'Y');
    EXPECT_TRUE(kt_wait_message(s, "I/O ERROR")) << vt_dump(s);
    ASSERT_TRUE(kt_dismiss_message(s));
    ASSERT_TRUE(kt_wait_cursor_in(s, KtField::Telephone)) << vt_dump(s);
  }
  ASSERT_TRUE(kt_leave_to_menu(s));

  // Inquire: a step from a record shown, while the lock is kept.
  ASSERT_TRUE(start_search(s, 'I', 'L', 'P'));
  kt_type_field(s, "Adams");
  ASSERT_TRUE(shows_last_first(s, "Adams", "Bob")) << vt_dump(s);
  ASSERT_TRUE(kt_wait_prompt_word(s, "INQUIRE"));
  {
    WriteLockHeld lock(dir.path());
    ASSERT_TRUE(lock.held());
    vt_send_key(s, VTERM_KEY_ENTER);
    EXPECT_TRUE(kt_wait_message(s, "Record Locked by Another User")) << vt_dump(s);
    ASSERT_TRUE(dismissed_to(s, KtField::LastName));
  }
  ASSERT_TRUE(kt_leave_to_menu(s));
  quit(s);
  EXPECT_TRUE(vt_read_file(dir.file("KESTRANS.DBF")) == before) << "the data file changed";
  expect_indexes_ok(dir.path());
}

// The last copy to leave flushes the files and empties the journal, so that the next start
// has nothing to replay; a copy that leaves while another works leaves the journal to it.
TEST(TwoCopies, TheLastCopyToLeaveEmptiesTheJournal) {
  KtDataDir dir("checkpoint");
  ASSERT_TRUE(added_by_an_earlier_run(dir.path(), three_names));
  JournalHead alone = journal_head(dir.path());
  EXPECT_EQ(alone.end, 512u);
  EXPECT_EQ(alone.state, 0u);
  VtSessionPtr a = start_with(dir.path(), {{"555-0401", "Dora", "Evans", ""}});
  VtSessionPtr b = start_at_menu(dir.path());
  ASSERT_TRUE(a && b);
  quit(a.get());
  EXPECT_GT(journal_head(dir.path()).end, 512u);  // b still has the directory open
  quit(b.get());
  EXPECT_EQ(journal_head(dir.path()).end, 512u);
  EXPECT_EQ(records_of(dir.path()).size(), 4u);
  expect_indexes_ok(dir.path());
}

TEST(TwoCopies, AddingAtTheSameTimeBothSucceed) {
  KtDataDir dir("twoadd");
  VtSessionPtr a = start_at_menu(dir.path());
  VtSessionPtr b = start_at_menu(dir.path());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(kt_menu_command(a.get(), 'A'));
  ASSERT_TRUE(kt_menu_command(b.get(), 'A'));
  // The copies take turns record by record, so each one adds to files the other has just changed.
  // The prefixes A and B keep the telephone numbers apart, or the duplicate check would refuse
  // them.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(kt_add_record(a.get(), "A" + std::to_string(i), "Ann", "Alpha" + std::to_string(i), "")) << vt_dump(a.get());
    ASSERT_TRUE(kt_add_record(b.get(), "B" + std::to_string(i), "Ben", "Beta" + std::to_string(i), "")) << vt_dump(b.get());
  }
  ASSERT_TRUE(kt_leave_to_menu(a.get()));
  ASSERT_TRUE(kt_leave_to_menu(b.get()));
  quit(a.get());
  quit(b.get());
  const std::vector<KtRecord> r = records_of(dir.path());
  ASSERT_EQ(r.size(), 6u);
  std::vector<std::string> phones;
  for (const KtRecord& x : r) phones.push_back(x.telephone);
  // Sorted because only the set of numbers matters here; the test makes no claim about the order
  // of the records in the file.
  std::sort(phones.begin(), phones.end());
  EXPECT_EQ(phones, (std::vector<std::string>{"A0", "A1", "A2", "B0", "B1", "B2"}));
  expect_indexes_ok(dir.path());
}

// ---- Files written by another library -----------------------------------------------------

// Browses the whole last-name index from a blank partial search and compares the telephone
// numbers shown (unique) with the order the index must give.
void browse_all_by_last_name(const std::string& set) {
  KtDataDir dir("fixture");
  ASSERT_TRUE(kt_copy_fixture(set, dir.path()));
  // The expected order comes from the independent reader, before the program has touched the
  // directory.
  std::vector<KtRecord> r = records_of(dir.path());
  ASSERT_FALSE(r.empty());
  // Index order: the 30-byte blank-padded key in byte order, equal keys by record number;
  // deleted records are passed over.
  std::vector<size_t> order;
  for (size_t i = 0; i < r.size(); ++i) {
    // Positions in r are kept, not records. They are collected in ascending order, which the sort
    // below relies on.
    if (!r[i].deleted) order.push_back(i);
  }
  // Stability supplies the second half of the order: two records with equal names stay in the
  // order of their positions, that is, by record number.
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    std::string kx = r[x].lastname, ky = r[y].lastname;
    // Both keys are brought to 30 bytes, "Smith" getting 25 blanks, and std::string then compares
    // them as unsigned bytes, so accented letters in an 8-bit code sort after ASCII.
    kx.resize(30, ' ');
    ky.resize(30, ' ');
    return kx < ky;
  });

  VtSessionPtr s = start_at_menu(dir.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(start_search(s.get(), 'I', 'L', 'P'));
  // Return on the empty field makes a blank partial search, which starts at the first key of the
  // index.
  vt_send_key(s.get(), VTERM_KEY_ENTER);
  for (size_t k = 0; k < order.size(); ++k) {
    const std::string& phone = r[order[k]].telephone;
    // Fatal, because after one wrong step all later ones would be off too, and each would wait for
    // its full timeout.
    ASSERT_TRUE(vt_wait_until(s.get(), [&](VtSession* v) { return kt_field_text(v, KtField::Telephone) == phone; }))
        << "step " << k << " wants " << phone << " (" << r[order[k]].lastname << ")\n" << vt_dump(s.get());
    // The press after the last record is the one that must bring End of File, so an extra record
    // in the index is noticed as well.
    vt_send_key(s.get(), VTERM_KEY_ENTER);
  }
  EXPECT_TRUE(kt_wait_message(s.get(), "End of File")) << vt_dump(s.get());
  ASSERT_TRUE(dismissed_to(s.get(), KtField::LastName));
  ASSERT_TRUE(kt_leave_to_menu(s.get()));
  quit(s.get());
  expect_indexes_ok(dir.path());
}

// The assertions in the helper return from the helper only; nothing may be added after the call
// that relies on its success.
TEST(Fixtures, SmallBrowsesInIndexOrder) { browse_all_by_last_name("small"); }
TEST(Fixtures, LargeBrowsesInIndexOrder) { browse_all_by_last_name("large"); }

}  // namespace
