#pragma once
// The indexed data file manager: a generic layer over the storage library (dbase/dbase.h)
// that opens or creates a data file with its indexes from a field table and a key table,
// converts records and builds keys, adds, rewrites, marks deleted and reads records,
// searches and browses by index, locks for shared use, and turns storage failures into
// statuses and error boxes.
//
// Results: 0 for success, a negative status otherwise (see show_status for the messages).
// File numbers are positions 0..MAX_DATA_FILES-1 of the file table.
// State: the file table, key and record buffers, exact_mode, current_recno, last_status are
// file-local to this folder; fm_reset() clears them (tests).

#include <cstdint>

constexpr int MAX_DATA_FILES = 8;
constexpr int MAX_INDEXES = 64;
constexpr int MAX_KEY_PARTS = 3;
constexpr int LOCK_TRIES = 200;
constexpr long APPEND_RECNO = -987;

// One field of the application record and of the data file.
struct FieldDef {
  char* name;        // at most 10 characters; upper-cased in place when files are created
  int16_t type;      // 0 text, 1 int16, 2 int32, 3 float, 4 double, 5 text of six characters
  int16_t length;    // bytes in the application record
  int16_t width;     // width of a numeric field in the data file
  int16_t decimals;
  int16_t offset;    // position in the application record
};

// A key table is an array of 16-bit words, five per key part (offset, length, flag,
// key type, continuation), ended by a word -1 in the place of an offset.
struct KeyDef {
  int16_t offset;
  int16_t length;
  int16_t flag;
  int16_t key_type;  // 0 character, 1 integer, 2 float, 3 double
  int16_t continuation;
};

int fm_open(char* base_name, int record_length, int mode, const int16_t* key_table,
            int field_count, FieldDef* fields);
int fm_close(int file);

void fm_build_key(int file, const void* record, unsigned char* buffer);
int fm_key_matches(int file, const unsigned char* search_key, const unsigned char* found);
void fm_pack_record(int file, const void* record, unsigned char* image);
void fm_unpack_record(int file, const unsigned char* image, void* record);
char* pad_to(char* text, int length, int ch);
void trim_blanks(char* text, int length);

int fm_addrec(int file, const void* record);
int fm_updrec(int file, const void* record);
int fm_delrec(int file);
int fm_getrec(int file, uint8_t* deleted);
int fm_addkey(int file, int index);

int fm_select_index(int file, int key_number);
int fm_find_partial(int file, void* record);
int fm_find_exact(int file, void* record);
int fm_next(int file, void* record);
int fm_prev(int file, void* record);
int fm_key_exists(int file, const void* record, int key_number);

// ---- reading for a list of records (filemgr_list.cc)
// An entry of the current index: its key as the index holds it (the index's key length of
// bytes, zero bytes after them) and the record number under it. Entries are ordered by key,
// then by record number; an entry stays meaningful after another copy removed it (the
// steps below go on from its place).
constexpr int FM_ENTRY_KEY_SIZE = 100;
struct FmEntry {
  unsigned char key[FM_ENTRY_KEY_SIZE];
  long recno;
};

// The entry the current index stands on: 0; -8 after the last, -7 before the first.
int fm_entry_current(int file, FmEntry* entry);
// Puts the current index at the entry's place, whether or not it still holds the entry,
// so that fm_next and fm_prev go on from there. No lock is taken or released. 0 or a status.
int fm_entry_place(int file, const FmEntry* entry);
// The peeks read a record without its lock (a record held by another copy is read all the
// same), pass over records marked deleted, leave the lock state, exact_mode and the caller's
// key untouched and leave the current index on the entry found. Each finds its place again
// from the entry given, so other copies' adds and deletes are seen.
// The first live entry after `from` (direction 1) or before it (-1); from null: the first
// (1) or the last (-1) live entry. 0 with *entry and the record filled; -8 none after,
// -7 none before; else a status.
int fm_peek_step(int file, const FmEntry* from, int direction, FmEntry* entry, void* record);
// The first live entry not before `from` (from itself when it is still there and live):
// 0, -8 none, or a status.
int fm_peek_from(int file, const FmEntry* from, FmEntry* entry, void* record);
// The first live entry whose key is not below the key built from key_record, as
// fm_find_partial finds it: 0, -5 when there is none, or a status.
int fm_peek_find(int file, const void* key_record, FmEntry* entry, void* record);
// Lands on exactly this entry as the finds land (not on the first of its key, as a find
// would): releases the record held before, locks the record, reads it and fills the record
// argument; the record stays locked and exact_mode is 0, so fm_next and fm_prev browse on
// from it. -5 when the index no longer holds the entry or its record is marked deleted, -1
// when another copy holds the record (the index then stands on the entry), else a status;
// on failure the record argument is unchanged.
int fm_find_entry(int file, const FmEntry* entry, void* record);

int fm_lckrec(int file);
int fm_ulckrec(int file);
int fm_lcksiz(int file);
int fm_ulcksiz(int file);
int fm_lckndx(int file);
int fm_ulckndx(int file);

int fm_error(int file, int result, const char* label);
int show_status(int status);

// The number of the current data record (tests and diagnostics).
long fm_current_recno();
void fm_reset();
