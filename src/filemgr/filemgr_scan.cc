// Ordered passes over an index with the records: the pass reads a batch of entries and
// their records under one read section of the directory (one shared lock, the index's path
// kept from step to step, the record count checked once), hands the batch out record by
// record, and reads the next batch under a new section, finding its place again by key and
// record number. A batch ends after SCAN_BATCH_ENTRIES entries or FM_BATCH_MICROSECONDS,
// whichever comes first, so a writer's bounded attempts at the write lock still succeed,
// and the lock is never held while the caller does anything of its own.

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "filemgr/filemgr_internal.h"

namespace {

constexpr int SCAN_BATCH_ENTRIES = 512;

}  // namespace

long long fm_microseconds_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

struct FmScan {
  int file = -1;
  DbfFile* data = nullptr;
  DbDir* dir = nullptr;
  NdxFile* index = nullptr;  // a handle of the pass's own: the file's positions stay as they are
  int record_length = 0;
  int key_length = 0;
  bool numeric = false;
  // Where the pass starts: from the first entry, or from the first whose key is not below
  // start_key (then the first batch takes the entry that the find lands on).
  bool from_key = false;
  bool started = false;
  unsigned char start_key[DB_MAX_KEY] = {};
  // The last entry read: each must lie beyond it (a corrupt index cannot make a pass
  // endless or hand out a record twice).
  bool have_last = false;
  unsigned char last_key[DB_MAX_KEY] = {};
  long last_recno = 0;
  // One bit per record number handed out: a record that another copy's change moved beyond
  // the place after it was handed out is passed over when the pass meets it again.
  uint64_t* handed = nullptr;
  long handed_words = 0;
  // The batch read under the last section, handed out from `next`.
  long recnos[SCAN_BATCH_ENTRIES] = {};
  unsigned char* records = nullptr;  // SCAN_BATCH_ENTRIES application records
  int count = 0;
  int next = 0;
  bool at_end = false;
  long batches = 0;
};

namespace {

// True when (key, recno) lies beyond the last entry read.
bool beyond_last(const FmScan* s, const unsigned char* key, long recno) {
  if (!s->have_last) return true;
  int c;
  if (s->numeric) {
    double a = 0, b = 0;
    memcpy(&a, key, sizeof a);
    memcpy(&b, s->last_key, sizeof b);
    c = a < b ? -1 : (a > b ? 1 : 0);
  } else {
    c = memcmp(key, s->last_key, size_t(s->key_length));
  }
  if (c == 0) c = recno < s->last_recno ? -1 : (recno > s->last_recno ? 1 : 0);
  return c > 0;
}

// Marks recno handed out: 1 when it was not before, 0 when it was, -1 without memory.
int mark_handed(FmScan* s, long recno) {
  long word = recno / 64;
  if (word >= s->handed_words) {
    long words = s->handed_words ? s->handed_words : 1024;
    while (words <= word) words *= 2;
    auto* grown = static_cast<uint64_t*>(realloc(s->handed, size_t(words) * sizeof(uint64_t)));
    if (!grown) return -1;
    memset(grown + s->handed_words, 0, size_t(words - s->handed_words) * sizeof(uint64_t));
    s->handed = grown;
    s->handed_words = words;
  }
  uint64_t bit = uint64_t(1) << (recno % 64);
  if (s->handed[word] & bit) return 0;
  s->handed[word] |= bit;
  return 1;
}

// The next entries of the pass, up to max: keys (key_length bytes each) and record numbers,
// *got of them. DB_OK, DB_AT_END (the index ended after *got), or a failure. The first call
// of a pass from a key gives the entry the find lands on.
int next_entries(FmScan* s, int max, unsigned char* keys, long* recnos, int* got) {
  *got = 0;
  if (!s->started && s->from_key) {
    s->started = true;
    int r = ndx_find(s->index, s->start_key);
    if (r == DB_EMPTY || r == DB_AT_END) return DB_AT_END;
    if (r != DB_OK && r != DB_GREATER) return r;
    r = ndx_current(s->index, keys, recnos);
    if (r == DB_OK) *got = 1;
    return r;
  }
  s->started = true;
  return ndx_next_many(s->index, max, keys, recnos, got);
}

// Reads one batch under one read section: FM_OK (count may be 0 when every entry of the
// batch was a deleted record; at_end says whether the index ended), or a status.
int read_batch(FmScan* s) {
  s->count = 0;
  s->next = 0;
  int r = db_dir_read_begin(s->dir);
  if (r != DB_OK) {
    // A writer that kept the lock throughout is no reason to end the pass: the next call
    // tries again from the same place.
    if (r != DB_LOCKED) s->at_end = true;
    return fm_error_detail(s->file, r, "SCAN 1", db_detail_code());
  }
  ++s->batches;
  long long began = fm_microseconds_now();
  unsigned char image[PACKED_RECORD_SIZE];
  int result = DB_OK;
  const char* label = "SCAN 2";
  int detail = 0;
  unsigned char keys[FM_BATCH_CHUNK * DB_MAX_KEY];
  long recnos[FM_BATCH_CHUNK];
  int got = 0, at = 0;
  int stepped = DB_OK;
  for (int entries = 0; entries < SCAN_BATCH_ENTRIES; ++entries) {
    if (at == got) {
      // The next chunk of entries, unless the last one ended the index or failed, or the
      // batch has had its time.
      if (stepped != DB_OK) {
        if (stepped == DB_AT_END) {
          s->at_end = true;
        } else {
          result = stepped;
          detail = ndx_detail_code(s->index);
        }
        break;
      }
      if (entries > 0 && fm_microseconds_now() - began >= FM_BATCH_MICROSECONDS) break;
      int want = SCAN_BATCH_ENTRIES - entries < FM_BATCH_CHUNK ? SCAN_BATCH_ENTRIES - entries
                                                              : FM_BATCH_CHUNK;
      stepped = next_entries(s, want, keys, recnos, &got);
      // The chunk's records lie all over the data file: asked for together.
      dbf_prefetch(s->data, recnos, got);
      at = 0;
      if (got == 0) {
        --entries;  // nothing taken: the result above decides
        continue;
      }
    }
    const unsigned char* key = keys + size_t(at) * size_t(s->key_length);
    long recno = recnos[at++];
    if (!beyond_last(s, key, recno)) {
      result = DB_ERR_CORRUPT;
      break;
    }
    memcpy(s->last_key, key, size_t(s->key_length));
    s->last_recno = recno;
    s->have_last = true;
    int deleted = 0;
    r = dbf_read(s->data, recno, image, &deleted);
    if (r != DB_OK) {
      result = r;
      label = "SCAN 3";
      detail = dbf_detail_code(s->data);
      break;
    }
    if (deleted) continue;
    int fresh = mark_handed(s, recno);
    if (fresh < 0) {
      result = DB_ERR_FULL;
      label = "SCAN 3";
      break;
    }
    if (fresh == 0) continue;
    fm_unpack_record(s->file, image,
                     s->records + size_t(s->count) * size_t(s->record_length));
    s->recnos[s->count++] = recno;
  }
  db_dir_read_end(s->dir);
  if (result != DB_OK) {
    s->at_end = true;
    s->count = 0;
    return fm_error_detail(s->file, result, label, detail);
  }
  return FM_OK;
}

}  // namespace

