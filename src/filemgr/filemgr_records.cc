// Record maintenance: adding a record with a key in every index, rewriting the current
// record and replacing its keys, marking it deleted, and reading it. Records are never
// removed; deleted ones keep their keys and are skipped by every read through an index.
// Each change is one operation of the directory (filemgr_journal.cc): its writes reach the
// data file and every index together or not at all; a failed step drops them all.
//
// Each operation works on the entry, index, key and record number it names; it sets the
// program's current record number and fills the key buffer (which fm_addkey reads) only
// where its contract says, and never moves the file's current index to reach another index.

#include <cstdlib>
#include <cstring>

#include "base/base.h"
#include "filemgr/filemgr_internal.h"

namespace {

// What a step holds when it fails, given back before the failure is reported.
constexpr int HOLDS_RECORD = 1;
constexpr int HOLDS_INDEXES = 2;

// Reports a failed kit step after releasing what it holds, indexes before the record. The
// detail code is taken first: the releases record codes of their own.
int fail_step(int file, int result, const char* label, int held) {
  int detail = db_detail_code();
  if (held & HOLDS_INDEXES) fm_ulckndx(file);
  if (held & HOLDS_RECORD) fm_ulckrec(file);
  return fm_error_detail(file, result, label, detail);
}

// Fetches the current entry of the index, its key into key and its number into *recno; the
// caller holds the record lock, which a failure gives back.
int fetch_current(int file, const IndexSlot* index, unsigned char* key, long* recno,
                  const char* label) {
  long found = 0;
  int result = ndx_current(index->handle, key, &found);
  if (result != DB_OK) return fail_step(file, result, label, HOLDS_RECORD);
  *recno = found;
  return FM_OK;
}

// Gives back the locks of a change that failed, indexes before the record, and reports the
// failure with the detail code taken at the failure. Nothing of the change was written.
int fail_change(int file, int result, const char* label, int held) {
  int detail = db_detail_code();
  fm_abort(file);
  if (held & HOLDS_INDEXES) fm_ulckndx(file);
  if (held & HOLDS_RECORD) fm_ulckrec(file);
  return fm_error_detail(file, result, label, detail);
}

// Commits the change and gives back its locks: FM_OK, or the status of the failure (shown).
int finish_change(int file, const char* label, int held) {
  int status = fm_commit(file, label);
  if (held & HOLDS_INDEXES) fm_ulckndx(file);
  if (held & HOLDS_RECORD) fm_ulckrec(file);
  return status;
}

// Adds key with recno to index number index of file; on its own (no operation under way)
// as an operation of its own. 1 when done, else 0 (after the boxes for a kit failure).
int add_key(int file, int index, const unsigned char* key, long recno) {
  FileSlot* slot = fm_slot(file);
  if (!slot || index < 0 || index >= MAX_INDEXES || !slot->indexes[index].handle) return 0;
  NdxFile* handle = slot->indexes[index].handle;
  if (slot->batch) return 0;  // a batch holds whole adds only
  bool own = !db_dir_in_operation(slot->dir);
  if (own && fm_begin(file, "ADDKEY1") != FM_OK) return 0;
  int result = ndx_add(handle, key, recno);
  if (result != DB_OK) {
    if (own) fm_abort(file);
    fm_error(file, result, "ADDKEY1");
    return 0;
  }
  if (own && fm_commit(file, "ADDKEY2") != FM_OK) return 0;
  return 1;
}

// What an add holds besides its operation: the record count and index locks where the
// files need them (fm_file_locks), given back at its end. Inside a batch the batch holds
// them, and the add's operation is the batch's.
struct AddHolds {
  bool batch = false;
  bool count = false;
  bool indexes = false;
};

// Ends an add that wrote nothing: its operation dropped (a batch's failure ends the batch,
// whose earlier adds cannot be told apart from this one's writes), its locks given back.
void drop_add(int file, AddHolds* holds) {
  if (holds->batch) {
    fm_batch_abort(file);
  } else {
    fm_abort(file);
    if (holds->count) fm_ulcksiz(file);
    if (holds->indexes) fm_ulckndx(file);
  }
  holds->count = holds->indexes = false;
}

// The add of fm_addrec and fm_addrec_unique: unique_index (0-based) names the index whose
// key must not be there already for a live record, -1 none.
int add_record(int file, const void* record, int unique_index) {
  FileSlot* slot = fm_slot(file);
  if (!slot) return FM_BAD_ARGUMENT;
  int count = fm_index_count(slot);
  if (unique_index >= count || count > DB_DIR_MAX_INDEXES) return FM_BAD_ARGUMENT;
  unsigned char image[PACKED_RECORD_SIZE];
  fm_pack_record(file, record, image);
  // Every key is built before the write lock is taken: they depend on the record alone, and
  // a computed key (a number read by libphonenumber) costs more than the rest of the add,
  // which other copies' writers would otherwise wait through.
  unsigned char keys[DB_DIR_MAX_INDEXES][KEY_BUFFER_SIZE];
  for (int i = 0; i < count; ++i) fm_build_key_for(&slot->indexes[i], record, keys[i]);
  AddHolds holds;
  holds.batch = slot->batch;
  if (!holds.batch && fm_file_locks(slot)) {
    if (!fm_lcksiz(file)) return FM_IO_ERROR;
    holds.count = true;
    if (!fm_lckndx(file)) {
      fm_ulcksiz(file);
      return FM_IO_ERROR;
    }
    holds.indexes = true;
  }
  if (!holds.batch) {
    int status = fm_begin(file, "ADDREC1");
    if (status != FM_OK) {
      if (holds.count) fm_ulcksiz(file);
      if (holds.indexes) fm_ulckndx(file);
      return status;
    }
  }
  // The key buffer holds the last key looked at or added, as fm_addkey expects.
  unsigned char* key = fm_key_buffer();
  if (unique_index >= 0) {
    // Under the write lock: no other copy can add the key between this look and the add; in
    // a batch the look sees the batch's own adds before it.
    std::memcpy(key, keys[unique_index], KEY_BUFFER_SIZE);
    int live = fm_live_key(file, unique_index, key, "ADDREC3");
    if (live > 0) {
      // Nothing was written for this record: a batch goes on without it.
      if (!holds.batch) drop_add(file, &holds);
      return FM_DUPLICATE_KEY;
    }
    if (live < 0) {
      drop_add(file, &holds);
      return live;
    }
  }
  int result = dbf_write(slot->data, APPEND_RECNO, image);
  if (result != DB_OK) {
    int detail = dbf_detail_code(slot->data);
    drop_add(file, &holds);
    return fm_error_detail(file, result, "ADDREC1", detail);
  }
  if (holds.count) {
    fm_ulcksiz(file);
    holds.count = false;
  }
  long recno = dbf_last_appended(slot->data);
  fm_set_current_recno(recno);
  for (int i = 0; i < count; ++i) {
    std::memcpy(key, keys[i], KEY_BUFFER_SIZE);
    result = ndx_add(slot->indexes[i].handle, key, recno);
    if (result != DB_OK) {
      int detail = db_detail_code();
      drop_add(file, &holds);
      fm_ulckrec(file);
      return fm_error_detail(file, result, "ADDKEY1", detail);
    }
  }
  if (holds.batch) {
    fm_ulckrec(file);
    return FM_OK;
  }
  return finish_change(file, "ADDREC2", (holds.indexes ? HOLDS_INDEXES : 0) | HOLDS_RECORD);
}

// Rewrites record recno with record inside the operation under way and replaces its key in
// every index where it changes: the old keys come from the record as stored, not from what
// the caller shows (only those are in the indexes), so a failed read ends the change before
// anything is written. The new keys go through the key buffer, which keeps the last one, as
// in the add. DB_OK, or the failing step's result with *label.
int rewrite_record(int file, FileSlot* slot, long recno, const void* record, const char** label) {
  int count = fm_index_count(slot);
  unsigned char* old_record = static_cast<unsigned char*>(alloc_or_die(size_t(slot->record_length)));
  unsigned char* old_keys =
      static_cast<unsigned char*>(alloc_or_die(size_t(count > 0 ? count : 1) * KEY_BUFFER_SIZE));
  unsigned char image[PACKED_RECORD_SIZE];
  int deleted = 0;
  *label = "UPDREC4";
  int result = dbf_read(slot->data, recno, image, &deleted);
  if (result == DB_OK) {
    fm_unpack_record(file, image, old_record);
    for (int i = 0; i < count; ++i)
      fm_build_key_for(&slot->indexes[i], old_record, old_keys + size_t(i) * KEY_BUFFER_SIZE);
    fm_pack_record(file, record, image);
    *label = "UPDREC2";
    result = dbf_write(slot->data, recno, image);
  }
  unsigned char* key = fm_key_buffer();
  for (int i = 0; i < count && result == DB_OK; ++i) {
    fm_build_key_for(&slot->indexes[i], record, key);
    const unsigned char* old_key = old_keys + size_t(i) * KEY_BUFFER_SIZE;
    // A key that does not change keeps its entry: nothing of that index is written.
    if (std::memcmp(old_key, key, size_t(ndx_key_length(slot->indexes[i].handle))) == 0) continue;
    result = ndx_remove(slot->indexes[i].handle, old_key, recno);
    *label = "RMVKEY1";
    if (result == DB_OK) {
      result = ndx_add(slot->indexes[i].handle, key, recno);
      *label = "ADDKEY1";
    }
  }
  free(old_record);
  free(old_keys);
  return result;
}

}  // namespace

