#pragma once
// The benchmarks' directory twice over, for a command measured beside a SQLite peer: the
// generated records (directory_data.h) in our files and in SQLite's directory.db.

#include <string>

#include "directory_data.h"

// Builds in the current folder the directory of records 0..n-1 through the file manager (not
// durable while it is built; its number index only when fm_set_computed_index asks for one)
// and the same rows in SQLite's directory.db: WAL, a rowid table directory(firstname,
// lastname, telephone, company) with, when extra_column is not empty, a fifth TEXT column of
// that name whose value for each record extra gives; then the statements of indexes. Exits
// with a message on any failure.
void build_directory_pair(long n, const char* extra_column, std::string (*extra)(const DirRecord&),
                          const char* indexes);
