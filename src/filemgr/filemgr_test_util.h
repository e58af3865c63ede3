#pragma once
// Test scaffolding of the file manager: a temporary directory per test (the files live in
// the current directory), the screen on the memory device with a recorder of every message
// box, the directory's field and key tables, the two outside index checkers, and forking.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/test_dir.h"
#include "filemgr/filemgr.h"

// The directory's application record: 97 bytes, text filled with zero bytes after the text.
struct DirRecord {
  char first[20];
  char last[30];
  char telephone[17];
  char company[30];
};
static_assert(sizeof(DirRecord) == 97);

DirRecord make_record(const char* first, const char* last, const char* telephone,
                      const char* company);
std::string field_text(const char* field, int length);  // up to the first zero byte

// Every message box shown since the last clear, as its text on line 24 (the 64 columns of
// the message, trailing blanks dropped). Each box is closed with Return.
std::vector<std::string>& shown_messages();
// For each box of shown_messages, whether another copy's writer could have taken the
// directory's write lock while it stood (no read section of ours held it).
const std::vector<bool>& boxes_left_writers_free();
void clear_messages();

std::string read_bytes(const std::string& path);
// The directory's data file and its four indexes, byte for byte, one after the other.
std::string directory_bytes();
// The record count in the header of KESTRANS.DBF, read through a handle of its own; -1 when
// it cannot be opened.
long directory_record_count();
void write_bytes(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);
// The lock of record recno of KESTRANS.DBF is free: a handle of its own takes it (and gives
// it back by closing). False when it is held elsewhere or the file cannot be opened.
bool record_is_free(long recno);

// The independent readers (DBD-XBase walking each index with its cross-checks against the
// data file, python3-dbf reading the data file: tests/tools/) and the library's own structural
// checker (ndxcheck_tool) on every index, and as many entries in each index as python3-dbf reads
// records; the assertion names the failing file and what the checker printed.
::testing::AssertionResult checkers_pass(const char* base = "KESTRANS", int indexes = 4);
// The entry count DBD-XBase walks in one index, or -1.
long checker_entries(const char* dbf, const char* ndx);

// A one-byte signal between processes: made before the fork, raised by one side, waited for
// by the other (false when the pipe closed first).
struct Signal {
  int fd[2] = {-1, -1};
  Signal() {
    if (pipe(fd) != 0) ADD_FAILURE() << "pipe";
  }
  ~Signal() {
    close(fd[0]);
    close(fd[1]);
  }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  void raise() { (void)!write(fd[1], "x", 1); }
  bool wait() {
    char c;
    return read(fd[0], &c, 1) == 1;
  }
};

// Runs body in a child process and returns its pid; the child ends with body's result.
int run_child(const std::function<int()>& body);
// Waits for the child; its exit status, or -1 when it did not end normally.
int wait_child(int pid);

// A computed index for the file manager's tests (filemgr.h, "A computed index"), standing
// for the directory's number index, which the file manager does not know: its key is the
// telephone's digits alone, so "555-1234" and "(555) 1234" share one. TEST_NUMBER_EXPRESSION
// is the only expression it reads; its keys are TEST_NUMBER_KEY_LENGTH bytes.
extern const char* const TEST_NUMBER_EXPRESSION;  // "DIGITS(TELEPHONE)"
constexpr int TEST_NUMBER_KEY_LENGTH = 20;
const FmComputedIndex* test_number_index();

class FileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // fm_open of the directory's files with the directory's tables.
  int open_directory(int mode = 1);
  void copy_fixture(const char* set);
  // Adds the records in order; every add must succeed.
  void add_all(int file, const std::vector<DirRecord>& records);
  // Makes key (from 1) of file 0 current and lands on the record equal to probe there, as Change and
  // Delete do. Fails naming the status when it does not land; the record found is left in
  // *found when given.
  ::testing::AssertionResult land_exact(int key, const DirRecord& probe,
                                        DirRecord* found = nullptr);

  char names_[4][11] = {"firstname", "lastname", "telephone", "company"};
  FieldDef fields_[4] = {};
  int16_t keys_[21] = {50, 17, 0, 0, 0, 0, 20, 1, 0, 0, 20, 30, 1, 0, 0, 67, 30, 1, 0, 0, -1};
  char base_[16] = "KESTRANS";
  TempDir dir_{"filemgr_test."};
};
