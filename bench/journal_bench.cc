// Durable changes through the file manager's journal against SQLite, and how often
// several writers at once are refused.
//
//   journal_bench [LIMIT] [--quick] [--runs N] [--writers-only] [--durable]
// (--durable is accepted for scripts/bench.sh and changes nothing: both tables show it.)
//
// Table 1: durable add, change (the last name: one key moves) and delete, one operation per
// transaction, four indexes, into a directory of 10,000, 100,000 and 1,000,000 records (built
// beforehand with durability off). SQLite on the same rows: WAL with synchronous=FULL, and
// its rollback journal (journal_mode=DELETE, synchronous=FULL). Each run measures OPS
// operations of each kind per engine, the engines interleaved (ours, WAL, rollback, ours,
// ...); the table shows the median of the runs. Target: our durable add within 1.5x of
// SQLite WAL FULL's at every size.
//
// Table 2: 2, 4 and 12 processes adding at once (durable and not): the share of adds refused
// (the write lock stayed held through every bounded attempt) and the adds per second.

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

const char* const FIRST[] = {"James",  "Mary",     "John",    "Patricia",
                             "Robert", "Jennifer", "Michael", "Linda"};
const char* const LAST[] = {"Smith", "Johnson", "Williams", "Brown",
                            "Jones", "Garcia",  "Miller",   "Davis"};
const char* const COMPANY[] = {"Acme Corporation", "Globex", "Initech", "Umbrella", "Hooli", ""};

void fill(char* field, size_t width, const std::string& text) {
  memset(field, 0, width);
  memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

std::string telephone_of(long i) {
  char text[18];
  snprintf(text, sizeof text, "555-%07ld", (i * 7919) % 10000000);
  return text;
}

DirRecord record_of(long i) {
  DirRecord r;
  Rng rng(uint64_t(i) * 0x9E3779B97F4A7C15ULL + 1);
  fill(r.first, sizeof r.first, FIRST[rng.below(std::size(FIRST))] + std::to_string(rng.below(50)));
  fill(r.last, sizeof r.last,
       LAST[rng.below(std::size(LAST))] + std::string("-") + std::to_string(rng.below(400)));
  fill(r.telephone, sizeof r.telephone, telephone_of(i));
  fill(r.company, sizeof r.company, COMPANY[rng.below(std::size(COMPANY))]);
  return r;
}

std::string text_of(const char* field, size_t width) {
  return std::string(field, strnlen(field, width));
}

void answer_box(int* scan, int* ch) {
  fprintf(stderr, "message: %s\n", term_mem_row_text(23).c_str());
  *scan = 0x1C;
  *ch = 13;
}

char field_names[4][11] = {"firstname", "lastname", "telephone", "company"};
FieldDef fields[4] = {{field_names[0], 0, 20, 20, 0, 0},
                      {field_names[1], 0, 30, 30, 0, 20},
                      {field_names[2], 0, 17, 17, 0, 50},
                      {field_names[3], 0, 30, 30, 0, 67}};
int16_t keys[21] = {50, 17, 0, 0, 0, 0, 20, 1, 0, 0, 20, 30, 1, 0, 0, 67, 30, 1, 0, 0, -1};

int open_ours() {
  char base[16] = "KESTRANS";
  int file = fm_open(base, 97, 1, keys, 4, fields);
  if (file < 0) {
    fprintf(stderr, "fm_open failed\n");
    exit(1);
  }
  return file;
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    exit(1);
  }
}

// One engine with its directory of a given size, kept open between rounds.
struct Engine {
  const char* name = "";
  int kind = 0;  // 0 ours, 1 SQLite WAL, 2 SQLite rollback journal
  std::string dir;
  int file = -1;
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* update = nullptr;
  sqlite3_stmt* remove = nullptr;
  long next = 0;     // the next new record
  long changed = 0;  // the next record to change
  long removed = 0;  // the next record to delete (from the far end of the set)
};

void bind_record(sqlite3_stmt* s, const DirRecord& r) {
  std::string f = text_of(r.first, 20), l = text_of(r.last, 30), t = text_of(r.telephone, 17),
              c = text_of(r.company, 30);
  sqlite3_bind_text(s, 1, f.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, l.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 3, t.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 4, c.c_str(), -1, SQLITE_TRANSIENT);
}