int fm_addkey(int file, int index) {
  return add_key(file, index, fm_key_buffer(), fm_current_recno());
}

int fm_addrec(int file, const void* record) { return add_record(file, record, -1); }

int fm_addrec_unique(int file, const void* record, int key_number) {
  if (key_number < 1) return FM_BAD_ARGUMENT;
  return add_record(file, record, key_number - 1);
}

int fm_updrec(int file, const void* record) {
  FileSlot* slot = fm_slot(file);
  if (!slot || slot->batch) return FM_BAD_ARGUMENT;
  IndexSlot* current = fm_current_index(slot);
  if (!current) return FM_BAD_ARGUMENT;
  if (fm_lckrec(file) != FM_OK) return FM_IO_ERROR;
  unsigned char found_key[KEY_BUFFER_SIZE];
  long recno = 0;
  int status = fetch_current(file, current, found_key, &recno, "UPDREC1");
  if (status != FM_OK) return status;
  fm_set_current_recno(recno);
  // The record lock always: Change holds it while the record is on screen. The index locks
  // where the files need them (fm_file_locks).
  int held = HOLDS_RECORD;
  if (fm_file_locks(slot)) {
    if (!fm_lckndx(file)) {
      fm_ulckrec(file);
      return FM_IO_ERROR;
    }
    held |= HOLDS_INDEXES;
  }
  status = fm_begin(file, "UPDREC2");
  if (status != FM_OK) {
    if (held & HOLDS_INDEXES) fm_ulckndx(file);
    fm_ulckrec(file);
    return status;
  }

  const char* label = nullptr;
  int result = rewrite_record(file, slot, recno, record, &label);
  if (result != DB_OK) return fail_change(file, result, label, held);
  return finish_change(file, "UPDREC3", held);
}

