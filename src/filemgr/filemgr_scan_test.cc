// Ordered passes (fm_scan_*): the records they hand out against the file manager's own
// steps, the file's state left alone, and between real processes: a writer's change made
// between batches is seen, and a writer adding, changing and deleting all the time never
// shows a pass half of an operation.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dbase/dbase.h"
#include "filemgr/filemgr_test_util.h"

namespace {

const char* const LASTS[] = {"Smith", "Smith", "Smith", "Smith", "Jones", "Adams",
                             "Young", "Baker", "Smithers", "Brown", "Smith", "Zeta"};

std::string telephone_of(int i) {
  char text[18];
  snprintf(text, sizeof text, "T%06d", i);
  return text;
}

// Record i: long runs of equal last names; the company names the last name, so a record
// image always carries both fields of one write.
DirRecord record_of(int i, const char* last) {
  std::string company = std::string("of ") + last;
  return make_record(i % 3 ? "Ann" : "Bob", last, telephone_of(i).c_str(), company.c_str());
}

class ScanTest : public FileManagerTest {
 protected:
  void SetUp() override {
    FileManagerTest::SetUp();
    db_set_durable(false);
  }
  // Fills a directory of n records (closed again) and deletes every seventh.
  void fill(int n) {
    ASSERT_EQ(open_directory(1), 0);
    for (int i = 0; i < n; ++i) {
      DirRecord r = record_of(i, LASTS[(i * 7) % std::size(LASTS)]);
      ASSERT_EQ(fm_addrec(0, &r), 0);
    }
    for (int i = 0; i < n; i += 7) {
      DirRecord probe = record_of(i, "");
      ASSERT_TRUE(land_exact(1, probe));
      ASSERT_EQ(fm_delrec(0), 0);
    }
    ASSERT_EQ(fm_close(0), 0);
  }
};

struct Seen {
  long recno;
  DirRecord record;
};

// Every record of a pass over index key_number from `from` (may be null).
std::vector<Seen> scan_all(int file, int key_number, const DirRecord* from, long* batches) {
  std::vector<Seen> out;
  FmScan* scan = nullptr;
  EXPECT_EQ(fm_scan_begin(file, key_number, from, &scan), 0);
  if (!scan) return out;
  for (;;) {
    Seen s{};
    int status = fm_scan_next(scan, &s.record, &s.recno);
    if (status == FM_END_OF_FILE) break;
    EXPECT_EQ(status, 0);
    if (status != 0) break;
    out.push_back(s);
  }
  if (batches) *batches = fm_scan_batches(scan);
  fm_scan_end(scan);
  return out;
}

// The same through the file manager's own steps: fm_find_partial, then fm_next.
std::vector<long> stepped(int file, int key_number, const DirRecord* from) {
  std::vector<long> out;
  fm_select_index(file, key_number);
  DirRecord r = from ? *from : make_record("", "", "", "");
  int status = fm_find_partial(file, &r);
  while (status == 0) {
    out.push_back(fm_current_recno());
    status = fm_next(file, &r);
  }
  fm_ulckrec(file);
  return out;
}

std::vector<long> recnos(const std::vector<Seen>& seen) {
  std::vector<long> out;
  for (const Seen& s : seen) out.push_back(s.recno);
  return out;
}

TEST_F(ScanTest, APassHandsOutTheLiveRecordsOfEachIndexAsTheStepsDo) {
  fill(1300);
  ASSERT_EQ(open_directory(2), 0);
  DirRecord smith = make_record("Bob", "Smith", "T000650", "");
  struct Case {
    int key;
    const DirRecord* from;
  } cases[] = {{1, nullptr}, {2, nullptr}, {3, nullptr}, {4, nullptr},
               {2, &smith},  {1, &smith},  {3, &smith}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "key " << c.key << (c.from ? " from" : ""));
    long batches = 0;
    std::vector<Seen> seen = scan_all(0, c.key, c.from, &batches);
    std::vector<long> want = stepped(0, c.key, c.from);
    EXPECT_EQ(recnos(seen), want);
    if (!c.from) {
      EXPECT_EQ(seen.size(), size_t(1300 - 1300 / 7 - 1));
      EXPECT_GE(batches, 3);  // 1300 entries, at most 512 a batch
    }
    // Each record as it is stored, whole.
    for (const Seen& s : seen) {
      ASSERT_EQ(field_text(s.record.company, 30), "of " + field_text(s.record.last, 30));
    }
  }
}

