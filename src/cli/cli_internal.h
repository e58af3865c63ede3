#pragma once
// Internals of the command line shared by the .cc files of this folder and its tests; not
// part of the contract in cli.h.

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/base_text.h"
#include "carddav/vcard.h"
#include "dbase/dbase.h"
#include "directory/directory.h"
#include "filemgr/filemgr.h"
#include "phone/phone.h"
#include "text/text.h"

// ---------------------------------------------------------------- exit statuses
constexpr int EXIT_OK = 0;
constexpr int EXIT_NO = 1;
constexpr int EXIT_ERROR = 2;

// ---------------------------------------------------------------- the directory's layout
// The fields, keys and file names are the directory library's one table (directory.h).
constexpr int RECORD_IMAGE_LENGTH = DIRECTORY_RECORD_LENGTH;
constexpr int INDEX_COUNT = DIRECTORY_KEY_COUNT;
// index_file_name of directory.h as a string: "KESTRANn.NDX".
inline std::string index_file_name(int index_number) {
  char name[16];
  index_file_name(index_number, name, sizeof name);
  return name;
}

// One record as the command line handles it: the four fields as the file's code page 437
// bytes, trailing blanks removed.
struct Record {
  std::string field[FIELD_COUNT];
};
Record record_from_image(const unsigned char* image);
// The index key a record image holds for a field: its bytes up to a zero byte, blank-padded
// to the field's width (as the file manager builds it).
std::string key_of_image(const unsigned char* image, FieldId field);

// ---------------------------------------------------------------- holding the directory
// A test's way to stop the process at a named step, as a kill would: SIGKILL when the
// environment's KESTRANO_CRASH_AT names it.
void cli_crash_point(const char* name);
// The storage library's paths of the five indexes, in index order (the four field indexes,
// then the number index; their storage is the table's own, alive for the whole process).
// The directory is opened with all five and DB_DIR_LAST_IF_THERE: the number index is one of
// its files when it is there (a directory made before it has none until it is made).
const char* const* index_paths();
// The flags every opening of the directory has besides its own (the number index optional).
constexpr int DIRECTORY_OPEN_FLAGS = DB_DIR_LAST_IF_THERE;

