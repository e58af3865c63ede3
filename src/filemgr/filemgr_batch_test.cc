// Batches of adds (fm_batch_begin .. fm_batch_commit): one operation of the journal, seen by
// nobody before its commit and whole after it, its duplicate checks seeing the directory and
// the batch's own adds; a failed add ends the batch with nothing written; the write lock's
// wait is bounded as fm_set_write_wait says, and other writers queue behind each other.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>

#include "base/base_lock.h"
#include "dbase/dbase.h"
#include "filemgr/filemgr_test_util.h"

namespace {

class BatchTest : public FileManagerTest {
 protected:
  void SetUp() override {
    FileManagerTest::SetUp();
    ASSERT_EQ(open_directory(1), 0);
    add_all(0, {make_record("Ann", "Adams", "555-0001", "Acme"),
                make_record("Bob", "Baker", "555-0002", "")});
  }
  // The number of live records whose telephone is tel, read with a handle of its own.
  long stored(const std::string& tel) {
    DbfFile* dbf = nullptr;
    if (dbf_open("KESTRANS.DBF", &dbf) != DB_OK) return -1;
    long count = 0, found = 0;
    dbf_record_count(dbf, &count);
    unsigned char image[128];
    for (long n = 1; n <= count; ++n) {
      int deleted = 0;
      if (dbf_read(dbf, n, image, &deleted) != DB_OK) break;
      std::string t(reinterpret_cast<char*>(image) + 50, 17);
      t.erase(t.find_last_not_of(' ') + 1);
      if (!deleted && t == tel) ++found;
    }
    dbf_close(dbf);
    return found;
  }
};

std::string phone(int i) {
  char t[18];
  snprintf(t, sizeof t, "556-%05d", i);
  return t;
}

TEST_F(BatchTest, ABatchIsOneOperationSeenWholeAfterItsCommitOnly) {
  const std::string before = directory_bytes();
  ASSERT_EQ(fm_batch_begin(0), 0);
  EXPECT_TRUE(fm_in_batch(0));
  long last_bytes = fm_batch_bytes(0);
  // Enough adds that leaves split inside the batch: later adds read pages the batch made.
  for (int i = 0; i < 300; ++i) {
    DirRecord r = make_record("Max", ("Moss" + std::to_string((i * 37) % 300)).c_str(),
                              phone(i).c_str(), i % 2 ? "Moss Ltd" : "");
    ASSERT_EQ(fm_addrec_unique(0, &r, 1), 0) << i;
    EXPECT_EQ(fm_current_recno(), 3 + i);
    EXPECT_GT(fm_batch_bytes(0), last_bytes);
    last_bytes = fm_batch_bytes(0);
  }
  // Duplicates of a record stored before and of one added earlier in the batch: refused,
  // nothing written for them, the batch goes on.
  DirRecord old_one = make_record("Ann", "Again", "555-0001", "");
  DirRecord batch_one = make_record("Max", "Again", phone(17).c_str(), "");
  EXPECT_EQ(fm_addrec_unique(0, &old_one, 1), FM_DUPLICATE_KEY);
  EXPECT_EQ(fm_addrec_unique(0, &batch_one, 1), FM_DUPLICATE_KEY);
  EXPECT_TRUE(fm_in_batch(0));
  EXPECT_EQ(fm_batch_bytes(0), last_bytes);
  // Before the commit nothing has reached the files, and no other writer gets in. The
  // record count and index locks are held on a network file system only (this suite runs
  // again with KESTRANO_NETWORK_FS=1).
  EXPECT_EQ(directory_bytes(), before);
  EXPECT_TRUE(test_lock_refused("KESTRANS.DBF", DIR_LOCK_WRITE, F_WRLCK));
  const char* network = getenv("KESTRANO_NETWORK_FS");
  bool file_locks = network && std::strcmp(network, "1") == 0;
  EXPECT_EQ(test_lock_refused("KESTRANS.DBF", DB_LOCK_BASE, F_WRLCK), file_locks);
  for (const char* ndx : {"KESTRAN1.NDX", "KESTRAN4.NDX"})
    EXPECT_EQ(test_lock_refused(ndx, DB_LOCK_BASE, F_WRLCK), file_locks) << ndx;
  ASSERT_EQ(fm_batch_commit(0), 0);
  EXPECT_FALSE(fm_in_batch(0));
  EXPECT_EQ(fm_batch_bytes(0), 0);
  EXPECT_FALSE(test_lock_refused("KESTRANS.DBF", DIR_LOCK_WRITE, F_WRLCK));
  EXPECT_EQ(directory_record_count(), 302);
  EXPECT_EQ(stored("555-0001"), 1);
  EXPECT_EQ(stored(phone(17)), 1);
  EXPECT_EQ(stored(phone(299)), 1);
  // Found through the indexes as any add is.
  ASSERT_TRUE(land_exact(3, make_record("", "Moss111", "", "")));
  fm_ulckrec(0);
  EXPECT_TRUE(shown_messages().empty());
  ASSERT_EQ(fm_close(0), 0);
  EXPECT_TRUE(checkers_pass());
}

TEST_F(BatchTest, AFailedAddEndsTheBatchWithNothingWritten) {
  const std::string before = directory_bytes();
  // The record's append failing, then its first key: each time the batch's earlier adds go
  // with it.
  for (DbOp op : {DB_OP_WRITE, DB_OP_ADD}) {
    SCOPED_TRACE(op == DB_OP_WRITE ? "the append fails" : "a key's add fails");
    ASSERT_EQ(fm_batch_begin(0), 0);
    for (int i = 0; i < 5; ++i) {
      DirRecord r = make_record("Cy", "Clark", phone(100 * int(op) + i).c_str(), "");
      ASSERT_EQ(fm_addrec(0, &r), 0);
    }
    clear_messages();
    DirRecord r = make_record("Di", "Dunn", phone(999).c_str(), "");
    db_test_fail_next(op, DB_ERR_IO);
    EXPECT_EQ(fm_addrec(0, &r), FM_IO_ERROR);
    EXPECT_FALSE(fm_in_batch(0));
    EXPECT_FALSE(shown_messages().empty());  // the boxes of the failing step
    EXPECT_EQ(fm_batch_commit(0), FM_BAD_ARGUMENT);
    EXPECT_EQ(directory_bytes(), before);
    EXPECT_FALSE(test_lock_refused("KESTRANS.DBF", DIR_LOCK_WRITE, F_WRLCK));
  }
  // A batch dropped by its caller, and one left open at fm_close: nothing written either.
  ASSERT_EQ(fm_batch_begin(0), 0);
  DirRecord r = make_record("Ed", "Evans", phone(5).c_str(), "");
  ASSERT_EQ(fm_addrec(0, &r), 0);
  fm_batch_abort(0);
  EXPECT_FALSE(fm_in_batch(0));
  ASSERT_EQ(fm_batch_begin(0), 0);
  ASSERT_EQ(fm_addrec(0, &r), 0);
  ASSERT_EQ(fm_close(0), 0);
  EXPECT_EQ(directory_bytes(), before);
  ASSERT_EQ(open_directory(2), 0);
  EXPECT_EQ(fm_addrec(0, &r), 0);  // nothing stayed locked
  ASSERT_EQ(fm_close(0), 0);
  EXPECT_TRUE(checkers_pass());
}

TEST_F(BatchTest, OnlyAddsGoIntoABatch) {
  ASSERT_TRUE(land_exact(1, make_record("", "", "555-0001", "")));
  fm_ulckrec(0);
  ASSERT_EQ(fm_batch_begin(0), 0);
  EXPECT_EQ(fm_batch_begin(0), FM_BAD_ARGUMENT);
  DirRecord changed = make_record("Ann", "Zed", "555-0001", "");
  EXPECT_EQ(fm_updrec(0, &changed), FM_BAD_ARGUMENT);
  EXPECT_EQ(fm_delrec(0), FM_BAD_ARGUMENT);
  EXPECT_EQ(fm_addkey(0, 0), 0);
  EXPECT_TRUE(fm_in_batch(0));
  ASSERT_EQ(fm_batch_commit(0), 0);  // a batch of no adds commits nothing
  EXPECT_EQ(fm_batch_commit(0), FM_BAD_ARGUMENT);
  EXPECT_EQ(fm_batch_begin(5), FM_BAD_ARGUMENT);
  EXPECT_EQ(fm_set_write_wait(0, -1), FM_BAD_ARGUMENT);
  EXPECT_EQ(fm_set_write_wait(5, 10), FM_BAD_ARGUMENT);
  EXPECT_EQ(directory_record_count(), 2);
}

// Another process holds the directory's write lock: a batch waits for it as long as
// fm_set_write_wait says, then gives FM_LOCKED without a box; given back in time, the wait
// ends soon after.
TEST_F(BatchTest, TheWriteLockIsWaitedForAsLongAsSetThenRefused) {
  struct Case {
    int held_ms;
    long wait_ms;
    int status;
  } cases[] = {{60, 1000, FM_OK}, {600, 100, FM_LOCKED}};
  for (const Case& c : cases) {
    SCOPED_TRACE("held " + std::to_string(c.held_ms) + " ms, waited for up to " +
                 std::to_string(c.wait_ms));
    Signal locked;
    int pid = run_child([&] {
      int fd = open("KESTRANS.DBF", O_RDWR);
      if (base_region_lock(fd, DIR_LOCK_WRITE, 1, F_WRLCK) != BASE_LOCK_OK) return 2;
      locked.raise();
      usleep(useconds_t(c.held_ms) * 1000);
      close(fd);
      return 0;
    });
    ASSERT_TRUE(locked.wait());
    ASSERT_EQ(fm_set_write_wait(0, c.wait_ms), 0);
    clear_messages();
    auto start = std::chrono::steady_clock::now();
    int status = fm_batch_begin(0);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status, c.status);
    if (status == FM_OK) {
      // Had within a generous bound of the holder's end.
      EXPECT_GE(waited, std::chrono::milliseconds(c.held_ms / 2));
      EXPECT_LT(waited, std::chrono::milliseconds(c.held_ms + 500));
      ASSERT_EQ(fm_batch_commit(0), 0);
    } else {
      EXPECT_GE(waited, std::chrono::milliseconds(c.wait_ms - 5));
      EXPECT_LT(waited, std::chrono::milliseconds(c.held_ms));
      EXPECT_FALSE(fm_in_batch(0));
    }
    EXPECT_TRUE(shown_messages().empty());
    EXPECT_EQ(wait_child(pid), 0);
  }
}

