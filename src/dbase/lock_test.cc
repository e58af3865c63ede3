// Locks: between two handles of one process and between real processes (fork). A refused
// lock answers 20 at once; locks belong to their handle.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "dbase/dbase.h"
#include "dbase/dbase_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point since) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_set_durable(false);
    db_set_lock_mode(0);
    dbf = dir.file("KESTRANS.DBF");
    ndx = dir.file("KESTRAN1.NDX");
    ASSERT_EQ(dbf_create(dbf.c_str(), 4, DIRECTORY_FIELDS), DB_OK);
    ASSERT_EQ(ndx_create(ndx.c_str(), "TELEPHONE", 17, 'C'), DB_OK);
    DbfFile* f = nullptr;
    ASSERT_EQ(dbf_open(dbf.c_str(), &f), DB_OK);
    std::string rec(97, 'x');
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(dbf_write(f, DB_APPEND_RECNO, reinterpret_cast<const unsigned char*>(rec.data())), DB_OK);
    dbf_close(f);
  }
  TempDir dir;
  std::string dbf, ndx;
};

TEST_F(LockTest, TwoHandlesInOneProcessConflict) {
  DbfFile *a = nullptr, *b = nullptr;
  ASSERT_EQ(dbf_open(dbf.c_str(), &a), DB_OK);
  ASSERT_EQ(dbf_open(dbf.c_str(), &b), DB_OK);
  EXPECT_EQ(dbf_unlock_record(a), DB_NOT_LOCKED);
  EXPECT_EQ(dbf_unlock_count(a), DB_NOT_LOCKED);
  ASSERT_EQ(dbf_lock_record(a, 2), DB_OK);
  EXPECT_EQ(dbf_lock_record(a, 2), DB_ALREADY_LOCKED);
  EXPECT_EQ(dbf_lock_record(a, 3), DB_ALREADY_LOCKED);  // one record lock per handle
  auto t = Clock::now();
  EXPECT_EQ(dbf_lock_record(b, 2), DB_LOCKED);
  EXPECT_LT(elapsed_ms(t), 50);  // refused at once
  EXPECT_EQ(dbf_lock_record(b, 3), DB_OK);  // another record is free
  EXPECT_EQ(dbf_lock_record(a, 9), DB_ALREADY_LOCKED);
  ASSERT_EQ(dbf_lock_count(a), DB_OK);
  EXPECT_EQ(dbf_lock_count(a), DB_ALREADY_LOCKED);
  EXPECT_EQ(dbf_lock_count(b), DB_LOCKED);
  // Appending through b waits briefly for the count lock, then gives up.
  std::string rec(97, 'y');
  EXPECT_EQ(dbf_write(b, DB_APPEND_RECNO, reinterpret_cast<const unsigned char*>(rec.data())), DB_LOCKED);
  // Opening reads the header under the count lock: it too gives up while a holds it.
  DbfFile* c = nullptr;
  EXPECT_EQ(dbf_open(dbf.c_str(), &c), DB_LOCKED);
  ASSERT_EQ(dbf_unlock_count(a), DB_OK);
  EXPECT_EQ(dbf_lock_count(b), DB_OK);
  EXPECT_EQ(dbf_unlock_count(b), DB_OK);
  ASSERT_EQ(dbf_unlock_record(a), DB_OK);
  EXPECT_EQ(dbf_unlock_record(a), DB_NOT_LOCKED);
  EXPECT_EQ(dbf_lock_record(b, 2), DB_ALREADY_LOCKED);  // b still holds record 3
  dbf_unlock_record(b);
  EXPECT_EQ(dbf_lock_record(b, 2), DB_OK);
  EXPECT_EQ(dbf_lock_record(a, 1), DB_OK);
  EXPECT_EQ(dbf_lock_record(b, 4), DB_ALREADY_LOCKED);
  dbf_close(a);
  dbf_close(b);
}

