#pragma once
// Internals shared by the files of the storage library (not for other subsystems):
// the library settings, error recording, whole-buffer I/O and the lock primitives.
//
// State: one DbState in db_common.cc (lock mode, durability, the last detail code and errno,
// the injected failures of db_test_fail_next). Handles keep everything else.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "dbase/dbase.h"

namespace dbase_internal {

// Lock regions. Every process that shares the files must use exactly these offsets; see the
// table at the top of db_common.cc (the one place they are decided) and in dbase.h.
// They lie far beyond any byte a DBF (at most about 2^48 bytes) or an NDX (2^41 bytes) can
// hold, so no lock ever covers data, and a reader that takes no lock is never blocked.
constexpr off_t LOCK_BASE = off_t(1) << 50;
constexpr off_t DBF_LOCK_COUNT = LOCK_BASE;          // record count (header)
constexpr off_t DBF_LOCK_RECORD0 = LOCK_BASE + 1;    // record n at DBF_LOCK_RECORD0 + n
constexpr off_t NDX_LOCK_INDEX = LOCK_BASE;          // ndx_lock and every writer
constexpr off_t NDX_LOCK_PAGES = LOCK_BASE + 1;      // shared: reading pages; exclusive: writing
constexpr off_t NDX_LOCK_TURNSTILE = LOCK_BASE + 2;  // a writer waiting for the pages lock

// Records the detail code and errno of a failure and returns result.
int db_fail(int result, int detail, int err);
// Same, with no errno.
inline int db_fail(int result, int detail) { return db_fail(result, detail, 0); }

// True (and the failure recorded in *result) when db_test_fail_next armed op.
bool db_injected(DbOp op, int* result);

bool db_durable();
// Counts one read of an index page (db_page_reads).
void db_note_page_read();
// Counts one system call (db_system_calls); the wrappers below count their own.
void db_note_system_call();
int db_lock_mode();

// fstat, counted.
int file_stat(int fd, struct stat* st);

// Reads or writes exactly size bytes at offset; false on an error or a short read
// (errno is 0 for a short read).
bool read_at(int fd, void* buffer, size_t size, off_t offset, size_t* got);
bool write_at(int fd, const void* buffer, size_t size, off_t offset);

// Writes image as the whole content of the file at path (created when missing), then cuts
// the file to that length and makes it durable when durability is on. The old content is
// written over, never truncated first: a handle another process still has open on the old
// file reads either old bytes or the new header, never a file with no header at all.
// Failures: open_detail when the file cannot be opened, io_detail when it cannot be written.
int db_write_new_file(const char* path, const unsigned char* image, size_t size, int open_detail,
                      int io_detail);
// Opens an existing regular file for reading and writing: DB_ERR_NOT_FOUND when missing,
// DB_ERR_OPEN (stat_detail) when it is not a regular file.
int db_open_regular(const char* path, int* fd, int open_detail, int stat_detail);

// Open-file-description locks, never waiting in the kernel. Results: DB_OK, DB_LOCKED, or
// DB_ERR_IO (errno recorded by the caller from errno).
int region_lock(int fd, off_t start, short type);
int region_unlock(int fd, off_t start);
// The same over length bytes from start (several adjacent regions in one call).
int region_lock_span(int fd, off_t start, off_t length, short type);
// True when another open file description holds a lock on start that conflicts with type.
bool region_held_elsewhere(int fd, off_t start, short type);
// region_lock retried up to tries times, sleep_us apart (a bounded wait).
int region_lock_retry(int fd, off_t start, short type, int tries, int sleep_us);
// A caller's lock (record, count, index): once, or retried as the lock mode says.
int region_lock_caller(int fd, off_t start);

void sleep_us(int microseconds);

}  // namespace dbase_internal
