#pragma once
// The directory's record and files, as the full-screen program and the command line both
// describe them to the file manager and the storage library: the one table of its four
// fields, their keys and indexes, the names of its files, and its number index (the keys of
// telephone numbers as numbers, the region it keeps). Only the building of indexes
// (index_build.cc) opens files: what it reads and writes its contract names.
//
// State: the field table (directory.cc), whose names the file manager upper-cases in place
// when it creates the files (so they live in writable storage); everything else is constant,
// but for the scratch space a search carries with it (RecordSearch, directory_search.cc).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbase/dbase.h"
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
// "KESTRANn.NDX" for n 1..5 (the base cut to seven characters, then the digit: the four
// field indexes and the number index), into out (at least 16 bytes); "" for another n.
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

// ---------------------------------------------------------------- the number index
// KESTRAN5.NDX, an index of our own beside the four field indexes (docs/formats.md): every
// record's telephone number as a number, its key the number's E.164 form under the
// directory's region (phone_index_key of phone/phone.h: "+49301234567", or '#' and the
// digits and letters of a text that is no number there), so that "030 1234567" finds
// "+49 30 1234567" in a German directory. Its key expression is where the directory keeps
// its region: E164(TELEPHONE,"DE"), or E164(TELEPHONE) for a directory without one; so the
// index and the region its keys were made under cannot disagree, and every copy reads the
// same region from the same file. The file manager keeps it in step with every add and
// update (filemgr.h, "A computed index"); repair, pack and convert build it anew, and a
// directory made before it existed gets it at its first open by a copy alone
// (number_index_make).
constexpr int NUMBER_INDEX = 5;
constexpr int NUMBER_KEY_LENGTH = 32;  // PHONE_KEY_LENGTH
// Room for the longest expression and its zero byte.
constexpr size_t NUMBER_EXPRESSION_SIZE = 24;

// The environment variable that gives a region to a directory whose number index is being
// made (its creation, or the first open of a directory made before it): an ISO 3166 code
// such as DE, any case. Once made, every copy uses the region the index names.
extern const char* const REGION_VARIABLE;  // "KESTRANO_REGION"
// The variable's region into region (PHONE_REGION_SIZE bytes, upper case): 1 for a region
// libphonenumber knows (reading it loads libphonenumber's metadata), 0 when it is unset or
// empty (region ""), -1 when it names none (region ""). Reads the environment.
int environment_region(char* region);

// The number index's key expression for region (two letters, any case; "" or null: none)
// into out (NUMBER_EXPRESSION_SIZE bytes): E164(TELEPHONE,"DE") or E164(TELEPHONE).
void number_index_expression(const char* region, char* out, size_t size);
// The region an expression names, upper case, into region (PHONE_REGION_SIZE bytes; "" for
// E164(TELEPHONE)): true; false, region untouched, for an expression that is neither form
// (another index's, a damaged header). Pure: says nothing of whether libphonenumber knows
// the region (a region it does not know keys every number as its text).
bool number_index_region(const char* expression, char* region);

// The key of a telephone field under region: its bytes up to length or a zero byte,
// trailing blanks ignored (the field as stored, or text typed, in the directory's encoding),
// NUMBER_KEY_LENGTH bytes, blank-padded, into key. Every text has one: a region
// libphonenumber does not know reads numbers as with none, and a key longer than the index
// holds (no field of the directory's 17 bytes has one) keeps its first bytes.
void number_key(const char* telephone, size_t length, const char* region, unsigned char* key);

// The number index's keys of telephones (fields as number_key reads them) under region,
// worked out ahead so that the number_key calls that follow find each in a table instead of
// reading the number again (about 10 us of a processor each): the keys of `now` before it
// returns, on up to four threads; those of `later` on two threads in the background while
// the caller goes on, in the table from the next call on. An import gives the numbers of its
// next batches as it comes to them, once each, before each batch takes the write lock. A
// key of `now` in the table already is not made again; the table keeps at least the last
// 32,768 made (a key it no longer has is read again by number_key). The keys are
// number_key's own, exactly.
// Without memory or threads it does less (number_key then reads a number itself); nothing
// fails. The background threads block every signal. Changes this table (number_key and
// number_keys_forget are the only others that read it) and loads libphonenumber's metadata.
void number_keys_ahead(const std::vector<std::string>& now, const std::vector<std::string>& later,
                       const char* region);
// Waits for the background threads and empties the table, freeing it.
void number_keys_forget();

// The file manager's description of the number index: the telephone field, keys of
// NUMBER_KEY_LENGTH from number_key under the region of the index's own expression.
const FmComputedIndex* number_index();
// Has the file manager keep the number index of the files it opens from now on, an index it
// creates with them made under region ("" none): fm_set_computed_index.
void use_number_index(const char* region);
// The region the number index of the directory in the working directory names, read from its
// header: 1 with the region ("" for none) in region (PHONE_REGION_SIZE bytes); 0 when there is
// no number index (region ""); -1 when its header cannot be read or names no region of ours
// (region ""). For the commands that rebuild it, which keep its region, and the sync, which
// compares numbers under it. Reads that header only.
int stored_region(char* region);

// ---------------------------------------------------------------- the indexes built
// (index_build.cc) For repair, pack, convert and region, which rebuild the indexes with the
// directory held alone, and for the first open of a directory without a number index.

// The bytes of a key of index index_number (1..5): its field's width, or NUMBER_KEY_LENGTH;
// 0 for another number.
int index_key_length(int index_number);
// The key index_number (1..5) holds for a record image (the record without its deletion
// byte, as the data file holds it): a field index its field's bytes, blank-padded after a
// zero byte (as the file manager builds it); the number index number_key of the telephone
// under region. index_key_length bytes into key; nothing for another number.
void index_key_of_image(int index_number, const unsigned char* image, const char* region,
                        unsigned char* key);

// Writes index index_number (1..5) of every record of data (deleted ones too: they keep
// their keys) as a new index file at path (what was there removed first; the number index
// under region, whose expression names it). DB_OK with *entries the records indexed; else
// the failing step's DbResult, detail code and errno as the storage library recorded them
// (db_detail_code, db_last_errno), and nothing left at path. Reads data; writes only path.
int index_write(DbfFile* data, int index_number, const char* region, const char* path,
                long* entries);

// For a directory here (its data file and four indexes) without a number index: makes it
// under region, with the directory alone (db_dir_open exclusive: no copy reads or writes the
// files while the index is made from them) and under the creation lock (db_dir_create_lock),
// which copies that open the directory meanwhile wait for; it is written beside as
// KESTRAN5.NDX.new and put in place by the directory's marked renames (db_dir_replace), so
// a kill at any instant leaves no index or the whole one. The journal is recovered first, as
// every first opener does.
enum NumberIndexMade : int {
  NUMBER_INDEX_THERE = 0,   // nothing to do: the index was there (or made meanwhile), or the
                            // directory is not here whole (its open says why)
  NUMBER_INDEX_MADE = 1,    // made now
  NUMBER_INDEX_BUSY = 2,    // another copy has the directory open: not made now (the copies
                            // go on without it; the next copy alone makes it)
  NUMBER_INDEX_FAILED = 3,  // a step failed: *result its DbResult (detail code recorded);
                            // nothing changed
};
int number_index_make(const char* region, int* result);
// Waits for a copy that is making the number index (its creation lock) to end, bounded (about
// a minute), making nothing: DB_OK (also when nobody is), DB_LOCKED, or the creation lock's
// failure. For readers that find the index missing.
int number_index_wait();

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
