// The records side of a sync: the directory opened through the file manager, as import opens
// it; its live records read in one ordered pass; its changes made in batches, each one
// operation of the journal with the state rows the engine writes beside them, and each
// change made only while its record is as the plan read it.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/base_lock.h"
#include "filemgr/filemgr.h"
#include "phone/phone.h"
#include "sync/sync_internal.h"
#include "text/text.h"

namespace {

// A pass's batch that found the write lock held, tried again this many times.
constexpr int READ_TRIES = 50;

Values values_of(const DirectoryRecord& r, int encoding) {
  Values v;
  const char* fields[FIELD_COUNT] = {r.firstname, r.lastname, r.telephone, r.company};
  for (int f = 0; f < FIELD_COUNT; ++f) {
    size_t n = strnlen(fields[f], size_t(field_specs[f].width));
    while (n > 0 && fields[f][n - 1] == ' ') --n;
    v.f[f] = text_stored_to_utf8(encoding, std::string_view(fields[f], n));
  }
  return v;
}

DirectoryRecord record_of(const Values& v, int encoding) {
  DirectoryRecord r;
  std::memset(&r, 0, sizeof r);
  for (int f = 0; f < FIELD_COUNT; ++f) {
    std::string bytes = directory_stored_value(encoding, FieldId(f), v.f[f]).bytes;
    std::memcpy(reinterpret_cast<char*>(&r) + field_specs[f].offset, bytes.data(), bytes.size());
  }
  return r;
}

std::string failure(const char* what) {
  FmFailure f = fm_last_failure();
  std::string why = std::string(what) + " (error " + std::to_string(f.result) + ", step " +
                    std::to_string(f.detail) + ")";
  if (f.err == ENOSPC || f.err == EDQUOT) why += ": the disk is full";
  return why;
}

// The record at recno as stored now, inside the batch: LOCAL_OK when it is live, held by no
// other copy and equal to expected.
int still_as_read(LocalStore* local, long recno, const Values& expected, std::string* error) {
  DirectoryRecord r;
  bool deleted = false;
  int status = fm_batch_read(local->file, recno, &r, &deleted);
  if (status == FM_LOCKED || status == FM_NO_RECORD) return LOCAL_CHANGED;
  if (status != FM_OK) {
    *error = failure("a record cannot be read");
    return LOCAL_FAILED;
  }
  return !deleted && values_of(r, local->encoding) == expected ? LOCAL_OK : LOCAL_CHANGED;
}

}  // namespace

bool local_open(LocalStore* local, bool dry_run, std::string* error) {
  *local = LocalStore{};
  bool have_files = access(DATA_FILE_NAME, F_OK) == 0;
  if (!have_files && dry_run) return true;
  int encoding = creation_encoding();
  if (!have_files && encoding < 0) {
    *error = std::string(ENCODING_VARIABLE) + " must be utf-8 or cp437, not \"" +
             getenv(ENCODING_VARIABLE) + "\"";
    return false;
  }
  if (encoding >= 0) fm_set_create_encoding(encoding);
  // Every add and change keeps the number index in step, as the import's do; a directory
  // made before it gets it first (when this copy has it alone), under KESTRANO_REGION's.
  char region[PHONE_REGION_SIZE];
  if (environment_region(region) < 0) {
    *error = std::string(REGION_VARIABLE) + " must name a region such as DE, GB or US, not \"" +
             getenv(REGION_VARIABLE) + "\"";
    return false;
  }
  use_number_index(region);
  int made = 0;
  if (have_files) number_index_make(region, &made);
  char base[DIR_BASE_SIZE];
  std::snprintf(base, sizeof base, "%s", DIRECTORY_BASE_NAME);
  int file = fm_open(base, DIRECTORY_RECORD_LENGTH, have_files ? 2 : 1, directory_keys,
                     FIELD_COUNT, directory_fields());
  if (file < 0) {
    *error = failure("the directory cannot be opened");
    return false;
  }
  local->file = file;
  local->encoding = fm_text_encoding(file);
  local->dir = fm_directory(file);
  // Numbers are compared under the region the directory keeps (its number index names it).
  char stored[PHONE_REGION_SIZE];
  if (stored_region(stored) < 0) stored[0] = '\0';
  local->region = stored;
  // A command waits for other copies' writers as import does: nobody is at the keyboard.
  fm_set_write_wait(file, 10000);
  return true;
}

