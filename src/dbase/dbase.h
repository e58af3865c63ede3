#pragma once
// Our dBASE III storage library: data files (.DBF) and single-key index files (.NDX),
// shared safely by several processes through byte-range locks, with per-handle state and
// no knowledge of any application. Formats: docs/formats.md.
//
// Results. Every function that can fail returns a DbResult: DB_OK on success, else the name
// of what happened (DB_LOCKED, DB_ERR_IO ...). Outputs are written only on success. Every
// failure also records a four-digit detail code naming the failing step (the table is
// db_detail.h) and the errno at that moment (0 when the step had none): in the handle the
// call was given (dbf_detail_code, ndx_detail_code, kept until that handle's next failure,
// whatever other handles do meanwhile) and as the process's most recent failure
// (db_detail_code, for open and create, which have no handle yet). Successes leave both as
// they were. Nothing here throws.
//
// Handles. dbf_open and ndx_open make a handle; the matching close frees it. A handle is
// used by one thread at a time (the program is single-threaded). Any call may be made on an
// open handle at any time, in any order, except where a contract says otherwise; a null
// handle gives DB_ERR_ARG (accessors without a result give 0 or "").
//
// Consistency between processes: nothing that another process could change is trusted across
// calls, except inside a read section of the directory, where no other process can change
// anything (db_dir_read_begin), and from one section to the next when the journal's header
// shows that nothing was committed in between (what a handle kept is then still true: see
// db_dir_read_begin). An index handle keeps its position
// as (key, record number) and finds it again at every step; readers take a shared lock of
// the index while they read pages, writers an exclusive one while they change them, so no
// reader sees a half-made change.
//
// LOCK TABLE: the one place the byte ranges are decided (db_common.cc, dbase_internal.h
// and docs/formats.md point here). Every process sharing the files must use the same ranges.
// B = 2^50, beyond any byte either file can hold, so a lock never covers data and reading
// data is never blocked.
//
//   file  region              offset     length  taken as
//   DBF   record count        B          1       exclusive by dbf_lock_count and by an
//                                                append; shared while dbf_open reads the
//                                                header
//   DBF   record n (1-based)  B + 1 + n  1       exclusive by dbf_lock_record and
//                                                dbf_lock_read; asked about (never taken)
//                                                by dbf_look_read
//   NDX   index               B          1       exclusive by ndx_lock (held over several
//                                                changes), else briefly by ndx_add/remove
//   NDX   pages               B + 1      1       shared while find/next/prev read pages;
//                                                exclusive only while a writer writes pages
//   NDX   turnstile           B + 2      1       exclusive by a writer about to take the
//                                                pages lock; readers test it and hold back,
//                                                so a stream of readers cannot starve it
//   DBF   directory write     B - 2      1       DIR_LOCK_WRITE: exclusive for a writer's
//                                                whole operation (db_dir_begin to commit);
//                                                shared by readers of attached indexes for
//                                                each find or step (then the pages lock and
//                                                turnstile are not used)
//   DBF   directory turn      B - 3      1       exclusive by the writer next in line for
//                                                DIR_LOCK_WRITE while it waits for it (a
//                                                writer finding both free takes both in one
//                                                call and gives this back); a writer that
//                                                finds it held waits behind its holder
//   DBF   directory open      B - 1      1       DIR_LOCK_OPEN: shared by every copy while it
//                                                has the directory open; exclusive for the
//                                                first opener's recovery, the last closer's
//                                                checkpoint, and commands that rewrite files
//   DBF   sync                B - 4      1       DIR_LOCK_SYNC: exclusive by a sync of the
//                                                directory with a remote address book for its
//                                                whole run (one attempt: a second sync is
//                                                refused, never made to wait)
//   SYN   fresh data          B - 1      1       the companion table (KESTRANS.SYN): as the
//                                                journal's fresh-data byte, on a network file
//                                                system only
//   JNL   fresh data          B          1       shared, with each index's pages byte, inside
//                                                every section and operation under
//                                                DIR_LOCK_WRITE on a network file system
//                                                only: a lock on a file is when such a client
//                                                reads it afresh and sends its writes
//   JNL   creation            B + 1      1       exclusive while a copy creates the
//                                                directory's files (db_dir_create_lock), so
//                                                two copies never make them twice
//   (the help files' open and append bytes, 2^30 and 2^30 + 1 of kestrano.NDX, are listed
//   with these in docs/formats.md)
//
// LOCK ORDER. A copy that holds several of these takes them in this order and gives them
// back in the reverse one: directory open; sync; record n (Change and Delete hold it while the
// record is on screen); record count; index (each in index order); directory turn (given
// back as soon as the directory write lock is had); directory write; pages and turnstile (a
// writer's, inside its operation); fresh data. Readers take only the
// directory write lock's shared side (then the fresh-data locks) for a read section; a
// checker of the whole directory reads in such sections too, never under an index lock.
// Since nobody waits for a lower lock while holding a higher one, no two copies can each
// wait for the other.
//
// All are Linux open-file-description locks, never waited for in the kernel (base_lock.h):
// they belong to a handle, so two handles in one process conflict as two processes do, and
// closing a handle drops only its own locks. So one process's ndx_lock blocks other
// processes' ndx_lock and changes, while their readers wait only for the few page writes of
// one change. Brief waits inside the library are bounded retries (opening a data file waits
// up to about 200 ms for an append to end; a change without ndx_lock up to about 200 ms for
// the index lock).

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
  DB_ALREADY_LOCKED = 21,   // this handle holds that lock already (any record lock, for a record)
  DB_NOT_LOCKED = 25,       // record or count release: this handle holds no such lock
  DB_INDEX_NOT_LOCKED = 26, // index release: this handle holds no lock of the index
  DB_ERR_FULL = 30,         // a limit of the format was reached (file size, record count),
                            // or no memory
  DB_JOURNAL_UNUSABLE = 31, // the directory's journal cannot be used: not a plain file of one
                            // link, not writable, or its header broken (the detail code
                            // says which); nothing was written
  DB_JOURNAL_MISFIT = 32,   // the journal is damaged inside and the files hold changes it
                            // cannot account for: no state after a whole prefix of its
                            // operations can be made, so nothing was written
};

