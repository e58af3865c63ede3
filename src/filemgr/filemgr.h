#pragma once
// The indexed data file manager: a generic layer over the storage library (dbase/dbase.h)
// that opens or creates a data file with its indexes from a field table and a key table,
// converts records and builds keys, adds, rewrites, marks deleted and reads records,
// searches and browses by index, locks for shared use, and turns storage failures into
// statuses and error boxes.
//
// Model
// - A file number is a position 0..MAX_DATA_FILES-1 of the file table, given by fm_open and
//   valid until fm_close succeeds. An operation given a number that holds no open file does
//   nothing and returns FM_BAD_ARGUMENT (or the failure value its contract names).
// - Each open file has indexes numbered 0.. in key-table order (key n from 1 lives in index
//   n-1) and one current index, 0 after opening, chosen with fm_select_index. Searches,
//   browsing, fm_updrec, fm_delrec, fm_lckrec, fm_build_key and fm_key_matches work on it.
// - The current record is the record under the current index's current entry; its number is
//   the current record number (fm_current_recno), one for the program, set by every search
//   and step, by fm_lckrec and by fm_addrec.
// - The key buffer (KEY_BUFFER_SIZE bytes, one for the program) holds the last key a search,
//   step, add, update or delete built or fetched; fm_addkey adds what it holds.
// - Exact mode, one flag per open file: set by a successful fm_find_exact, cleared by
//   fm_find_partial (and by a failed fm_find_exact); while set, fm_next and fm_prev stop at
//   the first entry whose key differs from the one shown.
// - Last status: the last storage result turned into error boxes, the number of the first box.
// - Locks are between copies of the program (see the lock functions below); this program has
//   one thread and nothing here may be called from two at once.
//
// Results: FM_OK (0) for success, an FmStatus below otherwise, unless a function says else.
// Boxes: "the dBC III boxes" are the two message boxes that fm_error shows for a storage
// result without a status of its own; each waits for Return.
// Records: "record" is the caller's application record of the record length given to
// fm_open, laid out as the field table says (text filled with zero bytes after the text,
// numbers as machine integers and reals).
//
// State: the file table, the key buffer, the record image of fm_getrec, the current record
// number and the last status live in filemgr_state.cc and are reached only through these
// functions; fm_reset() puts them back to their start (tests).

#include <cstdint>

struct DbDir;

constexpr int MAX_DATA_FILES = 8;  // entries of the file table
constexpr int MAX_INDEXES = 64;    // index slots of one file (the index names allow nine)
constexpr int MAX_KEY_PARTS = 3;   // parts of one key
// Attempts at the record count lock and at each index lock (the record lock is tried once).
constexpr int LOCK_TRIES = 200;
// How long an operation waits for the directory's write lock unless fm_set_write_wait says
// otherwise (about what LOCK_TRIES spaced attempts last).
constexpr long FM_WRITE_WAIT_MS = 200;
// The record number that asks the storage library's record write to append.
constexpr long APPEND_RECNO = -987;

// Sizes of the buffers that fm_build_key and fm_pack_record fill: a key buffer must hold
// KEY_BUFFER_SIZE bytes (fm_build_key writes KEY_BLANKS blanks and a zero byte, then the key
// over the front), a record image PACKED_RECORD_SIZE bytes.
constexpr int KEY_BUFFER_SIZE = 766;
constexpr int KEY_BLANKS = 764;
constexpr int PACKED_RECORD_SIZE = 2048;

// Statuses of the file manager, with the message show_status gives each.
enum FmStatus : int {
  FM_OK = 0,
  // "I/O ERROR": a storage failure already shown in the dBC III boxes, or a lock that was
  // not obtained.
  FM_IO_ERROR = -1,
  FM_NO_FILE = -2,          // "Can't Find File": no such file, or it cannot be opened
  FM_BAD_ARGUMENT = -3,     // "Screen Error -3": a bad argument, or no such open file or index
  FM_NO_RECORD = -5,        // "Record Does Not Exist": no such key or record
  FM_DUPLICATE_KEY = -6,    // "Record Exists - Duplicate Key Value" (fm_key_exists)
  FM_TOP_OF_FILE = -7,      // "Top of File": a step back past the first entry
  FM_END_OF_FILE = -8,      // "End of File": a step on past the last entry
  FM_LOCKED = -9,           // "Record Locked by Another User": another copy holds the region
  FM_NOT_LOCKED = -10,      // "Screen Error -10": a release of an index lock not held
  FM_NO_MORE_MATCHES = -11, // "No More Matching Records": exact mode reached another key
};