// The directory held open for a command (db_dir_open: the directory-open lock, any
// interrupted repair or pack finished first, the journal recovered when this copy is the
// first) with the data file and its four indexes joined to it. Reading commands open it
// with DB_DIR_READER (no file is made); repair and pack exclusive.
struct Directory {
  DbDir* dir = nullptr;
  DbfFile* data = nullptr;
  NdxFile* index[INDEX_COUNT] = {};
  // The number index (KESTRAN5.NDX) when the directory has it, joined as index 5; null
  // without one (and for repair and pack, which rebuild it).
  NdxFile* number = nullptr;
  // What the files store their text in (TEXT_CP437 or TEXT_UTF8), read at the open.
  int encoding = TEXT_CP437;
  // The region the number index names (upper case, "" for none or without the index).
  char region[PHONE_REGION_SIZE] = "";
};
// Opens the directory for reading: 0, or EXIT_ERROR with a message on stderr (no data file
// here, not a directory data file, an index that cannot be opened, a journal that cannot be
// used, a recovery that fails). A journal set aside is said on stderr, and the files read.
// The number index is opened when the directory has it (one whose keys are not a number
// index's is refused as a field index of the wrong key is); a copy that is making it is
// waited for first.
int directory_open(Directory* dir);
// The number index of dir, or null after reporting that the directory has none (for who
// and import, which look numbers up in it): why, and what makes it.
NdxFile* number_index_of(const Directory* dir);
// stored_region, the region the number index here names, is the directory library's.
// The region a number index made now gets: KESTRANO_REGION's (environment_region), into
// region; false after reporting a value that names no region.
bool region_for_new_index(char* region);
// The directory alone for a command that rewrites the files (repair, pack): flags as
// db_dir_open's (DB_DIR_EXCLUSIVE, and DB_DIR_SET_ASIDE for repair --set-aside-journal),
// the data file opened and checked (no indexes: they are rebuilt). 0, or EXIT_ERROR with a
// message ("the directory is in use by another copy" while any other copy has it open).
int directory_open_alone(Directory* dir, int flags);
void directory_close(Directory* dir);
// Reports a journal this opening set aside (one stderr line naming the kept file).
void report_set_aside(const DbDir* dir);
// The stderr line for a directory that db_dir_open refused (result and detail code as it
// left them); what follows "nothing was changed".
void report_open_failure(int result, int detail);
// A read section for a batch of a pass (db_dir_read_begin): DB_OK or its failure; every
// DB_OK is ended with read_section_end before anything that may wait (output to a pipe, a
// terminal). Without a directory (dir->dir null: a check of files no copy can write) both
// do nothing.
int read_section_begin(Directory* dir);
void read_section_end(Directory* dir);
// The monotonic clock in microseconds (a batch's time bound).
long long microseconds_now();
// The bounds of one batch of a pass: a writer's bounded attempts at the write lock (about
// 200 ms) must outlast any batch by far.
constexpr int PASS_BATCH_ENTRIES = 512;
constexpr long PASS_BATCH_MICROSECONDS = 300;
// The command line's writers (import) wait this long for the directory's write lock while
// another copy writes, where the full-screen program waits about 200 ms: a command has
// nobody at the keyboard to try again. The wait is made of slices (WRITER_WAIT_SLICE_MS of
// the file manager's own wait each), so that a signal that asks the command to stop is seen
// between them.
constexpr long WRITER_WAIT_MS = 10000;
constexpr long WRITER_WAIT_SLICE_MS = 100;
// A batch of adds begun on file (fm_batch_begin), waiting as above: FM_OK, FM_LOCKED after
// the whole wait or when *stop became nonzero while it waited, or fm_batch_begin's other
// failures.
int writer_batch_begin(int file, const volatile sig_atomic_t* stop);
// The line for a writer that gave up waiting: "the directory is busy: another copy is
// writing (waited 10 s)".
void report_directory_busy();
// The encoding of the text of the open data file DATA_FILE_NAME (its language driver, else
// the code page file beside it: dbf_text_is_utf8).
int directory_encoding(DbfFile* data);
// Checks that an open data file has the directory's four fields; false with the reason.
bool layout_matches(DbfFile* data, std::string* reason);
// "KESTRANS.DBF.new" and the like: where a command writes a file it replaces.
std::string new_name(const std::string& name);

// ---------------------------------------------------------------- sets of new files
// The tail that repair, pack and convert share, with the directory held alone.
// The new files (the data file's, the indexes', the code page file's) removed.
void remove_new_files();
// The region a rebuilt number index keeps, into region: the one the index here names, else
// (no index, or one whose header cannot be read: said on stderr) the one a new index gets.
// False after reporting a KESTRANO_REGION that names no region.
bool region_kept(char* region);
// The five new indexes of data written beside the old (the number index under region),
// each one's name added to names. False with error at the first that cannot be built.
bool build_new_indexes(DbfFile* data, const char* region, std::vector<std::string>* names,
                       long* entries, std::string* error);
// Once the new files are written (ok) or have failed: the set named by names renamed into
// place through the directory's marker (db_dir_replace), or the new files removed. False
// with error when the set is not in place.
bool finish_set(bool ok, Directory* dir, const std::vector<std::string>& names, std::string* error);

// ---------------------------------------------------------------- text
// UTF-8, code page 437, the plain forms and the escape of text bound for a terminal
// (text_escape_for_terminal: every message, report and check's lines, goes through it; data
// only on a terminal) are the text library's (text/text.h).
// A field as list, find and export print it: what the directory stores (encoding) as UTF-8,
// and through text_escape_for_terminal when terminal is true (standard output is a
// terminal); into a pipe or a file the data goes as stored.
std::string shown_field(const std::string& bytes, int encoding, bool terminal);

