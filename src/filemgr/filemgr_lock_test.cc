// Locks between real processes: each child opens the files itself, as another copy of the
// program would.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <set>

#include "base/base_lock.h"
#include "dbase/dbase.h"
#include "filemgr/filemgr_test_util.h"

namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// The record count and index locks are taken on a network file system only: on a local
// one the directory's write lock keeps every writer out of them (this suite runs again with
// KESTRANO_NETWORK_FS=1, NetworkFs.ProcessesSharingADirectory).
bool network_fs() {
  const char* v = getenv("KESTRANO_NETWORK_FS");
  return v && strcmp(v, "1") == 0;
}

class LockTest : public FileManagerTest {
 protected:
  void SetUp() override {
    FileManagerTest::SetUp();
    ASSERT_EQ(open_directory(1), 0);
    ASSERT_EQ(fm_close(0), 0);
  }
  // In a child: opens the files itself (the parent's entries stay untouched).
  int child_open() {
    char base[16] = "KESTRANS";
    return fm_open(base, 97, 1, keys_, 4, fields_);
  }
  // Every process adds its records at the same moment; returns the number of children that
  // did not add all of theirs.
  int add_from_processes(int processes, int per_process) {
    Signal go;
    std::vector<int> pids;
    for (int p = 0; p < processes; ++p) {
      pids.push_back(run_child([&, p] {
        int file = child_open();
        if (file < 0) {
          for (const std::string& m : shown_messages()) fprintf(stderr, "process %d: %s\n", p, m.c_str());
          return 2;
        }
        if (!go.wait()) return 3;
        static const char* firsts[] = {"Ann", "Bob", "Cy", "Dee", "Eve"};
        static const char* lasts[] = {"Smith", "Jones", "Smithers", "Adams", "Baker", "Young"};
        for (int i = 0; i < per_process; ++i) {
          char phone[18];
          snprintf(phone, sizeof phone, "%d-%05d", p, i);
          DirRecord r = make_record(firsts[(i + p) % 5], lasts[(i * 7 + p) % 6], phone,
                                    i % 3 ? "Company" : "");
          int status = fm_addrec(file, &r);
          if (status != 0) {
            fprintf(stderr, "process %d: add %d gave %d\n", p, i, status);
            return 1;
          }
        }
        return fm_close(file) == 0 ? 0 : 4;
      }));
    }
    for (int p = 0; p < processes; ++p) go.raise();
    int failed = 0;
    for (int pid : pids) {
      int status = wait_child(pid);
      if (status != 0) {
        ADD_FAILURE() << "a process ended with " << status;
        ++failed;
      }
    }
    return failed;
  }
  // Walks one index through the file manager: entries in key order, each record once.
  void expect_index_walk(int file, int key, size_t want) {
    SCOPED_TRACE(key);
    fm_select_index(file, key);
    DirRecord r = make_record("", "", "", "");
    std::set<long> seen;
    std::string previous;
    const int offsets[5] = {0, 50, 0, 20, 67};
    const int lengths[5] = {0, 17, 20, 30, 30};
    for (int s = fm_find_partial(file, &r); s == 0; s = fm_next(file, &r)) {
      std::string key_text(reinterpret_cast<const char*>(&r) + offsets[key],
                           strnlen(reinterpret_cast<const char*>(&r) + offsets[key], size_t(lengths[key])));
      key_text.resize(size_t(lengths[key]), ' ');
      EXPECT_LE(previous, key_text);
      previous = key_text;
      EXPECT_TRUE(seen.insert(fm_current_recno()).second);
    }
    EXPECT_EQ(seen.size(), want);
  }
};

TEST_F(LockTest, TwoProcessesAddingAtOnceBothSucceed) {
  EXPECT_EQ(add_from_processes(2, 40), 0);
  EXPECT_EQ(directory_record_count(), 80);
  ASSERT_EQ(open_directory(2), 0);
  for (int key = 1; key <= 4; ++key) expect_index_walk(0, key, 80);
  EXPECT_TRUE(checkers_pass());
}

