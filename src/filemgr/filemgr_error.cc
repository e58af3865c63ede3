// Storage results turned into statuses and the two dBC III error boxes, and the messages
// of the statuses.

#include <cstdio>

#include "filemgr/filemgr_internal.h"
#include "screen/screen.h"

// Turns storage results into the statuses that callers get back, and decides which failures also
// reach the user as boxes. Results with a status of their own, such as DB_LOCKED, go back
// silently; whatever falls to the default becomes FM_IO_ERROR, the one status for which
// fm_error_detail shows or defers the boxes. A new storage result that is not listed here
// therefore counts as an I/O error and brings up both boxes.
int fm_status_of(int result) {
  switch (result) {
    case DB_OK:
      return FM_OK;
    case DB_ERR_NOT_FOUND:
    case DB_ERR_OPEN:
      return FM_NO_FILE;
    case DB_ERR_ARG:
      return FM_BAD_ARGUMENT;
    case DB_EMPTY:
    case DB_GREATER:
    case DB_AT_END:
    case DB_AT_START:
    case DB_NO_RECORD:
      return FM_NO_RECORD;
    case DB_LOCKED:
      return FM_LOCKED;
    case DB_INDEX_NOT_LOCKED:
      return FM_NOT_LOCKED;
    default:
      return FM_IO_ERROR;
  }
}

// Reads the detail code at once, so call it before any other storage call can replace that code.
void fm_show_error_boxes(int file, int result, const char* label) {
  fm_show_error_boxes(file, result, label, db_detail_code());
}

void fm_show_error_boxes(int file, int result, const char* label, int detail) {
  fm_set_last_failure(result, detail, db_last_errno());
  const FileSlot* slot = fm_table_entry(file);
  // A file without a table entry still gets its boxes, with an empty name.
  const char* base = slot ? slot->base_name : "";
  show_message("dBC III ERROR %d, FILE %s, RTN %s", result, base, label);
  show_message("dBC III Error Code %d, %s, %s", detail, base, label);
}

// Takes the detail code as an argument so that a caller can save it, do cleanup that calls the
// storage library, and still report the original failure.
int fm_error_detail(int file, int result, const char* label, int detail) {
  // Recorded before the status is examined, so failures that show no box are remembered too.
  fm_set_last_failure(result, detail, db_last_errno());
  int status = fm_status_of(result);
  if (status != FM_IO_ERROR) return status;
  FileSlot* slot = fm_table_entry(file);
  if (slot && slot->read_depth > 0) {
    // Shown when the read section ends (fm_show_pending_boxes).
    if (!slot->pending) {
      // Only the first failure of a read section is kept for the boxes; later ones still return
      // their status and update the last failure.
      slot->pending = true;
      slot->pending_result = result;
      slot->pending_detail = detail;
      // The label is copied into the slot, cut to fit, so the caller's string need not outlive the
      // read section.
      snprintf(slot->pending_label, sizeof slot->pending_label, "%s", label);
    }
    return status;
  }
  fm_show_error_boxes(file, result, label, detail);
  return status;
}

void fm_show_pending_boxes(int file) {
  FileSlot* slot = fm_table_entry(file);
  // With nested read sections, nothing is shown until read_depth is back to 0, so lower the depth
  // before calling this.
  if (!slot || !slot->pending || slot->read_depth > 0) return;
  slot->pending = false;
  fm_show_error_boxes(file, slot->pending_result, slot->pending_label, slot->pending_detail);
}

int fm_error(int file, int result, const char* label) {
  return fm_error_detail(file, result, label, db_detail_code());
}

// Returns 0 only for FM_OK and 1 for any other value, after showing exactly one message.
int show_status(int status) {
  switch (status) {
    case FM_OK:
      return 0;
    case FM_IO_ERROR:
      show_message("I/O ERROR");
      break;
    case FM_NO_FILE:
      show_message("Can't Find File");
      break;
    case FM_NO_RECORD:
      show_message("Record Does Not Exist");
      break;
    case FM_DUPLICATE_KEY:
      show_message("Record Exists - Duplicate Key Value");
      break;
    case FM_TOP_OF_FILE:
      show_message("Top of File");
      break;
    case FM_END_OF_FILE:
      show_message("End of File");
      break;
    case FM_LOCKED:
      show_message("Record Locked by Another User");
      break;
    case FM_NO_MORE_MATCHES:
      show_message("No More Matching Records");
      break;
    default:  // FM_BAD_ARGUMENT, FM_NOT_LOCKED and anything unknown have no message of their own
      show_message("Screen Error %d", status);
      break;
  }
  return 1;
}
