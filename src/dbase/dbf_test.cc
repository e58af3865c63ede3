// Data files: golden header, descriptor and record bytes from the format note, round trips,
// files from other tools, and malformed files.

#include <gtest/gtest.h>
#include <time.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "dbase/dbase.h"
#include "dbase/dbase_test_util.h"

namespace {

// Fixture for the tests below. gtest builds a new object for each test, so each gets its own dir
// member and tests can reuse names such as KESTRANS.DBF.
class DbfTest : public ::testing::Test {
 protected:
  void SetUp() override { db_set_durable(false); }
  TempDir dir;
};

// Builds the 97 data bytes of one record laid out as DIRECTORY_FIELDS: 20 + 30 + 17 + 30. The
// deletion byte is not part of it; the library keeps that in the file in front of the data, so a
// record takes 98 bytes on disk. The same bytes go into dbf_write and are compared with what
// dbf_read returns.
std::vector<unsigned char> directory_record(const char* first, const char* last, const char* tel,
                                            const char* company) {
  // These widths and their order must match DIRECTORY_FIELDS. If they differ, dbf_write gets a
  // buffer of the wrong length or with its fields shifted.
  std::string s = pad(first, 20) + pad(last, 30) + pad(tel, 17) + pad(company, 30);
  return std::vector<unsigned char>(s.begin(), s.end());
}

TEST_F(DbfTest, CreateWritesHeaderDescriptorsAndEndMarks) {
  std::string path = dir.file("KESTRANS.DBF");
  // The first name is given in lower case but expected as FIRSTNAME below: dbf_create stores field
  // names in capitals.
  DbfField fields[] = {{"firstname", 'C', 20, 0}, {"ZIP", 'N', 5, 0}, {"AMOUNT", 'N', 9, 2},
                       {"BORN", 'D', 8, 0}, {"OK", 'L', 1, 0}};
  ASSERT_EQ(dbf_create(path.c_str(), 5, fields), DB_OK);
  std::vector<unsigned char> b = read_file_bytes(path);
  // 194 bytes: the header takes 0 to 192, and the 0x1A end mark of the empty table sits at 193.
  ASSERT_EQ(b.size(), 32u + 5 * 32 + 1 + 1);
  time_t now = time(nullptr);
  struct tm tm {};
  // The header date is expected in local time, not UTC.
  localtime_r(&now, &tm);
  // Starting from zeros makes the final comparison cover the bytes not set here too: the record
  // count in 4 to 7, the high bytes of both lengths, the padding after names and the reserved
  // ranges.
  std::vector<unsigned char> want(b.size(), 0);
  want[0] = 0x03;
  want[1] = uint8_t(tm.tm_year);  // YY = year - 1900
  want[2] = uint8_t(tm.tm_mon + 1);
  want[3] = uint8_t(tm.tm_mday);
  want[8] = 193;  // header length 32 + 5*32 + 1
  // 44: the deletion byte plus the five field widths.
  want[10] = 1 + 20 + 5 + 9 + 8 + 1;
  want[29] = 0x01;  // language driver: code page 437
  const char* names[] = {"FIRSTNAME", "ZIP", "AMOUNT", "BORN", "OK"};
  const char types[] = {'C', 'N', 'N', 'D', 'L'};
  const int widths[] = {20, 5, 9, 8, 1}, decimals[] = {0, 0, 2, 0, 0};
  for (int i = 0; i < 5; ++i) {
    // Descriptor i starts at 32 + 32 * i. AMOUNT, with i = 2, starts at 96, so its type is at 107,
    // its width at 112 and its decimals at 113.
    size_t d = 32 + 32 * size_t(i);
    std::memcpy(want.data() + d, names[i], std::strlen(names[i]));
    want[d + 11] = uint8_t(types[i]);
    want[d + 16] = uint8_t(widths[i]);
    want[d + 17] = uint8_t(decimals[i]);
  }
  // The field terminator follows the fifth descriptor: 32 + 5 * 32 = 192.
  want[192] = 0x0D;
  want[193] = 0x1A;
  EXPECT_EQ(b, want);
}

TEST_F(DbfTest, TheLanguageDriverIsWrittenAsGivenAndReadBack) {
  // 0x00 and 0x57 are passed as bare numbers to show that dbf_create stores the value as given and
  // does not limit it to the two named drivers.
  const int drivers[] = {DB_LANGUAGE_CP437, DB_LANGUAGE_UTF8, 0x00, 0x57};
  for (int driver : drivers) {
    SCOPED_TRACE(driver);
    std::string path = dir.file("L" + std::to_string(driver) + ".DBF");
    ASSERT_EQ(dbf_create(path.c_str(), 4, DIRECTORY_FIELDS, driver), DB_OK);
    EXPECT_EQ(read_file_bytes(path)[29], driver);
    DbfFile* f = nullptr;
    ASSERT_EQ(dbf_open(path.c_str(), &f), DB_OK);
    EXPECT_EQ(dbf_language_driver(f), driver);
    // Writes never touch it.
    std::vector<unsigned char> rec = directory_record("Ada", "Lovelace", "555-0101", "");
    ASSERT_EQ(dbf_write(f, DB_APPEND_RECNO, rec.data()), DB_OK);
    ASSERT_EQ(dbf_close(f), DB_OK);
    EXPECT_EQ(read_file_bytes(path)[29], driver);
  }
  // The driver must fit the single byte 29, so the values just outside 0 to 255 are refused.
  for (int bad : {-1, 256}) {
    EXPECT_EQ(dbf_create(dir.file("BAD.DBF").c_str(), 4, DIRECTORY_FIELDS, bad), DB_ERR_ARG);
    EXPECT_EQ(db_detail_code(), 1108);
  }
  EXPECT_TRUE(read_file_bytes(dir.file("BAD.DBF")).empty()) << "nothing written";
  // A null handle gives 0, the same answer as a file whose byte is 0x00, so 0 alone does not tell
  // the two apart.
  EXPECT_EQ(dbf_language_driver(nullptr), 0);
}

// Two drivers settle the answer alone: the UTF-8 one gives yes even beside a .CPG of 1252, and the
// 437 one gives no even beside UTF-8. For 0x00 and 0x57 the .CPG decides. UTF-8, utf8 and 65001
// count as UTF-8, with blanks or line ends around them ignored; a missing, empty or different one
// means no.
TEST_F(DbfTest, TheTextIsUtf8ByTheLanguageDriverElseByTheCodePageFile) {
  struct Case {
    int driver;
    const char* cpg;  // null: no .CPG
    int utf8;
  } cases[] = {
      {DB_LANGUAGE_UTF8, nullptr, 1}, {DB_LANGUAGE_UTF8, "1252", 1},
      {DB_LANGUAGE_CP437, "UTF-8", 0}, {0x00, nullptr, 0},
      {0x00, "UTF-8", 1},             {0x00, "utf8\r\n", 1},
      {0x57, " 65001\n", 1},          {0x00, "1252", 0},
      {0x00, "", 0},                  {0x57, "UTF-16", 0},
  };
  const std::string data = dir.file("KESTRANS.DBF");
  const std::string cpg = dir.file("KESTRANS.CPG");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.driver) + " " + (c.cpg ? c.cpg : "(none)"));
    // Clears the previous case's file, so that a case with a null cpg really runs without one. On
    // the first pass there is nothing to remove, and the failed unlink does not matter.
    unlink(cpg.c_str());
    if (c.cpg) write_file_bytes(cpg, std::vector<unsigned char>(c.cpg, c.cpg + strlen(c.cpg)));
    // The data file itself is never created in this test: the answer comes from its path, the
    // driver passed in and the .CPG beside it.
    EXPECT_EQ(dbf_text_is_utf8(data.c_str(), c.driver), c.utf8);
  }
  // A symlink at the code page file's name is not read.
  unlink(cpg.c_str());
  // The target holds a valid UTF-8 name and driver 0 leaves the decision to the .CPG, so following
  // the link would give 1. The expected 0 shows it was not followed.
  write_file_bytes(dir.file("elsewhere"), {'U', 'T', 'F', '-', '8'});
  ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), cpg.c_str()), 0);
  EXPECT_EQ(dbf_text_is_utf8(data.c_str(), 0), 0);
}

