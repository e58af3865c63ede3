// Locks between copies of the program: the record shown or changed, the record count while
// a record is appended, and every index while keys change. Order of taking: record, record
// count, indexes; releasing goes the other way.

#include "base/base_lock.h"
#include "filemgr/filemgr_internal.h"

namespace {

// Attempts on the record count and the indexes are spaced about a millisecond apart (base_retry varies each pause): back to back, 200 attempts take well
// under a millisecond, far less than another copy holds these locks during a durable
// append, so the add would fail whenever two copies meet. 200 spaced attempts outlast
// another copy's whole add and still never wait without bound.
constexpr int ATTEMPT_PAUSE_US = 1000;

// A storage call retried while another copy holds what it needs (DB_LOCKED).
template <typename Attempt>
int attempt_spaced(Attempt attempt) {
  return base_retry(LOCK_TRIES, ATTEMPT_PAUSE_US, DB_LOCKED, [&](int) { return attempt(); });
}

}  // namespace

int fm_lock_entry(int file, const IndexSlot* index, long* recno) {
  FileSlot* slot = fm_slot(file);
  if (!slot || !index) return FM_BAD_ARGUMENT;
  unsigned char key[KEY_BUFFER_SIZE];  // the entry's key, which locking does not need
  long entry = 0;
  int result = ndx_current(index->handle, key, &entry);
  if (result != DB_OK) return fm_error(file, result, "LCKREC1");
  *recno = entry;
  result = dbf_lock_record(slot->data, entry);
  if (result == DB_OK || result == DB_ALREADY_LOCKED) return FM_OK;
  return fm_error(file, result, "LCKREC2");
}

int fm_lckrec(int file) {
  IndexSlot* index = fm_current_index(fm_slot(file));
  if (!index) return FM_BAD_ARGUMENT;
  long recno = fm_current_recno();
  int status = fm_lock_entry(file, index, &recno);
  fm_set_current_recno(recno);
  return status;
}

int fm_ulckrec(int file) {
  FileSlot* slot = fm_slot(file);
  if (!slot) return FM_BAD_ARGUMENT;
  int result = dbf_unlock_record(slot->data);
  if (result == DB_OK || result == DB_NOT_LOCKED || result == DB_INDEX_NOT_LOCKED) return FM_OK;
  return fm_error(file, result, "ULCKREC");
}

int fm_lcksiz(int file) {
  FileSlot* slot = fm_slot(file);
  if (!slot) return 0;
  int result = attempt_spaced([&] { return dbf_lock_count(slot->data); });
  if (result == DB_OK || result == DB_ALREADY_LOCKED) return 1;
  // The data handle's code, taken before the release: that records one of its own in the
  // same handle (none held is a failure to the kit).
  int detail = dbf_detail_code(slot->data);
  fm_ulckrec(file);
  fm_error_detail(file, result, "LCKSIZ", detail);
  return 0;
}

int fm_ulcksiz(int file) {
  FileSlot* slot = fm_slot(file);
  if (!slot) return DB_ERR_ARG;
  return dbf_unlock_count(slot->data);
}

int fm_lckndx(int file) {
  FileSlot* slot = fm_slot(file);
  if (!slot) return 0;
  bool taken[MAX_INDEXES] = {};
  for (int i = 0; i < MAX_INDEXES && slot->indexes[i].handle; ++i) {
    int result = attempt_spaced([&] { return ndx_lock(slot->indexes[i].handle); });
    // Only what this call took is given back on failure; a lock held before it belongs to
    // the caller.
    taken[i] = result == DB_OK;
    if (result != DB_OK && result != DB_ALREADY_LOCKED) {
      fm_error(file, result, "LCKNDX");
      for (int j = 0; j < i; ++j) {
        if (taken[j]) ndx_unlock(slot->indexes[j].handle);
      }
      return 0;
    }
  }
  return 1;
}

int fm_ulckndx(int file) {
  FileSlot* slot = fm_slot(file);
  if (!slot) return 0;
  for (int i = 0; i < MAX_INDEXES && slot->indexes[i].handle; ++i) {
    int result = ndx_unlock(slot->indexes[i].handle);
    if (result != DB_OK && result != DB_INDEX_NOT_LOCKED) fm_error(file, result, "ULCKNDX");
  }
  return 0;
}

bool fm_file_locks(const FileSlot* slot) { return !slot->dir || db_dir_network(slot->dir); }