// The duplicate check runs inside the add, under the directory's write lock: of two copies
// storing the same new number at once, one stores it and the other is refused.
TEST_F(LockTest, TwoProcessesStoringTheSameNumberStoreItOnce) {
  constexpr int ROUNDS = 20;
  int stored = 0, refused = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    Signal go;
    char phone[18];
    snprintf(phone, sizeof phone, "777-%04d", round);
    std::vector<int> pids;
    for (int p = 0; p < 2; ++p) {
      pids.push_back(run_child([&, p] {
        int file = child_open();
        if (file < 0) return 2;
        if (!go.wait()) return 3;
        DirRecord r = make_record(p ? "Bob" : "Ann", "Same", phone, "");
        int status = fm_addrec_unique(file, &r, 1);
        fm_close(file);
        return status == 0 ? 0 : (status == -6 ? 6 : 1);
      }));
    }
    go.raise();
    go.raise();
    for (int pid : pids) {
      int status = wait_child(pid);
      if (status == 0) ++stored;
      else if (status == 6) ++refused;
      else ADD_FAILURE() << "a process ended with " << status;
    }
  }
  EXPECT_EQ(stored, ROUNDS);
  EXPECT_EQ(refused, ROUNDS);
  EXPECT_EQ(directory_record_count(), ROUNDS);
  EXPECT_TRUE(checkers_pass());
}

// Deleted records keep their keys, but only a live record makes a number taken.
TEST_F(LockTest, AUniqueAddCountsLiveRecordsOnly) {
  ASSERT_EQ(open_directory(1), 0);
  add_all(0, {make_record("Ann", "Adams", "555-1234", ""), make_record("Bob", "Baker", "555-9999", "")});
  ASSERT_TRUE(land_exact(1, make_record("", "", "555-1234", "")));
  ASSERT_EQ(fm_delrec(0), 0);
  std::string before = directory_bytes();
  DirRecord taken = make_record("Cy", "Clark", "555-9999", "");
  EXPECT_EQ(fm_addrec_unique(0, &taken, 1), -6);
  EXPECT_EQ(directory_bytes(), before);
  DirRecord again = make_record("Di", "Dunn", "555-1234", "");
  EXPECT_EQ(fm_addrec_unique(0, &again, 1), 0);
  EXPECT_EQ(directory_record_count(), 3);
  EXPECT_EQ(fm_addrec_unique(0, &again, 5), -3);  // no fifth index
  EXPECT_TRUE(shown_messages().empty());
  EXPECT_TRUE(checkers_pass());
}

TEST_F(LockTest, EightProcessesAddingFiveHundredEach) {
  // Durability is not what this shows; without it the run takes seconds, not minutes.
  db_set_durable(false);
  EXPECT_EQ(add_from_processes(8, 500), 0);
  EXPECT_EQ(directory_record_count(), 4000);
  for (const char* ndx : {"KESTRAN1.NDX", "KESTRAN2.NDX", "KESTRAN3.NDX", "KESTRAN4.NDX"}) {
    EXPECT_EQ(checker_entries("KESTRANS.DBF", ndx), 4000) << ndx;
  }
  ASSERT_EQ(open_directory(2), 0);
  for (int key = 1; key <= 4; ++key) expect_index_walk(0, key, 4000);
  EXPECT_TRUE(checkers_pass());
}

