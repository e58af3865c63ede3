#pragma once
// Internals shared by the files of the storage library (not for other subsystems):
// the library settings, error recording, whole-buffer I/O and the lock primitives.
//
// State: one DbState in db_common.cc (lock mode, durability, the last detail code and errno,
// the injected failures of db_test_fail_next); the installed I/O layer in db_io.cc; the
// process-wide SIGBUS handler of db_map.cc (installed at the first mapping, passing every
// fault outside a guarded copy on to the handler that was there before). Handles and
// directories keep everything else.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "base/base_lock.h"
#include "dbase/db_detail.h"
#include "dbase/dbase.h"

namespace dbase_internal {

// Lock regions: the names of the lock table in dbase.h, which decides them (every process
// that shares the files must use exactly these offsets). They lie far beyond any byte a DBF
// (at most about 2^48 bytes) or an NDX (2^41 bytes) can hold, so no lock ever covers data,
// and a reader that takes no lock is never blocked.
constexpr off_t LOCK_BASE = off_t(DB_LOCK_BASE);
constexpr off_t DBF_LOCK_COUNT = LOCK_BASE;          // record count (header)
constexpr off_t DBF_LOCK_RECORD0 = LOCK_BASE + 1;    // record n at DBF_LOCK_RECORD0 + n
constexpr off_t NDX_LOCK_INDEX = LOCK_BASE;          // ndx_lock and every writer
constexpr off_t NDX_LOCK_PAGES = LOCK_BASE + 1;      // shared: reading pages; exclusive: writing
constexpr off_t NDX_LOCK_TURNSTILE = LOCK_BASE + 2;  // a writer waiting for the pages lock
constexpr off_t DIR_LOCK_TURN = off_t(DIR_LOCK_WRITE) - 1;  // the next writer in line
constexpr off_t JNL_LOCK_FRESH = LOCK_BASE;          // the journal: network file systems only
constexpr off_t JNL_LOCK_CREATE = LOCK_BASE + 1;     // the journal: a creation of the files
constexpr off_t SYN_LOCK_FRESH = LOCK_BASE - 1;      // the companion: network file systems only

// The last failure of one handle: its detail code and the errno at that moment (0 when the
// step had none). Kept in the handle, so a failure of another handle (a release after the
// failure, say) never overwrites it.
struct DbError {
  int detail = 0;
  int err = 0;
};

// Records the detail code and errno of a failure in *where (a handle's; may be null) and as
// the process's most recent failure (db_detail_code), and returns result.
int db_fail(DbError* where, int result, DbDetail detail, int err = 0);
// A failure with no handle to record it in (creating, opening, checking a path).
inline int db_fail(int result, DbDetail detail, int err = 0) {
  return db_fail(nullptr, result, detail, err);
}

// True (and the failure recorded in *result, and in *where when given) when
// db_test_fail_next armed op.
bool db_injected(DbOp op, int* result, DbError* where = nullptr);

bool db_durable();
// The journal's length past which an operation checkpoints (db_set_journal_limit).
uint64_t db_journal_limit();
// Counts one read of an index page (db_page_reads).
void db_note_page_read();
// Counts one system call (db_system_calls); the wrappers below count their own.
void db_note_system_call();
int db_lock_mode();

// fstat, counted.
int file_stat(int fd, struct stat* st);
// The file's length, counted: lseek to its end, which leaves the inode alone, where an fstat
// asks for its times and so makes the file's next write dirty its inode (the kernel then
// keeps that write's time finer; about 2 us a write). The descriptor's offset moves, which
// nothing here uses (every read and write names its offset). -1 with errno on failure.
off_t file_length(int fd);

// Reads or writes exactly size bytes at offset; false on an error or a short read
// (errno is 0 for a short read).
bool read_at(int fd, void* buffer, size_t size, off_t offset, size_t* got);
bool write_at(int fd, const void* buffer, size_t size, off_t offset);

// A read-only shared mapping of a file (db_map.cc): reads through it cost no system call and
// see what pread would see at that moment.
struct FileMap {
  const unsigned char* base = nullptr;  // null before the first read and after release
  size_t length = 0;  // whole granules, at most the file's size when it was mapped
  bool off = false;   // the mapping failed or the file was cut below it: pread from then on
};
// Copies size bytes at offset out of the mapping, mapping the file again (in whole granules
// of granule bytes) when they lie beyond it; else reads them by pread. False, with errno
// (0: the file does not hold them), as read_at.
bool map_read(FileMap* map, int fd, void* dest, size_t size, off_t offset, size_t granule);
// Asks the memory for the bytes at offset ahead of a copy out of the mapping, when the
// mapping holds them; nothing otherwise. A hint only: it reads and faults nothing.
void map_prefetch(const FileMap* map, off_t offset, size_t size);
// Unmaps (at close; the map may be used again and maps afresh).
void map_release(FileMap* map);

// Writes image as the whole content of the file at path (created when missing, with
// O_EXCL), then cuts the file to that length and makes it durable when durability is on.
// An existing name is written over only when it is a plain file with one link, opened
// without following a symlink: a symlink at the name fails with the open's error (ELOOP),
// a hard link or anything but a regular file with kind_detail, and nothing is written.
// The old content is written over, never truncated first: a handle another process still
// has open on the old file reads either old bytes or the new header, never a file with no
// header at all. Failures: open_detail when the file cannot be opened, io_detail when it
// cannot be written.
int db_write_new_file(const char* path, const unsigned char* image, size_t size,
                      DbDetail open_detail, DbDetail kind_detail, DbDetail io_detail);
// Opens an existing regular file for reading and writing: DB_ERR_NOT_FOUND when missing,
// DB_ERR_OPEN (stat_detail) when it is not a regular file.
int db_open_regular(const char* path, int* fd, DbDetail open_detail, DbDetail stat_detail);

// The byte-range locks of base_lock.h with the library's results: DB_OK, DB_LOCKED, or
// DB_ERR_IO (errno left for the caller to record).
inline int db_lock_result(int base_result) {
  return base_result == BASE_LOCK_OK     ? DB_OK
         : base_result == BASE_LOCK_HELD ? DB_LOCKED
                                         : DB_ERR_IO;
}
// Each call is counted as one system call (db_system_calls; a call repeated after EINTR
// inside base_lock counts once).
inline int region_lock(int fd, off_t start, short type) {
  db_note_system_call();
  return db_lock_result(base_region_lock(fd, start, 1, type));
}
inline int region_unlock(int fd, off_t start) {
  db_note_system_call();
  return db_lock_result(base_region_unlock(fd, start));
}
// The same over length bytes from start (several adjacent regions in one call).
inline int region_lock_span(int fd, off_t start, off_t length, short type) {
  db_note_system_call();
  return db_lock_result(base_region_lock(fd, start, length, type));
}
// True when another open file description holds a lock on start that conflicts with type.
inline bool region_held_elsewhere(int fd, off_t start, short type) {
  db_note_system_call();
  return base_region_held_elsewhere(fd, start, type);
}
// base_retry with the library's results, each attempt and each pause counted as a system
// call: attempt(i) gives DB_OK, DB_LOCKED (tried again) or a failure.
template <typename Attempt>
int db_retry(int tries, int pause_us, Attempt attempt) {
  return base_retry(tries, pause_us, DB_LOCKED, [&](int i) {
    if (i > 0) db_note_system_call();
    return attempt(i);
  });
}
// base_wait with the library's results, each attempt and each yield or pause counted as a
// system call, as db_retry counts them.
template <typename Attempt>
int db_wait(const BaseWait& wait, Attempt attempt) {
  return base_wait(wait, DB_LOCKED, [&](int i) {
    if (i > 0) db_note_system_call();
    return attempt(i);
  });
}
// region_lock retried up to tries times about sleep_us apart (a bounded wait).
inline int region_lock_retry(int fd, off_t start, short type, int tries, int sleep_microseconds) {
  return db_retry(tries, sleep_microseconds, [&](int) { return region_lock(fd, start, type); });
}
// A caller's lock (record, count, index): once, or retried as the lock mode says.
int region_lock_caller(int fd, off_t start);
// Whether region_lock_caller would take the lock, asked as many times as it would try and
// taking nothing: DB_OK, DB_LOCKED, or DB_ERR_IO (errno set).
int region_test_caller(int fd, off_t start);

// ---------------------------------------------------------------- the I/O layer (db_io.cc)
// The installed layer's write, flush and reservation (see DbIoLayer): every change the
// library makes to a file goes through these. io_reserve treats a file system that cannot
// reserve (EOPNOTSUPP) as success: the write itself will then say.
long io_write(int fd, const void* buffer, size_t size, off_t offset);
int io_sync(int fd);
int io_reserve(int fd, off_t offset, off_t length);
// The names of the directory's files: a file made (O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW,
// the descriptor or -1 with errno), renamed, removed, and a folder flushed (fsync of its
// descriptor), which makes the names' changes in it durable.
int io_create(const char* path);
int io_rename(const char* from, const char* to);
int io_unlink(const char* path);
int io_sync_folder(int folder_fd);

// True inside a read section or an operation of the directory (the handle's reads are then
// covered by DIR_LOCK_WRITE).
bool dir_in_section(const DbDir* dir);

// ---------------------------------------------------------------- the directory (db_dir.cc)
// What the handles of an attached file ask of their directory. `file` is the handle's number
// in the directory (0 the data file, 1.. the indexes).
//
// True inside an operation (db_dir_begin .. commit/abort): writes are staged.
bool dir_staging(const DbDir* dir);
// Stages a write of the operation: DB_OK, or DB_ERR_FULL when memory runs out (recorded in
// *where too, the handle's error).
int dir_stage(DbDir* dir, DbError* where, int file, const void* buffer, size_t size, off_t offset);
// Reads size bytes at offset as the operation sees them: read_base fills what the file
// holds (returning how many bytes it got, -1 with errno on an error), the staged writes go
// over them. False with errno (0: neither the file nor the operation holds the bytes).
bool dir_read(const DbDir* dir, int file, void* buffer, size_t size, off_t offset,
              long (*read_base)(void* context, void* buffer, size_t size, off_t offset),
              void* context);
// The file's length as the operation sees it: real (its size now) or the end of its last
// staged write beyond it.
off_t dir_size(const DbDir* dir, int file, off_t real);
// A read section for an attached handle (db_dir_read_begin / end).
int dir_read_enter(DbDir* dir);
void dir_read_leave(DbDir* dir);
// The number of the read section this process holds now, or 0 outside one and inside an
// operation. No writer of any copy can change the files while it lasts (they need the
// exclusive side), so a handle may keep what it read under it for as long as the number is
// the same; a new section, an operation of this process, or leaving it changes the number.
uint64_t dir_section(const DbDir* dir);
// The number of this process's operation under way on the directory (never 0), or 0 outside
// one. While it is the same, no other copy can change the files (the operation holds the
// write lock) and only this operation's own staged writes change what its reads see, so a
// handle may trust for as long what it checked under it (ndx_pages.cc's checked pages).
uint64_t dir_operation(const DbDir* dir);
// True when fd is an open of the directory's file number `file` (same device and inode).
bool dir_same_file(const DbDir* dir, int file, int fd);

}  // namespace dbase_internal
