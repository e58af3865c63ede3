// The match of finding anywhere: every word in some field, case and accents aside in both
// encodings, numbers whatever their spacing and punctuation.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "directory/directory.h"
#include "text/text.h"

namespace {

struct Fields {
  const char* first;
  const char* last;
  const char* telephone;
  const char* company;
};

// The record as a directory of the encoding stores it (the UTF-8 given, converted).
DirectoryRecord stored_record(const Fields& f, int encoding) {
  DirectoryRecord r;
  std::memset(&r, 0, sizeof r);
  auto put = [&](char* field, size_t width, const char* utf8) {
    const std::string bytes = text_utf8_to_stored(encoding, utf8).bytes;
    std::memcpy(field, bytes.data(), std::min(bytes.size(), width));
  };
  put(r.firstname, sizeof r.firstname, f.first);
  put(r.lastname, sizeof r.lastname, f.last);
  put(r.telephone, sizeof r.telephone, f.telephone);
  put(r.company, sizeof r.company, f.company);
  return r;
}

const Fields ZOLC = {"\xC5\xBB" "aneta", "\xC5\xBB\xC3\xB3\xC5\x82\xC4\x87", "0926 3628", "ACME Sp. z o.o."};
const Fields ZOLC_PLAIN = {"Zaneta", "Z\xC3\xB3lc", "+49 29 27-0018", "Acme GmbH"};
const Fields MULLER = {"J\xC3\xBCrgen", "M\xC3\xBCller", "(030) 555-1234", "M\xC3\xBCller & S\xC3\xB6hne"};
const Fields ORSTED = {"\xC3\x98ystein", "\xC3\x98rsted", "45 12 34 56", "\xC3\x98rsted A/S"};
const Fields LETTERS = {"\xC5\x81ukasz \xC4\x90or\xC4\x91" "e", "Stra\xC3\x9F" "er", "1", "\xC3\x9E\xC3\xB3ra ehf"};

TEST(Search, EveryWordInSomeFieldCaseAccentsAndPunctuationAside) {
  struct Case {
    const char* text;
    const Fields* fields;
    bool matches;
  } cases[] = {
      {"zolc", &ZOLC, true},          {"ZOLC", &ZOLC_PLAIN, true},
      {"Żółć", &ZOLC_PLAIN, true},    {"muller", &MULLER, true},
      {"MÜLLER söhne", &MULLER, true}, {"orsted", &ORSTED, true},
      {"oystein a/s", &ORSTED, true}, {"lukasz", &LETTERS, true},
      {"dorde", &LETTERS, true},      {"strasser", &LETTERS, true},
      {"thora", &LETTERS, true},
      // Every word, each in any field.
      {"acme 2927", &ZOLC_PLAIN, true}, {"acme 0018", &ZOLC_PLAIN, true},
      {"acme 2928", &ZOLC_PLAIN, false}, {"acme muller", &ZOLC_PLAIN, false},
      {"  zaneta   acme  ", &ZOLC, true},
      // Numbers whatever their spacing and punctuation.
      {"09263628", &ZOLC, true},      {"0926-36", &ZOLC, true},
      {"2636", &ZOLC, true},          {"030555", &MULLER, true},
      {"(030)", &MULLER, true},       {"5551234", &MULLER, true},
      {"123456", &ORSTED, true},      {"1235", &ORSTED, false},
      // A word with letters is no number: its punctuation counts.
      {"gmbh0018", &ZOLC_PLAIN, false},
      // A word must lie inside one field.
      {"jurgenmuller", &MULLER, false}, {"aneta\xC5\xBB", &ZOLC, false},
      // No words: every record.
      {"", &MULLER, true},             {"   ", &ORSTED, true},
  };
  for (int encoding : {TEXT_CP437, TEXT_UTF8}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.text) + (encoding == TEXT_UTF8 ? " (UTF-8)" : " (code page 437)"));
      RecordSearch search;
      search_compile(c.text, &search);
      EXPECT_EQ(search_record_matches(&search, encoding, stored_record(*c.fields, encoding)), c.matches);
    }
  }
}

// The scratch space carries nothing from one record to the next, and a compiled search can
// be made anew.
TEST(Search, OneSearchOverManyRecordsAndCompiledAgain) {
  RecordSearch search;
  EXPECT_EQ(search_compile("acme z", &search), 2);
  EXPECT_TRUE(search_record_matches(&search, TEXT_UTF8, stored_record(ZOLC, TEXT_UTF8)));
  EXPECT_FALSE(search_record_matches(&search, TEXT_UTF8, stored_record(MULLER, TEXT_UTF8)));
  EXPECT_TRUE(search_record_matches(&search, TEXT_UTF8, stored_record(ZOLC_PLAIN, TEXT_UTF8)));
  EXPECT_EQ(search_compile("0018", &search), 1);
  EXPECT_EQ(search.numbers, std::vector<std::string>{"0018"});
  EXPECT_FALSE(search_record_matches(&search, TEXT_UTF8, stored_record(ZOLC, TEXT_UTF8)));
  EXPECT_TRUE(search_record_matches(&search, TEXT_UTF8, stored_record(ZOLC_PLAIN, TEXT_UTF8)));
  EXPECT_EQ(search_compile(" \t ", &search), 0);
  EXPECT_TRUE(search.words.empty());
}

// A field that fills its width (no zero byte after it) is read to its width, never past.
TEST(Search, AFullFieldIsReadToItsWidth) {
  DirectoryRecord r;
  std::memset(&r, 'x', sizeof r);
  std::memcpy(r.lastname, "Widthwise", 9);
  RecordSearch search;
  search_compile("widthwisexxxxxxxxxxxxxxxxxxxxx", &search);  // 30 bytes: the whole field
  EXPECT_TRUE(search_record_matches(&search, TEXT_CP437, r));
  search_compile("widthwisexxxxxxxxxxxxxxxxxxxxxx", &search);  // one more: into the telephone
  EXPECT_FALSE(search_record_matches(&search, TEXT_CP437, r));
}

}  // namespace
