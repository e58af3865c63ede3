// Passes over many entries inside read sections of the directory: the steps of one section
// go on from the path of the last one, and the first step of the next section finds the
// position again, whatever another directory handle changed in between. Batch boundaries:
// a batch that ends inside a run of equal keys, leaves emptied between batches, a batch
// ending on the last entry, entries added on both sides of the place.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dbase/dbase.h"
#include "dbase/dbase_test_util.h"

namespace {

constexpr int KEY = 10;  // 28 entries a page: a few hundred entries make dozens of leaves

const unsigned char* K(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// One copy's view of a directory of a data file and one index.
struct Copy {
  DbDir* dir = nullptr;
  DbfFile* data = nullptr;
  NdxFile* index = nullptr;
};

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_set_durable(false);
    ASSERT_TRUE(dir_.made());
    data_ = dir_.file("D.DBF");
    ndx_ = dir_.file("D1.NDX");
    ASSERT_EQ(dbf_create(data_.c_str(), 4, DIRECTORY_FIELDS), DB_OK);
    ASSERT_EQ(ndx_create(ndx_.c_str(), "LASTNAME", KEY, 'C'), DB_OK);
    open_copy(&a_);
    open_copy(&b_);
  }
  void TearDown() override {
    close_copy(&a_);
    close_copy(&b_);
  }

  void open_copy(Copy* c) {
    const char* names[1] = {ndx_.c_str()};
    ASSERT_EQ(db_dir_open(data_.c_str(), 1, names, DB_DIR_SHARED, &c->dir), DB_OK);
    ASSERT_EQ(dbf_open(data_.c_str(), &c->data), DB_OK);
    ASSERT_EQ(ndx_open(ndx_.c_str(), &c->index), DB_OK);
    ASSERT_EQ(dbf_attach(c->data, c->dir), DB_OK);
    ASSERT_EQ(ndx_attach(c->index, c->dir, 1), DB_OK);
  }
  static void close_copy(Copy* c) {
    if (c->index) ndx_close(c->index);
    if (c->data) dbf_close(c->data);
    if (c->dir) db_dir_close(c->dir);
    *c = Copy{};
  }

  // Adds entries through copy b, one operation per hundred.
  void add(const std::vector<IndexEntry>& entries) {
    for (size_t i = 0; i < entries.size(); i += 100) {
      ASSERT_EQ(db_dir_begin(b_.dir), DB_OK);
      for (size_t j = i; j < entries.size() && j < i + 100; ++j)
        ASSERT_EQ(ndx_add(b_.index, K(entries[j].key), entries[j].recno), DB_OK);
      ASSERT_EQ(db_dir_commit(b_.dir), DB_OK);
    }
  }
  void remove(const std::vector<IndexEntry>& entries) {
    ASSERT_EQ(db_dir_begin(b_.dir), DB_OK);
    for (const IndexEntry& e : entries) ASSERT_EQ(ndx_remove(b_.index, K(e.key), e.recno), DB_OK);
    ASSERT_EQ(db_dir_commit(b_.dir), DB_OK);
  }

  // Copy a's pass from the start in batches of `batch` steps, each batch one read section;
  // between(n) runs after batch n (0-based) with no section held. The entries seen, in order.
  std::vector<IndexEntry> pass(int batch, const std::function<void(int)>& between = nullptr) {
    std::vector<IndexEntry> seen;
    for (int n = 0;; ++n) {
      EXPECT_EQ(db_dir_read_begin(a_.dir), DB_OK);
      int r = DB_OK;
      for (int k = 0; k < batch; ++k) {
        unsigned char key[KEY];
        long recno = 0;
        r = ndx_next(a_.index, key, &recno);
        if (r != DB_OK) break;
        seen.push_back({std::string(reinterpret_cast<char*>(key), KEY), recno});
      }
      db_dir_read_end(a_.dir);
      if (r == DB_AT_END) return seen;
      EXPECT_EQ(r, DB_OK);
      if (r != DB_OK || n > 100000) return seen;
      if (between) between(n);
    }
  }

  TempDir dir_{"scan_test."};
  std::string data_, ndx_;
  Copy a_, b_;
};

std::vector<IndexEntry> walk(NdxFile* index) {
  std::vector<IndexEntry> all;
  EXPECT_EQ(walk_index(index, &all), DB_OK);
  return all;
}

