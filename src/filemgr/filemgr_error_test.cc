// Storage failures turned into statuses and the two error boxes, and the status messages.

#include <cstring>

#include "dbase/dbase.h"
#include "filemgr/filemgr_test_util.h"

namespace {

using ::testing::ElementsAre;

// Makes storage operations fail on purpose and checks the status returned, the messages shown and
// the state left behind. Each test starts from new files holding Adams, Baker and Clark, with the
// last-name index current. FailureTest runs once per row of failure_cases: it lands on a record if
// the row needs one, arms a single failure, runs the operation and compares the messages in order.
// The remaining tests cover results that show no box and the text for each status.
class ErrorTest : public FileManagerTest {
 protected:
  void SetUp() override {
    FileManagerTest::SetUp();
    fresh_files();
  }
  // Three records in new files, the last-name index current.
  void fresh_files() {
    fm_reset();
    // Deletes by pattern in the current directory, so the test must run in a directory of its own.
    // A failed ASSERT here leaves only this function, but googletest then skips the test body.
    ASSERT_EQ(system("rm -f *.DBF *.NDX"), 0);
    ASSERT_EQ(open_directory(1), 0);
    add_all(0, {make_record("Ann", "Adams", "1", ""), make_record("Bob", "Baker", "2", ""),
                make_record("Cy", "Clark", "3", "")});
    fm_select_index(0, 3);
    // Drops whatever the setup showed, so that tests see only their own messages.
    clear_messages();
  }
};

// Lands on Baker, the middle record of the last-name index.
int land_on_baker() {
  DirRecord r = make_record("", "Baker", "", "");
  return fm_find_exact(0, &r);
}

struct FailureCase {
  // Expected as the RTN text in the boxes, and also the source of the test's name.
  const char* label;
  DbOp op;
  bool land_first;  // the operation works on a landed record
  int (*run)();
  // When false, the consistency check is skipped; the test does not demand that the files
  // disagree.
  bool files_consistent;  // the failure leaves data file and indexes agreeing
};

int add_dunn() {
  DirRecord r = make_record("Dan", "Dunn", "4", "");
  return fm_addrec(0, &r);
}
int update_to_dunn() {
  DirRecord r = make_record("Dan", "Dunn", "4", "");
  return fm_updrec(0, &r);
}

// The label tells which step failed, not just which operation: a failing DB_OP_FLUSH gives GETREC1
// while landing, ADDREC2 while adding, UPDREC3 while updating and DELREC3 while deleting. The
// lambdas capture nothing, which is what lets them convert to the plain function pointer in run.
const FailureCase failure_cases[] = {
    {"NEXT 1", DB_OP_NEXT, true, [] { DirRecord r = make_record("", "Baker", "", ""); return fm_next(0, &r); }, true},
    {"PREV 1", DB_OP_PREV, true, [] { DirRecord r = make_record("", "Baker", "", ""); return fm_prev(0, &r); }, true},
    {"EXACT1", DB_OP_FIND, false, land_on_baker, true},
    {"PART 1", DB_OP_FIND, false, [] { DirRecord r = make_record("", "B", "", ""); return fm_find_partial(0, &r); }, true},
    {"LCKREC1", DB_OP_CURRENT, false, land_on_baker, true},
    {"LCKREC2", DB_OP_LOCK_RECORD, false, land_on_baker, true},
    {"GETREC1", DB_OP_FLUSH, false, land_on_baker, true},
    {"GETREC2", DB_OP_READ, false, land_on_baker, true},
    {"ADDREC1", DB_OP_WRITE, false, add_dunn, true},
    {"ADDREC2", DB_OP_FLUSH, false, add_dunn, false},
    {"ADDKEY1", DB_OP_ADD, false, add_dunn, false},
    {"UPDREC2", DB_OP_WRITE, true, update_to_dunn, true},
    {"UPDREC3", DB_OP_FLUSH, true, update_to_dunn, false},
    {"RMVKEY1", DB_OP_REMOVE, true, update_to_dunn, false},
    {"DELREC2", DB_OP_MARK, true, [] { return fm_delrec(0); }, true},
    {"DELREC3", DB_OP_FLUSH, true, [] { return fm_delrec(0); }, true},
};

class FailureTest : public ErrorTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, ShowsBothBoxesThenIoError) {
  const FailureCase& c = GetParam();
  if (c.land_first) {
    ASSERT_EQ(land_on_baker(), 0);
  }
  clear_messages();
  // Armed only after landing, because landing uses some of the same operations. For UPDREC3, an
  // earlier arming would make the flush inside land_on_baker fail instead, under the label
  // GETREC1.
  db_test_fail_next(c.op, DB_ERR_IO);
  int status = c.run();
  EXPECT_EQ(status, -1);
  // Called before the messages are compared, since it adds the third one, "I/O ERROR", after the
  // two boxes.
  EXPECT_EQ(show_status(status), 1);
  // The detail code is the storage library's at the moment of the failure (the injected
  // one, 9000 + the operation), never that of a release made after it.
  EXPECT_THAT(shown_messages(),
              ElementsAre(std::string("dBC III ERROR 1, FILE KESTRANS, RTN ") + c.label,
                          "dBC III Error Code " + std::to_string(9000 + int(c.op)) +
                              ", KESTRANS, " + c.label,
                          "I/O ERROR"));
  if (c.files_consistent) {
    EXPECT_TRUE(checkers_pass());
  }
  // Whatever step failed, searches still go through the index chosen before (last names):
  // adds and updates reach the other indexes without making them current.
  DirRecord probe = make_record("", "C", "", "");
  EXPECT_EQ(fm_find_partial(0, &probe), 0);
  EXPECT_EQ(field_text(probe.last, 30), "Clark");
  EXPECT_EQ(fm_ulckrec(0), 0);
}

