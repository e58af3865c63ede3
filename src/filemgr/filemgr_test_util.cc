/*
 * Gives each file manager test a scratch directory, a screen held in memory and a freshly reset
 * file manager, with helpers that judge the results from outside it. While a test runs, a message
 * box that finds no scripted key reaches record_box, which notes the box and answers with Return.
 * The helpers then read the files as raw bytes, through a second storage handle or with external
 * checkers. SetUp must run first, since the file names are relative to the current directory.
 */
#include "filemgr/filemgr_test_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/test_child.h"
#include "base/test_command.h"
#include "dbase/dbase.h"
#include "screen/screen.h"
#include "term/term.h"

namespace {

// record_box appends to both lists together, so entry i of each describes the same box;
// clear_messages empties both to keep them in step.
std::vector<std::string> messages;
std::vector<bool> writer_could_start;

// Whether another copy's writer could take the directory's write lock now (true when there
// is no data file in the current directory).
bool directory_write_lock_free() {
  return !test_lock_refused("KESTRANS.DBF", DIR_LOCK_WRITE, F_WRLCK);
}

// The message box waits for Return; when the script is empty the device asks this handler,
// which is the moment the box stands on line 24.
void record_box(int* scan, int* ch) {
  std::string row = term_mem_row_text(23);
  // Column 0 is skipped and up to 64 characters after it are kept. The size test guards substr,
  // which throws when the start lies past the end of an empty row.
  std::string text = row.size() > 1 ? row.substr(1, 64) : row;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  messages.push_back(text);
  // The lock is probed before Return is handed back, while the box still stands.
  writer_could_start.push_back(directory_write_lock_free());
  *scan = 0x1C;
  *ch = 13;
}

}  // namespace

// Text longer than its field is cut, and text that fills it leaves no closing zero: a 20-character
// first name takes all 20 bytes. Read the fields back with field_text, which stops at the field's
// length.
DirRecord make_record(const char* first, const char* last, const char* telephone,
                      const char* company) {
  DirRecord r;
  memset(&r, 0, sizeof r);
  memcpy(r.first, first, strnlen(first, sizeof r.first));
  memcpy(r.last, last, strnlen(last, sizeof r.last));
  memcpy(r.telephone, telephone, strnlen(telephone, sizeof r.telephone));
  memcpy(r.company, company, strnlen(company, sizeof r.company));
  return r;
}

std::string field_text(const char* field, int length) {
  return std::string(field, strnlen(field, size_t(length)));
}

