// Detail codes: one number per failing site, the sites that once shared a number now told
// apart, and each handle keeping its own last failure whatever other handles do after it.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>

#include "dbase/db_detail.h"
#include "dbase/dbase.h"
#include "dbase/dbase_test_util.h"

namespace {

const unsigned char* K(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

void put32(std::vector<unsigned char>& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + size_t(i)] = uint8_t(v >> (8 * i));
}

class DetailTest : public ::testing::Test {
 protected:
  void SetUp() override { db_set_durable(false); }
  TempDir dir;
};

TEST(DetailTableTest, EverySiteHasItsOwnFourDigitCodeAndName) {
  std::set<int> codes;
  std::set<std::string> names;
  for (const DbDetailEntry& e : DB_DETAILS) {
    SCOPED_TRACE(e.name);
    EXPECT_TRUE(codes.insert(e.code).second) << "code " << int(e.code) << " given twice";
    EXPECT_TRUE(names.insert(e.name).second);
    if (e.code != DETAIL_NONE) {
      EXPECT_GE(int(e.code), 1000);
      EXPECT_LE(int(e.code), 9999);
    }
    EXPECT_NE(std::string(e.what), "");
    EXPECT_EQ(db_detail_entry(e.code), &e);
  }
  EXPECT_EQ(db_detail_entry(2413), nullptr);  // a step no header read has
}

// 2215 once named both of these failures of ndx_open.
TEST_F(DetailTest, AnIndexShorterThanItsPagesAndARootOutsideItAreToldApart) {
  std::string good = dir.file("GOOD.NDX");
  ASSERT_EQ(ndx_create(good.c_str(), "LASTNAME", 30, 'C'), DB_OK);
  const std::vector<unsigned char> base = read_file_bytes(good);
  struct Row {
    const char* name;
    std::function<void(std::vector<unsigned char>&)> mutate;
    int detail;
  } rows[] = {
      {"page count beyond the file's size", [](auto& b) { put32(b, 4, 9); }, 2215},
      {"root at the page count", [](auto& b) { put32(b, 0, 2); }, 2216},
      {"root 0", [](auto& b) { put32(b, 0, 0); }, 2216},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<unsigned char> bytes = base;
    row.mutate(bytes);
    std::string path = dir.file("BAD.NDX");
    write_file_bytes(path, bytes);
    NdxFile* ix = nullptr;
    EXPECT_EQ(ndx_open(path.c_str(), &ix), DB_ERR_CORRUPT);
    EXPECT_EQ(db_detail_code(), row.detail);
    EXPECT_EQ(ix, nullptr);
  }
}

TEST_F(DetailTest, ADataHandleKeepsItsFailureWhenAnotherHandleFailsAfterIt) {
  std::string path = dir.file("A.DBF");
  ASSERT_EQ(dbf_create(path.c_str(), 4, DIRECTORY_FIELDS), DB_OK);
  DbfFile* failing = nullptr;
  DbfFile* other = nullptr;
  ASSERT_EQ(dbf_open(path.c_str(), &failing), DB_OK);
  ASSERT_EQ(dbf_open(path.c_str(), &other), DB_OK);
  EXPECT_EQ(dbf_detail_code(failing), 0);
  unsigned char record[100];
  EXPECT_EQ(dbf_read(failing, 5, record, nullptr), DB_NO_RECORD);
  EXPECT_EQ(dbf_detail_code(failing), DETAIL_DBF_READ_RECNO);
  // A cleanup on another handle that fails in turn (a release of a lock it does not hold).
  EXPECT_EQ(dbf_unlock_record(other), DB_NOT_LOCKED);
  EXPECT_EQ(dbf_detail_code(failing), DETAIL_DBF_READ_RECNO);
  EXPECT_EQ(dbf_detail_code(other), DETAIL_DBF_UNLOCK_RECORD_NONE);
  EXPECT_EQ(db_detail_code(), DETAIL_DBF_UNLOCK_RECORD_NONE);  // the process's most recent
  // A success leaves the last failure as it was.
  long count = -1;
  EXPECT_EQ(dbf_record_count(failing, &count), DB_OK);
  EXPECT_EQ(dbf_detail_code(failing), DETAIL_DBF_READ_RECNO);
  EXPECT_EQ(dbf_close(failing), DB_OK);
  EXPECT_EQ(dbf_close(other), DB_OK);
}

TEST_F(DetailTest, AnIndexHandleKeepsItsFailureAndErrnoWhenAnotherFailsAfterIt) {
  std::string path = dir.file("A.NDX");
  ASSERT_EQ(ndx_create(path.c_str(), "LASTNAME", 10, 'C'), DB_OK);
  NdxFile* failing = nullptr;
  NdxFile* other = nullptr;
  ASSERT_EQ(ndx_open(path.c_str(), &failing), DB_OK);
  ASSERT_EQ(ndx_open(path.c_str(), &other), DB_OK);
  ASSERT_EQ(ndx_lock(other), DB_OK);
  EXPECT_EQ(ndx_lock(failing), DB_LOCKED);
  EXPECT_EQ(ndx_detail_code(failing), DETAIL_NDX_LOCK_LOCK);
  EXPECT_EQ(ndx_last_errno(failing), 0);  // held elsewhere is no system error
  EXPECT_EQ(ndx_unlock(other), DB_OK);
  EXPECT_EQ(ndx_unlock(other), DB_INDEX_NOT_LOCKED);
  EXPECT_EQ(ndx_detail_code(failing), DETAIL_NDX_LOCK_LOCK);
  EXPECT_EQ(ndx_detail_code(other), DETAIL_NDX_UNLOCK_NONE);
  EXPECT_EQ(ndx_remove(failing, K("ABSENT    "), 3), DB_EMPTY);
  EXPECT_EQ(ndx_detail_code(failing), DETAIL_NDX_REMOVE_AFTER_LAST);
  EXPECT_EQ(ndx_detail_code(other), DETAIL_NDX_UNLOCK_NONE);
  EXPECT_EQ(ndx_close(failing), DB_OK);
  EXPECT_EQ(ndx_close(other), DB_OK);
}

// An injected failure is recorded in the handle it was injected into, as a real one is.
TEST_F(DetailTest, AnInjectedFailureIsTheHandlesOwn) {
  std::string path = dir.file("A.DBF");
  ASSERT_EQ(dbf_create(path.c_str(), 4, DIRECTORY_FIELDS), DB_OK);
  DbfFile* file = nullptr;
  ASSERT_EQ(dbf_open(path.c_str(), &file), DB_OK);
  unsigned char record[100] = {};
  db_test_fail_next(DB_OP_WRITE, DB_ERR_IO);
  EXPECT_EQ(dbf_write(file, DB_APPEND_RECNO, record), DB_ERR_IO);
  EXPECT_EQ(dbf_detail_code(file), 9000 + DB_OP_WRITE);
  EXPECT_EQ(dbf_detail_code(nullptr), 0);
  EXPECT_EQ(dbf_close(file), DB_OK);
}

}  // namespace