int fm_delrec(int file) {
  FileSlot* slot = fm_slot(file);
  if (slot && slot->batch) return FM_BAD_ARGUMENT;
  IndexSlot* current = fm_current_index(slot);
  if (!current) return FM_BAD_ARGUMENT;
  int status = fm_lckrec(file);
  // A record lock or a read of the directory refused by another copy is a lock not
  // obtained, as for an update: nothing is deleted, and it must not look done.
  if (status == FM_LOCKED) return FM_IO_ERROR;
  if (status != FM_OK) return status;
  long recno = 0;
  status = fetch_current(file, current, fm_key_buffer(), &recno, "DELREC1");
  if (status != FM_OK) return status;
  fm_set_current_recno(recno);
  status = fm_begin(file, "DELREC2");
  if (status != FM_OK) {
    fm_ulckrec(file);
    return status;
  }
  int result = dbf_mark_deleted(slot->data, recno);
  if (result != DB_OK) return fail_change(file, result, "DELREC2", HOLDS_RECORD);
  return finish_change(file, "DELREC3", HOLDS_RECORD);
}

int fm_read_record(int file, long recno, unsigned char* image, uint8_t* deleted) {
  FileSlot* slot = fm_slot(file);
  if (!slot) return FM_BAD_ARGUMENT;
  int result = dbf_flush(slot->data);
  if (result != DB_OK) return fail_step(file, result, "GETREC1", HOLDS_RECORD);
  int marked = 0;
  result = dbf_read(slot->data, recno, image, &marked);
  if (result != DB_OK) return fail_step(file, result, "GETREC2", HOLDS_RECORD);
  *deleted = marked ? 1 : 0;
  return FM_OK;
}