// The record number that makes dbf_write append.
constexpr long DB_APPEND_RECNO = -987;
// The longest character key an index may have (bytes).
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
// Process-wide settings, read by every later call; set them before opening files.
//
// Lock mode: 0 do not wait (a held region fails at once with DB_LOCKED); n > 0 retries the
// caller's record, count and index locks (dbf_lock_record, dbf_lock_count, ndx_lock) up to
// n times 1 ms apart (at most 10000; a negative mode is 0). The library never waits without
// bound whatever the mode; the file manager sets 0.
void db_set_lock_mode(int mode);
// Durability: on (default) a flush and a close end with fdatasync, and dbf_create and
// ndx_create make the new file durable; the benchmark may turn it off.
void db_set_durable(bool durable);
// The journal's length past which an operation checkpoints (the files flushed, the journal
// reset): 4 MB unless set, at least 1 KB. Tests set it small so that checkpoints come inside
// their runs.
void db_set_journal_limit(long bytes);
// The journal's limit as it is set now, in bytes.
long db_get_journal_limit();

// The process's most recent failure, of any handle or none: its detail code (0 before any)
// and errno. For failures without a handle (dbf_open, ndx_open, the creates, ndx_check,
// conversions); a handle's own failure is better read from the handle.
int db_detail_code();
int db_last_errno();
// The last failure of this handle: detail code (0 when it never failed; also for a null
// handle) and errno. A failure of another handle never changes them, so they may be read
// after any cleanup on other handles.
int dbf_detail_code(DbfFile* file);
int dbf_last_errno(DbfFile* file);
int ndx_detail_code(NdxFile* index);
int ndx_last_errno(NdxFile* index);
// Index pages read (512 bytes each, header reads not counted) by this process since it
// started: for benchmarks and tests of search costs.
long db_page_reads();
// System calls the library made by this process since it started: reads, writes, locks,
// lock tests, pauses, size checks and flushes of the data files and indexes, and the
// mappings' size checks and remappings (a call repeated after EINTR counts once). For
// benchmarks of what an operation costs.
long db_system_calls();

// ---------------------------------------------------------------- data files
// The language driver (header byte 29) of the files this library creates: code page 437, or
// UTF-8 (the value python3-dbf and other readers take for UTF-8). docs/formats.md gives the
// rule by which a file's text is read.
constexpr int DB_LANGUAGE_CP437 = 0x01;
constexpr int DB_LANGUAGE_UTF8 = 0xF0;
// Makes the file at path an empty table of field_count (1-128) fields: types C (1-254), N (1-20,
// decimals <= width-2), D (8), L (1); names of 1-10 letters, digits or '_', upper-cased.
// The header carries today's date and language_driver as byte 29 (0..255).
// A missing file is created exclusively (O_EXCL). An existing plain file of that name with
// one link is written over in place and cut to the new length; a symlink at the name is
// never followed (DB_ERR_OPEN, errno ELOOP) and a hard link or any other kind of file is
// refused (DB_ERR_OPEN), nothing written. Opening an existing file still follows symlinks.
// The .CPG beside it is the caller's (dbf_write_code_page).
// DB_OK; DB_ERR_ARG for a bad field table or language driver (nothing is written);
// DB_ERR_NOT_FOUND or DB_ERR_OPEN when it cannot be created; DB_ERR_IO when it cannot be
// written.
int dbf_create(const char* path, int field_count, const DbfField* fields,
               int language_driver = DB_LANGUAGE_CP437);
