// Opening, creating, checking and closing the directory's files.

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "dbase/dbase.h"
#include "filemgr/filemgr_internal.h"
#include "filemgr/filemgr_test_util.h"
#include "text/text.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Opens, creates and closes real data files and indexes, then compares the returned number, the
// messages shown and the bytes or names left on disk. A successful fm_open returns the first free
// entry of the file table, which is why tests with one file expect 0. The modes differ in what
// they may create: 1 creates when the data file is missing, 2 opens what exists, 3 makes the files
// anew. Refusal tests also check that the existing file is unchanged and that no index appeared,
// because fm_open must not touch what it cannot use. Most tests build their starting state with an
// open and a close, then damage one file before opening again.
class OpenTest : public FileManagerTest {};

// With no data file, dbf_open fails as not found, so fm_open takes the creation lock, runs
// fm_create_files and opens the result. Nothing is shown on this path, since the first failed
// dbf_open is an expected step and not an error.
TEST_F(OpenTest, FirstRunCreatesTheDataFileAndFourIndexes) {
  EXPECT_EQ(open_directory(1), 0);
  EXPECT_TRUE(shown_messages().empty());
  EXPECT_STREQ(names_[0], "FIRSTNAME");  // upper-cased in the caller's table

  std::string bytes = read_bytes("KESTRANS.DBF");
  ASSERT_GE(bytes.size(), 32u);
  // The header keeps the record length low byte first in bytes 10 and 11. The four widths give 20
  // + 30 + 17 + 30 = 97, and the deletion byte makes 98.
  EXPECT_EQ(uint8_t(bytes[10]) | (uint8_t(bytes[11]) << 8), 98);  // with the deletion byte

  DbfFile* dbf = nullptr;
  ASSERT_EQ(dbf_open("KESTRANS.DBF", &dbf), DB_OK);
  ASSERT_EQ(dbf_field_count(dbf), 4);
  const struct {
    const char* name;
    int width;
  } want[4] = {{"FIRSTNAME", 20}, {"LASTNAME", 30}, {"TELEPHONE", 17}, {"COMPANY", 30}};
  for (int i = 0; i < 4; ++i) {
    DbfField f{};
    ASSERT_EQ(dbf_field(dbf, i, &f), DB_OK);
    EXPECT_STREQ(f.name, want[i].name);
    EXPECT_EQ(f.type, 'C');
    EXPECT_EQ(f.width, want[i].width);
    EXPECT_EQ(f.decimals, 0);
  }
  dbf_close(dbf);

  // Indexes follow the order of the key table, not that of the fields, so the telephone comes
  // first. Each key here has one part, so its expression is the bare upper-cased field name and
  // its length is that field's width.
  const struct {
    const char* path;
    const char* expression;
    int length;
  } indexes[4] = {{"KESTRAN1.NDX", "TELEPHONE", 17},
                  {"KESTRAN2.NDX", "FIRSTNAME", 20},
                  {"KESTRAN3.NDX", "LASTNAME", 30},
                  {"KESTRAN4.NDX", "COMPANY", 30}};
  for (const auto& want_index : indexes) {
    SCOPED_TRACE(want_index.path);
    NdxFile* ndx = nullptr;
    ASSERT_EQ(ndx_open(want_index.path, &ndx), DB_OK);
    EXPECT_STREQ(ndx_expression(ndx), want_index.expression);
    EXPECT_EQ(ndx_key_length(ndx), want_index.length);
    EXPECT_EQ(ndx_key_type(ndx), 'C');
    ndx_close(ndx);
  }
  EXPECT_EQ(fm_close(0), 0);
  EXPECT_TRUE(checkers_pass());
}

