// Ordered passes through an index, ours against SQLite's one-statement scan.
//
//   scan_bench [--quick] [--runs N] [--durable] [--no-strace]
// (--quick: 10,000 and 100,000 records instead of up to 1,000,000; --durable is accepted for
// scripts/bench.sh and changes nothing: a pass writes nothing; --no-strace leaves out
// SQLite's system calls.)
//
// One table: for each size and for the telephone index (unique keys) and the last name index
// (long runs of equal keys), a whole pass in key order, in nanoseconds per entry:
//   index only    ours: the storage library's steps (ndx_next_many, 32 at a time) in batches
//                 of 512 entries or 300 us, each batch one read section of the directory
//                 (what fm_scan does without the records); SQLite: SELECT telephone FROM
//                 directory ORDER BY telephone (the index alone, covering)
//   with records  ours: fm_scan_begin / fm_scan_next / fm_scan_end (the live records,
//                 unpacked); SQLite: SELECT firstname, lastname, telephone, company FROM
//                 directory ORDER BY telephone (the index, then each row)
// Beside them, ours one step at a time, each in a read section of its own (ndx_next alone,
// as the full-screen program's steps are made), for scale. SQLite is a rowid table with
// four indexes, default cache, no mmap; the files are in the page cache for both. The
// engines are interleaved in each run; the table shows the median of the runs. Target:
// ours at most 2x SQLite's. System calls per 1,000 entries beside the times: ours counted by
// the storage library (db_system_calls) over the first run's pass; SQLite's by strace -c over
// a process of its own that opens the database and makes the same statement's pass, less the
// same process without the pass.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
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

// Last names from 8 x 40 values: runs of thousands of equal keys at 1M records.
constexpr int kLastSuffixes = 40;

const char* const INDEX_NAMES[4] = {"KESTRAN1.NDX", "KESTRAN2.NDX", "KESTRAN3.NDX",
                                    "KESTRAN4.NDX"};

struct Engines {
  std::string ours_dir, sqlite_dir;
  int file = -1;
  // The storage library's own view for the index-only pass, as the file manager opens it.
  DbDir* dir = nullptr;
  NdxFile* index[4] = {};
  sqlite3* db = nullptr;
  long size = 0;
};

void build(Engines* e, long size) {
  e->size = size;
  e->ours_dir = enter_scratch("scan_bench_ours");
  db_set_durable(false);
  e->file = plain_fm_open(1);
  plain_fm_add(e->file, size, kLastSuffixes);
  fm_close(e->file);
  e->file = plain_fm_open(2);
  if (db_dir_open("KESTRANS.DBF", 4, INDEX_NAMES, DB_DIR_SHARED, &e->dir) != DB_OK) exit(1);
  for (int k = 0; k < 4; ++k) {
    if (ndx_open(INDEX_NAMES[k], &e->index[k]) != DB_OK ||
        ndx_attach(e->index[k], e->dir, k + 1) != DB_OK)
      exit(1);
  }
  if (chdir("/") != 0) exit(1);

  e->sqlite_dir = enter_scratch("scan_bench_sqlite");
  sqlite_check(sqlite3_open("directory.db", &e->db), e->db, "open");
  sqlite3_finalize(sqlite_plain_build(e->db, size, kLastSuffixes));
  if (chdir("/") != 0) exit(1);
}

void finish(Engines* e) {
  if (chdir(e->ours_dir.c_str()) != 0) exit(1);
  for (NdxFile* ix : e->index) ndx_close(ix);
  db_dir_close(e->dir);
  fm_close(e->file);
  if (chdir("/") != 0) exit(1);
  remove_scratch(e->ours_dir);
  sqlite3_close(e->db);
  remove_scratch(e->sqlite_dir);
}

long checksum = 0;  // what the passes read, so that nothing is optimised away

// Ours, index only: batches of 512 steps or 300 us, each one read section (batched), or each
// step alone. ns per entry.
// The cost of one pass: ns per entry and system calls per 1,000 entries.
struct Pass {
  double ns = 0;
  double calls = -1;
};

