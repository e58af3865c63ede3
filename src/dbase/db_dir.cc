// The directory: a data file and its indexes held open by this copy, changed all at once
// through the redo journal (db_journal.cc), read in sections, and rewritten only through
// the marked renames (db_swap.cc). docs/journal.md gives the design and its argument; in
// brief:
//
//   1. Opening holds DIR_LOCK_OPEN shared for as long as the directory is open (exclusive
//      for a command that rewrites the files). An unfinished set of renames (a repair,
//      pack or conversion that was killed) is finished first, with the directory alone.
//      The first copy to open (the exclusive side obtainable: every other copy is dead)
//      recovers whatever the journal holds onto the files before anyone reads.
//   2. A writer takes DIR_LOCK_WRITE exclusive; a WRITING header left by a dead writer is
//      completed first. The operation's writes are staged in memory; the handles' reads see
//      them.
//   3. Commit: space reserved (fallocate, sizes kept); the record appended and flushed: the
//      commit point. Then the staged bytes are written to the files (every outside reader
//      sees current files) and the header set CLEAN.
//   4. Readers take DIR_LOCK_WRITE shared for a read section, completing a dead writer's
//      operation first.
//   5. The last copy to close checkpoints: the files flushed, the journal reset, so the
//      journal holds records only while copies run or after a crash.
//
// State: each DbDir holds everything of its directory; nothing here is process-wide.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/base.h"
#include "dbase/db_dir_internal.h"
#include "dbase/dbase.h"

using namespace dbase_internal;

namespace dbase_internal {
int journal_write_record(DbDir* dir, JournalHeader* h, size_t length);
int journal_set_aside_unusable(DbDir* dir, int reason);
}  // namespace dbase_internal

