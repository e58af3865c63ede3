// The directory as every copy opens it: an interrupted set of renames finished (or its
// leftovers removed) before anything is read, a marker of other files refused, the set a
// command puts in place with db_dir_replace, and the writers' queue for the write lock.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/base_lock.h"
#include "base/test_dir.h"
#include "dbase/dbase.h"
#include "dbase/dbase_test_util.h"

namespace {

const char* const INDEXES[] = {"KESTRAN1.NDX", "KESTRAN2.NDX"};

class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.enter());
    make_set("");
  }
  void TearDown() override { dir.leave(); }

  // A data file of the directory's layout with `records` records named after tag, and two
  // indexes, under their names with suffix appended.
  static void make_set(const std::string& suffix, int records = 0, const std::string& tag = "old") {
    std::string data = "KESTRANS.DBF" + suffix;
    unlink(data.c_str());
    ASSERT_EQ(dbf_create(data.c_str(), 4, DIRECTORY_FIELDS), DB_OK);
    DbfFile* f = nullptr;
    ASSERT_EQ(dbf_open(data.c_str(), &f), DB_OK);
    for (int i = 0; i < records; ++i) {
      std::string image = pad(tag, 20) + pad("Name", 30) + pad(std::to_string(i), 17) + pad("", 30);
      ASSERT_EQ(dbf_write(f, DB_APPEND_RECNO, reinterpret_cast<const unsigned char*>(image.data())),
                DB_OK);
    }
    ASSERT_EQ(dbf_close(f), DB_OK);
    for (const char* index : INDEXES) {
      std::string name = index + suffix;
      unlink(name.c_str());
      ASSERT_EQ(ndx_create(name.c_str(), "TELEPHONE", 17, 'C'), DB_OK);
    }
  }
  static long count_of(const char* data) {
    DbfFile* f = nullptr;
    long n = -1;
    if (dbf_open(data, &f) != DB_OK) return -1;
    dbf_record_count(f, &n);
    dbf_close(f);
    return n;
  }
  static bool exists(const char* name) {
    struct stat st {};
    return lstat(name, &st) == 0;
  }
  static void put(const char* name, const std::string& text) {
    std::ofstream(name, std::ios::binary) << text;
  }
  TempDir dir;
};

TEST_F(DirTest, AnOpenerFinishesAMarkedSetAndRemovesAnUnmarkedOne) {
  make_set(".new", 3, "new");
  put("KESTRANS.MRK",
      "kestrano renames 1\nKESTRAN1.NDX.new\tKESTRAN1.NDX\nKESTRAN2.NDX.new\tKESTRAN2.NDX\n"
      "KESTRANS.DBF.new\tKESTRANS.DBF\nend\n");
  // Interrupted after the first rename.
  ASSERT_EQ(rename("KESTRAN1.NDX.new", "KESTRAN1.NDX"), 0);
  DbDir* d = nullptr;
  ASSERT_EQ(db_dir_open("KESTRANS.DBF", 2, INDEXES, DB_DIR_SHARED, &d), DB_OK);
  ASSERT_EQ(db_dir_close(d), DB_OK);
  EXPECT_EQ(count_of("KESTRANS.DBF"), 3);  // the new set stands
  EXPECT_FALSE(exists("KESTRANS.MRK"));
  EXPECT_FALSE(exists("KESTRANS.DBF.new"));
  EXPECT_FALSE(exists("KESTRAN2.NDX.new"));

  // New files without a marker are an unfinished set: the old files stand, the new go.
  make_set(".new", 5, "newer");
  ASSERT_EQ(db_dir_open("KESTRANS.DBF", 2, INDEXES, DB_DIR_SHARED, &d), DB_OK);
  ASSERT_EQ(db_dir_close(d), DB_OK);
  EXPECT_EQ(count_of("KESTRANS.DBF"), 3);
  EXPECT_FALSE(exists("KESTRANS.DBF.new"));
  EXPECT_FALSE(exists("KESTRAN1.NDX.new"));
}

TEST_F(DirTest, AMarkerNamingOtherFilesIsRefusedAndNothingChanges) {
  const char* markers[] = {
      "kestrano renames 1\n/etc/passwd\tKESTRANS.DBF\nend\n",
      "kestrano renames 1\nKESTRAN1.NDX.new\tKESTRAN1.NDX\n",  // no end line
      "kestrano renames 1\nKESTRANS.DBF.new\t../KESTRANS.DBF\nend\n",
      "some other file\n",
  };
  for (const char* marker : markers) {
    SCOPED_TRACE(marker);
    put("KESTRANS.MRK", marker);
    DbDir* d = nullptr;
    EXPECT_EQ(db_dir_open("KESTRANS.DBF", 2, INDEXES, DB_DIR_SHARED, &d), DB_ERR_CORRUPT);
    EXPECT_TRUE(exists("KESTRANS.MRK"));
    EXPECT_EQ(count_of("KESTRANS.DBF"), 0);
  }
}