void local_close(LocalStore* local) {
  if (local->file >= 0) fm_close(local->file);
  if (local->sync_lock >= 0) close(local->sync_lock);
  *local = LocalStore{};
}

bool local_lock_sync(LocalStore* local, std::string* error) {
  if (local->file < 0) return true;  // a dry run without a directory changes nothing
  int fd = open(DATA_FILE_NAME, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string("cannot open ") + DATA_FILE_NAME + ": " + std::strerror(errno);
    return false;
  }
  int r = base_region_lock(fd, off_t(DIR_LOCK_SYNC), 1, F_WRLCK);
  if (r != BASE_LOCK_OK) {
    *error = r == BASE_LOCK_HELD ? "another sync of this directory is running"
                                 : std::string("the sync lock cannot be taken: ") + std::strerror(errno);
    close(fd);
    return false;
  }
  local->sync_lock = fd;
  return true;
}

bool local_read_all(LocalStore* local, std::vector<LocalRecord>* records, std::string* error) {
  records->clear();
  if (local->file < 0) return true;
  FmScan* scan = nullptr;
  if (fm_scan_begin(local->file, field_specs[F_TELEPHONE].index_number, nullptr, &scan) != FM_OK) {
    *error = failure("the records cannot be read");
    return false;
  }
  int busy = 0;
  for (;;) {
    DirectoryRecord r;
    long recno = 0;
    int status = fm_scan_next(scan, &r, &recno);
    if (status == FM_END_OF_FILE) break;
    if (status == FM_LOCKED && ++busy < READ_TRIES) continue;
    if (status != FM_OK) {
      fm_scan_end(scan);
      *error = status == FM_LOCKED ? "the records cannot be read: the directory stayed busy"
                                   : failure("the records cannot be read");
      return false;
    }
    records->push_back(LocalRecord{recno, values_of(r, local->encoding)});
  }
  fm_scan_end(scan);
  return true;
}

bool local_begin(LocalStore* local, std::string* error) {
  int status = fm_batch_begin(local->file);
  if (status == FM_OK) return true;
  *error = status == FM_LOCKED ? "the directory is busy: another copy is writing"
                               : failure("the directory cannot be written");
  return false;
}

bool local_commit(LocalStore* local, std::string* error) {
  if (fm_batch_commit(local->file) == FM_OK) return true;
  *error = failure("the changes cannot be written");
  return false;
}

void local_abort(LocalStore* local) { fm_batch_abort(local->file); }

int local_add(LocalStore* local, const Values& values, std::string* error) {
  DirectoryRecord r = record_of(values, local->encoding);
  // A number the directory holds already, in any format, is no new record.
  int unique = fm_computed_index(local->file);
  int status = fm_addrec_unique(local->file, &r, unique ? unique : field_specs[F_TELEPHONE].index_number);
  if (status == FM_OK) return LOCAL_OK;
  if (status == FM_DUPLICATE_KEY) return LOCAL_CHANGED;
  *error = failure("a record cannot be added");
  return LOCAL_FAILED;
}

int local_update(LocalStore* local, long recno, const Values& expected, const Values& values,
                 std::string* error) {
  int r = still_as_read(local, recno, expected, error);
  if (r != LOCAL_OK) return r;
  DirectoryRecord record = record_of(values, local->encoding);
  if (fm_batch_update(local->file, recno, &record) == FM_OK) return LOCAL_OK;
  *error = failure("a record cannot be changed");
  return LOCAL_FAILED;
}

int local_delete(LocalStore* local, long recno, const Values& expected, std::string* error) {
  int r = still_as_read(local, recno, expected, error);
  if (r != LOCAL_OK) return r;
  if (fm_batch_delete(local->file, recno) == FM_OK) return LOCAL_OK;
  *error = failure("a record cannot be deleted");
  return LOCAL_FAILED;
}