// Opens an existing data file for reading and writing; *out receives the handle. Reads the
// header under the shared record-count lock. Any field types are accepted.
// DB_OK; DB_ERR_ARG; DB_ERR_NOT_FOUND no such file; DB_ERR_OPEN not openable or not a
// regular file; DB_LOCKED the header stayed locked (an append elsewhere); DB_ERR_CORRUPT
// a malformed header; DB_ERR_IO; DB_ERR_FULL no memory.
int dbf_open(const char* path, DbfFile** out);
// Makes the handle's writes durable (when durability is on and it wrote), closes the file,
// which drops every lock of this handle, and frees the handle, also when closing fails
// (DB_ERR_IO; the handle is gone all the same). A failure injected by db_test_fail_next
// leaves the handle open.
int dbf_close(DbfFile* file);
// The language driver (header byte 29) as read at opening (no file access); 0 for a null
// handle. No write of this library changes it.
int dbf_language_driver(DbfFile* file);
// Whether the text of the data file at path is UTF-8, by the rule of docs/formats.md: 1 when
// language_driver (its byte 29) is DB_LANGUAGE_UTF8, 0 when it is DB_LANGUAGE_CP437, else 1
// when the code page file beside it (path with .CPG in place of its extension) is a regular
// file that says UTF-8, 0 otherwise (also when it cannot be read). Reads that file only.
int dbf_text_is_utf8(const char* path, int language_driver);
// The code page file of a UTF-8 data file at path: path with .CPG in place of its extension
// (and suffix after it: ".new" for one that a set of renames puts in place, db_dir_replace),
// holding "UTF-8". Created exclusively and never through a symbolic link, then flushed with
// its directory (when durability is on). One that says UTF-8 already is left alone; an empty
// one, or one holding the start of "UTF-8" (a creation that was killed), is written whole
// (a plain file of one link only). DB_OK when the file says UTF-8 afterwards; DB_ERR_ARG no
// path; DB_ERR_OPEN it cannot be created or opened, or the name holds a symlink, a hard link
// or something else than a plain file; DB_ERR_CORRUPT it names another code page (left as it
// is); DB_ERR_IO it cannot be written or flushed, or its directory cannot.
int dbf_write_code_page(const char* path, const char* suffix = "");
// Removes the code page file of the data file at path, for a code page 437 data file made
// in its place (a .CPG left there would tell other readers UTF-8): DB_OK also when there is
// none; DB_ERR_ARG no path; DB_ERR_IO it cannot be removed, or its directory flushed.
int dbf_remove_code_page(const char* path);
// The layout, fixed for a file and kept in the handle (no file access).
// *length: the record length without the deletion byte. DB_OK or DB_ERR_ARG.
int dbf_record_length(DbfFile* file, int* length);
int dbf_field_count(DbfFile* file);                      // 0 for a null handle
// *out: field index (0-based). DB_OK, or DB_ERR_ARG for a bad index.
int dbf_field(DbfFile* file, int index, DbfField* out);
// *count: the record count read from the header now (deleted records included).
// DB_OK; DB_ERR_CORRUPT when the layout changed or the file is shorter than the count;
// DB_ERR_IO.
int dbf_record_count(DbfFile* file, long* count);
// Reads record recno (1..count): buffer receives record_length bytes (no deletion byte);
// *deleted (may be null) 1 when the record is marked deleted, else 0. Takes no lock. The
// record count is read at every call, or once per read section for an attached file.
// DB_OK; DB_NO_RECORD outside 1..count; DB_ERR_CORRUPT; DB_ERR_IO; DB_ERR_FULL no memory.
int dbf_read(DbfFile* file, long recno, unsigned char* buffer, int* deleted);
// A hint before the dbf_read of each of count records (numbers in recnos) in a read section:
// their bytes are asked of the memory at once, so that a pass through an index, which reads
// records all over the file, waits for them together rather than one by one. Reads nothing,
// fails never (a number outside the file, a file not mapped yet: no hint), changes nothing
// the reads see.
void dbf_prefetch(DbfFile* file, const long* recnos, int count);
// recno 1..count rewrites the fields (the deletion byte stays; the caller is expected to
// hold the record's lock). DB_APPEND_RECNO appends a record with a blank deletion byte under
// the record-count lock (taken briefly unless this handle holds it) and sets
// dbf_last_appended. DB_OK; DB_NO_RECORD for another record number; DB_LOCKED the count
// lock stayed held elsewhere; DB_ERR_FULL the file holds as many records as it can;
// DB_ERR_CORRUPT; DB_ERR_IO (an append that fails leaves the record count as it was).
int dbf_write(DbfFile* file, long recno, const unsigned char* buffer);
// Reads the records first .. first + count - 1 that exist into buffer (count * (record
// length + 1) bytes), each as it is in the file: its deletion byte, then its fields; *got
// receives how many (fewer at the end of the file, 0 past it). One check of the record count
// and one read for all of them, for passes over the whole file. Takes no lock.
// DB_OK; DB_ERR_ARG (no handle, buffer or got; first < 1; count < 0); DB_ERR_CORRUPT;
// DB_ERR_IO.
int dbf_read_many(DbfFile* file, long first, long count, unsigned char* buffer, long* got);
long dbf_last_appended(DbfFile* file);  // by this handle; 0 before its first append
// Marks record recno deleted ('*'); the record stays in the file and in every index.
// DB_OK; DB_NO_RECORD; DB_ERR_CORRUPT; DB_ERR_IO.
int dbf_mark_deleted(DbfFile* file, long recno);
// Writes go to the file at once (seen by every process); a flush adds fdatasync when
// durability is on and the handle wrote since its last flush. DB_OK or DB_ERR_IO.
int dbf_flush(DbfFile* file);

// Record and record-count locks (the table above); a handle holds at most one record lock.
// Taken once, or retried as the lock mode says.
// dbf_lock_record: DB_OK; DB_ALREADY_LOCKED this handle holds a record lock already;
// DB_LOCKED held elsewhere; DB_NO_RECORD no such record; DB_ERR_CORRUPT; DB_ERR_IO.
int dbf_lock_record(DbfFile* file, long recno);
// Locks record recno and reads it, as dbf_lock_record and then dbf_read would, in one
// operation with one read of the record count (taken under the lock) and no separate size
// check (the record's own read finds a file cut short). A handle that holds a record lock
// already keeps it, takes no other and reads recno all the same (where dbf_lock_record would
// give DB_ALREADY_LOCKED). buffer and *deleted (may be null) as dbf_read.
// *failed_step names the part that failed: DBF_STEP_LOCK (DB_LOCKED held elsewhere,
// DB_NO_RECORD, DB_ERR_CORRUPT a changed layout, DB_ERR_IO, DB_ERR_ARG: no lock is left that
// this call took), DBF_STEP_READ (DB_ERR_CORRUPT, DB_ERR_IO: the record stays locked); 0 on
// DB_OK. Injected failures: DB_OP_LOCK_RECORD fails the lock part, DB_OP_READ the read part.
constexpr int DBF_STEP_LOCK = 1;
constexpr int DBF_STEP_READ = 2;
int dbf_lock_read(DbfFile* file, long recno, unsigned char* buffer, int* deleted, int* failed_step);
// Reads record recno as dbf_lock_read does but leaves no lock: whether another handle holds
// the record's lock is asked (as many times as the lock mode would try), which refuses as
// the lock would (DB_LOCKED, DBF_STEP_LOCK), and then the record is read. Inside a read
// section of the directory (db_dir_read_begin) no copy can change the record between the
// question and the read, so the question is one system call where a lock taken and given
// back is two; outside one the record is read under its lock, given back before the return.
// A handle that holds a record lock keeps it and reads. Results and injected failures as
// dbf_lock_read; on any result this call leaves no lock of its own.
int dbf_look_read(DbfFile* file, long recno, unsigned char* buffer, int* deleted, int* failed_step);
// DB_OK, or DB_NOT_LOCKED when this handle holds none; DB_ERR_IO.
int dbf_unlock_record(DbfFile* file);
// DB_OK; DB_ALREADY_LOCKED held by this handle; DB_LOCKED held elsewhere; DB_ERR_IO.
// While held, this handle's appends take no lock of their own and other handles' appends
// and opens wait (bounded) for it.
int dbf_lock_count(DbfFile* file);
// DB_OK, or DB_NOT_LOCKED when this handle does not hold it; DB_ERR_IO.
int dbf_unlock_count(DbfFile* file);