std::vector<std::string>& shown_messages() { return messages; }
const std::vector<bool>& boxes_left_writers_free() { return writer_could_start; }
void clear_messages() {
  messages.clear();
  writer_could_start.clear();
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string directory_bytes() {
  std::string bytes;
  for (const char* p : {"KESTRANS.DBF", "KESTRAN1.NDX", "KESTRAN2.NDX", "KESTRAN3.NDX",
                        "KESTRAN4.NDX"}) {
    bytes += read_bytes(p);
  }
  return bytes;
}

long directory_record_count() {
  DbfFile* dbf = nullptr;
  long count = -1;
  if (dbf_open("KESTRANS.DBF", &dbf) != DB_OK) return -1;
  dbf_record_count(dbf, &count);
  dbf_close(dbf);
  return count;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool record_is_free(long recno) {
  DbfFile* other = nullptr;
  if (dbf_open("KESTRANS.DBF", &other) != DB_OK) return false;
  int result = dbf_lock_record(other, recno);
  dbf_close(other);
  return result == DB_OK;
}

namespace {

const std::string tools_dir = std::string(KESTRANO_SOURCE_DIR) + "/tests/tools/";

}  // namespace

::testing::AssertionResult checkers_pass(const char* base, int indexes) {
  std::string dbf = std::string(base) + ".DBF";
  std::string read;
  if (run_command("/usr/bin/python3 " + tools_dir + "dbf_read.py -q " + dbf, &read) != 0)
    return ::testing::AssertionFailure() << "python3-dbf " << dbf << ": " << read;
  const long records = summary_count(read, "records");
  for (int i = 1; i <= indexes; ++i) {
    char ndx[32];
    // The base is cut to seven characters before the number: "KESTRANS" with 1 gives KESTRAN1.NDX.
    snprintf(ndx, sizeof ndx, "%.7s%d.NDX", base, i);
    std::string out;
    if (run_command("/usr/bin/perl " + tools_dir + "ndx_walk.pl -q -c " + dbf + " " + ndx, &out) != 0)
      return ::testing::AssertionFailure() << "DBD-XBase " << ndx << ": " << out;
    // Every record indexed once, as many as python3-dbf reads.
    if (summary_count(out, "entries") != records) {
      return ::testing::AssertionFailure() << ndx << ": " << out << "python3-dbf: " << read;
    }
    if (run_command(std::string("'" KESTRANO_NDXCHECK_TOOL "' ") + ndx, &out) != 0)
      return ::testing::AssertionFailure() << "ndxcheck_tool " << ndx << ": " << out;
  }
  return ::testing::AssertionSuccess();
}

long checker_entries(const char* dbf, const char* ndx) {
  std::string out;
  if (run_command("/usr/bin/perl " + tools_dir + "ndx_walk.pl -q " + dbf + " " + ndx, &out) != 0)
    return -1;
  return summary_count(out, "entries");
}

int run_child(const std::function<int()>& body) {
  // Output still buffered at the fork would be copied into the child and could be printed twice.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) end_child(body());
  return int(pid);
}

int wait_child(int pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void FileManagerTest::SetUp() {
  ASSERT_TRUE(dir_.made());
  ASSERT_TRUE(dir_.enter()) << dir_.path();
  const int16_t lengths[4] = {20, 30, 17, 30};
  // Each offset is the sum of the lengths before it: 20, 20 + 30 = 50, 50 + 17 = 67; the last
  // field ends at 97, the size of DirRecord.
  const int16_t offsets[4] = {0, 20, 50, 67};
  for (int i = 0; i < 4; ++i) {
    fields_[i] = FieldDef{names_[i], 0, lengths[i], lengths[i], 0, offsets[i]};
  }
  fm_reset();
  db_set_durable(true);
  term_open_memory();
  win_open(1, 1, 24, 80);
  term_mem_set_starved_handler(record_box);
  clear_messages();
}

void FileManagerTest::TearDown() {
  // Files still open are closed first, before their directory is left and removed.
  fm_reset();
  term_close();
  screen_reset();
  if (!dir_.leave()) ADD_FAILURE() << "cannot go back from " << dir_.path();
  const std::string path = dir_.path();
  if (!dir_.remove_tree()) ADD_FAILURE() << "cannot remove " << path;
}

const char* const TEST_NUMBER_EXPRESSION = "DIGITS(TELEPHONE)";

namespace {

bool reads_digits(const char* expression) { return strcmp(expression, TEST_NUMBER_EXPRESSION) == 0; }

// Digits are packed to the left over a key of blanks, with no closing zero. "(555) 1234" gives
// 5551234 and 13 blanks; digits past the twentieth are dropped.
void digits_key(const char*, const char* field, int length, unsigned char* key) {
  memset(key, ' ', TEST_NUMBER_KEY_LENGTH);
  int n = 0;
  for (int i = 0; i < length && field[i] != 0 && n < TEST_NUMBER_KEY_LENGTH; ++i)
    if (field[i] >= '0' && field[i] <= '9') key[n++] = static_cast<unsigned char>(field[i]);
}

const FmComputedIndex digits_index = {50, 17, TEST_NUMBER_KEY_LENGTH, reads_digits, digits_key};

}  // namespace

const FmComputedIndex* test_number_index() { return &digits_index; }

int FileManagerTest::open_directory(int mode) {
  return fm_open(base_, 97, mode, keys_, 4, fields_);
}

void FileManagerTest::copy_fixture(const char* set) {
  std::string command = std::string("cp " KESTRANO_FIXTURE_DIR "/dbase/") + set +
                        "/* . && chmod u+w *";
  ASSERT_EQ(system(command.c_str()), 0) << command;
}

void FileManagerTest::add_all(int file, const std::vector<DirRecord>& records) {
  for (const DirRecord& r : records) {
    // A failed assertion ends this helper at that record, but the calling test runs on unless it
    // checks for the failure itself.
    ASSERT_EQ(fm_addrec(file, &r), 0) << field_text(r.last, 30);
  }
}

::testing::AssertionResult FileManagerTest::land_exact(int key, const DirRecord& probe,
                                                      DirRecord* found) {
  // The selection outlasts this call. The search gets a copy, so probe stays unchanged and found
  // is written only on success.
  fm_select_index(0, key);
  DirRecord r = probe;
  int status = fm_find_exact(0, &r);
  if (status != 0) return ::testing::AssertionFailure() << "key " << key << " gave " << status;
  if (found) *found = r;
  return ::testing::AssertionSuccess();
}