// ---------------------------------------------------------------- CSV (RFC 4180)
// One field quoted when it needs it.
std::string csv_field(const std::string& value);
// One row of a CSV text: its fields, the line it begins on (from 1), and when its quoting is
// broken (a quote inside a field that is not quoted, text after a closing quote, a quoted
// field never closed) why, the row then cut at the end of the line where it broke.
struct CsvRow {
  std::vector<std::string> fields;
  long line = 0;
  std::string broken;  // empty: a sound row
};
// The rows of a CSV text; empty lines are no rows. A broken row never takes the rows after it
// with it: the next line begins the next row.
void csv_parse(const std::string& text, std::vector<CsvRow>* rows);

// ---------------------------------------------------------------- SHA-1 and UUIDs
// sha1, uuid_v5 and card_uid, the cards' UIDs, are the card model's (carddav/vcard.h).

// ---------------------------------------------------------------- contacts read from files
// One record to be: a card or a row gives one per number it has (the same names and company
// in each), or one without a number when it has none.
struct Contact {
  std::string first, last, telephone, company;  // UTF-8; telephone as given, blanks around cut
  std::string where;  // "FILE line N" or "FILE card N", for reports
  // This is number `number` (from 1) of the `numbers` its card or row has; 0 of 0 without one.
  int number = 0, numbers = 0;
  // What its card or row holds that a record cannot, by name ("EMAIL", "ADR", a CSV column's
  // header), one entry a property, given with the first of its contacts only.
  std::vector<std::string> unheld;
  // Why it cannot be added at all (a CSV row whose quoting is broken); empty for one that can.
  std::string refused;
};
// vCard 2.1, 3.0, 4.0: one contact a number of each card (a company card's names left empty,
// its company from ORG). False with error when the text cannot be read as cards.
bool vcard_parse(const std::string& text, const std::string& file, std::vector<Contact>* out,
                 std::string* error);
// Columns of a CSV without a header row: names from field_specs' options, "name" (the
// whole name, split into first and last), "-" or "" (skipped).
bool columns_parse(const std::string& list, std::vector<std::string>* columns, std::string* error);
// CSV rows: one contact a number of each row (the best-ranked telephone column first); a row
// whose quoting is broken gives one contact refused, naming its line. False with error when
// the file names no column this program knows.
bool csv_contacts(const std::string& text, const std::string& file,
                  const std::vector<std::string>* columns, std::vector<Contact>* out,
                  std::string* error);
// split_name ("Ada King Lovelace": first "Ada King", last "Lovelace") is the card model's.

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
int cmd_search(int argc, char** argv);
int cmd_export(int argc, char** argv);
int cmd_import(int argc, char** argv);
int cmd_check(int argc, char** argv);
int cmd_repair(int argc, char** argv);
int cmd_pack(int argc, char** argv);
int cmd_init(int argc, char** argv);
int cmd_convert(int argc, char** argv);
int cmd_sync(int argc, char** argv);
int cmd_who(int argc, char** argv);
int cmd_region(int argc, char** argv);
// The region a --region value names into region (PHONE_REGION_SIZE bytes, upper case): true
// for a region libphonenumber knows; false after reporting one it does not.
bool region_option(const std::string& value, char* region);

// Messages on stderr, prefixed "kestrano: ", the text through text_escape_for_terminal (file
// names and values in it come from the user, from files and from other programs).
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A file argument as the shell gave it, taken from where the command was run (before -C
// moved it: -C names only the directory): a relative path joined to that folder; an absolute
// one, "-" and "" as they are.
std::string path_from_start(const std::string& path);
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
// Whether standard output is a terminal (list, find and export then escape what they show).
bool output_is_terminal();
// Why a system call failed, in a message's words: "the disk is full" for ENOSPC and EDQUOT
// (a quota is a full disk to its user), else strerror(err).
std::string failure_reason(int err);
// A storage library failure (its DbResult, detail code and errno) for a message that names
// the file before it: ": the disk is full" when err says so, else " (error R, step D)".
std::string storage_failure(int result, int detail, int err);
