// The file table's single instance, and the translation of kit results into statuses and
// error boxes.

#include <cstring>

#include "filemgr/filemgr_internal.h"
#include "screen/screen.h"

namespace {
FmState state;
}  // namespace

FmState& fm_state() { return state; }

FileSlot* fm_slot(int file) {
  if (file < 0 || file >= MAX_DATA_FILES) return nullptr;
  FileSlot* slot = &state.file_table[file];
  return slot->in_use ? slot : nullptr;
}

IndexSlot* fm_current_index(FileSlot* slot) {
  if (!slot) return nullptr;
  int n = slot->current_index;
  // The key number is taken without a range check (fm_select_index), so an out-of-range
  // choice must fail here rather than reach past the table.
  if (n < 0 || n >= MAX_INDEXES || !slot->indexes[n].handle) return nullptr;
  return &slot->indexes[n];
}

int fm_index_count(const FileSlot* slot) {
  int n = 0;
  while (n < MAX_INDEXES && slot->indexes[n].handle) ++n;
  return n;
}

int fm_status_of(int result) {
  switch (result) {
    case DB_OK:
      return 0;
    case DB_ERR_NOT_FOUND:
    case DB_ERR_OPEN:
      return -2;
    case DB_ERR_ARG:
      return -3;
    case DB_EMPTY:
    case DB_GREATER:
    case DB_AT_END:
    case DB_AT_START:
    case DB_NO_RECORD:
      return -5;
    case DB_LOCKED:
      return -9;
    case DB_INDEX_NOT_LOCKED:
      return -10;
    default:
      return -1;
  }
}

void fm_show_error_boxes(int file, int result, const char* label) {
  fm_show_error_boxes(file, result, label, db_detail_code());
}

void fm_show_error_boxes(int file, int result, const char* label, int detail) {
  state.last_status = result;
  const FileSlot* slot = (file >= 0 && file < MAX_DATA_FILES) ? &state.file_table[file] : nullptr;
  const char* base = slot ? slot->base_name : "";
  show_message("dBC III ERROR %d, FILE %s, RTN %s", result, base, label);
  show_message("dBC III Error Code %d, %s, %s", detail, base, label);
}

int fm_error_detail(int file, int result, const char* label, int detail) {
  state.last_status = result;
  int status = fm_status_of(result);
  if (status == -1) fm_show_error_boxes(file, result, label, detail);
  return status;
}

int fm_error(int file, int result, const char* label) {
  return fm_error_detail(file, result, label, db_detail_code());
}

int show_status(int status) {
  switch (status) {
    case 0:
      return 0;
    case -1:
      show_message("I/O ERROR");
      break;
    case -2:
      show_message("Can't Find File");
      break;
    case -5:
      show_message("Record Does Not Exist");
      break;
    case -6:
      show_message("Record Exists - Duplicate Key Value");
      break;
    case -7:
      show_message("Top of File");
      break;
    case -8:
      show_message("End of File");
      break;
    case -9:
      show_message("Record Locked by Another User");
      break;
    case -11:
      show_message("No More Matching Records");
      break;
    default:  // -3, -10 and anything unknown have no message of their own
      show_message("Screen Error %d", status);
      break;
  }
  return 1;
}

long fm_current_recno() { return state.current_recno; }

void fm_reset() {
  // Close quietly whatever is still open so a test that stops early leaks no handle.
  for (FileSlot& slot : state.file_table) {
    for (IndexSlot& index : slot.indexes) {
      if (index.handle) ndx_close(index.handle);
    }
    if (slot.data) dbf_close(slot.data);
    if (slot.dir) db_dir_close(slot.dir);
  }
  state = FmState{};
}
