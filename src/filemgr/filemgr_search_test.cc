// Searching and browsing through an index: partial and exact searches, steps both ways,
// deleted records passed over, and the duplicate check.

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "dbase/dbase.h"
#include "filemgr/filemgr_test_util.h"

namespace {

class SearchTest : public FileManagerTest {
 protected:
  void SetUp() override {
    FileManagerTest::SetUp();
    ASSERT_EQ(open_directory(1), 0);
  }
  void TearDown() override {
    EXPECT_TRUE(checkers_pass());
    FileManagerTest::TearDown();
  }
  static std::string last_of(const DirRecord& r) { return field_text(r.last, 30); }
  static std::string phone_of(const DirRecord& r) { return field_text(r.telephone, 17); }
  // Marks the record with this telephone number deleted.
  void delete_by_phone(const char* phone) {
    SCOPED_TRACE(phone);
    ASSERT_TRUE(land_exact(1, make_record("", "", phone, "")));
    ASSERT_EQ(fm_delrec(0), 0);
  }
  // Lands with search on the last-name index and steps on with fm_next until a step fails.
  struct Walk {
    std::vector<std::string> seen;  // the field of every record landed on, in order
    int end = 0;                    // the status that ended the walk
  };
  static Walk walk(int (*search)(int, void*), const char* last,
                   std::string (*field)(const DirRecord&), int (*next)(int, void*) = fm_next) {
    fm_select_index(0, 3);
    DirRecord r = make_record("", last, "", "");
    Walk w;
    for (w.end = search(0, &r); w.end == 0; w.end = next(0, &r)) w.seen.push_back(field(r));
    return w;
  }
};

TEST_F(SearchTest, PartialSearchLandsOnTheFirstKeyNotBelow) {
  add_all(0, {make_record("", "Smithers", "1", ""), make_record("", "Adams", "2", ""),
              make_record("", "Smith", "3", "")});
  Walk w = walk(fm_find_partial, "Smi", last_of);
  EXPECT_EQ(w.seen, (std::vector<std::string>{"Smith", "Smithers"}));
  EXPECT_EQ(w.end, -8);
  // A failed step leaves the record as it was.
  DirRecord r = make_record("", "Smithers", "", "");
  ASSERT_EQ(fm_find_partial(0, &r), 0);
  DirRecord kept = r;
  EXPECT_EQ(fm_next(0, &r), -8);
  EXPECT_EQ(memcmp(&r, &kept, sizeof r), 0);

  DirRecord beyond = make_record("", "Zz", "", "");
  EXPECT_EQ(fm_find_partial(0, &beyond), -5);
  EXPECT_EQ(last_of(beyond), "Zz");
  EXPECT_TRUE(shown_messages().empty());
}

TEST_F(SearchTest, ExactSearchVisitsEqualKeysInTheOrderAdded) {
  add_all(0, {make_record("A", "Smith", "1", ""), make_record("", "Smithers", "2", ""),
              make_record("B", "Smith", "3", ""), make_record("", "Adams", "4", ""),
              make_record("C", "Smith", "5", ""), make_record("", "smith", "6", "")});
  Walk w = walk(fm_find_exact, "Smith", phone_of);
  EXPECT_EQ(w.seen, (std::vector<std::string>{"1", "3", "5"}));
  EXPECT_EQ(w.end, -11);
  // Back the other way from where the failed step left the index (on Smithers).
  DirRecord back = make_record("", "Smith", "", "");
  ASSERT_EQ(fm_prev(0, &back), 0);
  EXPECT_EQ(phone_of(back), "5");

  DirRecord missing = make_record("", "Smit", "", "");
  EXPECT_EQ(fm_find_exact(0, &missing), -5);
  DirRecord none = make_record("", "Zebra", "", "");
  EXPECT_EQ(fm_find_exact(0, &none), -5);
}

TEST_F(SearchTest, StepsStopAtBothEnds) {
  add_all(0, {make_record("", "Baker", "1", ""), make_record("", "Clark", "2", "")});
  fm_select_index(0, 3);
  DirRecord r = make_record("", "", "", "");
  ASSERT_EQ(fm_find_partial(0, &r), 0);
  EXPECT_EQ(last_of(r), "Baker");
  EXPECT_EQ(fm_prev(0, &r), -7);
  EXPECT_EQ(last_of(r), "Baker");
}

TEST_F(SearchTest, AnEmptyIndexHasNothingToFind) {
  DirRecord r = make_record("", "", "", "");
  EXPECT_EQ(fm_find_partial(0, &r), -5);
  EXPECT_EQ(fm_find_exact(0, &r), -5);
  EXPECT_TRUE(shown_messages().empty());
}

TEST_F(SearchTest, ExactSearchWhoseOnlyMatchIsDeleted) {
  add_all(0, {make_record("", "Adams", "1", ""), make_record("", "Baker", "2", ""),
              make_record("", "Clark", "3", "")});
  delete_by_phone("2");  // another key (Clark) follows
  delete_by_phone("3");  // the index ends after it
  fm_select_index(0, 3);
  DirRecord r = make_record("", "Baker", "", "");
  EXPECT_EQ(fm_find_exact(0, &r), -11);
  EXPECT_EQ(last_of(r), "Baker");
  DirRecord last = make_record("", "Clark", "", "");
  EXPECT_EQ(fm_find_exact(0, &last), -5);
  // Nothing stays locked by the records passed over.
  EXPECT_TRUE(record_is_free(2));
  EXPECT_TRUE(record_is_free(3));
}

TEST_F(SearchTest, DeletedRecordsAreNeverShownInEitherDirection) {
  add_all(0, {make_record("", "A", "1", ""), make_record("", "B", "2", ""),
              make_record("", "C", "3", ""), make_record("", "D", "4", ""),
              make_record("", "E", "5", "")});
  delete_by_phone("1");
  delete_by_phone("3");
  delete_by_phone("4");
  delete_by_phone("5");
  fm_select_index(0, 3);
  DirRecord r = make_record("", "", "", "");
  ASSERT_EQ(fm_find_partial(0, &r), 0);  // over the deleted first entry
  EXPECT_EQ(last_of(r), "B");
  EXPECT_EQ(fm_next(0, &r), -8);  // over three deleted ones to the end
  EXPECT_EQ(last_of(r), "B");

  add_all(0, {make_record("", "F", "6", "")});
  fm_select_index(0, 3);
  DirRecord f = make_record("", "F", "", "");
  ASSERT_EQ(fm_find_partial(0, &f), 0);
  std::vector<std::string> back;
  while (fm_prev(0, &f) == 0) back.push_back(last_of(f));
  EXPECT_EQ(back, std::vector<std::string>{"B"});
}

TEST_F(SearchTest, ALandedRecordStaysLockedUntilTheNextStep) {
  add_all(0, {make_record("", "A", "1", ""), make_record("", "B", "2", "")});
  fm_select_index(0, 3);
  DirRecord r = make_record("", "A", "", "");
  ASSERT_EQ(fm_find_exact(0, &r), 0);
  EXPECT_FALSE(record_is_free(1));
  ASSERT_EQ(fm_next(0, &r), -11);
  EXPECT_TRUE(record_is_free(1));
  EXPECT_EQ(fm_ulckrec(0), 0);  // releasing when nothing is held is no error
}

// Inquire's looks land where the finds and steps land, in exact mode and not, over deleted
// records and runs of equal keys, both ways, and leave no record locked.
TEST_F(SearchTest, LooksLandWhereFindsLandAndHoldNothing) {
  add_all(0, {make_record("A", "Smith", "1", ""), make_record("", "Adams", "2", ""),
              make_record("B", "Smith", "3", ""), make_record("", "Smithers", "4", ""),
              make_record("C", "Smith", "5", ""), make_record("", "Baker", "6", ""),
              make_record("D", "Smith", "7", ""), make_record("", "Zulu", "8", "")});
  delete_by_phone("3");
  delete_by_phone("8");
  struct Case {
    const char* last;
    bool exact;
  };
  const Case cases[] = {{"Smith", true}, {"Smith", false}, {"S", false}, {"", false},
                        {"Adams", true}, {"Zulu", true},   {"Smit", true}, {"Zz", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.last) + (c.exact ? " exact" : " partial"));
    Walk held = walk(c.exact ? fm_find_exact : fm_find_partial, c.last, phone_of);
    fm_ulckrec(0);
    Walk looked = walk(c.exact ? fm_look_exact : fm_look_partial, c.last, phone_of, fm_look_next);
    EXPECT_EQ(looked.seen, held.seen);
    EXPECT_EQ(looked.end, held.end);
    for (long recno = 1; recno <= 8; ++recno) EXPECT_TRUE(record_is_free(recno)) << recno;
    // Back from where each walk ended.
    std::vector<std::string> back_held, back_looked;
    DirRecord r = make_record("", c.last, "", "");
    walk(c.exact ? fm_find_exact : fm_find_partial, c.last, phone_of);
    while (fm_prev(0, &r) == 0) back_held.push_back(phone_of(r));
    walk(c.exact ? fm_look_exact : fm_look_partial, c.last, phone_of, fm_look_next);
    while (fm_look_prev(0, &r) == 0) back_looked.push_back(phone_of(r));
    EXPECT_EQ(back_looked, back_held);
    for (long recno = 1; recno <= 8; ++recno) EXPECT_TRUE(record_is_free(recno)) << recno;
  }
  EXPECT_TRUE(shown_messages().empty());
}

