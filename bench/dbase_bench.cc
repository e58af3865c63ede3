// The storage library's index against SQLite's, like with like: the last names of the
// generated directory (directory_data.h; 30 characters, long runs of equal keys) as keys
// with their record numbers, in record order (so in random key order).
//
//   dbase_bench [KEYS] [--quick] [--durable]
// KEYS defaults to 1,000,000; --quick makes it 100,000.
//
// Engines, each in a process of its own (so its peak memory is its own), driven by this
// process batch by batch in turn, so that they share the machine's state alike:
//   dbase      one NDX file
//   rowid      SQLite as the file manager's peer: a rowid table and an index on the key
//   rowid+mm   the same with memory-mapped reads (PRAGMA mmap_size)
//   norowid    a WITHOUT ROWID table keyed (key, record number): the shape of the index
//   norowid+mm the same with memory-mapped reads
// All SQLite engines: WAL, synchronous=OFF (--durable: FULL), default page cache.
//
// Phases, each at KEYS keys: the build (ours key by key, SQLite in transactions of a batch;
// shown, not compared), then three rounds of each measured operation, batches of the
// engines alternating, the median of the rounds shown:
//   add    ADDS keys more, one transaction (one ndx_add, ndx_flush when durable) each
//   find   exact finds of random keys (ndx_find; SELECT ... WHERE key = ? LIMIT 1)
//   step   20 steps from each of 500 places (ndx_next; SQLite re-seeking per step: rowid
//          tables WHERE key > ?1 OR (key = ?1 AND rowid > ?2) ORDER BY key, rowid LIMIT 1,
//          which seeks to the key and then walks its run of equal keys to the rowid;
//          WITHOUT ROWID tables WHERE (key, recno) > (?1, ?2) ..., a seek to the entry itself)
//   walk   every entry in key order, one ndx_next at a time on the index alone (SQLite's one
//          statement ORDER BY key); the batched pass in read sections is scan_bench's
// System calls per operation: ours from the library's counter (db_system_calls); SQLite's
// are in filemgr_bench's tables (strace -c).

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
#include "directory_data.h"

namespace {

constexpr int KEY_LENGTH = 30;
constexpr int ROUNDS = 3;
constexpr int BATCHES = 10;
constexpr int BUILD_BATCH = 20000;
constexpr int ADDS = 5000;
constexpr int FINDS = 20000;
constexpr int STEP_STARTS = 500;
constexpr int STEPS_PER_START = 20;
constexpr long PASS_BATCH = 50000;

enum Engine { DBASE, ROWID, ROWID_MMAP, NOROWID, NOROWID_MMAP, ENGINE_COUNT };
const char* const kEngineName[ENGINE_COUNT] = {"dbase", "rowid", "rowid+mm", "norowid", "norowid+mm"};

enum Op { OP_BUILD, OP_ADD, OP_FIND, OP_STEP, OP_PASS, OP_REPORT, OP_QUIT, OP_COUNT };

struct Command {
  int op;
  int round;
  long first;  // build/add: first record; find/step: first probe of the round; pass: 1 to begin
  long count;
};

struct Reply {
  double seconds = 0;
  long calls = 0;
  long ops = 0;
  long page_reads = 0;
  bool more = true;  // pass: entries remain
  long long bytes = 0;
  long rss_kb = 0, anon_kb = 0;
};

std::string key_of(long i) {
  std::string k = last_name_of(i);
  k.resize(KEY_LENGTH, ' ');
  return k;
}

// The probes of a round, the same in every engine.
std::vector<long> probes_of(long n, int round, int count) {
  Rng rng(uint64_t(n) * 131 + uint64_t(round) + 1);
  std::vector<long> out;
  for (int k = 0; k < count; ++k) out.push_back(long(rng.below(uint64_t(n))));
  return out;
}

// ---------------------------------------------------------------- an engine

struct Worker {
  int engine = DBASE;
  bool durable = false;
  long keys = 0;  // the n the probes are drawn below
  NdxFile* ndx = nullptr;
  sqlite3* db = nullptr;
  sqlite3_stmt *insert = nullptr, *find = nullptr, *from = nullptr, *reseek = nullptr, *scan = nullptr;
  unsigned char pass_key[DB_MAX_KEY + 1] = {};
  long pass_recno = 0;
};

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    exit(1);
  }
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), db, sql);
  return s;
}

