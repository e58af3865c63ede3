#pragma once
// The benchmarks' data: a contact directory shaped like real ones. Telephone numbers unique
// and of many national shapes; first and last names drawn with skewed (Zipf) weights from
// lists of a few hundred, so keys repeat in long runs (a few last names hold several per cent
// of the records each); families of last names sharing prefixes (Smith, Smithers, Smithson);
// some names lower or upper case; about one record in twenty without a company, a few
// thousand companies otherwise; fewer than 1 % of the records hold a code page 437 letter.
//
// Record i is the same on every run and in every engine. Everything but the telephone is a
// function of i alone; the telephones are drawn once, in order, into a table
// (directory_prepare), because each must differ from all before it.

#include <cstddef>
#include <string>

struct DirRecord {
  char first[20];
  char last[30];
  char telephone[17];
  char company[30];
};
static_assert(sizeof(DirRecord) == 97);

// Draws the telephones of records 0..count-1 (about 18 bytes each are kept).
void directory_prepare(long count);
// Record i (i < the count prepared): text fields zero-filled after their text.
DirRecord directory_record(long i);
// The text of a zero-filled field.
std::string field_text(const char* field, size_t width);
// The fields as text, trailing blanks cut.
std::string telephone_of(long i);
std::string last_name_of(long i);  // needs no directory_prepare
// Text into a field: the text, cut at width, then zero bytes to the end.
void fill_field(char* field, size_t width, const std::string& text);

// A plainer directory for the benchmarks of changes and passes (journal_bench, scan_bench),
// needing no directory_prepare: first names of eight with a number 0..49, last names of eight
// with a suffix "-0".."-N" (N = last_suffixes - 1, so fewer suffixes make longer runs of equal
// keys), one of five companies or none, telephone "555-" and seven digits. Record i is a
// function of i alone; the telephones differ for i below ten million.
DirRecord plain_record(long i, int last_suffixes);
std::string plain_telephone_of(long i);
