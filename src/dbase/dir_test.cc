// The directory as every copy opens it: an interrupted set of renames finished (or its
// leftovers removed) before anything is read, a marker of other files refused, the set a
// command puts in place with db_dir_replace, and the writers' queue for the write lock.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/base_lock.h"
#include "base/test_dir.h"
#include "dbase/db_detail.h"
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

// A marker while another copy holds the directory: held alone, that copy may be in the middle
// of its own set (repair, pack, the number index made), and an opener waits for it and opens
// the new set; held shared by living copies, the marker is a dead copy's that none of them
// can finish, and the opener says so.
TEST_F(DirTest, AMarkerBesideALivingCopyIsWaitedForOnlyWhenThatCopyHoldsItAlone) {
  const char* marker =
      "kestrano renames 1\nKESTRAN1.NDX.new\tKESTRAN1.NDX\nKESTRAN2.NDX.new\tKESTRAN2.NDX\n"
      "KESTRANS.DBF.new\tKESTRANS.DBF\nend\n";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    DbDir* alone = nullptr;
    if (db_dir_open("KESTRANS.DBF", 2, INDEXES, DB_DIR_EXCLUSIVE, &alone) != DB_OK) _exit(3);
    make_set(".new", 3, "new");
    put("KESTRANS.MRK", marker);
    (void)!write(ready[1], "x", 1);
    usleep(300 * 1000);
    // The set's renames, then the marker gone, all before the exclusive side is let go.
    for (const char* name : {"KESTRAN1.NDX", "KESTRAN2.NDX", "KESTRANS.DBF"})
      if (rename((std::string(name) + ".new").c_str(), name) != 0) _exit(4);
    unlink("KESTRANS.MRK");
    db_dir_close(alone);
    _exit(0);
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  DbDir* d = nullptr;
  EXPECT_EQ(db_dir_open("KESTRANS.DBF", 2, INDEXES, DB_DIR_SHARED, &d), DB_OK);
  if (d) {
    EXPECT_EQ(db_dir_close(d), DB_OK);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(count_of("KESTRANS.DBF"), 3);

  // A dead copy's marker beside a copy that holds the directory shared.
  DbDir* shared = nullptr;
  ASSERT_EQ(db_dir_open("KESTRANS.DBF", 2, INDEXES, DB_DIR_SHARED, &shared), DB_OK);
  make_set(".new", 5, "newer");
  put("KESTRANS.MRK", marker);
  pid = fork();
  if (pid == 0) {
    DbDir* other = nullptr;
    int r = db_dir_open("KESTRANS.DBF", 2, INDEXES, DB_DIR_SHARED, &other);
    _exit(r == DB_LOCKED && db_detail_code() == DETAIL_DIR_MARKER_BUSY ? 0 : 5);
  }
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(exists("KESTRANS.MRK"));
  EXPECT_EQ(db_dir_close(shared), DB_OK);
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

// An optional last index (DB_DIR_LAST_IF_THERE) is one of the directory's files exactly when
// its file is there: a directory without it opens without it (its journal's files are then
// the others'), it is made only with the directory alone (db_dir_replace), and every copy
// opened afterwards has it; one that was there at an open and is gone at the next is not.
TEST_F(DirTest, AnOptionalLastIndexBelongsToTheDirectoryWhenItsFileIsThere) {
  const char* three[] = {"KESTRAN1.NDX", "KESTRAN2.NDX", "KESTRAN3.NDX"};
  DbDir* d = nullptr;
  ASSERT_EQ(db_dir_open("KESTRANS.DBF", 3, three, DB_DIR_SHARED | DB_DIR_LAST_IF_THERE, &d), DB_OK);
  EXPECT_EQ(db_dir_index_count(d), 2);
  EXPECT_STREQ(db_dir_file_path(d, 3), "");
  // Made while a copy holds the directory: refused, it cannot appear under an open copy.
  DbDir* alone = nullptr;
  EXPECT_EQ(db_dir_open("KESTRANS.DBF", 3, three, DB_DIR_EXCLUSIVE | DB_DIR_LAST_IF_THERE, &alone), DB_LOCKED);
  ASSERT_EQ(db_dir_close(d), DB_OK);
  ASSERT_EQ(db_dir_open("KESTRANS.DBF", 3, three, DB_DIR_EXCLUSIVE | DB_DIR_LAST_IF_THERE, &alone), DB_OK);
  ASSERT_EQ(ndx_create("KESTRAN3.NDX.new", "TELEPHONE", 17, 'C'), DB_OK);
  const char* made[] = {"KESTRAN3.NDX"};
  ASSERT_EQ(db_dir_replace(alone, 1, made), DB_OK);
  ASSERT_EQ(db_dir_close(alone), DB_OK);
  ASSERT_EQ(db_dir_open("KESTRANS.DBF", 3, three, DB_DIR_SHARED | DB_DIR_LAST_IF_THERE, &d), DB_OK);
  EXPECT_EQ(db_dir_index_count(d), 3);
  EXPECT_STREQ(db_dir_file_path(d, 3), "KESTRAN3.NDX");
  // Its writes go through the journal as the others' do.
  NdxFile* index = nullptr;
  ASSERT_EQ(ndx_open("KESTRAN3.NDX", &index), DB_OK);
  ASSERT_EQ(ndx_attach(index, d, 3), DB_OK);
  ASSERT_EQ(db_dir_begin(d), DB_OK);
  ASSERT_EQ(ndx_add(index, reinterpret_cast<const unsigned char*>("555-0100         "), 1), DB_OK);
  ASSERT_EQ(db_dir_commit(d), DB_OK);
  long records = 0, bytes = 0;
  ASSERT_EQ(db_dir_journal_state(d, &records, &bytes), DB_OK);
  EXPECT_EQ(records, 1);
  ndx_close(index);
  ASSERT_EQ(db_dir_close(d), DB_OK);
  // Without the flag a missing index is a missing file; with it, one gone is simply absent.
  unlink("KESTRAN3.NDX");
  EXPECT_EQ(db_dir_open("KESTRANS.DBF", 3, three, DB_DIR_SHARED, &d), DB_ERR_NOT_FOUND);
  ASSERT_EQ(db_dir_open("KESTRANS.DBF", 3, three, DB_DIR_SHARED | DB_DIR_LAST_IF_THERE, &d), DB_OK);
  EXPECT_EQ(db_dir_index_count(d), 2);
  db_dir_close(d);
}

// What an attached handle reads is always read inside a read section, so a writer that died
// between its commit point and the end of its writes is completed before anything is read;
// and an attached handle never writes outside an operation.
struct Attached {
  DbDir* dir = nullptr;
  DbfFile* data = nullptr;
  NdxFile* index = nullptr;
  bool open() {
    return db_dir_open("KESTRANS.DBF", 2, INDEXES, DB_DIR_SHARED, &dir) == DB_OK &&
           dbf_open("KESTRANS.DBF", &data) == DB_OK && ndx_open(INDEXES[0], &index) == DB_OK &&
           dbf_attach(data, dir) == DB_OK && ndx_attach(index, dir, 1) == DB_OK;
  }
  ~Attached() {
    if (index) ndx_close(index);
    if (data) dbf_close(data);
    if (dir) db_dir_close(dir);
  }
};

// A layer that kills the process at the first write after the journal's flush: the writer
// dies between its commit point and the files.
long dying_writes = -1;
long dying_write(int fd, const void* buffer, size_t size, int64_t offset) {
  if (dying_writes >= 0) raise(SIGKILL);
  return db_io_system()->write(fd, buffer, size, offset);
}
int dying_sync(int fd) {
  int r = db_io_system()->sync(fd);
  dying_writes = 0;
  return r;
}

TEST_F(DirTest, AnAttachedReadOutsideASectionSeesADeadWritersOperation) {
  make_set("", 3);
  Attached reader;
  ASSERT_TRUE(reader.open());
  long count = 0;
  ASSERT_EQ(dbf_record_count(reader.data, &count), DB_OK);
  ASSERT_EQ(count, 3);
  pid_t pid = fork();
  if (pid == 0) {
    db_set_durable(true);
    Attached writer;
    if (!writer.open()) end_child(3);
    const DbIoLayer* system = db_io_system();
    static DbIoLayer layer;
    layer = *system;
    layer.write = dying_write;
    layer.sync = dying_sync;
    if (db_dir_begin(writer.dir) != DB_OK) end_child(4);
    std::string image = pad("Dead", 20) + pad("Writer", 30) + pad("999", 17) + pad("", 30);
    if (dbf_write(writer.data, DB_APPEND_RECNO, reinterpret_cast<const unsigned char*>(image.data())) != DB_OK ||
        ndx_add(writer.index, reinterpret_cast<const unsigned char*>(pad("999", 17).data()), 4) != DB_OK)
      end_child(5);
    db_io_install(&layer);
    db_dir_commit(writer.dir);
    end_child(6);  // not reached: the write after the flush kills it
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer did not die after its commit point";
  // Outside any section of ours: the count, a record and a step all see the operation.
  ASSERT_EQ(dbf_record_count(reader.data, &count), DB_OK);
  EXPECT_EQ(count, 4);
  unsigned char record[97];
  int deleted = -1;
  ASSERT_EQ(dbf_read(reader.data, 4, record, &deleted), DB_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record), 4), "Dead");
  ASSERT_EQ(ndx_find(reader.index, reinterpret_cast<const unsigned char*>(pad("999", 17).data())),
            DB_OK);
}

TEST_F(DirTest, AnAttachedHandleNeverWritesOutsideAnOperation) {
  make_set("", 2);
  Attached handle;
  ASSERT_TRUE(handle.open());
  std::vector<unsigned char> before_data = read_file_bytes("KESTRANS.DBF");
  std::vector<unsigned char> before_index = read_file_bytes(INDEXES[0]);
  std::string image = pad("Out", 20) + pad("Side", 30) + pad("777", 17) + pad("", 30);
  const auto* bytes = reinterpret_cast<const unsigned char*>(image.data());
  const std::string key_text = pad("777", 17);  // kept: the key points into it
  const auto* key = reinterpret_cast<const unsigned char*>(key_text.data());
  const struct {
    const char* what;
    int result;
    int detail;
  } cases[] = {
      {"append", dbf_write(handle.data, DB_APPEND_RECNO, bytes), dbf_detail_code(handle.data)},
      {"rewrite", dbf_write(handle.data, 1, bytes), dbf_detail_code(handle.data)},
      {"mark", dbf_mark_deleted(handle.data, 1), dbf_detail_code(handle.data)},
      {"add key", ndx_add(handle.index, key, 1), ndx_detail_code(handle.index)},
      {"remove key", ndx_remove(handle.index, key, 1), ndx_detail_code(handle.index)},
  };
  const int details[] = {DETAIL_DBF_WRITE_OUTSIDE, DETAIL_DBF_WRITE_OUTSIDE, DETAIL_DBF_MARK_OUTSIDE,
                         DETAIL_NDX_ADD_OUTSIDE, DETAIL_NDX_REMOVE_OUTSIDE};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(cases[i].result, DB_ERR_ARG);
    EXPECT_EQ(cases[i].detail, details[i]);
  }
  EXPECT_EQ(read_file_bytes("KESTRANS.DBF"), before_data);
  EXPECT_EQ(read_file_bytes(INDEXES[0]), before_index);
  // Inside an operation the same writes are made.
  ASSERT_EQ(db_dir_begin(handle.dir), DB_OK);
  EXPECT_EQ(dbf_write(handle.data, DB_APPEND_RECNO, bytes), DB_OK);
  EXPECT_EQ(ndx_add(handle.index, key, 3), DB_OK);
  ASSERT_EQ(db_dir_commit(handle.dir), DB_OK);
  long count = 0;
  ASSERT_EQ(dbf_record_count(handle.data, &count), DB_OK);
  EXPECT_EQ(count, 3);
}