namespace {

// Bounded waits: readers as the index pages lock waits (4000 x 50 us), a recovering reader
// about 200 ms; an opener beside another copy's recovery or checkpoint up to about 2 s
// (recovering a journal of many records takes its time, and a second first opener must
// then find the files recovered, not give up).
constexpr int READ_LOCK_TRIES = 4000;
constexpr int READ_LOCK_SLEEP_US = 50;
constexpr int RECOVER_LOCK_TRIES = 200;
constexpr int RECOVER_LOCK_SLEEP_US = 1000;
constexpr int OPEN_LOCK_TRIES = 2000;
constexpr int OPEN_LOCK_SLEEP_US = 1000;
constexpr int VALID_FLAGS = DB_DIR_EXCLUSIVE | DB_DIR_READER | DB_DIR_SET_ASIDE | DB_DIR_LAST_IF_THERE;

// ---------------------------------------------------------------- locks

// A client of a network file system (NFS above all) keeps file data in its own cache and
// makes it current only when it takes a lock on that same file; it sends its writes to the
// server before it releases one. DIR_LOCK_WRITE does that for the data file alone, so on such
// a file system every read section and every operation (and recovery under the write lock)
// also holds a shared lock on each index's pages byte and on the journal's fresh-data byte
// (the lock table in dbase.h), taken after DIR_LOCK_WRITE and given back before it: what a
// copy reads under the directory lock is what the server holds, and what a writer wrote is
// on the server before the next copy gets the lock. No copy takes these bytes exclusive while
// another is in a section (a writer's pages lock comes inside its own DIR_LOCK_WRITE), so the
// attempts are bounded only against a stuck reader of an index not joined to a directory. A
// local file system has one page cache for every process: nothing is needed there.
bool fresh_locks_needed(int fd) {
  const char* forced = getenv("KESTRANO_NETWORK_FS");
  if (forced && std::strcmp(forced, "1") == 0) return true;
  struct statfs s {};
  if (fstatfs(fd, &s) != 0) return false;
  switch (static_cast<unsigned long>(s.f_type)) {
    case 0x6969UL:      // NFS
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2/3
    case 0x517BUL:      // SMB
      return true;
    default:
      return false;
  }
}

void give_fresh_locks(DbDir* dir) {
  if (!dir->network) return;
  for (int f = 1; f < dir->count; ++f) region_unlock(dir->fd[f], NDX_LOCK_PAGES);
  if (dir_slot_open(dir, DB_DIR_COMPANION)) region_unlock(dir->fd[DB_DIR_COMPANION], SYN_LOCK_FRESH);
  if (dir->journal >= 0) region_unlock(dir->journal, JNL_LOCK_FRESH);
}

int take_fresh_locks(DbDir* dir) {
  if (!dir->network) return DB_OK;
  int r = dir->journal < 0 ? DB_OK
                           : region_lock_retry(dir->journal, JNL_LOCK_FRESH, F_RDLCK,
                                               READ_LOCK_TRIES, READ_LOCK_SLEEP_US);
  for (int f = 1; f < dir->count && r == DB_OK; ++f)
    r = region_lock_retry(dir->fd[f], NDX_LOCK_PAGES, F_RDLCK, READ_LOCK_TRIES,
                          READ_LOCK_SLEEP_US);
  if (r == DB_OK && dir_slot_open(dir, DB_DIR_COMPANION))
    r = region_lock_retry(dir->fd[DB_DIR_COMPANION], SYN_LOCK_FRESH, F_RDLCK, READ_LOCK_TRIES,
                          READ_LOCK_SLEEP_US);
  if (r == DB_OK) return DB_OK;
  int err = errno;
  give_fresh_locks(dir);
  return db_fail(r, DETAIL_DIR_FRESH_LOCK, r == DB_LOCKED ? 0 : err);
}

// The wait for DIR_LOCK_WRITE. Its holders keep it for one operation (tens of microseconds,
// a flush of the journal when durable, at most some tens of milliseconds for a batch of an
// import) or one read section, so its waiters look again at once, yielding the processor,
// for about as long as a durable operation lasts, then pause from a few microseconds up to
// WAIT_PAUSE_US: a copy that finds the lock held gets it soon after it is free instead of
// sleeping a millisecond while it is free. The next writer in line looks again without
// pausing for longer: it is the one that takes the lock next (take_write_lock).
constexpr long READ_WAIT_US = 200000;
constexpr long RECOVER_WAIT_US = 200000;
constexpr long SPIN_US = 300;
constexpr long NEXT_SPIN_US = 2000;
constexpr int FIRST_PAUSE_US = 4;
constexpr int WAIT_PAUSE_US = 200;
// Writers waiting for the turnstile look at it at one pace, the same for all (jittered):
// whoever looks first after it comes free is next, whenever each began to wait. Each look
// wakes a sleeping process, and where processors are few those wakings take the holder's
// processor from it (and the next writer's, which keeps asking): so the pace is
// QUEUE_PACE_BUDGET_US divided by the processors this process may run on, between
// QUEUE_PAUSE_US (16 processors and more) and QUEUE_PAUSE_MAX_US (one or two). Measured with
// eight writers on two processors: about 16,000 adds a second at 100 us, 22,000 at 800 us;
// on fifteen the same at either.
constexpr int QUEUE_PAUSE_US = 100;
constexpr int QUEUE_PAUSE_MAX_US = 1000;
constexpr int QUEUE_PACE_BUDGET_US = 1600;

int queue_pause_us() {
  db_note_system_call();  // sched_getaffinity
  int pace = QUEUE_PACE_BUDGET_US / base_processors();
  if (pace < QUEUE_PAUSE_US) return QUEUE_PAUSE_US;
  return pace > QUEUE_PAUSE_MAX_US ? QUEUE_PAUSE_MAX_US : pace;
}

BaseWait wait_until(long long deadline, long spin) {
  return BaseWait{deadline, spin, FIRST_PAUSE_US, WAIT_PAUSE_US};
}

// DIR_LOCK_WRITE exclusive for a writer, waiting up to wait_us. Writers queue at the
// turnstile DIR_LOCK_TURN (the lock table): a writer that finds both free takes them in one
// call and gives the turnstile back; one that finds either held takes the turnstile alone
// when it can, and is then next in line: every writer that comes later finds the turnstile
// held and waits behind it, so the writer that just gave the lock back cannot take it again
// and again ahead of those that wait. The others wait for the turnstile; whoever gets it
// next is next. Each attempt is one call granted or refused at once: nobody waits in the
// kernel, and a writer that dies loses its place with its locks.
int take_write_lock(DbDir* dir, long wait_us) {
  static_assert(DIR_LOCK_TURN + 1 == off_t(DIR_LOCK_WRITE));
  int fd = dir->fd[0];
  long long deadline = base_clock_us() + wait_us;
  // Not next in line: both bytes in one call, or after a pause the turnstile alone. The
  // turnstile comes free just after a writer gives the lock back and the next takes it, and
  // that writer, back at once for its next operation, would take it ahead of every writer
  // that waited longer, time after time: so nobody asks for the turnstile but after a full
  // pause, and the writers waiting for it all look at one pace, without spinning.
  int a = region_lock_span(fd, DIR_LOCK_TURN, 2, F_WRLCK);
  if (a == DB_OK) {
    region_unlock(fd, DIR_LOCK_TURN);
    return DB_OK;
  }
  if (a != DB_LOCKED) return a;
  // Held: the wait, its pace asked for now (a call the free lock's path does without).
  const int pace = queue_pause_us();
  bool next = false;
  int r = db_wait(BaseWait{deadline, 0, pace, pace}, [&](int i) {
    if (i == 0) return int(DB_LOCKED);  // the attempt above
    a = region_lock_span(fd, DIR_LOCK_TURN, 2, F_WRLCK);
    if (a == DB_OK) {
      region_unlock(fd, DIR_LOCK_TURN);
      return int(DB_OK);
    }
    if (a != DB_LOCKED) return a;
    a = region_lock(fd, DIR_LOCK_TURN, F_WRLCK);
    next = a == DB_OK;
    return a;
  });
  if (r != DB_OK || !next) return r;
  // Next in line: the write lock itself, with nobody else asking for it but readers.
  r = db_wait(wait_until(deadline, NEXT_SPIN_US),
              [&](int) { return region_lock(fd, off_t(DIR_LOCK_WRITE), F_WRLCK); });
  region_unlock(fd, DIR_LOCK_TURN);
  return r;
}

// DIR_LOCK_WRITE (either side) with the fresh-data locks, or neither; waiting up to wait_us.
int lock_directory(DbDir* dir, short type, long wait_us, DbDetail detail) {
  int r = type == F_WRLCK
              ? take_write_lock(dir, wait_us)
              : db_wait(wait_until(base_clock_us() + wait_us, SPIN_US), [&](int) {
                  return region_lock(dir->fd[0], off_t(DIR_LOCK_WRITE), F_RDLCK);
                });
  if (r != DB_OK) return db_fail(r, detail, r == DB_LOCKED ? 0 : errno);
  r = take_fresh_locks(dir);
  if (r != DB_OK) region_unlock(dir->fd[0], off_t(DIR_LOCK_WRITE));
  return r;
}

void unlock_directory(DbDir* dir) {
  give_fresh_locks(dir);
  region_unlock(dir->fd[0], off_t(DIR_LOCK_WRITE));
}

// ---------------------------------------------------------------- files

void close_journal(DbDir* dir) {
  map_release(&dir->journal_map);
  dir->journal_map = FileMap{};
  if (dir->journal >= 0) close(dir->journal);
  dir->journal = -1;
}

void close_files(DbDir* dir) {
  for (int i = 0; i < DIR_SLOTS; ++i) {
    map_release(&dir->file_map[i]);
    dir->file_map[i] = FileMap{};
    if (dir->fd[i] >= 0) close(dir->fd[i]);
    dir->fd[i] = -1;
  }
  close_journal(dir);
}

void free_directory(DbDir* dir) {
  close_files(dir);
  stage_free(dir);
  free(dir->apply);
  free(dir->record);
  free(dir->sectors);
  free(dir->sector_bytes);
  delete dir;
}

// The journal beside the data file: its name with the extension replaced by ".JNL".
bool journal_name(const char* data_path, char* out, size_t size) {
  size_t n = std::strlen(data_path);
  const char* slash = std::strrchr(data_path, '/');
  const char* dot = std::strrchr(data_path, '.');
  size_t base = (dot && (!slash || dot > slash)) ? size_t(dot - data_path) : n;
  if (base + 5 > size) return false;
  std::memcpy(out, data_path, base);
  std::memcpy(out + base, ".JNL", 5);
  return true;
}

// The companion table beside the data file: its name with the extension replaced by ".SYN".
bool companion_name(const char* data_path, char* out, size_t size) {
  if (!journal_name(data_path, out, size)) return false;
  std::memcpy(out + std::strlen(out) - 4, ".SYN", 4);
  return true;
}

// Opens every file of the directory (its own opens) and the companion table when it is
// there, no lock taken.
int open_files(DbDir* dir) {
  for (int i = 0; i < dir->count; ++i) {
    int r = db_open_regular(dir->path[i], &dir->fd[i], DETAIL_DIR_OPEN_FILE, DETAIL_DIR_OPEN_STAT);
    if (r != DB_OK) {
      close_files(dir);
      return r;
    }
    struct stat st {};
    fstat(dir->fd[i], &st);
    dir->dev[i] = st.st_dev;
    dir->ino[i] = st.st_ino;
  }
  dir->network = fresh_locks_needed(dir->fd[0]);
  // A companion name that holds no plain file is left closed: the directory opens all the
  // same, and an operation that wrote the companion cannot be recovered without it (its
  // record does not check), which recovery then says.
  companion_look(dir);
  return DB_OK;
}

// True when every name still holds the file opened under it: a pack or conversion renames
// new files into place, and the locks must lie on the files the names hold once ours.
bool names_still_ours(const DbDir* dir) {
  for (int i = 0; i < DIR_SLOTS; ++i) {
    if (!dir_slot_open(dir, i)) continue;
    struct stat st {};
    if (stat(dir->path[i], &st) != 0 || st.st_dev != dir->dev[i] || st.st_ino != dir->ino[i])
      return false;
  }
  return true;
}

// With the directory alone: an unfinished set of renames finished (or its leftovers
// removed). *renamed when files changed under their names.
int finish_alone(DbDir* dir, bool* renamed) {
  *renamed = false;
  bool data = false;
  int r = finish_renames(dir->path[0], &data);
  if (r != DB_OK) return r;
  *renamed = data || !names_still_ours(dir);
  return DB_OK;
}

// A journal without a header (this opening made it, or a creation left it empty) gets one at
// once, under the write lock (a journal with a header refuses copies of older versions, which
// check its version): one attempt, and on a full disk or a busy lock it stays empty for the
// first writer to head. A journal with a header is left as it is (one read of its start).
void head_new_journal(DbDir* dir) {
  JournalHeader existing;
  if (journal_read_header(dir, &existing) != DB_EMPTY) return;
  if (lock_directory(dir, F_WRLCK, 0, DETAIL_DIR_BEGIN_LOCK) != DB_OK) return;
  JournalHeader h;
  if (journal_read_header(dir, &h) == DB_EMPTY) {
    h = JournalHeader{};
    journal_reset(dir, &h, db_durable());
  }
  unlock_directory(dir);
}

// A marker found before the files are open: the directory is held alone through its data
// file (when there is one) just long enough to finish the set. *again: a living copy held
// the directory alone, in the middle of its own rename set perhaps, and has let go since:
// the caller looks again (its set is whole now and its marker gone).
int finish_marker_first(const char* data_path, bool* again) {
  *again = false;
  int fd = open(data_path, O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) return db_fail(DB_ERR_OPEN, DETAIL_DIR_OPEN_FILE, errno);
  if (fd >= 0 && region_lock_retry(fd, off_t(DIR_LOCK_OPEN), F_WRLCK, RECOVER_LOCK_TRIES,
                                   RECOVER_LOCK_SLEEP_US) != DB_OK) {
    // A rename set is made under the exclusive side. Held shared by living copies, nobody
    // can be in the middle of one, so the marker belongs to a copy that died while the
    // others it never met kept the files open. Held alone, the holder may be making one
    // (repair, pack, the number index): its end is waited for as an open waits.
    if (region_lock(fd, off_t(DIR_LOCK_OPEN), F_RDLCK) == DB_OK) {
      close(fd);
      return db_fail(DB_LOCKED, DETAIL_DIR_MARKER_BUSY);
    }
    int r = region_lock_retry(fd, off_t(DIR_LOCK_OPEN), F_RDLCK, OPEN_LOCK_TRIES,
                              OPEN_LOCK_SLEEP_US);
    close(fd);
    if (r != DB_OK) return db_fail(r, DETAIL_DIR_OPEN_LOCK, r == DB_LOCKED ? 0 : errno);
    *again = true;
    return DB_OK;
  }
  bool data = false;
  int r = finish_renames(data_path, &data);
  if (fd >= 0) close(fd);
  return r;
}

// Whether nothing is at path (the last index of a DB_DIR_LAST_IF_THERE directory).
bool nothing_at(const char* path) {
  struct stat st {};
  return lstat(path, &st) != 0 && errno == ENOENT;
}

}  // namespace