bool same(const std::vector<IndexEntry>& x, const std::vector<IndexEntry>& y) {
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i)
    if (x[i].key != y[i].key || x[i].recno != y[i].recno) return false;
  return true;
}

// 700 entries: 500 of one key in a run (the record numbers interleaved with other keys'),
// the rest spread around it.
std::vector<IndexEntry> with_a_long_run() {
  std::vector<IndexEntry> v;
  for (long i = 1; i <= 700; ++i) {
    std::string key = i % 7 < 5 ? "SMITH" : (i % 7 == 5 ? "ADAMS" + std::to_string(i % 50)
                                                         : "YOUNG" + std::to_string(i % 90));
    v.push_back({pad(key, KEY), i});
  }
  return v;
}

TEST_F(ScanTest, BatchedPassesSeeTheIndexAsSingleStepsDoWhereverABatchEnds) {
  add(with_a_long_run());
  std::vector<IndexEntry> want = walk(b_.index);
  ASSERT_EQ(want.size(), 700u);
  // Batch sizes that end inside the run of SMITH at many places, on leaf ends (28 a page)
  // and on the last entry (700 = 7 x 100 = 1 x 700).
  for (int batch : {1, 2, 7, 27, 28, 29, 100, 499, 700, 701, 100000}) {
    SCOPED_TRACE(batch);
    ASSERT_EQ(ndx_find(a_.index, K(std::string(KEY, '\0'))), DB_GREATER);
    ASSERT_EQ(ndx_prev(a_.index, nullptr, nullptr), DB_AT_START);
    EXPECT_TRUE(same(pass(batch), want));
  }
}

// ndx_next_many in chunks (one section for each chunk when the caller holds none, and
// inside the caller's sections): the same entries as single steps, wherever chunks and
// sections end; the position after it is where as many ndx_next calls would leave it.
TEST_F(ScanTest, StepsManyAtOnceGiveWhatSingleStepsGive) {
  add(with_a_long_run());
  std::vector<IndexEntry> want = walk(b_.index);
  for (int chunk : {1, 5, 28, 29, 64, 700, 800}) {
    for (bool sections : {false, true}) {
      SCOPED_TRACE(testing::Message() << "chunk " << chunk << (sections ? " in sections" : ""));
      ASSERT_EQ(ndx_find(a_.index, K(std::string(KEY, '\0'))), DB_GREATER);
      ASSERT_EQ(ndx_prev(a_.index, nullptr, nullptr), DB_AT_START);
      std::vector<IndexEntry> seen;
      std::vector<unsigned char> keys(size_t(chunk) * KEY);
      std::vector<long> recnos(static_cast<size_t>(chunk));
      int r = DB_OK;
      for (int n = 0; r == DB_OK && n < 10000; ++n) {
        if (sections) {
          ASSERT_EQ(db_dir_read_begin(a_.dir), DB_OK);
        }
        int got = -1;
        r = ndx_next_many(a_.index, chunk, n % 2 ? keys.data() : nullptr, recnos.data(), &got);
        if (sections) db_dir_read_end(a_.dir);
        ASSERT_TRUE(r == DB_OK ? got == chunk : (r == DB_AT_END && got >= 0 && got < chunk))
            << r << " " << got;
        for (int i = 0; i < got; ++i) {
          // Without keys asked for, the key is the one a single step reports there.
          std::string key = n % 2 ? std::string(reinterpret_cast<char*>(&keys[size_t(i) * KEY]), KEY)
                                  : want[seen.size()].key;
          seen.push_back({key, recnos[size_t(i)]});
        }
        if (r == DB_OK) {
          unsigned char key[KEY];
          long recno = 0;
          ASSERT_EQ(ndx_current(a_.index, key, &recno), DB_OK);
          EXPECT_EQ(recno, seen.back().recno);
        }
      }
      EXPECT_EQ(r, DB_AT_END);
      EXPECT_TRUE(same(seen, want)) << seen.size() << " seen";
    }
  }
  int got = 0;
  long recno = 0;
  EXPECT_EQ(ndx_next_many(nullptr, 1, nullptr, &recno, &got), DB_ERR_ARG);
  EXPECT_EQ(ndx_next_many(a_.index, -1, nullptr, &recno, &got), DB_ERR_ARG);
  EXPECT_EQ(ndx_next_many(a_.index, 1, nullptr, nullptr, &got), DB_ERR_ARG);
}