// The create encoding is used when fm_create_files runs. At an open, the slot's encoding is taken
// from the language byte and the code page file, so changing the setting later must not change how
// existing files are read.
TEST_F(OpenTest, TheEncodingIsChosenWhenTheFilesAreMadeAndReadFromThemAtEveryOpen) {
  fm_set_create_encoding(TEXT_UTF8);
  ASSERT_EQ(open_directory(1), 0);
  EXPECT_TRUE(shown_messages().empty());
  EXPECT_EQ(fm_text_encoding(0), TEXT_UTF8);
  // Byte 29 of the header is the language byte. It is written with the data file itself, before
  // the code page file, so it already tells the encoding if creation stops between the two.
  EXPECT_EQ(uint8_t(read_bytes("KESTRANS.DBF")[29]), DB_LANGUAGE_UTF8);
  EXPECT_EQ(read_bytes("KESTRANS.CPG"), "UTF-8");
  // The files hold the bytes as given: the file manager never converts.
  DirRecord r = make_record("\xC5\x81ukasz", "\xC5\xBB\xC3\xB3\xC5\x82\xC4\x87", "555-0101",
                            "\xE7\x8E\x8B");
  ASSERT_EQ(fm_addrec(0, &r), 0);
  ASSERT_EQ(fm_close(0), 0);
  // Finding the same UTF-8 bytes in the raw file shows that neither packing nor writing the record
  // translated them.
  EXPECT_NE(read_bytes("KESTRANS.DBF").find("\xC5\x81ukasz"), std::string::npos);
  EXPECT_TRUE(checkers_pass());

  // The steps share one set of files and depend on their order: each starts from what the one
  // before left. Step 4 remakes the files in code page 437, and steps 5 and 6 then edit the
  // language byte of that new file.
  struct Step {
    const char* what;
    std::function<void()> before;
    int create_encoding, mode, encoding;
    const char* cpg;  // after the open; null: none
  } steps[] = {
      {"opened again, whatever new files would get", [] {}, TEXT_CP437, 1, TEXT_UTF8, "UTF-8"},
      {"the code page file a killed creation never wrote is written",
       [] { unlink("KESTRANS.CPG"); }, TEXT_CP437, 2, TEXT_UTF8, "UTF-8"},
      {"and one it cut short", [] { write_bytes("KESTRANS.CPG", "UT"); }, TEXT_CP437, 1,
       TEXT_UTF8, "UTF-8"},
      {"made anew in code page 437: the old files' code page file goes", [] {}, TEXT_CP437, 3,
       TEXT_CP437, nullptr},
      {"another program's file: no language byte, a code page file saying UTF-8",
       [] {
         std::string b = read_bytes("KESTRANS.DBF");
         // With no language byte the code page file decides, and fm_open neither rewrites nor
         // removes it. That is why the lower-case text with its newline must still be there after
         // the open.
         b[29] = 0;
         write_bytes("KESTRANS.DBF", b);
         write_bytes("KESTRANS.CPG", "utf-8\n");
       },
       TEXT_CP437, 1, TEXT_UTF8, "utf-8\n"},
      {"a code page 437 byte wins over the code page file, which goes",
       [] {
         std::string b = read_bytes("KESTRANS.DBF");
         // The code page file saying UTF-8 is still there from the step before. The data file's
         // own byte outranks it, so fm_open reads code page 437 and removes the contradicting
         // file, even though new files would be made in UTF-8.
         b[29] = char(DB_LANGUAGE_CP437);
         write_bytes("KESTRANS.DBF", b);
       },
       TEXT_UTF8, 1, TEXT_CP437, nullptr},
  };
  for (Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.before();
    fm_set_create_encoding(step.create_encoding);
    ASSERT_EQ(open_directory(step.mode), 0);
    EXPECT_EQ(fm_text_encoding(0), step.encoding);
    ASSERT_EQ(fm_close(0), 0);
    if (step.cpg)
      EXPECT_EQ(read_bytes("KESTRANS.CPG"), step.cpg);
    else
      EXPECT_FALSE(file_exists("KESTRANS.CPG"));
    EXPECT_TRUE(shown_messages().empty());
  }
  EXPECT_EQ(fm_text_encoding(0), TEXT_CP437) << "no file open";
  EXPECT_TRUE(checkers_pass());
}

// The extra 40-character field makes the record 137 long where the field table adds up to 97.
// fm_check_layout compares the lengths before it opens any index, so the missing indexes are not
// reported and one message is all that appears.
TEST_F(OpenTest, ADataFileOfAnotherRecordLengthIsRefusedAndLeftAsItWas) {
  const DbfField wider[5] = {{"FIRSTNAME", 'C', 20, 0}, {"LASTNAME", 'C', 30, 0},
                             {"TELEPHONE", 'C', 17, 0}, {"COMPANY", 'C', 30, 0},
                             {"EMAIL", 'C', 40, 0}};
  ASSERT_EQ(dbf_create("KESTRANS.DBF", 5, wider), DB_OK);
  // Kept to prove that the refusal writes nothing: the data file exists, so the creation branch of
  // fm_open is not reached.
  std::string before = read_bytes("KESTRANS.DBF");

  EXPECT_EQ(open_directory(1), -1);
  EXPECT_THAT(shown_messages(), ElementsAre("Record Length Change in Existing Datafile KESTRANS"));
  EXPECT_EQ(read_bytes("KESTRANS.DBF"), before);
  EXPECT_FALSE(file_exists("KESTRAN1.NDX"));
}