int db_dir_open(const char* data_path, int index_count, const char* const* index_paths, int flags,
                DbDir** out) {
  if (!data_path || !out || index_count < 0 || index_count > DB_DIR_MAX_INDEXES ||
      (index_count > 0 && !index_paths) || (flags & ~VALID_FLAGS) != 0 ||
      ((flags & DB_DIR_SET_ASIDE) && !(flags & DB_DIR_EXCLUSIVE)))
    return db_fail(DB_ERR_ARG, DETAIL_DIR_OPEN_ARG);
  DbDir* dir = new (std::nothrow) DbDir;
  if (!dir) return db_fail(DB_ERR_FULL, DETAIL_DIR_OPEN_MEMORY);
  for (int& fd : dir->fd) fd = -1;
  dir->count = 1 + index_count;
  dir->flags = flags;
  if (!journal_name(data_path, dir->journal_path, sizeof dir->journal_path) ||
      !companion_name(data_path, dir->path[DB_DIR_COMPANION], sizeof dir->path[0])) {
    free_directory(dir);
    return db_fail(DB_ERR_ARG, DETAIL_DIR_OPEN_NAME);
  }
  for (int i = 0; i < dir->count; ++i) {
    const char* p = i == 0 ? data_path : index_paths[i - 1];
    if (!p || std::strlen(p) >= sizeof dir->path[i]) {
      free_directory(dir);
      return db_fail(DB_ERR_ARG, DETAIL_DIR_OPEN_PATH);
    }
    std::memcpy(dir->path[i], p, std::strlen(p) + 1);
  }
  int r = DB_OK;
  const int requested = dir->count;
  for (int round = 0; round < 8; ++round) {
    if (marker_present(data_path)) {
      bool again = false;
      r = finish_marker_first(data_path, &again);
      if (r != DB_OK) break;
      if (again) continue;
    }
    // An optional last index belongs to the directory when its file is there; looked at
    // again below, once the open lock is held.
    dir->count = requested;
    bool last_absent = (flags & DB_DIR_LAST_IF_THERE) && index_count > 0 &&
                       nothing_at(dir->path[requested - 1]);
    if (last_absent) --dir->count;
    r = open_files(dir);
    if (r != DB_OK) break;
    int fd = dir->fd[0];
    bool alone = region_lock(fd, off_t(DIR_LOCK_OPEN), F_WRLCK) == DB_OK;
    if (!alone && (flags & DB_DIR_EXCLUSIVE)) {
      r = db_fail(DB_LOCKED, DETAIL_DIR_OPEN_EXCLUSIVE);
      break;
    }
    if (!alone) {
      r = region_lock_retry(fd, off_t(DIR_LOCK_OPEN), F_RDLCK, OPEN_LOCK_TRIES, OPEN_LOCK_SLEEP_US);
      if (r != DB_OK) {
        r = db_fail(r, DETAIL_DIR_OPEN_LOCK, r == DB_LOCKED ? 0 : errno);
        break;
      }
    }
    if (!names_still_ours(dir)) {
      close_files(dir);
      continue;
    }
    if (alone) {
      bool renamed = false;
      r = finish_alone(dir, &renamed);
      if (r != DB_OK) break;
      if (renamed) {
        close_files(dir);
        continue;
      }
    } else if (marker_present(data_path)) {
      r = db_fail(DB_LOCKED, DETAIL_DIR_MARKER_BUSY);
      break;
    }
    // Made between the look and the lock (the directory alone, as every making of a file of
    // it is): opened again with it. From here no copy can add it while this one is open.
    if (last_absent && !nothing_at(dir->path[requested - 1])) {
      close_files(dir);
      continue;
    }
    bool made = false;
    r = journal_open(dir, !(flags & DB_DIR_READER), &made);
    if (r == DB_ERR_NOT_FOUND && (flags & DB_DIR_READER)) r = DB_OK;  // reading makes no file
    if (r == DB_OK && (made || !(flags & DB_DIR_READER))) head_new_journal(dir);
    if (r == DB_JOURNAL_UNUSABLE && alone && (flags & DB_DIR_SET_ASIDE))
      r = journal_set_aside_unusable(dir, db_detail_code());
    if (r != DB_OK) break;
    r = read_identity(dir, &dir->identity);
    if (r != DB_OK) break;
    if (alone && dir->journal >= 0) {
      // No other copy has the directory open: every writer is dead, so whatever the journal
      // holds since its reset goes onto the files before anyone reads.
      r = journal_recover_all(dir);
      db_crash_point("recovered");
      if ((r == DB_JOURNAL_UNUSABLE || r == DB_JOURNAL_MISFIT) && (flags & DB_DIR_SET_ASIDE))
        r = journal_set_aside_unusable(dir, db_detail_code());
      if (r != DB_OK) break;
    }
    if (alone && !(flags & DB_DIR_EXCLUSIVE)) {
      // Down to shared in one call: no other opener can slip in between.
      r = region_lock(fd, off_t(DIR_LOCK_OPEN), F_RDLCK);
      if (r != DB_OK) {
        r = db_fail(r, DETAIL_DIR_OPEN_SHARE, errno);
        break;
      }
    }
    dir->exclusive = (flags & DB_DIR_EXCLUSIVE) != 0;
    *out = dir;
    return DB_OK;
  }
  if (r == DB_OK) r = db_fail(DB_LOCKED, DETAIL_DIR_OPEN_REPLACED);
  int detail = db_detail_code(), err = db_last_errno();
  free_directory(dir);
  return db_fail(r, DbDetail(detail), err);
}