TEST_F(ScanTest, APassLeavesTheFilesPositionsAndRecordLockAsTheyWere) {
  fill(600);
  ASSERT_EQ(open_directory(2), 0);
  DirRecord r = record_of(299, "");
  fm_select_index(0, 1);
  ASSERT_EQ(fm_find_partial(0, &r), 0);  // record 300 shown and locked, by telephone
  long recno = fm_current_recno();
  ASSERT_EQ(scan_all(0, 3, nullptr, nullptr).size(), size_t(600 - 600 / 7 - 1));
  EXPECT_EQ(fm_current_recno(), recno);
  ASSERT_EQ(fm_next(0, &r), 0);  // the telephone index goes on from where it stood
  EXPECT_EQ(field_text(r.telephone, 17), telephone_of(300));
}

TEST_F(ScanTest, ArgumentsThatNameNoIndexAreRefused) {
  fill(10);
  ASSERT_EQ(open_directory(2), 0);
  FmScan* scan = nullptr;
  EXPECT_EQ(fm_scan_begin(0, 0, nullptr, &scan), FM_BAD_ARGUMENT);
  EXPECT_EQ(fm_scan_begin(0, 5, nullptr, &scan), FM_BAD_ARGUMENT);
  EXPECT_EQ(fm_scan_begin(3, 1, nullptr, &scan), FM_BAD_ARGUMENT);
  EXPECT_EQ(scan, nullptr);
  EXPECT_EQ(fm_scan_next(nullptr, nullptr, nullptr), FM_BAD_ARGUMENT);
  fm_scan_end(nullptr);
}

// A pass ends at the last entry and stays there; a key beyond every other gives nothing.
TEST_F(ScanTest, APassFromBeyondTheLastKeyIsEmptyAndAnEndedPassStaysEnded) {
  fill(30);
  ASSERT_EQ(open_directory(2), 0);
  DirRecord beyond = make_record("", "zzzz", "", "");
  EXPECT_TRUE(scan_all(0, 3, &beyond, nullptr).empty());
  FmScan* scan = nullptr;
  ASSERT_EQ(fm_scan_begin(0, 1, nullptr, &scan), 0);
  DirRecord r;
  int n = 0;
  while (fm_scan_next(scan, &r, nullptr) == 0) ++n;
  EXPECT_EQ(n, 30 - 30 / 7 - 1);
  EXPECT_EQ(fm_scan_next(scan, &r, nullptr), FM_END_OF_FILE);
  fm_scan_end(scan);
}

// Another process changes the directory between the first batch and the second: the pass
// finds its place again and sees the directory as it is now beyond it.
TEST_F(ScanTest, AChangeAnotherProcessMakesBetweenBatchesIsSeen) {
  fill(1400);
  Signal go, done;
  int pid = run_child([&] {
    if (!go.wait()) return 2;
    char base[16] = "KESTRANS";
    int file = fm_open(base, 97, 2, keys_, 4, fields_);
    if (file < 0) return 3;
    // By last name: T001301 (Zeta) moves to the end ("Zz"), T001303 (Smith, ahead of the
    // place) is deleted, a new record comes at the end ("Zzz"), and T000001 (Baker, in the
    // first batch) moves to the end too: it was handed out once and is not handed out again.
    fm_select_index(file, 1);
    for (int i : {1301, 1, 1303}) {
      DirRecord r = record_of(i, "");
      if (fm_find_exact(file, &r) != 0) return 4;
      if (i == 1303) {
        if (fm_delrec(file) != 0) return 5;
      } else {
        DirRecord moved = record_of(i, "Zz");
        if (fm_updrec(file, &moved) != 0) return 6;
      }
      fm_ulckrec(file);
    }
    DirRecord added = record_of(5000, "Zzz");
    if (fm_addrec(file, &added) != 0) return 7;
    if (fm_close(file) != 0) return 8;
    done.raise();
    return 0;
  });
  ASSERT_EQ(open_directory(2), 0);
  FmScan* scan = nullptr;
  ASSERT_EQ(fm_scan_begin(0, 3, nullptr, &scan), 0);  // by last name
  std::vector<Seen> seen;
  Seen s{};
  ASSERT_EQ(fm_scan_next(scan, &s.record, &s.recno), 0);  // the first batch is read
  seen.push_back(s);
  long first_batches = fm_scan_batches(scan);
  go.raise();
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(wait_child(pid), 0);
  while (fm_scan_next(scan, &s.record, &s.recno) == 0) seen.push_back(s);
  EXPECT_GT(fm_scan_batches(scan), first_batches);
  fm_scan_end(scan);
  std::vector<std::string> phones;
  std::set<long> unique;
  for (const Seen& x : seen) {
    phones.push_back(field_text(x.record.telephone, 17));
    unique.insert(x.recno);
  }
  EXPECT_EQ(unique.size(), seen.size());
  auto count = [&](const std::string& p) { return std::count(phones.begin(), phones.end(), p); };
  EXPECT_EQ(count(telephone_of(1)), 1);
  EXPECT_EQ(count(telephone_of(1301)), 1);
  EXPECT_EQ(count(telephone_of(1303)), 0);
  EXPECT_EQ(count(telephone_of(5000)), 1);
  // The moved and the added records came last, in key order.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(field_text(seen.back().record.last, 30), "Zzz");
  EXPECT_EQ(field_text(seen[seen.size() - 2].record.last, 30), "Zz");
  // T001301; T000001, a Zz too now, was handed out before.
  EXPECT_EQ(seen[seen.size() - 2].recno, 1302);
}

