/*
 * Exercises the record file table from opening to closing: slot use, record positions, links, and
 * the numbered message for each misuse. Calls that end the program run inside EXPECT_EXIT, in a
 * child process, so neither the exit nor the files opened there reach the test itself. The other
 * tests work on real files and compare their bytes or descriptors afterwards.
 */
#include "help/record_file.h"

#include <functional>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "help/help_test_util.h"
#include "screen/screen.h"
#include "term/term.h"

namespace {
class RecordFileTest : public HelpFixture {};

// Opens in mode 2, which creates a missing file. The handle starts at -2, a value the open never
// stores, so equality with the result proves that it was written.
int open_new(const std::string& path, int size = 4) {
  int handle = -2;
  int result = open_record_file(path.c_str(), 2, size, &handle);
  EXPECT_EQ(result, handle);
  return result;
}

TEST_F(RecordFileTest, SeventeenthOpenAborts) {
  EXPECT_EXIT(
      {
        for (int i = 0; i < 17; ++i) open_new("f" + std::to_string(i));
      },
      ::testing::ExitedWithCode(1), "^ABORT \\(1\\): Tried to Open Too Many files\\.$");
}

TEST_F(RecordFileTest, FullTableAbortsEvenWhenTheOpenWouldFail) {
  // All 16 slots are taken here. The search for a free slot comes before the system open, so the
  // missing file below ends in ABORT (1) rather than returning -1.
  for (int i = 0; i < MAX_RECORD_FILES; ++i) ASSERT_GE(open_new("f" + std::to_string(i)), 0);
  int handle;
  EXPECT_EXIT(open_record_file("missing", 1, 4, &handle), ::testing::ExitedWithCode(1), "ABORT \\(1\\)");
}

TEST_F(RecordFileTest, ClosedSlotIsReused) {
  int handles[MAX_RECORD_FILES];
  for (int i = 0; i < MAX_RECORD_FILES; ++i) handles[i] = open_new("f" + std::to_string(i));
  // Frees one slot in the middle of the table. The next open must take it, and the last open must
  // abort again, showing that no second slot came free.
  close_record_file(handles[4]);
  int again = open_new("again");
  ASSERT_GE(again, 0);
  char buffer[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(write_record(again, 0, buffer), 4);
  EXPECT_EQ(read_record(again, 0, buffer), 4);
  int handle;
  EXPECT_EXIT(open_record_file("one_more", 2, 4, &handle), ::testing::ExitedWithCode(1), "ABORT \\(1\\)");
}

TEST_F(RecordFileTest, FailedOpenReturnsMinusOneAndTakesNoSlot) {
  // Starts at 99 so that the -1 checked below must come from the failed open.
  int handle = 99;
  EXPECT_EQ(open_record_file("missing", 1, 4, &handle), -1);
  EXPECT_EQ(handle, -1);
  EXPECT_EQ(open_record_file("missing", 3, 4, &handle), -1);
  // Had either failed open kept a slot, the last of these 16 opens would abort.
  for (int i = 0; i < MAX_RECORD_FILES; ++i) EXPECT_GE(open_new("f" + std::to_string(i)), 0);
}

TEST_F(RecordFileTest, RecordsAtTheirPlacesAndModeTwoKeepsContents) {
  write_file("data", "0123456789AB");
  int h = -1;
  ASSERT_GE(open_record_file("data", 2, 4, &h), 0);
  // The fifth byte stays zero and ends the string, since read_record adds no terminator. Record 2
  // of size 4 starts at byte 8, giving "89AB".
  char buffer[5] = {};
  EXPECT_EQ(read_record(h, 2, buffer), 4);
  EXPECT_STREQ(buffer, "89AB");
  EXPECT_EQ(write_record(h, 3, "wxyz"), 4);  // at the end: appends
  char shorter[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(write_record(h, 0, shorter), 4);
  close_record_file(h);
  std::string bytes = read_file("data");
  // Record 3 starts at byte 12, the old end, so the file grows from 12 to 16 bytes while records 1
  // and 2 keep theirs.
  EXPECT_EQ(bytes.size(), 16u);
  EXPECT_EQ(bytes.substr(0, 4), "abcd");
  EXPECT_EQ(bytes.substr(4), "456789ABwxyz");
  close_record_files();
  close_record_files();
}

// Mode 2 makes a missing file itself, never the file a dangling symbolic link at the name
// points to; a link to an existing file opens that file.
TEST_F(RecordFileTest, ModeTwoNeverCreatesThroughALink) {
  const std::string outside = "outside.target";
  ASSERT_EQ(symlink(outside.c_str(), "dangling"), 0);
  int h = -2;
  // The plain open follows the link and finds no target; the second, exclusive open then fails
  // because the link itself occupies the name.
  EXPECT_EQ(open_record_file("dangling", 2, 4, &h), -1);
  EXPECT_EQ(h, -1);
  EXPECT_NE(access(outside.c_str(), F_OK), 0);  // nothing made where it points
  write_file("kept", "wxyz");
  ASSERT_EQ(symlink("kept", "linked"), 0);
  ASSERT_GE(open_record_file("linked", 2, 4, &h), 0);
  char buffer[5] = {};
  EXPECT_EQ(read_record(h, 0, buffer), 4);
  EXPECT_STREQ(buffer, "wxyz");
  close_record_file(h);
  ASSERT_GE(open_record_file("fresh", 2, 4, &h), 0);
  close_record_file(h);
  EXPECT_EQ(access("fresh", F_OK), 0);
}

struct AbortCase {
  const char* name;
  std::function<void()> run;
  const char* message;
};

TEST_F(RecordFileTest, MisuseEndsWithItsAbort) {
  char buffer[8];
  // Eight bytes make two whole records of 4. With size 3, record 2 starts at byte 6 and finds only
  // two of its three bytes, which is the partly-beyond case.
  auto with_file = [](int size) {
    write_file("data", "01234567");
    int h = -1;
    open_record_file("data", 1, size, &h);
    return h;
  };
  // The order of checks decides the number: the initialised flag, the sign of the handle, the
  // table, then the position. Handle -1 needs its own check because -1 also marks a free slot, so
  // a table search would find one. Record -1 gives position -4 and is refused before any seek.
  const AbortCase cases[] = {
      {"read before any open", [&] { read_record(-1, 0, buffer); },
       "^ABORT \\(2\\): Attempted to Read from a file before it was Opened\\.$"},
      {"write before any open", [&] { write_record(3, 0, buffer); },
       "^ABORT \\(7\\): Attempt to Write to a file before it was Opened\\.$"},
      {"read handle -1", [&] { with_file(4); read_record(-1, 0, buffer); },
       "^ABORT \\(3\\): Attempted to Read from a file before it was Opened\\.$"},
      {"write handle -1", [&] { with_file(4); write_record(-1, 0, buffer); },
       "^ABORT \\(8\\): Attempt to Write to a file before it was Opened\\.$"},
      {"read unknown handle", [&] { with_file(4); read_record(999, 0, buffer); },
       "^ABORT \\(4\\): Attempted to Read from a file before it was Opened\\.$"},
      {"write unknown handle", [&] { with_file(4); write_record(999, 0, buffer); },
       "^ABORT \\(9\\): Attempt to Write to a file before it was Opened\\.$"},
      {"read negative record", [&] { read_record(with_file(4), -1, buffer); },
       "^ABORT \\(5\\): Attempted to Access Non-Existant Data Record\\.$"},
      {"write negative record", [&] { write_record(with_file(4), -1, buffer); },
       "^ABORT \\(10\\): Attempted to Access Non-Existant Data Record\\.$"},
      {"read at the end", [&] { read_record(with_file(4), 2, buffer); },
       "^ABORT \\(6\\): Attempt to Read Data Record Failed\\.$"},
      {"read partly beyond the end", [&] { read_record(with_file(3), 2, buffer); },
       "^ABORT \\(6\\): Attempt to Read Data Record Failed\\.$"},
  };
  for (const AbortCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset inside the child clears the initialised flag. If it were still set, reading handle
    // -1 would end with ABORT (3) instead of the expected (2).
    EXPECT_EXIT(
        {
          record_file_reset();
          c.run();
        },
        ::testing::ExitedWithCode(1), c.message);
  }
}

TEST_F(RecordFileTest, BadModeWaitsForAKeyThenCreates) {
  // Queued before the open, because a bad mode prints its message and waits for a key before it
  // goes on in mode 2 and creates the file.
  script_key('x');
  testing::internal::CaptureStderr();
  int h = -1;
  int result = open_record_file("made", 7, 4, &h);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "\nBad open mode specified (file made) \n");
  EXPECT_GE(result, 0);
  EXPECT_TRUE(file_exists("made"));
}

TEST_F(RecordFileTest, CloseAllClosesEveryOpenFile) {
  close_record_files();  // before any open: nothing happens
  int a = open_new("a"), b = open_new("b");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  close_record_files();
  // fcntl fails on a closed descriptor. The check comes before any further open, which could be
  // given the same number again.
  EXPECT_EQ(fcntl(a, F_GETFD), -1);
  EXPECT_EQ(fcntl(b, F_GETFD), -1);
  close_record_files();
}
}  // namespace
