// Creating the data file and its indexes in a directory others may write to: a symlink or a
// hard link planted at the name is never written through (the open's error comes back and
// the file it points at keeps its bytes), while data files an administrator linked into
// place on purpose still open and work.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "dbase/db_detail.h"
#include "dbase/dbase.h"
#include "dbase/dbase_test_util.h"

namespace {

int create_data(const std::string& path) { return dbf_create(path.c_str(), 4, DIRECTORY_FIELDS); }
int create_index(const std::string& path) { return ndx_create(path.c_str(), "TELEPHONE", 17, 'C'); }

struct Creator {
  const char* name;  // the name the program gives the file
  std::function<int(const std::string&)> create;
  int kind_detail;
};

const Creator CREATORS[] = {
    {"KESTRANS.DBF", create_data, DETAIL_DBF_CREATE_KIND},
    {"KESTRAN1.NDX", create_index, DETAIL_NDX_CREATE_KIND},
};

class CreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_set_durable(false);
    ASSERT_TRUE(dir.made());
    ASSERT_TRUE(outside.made());
  }
  TempDir dir;
  TempDir outside{"kestrano_outside_"};
};

TEST_F(CreateTest, APlantedSymlinkIsNeverFollowed) {
  const std::vector<unsigned char> victim_bytes = {'k', 'e', 'e', 'p', '\n'};
  for (const Creator& c : CREATORS) {
    SCOPED_TRACE(c.name);
    // To a file elsewhere, and dangling (creating would make a file elsewhere).
    std::string victim = outside.file(std::string("victim-") + c.name);
    std::string missing = outside.file(std::string("missing-") + c.name);
    write_file_bytes(victim, victim_bytes);
    for (const std::string& target : {victim, missing}) {
      SCOPED_TRACE(target);
      std::string at = dir.file(c.name);
      unlink(at.c_str());
      ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0);
      EXPECT_EQ(c.create(at), DB_ERR_OPEN);
      EXPECT_EQ(db_last_errno(), ELOOP);
      struct stat st;
      ASSERT_EQ(lstat(at.c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));  // left as it was
    }
    EXPECT_EQ(read_file_bytes(victim), victim_bytes);
    EXPECT_NE(access(missing.c_str(), F_OK), 0);
  }
}

TEST_F(CreateTest, APlantedHardLinkIsRefused) {
  const std::vector<unsigned char> victim_bytes = {'k', 'e', 'e', 'p', '\n'};
  for (const Creator& c : CREATORS) {
    SCOPED_TRACE(c.name);
    std::string victim = outside.file(std::string("victim-") + c.name);
    write_file_bytes(victim, victim_bytes);
    std::string at = dir.file(c.name);
    if (link(victim.c_str(), at.c_str()) != 0) {
      GTEST_SKIP() << "cannot make a hard link across these directories (errno " << errno << ")";
    }
    EXPECT_EQ(c.create(at), DB_ERR_OPEN);
    EXPECT_EQ(db_detail_code(), c.kind_detail);
    EXPECT_EQ(read_file_bytes(victim), victim_bytes);
  }
}

TEST_F(CreateTest, MissingAndPlainFilesAreStillCreatedAndWrittenOver) {
  for (const Creator& c : CREATORS) {
    SCOPED_TRACE(c.name);
    std::string at = dir.file(c.name);
    ASSERT_EQ(c.create(at), DB_OK);
    std::vector<unsigned char> fresh = read_file_bytes(at);
    write_file_bytes(at, std::vector<unsigned char>(3000, 'x'));  // an old, longer file
    ASSERT_EQ(c.create(at), DB_OK);
    EXPECT_EQ(read_file_bytes(at), fresh);
  }
}

// An administrator keeps the data elsewhere and links it into the directory: opening
// follows the links, and records and keys go to the files they name.
TEST_F(CreateTest, DataFilesLinkedIntoPlaceOnPurposeStillWork) {
  ASSERT_EQ(create_data(outside.file("KESTRANS.DBF")), DB_OK);
  ASSERT_EQ(create_index(outside.file("KESTRAN1.NDX")), DB_OK);
  for (const char* name : {"KESTRANS.DBF", "KESTRAN1.NDX"})
    ASSERT_EQ(symlink(outside.file(name).c_str(), dir.file(name).c_str()), 0);
  DbfFile* f = nullptr;
  NdxFile* ix = nullptr;
  ASSERT_EQ(dbf_open(dir.file("KESTRANS.DBF").c_str(), &f), DB_OK);
  ASSERT_EQ(ndx_open(dir.file("KESTRAN1.NDX").c_str(), &ix), DB_OK);
  std::string rec = pad("Ann", 20) + pad("Adams", 30) + pad("555-1234", 17) + pad("Acme", 30);
  ASSERT_EQ(dbf_write(f, DB_APPEND_RECNO, reinterpret_cast<const unsigned char*>(rec.data())), DB_OK);
  std::string key = pad("555-1234", 17);
  ASSERT_EQ(ndx_add(ix, reinterpret_cast<const unsigned char*>(key.data()), 1), DB_OK);
  ASSERT_EQ(dbf_close(f), DB_OK);
  ASSERT_EQ(ndx_close(ix), DB_OK);
  long count = 0;
  ASSERT_EQ(dbf_open(outside.file("KESTRANS.DBF").c_str(), &f), DB_OK);
  ASSERT_EQ(dbf_record_count(f, &count), DB_OK);
  EXPECT_EQ(count, 1);
  dbf_close(f);
  ASSERT_EQ(ndx_open(outside.file("KESTRAN1.NDX").c_str(), &ix), DB_OK);
  EXPECT_EQ(ndx_find(ix, reinterpret_cast<const unsigned char*>(key.data())), DB_OK);
  ndx_close(ix);
}

}  // namespace
