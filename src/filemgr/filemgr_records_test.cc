// Adding, rewriting, deleting and reading records, with every index kept in step.

#include <cstring>

#include "dbase/dbase.h"
#include "filemgr/filemgr_test_util.h"

namespace {

using ::testing::ElementsAre;

// Drives the file manager's add, update, delete and read calls on file 0, then checks the outcome
// twice: through its own finds, and by opening the data and index files directly with the storage
// library. Updates and deletes act on the current record, so a test first lands on one, by
// land_exact or a find. TearDown has the checkers go over the files each test leaves.
class RecordsTest : public FileManagerTest {
 protected:
  void SetUp() override {
    FileManagerTest::SetUp();
    ASSERT_EQ(open_directory(1), 0);
  }
  void TearDown() override {
    if (check_files_) {
      EXPECT_TRUE(checkers_pass());
    }
    FileManagerTest::TearDown();
  }
  // Record numbers under one key of one index, in index order, read with the kit itself.
  static std::vector<long> entries_for(const char* ndx_path, const std::string& key) {
    std::vector<long> found;
    NdxFile* ndx = nullptr;
    // An index that does not open gives an empty list, just as a key without entries does.
    if (ndx_open(ndx_path, &ndx) != DB_OK) return found;
    // Keys are compared at the index's full length, so "Adams" cannot match "Adamson". The key
    // must not be longer than that length: the subtraction is unsigned and would wrap.
    std::string padded = key + std::string(size_t(ndx_key_length(ndx)) - key.size(), ' ');
    unsigned char current[DB_MAX_KEY + 1];
    long recno = 0;
    // Only DB_OK means the key itself was found; a landing on a greater key counts as no entries.
    if (ndx_find(ndx, reinterpret_cast<const unsigned char*>(padded.data())) == DB_OK &&
        ndx_current(ndx, current, &recno) == DB_OK) {
      do {
        // Equal keys lie together, so the first different key ends the run.
        if (memcmp(current, padded.data(), padded.size()) != 0) break;
        found.push_back(recno);
      } while (ndx_next(ndx, current, &recno) == DB_OK);
    }
    ndx_close(ndx);
    return found;
  }
  bool check_files_ = true;
};

TEST_F(RecordsTest, EqualFirstNamesLieInTheOrderAdded) {
  add_all(0, {make_record("Ann", "Zulu", "1", ""), make_record("Bob", "Young", "2", ""),
              make_record("Ann", "Adams", "3", "")});
  EXPECT_EQ(fm_current_recno(), 3);
  EXPECT_EQ(directory_record_count(), 3);
  // Equal keys are ordered by record number, not by last name: Zulu (1) comes before Adams (3).
  EXPECT_EQ(entries_for("KESTRAN2.NDX", "Ann"), (std::vector<long>{1, 3}));
  fm_select_index(0, 2);
  DirRecord r = make_record("Ann", "", "", "");
  ASSERT_EQ(fm_find_exact(0, &r), 0);
  EXPECT_EQ(field_text(r.last, 30), "Zulu");
  ASSERT_EQ(fm_next(0, &r), 0);
  EXPECT_EQ(field_text(r.last, 30), "Adams");
  // The exact find switched on exact mode, so stepping from record 3 to Bob's entry reports no
  // more matches instead of showing Bob.
  EXPECT_EQ(fm_next(0, &r), -11);
}

TEST_F(RecordsTest, AChangedLastNameMovesTheRecordInTheLastNameIndex) {
  add_all(0, {make_record("Ann", "Adams", "555-1234", "Acme"),
              make_record("Bob", "Baker", "555-9999", "")});
  // Landing by telephone leaves index 1 current, so the update has to maintain the last-name and
  // company indexes without their being selected.
  ASSERT_TRUE(land_exact(1, make_record("", "", "555-1234", "")));
  DirRecord changed = make_record("Ann", "Zimmer", "555-1234", "Acme Ltd");
  ASSERT_EQ(fm_updrec(0, &changed), 0);
  EXPECT_EQ(directory_record_count(), 2);
  EXPECT_TRUE(entries_for("KESTRAN3.NDX", "Adams").empty());
  EXPECT_EQ(entries_for("KESTRAN3.NDX", "Zimmer"), (std::vector<long>{1}));
  EXPECT_EQ(entries_for("KESTRAN4.NDX", "Acme Ltd"), (std::vector<long>{1}));

  fm_select_index(0, 3);
  DirRecord old_name = make_record("", "Adams", "", "");
  // With Adams gone the search lands on Baker, a greater key, which fm_find_exact treats as a
  // failure although fm_find_partial would accept it.
  EXPECT_EQ(fm_find_exact(0, &old_name), -5);
  DirRecord new_name = make_record("", "Zimmer", "", "");
  ASSERT_EQ(fm_find_exact(0, &new_name), 0);
  // A find fills the caller's record from the stored one, so the probe's empty company is
  // replaced.
  EXPECT_EQ(field_text(new_name.company, 30), "Acme Ltd");
  EXPECT_EQ(fm_current_recno(), 1);
}

TEST_F(RecordsTest, AnUnchangedRecordKeepsOneEntryPerIndex) {
  add_all(0, {make_record("Ann", "Adams", "555-1234", "Acme")});
  DirRecord r;
  ASSERT_TRUE(land_exact(3, make_record("", "Adams", "", ""), &r));
  ASSERT_EQ(fm_updrec(0, &r), 0);
  EXPECT_EQ(entries_for("KESTRAN1.NDX", "555-1234"), (std::vector<long>{1}));
  EXPECT_EQ(entries_for("KESTRAN3.NDX", "Adams"), (std::vector<long>{1}));
  // Counts the whole index, so a stray entry under some other key would show as well.
  EXPECT_EQ(checker_entries("KESTRANS.DBF", "KESTRAN2.NDX"), 1);
}

TEST_F(RecordsTest, ADeletedRecordStaysEverywhereButIsNeverFound) {
  add_all(0, {make_record("Ann", "Adams", "555-1234", "Acme"),
              make_record("Bob", "Baker", "555-9999", "Bits")});
  ASSERT_TRUE(land_exact(4, make_record("", "", "", "Acme")));
  ASSERT_EQ(fm_delrec(0), 0);

  // A delete only marks the record, so the count still includes it.
  EXPECT_EQ(directory_record_count(), 2);
  DbfFile* dbf = nullptr;
  ASSERT_EQ(dbf_open("KESTRANS.DBF", &dbf), DB_OK);
  unsigned char image[128];
  int deleted = 0;
  ASSERT_EQ(dbf_read(dbf, 1, image, &deleted), DB_OK);
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(image), 3), "Ann");
  dbf_close(dbf);
  // The entries outlive the delete, which is why every search has to read the record's mark and
  // step over it.
  EXPECT_EQ(entries_for("KESTRAN1.NDX", "555-1234"), (std::vector<long>{1}));
  EXPECT_EQ(entries_for("KESTRAN2.NDX", "Ann"), (std::vector<long>{1}));
  EXPECT_EQ(entries_for("KESTRAN3.NDX", "Adams"), (std::vector<long>{1}));
  EXPECT_EQ(entries_for("KESTRAN4.NDX", "Acme"), (std::vector<long>{1}));

  for (int key = 1; key <= 4; ++key) {
    SCOPED_TRACE(key);
    fm_select_index(0, key);
    // The probe carries all four fields, so it can supply the key whichever index is selected.
    DirRecord probe = make_record("Ann", "Adams", "555-1234", "Acme");
    EXPECT_NE(fm_find_exact(0, &probe), 0);
    // Zero means no live record has the key: the search meets deleted record 1, steps to Bob's
    // entry and finds it does not match.
    EXPECT_EQ(fm_key_exists(0, &probe, key), 0);
  }
}