TEST_F(LockTest, ClosingOneHandleKeepsAnotherHandlesLocks) {
  DbfFile *a = nullptr, *a2 = nullptr, *b = nullptr;
  ASSERT_EQ(dbf_open(dbf.c_str(), &a), DB_OK);
  ASSERT_EQ(dbf_open(dbf.c_str(), &a2), DB_OK);
  ASSERT_EQ(dbf_open(dbf.c_str(), &b), DB_OK);
  ASSERT_EQ(dbf_lock_record(a, 1), DB_OK);
  ASSERT_EQ(dbf_lock_record(a2, 2), DB_OK);
  ASSERT_EQ(dbf_close(a2), DB_OK);
  EXPECT_EQ(dbf_lock_record(b, 1), DB_LOCKED);
  dbf_close(a);
  EXPECT_EQ(dbf_lock_record(b, 1), DB_OK);  // gone with its handle
  dbf_close(b);

  NdxFile *x = nullptr, *x2 = nullptr, *y = nullptr;
  ASSERT_EQ(ndx_open(ndx.c_str(), &x), DB_OK);
  ASSERT_EQ(ndx_open(ndx.c_str(), &x2), DB_OK);
  ASSERT_EQ(ndx_open(ndx.c_str(), &y), DB_OK);
  ASSERT_EQ(ndx_lock(x), DB_OK);
  ASSERT_EQ(ndx_close(x2), DB_OK);
  EXPECT_EQ(ndx_lock(y), DB_LOCKED);
  ndx_close(x);
  EXPECT_EQ(ndx_lock(y), DB_OK);
  ndx_close(y);
}

TEST_F(LockTest, IndexLockBlocksWritersNotReaders) {
  NdxFile *x = nullptr, *y = nullptr;
  ASSERT_EQ(ndx_open(ndx.c_str(), &x), DB_OK);
  ASSERT_EQ(ndx_open(ndx.c_str(), &y), DB_OK);
  EXPECT_EQ(ndx_unlock(x), DB_INDEX_NOT_LOCKED);
  std::string k1 = pad("030 1", 17), k2 = pad("030 2", 17);
  auto K = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  ASSERT_EQ(ndx_lock(x), DB_OK);
  EXPECT_EQ(ndx_lock(x), DB_ALREADY_LOCKED);
  ASSERT_EQ(ndx_add(x, K(k1), 1), DB_OK);  // the holder adds under its own lock
  EXPECT_EQ(ndx_lock(y), DB_LOCKED);
  EXPECT_EQ(ndx_add(y, K(k2), 2), DB_LOCKED);     // a writer elsewhere gives up
  EXPECT_EQ(ndx_remove(y, K(k1), 1), DB_LOCKED);
  EXPECT_EQ(ndx_find(y, K(k1)), DB_OK);           // readers go on
  ASSERT_EQ(ndx_unlock(x), DB_OK);
  EXPECT_EQ(ndx_unlock(x), DB_INDEX_NOT_LOCKED);
  EXPECT_EQ(ndx_add(y, K(k2), 2), DB_OK);
  ndx_close(x);
  ndx_close(y);
}