// A look over a long run of deleted records (more than one read section's share) lands on
// the live record after them, both ways, and leaves the directory free for writers.
TEST_F(SearchTest, ALookOverALongRunOfDeletedRecordsLandsBeyondIt) {
  std::vector<DirRecord> records;
  for (int i = 0; i < 602; ++i) {
    char phone[16];
    snprintf(phone, sizeof phone, "555-%04d", i);
    records.push_back(make_record("", i == 0 ? "Adams" : i == 601 ? "Zulu" : "Miller", phone, ""));
  }
  add_all(0, records);
  for (int i = 1; i <= 600; ++i) {
    char phone[16];
    snprintf(phone, sizeof phone, "555-%04d", i);
    delete_by_phone(phone);
  }
  fm_select_index(0, 3);
  DirRecord r = make_record("", "Adams", "", "");
  ASSERT_EQ(fm_look_exact(0, &r), 0);
  ASSERT_EQ(fm_look_partial(0, &r), 0);
  ASSERT_EQ(fm_look_next(0, &r), 0);
  EXPECT_EQ(last_of(r), "Zulu");
  ASSERT_EQ(fm_look_prev(0, &r), 0);
  EXPECT_EQ(last_of(r), "Adams");
  DirRecord m = make_record("", "Miller", "", "");
  EXPECT_EQ(fm_look_exact(0, &m), -11);  // every Miller deleted, another key follows
  EXPECT_FALSE(test_lock_refused("KESTRANS.DBF", DIR_LOCK_WRITE, F_WRLCK));
  EXPECT_TRUE(shown_messages().empty());
}

