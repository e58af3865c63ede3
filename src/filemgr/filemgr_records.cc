// Record maintenance: adding a record with a key in every index, rewriting the current
// record and replacing its keys, marking it deleted, and reading it. Records are never
// removed; deleted ones keep their keys and are skipped by every read through an index.
// Each change is one operation of the directory (filemgr_journal.cc): its writes reach the
// data file and every index together or not at all; a failed step drops them all.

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

// Fetches the current entry of the index, its key into key and its number into
// current_recno; the caller holds the record lock, which a failure gives back.
int fetch_current(int file, IndexSlot* index, unsigned char* key, const char* label) {
  long recno = 0;
  int result = ndx_current(index->handle, key, &recno);
  if (result != DB_OK) return fail_step(file, result, label, HOLDS_RECORD);
  fm_state().current_recno = recno;
  return 0;
}

}  // namespace

int fm_addkey(int file, int index) {
  FmState& st = fm_state();
  FileSlot* slot = fm_slot(file);
  if (!slot || index < 0 || index >= MAX_INDEXES || !slot->indexes[index].handle) return 0;
  NdxFile* handle = slot->indexes[index].handle;
  // On its own, one key is an operation of its own; inside an add or update it is part of
  // that one.
  bool own = !db_dir_in_operation(slot->dir);
  if (own && fm_begin(file, "ADDKEY1") != 0) return 0;
  int result = ndx_add(handle, st.key_buffer, st.current_recno);
  if (result != DB_OK) {
    if (own) fm_abort(file);
    fm_error(file, result, "ADDKEY1");
    return 0;
  }
  if (own && fm_commit(file, "ADDKEY2") != 0) return 0;
  return 1;
}

namespace {

// Gives back the locks of a change that failed, indexes before the record, and reports the
// failure with the detail code taken at the failure. Nothing of the change was written.
int fail_change(int file, int result, const char* label, int held) {
  int detail = db_detail_code();
  fm_abort(file);
  if (held & HOLDS_INDEXES) fm_ulckndx(file);
  if (held & HOLDS_RECORD) fm_ulckrec(file);
  return fm_error_detail(file, result, label, detail);
}

// Commits the change and gives back its locks: 0, or the status of the failure (shown).
int finish_change(int file, const char* label, int held) {
  int status = fm_commit(file, label);
  if (held & HOLDS_INDEXES) fm_ulckndx(file);
  if (held & HOLDS_RECORD) fm_ulckrec(file);
  return status;
}

// The add of fm_addrec and fm_addrec_unique: unique_index (0-based) names the index whose
// key must not be there already for a live record, -1 none.
int add_record(int file, const void* record, int unique_index) {
  FmState& st = fm_state();
  FileSlot* slot = fm_slot(file);
  if (!slot) return -3;
  int16_t saved_index = slot->current_index;
  int count = fm_index_count(slot);
  if (unique_index >= count) return -3;
  fm_pack_record(file, record, st.packed_record);
  if (!fm_lcksiz(file)) return -1;
  if (!fm_lckndx(file)) {
    fm_ulcksiz(file);
    return -1;
  }
  int status = fm_begin(file, "ADDREC1");
  if (status != 0) {
    fm_ulcksiz(file);
    fm_ulckndx(file);
    return status;
  }
  if (unique_index >= 0) {
    // Under the write lock: no other copy can add the key between this look and the add.
    slot->current_index = int16_t(unique_index);
    fm_build_key(file, record, st.key_buffer);
    slot->current_index = saved_index;
    int live = fm_live_key(file, unique_index, st.key_buffer, "ADDREC3");
    if (live != 0) {
      fm_abort(file);
      fm_ulcksiz(file);
      fm_ulckndx(file);
      return live > 0 ? -6 : live;
    }
  }
  int result = dbf_write(slot->data, APPEND_RECNO, st.packed_record);
  if (result != DB_OK) {
    int detail = db_detail_code();
    fm_abort(file);
    fm_ulcksiz(file);
    fm_ulckndx(file);
    return fm_error_detail(file, result, "ADDREC1", detail);
  }
  fm_ulcksiz(file);
  st.current_recno = dbf_last_appended(slot->data);
  for (int i = 0; i < count; ++i) {
    slot->current_index = int16_t(i);
    fm_build_key(file, record, st.key_buffer);
    result = ndx_add(slot->indexes[i].handle, st.key_buffer, st.current_recno);
    if (result != DB_OK) {
      slot->current_index = saved_index;
      return fail_change(file, result, "ADDKEY1", HOLDS_INDEXES | HOLDS_RECORD);
    }
  }
  slot->current_index = saved_index;
  return finish_change(file, "ADDREC2", HOLDS_INDEXES | HOLDS_RECORD);
}

}  // namespace

