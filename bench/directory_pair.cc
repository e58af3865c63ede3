// The benchmarks' directory in our files and in SQLite's (directory_pair.h).

#include "directory_pair.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dbase/dbase.h"
#include "directory/directory.h"
#include "filemgr/filemgr.h"
#include "screen/screen.h"

namespace {

void fail(const char* what) {
  fprintf(stderr, "build_directory_pair: %s\n", what);
  exit(1);
}

// Swallows the text of a message; what goes wrong in the file manager is seen here through its
// return codes instead.
void quiet(const char*) {}

}  // namespace

void build_directory_pair(long n, const char* extra_column, std::string (*extra)(const DirRecord&),
                          const char* indexes) {
  // Null and the empty string both mean four columns, and then extra is never called and may be
  // null.
  const bool with_extra = extra_column && *extra_column;
  directory_prepare(n);
  db_set_durable(false);
  set_message_handler(quiet);
  char base[] = "KESTRANS";
  int file = fm_open(base, DIRECTORY_RECORD_LENGTH, 1, directory_keys, FIELD_COUNT, directory_fields());
  if (file < 0) fail("fm_open");
  sqlite3* db = nullptr;
  if (sqlite3_open("directory.db", &db) != SQLITE_OK) fail("sqlite3_open");
  // The closing BEGIN leaves a transaction open, so all n inserts share one commit instead of one
  // each.
  std::string create = "PRAGMA journal_mode=WAL;"
                       "CREATE TABLE directory(firstname TEXT, lastname TEXT, telephone TEXT, company TEXT" +
                       std::string(with_extra ? std::string(", ") + extra_column + " TEXT" : "") + ");BEGIN";
  sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, with_extra ? "INSERT INTO directory VALUES(?,?,?,?,?)" : "INSERT INTO directory VALUES(?,?,?,?)",
                     -1, &insert, nullptr);
  for (long i = 0; i < n; ++i) {
    DirRecord d = directory_record(i);
    DirectoryRecord r{};
    // The same bytes are viewed as two struct types, so the copy holds only while their sizes
    // agree.
    static_assert(sizeof r == sizeof d);
    memcpy(&r, &d, sizeof r);
    if (fm_addrec(file, &r) != 0) fail("fm_addrec");
    std::string f[5] = {field_text(d.first, 20), field_text(d.last, 30), field_text(d.telephone, 17),
                        field_text(d.company, 30), with_extra ? extra(d) : std::string()};
    // SQLite numbers parameters from 1, hence k + 1, and SQLITE_TRANSIENT makes it copy text that
    // dies with f.
    for (int k = 0; k < (with_extra ? 5 : 4); ++k)
      sqlite3_bind_text(insert, k + 1, f[k].c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) fail("insert");
    // A stepped statement must be reset before the next record can be bound to it.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  // The indexes are built after the rows are in, and the checkpoint comes after COMMIT because it
  // cannot run inside a transaction; it moves the WAL into directory.db and empties it.
  std::string finish = std::string("COMMIT;") + indexes + "PRAGMA wal_checkpoint(TRUNCATE);";
  sqlite3_exec(db, finish.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  fm_close(file);
}