// fm_check_layout compares total record lengths, not field names or counts: 50 + 17 + 30 is 97,
// the same as the four fields of the table.
TEST_F(OpenTest, OtherFieldNamesOfTheRightLengthAreAccepted) {
  const DbfField other[3] = {{"NAME", 'C', 50, 0}, {"PHONE", 'C', 17, 0}, {"FIRM", 'C', 30, 0}};
  ASSERT_EQ(dbf_create("KESTRANS.DBF", 3, other), DB_OK);
  ASSERT_EQ(ndx_create("KESTRAN1.NDX", "PHONE", 17, 'C'), DB_OK);
  // The first 20 characters of NAME are the first name and the next 30 the last name, so these
  // keys cover the same bytes as the key table's parts. fm_open_indexes compares key type and
  // length but not the expression, so it accepts them.
  ASSERT_EQ(ndx_create("KESTRAN2.NDX", "LEFT(NAME,20)", 20, 'C'), DB_OK);
  ASSERT_EQ(ndx_create("KESTRAN3.NDX", "SUBSTR(NAME,21,30)", 30, 'C'), DB_OK);
  ASSERT_EQ(ndx_create("KESTRAN4.NDX", "FIRM", 30, 'C'), DB_OK);
  EXPECT_EQ(open_directory(1), 0);
  EXPECT_TRUE(shown_messages().empty());
}

// Indexes are created together with a new data file. Here the data file exists, so fm_open goes on
// to the layout check, and ndx_open fails on the third index after two were opened; release_slot
// closes those two.
TEST_F(OpenTest, AMissingIndexShowsTheBoxesAndFails) {
  ASSERT_EQ(open_directory(1), 0);
  ASSERT_EQ(fm_close(0), 0);
  ASSERT_EQ(unlink("KESTRAN3.NDX"), 0);

  EXPECT_EQ(open_directory(1), -1);
  // Two boxes come from fm_show_error_boxes inside fm_open_indexes, and the third message from
  // fm_check_layout, which sees that opening the indexes failed.
  ASSERT_EQ(shown_messages().size(), 3u);
  EXPECT_EQ(shown_messages()[0], "dBC III ERROR 2, FILE KESTRANS, RTN IXOPEN");
  EXPECT_THAT(shown_messages()[1], StartsWith("dBC III Error Code "));
  EXPECT_THAT(shown_messages()[1], HasSubstr(", KESTRANS, IXOPEN"));
  EXPECT_EQ(shown_messages()[2], "Index File-Open Failure");
  EXPECT_FALSE(file_exists("KESTRAN3.NDX"));  // an existing data file gets no new index
}

TEST_F(OpenTest, AnIndexOfAnotherKeyIsRefused) {
  ASSERT_EQ(open_directory(1), 0);
  ASSERT_EQ(fm_close(0), 0);
  const struct {
    const char* name;
    int length;
    char type;
  } cases[] = {{"shorter key", 15, 'C'}, {"numeric key", 8, 'N'}};
  // The key table asks for a 20-character text key here. The first case fails on length, 15
  // against 20, and the second already on type, 'N' against 'C', before its length is looked at.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ndx_create("KESTRAN2.NDX", "FIRSTNAME", c.length, c.type), DB_OK);
    std::string before = read_bytes("KESTRAN2.NDX");
    // A failure of the kit just before must not lend its detail code to the refusal,
    // which is the file manager's own.
    DbfFile* none = nullptr;
    // Opening a file that does not exist leaves a detail code other than 0 in the kit. The 0
    // expected in the second box therefore proves that fm_open passed its own detail and not the
    // stale one.
    ASSERT_NE(dbf_open("MISSING.DBF", &none), DB_OK);
    ASSERT_NE(db_detail_code(), 0);
    clear_messages();
    EXPECT_EQ(open_directory(1), -1);
    EXPECT_THAT(shown_messages(), ElementsAre("dBC III ERROR 3, FILE KESTRANS, RTN IXOPEN",
                                              "dBC III Error Code 0, KESTRANS, IXOPEN",
                                              "Index File-Open Failure"));
    EXPECT_EQ(read_bytes("KESTRAN2.NDX"), before);
  }
}