// ---------------------------------------------------------------- index files
// Makes the file at path an empty index on expression (1-220 characters, stored as given):
// type 'C' with key_length 1..DB_MAX_KEY, or 'N' (8-byte keys whatever key_length says).
// A missing file is created exclusively; an existing plain file with one link is written
// over in place and cut to the new length, so a handle another process still has open never
// reads past the new end. A symlink at the name is never followed (DB_ERR_OPEN, ELOOP), a
// hard link or another kind of file is refused (DB_ERR_OPEN), nothing written. DB_OK;
// DB_ERR_ARG (nothing is written); DB_ERR_NOT_FOUND or DB_ERR_OPEN when it cannot be
// created; DB_ERR_IO.
int ndx_create(const char* path, const char* expression, int key_length, char type);
// Opens an existing index for reading and writing; *out receives the handle, standing
// before the first entry. DB_OK; DB_ERR_ARG; DB_ERR_NOT_FOUND; DB_ERR_OPEN; DB_ERR_CORRUPT
// a header this library cannot read or that the file's size contradicts; DB_LOCKED the
// pages stayed locked by a writer; DB_ERR_IO; DB_ERR_FULL no memory.
int ndx_open(const char* path, NdxFile** out);
// As dbf_close: durable first when it wrote, drops this handle's locks, frees the handle
// also on DB_ERR_IO (not on an injected failure).
int ndx_close(NdxFile* index);
// The layout, fixed for a file and kept in the handle (no file access); 0, 0 and "" for a
// null handle.
int ndx_key_length(NdxFile* index);
char ndx_key_type(NdxFile* index);  // 'C' or 'N'
const char* ndx_expression(NdxFile* index);  // without trailing blanks; lives with the handle
// The key expression (terminated, without trailing blanks, cut to size) and key length an
// index file's header gives, read from its first page alone, without opening the index: for
// a file whose pages may be damaged (a rebuild keeps what its header said). Takes no lock.
// DB_OK; DB_ERR_ARG; DB_ERR_NOT_FOUND / DB_ERR_OPEN; DB_ERR_IO; DB_ERR_CORRUPT (shorter than
// a page, or a key length out of range).
int ndx_read_expression(const char* path, char* expression, size_t size, int* key_length);

