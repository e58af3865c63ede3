// Reading the current index for a list of records, and coming back to one entry of it.
//
// A list shows records that other copies may hold locked (one is being changed elsewhere),
// so reading for it takes no lock: a record is written by one write, and the list only
// shows it. Nothing is kept here between calls: each call finds its place again from the
// entry the caller gives, so what other copies added or removed meanwhile is seen.

#include <cstring>

#include "filemgr/filemgr_internal.h"

static_assert(FM_ENTRY_KEY_SIZE >= DB_MAX_KEY, "an entry holds any key the index can hold");

namespace {

constexpr int FORWARD = 1;

// The entry copied out of the index's key (key_length bytes, the rest zero).
void make_entry(NdxFile* handle, const unsigned char* key, long recno, FmEntry* entry) {
  std::memset(entry->key, 0, sizeof entry->key);
  std::memcpy(entry->key, key, size_t(ndx_key_length(handle)));
  entry->recno = recno;
}

// Steps from where the index stands to the next live record in the direction, reading it
// without a lock. 0 with entry and record filled; -8 / -7 at the end / the start.
int peek_on(int file, int direction, FmEntry* entry, void* record) {
  FileSlot* slot = fm_slot(file);
  IndexSlot* index = fm_current_index(slot);
  if (!index) return -3;
  unsigned char key[FM_ENTRY_KEY_SIZE];
  unsigned char image[PACKED_RECORD_SIZE];
  for (;;) {
    long recno = 0;
    int result = direction == FORWARD ? ndx_next(index->handle, key, &recno)
                                      : ndx_prev(index->handle, key, &recno);
    if (direction == FORWARD && result == DB_AT_END) return -8;
    if (direction != FORWARD && (result == DB_AT_START || result == DB_EMPTY)) return -7;
    if (result != DB_OK) return fm_error(file, result, "PEEK 1");
    int deleted = 0;
    result = dbf_read(slot->data, recno, image, &deleted);
    if (result != DB_OK) return fm_error(file, result, "PEEK 2");
    if (deleted) continue;
    make_entry(index->handle, key, recno, entry);
    fm_unpack_record(file, image, record);
    return 0;
  }
}

}  // namespace

int fm_entry_current(int file, FmEntry* entry) {
  IndexSlot* index = fm_current_index(fm_slot(file));
  if (!index) return -3;
  unsigned char key[FM_ENTRY_KEY_SIZE];
  long recno = 0;
  int result = ndx_current(index->handle, key, &recno);
  if (result == DB_AT_END) return -8;
  if (result == DB_AT_START) return -7;
  if (result != DB_OK) return fm_error(file, result, "ENTRY1");
  make_entry(index->handle, key, recno, entry);
  return 0;
}

int fm_entry_place(int file, const FmEntry* entry) {
  IndexSlot* index = fm_current_index(fm_slot(file));
  if (!index) return -3;
  int result = ndx_place(index->handle, entry->key, entry->recno);
  return result == DB_OK ? 0 : fm_error(file, result, "ENTRY2");
}

int fm_peek_step(int file, const FmEntry* from, int direction, FmEntry* entry, void* record) {
  IndexSlot* index = fm_current_index(fm_slot(file));
  if (!index) return -3;
  if (from) {
    int status = fm_entry_place(file, from);
    if (status != 0) return status;
  } else {
    int result = ndx_place_edge(index->handle, direction == FORWARD ? 0 : 1);
    if (result != DB_OK) return fm_error(file, result, "PEEK 3");
  }
  return peek_on(file, direction, entry, record);
}

int fm_peek_from(int file, const FmEntry* from, FmEntry* entry, void* record) {
  // Record numbers are whole numbers: the first entry above (key, n - 1) is the first one
  // not below (key, n).
  FmEntry before = *from;
  before.recno = from->recno > 0 ? from->recno - 1 : 0;
  return fm_peek_step(file, &before, FORWARD, entry, record);
}

int fm_peek_find(int file, const void* key_record, FmEntry* entry, void* record) {
  FmState& st = fm_state();
  IndexSlot* index = fm_current_index(fm_slot(file));
  if (!index) return -3;
  fm_build_key(file, key_record, st.key_buffer);
  FmEntry from;
  std::memset(from.key, 0, sizeof from.key);
  std::memcpy(from.key, st.key_buffer, size_t(ndx_key_length(index->handle)));
  from.recno = 0;
  int status = fm_peek_step(file, &from, FORWARD, entry, record);
  return status == -8 ? -5 : status;
}

int fm_find_entry(int file, const FmEntry* entry, void* record) {
  FmState& st = fm_state();
  IndexSlot* index = fm_current_index(fm_slot(file));
  if (!index) return -3;
  st.exact_mode[file] = 0;
  st.lock_refused = false;
  int status = fm_ulckrec(file);
  if (status != 0) return status;
  FmEntry before = *entry;
  before.recno = entry->recno > 0 ? entry->recno - 1 : 0;
  status = fm_entry_place(file, &before);
  if (status != 0) return status;
  unsigned char key[FM_ENTRY_KEY_SIZE];
  long recno = 0;
  int result = ndx_next(index->handle, key, &recno);
  int length = ndx_key_length(index->handle);
  if (result == DB_OK &&
      (recno != entry->recno || std::memcmp(key, entry->key, size_t(length)) != 0)) {
    result = DB_AT_END;  // another copy removed or rekeyed it
  }
  if (result == DB_AT_END || result == DB_EMPTY) {
    fm_entry_place(file, entry);
    return -5;
  }
  if (result != DB_OK) return fm_error(file, result, "ENTRY3");
  // The same landing as the finds: locked, read, unpacked; a record marked deleted since
  // the list was read is not there any more.
  unsigned char kept[PACKED_RECORD_SIZE];
  FileSlot* slot = fm_slot(file);
  std::memcpy(kept, record, size_t(slot->record_length));
  status = fm_land(file, kept, 0);
  if (status == 1) {
    fm_ulckrec(file);
    return -5;
  }
  if (status != 0) return status;
  std::memcpy(record, kept, size_t(slot->record_length));
  return 0;
}
