#pragma once
// Internals of the command line shared by the .cc files of this folder and its tests; not
// part of the contract in cli.h.

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/base_text.h"
#include "dbase/dbase.h"
#include "filemgr/filemgr.h"

// ---------------------------------------------------------------- exit statuses
constexpr int EXIT_OK = 0;
constexpr int EXIT_NO = 1;
constexpr int EXIT_ERROR = 2;

// ---------------------------------------------------------------- the directory's layout
// The four fields of KESTRANS.DBF in record order, where each lies in a record image (the
// record without its deletion byte) and which index file holds its key.
enum FieldId { F_FIRST = 0, F_LAST = 1, F_TELEPHONE = 2, F_COMPANY = 3, FIELD_COUNT = 4 };
struct FieldSpec {
  const char* dbf_name;   // as in the data file
  const char* title;      // column title of tables and of our own CSV
  const char* option;     // the --by and --columns name
  int offset;             // in the record image
  int width;
  int index_number;       // KESTRANn.NDX
};
extern const FieldSpec field_specs[FIELD_COUNT];
constexpr int RECORD_IMAGE_LENGTH = 97;
constexpr int INDEX_COUNT = 4;
// The field whose key index n (1..4) holds.
FieldId field_of_index(int index_number);
// "KESTRANn.NDX"
std::string index_file_name(int index_number);
extern const char* const DATA_FILE_NAME;  // "KESTRANS.DBF"

// The record the file manager adds: the four fields, zero-filled after their text, in the
// order and at the offsets of the data file's fields.
struct AddRecord {
  char first[20];
  char last[30];
  char telephone[17];
  char company[30];
};
static_assert(sizeof(AddRecord) == 97);
// The tables the file manager opens the directory with: the same as the full-screen
// program's, so that both build the same records and keys (fm_open upper-cases the names
// in place, which the table's own storage allows).
FieldDef* directory_fields();
const int16_t* directory_keys();

// One record as the command line handles it: the four fields as the file's code page 437
// bytes, trailing blanks removed.
struct Record {
  std::string field[FIELD_COUNT];
};
Record record_from_image(const unsigned char* image);
// The index key a record image holds for a field: its bytes up to a zero byte, blank-padded
// to the field's width (as the file manager builds it).
std::string key_of_image(const unsigned char* image, FieldId field);

// ---------------------------------------------------------------- lock bytes
// The directory's own lock bytes on the data file, DIR_LOCK_OPEN and DIR_LOCK_WRITE, are
// those of the storage library's lock table (dbase.h).
// The one place the command line takes and gives back these bytes: an open-file-description
// lock of type (F_RDLCK, F_WRLCK, F_UNLCK), never waiting, retried about 200 ms in all.
// Returns 0, DB_LOCKED when it stays held elsewhere, DB_ERR_IO otherwise.
int dir_lock(int fd, off_t byte, short type);

// ---------------------------------------------------------------- holding the directory
// The data file opened only to carry the directory-open lock (and, for repair and pack,
// the write lock), after any interrupted repair or pack has been finished.
struct DirHold {
  int fd = -1;
  bool exclusive = false;
};
// Results of dir_hold: 0 held; HOLD_NO_FILES no data file here; HOLD_IN_USE the lock stays
// held by another copy; HOLD_FAILED something else (error says what).
constexpr int HOLD_NO_FILES = 1;
constexpr int HOLD_IN_USE = 2;
constexpr int HOLD_FAILED = 3;
int dir_hold(bool exclusive, DirHold* hold, std::string* error);
void dir_release(DirHold* hold);

// The marker of a set of renames (repair, pack): while it exists the new files are complete
// and recovery renames whatever is still waiting. Written whole (temporary, flush, rename).
extern const char* const MARKER_NAME;  // "KESTRANS.MRK"
struct Rename {
  std::string from, to;
};
// Makes files durable and writes the marker; false with error on a failure (the marker is
// then not there and the old set stands).
bool write_marker(const std::vector<Rename>& renames, std::string* error);
// Finishes an interrupted set: with a marker renames what waits and removes the marker;
// without one removes the leftovers of an unfinished one (our .new names only). Returns
// false with error when it cannot; *renamed_data is set when the data file was replaced.
bool recover_renames(bool* renamed_data, std::string* error);
// The names of the new files of a repair or pack.
std::string new_name(const std::string& name);  // name + ".new"
// fsync of the current directory (a rename's durability).
bool sync_directory();
bool sync_file(const char* path);

// A test's way to stop the process at a named step, as a kill would: SIGKILL when the
// environment's KESTRANO_CRASH_AT names it.
void cli_crash_point(const char* name);