// Field types (FieldDef::type): 0 text; 1 16-bit integer; 2 32-bit integer; 3 4-byte real;
// 4 8-byte real; 5 text of exactly six characters in the data file. A field of another type
// takes no place in the data file and is neither packed nor unpacked.
// Key types (KeyDef::key_type): 0 character; 1 integer (16-bit when the part's length is 2,
// else 32-bit); 2 4-byte real; 3 8-byte real. Numeric keys are 8-byte doubles in the index.

// One field of the application record and of the data file; the caller passes an array.
struct FieldDef {
  char* name;        // the dBASE field name, at most 10 characters, terminated; upper-cased
                     // in place when the data file or an index is created
  int16_t type;      // a field type above
  int16_t length;    // bytes the field takes in the application record; for text (type 0)
                     // also its width in the data file
  int16_t width;     // numeric types: width in the data file (digits, sign and point) and the
                     // significant digits a real is written with
  int16_t decimals;  // numeric types: decimals in the data file
  int16_t offset;    // position of the field in the application record; key parts name
                     // fields by this value
};

// One part of one key. A key table is an array of 16-bit words, five per part in this
// order, ended by a word KEY_TABLE_END in the place of an offset. A key has at most
// MAX_KEY_PARTS parts, joined in order; its key type is that of its last part.
constexpr int16_t KEY_TABLE_END = -1;
struct KeyDef {
  int16_t offset;        // offset of the field this part takes (a FieldDef::offset)
  int16_t length;        // bytes of the field in the key: characters for text; 2 or 4 for
                         // integers, 4 or 8 for reals (their width in the record)
  int16_t flag;          // not read by the file manager
  int16_t key_type;      // a key type above
  int16_t continuation;  // nonzero: the next part belongs to the same key; 0: the key ends
};

// ---- Opening and closing

// Opens the data file base_name.DBF and its indexes (base name cut to 7 characters, then
// '1'.. for each key, then ".NDX") and returns the file number, or FM_IO_ERROR (-1) after
// the failure has been shown (the two dBC III boxes, or one of "Max Number of Open Files Exceeded",
// "Warning: if SHARE is not run, files will be lost", "Record Length Change in Existing
// Datafile %s", "Index File-Open Failure"); in mode 2 a data file that cannot be opened
// returns its status (FM_NO_FILE for a missing one) after the boxes.
// base_name: cut at its first '.' in place; at most 11 characters remain. mode: 1 open,
// creating the data file and its indexes when the data file is not there; 2 open an existing
// data file only; 3 create the files afresh (an existing data file is emptied), then open.
// key_table: the words of the keys (KeyDef above) up to KEY_TABLE_END, at most nine keys. fields:
// field_count entries, kept by pointer (not copied) while the file is open, names
// upper-cased in place when files are created; they and key_table must stay valid until
// fm_close. The data file's record length must equal the sum of the field table's widths;
// names and order are not compared. A missing index is never re-created for an existing
// data file. The computed index set with fm_set_computed_index is opened after them when the
// directory holds it, and created with them by modes 1 and 3 (see "A computed index"). Modes 1 and 2 leave anything at base_name.DBF that is not a missing file as it
// is.
// The entry holds the storage library's directory of the files from opening to closing:
// the one hold this process has on them (an interrupted repair or pack finished first, the
// journal recovered when this copy is the first; the last copy to close checkpoints). A
// journal that did not fit the files is set aside (fm_journal_set_aside names it) and the
// files open as they are; a journal that cannot be used is refused after the boxes with a
// message that says why and what to run. Creations happen under the directory's creation
// lock, so two copies starting in an empty directory make the files once.
// State: claims a free entry of the file table; current index 0, exact mode off. A failed
// open frees the entry again and leaves nothing open. Sets the storage library's lock mode
// to do-not-wait.
int fm_open(char* base_name, int record_length, int mode, const int16_t* key_table,
            int field_count, FieldDef* fields);