// Steps inside one section read no page of the leaf they stand on; so do the steps of
// sections one after another while no copy commits an operation (the journal's header the
// same: the files are as the last section saw them). A commit between sections makes the
// next section's first step find its place again from the root.
TEST_F(ScanTest, StepsInsideOneSectionReadNoPageOfTheLeafTheyStandOn) {
  add(with_a_long_run());
  ASSERT_EQ(ndx_prev(a_.index, nullptr, nullptr), DB_AT_START);
  long before = db_page_reads();
  std::vector<IndexEntry> all = pass(100000);
  long in_one = db_page_reads() - before;
  ASSERT_EQ(all.size(), 700u);
  // About one read per leaf (and the descent), against one or more per step outside.
  EXPECT_LT(in_one, 700 / 10);
  auto restart = [&] {
    ASSERT_EQ(ndx_find(a_.index, K(std::string(KEY, '\0'))), DB_GREATER);
    ASSERT_EQ(ndx_prev(a_.index, nullptr, nullptr), DB_AT_START);
  };
  restart();
  before = db_page_reads();
  EXPECT_TRUE(same(pass(1), all));
  EXPECT_LT(db_page_reads() - before, 700 / 10);
  // Another copy commits between every two sections (an entry beyond the pass's end made
  // and taken away again): each section finds its place again, one descent or more a step.
  restart();
  const IndexEntry beyond{pad("~~~", KEY), 99999};
  before = db_page_reads();
  long reads_by_b = 0;
  std::vector<IndexEntry> seen = pass(1, [&](int) {
    long b0 = db_page_reads();
    add({beyond});
    remove({beyond});
    reads_by_b += db_page_reads() - b0;
  });
  EXPECT_TRUE(same(seen, all));
  EXPECT_GE(db_page_reads() - before - reads_by_b, 700);
}

TEST_F(ScanTest, NoWriterGetsInWhileASectionIsHeldAndOneDoesBetweenSections) {
  add({{pad("A", KEY), 1}});
  ASSERT_EQ(db_dir_read_begin(a_.dir), DB_OK);
  EXPECT_EQ(db_dir_begin(b_.dir), DB_LOCKED);
  db_dir_read_end(a_.dir);
  ASSERT_EQ(db_dir_begin(b_.dir), DB_OK);
  db_dir_abort(b_.dir);
}

TEST_F(ScanTest, LeavesEmptiedBetweenBatchesArePassedAndTheNextEntryFollows) {
  std::vector<IndexEntry> all = with_a_long_run();
  add(all);
  std::vector<IndexEntry> sorted = walk(b_.index);
  // After the first batch (100 entries) the next 120 entries go: four leaves and more empty.
  std::vector<IndexEntry> gone(sorted.begin() + 100, sorted.begin() + 220);
  std::vector<IndexEntry> want(sorted.begin(), sorted.begin() + 100);
  want.insert(want.end(), sorted.begin() + 220, sorted.end());
  ASSERT_EQ(ndx_prev(a_.index, nullptr, nullptr), DB_AT_START);
  std::vector<IndexEntry> seen = pass(100, [&](int n) {
    if (n == 0) remove(gone);
  });
  EXPECT_TRUE(same(seen, want)) << seen.size() << " seen";
}

TEST_F(ScanTest, TheEntryAtThePlaceRemovedBetweenBatchesIsNotSeenAgainNorIsItsNeighbour) {
  add(with_a_long_run());
  std::vector<IndexEntry> sorted = walk(b_.index);
  // The entry the first batch ended on goes, and the entry after it: the pass goes on with
  // the one after them.
  ASSERT_EQ(ndx_prev(a_.index, nullptr, nullptr), DB_AT_START);
  std::vector<IndexEntry> seen = pass(150, [&](int n) {
    if (n == 0) remove({sorted[149], sorted[150]});
  });
  std::vector<IndexEntry> want(sorted.begin(), sorted.begin() + 150);
  want.insert(want.end(), sorted.begin() + 151, sorted.end());
  EXPECT_TRUE(same(seen, want)) << seen.size() << " seen";
}

