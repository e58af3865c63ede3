// The computed index (filemgr.h, "A computed index"): made with the files, opened only where
// its file is there, refused when its keys are not the function's, kept in step by adds,
// updates and deletes inside their operations, and an index like the others for finds,
// steps and the unique add. The test's own computed key (test_number_index: the
// telephone's digits) stands for the directory's number index. An add makes its keys before
// it takes the directory's write lock, so that other copies' writers never wait through them.

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/base_lock.h"
#include "dbase/dbase.h"
#include "filemgr/filemgr_test_util.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ComputedTest : public FileManagerTest {
 protected:
  void SetUp() override {
    FileManagerTest::SetUp();
    fm_set_computed_index(test_number_index(), TEST_NUMBER_EXPRESSION);
  }

  // The entries of KESTRAN5.NDX in its order: key (trailing blanks cut) and record number.
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    NdxFile* ndx = nullptr;
    if (ndx_open("KESTRAN5.NDX", &ndx) != DB_OK) return out;
    unsigned char key[DB_MAX_KEY];
    long recno = 0;
    while (ndx_next(ndx, key, &recno) == DB_OK) {
      std::string k(reinterpret_cast<char*>(key), TEST_NUMBER_KEY_LENGTH);
      while (!k.empty() && k.back() == ' ') k.pop_back();
      out.push_back(k + "@" + std::to_string(recno));
    }
    ndx_close(ndx);
    return out;
  }
};

TEST_F(ComputedTest, IsMadeWithTheFilesAndKeptInStepByEveryChange) {
  ASSERT_EQ(open_directory(1), 0);
  EXPECT_EQ(fm_computed_index(0), 5);
  NdxFile* made = nullptr;
  ASSERT_EQ(ndx_open("KESTRAN5.NDX", &made), DB_OK);
  EXPECT_STREQ(ndx_expression(made), TEST_NUMBER_EXPRESSION);
  EXPECT_EQ(ndx_key_length(made), TEST_NUMBER_KEY_LENGTH);
  ndx_close(made);
  add_all(0, {make_record("Ann", "Adams", "555-1234", ""), make_record("Bob", "Baker", "(555) 9999", ""),
              make_record("Cy", "Clark", "555 1234", "")});
  EXPECT_THAT(entries(), ElementsAre("5551234@1", "5551234@3", "5559999@2"));
  // One number by its digits: the unique add on the computed index refuses it, and leaves
  // the files as they were.
  std::string before = read_bytes("KESTRANS.DBF") + read_bytes("KESTRAN5.NDX");
  DirRecord again = make_record("Di", "Dunn", "5-5-5-1-2-3-4", "");
  EXPECT_EQ(fm_addrec_unique(0, &again, 5), FM_DUPLICATE_KEY);
  EXPECT_EQ(read_bytes("KESTRANS.DBF") + read_bytes("KESTRAN5.NDX"), before);
  // Found and stepped through as any index: exact mode stops at another key.
  ASSERT_EQ(fm_select_index(0, 5), FM_OK);
  DirRecord probe = make_record("", "", "555.1234", "");
  ASSERT_EQ(fm_find_exact(0, &probe), FM_OK);
  EXPECT_EQ(field_text(probe.first, 20), "Ann");
  ASSERT_EQ(fm_next(0, &probe), FM_OK);
  EXPECT_EQ(field_text(probe.first, 20), "Cy");
  EXPECT_EQ(fm_next(0, &probe), FM_NO_MORE_MATCHES);
  fm_ulckrec(0);
  // An update that changes the number moves its key; one that does not leaves the index's
  // bytes alone.
  ASSERT_TRUE(land_exact(3, make_record("", "Clark", "", "")));
  DirRecord moved = make_record("Cy", "Clark", "555-0000", "");
  ASSERT_EQ(fm_updrec(0, &moved), FM_OK);
  EXPECT_THAT(entries(), ElementsAre("5550000@3", "5551234@1", "5559999@2"));
  before = read_bytes("KESTRAN5.NDX");
  ASSERT_TRUE(land_exact(3, make_record("", "Clark", "", "")));
  DirRecord renamed = make_record("Cyril", "Clark", "555-0000", "");
  ASSERT_EQ(fm_updrec(0, &renamed), FM_OK);
  EXPECT_EQ(read_bytes("KESTRAN5.NDX"), before);
  // A delete keeps the keys, as in every index.
  ASSERT_TRUE(land_exact(1, make_record("", "", "555-1234", "")));
  ASSERT_EQ(fm_delrec(0), FM_OK);
  EXPECT_THAT(entries(), ElementsAre("5550000@3", "5551234@1", "5559999@2"));
  DirRecord taken_again = make_record("Eve", "Evans", "555 12 34", "");
  EXPECT_EQ(fm_addrec_unique(0, &taken_again, 5), FM_OK);  // the only live one was deleted
  EXPECT_EQ(fm_close(0), FM_OK);
  EXPECT_TRUE(shown_messages().empty());
  EXPECT_TRUE(checkers_pass("KESTRANS", 5));
}