// ---- A computed index
//
// Beside the indexes of its key table a file may keep one index whose keys are computed
// from one text field by a function of the application's: the directory's number index,
// whose key is a telephone number's E.164 form under the directory's region. Its file is
// named as the next key's would be (KESTRAN5.NDX after four keys), and its header's key
// expression says how its keys are computed (which region), so an index and the way its
// keys were made cannot part. Once open it is one more index of the file in every respect:
// numbered after the key table's (fm_computed_index), current through fm_select_index, found
// and stepped through, the unique index of fm_addrec_unique, passed over by fm_scan_begin;
// every add, update and batch keeps it in step inside the same operation as the record and
// its other keys.
//
// It is optional: a data file whose directory has no such index opens without it (one made
// before it existed, or one another copy kept open when it would have been made). Whether
// the file is there is decided while the directory's open lock is held (db_dir_open with
// DB_DIR_LAST_IF_THERE): making it for an existing data file needs the directory alone
// (db_dir_replace), so no copy can make it while this one has the file open, and every copy
// that has the file open keeps the same indexes. fm_open creates it with the other indexes
// when it creates files (modes 1 and 3).
struct FmComputedIndex {
  int16_t offset;      // the text field's offset in the application record
  int16_t length;      // its length
  int16_t key_length;  // bytes of each key (a character key, at most DB_MAX_KEY)
  // Whether expression (an index header's, without trailing blanks) is one key reads: an
  // index with another is refused as an index of the wrong key would be.
  bool (*reads)(const char* expression);
  // The key of field (length bytes: the text, zero bytes after it, no terminator when it is
  // full) under expression (one that reads accepted), key_length bytes blank-padded into
  // key. Must give a key for every field: the key is part of every add and update.
  void (*key)(const char* expression, const char* field, int length, unsigned char* key);
};
// The computed index of the files opened from now on (def kept by pointer, valid until
// they are closed; null: none), and the key expression fm_open gives it when it creates it
// (copied, cut to FM_EXPRESSION_MAX bytes; the caller's choice, a region). Stays for every
// later open until set again; initially none.
constexpr int FM_EXPRESSION_MAX = 100;
void fm_set_computed_index(const FmComputedIndex* def, const char* new_expression);
// The number (from 1) of file's computed index, for fm_select_index and the others; 0 when
// the file has none open, or for a number that holds no open file.
int fm_computed_index(int file);

// ---- The text's encoding
// What the files hold their text in (text/text.h): decided when they are created and read
// from them at every open (the data file's language driver, else the code page file beside
// it: dbf_text_is_utf8). The file manager itself moves bytes and never looks at them; its
// callers convert and cut what they store by it.
//
// The encoding fm_open gives files it creates (modes 1 and 3): TEXT_CP437 (initially) or
// TEXT_UTF8, whose data file carries DB_LANGUAGE_UTF8 and gets its code page file. Another
// value is taken as TEXT_CP437. Stays for every later open until set again.
void fm_set_create_encoding(int encoding);
int fm_create_encoding();
// The encoding of an open file (TEXT_CP437 for a number that holds none). An open that finds
// a UTF-8 data file without its complete code page file writes it (dbf_write_code_page; a
// directory this copy cannot write keeps it missing, which changes nothing of the reading).
int fm_text_encoding(int file);

// Closes the indexes of file in order (a failure shows the boxes with "CLOSE1" and closing
// goes on), then the data file. Returns FM_OK with the entry free, FM_BAD_ARGUMENT for a
// number that holds no open file, or after a failed close of the data file the status of
// fm_error ("CLOSE2"), the entry then staying in use without a data file. Locks held by the
// file's handles go with them.
int fm_close(int file);

// The journal that opening file set aside because it did not fit the files (its name, e.g.
// "KESTRANS.JNL.2027-01-05T10-12-00.unused"), or "" when none; "" for a number that holds no
// open file.
const char* fm_journal_set_aside(int file);

// ---- Keys and record conversion (read only the file's tables; no storage access)

// Builds the key of file's current index from record into buffer (KEY_BUFFER_SIZE bytes):
// KEY_BLANKS blanks and a zero byte, then the key's parts from the front: a character part
// its characters up to the first zero byte, blank-padded to its length, case kept; a numeric
// part its 8-byte key. For a file or current index that is not open the buffer holds the
// blanks only.
void fm_build_key(int file, const void* record, unsigned char* buffer);

// 1 when found equals search_key for browsing under file's current index, else 0: a
// character key compares the first part's length only, stopping at a zero byte; a numeric
// key compares the first 8 bytes of each as reals. 0 when the file or index is not open.
int fm_key_matches(int file, const unsigned char* search_key, const unsigned char* found);

// Packs record into image (PACKED_RECORD_SIZE bytes) as the data file holds it without the
// deletion byte: blank-padded text, right-justified numbers (a number too wide for its field
// gives blanks), a zero byte after the last field. Writes nothing when file is not open.
void fm_pack_record(int file, const void* record, unsigned char* image);

// Unpacks a data record image into record: zero bytes over the record length first, then
// each field; text loses its trailing blanks (no terminator when the text fills the field),
// a numeric field of blanks reads as zero. Writes nothing when file is not open.
void fm_unpack_record(int file, const unsigned char* image, void* record);

// Appends ch after the end of text up to length characters and puts a zero byte at length;
// text must hold length + 1 bytes and be terminated. Returns text.
char* pad_to(char* text, int length, int ch);

// Walking back from text[length - 1], turns blanks into zero bytes up to the first
// non-blank.
void trim_blanks(char* text, int length);

