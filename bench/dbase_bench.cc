// The storage library's index against SQLite's: 1,000,000 keys of 30 characters with many
// duplicates, inserted in random order; exact finds of random keys; a full step through the
// index in key order; file size and peak memory. Each engine runs in its own process, so the
// peak resident size is its own.
//
//   dbase_bench [KEYS] [--quick] [--durable]
// KEYS defaults to 1,000,000; --quick makes it 100,000. Durability off by default in both
// (db_set_durable(false) with one flush at the end; PRAGMA synchronous=OFF). Each SQLite
// insert is its own transaction, as each ndx_add is: its key is in the file, seen by every
// other process, as soon as the call returns. Page reads per find come from the
// library's counter (db_page_reads); SQLite's come from its page cache, so none are shown.

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "dbase/dbase.h"

namespace {

constexpr int KEY_LENGTH = 30;
constexpr int DISTINCT = 5000;  // about 200 records per key at a million
constexpr int FINDS = 100000;

std::string key_of(long i) {
  Rng rng(uint64_t(i) * 0x9E3779B97F4A7C15ULL + 7);
  char text[KEY_LENGTH + 1];
  snprintf(text, sizeof text, "Name-%05llu-%-*s", (unsigned long long)rng.below(DISTINCT), 18, "x");
  std::string key(text);
  key.resize(KEY_LENGTH, ' ');
  return key;
}

struct Result {
  double build_s = 0, find_us = 0, walk_s = 0;
  long long bytes = 0;
  long rss_kb = 0;
  long anon_kb = 0;
  long walked = 0;
  double reads_per_find = 0;
};

// The times of the three phases (build t0..t1, finds t1..t2, walk t2..t3), the file's size and
// the memory figures, measured the same way for both engines.
void finish(Result* res, double t0, double t1, double t2, double t3, const char* file) {
  res->build_s = t1 - t0;
  res->find_us = (t2 - t1) * 1e6 / FINDS;
  res->walk_s = t3 - t2;
  res->bytes = file_size(file);
  res->rss_kb = peak_rss_kb();
  res->anon_kb = anon_rss_kb();
}

Result run_dbase(long n, bool durable) {
  Result res;
  std::string dir = enter_scratch("dbase_bench");
  db_set_durable(durable);
  NdxFile* ndx = nullptr;
  if (ndx_create("BENCH.NDX", "NAME", KEY_LENGTH, 'C') != DB_OK || ndx_open("BENCH.NDX", &ndx) != DB_OK) {
    fprintf(stderr, "cannot make the index\n");
    exit(1);
  }
  double t0 = now_seconds();
  for (long i = 0; i < n; ++i) {
    std::string k = key_of(i);
    if (ndx_add(ndx, reinterpret_cast<const unsigned char*>(k.data()), i + 1) != DB_OK) {
      fprintf(stderr, "ndx_add failed at %ld\n", i);
      exit(1);
    }
    if (durable) ndx_flush(ndx);
  }
  ndx_flush(ndx);
  double t1 = now_seconds();
  long reads_before = db_page_reads();
  Rng rng(42);
  for (int f = 0; f < FINDS; ++f) {
    std::string k = key_of(long(rng.below(uint64_t(n))));
    if (ndx_find(ndx, reinterpret_cast<const unsigned char*>(k.data())) != DB_OK) {
      fprintf(stderr, "ndx_find missed a key\n");
      exit(1);
    }
  }
  double t2 = now_seconds();
  res.reads_per_find = double(db_page_reads() - reads_before) / FINDS;
  std::string first(KEY_LENGTH, ' ');
  unsigned char key[DB_MAX_KEY + 1];
  long recno = 0;
  int r = ndx_find(ndx, reinterpret_cast<const unsigned char*>(first.data()));
  if ((r == DB_OK || r == DB_GREATER) && ndx_current(ndx, key, &recno) == DB_OK) {
    res.walked = 1;
    while (ndx_next(ndx, key, &recno) == DB_OK) ++res.walked;
  }
  double t3 = now_seconds();
  ndx_close(ndx);
  finish(&res, t0, t1, t2, t3, "BENCH.NDX");
  remove_scratch(dir);
  return res;
}

Result run_sqlite(long n, bool durable) {
  Result res;
  std::string dir = enter_scratch("sqlite_index_bench");
  sqlite3* db = nullptr;
  sqlite3_open("bench.db", &db);
  // WAL: SQLite's fastest way to commit one row at a time, so the peer is at its best.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE t(name TEXT); CREATE INDEX by_name ON t(name);", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(rowid, name) VALUES(?, ?)", -1, &insert, nullptr);
  double t0 = now_seconds();
  for (long i = 0; i < n; ++i) {
    std::string k = key_of(i);
    sqlite3_bind_int64(insert, 1, i + 1);
    sqlite3_bind_text(insert, 2, k.data(), int(k.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      fprintf(stderr, "sqlite insert: %s\n", sqlite3_errmsg(db));
      exit(1);
    }
    sqlite3_reset(insert);
  }
  double t1 = now_seconds();
  sqlite3_stmt* find = nullptr;
  sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE name=? ORDER BY name LIMIT 1", -1, &find, nullptr);
  Rng rng(42);
  for (int f = 0; f < FINDS; ++f) {
    std::string k = key_of(long(rng.below(uint64_t(n))));
    sqlite3_bind_text(find, 1, k.data(), int(k.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(find) != SQLITE_ROW) {
      fprintf(stderr, "sqlite find missed a key\n");
      exit(1);
    }
    sqlite3_reset(find);
  }
  double t2 = now_seconds();
  sqlite3_stmt* walk = nullptr;
  sqlite3_prepare_v2(db, "SELECT name, rowid FROM t INDEXED BY by_name ORDER BY name", -1, &walk, nullptr);
  while (sqlite3_step(walk) == SQLITE_ROW) ++res.walked;
  double t3 = now_seconds();
  sqlite3_finalize(insert);
  sqlite3_finalize(find);
  sqlite3_finalize(walk);
  sqlite3_close(db);
  finish(&res, t0, t1, t2, t3, "bench.db");
  remove_scratch(dir);
  return res;
}

// Runs one engine in a child process and reads its result back through a pipe.
Result in_child(Result (*run)(long, bool), long n, bool durable) {
  int fd[2];
  if (pipe(fd) != 0) exit(1);
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    Result r = run(n, durable);
    (void)!write(fd[1], &r, sizeof r);
    _exit(0);
  }
  close(fd[1]);
  Result r;
  if (read(fd[0], &r, sizeof r) != ssize_t(sizeof r)) {
    fprintf(stderr, "the benchmark child failed\n");
    exit(1);
  }
  close(fd[0]);
  waitpid(pid, nullptr, 0);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  long n = 1000000;
  bool durable = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--durable") == 0) {
      durable = true;
    } else if (strcmp(argv[i], "--quick") == 0) {
      n = 100000;
    } else if (argv[i][0] >= '1' && argv[i][0] <= '9') {
      n = atol(argv[i]);
    } else {
      fprintf(stderr, "usage: dbase_bench [KEYS] [--quick] [--durable]\n");
      return 2;
    }
  }
  Result d = in_child(run_dbase, n, durable);
  Result s = in_child(run_sqlite, n, durable);
  printf("Index of %ld keys of %d characters (%d distinct), inserted in random order; %d exact finds\n",
         n, KEY_LENGTH, DISTINCT, FINDS);
  printf("durability: %s\n", durable ? "on (flush with fdatasync after every key; synchronous=FULL, WAL, a transaction per key)"
                                     : "off (db_set_durable(false), one flush at the end; synchronous=OFF, WAL, a transaction per key)");
  printf("%-8s %9s %9s %9s %11s %9s %9s %10s %9s %9s %9s\n", "engine", "build s", "add us", "find us",
         "reads/find", "walk s", "step us", "entries", "file MB", "peak MB", "anon MB");
  for (const auto& [name, r] : {std::pair{"dbase", d}, std::pair{"sqlite", s}}) {
    char reads[16] = "-";
    if (r.reads_per_find > 0) snprintf(reads, sizeof reads, "%.2f", r.reads_per_find);
    printf("%-8s %9.2f %9.2f %9.2f %11s %9.2f %9.3f %10ld %9.1f %9.1f %9.1f\n", name, r.build_s,
           r.build_s * 1e6 / double(n), r.find_us, reads, r.walk_s,
           r.walk_s * 1e6 / double(r.walked ? r.walked : 1), r.walked, double(r.bytes) / 1e6,
           double(r.rss_kb) / 1024, double(r.anon_kb) / 1024);
  }
  printf("%-8s %9.2f %9.2f %9.2f %11s %9.2f %9.2f %10s %9.2f %9.2f %9.2f\n", "ratio", d.build_s / s.build_s,
         d.build_s / s.build_s, d.find_us / s.find_us, "", d.walk_s / s.walk_s, d.walk_s / s.walk_s, "",
         double(d.bytes) / double(s.bytes), double(d.rss_kb) / double(s.rss_kb),
         double(d.anon_kb) / double(s.anon_kb));
  printf("(ratio: dbase / SQLite; reads/find: index pages read per find, the tree's height;\n"
         " step us: per ndx_next / per row of an ordered scan; the SQLite file also holds the table,\n"
         " the index file only the index; peak MB counts index pages mapped from the page cache,\n"
         " anon MB only the process's own memory)\n");
  return 0;
}
