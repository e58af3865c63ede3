#pragma once
// Helpers for the storage library's tests: each test's files live in a TempDir (made when
// declared, removed afterwards), and here are fixture copies, the directory's record
// layout and the independent readers (tests/tools/) with the library's own checker.

#include <string>
#include <vector>

#include "base/test_child.h"
#include "base/test_dir.h"
#include "dbase/dbase.h"

// Copies every file of the fixture set tests/fixtures/dbase/<set> into dir (the fixtures
// themselves are never opened in place).
void copy_fixture_set(const std::string& set, const TempDir& dir);
std::string fixture_path(const std::string& set, const std::string& name);

std::vector<unsigned char> read_file_bytes(const std::string& path);
void write_file_bytes(const std::string& path, const std::vector<unsigned char>& bytes);

// Runs a shell command; returns its exit status and its output in *output.
int run_command(const std::string& command, std::string* output);

// The directory's data file layout: FIRSTNAME 20, LASTNAME 30, TELEPHONE 17, COMPANY 30.
extern const DbfField DIRECTORY_FIELDS[4];
struct FieldSpan {
  int offset;
  int width;
};
extern const FieldSpan DIRECTORY_SPANS[4];  // inside the record without the deletion byte

std::string pad(const std::string& text, size_t width);

// Every (key, record number) of an index in walk order, through ndx_find/ndx_next.
struct IndexEntry {
  std::string key;
  long recno;
};
int walk_index(NdxFile* index, std::vector<IndexEntry>* out);

// Runs the independent readers (tests/tools/ndx_walk.pl through DBD-XBase with its cross-checks
// against the data file, tests/tools/dbf_read.py through python3-dbf) and the library's own
// structural checker (ndxcheck_tool) on a data file and an index; appends what they print to
// *output; true when all three pass and python3-dbf reads as many records as the index holds.
bool peer_checkers_pass(const std::string& dbf, const std::string& ndx, std::string* output);
