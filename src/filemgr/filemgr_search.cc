// Searching and browsing through the current index. Every operation that lands on an entry
// locks the record under it, reads it, passes over it when it is marked deleted and leaves
// it locked; stepping releases the record shown before moving.

#include <cstdlib>
#include <cstring>

#include "base/base.h"
#include "filemgr/filemgr_internal.h"

namespace {

constexpr int FORWARD = 1;
constexpr int BACKWARD = -1;

// True when entry (key, recno) lies beyond the one before it in the direction of the
// step. A sound index always moves on; a corrupt one (keys out of order, a loop of pages)
// can hand back an entry already passed, and stepping on would never end.
bool moved_on(const IndexSlot* index, int length, const unsigned char* before, long before_recno,
              const unsigned char* key, long recno, int direction) {
  int c = 0;
  if (index->key_type == 0) {
    c = memcmp(key, before, size_t(length));
  } else {
    double a = 0, b = 0;
    memcpy(&a, key, sizeof a);
    memcpy(&b, before, sizeof b);
    c = a < b ? -1 : (a > b ? 1 : 0);
  }
  if (c == 0) c = recno < before_recno ? -1 : (recno > before_recno ? 1 : 0);
  return direction == FORWARD ? c > 0 : c < 0;
}

// One step and the landing after it, repeated over deleted records. A loop rather than a
// call per deleted record: a long run of them must not grow the stack. Each entry must lie
// beyond the last one, or the index is corrupt and the step ends with its error.
int step(int file, void* record, int direction) {
  FmState& st = fm_state();
  IndexSlot* index = fm_current_index(fm_slot(file));
  if (!index) return -3;
  fm_build_key(file, record, st.key_buffer);
  int length = ndx_key_length(index->handle);
  unsigned char before[DB_MAX_KEY];
  long before_recno = 0;
  bool known = ndx_current(index->handle, before, &before_recno) == DB_OK;
  for (;;) {
    int status = fm_ulckrec(file);
    if (status != 0) return status;
    long recno = 0;
    int result = direction == FORWARD ? ndx_next(index->handle, st.found_key, &recno)
                                      : ndx_prev(index->handle, st.found_key, &recno);
    if (direction == FORWARD && result == DB_AT_END) return -8;
    if (direction == BACKWARD && result == DB_AT_START) return -7;
    const char* label = direction == FORWARD ? "NEXT 1" : "PREV 1";
    if (result != DB_OK) return fm_error(file, result, label);
    if (known && !moved_on(index, length, before, before_recno, st.found_key, recno, direction))
      return fm_error_detail(file, DB_ERR_CORRUPT, label, 0);
    memcpy(before, st.found_key, size_t(length));
    before_recno = recno;
    known = true;
    st.current_recno = recno;
    if (st.exact_mode[file] && !fm_key_matches(file, st.key_buffer, st.found_key)) return -11;
    status = fm_land(file, record, 0);
    if (status != 1) return status;  // 1: a deleted record, go on stepping
  }
}

}  // namespace

// Locks, reads and unpacks the record under the current entry. Returns 0 when the record
// was filled in, 1 when it is marked deleted (direction 0: the caller steps on; otherwise
// the step in that direction is taken here), or a status.
int fm_land(int file, void* record, int direction) {
  FmState& st = fm_state();
  st.lock_refused = false;
  int status = fm_lckrec(file);
  if (status != 0) {
    st.lock_refused = status == -9;
    return -1;
  }
  uint8_t deleted = 0;
  status = fm_getrec(file, &deleted);
  if (status != 0) return status;
  if (deleted) return direction == 0 ? 1 : step(file, record, direction);
  fm_unpack_record(file, st.packed_record, record);
  return 0;
}

int fm_select_index(int file, int key_number) {
  if (FileSlot* slot = fm_slot(file)) slot->current_index = int16_t(key_number - 1);
  return 0;
}

int fm_find_partial(int file, void* record) {
  FmState& st = fm_state();
  IndexSlot* index = fm_current_index(fm_slot(file));
  if (!index) return -3;
  st.exact_mode[file] = 0;
  fm_build_key(file, record, st.key_buffer);
  int result = ndx_find(index->handle, st.key_buffer);
  if (result != DB_OK && result != DB_GREATER) return fm_error(file, result, "PART 1");
  return fm_land(file, record, FORWARD);
}

int fm_find_exact(int file, void* record) {
  FmState& st = fm_state();
  IndexSlot* index = fm_current_index(fm_slot(file));
  if (!index) return -3;
  st.exact_mode[file] = 0;
  st.lock_refused = false;
  fm_build_key(file, record, st.key_buffer);
  int result = ndx_find(index->handle, st.key_buffer);
  if (result != DB_OK) return fm_error(file, result, "EXACT1");
  int status = fm_lckrec(file);
  if (status != 0) {
    st.lock_refused = status == -9;
    return -1;
  }
  st.exact_mode[file] = 1;
  uint8_t deleted = 0;
  status = fm_getrec(file, &deleted);
  if (status != 0) return status;
  if (deleted) {
    status = step(file, record, FORWARD);
    return status == -8 ? -5 : status;
  }
  fm_unpack_record(file, st.packed_record, record);
  return 0;
}

int fm_next(int file, void* record) { return step(file, record, FORWARD); }

int fm_prev(int file, void* record) { return step(file, record, BACKWARD); }

int fm_key_exists(int file, const void* record, int key_number) {
  FmState& st = fm_state();
  FileSlot* slot = fm_slot(file);
  if (!slot) return 0;
  void* scratch = alloc_or_die(size_t(slot->record_length));
  memcpy(scratch, record, size_t(slot->record_length));
  fm_select_index(file, key_number);
  int status = fm_find_exact(file, scratch);
  free(scratch);
  if (status == 0) {
    fm_ulckrec(file);
    return -6;
  }
  // A live record that another copy holds (shown in its Change or Delete) still has the
  // key: answering "not there" would let a duplicate in.
  if (status == -1 && st.lock_refused) return -6;
  return 0;
}
