#pragma once
// Our dBASE III storage library: data files (.DBF) and single-key index files (.NDX),
// shared safely by several processes through byte-range locks, with per-handle state and
// no knowledge of any application. Formats: docs/formats.md.
//
// Results are small integers (DbResult). Every failure also records a detail code of up to
// four digits naming the failing step (db_detail_code) and the errno at that moment
// (db_last_errno). Outputs are written only on success.
//
// Consistency between processes: nothing that another process could change is cached across
// calls. An index handle keeps its position as (key, record number) and finds it again at
// every step; readers take a shared lock of the index while they read pages, writers an
// exclusive one while they change them, so no reader sees a half-made change.
// The program is single-threaded; a handle is never used from two threads.
//
// Locks: Linux open-file-description locks (F_OFD_SETLK, never waiting in the kernel), so
// they belong to a handle: two handles in one process conflict as two processes do, and
// closing a handle drops only its own locks. All regions lie beyond any data byte
// (B = 2^50), so reading data is never blocked. Every process must use these ranges (the
// same table heads db_common.cc):
//   DBF  record count  B        1 byte  exclusive: dbf_lock_count, appends; shared: dbf_open
//   DBF  record n      B+1+n    1 byte  exclusive: dbf_lock_record, dbf_lock_read
//   NDX  index         B        1 byte  exclusive: ndx_lock; briefly by an add/remove
//                                       without it (bounded retry, then 20)
//   NDX  pages         B+1      1 byte  shared: find/next/prev while reading pages;
//                                       exclusive: only while an add/remove writes pages
//   NDX  turnstile     B+2      1 byte  a writer waiting for the pages lock (holds readers
//                                       back so they cannot starve it)
// So one process's ndx_lock blocks other processes' ndx_lock and changes, while their
// readers wait only for the few page writes of one change. Brief waits inside the library
// are bounded retries (opening a data file waits up to about 200 ms for an append to end).
//
// Detail codes: two digits for the operation, two for the step: 10xx conversions, 11xx
// dbf_create, 12xx dbf_open, 13xx dbf_read/record count, 14xx dbf_write, 15xx
// mark/flush/close/layout, 16xx DBF locks, 21xx ndx_create, 22xx ndx_open/close/flush,
// 23xx NDX header and pages, 24xx find/steps, 25xx ndx_add, 26xx ndx_remove, 27xx NDX
// locks, 28xx ndx_check, 90xx a failure injected by db_test_fail_next (xx = the DbOp).

#include <cstddef>
#include <cstdint>

enum DbResult : int {
  DB_OK = 0,
  DB_ERR_IO = 1,            // a read or write of the file failed
  DB_ERR_NOT_FOUND = 2,     // no such file
  DB_ERR_CORRUPT = 3,       // malformed file: a header, count, offset or page that cannot be
  DB_ERR_ARG = 4,           // bad argument (null handle, bad length, bad key type)
  DB_ERR_OPEN = 5,          // the file exists but cannot be opened (permission, not a file)
  DB_EMPTY = 7,             // the index has no entry; remove: no such entry
  DB_GREATER = 8,           // find: positioned on a greater key
  DB_AT_END = 9,            // after the last entry
  DB_AT_START = 11,         // before the first entry
  DB_NO_RECORD = 14,        // record number outside the file
  DB_LOCKED = 20,           // the region is held by another handle or process
  DB_ALREADY_LOCKED = 21,   // this handle holds a record lock already
  DB_NOT_LOCKED = 25,       // record release: this handle holds no record lock
  DB_INDEX_NOT_LOCKED = 26, // index release: this handle holds no lock of the index
  DB_ERR_FULL = 30,         // a limit of the format was reached (file size, record count)
};

constexpr long DB_APPEND_RECNO = -987;
constexpr int DB_MAX_KEY = 100;

struct DbfFile;
struct NdxFile;

struct DbfField {
  char name[11];   // terminated, at most 10 characters
  char type;       // 'C', 'N', 'D', 'L', 'M' ...
  int width;
  int decimals;
};

// ---------------------------------------------------------------- library settings
// Lock mode: 0 do not wait (a held region fails at once with DB_LOCKED); n > 0 retries the
// caller's record, count and index locks up to n times 1 ms apart (at most 10000). The
// library never waits without bound whatever the mode; the file manager sets 0.
void db_set_lock_mode(int mode);
// Durability: on (default) a flush ends with fdatasync; the benchmark may turn it off.
void db_set_durable(bool durable);
int db_detail_code();
int db_last_errno();
// Index pages read (512 bytes each, header reads not counted) by this process since it
// started: for benchmarks and tests of search costs.
long db_page_reads();
// System calls made by the library's reads, writes, locks, waits and size checks since the
// process started (each call counted, retries after EINTR too): for benchmarks of how many
// calls an operation costs.
long db_system_calls();