// Finds and steps read pages under the shared pages lock (never the index lock), so they
// work while another handle holds ndx_lock, and change only the handle's position.
// Every one may also fail with DB_LOCKED (a writer held the pages throughout the bounded
// wait), DB_ERR_CORRUPT (a malformed page, a loop), DB_ERR_IO or DB_ERR_FULL (no memory).
//
// Positions on the first entry whose key (key_length bytes) is not below key: DB_OK equal,
// DB_GREATER a greater key, DB_AT_END every key below (positioned after the last),
// DB_EMPTY the index has no entry.
int ndx_find(NdxFile* index, const unsigned char* key);
// Steps and reports the entry now current: key (key_length bytes; may be null) and record
// number (may be null). ndx_next: DB_OK, DB_AT_END past the end. ndx_prev: DB_OK,
// DB_AT_START before the start, DB_EMPTY the index has no entry.
// A new handle stands before the first entry. next after DB_AT_END stays there; prev after
// DB_AT_END gives the last entry; next after DB_AT_START gives the first. The position is
// (key, record number), found again at every step, so entries another handle added or
// removed meanwhile are seen in their order; inside one read section of an attached
// index's directory, where nothing can change, a step goes on from the path of the last
// one instead (db_dir_read_begin). Each step lands strictly after (ndx_next) or
// before (ndx_prev) the entry it left, in (key, record number) order: a corrupt file whose
// step would not (keys out of order, an entry twice, a loop of pages) gives DB_ERR_CORRUPT
// and leaves the position where it was, so a walk of steps always ends.
int ndx_next(NdxFile* index, unsigned char* key, long* recno);
int ndx_prev(NdxFile* index, unsigned char* key, long* recno);
// Up to max steps forward at once, for a pass: the entries after the position in order,
// their keys into keys (max x key_length bytes; may be null) and record numbers into recnos
// (max of them); *got says how many. The position ends on the last entry given, as that
// many ndx_next calls would leave it. DB_OK with *got == max; DB_AT_END when the index ended
// after *got entries (0 or more); otherwise a failure of ndx_next's, the entries before it
// given. Every entry is checked to lie beyond the one before, as a step checks. For an
// attached index the batch is one read section (the caller's when it holds one): the
// entries of one leaf come straight out of its copy, with no call per entry. Keep max to
// what a batch may hold the lock for (a few hundred entries). DB_ERR_ARG: no handle, a
// negative max, no recnos or got.
int ndx_next_many(NdxFile* index, int max, unsigned char* keys, long* recnos, int* got);
// Reports the entry the handle was last placed on, as it was then (no page read): DB_OK,
// DB_AT_END after the last, DB_AT_START before the first.
int ndx_current(NdxFile* index, unsigned char* key, long* recno);
// Places the handle at (key, recno) whether or not the index holds that entry, reading no
// page: next then gives the first entry above it, prev the last entry below it, current
// reports it. Lets a caller come back to an entry it saw, even one removed since; recno 0
// stands before every entry of the key. DB_OK, or DB_ERR_ARG for a null handle or key or a
// record number outside 0..2^32-1.
int ndx_place(NdxFile* index, const unsigned char* key, long recno);
// Places the handle before the first entry (after_last 0: next gives the first) or after the
// last (1: prev gives the last), as a new handle or a step past the end leaves it. DB_OK, or
// DB_ERR_ARG for a null handle.
int ndx_place_edge(NdxFile* index, int after_last);
// add and remove change the file (visible to every process at once) and leave the handle's
// position as it was. Adding an entry that is there already changes nothing and returns
// DB_OK (so does a second key in a UNIQUE index). recno must be 1..2^32-1 (DB_ERR_ARG).
// Without ndx_lock they take the index lock for the change (DB_LOCKED when it stays held
// elsewhere). DB_ERR_FULL also when the file has as many pages as it can.
int ndx_add(NdxFile* index, const unsigned char* key, long recno);
// DB_OK; DB_EMPTY no such entry (nothing changes).
// Both read the pages on the way to their place and check them first (counts, order,
// keys within the separators above, children inside the file): on a malformed one they
// give DB_ERR_CORRUPT and write nothing.
int ndx_remove(NdxFile* index, const unsigned char* key, long recno);
// fdatasync when durability is on and the handle wrote since its last flush. DB_OK or
// DB_ERR_IO.
int ndx_flush(NdxFile* index);
// The index lock (the table above), held across several changes: while held, other
// handles' ndx_lock and changes fail or wait (bounded), their finds and steps go on.
// DB_OK; DB_ALREADY_LOCKED held by this handle; DB_LOCKED held elsewhere; DB_ERR_IO.
int ndx_lock(NdxFile* index);
// DB_OK, or DB_INDEX_NOT_LOCKED when this handle does not hold it; DB_ERR_IO.
int ndx_unlock(NdxFile* index);

// The invariant checker, also a diagnosis tool: order, separators, uniform depth, counts
// per page, every entry reachable once. Reads the whole file under the shared pages lock
// (waiting a bounded time for a writer) and changes nothing. DB_OK when the index is valid;
// DB_ERR_CORRUPT when it is not; DB_ERR_NOT_FOUND, DB_ERR_OPEN, DB_ERR_IO, DB_ERR_ARG.
// A one-line report goes into report (may be null; cut to report_size).
int ndx_check(const char* path, char* report, size_t report_size);
// The same checks on an index file's bytes already in memory (size bytes: a consistent copy,
// e.g. db_dir_copy_file's). DB_OK valid; DB_ERR_CORRUPT not; DB_ERR_ARG no image.
int ndx_check_image(const unsigned char* image, size_t size, char* report, size_t report_size);

// ---------------------------------------------------------------- conversions
// The 8-byte numeric key (little-endian double) of a decimal text (leading blanks, sign,
// digits, point, exponent; no digits is 0), written over dest. dest[0] must be 'N' on entry
// (the key type). DB_OK; DB_ERR_ARG for a null argument, another type or a number too large.
int db_numeric_key(const char* text, unsigned char* dest);
// The number right-justified in width characters with exactly decimals decimals (rounded
// half away from zero). Writes exactly width characters and no terminator, so it can
// write into a record image. A number that does not fit leaves the field blank and
// returns DB_ERR_FULL; a text without digits gives a blank field.
int db_format_numeric(const char* text, int width, int decimals, char* dest);
// The field without its leading blanks, terminated (text holds width + 1 bytes). DB_OK, or
// DB_ERR_ARG for a null argument or a negative width.
int db_read_numeric(const char* field, int width, char* text);

// ---------------------------------------------------------------- directory: journal and locks
// A data file with its indexes changes all at once through a redo journal beside it
// (docs/journal.md gives the design and why it holds): one operation's writes are staged in
// memory, appended to the journal as one checksummed record (flushed when durability is on:
// the operation exists from then on), and only then written to the files, which are flushed
// at a checkpoint. A copy that finds the record of a writer that died replays it before it
// reads or writes; the first copy to open the directory replays every record since the
// last checkpoint (after a power loss the files may lack any unflushed write).
//
// The directory locks DIR_LOCK_OPEN and DIR_LOCK_WRITE lie on the data file just below B
// (the lock table above). Neither is ever waited for in the kernel: attempts are bounded
// retries. Another program of this house that works on the directory (the command line's
// repair and pack) opens it with DB_DIR_EXCLUSIVE, or takes these bytes as the table says.
constexpr int64_t DB_LOCK_BASE = int64_t(1) << 50;
constexpr int64_t DIR_LOCK_OPEN = DB_LOCK_BASE - 1;
constexpr int64_t DIR_LOCK_WRITE = DB_LOCK_BASE - 2;
constexpr int64_t DIR_LOCK_SYNC = DB_LOCK_BASE - 4;
constexpr int DB_DIR_MAX_INDEXES = 16;
// The file number of the directory's companion table (below: db_dir_create_companion).
constexpr int DB_DIR_COMPANION = 1 + DB_DIR_MAX_INDEXES;

