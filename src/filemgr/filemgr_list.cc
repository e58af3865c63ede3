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

// Places the index at `from`, or with from null before the first entry (direction 1) or after
// the last (-1), for the peeks that follow. FM_OK or fm_error's status ("ENTRY2", "PEEK 3").
int place_for_peeks(int file, IndexSlot* index, const FmEntry* from, int direction) {
  if (from) return fm_entry_place(file, from);
  int result = ndx_place_edge(index->handle, direction == FORWARD ? 0 : 1);
  return result == DB_OK ? FM_OK : fm_error(file, result, "PEEK 3");
}

// Steps from where the index stands to the next live record in the direction, reading it
// without a lock. FM_OK with entry and record filled; FM_END_OF_FILE / FM_TOP_OF_FILE at
// the end / the start.
int peek_on(int file, int direction, FmEntry* entry, void* record) {
  FileSlot* slot = fm_slot(file);
  IndexSlot* index = fm_current_index(slot);
  if (!index) return FM_BAD_ARGUMENT;
  unsigned char key[FM_ENTRY_KEY_SIZE];
  unsigned char image[PACKED_RECORD_SIZE];
  for (;;) {
    long recno = 0;
    int result = direction == FORWARD ? ndx_next(index->handle, key, &recno)
                                      : ndx_prev(index->handle, key, &recno);
    if (direction == FORWARD && result == DB_AT_END) return FM_END_OF_FILE;
    if (direction != FORWARD && (result == DB_AT_START || result == DB_EMPTY)) return FM_TOP_OF_FILE;
    if (result != DB_OK) return fm_error(file, result, "PEEK 1");
    int deleted = 0;
    result = dbf_read(slot->data, recno, image, &deleted);
    if (result != DB_OK) return fm_error(file, result, "PEEK 2");
    if (deleted) continue;
    make_entry(index->handle, key, recno, entry);
    fm_unpack_record(file, image, record);
    return FM_OK;
  }
}

}  // namespace

// The first entry above (key, recno - 1) is the given one itself, since record numbers are
// whole numbers.
FmEntry fm_place_before(const FmEntry& entry) {
  FmEntry before = entry;
  before.recno = entry.recno > 0 ? entry.recno - 1 : 0;
  return before;
}

int fm_entry_current(int file, FmEntry* entry) {
  IndexSlot* index = fm_current_index(fm_slot(file));
  if (!index) return FM_BAD_ARGUMENT;
  unsigned char key[FM_ENTRY_KEY_SIZE];
  long recno = 0;
  int result = ndx_current(index->handle, key, &recno);
  if (result == DB_AT_END) return FM_END_OF_FILE;
  if (result == DB_AT_START) return FM_TOP_OF_FILE;
  if (result != DB_OK) return fm_error(file, result, "ENTRY1");
  make_entry(index->handle, key, recno, entry);
  return FM_OK;
}

int fm_entry_place(int file, const FmEntry* entry) {
  IndexSlot* index = fm_current_index(fm_slot(file));
  if (!index) return FM_BAD_ARGUMENT;
  int result = ndx_place(index->handle, entry->key, entry->recno);
  return result == DB_OK ? FM_OK : fm_error(file, result, "ENTRY2");
}

int fm_peek_step(int file, const FmEntry* from, int direction, FmEntry* entry, void* record) {
  IndexSlot* index = fm_current_index(fm_slot(file));
  if (!index) return FM_BAD_ARGUMENT;
  // One read section for the whole peek: the steps over deleted records go on from one
  // another's paths, and the entry and its record are read in one state of the files.
  int status = fm_read_begin(file);
  if (status != FM_OK) return status;
  status = place_for_peeks(file, index, from, direction);
  if (status == FM_OK) status = peek_on(file, direction, entry, record);
  fm_read_end(file);
  return status;
}

int fm_read_begin(int file) {
  FileSlot* slot = fm_slot(file);
  if (!slot) return FM_BAD_ARGUMENT;
  if (!slot->dir) return FM_OK;
  int result = db_dir_read_begin(slot->dir);
  if (result != DB_OK) return fm_error_detail(file, result, "READ 1", db_detail_code());
  ++slot->read_depth;
  return FM_OK;
}

void fm_read_end(int file) {
  FileSlot* slot = fm_slot(file);
  if (!slot || !slot->dir || slot->read_depth == 0) return;
  db_dir_read_end(slot->dir);
  --slot->read_depth;
  fm_show_pending_boxes(file);
}

int fm_peek_from(int file, const FmEntry* from, FmEntry* entry, void* record) {
  FmEntry before = fm_place_before(*from);
  return fm_peek_step(file, &before, FORWARD, entry, record);
}