Pass ours_index(Engines* e, int key, bool batched) {
  NdxFile* ix = e->index[key - 1];
  if (ndx_prev(ix, nullptr, nullptr) != DB_AT_START) {
    // Back before the first entry: a find of the lowest key, then one step back.
    unsigned char low[DB_MAX_KEY] = {};
    ndx_find(ix, low);
    ndx_prev(ix, nullptr, nullptr);
  }
  long calls = db_system_calls();
  double t0 = now_seconds();
  long n = 0;
  unsigned char k[DB_MAX_KEY];
  long recno = 0;
  unsigned char keys[32 * DB_MAX_KEY];
  long recnos[32];
  bool end = false;
  while (!end) {
    // One step alone takes its own section inside ndx_next, as the full-screen program's do.
    if (batched && db_dir_read_begin(e->dir) != DB_OK) exit(1);
    double began = now_seconds();
    if (!batched) {
      int r = ndx_next(ix, k, &recno);
      if (r == DB_AT_END) end = true;
      else if (r != DB_OK) exit(1);
      else checksum += recno, ++n;
    }
    // Chunks of 32 entries (ndx_next_many), the clock looked at between them, as fm_scan.
    for (int taken = 0; batched && taken < 512 && !end;) {
      if (taken > 0 && now_seconds() - began > 300e-6) break;
      int got = 0;
      int r = ndx_next_many(ix, 32, keys, recnos, &got);
      for (int i = 0; i < got; ++i) checksum += recnos[i];
      n += got;
      taken += got;
      if (r == DB_AT_END) end = true;
      else if (r != DB_OK) exit(1);
    }
    if (batched) db_dir_read_end(e->dir);
  }
  double t = now_seconds() - t0;
  calls = db_system_calls() - calls;
  if (n != e->size) {
    fprintf(stderr, "ours: %ld entries of %ld\n", n, e->size);
    exit(1);
  }
  return Pass{t * 1e9 / double(n), double(calls) * 1000.0 / double(n)};
}

Pass ours_records(Engines* e, int key) {
  if (chdir(e->ours_dir.c_str()) != 0) exit(1);
  long calls = db_system_calls();
  double t0 = now_seconds();
  FmScan* scan = nullptr;
  if (fm_scan_begin(e->file, key, nullptr, &scan) != 0) exit(1);
  DirRecord r;
  long n = 0, recno = 0;
  int status;
  while ((status = fm_scan_next(scan, &r, &recno)) == 0) {
    checksum += recno + r.telephone[5];
    ++n;
  }
  fm_scan_end(scan);
  double t = now_seconds() - t0;
  calls = db_system_calls() - calls;
  if (chdir("/") != 0) exit(1);
  if (status != FM_END_OF_FILE || n != e->size) {
    fprintf(stderr, "fm_scan: %ld records of %ld (%d)\n", n, e->size, status);
    exit(1);
  }
  return Pass{t * 1e9 / double(n), double(calls) * 1000.0 / double(n)};
}

// SQLite's pass over an open database (pass false: the statement prepared and finalised, no
// row read): the rows read.
long sqlite_rows(sqlite3* db, int key, bool records, bool pass) {
  const char* column = key == 1 ? "telephone" : "lastname";
  char sql[200];
  if (records)
    snprintf(sql, sizeof sql,
             "SELECT firstname, lastname, telephone, company FROM directory ORDER BY %s", column);
  else
    snprintf(sql, sizeof sql, "SELECT %s FROM directory ORDER BY %s", column, column);
  sqlite3_stmt* s = nullptr;
  sqlite_check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), db, "prepare");
  long n = 0;
  int rc = SQLITE_DONE;
  while (pass && (rc = sqlite3_step(s)) == SQLITE_ROW) {
    // The columns read out, as ours unpacks each record.
    const unsigned char* a = sqlite3_column_text(s, 0);
    checksum += a ? a[0] : 0;
    if (records) {
      for (int c = 1; c < 4; ++c) {
        const unsigned char* v = sqlite3_column_text(s, c);
        checksum += v ? v[0] : 0;
      }
    }
    ++n;
  }
  sqlite_check(rc, db, "scan");
  sqlite3_finalize(s);
  return n;
}

double sqlite_pass(Engines* e, int key, bool records) {
  double t0 = now_seconds();
  long n = sqlite_rows(e->db, key, records, true);
  double t = now_seconds() - t0;
  if (n != e->size) exit(1);
  return t * 1e9 / double(n);
}