void exec(sqlite3* db, const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); }

void open_engine(Worker* w) {
  if (w->engine == DBASE) {
    db_set_durable(w->durable);
    if (ndx_create("BENCH.NDX", "LASTNAME", KEY_LENGTH, 'C') != DB_OK || ndx_open("BENCH.NDX", &w->ndx) != DB_OK) {
      fprintf(stderr, "cannot make the index\n");
      exit(1);
    }
    return;
  }
  check(sqlite3_open("bench.db", &w->db), w->db, "open");
  exec(w->db, "PRAGMA journal_mode=WAL");
  exec(w->db, w->durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
  if (w->engine == ROWID_MMAP || w->engine == NOROWID_MMAP) exec(w->db, "PRAGMA mmap_size=1099511627776");
  if (w->engine == ROWID || w->engine == ROWID_MMAP) {
    exec(w->db, "CREATE TABLE t(name TEXT); CREATE INDEX by_name ON t(name);");
    w->insert = prepare(w->db, "INSERT INTO t(rowid, name) VALUES(?2, ?1)");
    w->find = prepare(w->db, "SELECT rowid FROM t WHERE name = ?1 ORDER BY name, rowid LIMIT 1");
    w->from = prepare(w->db, "SELECT name, rowid FROM t WHERE name >= ?1 ORDER BY name, rowid LIMIT 1");
    w->reseek = prepare(w->db, "SELECT name, rowid FROM t WHERE name > ?1 OR (name = ?1 AND rowid > ?2) "
                               "ORDER BY name, rowid LIMIT 1");
    w->scan = prepare(w->db, "SELECT name, rowid FROM t INDEXED BY by_name ORDER BY name");
  } else {
    exec(w->db, "CREATE TABLE t(name TEXT, recno INTEGER, PRIMARY KEY(name, recno)) WITHOUT ROWID");
    w->insert = prepare(w->db, "INSERT INTO t(name, recno) VALUES(?1, ?2)");
    w->find = prepare(w->db, "SELECT recno FROM t WHERE name = ?1 ORDER BY name, recno LIMIT 1");
    w->from = prepare(w->db, "SELECT name, recno FROM t WHERE name >= ?1 ORDER BY name, recno LIMIT 1");
    // The row value seeks straight to (key, recno) in this table; the form with OR (the
    // rowid engines' only way) seeks to the key and walks its run of equal keys.
    w->reseek = prepare(w->db, "SELECT name, recno FROM t WHERE (name, recno) > (?1, ?2) "
                               "ORDER BY name, recno LIMIT 1");
    w->scan = prepare(w->db, "SELECT name, recno FROM t ORDER BY name, recno");
  }
}

void add_key(Worker* w, long i) {
  std::string k = key_of(i);
  if (w->engine == DBASE) {
    if (ndx_add(w->ndx, reinterpret_cast<const unsigned char*>(k.data()), i + 1) != DB_OK) {
      fprintf(stderr, "ndx_add failed at %ld\n", i);
      exit(1);
    }
    if (w->durable) ndx_flush(w->ndx);
    return;
  }
  sqlite3_bind_text(w->insert, 1, k.data(), int(k.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(w->insert, 2, i + 1);
  check(sqlite3_step(w->insert), w->db, "insert");
  sqlite3_reset(w->insert);
}

void find_key(Worker* w, const std::string& k) {
  bool ok;
  if (w->engine == DBASE) {
    ok = ndx_find(w->ndx, reinterpret_cast<const unsigned char*>(k.data())) == DB_OK;
  } else {
    sqlite3_bind_text(w->find, 1, k.data(), int(k.size()), SQLITE_TRANSIENT);
    ok = sqlite3_step(w->find) == SQLITE_ROW && sqlite3_column_int64(w->find, 0) > 0;
    sqlite3_reset(w->find);
  }
  if (!ok) {
    fprintf(stderr, "%s: a find missed its key\n", kEngineName[w->engine]);
    exit(1);
  }
}

// Steps from the first entry of the probe's key; the positioning is not timed.
void steps_from(Worker* w, const std::string& k, Reply* out) {
  unsigned char key[DB_MAX_KEY + 1];
  long recno = 0;
  if (w->engine == DBASE) {
    ndx_find(w->ndx, reinterpret_cast<const unsigned char*>(k.data()));
    long calls = db_system_calls();
    double t0 = now_seconds();
    int made = 0;
    while (made < STEPS_PER_START && ndx_next(w->ndx, key, &recno) == DB_OK) ++made;
    out->seconds += now_seconds() - t0;
    out->calls += db_system_calls() - calls;
    out->ops += made;
    return;
  }
  sqlite3_bind_text(w->from, 1, k.data(), int(k.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(w->from) != SQLITE_ROW) exit(1);
  std::string at(reinterpret_cast<const char*>(sqlite3_column_text(w->from, 0)));
  sqlite3_int64 row = sqlite3_column_int64(w->from, 1);
  sqlite3_reset(w->from);
  double t0 = now_seconds();
  int made = 0;
  for (; made < STEPS_PER_START; ++made) {
    sqlite3_bind_text(w->reseek, 1, at.data(), int(at.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(w->reseek, 2, row);
    if (sqlite3_step(w->reseek) != SQLITE_ROW) {
      sqlite3_reset(w->reseek);
      break;
    }
    at.assign(reinterpret_cast<const char*>(sqlite3_column_text(w->reseek, 0)));
    row = sqlite3_column_int64(w->reseek, 1);
    sqlite3_reset(w->reseek);
  }
  out->seconds += now_seconds() - t0;
  out->ops += made;
}

Reply pass_batch(Worker* w, bool begin, long count) {
  Reply out;
  long calls = db_system_calls();
  double t0 = now_seconds();
  long made = 0;
  if (w->engine == DBASE) {
    if (begin) {
      std::string first(KEY_LENGTH, ' ');
      ndx_find(w->ndx, reinterpret_cast<const unsigned char*>(first.data()));
      if (ndx_current(w->ndx, w->pass_key, &w->pass_recno) == DB_OK) ++made;
    }
    for (; made < count; ++made) {
      if (ndx_next(w->ndx, w->pass_key, &w->pass_recno) != DB_OK) {
        out.more = false;
        break;
      }
    }
  } else {
    for (; made < count; ++made) {
      if (sqlite3_step(w->scan) != SQLITE_ROW) {
        sqlite3_reset(w->scan);
        out.more = false;
        break;
      }
      (void)sqlite3_column_text(w->scan, 0);
      (void)sqlite3_column_int64(w->scan, 1);
    }
  }
  out.seconds = now_seconds() - t0;
  out.calls = db_system_calls() - calls;
  out.ops = made;
  return out;
}

Reply serve(Worker* w, const Command& c) {
  Reply out;
  switch (c.op) {
    case OP_BUILD: {
      double t0 = now_seconds();
      if (w->db) exec(w->db, "BEGIN");
      for (long i = c.first; i < c.first + c.count; ++i) add_key(w, i);
      if (w->db) exec(w->db, "COMMIT");
      out.seconds = now_seconds() - t0;
      out.ops = c.count;
      break;
    }
    case OP_ADD: {
      long calls = db_system_calls();
      double t0 = now_seconds();
      for (long i = c.first; i < c.first + c.count; ++i) add_key(w, i);
      out.seconds = now_seconds() - t0;
      out.calls = db_system_calls() - calls;
      out.ops = c.count;
      break;
    }
    case OP_FIND: {
      std::vector<long> probes = probes_of(w->keys, c.round, FINDS);
      std::vector<std::string> keys;
      for (long k = c.first; k < c.first + c.count; ++k) keys.push_back(key_of(probes[size_t(k)]));
      long calls = db_system_calls(), reads = db_page_reads();
      double t0 = now_seconds();
      for (const auto& k : keys) find_key(w, k);
      out.seconds = now_seconds() - t0;
      out.calls = db_system_calls() - calls;
      out.page_reads = db_page_reads() - reads;
      out.ops = c.count;
      break;
    }
    case OP_STEP: {
      std::vector<long> starts = probes_of(w->keys, c.round + 100, STEP_STARTS);
      for (long k = c.first; k < c.first + c.count; ++k) steps_from(w, key_of(starts[size_t(k)]), &out);
      break;
    }
    case OP_PASS:
      out = pass_batch(w, c.first == 1, c.count);
      break;
    case OP_REPORT:
      if (w->ndx) ndx_flush(w->ndx);
      if (w->db) exec(w->db, "PRAGMA wal_checkpoint(TRUNCATE)");
      out.bytes = file_size(w->engine == DBASE ? "BENCH.NDX" : "bench.db");
      out.rss_kb = peak_rss_kb();
      out.anon_kb = anon_rss_kb();
      break;
    default:
      break;
  }
  return out;
}

// ---------------------------------------------------------------- the driver

struct Child {
  pid_t pid = -1;
  int to = -1, from = -1;
};

Child spawn(int engine, long keys, bool durable) {
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) exit(1);
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(down[1]);
    close(up[0]);
    Worker w;
    w.engine = engine;
    w.durable = durable;
    w.keys = keys;
    std::string dir = enter_scratch("dbase_bench");
    open_engine(&w);
    Command c;
    while (read(down[0], &c, sizeof c) == ssize_t(sizeof c) && c.op != OP_QUIT) {
      Reply r = serve(&w, c);
      if (write(up[1], &r, sizeof r) != ssize_t(sizeof r)) break;
    }
    if (w.ndx) ndx_close(w.ndx);
    for (sqlite3_stmt* s : {w.insert, w.find, w.from, w.reseek, w.scan}) sqlite3_finalize(s);
    if (w.db) sqlite3_close(w.db);
    remove_scratch(dir);
    _exit(0);
  }
  close(down[0]);
  close(up[1]);
  return {pid, down[1], up[0]};
}

Reply ask(const Child& c, const Command& cmd) {
  Reply r;
  if (write(c.to, &cmd, sizeof cmd) != ssize_t(sizeof cmd) || read(c.from, &r, sizeof r) != ssize_t(sizeof r)) {
    fprintf(stderr, "a benchmark engine failed\n");
    exit(1);
  }
  return r;
}

double median3(double a, double b, double c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

struct Result {
  double build_s[ENGINE_COUNT] = {};
  double us[OP_COUNT][ENGINE_COUNT] = {};
  double calls[OP_COUNT] = {};  // ours, per operation
  double reads_per_find = 0;
  Reply report[ENGINE_COUNT];
};

// Three rounds of an operation; in each, batch k goes to the engines in an order turned by k.
void measure(Child* kids, Op op, long n, long* next_record, Result* res) {
  double per[ROUNDS][ENGINE_COUNT] = {};
  long calls = 0, ops = 0, reads = 0;
  for (int r = 0; r < ROUNDS; ++r) {
    Reply sum[ENGINE_COUNT];
    bool more[ENGINE_COUNT];
    std::fill(more, more + ENGINE_COUNT, true);
    long total = op == OP_ADD ? ADDS : op == OP_FIND ? FINDS : STEP_STARTS;
    for (int k = 0; op == OP_PASS ? std::any_of(more, more + ENGINE_COUNT, [](bool m) { return m; }) : k < BATCHES; ++k) {
      for (int slot = 0; slot < ENGINE_COUNT; ++slot) {
        int e = (k + r + slot) % ENGINE_COUNT;
        Command c{op, r, 0, 0};
        if (op == OP_PASS) {
          if (!more[e]) continue;
          c.first = k == 0 ? 1 : 0;
          c.count = PASS_BATCH;
        } else {
          c.count = total / BATCHES;
          c.first = (op == OP_ADD ? *next_record : 0) + k * c.count;
        }
        Reply got = ask(kids[e], c);
        more[e] = got.more;
        sum[e].seconds += got.seconds;
        sum[e].ops += got.ops;
        sum[e].calls += got.calls;
        sum[e].page_reads += got.page_reads;
      }
    }
    if (op == OP_ADD) *next_record += ADDS;
    for (int e = 0; e < ENGINE_COUNT; ++e) per[r][e] = sum[e].seconds * 1e6 / double(std::max(1L, sum[e].ops));
    calls += sum[DBASE].calls;
    ops += sum[DBASE].ops;
    reads += sum[DBASE].page_reads;
  }
  (void)n;
  for (int e = 0; e < ENGINE_COUNT; ++e) res->us[op][e] = median3(per[0][e], per[1][e], per[2][e]);
  res->calls[op] = double(calls) / double(std::max(1L, ops));
  if (op == OP_FIND) res->reads_per_find = double(reads) / double(std::max(1L, ops));
}

void print_op_row(const char* label, const Result& res, Op op, double target) {
  printf("%-6s", label);
  for (int e = 0; e < ENGINE_COUNT; ++e) printf(" %10.3f", res.us[op][e]);
  double against = res.us[op][ROWID], shaped = res.us[op][NOROWID];
  double ratio = res.us[op][DBASE] / against;
  char target_text[16] = "-";
  const char* met = "-";
  if (target > 0) {
    snprintf(target_text, sizeof target_text, "%.1fx", target);
    met = ratio <= target ? "yes" : "NO";
  }
  printf(" %7.2f %7.2f %7.2f %7.2f %7s %4s %6.1f\n", ratio, res.us[op][DBASE] / res.us[op][ROWID_MMAP],
         res.us[op][DBASE] / shaped, res.us[op][DBASE] / res.us[op][NOROWID_MMAP], target_text, met,
         res.calls[op]);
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
  Child kids[ENGINE_COUNT];
  for (int e = 0; e < ENGINE_COUNT; ++e) kids[e] = spawn(e, n, durable);
  Result res;
  for (long built = 0; built < n; built += BUILD_BATCH) {
    long count = std::min<long>(BUILD_BATCH, n - built);
    for (int e = 0; e < ENGINE_COUNT; ++e) res.build_s[e] += ask(kids[e], {OP_BUILD, 0, built, count}).seconds;
  }
  long next_record = n;
  for (Op op : {OP_ADD, OP_FIND, OP_STEP, OP_PASS}) measure(kids, op, n, &next_record, &res);
  for (int e = 0; e < ENGINE_COUNT; ++e) {
    res.report[e] = ask(kids[e], {OP_REPORT, 0, 0, 0});
    Command quit{OP_QUIT, 0, 0, 0};
    if (write(kids[e].to, &quit, sizeof quit) != ssize_t(sizeof quit)) fprintf(stderr, "cannot stop an engine\n");
    waitpid(kids[e].pid, nullptr, 0);
  }

  printf("Index of %ld last names of %d characters (generated directory, long runs of equal keys),\n"
         "added in record order; us per operation at %ld keys, median of %d rounds, engines interleaved\n",
         n, KEY_LENGTH, n, ROUNDS);
  printf("durability: %s\n", durable ? "on (ndx_flush with fdatasync per key; synchronous=FULL, WAL, a transaction per key)"
                                     : "off (db_set_durable(false); synchronous=OFF, WAL, a transaction per key)");
  printf("engines: dbase (one NDX); rowid (SQLite table + index, as the file manager's peer);\n"
         "norowid (WITHOUT ROWID table keyed (key, recno): the index's shape); +mm: with mmap_size\n");
  printf("%-6s", "op");
  for (int e = 0; e < ENGINE_COUNT; ++e) printf(" %10s", kEngineName[e]);
  printf(" %7s %7s %7s %7s %7s %4s %6s\n", "/rowid", "/+mm", "/norow", "/+mm", "target", "met", "calls");
  print_op_row("add", res, OP_ADD, 0);
  print_op_row("find", res, OP_FIND, 1.0);
  print_op_row("step", res, OP_STEP, 1.0);
  // Single steps of an index alone: the batched pass, in read sections of a directory, is
  // scan_bench's table, which carries that target.
  print_op_row("walk", res, OP_PASS, 0);
  printf("%-6s", "build");
  for (int e = 0; e < ENGINE_COUNT; ++e) printf(" %10.2f", res.build_s[e]);
  printf("  s (ours key by key, SQLite %d keys per transaction)\n", BUILD_BATCH);
  printf("%-6s", "fileMB");
  for (int e = 0; e < ENGINE_COUNT; ++e) printf(" %10.1f", double(res.report[e].bytes) / 1e6);
  printf("\n%-6s", "peakMB");
  for (int e = 0; e < ENGINE_COUNT; ++e) printf(" %10.1f", double(res.report[e].rss_kb) / 1024);
  printf("\n%-6s", "anonMB");
  for (int e = 0; e < ENGINE_COUNT; ++e) printf(" %10.1f", double(res.report[e].anon_kb) / 1024);
  printf("\n(ratios: dbase / each SQLite engine; target and met against rowid, the file manager's peer;\n"
         " calls: system calls per operation of dbase, from the library's counter; reads/find %.2f\n"
         " index pages (the height); step: ndx_next against a re-seek per step; walk: ndx_next over every\n"
         " entry of the index alone, each step under its pages lock, against one ORDER BY statement (the\n"
         " batched pass the commands make: scan_bench); peak MB counts index pages mapped from the page cache,\n"
         " anon MB only the process's own memory)\n",
         res.reads_per_find);
  return 0;
}