TEST_F(LockTest, ARecordHeldByAnotherProcessCannotBeLandedOn) {
  ASSERT_EQ(open_directory(1), 0);
  add_all(0, {make_record("Ann", "Adams", "555-1234", ""), make_record("Bob", "Smith", "555-9999", "")});
  fm_select_index(0, 3);
  DirRecord held = make_record("", "Smith", "", "");
  ASSERT_EQ(fm_find_exact(0, &held), 0);  // as Change holds it while it is on screen

  auto try_to_land = [this](int want) {
    return run_child([this, want] {
      int file = child_open();
      if (file < 0) return 2;
      clear_messages();
      fm_select_index(file, 3);
      DirRecord r = make_record("", "Smith", "", "");
      int exact = fm_find_exact(file, &r);
      show_status(exact);
      DirRecord p = make_record("", "S", "", "");
      int partial = fm_find_partial(file, &p);
      fm_ulckrec(file);
      DirRecord dup = make_record("", "", "555-9999", "");
      int exists = fm_key_exists(file, &dup, 1);
      // Inquire's looks are refused as the finds are, and hold nothing when they land.
      fm_select_index(file, 3);  // fm_key_exists left the telephone index current
      DirRecord l = make_record("", "Smith", "", "");
      int look_exact = fm_look_exact(file, &l);
      bool looked_free = record_is_free(2);
      DirRecord lp = make_record("", "S", "", "");
      int look_partial = fm_look_partial(file, &lp);
      DirRecord ln = make_record("", "Adams", "", "");
      fm_look_exact(file, &ln);
      int look_next = fm_look_next(file, &ln);
      if (want == 0)
        return exact == 0 && partial == 0 && exists == -6 && look_exact == 0 && looked_free &&
                       look_partial == 0 && look_next == -11 && shown_messages().empty()
                   ? 0
                   : 1;
      DirRecord la = make_record("", "", "", "");
      fm_select_index(file, 1);
      int look_first = fm_look_partial(file, &la);  // 555-1234, Adams: nobody holds it
      bool adams_free = record_is_free(1);
      int look_on = fm_look_next(file, &la);  // 555-9999, the held one
      return exact == -1 && partial == -1 && exists == -6 && look_exact == -1 &&
                     look_partial == -1 && look_first == 0 && adams_free && look_on == -1 &&
                     shown_messages() == std::vector<std::string>{"I/O ERROR"}
                 ? 0
                 : 1;
    });
  };
  EXPECT_EQ(wait_child(try_to_land(-1)), 0);
  ASSERT_EQ(fm_ulckrec(0), 0);  // Change declined
  EXPECT_EQ(wait_child(try_to_land(0)), 0);
  EXPECT_TRUE(checkers_pass());
}

// Another process holds one lock of the write path throughout: the directory's write lock
// refuses every change (a lock not obtained: FM_IO_ERROR, nothing shown, nothing written);
// an index or the record count refuses them only on a network file system, where the
// changes take those locks.
TEST_F(LockTest, AProcessThatCannotGetALockChangesNothing) {
  ASSERT_EQ(open_directory(1), 0);
  ASSERT_EQ(fm_set_write_wait(0, 20), 0);
  add_all(0, {make_record("Ann", "Adams", "555-1234", "")});
  enum Hold { INDEX_3, COUNT, WRITE };
  int round = 0;
  for (Hold hold : {INDEX_3, COUNT, WRITE}) {
    SCOPED_TRACE(hold == COUNT ? "record count" : hold == WRITE ? "write lock" : "index 3");
    Signal locked, done;
    int pid = run_child([&] {
      DbfFile* dbf = nullptr;
      NdxFile* ndx = nullptr;
      int status = 0;
      if (dbf_open("KESTRANS.DBF", &dbf) != DB_OK || ndx_open("KESTRAN3.NDX", &ndx) != DB_OK) status = 2;
      int fd = open("KESTRANS.DBF", O_RDWR);
      int taken = hold == COUNT   ? dbf_lock_count(dbf)
                  : hold == WRITE ? (base_region_lock(fd, DIR_LOCK_WRITE, 1, F_WRLCK) == BASE_LOCK_OK
                                         ? DB_OK
                                         : DB_LOCKED)
                                  : ndx_lock(ndx);
      if (status == 0 && taken != DB_OK) status = 3;
      if (status == 0) {
        locked.raise();
        done.wait();
      }
      close(fd);
      if (ndx) ndx_close(ndx);
      if (dbf) dbf_close(dbf);
      return status;
    });
    ASSERT_TRUE(locked.wait());
    bool refused = hold == WRITE || network_fs();
    std::string before = directory_bytes();
    clear_messages();
    char phone[16];
    snprintf(phone, sizeof phone, "555-000%d", round++);
    DirRecord added = make_record("Bob", "Baker", phone, "");
    int add = fm_addrec(0, &added);
    // Under the write lock no find gets in either (its read section waits for it).
    DirRecord changed = make_record("Ann", hold == COUNT ? "Young" : "Zimmer", "555-1234", "");
    int update = hold == WRITE ? FM_IO_ERROR
                 : land_exact(1, make_record("", "", "555-1234", "")) ? fm_updrec(0, &changed)
                                                                      : 100;
    fm_ulckrec(0);
    if (refused) {
      EXPECT_EQ(add, FM_IO_ERROR);
      // An update takes no record count lock.
      EXPECT_EQ(update, hold == COUNT ? FM_OK : FM_IO_ERROR);
      if (hold != COUNT) {
        EXPECT_EQ(directory_bytes(), before);
      }
    } else {
      EXPECT_EQ(add, FM_OK);
      EXPECT_EQ(update, FM_OK);
    }
    EXPECT_TRUE(shown_messages().empty());  // a refused lock shows nothing of its own
    done.raise();
    EXPECT_EQ(wait_child(pid), 0);
    // Nothing of the failed attempt stays locked.
    if (refused && hold != COUNT) {
      EXPECT_EQ(fm_addrec(0, &added), 0);
    }
    EXPECT_TRUE(checkers_pass());
  }
}

