// Record maintenance: adding a record with a key in every index, rewriting the current
// record and replacing its keys, marking it deleted, and reading it. Records are never
// removed; deleted ones keep their keys and are skipped by every read through an index.

#include <cstdlib>
#include <cstring>

#include "base/base.h"
#include "filemgr/filemgr_internal.h"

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
  int detail = db_detail_code();
  fm_ulcksiz(file);
  if (result != DB_OK) {
    fm_ulckndx(file);
    return fm_error_detail(file, result, "ADDREC1", detail);
  }
  result = dbf_flush(slot->data);
  if (result != DB_OK) {
    detail = db_detail_code();
    fm_ulckndx(file);
    return fm_error_detail(file, result, "ADDREC2", detail);
  }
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
  long recno = 0;
  int result = ndx_current(current->handle, st.found_key, &recno);
  if (result != DB_OK) {
    int detail = db_detail_code();
    fm_ulckrec(file);
    return fm_error_detail(file, result, "UPDREC1", detail);
  }
  st.current_recno = recno;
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
  result = dbf_read(slot->data, st.current_recno, st.packed_record, &deleted);
  if (result != DB_OK) {
    int detail = db_detail_code();
    free(old_keys);
    free(old_record);
    fm_ulckndx(file);
    fm_ulckrec(file);
    return fm_error_detail(file, result, "UPDREC4", detail);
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
    int detail = db_detail_code();
    free(old_keys);
    fm_ulckndx(file);
    fm_ulckrec(file);
    return fm_error_detail(file, result, "UPDREC2", detail);
  }
  result = dbf_flush(slot->data);
  if (result != DB_OK) {
    int detail = db_detail_code();
    free(old_keys);
    fm_ulckndx(file);
    fm_ulckrec(file);
    return fm_error_detail(file, result, "UPDREC3", detail);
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
  long recno = 0;
  int result = ndx_current(current->handle, st.key_buffer, &recno);
  if (result != DB_OK) {
    int detail = db_detail_code();
    fm_ulckrec(file);
    return fm_error_detail(file, result, "DELREC1", detail);
  }
  st.current_recno = recno;
  result = dbf_mark_deleted(slot->data, st.current_recno);
  if (result != DB_OK) {
    int detail = db_detail_code();
    fm_ulckrec(file);
    return fm_error_detail(file, result, "DELREC2", detail);
  }
  result = dbf_flush(slot->data);
  if (result != DB_OK) {
    int detail = db_detail_code();
    fm_ulckrec(file);
    return fm_error_detail(file, result, "DELREC3", detail);
  }
  fm_ulckrec(file);
  return 0;
}

int fm_getrec(int file, uint8_t* deleted) {
  FmState& st = fm_state();
  FileSlot* slot = fm_slot(file);
  if (!slot) return -3;
  int result = dbf_flush(slot->data);
  if (result != DB_OK) {
    int detail = db_detail_code();
    fm_ulckrec(file);
    return fm_error_detail(file, result, "GETREC1", detail);
  }
  int marked = 0;
  result = dbf_read(slot->data, st.current_recno, st.packed_record, &marked);
  if (result != DB_OK) {
    int detail = db_detail_code();
    fm_ulckrec(file);
    return fm_error_detail(file, result, "GETREC2", detail);
  }
  *deleted = marked ? 1 : 0;
  return 0;
}