TEST_F(SearchTest, KeyExistsFindsLiveRecordsOnlyAndLeavesNothingLocked) {
  add_all(0, {make_record("Ann", "Adams", "555-1234", ""), make_record("Bob", "Baker", "555-9999", "")});
  delete_by_phone("555-9999");
  fm_select_index(0, 3);
  DirRecord probe = make_record("Zed", "Zulu", "555-1234", "Co");
  DirRecord copy = probe;
  EXPECT_EQ(fm_key_exists(0, &probe, 1), -6);
  EXPECT_EQ(memcmp(&probe, &copy, sizeof probe), 0);
  EXPECT_TRUE(record_is_free(1));
  DirRecord gone = make_record("", "", "555-9999", "");
  EXPECT_EQ(fm_key_exists(0, &gone, 1), 0);
  DirRecord fresh = make_record("", "", "555-0000", "");
  EXPECT_EQ(fm_key_exists(0, &fresh, 1), 0);
  EXPECT_TRUE(record_is_free(1));
  EXPECT_TRUE(record_is_free(2));
  // The key's index is current afterwards.
  DirRecord again = make_record("", "", "555-1234", "");
  ASSERT_EQ(fm_find_exact(0, &again), 0);
  EXPECT_EQ(last_of(again), "Adams");
  EXPECT_TRUE(shown_messages().empty());
}