void build(Engine* e, long size) {
  e->dir = enter_scratch(e->kind == 0 ? "journal_bench_ours" : "journal_bench_sqlite");
  if (e->kind == 0) {
    db_set_durable(false);
    e->file = open_ours();
    for (long i = 0; i < size; ++i) {
      DirRecord r = record_of(i);
      if (fm_addrec(e->file, &r) != 0) {
        fprintf(stderr, "fm_addrec failed at %ld\n", i);
        exit(1);
      }
    }
    // Flushed and the journal reset, as a directory that was closed and opened again.
    fm_close(e->file);
    db_set_durable(true);
    e->file = open_ours();
  } else {
    check(sqlite3_open("directory.db", &e->db), e->db, "open");
    check(
        sqlite3_exec(e->db, e->kind == 1 ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE",
                     nullptr, nullptr, nullptr),
        e->db, "pragma");
    check(sqlite3_exec(e->db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr), e->db,
          "pragma");
    check(sqlite3_exec(
              e->db,
              "CREATE TABLE directory(firstname TEXT, lastname TEXT, telephone TEXT, company TEXT);"
              "CREATE INDEX by_telephone ON directory(telephone);"
              "CREATE INDEX by_firstname ON directory(firstname);"
              "CREATE INDEX by_lastname ON directory(lastname);"
              "CREATE INDEX by_company ON directory(company);",
              nullptr, nullptr, nullptr),
          e->db, "schema");
    check(
        sqlite3_prepare_v2(e->db, "INSERT INTO directory VALUES(?,?,?,?)", -1, &e->insert, nullptr),
        e->db, "prepare");
    check(sqlite3_exec(e->db, "BEGIN", nullptr, nullptr, nullptr), e->db, "begin");
    for (long i = 0; i < size; ++i) {
      bind_record(e->insert, record_of(i));
      check(sqlite3_step(e->insert), e->db, "insert");
      sqlite3_reset(e->insert);
    }
    check(sqlite3_exec(e->db, "COMMIT", nullptr, nullptr, nullptr), e->db, "commit");
    check(sqlite3_exec(e->db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr), e->db,
          "pragma");
    check(sqlite3_prepare_v2(e->db, "UPDATE directory SET lastname=? WHERE telephone=?", -1,
                             &e->update, nullptr),
          e->db, "prepare");
    check(sqlite3_prepare_v2(e->db, "DELETE FROM directory WHERE telephone=?", -1, &e->remove,
                             nullptr),
          e->db, "prepare");
  }
  e->next = size;
  e->changed = 0;
  e->removed = size - 1;
  if (chdir("/") != 0) exit(1);
}

void enter(const Engine& e) {
  if (chdir(e.dir.c_str()) != 0) {
    fprintf(stderr, "chdir %s\n", e.dir.c_str());
    exit(1);
  }
}

// Microseconds per operation of ops adds, changes or deletes (what 0, 1, 2).
double measure(Engine* e, int what, int ops) {
  enter(*e);
  double t0 = now_seconds();
  for (int k = 0; k < ops; ++k) {
    if (e->kind == 0) {
      int status = 0;
      if (what == 0) {
        DirRecord r = record_of(e->next++);
        status = fm_addrec(e->file, &r);
      } else {
        long i = what == 1 ? e->changed++ : e->removed--;
        DirRecord r{};
        fill(r.telephone, sizeof r.telephone, telephone_of(i));
        fm_select_index(e->file, 1);
        status = fm_find_exact(e->file, &r);
        if (status == 0) {
          if (what == 1) {
            fill(r.last, sizeof r.last, "Changed-" + std::to_string(i));
            status = fm_updrec(e->file, &r);
          } else {
            status = fm_delrec(e->file);
          }
        }
        fm_ulckrec(e->file);
      }
      if (status != 0) {
        fprintf(stderr, "ours: operation %d failed (%d)\n", what, status);
        exit(1);
      }
    } else {
      sqlite3_stmt* s;
      if (what == 0) {
        s = e->insert;
        bind_record(s, record_of(e->next++));
      } else if (what == 1) {
        s = e->update;
        long i = e->changed++;
        std::string l = "Changed-" + std::to_string(i), t = telephone_of(i);
        sqlite3_bind_text(s, 1, l.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, t.c_str(), -1, SQLITE_TRANSIENT);
      } else {
        s = e->remove;
        std::string t = telephone_of(e->removed--);
        sqlite3_bind_text(s, 1, t.c_str(), -1, SQLITE_TRANSIENT);
      }
      check(sqlite3_step(s), e->db, "step");
      sqlite3_reset(s);
    }
  }
  double t1 = now_seconds();
  if (chdir("/") != 0) exit(1);
  return (t1 - t0) * 1e6 / ops;
}

