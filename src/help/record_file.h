#pragma once
// The record file layer: a table of at most MAX_RECORD_FILES open files, each read and
// written as fixed-size records by number (record n at byte n * size). Misuse ends the
// program through fatal_error with its numbered ABORT message.
// State: the slot table, file-local to record_file.cc.

#include <cstdint>

constexpr int MAX_RECORD_FILES = 16;

int open_record_file(const char* path, int mode, int record_size, int* handle);
// Creates a new empty file at path for records of record_size and opens it, as
// open_record_file does, but only when nothing is at that name: O_EXCL and O_NOFOLLOW, so
// a file or a symlink planted there is never opened, let alone written through. Returns the
// handle (also in *handle), or -1 with errno (EEXIST for anything at the name).
int create_record_file(const char* path, int record_size, int* handle);
int read_record(int handle, int record_number, void* buffer);
int write_record(int handle, int record_number, const void* buffer);
void close_record_file(int handle);
void close_record_files();

// Closes every open file and forgets the table, as before the first open (tests).
void record_file_reset();