TEST_F(SearchTest, TheCurrentIndexIsTheSameAfterAddAndUpdate) {
  add_all(0, {make_record("Ann", "Adams", "3", ""), make_record("Bob", "Baker", "1", "")});
  fm_select_index(0, 3);
  add_all(0, {make_record("Cy", "Clark", "2", "")});
  DirRecord r = make_record("", "", "", "");
  ASSERT_EQ(fm_find_partial(0, &r), 0);
  EXPECT_EQ(last_of(r), "Adams");  // still by last name, not by telephone
  DirRecord changed = make_record("Ann", "Adams", "3", "NewCo");
  ASSERT_EQ(fm_updrec(0, &changed), 0);
  DirRecord s = make_record("", "B", "", "");
  ASSERT_EQ(fm_find_partial(0, &s), 0);
  EXPECT_EQ(last_of(s), "Baker");
}

TEST_F(SearchTest, SearchesWorkOverTheLargeFixture) {
  fm_reset();
  ASSERT_EQ(system("rm -f *.DBF *.NDX"), 0);
  copy_fixture("large");
  ASSERT_EQ(open_directory(2), 0);
  for (int key = 1; key <= 4; ++key) {
    SCOPED_TRACE(key);
    fm_select_index(0, key);
    DirRecord r = make_record("", "", "", "");
    int forward = 0;
    for (int s = fm_find_partial(0, &r); s == 0; s = fm_next(0, &r)) ++forward;
    EXPECT_EQ(forward, 216);
    // The failed step left the index after the last entry: back from there.
    int backward = 0;
    while (fm_prev(0, &r) == 0) ++backward;
    EXPECT_EQ(backward, 216);
  }
  EXPECT_TRUE(shown_messages().empty());
}

}  // namespace

namespace {

// One changed byte in an index: every occurrence of find after the header page in turn, its
// byte at offset `at` set to `to`.
struct Corruption {
  const char* name;
  const char* index;
  const char* find;  // bytes to look for in the index
  int at;            // which byte of them changes
  unsigned char to;
};

// Keys out of order: "Umbrella" made "Embrella" at each of its places, among them the last
// entry of a leaf inside a run of deleted Umbrella records, where Tab in Inquire once spun
// for ever; a key made the greatest or the least; other indexes likewise.
const Corruption CORRUPTIONS[] = {
    {"umbrella made embrella", "KESTRAN4.NDX", "Umbrella", 0, 'E'},
    {"a company key made greatest", "KESTRAN4.NDX", "Umbrella", 1, 0xFF},
    {"a company key made least", "KESTRAN4.NDX", "Umbrella", 0, 0x00},
    {"a last name out of order", "KESTRAN3.NDX", "Ward1", 0, 'A'},
    {"a telephone out of order", "KESTRAN1.NDX", "555-01", 4, '9'},
};

class HangTest : public FileManagerTest {};

// Each corruption, and each way through the index (forward, back, the Tab after a find):
// every step ends, with a record, the end of the file or the error boxes, within a bounded
// number of steps, and nothing is written.
TEST_F(HangTest, OneChangedByteInAnIndexNeverMakesAStepEndless) {
  ASSERT_EQ(open_directory(1), 0);
  for (int i = 0; i < 240; ++i) {
    char phone[16], last[16];
    snprintf(phone, sizeof phone, "555-%04d", i);
    snprintf(last, sizeof last, "%s%03d", i % 2 ? "Ward" : "Bell", i);
    DirRecord r = make_record("Uma", last, phone, i >= 100 && i < 160 ? "Umbrella" : "Acme");
    ASSERT_EQ(fm_addrec(0, &r), 0);
  }
  // A long run of deleted Umbrella records: the loop that passes over them is where a
  // corrupt index once made a step endless.
  for (int i = 101; i < 159; ++i) {
    char phone[16];
    snprintf(phone, sizeof phone, "555-%04d", i);
    ASSERT_TRUE(land_exact(1, make_record("", "", phone, "")));
    ASSERT_EQ(fm_delrec(0), 0);
  }
  ASSERT_EQ(fm_close(0), 0);
  const std::string clean[4] = {read_bytes("KESTRAN1.NDX"), read_bytes("KESTRAN2.NDX"),
                                read_bytes("KESTRAN3.NDX"), read_bytes("KESTRAN4.NDX")};
  int cases = 0;
  for (const Corruption& c : CORRUPTIONS) {
    const std::string original = clean[c.index[7] - '1'];
    for (size_t at = original.find(c.find, 512); at != std::string::npos;
         at = original.find(c.find, at + 1)) {
      SCOPED_TRACE(std::string(c.name) + " at byte " + std::to_string(at));
      for (int i = 0; i < 4; ++i) write_bytes("KESTRAN" + std::to_string(i + 1) + ".NDX", clean[i]);
      std::string bytes = original;
      bytes[at + size_t(c.at)] = char(c.to);
      write_bytes(c.index, bytes);
      std::string before = directory_bytes();
      int key = c.index[7] - '0';
      int pid = run_child([&] {
        alarm(20);  // a step that never ends is ended here, and the test fails
        if (open_directory(2) != 0) return 3;
        fm_select_index(0, key);
        long steps = 0;
        // From each start to the end, then back over everything, through the deleted run.
        // Both as Change and Delete find (records held) and as Inquire looks.
        for (const char* start : {"", "Umbrella", "Ward121", "555-0150"}) {
          DirRecord r = make_record(start, start, start, start);
          fm_find_partial(0, &r);
          for (int s = 0; s < 300 && fm_next(0, &r) == 0; ++s) ++steps;
          for (int s = 0; s < 300 && fm_prev(0, &r) == 0; ++s) ++steps;
          r = make_record(start, start, start, start);
          fm_look_partial(0, &r);
          for (int s = 0; s < 300 && fm_look_next(0, &r) == 0; ++s) ++steps;
          for (int s = 0; s < 300 && fm_look_prev(0, &r) == 0; ++s) ++steps;
        }
        // Every box stood with the directory free for other copies' writers.
        for (bool free : boxes_left_writers_free())
          if (!free) return 5;
        fm_close(0);
        return steps < 20000 ? 0 : 4;  // bounded: at most 300 each way from each start
      });
      EXPECT_EQ(wait_child(pid), 0);
      EXPECT_EQ(directory_bytes(), before);
      ++cases;
    }
  }
  EXPECT_GT(cases, 60);
}

}  // namespace