int db_dir_close(DbDir* dir) {
  if (!dir) return db_fail(DB_ERR_ARG, DETAIL_DIR_CLOSE_ARG);
  if (dir->staging) db_dir_abort(dir);
  int result = DB_OK;
  // The last copy (the exclusive side obtainable) flushes the files and resets the
  // journal, so the next opener has nothing to replay. Not after a failed flush: then the
  // records are what the next opener needs.
  bool last = dir->exclusive || region_lock(dir->fd[0], off_t(DIR_LOCK_OPEN), F_WRLCK) == DB_OK;
  if (last && dir->journal >= 0 && !dir->flush_failed) {
    JournalHeader h;
    int r = journal_read_header(dir, &h);
    if (r == DB_OK && h.state == JOURNAL_WRITING) r = journal_recover_pending(dir, &h);
    if (r == DB_OK) r = journal_checkpoint(dir, &h);
    if (r == DB_OK) journal_shrink(dir, h);
    // A reader's checkpoint is a courtesy: what it read stands whatever became of it.
    if (r != DB_OK && r != DB_EMPTY && !(dir->flags & DB_DIR_READER)) result = r;
  } else if (last && dir->flush_failed) {
    result = db_fail(DB_ERR_IO, DETAIL_JNL_RESET_AFTER_FAILURE);
  }
  free_directory(dir);
  return result;
}

const char* db_dir_journal_path(const DbDir* dir) { return dir ? dir->journal_path : ""; }

const char* db_dir_file_path(const DbDir* dir, int number) {
  if (!dir || number < 0 || number >= DIR_SLOTS || (number >= dir->count && number != DB_DIR_COMPANION))
    return "";
  return dir->path[number];
}

const char* db_dir_companion_path(const DbDir* dir) {
  return dir ? dir->path[DB_DIR_COMPANION] : "";
}

bool db_dir_has_companion(const DbDir* dir) { return dir && dir_slot_open(dir, DB_DIR_COMPANION); }

int db_dir_companion_look(DbDir* dir) {
  if (!dir) return db_fail(DB_ERR_ARG, DETAIL_DIR_COMPANION_ARG);
  return companion_look(dir);
}

uint64_t db_dir_identity(const DbDir* dir) {
  if (!dir) return 0;
  return dir->identity ? dir->identity : dir->header.identity;
}

bool db_dir_in_operation(const DbDir* dir) { return dir && dir->staging; }

int db_dir_index_count(const DbDir* dir) { return dir ? dir->count - 1 : 0; }
size_t db_dir_operation_bytes(const DbDir* dir) {
  return dir && dir->staging ? stage_record_length(dir) : 0;
}

bool db_dir_network(const DbDir* dir) { return dir && dir->network; }

