// Every change of the files as one operation of the storage library's directory: the data
// file and its indexes change all at once through the journal beside them, or not at all,
// whenever the process dies or a write fails (docs/journal.md). Here the file manager opens
// the directory, attempts its write lock as it attempts the other locks, and turns the
// directory's failures into statuses and boxes. Finds and steps need nothing here: the
// attached indexes take the directory's shared write lock for each of them.

#include <cstdio>
#include <cstring>

#include "dbase/db_detail.h"
#include "filemgr/filemgr_internal.h"
#include "screen/screen.h"

namespace {

// A recovery that failed leaves the files as they were and writes nothing more: the user is
// told which files, so someone can look at them before the program is run again.
void show_recovery_failure(const FileSlot* slot, const char* data_path) {
  char journal[32];
  snprintf(journal, sizeof journal, "%.11s.JNL", slot->base_name);
  show_message("Recovery Failed: %s %s %.7s?.NDX", journal, data_path, slot->base_name);
}

// Whether a failure at the start of an operation came from completing what a writer that
// died left (then the files are said to need looking at), not from the journal's own header
// (a full disk, say).
bool recovery_step(int detail) {
  return (detail >= DETAIL_JNL_PENDING_REPLAY && detail <= DETAIL_JNL_PENDING_CLEAN) ||
         detail == DETAIL_JNL_PENDING_MISFIT;
}

}  // namespace

void fm_show_journal_refusal(const FileSlot* slot, int result, int detail) {
  const DbDetailEntry* why = db_detail_entry(detail);
  if (result == DB_JOURNAL_MISFIT)
    show_message("%.11s.JNL is damaged and the files hold changes it cannot account for",
                 slot->base_name);
  else
    show_message("%.11s.JNL cannot be used: %.50s", slot->base_name,
                 why ? why->what : "its header is broken");
  show_message("Run kestrano check, then kestrano repair --set-aside-journal");
}

int fm_dir_open(int file, const char* data_path, int index_count, const char* label) {
  FileSlot* slot = fm_table_entry(file);
  if (!slot || slot->dir) return slot ? FM_OK : FM_IO_ERROR;
  if (index_count < 1 || index_count > DB_DIR_MAX_INDEXES) {
    fm_show_error_boxes(file, DB_ERR_ARG, label, 0);
    return FM_IO_ERROR;
  }
  // The computed index, when this entry may have one, is the last, there or not.
  int flags = DB_DIR_SHARED;
  int count = index_count;
  if (slot->computed && index_count < 9 && index_count < DB_DIR_MAX_INDEXES) {
    ++count;
    flags |= DB_DIR_LAST_IF_THERE;
  }
  char paths[DB_DIR_MAX_INDEXES][32];
  const char* names[DB_DIR_MAX_INDEXES];
  for (int i = 0; i < count; ++i) {
    snprintf(paths[i], sizeof paths[i], "%.7s%c.NDX", slot->base_name, char('1' + i));
    names[i] = paths[i];
  }
  DbDir* dir = nullptr;
  int result = db_dir_open(data_path, count, names, flags, &dir);
  if (result == DB_OK) {
    slot->dir = dir;
    return FM_OK;
  }
  int detail = db_detail_code();
  if (result == DB_LOCKED) {
    show_message("Warning: if SHARE is not run, files will be lost");
    return FM_IO_ERROR;
  }
  fm_show_error_boxes(file, result, label, detail);
  if (result == DB_JOURNAL_UNUSABLE || result == DB_JOURNAL_MISFIT)
    fm_show_journal_refusal(slot, result, detail);
  else if (result == DB_ERR_IO || result == DB_ERR_CORRUPT || result == DB_ERR_FULL)
    show_recovery_failure(slot, data_path);
  return FM_IO_ERROR;
}

const char* fm_journal_set_aside(int file) {
  FileSlot* slot = fm_slot(file);
  if (!slot || !slot->dir) return "";
  return db_dir_set_aside(slot->dir, nullptr, nullptr, nullptr);
}

int fm_dir_attach(int file, const char* data_path, const char* label) {
  FileSlot* slot = fm_table_entry(file);
  if (!slot) return FM_IO_ERROR;
  int count = fm_index_count(slot);
  if (!slot->dir && fm_dir_open(file, data_path, count, label) != FM_OK) return FM_IO_ERROR;
  if (slot->computed && db_dir_index_count(slot->dir) > count) {
    if (fm_open_computed(file, label) != FM_OK) return FM_IO_ERROR;
    count = fm_index_count(slot);
  }
  int result = dbf_attach(slot->data, slot->dir);
  for (int i = 0; i < count && result == DB_OK; ++i)
    result = ndx_attach(slot->indexes[i].handle, slot->dir, i + 1);
  if (result != DB_OK) {
    // The files opened are not the directory's (replaced in between).
    fm_show_error_boxes(file, result, label);
    return FM_IO_ERROR;
  }
  return FM_OK;
}

int fm_dir_close(int file) {
  FileSlot* slot = fm_table_entry(file);
  if (!slot || !slot->dir) return FM_OK;
  int result = db_dir_close(slot->dir);
  slot->dir = nullptr;
  if (result != DB_OK) return fm_error(file, result, "CLOSE3");
  return FM_OK;
}

