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
// Table 2: 1, 2, 4 and 8 processes adding at once into a directory of 100,000 records,
// durable and not, against SQLite's WAL with busy_timeout (200 ms, as our bound): the adds
// per second of all writers together, the refused adds, and the longest single add of any
// writer (its wait for the write lock included). Five indexes on each side: ours keeps the
// number index (each add computes the telephone's E.164 key through libphonenumber), and
// SQLite's table has a fifth column holding that key, indexed, which its writer computes the
// same way for each row it inserts. Target: 8 writers at least 1 writer's and SQLite's adds
// per second, none refused. Each run measures every number of writers and both engines in
// turn, and each row is the median of the runs. The table says on how many processors it may
// run: under `taskset -c 0,1` (scripts/bench.sh runs it so too) it is a two-core machine's.

#include <sched.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "plain_directory.h"
#include "dbase/dbase.h"
#include "filemgr/filemgr.h"
#include "screen/screen.h"
#include "term/term.h"

namespace {

// Last names from 8 x 400 values.
constexpr int kLastSuffixes = 400;

DirRecord record_of(long i) { return plain_record(i, kLastSuffixes); }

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

void build(Engine* e, long size) {
  e->dir = enter_scratch(e->kind == 0 ? "journal_bench_ours" : "journal_bench_sqlite");
  if (e->kind == 0) {
    db_set_durable(false);
    e->file = plain_fm_open(1);
    plain_fm_add(e->file, size, kLastSuffixes);
    // Flushed and the journal reset, as a directory that was closed and opened again.
    fm_close(e->file);
    db_set_durable(true);
    e->file = plain_fm_open(1);
  } else {
    sqlite_check(sqlite3_open("directory.db", &e->db), e->db, "open");
    sqlite_check(
        sqlite3_exec(e->db, e->kind == 1 ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE",
                     nullptr, nullptr, nullptr),
        e->db, "pragma");
    e->insert = sqlite_plain_build(e->db, size, kLastSuffixes);
    sqlite_check(sqlite3_exec(e->db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr),
                 e->db, "pragma");
    sqlite_check(sqlite3_prepare_v2(e->db, "UPDATE directory SET lastname=? WHERE telephone=?",
                                    -1, &e->update, nullptr),
                 e->db, "prepare");
    sqlite_check(sqlite3_prepare_v2(e->db, "DELETE FROM directory WHERE telephone=?", -1,
                                    &e->remove, nullptr),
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
        fill_field(r.telephone, sizeof r.telephone, plain_telephone_of(i));
        fm_select_index(e->file, 1);
        status = fm_find_exact(e->file, &r);
        if (status == 0) {
          if (what == 1) {
            fill_field(r.last, sizeof r.last, "Changed-" + std::to_string(i));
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
        sqlite_bind_record(s, record_of(e->next++));
      } else if (what == 1) {
        s = e->update;
        long i = e->changed++;
        std::string l = "Changed-" + std::to_string(i), t = plain_telephone_of(i);
        sqlite3_bind_text(s, 1, l.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, t.c_str(), -1, SQLITE_TRANSIENT);
      } else {
        s = e->remove;
        std::string t = plain_telephone_of(e->removed--);
        sqlite3_bind_text(s, 1, t.c_str(), -1, SQLITE_TRANSIENT);
      }
      sqlite_check(sqlite3_step(s), e->db, "step");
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

// One round of the writers table: what every process did together.
struct WritersRound {
  long adds = 0;
  long refused = 0;
  double longest_us = 0;  // the longest single add of any writer (its wait for the lock included)
  double seconds = 0;
  long calls = 0;  // the storage library's system calls (ours)
};

// processes writers of one engine (0 ours, 1 SQLite WAL) adding at once into the directory
// in the current directory for about `seconds`, each its own records (numbers from base).
WritersRound writers_round(int kind, int processes, double seconds, bool durable, long base) {
  struct Result {
    long adds, refused;
    double longest_us;
    long calls;
  };
  int go[2], results[2];
  if (pipe(go) != 0 || pipe(results) != 0) exit(1);
  std::vector<pid_t> pids;
  for (int p = 0; p < processes; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      int file = -1;
      sqlite3* db = nullptr;
      sqlite3_stmt* insert = nullptr;
      if (kind == 0) {
        db_set_durable(durable);
        plain_use_number_index();
        file = plain_fm_open(2);
      } else {
        sqlite_check(sqlite3_open("directory.db", &db), db, "open");
        // The same bound as ours: a writer gives up after about 200 ms.
        sqlite3_busy_timeout(db, 200);
        sqlite_check(sqlite3_exec(db, durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF",
                                  nullptr, nullptr, nullptr),
                     db, "pragma");
        sqlite_check(sqlite3_prepare_v2(db, "INSERT INTO directory VALUES(?,?,?,?,?)", -1,
                                        &insert, nullptr),
                     db, "prepare");
      }
      char c;
      if (read(go[0], &c, 1) != 0) _exit(2);  // every writer starts when the pipe closes
      Result r{0, 0, 0, 0};
      long calls0 = db_system_calls();
      double t0 = now_seconds();
      for (long i = 0; now_seconds() - t0 < seconds; ++i) {
        DirRecord rec = record_of(base + long(p) * 10000000L + i);
        double a = now_seconds();
        bool ok;
        if (kind == 0) {
          ok = fm_addrec(file, &rec) == 0;
        } else {
          sqlite_bind_record(insert, rec, true);
          ok = sqlite3_step(insert) == SQLITE_DONE;
          sqlite3_reset(insert);
        }
        double us = (now_seconds() - a) * 1e6;
        if (us > r.longest_us) r.longest_us = us;
        ++(ok ? r.adds : r.refused);
      }
      r.calls = db_system_calls() - calls0;
      if (kind == 0) {
        fm_close(file);
      } else {
        sqlite3_finalize(insert);
        sqlite3_close(db);
      }
      if (write(results[1], &r, sizeof r) != sizeof r) _exit(2);
      _exit(0);
    }
    pids.push_back(pid);
  }
  close(go[0]);
  usleep(200000);  // every writer has opened
  double t0 = now_seconds();
  close(go[1]);
  WritersRound round;
  for (pid_t pid : pids) {
    int st = 0;
    waitpid(pid, &st, 0);
    Result r{0, 0, 0, 0};
    if (read(results[0], &r, sizeof r) == sizeof r) {
      round.calls += r.calls;
      round.adds += r.adds;
      round.refused += r.refused;
      if (r.longest_us > round.longest_us) round.longest_us = r.longest_us;
    }
  }
  round.seconds = now_seconds() - t0;
  close(results[0]);
  close(results[1]);
  return round;
}

// Several processes adding at once into one directory of 100,000 records, ours against
// SQLite's WAL with busy_timeout (the same 200 ms bound), durable and not: the adds per
// second of all writers together (median of the runs, the engines and the numbers of writers
// interleaved), the refused adds and the longest single add of any writer in any run.
void writers_table(int runs, double seconds) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int processors = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                       ? CPU_COUNT(&allowed)
                       : int(sysconf(_SC_NPROCESSORS_ONLN));
  printf("Writers adding at once into one directory of 100,000 records, %d of %ld processors "
         "(adds/s of all writers together, median of %d runs of %.1f s, every count and engine in "
         "each run; longest: "
         "the longest single add of any writer, its wait included)\n"
         "Five indexes each: ours the four fields' and the number index (the E.164 key computed "
         "by each add); SQLite WAL, busy_timeout 200 ms, a fifth column of that key, computed by "
         "its writer for each row, and an index on each of the five columns\n",
         processors, sysconf(_SC_NPROCESSORS_ONLN), runs, seconds);
  printf("%8s %-8s %10s %8s %10s %9s %10s %8s %10s %7s %s\n", "writers", "durable", "ours/s",
         "refused", "longest", "calls/add", "SQLite/s", "refused", "longest", "ratio", "target");
  std::string ours_dir = enter_scratch("journal_bench_writers_ours");
  db_set_durable(false);
  plain_use_number_index();
  {
    int file = plain_fm_open(1);
    plain_fm_add(file, 100000, kLastSuffixes);
    fm_close(file);
  }
  fm_set_computed_index(nullptr, nullptr);
  if (chdir("/") != 0) exit(1);
  std::string sqlite_dir = enter_scratch("journal_bench_writers_sqlite");
  {
    sqlite3* db = nullptr;
    sqlite_check(sqlite3_open("directory.db", &db), db, "open");
    sqlite_check(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), db,
                 "pragma");
    sqlite3_finalize(sqlite_plain_build(db, 100000, kLastSuffixes, true));
    sqlite3_close(db);
  }
  if (chdir("/") != 0) exit(1);
  long base = 1000000;
  // Every run goes through every number of writers and both engines before the next: the
  // disk's and the machine's state drift over a table's minutes, and 8 writers are compared
  // with 1 (and with SQLite) as measured beside them, not minutes before.
  constexpr int kCounts[] = {1, 2, 4, 8};
  constexpr int kRows = int(std::size(kCounts));
  for (bool durable : {false, true}) {
    struct Row {
      std::vector<double> rate[2];
      long calls = 0, adds = 0;
      long refused[2] = {0, 0};
      double longest[2] = {0, 0};
    } rows[kRows];
    for (int run = 0; run < runs; ++run) {
      for (int k = 0; k < kRows; ++k) {
        Row& row = rows[k];
        for (int kind = 0; kind < 2; ++kind) {
          if (chdir((kind == 0 ? ours_dir : sqlite_dir).c_str()) != 0) exit(1);
          WritersRound r = writers_round(kind, kCounts[k], seconds, durable, base);
          base += 100000000L;
          row.rate[kind].push_back(double(r.adds) / r.seconds);
          row.refused[kind] += r.refused;
          if (r.longest_us > row.longest[kind]) row.longest[kind] = r.longest_us;
          if (kind == 0) {
            row.calls += r.calls;
            row.adds += r.adds + r.refused;
          }
          if (chdir("/") != 0) exit(1);
        }
      }
    }
    const double one_writer = median(rows[0].rate[0]);
    for (int k = 0; k < kRows; ++k) {
      const Row& row = rows[k];
      double ours = median(row.rate[0]), theirs = median(row.rate[1]);
      std::string target;
      if (kCounts[k] == 8) {
        bool met = ours >= one_writer && ours >= theirs && row.refused[0] == 0;
        target = std::string(">= 1 writer's, >= SQLite's, none refused: ") +
                 (met ? "met" : "NOT met");
      }
      printf("%8d %-8s %10.0f %8ld %8.1fms %9.1f %10.0f %8ld %8.1fms %7.2f %s\n", kCounts[k],
             durable ? "on" : "off", ours, row.refused[0], row.longest[0] / 1000,
             row.adds ? double(row.calls) / double(row.adds) : 0.0, theirs, row.refused[1],
             row.longest[1] / 1000, ours / theirs, target.c_str());
    }
    fflush(stdout);
  }
  remove_scratch(ours_dir);
  remove_scratch(sqlite_dir);
}

}  // namespace

int main(int argc, char** argv) {
  long limit = 1000000;
  int runs = 3;
  bool writers_only = false;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--quick") == 0) {
      limit = 100000;
      quick = true;
    }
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
  term_mem_set_starved_handler(plain_answer_box);
  if (!writers_only) {
    std::vector<long> sizes;
    for (long n : {10000L, 100000L, 1000000L})
      if (n <= limit) sizes.push_back(n);
    durable_table(sizes, runs < 1 ? 1 : runs, 300);
    printf("\n");
  }
  writers_table(quick ? 1 : (runs < 1 ? 1 : runs), quick ? 0.3 : 1.0);
  term_close();
  return 0;
}