const char* db_dir_set_aside(const DbDir* dir, long* records, long* bytes, int* reason) {
  if (records) *records = dir ? dir->set_aside_records : 0;
  if (bytes) *bytes = dir ? dir->set_aside_bytes : 0;
  if (reason) *reason = dir ? dir->set_aside_reason : 0;
  return dir ? dir->set_aside : "";
}

int db_dir_take_notice(DbDir* dir) {
  if (!dir || !dir->checkpoint_failed) return 0;
  dir->checkpoint_failed = false;
  return db_detail_code() ? db_detail_code() : int(DETAIL_JNL_CHECKPOINT_SYNC);
}

// ---------------------------------------------------------------- operations

namespace {

void clear_staging(DbDir* dir) {
  dir->staging = false;
  stage_clear(dir);
}

void release_write_lock(DbDir* dir) { unlock_directory(dir); }

}  // namespace

int db_dir_begin(DbDir* dir) { return db_dir_begin_within(dir, 0); }

int db_dir_begin_within(DbDir* dir, long wait_us) {
  if (!dir || dir->staging || wait_us < 0) return db_fail(DB_ERR_ARG, DETAIL_DIR_BEGIN_ARG);
  if (dir->flags & DB_DIR_READER) return db_fail(DB_ERR_ARG, DETAIL_DIR_BEGIN_READER);
  // A writer makes the journal when there is none (O_EXCL: a copy making it at the same
  // moment wins, this one opens it).
  if (dir->journal < 0) {
    int r = journal_open(dir, true, nullptr);
    if (r != DB_OK) return r;
  }
  int r = lock_directory(dir, F_WRLCK, wait_us, DETAIL_DIR_BEGIN_LOCK);
  if (r != DB_OK) return r;
  r = journal_read_header(dir, &dir->header);
  if (r == DB_EMPTY) {
    // A journal made empty by an opener: its header is written now, under the write lock.
    dir->header = JournalHeader{};
    r = journal_reset(dir, &dir->header, db_durable());
  }
  if (r == DB_OK) r = journal_recover_pending(dir, &dir->header);
  if (r != DB_OK) {
    release_write_lock(dir);
    return r;
  }
  dir->view_valid = false;
  stage_clear(dir);
  dir->staging = true;
  ++dir->operation;
  // A data file without the directory's identity gets it with this operation's writes, so
  // that the stamp lands with a real change or not at all.
  uint64_t identity = 0;
  if (read_identity(dir, &identity) == DB_OK) dir->identity = identity;
  if (dir->identity == 0 && dir->header.identity != 0) {
    unsigned char b[8];
    for (int k = 0; k < 8; ++k) b[k] = static_cast<unsigned char>(dir->header.identity >> (8 * k));
    if (dir_stage(dir, nullptr, 0, b, sizeof b, IDENTITY_OFFSET) != DB_OK) {
      db_dir_abort(dir);
      return db_fail(DB_ERR_FULL, DETAIL_DIR_STAGE_MEMORY);
    }
  }
  return DB_OK;
}

void db_dir_abort(DbDir* dir) {
  if (!dir || !dir->staging) return;
  clear_staging(dir);
  release_write_lock(dir);
}

namespace {

// Space reserved ahead of need, so that most operations find it there: an append to the
// data file or a page split then costs no system call for it.
constexpr off_t RESERVE_AHEAD = 64 * 1024;

int io_failure(DbDetail detail, int err) {
  return db_fail(err == ENOSPC || err == EDQUOT || err == EFBIG ? DB_ERR_FULL : DB_ERR_IO, detail,
                 err);
}

// Makes sure fd holds space up to end (slot: its place in DbDir::reserved), reserving
// beyond the file's size without changing it; ahead of need when the disk allows.
int reserve_up_to(DbDir* dir, int slot, int fd, off_t end, DbDetail stat_detail,
                  DbDetail space_detail) {
  if (end <= dir->reserved[slot]) return DB_OK;
  off_t size = file_length(fd);
  if (size < 0) return db_fail(DB_ERR_IO, stat_detail, errno);
  if (end > size) {
    if (io_reserve(fd, size, end + RESERVE_AHEAD - size) == 0) {
      end += RESERVE_AHEAD;
    } else if (errno != ENOSPC || io_reserve(fd, size, end - size) != 0) {
      return io_failure(space_detail, errno);
    }
  }
  dir->reserved[slot] = end > size ? end : size;
  return DB_OK;
}

// Reserves the space the staged writes need beyond each file's end and the record's in
// the journal, keeping every size: a full disk fails here, before anything is written.
int reserve_space(DbDir* dir, uint64_t journal_end) {
  for (int f = 0; f < DIR_SLOTS; ++f) {
    if (!dir_slot_open(dir, f)) continue;
    off_t end = stage_end(dir, f);
    if (end == 0) continue;
    int r =
        reserve_up_to(dir, f, dir->fd[f], end, DETAIL_DIR_RESERVE_STAT, DETAIL_DIR_RESERVE_FILE);
    if (r != DB_OK) return r;
  }
  return reserve_up_to(dir, DIR_SLOTS, dir->journal, off_t(journal_end),
                       DETAIL_DIR_RESERVE_JOURNAL_STAT, DETAIL_DIR_RESERVE_JOURNAL);
}

// Readers of an index that is not joined to a directory (another program of this house, a
// checker) take the index's pages lock shared while they read pages, as they did before the
// journal: the writes of an operation to an index are made under its pages lock exclusive
// (turnstile and pages, as an index change takes them), so such a reader never sees an index
// half changed either. Attached readers take DIR_LOCK_WRITE instead and never meet these
// locks. A lock that stays held (a reader stuck) is waited for boundedly; the writes go on
// then all the same, since the operation is committed.
void hold_index_pages(DbDir* dir, bool* held) {
  for (int f = 1; f < dir->count; ++f) {
    if (stage_end(dir, f) == 0) continue;
    int fd = dir->fd[f];
    if (region_lock_span(fd, NDX_LOCK_PAGES, 2, F_WRLCK) == DB_OK) {
      held[f] = true;
      continue;
    }
    if (region_lock_retry(fd, NDX_LOCK_TURNSTILE, F_WRLCK, READ_LOCK_TRIES, READ_LOCK_SLEEP_US) !=
        DB_OK)
      continue;
    if (region_lock_retry(fd, NDX_LOCK_PAGES, F_WRLCK, READ_LOCK_TRIES, READ_LOCK_SLEEP_US) == DB_OK)
      held[f] = true;
    else
      region_unlock(fd, NDX_LOCK_TURNSTILE);
  }
}

// The page cache's page: a write of one sector dirties the page that holds it, whose
// other bytes then go to the disk with it anyway.
constexpr off_t CACHE_PAGE = 4096;

// The write that applies the runs from *from (the last not yet written) down: that run,
// joined with the runs of the same file before it when the bytes between them lie in cache
// pages those runs dirty anyway and are mapped (copied from the file as it stands, without a
// system call): an index's pages scattered over its file go in a few writes instead of one
// each, and the disk gets no page more. *from becomes the first run joined, *bytes the
// write's bytes (without memory for the joined write, or with a gap that cannot be read,
// the last run alone).
StagedWrite apply_run(DbDir* dir, int* from, const unsigned char** bytes) {
  const int last_index = *from;
  const StagedWrite last = dir->staged[last_index];
  FileMap* m = &dir->file_map[last.file];
  int first = last_index;
  while (first > 0) {
    const StagedWrite& before = dir->staged[first - 1];
    off_t gap_from = before.offset + off_t(before.length), gap_to = dir->staged[first].offset;
    if (before.file != last.file || gap_to / CACHE_PAGE > (gap_from - 1) / CACHE_PAGE + 1 ||
        (gap_to > gap_from && (!m->base || m->off || uint64_t(gap_to) > m->length)))
      break;
    --first;
  }
  *bytes = dir->bytes + last.at;
  *from = last_index;
  if (first == last_index) return last;
  const off_t start = dir->staged[first].offset;
  const size_t length = size_t(last.offset + off_t(last.length) - start);
  if (!grow_bytes(&dir->apply, &dir->apply_capacity, length)) return last;  // one run at a time
  for (int k = first; k <= last_index; ++k) {
    const StagedWrite& w = dir->staged[k];
    std::memcpy(dir->apply + (w.offset - start), dir->bytes + w.at, w.length);
    if (k == last_index) break;
    off_t gap_from = w.offset + off_t(w.length), gap_to = dir->staged[k + 1].offset;
    if (gap_to > gap_from && !map_read(m, dir->fd[w.file], dir->apply + (gap_from - start),
                                       size_t(gap_to - gap_from), gap_from, size_t(SECTOR)))
      return last;  // the file cut short under its mapping: one run at a time
  }
  *from = first;
  *bytes = dir->apply;
  return StagedWrite{last.file, start, length, 0};
}

void release_index_pages(DbDir* dir, const bool* held) {
  for (int f = 1; f < dir->count; ++f)
    if (held[f]) region_lock_span(dir->fd[f], NDX_LOCK_PAGES, 2, F_UNLCK);
}

}  // namespace