int fm_addrec(int file, const void* record) { return add_record(file, record, -1); }

int fm_addrec_unique(int file, const void* record, int key_number) {
  if (key_number < 1) return -3;
  return add_record(file, record, key_number - 1);
}

int fm_updrec(int file, const void* record) {
  FmState& st = fm_state();
  FileSlot* slot = fm_slot(file);
  if (!slot) return -3;
  int16_t saved_index = slot->current_index;
  IndexSlot* current = fm_current_index(slot);
  if (!current) return -3;
  if (fm_lckrec(file) != 0) return -1;
  int status = fetch_current(file, current, st.found_key, "UPDREC1");
  if (status != 0) return status;
  if (!fm_lckndx(file)) {
    fm_ulckrec(file);
    return -1;
  }
  status = fm_begin(file, "UPDREC2");
  if (status != 0) {
    fm_ulckndx(file);
    fm_ulckrec(file);
    return status;
  }

  // The old keys come from the record as stored, not from what the caller shows: only
  // those are in the indexes. Without them the keys could not be replaced, so a failed
  // read ends the update before anything is written.
  int count = fm_index_count(slot);
  unsigned char* old_record = static_cast<unsigned char*>(alloc_or_die(size_t(slot->record_length)));
  unsigned char* old_keys =
      static_cast<unsigned char*>(alloc_or_die(size_t(count > 0 ? count : 1) * KEY_BUFFER_SIZE));
  int deleted = 0;
  int result = dbf_read(slot->data, st.current_recno, st.packed_record, &deleted);
  if (result != DB_OK) {
    free(old_keys);
    free(old_record);
    return fail_change(file, result, "UPDREC4", HOLDS_INDEXES | HOLDS_RECORD);
  }
  fm_unpack_record(file, st.packed_record, old_record);
  for (int i = 0; i < count; ++i) {
    slot->current_index = int16_t(i);
    fm_build_key(file, old_record, old_keys + size_t(i) * KEY_BUFFER_SIZE);
  }
  slot->current_index = saved_index;
  free(old_record);

  fm_pack_record(file, record, st.packed_record);
  result = dbf_write(slot->data, st.current_recno, st.packed_record);
  if (result != DB_OK) {
    free(old_keys);
    return fail_change(file, result, "UPDREC2", HOLDS_INDEXES | HOLDS_RECORD);
  }
  for (int i = 0; i < count; ++i) {
    slot->current_index = int16_t(i);
    fm_build_key(file, record, st.key_buffer);
    const unsigned char* old_key = old_keys + size_t(i) * KEY_BUFFER_SIZE;
    // A key that does not change keeps its entry: nothing of that index is written.
    if (std::memcmp(old_key, st.key_buffer, size_t(fm_key_length(slot, i))) == 0) continue;
    result = ndx_remove(slot->indexes[i].handle, old_key, st.current_recno);
    const char* label = "RMVKEY1";
    if (result == DB_OK) {
      result = ndx_add(slot->indexes[i].handle, st.key_buffer, st.current_recno);
      label = "ADDKEY1";
    }
    if (result != DB_OK) {
      free(old_keys);
      slot->current_index = saved_index;
      return fail_change(file, result, label, HOLDS_INDEXES | HOLDS_RECORD);
    }
  }
  free(old_keys);
  slot->current_index = saved_index;
  return finish_change(file, "UPDREC3", HOLDS_INDEXES | HOLDS_RECORD);
}

int fm_delrec(int file) {
  FmState& st = fm_state();
  FileSlot* slot = fm_slot(file);
  IndexSlot* current = fm_current_index(slot);
  if (!current) return -3;
  int status = fm_lckrec(file);
  if (status != 0) return status;
  status = fetch_current(file, current, st.key_buffer, "DELREC1");
  if (status != 0) return status;
  status = fm_begin(file, "DELREC2");
  if (status != 0) {
    fm_ulckrec(file);
    return status;
  }
  int result = dbf_mark_deleted(slot->data, st.current_recno);
  if (result != DB_OK) return fail_change(file, result, "DELREC2", HOLDS_RECORD);
  return finish_change(file, "DELREC3", HOLDS_RECORD);
}

int fm_getrec(int file, uint8_t* deleted) {
  FmState& st = fm_state();
  FileSlot* slot = fm_slot(file);
  if (!slot) return -3;
  int result = dbf_flush(slot->data);
  if (result != DB_OK) return fail_step(file, result, "GETREC1", HOLDS_RECORD);
  int marked = 0;
  result = dbf_read(slot->data, st.current_recno, st.packed_record, &marked);
  if (result != DB_OK) return fail_step(file, result, "GETREC2", HOLDS_RECORD);
  *deleted = marked ? 1 : 0;
  return 0;
}