// Another process keeps the directory's write lock (as a copy in the middle of a long
// operation would): every change is a lock not obtained, -1 ("I/O ERROR") with nothing
// shown and nothing written, while finds and steps are refused as a region held elsewhere
// (-9, "Record Locked by Another User"). Once the lock is given back every change goes in.
TEST_F(LockTest, TheDirectoryWriteLockKeptElsewhereRefusesChangesWithIoErrorAndReadsWithLocked) {
  ASSERT_EQ(open_directory(1), 0);
  add_all(0, {make_record("Ann", "Adams", "555-1234", ""), make_record("Bob", "Baker", "555-2000", "")});
  // As Change and Delete hold the record they show, before the other process takes the lock.
  ASSERT_TRUE(land_exact(1, make_record("", "", "555-1234", "")));
  Signal locked, done;
  int pid = run_child([&] {
    int fd = open("KESTRANS.DBF", O_RDWR | O_CLOEXEC);
    if (fd < 0 || base_region_lock(fd, DIR_LOCK_WRITE, 1, F_WRLCK) != BASE_LOCK_OK) return 2;
    locked.raise();
    done.wait();
    close(fd);
    return 0;
  });
  ASSERT_TRUE(locked.wait());
  const std::string before = directory_bytes();
  clear_messages();
  DirRecord added = make_record("Cy", "Cole", "555-3000", "");
  DirRecord changed = make_record("Ann", "Zimmer", "555-1234", "");
  DirRecord probe = make_record("", "", "555-2000", "");
  const struct {
    const char* name;
    std::function<int()> run;
    int status;
  } cases[] = {
      {"add", [&] { return fm_addrec(0, &added); }, -1},
      {"add with the duplicate look", [&] { return fm_addrec_unique(0, &added, 1); }, -1},
      {"update", [&] { return fm_updrec(0, &changed); }, -1},
      {"delete", [&] { return fm_delrec(0); }, -1},
      {"find", [&] { return fm_find_exact(0, &probe); }, -9},
      {"look", [&] { return fm_look_exact(0, &probe); }, -9},
      {"step", [&] { return fm_look_next(0, &probe); }, -9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.status);
    EXPECT_EQ(directory_bytes(), before);
  }
  EXPECT_TRUE(shown_messages().empty());  // a refused lock shows nothing of its own
  done.raise();
  EXPECT_EQ(wait_child(pid), 0);
  ASSERT_TRUE(land_exact(1, make_record("", "", "555-1234", "")));
  EXPECT_EQ(fm_updrec(0, &changed), 0);
  EXPECT_EQ(fm_addrec(0, &added), 0);
  ASSERT_TRUE(land_exact(1, make_record("", "", "555-2000", "")));
  EXPECT_EQ(fm_delrec(0), 0);
  EXPECT_EQ(directory_record_count(), 3);
  EXPECT_TRUE(checkers_pass());
}

// Puts a read-only open of the file in the place of the descriptor the file manager's handle
// holds it by (the last one opened: the directory's own opens come first), so that the next
// exclusive lock on it fails as on a failing device (not as a region held elsewhere, which
// would be retried and stay silent).
bool make_lock_fail(const char* name) {
  for (int fd = 1023; fd >= 3; --fd) {
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    const char* slash = strrchr(target, '/');
    if (!slash || strcmp(slash + 1, name) != 0) continue;
    int read_only = open(name, O_RDONLY);
    if (read_only < 0) return false;
    bool done = dup2(read_only, fd) == fd;
    close(read_only);
    return done;
  }
  return false;
}