// ---- Record maintenance
//
// Each add, update and delete is one operation of the directory's journal (docs/journal.md):
// under the directory's write lock (LOCK_TRIES attempts spaced as the other locks), its
// writes to the data file and every index are staged, committed as one journal record and
// then written to the files, so that every copy and every outside reader after recovery sees
// all of it or none of it, whenever the process dies or a write fails. A failed step shows
// the dBC III boxes with its label (for results without a status of their own) after
// dropping the staged writes (nothing changed) and giving back the locks the operation took,
// and returns fm_error's status. A failure after the commit point (the files cannot be
// written) leaves the journal record for recovery: every copy completes it before going on.

// The record count and index locks of the adds and updates below are taken where the files
// need them: on a network file system (db_dir_network), where a lock on a file is also where
// its cache is made current. On a local file system the directory's write lock, which every
// change of this program holds from its first read to its last write, already keeps every
// other writer out of the data file and of every index, and no reader waits for those
// locks (docs/journal.md, "The locks of the write path"), so they are not taken there.
//
// Appends record to the data file and adds its key to every index in order. Locks: the
// record count (LOCK_TRIES attempts) and then every index; the count is released right after
// the append, the indexes after the keys, then the record lock if one was held. The current
// record number becomes the new record's; the key buffer holds the last key added; the
// current index is unchanged. Returns FM_OK when the record and all its keys were added;
// FM_BAD_ARGUMENT when file is not open; FM_IO_ERROR when a lock was not obtained (the
// record count, an index, or the directory's write lock that another copy kept; nothing
// shown); otherwise fm_error's status for a failed
// append ("ADDREC1"), key ("ADDKEY1") or commit ("ADDREC2"). Nothing is changed by any
// failure. No duplicate check (fm_addrec_unique has one).
int fm_addrec(int file, const void* record);

// fm_addrec that first looks, inside the operation and under the directory's write lock,
// whether index key_number (from 1) holds the record's key for a record not marked deleted:
// then FM_DUPLICATE_KEY and nothing is written. So two copies adding the same key at once
// store it once. FM_BAD_ARGUMENT for a key number the file has no index for; "ADDREC3" when
// the look itself fails.
int fm_addrec_unique(int file, const void* record, int key_number);

// Many adds as one operation of the directory's journal (an import): between
// fm_batch_begin and fm_batch_commit, fm_addrec and fm_addrec_unique add to the batch
// instead of making an operation each; their results, keys, record numbers and duplicate
// checks are as for single adds, and a duplicate check sees the records added before it in
// the same batch. Nothing of a batch reaches the files before its commit, and then all of
// it does (one journal record, one flush when durable); other copies' writers wait for the
// write lock while a batch is open, so the caller keeps each batch short (a few tens of
// milliseconds: fm_batch_bytes tells how large its record has grown). A failure of an add
// inside a batch (any result but FM_OK and FM_DUPLICATE_KEY) ends the batch: nothing of it
// is written. fm_close inside a batch drops it. Besides adds, a batch takes the changes of
// given records below (fm_batch_read, fm_batch_update, fm_batch_delete: a sync's, which
// changes records and the directory's companion table in one operation); fm_updrec and
// fm_delrec give FM_BAD_ARGUMENT in a batch, fm_addkey 0.

// Begins a batch on file: the record count and index locks where the files need them (see
// above), then the directory's write lock (waited for as fm_set_write_wait says). FM_OK;
// FM_BAD_ARGUMENT (no such open file, a batch or an operation under way); FM_IO_ERROR when
// a count or index lock was not obtained; FM_LOCKED (no box) when another copy kept the
// write lock through the wait (where a single change gives FM_IO_ERROR, as for any lock not
// obtained: the caller of a batch, a command, tells a directory kept busy apart); or
// fm_error's status ("BATCH1").
int fm_batch_begin(int file);
// Commits the batch (one journal record; a batch of no adds commits nothing) and gives back
// its locks. FM_OK: every add of the batch is in the files; FM_BAD_ARGUMENT when no batch is
// open; otherwise fm_error's status ("BATCH2"): nothing of the batch was written, except
// after a failure writing the files past the journal's commit point, when the batch is
// completed by the next copy to read or write (every add of it, or none, then stands).
int fm_batch_commit(int file);
// Drops the batch (nothing of it is written) and gives back its locks; nothing without one.
void fm_batch_abort(int file);
// True while a batch is open on file.
bool fm_in_batch(int file);
// The length in bytes of the journal record the batch would make now (0 without a batch).
long fm_batch_bytes(int file);
// Inside a batch: record recno as stored now (the batch's own changes seen), unpacked into
// record (the application record length) with *deleted its mark, read only when no other
// copy holds its lock (Change or Delete has it on screen there; the lock is asked about,
// not taken). FM_OK; FM_LOCKED when another copy holds it; FM_NO_RECORD outside the file;
// FM_BAD_ARGUMENT without a batch, a record or deleted; else fm_error's status ("LCKREC2",
// "GETREC2"), the batch dropped. Under the write lock no copy's change can come between
// this read and the batch's commit.
int fm_batch_read(int file, long recno, void* record, bool* deleted);
// Inside a batch: rewrites record recno with record, its key replaced in every index where
// it changes (the old keys built from the record as stored, as fm_updrec builds them), or
// marks it deleted. No record lock is taken: the caller asks first (fm_batch_read). FM_OK;
// FM_BAD_ARGUMENT without a batch; else fm_error's status ("UPDREC4", "UPDREC2", "RMVKEY1",
// "ADDKEY1"; "DELREC2"), the batch dropped: nothing of it is written.
int fm_batch_update(int file, long recno, const void* record);
int fm_batch_delete(int file, long recno);
// The storage library's directory that file's open holds (its journal and locks), for a
// caller that joins a table of its own to the same operations (dbf_attach of the
// directory's companion table); null for a file that is not open.
DbDir* fm_directory(int file);