int db_dir_commit(DbDir* dir) {
  if (!dir || !dir->staging) return db_fail(DB_ERR_ARG, DETAIL_DIR_COMMIT_ARG);
  int injected;
  if (db_injected(DB_OP_FLUSH, &injected)) {
    db_dir_abort(dir);
    return injected;
  }
  // Nothing but the identity's stamp: nothing to commit.
  bool only_stamp = dir->staged_count == 1 && dir->staged[0].file == 0 &&
                    dir->staged[0].offset == IDENTITY_OFFSET && dir->staged[0].length == 8;
  if (dir->staged_count == 0 || only_stamp) {
    db_dir_abort(dir);
    return DB_OK;
  }
  JournalHeader& h = dir->header;
  size_t length = 0;
  int r = stage_compact(dir);
  if (r == DB_OK) r = journal_append(dir, &h, &length);
  if (r == DB_OK) r = reserve_space(dir, h.end + length);
  if (r == DB_ERR_FULL && h.end > uint64_t(SECTOR) && h.state == JOURNAL_CLEAN &&
      !dir->flush_failed) {
    // A disk too full for the journal to grow: a checkpoint lets the record start again
    // where the journal's own space is already held, and the operation go on.
    r = journal_checkpoint(dir, &h);
    if (r == DB_OK) r = journal_append(dir, &h, &length);
    if (r == DB_OK) r = reserve_space(dir, h.end + length);
  }
  if (r == DB_OK) r = journal_write_record(dir, &h, length);
  if (r != DB_OK) {
    int detail = db_detail_code(), err = db_last_errno();
    db_dir_abort(dir);
    return db_fail(r, DbDetail(detail), err);
  }
  // Committed: the operation exists. Now the files, where every reader looks: each file's
  // runs from its end back to its start, so that a reader that takes no lock meets the
  // records an append adds before the count that names them, and an index's new pages
  // before its header.
  bool pages_held[DIR_SLOTS] = {};
  hold_index_pages(dir, pages_held);
  for (int i = dir->staged_count - 1; i >= 0;) {
    int from = i;
    const unsigned char* bytes = nullptr;
    StagedWrite s = apply_run(dir, &from, &bytes);
    i = from - 1;
    if (!write_at(dir->fd[s.file], bytes, s.length, s.offset)) {
      // The header stays WRITING: the next copy to take either side of the write lock
      // (this one too) writes the record again before it reads or writes.
      r = io_failure(DETAIL_DIR_APPLY, errno);
      release_index_pages(dir, pages_held);
      clear_staging(dir);
      release_write_lock(dir);
      return r;
    }
  }
  release_index_pages(dir, pages_held);
  journal_applied(dir, &h, length);
  clear_staging(dir);
  release_write_lock(dir);
  return DB_OK;
}

