// The corrupt5000 set (indexes whose pages a faulty library wrote: lost and duplicated
// subtrees, entries at the wrong stride) through the file manager's changes: no index file
// is ever written, and every change that would write one is refused with the boxes.

#include <cstdio>
#include <string>
#include <vector>

#include "dbase/db_detail.h"
#include "filemgr/filemgr_test_util.h"

namespace {

using ::testing::HasSubstr;

class CorruptSetTest : public FileManagerTest {
 protected:
  void SetUp() override {
    FileManagerTest::SetUp();
    copy_fixture("corrupt5000");
    for (int i = 1; i <= 4; ++i) before_.push_back(read_bytes(index_name(i)));
    ASSERT_EQ(open_directory(1), 0);
  }
  static std::string index_name(int i) { return "KESTRAN" + std::to_string(i) + ".NDX"; }
  void expect_indexes_unchanged() {
    for (int i = 1; i <= 4; ++i) EXPECT_TRUE(read_bytes(index_name(i)) == before_[size_t(i - 1)]) << index_name(i);
  }
  // The boxes of a refusal: the error, then a detail code of a malformed index.
  static ::testing::AssertionResult refused_as_corrupt() {
    const std::vector<std::string>& shown = shown_messages();
    for (const std::string& m : shown) {
      int code = 0;
      if (std::sscanf(m.c_str(), "dBC III Error Code %d", &code) == 1) {
        if (code == DETAIL_NDX_PAGE_ORDER || code == DETAIL_NDX_PAGE_COUNT ||
            code == DETAIL_NDX_PAGE_CHILD || code == DETAIL_NDX_PAGE_INTERIOR_COUNT ||
            code == DETAIL_NDX_WALK_BUDGET || code == DETAIL_NDX_STEP_ORDER ||
            (code >= DETAIL_NDX_VERIFY_SHAPE && code <= DETAIL_NDX_VERIFY_CHILD))
          return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "detail code " << code;
      }
    }
    return ::testing::AssertionFailure() << "no error box among " << shown.size();
  }
  std::vector<std::string> before_;
};

TEST_F(CorruptSetTest, EveryAddIsRefusedAndNoIndexIsWritten) {
  const char* last[] = {"Aaron", "Becker", "Frank", "Klein", "Mueller", "Schmitt", "Wagner", "Zorn"};
  for (int n = 0; n < 200; ++n) {
    SCOPED_TRACE(last[n % 8]);
    clear_messages();
    std::string phone = "0" + std::to_string(111 + n * 97) + " " + std::to_string(1000000 + n);
    DirRecord r = make_record("New", last[n % 8], phone.c_str(), "Corrupt Test GmbH");
    EXPECT_EQ(fm_addrec(0, &r), FM_IO_ERROR);
    EXPECT_TRUE(refused_as_corrupt());
    for (auto& m : shown_messages()) printf("%d %s\n", n, m.c_str());
  }
  expect_indexes_unchanged();
}

TEST_F(CorruptSetTest, UpdatesAndDeletesNeverWriteAnIndex) {
  int landed = 0, refused = 0;
  // Landings by telephone, first name and last name: some indexes still lead to records.
  const DirRecord probes[] = {make_record("", "", "0267 1291282", ""), make_record("Hans", "", "", ""),
                              make_record("Ines", "", "", ""), make_record("Laura", "", "", ""),
                              make_record("", "Wagner", "", ""), make_record("", "Schmitt", "", "")};
  const int by[] = {1, 2, 2, 2, 3, 3};
  for (int p = 0; p < 6; ++p) {
    SCOPED_TRACE("probe " + std::to_string(p));
    clear_messages();
    DirRecord found;
    if (!land_exact(by[p], probes[p], &found)) {
      // Refused as corrupt, or not found in an index that lost the subtree: a wrong
      // answer, but one that changes nothing.
      if (!shown_messages().empty()) {
        EXPECT_TRUE(refused_as_corrupt());
        ++refused;
      }
      continue;
    }
    ++landed;
    // Change, as the program does it: the record landed on, through the index used.
    DirRecord changed = found;
    std::snprintf(changed.company, sizeof changed.company, "Changed %d", p);
    clear_messages();
    EXPECT_EQ(fm_updrec(0, &changed), FM_IO_ERROR);
    EXPECT_TRUE(refused_as_corrupt());
    fm_ulckrec(0);
    // A delete marks the data record only: its keys stay in every index.
    ASSERT_TRUE(land_exact(by[p], probes[p]));
    EXPECT_EQ(fm_delrec(0), FM_OK);
  }
  EXPECT_GT(landed, 0);
  EXPECT_GT(refused, 0);
  expect_indexes_unchanged();
}

}  // namespace