// How long file's operations (adds, updates, deletes, batches) wait for the directory's
// write lock while another copy holds it: milliseconds (FM_WRITE_WAIT_MS after fm_open;
// the command line's writers wait 10 s). A wait never happens in the kernel: it is attempts
// granted or refused at once, queued at the directory's turnstile (dbase.h). Returns
// FM_OK, or FM_BAD_ARGUMENT for a file that is not open or a negative wait.
int fm_set_write_wait(int file, long milliseconds);

// Rewrites the current record (the one a search landed on) with record and replaces its key
// in every index: the old keys are built from the record as stored. Locks: the record, then
// every index; released indexes first. The current index is unchanged; the key buffer holds
// the last new key. A key that does not change is left alone. Returns FM_OK when done;
// FM_BAD_ARGUMENT when the file or its current index is not open; FM_IO_ERROR when a lock
// was not obtained (the record, an index, or the directory's write lock that another copy
// kept; nothing shown); otherwise fm_error's status for the failing step ("UPDREC1"
// fetching the entry, "UPDREC4" reading the stored record, "UPDREC2" the write lock or rewriting,
// "RMVKEY1" removing an old key, "ADDKEY1" adding a new one, "UPDREC3" committing). Nothing
// is changed by any failure.
int fm_updrec(int file, const void* record);

// Marks the current record deleted; its keys stay in every index and every read through an
// index passes over it. Locks: the record, then the directory's write lock, released at the
// end. The key buffer holds the entry's key. Returns FM_OK; FM_BAD_ARGUMENT when the file
// or its current index is not open; FM_IO_ERROR (nothing shown) when a lock was not
// obtained (the record, or the directory's write lock that another copy kept); another
// status of fm_lckrec when taking the record lock failed otherwise; otherwise fm_error's
// status ("DELREC1" fetching the entry, "DELREC2" the write lock or marking, "DELREC3"
// committing). Nothing is changed by any failure.
int fm_delrec(int file);

// Writes the data file out and reads the record at the current record number into the
// file manager's record image; *deleted becomes 1 when that record is marked deleted, else 0.
// Takes no lock of its own; a failure gives back the record lock. Returns FM_OK;
// FM_BAD_ARGUMENT when file is not open (nothing written); otherwise fm_error's status
// ("GETREC1" flushing, "GETREC2" reading), *deleted untouched.
int fm_getrec(int file, uint8_t* deleted);

// Adds the key buffer with the current record number to index (0-based) of file: on its own
// as one operation of the directory's journal (committed at once), inside fm_addrec's or
// fm_updrec's as part of it. The caller holds the index locks. Returns 1 when added, else
// 0: a file or index that is not open, or after the boxes with "ADDKEY1" (the write lock or
// adding) or "ADDKEY2" (committing).
int fm_addkey(int file, int index);

// ---- Index selection, search and browsing
//
// Every search or step that lands on an entry locks the record under it, reads it and, when
// it is marked deleted, steps on in its direction; it leaves the record it fills in locked
// (one record lock per file: release it with fm_ulckrec before landing elsewhere, which the
// steps do themselves). On success the record is overwritten with the record found and the
// current record number is its number; on failure the record is left as it was, though the
// index may have moved. The key buffer holds the key built from the record given. A record
// that another copy holds locked cannot be landed on: the operation returns FM_IO_ERROR.

// Makes the index of key_number (from 1) file's current index. No range check: a number that
// names no open index makes the operations on the current index return FM_BAD_ARGUMENT.
// Returns FM_OK, also when file is not open (nothing changed).
int fm_select_index(int file, int key_number);