int db_dir_create_companion(DbDir* dir, int field_count, const DbfField* fields,
                            int language_driver) {
  if (!dir || !dir->staging || field_count < 1 || !fields)
    return db_fail(DB_ERR_ARG, DETAIL_DIR_COMPANION_ARG);
  int r = companion_look(dir);
  if (r != DB_OK || dir_slot_open(dir, DB_DIR_COMPANION)) return r;
  // Made whole under a name of its own, then renamed into place: a copy that looks for it
  // finds a whole table or none. A leftover of a creation that was killed goes first (an
  // opener with the directory alone removes one too).
  const char* path = dir->path[DB_DIR_COMPANION];
  char temp[DIR_PATH_SIZE];
  if (snprintf(temp, sizeof temp, "%s.new", path) >= int(sizeof temp))
    return db_fail(DB_ERR_ARG, DETAIL_DIR_COMPANION_ARG);
  io_unlink(temp);
  r = dbf_create(temp, field_count, fields, language_driver);
  if (r != DB_OK) {
    int detail = db_detail_code(), err = db_last_errno();
    io_unlink(temp);
    return db_fail(r, DbDetail(detail), err);
  }
  uint64_t identity = db_dir_identity(dir);
  unsigned char b[8];
  for (int k = 0; k < 8; ++k) b[k] = static_cast<unsigned char>(identity >> (8 * k));
  int fd = open(temp, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  bool ok = fd >= 0 && write_at(fd, b, sizeof b, IDENTITY_OFFSET) &&
            (!db_durable() || io_sync(fd) == 0);
  int err = errno;
  if (fd >= 0) close(fd);
  if (!ok) {
    io_unlink(temp);
    return io_failure(DETAIL_DIR_COMPANION_WRITE, err);
  }
  if (io_rename(temp, path) != 0) {
    err = errno;
    io_unlink(temp);
    return io_failure(DETAIL_DIR_COMPANION_RENAME, err);
  }
  if (db_durable() && sync_folder_of(path) != 0) return io_failure(DETAIL_DIR_COMPANION_RENAME, errno);
  r = companion_look(dir);
  if (r == DB_OK && !dir_slot_open(dir, DB_DIR_COMPANION))
    r = db_fail(DB_ERR_IO, DETAIL_DIR_COMPANION_OPEN, ENOENT);
  return r;
}

int db_dir_read_begin(DbDir* dir) {
  if (!dir) return db_fail(DB_ERR_ARG, DETAIL_DIR_READ_ARG);
  return dir_read_enter(dir);
}

void db_dir_read_end(DbDir* dir) {
  if (dir) dir_read_leave(dir);
}

int db_dir_journal_state(DbDir* dir, long* records, long* bytes) {
  if (!dir || !records || !bytes) return db_fail(DB_ERR_ARG, DETAIL_DIR_STATE_ARG);
  return journal_state(dir, records, bytes);
}

namespace {

// The journal's header as the read section held now sees it: false when there is none yet.
bool section_header(DbDir* dir, JournalHeader* h) {
  return dir->journal >= 0 && journal_read_header(dir, h) == DB_OK;
}

// Reads [from, to) of file number into buffer (already that long); false with errno.
bool read_range(DbDir* dir, int number, std::vector<unsigned char>* buffer, uint64_t from,
                uint64_t to) {
  if (to > buffer->size()) to = buffer->size();
  if (from >= to) return true;
  size_t got = 0;
  if (read_at(dir->fd[number], buffer->data() + from, size_t(to - from), off_t(from), &got))
    return true;
  if (errno) return false;
  std::memset(buffer->data() + from + got, 0, size_t(to - from) - got);
  return true;
}

}  // namespace

int db_dir_copy_file(DbDir* dir, int number, unsigned char** copy, size_t* size) {
  if (!dir || number < 0 || number >= dir->count || !copy || !size)
    return db_fail(DB_ERR_ARG, DETAIL_DIR_COPY_ARG);
  constexpr uint64_t PIECE = 256 * 1024;  // a piece a section: a fraction of a millisecond
  std::vector<unsigned char> buffer;
  auto fail_read = [&](int err) {
    dir_read_leave(dir);
    return db_fail(DB_ERR_IO, DETAIL_DIR_COPY_READ, err);
  };
  for (int attempt = 0; attempt < 4; ++attempt) {
    bool whole = attempt == 3;  // writers wait for one whole read, as a last resort
    int r = dir_read_enter(dir);
    if (r != DB_OK) return r;
    JournalHeader first, last;
    bool had_first = section_header(dir, &first);
    struct stat st {};
    if (file_stat(dir->fd[number], &st) != 0) return fail_read(errno);
    dir_read_leave(dir);
    // The room for the copy is made outside any section: filling tens of megabytes would
    // keep writers out for as long.
    try {
      buffer.assign(size_t(st.st_size), 0);
    } catch (const std::bad_alloc&) {
      return db_fail(DB_ERR_FULL, DETAIL_DIR_COPY_MEMORY);
    }
    if (whole) {
      r = dir_read_enter(dir);
      if (r != DB_OK) return r;
      if (file_stat(dir->fd[number], &st) != 0) return fail_read(errno);
      buffer.resize(size_t(st.st_size), 0);
      if (!read_range(dir, number, &buffer, 0, buffer.size())) return fail_read(errno);
      dir_read_leave(dir);
      break;
    }
    // What an operation commits from now on is in the records after `first`: the pieces
    // read below may be older than the last section, which reads those ranges again.
    for (uint64_t at = 0; at < buffer.size(); at += PIECE) {
      r = dir_read_enter(dir);
      if (r != DB_OK) return r;
      if (!read_range(dir, number, &buffer, at, at + PIECE)) return fail_read(errno);
      dir_read_leave(dir);
    }
    r = dir_read_enter(dir);
    if (r != DB_OK) return r;
    bool had_last = section_header(dir, &last);
    if (had_first != had_last || (had_first && first.salt != last.salt)) {
      dir_read_leave(dir);  // a checkpoint took the records of what changed: again
      continue;
    }
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    if (had_first && last.end != first.end &&
        journal_writes_since(dir, first, last, number, &ranges) != DB_OK) {
      dir_read_leave(dir);
      continue;
    }
    struct stat now {};
    if (file_stat(dir->fd[number], &now) != 0) return fail_read(errno);
    size_t old_size = buffer.size();
    if (size_t(now.st_size) > old_size) {
      try {
        buffer.resize(size_t(now.st_size), 0);
      } catch (const std::bad_alloc&) {
        dir_read_leave(dir);
        return db_fail(DB_ERR_FULL, DETAIL_DIR_COPY_MEMORY);
      }
      if (!read_range(dir, number, &buffer, old_size, buffer.size())) return fail_read(errno);
    }
    for (const auto& [offset, length] : ranges)
      if (!read_range(dir, number, &buffer, offset, offset + length)) return fail_read(errno);
    dir_read_leave(dir);
    break;
  }
  auto* out = static_cast<unsigned char*>(malloc(buffer.size() ? buffer.size() : 1));
  if (!out) return db_fail(DB_ERR_FULL, DETAIL_DIR_COPY_MEMORY);
  if (!buffer.empty()) std::memcpy(out, buffer.data(), buffer.size());
  *copy = out;
  *size = buffer.size();
  return DB_OK;
}

namespace dbase_internal {

namespace {

// Numbers the section that begins with the journal's header as given: the number of the
// last section when the header is as it was then (nothing was committed in between), else a
// new one. Every operation of every copy changes the salt, end or sequence under
// DIR_LOCK_WRITE (the record appended, the header set past it; a reset draws a new salt), so
// a section that finds them unchanged sees the files exactly as the last one saw them, and
// what the handles kept there (an index's path, a data file's record count) still holds.
// view_valid false: a new number next (an operation of this copy began since, whose staged
// reads may have filled the handles).
void enter_view(DbDir* dir, uint64_t salt, uint64_t end, uint64_t sequence) {
  if (dir->view_valid && dir->view_salt == salt && dir->view_end == end &&
      dir->view_sequence == sequence)
    return;
  ++dir->section;
  dir->view_valid = true;
  dir->view_salt = salt;
  dir->view_end = end;
  dir->view_sequence = sequence;
}

}  // namespace

namespace {

// A pass (check, export, a list, a search) reads in sections one right after another. A
// writer next in line holds the turnstile and waits for the write lock; each time the pass
// gives the shared side back it takes it again at once, and the writer, whose attempts must
// fall into that gap, could wait out its whole bound. So a section that begins right after
// this process's last one ended first gives way to a writer in line: it waits, up to
// GIVE_WAY_US, for the turnstile to come free (the writer then holds the write lock, and the
// section waits for its operation as every reader does). Asked at most once every
// GIVE_WAY_EVERY_US, so that single finds, however many, cost no more calls.
constexpr long long BACK_TO_BACK_US = 500;
constexpr long long GIVE_WAY_EVERY_US = 1000;
constexpr long GIVE_WAY_US = 5000;

void give_way_to_writer(DbDir* dir) {
  long long now = base_clock_us();
  if (now - dir->read_left_us > BACK_TO_BACK_US || now - dir->turn_asked_us < GIVE_WAY_EVERY_US)
    return;
  dir->turn_asked_us = now;
  db_wait(BaseWait{now + GIVE_WAY_US, 0, 20, 100}, [&](int) {
    return region_held_elsewhere(dir->fd[0], DIR_LOCK_TURN, F_WRLCK) ? int(DB_LOCKED)
                                                                      : int(DB_OK);
  });
}

}  // namespace

int dir_read_enter(DbDir* dir) {
  if (dir->staging) return DB_OK;  // the writer holds the exclusive side
  if (dir->read_depth > 0) {
    ++dir->read_depth;
    return DB_OK;
  }
  give_way_to_writer(dir);
  for (int round = 0; round < 2; ++round) {
    int r = lock_directory(dir, F_RDLCK, READ_WAIT_US, DETAIL_DIR_READ_LOCK);
    if (r != DB_OK) return r;
    if (dir->journal < 0) {
      // A reader that found no journal: a writer may have made one since (it makes it
      // before it takes the write lock, which this section holds now).
      r = journal_open(dir, false, nullptr);
      if (r == DB_ERR_NOT_FOUND) {
        dir->read_depth = 1;
        enter_view(dir, 0, 0, 0);
        return DB_OK;
      }
      if (r != DB_OK) {
        unlock_directory(dir);
        return r;
      }
    }
    uint32_t state = 0;
    uint64_t salt = 0, end = 0, sequence = 0;
    if (!journal_peek(dir, &state, &salt, &end, &sequence)) {
      int err = errno;
      if (err == 0) {
        // An empty journal: no writer has been at work since it was made.
        dir->read_depth = 1;
        enter_view(dir, 0, 0, 0);
        return DB_OK;
      }
      unlock_directory(dir);
      return err == EBADMSG ? db_fail(DB_JOURNAL_UNUSABLE, DETAIL_DIR_READ_BROKEN)
                            : db_fail(DB_ERR_IO, DETAIL_DIR_READ_HEADER, err);
    }
    if (state != JOURNAL_WRITING) {
      dir->read_depth = 1;
      enter_view(dir, salt, end, sequence);
      return DB_OK;
    }
    // A writer died inside its operation (we hold the shared side: no writer is at work).
    // Its record is completed or forgotten under the exclusive side before anything is read.
    unlock_directory(dir);
    r = lock_directory(dir, F_WRLCK, RECOVER_WAIT_US, DETAIL_DIR_READ_RECOVER_LOCK);
    if (r != DB_OK) return r;
    JournalHeader h;
    r = journal_read_header(dir, &h);
    if (r == DB_OK) r = journal_recover_pending(dir, &h);
    unlock_directory(dir);
    if (r != DB_OK) return r;
  }
  return db_fail(DB_LOCKED, DETAIL_DIR_READ_BUSY);
}

void dir_read_leave(DbDir* dir) {
  if (dir->staging || dir->read_depth == 0) return;
  if (--dir->read_depth == 0) {
    unlock_directory(dir);
    dir->read_left_us = base_clock_us();
  }
}

uint64_t dir_section(const DbDir* dir) {
  if (!dir || dir->staging || dir->read_depth == 0) return 0;
  return dir->section;
}

uint64_t dir_operation(const DbDir* dir) { return dir && dir->staging ? dir->operation : 0; }

bool dir_in_section(const DbDir* dir) { return dir && (dir->staging || dir->read_depth > 0); }

int companion_look(DbDir* dir) {
  const int c = DB_DIR_COMPANION;
  if (dir->fd[c] >= 0 || dir->path[c][0] == '\0') return DB_OK;
  // O_NONBLOCK: a FIFO planted at the name must not hold the opening.
  int fd = open(dir->path[c], O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return DB_OK;
    return db_fail(DB_ERR_OPEN, DETAIL_DIR_COMPANION_OPEN, errno);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = errno;
    close(fd);
    return db_fail(DB_ERR_OPEN, DETAIL_DIR_COMPANION_OPEN, err);
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  dir->fd[c] = fd;
  dir->dev[c] = st.st_dev;
  dir->ino[c] = st.st_ino;
  return DB_OK;
}

bool dir_same_file(const DbDir* dir, int file, int fd) {
  if (!dir || !dir_slot_open(dir, file)) return false;
  struct stat st {};
  return fstat(fd, &st) == 0 && st.st_dev == dir->dev[file] && st.st_ino == dir->ino[file];
}

}  // namespace dbase_internal