// A writer process adds, changes and deletes all the time while this process makes passes
// by last name, each of several batches: every pass is in key order, hands each record out
// once, and holds each record whole and where its key belongs (a change half made would put
// a record under its old key with its new name). The writer's adds go through: a pass sees
// more records than the one before at least once.
TEST_F(ScanTest, PassesWhileAnotherProcessWritesNeverSeeHalfAnOperation) {
  fill(1500);
  Signal started;
  int pid = run_child([&] {
    char base[16] = "KESTRANS";
    int file = fm_open(base, 97, 2, keys_, 4, fields_);
    if (file < 0) return 2;
    started.raise();
    unsigned seed = 12345;
    auto next = [&] {
      seed = seed * 1103515245u + 12345u;
      return int((seed >> 8) % 100000);
    };
    int added = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
      int what = next() % 3;
      if (what == 0) {
        DirRecord r = record_of(10000 + added++, LASTS[next() % std::size(LASTS)]);
        if (fm_addrec(file, &r) != 0) return 3;
        continue;
      }
      fm_select_index(file, 1);
      DirRecord probe = record_of(next() % 1500, "");
      int found = fm_find_exact(file, &probe);
      if (found != 0) {  // deleted already
        fm_ulckrec(file);
        continue;
      }
      int status;
      if (what == 1) {
        const char* last = LASTS[next() % std::size(LASTS)];
        std::string name = std::string(last) + std::to_string(next() % 5);
        DirRecord r = probe;
        memset(r.last, 0, sizeof r.last);
        memset(r.company, 0, sizeof r.company);
        memcpy(r.last, name.data(), name.size());
        std::string company = "of " + name;
        memcpy(r.company, company.data(), company.size());
        status = fm_updrec(file, &r);
      } else {
        status = fm_delrec(file);
      }
      fm_ulckrec(file);
      if (status != 0) return 4;
    }
    return fm_close(file) == 0 ? 0 : 5;
  });
  ASSERT_TRUE(started.wait());
  ASSERT_EQ(open_directory(2), 0);
  fm_select_index(0, 3);
  int passes = 0;
  long most_batches = 0;
  std::set<size_t> sizes;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0 || passes < 3) {
    long batches = 0;
    std::vector<Seen> seen = scan_all(0, 3, nullptr, &batches);
    ++passes;
    most_batches = std::max(most_batches, batches);
    sizes.insert(seen.size());
    std::set<long> unique;
    std::string before;
    long before_recno = 0;
    for (const Seen& s : seen) {
      std::string last = field_text(s.record.last, 30);
      ASSERT_EQ(field_text(s.record.company, 30), "of " + last) << "record " << s.recno;
      ASSERT_TRUE(unique.insert(s.recno).second) << "record " << s.recno << " twice";
      unsigned char key[KEY_BUFFER_SIZE];
      fm_build_key(0, &s.record, key);
      std::string k(reinterpret_cast<char*>(key), 30);
      ASSERT_TRUE(before.empty() || before < k || (before == k && before_recno < s.recno))
          << "record " << s.recno << " (" << last << ") out of order in pass " << passes;
      before = k;
      before_recno = s.recno;
    }
    if (passes > 100000) break;
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_GE(passes, 3);
  EXPECT_GE(most_batches, 3);
  EXPECT_GT(sizes.size(), 1u) << "the passes never saw the writer's changes";
  ASSERT_EQ(fm_close(0), 0);
  EXPECT_TRUE(checkers_pass());
}

}  // namespace