TEST_F(RecordsTest, GetrecReadsTheCurrentRecordAndItsMark) {
  add_all(0, {make_record("Ann", "Adams", "1", "")});
  ASSERT_TRUE(land_exact(1, make_record("", "", "1", "")));
  // 9 is neither mark, so the 0 expected below must have been stored by fm_getrec.
  uint8_t deleted = 9;
  ASSERT_EQ(fm_getrec(0, &deleted), 0);
  EXPECT_EQ(deleted, 0);
  ASSERT_EQ(fm_delrec(0), 0);
  // Unlike a find, fm_getrec does not pass over a deleted record; it succeeds and reports the
  // mark.
  ASSERT_EQ(fm_getrec(0, &deleted), 0);
  EXPECT_EQ(deleted, 1);
}

TEST_F(RecordsTest, AFailedReadOfTheStoredRecordEndsTheUpdateUnchanged) {
  add_all(0, {make_record("Ann", "Adams", "555-1234", "Acme")});
  ASSERT_TRUE(land_exact(3, make_record("", "Adams", "", "")));
  std::string before = directory_bytes();
  DirRecord changed = make_record("Ann", "Zimmer", "555-0000", "Other");
  // Set only after the landing and the snapshot, whose own reads would otherwise use up the
  // failure.
  db_test_fail_next(DB_OP_READ, DB_ERR_IO);
  EXPECT_EQ(fm_updrec(0, &changed), -1);
  int detail = db_detail_code();
  EXPECT_THAT(shown_messages(),
              ElementsAre("dBC III ERROR 1, FILE KESTRANS, RTN UPDREC4",
                          "dBC III Error Code " + std::to_string(detail) + ", KESTRANS, UPDREC4"));
  // The change alters three of the four keys, so an index write begun before the failed read would
  // show here.
  EXPECT_EQ(directory_bytes(), before);
  // Its locks are gone: another handle takes the record and every index.
  DbfFile* dbf = nullptr;
  ASSERT_EQ(dbf_open("KESTRANS.DBF", &dbf), DB_OK);
  EXPECT_EQ(dbf_lock_record(dbf, 1), DB_OK);
  dbf_close(dbf);
  for (const char* p : {"KESTRAN1.NDX", "KESTRAN2.NDX", "KESTRAN3.NDX", "KESTRAN4.NDX"}) {
    NdxFile* ndx = nullptr;
    ASSERT_EQ(ndx_open(p, &ndx), DB_OK);
    EXPECT_EQ(ndx_lock(ndx), DB_OK) << p;
    ndx_close(ndx);
  }
}

}  // namespace

