// Record maintenance: adding a record with a key in every index, rewriting the current
// record and replacing its keys, marking it deleted, and reading it. Records are never
// removed; deleted ones keep their keys and are skipped by every read through an index.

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
  int result = ndx_add(handle, st.key_buffer, st.current_recno);
  if (result != DB_OK) {
    fm_error(file, result, "ADDKEY1");
    return 0;
  }
  result = ndx_flush(handle);
  if (result != DB_OK) {
    fm_error(file, result, "ADDKEY2");
    return 0;
  }
  return 1;
}

int fm_addrec(int file, const void* record) {
  FmState& st = fm_state();
  FileSlot* slot = fm_slot(file);
  if (!slot) return -3;
  int16_t saved_index = slot->current_index;
  fm_pack_record(file, record, st.packed_record);
  if (!fm_lcksiz(file)) return -1;
  if (!fm_lckndx(file)) {
    fm_ulcksiz(file);
    return -1;
  }
  int result = dbf_write(slot->data, APPEND_RECNO, st.packed_record);
  int detail = dbf_detail_code(slot->data);
  fm_ulcksiz(file);
  if (result != DB_OK) {
    fm_ulckndx(file);
    return fm_error_detail(file, result, "ADDREC1", detail);
  }
  result = dbf_flush(slot->data);
  if (result != DB_OK) return fail_step(file, result, "ADDREC2", HOLDS_INDEXES);
  st.current_recno = dbf_last_appended(slot->data);
  bool all = true;
  int count = fm_index_count(slot);
  for (int i = 0; i < count; ++i) {
    slot->current_index = int16_t(i);
    fm_build_key(file, record, st.key_buffer);
    if (!fm_addkey(file, i)) {
      all = false;
      break;
    }
  }
  fm_ulckndx(file);
  fm_ulckrec(file);
  slot->current_index = saved_index;
  return all ? 0 : -1;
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
    return fail_step(file, result, "UPDREC4", HOLDS_INDEXES | HOLDS_RECORD);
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
    return fail_step(file, result, "UPDREC2", HOLDS_INDEXES | HOLDS_RECORD);
  }
  result = dbf_flush(slot->data);
  if (result != DB_OK) {
    free(old_keys);
    return fail_step(file, result, "UPDREC3", HOLDS_INDEXES | HOLDS_RECORD);
  }
  bool all = true;
  for (int i = 0; i < count; ++i) {
    slot->current_index = int16_t(i);
    fm_build_key(file, record, st.key_buffer);
    result = ndx_remove(slot->indexes[i].handle, old_keys + size_t(i) * KEY_BUFFER_SIZE,
                        st.current_recno);
    if (result != DB_OK) {
      fm_error(file, result, "RMVKEY1");
      all = false;
      break;
    }
    if (!fm_addkey(file, i)) {
      all = false;
      break;
    }
  }
  free(old_keys);
  fm_ulckndx(file);
  fm_ulckrec(file);
  slot->current_index = saved_index;
  return all ? 0 : -1;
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
  int result = dbf_mark_deleted(slot->data, st.current_recno);
  if (result != DB_OK) return fail_step(file, result, "DELREC2", HOLDS_RECORD);
  result = dbf_flush(slot->data);
  if (result != DB_OK) return fail_step(file, result, "DELREC3", HOLDS_RECORD);
  fm_ulckrec(file);
  return 0;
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