// The path limit is 16 bytes with the terminator. Eleven characters and ".DBF" fill it exactly, 11
// + 4 + 1 = 16; the twelve used here would need 17.
TEST_F(OpenTest, ABaseNameTooLongForItsPathIsRefused) {
  DbfFile* none = nullptr;
  ASSERT_NE(dbf_open("MISSING.DBF", &none), DB_OK);
  char base[16] = "TWELVECHARSX";
  EXPECT_EQ(fm_open(base, 97, 1, keys_, 4, fields_), -1);
  // The slot receives the base name before the length is checked, so the boxes can show the
  // refused name in full.
  EXPECT_THAT(shown_messages(), ElementsAre("dBC III ERROR 4, FILE TWELVECHARSX, RTN OPEN 1",
                                            "dBC III Error Code 0, TWELVECHARSX, OPEN 1"));
  EXPECT_FALSE(file_exists("TWELVECHARSX.DBF"));
  // The name cut to eight characters is checked too, so that a shortened path could not pass
  // unnoticed.
  EXPECT_FALSE(file_exists("TWELVECH.DBF"));
}

TEST_F(OpenTest, AFailedCloseShowsItsLabel) {
  // A failed index close is shown and closing goes on; the entry is then free.
  ASSERT_EQ(open_directory(1), 0);
  // fm_close clears the handle in the slot and then the slot itself, so the test needs its own
  // copy to close the index afterwards.
  NdxFile* first = fm_slot(0)->indexes[0].handle;
  clear_messages();
  // The injected failure hits the next close. fm_close closes indexes before the data file, so it
  // lands on the first index and gives the label CLOSE1.
  db_test_fail_next(DB_OP_CLOSE, DB_ERR_IO);
  // The result of an index close is shown but not returned; the status comes from closing the data
  // file and the directory, which both succeed here.
  EXPECT_EQ(fm_close(0), 0);
  ASSERT_EQ(shown_messages().size(), 2u);
  EXPECT_EQ(shown_messages()[0], "dBC III ERROR 1, FILE KESTRANS, RTN CLOSE1");
  EXPECT_THAT(shown_messages()[1], MatchesRegex("dBC III Error Code [0-9]+, KESTRANS, CLOSE1"));
  EXPECT_EQ(fm_slot(0), nullptr);  // the entry is free
  ndx_close(first);  // an injected failure leaves the kit's handle open

  // A failed close of the data file returns the status and keeps the entry in use.
  ASSERT_EQ(open_directory(1), 0);
  FileSlot& slot = *fm_slot(0);
  // Closing the indexes by hand and clearing their handles makes fm_close leave its index loop at
  // once, so the injected failure falls on the data file instead.
  for (IndexSlot& index : slot.indexes) {
    if (index.handle) ndx_close(index.handle);
    index.handle = nullptr;
  }
  // Copied because fm_close sets slot->data to null when the data file's close fails, and the
  // handle must still be closed at the end of the test.
  DbfFile* data = slot.data;
  clear_messages();
  db_test_fail_next(DB_OP_CLOSE, DB_ERR_IO);
  EXPECT_EQ(fm_close(0), -1);
  ASSERT_EQ(shown_messages().size(), 2u);
  EXPECT_EQ(shown_messages()[0], "dBC III ERROR 1, FILE KESTRANS, RTN CLOSE2");
  EXPECT_THAT(shown_messages()[1], MatchesRegex("dBC III Error Code [0-9]+, KESTRANS, CLOSE2"));
  // On this path fm_close returns before it resets the slot, so the entry stays in use.
  EXPECT_NE(fm_slot(0), nullptr);
  dbf_close(data);
}

