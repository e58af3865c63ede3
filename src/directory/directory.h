#pragma once
// The directory's record and files, as the full-screen program and the command line both
// describe them to the file manager and the storage library: the one table of its four
// fields, their keys and indexes, and the names of its files. Nothing here opens a file.
//
// State: the field table (directory.cc), whose names the file manager upper-cases in place
// when it creates the files (so they live in writable storage); everything else is constant.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// ---------------------------------------------------------------- values as the fields hold them
// How a value given in UTF-8 was taken into a field.
struct StoredValue {
  std::string bytes;            // what the field holds, in the directory's encoding, without
                                // trailing blanks
  bool transliterated = false;  // code page 437: a letter written in its plain form
  bool replaced = false;        // a character the directory cannot hold written as '?'
  bool cut = false;             // longer than the field: cut on a character's boundary
};
// The value utf8 as a directory of encoding (TEXT_CP437 or TEXT_UTF8) stores it in field f:
// taken into the encoding (text_utf8_to_stored: NFC, code page 437's plain forms), trailing
// blanks removed, cut to the field's width (in bytes, never inside a character), trailing
// blanks removed again. Pure.
StoredValue directory_stored_value(int encoding, FieldId f, std::string_view utf8);