// Runs body in a child process; the child reports its result as the exit status.
int in_child(int (*body)(const std::string&, const std::string&), const std::string& dbf,
             const std::string& ndx) {
  pid_t pid = fork();
  if (pid == 0) end_child(body(dbf, ndx));
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST_F(LockTest, LocksHeldByAnotherProcessAreRefusedAtOnce) {
  DbfFile* a = nullptr;
  NdxFile* x = nullptr;
  ASSERT_EQ(dbf_open(dbf.c_str(), &a), DB_OK);
  ASSERT_EQ(ndx_open(ndx.c_str(), &x), DB_OK);
  ASSERT_EQ(dbf_lock_record(a, 2), DB_OK);
  ASSERT_EQ(ndx_lock(x), DB_OK);
  int child = in_child(
      [](const std::string& d, const std::string& n) {
        DbfFile* f = nullptr;
        NdxFile* i = nullptr;
        auto attempts = [&] {
          if (dbf_open(d.c_str(), &f) != DB_OK || ndx_open(n.c_str(), &i) != DB_OK) return 90;
          auto t = Clock::now();
          if (dbf_lock_record(f, 2) != DB_LOCKED) return 91;
          if (ndx_lock(i) != DB_LOCKED) return 92;
          if (elapsed_ms(t) > 50) return 93;
          if (dbf_lock_record(f, 1) != DB_OK) return 94;
          if (dbf_lock_count(f) != DB_OK) return 95;
          return 0;
        };
        const int status = attempts();
        if (i) ndx_close(i);
        if (f) dbf_close(f);
        return status;
      },
      dbf, ndx);
  EXPECT_EQ(child, 0);
  // After the child ended its locks are gone.
  EXPECT_EQ(dbf_lock_count(a), DB_OK);
  dbf_close(a);
  ndx_close(x);
}

TEST_F(LockTest, OpeningWaitsBrieflyForAnAppendElsewhere) {
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t pid = fork();
  if (pid == 0) {
    DbfFile* f = nullptr;
    if (dbf_open(dbf.c_str(), &f) != DB_OK || dbf_lock_count(f) != DB_OK) _exit(1);
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    usleep(60 * 1000);  // an append in progress for 60 ms
    dbf_unlock_count(f);
    const int status = read(done[0], &c, 1) == 1 ? 0 : 3;
    dbf_close(f);
    end_child(status);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  DbfFile* f = nullptr;
  auto t = Clock::now();
  EXPECT_EQ(dbf_open(dbf.c_str(), &f), DB_OK);
  EXPECT_GE(elapsed_ms(t), 20);
  if (f) dbf_close(f);
  c = 'd';
  ASSERT_EQ(write(done[1], &c, 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST_F(LockTest, TwoProcessesAppendingGetDifferentRecordNumbers) {
  const int per_child = 150;
  pid_t pids[2];
  for (pid_t& pid : pids) {
    pid = fork();
    if (pid == 0) {
      DbfFile* f = nullptr;
      if (dbf_open(dbf.c_str(), &f) != DB_OK) _exit(1);
      std::string rec(97, char('a' + getpid() % 26));
      for (int i = 0; i < per_child; ++i)
        if (dbf_write(f, DB_APPEND_RECNO, reinterpret_cast<const unsigned char*>(rec.data())) != DB_OK) _exit(2);
      dbf_close(f);
      end_child(0);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  DbfFile* f = nullptr;
  ASSERT_EQ(dbf_open(dbf.c_str(), &f), DB_OK);
  long count = 0;
  ASSERT_EQ(dbf_record_count(f, &count), DB_OK);
  EXPECT_EQ(count, 3 + 2 * per_child);
  unsigned char buf[97];
  int deleted;
  for (long r = 1; r <= count; ++r) {
    ASSERT_EQ(dbf_read(f, r, buf, &deleted), DB_OK);
    EXPECT_EQ(deleted, 0);
  }
  dbf_close(f);
  std::vector<unsigned char> b = read_file_bytes(dbf);
  EXPECT_EQ(b.size(), size_t(161 + count * 98 + 1));
  EXPECT_EQ(b.back(), 0x1A);
}

}  // namespace

// dbf_lock_read takes the record lock and reads the record in one pass: the lock it takes is
// the one dbf_lock_record takes (between handles and between processes), the count is read at
// every call, and a failure tells which part failed and leaves no lock it took.
TEST_F(LockTest, LockAndReadTakeTheRecordLockAndReadTheRecordNow) {
  DbfFile *a = nullptr, *b = nullptr;
  ASSERT_EQ(dbf_open(dbf.c_str(), &a), DB_OK);
  ASSERT_EQ(dbf_open(dbf.c_str(), &b), DB_OK);
  std::string other(97, 'z');
  ASSERT_EQ(dbf_write(a, 2, reinterpret_cast<const unsigned char*>(other.data())), DB_OK);
  ASSERT_EQ(dbf_mark_deleted(a, 3), DB_OK);
  unsigned char buf[97];
  int deleted = -1, step = -1;
  ASSERT_EQ(dbf_lock_read(a, 2, buf, &deleted, &step), DB_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 97), other);
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(step, 0);
  EXPECT_EQ(dbf_lock_record(b, 2), DB_LOCKED);
  EXPECT_EQ(dbf_lock_read(b, 2, buf, &deleted, &step), DB_LOCKED);
  EXPECT_EQ(step, DBF_STEP_LOCK);
  EXPECT_EQ(dbf_unlock_record(b), DB_NOT_LOCKED);  // the refusal left b holding nothing
  // Another process is refused at once too, and reads the records nobody holds.
  int child = in_child(
      [](const std::string& d, const std::string&) {
        DbfFile* f = nullptr;
        if (dbf_open(d.c_str(), &f) != DB_OK) return 90;
        unsigned char r[97];
        int del = 0, st = 0;
        auto t = Clock::now();
        int status = 0;
        if (dbf_lock_read(f, 2, r, &del, &st) != DB_LOCKED || st != DBF_STEP_LOCK) status = 91;
        else if (elapsed_ms(t) > 50) status = 92;
        else if (dbf_lock_read(f, 1, r, &del, &st) != DB_OK || r[0] != 'x' || del != 0) status = 93;
        dbf_close(f);
        return status;
      },
      dbf, ndx);
  EXPECT_EQ(child, 0);
  // Holding a lock already, a handle keeps it, takes no other and still reads: here the
  // deleted record 3, which b can then lock.
  ASSERT_EQ(dbf_lock_read(a, 3, buf, &deleted, &step), DB_OK);
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(dbf_lock_record(b, 3), DB_OK);
  ASSERT_EQ(dbf_unlock_record(b), DB_OK);
  ASSERT_EQ(dbf_unlock_record(a), DB_OK);
  EXPECT_EQ(dbf_lock_record(b, 2), DB_OK);  // the only lock a held was record 2's
  ASSERT_EQ(dbf_unlock_record(b), DB_OK);
  // No such record yet: refused in the lock part, no lock left; once b appends it, a reads it.
  EXPECT_EQ(dbf_lock_read(a, 4, buf, &deleted, &step), DB_NO_RECORD);
  EXPECT_EQ(step, DBF_STEP_LOCK);
  EXPECT_EQ(dbf_unlock_record(a), DB_NOT_LOCKED);
  EXPECT_EQ(dbf_lock_read(a, 0, buf, &deleted, &step), DB_NO_RECORD);
  std::string fourth(97, 'q');
  ASSERT_EQ(dbf_write(b, DB_APPEND_RECNO, reinterpret_cast<const unsigned char*>(fourth.data())), DB_OK);
  ASSERT_EQ(dbf_lock_read(a, 4, buf, &deleted, &step), DB_OK);
  EXPECT_EQ(buf[96], 'q');
  ASSERT_EQ(dbf_unlock_record(a), DB_OK);
  // Injected failures: the lock part, then the read part (which leaves the record locked).
  db_test_fail_next(DB_OP_LOCK_RECORD, DB_ERR_IO);
  EXPECT_EQ(dbf_lock_read(a, 1, buf, &deleted, &step), DB_ERR_IO);
  EXPECT_EQ(step, DBF_STEP_LOCK);
  EXPECT_EQ(dbf_unlock_record(a), DB_NOT_LOCKED);
  db_test_fail_next(DB_OP_READ, DB_ERR_IO);
  EXPECT_EQ(dbf_lock_read(a, 1, buf, &deleted, &step), DB_ERR_IO);
  EXPECT_EQ(step, DBF_STEP_READ);
  EXPECT_EQ(dbf_lock_record(b, 1), DB_LOCKED);
  ASSERT_EQ(dbf_unlock_record(a), DB_OK);
  // A file cut short under the handle: the header still counts record 4, whose read comes
  // back short, so the file is reported corrupt (the read part; the lock stays).
  std::vector<unsigned char> bytes = read_file_bytes(dbf);
  bytes.resize(bytes.size() - 50);
  write_file_bytes(dbf, bytes);
  EXPECT_EQ(dbf_lock_read(a, 4, buf, &deleted, &step), DB_ERR_CORRUPT);
  EXPECT_EQ(step, DBF_STEP_READ);
  EXPECT_EQ(dbf_unlock_record(a), DB_OK);
  // Emptied under the handle, whose header read goes through a mapping of the file made
  // when it was whole: the file is reported corrupt, the process goes on.
  write_file_bytes(dbf, {});
  EXPECT_EQ(dbf_lock_read(a, 1, buf, &deleted, &step), DB_ERR_CORRUPT);
  EXPECT_EQ(step, DBF_STEP_LOCK);
  EXPECT_EQ(dbf_unlock_record(a), DB_NOT_LOCKED);
  EXPECT_EQ(dbf_lock_read(nullptr, 1, buf, &deleted, &step), DB_ERR_ARG);
  dbf_close(a);
  dbf_close(b);
}

namespace {

// A look asks about the record's lock and reads the record: refused as the lock would be
// (by another handle of this process and by another process), and it leaves no lock, in a
// read section of the directory (where it takes none) and outside one (where it reads under
// the lock and gives it back); a handle that holds a lock keeps it.
TEST_F(LockTest, ALookIsRefusedAsTheLockWouldBeAndLeavesNoLock) {
  DbfFile *a = nullptr, *b = nullptr;
  ASSERT_EQ(dbf_open(dbf.c_str(), &a), DB_OK);
  ASSERT_EQ(dbf_open(dbf.c_str(), &b), DB_OK);
  const char* names[] = {ndx.c_str()};
  DbDir* directory = nullptr;
  ASSERT_EQ(db_dir_open(dbf.c_str(), 1, names, DB_DIR_SHARED, &directory), DB_OK);
  ASSERT_EQ(dbf_attach(a, directory), DB_OK);
  std::string other(97, 'z');
  ASSERT_EQ(dbf_write(b, 2, reinterpret_cast<const unsigned char*>(other.data())), DB_OK);
  unsigned char buf[97];
  int deleted = -1, step = -1;
  for (bool in_section : {false, true}) {
    SCOPED_TRACE(in_section ? "in a read section" : "outside one");
    if (in_section) {
      ASSERT_EQ(db_dir_read_begin(directory), DB_OK);
    }
    ASSERT_EQ(dbf_look_read(a, 2, buf, &deleted, &step), DB_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 97), other);
    EXPECT_EQ(step, 0);
    EXPECT_EQ(dbf_unlock_record(a), DB_NOT_LOCKED);
    ASSERT_EQ(dbf_lock_record(b, 2), DB_OK);  // free after the look
    EXPECT_EQ(dbf_look_read(a, 2, buf, &deleted, &step), DB_LOCKED);
    EXPECT_EQ(step, DBF_STEP_LOCK);
    int child = in_child(
        [](const std::string& d, const std::string&) {
          DbfFile* f = nullptr;
          if (dbf_open(d.c_str(), &f) != DB_OK) return 90;
          unsigned char r[97];
          int del = 0, st = 0;
          int status = 0;
          if (dbf_look_read(f, 2, r, &del, &st) != DB_LOCKED || st != DBF_STEP_LOCK) status = 91;
          else if (dbf_look_read(f, 1, r, &del, &st) != DB_OK || r[0] != 'x') status = 92;
          else if (dbf_unlock_record(f) != DB_NOT_LOCKED) status = 93;
          dbf_close(f);
          return status;
        },
        dbf, ndx);
    EXPECT_EQ(child, 0);
    ASSERT_EQ(dbf_unlock_record(b), DB_OK);
    EXPECT_EQ(dbf_look_read(a, 9, buf, &deleted, &step), DB_NO_RECORD);
    EXPECT_EQ(dbf_unlock_record(a), DB_NOT_LOCKED);
    // Holding record 3, a keeps that lock and reads record 2 all the same.
    ASSERT_EQ(dbf_lock_record(a, 3), DB_OK);
    ASSERT_EQ(dbf_look_read(a, 2, buf, &deleted, &step), DB_OK);
    EXPECT_EQ(dbf_lock_record(b, 3), DB_LOCKED);
    EXPECT_EQ(dbf_lock_record(b, 2), DB_OK);
    ASSERT_EQ(dbf_unlock_record(b), DB_OK);
    ASSERT_EQ(dbf_unlock_record(a), DB_OK);
    // Injected failures: the question, then the read; neither leaves a lock.
    db_test_fail_next(DB_OP_LOCK_RECORD, DB_ERR_IO);
    EXPECT_EQ(dbf_look_read(a, 1, buf, &deleted, &step), DB_ERR_IO);
    EXPECT_EQ(step, DBF_STEP_LOCK);
    db_test_fail_next(DB_OP_READ, DB_ERR_IO);
    EXPECT_EQ(dbf_look_read(a, 1, buf, &deleted, &step), DB_ERR_IO);
    EXPECT_EQ(step, DBF_STEP_READ);
    EXPECT_EQ(dbf_unlock_record(a), DB_NOT_LOCKED);
    EXPECT_EQ(dbf_lock_record(b, 1), DB_OK);
    ASSERT_EQ(dbf_unlock_record(b), DB_OK);
    if (in_section) db_dir_read_end(directory);
  }
  dbf_close(a);
  dbf_close(b);
  EXPECT_EQ(db_dir_close(directory), DB_OK);
}

}  // namespace