// The probe process: opens the database at path and makes one pass (or none).
int probe_main(const char* path, int key, bool records, bool pass) {
  sqlite3* db = nullptr;
  sqlite_check(sqlite3_open(path, &db), db, "open");
  sqlite_rows(db, key, records, pass);
  sqlite3_close(db);
  return 0;
}

// SQLite's system calls per 1,000 entries of a pass, from strace -c; -1 when unknown.
double sqlite_calls(const Engines& e, int key, bool records) {
  std::string db = e.sqlite_dir + "/directory.db";
  char args[4200];
  snprintf(args, sizeof args, "--probe '%s' %d %d", db.c_str(), key, records ? 1 : 0);
  long with = strace_self(std::string(args) + " 1");
  long without = strace_self(std::string(args) + " 0");
  if (with < 0 || without < 0) return -1;
  return double(with - without) * 1000.0 / double(e.size);
}

std::string calls_text(double calls) {
  if (calls < 0) return "-";
  char b[32];
  snprintf(b, sizeof b, "%.1f", calls);
  return b;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && strcmp(argv[1], "--probe") == 0)
    return probe_main(argv[2], atoi(argv[3]), atoi(argv[4]) != 0, atoi(argv[5]) != 0);
  bool quick = false;
  bool strace = true;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--quick") == 0) quick = true;
    else if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = atoi(argv[++i]);
    else if (strcmp(argv[i], "--durable") == 0) continue;
    else if (strcmp(argv[i], "--no-strace") == 0) strace = false;
    else {
      fprintf(stderr, "usage: scan_bench [--quick] [--runs N] [--durable] [--no-strace]\n");
      return 2;
    }
  }
  if (strace && !strace_available()) {
    fprintf(stderr, "strace not found: SQLite's system calls are not shown\n");
    strace = false;
  }
  if (runs < 1) runs = 1;
  term_open_memory();
  win_open(1, 1, 24, 80);
  term_mem_set_starved_handler(plain_answer_box);
  std::vector<long> sizes = quick ? std::vector<long>{10000, 100000}
                                  : std::vector<long>{10000, 100000, 1000000};
  printf("Ordered pass through an index (ns per entry, median of %d interleaved runs;\n"
         " calls: system calls per 1,000 entries, ours counted by the library, SQLite's by strace -c)\n",
         runs);
  printf("%9s %-10s %-13s %9s %9s %7s %-16s %11s %10s %10s\n", "records", "index", "pass",
         "ours", "SQLite", "ratio", "target", "ours 1/step", "calls ours", "SQLite");
  for (long size : sizes) {
    Engines e;
    build(&e, size);
    for (int key : {1, 3}) {
      std::vector<double> oi, si, orc, src;
      Pass step, index_pass, record_pass;
      for (int run = 0; run < runs; ++run) {
        Pass p = ours_index(&e, key, true);
        oi.push_back(p.ns);
        if (run == 0) index_pass = p;
        si.push_back(sqlite_pass(&e, key, false));
        p = ours_records(&e, key);
        orc.push_back(p.ns);
        if (run == 0) record_pass = p;
        src.push_back(sqlite_pass(&e, key, true));
        if (run == 0) step = ours_index(&e, key, false);
      }
      double index_calls = strace ? sqlite_calls(e, key, false) : -1;
      double record_calls = strace ? sqlite_calls(e, key, true) : -1;
      const char* name = key == 1 ? "telephone" : "last name";
      double a = median(oi), b = median(si), c = median(orc), d = median(src);
      printf("%9ld %-10s %-13s %9.1f %9.1f %7.2f %-16s %11.1f %10.1f %10s\n", size, name,
             "index only", a, b, a / b, a <= 2 * b ? "<= 2x: met" : "<= 2x: NOT met", step.ns,
             index_pass.calls, calls_text(index_calls).c_str());
      printf("%9ld %-10s %-13s %9.1f %9.1f %7.2f %-16s %11s %10.1f %10s\n", size, name,
             "with records", c, d, c / d, c <= 2 * d ? "<= 2x: met" : "<= 2x: NOT met", "",
             record_pass.calls, calls_text(record_calls).c_str());
      printf("%9ld %-10s %-13s %9s %9s %7s %-16s %11s %10.1f\n", size, name, "(1 per step)", "",
             "", "", "", "", step.calls);
      fflush(stdout);
    }
    finish(&e);
  }
  fprintf(stderr, "(checksum %ld)\n", checksum);
  term_close();
  return 0;
}
