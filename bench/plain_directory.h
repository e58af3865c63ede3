#pragma once
// The plain directory (plain_record, directory_data.h) as journal_bench and scan_bench keep
// it: in the file manager (KESTRANS.DBF in the current directory with its four indexes, and
// the number index after plain_use_number_index) and
// in SQLite (one rowid table with an index per field), and the memory terminal's answer to a
// message box. Every function here ends the process with a message on stderr where a step
// fails: a benchmark cannot go on without its data.

#include <sqlite3.h>

#include <string>

#include "directory_data.h"

// Opens KESTRANS in the current directory in the given fm_open mode, made if missing:
// 97-byte records of the four text fields, indexed by telephone, first name, last name and
// company (KESTRAN1.NDX..KESTRAN4.NDX). Returns the file number.
int plain_fm_open(int mode);
// Adds plain_record(0..count-1, last_suffixes) to an open file, one fm_addrec each.
void plain_fm_add(int file, long count, int last_suffixes);
// The memory terminal's starved handler: prints the message row to stderr, answers Enter.
void plain_answer_box(int* scan, int* ch);

// Ends the process unless rc is SQLITE_OK, SQLITE_DONE or SQLITE_ROW.
void sqlite_check(int rc, sqlite3* db, const char* what);
// Binds the four fields' text (trailing zero bytes cut) to parameters 1..4, and with e164
// the telephone's number key (plain_number_key) to parameter 5.
void sqlite_bind_record(sqlite3_stmt* s, const DirRecord& r, bool e164 = false);
// Into an open, empty database: synchronous=OFF, the table "directory" (firstname, lastname,
// telephone, company) with an index on each column, and plain_record(0..count-1,
// last_suffixes) inserted in one transaction. With e164 the table has a fifth column, e164,
// the telephone's number key as our number index keeps it, indexed too: the same five indexes
// as a directory opened after plain_use_number_index. Returns the prepared INSERT of the
// columns, reset, for the caller to use further and finalize.
sqlite3_stmt* sqlite_plain_build(sqlite3* db, long count, int last_suffixes, bool e164 = false);

// The region of the benchmarks' number index.
extern const char* const PLAIN_REGION;
// Has the file manager keep the number index (KESTRAN5.NDX, under PLAIN_REGION) of the
// directories opened from now on, as the program does: every add computes its key.
void plain_use_number_index();
// The key our number index holds for a record's telephone (its E.164 form through
// libphonenumber, number_key of directory/directory.h), blanks cut: what SQLite's e164
// column holds, computed by its writer for each row as ours computes it for each add.
std::string plain_number_key(const DirRecord& r);