// Inside an operation an index page is checked at its first read only (nothing but the
// operation's own writes can change it meanwhile); the next operation checks it again, so a
// page another program broke in between is found before anything is built on it.
TEST_F(DirTest, APageCheckedInOneOperationIsCheckedAgainInTheNext) {
  make_set("", 0);
  Attached h;
  ASSERT_TRUE(h.open());
  auto key = [](int i) { return pad(std::to_string(100 + i), 17); };
  ASSERT_EQ(db_dir_begin(h.dir), DB_OK);
  for (int i = 0; i < 3; ++i) {
    const std::string k = key(i);
    ASSERT_EQ(ndx_add(h.index, reinterpret_cast<const unsigned char*>(k.data()), i + 1), DB_OK);
  }
  ASSERT_EQ(db_dir_commit(h.dir), DB_OK);
  // The leaf's first key made the largest: its entries are out of order.
  int fd = open(INDEXES[0], O_RDWR);
  ASSERT_GE(fd, 0);
  unsigned char header[4];
  ASSERT_EQ(pread(fd, header, sizeof header, 0), 4);
  const long root = long(header[0]) | long(header[1]) << 8 | long(header[2]) << 16 | long(header[3]) << 24;
  const std::string high(17, '\xFF');
  ASSERT_EQ(pwrite(fd, high.data(), high.size(), root * 512 + 4 + 8), ssize_t(high.size()));
  close(fd);
  ASSERT_EQ(db_dir_begin(h.dir), DB_OK);
  const std::string k = key(9);
  EXPECT_EQ(ndx_add(h.index, reinterpret_cast<const unsigned char*>(k.data()), 4), DB_ERR_CORRUPT);
  EXPECT_EQ(ndx_detail_code(h.index), DETAIL_NDX_PAGE_ORDER);
  db_dir_abort(h.dir);
}

