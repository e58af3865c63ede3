#pragma once
// The directory's record and files, as the full-screen program and the command line both
// describe them to the file manager and the storage library: the one table of its four
// fields, their keys and indexes, and the names of its files. Nothing here opens a file.
//
// State: the field table (directory.cc), whose names the file manager upper-cases in place
// when it creates the files (so they live in writable storage); everything else is constant,
// but for the scratch space a search carries with it (RecordSearch, directory_search.cc).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filemgr/filemgr.h"

// ---------------------------------------------------------------- the record
// Four fixed-width texts: the characters, then zero bytes up to the width, no terminator when
// the text fills its field. The file manager reads it through the field table's offsets.
struct DirectoryRecord {
  char firstname[20];
  char lastname[30];
  char telephone[17];
  char company[30];
};
static_assert(sizeof(DirectoryRecord) == 97, "the data file's field table describes 97 bytes");

constexpr int DIRECTORY_RECORD_LENGTH = 97;
constexpr int DIRECTORY_KEY_COUNT = 4;

// The four fields in record order (and in the data file's order of fields).
enum FieldId { F_FIRST = 0, F_LAST = 1, F_TELEPHONE = 2, F_COMPANY = 3, FIELD_COUNT = 4 };
static_assert(int(FIELD_COUNT) == DIRECTORY_KEY_COUNT);

// One field: where it lies in a record (the record without the data file's deletion byte),
// its width, which index holds its key, and how the command line names it.
struct FieldSpec {
  const char* dbf_name;  // as in the data file
  const char* title;     // column title of tables and of our own CSV
  const char* option;    // the --by and --columns name
  int offset;            // in DirectoryRecord and in a record image
  int width;
  int index_number;      // KESTRANn.NDX
};
extern const FieldSpec field_specs[FIELD_COUNT];

// The field table the file manager opens and creates the directory with (fm_open): one
// FieldDef per field in record order, type 0 (text), each at its offset. The names are the
// table's own writable storage (fm_open upper-cases them in place).
FieldDef* directory_fields();
// The key table: five words per key (record offset, length, flag, key type, continuation) in
// index order (telephone, first name, last name, company), then the end mark -1.
constexpr int DIRECTORY_KEY_WORDS = DIRECTORY_KEY_COUNT * 5 + 1;
extern const int16_t directory_keys[DIRECTORY_KEY_WORDS];

// The field whose key index n (1..4) holds; F_TELEPHONE for a number outside 1..4.
FieldId field_of_index(int index_number);

// ---------------------------------------------------------------- the files
// The base name the file manager is given, and the files named after it.
extern const char* const DIRECTORY_BASE_NAME;  // "KESTRANS"
// Room for the base name in the writable buffer fm_open takes (it cuts the name in place).
constexpr size_t DIR_BASE_SIZE = 16;
extern const char* const DATA_FILE_NAME;       // "KESTRANS.DBF"
extern const char* const JOURNAL_FILE_NAME;    // "KESTRANS.JNL"
extern const char* const CODE_PAGE_FILE_NAME;  // "KESTRANS.CPG": beside a UTF-8 data file
// "KESTRANn.NDX" for n 1..4 (the base cut to seven characters, then the digit), into out
// (at least 16 bytes); "" for another n.
void index_file_name(int index_number, char* out, size_t size);

// ---------------------------------------------------------------- the text's encoding
// The environment variable that chooses the encoding of a directory whose files the
// full-screen program's first run or an import creates (docs/formats.md): "utf-8" (or
// "utf8") for UTF-8, "cp437" (or "437") or unset or empty for code page 437, any case.
extern const char* const ENCODING_VARIABLE;  // "KESTRANO_ENCODING"
// The encoding a name gives (TEXT_CP437 or TEXT_UTF8, text/text.h), -1 for a name that is
// none of those above (an empty name is code page 437). Pure.
int encoding_named(const char* name);
// encoding_named of the variable's value (reads the environment).
int creation_encoding();

// ---------------------------------------------------------------- finding anywhere
// The match of "find anywhere" (the record list's find line) and of kestrano search, one for
// both: a record matches when every word of the text (split at blanks) occurs somewhere in
// one of its four fields, case, accents and marks aside: both sides go through the search
// fold (text_fold; a code page 437 field through its glyphs first), so "zolc" finds "Żółć"
// and "Zólc", "muller" "Müller", "orsted" "Ørsted". A word of digits with no letter is a
// number: it also matches a field in which its digits stand together once spaces and
// punctuation are left out of both ("0926-36" and "2636" both find "0926 3628", "2927" finds
// "+49 29 27"). A text without words matches every record.
struct RecordSearch {
  std::vector<std::string> words;    // folded, none empty
  std::vector<std::string> numbers;  // per word: its digits when the word is a number, else ""
  bool any_number = false;
  // Scratch space of search_matches, kept from record to record so that a pass over
  // millions of records does not allocate for each: the fields folded, and the same without
  // spaces and punctuation, each field ended by '\n' (which no word holds and no fold gives).
  std::string folded;
  std::string squeezed;
};

// Makes *search the search for text (UTF-8, as typed: any number of blanks between words).
// Returns the number of words; 0 makes a search that matches every record.
int search_compile(std::string_view text, RecordSearch* search);

// Whether the fields (the stored text of a directory of encoding, text/text.h; indexed by
// FieldId, trailing blanks or not) match the search. Changes only the search's scratch space.
bool search_matches(RecordSearch* search, int encoding, const std::string_view fields[FIELD_COUNT]);
// The same for a record (each field's text up to its first zero byte or its width).
bool search_record_matches(RecordSearch* search, int encoding, const DirectoryRecord& record);