int fm_begin(int file, const char* label, bool* kept) {
  FileSlot* slot = fm_slot(file);
  if (!slot || !slot->dir) return FM_BAD_ARGUMENT;
  int result = db_dir_begin_within(slot->dir, slot->write_wait_us);
  if (kept) *kept = result == DB_LOCKED;
  if (result == DB_OK) return FM_OK;
  int detail = db_detail_code();
  int status = fm_error(file, result, label);
  // A write lock that another copy keeps is a lock not obtained, as a record count or an
  // index lock would be: the change fails with -1 ("I/O ERROR"), not as a record held.
  if (result == DB_LOCKED) return FM_IO_ERROR;
  if (result == DB_JOURNAL_UNUSABLE || result == DB_JOURNAL_MISFIT) {
    fm_show_journal_refusal(slot, result, detail);
  } else if (recovery_step(detail)) {
    char path[32];
    snprintf(path, sizeof path, "%.11s.DBF", slot->base_name);
    show_recovery_failure(slot, path);
  }
  return status;
}

int fm_commit(int file, const char* label) {
  FileSlot* slot = fm_slot(file);
  if (!slot || !slot->dir) return FM_BAD_ARGUMENT;
  int result = db_dir_commit(slot->dir);
  if (result == DB_OK) {
    // The operation stands; a checkpoint after it that could not flush the files is told
    // once (the journal keeps the records for the next opener).
    int notice = db_dir_take_notice(slot->dir);
    if (notice) fm_show_error_boxes(file, DB_ERR_IO, label, notice);
    return FM_OK;
  }
  return fm_error(file, result, label);
}

void fm_abort(int file) {
  FileSlot* slot = fm_slot(file);
  if (slot && slot->dir) db_dir_abort(slot->dir);
}

namespace {

// The batch's count and index locks given back, indexes first, and the batch over.
void end_batch(int file, FileSlot* slot) {
  if (slot->batch_locks) {
    fm_ulckndx(file);
    fm_ulcksiz(file);
  }
  slot->batch = false;
  slot->batch_locks = false;
}

}  // namespace

int fm_batch_begin(int file) {
  FileSlot* slot = fm_slot(file);
  if (!slot || !slot->dir || slot->batch || db_dir_in_operation(slot->dir)) return FM_BAD_ARGUMENT;
  bool locks = fm_file_locks(slot);
  if (locks && !fm_lcksiz(file)) return FM_IO_ERROR;
  if (locks && !fm_lckndx(file)) {
    fm_ulcksiz(file);
    return FM_IO_ERROR;
  }
  bool kept = false;
  int status = fm_begin(file, "BATCH1", &kept);
  if (kept) status = FM_LOCKED;
  slot->batch = status == FM_OK;
  slot->batch_locks = locks;
  if (status != FM_OK) end_batch(file, slot);
  return status;
}

int fm_batch_commit(int file) {
  FileSlot* slot = fm_slot(file);
  if (!slot || !slot->batch) return FM_BAD_ARGUMENT;
  int status = fm_commit(file, "BATCH2");
  end_batch(file, slot);
  fm_ulckrec(file);
  return status;
}

void fm_batch_abort(int file) {
  FileSlot* slot = fm_slot(file);
  if (!slot || !slot->batch) return;
  fm_abort(file);
  end_batch(file, slot);
}

bool fm_in_batch(int file) {
  FileSlot* slot = fm_slot(file);
  return slot && slot->batch;
}

DbDir* fm_directory(int file) {
  FileSlot* slot = fm_slot(file);
  return slot ? slot->dir : nullptr;
}

long fm_batch_bytes(int file) {
  FileSlot* slot = fm_slot(file);
  return slot && slot->batch ? long(db_dir_operation_bytes(slot->dir)) : 0;
}

int fm_set_write_wait(int file, long milliseconds) {
  FileSlot* slot = fm_slot(file);
  if (!slot || milliseconds < 0) return FM_BAD_ARGUMENT;
  slot->write_wait_us = milliseconds * 1000;
  return FM_OK;
}

int fm_live_key(int file, int index, const unsigned char* key, const char* label) {
  FileSlot* slot = fm_slot(file);
  if (!slot || index < 0 || index >= fm_index_count(slot)) return FM_BAD_ARGUMENT;
  NdxFile* handle = slot->indexes[index].handle;
  int length = ndx_key_length(handle);
  int result = ndx_find(handle, key);
  if (result == DB_GREATER || result == DB_AT_END || result == DB_EMPTY) return 0;
  if (result != DB_OK) return fm_error(file, result, label);
  unsigned char image[PACKED_RECORD_SIZE];
  unsigned char found[DB_MAX_KEY];
  long recno = 0;
  long entries_left = 0;
  if (dbf_record_count(slot->data, &entries_left) != DB_OK) entries_left = 0;
  result = ndx_current(handle, found, &recno);
  // Deleted records keep their keys: only a live one makes the key taken. A corrupt
  // index cannot keep this going: no key has more entries than the file has records.
  while (result == DB_OK && std::memcmp(found, key, size_t(length)) == 0) {
    int deleted = 0;
    result = dbf_read(slot->data, recno, image, &deleted);
    if (result != DB_OK) break;
    if (!deleted) return 1;
    if (entries_left-- < 0) {
      result = DB_ERR_CORRUPT;  // more entries of one key than records: a loop
      break;
    }
    result = ndx_next(handle, found, &recno);
  }
  if (result == DB_OK || result == DB_AT_END) return 0;
  return fm_error(file, result, label);
}