namespace {

// A failure inside a read section shows its boxes when the section ends and the directory's
// write lock is given back: a box waits for Return, other copies' writers must not.
TEST_F(FileManagerTest, BoxesOfAFailureInsideAReadSectionWaitForItsEnd) {
  ASSERT_EQ(open_directory(1), 0);
  for (int i = 0; i < 120; ++i) {
    char phone[16], last[16];
    snprintf(phone, sizeof phone, "555-%04d", i);
    snprintf(last, sizeof last, "Ward%03d", i);
    DirRecord r = make_record("", last, phone, "");
    ASSERT_EQ(fm_addrec(0, &r), 0);
  }
  ASSERT_EQ(fm_close(0), 0);
  // A last name out of order in a leaf: a find that reads that leaf reports the index corrupt.
  std::string bytes = read_bytes("KESTRAN3.NDX");
  size_t at = bytes.find("Ward050", 512);
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'A';
  write_bytes("KESTRAN3.NDX", bytes);
  ASSERT_EQ(open_directory(1), 0);
  fm_select_index(0, 3);
  clear_messages();
  DirRecord probe = make_record("", "Ward050", "", "");
  EXPECT_EQ(fm_look_exact(0, &probe), -1);
  ASSERT_EQ(shown_messages().size(), 2u);
  EXPECT_THAT(shown_messages()[1], ::testing::HasSubstr("Error Code 2307"));
  EXPECT_EQ(boxes_left_writers_free(), (std::vector<bool>{true, true}));
  // Inside an outer section (a screen of the list) they wait for the outer one's end.
  clear_messages();
  ASSERT_EQ(fm_read_begin(0), 0);
  EXPECT_EQ(fm_look_exact(0, &probe), -1);
  EXPECT_TRUE(shown_messages().empty());
  fm_read_end(0);
  EXPECT_EQ(shown_messages().size(), 2u);
  EXPECT_EQ(boxes_left_writers_free(), (std::vector<bool>{true, true}));
  // The finds of Change and Delete, which keep no section, show theirs as before.
  clear_messages();
  EXPECT_EQ(fm_find_exact(0, &probe), -1);
  EXPECT_EQ(shown_messages().size(), 2u);
  fm_close(0);
}

}  // namespace