// ---------------------------------------------------------------- reading the directory
// Read handles of the data file and its four indexes, with the directory held shared.
struct Directory {
  DirHold hold;
  DbfFile* data = nullptr;
  NdxFile* index[INDEX_COUNT] = {};
  // The handles joined to the directory's journal and locks: each find and step, and each
  // batch of a pass (read_section_begin), reads under DIR_LOCK_WRITE shared, so no read
  // meets an operation half made. Null where no journal can be made (a directory this
  // copy cannot write, where no writer can be at work either): the files are read as they are.
  DbDir* journal = nullptr;
};
// Opens the directory for reading: 0, or EXIT_ERROR with a message on stderr (no data file
// here, not a directory data file, an index that cannot be opened, a journal whose
// recovery fails).
int directory_open(Directory* dir);
void directory_close(Directory* dir);
// For a command that holds dir->hold itself: opens the directory's journal when there is one
// (dir->journal, null otherwise), so that read_section_begin recovers a writer that died
// before it reads. 0, or EXIT_ERROR with a message when that recovery fails.
int directory_join(Directory* dir);
// A read section for a batch of a pass (db_dir_read_begin): DB_OK (also without a journal)
// or its failure; every DB_OK is ended with read_section_end before anything that may wait
// (output to a pipe, a terminal).
int read_section_begin(Directory* dir);
void read_section_end(Directory* dir);
// The bounds of one batch of a pass: a writer's bounded attempts at the write lock (about
// 200 ms) must outlast any batch by far.
constexpr int PASS_BATCH_ENTRIES = 512;
constexpr long PASS_BATCH_MICROSECONDS = 300;
// Checks that an open data file has the directory's four fields; false with the reason.
bool layout_matches(DbfFile* data, std::string* reason);

// ---------------------------------------------------------------- text
// Code page 437 bytes as UTF-8 through the glyph table.
std::string cp437_to_utf8(const std::string& bytes);
// What became of a text taken into the code page.
struct Conversion {
  std::string bytes;         // code page 437
  bool transliterated = false;  // a letter written in its plain form (l for ł)
  bool replaced = false;        // a character with no plain form, written as '?'
};
// UTF-8 into code page 437; invalid UTF-8 sequences count as replaced.
Conversion utf8_to_cp437(const std::string& utf8);
// valid_utf8, cp1252_to_utf8 and append_utf8 are base's (base/base_text.h).
// The plain form of a letter the code page cannot hold (ł gives "l"), or null.
const char* transliteration_of(char32_t cp);

// ---------------------------------------------------------------- CSV (RFC 4180)
// One field quoted when it needs it.
std::string csv_field(const std::string& value);
// Rows of a CSV text; false with error (line number) for a quoted field never closed.
bool csv_parse(const std::string& text, std::vector<std::vector<std::string>>* rows,
               std::string* error);

// ---------------------------------------------------------------- SHA-1 and UUIDs
void sha1(const unsigned char* data, size_t length, unsigned char digest[20]);
// The version 5 UUID of name in namespace (16 bytes), as lower-case text with hyphens.
std::string uuid_v5(const unsigned char space[16], const std::string& name);
// The namespace of the cards' UIDs (printed in the man page).
extern const unsigned char telephone_namespace[16];
std::string card_uid(const std::string& telephone_utf8);

// ---------------------------------------------------------------- contacts read from files
struct Contact {
  std::string first, last, telephone, company;  // UTF-8
  std::string where;  // "FILE line N" or "FILE card N", for reports
};
// vCard 2.1, 3.0, 4.0. False with error when the text cannot be read as cards.
bool vcard_parse(const std::string& text, const std::string& file, std::vector<Contact>* out,
                 std::string* error);
// Columns of a CSV without a header row: names from field_specs' options, "name" (the
// whole name, split into first and last), "-" or "" (skipped).
bool columns_parse(const std::string& list, std::vector<std::string>* columns, std::string* error);
bool csv_contacts(const std::string& text, const std::string& file,
                  const std::vector<std::string>* columns, std::vector<Contact>* out,
                  std::string* error);
// "Ada King Lovelace" gives first "Ada King", last "Lovelace"; one word is a first name.
void split_name(const std::string& name, std::string* first, std::string* last);

// ---------------------------------------------------------------- mounts
// What breaks file sharing on a mount: its mount point, file system type and the option
// that keeps locks local (option empty when sharing works or no line matches).
struct MountProblem {
  std::string mount_point, fstype, option;
};
// From the text of /proc/self/mountinfo, for the mount whose device is major:minor.
MountProblem mount_problem_from(const std::string& mountinfo, unsigned major, unsigned minor);
// The warning for a problem (empty when there is none); brief fits a message box.
std::string mount_warning_text(const MountProblem& problem, bool brief);

// ---------------------------------------------------------------- commands
// argv[0] is the command's name; each returns an exit status.
int cmd_list(int argc, char** argv);
int cmd_find(int argc, char** argv);
int cmd_export(int argc, char** argv);
int cmd_import(int argc, char** argv);
int cmd_check(int argc, char** argv);
int cmd_repair(int argc, char** argv);
int cmd_pack(int argc, char** argv);

// Messages on stderr, prefixed "kestrano: ".
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Reads a whole file ("-" standard input); false with error.
bool read_whole_file(const std::string& path, std::string* text, std::string* error);
// The command's help text, printed on --help.
bool wants_help(int argc, char** argv, const char* help_text);
// True when argv[*i] is the option name (alone, with its value in the next argument, or as
// name=value); the value goes to value and *i moves past it. A missing value is reported
// and sets *bad.
bool option_value(int argc, char** argv, int* i, const char* name, std::string* value, bool* bad);
// The index number (1..4) of a --by name, or 0 after reporting a bad one.
int index_by_name(const std::string& name);
// Columns of the terminal on stdout, or 80 when stdout is not a terminal.
int output_width();
