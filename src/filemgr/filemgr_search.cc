// Searching and browsing through the current index. Every operation that lands on an entry
// locks the record under it, reads it, passes over it when it is marked deleted and leaves
// it locked; stepping releases the record shown before moving.
//
// The helpers tell a refused record lock apart through *refused, which fm_key_exists needs:
// a record that another copy holds is still there, though the search can only say -1.

#include <cstdlib>
#include <cstring>

#include "base/base.h"
#include "dbase/db_detail.h"
#include "filemgr/filemgr_internal.h"

namespace {

constexpr int FORWARD = 1;
constexpr int BACKWARD = -1;
constexpr int STAYED = 0;  // direction of a landing that leaves deleted records to its caller
// What a landing with direction STAYED gives for a deleted record (statuses are 0 or below).
constexpr int LANDED_ON_DELETED = 1;
// A look passes over at most this many deleted records in one read section, then gives the
// directory lock back for a moment: a long run of them (before a pack) must not keep other
// copies' writers out beyond their bounded wait.
constexpr int LOOK_PASSES_PER_SECTION = 256;

// hold: the record landed on is locked and stays so (the finds and steps of Change and
// Delete); else it is only looked at, its lock asked about (Inquire's).
int step(int file, void* record, int direction, bool* refused, bool hold);

// Locks, reads and unpacks the record under the index's current entry (one pass of the
// storage library for the lock and the read) and makes it the current record: its number is
// the current record number as soon as the entry is read, as fm_lckrec does. Returns FM_OK
// when the record was filled in; for one marked deleted LANDED_ON_DELETED (direction STAYED:
// the caller steps on) or the result of the step in that direction taken here; FM_IO_ERROR
// when the record was not locked; or the read's status. *locked tells whether the record was
// locked (exact mode begins there); *refused whether the last landing failed because another
// copy holds the record.
int land_locked(int file, const IndexSlot* index, void* record, int direction, bool* refused,
                bool* locked, bool hold) {
  *refused = false;
  unsigned char image[PACKED_RECORD_SIZE];
  uint8_t deleted = 0;
  long recno = fm_current_recno();
  int status = fm_lock_read_entry(file, index, &recno, image, &deleted, locked, hold);
  fm_set_current_recno(recno);
  if (!*locked) {
    *refused = status == FM_LOCKED;
    return FM_IO_ERROR;
  }
  if (status != FM_OK) return status;
  if (deleted) {
    return direction == STAYED ? LANDED_ON_DELETED
                               : step(file, record, direction, refused, hold);
  }
  fm_unpack_record(file, image, record);
  return FM_OK;
}

int land(int file, const IndexSlot* index, void* record, int direction, bool* refused,
         bool hold) {
  bool locked = false;
  return land_locked(file, index, record, direction, refused, &locked, hold);
}

// One step and the landing after it, repeated over deleted records. A loop rather than a
// call per deleted record: a long run of them must not grow the stack. The key shown so
// far, built from record, goes to the key buffer; exact mode compares each entry with it.
int step(int file, void* record, int direction, bool* refused, bool hold) {
  FileSlot* slot = fm_slot(file);
  const IndexSlot* index = fm_current_index(slot);
  if (!index) return FM_BAD_ARGUMENT;
  unsigned char* key = fm_key_buffer();
  fm_build_key_for(index, record, key);
  unsigned char found_key[KEY_BUFFER_SIZE];
  unsigned char last_key[KEY_BUFFER_SIZE];
  long last_recno = 0;
  int passed = 0;
  for (bool first = true;; first = false) {
    int status = fm_ulckrec(file);
    if (status != FM_OK) return status;
    if (!hold && !first && ++passed % LOOK_PASSES_PER_SECTION == 0) {
      fm_read_end(file);
      status = fm_read_begin(file);
      if (status != FM_OK) return status;
    }
    long recno = 0;
    int result = direction == FORWARD ? ndx_next(index->handle, found_key, &recno)
                                      : ndx_prev(index->handle, found_key, &recno);
    if (direction == FORWARD && result == DB_AT_END) return FM_END_OF_FILE;
    if (direction == BACKWARD && result == DB_AT_START) return FM_TOP_OF_FILE;
    if (result != DB_OK) return fm_error(file, result, direction == FORWARD ? "NEXT 1" : "PREV 1");
    // Over deleted records each entry must lie beyond the one before in the direction of
    // the walk: one that comes again or goes back is a corrupt index, which would otherwise
    // keep this loop going for ever.
    if (!first) {
      int c = fm_key_order(index, found_key, last_key);
      if (c == 0) c = recno < last_recno ? -1 : (recno > last_recno ? 1 : 0);
      if (c * direction <= 0)
        return fm_error_detail(file, DB_ERR_CORRUPT, direction == FORWARD ? "NEXT 2" : "PREV 2",
                               DETAIL_NDX_STEP_ORDER);
    }
    memcpy(last_key, found_key, sizeof last_key);
    last_recno = recno;
    fm_set_current_recno(recno);
    if (slot->exact_mode && !fm_keys_match(index, key, found_key)) return FM_NO_MORE_MATCHES;
    status = land(file, index, record, STAYED, refused, hold);
    if (status != LANDED_ON_DELETED) return status;
  }
}

int find_exact(int file, void* record, bool* refused, bool hold) {
  FileSlot* slot = fm_slot(file);
  const IndexSlot* index = fm_current_index(slot);
  if (!index) return FM_BAD_ARGUMENT;
  slot->exact_mode = 0;
  *refused = false;
  unsigned char* key = fm_key_buffer();
  fm_build_key_for(index, record, key);
  int result = ndx_find(index->handle, key);
  if (result != DB_OK) return fm_error(file, result, "EXACT1");
  bool locked = false;
  int status = land_locked(file, index, record, STAYED, refused, &locked, hold);
  if (locked) slot->exact_mode = 1;
  if (status == LANDED_ON_DELETED) {
    status = step(file, record, FORWARD, refused, hold);
    return status == FM_END_OF_FILE ? FM_NO_RECORD : status;
  }
  return status;
}

int find_partial(int file, void* record, bool hold) {
  FileSlot* slot = fm_slot(file);
  const IndexSlot* index = fm_current_index(slot);
  if (!index) return FM_BAD_ARGUMENT;
  slot->exact_mode = 0;
  unsigned char* key = fm_key_buffer();
  fm_build_key_for(index, record, key);
  int result = ndx_find(index->handle, key);
  if (result != DB_OK && result != DB_GREATER) return fm_error(file, result, "PART 1");
  bool refused = false;
  return land(file, index, record, FORWARD, &refused, hold);
}

// A look (hold false) runs in one read section: no copy's operation comes between the entry
// found, the question about its record's lock and the read of the record, and the index's
// path is kept from the find to the landing.
enum LookOp { LOOK_EXACT, LOOK_PARTIAL, LOOK_NEXT, LOOK_PREV };

int look(int file, void* record, LookOp op) {
  if (!fm_slot(file)) return FM_BAD_ARGUMENT;
  int status = fm_read_begin(file);
  if (status != FM_OK) return status;
  bool refused = false;
  switch (op) {
    case LOOK_EXACT: status = find_exact(file, record, &refused, false); break;
    case LOOK_PARTIAL: status = find_partial(file, record, false); break;
    case LOOK_NEXT: status = step(file, record, FORWARD, &refused, false); break;
    case LOOK_PREV: status = step(file, record, BACKWARD, &refused, false); break;
  }
  fm_read_end(file);
  return status;
}

}  // namespace

