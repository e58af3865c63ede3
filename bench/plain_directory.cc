// The plain directory in the file manager and in SQLite (see plain_directory.h).

#include "plain_directory.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "directory/directory.h"
#include "filemgr/filemgr.h"
#include "term/term.h"

namespace {

// fm_open upper-cases the names in place, so they are not constants.
char field_names[4][11] = {"firstname", "lastname", "telephone", "company"};
// The last number of each entry is the field's offset, the sum of the widths before it: 0,
// 0+20=20, 20+30=50, 50+17=67. A changed width shifts the later offsets, the key table below and
// the record length given to fm_open.
FieldDef fields[4] = {{field_names[0], 0, 20, 20, 0, 0},
                      {field_names[1], 0, 30, 30, 0, 20},
                      {field_names[2], 0, 17, 17, 0, 50},
                      {field_names[3], 0, 30, 30, 0, 67}};
// Five numbers per index, opening with the key's offset and length as in the field table, so 50,
// 17 is the telephone. The order of the groups sets the index numbers; -1 ends the list.
int16_t keys[21] = {50, 17, 0, 0, 0, 0, 20, 1, 0, 0, 20, 30, 1, 0, 0, 67, 30, 1, 0, 0, -1};

}  // namespace

int plain_fm_open(int mode) {
  // The record length 97 is the last field's offset plus its width, 67+30.
  char base[16] = "KESTRANS";
  int file = fm_open(base, 97, mode, keys, 4, fields);
  if (file < 0) {
    fprintf(stderr, "fm_open failed\n");
    exit(1);
  }
  return file;
}

void plain_fm_add(int file, long count, int last_suffixes) {
  for (long i = 0; i < count; ++i) {
    // sqlite_plain_build makes its rows from the same call, so both engines hold equal data for
    // equal arguments.
    DirRecord r = plain_record(i, last_suffixes);
    if (fm_addrec(file, &r) != 0) {
      fprintf(stderr, "fm_addrec failed at %ld\n", i);
      exit(1);
    }
  }
}

void plain_answer_box(int* scan, int* ch) {
  fprintf(stderr, "message: %s\n", term_mem_row_text(23).c_str());
  *scan = 0x1C;
  *ch = 13;
}

void sqlite_check(int rc, sqlite3* db, const char* what) {
  // sqlite3_step reports success as ROW or DONE, the other calls as OK, so one check serves them
  // all.
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    exit(1);
  }
}

// A const at namespace scope is local to its file by default; the extern declaration in the header
// is what lets other files link to it.
const char* const PLAIN_REGION = "DE";

void plain_use_number_index() { use_number_index(PLAIN_REGION); }

std::string plain_number_key(const DirRecord& r) {
  unsigned char key[NUMBER_KEY_LENGTH];
  number_key(r.telephone, sizeof r.telephone, PLAIN_REGION, key);
  // Built with an explicit length because the key is a fixed-width array. A key of blanks alone
  // becomes an empty string.
  std::string k(reinterpret_cast<const char*>(key), sizeof key);
  while (!k.empty() && k.back() == ' ') k.pop_back();
  return k;
}

void sqlite_bind_record(sqlite3_stmt* s, const DirRecord& r, bool e164) {
  std::string f = field_text(r.first, 20), l = field_text(r.last, 30),
              t = field_text(r.telephone, 17), c = field_text(r.company, 30);
  // SQLITE_TRANSIENT makes SQLite copy the text, needed because these strings are gone before the
  // caller steps the statement.
  sqlite3_bind_text(s, 1, f.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, l.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 3, t.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 4, c.c_str(), -1, SQLITE_TRANSIENT);
  if (e164) {
    std::string k = plain_number_key(r);
    sqlite3_bind_text(s, 5, k.c_str(), -1, SQLITE_TRANSIENT);
  }
}

sqlite3_stmt* sqlite_plain_build(sqlite3* db, long count, int last_suffixes, bool e164) {
  // Set before BEGIN, since SQLite does not change this setting inside a transaction.
  sqlite_check(sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr), db,
               "pragma");
  // Either branch of the conditional closes the column list. The indexes exist before the first
  // row, so each insert maintains them.
  std::string schema = std::string("CREATE TABLE directory(firstname TEXT, lastname TEXT, "
                                    "telephone TEXT, company TEXT") +
                       (e164 ? ", e164 TEXT);CREATE INDEX by_e164 ON directory(e164);" : ");") +
                       "CREATE INDEX by_telephone ON directory(telephone);"
                       "CREATE INDEX by_firstname ON directory(firstname);"
                       "CREATE INDEX by_lastname ON directory(lastname);"
                       "CREATE INDEX by_company ON directory(company);";
  sqlite_check(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), db, "schema");
  sqlite3_stmt* insert = nullptr;
  sqlite_check(sqlite3_prepare_v2(db,
                                  e164 ? "INSERT INTO directory VALUES(?,?,?,?,?)"
                                       : "INSERT INTO directory VALUES(?,?,?,?)",
                                  -1, &insert, nullptr),
               db, "prepare");
  // Without this each insert would commit as its own transaction.
  sqlite_check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  for (long i = 0; i < count; ++i) {
    sqlite_bind_record(insert, plain_record(i, last_suffixes), e164);
    sqlite_check(sqlite3_step(insert), db, "insert");
    // A stepped statement refuses new bindings until it is reset.
    sqlite3_reset(insert);
  }
  sqlite_check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  return insert;
}
