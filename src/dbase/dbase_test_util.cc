/*
 * Moves whole files between the fixture tree and a test's directory, and gives tests two ways to
 * look at the result. One walks an index through the library itself and collects its entries; the
 * other runs separate checker programs through the shell and compares the totals they print. The
 * layout tables and the padding helper let tests build and slice records by fixed column
 * positions.
 */
#include "dbase/dbase_test_util.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

std::string fixture_path(const std::string& set, const std::string& name) {
  return std::string(KESTRANO_FIXTURE_DIR) + "/dbase/" + set + "/" + name;
}

std::vector<unsigned char> read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty vector, just as an empty file does.
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void write_file_bytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void copy_fixture_set(const std::string& set, const TempDir& dir) {
  std::string src = std::string(KESTRANO_FIXTURE_DIR) + "/dbase/" + set;
  DIR* d = opendir(src.c_str());
  // A set whose directory cannot be opened copies nothing and reports nothing.
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    write_file_bytes(dir.file(name), read_file_bytes(src + "/" + name));
  }
  closedir(d);
}

int run_command(const std::string& command, std::string* output) {
  output->clear();
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
  int status = pclose(p);
  // A command ended by a signal has no exit status, so it gives -1, as a failed popen does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const DbfField DIRECTORY_FIELDS[4] = {
    {"FIRSTNAME", 'C', 20, 0}, {"LASTNAME", 'C', 30, 0}, {"TELEPHONE", 'C', 17, 0}, {"COMPANY", 'C', 30, 0}};
// Each offset is the sum of the widths before it: 0, 20, 20+30=50, 50+17=67; the last field ends
// at 97.
const FieldSpan DIRECTORY_SPANS[4] = {{0, 20}, {20, 30}, {50, 17}, {67, 30}};

// Cuts as well as fills: width 3 turns "ABCD" into "ABC" and "A" into "A" plus two spaces.
std::string pad(const std::string& text, size_t width) {
  std::string s = text.substr(0, width);
  s.resize(width, ' ');
  return s;
}

int walk_index(NdxFile* index, std::vector<IndexEntry>* out) {
  out->clear();
  unsigned char low[DB_MAX_KEY] = {};
  int len = ndx_key_length(index);
  if (ndx_key_type(index) == 'N') {
    // -inf: below every numeric key.
    const unsigned char neg_inf[8] = {0, 0, 0, 0, 0, 0, 0xF0, 0xFF};
    for (int i = 0; i < 8; ++i) low[i] = neg_inf[i];
  }
  int r = ndx_find(index, low);
  if (r == DB_EMPTY) return DB_OK;
  if (r == DB_AT_END) return DB_OK;
  // DB_GREATER is a normal start here, since the low key is a search bound and need not be in the
  // index.
  if (r != DB_OK && r != DB_GREATER) return r;
  unsigned char key[DB_MAX_KEY];
  long recno;
  // The entry the search stopped on is taken first; ndx_next below moves past it, so without this
  // step it would be missing.
  r = ndx_current(index, key, &recno);
  if (r != DB_OK) return r;
  out->push_back({std::string(reinterpret_cast<char*>(key), size_t(len)), recno});
  for (;;) {
    r = ndx_next(index, key, &recno);
    if (r == DB_AT_END) return DB_OK;
    if (r != DB_OK) return r;
    out->push_back({std::string(reinterpret_cast<char*>(key), size_t(len)), recno});
    // Bounds the walk, so an index whose links form a loop ends in an error instead of filling
    // memory.
    if (out->size() > 50000000) return DB_ERR_CORRUPT;
  }
}

namespace {

// The number after "name=" in a checker's summary line, or -1.
long summary_count(const std::string& output, const char* name) {
  const std::string tag = std::string(name) + "=";
  // The last match counts, so earlier output containing the same tag does not hide the summary.
  size_t at = output.rfind(tag);
  if (at == std::string::npos) return -1;
  return strtol(output.c_str() + at + tag.size(), nullptr, 10);
}

}  // namespace

bool peer_checkers_pass(const std::string& dbf, const std::string& ndx, std::string* output) {
  const std::string tools = std::string(KESTRANO_SOURCE_DIR) + "/tests/tools/";
  std::string walk, check, read;
  int a = run_command("/usr/bin/perl '" + tools + "ndx_walk.pl' -q -c '" + dbf + "' '" + ndx + "'", &walk);
  // Each checker runs even if an earlier one failed, so the output holds all their reports.
  int b = run_command("'" KESTRANO_NDXCHECK_TOOL "' '" + ndx + "'", &check);
  int c = run_command("/usr/bin/python3 '" + tools + "dbf_read.py' -q '" + dbf + "'", &read);
  *output += walk + check + read;
  // python3-dbf must see as many records as DBD-XBase found indexed (every record once).
  const long entries = summary_count(walk, "entries"), records = summary_count(read, "records");
  if (entries != records) *output += "python3-dbf reads " + std::to_string(records) + " records\n";
  return a == 0 && b == 0 && c == 0 && entries == records;
}