// ---------------------------------------------------------------- data files
// Types C (1-254), N (1-20, decimals <= width-2), D (8), L (1); names are upper-cased.
// Replaces any file of that name. DB_ERR_ARG for a bad field table.
int dbf_create(const char* path, int field_count, const DbfField* fields);
// 2 no such file, 5 not openable or not a file, 20 the header stayed locked (an append
// elsewhere), 3 malformed. Any field types are accepted.
int dbf_open(const char* path, DbfFile** out);
// Frees the handle, also when closing fails (except a failure injected by
// db_test_fail_next, which leaves the handle open).
int dbf_close(DbfFile* file);
int dbf_record_length(DbfFile* file, int* length);  // without the deletion byte
int dbf_field_count(DbfFile* file);
int dbf_field(DbfFile* file, int index, DbfField* out);
int dbf_record_count(DbfFile* file, long* count);   // read from the header now
// buffer receives record_length bytes (no deletion byte); deleted: 1 when the record is marked.
int dbf_read(DbfFile* file, long recno, unsigned char* buffer, int* deleted);
// recno 1..count rewrites the fields (the deletion byte stays), DB_APPEND_RECNO appends
// with a blank deletion byte under the record-count lock (taken briefly unless this handle
// holds it; 20 when it stays held elsewhere). 14 for another record number.
int dbf_write(DbfFile* file, long recno, const unsigned char* buffer);
long dbf_last_appended(DbfFile* file);  // by this handle; 0 before its first append
int dbf_mark_deleted(DbfFile* file, long recno);
// Writes go to the file at once (seen by every process); a flush adds fdatasync.
int dbf_flush(DbfFile* file);

int dbf_lock_record(DbfFile* file, long recno);  // 0, 21 holding one already, 20 held elsewhere,
                                                 // 14 no such record
// Locks record recno and reads it, as dbf_lock_record and then dbf_read would, in one pass
// with one read of the record count (taken under the lock) and no separate size check (the
// record's read finds a file cut short). A handle that holds a record lock already keeps it,
// takes no other and reads recno all the same (where dbf_lock_record would say 21).
// *failed_step says which part failed: DBF_STEP_LOCK (20 held elsewhere, 14 no such record,
// a bad header: no lock is left that this call took), DBF_STEP_READ (the record stays
// locked), 0 on success. Injected failures: DB_OP_LOCK_RECORD fails the lock, DB_OP_READ the
// read after it.
constexpr int DBF_STEP_LOCK = 1;
constexpr int DBF_STEP_READ = 2;
int dbf_lock_read(DbfFile* file, long recno, unsigned char* buffer, int* deleted, int* failed_step);
int dbf_unlock_record(DbfFile* file);            // 0, or 25 when none is held
int dbf_lock_count(DbfFile* file);               // 0, 21, 20
int dbf_unlock_count(DbfFile* file);             // 0, or 25 when not held

// ---------------------------------------------------------------- index files
// type 'C' or 'N'; numeric keys take 8 bytes whatever key_length says.
int ndx_create(const char* path, const char* expression, int key_length, char type);
int ndx_open(const char* path, NdxFile** out);
int ndx_close(NdxFile* index);
int ndx_key_length(NdxFile* index);
char ndx_key_type(NdxFile* index);  // 'C' or 'N'
const char* ndx_expression(NdxFile* index);

// Positions on the first entry whose key is not below key: 0 equal, 8 greater,
// 9 every key below (positioned after the last), 7 empty index.
int ndx_find(NdxFile* index, const unsigned char* key);
// Steps and reports the entry now current: key (key_length bytes) and record number.
int ndx_next(NdxFile* index, unsigned char* key, long* recno);  // 9 past the end
int ndx_prev(NdxFile* index, unsigned char* key, long* recno);  // 11 before the start, 7 empty
// A new handle stands before the first entry. next after 9 stays at 9; prev after 9 gives
// the last entry; next after 11 gives the first.
// current reports the entry the handle was last placed on, as it was then (no page read).
int ndx_current(NdxFile* index, unsigned char* key, long* recno);  // 9 after last, 11 before first
// add and remove leave the handle's position as it was. Adding an entry that is there
// already changes nothing and returns 0 (so does a second key in a UNIQUE index). Without
// ndx_lock they take the index lock briefly (20 when it stays held elsewhere).
int ndx_add(NdxFile* index, const unsigned char* key, long recno);
int ndx_remove(NdxFile* index, const unsigned char* key, long recno);  // 7 no such entry
int ndx_flush(NdxFile* index);
int ndx_lock(NdxFile* index);    // 0, 21 held by this handle, 20 held elsewhere
int ndx_unlock(NdxFile* index);  // 0, or 26 when not held

// The invariant checker, also a diagnosis tool: order, separators, uniform depth, counts
// per page, every entry reachable once. Returns 0 when the index is valid, else a DbResult;
// a one-line report goes into report (may be null).
int ndx_check(const char* path, char* report, size_t report_size);

// ---------------------------------------------------------------- conversions
// The 8-byte numeric key (little-endian double) of a decimal text. dest[0] must be 'N'.
int db_numeric_key(const char* text, unsigned char* dest);
// The number right-justified in width characters with exactly decimals decimals (rounded
// half away from zero). Writes exactly width characters and no terminator, so it can
// write into a record image. A number that does not fit leaves the field blank and
// returns DB_ERR_FULL; a text without digits gives a blank field.
int db_format_numeric(const char* text, int width, int decimals, char* dest);
// The field without its leading blanks, terminated (text holds width + 1 bytes).
int db_read_numeric(const char* field, int width, char* text);

// ---------------------------------------------------------------- tests
// The next call of the named operation fails with result (a test of error paths), with
// detail code 9000 + op. DB_OP_OPEN, DB_OP_CLOSE and DB_OP_FLUSH apply to data and index
// files alike (whichever is called next).
enum DbOp { DB_OP_NONE, DB_OP_READ, DB_OP_WRITE, DB_OP_FLUSH, DB_OP_FIND, DB_OP_NEXT, DB_OP_PREV,
            DB_OP_CURRENT, DB_OP_ADD, DB_OP_REMOVE, DB_OP_MARK, DB_OP_LOCK_RECORD,
            DB_OP_OPEN, DB_OP_CLOSE };
void db_test_fail_next(DbOp op, int result);