// A .CPG that already names UTF-8 is kept byte for byte, even in another spelling. Content that is
// only the beginning of "UTF-8", the empty file included, is taken as an interrupted write and
// completed. Anything else, such as 1252, gives DB_ERR_CORRUPT and stays as it was.
TEST_F(DbfTest, TheCodePageFileIsWrittenSafelyAndCompletedOnlyWhereOursWasCut) {
  const std::string data = dir.file("KESTRANS.DBF");
  const std::string cpg = dir.file("KESTRANS.CPG");
  const std::vector<unsigned char> utf8 = {'U', 'T', 'F', '-', '8'};
  struct Case {
    const char* what;
    const char* before;  // null: none
    int result;
    const char* after;
  } cases[] = {
      {"a new one", nullptr, DB_OK, "UTF-8"},
      {"one there already", "UTF-8", DB_OK, "UTF-8"},
      {"another program's spelling of it", "utf8\n", DB_OK, "utf8\n"},
      {"an empty one a kill left", "", DB_OK, "UTF-8"},
      {"one cut short by a kill", "UT", DB_OK, "UTF-8"},
      {"one naming another code page", "1252", DB_ERR_CORRUPT, "1252"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(cpg.c_str());
    if (c.before) write_file_bytes(cpg, std::vector<unsigned char>(c.before, c.before + strlen(c.before)));
    EXPECT_EQ(dbf_write_code_page(data.c_str()), c.result);
    std::vector<unsigned char> got = read_file_bytes(cpg);
    EXPECT_EQ(std::string(got.begin(), got.end()), c.after);
  }
  // Never through a symlink or into a hard link: the file behind stays as it was.
  unlink(cpg.c_str());
  // The target holds "UT", which would be completed to "UTF-8" in a plain file. Its staying at two
  // bytes therefore shows that neither link was written through.
  write_file_bytes(dir.file("target"), {'U', 'T'});
  ASSERT_EQ(symlink(dir.file("target").c_str(), cpg.c_str()), 0);
  EXPECT_EQ(dbf_write_code_page(data.c_str()), DB_ERR_OPEN);
  // This removes only the symlink. The target must survive, since the hard link is made from it
  // next.
  unlink(cpg.c_str());
  // A hard link looks like a regular file, so a check for symlinks alone would let the write reach
  // the other name's content.
  ASSERT_EQ(link(dir.file("target").c_str(), cpg.c_str()), 0);
  EXPECT_EQ(dbf_write_code_page(data.c_str()), DB_ERR_OPEN);
  EXPECT_EQ(db_detail_code(), 1123);
  EXPECT_EQ(read_file_bytes(dir.file("target")), std::vector<unsigned char>({'U', 'T'}));
  EXPECT_EQ(dbf_write_code_page(nullptr), DB_ERR_ARG);
  // Removed for a code page 437 data file made in the directory's place.
  unlink(cpg.c_str());
  ASSERT_EQ(dbf_write_code_page(data.c_str()), DB_OK);
  EXPECT_EQ(dbf_remove_code_page(data.c_str()), DB_OK);
  EXPECT_TRUE(read_file_bytes(cpg).empty());
  EXPECT_EQ(dbf_remove_code_page(data.c_str()), DB_OK) << "none there: nothing to do";
  // Beside a data file of another name: its own .CPG.
  EXPECT_EQ(dbf_write_code_page(dir.file("OTHER.DBF").c_str()), DB_OK);
  EXPECT_EQ(read_file_bytes(dir.file("OTHER.CPG")), utf8);
}

// Follows two records from append to bytes on disk and back. Four fields make a header of 32 + 4 *
// 32 + 1 = 161 bytes, so record n starts at 161 + (n - 1) * 98: the first at 161, the second at
// 259, and the end mark at 357.
TEST_F(DbfTest, AppendWritesRecordEndMarkAndCount) {
  std::string path = dir.file("KESTRANS.DBF");
  ASSERT_EQ(dbf_create(path.c_str(), 4, DIRECTORY_FIELDS), DB_OK);
  DbfFile* f = nullptr;
  ASSERT_EQ(dbf_open(path.c_str(), &f), DB_OK);
  int length = 0;
  ASSERT_EQ(dbf_record_length(f, &length), DB_OK);
  // The length reported to callers leaves out the deletion byte, so it is one less than the record
  // length in the header. Buffers for dbf_read and dbf_write are sized by it.
  EXPECT_EQ(length, 97);
  ASSERT_EQ(dbf_field_count(f), 4);
  DbfField fd;
  // Field indexes start at 0, so 2 is the third field. Record numbers start at 1.
  ASSERT_EQ(dbf_field(f, 2, &fd), DB_OK);
  EXPECT_STREQ(fd.name, "TELEPHONE");
  EXPECT_EQ(fd.type, 'C');
  EXPECT_EQ(fd.width, 17);
  auto r1 = directory_record("Anna", "Schmidt", "030 1234567", "ACME");
  auto r2 = directory_record("Eva", "Meier", "0221 998877", "");
  ASSERT_EQ(dbf_write(f, DB_APPEND_RECNO, r1.data()), DB_OK);
  EXPECT_EQ(dbf_last_appended(f), 1);
  ASSERT_EQ(dbf_write(f, DB_APPEND_RECNO, r2.data()), DB_OK);
  EXPECT_EQ(dbf_last_appended(f), 2);
  ASSERT_EQ(dbf_mark_deleted(f, 2), DB_OK);
  ASSERT_EQ(dbf_flush(f), DB_OK);
  std::vector<unsigned char> b = read_file_bytes(path);
  // 161 + 196 + 1 = 358: the second append wrote over the first one's end mark, leaving just one
  // at the end.
  ASSERT_EQ(b.size(), 161u + 2 * 98 + 1);
  EXPECT_EQ(b[4], 2);  // record count
  EXPECT_EQ(b[160], 0x0D);
  EXPECT_EQ(b[161], ' ');
  // The data begins one byte after the deletion byte at 161, so 162 up to but not including 259 is
  // the 97 bytes passed in.
  EXPECT_EQ(std::vector<unsigned char>(b.begin() + 162, b.begin() + 259), r1);
  EXPECT_EQ(b[259], '*');
  EXPECT_EQ(std::vector<unsigned char>(b.begin() + 260, b.begin() + 357), r2);
  EXPECT_EQ(b[357], 0x1A);
  // Read back, rewrite keeps the deletion mark.
  unsigned char buf[97];
  // Starts at a value that is neither 0 nor 1, so a read that failed to set it would show.
  int deleted = -1;
  ASSERT_EQ(dbf_read(f, 1, buf, &deleted), DB_OK);
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(std::vector<unsigned char>(buf, buf + 97), r1);
  ASSERT_EQ(dbf_read(f, 2, buf, &deleted), DB_OK);
  EXPECT_EQ(deleted, 1);
  auto r3 = directory_record("Eve", "Maier", "0221 998877", "X");
  ASSERT_EQ(dbf_write(f, 2, r3.data()), DB_OK);
  ASSERT_EQ(dbf_read(f, 2, buf, &deleted), DB_OK);
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(std::vector<unsigned char>(buf, buf + 97), r3);
  // Numbers outside 1 to the record count give DB_NO_RECORD. Writing to 3 when two records exist
  // does not extend the file: growing it takes DB_APPEND_RECNO, and the count checked below is
  // still 2.
  EXPECT_EQ(dbf_read(f, 0, buf, &deleted), DB_NO_RECORD);
  EXPECT_EQ(dbf_read(f, 3, buf, &deleted), DB_NO_RECORD);
  EXPECT_EQ(dbf_write(f, 3, r3.data()), DB_NO_RECORD);
  EXPECT_EQ(dbf_mark_deleted(f, 9), DB_NO_RECORD);
  long count = 0;
  ASSERT_EQ(dbf_record_count(f, &count), DB_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(dbf_close(f), DB_OK);
}

// Files another program made keep their language driver byte, whatever it is: appends,
// rewrites and deletion marks never write byte 29.
TEST_F(DbfTest, AnExistingFilesLanguageDriverIsNeverChanged) {
  // The same file name serves each round, so from the second on dbf_create meets an existing file
  // and must still return DB_OK.
  for (unsigned char driver : {0x00, 0x03, 0x57}) {
    SCOPED_TRACE(int(driver));
    std::string path = dir.file("OTHER.DBF");
    ASSERT_EQ(dbf_create(path.c_str(), 4, DIRECTORY_FIELDS), DB_OK);
    std::vector<unsigned char> bytes = read_file_bytes(path);
    // The byte is patched straight into the file, so the library first meets it on opening, as
    // with a file it did not create.
    bytes[29] = driver;
    write_file_bytes(path, bytes);
    DbfFile* f = nullptr;
    ASSERT_EQ(dbf_open(path.c_str(), &f), DB_OK);
    // 0x82 and 0x81 are é and ü in code page 437, so the writes carry text outside ASCII while the
    // driver byte names something else.
    auto r = directory_record("Jos\x82", "M\x81ller", "1", "C");
    ASSERT_EQ(dbf_write(f, DB_APPEND_RECNO, r.data()), DB_OK);
    ASSERT_EQ(dbf_write(f, 1, r.data()), DB_OK);
    ASSERT_EQ(dbf_mark_deleted(f, 1), DB_OK);
    ASSERT_EQ(dbf_flush(f), DB_OK);
    ASSERT_EQ(dbf_close(f), DB_OK);
    EXPECT_EQ(read_file_bytes(path)[29], driver);
  }
}

TEST_F(DbfTest, AnotherHandleSeesAppendsAtItsNextOperation) {
  std::string path = dir.file("KESTRANS.DBF");
  ASSERT_EQ(dbf_create(path.c_str(), 4, DIRECTORY_FIELDS), DB_OK);
  DbfFile *a = nullptr, *b = nullptr;
  ASSERT_EQ(dbf_open(path.c_str(), &a), DB_OK);
  ASSERT_EQ(dbf_open(path.c_str(), &b), DB_OK);
  auto r = directory_record("A", "B", "1", "C");
  for (int i = 1; i <= 3; ++i) {
    // Odd turns append through a and even ones through b. On turn 2, b was opened when the table
    // was empty, yet its record must become number 2: an append has to take the current count from
    // the file, or it would overwrite record 1.
    ASSERT_EQ(dbf_write(i % 2 ? a : b, DB_APPEND_RECNO, r.data()), DB_OK);
    EXPECT_EQ(dbf_last_appended(i % 2 ? a : b), i);
    long ca = 0, cb = 0;
    ASSERT_EQ(dbf_record_count(a, &ca), DB_OK);
    ASSERT_EQ(dbf_record_count(b, &cb), DB_OK);
    EXPECT_EQ(ca, i);
    EXPECT_EQ(cb, i);
  }
  dbf_close(a);
  dbf_close(b);
}

TEST_F(DbfTest, CreateRefusesBadFields) {
  std::string path = dir.file("X.DBF");
  struct Row {
    const char* name;
    DbfField field;
  } rows[] = {{"empty name", {"", 'C', 10, 0}},     {"memo", {"M", 'M', 10, 0}},
              {"zero width", {"A", 'C', 0, 0}},     {"date width", {"D", 'D', 7, 0}},
              {"logical width", {"L", 'L', 2, 0}},  {"decimals", {"N", 'N', 3, 2}},
              {"bad name", {"A B", 'C', 3, 0}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(dbf_create(path.c_str(), 1, &row.field), DB_ERR_ARG);
    // Detail codes stay within 1 to 9999, so a refusal is never left without one.
    EXPECT_GT(db_detail_code(), 0);
    EXPECT_LT(db_detail_code(), 10000);
  }
  EXPECT_EQ(dbf_create(path.c_str(), 0, DIRECTORY_FIELDS), DB_ERR_ARG);
}

TEST_F(DbfTest, OpenFailuresGiveTheirResults) {
  DbfFile* f = nullptr;
  EXPECT_EQ(dbf_open(dir.file("MISSING.DBF").c_str(), &f), DB_ERR_NOT_FOUND);
  // The system's errno stays readable after the failed open, beside the library's own result.
  EXPECT_EQ(db_last_errno(), ENOENT);
  EXPECT_EQ(dbf_open(dir.path().c_str(), &f), DB_ERR_OPEN);  // a directory
  EXPECT_EQ(f, nullptr);
}

// Files other tools write: no 0x1A in an empty table, the early dBASE III header one byte
// longer, field types the program does not use.
TEST_F(DbfTest, OpensFilesFromOtherTools) {
  std::string path = dir.file("O.DBF");
  ASSERT_EQ(dbf_create(path.c_str(), 4, DIRECTORY_FIELDS), DB_OK);
  std::vector<unsigned char> b = read_file_bytes(path);
  b.pop_back();  // xbase64: the empty file ends at the 0x0D
  write_file_bytes(path, b);
  DbfFile* f = nullptr;
  ASSERT_EQ(dbf_open(path.c_str(), &f), DB_OK);
  auto r = directory_record("A", "B", "1", "C");
  ASSERT_EQ(dbf_write(f, DB_APPEND_RECNO, r.data()), DB_OK);
  dbf_close(f);
  b = read_file_bytes(path);
  // 260 bytes, the same as if the end mark had been there: the append goes where the header and
  // count place it, at 161, not at an offset taken from the file's size.
  EXPECT_EQ(b.size(), 161u + 98 + 1);
  EXPECT_EQ(b.back(), 0x1A);

  // Early dBASE III: one zero byte after the 0x0D, header length 162.
  b.insert(b.begin() + 161, 0x00);
  // With the extra byte, record 1 starts at 162. Reading it correctly shows that records are found
  // by the header length, not by the position of the 0x0D.
  b[8] = 162;
  write_file_bytes(path, b);
  ASSERT_EQ(dbf_open(path.c_str(), &f), DB_OK);
  unsigned char buf[97];
  int deleted;
  ASSERT_EQ(dbf_read(f, 1, buf, &deleted), DB_OK);
  EXPECT_EQ(std::vector<unsigned char>(buf, buf + 97), r);
  dbf_close(f);

  // A memo field and a float field.
  std::vector<unsigned char> m(32 + 64 + 1 + 1, 0);
  // This file is built by hand because dbf_create refuses memo fields. It also has a version byte
  // other than 0x03, which dbf_open must accept. The header is 32 + 2 * 32 + 1 = 97 bytes and a
  // record 19.
  m[0] = 0x83;
  m[8] = 97;
  m[10] = 1 + 10 + 8;
  std::memcpy(m.data() + 32, "NOTE", 4);
  m[32 + 11] = 'M';
  m[32 + 16] = 10;
  std::memcpy(m.data() + 64, "RATE", 4);
  m[64 + 11] = 'F';
  m[64 + 16] = 8;
  m[64 + 17] = 3;
  m[96] = 0x0D;
  m[97] = 0x1A;
  write_file_bytes(path, m);
  ASSERT_EQ(dbf_open(path.c_str(), &f), DB_OK);
  DbfField fd;
  ASSERT_EQ(dbf_field(f, 0, &fd), DB_OK);
  EXPECT_EQ(fd.type, 'M');
  ASSERT_EQ(dbf_field(f, 1, &fd), DB_OK);
  EXPECT_EQ(fd.type, 'F');
  EXPECT_EQ(fd.decimals, 3);
  dbf_close(f);
}

TEST_F(DbfTest, MalformedFilesGiveErrorResults) {
  std::string good = dir.file("G.DBF");
  ASSERT_EQ(dbf_create(good.c_str(), 4, DIRECTORY_FIELDS), DB_OK);
  DbfFile* f = nullptr;
  ASSERT_EQ(dbf_open(good.c_str(), &f), DB_OK);
  auto r = directory_record("A", "B", "1", "C");
  ASSERT_EQ(dbf_write(f, DB_APPEND_RECNO, r.data()), DB_OK);
  dbf_close(f);
  // The sound starting file: 161 bytes of header, one record of 98 and the end mark, 260 in all.
  // Each row damages its own copy.
  const std::vector<unsigned char> base = read_file_bytes(good);
  // Each change breaks one thing dbf_open checks. A count of 3 needs 161 + 3 * 98 = 455 bytes
  // where 260 exist. Lengths are little-endian, so 0xFF then 0x7F is 32767. A record length of 99
  // disagrees with the fields' 98, and a 0x0D at byte 32 ends the descriptors before the first
  // one.
  struct Row {
    const char* name;
    void (*mutate)(std::vector<unsigned char>&);
  } rows[] = {
      {"truncated header", [](std::vector<unsigned char>& b) { b.resize(20); }},
      {"empty file", [](std::vector<unsigned char>& b) { b.clear(); }},
      {"count beyond the file", [](std::vector<unsigned char>& b) { b[4] = 3; }},
      {"header length beyond the file", [](std::vector<unsigned char>& b) { b[8] = 0xFF; b[9] = 0x7F; }},
      {"record length disagrees", [](std::vector<unsigned char>& b) { b[10] = 99; }},
      {"no terminator", [](std::vector<unsigned char>& b) { b[160] = 'X'; }},
      {"header length too short", [](std::vector<unsigned char>& b) { b[8] = 40; }},
      {"no fields", [](std::vector<unsigned char>& b) { b[32] = 0x0D; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<unsigned char> b = base;
    row.mutate(b);
    std::string path = dir.file("BAD.DBF");
    write_file_bytes(path, b);
    DbfFile* bad = nullptr;
    int res = dbf_open(path.c_str(), &bad);
    EXPECT_EQ(res, DB_ERR_CORRUPT);
    EXPECT_EQ(bad, nullptr);
    // Corruption found while opening has detail codes from 1200 to 1299, which sets it apart from
    // damage found by later operations.
    EXPECT_GE(db_detail_code(), 1200);
    EXPECT_LT(db_detail_code(), 1300);
    EXPECT_EQ(read_file_bytes(path), b);  // nothing written
  }
  // A file that shrinks under an open handle.
  ASSERT_EQ(dbf_open(good.c_str(), &f), DB_OK);
  std::vector<unsigned char> b = base;
  // 200 bytes keep the whole header, whose count is still 1, but only 39 of the record's 98 bytes.
  // The checks at open have already passed, so dbf_read itself must notice.
  b.resize(200);
  write_file_bytes(good, b);
  unsigned char buf[97];
  int deleted;
  EXPECT_EQ(dbf_read(f, 1, buf, &deleted), DB_ERR_CORRUPT);
  dbf_close(f);
}

// db_test_fail_next arms one operation for one failure: its next call returns the given value with
// detail 9000 plus the operation, and the call after that works normally.
TEST_F(DbfTest, InjectedFailuresHitTheNextCallOnly) {
  std::string path = dir.file("I.DBF");
  ASSERT_EQ(dbf_create(path.c_str(), 4, DIRECTORY_FIELDS), DB_OK);
  DbfFile* f = nullptr;
  db_test_fail_next(DB_OP_OPEN, DB_ERR_IO);
  EXPECT_EQ(dbf_open(path.c_str(), &f), DB_ERR_IO);
  EXPECT_EQ(db_detail_code(), 9000 + DB_OP_OPEN);
  ASSERT_EQ(dbf_open(path.c_str(), &f), DB_OK);
  auto r = directory_record("A", "B", "1", "C");
  // Pairs an operation with a call that reaches it. The lambdas capture nothing, so they convert
  // to plain function pointers. The lock one unlocks on success, so that no lock outlives its row.
  struct Row {
    DbOp op;
    int (*call)(DbfFile*, const unsigned char*);
  } rows[] = {
      {DB_OP_WRITE, [](DbfFile* h, const unsigned char* rec) { return dbf_write(h, DB_APPEND_RECNO, rec); }},
      {DB_OP_FLUSH, [](DbfFile* h, const unsigned char*) { return dbf_flush(h); }},
      {DB_OP_READ, [](DbfFile* h, const unsigned char*) { unsigned char b[97]; int d; return dbf_read(h, 1, b, &d); }},
      {DB_OP_MARK, [](DbfFile* h, const unsigned char*) { return dbf_mark_deleted(h, 1); }},
      {DB_OP_LOCK_RECORD, [](DbfFile* h, const unsigned char*) { int x = dbf_lock_record(h, 1); if (x == 0) dbf_unlock_record(h); return x; }},
  };
  // The read, mark and lock rows all use record 1, so it has to exist before the loop.
  ASSERT_EQ(dbf_write(f, DB_APPEND_RECNO, r.data()), DB_OK);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.op);
    // 42 must come back unchanged, which shows that the injected value is returned as it is and
    // not mapped to another result.
    db_test_fail_next(row.op, 42);
    EXPECT_EQ(row.call(f, r.data()), 42);
    EXPECT_EQ(db_detail_code(), 9000 + row.op);
    EXPECT_EQ(row.call(f, r.data()), DB_OK);
  }
  db_test_fail_next(DB_OP_CLOSE, DB_ERR_IO);
  EXPECT_EQ(dbf_close(f), DB_ERR_IO);  // the handle stays open
  EXPECT_EQ(dbf_close(f), DB_OK);
}

}  // namespace

namespace {

TEST_F(DbfTest, ReadManyGivesTheRecordsThatExistWithTheirDeletionBytes) {
  std::string path = dir.file("KESTRANS.DBF");
  ASSERT_EQ(dbf_create(path.c_str(), 4, DIRECTORY_FIELDS), DB_OK);
  DbfFile* f = nullptr;
  ASSERT_EQ(dbf_open(path.c_str(), &f), DB_OK);
  for (int i = 0; i < 5; ++i) {
    std::vector<unsigned char> r = directory_record("First", "Last", std::to_string(i).c_str(), "");
    ASSERT_EQ(dbf_write(f, DB_APPEND_RECNO, r.data()), DB_OK);
  }
  ASSERT_EQ(dbf_mark_deleted(f, 2), DB_OK);
  // Room for ten records of 98 bytes, since dbf_read_many returns the deletion byte in front of
  // each record. The 0xEE fill shows which bytes were written.
  std::vector<unsigned char> buffer(10 * 98, 0xEE);
  long got = -1;
  ASSERT_EQ(dbf_read_many(f, 2, 10, buffer.data(), &got), DB_OK);
  EXPECT_EQ(got, 4);  // records 2 to 5
  for (long n = 0; n < got; ++n) {
    unsigned char one[97];
    int deleted = 0;
    ASSERT_EQ(dbf_read(f, 2 + n, one, &deleted), DB_OK);
    // Slot n holds record 2 + n at offset n * 98, so record 4 starts at 196. Its first byte is the
    // raw mark from the file, where dbf_read gives a 0 or 1 flag instead.
    EXPECT_EQ(buffer[size_t(n) * 98], deleted ? '*' : ' ');
    EXPECT_EQ(std::memcmp(buffer.data() + size_t(n) * 98 + 1, one, 97), 0) << n;
  }
  EXPECT_EQ(buffer[4 * 98], 0xEE) << "nothing written past the records read";
  // Starting just past the last record is not an error: the result is DB_OK with a count of 0,
  // where dbf_read would give DB_NO_RECORD. A start of 0 is a bad argument.
  ASSERT_EQ(dbf_read_many(f, 6, 3, buffer.data(), &got), DB_OK);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(dbf_read_many(f, 0, 3, buffer.data(), &got), DB_ERR_ARG);
  dbf_close(f);
}

}  // namespace

namespace {

// A data file that holds fewer bytes than its header counts (cut by something outside the
// library) is reported corrupt by every operation that trusts the count, and an append onto
// it writes nothing; the file cut exactly after its last record, or with no record, is whole.
TEST_F(DbfTest, AFileShorterThanItsCountIsCorruptToEveryCountingOperation) {
  std::string path = dir.file("KESTRANS.DBF");
  ASSERT_EQ(dbf_create(path.c_str(), 4, DIRECTORY_FIELDS), DB_OK);
  DbfFile* f = nullptr;
  ASSERT_EQ(dbf_open(path.c_str(), &f), DB_OK);
  long count = -1;
  ASSERT_EQ(dbf_record_count(f, &count), DB_OK);  // no record: the header alone is whole
  EXPECT_EQ(count, 0);
  std::vector<unsigned char> rec = directory_record("Ann", "Adams", "555-1234", "Acme");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(dbf_write(f, DB_APPEND_RECNO, rec.data()), DB_OK);
  std::vector<unsigned char> whole = read_file_bytes(path);
  // Three records end at 161 + 3 * 98 = 455, which is the file's size once the mark is gone.
  whole.pop_back();  // the end mark is not a record's: the file is whole without it
  write_file_bytes(path, whole);
  ASSERT_EQ(dbf_record_count(f, &count), DB_OK);
  EXPECT_EQ(count, 3);
  // 454 bytes, one short of what the count needs. Records 1 and 2 are still complete, yet the
  // operations on them below must fail too.
  std::vector<unsigned char> cut(whole.begin(), whole.end() - 1);  // the last record's last byte
  write_file_bytes(path, cut);
  unsigned char buf[97];
  // Each operation has its own detail code for the same damage, so the code tells which one found
  // it.
  struct Case {
    const char* name;
    int (*op)(DbfFile*, unsigned char*);
    int detail;
  };
  const Case cases[] = {
      {"count", [](DbfFile* h, unsigned char*) { long n; return dbf_record_count(h, &n); }, 1314},
      {"read", [](DbfFile* h, unsigned char* b) { int d; return dbf_read(h, 1, b, &d); }, 1334},
      {"append", [](DbfFile* h, unsigned char* b) { return dbf_write(h, DB_APPEND_RECNO, b); }, 1424},
      {"rewrite", [](DbfFile* h, unsigned char* b) { return dbf_write(h, 2, b); }, 1414},
      {"delete", [](DbfFile* h, unsigned char*) { return dbf_mark_deleted(h, 2); }, 1534},
      {"lock", [](DbfFile* h, unsigned char*) { return dbf_lock_record(h, 2); }, 1614},
  };
  // Gives the append and rewrite cases a well-formed record, so that the file's length is what
  // they fail on.
  std::memcpy(buf, rec.data(), sizeof buf);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share the handle opened before the cut, so each operation has to compare size and
    // count again, and a failure must leave the handle usable for the next case.
    EXPECT_EQ(c.op(f, buf), DB_ERR_CORRUPT);
    EXPECT_EQ(dbf_detail_code(f), c.detail);
    // Checked after each case, not once at the end, so a write is pinned to the operation that
    // made it and the next case starts from the same bytes.
    EXPECT_EQ(read_file_bytes(path), cut);
  }
  dbf_close(f);
}

}  // namespace
