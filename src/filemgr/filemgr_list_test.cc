// Reading an index for a list without locks, and landing on one entry of it: among equal
// keys the very record chosen, records held by another handle read but not landed on,
// deleted and removed entries, and places that outlive their entries.

#include <algorithm>
#include <cstring>

#include "dbase/dbase.h"
#include "filemgr/filemgr_test_util.h"

namespace {

class ListTest : public FileManagerTest {
 protected:
  void SetUp() override {
    FileManagerTest::SetUp();
    ASSERT_EQ(open_directory(1), 0);
    // Record numbers 1..6; three Smiths (2, 4, 6) in record order.
    add_all(0, {make_record("Ann", "Adams", "101", ""), make_record("Bob", "Smith", "102", ""),
                make_record("Cy", "Young", "103", ""), make_record("Di", "Smith", "104", ""),
                make_record("Ed", "Jones", "105", ""), make_record("Flo", "Smith", "106", "")});
    fm_select_index(0, 3);
  }
  void TearDown() override {
    EXPECT_TRUE(checkers_pass());
    FileManagerTest::TearDown();
  }
  static std::string first_of(const DirRecord& r) { return field_text(r.first, 20); }
  // Every live record from the first by peeks, as first names.
  static std::vector<std::string> peek_all(int direction) {
    std::vector<std::string> seen;
    FmEntry entry;
    DirRecord r{};
    int status = fm_peek_step(0, nullptr, direction, &entry, &r);
    while (status == 0) {
      seen.push_back(first_of(r));
      FmEntry from = entry;
      status = fm_peek_step(0, &from, direction, &entry, &r);
    }
    EXPECT_EQ(status, direction == 1 ? -8 : -7);
    return seen;
  }
  // The entry of the record with this first name, found by peeking.
  static FmEntry entry_of(const char* first) {
    FmEntry entry{};
    DirRecord r{};
    for (int s = fm_peek_step(0, nullptr, 1, &entry, &r); s == 0;) {
      if (first_of(r) == first) return entry;
      FmEntry from = entry;
      s = fm_peek_step(0, &from, 1, &entry, &r);
    }
    ADD_FAILURE() << first << " not listed";
    return entry;
  }
};

TEST_F(ListTest, PeeksWalkTheIndexBothWaysEqualKeysInRecordOrder) {
  const std::vector<std::string> order = {"Ann", "Ed", "Bob", "Di", "Flo", "Cy"};
  EXPECT_EQ(peek_all(1), order);
  EXPECT_EQ(peek_all(-1), std::vector<std::string>(order.rbegin(), order.rend()));
  // Peeking takes no lock.
  for (long n = 1; n <= 6; ++n) EXPECT_TRUE(record_is_free(n)) << n;
}

TEST_F(ListTest, LandsOnTheChosenEntryAmongEqualKeysAndBrowsesOnFromIt) {
  FmEntry di = entry_of("Di");
  DirRecord r = make_record("x", "x", "x", "x");
  ASSERT_EQ(fm_find_entry(0, &di, &r), 0);
  EXPECT_EQ(first_of(r), "Di");  // a find for Smith would give Bob
  EXPECT_EQ(fm_current_recno(), 4);
  EXPECT_FALSE(record_is_free(4));  // landed on: locked, as the finds leave it
  ASSERT_EQ(fm_next(0, &r), 0);
  EXPECT_EQ(first_of(r), "Flo");
  EXPECT_TRUE(record_is_free(4));
  ASSERT_EQ(fm_prev(0, &r), 0);
  ASSERT_EQ(fm_prev(0, &r), 0);
  EXPECT_EQ(first_of(r), "Bob");
  fm_ulckrec(0);
}

TEST_F(ListTest, LandingAfterAnExactSearchBrowsesTheWholeIndex) {
  ASSERT_TRUE(land_exact(3, make_record("", "Smith", "", "")));
  FmEntry flo = entry_of("Flo");
  DirRecord r{};
  ASSERT_EQ(fm_find_entry(0, &flo, &r), 0);
  ASSERT_EQ(fm_next(0, &r), 0);  // exact mode would stop here with -11
  EXPECT_EQ(first_of(r), "Cy");
  fm_ulckrec(0);
}

TEST_F(ListTest, ARecordHeldElsewhereIsReadButNotLandedOn) {
  DbfFile* other = nullptr;
  ASSERT_EQ(dbf_open("KESTRANS.DBF", &other), DB_OK);
  ASSERT_EQ(dbf_lock_record(other, 4), DB_OK);
  EXPECT_EQ(peek_all(1), (std::vector<std::string>{"Ann", "Ed", "Bob", "Di", "Flo", "Cy"}));
  FmEntry di = entry_of("Di");
  DirRecord r = make_record("kept", "", "", "");
  EXPECT_EQ(fm_find_entry(0, &di, &r), -1);
  EXPECT_EQ(first_of(r), "kept");
  // The index stands on the entry: a step goes on from it.
  ASSERT_EQ(fm_next(0, &r), 0);
  EXPECT_EQ(first_of(r), "Flo");
  fm_ulckrec(0);
  dbf_close(other);
}

TEST_F(ListTest, DeletedAndRekeyedEntriesAreNotThere) {
  FmEntry bob = entry_of("Bob");
  FmEntry di = entry_of("Di");
  // Di is deleted (her entries stay in the indexes, marked in the data file); Bob's last
  // name changes, so his Smith entry goes.
  ASSERT_TRUE(land_exact(1, make_record("", "", "104", "")));
  ASSERT_EQ(fm_delrec(0), 0);
  DirRecord bob_record;
  ASSERT_TRUE(land_exact(1, make_record("", "", "102", ""), &bob_record));
  std::memcpy(bob_record.last, "Zed\0", 4);
  ASSERT_EQ(fm_updrec(0, &bob_record), 0);
  fm_select_index(0, 3);
  EXPECT_EQ(peek_all(1), (std::vector<std::string>{"Ann", "Ed", "Flo", "Cy", "Bob"}));
  DirRecord r = make_record("kept", "", "", "");
  EXPECT_EQ(fm_find_entry(0, &di, &r), -5);
  EXPECT_EQ(fm_find_entry(0, &bob, &r), -5);
  EXPECT_EQ(first_of(r), "kept");
  // The peeks go on from a place whose entry went.
  FmEntry entry;
  ASSERT_EQ(fm_peek_from(0, &bob, &entry, &r), 0);
  EXPECT_EQ(first_of(r), "Flo");
  ASSERT_EQ(fm_peek_step(0, &bob, -1, &entry, &r), 0);
  EXPECT_EQ(first_of(r), "Ed");
  for (long n = 1; n <= 6; ++n) EXPECT_TRUE(record_is_free(n)) << n;
}

TEST_F(ListTest, APlaceWhoseEntryWentStepsToItsNeighboursBothWays) {
  FmEntry di = entry_of("Di");
  DirRecord gone;
  ASSERT_TRUE(land_exact(1, make_record("", "", "104", ""), &gone));
  std::memcpy(gone.last, "Aaron\0", 6);  // Di's Smith entry leaves the last-name index
  ASSERT_EQ(fm_updrec(0, &gone), 0);
  fm_select_index(0, 3);
  DirRecord r = make_record("", "A", "", "");
  ASSERT_EQ(fm_find_partial(0, &r), 0);  // browsing unbounded again (the exact mode holds)
  ASSERT_EQ(fm_entry_place(0, &di), 0);
  ASSERT_EQ(fm_next(0, &r), 0);
  EXPECT_EQ(first_of(r), "Flo");
  ASSERT_EQ(fm_entry_place(0, &di), 0);
  ASSERT_EQ(fm_prev(0, &r), 0);
  EXPECT_EQ(first_of(r), "Bob");
  fm_ulckrec(0);
}

TEST_F(ListTest, PeekFindByPrefixAsThePartialFind) {
  struct Case {
    const char* typed;
    int status;
    const char* first;
  };
  const Case cases[] = {
      {"Smi", 0, "Bob"}, {"Smith", 0, "Bob"}, {"Smiths", 0, "Cy"}, {"J", 0, "Ed"},
      {"", 0, "Ann"},    {"Z", -5, ""},       {"smith", -5, ""},  // capitals sort first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    DirRecord key = make_record("", c.typed, "", "");
    FmEntry entry;
    DirRecord r = make_record("kept", "", "", "");
    EXPECT_EQ(fm_peek_find(0, &key, &entry, &r), c.status);
    EXPECT_EQ(first_of(r), c.status == 0 ? c.first : "kept");
  }
}

// Every live record from an edge in batches of at most max, each going on from the last entry
// the one before looked at, as first names; the batches' count into *batches.
std::vector<std::string> batch_all(int direction, int max, int* batches = nullptr) {
  std::vector<std::string> seen;
  FmEntry entries[FM_PEEK_BATCH_MAX];
  DirRecord records[FM_PEEK_BATCH_MAX];
  FmEntry last{};
  bool first = true;
  int count = 0;
  for (;;) {
    int got = -1;
    const FmEntry from = last;
    const int status = fm_peek_batch(0, first ? nullptr : &from, direction, max, entries, records, &got, &last);
    ++count;
    first = false;
    EXPECT_LE(got, max);
    for (int i = 0; i < got; ++i) seen.push_back(field_text(records[i].first, 20));
    if (status != 0) {
      EXPECT_EQ(status, direction == 1 ? -8 : -7);
      break;
    }
    if (count > 100000) {
      ADD_FAILURE() << "the batches never end";
      break;
    }
  }
  if (batches) *batches = count;
  return seen;
}

TEST_F(ListTest, BatchesOfPeeksGiveWhatSinglePeeksGiveAndGoOnPastDeletedRecords) {
  ASSERT_TRUE(land_exact(1, make_record("", "", "104", "")));
  ASSERT_EQ(fm_delrec(0), 0);  // Di: her entries stay, marked deleted in the data file
  fm_select_index(0, 3);
  const std::vector<std::string> order = {"Ann", "Ed", "Bob", "Flo", "Cy"};
  for (int max : {1, 2, 3, 256, 1000}) {
    SCOPED_TRACE(max);
    EXPECT_EQ(batch_all(1, max), order);
    EXPECT_EQ(batch_all(-1, max), std::vector<std::string>(order.rbegin(), order.rend()));
  }
  // From an entry: strictly after it forward, strictly before it backward.
  FmEntry bob = entry_of("Bob");
  FmEntry entries[4];
  DirRecord records[4];
  FmEntry last{};
  int got = 0;
  EXPECT_EQ(fm_peek_batch(0, &bob, 1, 4, entries, records, &got, &last), -8);
  ASSERT_EQ(got, 2);
  EXPECT_EQ(first_of(records[0]), "Flo");
  EXPECT_EQ(first_of(records[1]), "Cy");
  EXPECT_EQ(fm_peek_batch(0, &bob, -1, 1, entries, records, &got, &last), 0);
  ASSERT_EQ(got, 1);
  EXPECT_EQ(first_of(records[0]), "Ed");
  EXPECT_EQ(last.recno, entries[0].recno);
  // One entry at a time over the deleted Di: nothing given, but the batch goes on past her.
  FmEntry before_di = bob;
  EXPECT_EQ(fm_peek_batch(0, &before_di, 1, 1, entries, records, &got, &last), 0);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(last.recno, 4);
  const FmEntry di = last;
  EXPECT_EQ(fm_peek_batch(0, &di, 1, 1, entries, records, &got, &last), 0);
  ASSERT_EQ(got, 1);
  EXPECT_EQ(first_of(records[0]), "Flo");
  for (long n = 1; n <= 6; ++n) EXPECT_TRUE(record_is_free(n)) << n;
  // What a batch refuses.
  EXPECT_EQ(fm_peek_batch(0, nullptr, 0, 4, entries, records, &got, &last), -3);
  EXPECT_EQ(fm_peek_batch(0, nullptr, 1, 0, entries, records, &got, &last), -3);
  EXPECT_EQ(fm_peek_batch(0, nullptr, 1, 4, nullptr, records, &got, &last), -3);
  EXPECT_EQ(fm_peek_batch(5, nullptr, 1, 4, entries, records, &got, &last), -3);
}

// A directory of thousands with deleted records among them: batches of the largest size
// together give every live record once, in index order both ways, as the single peeks do.
class LargeListTest : public FileManagerTest {};

TEST_F(LargeListTest, ManyBatchesGiveEveryLiveRecordOnceInOrder) {
  copy_fixture("bulk20k");
  ASSERT_EQ(open_directory(2), 0);
  fm_select_index(0, 3);
  auto line = [](const DirRecord& r) { return field_text(r.first, 20) + "/" + field_text(r.telephone, 17); };
  std::vector<std::string> single;
  FmEntry entry;
  DirRecord r{};
  for (int s = fm_peek_step(0, nullptr, 1, &entry, &r); s == 0;) {
    single.push_back(line(r));
    FmEntry from = entry;
    s = fm_peek_step(0, &from, 1, &entry, &r);
  }
  ASSERT_EQ(single.size(), 20000u - 206u);
  for (int direction : {1, -1}) {
    SCOPED_TRACE(direction);
    std::vector<std::string> batched;
    FmEntry entries[FM_PEEK_BATCH_MAX];
    DirRecord records[FM_PEEK_BATCH_MAX];
    FmEntry last{};
    int batches = 0;
    for (int status = 0; status == 0; ++batches) {
      int got = 0;
      const FmEntry from = last;
      status = fm_peek_batch(0, batches ? &from : nullptr, direction, FM_PEEK_BATCH_MAX, entries, records,
                             &got, &last);
      ASSERT_TRUE(status == 0 || status == (direction == 1 ? -8 : -7)) << status;
      for (int i = 0; i < got; ++i) batched.push_back(line(records[i]));
    }
    if (direction == -1) std::reverse(batched.begin(), batched.end());
    EXPECT_EQ(batched, single);
    EXPECT_GE(batches, 20000 / FM_PEEK_BATCH_MAX);
  }
  EXPECT_TRUE(checkers_pass());
}

class EmptyListTest : public FileManagerTest {};

TEST_F(EmptyListTest, AnEmptyIndexHasNoEnds) {
  ASSERT_EQ(open_directory(1), 0);
  fm_select_index(0, 3);
  FmEntry entry;
  DirRecord r{};
  EXPECT_EQ(fm_peek_step(0, nullptr, 1, &entry, &r), -8);
  EXPECT_EQ(fm_peek_step(0, nullptr, -1, &entry, &r), -7);
  FmEntry last = {};
  last.recno = 77;
  int got = -1;
  EXPECT_EQ(fm_peek_batch(0, nullptr, 1, 8, &entry, &r, &got, &last), -8);
  EXPECT_EQ(fm_peek_batch(0, nullptr, -1, 8, &entry, &r, &got, &last), -7);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(last.recno, 77) << "nothing looked at: the place given back is the caller's";
  DirRecord key = make_record("", "A", "", "");
  EXPECT_EQ(fm_peek_find(0, &key, &entry, &r), -5);
}

}  // namespace