int fm_peek_find(int file, const void* key_record, FmEntry* entry, void* record) {
  IndexSlot* index = fm_current_index(fm_slot(file));
  if (!index) return FM_BAD_ARGUMENT;
  unsigned char key[KEY_BUFFER_SIZE];
  fm_build_key_for(index, key_record, key);
  FmEntry from;
  std::memset(from.key, 0, sizeof from.key);
  std::memcpy(from.key, key, size_t(ndx_key_length(index->handle)));
  from.recno = 0;
  int status = fm_peek_step(file, &from, FORWARD, entry, record);
  return status == FM_END_OF_FILE ? FM_NO_RECORD : status;
}

int fm_find_entry(int file, const FmEntry* entry, void* record) {
  FileSlot* slot = fm_slot(file);
  IndexSlot* index = fm_current_index(slot);
  if (!index) return FM_BAD_ARGUMENT;
  slot->exact_mode = 0;
  int status = fm_ulckrec(file);
  if (status != FM_OK) return status;
  FmEntry before = fm_place_before(*entry);
  status = fm_entry_place(file, &before);
  if (status != FM_OK) return status;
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
    return FM_NO_RECORD;
  }
  if (result != DB_OK) return fm_error(file, result, "ENTRY3");
  // The same landing as the finds: locked, read, unpacked; a record marked deleted since
  // the list was read is not there any more.
  long landed = fm_current_recno();
  status = fm_lock_entry(file, index, &landed);
  fm_set_current_recno(landed);
  if (status == FM_LOCKED) return FM_IO_ERROR;
  if (status != FM_OK) return status;
  unsigned char image[PACKED_RECORD_SIZE];
  uint8_t deleted = 0;
  status = fm_read_record(file, landed, image, &deleted);
  if (status != FM_OK) return status;
  if (deleted) {
    fm_ulckrec(file);
    return FM_NO_RECORD;
  }
  fm_unpack_record(file, image, record);
  // As after every landing, the key buffer holds the key landed on.
  fm_build_key_for(index, record, fm_key_buffer());
  return FM_OK;
}

int fm_peek_batch(int file, const FmEntry* from, int direction, int max, FmEntry* entries,
                  void* records, int* got, FmEntry* last) {
  FileSlot* slot = fm_slot(file);
  IndexSlot* index = fm_current_index(slot);
  if (!index || !entries || !records || !got || !last || max < 1 ||
      (direction != 1 && direction != -1))
    return FM_BAD_ARGUMENT;
  *got = 0;
  if (max > FM_PEEK_BATCH_MAX) max = FM_PEEK_BATCH_MAX;
  int status = fm_read_begin(file);
  if (status != FM_OK) return status;
  status = place_for_peeks(file, index, from, direction);
  const long long began = fm_microseconds_now();
  const int key_length = ndx_key_length(index->handle);
  unsigned char keys[FM_BATCH_CHUNK * FM_ENTRY_KEY_SIZE];
  long recnos[FM_BATCH_CHUNK];
  unsigned char image[PACKED_RECORD_SIZE];
  char* out = static_cast<char*>(records);
  int looked = 0;
  while (status == FM_OK && looked < max) {
    if (looked > 0 && fm_microseconds_now() - began >= FM_BATCH_MICROSECONDS) break;
    // The next chunk of entries: forward the index hands out a leaf's entries at once.
    int want = max - looked < FM_BATCH_CHUNK ? max - looked : FM_BATCH_CHUNK;
    int chunk = 0;
    int result = DB_OK;
    if (direction == FORWARD) {
      result = ndx_next_many(index->handle, want, keys, recnos, &chunk);
    } else {
      while (chunk < want) {
        result = ndx_prev(index->handle, keys + size_t(chunk) * size_t(key_length), &recnos[chunk]);
        if (result != DB_OK) break;
        ++chunk;
      }
    }
    // The records of an index's entries lie all over the data file: asked for together,
    // their reads wait for the memory once rather than once each.
    dbf_prefetch(slot->data, recnos, chunk);
    for (int i = 0; i < chunk && status == FM_OK; ++i) {
      const unsigned char* key = keys + size_t(i) * size_t(key_length);
      ++looked;
      int deleted = 0;
      int read = dbf_read(slot->data, recnos[i], image, &deleted);
      if (read != DB_OK) {
        status = fm_error(file, read, "PEEK 2");
        break;
      }
      make_entry(index->handle, key, recnos[i], last);
      if (deleted) continue;
      entries[*got] = *last;
      fm_unpack_record(file, image, out + size_t(*got) * size_t(slot->record_length));
      ++*got;
    }
    if (status != FM_OK) break;
    if (direction == FORWARD && result == DB_AT_END) {
      status = FM_END_OF_FILE;
    } else if (direction != FORWARD && (result == DB_AT_START || result == DB_EMPTY)) {
      status = FM_TOP_OF_FILE;
    } else if (result != DB_OK) {
      status = fm_error(file, result, "PEEK 1");
    }
  }
  fm_read_end(file);
  return status;
}