// Googletest accepts only letters, digits and underscores in these names, so "NEXT 1" becomes
// NEXT1. Labels must stay unique once their spaces are removed.
std::string case_name(const ::testing::TestParamInfo<FailureCase>& info) {
  std::string name;
  for (const char* p = info.param.label; *p; ++p) {
    if (*p != ' ') name += *p;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Labels, FailureTest, ::testing::ValuesIn(failure_cases), case_name);

// Checks each result twice: once injected beneath fm_next, and once passed straight to fm_error.
// DB_LOCKED, for example, must give -9 both ways without a message.
TEST_F(ErrorTest, ResultsWithAStatusOfTheirOwnShowNothing) {
  const struct {
    int result;
    int status;
  } cases[] = {{DB_ERR_NOT_FOUND, -2}, {DB_ERR_OPEN, -2}, {DB_ERR_ARG, -3},     {DB_EMPTY, -5},
               {DB_GREATER, -5},       {DB_AT_START, -5}, {DB_NO_RECORD, -5},   {DB_LOCKED, -9},
               {DB_INDEX_NOT_LOCKED, -10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    // Landing again on every pass gives fm_next a fresh position, whatever the previous failure
    // left.
    ASSERT_EQ(land_on_baker(), 0);
    clear_messages();
    db_test_fail_next(DB_OP_NEXT, c.result);
    DirRecord r = make_record("", "Baker", "", "");
    EXPECT_EQ(fm_next(0, &r), c.status);
    EXPECT_TRUE(shown_messages().empty());
    EXPECT_EQ(fm_error(0, c.result, "TEST"), c.status);
    EXPECT_TRUE(shown_messages().empty());
  }
}

class StatusTest : public FileManagerTest {};

// Statuses without a message of their own fall back to "Screen Error" and their number, as -3 and
// -10 do. The values -42 and 3 show that unknown numbers, even positive ones, are reported and
// return 1.
TEST_F(StatusTest, EveryStatusHasItsMessage) {
  const struct {
    int status;
    const char* message;
  } cases[] = {{-1, "I/O ERROR"},
               {-2, "Can't Find File"},
               {-3, "Screen Error -3"},
               {-4, "Screen Error -4"},
               {-5, "Record Does Not Exist"},
               {-6, "Record Exists - Duplicate Key Value"},
               {-7, "Top of File"},
               {-8, "End of File"},
               {-9, "Record Locked by Another User"},
               {-10, "Screen Error -10"},
               {-11, "No More Matching Records"},
               {-42, "Screen Error -42"},
               {3, "Screen Error 3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    clear_messages();
    EXPECT_EQ(show_status(c.status), 1);
    EXPECT_THAT(shown_messages(), ElementsAre(c.message));
  }
  // Clears the last message of the loop, so the empty list below proves that status 0 shows
  // nothing.
  clear_messages();
  EXPECT_EQ(show_status(0), 0);
  EXPECT_TRUE(shown_messages().empty());
}

}  // namespace