// A journal that large operations grew past twice the limit (an import's batches, under the
// import's higher limit) is cut back to the limit by the last copy to close, after its
// checkpoint; while another copy has the directory open it keeps its length. The records
// are in the files either way.
TEST_F(DirTest, TheLastCopyToCloseCutsBackAJournalGrownPastTwiceTheLimit) {
  const long limit = db_get_journal_limit();
  for (bool other_open : {true, false}) {
    SCOPED_TRACE(other_open ? "another copy open" : "the last copy");
    make_set("", 0);
    unlink("KESTRANS.JNL");
    db_set_journal_limit(4L << 20);  // no checkpoint among these operations
    off_t grown = 0;
    {
      Attached other, h;
      ASSERT_TRUE(h.open());
      if (other_open) {
        ASSERT_TRUE(other.open());
      }
      for (int op = 0; op < 4; ++op) {
        ASSERT_EQ(db_dir_begin(h.dir), DB_OK);
        for (int i = 0; i < 500; ++i) {
          const std::string k = pad(std::to_string(100000 + op * 1000 + i), 17);
          ASSERT_EQ(ndx_add(h.index, reinterpret_cast<const unsigned char*>(k.data()), op * 1000 + i + 1), DB_OK);
        }
        ASSERT_EQ(db_dir_commit(h.dir), DB_OK);
      }
      grown = off_t(read_file_bytes("KESTRANS.JNL").size());
      ASSERT_GT(grown, off_t(64 * 1024));
      db_set_journal_limit(16 * 1024);
      if (other_open) {
        ndx_close(h.index);
        dbf_close(h.data);
        ASSERT_EQ(db_dir_close(h.dir), DB_OK);
        h.index = nullptr;
        h.data = nullptr;
        h.dir = nullptr;
        EXPECT_EQ(off_t(read_file_bytes("KESTRANS.JNL").size()), grown);
        continue;  // the other copy closes last, at the end of this block
      }
    }
    EXPECT_EQ(read_file_bytes("KESTRANS.JNL").size(), size_t(16 * 1024));
    Attached again;
    ASSERT_TRUE(again.open());
    const std::string last = pad(std::to_string(100000 + 3 * 1000 + 499), 17);
    EXPECT_EQ(ndx_find(again.index, reinterpret_cast<const unsigned char*>(last.data())), DB_OK);
  }
  db_set_journal_limit(limit);
}