void finish(Engine* e) {
  enter(*e);
  if (e->kind == 0) {
    fm_close(e->file);
  } else {
    sqlite3_finalize(e->insert);
    sqlite3_finalize(e->update);
    sqlite3_finalize(e->remove);
    sqlite3_close(e->db);
  }
  remove_scratch(e->dir);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void durable_table(const std::vector<long>& sizes, int runs, int ops) {
  printf(
      "Durable operations, one per transaction, four indexes (us per operation, median of %d "
      "interleaved runs of %d)\n",
      runs, ops);
  printf("%9s %-7s %10s %10s %10s %9s %9s %s\n", "records", "op", "ours", "WAL FULL", "rollback",
         "ours/WAL", "ours/rb", "target");
  for (long size : sizes) {
    Engine engines[3];
    for (int k = 0; k < 3; ++k) {
      engines[k].name = k == 0 ? "ours" : (k == 1 ? "WAL" : "rollback");
      engines[k].kind = k;
    }
    for (Engine& e : engines) build(&e, size);
    const char* names[3] = {"add", "change", "delete"};
    for (int what = 0; what < 3; ++what) {
      std::vector<double> t[3];
      for (int run = 0; run < runs; ++run)
        for (int k = 0; k < 3; ++k) t[k].push_back(measure(&engines[k], what, ops));
      double ours = median(t[0]), wal = median(t[1]), rb = median(t[2]);
      const char* target =
          what == 0 ? (ours <= 1.5 * wal ? "<= 1.5x WAL: met" : "<= 1.5x WAL: NOT met") : "";
      printf("%9ld %-7s %10.1f %10.1f %10.1f %9.2f %9.2f %s\n", size, names[what], ours, wal, rb,
             ours / wal, ours / rb, target);
      fflush(stdout);
    }
    for (Engine& e : engines) finish(&e);
  }
}

// processes writers add per_process records each into one directory at the same moment.
void writers_row(int processes, int per_process, bool durable) {
  std::string dir = enter_scratch("journal_bench_writers");
  db_set_durable(durable);
  int file = open_ours();
  fm_close(file);
  int go[2];
  if (pipe(go) != 0) exit(1);
  int results[2];
  if (pipe(results) != 0) exit(1);
  std::vector<pid_t> pids;
  for (int p = 0; p < processes; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      int f = open_ours();
      char c;
      if (read(go[0], &c, 1) != 0) _exit(2);  // every writer starts when the pipe closes
      int refused = 0;
      for (int i = 0; i < per_process; ++i) {
        DirRecord r = record_of(long(p) * 1000000 + i);
        if (fm_addrec(f, &r) != 0) ++refused;
      }
      fm_close(f);
      if (write(results[1], &refused, sizeof refused) != sizeof refused) _exit(2);
      _exit(0);
    }
    pids.push_back(pid);
  }
  close(go[0]);
  usleep(200000);  // every writer has opened
  double t0 = now_seconds();
  close(go[1]);
  int refused = 0;
  for (pid_t pid : pids) {
    int st = 0;
    waitpid(pid, &st, 0);
    int r = 0;
    if (read(results[0], &r, sizeof r) == sizeof r) refused += r;
  }
  double t1 = now_seconds();
  close(results[0]);
  close(results[1]);
  long total = long(processes) * per_process;
  printf("%9d %-8s %9ld %9d %9.2f%% %12.0f\n", processes, durable ? "on" : "off", total, refused,
         100.0 * refused / double(total), double(total - refused) / (t1 - t0));
  fflush(stdout);
  remove_scratch(dir);
}

}  // namespace

int main(int argc, char** argv) {
  long limit = 1000000;
  int runs = 3;
  bool writers_only = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--quick") == 0)
      limit = 100000;
    else if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
      runs = atoi(argv[++i]);
    else if (strcmp(argv[i], "--writers-only") == 0)
      writers_only = true;
    else if (strcmp(argv[i], "--durable") == 0)
      continue;  // table 1 is durable; table 2 both
    else if (argv[i][0] >= '1' && argv[i][0] <= '9')
      limit = atol(argv[i]);
    else {
      fprintf(stderr, "usage: journal_bench [LIMIT] [--quick] [--runs N] [--writers-only]\n");
      return 2;
    }
  }
  term_open_memory();
  win_open(1, 1, 24, 80);
  term_mem_set_starved_handler(answer_box);
  if (!writers_only) {
    std::vector<long> sizes;
    for (long n : {10000L, 100000L, 1000000L})
      if (n <= limit) sizes.push_back(n);
    durable_table(sizes, runs < 1 ? 1 : runs, 300);
    printf("\n");
  }
  printf("Writers adding at once into one directory (bounded lock attempts, ~200 ms)\n");
  printf("%9s %-8s %9s %9s %10s %12s\n", "writers", "durable", "adds", "refused", "share",
         "adds/s");
  for (bool durable : {true, false})
    for (int n : {2, 4, 12}) writers_row(n, durable ? 200 : 2000, durable);
  term_close();
  return 0;
}