// Writers that wait queue at the directory's turnstile: one writer keeps taking the lock
// again at once, as an import's batches do, and a writer of another process that waits
// beside it still gets it within its wait, each time. (On a network file system the adds
// also take the record count and index locks, which have no turnstile: not run there.)
TEST_F(BatchTest, AWriterThatTakesTheLockAgainAtOnceStarvesNoOther) {
  Signal ready, done;
  int pid = run_child([&] {
    char base[16] = "KESTRANS";
    int file = fm_open(base, 97, 2, keys_, 4, fields_);
    if (file < 0) return 2;
    fm_set_write_wait(file, 5000);
    ready.raise();
    int status = 0;
    // Batches held about 2 ms each, back to back, until told to stop (or 20 s have gone).
    auto start = std::chrono::steady_clock::now();
    for (int n = 0; status == 0; ++n) {
      pollfd p{done.fd[0], POLLIN, 0};
      if (poll(&p, 1, 0) == 1 || std::chrono::steady_clock::now() - start > std::chrono::seconds(20))
        break;
      if (fm_batch_begin(file) != 0) return 3;
      DirRecord r = make_record("Im", "Porter", phone(20000 + n).c_str(), "");
      status = fm_addrec(file, &r);
      usleep(2000);
      if (fm_batch_commit(file) != 0) return 4;
    }
    fm_close(file);
    return status == 0 ? 0 : 5;
  });
  ASSERT_TRUE(ready.wait());
  usleep(20000);
  ASSERT_EQ(fm_set_write_wait(0, 200), 0);
  for (int i = 0; i < 40; ++i) {
    DirRecord r = make_record("Typed", "Person", phone(30000 + i).c_str(), "");
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(fm_addrec_unique(0, &r, 1), 0) << "add " << i;
    // The batch under way and little more.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150)) << i;
  }
  done.raise();
  EXPECT_EQ(wait_child(pid), 0);
  ASSERT_EQ(fm_close(0), 0);
  EXPECT_TRUE(checkers_pass());
}

}  // namespace