struct DbDir;

// Flags of db_dir_open (to be or-ed).
constexpr int DB_DIR_SHARED = 0;     // a copy at work beside others
constexpr int DB_DIR_EXCLUSIVE = 1;  // DIR_LOCK_OPEN held exclusive until close (repair, pack)
constexpr int DB_DIR_READER = 2;     // reads only: no journal is made when there is none (each
                                     // read section looks for one a writer may have made), and
                                     // db_dir_begin refuses
constexpr int DB_DIR_SET_ASIDE = 4;  // with DB_DIR_EXCLUSIVE: a journal that cannot be used or
                                     // does not fit the files is set aside instead of refused
constexpr int DB_DIR_LAST_IF_THERE = 8;  // the last index is one of the directory's only when
                                         // its file is there, as db_dir_open finds it while it
                                         // holds DIR_LOCK_OPEN (an index that can be made for
                                         // an existing directory: making it needs the
                                         // directory alone, so it cannot appear meanwhile);
                                         // db_dir_index_count tells

// Opens the directory of the data file at data_path and its index_count (0..16) indexes, with
// the journal named after the data file (KESTRANS.DBF: KESTRANS.JNL), and holds it open:
// DIR_LOCK_OPEN shared (exclusive with DB_DIR_EXCLUSIVE) until db_dir_close. One directory
// per process and data file: the full-screen program and every command hold it through this.
//
// First, an unfinished set of renames (a repair, pack or conversion that was stopped) is
// finished, with the directory alone, and leftovers of one that never reached its marker are
// removed; the names are then opened again. The journal is opened, made when missing (O_EXCL,
// never through a symbolic link, flushed into its folder; empty until the first writer heads
// it; not made with DB_DIR_READER). When no other copy has the directory open, whatever the
// journal holds since its last checkpoint is recovered onto the files (docs/journal.md):
//   - records that fit the files (each sector they write holds its content from before or
//     after them) are replayed, the files flushed and the journal reset;
//   - a journal of other files, of a restored backup, or older than the files, is never
//     replayed: it is set aside under its name with the time and ".unused"
//     (db_dir_set_aside says which), and the files open as they are;
//   - a journal damaged inside, after records that fit, has those replayed and is set aside;
//     one whose damage leaves the files with changes it cannot account for is refused:
//     DB_JOURNAL_MISFIT, nothing written.
// Call before opening the handles (recovery may have to complete a page count first).
// Results: DB_OK; DB_LOCKED when other copies keep it (exclusive: any other copy; shared: a
// recovery, checkpoint or rewrite beyond ~2 s; an unfinished set of renames while another
// copy has it open); DB_ERR_NOT_FOUND / DB_ERR_OPEN for a missing or unopenable file;
// DB_JOURNAL_UNUSABLE (DB_DIR_SET_ASIDE: set aside instead); DB_JOURNAL_MISFIT (likewise);
// DB_ERR_CORRUPT for a marker that is not ours; DB_ERR_IO / DB_ERR_FULL when recovery cannot
// write (nothing more written); DB_ERR_ARG.
int db_dir_open(const char* data_path, int index_count, const char* const* index_paths, int flags,
                DbDir** out);
// The journal this directory's opening set aside (its base name, e.g.
// "KESTRANS.JNL.2027-01-05T10-12-00.unused"), or "" when none; *records and *bytes (may be
// null) what it held, *reason (may be null) the detail code that says why.
const char* db_dir_set_aside(const DbDir* dir, long* records, long* bytes, int* reason);
// The detail code of a failure that left the operations standing but must be told (the
// checkpoint after an operation could not flush the files: the journal keeps the records),
// once; 0 when there is none to tell.
int db_dir_take_notice(DbDir* dir);
// For a command that holds the directory exclusive (repair, pack, a conversion) and has
// written new files beside the old, each under its name with ".new" appended: makes them
// durable, writes the marker, renames each over the old, flushes the folder and removes the
// marker, so that an interruption at any instant leaves the old set or the new one (the next
// opener finishes a set whose marker is written). names are base names of the directory's
// own files (the data file, an index named after it, a companion such as KESTRANS.CPG). A
// new data file gets the directory's identity and its locks before it takes the name. The
// directory then goes on with the new files and a fresh journal generation. DB_OK;
// DB_ERR_ARG (not exclusive, a name that is not the directory's); DB_ERR_OPEN (a new file
// missing or not a plain file); DB_ERR_IO / DB_ERR_FULL (before the marker: nothing changed
// and the new files are removed; after it: the next opener finishes the set).
int db_dir_replace(DbDir* dir, int count, const char* const* names);
// The creation lock (the lock table): every copy that is about to create the directory's
// files takes it first and looks again whether they exist, so that two copies finding none
// at the same moment never both make them. It is a byte of the journal, which is made
// (empty) when missing. *handle receives what to give back. DB_OK; DB_LOCKED after about
// 10 s; DB_JOURNAL_UNUSABLE; DB_ERR_IO.
int db_dir_create_lock(const char* data_path, int* handle);
// Makes the names created under the lock durable (a flush of their folder) and gives the
// lock back: DB_OK, or DB_ERR_IO (the lock is given back all the same).
int db_dir_create_unlock(const char* data_path, int handle);
// For a copy that finds the files missing or incomplete: waits (bounded, as the lock) for a
// creation under way in another copy to end, making no file (without a journal nobody is
// creating). DB_OK; DB_LOCKED; DB_JOURNAL_UNUSABLE; DB_ERR_IO.
int db_dir_create_wait(const char* data_path);
// The last copy to close checkpoints (files flushed, journal reset), so a journal holds
// records only while copies run or after a crash. Not after a failed flush in this process:
// then the records stay for the next opener's replay (DB_ERR_IO). Frees the directory
// whatever the result; DB_ERR_IO when the checkpoint failed (the journal keeps the records). Detach (close) the handles first or after: they only
// point at the directory while it is open.
int db_dir_close(DbDir* dir);
// The journal's path and the paths of the files (0 the data file, 1.. the indexes), for
// messages.
const char* db_dir_journal_path(const DbDir* dir);
const char* db_dir_file_path(const DbDir* dir, int number);
// Joins a handle to the directory: number 0 is the data file, 1..index_count the indexes in
// db_dir_open's order, DB_DIR_COMPANION the companion table (a data file too, once it is
// open). DB_ERR_ARG when the handle's file is not that file of the directory.
// From then on the handle's writes inside an operation are staged, its reads see them, its
// flushes leave durability to the journal; every read it makes happens inside a read
// section (the caller's, or one of its own around the call: DIR_LOCK_WRITE shared,
// recovering first from a dead writer); a write outside an operation is refused
// (DB_ERR_ARG with a detail code of its own: it would bypass the journal).
int dbf_attach(DbfFile* file, DbDir* dir, int number = 0);
int ndx_attach(NdxFile* index, DbDir* dir, int number);