// Searches the current index from the record's key onwards and lands on the first live
// record whose key is not below it. Exact mode off. Returns FM_OK; FM_NO_RECORD when every
// key is below or the index is empty; FM_END_OF_FILE when only deleted records follow;
// FM_BAD_ARGUMENT; or a status ("PART 1").
int fm_find_partial(int file, void* record);

// Searches the current index for the record's key and lands on the first live record with
// exactly that key (equal keys lie in the order the records were added). Exact mode on once
// the entry is locked. Returns FM_OK; FM_NO_RECORD when no entry has the key, or when every
// one with it is deleted and the index ends there; FM_NO_MORE_MATCHES when they are all
// deleted and another key follows; FM_BAD_ARGUMENT; or a status ("EXACT1").
int fm_find_exact(int file, void* record);

// Releases the record shown (its key is built from record), steps to the next entry of the
// current index and lands on it, passing over deleted records. The step starts where the
// index stands, normally where a search of the same file left it. Returns FM_OK;
// FM_END_OF_FILE past the last entry; FM_NO_MORE_MATCHES in exact mode at another key;
// FM_BAD_ARGUMENT; or a status ("NEXT 1"). After a failure the index has moved and the
// record shown before is released.
int fm_next(int file, void* record);

// As fm_next, backwards: FM_TOP_OF_FILE before the first entry; label "PREV 1".
int fm_prev(int file, void* record);

// Inquire's finds and steps: fm_find_exact, fm_find_partial, fm_next and fm_prev, with the
// same results, labels, positions and exact mode, except that the record landed on is looked
// at, not held. Its lock is asked about (one system call where a lock taken and then given
// back by fm_ulckrec is two): a record another copy holds is refused as the lock would be
// (FM_IO_ERROR, nothing shown), and no record lock is left behind. The whole look is one read
// section of the directory (fm_read_begin: FM_LOCKED when it was not had), so no copy's
// operation comes between the entry found, the question and the read; the error boxes of a
// failure are shown after it.
int fm_look_exact(int file, void* record);
int fm_look_partial(int file, void* record);
int fm_look_next(int file, void* record);
int fm_look_prev(int file, void* record);

// FM_DUPLICATE_KEY when a live record has the record's key under the index of key_number
// (from 1), also when another copy holds that record locked; else FM_OK (also for a file
// that is not open). The record is not changed and no record stays locked. Leaves that index
// current and its position, exact mode and current record number as fm_find_exact left them.
int fm_key_exists(int file, const void* record, int key_number);

// ---- Reading an index for a list of records (filemgr_list.cc)
//
// An entry of the current index: its key as the index holds it (the index's key length of
// bytes, zero bytes after them) and the record number under it. Entries are ordered by key,
// then by record number; an entry stays meaningful after another copy removed it (the
// operations below go on from its place). Nothing is kept between calls: each finds its place
// again from the entry given, so what other copies added, changed or deleted is seen.
constexpr int FM_ENTRY_KEY_SIZE = 100;
struct FmEntry {
  unsigned char key[FM_ENTRY_KEY_SIZE];
  long recno;
};

// The entry the current index stands on (as the last landing, step or peek left it):
// FM_OK; FM_END_OF_FILE after the last entry, FM_TOP_OF_FILE before the first;
// FM_BAD_ARGUMENT for a file or index that is not open.
int fm_entry_current(int file, FmEntry* entry);

// Puts the current index at the entry's place, whether or not it still holds the entry, so
// that fm_next and fm_prev go on from there (to the first entry above it, the last below
// it). No lock is taken or released; exact mode stays. FM_OK, FM_BAD_ARGUMENT, or fm_error's
// status ("ENTRY2").
int fm_entry_place(int file, const FmEntry* entry);

// The place just before the entry: a step or a batch forward from it meets the entry itself
// first when the index still holds it. Pure.
FmEntry fm_place_before(const FmEntry& entry);

// The peeks read a record without its lock (a record that another copy holds is read all
// the same: a record is written whole), pass over records marked deleted, leave the locks,
// exact mode, the key buffer and the current record number as they were, and leave the
// current index on the entry found. On failure *entry and the record are unchanged.
//
// The first live entry after `from` (direction 1) or before it (-1); with from null the
// first (1) or the last (-1) live entry. FM_OK with *entry and record (the application
// record, filled as fm_unpack_record fills it); FM_END_OF_FILE when none is after,
// FM_TOP_OF_FILE when none is before; FM_BAD_ARGUMENT; FM_LOCKED when the peek's read
// section (fm_read_begin) was not had; or fm_error's status ("PEEK 1" reading the index,
// "PEEK 2" the data file, "PEEK 3", "READ 1").
int fm_peek_step(int file, const FmEntry* from, int direction, FmEntry* entry, void* record);
// The first live entry not before `from`: from itself when it is still there and live.
// Results as fm_peek_step forward.
int fm_peek_from(int file, const FmEntry* from, FmEntry* entry, void* record);
// The first live entry whose key is not below the key built from key_record's key fields,
// as fm_find_partial compares (keys as stored, case kept). FM_NO_RECORD when there is none;
// otherwise as fm_peek_step.
int fm_peek_find(int file, const void* key_record, FmEntry* entry, void* record);