// The detail code that releasing a record lock that is not held records.
int release_detail() {
  DbfFile* dbf = nullptr;
  if (dbf_open("KESTRANS.DBF", &dbf) != DB_OK) return -1;
  dbf_unlock_record(dbf);
  int detail = db_detail_code();
  dbf_close(dbf);
  return detail;
}

TEST_F(LockTest, ALockThatFailsOutrightShowsItsOwnDetailCodeAndChangesNothing) {
  const struct {
    const char* file;
    const char* label;
    const char* detail;  // the kit's code family of the failing lock
  } cases[] = {{"KESTRANS.DBF", "LCKSIZ", "16[0-9][0-9]"}, {"KESTRAN2.NDX", "LCKNDX", "27[0-9][0-9]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fm_reset();
    ASSERT_EQ(open_directory(1), 0);
    add_all(0, {make_record("Ann", "Adams", "555-1234", "")});
    ASSERT_TRUE(make_lock_fail(c.file));
    std::string before = directory_bytes();
    clear_messages();
    DirRecord added = make_record("Bob", "Baker", "555-0000", "");
    if (!network_fs()) {
      // The handle's own lock is never asked for: the add goes through the directory's.
      EXPECT_EQ(fm_addrec(0, &added), 0);
      EXPECT_TRUE(shown_messages().empty());
      continue;
    }
    EXPECT_EQ(fm_addrec(0, &added), -1);
    // The code of the failed lock, not that of the releases after it.
    ASSERT_EQ(shown_messages().size(), 2u);
    EXPECT_EQ(shown_messages()[0], std::string("dBC III ERROR 1, FILE KESTRANS, RTN ") + c.label);
    EXPECT_THAT(shown_messages()[1], MatchesRegex(std::string("dBC III Error Code ") + c.detail +
                                                  ", KESTRANS, " + c.label));
    EXPECT_NE(shown_messages()[1], "dBC III Error Code " + std::to_string(release_detail()) +
                                       ", KESTRANS, " + c.label);
    EXPECT_EQ(directory_bytes(), before);
    // The locks taken before the failing one are given back.
    DbfFile* dbf = nullptr;
    NdxFile* ndx = nullptr;
    ASSERT_EQ(dbf_open("KESTRANS.DBF", &dbf), DB_OK);
    ASSERT_EQ(ndx_open("KESTRAN1.NDX", &ndx), DB_OK);
    EXPECT_EQ(dbf_lock_count(dbf), DB_OK);
    EXPECT_EQ(ndx_lock(ndx), DB_OK);
    ndx_close(ndx);
    dbf_close(dbf);
  }
}

TEST_F(LockTest, AttemptsOutlastAnotherProcessHoldingTheLocksForMilliseconds) {
  ASSERT_EQ(open_directory(1), 0);
  for (bool count : {true, false}) {
    SCOPED_TRACE(count ? "record count" : "index 1");
    Signal locked;
    int pid = run_child([&] {
      DbfFile* dbf = nullptr;
      NdxFile* ndx = nullptr;
      int status = 0;
      if (dbf_open("KESTRANS.DBF", &dbf) != DB_OK || ndx_open("KESTRAN1.NDX", &ndx) != DB_OK) status = 2;
      if (status == 0 && (count ? dbf_lock_count(dbf) : ndx_lock(ndx)) != DB_OK) status = 3;
      if (status == 0) {
        locked.raise();
        usleep(40000);  // longer than 200 attempts without a pause would last
      }
      if (ndx) ndx_close(ndx);
      if (dbf) dbf_close(dbf);
      return status;
    });
    ASSERT_TRUE(locked.wait());
    auto start = std::chrono::steady_clock::now();
    char phone[8];
    snprintf(phone, sizeof phone, "%d", count);
    DirRecord r = make_record("Ann", "Adams", phone, "");
    EXPECT_EQ(fm_addrec(0, &r), 0);
    // On a local file system the add does not wait for a lock it does not take.
    if (network_fs())
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    else
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    EXPECT_EQ(wait_child(pid), 0);
  }
  EXPECT_TRUE(shown_messages().empty());
  EXPECT_TRUE(checkers_pass());
}

}  // namespace