// The companion table: a data file of its own beside the data file, named as the data file
// with ".SYN" (KESTRANS.SYN, where the command line keeps its sync state), whose changes go
// through the directory's operations with those of the data file and the indexes: the writes
// of a handle attached to it (dbf_attach with DB_DIR_COMPANION) inside an operation are
// staged, journalled and applied with theirs, all or nothing, and recovered with them. A
// directory has one once db_dir_create_companion made it. Every copy opens it at
// db_dir_open when it is there, and looks for it again before it recovers a writer's
// operation or checkpoints, so that a copy that opened the directory before it was made
// still completes and flushes the operations that wrote it. It carries the directory's
// identity in its header's bytes 16..23 (reserved in dBASE III), as the data file does.
//
// Inside an operation: makes the companion table when there is none (an empty table of the
// fields given, with the directory's identity, written under the name with ".new" and
// renamed into place once it is whole and durable, so it is there whole or not at all) and
// opens it. DB_OK also when it was there already (then nothing is made); DB_ERR_ARG outside
// an operation or for a bad field table; DB_ERR_OPEN when the name holds something other
// than a plain file; DB_ERR_IO / DB_ERR_FULL when it cannot be written.
int db_dir_create_companion(DbDir* dir, int field_count, const DbfField* fields,
                            int language_driver);
// The path of the companion table (whether or not it is there); "" for a null directory.
const char* db_dir_companion_path(const DbDir* dir);
// Whether the companion table is open in this directory (looked for at opening and at
// recovery; db_dir_companion_look looks again).
bool db_dir_has_companion(const DbDir* dir);
// Opens the companion table when it is there and not open yet. DB_OK (db_dir_has_companion
// then says whether it is); DB_ERR_OPEN for a name that holds no plain file; DB_ERR_IO.
int db_dir_companion_look(DbDir* dir);
// The directory's identity: what its data file carries, else what the journal names (which
// the next operation stamps into the data file); 0 before the journal has a header.
uint64_t db_dir_identity(const DbDir* dir);

// One attempt at the write lock (DIR_LOCK_WRITE exclusive): db_dir_begin_within(dir, 0).
int db_dir_begin(DbDir* dir);
// The write lock (DIR_LOCK_WRITE exclusive), waited for up to wait_us microseconds:
// DB_LOCKED when another copy kept either side (or the turnstile) all that time. Writers
// that wait queue at the directory's turnstile (the lock table): the one next in line takes
// the lock soon after it is given back, ahead of writers that come later, so no writer
// waits while others take the lock again and again. Every attempt is one call granted or
// refused at once (never a wait in the kernel); between attempts the processor is yielded,
// then pauses grow from a few microseconds (base_wait).
// The journal is made first when there is none. The journal is made first when there is
// none. Then the record of a writer that died is replayed, and an operation starts: until
// db_dir_commit or db_dir_abort, the attached handles' writes are staged. DB_ERR_IO /
// DB_JOURNAL_UNUSABLE / DB_JOURNAL_MISFIT when that recovery fails (the lock is given back,
// nothing written). DB_ERR_ARG inside an operation already, for a negative wait, or for a
// DB_DIR_READER directory.
int db_dir_begin_within(DbDir* dir, long wait_us);
// Makes the staged writes one journal record (with the hashes of every sector it changes,
// before and after) and writes it (flushed when durable: the commit point), then writes them
// to the files, marks the record applied and gives the lock back; checkpoints when the
// journal is past its size (a failure there is kept for db_dir_take_notice). Space the new
// bytes need is reserved first (fallocate, keeping the files' sizes). A failure before the
// commit point changes nothing and gives DB_ERR_IO or DB_ERR_FULL; a failed flush of the
// record fences it (it can never check after a power loss) and fails the same way, and from
// then on this process never resets the journal; a failure writing the files after the
// commit point gives DB_ERR_IO with the record left for recovery (every copy replays it
// before going on). An operation without writes commits nothing.
int db_dir_commit(DbDir* dir);
// Drops the staged writes (nothing was written) and gives the lock back.
void db_dir_abort(DbDir* dir);
// True inside an operation.
bool db_dir_in_operation(const DbDir* dir);
// The indexes the directory holds: index_count of db_dir_open, one fewer when the last was
// optional (DB_DIR_LAST_IF_THERE) and not there; 0 for a null directory.
int db_dir_index_count(const DbDir* dir);
// The length in bytes of the journal record the operation's staged writes would make if it
// were committed now (0 outside an operation): a caller that gathers many changes into one
// operation (an import's batch) ends it before the record grows past its own bound.
size_t db_dir_operation_bytes(const DbDir* dir);
// True when the directory lies on a network file system (NFS, SMB), or KESTRANO_NETWORK_FS=1
// says so: each read section and operation then takes the fresh-data locks too, and a writer
// of this house takes every per-file lock of the lock table as well (there a lock on a file
// is also where its client's cache is made current). False on a local file system, where the
// write lock alone keeps every writer of the directory apart.
bool db_dir_network(const DbDir* dir);