int fm_lock_read_entry(int file, const IndexSlot* index, long* recno, unsigned char* image,
                       uint8_t* deleted, bool* locked, bool hold) {
  *locked = false;
  FileSlot* slot = fm_slot(file);
  if (!slot || !index) return FM_BAD_ARGUMENT;
  unsigned char key[KEY_BUFFER_SIZE];  // the entry's key, which the landing does not need
  long entry = 0;
  int result = ndx_current(index->handle, key, &entry);
  if (result != DB_OK) return fm_error(file, result, "LCKREC1");
  *recno = entry;
  // Written out before the read as fm_read_record does (nothing to do unless a change of this
  // handle is unflushed); done before the lock here, so a failure has no lock to give back.
  result = dbf_flush(slot->data);
  if (result != DB_OK)  // nothing was locked yet: nothing to give back
    return fm_error_detail(file, result, "GETREC1", dbf_detail_code(slot->data));
  int marked = 0, failed_step = 0;
  result = hold ? dbf_lock_read(slot->data, entry, image, &marked, &failed_step)
                : dbf_look_read(slot->data, entry, image, &marked, &failed_step);
  // The locking part succeeded: the lock taken, or for a look the question answered.
  if (result == DB_OK || failed_step == DBF_STEP_READ) *locked = true;
  if (result == DB_OK) {
    *deleted = marked ? 1 : 0;
    return FM_OK;
  }
  if (failed_step == DBF_STEP_READ) {
    // A look leaves no lock, so only a landing that holds the record gives one back.
    if (hold) return fail_step(file, result, "GETREC2", HOLDS_RECORD);
    return fm_error_detail(file, result, "GETREC2", dbf_detail_code(slot->data));
  }
  return fm_error_detail(file, result, "LCKREC2", dbf_detail_code(slot->data));
}

int fm_getrec(int file, uint8_t* deleted) {
  return fm_read_record(file, fm_current_recno(), fm_record_image(), deleted);
}

// ---- Changes inside a batch

namespace {

// A batch's change that failed: the batch is dropped (nothing of it is written), then the
// failure is reported with the detail code taken at it.
int fail_batch(int file, int result, const char* label) {
  int detail = db_detail_code();
  fm_batch_abort(file);
  return fm_error_detail(file, result, label, detail);
}

}  // namespace

int fm_batch_read(int file, long recno, void* record, bool* deleted) {
  FileSlot* slot = fm_slot(file);
  if (!slot || !slot->batch || !record || !deleted) return FM_BAD_ARGUMENT;
  unsigned char image[PACKED_RECORD_SIZE];
  int marked = 0, step = 0;
  int result = dbf_look_read(slot->data, recno, image, &marked, &step);
  if (result == DB_LOCKED) return FM_LOCKED;
  if (result == DB_NO_RECORD) return FM_NO_RECORD;
  if (result != DB_OK) return fail_batch(file, result, step == DBF_STEP_READ ? "GETREC2" : "LCKREC2");
  fm_unpack_record(file, image, record);
  *deleted = marked != 0;
  return FM_OK;
}

int fm_batch_update(int file, long recno, const void* record) {
  FileSlot* slot = fm_slot(file);
  if (!slot || !slot->batch || !record) return FM_BAD_ARGUMENT;
  const char* label = nullptr;
  int result = rewrite_record(file, slot, recno, record, &label);
  if (result != DB_OK) return fail_batch(file, result, label);
  return FM_OK;
}

int fm_batch_delete(int file, long recno) {
  FileSlot* slot = fm_slot(file);
  if (!slot || !slot->batch) return FM_BAD_ARGUMENT;
  int result = dbf_mark_deleted(slot->data, recno);
  if (result != DB_OK) return fail_batch(file, result, "DELREC2");
  return FM_OK;
}
