#pragma once
// The record file layer: a table of at most MAX_RECORD_FILES open files, each read and
// written as fixed-size records by number (record n at byte n * record size, the product
// formed in 32 bits from two 16-bit values; no header of its own). Misuse ends the program
// through fatal_error with its numbered ABORT message; a file the system refuses to open is
// no misuse (the caller gets -1).
//
// Part of the khelp_store library: it links the base library alone. The help viewer registers
// close_record_files with the screen runtime's program_exit and installs the key wait.
// State (file-local to record_file.cc): the slot table (handle and record size per slot, -1 a
// free slot), its initialised flag and the key wait. Single-threaded.

#include <cstdint>

constexpr int MAX_RECORD_FILES = 16;

// Open modes of open_record_file.
constexpr int RECORD_FILE_EXISTING = 1;   // read and write; fails when the file is missing
constexpr int RECORD_FILE_CREATE = 2;     // read and write, created (mode 0666 less umask) when
                                          // missing, never through a symbolic link (a
                                          // dangling one fails); an existing file keeps its
                                          // contents
constexpr int RECORD_FILE_EXISTING_3 = 3; // the same as RECORD_FILE_EXISTING
constexpr int RECORD_FILE_READ_ONLY = 4;  // read only; fails when the file is missing. Writing
                                          // a record of such a file ends with ABORT (11).

// Opens path in mode with record_size bytes per record (1 .. 32767) in the first free slot
// (the table is initialised by the first call). Every file is opened close-on-exec. Returns
// the handle (0 or more), also stored in *handle, or -1 (stored too, errno set, no slot
// taken) when the system refuses. No free slot: ABORT (1), even when the open would fail.
// Another mode: "\nBad open mode specified" and " (file PATH) \n" on the standard error
// stream, the key wait, then mode RECORD_FILE_CREATE.
int open_record_file(const char* path, int mode, int record_size, int* handle);

// Creates a new empty file at path for records of record_size and opens it, as
// open_record_file does, but only when nothing is at that name: O_EXCL and O_NOFOLLOW, so
// a file or a symlink planted there is never opened, let alone written through. Returns the
// handle (also in *handle), or -1 with errno (EEXIST for anything at the name).
int create_record_file(const char* path, int record_size, int* handle);

// Reads record record_number of the open file handle into buffer (at least the record size)
// and returns the record size. Never opened anything: ABORT (2); handle negative: ABORT (3);
// not in the table: ABORT (4); the seek fails (a negative record number): ABORT (5); fewer
// bytes than a record (the record lies wholly or partly beyond the end): ABORT (6).
int read_record(int handle, int record_number, void* buffer);

// Writes record record_number from buffer (record size bytes) and returns the record size;
// writing beyond the end extends the file. ABORT (7) to (10) as for reading; fewer bytes
// written: ABORT (11).
int write_record(int handle, int record_number, const void* buffer);

// Closes the file and frees its slot. -1, or a handle not in the table: nothing happens.
void close_record_file(int handle);

// Closes every file still open in the table; before the first open, nothing happens.
void close_record_files();

// Installs the wait for one key after a bad open mode (the viewer's get_key). Null, the
// default: one character read from the standard input.
void record_file_set_key_wait(void (*wait)());

// Closes every open file and forgets the table and the key wait, as before the first open
// (tests).
void record_file_reset();