// The companion table (a data file of its own beside the data file): made inside an
// operation, whole or not at all; its writes go with the data file's and the indexes' in
// one record of the journal; a copy that opened the directory before it was made completes
// a dead writer's operation on it too, and flushes it at its checkpoint.
const DbfField COMPANION_FIELDS[] = {{"KIND", 'C', 1, 0}, {"TELEPHONE", 'C', 17, 0}};

TEST_F(DirTest, ACompanionTableChangesWithTheFilesAndACopyOpenedBeforeItRecoversIt) {
  make_set("", 3);
  Attached reader;  // open before the companion exists
  ASSERT_TRUE(reader.open());
  EXPECT_FALSE(db_dir_has_companion(reader.dir));
  EXPECT_EQ(db_dir_create_companion(reader.dir, 2, COMPANION_FIELDS, DB_LANGUAGE_UTF8), DB_ERR_ARG)
      << "made outside an operation";
  EXPECT_FALSE(exists("KESTRANS.SYN"));
  pid_t pid = fork();
  if (pid == 0) {
    db_set_durable(true);
    Attached writer;
    if (!writer.open()) end_child(3);
    if (db_dir_begin(writer.dir) != DB_OK ||
        db_dir_create_companion(writer.dir, 2, COMPANION_FIELDS, DB_LANGUAGE_UTF8) != DB_OK ||
        db_dir_create_companion(writer.dir, 2, COMPANION_FIELDS, DB_LANGUAGE_UTF8) != DB_OK)
      end_child(4);
    DbfFile* syn = nullptr;
    if (dbf_open("KESTRANS.SYN", &syn) != DB_OK || dbf_attach(syn, writer.dir) == DB_OK ||
        dbf_attach(syn, writer.dir, DB_DIR_COMPANION) != DB_OK)
      end_child(5);
    std::string row = pad("C", 1) + pad("999", 17);
    std::string image = pad("Dead", 20) + pad("Writer", 30) + pad("999", 17) + pad("", 30);
    if (dbf_write(syn, DB_APPEND_RECNO, reinterpret_cast<const unsigned char*>(row.data())) != DB_OK ||
        dbf_write(writer.data, DB_APPEND_RECNO,
                  reinterpret_cast<const unsigned char*>(image.data())) != DB_OK)
      end_child(6);
    const DbIoLayer* system = db_io_system();
    static DbIoLayer layer;
    layer = *system;
    layer.write = dying_write;
    layer.sync = dying_sync;
    db_io_install(&layer);
    db_dir_commit(writer.dir);
    end_child(7);  // not reached: the write after the flush kills it
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer did not die after its commit point (status "
                                   << WEXITSTATUS(status) << ")";
  // The table was put in place whole before the operation, with the directory's identity.
  ASSERT_TRUE(exists("KESTRANS.SYN"));
  EXPECT_FALSE(exists("KESTRANS.SYN.new"));
  EXPECT_EQ(count_of("KESTRANS.SYN"), 0) << "the dead writer's row reached the table by itself";
  // The reader's next read completes the operation on both files.
  long count = 0;
  ASSERT_EQ(dbf_record_count(reader.data, &count), DB_OK);
  EXPECT_EQ(count, 4);
  EXPECT_TRUE(db_dir_has_companion(reader.dir));
  EXPECT_EQ(count_of("KESTRANS.SYN"), 1);
  std::vector<unsigned char> syn = read_file_bytes("KESTRANS.SYN");
  std::vector<unsigned char> data = read_file_bytes("KESTRANS.DBF");
  ASSERT_GT(syn.size(), 24u);
  EXPECT_EQ(std::vector<unsigned char>(syn.begin() + 16, syn.begin() + 24),
            std::vector<unsigned char>(data.begin() + 16, data.begin() + 24));
  EXPECT_NE(std::vector<unsigned char>(8, 0),
            std::vector<unsigned char>(data.begin() + 16, data.begin() + 24));
  // Its last close checkpoints (the companion flushed with the rest); a new copy opens both.
  ASSERT_EQ(db_dir_close(reader.dir), DB_OK);
  reader.dir = nullptr;
  Attached again;
  ASSERT_TRUE(again.open());
  EXPECT_TRUE(db_dir_has_companion(again.dir));
  EXPECT_STREQ(db_dir_file_path(again.dir, DB_DIR_COMPANION), "KESTRANS.SYN");
  DbfFile* table = nullptr;
  ASSERT_EQ(dbf_open("KESTRANS.SYN", &table), DB_OK);
  ASSERT_EQ(dbf_attach(table, again.dir, DB_DIR_COMPANION), DB_OK);
  unsigned char row[18];
  ASSERT_EQ(dbf_read(table, 1, row, nullptr), DB_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(row), 18), pad("C", 1) + pad("999", 17));
  // A write of the companion outside an operation is refused, as the data file's is.
  EXPECT_EQ(dbf_write(table, 1, row), DB_ERR_ARG);
  dbf_close(table);
}

// A name that holds no plain table leaves the directory opening as ever, without one.
TEST_F(DirTest, ACompanionNameHoldingNoTableIsLeftAlone) {
  ASSERT_EQ(mkdir("KESTRANS.SYN", 0755), 0);
  Attached d;
  ASSERT_TRUE(d.open());
  EXPECT_FALSE(db_dir_has_companion(d.dir));
  ASSERT_EQ(db_dir_begin(d.dir), DB_OK);
  EXPECT_EQ(db_dir_create_companion(d.dir, 2, COMPANION_FIELDS, DB_LANGUAGE_UTF8), DB_ERR_OPEN);
  db_dir_abort(d.dir);
  struct stat st {};
  ASSERT_EQ(lstat("KESTRANS.SYN", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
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
