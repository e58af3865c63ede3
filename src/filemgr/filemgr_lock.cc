// Locks between copies of the program: the record shown or changed, the record count while
// a record is appended, and every index while keys change. Order of taking: record, record
// count, indexes; releasing goes the other way.

#include <unistd.h>

#include <cstdint>
#include <ctime>

#include "filemgr/filemgr_internal.h"

namespace {

// Attempts on the record count and the indexes are spaced about a millisecond apart: back
// to back, 200 attempts take well under a millisecond, far less than another copy holds
// these locks during a durable append, so the add would fail whenever two copies meet.
// 200 spaced attempts outlast another copy's whole add and still never wait without bound.
// The pause varies between 0.5 and 1.5 ms: copies that pause alike fall into step, and one
// that always asks just before the holder lets go would lose every round.
void pause_between_attempts() {
  static uint64_t seed = 0;
  static pid_t seeded_for = 0;
  pid_t pid = getpid();
  if (pid != seeded_for) {  // a forked copy must not repeat its parent's sequence
    seeded_for = pid;
    seed = uint64_t(pid) * 0x9E3779B97F4A7C15ULL ^ uint64_t(clock());
  }
  seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  long nanoseconds = 500000 + long((seed >> 33) % 1000000);
  timespec pause{0, nanoseconds};
  nanosleep(&pause, nullptr);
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
  int result = DB_OK;
  for (int attempt = 0; attempt < LOCK_TRIES; ++attempt) {
    if (attempt > 0) pause_between_attempts();
    result = dbf_lock_count(slot->data);
    if (result == DB_OK || result == DB_ALREADY_LOCKED) return 1;
    if (result != DB_LOCKED) break;  // a failure that waiting does not cure
  }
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
    int result = DB_OK;
    bool locked = false;
    for (int attempt = 0; attempt < LOCK_TRIES; ++attempt) {
      if (attempt > 0) pause_between_attempts();
      result = ndx_lock(slot->indexes[i].handle);
      if (result == DB_OK || result == DB_ALREADY_LOCKED) {
        locked = true;
        // Only what this call took is given back on failure; a lock held before it
        // belongs to the caller.
        taken[i] = result == DB_OK;
        break;
      }
      if (result != DB_LOCKED) break;
    }
    if (!locked) {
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

int fm_begin_attempts(DbDir* dir) {
  int result = DB_LOCKED;
  for (int attempt = 0; attempt < LOCK_TRIES; ++attempt) {
    if (attempt > 0) pause_between_attempts();
    result = db_dir_begin(dir);
    if (result != DB_LOCKED) break;  // a failure that waiting does not cure
  }
  return result;
}