TEST_F(ScanTest, EntriesAddedBetweenBatchesAreSeenBeyondThePlaceAndNotBeforeIt) {
  add(with_a_long_run());
  std::vector<IndexEntry> sorted = walk(b_.index);
  IndexEntry before{pad("ADAMS0", KEY), 9001};  // below the place after 400 entries
  IndexEntry in_run{pad("SMITH", KEY), 9002};   // the run's end, beyond the place
  IndexEntry last{pad("ZZZ", KEY), 9003};       // a new last entry
  ASSERT_EQ(ndx_prev(a_.index, nullptr, nullptr), DB_AT_START);
  std::vector<IndexEntry> seen = pass(400, [&](int n) {
    if (n == 0) add({before, in_run, last});
  });
  // Entries in the run of SMITH lie in record order: 9002 follows every other SMITH.
  std::vector<IndexEntry> want;
  for (const IndexEntry& e : sorted) {
    want.push_back(e);
    if (want.size() > 400 && e.key == pad("SMITH", KEY) &&
        (&e == &sorted.back() || (&e + 1)->key != e.key))
      want.push_back(in_run);
  }
  want.push_back(last);
  EXPECT_TRUE(same(seen, want)) << seen.size() << " seen";
}

TEST_F(ScanTest, APassEndingOnTheLastEntryEndsInTheNextSectionAndSeesAnEntryAddedThere) {
  add({{pad("A", KEY), 1}, {pad("B", KEY), 2}});
  ASSERT_EQ(ndx_prev(a_.index, nullptr, nullptr), DB_AT_START);
  std::vector<IndexEntry> seen = pass(2, [&](int n) {
    if (n == 0) add({{pad("C", KEY), 3}});
  });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].recno, 3);
  // Backwards inside one section over the path kept, then forwards again.
  ASSERT_EQ(db_dir_read_begin(a_.dir), DB_OK);
  long recno = 0;
  EXPECT_EQ(ndx_prev(a_.index, nullptr, &recno), DB_OK);
  EXPECT_EQ(recno, 3);
  EXPECT_EQ(ndx_prev(a_.index, nullptr, &recno), DB_OK);
  EXPECT_EQ(recno, 2);
  EXPECT_EQ(ndx_prev(a_.index, nullptr, &recno), DB_OK);
  EXPECT_EQ(recno, 1);
  EXPECT_EQ(ndx_prev(a_.index, nullptr, &recno), DB_AT_START);
  EXPECT_EQ(ndx_next(a_.index, nullptr, &recno), DB_OK);
  EXPECT_EQ(recno, 1);
  db_dir_read_end(a_.dir);
}

TEST_F(ScanTest, TheRecordCountIsReadAgainInEachSection) {
  unsigned char record[97];
  memset(record, 'x', sizeof record);
  ASSERT_EQ(db_dir_begin(b_.dir), DB_OK);
  ASSERT_EQ(dbf_write(b_.data, DB_APPEND_RECNO, record), DB_OK);
  ASSERT_EQ(db_dir_commit(b_.dir), DB_OK);
  int deleted = 0;
  ASSERT_EQ(db_dir_read_begin(a_.dir), DB_OK);
  EXPECT_EQ(dbf_read(a_.data, 1, record, &deleted), DB_OK);
  EXPECT_EQ(dbf_read(a_.data, 2, record, &deleted), DB_NO_RECORD);
  db_dir_read_end(a_.dir);
  ASSERT_EQ(db_dir_begin(b_.dir), DB_OK);
  ASSERT_EQ(dbf_write(b_.data, DB_APPEND_RECNO, record), DB_OK);
  ASSERT_EQ(db_dir_commit(b_.dir), DB_OK);
  ASSERT_EQ(db_dir_read_begin(a_.dir), DB_OK);
  EXPECT_EQ(dbf_read(a_.data, 2, record, &deleted), DB_OK);
  db_dir_read_end(a_.dir);
}

}  // namespace