namespace {

// Does not run the checkers at the end as RecordsTest does, since these tests leave malformed
// indexes behind on purpose.
class CorruptWriteTest : public FileManagerTest {};

// The corrupt5000 set (another library lost and duplicated subtrees, and packed entries at
// the wrong stride): every add and change is refused, because a page on the way to its
// index writes is malformed, and nothing at all is written; a delete, which writes only the
// record's mark in the sound data file, leaves every index as it was too.
TEST_F(CorruptWriteTest, NoOperationWritesIntoTheCorruptSet) {
  copy_fixture("corrupt5000");
  const std::string data = read_bytes("KESTRANS.DBF");
  std::string indexes[4];
  for (int i = 0; i < 4; ++i) indexes[i] = read_bytes("KESTRAN" + std::to_string(i + 1) + ".NDX");
  ASSERT_EQ(open_directory(2), 0);
  int refused = 0, attempts = 0;
  for (int i = 0; i < 25; ++i) {
    char phone[16];
    snprintf(phone, sizeof phone, "999-%04d", i);
    DirRecord r = make_record("Zoe", "Zed", phone, "Zeta");
    ++attempts;
    if (fm_addrec(0, &r) != 0) ++refused;
  }
  // Changes of records found by each index, as far as a find lands.
  for (int key = 1; key <= 4; ++key) {
    fm_select_index(0, key);
    DirRecord probe = make_record("M", "M", "5", "M");
    // Without a landing there is no record to change, so this index is not counted as an attempt.
    if (fm_find_partial(0, &probe) != 0) continue;
    DirRecord changed = probe;
    // Overwrites seven bytes and keeps the rest: "Robinson" becomes "Changedn". Together with the
    // telephone this changes the keys of indexes 1 and 3.
    memcpy(changed.last, "Changed", 7);
    memcpy(changed.telephone, "999-9999", 8);
    ++attempts;
    if (fm_updrec(0, &changed) != 0) ++refused;
  }
  EXPECT_EQ(refused, attempts);
  // Compared before the delete below, which may change a mark in this file.
  EXPECT_EQ(read_bytes("KESTRANS.DBF"), data);
  fm_select_index(0, 3);
  DirRecord probe = make_record("", "M", "", "");
  if (fm_find_partial(0, &probe) == 0) fm_delrec(0);
  // Closed before the comparison, so anything written at closing counts too.
  fm_close(0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(read_bytes("KESTRAN" + std::to_string(i + 1) + ".NDX"), indexes[i]) << i + 1;
  }
}

}  // namespace