// Many peeks at once, for a list that reads far (one that shows only the records it
// matches): up to max entries (at most FM_PEEK_BATCH_MAX) after `from` (direction 1) or before
// it (-1), with from null from the first (1) or the last (-1) entry, looked at under one read
// section that also ends after a few hundred microseconds, as a pass's batch does. The live
// ones go into entries and records (room for max of each; records of the application
// record length, filled as fm_unpack_record fills them), *got of them in the direction's
// order; records marked deleted are passed over. *last receives the last entry looked at,
// live or not: the next batch goes on from it. Returns FM_OK (more may follow *last),
// FM_END_OF_FILE or FM_TOP_OF_FILE when the index ended after the *got entries (*last then
// unchanged when none was looked at); FM_BAD_ARGUMENT (also for a null output, max below 1
// or a direction other than 1 and -1); FM_LOCKED when the section was not had; or fm_error's
// status ("PEEK 1", "PEEK 2", "PEEK 3", "READ 1"), the *got entries before the failure
// given. Locks, exact mode, the key buffer and the current record number stay as they were;
// the current index is left on the last entry looked at.
constexpr int FM_PEEK_BATCH_MAX = 256;
int fm_peek_batch(int file, const FmEntry* from, int direction, int max, FmEntry* entries,
                  void* records, int* got, FmEntry* last);

// Lands on exactly this entry as the finds land (not on the first entry of its key, where a
// find would land): releases the record this file holds, locks the record under the entry,
// reads it and fills record; the record stays locked, it becomes the current record, the key
// buffer holds its key and exact mode is off, so fm_next and fm_prev browse on from it over
// the whole index. FM_NO_RECORD when the index no longer holds the entry (the index then
// stands at its place) or its record is marked deleted (released again); FM_IO_ERROR when
// another copy holds the record (the index stands on the entry); FM_BAD_ARGUMENT; or the
// status of the failing step ("ENTRY2", "ENTRY3", "LCKREC1", "LCKREC2", "GETREC1",
// "GETREC2"). On failure record is unchanged.
int fm_find_entry(int file, const FmEntry* entry, void* record);

// A read section over several quick reads of file (the peeks of a screen of the list): the
// directory's write lock is held on its shared side from begin to end, so the reads between
// see one state of the files (another copy's operation wholly or not at all) and each step
// goes on from the path of the one before. Each peek is one such section of its own; an
// outer one makes a screen of them one. Writers of other copies wait for it (a bounded
// time): never hold it across anything that waits (a key, a slow output). Sections nest;
// every FM_OK is paired with one fm_read_end. The error boxes of a failure inside a section
// are shown when the outermost one ends, after its lock is given back (a box waits for
// Return). Returns FM_OK; FM_LOCKED (no box) when another copy kept the write lock through
// the bounded wait; FM_BAD_ARGUMENT for a file that is not open; or fm_error's status
// ("READ 1").
int fm_read_begin(int file);
void fm_read_end(int file);

// ---- Ordered passes over many records
//
// A pass reads the live records of one index in its order for a caller that reads many
// (export, list, check, the list window), much faster than fm_next: it reads a batch of
// entries and their records under one read section of the directory (one shared lock for
// the batch, the index's path kept from one entry to the next, the record count checked
// once), then hands them out one by one. A batch ends after a bounded number of entries or
// a few hundred microseconds, whichever comes first, so another copy's bounded attempts at
// the write lock still succeed, and no lock is held between calls: the caller may take as
// long as it likes over each record. The next batch finds its place again by key and
// record number under a new section, so a change another copy made between batches is
// seen (an entry added beyond the place is handed out, one removed is not), and no pass
// ever sees half of an operation. Records are handed out in index order, each at most once
// (one that a change moved beyond the place after it was handed out is passed over; one
// moved from beyond the place to before it is not met again).
// No record lock is taken: a record another copy is changing is read as it is stored.
// Nothing of the file's state changes: the pass has an index handle of its own, so the
// current index, its position, the current record number, the key buffer, exact mode and
// the record lock stay as they were.

struct FmScan;