namespace {

// A data file that an outside program cuts short in the middle of a section (no lock stops
// it) is reported corrupt when a record beyond the cut is read, never a crash: the copy out
// of the mapping catches the fault and the read falls back to pread.
TEST_F(ScanTest, ADataFileCutShortDuringASectionGivesCorruptNotACrash) {
  unsigned char record[97];
  memset(record, 'x', sizeof record);
  ASSERT_EQ(db_dir_begin(b_.dir), DB_OK);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(dbf_write(b_.data, DB_APPEND_RECNO, record), DB_OK);
  ASSERT_EQ(db_dir_commit(b_.dir), DB_OK);
  int deleted = 0;
  ASSERT_EQ(db_dir_read_begin(a_.dir), DB_OK);
  ASSERT_EQ(dbf_read(a_.data, 1, record, &deleted), DB_OK);  // maps the file
  ASSERT_EQ(truncate(data_.c_str(), 1000), 0);
  EXPECT_EQ(dbf_read(a_.data, 180, record, &deleted), DB_ERR_CORRUPT);
  db_dir_read_end(a_.dir);
  ASSERT_EQ(db_dir_read_begin(a_.dir), DB_OK);
  EXPECT_EQ(dbf_read(a_.data, 180, record, &deleted), DB_ERR_CORRUPT);
  db_dir_read_end(a_.dir);
}

}  // namespace

namespace {

// On a network file system a client reads a file afresh only when it locks that file: there
// every read section and operation holds a shared lock on the index's pages byte and on the
// journal's fresh-data byte while it holds the directory lock, and none outside; on a local
// file system (one page cache) none is taken. KESTRANO_NETWORK_FS=1 makes a directory opened
// here behave as on NFS.
TEST_F(ScanTest, OnANetworkFileSystemSectionsAndOperationsLockEveryFile) {
  const std::string journal = dir_.file("D.JNL");
  const char* outside = getenv("KESTRANO_NETWORK_FS");
  const std::string was = outside ? outside : "";
  for (bool network : {false, true}) {
    SCOPED_TRACE(network ? "network" : "local");
    close_copy(&a_);
    if (network) setenv("KESTRANO_NETWORK_FS", "1", 1);
    else unsetenv("KESTRANO_NETWORK_FS");
    open_copy(&a_);
    if (outside) setenv("KESTRANO_NETWORK_FS", was.c_str(), 1);
    else unsetenv("KESTRANO_NETWORK_FS");
    auto fresh_held = [&] {
      return test_lock_refused(ndx_, DB_LOCK_BASE + 1, F_WRLCK) &&
             test_lock_refused(journal, DB_LOCK_BASE, F_WRLCK);
    };
    auto any_fresh_held = [&] {
      return test_lock_refused(ndx_, DB_LOCK_BASE + 1, F_WRLCK) ||
             test_lock_refused(journal, DB_LOCK_BASE, F_WRLCK);
    };
    ASSERT_EQ(db_dir_begin(a_.dir), DB_OK);
    EXPECT_EQ(fresh_held(), network);
    ASSERT_EQ(ndx_add(a_.index, K("Adams     "), 1), DB_OK);
    ASSERT_EQ(db_dir_commit(a_.dir), DB_OK);
    EXPECT_FALSE(any_fresh_held());
    ASSERT_EQ(db_dir_read_begin(a_.dir), DB_OK);
    EXPECT_EQ(fresh_held(), network);
    // Shared: another copy's reader gets in beside it; a writer waits for the directory lock.
    ASSERT_EQ(db_dir_read_begin(b_.dir), DB_OK);
    db_dir_read_end(b_.dir);
    EXPECT_TRUE(test_lock_refused(data_, DIR_LOCK_WRITE, F_WRLCK));
    unsigned char key[KEY];
    long recno = 0;
    ASSERT_EQ(ndx_find(a_.index, K("Adams     ")), DB_OK);
    ASSERT_EQ(ndx_current(a_.index, key, &recno), DB_OK);
    EXPECT_EQ(recno, 1);
    db_dir_read_end(a_.dir);
    EXPECT_FALSE(any_fresh_held());
    EXPECT_FALSE(test_lock_refused(data_, DIR_LOCK_WRITE, F_WRLCK));
    // A find outside a held section takes and gives back its own.
    ASSERT_EQ(ndx_find(a_.index, K("Adams     ")), DB_OK);
    EXPECT_FALSE(any_fresh_held());
    ASSERT_EQ(db_dir_begin(a_.dir), DB_OK);
    ASSERT_EQ(ndx_remove(a_.index, K("Adams     "), 1), DB_OK);
    ASSERT_EQ(db_dir_commit(a_.dir), DB_OK);
  }
}

}  // namespace