TEST_F(OpenTest, ASixCharacterTextTakesSixPlacesWhateverItsLength) {
  // The application keeps the six characters with a terminator; the file holds six.
  struct Coded {
    char name[10];
    char code[7];
  };
  char names[2][11] = {"name", "code"};
  // The second field has type 5 and length 7 in the application record, yet counts as 6 in the
  // file. Adding its 7 would give 17 and make the mode 2 open refuse the file that mode 1 created.
  FieldDef fields[2] = {{names[0], 0, 10, 10, 0, int16_t(offsetof(Coded, name))},
                        {names[1], 5, 7, 0, 0, int16_t(offsetof(Coded, code))}};
  // One key of one part: offset 10 and length 6, a word read_key does not look at, key type 0 for
  // text, and 0 because no further part follows. The -1 ends the table.
  int16_t keys[] = {int16_t(offsetof(Coded, code)), 6, 0, 0, 0, -1};
  char base[16] = "CODED";
  // Mode 1 creates the file and adds the record; mode 2 then opens the same file and must find
  // that record, so the layout check is run on a file made earlier.
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    int file = fm_open(base, int(sizeof(Coded)), mode, keys, 2, fields);
    ASSERT_EQ(file, 0);
    EXPECT_TRUE(shown_messages().empty());
    Coded r{};
    memcpy(r.name, "Ann", 3);
    memcpy(r.code, "AB12CD", 6);
    if (mode == 1) {
      ASSERT_EQ(fm_addrec(file, &r), 0);
    }
    // The probe carries just the key. A successful find fills in the rest, so comparing the whole
    // structure also checks the name and the terminator after the code.
    Coded probe{};
    memcpy(probe.code, "AB12CD", 6);
    ASSERT_EQ(fm_find_exact(file, &probe), 0);
    EXPECT_EQ(memcmp(&probe, &r, sizeof r), 0);
    EXPECT_EQ(fm_close(file), 0);
  }
  DbfFile* dbf = nullptr;
  ASSERT_EQ(dbf_open("CODED.DBF", &dbf), DB_OK);
  int length = 0;
  ASSERT_EQ(dbf_record_length(dbf, &length), DB_OK);
  // The name takes 10 and the code 6. dbf_record_length leaves out the deletion byte, unlike the
  // length stored in the header.
  EXPECT_EQ(length, 16);
  dbf_close(dbf);
}

