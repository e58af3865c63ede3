#pragma once
// Internals of the file manager shared by the .cc files of this folder: the entries of the
// file table and the helpers that work on them. Nothing here is part of the contract.
//
// State: the file table, the key buffer, the record image of fm_getrec, the current record
// number and the last status belong to filemgr_state.cc; the other files reach them only
// through the accessors below. Helpers take what they work on as arguments (an entry, an
// index, a key, a record number, an image); only the public operations of filemgr.h read or
// set the program-wide current record number and key buffer, at the points their contracts
// name.

#include <cstdint>

#include "dbase/dbase.h"
#include "filemgr/filemgr.h"

// One index of an open file.
struct IndexSlot {
  NdxFile* handle = nullptr;  // the open index; null when the entry holds none
  int16_t key_type = 0;       // a key type (KeyDef::key_type) for every part
  int16_t part_offset[MAX_KEY_PARTS] = {};  // record offsets of the key's parts
  int16_t part_length[MAX_KEY_PARTS] = {};  // their lengths; 0 after the last part
  // The computed index (filemgr.h): its keys come from this function of the field at
  // part_offset[0] (its length in field_length) under the index's expression; part_length[0]
  // is the key's length. Null for an index of the key table.
  const FmComputedIndex* computed = nullptr;
  int16_t field_length = 0;
};

// One entry of the file table.
struct FileSlot {
  DbfFile* data = nullptr;        // the open data file
  uint8_t in_use = 0;             // 1 from fm_open until fm_close succeeds
  int16_t current_index = 0;      // 0-based; not range-checked (fm_select_index)
  int16_t record_length = 0;      // of the application record, as fm_open was given it
  int16_t table_record_length = 0;  // of the data record from the field table, without the
                                    // deletion byte
  char base_name[16] = {};        // terminated, without extension
  int16_t field_count = 0;
  FieldDef* fields = nullptr;     // the caller's table, kept, not copied
  IndexSlot indexes[MAX_INDEXES];  // in key order; the first without a handle ends the list
  // Set by a successful exact search, cleared by every search: browsing then stops at the
  // first other key. Kept with the file it belongs to, so opening and closing clear it.
  int16_t exact_mode = 0;
  // The directory's journal and locks (filemgr_journal.cc): every change of the files is one
  // operation of it. Null until the open joins the handles to it.
  DbDir* dir = nullptr;
  int encoding = 0;  // TEXT_CP437 or TEXT_UTF8, read at the open
  // The computed index this file may have (fm_set_computed_index at its open), and the
  // number of its key table's indexes: the computed one, when open, is the slot after them.
  const FmComputedIndex* computed = nullptr;
  int key_count = 0;
  // Read sections of the directory open on this file (fm_read_begin). While one is open the
  // error boxes of a failure wait (the first failure's, in pending_*): a box waits for
  // Return, and the section's lock must not keep other copies' writers out meanwhile.
  int read_depth = 0;
  // A batch of adds is open (fm_batch_begin), its count and index locks taken when
  // batch_locks.
  bool batch = false;
  bool batch_locks = false;
  // How long an operation waits for the directory's write lock (fm_set_write_wait).
  long write_wait_us = FM_WRITE_WAIT_MS * 1000;
  bool pending = false;
  int pending_result = 0;
  int pending_detail = 0;
  char pending_label[16] = {};
};

// ---- Batches under one read section (filemgr_scan.cc, filemgr_list.cc)

// A batch of a pass or of the list's peeks holds the directory's read lock at most this long,
// so that other copies' bounded attempts at the write lock still succeed; the index hands out
// FM_BATCH_CHUNK entries at once between looks at the clock.
constexpr long FM_BATCH_MICROSECONDS = 300;
constexpr int FM_BATCH_CHUNK = 32;
// The monotonic clock, in microseconds.
long long fm_microseconds_now();

// ---- State (filemgr_state.cc)

// The entry of an open file, or null for a number outside the table or a free entry.
FileSlot* fm_slot(int file);
// The entry at position file whether in use or not (opening fills one before it is in use,
// the error boxes name a failing one), or null outside the table.
FileSlot* fm_table_entry(int file);
// The current index of an open file, or null when it names no open index.
IndexSlot* fm_current_index(FileSlot* slot);
// Number of indexes of the entry (the first without a handle ends the list).
int fm_index_count(const FileSlot* slot);
// The computed index's setting for the next open (fm_set_computed_index): its definition
// (null: none) and the expression it is created with.
const FmComputedIndex* fm_computed_setting();
const char* fm_computed_new_expression();

// The program's key buffer (KEY_BUFFER_SIZE bytes) that fm_addkey reads: the public
// operations build or fetch their key into it so that it holds the last one.
unsigned char* fm_key_buffer();
// The record image (PACKED_RECORD_SIZE bytes) that fm_getrec reads into.
unsigned char* fm_record_image();
void fm_set_current_recno(long recno);
// Records the failure that fm_last_failure gives.
void fm_set_last_failure(int result, int detail, int err);

// ---- Keys (filemgr_convert.cc)

// fm_build_key for a given index rather than the file's current one: blanks and a zero byte
// only when index is null.
void fm_build_key_for(const IndexSlot* index, const void* record, unsigned char* buffer);
// fm_key_matches for a given index; 0 when index is null.
int fm_keys_match(const IndexSlot* index, const unsigned char* search_key,
                  const unsigned char* found);