// A read section: DIR_LOCK_WRITE shared (bounded retry, DB_LOCKED when a writer keeps it),
// recovering first from a writer that died. Sections nest; inside an operation they take
// nothing. Every begin that returned DB_OK is paired with one end.
//
// A pass over many entries. While the caller holds a section (the outermost begin to its
// end), no copy can change any file of the directory, so what the attached handles read in
// it stays true until it ends: ndx_find, ndx_next and ndx_prev keep the path they reached
// (the copies of the pages from the root to the leaf) and the next step of the same
// section goes on from it: the neighbour in the leaf without reading a page, the next leaf
// through its parent, never the header or a descent from the root; dbf_read checks the
// record count once per section. Nothing kept serves a later section: its first step finds
// the position again from the root by (key, record number), as every step outside a
// section does, and so sees whatever other copies changed in between. Locks are where a
// network file system revalidates its cache, so this holds on a shared NFS or SMB
// directory too. Writers wait (bounded, about 200 ms) while a section is held: a pass holds
// each one for a batch of steps, a few hundred microseconds, never while it waits for
// anything else (fm_scan_next in the file manager is such a pass).
int db_dir_read_begin(DbDir* dir);
void db_dir_read_end(DbDir* dir);

// A copy of file number (0 the data file, 1.. the indexes) as it stood at one instant, read
// without holding the directory for the whole file: in pieces, each inside a read section of
// its own, and at the end, inside one more section, the ranges that operations committed
// meanwhile changed (the journal's records say which) read again, with any growth. So a
// checker sees a consistent picture while writers of every copy go on, each waiting only for
// one piece. When a checkpoint in between took those records away the copy starts again; after
// a few tries it is read inside one section. *copy (free() it) and *size receive it. DB_OK;
// DB_ERR_ARG; DB_LOCKED when a section stays refused; DB_ERR_IO; DB_ERR_FULL no memory.
int db_dir_copy_file(DbDir* dir, int number, unsigned char** copy, size_t* size);

// Journal records since the last checkpoint and the journal's length in bytes (tests).
int db_dir_journal_state(DbDir* dir, long* records, long* bytes);

// ---------------------------------------------------------------- the I/O layer
// Every write, flush and space reservation of the library (data files, indexes, journal),
// and every creation, rename and removal of their names with the flush of their folder,
// goes through these functions, so a test can stand between the library and the disk. Each
// behaves as its system call (pwrite, fdatasync, fallocate with FALLOC_FL_KEEP_SIZE; open
// with O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC and mode 0666; rename; unlink;
// fsync of a folder's descriptor): -1 with errno on failure. Reads never go through it: a
// test layer must write through, so what was written is what is read.
struct DbIoLayer {
  long (*write)(int fd, const void* buffer, size_t size, int64_t offset);
  int (*sync)(int fd);
  int (*reserve)(int fd, int64_t offset, int64_t length);
  int (*create)(const char* path);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*sync_folder)(int folder_fd);
};
// Installs layer (kept, not copied); null puts back the system calls.
void db_io_install(const DbIoLayer* layer);
// The system calls themselves, for a test layer that passes calls on.
const DbIoLayer* db_io_system();

// ---------------------------------------------------------------- tests
// The next call of the named operation fails with result (a test of error paths), with
// detail code 9000 + op (recorded in the handle too), before it does anything. DB_OP_OPEN,
// DB_OP_CLOSE and DB_OP_FLUSH apply to data and index files alike (whichever is called
// next). Process-wide; each arming serves one call.
enum DbOp { DB_OP_NONE, DB_OP_READ, DB_OP_WRITE, DB_OP_FLUSH, DB_OP_FIND, DB_OP_NEXT, DB_OP_PREV,
            DB_OP_CURRENT, DB_OP_ADD, DB_OP_REMOVE, DB_OP_MARK, DB_OP_LOCK_RECORD,
            DB_OP_OPEN, DB_OP_CLOSE };
void db_test_fail_next(DbOp op, int result);
// A test's way to stop the process at a named step of a multi-step change (the renames of
// db_dir_replace: "marker", "rename1", ...; a sync's "sync-planned", "sync-remote",
// "sync-batch"), as a kill would: SIGKILL when the environment's KESTRANO_CRASH_AT names it;
// SIGSTOP, for the test to change something meanwhile and continue it, the first time the
// process reaches the step KESTRANO_STOP_AT names; nothing happens otherwise.
void db_crash_point(const char* name);
