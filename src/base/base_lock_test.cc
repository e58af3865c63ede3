// The shared byte-range locks: two opens of one file conflict as two processes do, a shared
// lock admits shared ones, a bounded retry gives up, a lock test takes nothing, and a
// process's locks go when it dies.

#include "base/base_lock.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/test_child.h"
#include "base/test_dir.h"

namespace {

constexpr off_t BYTE = off_t(1) << 40;  // far beyond the (empty) file: locks need no data

// Gives each test two separate opens of one lock file. They have to come from two open calls: a
// descriptor made by dup would share the first one's open file description, and its locks would
// not conflict.
class BaseLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.made());
    path = dir.file("LOCKS");
    a = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    b = open(path.c_str(), O_RDWR);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
  }
  void TearDown() override {
    close(a);
    close(b);
  }
  TempDir dir;
  std::string path;
  // Start at -1 so that TearDown, which runs even when SetUp stops early, has no real descriptor
  // to close by mistake.
  int a = -1, b = -1;
};

TEST_F(BaseLockTest, TwoOpensConflictAsTwoProcessesDo) {
  struct Row {
    short first, second;
    int result;
  } rows[] = {
      {F_WRLCK, F_WRLCK, BASE_LOCK_HELD},
      {F_WRLCK, F_RDLCK, BASE_LOCK_HELD},
      {F_RDLCK, F_WRLCK, BASE_LOCK_HELD},
      {F_RDLCK, F_RDLCK, BASE_LOCK_OK},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.first << " then " << row.second);
    ASSERT_EQ(base_region_lock(a, BYTE, 1, row.first), BASE_LOCK_OK);
    // Asked before b tries its own lock, so the test's forecast and the real attempt are checked
    // against the same state.
    EXPECT_EQ(base_region_held_elsewhere(b, BYTE, row.second), row.result == BASE_LOCK_HELD);
    EXPECT_EQ(base_region_lock(b, BYTE, 1, row.second), row.result);
    EXPECT_FALSE(base_region_held_elsewhere(a, BYTE + 1, F_WRLCK));  // the next byte is free
    EXPECT_EQ(base_region_unlock(a, BYTE), BASE_LOCK_OK);
    EXPECT_EQ(base_region_unlock(b, BYTE), BASE_LOCK_OK);
    EXPECT_EQ(base_region_lock(b, BYTE, 1, F_WRLCK), BASE_LOCK_OK);  // both released
    EXPECT_EQ(base_region_unlock(b, BYTE), BASE_LOCK_OK);
  }
}

TEST_F(BaseLockTest, ASpanCoversEachOfItsBytesAndTheRetryGivesUp) {
  ASSERT_EQ(base_region_lock(a, BYTE, 3, F_WRLCK), BASE_LOCK_OK);
  for (off_t k = 0; k < 3; ++k) EXPECT_TRUE(base_region_held_elsewhere(b, BYTE + k, F_RDLCK));
  // BYTE + 2 is the last byte of the span a holds, so a lock one byte short would let this
  // through. Three tries sleep twice, 200 microseconds in all.
  EXPECT_EQ(base_region_lock_retry(b, BYTE + 2, F_WRLCK, 3, 100), BASE_LOCK_HELD);
  EXPECT_EQ(base_region_lock_retry(b, BYTE + 2, F_WRLCK, 0, 100), BASE_LOCK_HELD);  // no try
  EXPECT_EQ(base_region_unlock(a, BYTE, 3), BASE_LOCK_OK);
  EXPECT_EQ(base_region_lock_retry(b, BYTE + 2, F_WRLCK, 3, 100), BASE_LOCK_OK);
}

TEST_F(BaseLockTest, ABadDescriptorIsAnErrorNotHeld) {
  EXPECT_EQ(base_region_lock(-1, BYTE, 1, F_WRLCK), BASE_LOCK_ERROR);
  // Were the error retried like a held lock, this call would sleep 999 times for a millisecond,
  // about a second.
  EXPECT_EQ(base_region_lock_retry(-1, BYTE, F_WRLCK, 1000, 1000), BASE_LOCK_ERROR);  // at once
  EXPECT_FALSE(base_region_held_elsewhere(-1, BYTE, F_WRLCK));
}

TEST_F(BaseLockTest, ADeadProcessHoldsNothing) {
  // The child reports through this pipe once it has tried the lock; the parent's read blocks until
  // then, so the checks cannot run too early.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child needs its own open: the descriptors inherited through fork share the parent's open
    // file description, and a lock taken through a would not conflict with the parent's.
    int fd = open(path.c_str(), O_RDWR);
    char c = base_region_lock(fd, BYTE, 1, F_WRLCK) == BASE_LOCK_OK ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) end_child(2);
    // Keeps the child, and with it the lock, alive until the parent kills it.
    pause();
    end_child(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_EQ(base_region_lock(a, BYTE, 1, F_RDLCK), BASE_LOCK_HELD);
  kill(child, SIGKILL);
  int status = 0;
  // Waits for the child to be gone, its descriptors closed and the lock dropped; without it the
  // next attempt could still find the byte held.
  waitpid(child, &status, 0);
  EXPECT_EQ(base_region_lock(a, BYTE, 1, F_WRLCK), BASE_LOCK_OK);
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