int fm_scan_begin(int file, int key_number, const void* from, FmScan** out) {
  if (!out) return FM_BAD_ARGUMENT;
  *out = nullptr;
  FileSlot* slot = fm_slot(file);
  if (!slot || !slot->dir || key_number < 1 || key_number > fm_index_count(slot))
    return FM_BAD_ARGUMENT;
  const IndexSlot* slot_index = &slot->indexes[key_number - 1];
  FmScan* s = new (std::nothrow) FmScan;
  if (!s) return fm_error(file, DB_ERR_FULL, "SCAN 0");
  s->file = file;
  s->data = slot->data;
  s->dir = slot->dir;
  s->record_length = slot->record_length;
  size_t length = size_t(slot->record_length > 0 ? slot->record_length : 1);
  s->records = static_cast<unsigned char*>(malloc(size_t(SCAN_BATCH_ENTRIES) * length));
  if (!s->records) {
    delete s;
    return fm_error(file, DB_ERR_FULL, "SCAN 0");
  }
  int r = ndx_open(db_dir_file_path(slot->dir, key_number), &s->index);
  if (r == DB_OK) r = ndx_attach(s->index, slot->dir, key_number);
  if (r != DB_OK) {
    int detail = s->index ? ndx_detail_code(s->index) : db_detail_code();
    fm_scan_end(s);
    return fm_error_detail(file, r, "SCAN 0", detail);
  }
  s->key_length = ndx_key_length(s->index);
  s->numeric = ndx_key_type(s->index) == 'N';
  if (from) {
    unsigned char key[KEY_BUFFER_SIZE];
    fm_build_key_for(slot_index, from, key);
    memcpy(s->start_key, key, size_t(s->key_length));
    s->from_key = true;
  }
  *out = s;
  return FM_OK;
}

int fm_scan_next(FmScan* scan, void* record, long* recno) {
  if (!scan || !record) return FM_BAD_ARGUMENT;
  while (scan->next >= scan->count) {
    if (scan->at_end) return FM_END_OF_FILE;
    int status = read_batch(scan);
    if (status != FM_OK) return status;
  }
  int i = scan->next++;
  memcpy(record, scan->records + size_t(i) * size_t(scan->record_length),
         size_t(scan->record_length));
  if (recno) *recno = scan->recnos[i];
  return FM_OK;
}

long fm_scan_batches(const FmScan* scan) { return scan ? scan->batches : 0; }

void fm_scan_end(FmScan* scan) {
  if (!scan) return;
  if (scan->index) ndx_close(scan->index);
  free(scan->records);
  free(scan->handed);
  delete scan;
}