namespace {

// A key out of order in one page ("Umbrella" made "Embrella", at each of its places in
// turn): an add whose way to its place passes that page is refused with nothing written; no
// add ever writes into the malformed page.
TEST_F(CorruptWriteTest, AnAddNeverWritesIntoAPageFoundOutOfOrder) {
  ASSERT_EQ(open_directory(1), 0);
  for (int i = 0; i < 120; ++i) {
    char phone[16];
    snprintf(phone, sizeof phone, "555-%04d", i);
    // Records 30 to 89 give 60 equal "Umbrella" keys, which follow the 60 "Acme" keys in the
    // company index.
    DirRecord r = make_record("Uma", "Vance", phone, i >= 30 && i < 90 ? "Umbrella" : "Acme");
    ASSERT_EQ(fm_addrec(0, &r), 0);
  }
  ASSERT_EQ(fm_close(0), 0);
  const char* const names[] = {"KESTRANS.DBF", "KESTRAN1.NDX", "KESTRAN2.NDX", "KESTRAN3.NDX",
                               "KESTRAN4.NDX", "KESTRANS.JNL"};
  std::string saved[6];
  for (int i = 0; i < 6; ++i) saved[i] = read_bytes(names[i]);
  const std::string& clean = saved[4];
  int refused = 0;
  // The search starts past the first 512-byte page, which holds the index header and no keys.
  for (size_t at = clean.find("Umbrella", 512); at != std::string::npos;
       at = clean.find("Umbrella", at + 1)) {
    SCOPED_TRACE(at);
    // All six files go back each round, because an add that succeeded in the round before has
    // changed them.
    for (int i = 0; i < 6; ++i) write_bytes(names[i], saved[i]);
    std::string bad = clean;
    // "Embrella" sorts after "Acme" but before "Umbrella", so it is out of order wherever an
    // "Umbrella" precedes it in the page.
    bad[at] = 'E';
    write_bytes("KESTRAN4.NDX", bad);
    ASSERT_EQ(open_directory(2), 0);
    DirRecord r = make_record("Una", "Vance", "555-9000", "Umbrella");
    int status = fm_addrec(0, &r);
    fm_close(0);
    std::string after = read_bytes("KESTRAN4.NDX");
    // Rounds down to the start of the page: offset 1300 gives 1024.
    size_t page = at / 512 * 512;
    // Holds whether or not the add was refused; an accepted add may change other pages, but not
    // this one.
    EXPECT_EQ(after.substr(page, 512), bad.substr(page, 512));
    if (status != 0) {
      ++refused;
      EXPECT_EQ(after, bad);
      // A refusal must come before the data file is touched, or a record without index entries
      // would remain.
      EXPECT_EQ(read_bytes("KESTRANS.DBF"), saved[0]);
    }
  }
  // Without this the test would pass even if no add ever met the altered page.
  EXPECT_GT(refused, 0);
}

}  // namespace
