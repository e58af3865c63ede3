#pragma once
// Internals of the file manager shared by the .cc files of this folder: the file table, the
// working buffers and the helpers that reach them. Nothing here is part of the contract.
//
// One instance of FmState lives in filemgr_error.cc; fm_reset() puts it back to its initial
// value after closing whatever the tests left open.

#include <cstdint>

#include "dbase/dbase.h"
#include "filemgr/filemgr.h"

constexpr int KEY_BUFFER_SIZE = 766;
constexpr int KEY_BLANKS = 764;  // fm_build_key fills this much with blanks, then a zero byte
constexpr int PACKED_RECORD_SIZE = 2048;

struct IndexSlot {
  NdxFile* handle = nullptr;
  int16_t key_type = 0;
  int16_t part_offset[MAX_KEY_PARTS] = {};
  int16_t part_length[MAX_KEY_PARTS] = {};  // 0 after the last part
};

struct FileSlot {
  DbfFile* data = nullptr;
  uint8_t in_use = 0;
  int16_t current_index = 0;
  int16_t record_length = 0;
  int16_t table_record_length = 0;
  char base_name[16] = {};
  int16_t field_count = 0;
  FieldDef* fields = nullptr;  // the caller's table, kept, not copied
  IndexSlot indexes[MAX_INDEXES];
  DbDir* dir = nullptr;  // the directory's journal and locks: every change is one operation
};

struct FmState {
  FileSlot file_table[MAX_DATA_FILES];
  unsigned char key_buffer[KEY_BUFFER_SIZE] = {};
  unsigned char found_key[KEY_BUFFER_SIZE] = {};
  unsigned char packed_record[PACKED_RECORD_SIZE] = {};
  int16_t exact_mode[MAX_DATA_FILES] = {};
  long current_recno = 0;
  int last_status = 0;
  // Set when the last landing failed because another copy holds the record; lets
  // fm_key_exists tell "held elsewhere" from "not there".
  bool lock_refused = false;
};

FmState& fm_state();

// The slot of an open file, or null for a number outside the table or a free entry.
FileSlot* fm_slot(int file);
// The current index of an open file, or null when it names no open index.
IndexSlot* fm_current_index(FileSlot* slot);
// Number of indexes of the slot (the first entry without a handle ends the list).
int fm_index_count(const FileSlot* slot);

// The two dBC III boxes with the kit result, the base name and the label; records the
// result as last_status. fm_error calls it for results that have no status of their own;
// the opening path calls it for every failure so that an open never fails unseen.
void fm_show_error_boxes(int file, int result, const char* label);
void fm_show_error_boxes(int file, int result, const char* label, int detail);
// fm_error with the kit's detail code taken at the failure: the releases that come before
// the report record detail codes of their own.
int fm_error_detail(int file, int result, const char* label, int detail);
// The status that fm_error gives for a kit result, without showing anything.
int fm_status_of(int result);

// The pause between two attempts at a lock that another copy holds (about a millisecond).
void fm_pause_between_attempts();

// Operations of the directory (filemgr_journal.cc). Every change of the files is one
// operation of the storage library's directory: all of it reaches the files or none does.
//
// Opens the directory of the slot's data file and index_count indexes (named from the base
// name), recovering first what a writer that died left; 0, or -1 after showing why (the
// share warning, boxes with label, or the recovery message naming the files).
int fm_dir_open(int file, const char* data_path, int index_count, const char* label);
// Joins the slot's open handles to its directory (opened now when fm_dir_open was not
// called or could not find the files then); 0, or -1 after the boxes.
int fm_dir_attach(int file, const char* data_path, const char* label);
// Closes the slot's directory (the last copy checkpoints); 0 or a status after the boxes.
int fm_dir_close(int file);
// The directory's write lock, attempted LOCK_TRIES times spaced as the other locks: 0, or
// the failure's status after the boxes with label (a lock held elsewhere shows nothing).
int fm_begin(int file, const char* label);
// Commits the operation: 0, or the failure's status after the boxes with label.
int fm_commit(int file, const char* label);
// Drops the operation: nothing of it was written.
void fm_abort(int file);
// Whether index number `index` (0-based) holds key for a record not marked deleted: 1 yes,
// 0 no, or a negative status after the boxes with label. Inside an operation.
int fm_live_key(int file, int index, const unsigned char* key, const char* label);
// The length of the keys of index number `index` (0-based).
int fm_key_length(const FileSlot* slot, int index);

// Landing helpers of the searches (filemgr_search.cc), used by the browse steps.
int fm_land(int file, void* record, int direction);
