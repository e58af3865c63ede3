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
// fm_addrec that refuses with -6 (nothing written) when index key_number (from 1) holds the
// record's key already for a record not marked deleted; the look is made inside the add,
// under the directory's write lock, so two copies adding the same key at once store it once.
int fm_addrec_unique(int file, const void* record, int key_number);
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