// A command's set: the new files take the names, the directory goes on with them, and a
// copy that opens the new data file before the set is finished finds it held.
TEST_F(DirTest, ReplacePutsTheNewSetInPlaceAndTheDirectoryGoesOnWithIt) {
  DbDir* d = nullptr;
  ASSERT_EQ(db_dir_open("KESTRANS.DBF", 2, INDEXES, DB_DIR_EXCLUSIVE, &d), DB_OK);
  DbDir* other = nullptr;
  EXPECT_EQ(db_dir_open("KESTRANS.DBF", 2, INDEXES, DB_DIR_SHARED, &other), DB_LOCKED);
  make_set(".new", 4, "new");
  const char* names[] = {"KESTRAN1.NDX", "KESTRAN2.NDX", "KESTRANS.DBF"};
  ASSERT_EQ(db_dir_replace(d, 3, names), DB_OK);
  EXPECT_EQ(count_of("KESTRANS.DBF"), 4);
  EXPECT_FALSE(exists("KESTRANS.MRK"));
  EXPECT_FALSE(exists("KESTRANS.DBF.new"));
  // Still held alone, through the new data file.
  EXPECT_EQ(db_dir_open("KESTRANS.DBF", 2, INDEXES, DB_DIR_SHARED, &other), DB_LOCKED);
  ASSERT_EQ(db_dir_close(d), DB_OK);
  ASSERT_EQ(db_dir_open("KESTRANS.DBF", 2, INDEXES, DB_DIR_SHARED, &other), DB_OK);
  db_dir_close(other);

  // Names that are not the directory's are refused, and a shared directory may not replace.
  ASSERT_EQ(db_dir_open("KESTRANS.DBF", 2, INDEXES, DB_DIR_SHARED, &d), DB_OK);
  EXPECT_EQ(db_dir_replace(d, 3, names), DB_ERR_ARG);
  db_dir_close(d);
  ASSERT_EQ(db_dir_open("KESTRANS.DBF", 2, INDEXES, DB_DIR_EXCLUSIVE, &d), DB_OK);
  const char* foreign[] = {"passwd"};
  EXPECT_EQ(db_dir_replace(d, 1, foreign), DB_ERR_ARG);
  db_dir_close(d);
}

}  // namespace

namespace {

// The write lock's turnstile: a writer that finds it held (another writer is next in line)
// waits behind it even while the write lock itself is free, and gets the lock as soon as
// the turnstile is given back; one that finds both free takes the lock at once and leaves
// the turnstile free. Nothing waits in the kernel: the refused wait ends at its bound.
TEST_F(DirTest, AWriterWaitsBehindTheOneNextInLine) {
  DbDir* d = nullptr;
  ASSERT_EQ(db_dir_open("KESTRANS.DBF", 2, INDEXES, DB_DIR_SHARED, &d), DB_OK);
  const long long turn = DIR_LOCK_WRITE - 1;
  int other = open("KESTRANS.DBF", O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  struct flock next {};
  next.l_type = F_WRLCK;
  next.l_whence = SEEK_SET;
  next.l_start = off_t(turn);
  next.l_len = 1;
  ASSERT_EQ(fcntl(other, F_OFD_SETLK, &next), 0);  // another writer is next in line
  EXPECT_EQ(db_dir_begin(d), DB_LOCKED);
  long long start = base_clock_us();
  EXPECT_EQ(db_dir_begin_within(d, 50000), DB_LOCKED);
  long long waited = base_clock_us() - start;
  EXPECT_GE(waited, 50000);
  EXPECT_LT(waited, 1000000);
  EXPECT_FALSE(test_lock_refused("KESTRANS.DBF", DIR_LOCK_WRITE, F_WRLCK));  // never had it
  next.l_type = F_UNLCK;
  ASSERT_EQ(fcntl(other, F_OFD_SETLK, &next), 0);
  ASSERT_EQ(db_dir_begin_within(d, 50000), DB_OK);
  EXPECT_TRUE(test_lock_refused("KESTRANS.DBF", DIR_LOCK_WRITE, F_RDLCK));
  EXPECT_FALSE(test_lock_refused("KESTRANS.DBF", turn, F_WRLCK));  // given back at once
  db_dir_abort(d);
  EXPECT_FALSE(test_lock_refused("KESTRANS.DBF", DIR_LOCK_WRITE, F_WRLCK));
  EXPECT_EQ(db_dir_begin_within(d, -1), DB_ERR_ARG);
  close(other);
  ASSERT_EQ(db_dir_close(d), DB_OK);
}

}  // namespace