// The data file keeps the whole base name, while index names keep at most seven characters before
// their digit: LONGERNAME gives LONGERN1.NDX and ABC gives ABC1.NDX. The cut names of the four
// cases differ, so none meets the indexes of another.
TEST_F(OpenTest, IndexNamesComeFromTheBaseName) {
  const struct {
    const char* given;
    const char* base;
    const char* dbf;
    const char* first_index;
    const char* last_index;
  } cases[] = {
      {"KESTRANS.XYZ", "KESTRANS", "KESTRANS.DBF", "KESTRAN1.NDX", "KESTRAN4.NDX"},
      {"ABC", "ABC", "ABC.DBF", "ABC1.NDX", "ABC4.NDX"},
      {"SEVENCH", "SEVENCH", "SEVENCH.DBF", "SEVENCH1.NDX", "SEVENCH4.NDX"},
      {"LONGERNAME", "LONGERNAME", "LONGERNAME.DBF", "LONGERN1.NDX", "LONGERN4.NDX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    char base[16];
    // fm_open ends the string at its first '.' in place, so it must be given a writable copy and
    // never the literal.
    snprintf(base, sizeof base, "%s", c.given);
    int file = fm_open(base, 97, 1, keys_, 4, fields_);
    ASSERT_GE(file, 0);
    EXPECT_STREQ(base, c.base);  // cut at its '.' in the caller's string
    EXPECT_TRUE(file_exists(c.dbf));
    EXPECT_TRUE(file_exists(c.first_index));
    EXPECT_TRUE(file_exists(c.last_index));
    EXPECT_EQ(fm_close(file), 0);
  }
  EXPECT_TRUE(shown_messages().empty());
}

TEST_F(OpenTest, FixturesFromAnotherLibraryOpen) {
  const struct {
    const char* set;
    int live;
  } sets[] = {{"empty", 0}, {"small", 5}, {"large", 216}};
  for (const auto& s : sets) {
    SCOPED_TRACE(s.set);
    // Clears the previous set, so that no index of it can be opened beside the next set's data
    // file.
    ASSERT_EQ(system("rm -f *.DBF *.NDX"), 0);
    copy_fixture(s.set);
    for (int mode : {1, 2}) {
      int file = open_directory(mode);
      ASSERT_EQ(file, 0);
      // Walk the last-name index from the start: every live record once.
      fm_select_index(file, 3);
      // An empty last name is a partial key that every entry matches, so the search lands on the
      // first one and fm_next goes on until its status is not 0. For the empty set the search
      // itself fails and the count stays 0.
      DirRecord r = make_record("", "", "", "");
      int found = 0;
      for (int status = fm_find_partial(file, &r); status == 0; status = fm_next(file, &r)) ++found;
      EXPECT_EQ(found, s.live);
      EXPECT_EQ(fm_close(file), 0);
    }
    EXPECT_TRUE(shown_messages().empty());
    EXPECT_TRUE(checkers_pass());
  }
}

TEST_F(OpenTest, WhatIsNotADataFileIsRefusedAndLeftUnchanged) {
  ASSERT_EQ(open_directory(1), 0);
  ASSERT_EQ(fm_close(0), 0);
  std::string good = read_bytes("KESTRANS.DBF");
  std::string random(700, '\0');
  // A fixed formula gives bytes without pattern that are the same in each run, so a failure can be
  // repeated.
  for (size_t i = 0; i < random.size(); ++i) random[i] = char((i * 2654435761u) >> 13);
  // The cuts fall in different parts of the file: 20 bytes end inside the 32-byte header, and 70
  // bytes hold the header, one 32-byte descriptor and 6 bytes of the second.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"zero length", ""},
      {"random bytes", random},
      {"truncated header", good.substr(0, 20)},
      {"descriptors cut", good.substr(0, 70)},
      {"text", "FIRSTNAME,LASTNAME,TELEPHONE,COMPANY\n"},
  };
  for (const auto& c : cases) {
    for (int mode : {1, 2}) {
      SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(mode));
      // The indexes must go as well, or the check below that KESTRAN1.NDX does not exist would
      // find the one made at the start.
      ASSERT_EQ(system("rm -f *.DBF *.NDX"), 0);
      write_bytes("KESTRANS.DBF", c.bytes);
      clear_messages();
      int file = open_directory(mode);
      EXPECT_LT(file, 0);
      // Mode 1 returns -1 for any file it cannot open, while mode 2 returns the status that
      // fm_status_of gives for the kit's result, so for mode 2 the test asks just for a negative
      // number.
      if (mode == 1) {
        EXPECT_EQ(file, -1);
      }
      ASSERT_EQ(shown_messages().size(), 2u);
      EXPECT_THAT(shown_messages()[0], StartsWith("dBC III ERROR "));
      EXPECT_THAT(shown_messages()[0],
                  HasSubstr(mode == 1 ? "FILE KESTRANS, RTN OPEN 1" : "FILE KESTRANS, RTN OPEN 2"));
      EXPECT_THAT(shown_messages()[1], StartsWith("dBC III Error Code "));
      EXPECT_EQ(read_bytes("KESTRANS.DBF"), c.bytes);
      EXPECT_FALSE(file_exists("KESTRAN1.NDX"));
    }
  }
}