int fm_select_index(int file, int key_number) {
  if (FileSlot* slot = fm_slot(file)) slot->current_index = int16_t(key_number - 1);
  return FM_OK;
}

int fm_find_partial(int file, void* record) { return find_partial(file, record, true); }

int fm_find_exact(int file, void* record) {
  bool refused = false;
  return find_exact(file, record, &refused, true);
}

int fm_next(int file, void* record) {
  bool refused = false;
  return step(file, record, FORWARD, &refused, true);
}

int fm_prev(int file, void* record) {
  bool refused = false;
  return step(file, record, BACKWARD, &refused, true);
}

int fm_look_exact(int file, void* record) { return look(file, record, LOOK_EXACT); }
int fm_look_partial(int file, void* record) { return look(file, record, LOOK_PARTIAL); }
int fm_look_next(int file, void* record) { return look(file, record, LOOK_NEXT); }
int fm_look_prev(int file, void* record) { return look(file, record, LOOK_PREV); }

int fm_key_exists(int file, const void* record, int key_number) {
  FileSlot* slot = fm_slot(file);
  if (!slot) return FM_OK;
  void* scratch = alloc_or_die(size_t(slot->record_length));
  memcpy(scratch, record, size_t(slot->record_length));
  fm_select_index(file, key_number);
  bool refused = false;
  int status = find_exact(file, scratch, &refused, true);
  free(scratch);
  if (status == FM_OK) {
    fm_ulckrec(file);
    return FM_DUPLICATE_KEY;
  }
  // A live record that another copy holds (shown in its Change or Delete) still has the
  // key: answering "not there" would let a duplicate in.
  if (status == FM_IO_ERROR && refused) return FM_DUPLICATE_KEY;
  return FM_OK;
}