TEST_F(ComputedTest, AnExistingDataFileWithoutItOpensWithoutItAndNeverGetsItFromTheFileManager) {
  fm_set_computed_index(nullptr, nullptr);
  ASSERT_EQ(open_directory(1), 0);
  EXPECT_EQ(fm_computed_index(0), 0);
  add_all(0, {make_record("Ann", "Adams", "555-1234", "")});
  ASSERT_EQ(fm_close(0), FM_OK);
  EXPECT_FALSE(file_exists("KESTRAN5.NDX"));
  fm_set_computed_index(test_number_index(), TEST_NUMBER_EXPRESSION);
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(open_directory(mode), 0);
    EXPECT_EQ(fm_computed_index(0), 0);
    DirRecord r = make_record("Bob", "Baker", mode == 1 ? "555-0001" : "555-0002", "");
    EXPECT_EQ(fm_addrec(0, &r), FM_OK);
    EXPECT_EQ(fm_addrec_unique(0, &r, 5), FM_BAD_ARGUMENT);
    ASSERT_EQ(fm_close(0), FM_OK);
    EXPECT_FALSE(file_exists("KESTRAN5.NDX"));
  }
  EXPECT_TRUE(shown_messages().empty());
  EXPECT_TRUE(checkers_pass("KESTRANS", 4));
}

TEST_F(ComputedTest, AnIndexWhoseKeysAreNotTheFunctionsIsRefused) {
  ASSERT_EQ(open_directory(1), 0);
  ASSERT_EQ(fm_close(0), FM_OK);
  struct Other {
    const char* expression;
    int length;
  } others[] = {{"TELEPHONE", TEST_NUMBER_KEY_LENGTH}, {TEST_NUMBER_EXPRESSION, 17}};
  for (const Other& o : others) {
    SCOPED_TRACE(o.expression);
    ASSERT_EQ(ndx_create("KESTRAN5.NDX", o.expression, o.length, 'C'), DB_OK);
    clear_messages();
    std::string before = directory_bytes() + read_bytes("KESTRAN5.NDX");
    EXPECT_EQ(open_directory(1), FM_IO_ERROR);
    ASSERT_EQ(shown_messages().size(), 3u);
    EXPECT_THAT(shown_messages()[0], HasSubstr("RTN OPEN 1"));
    EXPECT_EQ(shown_messages()[2], "Index File-Open Failure");
    EXPECT_EQ(directory_bytes() + read_bytes("KESTRAN5.NDX"), before);
  }
}

// The test index's key made while the test looks, through an open of its own of the data
// file, whether this process holds the directory's write lock at that moment.
struct KeyWatch {
  int fd = -1;
  int made = 0;         // keys made while fd was open
  int under_lock = 0;   // of them, with the write lock held
};
KeyWatch key_watch;

void watched_key(const char* expression, const char* field, int length, unsigned char* key) {
  if (key_watch.fd >= 0) {
    ++key_watch.made;
    if (base_region_held_elsewhere(key_watch.fd, off_t(DIR_LOCK_WRITE), F_RDLCK))
      ++key_watch.under_lock;
  }
  test_number_index()->key(expression, field, length, key);
}

// A computed key can cost more than the rest of an add (the directory's reads a number
// through libphonenumber): every add, plain or unique, makes it before the write lock, where
// another copy's writer would have to wait through it; and the index still holds every key.
TEST_F(ComputedTest, AnAddMakesItsKeysBeforeItTakesTheWriteLock) {
  FmComputedIndex watched = *test_number_index();
  watched.key = watched_key;
  fm_set_computed_index(&watched, TEST_NUMBER_EXPRESSION);
  ASSERT_EQ(open_directory(1), 0);
  key_watch = KeyWatch{};
  key_watch.fd = open("KESTRANS.DBF", O_RDONLY);
  ASSERT_GE(key_watch.fd, 0);
  DirRecord plain = make_record("Ann", "Adams", "555-1234", "");
  DirRecord unique = make_record("Bob", "Baker", "(555) 9999", "");
  DirRecord taken = make_record("Cy", "Clark", "555 9999", "");
  EXPECT_EQ(fm_addrec(0, &plain), FM_OK);
  EXPECT_EQ(fm_addrec_unique(0, &unique, 5), FM_OK);
  EXPECT_EQ(fm_addrec_unique(0, &taken, 5), FM_DUPLICATE_KEY);
  EXPECT_GE(key_watch.made, 3);
  EXPECT_EQ(key_watch.under_lock, 0);
  close(key_watch.fd);
  key_watch.fd = -1;
  EXPECT_THAT(entries(), ElementsAre("5551234@1", "5559999@2"));
  EXPECT_EQ(fm_close(0), FM_OK);
  fm_set_computed_index(test_number_index(), TEST_NUMBER_EXPRESSION);
  EXPECT_TRUE(shown_messages().empty());
  EXPECT_TRUE(checkers_pass("KESTRANS", 5));
}

}  // namespace