// path_is_missing uses lstat, which succeeds for a directory, so fm_open shows the kit's failure
// and does not go on to create a data file under that name.
TEST_F(OpenTest, ADirectoryInThePlaceOfTheDataFileIsNotReplaced) {
  ASSERT_EQ(mkdir("KESTRANS.DBF", 0755), 0);
  EXPECT_EQ(open_directory(1), -1);
  ASSERT_EQ(shown_messages().size(), 2u);
  EXPECT_THAT(shown_messages()[0], HasSubstr("RTN OPEN 1"));
  struct stat st;
  ASSERT_EQ(stat("KESTRANS.DBF", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// In mode 2 fm_open returns on a failed dbf_open before it reaches the creation branch, so a
// missing file is reported and stays missing.
TEST_F(OpenTest, ModeTwoOpensOnlyAnExistingFile) {
  EXPECT_LT(open_directory(2), 0);
  ASSERT_EQ(shown_messages().size(), 2u);
  EXPECT_THAT(shown_messages()[0], HasSubstr("FILE KESTRANS, RTN OPEN 2"));
  EXPECT_FALSE(file_exists("KESTRANS.DBF"));
}

// Mode 3 runs fm_create_files before anything is opened, whatever exists. The empty partial key
// would have landed on the record added before; -5 shows that the new index has no entry.
TEST_F(OpenTest, ModeThreeStartsAfresh) {
  ASSERT_EQ(open_directory(1), 0);
  add_all(0, {make_record("Ann", "Adams", "555-0001", "Acme")});
  ASSERT_EQ(fm_close(0), 0);
  ASSERT_EQ(open_directory(3), 0);
  DirRecord r = make_record("", "", "", "");
  EXPECT_EQ(fm_find_partial(0, &r), -5);
  EXPECT_TRUE(shown_messages().empty());
  EXPECT_TRUE(checkers_pass());
}

TEST_F(OpenTest, AtMostEightFilesAreOpenAtOnce) {
  char bases[9][16];
  for (int i = 0; i < 8; ++i) {
    // The names FILEA to FILEH differ within their first seven characters, so each file gets
    // indexes of its own. Entries are handed out from the lowest free one, hence the expected
    // number i.
    snprintf(bases[i], sizeof bases[i], "FILE%c", 'A' + i);
    EXPECT_EQ(fm_open(bases[i], 97, 1, keys_, 4, fields_), i);
  }
  snprintf(bases[8], sizeof bases[8], "FILEI");
  EXPECT_EQ(fm_open(bases[8], 97, 1, keys_, 4, fields_), -1);
  EXPECT_THAT(shown_messages(), ElementsAre("Max Number of Open Files Exceeded"));
  // The search for a free entry comes before any path is built or file created, so the ninth open
  // leaves nothing on disk.
  EXPECT_FALSE(file_exists("FILEI.DBF"));
  EXPECT_EQ(fm_close(3), 0);
  EXPECT_EQ(fm_open(bases[8], 97, 1, keys_, 4, fields_), 3);  // a closed entry is free again
}

TEST_F(OpenTest, TheHeaderHeldElsewhereGivesTheShareWarning) {
  ASSERT_EQ(open_directory(1), 0);
  ASSERT_EQ(fm_close(0), 0);
  DbfFile* other = nullptr;
  ASSERT_EQ(dbf_open("KESTRANS.DBF", &other), DB_OK);
  // A second handle holding the count lock plays another program. dbf_open inside fm_open then
  // reports DB_LOCKED, which gets the warning alone, without the two error boxes.
  ASSERT_EQ(dbf_lock_count(other), DB_OK);
  EXPECT_EQ(open_directory(1), -1);
  EXPECT_THAT(shown_messages(), ElementsAre("Warning: if SHARE is not run, files will be lost"));
  dbf_unlock_count(other);
  dbf_close(other);
  // The refused open released its slot, so once the lock is gone the same entry 0 is used again.
  EXPECT_EQ(open_directory(1), 0);
}

}  // namespace

namespace {

class CreateTest : public FileManagerTest {};

// Files are created only where nothing is, never through a symbolic link planted at their
// names, and nothing is written where such a link points. A link at an index's name on the
// first run, or at the journal's name on the first run or beside existing files, fails the
// open with its boxes (for the journal, with the reason and what to run); the link stays.
TEST_F(CreateTest, LinksPlantedAtNewFilesAreNeverFollowed) {
  const std::string outside = dir_.path() + "_outside";
  const struct {
    const char* planted;
    bool first_run;
    bool opens;
  } cases[] = {{"KESTRAN2.NDX", true, false}, {"KESTRANS.JNL", false, false},
               {"KESTRANS.JNL", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.planted) + (c.first_run ? ", first run" : ", files there"));
    fm_reset();
    // A refused first run can leave files behind: the data file and KESTRAN1.NDX are made before
    // creation reaches the link at KESTRAN2.NDX. All names are cleared so that each case starts
    // from the same state.
    for (const char* f : {"KESTRANS.DBF", "KESTRAN1.NDX", "KESTRAN2.NDX", "KESTRAN3.NDX",
                          "KESTRAN4.NDX", "KESTRANS.JNL"})
      unlink(f);
    if (!c.first_run) {
      ASSERT_EQ(open_directory(1), 0);
      ASSERT_EQ(fm_close(0), 0);
      // symlink fails on a name that already exists, so a journal left by the open and close above
      // has to go first.
      unlink(c.planted);
    }
    unlink(outside.c_str());
    // The target was just removed, so the link dangles, and a file found there later can only have
    // been made through it.
    ASSERT_EQ(symlink(outside.c_str(), c.planted), 0);
    clear_messages();
    struct stat st;
    if (c.opens) {
      EXPECT_EQ(open_directory(1), 0);
      EXPECT_EQ(lstat(c.planted, &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      fm_close(0);
    } else {
      EXPECT_EQ(open_directory(1), -1);
      EXPECT_FALSE(shown_messages().empty());
      if (std::string(c.planted) == "KESTRANS.JNL") {
        EXPECT_THAT(shown_messages(), Contains(HasSubstr("is a symbolic link")));
      }
      // lstat looks at the link itself and does not follow it, so this shows that the open neither
      // removed nor replaced it.
      EXPECT_EQ(lstat(c.planted, &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    EXPECT_NE(lstat(outside.c_str(), &st), 0) << "a file was made outside the directory";
    unlink(c.planted);
  }
}

// A data file and indexes that an administrator keeps elsewhere, linked into the directory,
// keep working: records are added, found and recovered through the links.
TEST_F(CreateTest, ExistingFilesThatAreLinksKeepWorking) {
  ASSERT_EQ(open_directory(1), 0);
  ASSERT_EQ(fm_close(0), 0);
  const std::string elsewhere = dir_.path() + "_files";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  for (const char* f :
       {"KESTRANS.DBF", "KESTRAN1.NDX", "KESTRAN2.NDX", "KESTRAN3.NDX", "KESTRAN4.NDX"}) {
    std::string target = elsewhere + "/" + f;
    ASSERT_EQ(rename(f, target.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), f), 0);
  }
  // directory_files_exist uses stat, which follows links, so linked files count as present and the
  // directory is opened as usual. The refusal of links concerns names where a file is about to be
  // created.
  ASSERT_EQ(open_directory(1), 0);
  add_all(0, {make_record("Ann", "Adams", "555-1234", "Acme")});
  ASSERT_TRUE(land_exact(1, make_record("", "", "555-1234", "")));
  fm_ulckrec(0);
  ASSERT_EQ(fm_close(0), 0);
  EXPECT_TRUE(checkers_pass());
  // The linked files lie beside the test's own directory, not in it, so the test removes them
  // itself.
  std::string command = "rm -rf '" + elsewhere + "'";
  ASSERT_EQ(system(command.c_str()), 0);
}

// The first run in a directory where someone planted symlinks at the names it is about to
// create, pointing outside: the creation fails with the boxes, and the files pointed at are
// neither written nor made.
TEST_F(OpenTest, FirstRunNeverCreatesThroughAPlantedSymlink) {
  TempDir outside("filemgr_outside.");
  ASSERT_TRUE(outside.made());
  // A dangling link at the data file's name is something there, not a missing file: the
  // open reports it and nothing is created. The index's creation refuses to follow one.
  struct Case {
    const char* name;
    const char* error;
    const char* label;
  } cases[] = {{"KESTRANS.DBF", "2", "OPEN 1"}, {"KESTRAN1.NDX", "5", "IXCRTE"}};
  // The data file's dangling link makes dbf_open report a missing file, but lstat still sees the
  // link, so nothing is created and the label is OPEN 1. With the link at KESTRAN1.NDX the data
  // file really is missing; creation starts and stops at the first index with IXCRTE.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"KESTRANS.DBF", "KESTRAN1.NDX", "KESTRAN2.NDX", "KESTRAN3.NDX", "KESTRAN4.NDX"})
      unlink(name);
    // Dangling for the data file, at a file of someone else's for the index.
    const std::string target = outside.file(std::string("target-") + c.name);
    const bool existing = std::strcmp(c.name, "KESTRAN1.NDX") == 0;
    // The index link points at a file with content, so that truncating or overwriting it would
    // show, while the data file's target is absent, so that creating it would show.
    if (existing) write_bytes(target, "someone else's file");
    ASSERT_EQ(symlink(target.c_str(), c.name), 0);
    clear_messages();
    EXPECT_EQ(open_directory(1), -1);
    ASSERT_GE(shown_messages().size(), 2u);
    EXPECT_EQ(shown_messages()[0], std::string("dBC III ERROR ") + c.error + ", FILE KESTRANS, RTN " + c.label);
    EXPECT_THAT(shown_messages()[1], HasSubstr(std::string(", KESTRANS, ") + c.label));
    if (existing) {
      EXPECT_EQ(read_bytes(target), "someone else's file");
    } else {
      EXPECT_FALSE(file_exists(target));
    }
    struct stat st;
    ASSERT_EQ(lstat(c.name, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    fm_reset();
  }
}

}  // namespace
