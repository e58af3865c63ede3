// Adding and exact finding through the file manager against SQLite, on the directory's
// four-field record with four indexes, at 10,000, 100,000 and 1,000,000 records.
//
//   filemgr_bench [LIMIT] [--quick] [--durable]
// LIMIT caps the largest size (default: the full set; --quick: 100,000). Durability is off in both by default
// (db_set_durable(false), PRAGMA synchronous=OFF); --durable turns it on in both (a flush
// ending in fdatasync after every change; synchronous=FULL, WAL, one transaction per row).

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "dbase/dbase.h"
#include "filemgr/filemgr.h"
#include "screen/screen.h"
#include "term/term.h"

namespace {

struct DirRecord {
  char first[20];
  char last[30];
  char telephone[17];
  char company[30];
};

const char* const kFirst[] = {"James", "Mary", "John", "Patricia", "Robert", "Jennifer",
                              "Michael", "Linda", "William", "Elizabeth", "David", "Barbara",
                              "Richard", "Susan", "Joseph", "Jessica", "Thomas", "Sarah"};
const char* const kLast[] = {"Smith", "Johnson", "Williams", "Brown", "Jones", "Garcia",
                             "Miller", "Davis", "Rodriguez", "Martinez", "Hernandez", "Lopez",
                             "Gonzalez", "Wilson", "Anderson", "Thomas", "Taylor", "Moore",
                             "Jackson", "Martin", "Lee", "Perez", "Thompson", "White"};
const char* const kCompany[] = {"Acme Corporation", "Globex", "Initech", "Umbrella", "Hooli",
                                "Stark Industries", "Wayne Enterprises", "", "Cyberdyne"};

void fill(char* field, size_t width, const std::string& text) {
  memset(field, 0, width);
  memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

std::string telephone_of(long i) {
  char text[18];
  snprintf(text, sizeof text, "555-%07ld", (i * 7919) % 10000000);  // unique below 10^7
  return text;
}

// Record i of the data set; names repeat, telephones do not.
DirRecord record_of(long i) {
  DirRecord r;
  Rng rng(uint64_t(i) * 0x9E3779B97F4A7C15ULL + 1);
  fill(r.first, sizeof r.first, kFirst[rng.below(std::size(kFirst))] + std::to_string(rng.below(50)));
  fill(r.last, sizeof r.last, kLast[rng.below(std::size(kLast))] + std::string("-") + std::to_string(rng.below(400)));
  fill(r.telephone, sizeof r.telephone, telephone_of(i));
  fill(r.company, sizeof r.company, kCompany[rng.below(std::size(kCompany))]);
  return r;
}

std::string text_of(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

// A message box during a benchmark is a failure: say it and go on.
void answer_box(int* scan, int* ch) {
  fprintf(stderr, "message: %s\n", term_mem_row_text(23).c_str());
  *scan = 0x1C;
  *ch = 13;
}

struct Row {
  long records;
  double add_us;   // per record added in this step
  double find_us;  // per exact find at this size
  double reads_per_find = 0;  // index pages read per exact find (file manager only)
};

constexpr int FINDS = 10000;

std::vector<Row> run_filemgr(const std::vector<long>& sizes, bool durable) {
  std::vector<Row> rows;
  std::string dir = enter_scratch("filemgr_bench");
  term_open_memory();
  win_open(1, 1, 24, 80);
  term_mem_set_starved_handler(answer_box);
  db_set_durable(durable);
  char names[4][11] = {"firstname", "lastname", "telephone", "company"};
  FieldDef fields[4] = {{names[0], 0, 20, 20, 0, 0}, {names[1], 0, 30, 30, 0, 20},
                        {names[2], 0, 17, 17, 0, 50}, {names[3], 0, 30, 30, 0, 67}};
  int16_t keys[21] = {50, 17, 0, 0, 0, 0, 20, 1, 0, 0, 20, 30, 1, 0, 0, 67, 30, 1, 0, 0, -1};
  char base[16] = "KESTRANS";
  int file = fm_open(base, 97, 1, keys, 4, fields);
  if (file < 0) {
    fprintf(stderr, "fm_open failed\n");
    exit(1);
  }
  long built = 0;
  for (long size : sizes) {
    double t0 = now_seconds();
    for (; built < size; ++built) {
      DirRecord r = record_of(built);
      if (fm_addrec(file, &r) != 0) {
        fprintf(stderr, "fm_addrec failed at %ld\n", built);
        exit(1);
      }
    }
    double t1 = now_seconds();
    long reads_before = db_page_reads();
    fm_select_index(file, 1);
    Rng rng{uint64_t(size)};
    for (int k = 0; k < FINDS; ++k) {
      long i = long(rng.below(uint64_t(size)));
      DirRecord probe{};
      fill(probe.telephone, sizeof probe.telephone, telephone_of(i));
      if (fm_find_exact(file, &probe) != 0 ||
          text_of(probe.telephone, sizeof probe.telephone) != telephone_of(i)) {
        fprintf(stderr, "fm_find_exact failed for record %ld\n", i);
        exit(1);
      }
      fm_ulckrec(file);
    }
    double t2 = now_seconds();
    rows.push_back({size, (t1 - t0) * 1e6 / double(size - (rows.empty() ? 0 : rows.back().records)),
                    (t2 - t1) * 1e6 / FINDS, double(db_page_reads() - reads_before) / FINDS});
    fprintf(stderr, "file manager: %ld records\n", size);
  }
  fm_close(file);
  term_close();
  remove_scratch(dir);
  return rows;
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    exit(1);
  }
}

std::vector<Row> run_sqlite(const std::vector<long>& sizes, bool durable) {
  std::vector<Row> rows;
  std::string dir = enter_scratch("sqlite_bench");
  sqlite3* db = nullptr;
  check(sqlite3_open("directory.db", &db), db, "open");
  // WAL: SQLite's fastest way to commit one row at a time, so the peer is at its best.
  check(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), db, "pragma");
  check(sqlite3_exec(db, durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr), db, "pragma");
  check(sqlite3_exec(db,
                     "CREATE TABLE directory(firstname TEXT, lastname TEXT, telephone TEXT, company TEXT);"
                     "CREATE INDEX by_telephone ON directory(telephone);"
                     "CREATE INDEX by_firstname ON directory(firstname);"
                     "CREATE INDEX by_lastname ON directory(lastname);"
                     "CREATE INDEX by_company ON directory(company);",
                     nullptr, nullptr, nullptr),
        db, "schema");
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* find = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO directory VALUES(?,?,?,?)", -1, &insert, nullptr), db, "prepare");
  check(sqlite3_prepare_v2(db, "SELECT firstname, lastname, telephone, company FROM directory WHERE telephone=? LIMIT 1", -1, &find, nullptr), db, "prepare");
  long built = 0;
  for (long size : sizes) {
    double t0 = now_seconds();
    for (; built < size; ++built) {
      DirRecord r = record_of(built);
      // Autocommit: one transaction per row, as the file manager makes each add durable alone.
      std::string f = text_of(r.first, 20), l = text_of(r.last, 30), t = text_of(r.telephone, 17), c = text_of(r.company, 30);
      sqlite3_bind_text(insert, 1, f.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, l.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, t.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 4, c.c_str(), -1, SQLITE_TRANSIENT);
      check(sqlite3_step(insert), db, "insert");
      sqlite3_reset(insert);
    }
    double t1 = now_seconds();
    Rng rng{uint64_t(size)};
    for (int k = 0; k < FINDS; ++k) {
      long i = long(rng.below(uint64_t(size)));
      std::string t = telephone_of(i);
      sqlite3_bind_text(find, 1, t.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(find) != SQLITE_ROW) {
        fprintf(stderr, "sqlite find failed for record %ld\n", i);
        exit(1);
      }
      sqlite3_reset(find);
    }
    double t2 = now_seconds();
    rows.push_back({size, (t1 - t0) * 1e6 / double(size - (rows.empty() ? 0 : rows.back().records)),
                    (t2 - t1) * 1e6 / FINDS});
    fprintf(stderr, "sqlite: %ld records\n", size);
  }
  sqlite3_finalize(insert);
  sqlite3_finalize(find);
  sqlite3_close(db);
  remove_scratch(dir);
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  long limit = 1000000;
  bool durable = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--durable") == 0) {
      durable = true;
    } else if (strcmp(argv[i], "--quick") == 0) {
      limit = 100000;
    } else if (argv[i][0] >= '1' && argv[i][0] <= '9') {
      limit = atol(argv[i]);
    } else {
      fprintf(stderr, "usage: filemgr_bench [LIMIT] [--quick] [--durable]\n");
      return 2;
    }
  }
  std::vector<long> sizes;
  for (long n : {10000L, 100000L, 1000000L}) {
    if (n <= limit) sizes.push_back(n);
  }
  if (sizes.empty() && limit > 0) sizes.push_back(limit);

  std::vector<Row> fm = run_filemgr(sizes, durable);
  std::vector<Row> sq = run_sqlite(sizes, durable);

  printf("File manager vs SQLite: add with four keys, exact find by telephone (%d finds per size)\n", FINDS);
  printf("durability: %s\n", durable ? "on (db_set_durable(true): fdatasync per flush; PRAGMA synchronous=FULL, WAL, one transaction per row)"
                                     : "off (db_set_durable(false); PRAGMA synchronous=OFF, WAL, one transaction per row)");
  printf("%10s %14s %14s %8s %14s %14s %8s %11s\n", "records", "fm add us", "sqlite add us", "ratio",
         "fm find us", "sqlite find us", "ratio", "reads/find");
  for (size_t i = 0; i < fm.size(); ++i) {
    printf("%10ld %14.2f %14.2f %8.2f %14.2f %14.2f %8.2f %11.2f\n", fm[i].records, fm[i].add_us,
           sq[i].add_us, fm[i].add_us / sq[i].add_us, fm[i].find_us, sq[i].find_us,
           fm[i].find_us / sq[i].find_us, fm[i].reads_per_find);
  }
  printf("(add us: per record added since the previous size; ratio: file manager / SQLite;\n"
         " reads/find: index pages read per exact find)\n");
  return 0;
}