// Begins a pass over the index of key_number (from 1) of file: from the first entry, or,
// when from is not null, from the first whose key is not below the key built from the
// application record from (as fm_find_partial builds it). *out receives the pass, which
// fm_scan_end frees; end every pass before fm_close of its file. Returns FM_OK;
// FM_BAD_ARGUMENT (a null out, a file that is not open, a key number it has no index for);
// or fm_error's status ("SCAN 0": the pass's handle of the index cannot be opened, or no
// memory), *out then null.
int fm_scan_begin(int file, int key_number, const void* from, FmScan** out);

// The next live record of the pass: record (the application record length) is overwritten
// with it and *recno (may be null) receives its number. Records marked deleted are passed
// over. Returns FM_OK; FM_END_OF_FILE past the last entry (and at every later call);
// FM_BAD_ARGUMENT for a null pass or record; FM_LOCKED (no box) when another copy kept the
// write lock through the bounded wait for the read section (the next call tries again from
// the same place); or fm_error's status: "SCAN 1" the read section failed otherwise, "SCAN 2"
// a step failed or the index handed back an entry not beyond the last one (a corrupt index,
// reported as DB_ERR_CORRUPT), "SCAN 3" a record could not be read (or no memory to note
// it). After such a failure the pass ends (FM_END_OF_FILE from then on); the records
// handed out before it stand.
int fm_scan_next(FmScan* scan, void* record, long* recno);

// Read sections the pass has taken so far, one per batch (tests and benchmarks).
long fm_scan_batches(const FmScan* scan);

// Ends the pass and frees it; nothing for a null pass.
void fm_scan_end(FmScan* scan);

// ---- Locks between copies of the program
//
// Order of taking: record, record count, indexes; releasing goes the other way. No lock is
// waited for: a region another copy holds is refused at once (LOCK_TRIES spaced attempts for
// the record count and each index). A file holds at most one record lock; asking again while
// it is held counts as success.

// Locks the record under the current index's current entry; that record becomes the current
// record number as soon as the entry is read, lock or not. Returns FM_OK; FM_LOCKED (no box)
// when another copy holds it; FM_BAD_ARGUMENT; or fm_error's status ("LCKREC1" reading the
// entry, "LCKREC2" locking).
int fm_lckrec(int file);

// Releases file's record lock. Returns FM_OK also when none was held; FM_BAD_ARGUMENT; or
// fm_error's status ("ULCKREC").
int fm_ulckrec(int file);

// Locks the data file's record count for an append. Returns 1 when locked; 0 when file is not
// open, or when the count stays unlocked: held by another copy through every attempt (no
// box), or a failure that retrying does not cure (boxes with "LCKSIZ"); the record lock is
// then released.
int fm_lcksiz(int file);

// Releases the record count lock; returns the storage library's result (a DbResult of
// dbase/dbase.h: DB_OK, DB_ERR_ARG for a file that is not open, ...).
int fm_ulcksiz(int file);

// Locks every index of file in order. Returns 1 when all are locked; 0 when file is not
// open, or when one stays unlocked (held by another copy through every attempt, no box; or
// another failure, boxes with "LCKNDX"), the locks this call took then given back (those
// held before it stay).
int fm_lckndx(int file);

// Releases every index lock of file, going on past a failure (boxes with "ULCKNDX"); an
// index not locked counts as released. Returns 0.
int fm_ulckndx(int file);

// ---- Errors and statuses

// Turns a storage result (DbResult) of the step named by label into a status: FM_OK,
// FM_NO_FILE, FM_BAD_ARGUMENT, FM_NO_RECORD, FM_LOCKED or FM_NOT_LOCKED silently; any other
// result is shown in the two dBC III boxes ("dBC III ERROR %d, FILE %s, RTN %s" with the
// result, file's base name and label; "dBC III Error Code %d, %s, %s" with the storage
// library's detail code) and gives FM_IO_ERROR. Sets the last failure (fm_last_failure).
int fm_error(int file, int result, const char* label);

// The storage failure behind the last status fm_error gave or the last boxes shown: its
// DbResult, detail code and errno (db_last_errno when it was reported); all 0 before any.
// For callers without a screen that say why in words (a full disk). Reads state only.
struct FmFailure {
  int result = 0;
  int detail = 0;
  int err = 0;
};
FmFailure fm_last_failure();

// Shows the message of status (see FmStatus; "Screen Error %d" for one without a message)
// in a message box that waits for Return and returns 1; for FM_OK shows nothing and returns 0.
int show_status(int status);

// The current record number (tests and diagnostics); 0 before any record was current.
long fm_current_recno();

// Closes quietly every file still open and puts the file manager's state back to its start.
// For tests, between cases.
void fm_reset();
