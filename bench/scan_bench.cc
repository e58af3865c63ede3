// Ordered passes through an index, ours against SQLite's one-statement scan.
//
//   scan_bench [--quick] [--runs N] [--durable]
// (--quick: 10,000 and 100,000 records instead of up to 1,000,000; --durable is accepted for
// scripts/bench.sh and changes nothing: a pass writes nothing.)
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
// ours at most 2x SQLite's.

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
double ours_index(Engines* e, int key, bool batched) {
  NdxFile* ix = e->index[key - 1];
  if (ndx_prev(ix, nullptr, nullptr) != DB_AT_START) {
    // Back before the first entry: a find of the lowest key, then one step back.
    unsigned char low[DB_MAX_KEY] = {};
    ndx_find(ix, low);
    ndx_prev(ix, nullptr, nullptr);
  }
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
  if (n != e->size) {
    fprintf(stderr, "ours: %ld entries of %ld\n", n, e->size);
    exit(1);
  }
  return t * 1e9 / double(n);
}

double ours_records(Engines* e, int key) {
  if (chdir(e->ours_dir.c_str()) != 0) exit(1);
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
  if (chdir("/") != 0) exit(1);
  if (status != FM_END_OF_FILE || n != e->size) {
    fprintf(stderr, "fm_scan: %ld records of %ld (%d)\n", n, e->size, status);
    exit(1);
  }
  return t * 1e9 / double(n);
}

double sqlite_pass(Engines* e, int key, bool records) {
  const char* column = key == 1 ? "telephone" : "lastname";
  char sql[200];
  if (records)
    snprintf(sql, sizeof sql,
             "SELECT firstname, lastname, telephone, company FROM directory ORDER BY %s", column);
  else
    snprintf(sql, sizeof sql, "SELECT %s FROM directory ORDER BY %s", column, column);
  double t0 = now_seconds();
  sqlite3_stmt* s = nullptr;
  sqlite_check(sqlite3_prepare_v2(e->db, sql, -1, &s, nullptr), e->db, "prepare");
  long n = 0;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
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
  sqlite_check(rc, e->db, "scan");
  sqlite3_finalize(s);
  double t = now_seconds() - t0;
  if (n != e->size) exit(1);
  return t * 1e9 / double(n);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--quick") == 0) quick = true;
    else if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = atoi(argv[++i]);
    else if (strcmp(argv[i], "--durable") == 0) continue;
    else {
      fprintf(stderr, "usage: scan_bench [--quick] [--runs N] [--durable]\n");
      return 2;
    }
  }
  if (runs < 1) runs = 1;
  term_open_memory();
  win_open(1, 1, 24, 80);
  term_mem_set_starved_handler(plain_answer_box);
  std::vector<long> sizes = quick ? std::vector<long>{10000, 100000}
                                  : std::vector<long>{10000, 100000, 1000000};
  printf("Ordered pass through an index (ns per entry, median of %d interleaved runs)\n", runs);
  printf("%9s %-10s %-13s %9s %9s %7s %-16s %11s\n", "records", "index", "pass", "ours",
         "SQLite", "ratio", "target", "ours 1/step");
  for (long size : sizes) {
    Engines e;
    build(&e, size);
    for (int key : {1, 3}) {
      std::vector<double> oi, si, orc, src, step;
      for (int run = 0; run < runs; ++run) {
        oi.push_back(ours_index(&e, key, true));
        si.push_back(sqlite_pass(&e, key, false));
        orc.push_back(ours_records(&e, key));
        src.push_back(sqlite_pass(&e, key, true));
        if (run == 0) step.push_back(ours_index(&e, key, false));
      }
      const char* name = key == 1 ? "telephone" : "last name";
      double a = median(oi), b = median(si), c = median(orc), d = median(src);
      printf("%9ld %-10s %-13s %9.1f %9.1f %7.2f %-16s %11.1f\n", size, name, "index only", a, b,
             a / b, a <= 2 * b ? "<= 2x: met" : "<= 2x: NOT met", step[0]);
      printf("%9ld %-10s %-13s %9.1f %9.1f %7.2f %-16s\n", size, name, "with records", c, d,
             c / d, c <= 2 * d ? "<= 2x: met" : "<= 2x: NOT met");
      fflush(stdout);
    }
    finish(&e);
  }
  fprintf(stderr, "(checksum %ld)\n", checksum);
  term_close();
  return 0;
}