// The order of two whole keys of index (its key length, as the index sorts them): below 0,
// 0 or above 0. 0 when index is null.
int fm_key_order(const IndexSlot* index, const unsigned char* a, const unsigned char* b);

// ---- Records (filemgr_records.cc)

// Writes the data file out and reads record recno into image with its deletion mark. The
// caller holds the record lock, which a failure gives back ("GETREC1", "GETREC2"). FM_OK or
// fm_error's status; *deleted is set only on success.
int fm_read_record(int file, long recno, unsigned char* image, uint8_t* deleted);

// Locks and reads the record under index's current entry in one pass of the storage library
// (one record-count check for both): what fm_lock_entry and then fm_read_record do, with the
// same labels and results. *recno becomes the entry's record number as soon as the entry is
// read. *locked tells whether the locking part succeeded; when it did not, the result is
// fm_lock_entry's ("LCKREC1", "LCKREC2"; FM_LOCKED, nothing shown, when another copy holds
// the record) or the failure to write out the data file before it ("GETREC1": nothing was
// locked); when it did, the result is FM_OK with image and *deleted filled and the record
// locked (or kept under the lock this file held already), or the read's failure ("GETREC2")
// with no record lock left held that this call took. Each failure is shown with the detail
// code of the step that failed, not of a release after it.
// With hold false the record's lock is only asked about (dbf_look_read): a record another
// copy holds is refused as the lock would be, and no lock is left (*locked still tells that
// the locking part succeeded).
int fm_lock_read_entry(int file, const IndexSlot* index, long* recno, unsigned char* image,
                       uint8_t* deleted, bool* locked, bool hold);

// ---- Opening (filemgr_open.cc)

// Opens the entry's computed index (the slot after its key table's indexes), checking that
// its keys are the function's. FM_OK (also for an entry without one), or FM_IO_ERROR after
// the boxes with label and "Index File-Open Failure".
int fm_open_computed(int file, const char* label);

// ---- Operations of the directory (filemgr_journal.cc)
//
// Every change of the files is one operation of the storage library's directory: all of it
// reaches the files or none does.

// Opens the directory of the entry's data file and index_count indexes (named from the base
// name), and its computed index when the entry may have one and its file is there (decided
// under the open lock), recovering first what a writer that died left. FM_OK, or FM_IO_ERROR after showing
// why (the share warning, boxes with label, or the recovery message naming the files).
int fm_dir_open(int file, const char* data_path, int index_count, const char* label);
// For a journal that cannot be used, or that is damaged beyond what the files can be brought
// back to (DB_JOURNAL_UNUSABLE, DB_JOURNAL_MISFIT with its detail code): two boxes that say
// why and what to run. Nothing was written.
void fm_show_journal_refusal(const FileSlot* slot, int result, int detail);
// Joins the entry's open handles to its directory (opened now when it is not yet), opening
// first the computed index when the directory holds it. FM_OK, or FM_IO_ERROR after the
// boxes or message.
int fm_dir_attach(int file, const char* data_path, const char* label);
// Closes the entry's directory (the last copy checkpoints): FM_OK or fm_error's status
// ("CLOSE3").
int fm_dir_close(int file);
// The directory's write lock, waited for as fm_set_write_wait says, then an operation
// begins: FM_OK; FM_IO_ERROR, shown by nothing, when another copy kept the lock (a lock not
// obtained; *kept, when given, then true); or fm_error's status with label.
int fm_begin(int file, const char* label, bool* kept = nullptr);
// Commits the operation: FM_OK, or fm_error's status with label.
int fm_commit(int file, const char* label);
// Drops the operation: nothing of it was written.
void fm_abort(int file);
// Whether index number index (0-based) holds key for a record not marked deleted: 1 yes,
// 0 no, or fm_error's status with label. Inside an operation, so no other copy can add the
// key meanwhile.
int fm_live_key(int file, int index, const unsigned char* key, const char* label);

// ---- Locks (filemgr_lock.cc)

// Whether the entry's changes take the record count and index locks (filemgr.h, "Record
// maintenance"): on a network file system, or for an entry without a directory.
bool fm_file_locks(const FileSlot* slot);

// Locks the record under index's current entry. *recno becomes that record's number as soon
// as the entry is read, whether the lock is then had or not, and is left alone when the
// entry cannot be read. FM_OK, also when this file holds the lock already; FM_LOCKED when
// another copy holds it; otherwise fm_error's status ("LCKREC1", "LCKREC2").
int fm_lock_entry(int file, const IndexSlot* index, long* recno);

// ---- Errors (filemgr_error.cc)

// The two dBC III boxes with the storage result, the base name and the label; records the
// result as the last status. fm_error calls it for results that have no status of their own;
// the opening path calls it for every failure so that an open never fails unseen.
void fm_show_error_boxes(int file, int result, const char* label);
void fm_show_error_boxes(int file, int result, const char* label, int detail);
// fm_error with the storage library's detail code taken at the failure: the releases that
// come before the report record detail codes of their own.
// Inside a read section of the file (fm_read_begin) the boxes of the first failure wait
// for the section's end, when fm_read_end shows them.
int fm_error_detail(int file, int result, const char* label, int detail);
// Shows the boxes that waited for the read sections of file to end, if any (none open).
void fm_show_pending_boxes(int file);
// The status that fm_error gives for a storage result, without showing anything.
int fm_status_of(int result);
