// Keys and record images built from application records, and back.

#include <cstring>

#include "dbase/dbase.h"
#include "filemgr/filemgr_test_util.h"

namespace {

// Checks that application records turn into the right index keys and blank-padded record images,
// and that images turn back into records. Keys are built and compared for whichever index is
// current, so fm_select_index has to run before fm_build_key and fm_key_matches. Output buffers
// are mostly filled with junk beforehand, so that bytes a conversion fails to write show up in the
// comparison. One fixture works on the text-only directory record, the other on a record that
// mixes text, integers and reals. The last tests also add, find and step through records, which
// shows that numeric keys sort and match by value.
class ConvertTest : public FileManagerTest {};

// The length is given rather than found, so zero bytes and padding inside a key or a record image
// take part in the comparison.
std::string key_text(const unsigned char* key, int length) {
  return std::string(reinterpret_cast<const char*>(key), size_t(length));
}

// Each wanted string is as long as its index's key: 17 characters for index 1 (8 of "555-1234" and
// 9 blanks), 20 for index 2, 30 for indexes 3 and 4.
TEST_F(ConvertTest, CharacterKeysAreBlankPaddedAndKeepCaseAndLeadingBlanks) {
  ASSERT_EQ(open_directory(1), 0);
  const struct {
    const char* name;
    int key;
    DirRecord record;
    std::string want;
  } cases[] = {
      {"telephone", 1, make_record("", "", "555-1234", ""), "555-1234" + std::string(9, ' ')},
      {"full first name", 2, make_record("Bartholomew-Johannes", "", "", ""),
       "Bartholomew-Johannes"},
      {"partial last name", 3, make_record("", "Smi", "", ""), "Smi" + std::string(27, ' ')},
      {"empty company", 4, make_record("", "", "", ""), std::string(30, ' ')},
      {"leading blanks", 3, make_record("", "  Lead", "", ""), "  Lead" + std::string(24, ' ')},
      {"case kept", 3, make_record("", "smith", "", ""), "smith" + std::string(25, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fm_select_index(0, c.key);
    unsigned char key[KEY_BUFFER_SIZE];
    // The junk proves that fm_build_key fills the whole buffer itself, beyond the key's own
    // characters too.
    memset(key, 'x', sizeof key);
    fm_build_key(0, &c.record, key);
    EXPECT_EQ(key_text(key, int(c.want.size())), c.want);
    // What follows the key is blanks up to 764, then a zero byte.
    EXPECT_EQ(key_text(key, KEY_BLANKS).substr(c.want.size()),
              std::string(KEY_BLANKS - c.want.size(), ' '));
    EXPECT_EQ(key[KEY_BLANKS], 0);
  }
}

// The comparison covers the full width of the first key part, padding included. "Smi" therefore
// fails against "Smith", because a blank meets the "t" at the fourth character, while "Smith" and
// "Smith " are padded to the same bytes and match.
TEST_F(ConvertTest, KeysMatchOnEveryCharacterOfTheFirstPart) {
  ASSERT_EQ(open_directory(1), 0);
  fm_select_index(0, 3);
  const struct {
    const char* a;
    const char* b;
    int want;
  } cases[] = {{"Smith", "Smith", 1}, {"Smith", "smith", 0}, {"Smith", "Smithers", 0},
               {"Smi", "Smith", 0},   {"", "", 1},           {"Smith", "Smith ", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    unsigned char ka[KEY_BUFFER_SIZE], kb[KEY_BUFFER_SIZE];
    DirRecord ra = make_record("", c.a, "", ""), rb = make_record("", c.b, "", "");
    fm_build_key(0, &ra, ka);
    fm_build_key(0, &rb, kb);
    EXPECT_EQ(fm_key_matches(0, ka, kb), c.want);
  }
}

// The image is the four fields without separators: 20 + 30 + 17 + 30 = 97 characters. Trailing
// blanks cannot survive the round trip, since in the image they look the same as padding; leading
// blanks can.
TEST_F(ConvertTest, RecordsPackToBlankPaddedTextAndUnpackWithoutTrailingBlanks) {
  ASSERT_EQ(open_directory(1), 0);
  const struct {
    const char* name;
    DirRecord in;
    std::string image;
    DirRecord out;
  } cases[] = {
      {"ordinary", make_record("Ann", "Adams", "555-1234", "Acme"),
       "Ann" + std::string(17, ' ') + "Adams" + std::string(25, ' ') + "555-1234" +
           std::string(9, ' ') + "Acme" + std::string(26, ' '),
       make_record("Ann", "Adams", "555-1234", "Acme")},
      {"empty", make_record("", "", "", ""), std::string(97, ' '), make_record("", "", "", "")},
      {"trailing blanks lost, leading kept", make_record("Ann  ", "  Adams", "", ""),
       "Ann" + std::string(17, ' ') + "  Adams" + std::string(23 + 47, ' '),
       make_record("Ann", "  Adams", "", "")},
      {"full width", make_record("Bartholomew-Johannes", "", "", ""),
       "Bartholomew-Johannes" + std::string(77, ' '),
       make_record("Bartholomew-Johannes", "", "", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char image[PACKED_RECORD_SIZE];
    memset(image, 'x', sizeof image);
    fm_pack_record(0, &c.in, image);
    EXPECT_EQ(key_text(image, 97), c.image);
    // Packing puts a zero byte after the last field, so an image buffer needs one byte more than
    // the record length.
    EXPECT_EQ(image[97], 0);
    DirRecord back;
    // Unpacking clears the record before it fills in the fields, so the bytes behind each text
    // must be zero and the whole record can be compared at once.
    memset(&back, 'x', sizeof back);
    fm_unpack_record(0, image, &back);
    EXPECT_EQ(memcmp(&back, &c.out, sizeof back), 0);
  }
  // Images another program wrote: a zero byte inside a field ends its text there (the blanks
  // before it stay, as the zero stops the trimming), a field of blanks is empty.
  const struct {
    const char* name;
    std::string image;
    DirRecord out;
  } written[] = {
      {"a zero byte after blanks", "Ann  " + std::string(1, '\0') + "xx" + std::string(12, ' ') + "Adams" +
                                       std::string(25 + 47, ' '),
       make_record("Ann  ", "Adams", "", "")},
      {"a zero byte first", std::string(1, '\0') + std::string(19, 'y') + std::string(77, ' '), make_record("", "", "", "")},
      {"blanks and a full field", std::string(20, ' ') + std::string(30, 'L') + std::string(47, ' '),
       make_record("", std::string(30, 'L').c_str(), "", "")},
  };
  for (const auto& c : written) {
    SCOPED_TRACE(c.name);
    // Unpacking takes the record length from the open file, not from the buffer, so a hand-made
    // image that is too short would be read past its end.
    ASSERT_EQ(c.image.size(), 97u);
    DirRecord back;
    memset(&back, 'x', sizeof back);
    fm_unpack_record(0, reinterpret_cast<const unsigned char*>(c.image.data()), &back);
    EXPECT_EQ(memcmp(&back, &c.out, sizeof back), 0);
  }
}

// pad_to also cuts: it puts the terminator at the given length, so "abcdefgh" padded to 4 becomes
// "abcd", and the buffer needs length + 1 bytes. trim_blanks walks back from the given length,
// turns blanks into zero bytes and stops at the first other character; the "cd" beyond length 4 in
// "ab  cd" is left alone.
TEST(TextHelpers, PadToAndTrimBlanks) {
  char text[16] = "abc";
  EXPECT_EQ(pad_to(text, 6, '.'), text);
  EXPECT_STREQ(text, "abc...");
  snprintf(text, sizeof text, "abcdefgh");
  EXPECT_STREQ(pad_to(text, 4, ' '), "abcd");

  const struct {
    const char* in;
    int length;
    // Results that contain zero bytes are built with an explicit length, as a plain literal would
    // end at the first of them.
    std::string out;
  } cases[] = {{"ab  ", 4, std::string("ab\0\0", 4)},
               {" a b  ", 6, std::string(" a b\0\0", 6)},
               {"    ", 4, std::string(4, '\0')},
               {"full", 4, "full"},
               {"ab  cd", 4, std::string("ab\0\0cd", 6)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char buffer[8] = {};
    memcpy(buffer, c.in, strlen(c.in));
    trim_blanks(buffer, c.length);
    EXPECT_EQ(std::string(buffer, c.out.size()), c.out);
  }
}

// A record of every field type: text, int16, int32, float, double, six-character text.
struct NumRecord {
  // A name of ten characters fills the array and leaves no room for a terminator, so readers must
  // bound its length; the same goes for code with six.
  char name[10];
  int16_t i16;
  int32_t i32;
  float f32;
  double f64;
  char code[6];
};

// Sets up a file named NUMS with one field of each type and five indexes. The names, field
// definitions and key table are members, so they last as long as the test that has the file open.
class NumericTest : public FileManagerTest {
 protected:
  int open_numbers() {
    const int16_t name_at = int16_t(offsetof(NumRecord, name));
    fields_n_[0] = FieldDef{nnames_[0], 0, 10, 10, 0, name_at};
    // After the name come the field type, its bytes in the application record, its characters in
    // the data record, its decimals and its offset. The small integer thus takes 2 bytes in memory
    // but 6 characters on disk, enough for "-32768".
    fields_n_[1] = FieldDef{nnames_[1], 1, 2, 6, 0, int16_t(offsetof(NumRecord, i16))};
    fields_n_[2] = FieldDef{nnames_[2], 2, 4, 11, 0, int16_t(offsetof(NumRecord, i32))};
    fields_n_[3] = FieldDef{nnames_[3], 3, 4, 10, 2, int16_t(offsetof(NumRecord, f32))};
    fields_n_[4] = FieldDef{nnames_[4], 4, 8, 15, 4, int16_t(offsetof(NumRecord, f64))};
    fields_n_[5] = FieldDef{nnames_[5], 5, 6, 6, 0, int16_t(offsetof(NumRecord, code))};
    // Five numbers describe a key part, starting with offset and length; the fourth is the key
    // type (0 text, 1 integer, 2 four-byte real, 3 eight-byte real). A 1 in the fifth place joins
    // the next part to the same index, so these six parts make five indexes, the last on name and
    // code. The -1 ends the table.
    const int16_t table[] = {int16_t(offsetof(NumRecord, i16)), 2, 0, 1, 0,
                             int16_t(offsetof(NumRecord, i32)), 4, 0, 1, 0,
                             int16_t(offsetof(NumRecord, f32)), 4, 0, 2, 0,
                             int16_t(offsetof(NumRecord, f64)), 8, 0, 3, 0,
                             name_at, 10, 0, 0, 1,
                             int16_t(offsetof(NumRecord, code)), 6, 0, 0, 0,
                             -1};
    memcpy(nkeys_, table, sizeof table);
    return fm_open(nbase_, int(sizeof(NumRecord)), 1, nkeys_, 6, fields_n_);
  }
  static NumRecord make(const char* name, int16_t a, int32_t b, float c, double d,
                        const char* code) {
    NumRecord r;
    // Clearing first leaves zero bytes behind short texts, which is the form that unpacking gives
    // back and the tests compare with.
    memset(&r, 0, sizeof r);
    memcpy(r.name, name, strnlen(name, sizeof r.name));
    r.i16 = a;
    r.i32 = b;
    r.f32 = c;
    r.f64 = d;
    memcpy(r.code, code, strnlen(code, sizeof r.code));
    return r;
  }
  char nnames_[6][11] = {"name", "small", "large", "single", "double", "code"};
  FieldDef fields_n_[6] = {};
  int16_t nkeys_[31] = {};
  char nbase_[16] = "NUMS";
};

double key_value(const unsigned char* key) {
  double d;
  memcpy(&d, key, sizeof d);  // the key is a little-endian double, as the host's
  return d;
}

// The real values are exact in binary and fit the decimals of their fields, so going through text
// loses nothing: 1234567.125 becomes "1234567.1250", right-justified in 15 characters. The large
// integer -2147483647 fills its 11 characters completely.
TEST_F(NumericTest, NumbersPackAsRightJustifiedTextAndComeBack) {
  ASSERT_EQ(open_numbers(), 0);
  const struct {
    const char* name;
    NumRecord in;
    std::string image;
  } cases[] = {
      {"negative and fractions", make("Bob", -123, 2000000000, 12.5f, -0.0625, "AB12CD"),
       "Bob       " "  -123" " 2000000000" "     12.50" "        -0.0625" "AB12CD"},
      {"zeros", make("", 0, 0, 0.0f, 0.0, ""),
       std::string(10, ' ') + "     0" + "          0" + "      0.00" + "         0.0000" +
           std::string(6, ' ')},
      {"limits", make("Z", 32767, -2147483647, -99999.5f, 1234567.125, "X"),
       "Z         " " 32767" "-2147483647" " -99999.50" "   1234567.1250" "X     "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char image[PACKED_RECORD_SIZE];
    fm_pack_record(0, &c.in, image);
    EXPECT_EQ(key_text(image, int(c.image.size())), c.image);
    NumRecord back;
    memset(&back, 0x55, sizeof back);
    fm_unpack_record(0, image, &back);
    EXPECT_EQ(back.i16, c.in.i16);
    EXPECT_EQ(back.i32, c.in.i32);
    EXPECT_FLOAT_EQ(back.f32, c.in.f32);
    EXPECT_DOUBLE_EQ(back.f64, c.in.f64);
    // All ten bytes are compared, so the blanks of the image must have come back as zero bytes.
    EXPECT_EQ(memcmp(back.name, c.in.name, sizeof back.name), 0);
    EXPECT_EQ(memcmp(back.code, c.in.code, sizeof back.code), 0);
  }
  // Blank numeric fields read back as zero.
  unsigned char blanks[PACKED_RECORD_SIZE];
  memset(blanks, ' ', sizeof blanks);
  NumRecord back;
  memset(&back, 0x55, sizeof back);
  fm_unpack_record(0, blanks, &back);
  EXPECT_EQ(back.i16, 0);
  EXPECT_EQ(back.i32, 0);
  EXPECT_EQ(back.f32, 0.0f);
  EXPECT_EQ(back.f64, 0.0);
}

TEST_F(NumericTest, NumericKeysAreDoublesAndCompoundKeysJoinTheirParts) {
  ASSERT_EQ(open_numbers(), 0);
  NumRecord r = make("Bob", -123, 70000, 12.5f, -0.0625, "X1");
  const struct {
    int key;
    double want;
  } cases[] = {{1, -123.0}, {2, 70000.0}, {3, 12.5}, {4, -0.0625}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    fm_select_index(0, c.key);
    unsigned char key[KEY_BUFFER_SIZE];
    fm_build_key(0, &r, key);
    EXPECT_EQ(key_value(key), c.want);
    // A numeric key takes eight bytes; the blank after them shows that nothing was written beyond.
    EXPECT_EQ(key[8], ' ');
  }
  fm_select_index(0, 5);
  unsigned char key[KEY_BUFFER_SIZE];
  fm_build_key(0, &r, key);
  // The name is padded to its full 10 characters before the code's 6 begin, so the second part
  // starts at the same place whatever the name's length.
  EXPECT_EQ(key_text(key, 16), "Bob       X1    ");
  NdxFile* ndx = nullptr;
  ASSERT_EQ(ndx_open("NUMS5.NDX", &ndx), DB_OK);
  EXPECT_STREQ(ndx_expression(ndx), "NAME+CODE");
  EXPECT_EQ(ndx_key_length(ndx), 16);
  ndx_close(ndx);
}

// The four numeric fields all grow with the same number, so one expected order serves every
// numeric index. As text, 100 would come before 5.
TEST_F(NumericTest, NumericIndexesOrderByValue) {
  ASSERT_EQ(open_numbers(), 0);
  const int16_t values[] = {5, -3, 100, -3, 0, -250};
  for (int16_t v : values) {
    NumRecord r = make("n", v, v * 1000, float(v) / 4, double(v) / 8, "c");
    ASSERT_EQ(fm_addrec(0, &r), 0);
  }
  for (int key = 1; key <= 4; ++key) {
    SCOPED_TRACE(key);
    fm_select_index(0, key);
    // The probe is below all stored values in each numeric field, so the partial find lands on the
    // first key and the steps pass through the whole index.
    NumRecord r = make("", -32000, -2000000000, -1e9f, -1e18, "");
    std::vector<int> seen;
    for (int s = fm_find_partial(0, &r); s == 0; s = fm_next(0, &r)) seen.push_back(r.i16);
    EXPECT_EQ(seen, (std::vector<int>{-250, -3, -3, 0, 5, 100}));
  }
  fm_select_index(0, 2);
  // -3000 belongs to the two records made from -3, numbers 2 and 4, which come in record order.
  // The step after them meets the key 0, which does not match, and ends with -11.
  NumRecord probe = make("", 0, -3000, 0, 0, "");
  ASSERT_EQ(fm_find_exact(0, &probe), 0);
  EXPECT_EQ(fm_current_recno(), 2);
  ASSERT_EQ(fm_next(0, &probe), 0);
  EXPECT_EQ(fm_current_recno(), 4);
  EXPECT_EQ(fm_next(0, &probe), -11);
  EXPECT_TRUE(checkers_pass("NUMS", 4));
  EXPECT_TRUE(shown_messages().empty());
}

// Reals are rounded to 15 significant digits before they become keys, so -2/3 is stored as
// -0.666666666666667. A four-byte real is widened first: 0.1f gives 0.100000001490116, not 0.1,
// and a key made from the eight-byte 0.1 would differ from it.
TEST_F(NumericTest, RealKeysTakeFifteenSignificantDigits) {
  ASSERT_EQ(open_numbers(), 0);
  const struct {
    int key;
    float single;
    double value;
    double want;
  } cases[] = {{4, 0, 1234567890123456789.0, 1.23456789012346e18},
               {4, 0, 1e100, 1e100},
               {4, 0, -2.0 / 3.0, -0.666666666666667},
               {4, 0, 1.0e-20 / 3.0, 3.33333333333333e-21},
               {3, 0.1f, 0, 0.100000001490116},
               {3, 16777216.0f, 0, 16777216.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    fm_select_index(0, c.key);
    NumRecord r = make("", 0, 0, c.single, c.value, "");
    unsigned char key[KEY_BUFFER_SIZE];
    fm_build_key(0, &r, key);
    EXPECT_EQ(key_value(key), c.want);
  }
}

// Only the first part's 10 characters are compared, so records with the same name match whatever
// their codes, while "Bobby" differs from "Bob" at the fourth character.
TEST_F(NumericTest, ACompoundKeyMatchesOnItsFirstPart) {
  ASSERT_EQ(open_numbers(), 0);
  fm_select_index(0, 5);  // NAME+CODE
  const struct {
    const char* name_a;
    const char* code_a;
    const char* name_b;
    const char* code_b;
    int want;
  } cases[] = {{"Bob", "X1", "Bob", "Y2", 1}, {"Bob", "X1", "Bobby", "X1", 0},
               {"Bob", "X1", "bob", "X1", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name_b) + c.code_b);
    NumRecord a = make(c.name_a, 0, 0, 0, 0, c.code_a), b = make(c.name_b, 0, 0, 0, 0, c.code_b);
    unsigned char ka[KEY_BUFFER_SIZE], kb[KEY_BUFFER_SIZE];
    fm_build_key(0, &a, ka);
    fm_build_key(0, &b, kb);
    EXPECT_EQ(fm_key_matches(0, ka, kb), c.want);
  }
}

// NUMTEST.DBF of the fixtures with its two numeric indexes, written by another library.
TEST_F(NumericTest, TheNumericFixtureIsSearchedByValue) {
  // The indexes are renamed on the way because the file manager looks for the base name followed
  // by the index number. The copies are made writable, since cp can carry over a read-only mode.
  ASSERT_EQ(system("cp " KESTRANO_FIXTURE_DIR "/dbase/numeric/NUMTEST.DBF . && "
                   "cp " KESTRANO_FIXTURE_DIR "/dbase/numeric/NUMZIP.NDX NUMTEST1.NDX && "
                   "cp " KESTRANO_FIXTURE_DIR "/dbase/numeric/NUMAMT.NDX NUMTEST2.NDX && "
                   "chmod u+w *"),
            0);
  struct Row {
    char name[10];
    int32_t zip;
    double amount;
  };
  char names[3][11] = {"NAME", "ZIP", "AMOUNT"};
  FieldDef fields[3] = {{names[0], 0, 10, 10, 0, int16_t(offsetof(Row, name))},
                        {names[1], 2, 4, 5, 0, int16_t(offsetof(Row, zip))},
                        {names[2], 4, 8, 9, 2, int16_t(offsetof(Row, amount))}};
  // The order of the parts must follow the copied files: the first is the index on ZIP, the second
  // the one on AMOUNT.
  int16_t keys[] = {int16_t(offsetof(Row, zip)), 4, 0, 1, 0, int16_t(offsetof(Row, amount)), 8, 0, 3, 0, -1};
  char base[16] = "NUMTEST";
  int file = fm_open(base, int(sizeof(Row)), 2, keys, 3, fields);
  ASSERT_EQ(file, 0);
  Row r{};
  r.zip = 10115;
  int matches = 0;
  // The loop ends on any status other than zero, so the count after it is what shows that no match
  // was missed.
  for (int s = fm_find_exact(file, &r); s == 0; s = fm_next(file, &r)) {
    EXPECT_EQ(r.zip, 10115);
    ++matches;
  }
  EXPECT_EQ(matches, 10);
  fm_select_index(file, 2);
  Row low{};
  // A value below all stored amounts makes the partial find land on the first key, -99999.99;
  // stepping back from there has nowhere to go and returns -7.
  low.amount = -1e12;
  ASSERT_EQ(fm_find_partial(file, &low), 0);
  EXPECT_DOUBLE_EQ(low.amount, -99999.99);
  EXPECT_EQ(fm_prev(file, &low), -7);
  Row half{};
  half.amount = 12.5;
  EXPECT_EQ(fm_find_exact(file, &half), 0);
  EXPECT_TRUE(shown_messages().empty());
}

}  // namespace
