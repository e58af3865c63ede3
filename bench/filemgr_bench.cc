// The file manager against SQLite on the directory's four-field record with four indexes,
// like with like: the same records (directory_data.h) in every engine, the engines
// interleaved batch by batch in one process, each cost measured at the size it names.
//
//   filemgr_bench [--quick] [--huge] [--durable] [--no-strace] [--sizes=N,N,...]
//
// Sizes: 10,000, 100,000 and 1,000,000 records (--quick: the first two; --huge adds
// 10,000,000; --sizes= any list). At each size the directory is first grown to that size in
// every engine (untimed; SQLite in one transaction per batch), then every operation below is
// measured there: three rounds, in each round the operation's batches alternate between the
// engines (the order turning from batch to batch), and the table shows the median of the
// three rounds. Adds go into the directory as it stands at that size (so it grows by a few
// thousand records), never averaged while it grows.
//
// Engines: the file manager (durability off: db_set_durable(false)); SQLite as the file
// manager's peer has always been measured: a rowid table with four indexes, WAL,
// synchronous=OFF, one transaction per added row, its default page cache ("sqlite"); and the
// same with memory-mapped reads (PRAGMA mmap_size, the largest the library allows; "mmap").
// --durable makes the measured adds durable in both (a flush with fdatasync per add;
// synchronous=FULL).
//
// Operations, as the full-screen program makes them:
//   add      fm_addrec / INSERT
//   find     with the record read and its lock asked about as Inquire does (fm_look_exact
//            or fm_look_partial: one read section, no lock left): by telephone (unique), by
//            last name (long runs of equal keys), by the first three letters of a last name;
//            SQLite: SELECT the record ... WHERE key = ? (or key >= ?) ORDER BY key LIMIT 1
//   step     Enter at the browse prompt: fm_look_next, by last name, 20 steps from
//            each of 250 places; SQLite re-seeks per step, as a program that holds no cursor
//            between keystrokes must: WHERE key > ?1 OR (key = ?1 AND rowid > ?2) ORDER BY
//            key, rowid LIMIT 1
//   pass     every record in last-name order: fm_scan_begin / fm_scan_next (the batched pass
//            that export, list, check and the record list make); SQLite's one
//            statement SELECT ... ORDER BY lastname
//
// Last, the file manager against itself: a directory that stores UTF-8 against one that
// stores code page 437 (adds and finds, at 10,000 and 100,000 records; see encoding_table).
//
// System calls per operation beside the times: the file manager's from the storage library's
// own counter (db_system_calls); SQLite's from strace -c, run in a process of their own on
// its database at that size (adds on a copy), once with the operations and once without
// them, the difference divided by their number; a pass over its first 200,000 entries
// (--no-strace leaves them out).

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
#include "filemgr/filemgr.h"
#include "screen/screen.h"
#include "term/term.h"
#include "text/text.h"

namespace {

constexpr int ROUNDS = 3;
constexpr int BUILD_BATCH = 10000;
constexpr int ADDS = 2000;          // per round
constexpr int FINDS = 5000;         // per round and kind
constexpr int STEP_STARTS = 250;    // per round
constexpr int STEPS_PER_START = 20;
constexpr int BATCHES = 10;         // per round: the engines alternate this often
constexpr int PASS_BATCH = 20000;   // entries of a pass per batch
// Entries of a pass that SQLite's system calls are counted over: the first of the pass, as
// many calls per entry as the whole (each system call under strace costs tens of
// microseconds, and a pass of ten million would take an hour).
constexpr long PASS_PROBE = 200000;

enum Engine { OURS, SQLITE, SQLITE_MMAP, ENGINE_COUNT };
const char* const kEngineName[ENGINE_COUNT] = {"ours", "sqlite", "mmap"};

enum Op { OP_ADD, OP_FIND_PHONE, OP_FIND_LAST, OP_FIND_PREFIX, OP_STEP, OP_PASS, OP_COUNT };
const char* const kOpName[OP_COUNT] = {"add", "find telephone", "find last name",
                                       "find 3-letter prefix", "step", "pass"};

// What a batch of operations cost one engine: time and (ours) system calls, and how many
// operations it made.
struct Cost {
  double seconds = 0;
  long calls = 0;
  long ops = 0;
  long page_reads = 0;
};

struct Bench {
  bool durable = false;
  bool strace = true;
  int file = -1;  // the file manager's
  sqlite3* db[ENGINE_COUNT] = {};
  sqlite3_stmt* insert[ENGINE_COUNT] = {};
  sqlite3_stmt* by_phone[ENGINE_COUNT] = {};
  sqlite3_stmt* by_last[ENGINE_COUNT] = {};
  sqlite3_stmt* from_last[ENGINE_COUNT] = {};
  sqlite3_stmt* reseek[ENGINE_COUNT] = {};
  sqlite3_stmt* scan[ENGINE_COUNT] = {};
  long built = 0;  // records 0..built-1 are in every engine
  FmScan* pass = nullptr;  // the file manager's pass, between its batches
};

// ---------------------------------------------------------------- the file manager

// A message box during a benchmark is a failure: say it and go on.
void answer_box(int* scan, int* ch) {
  fprintf(stderr, "message: %s\n", term_mem_row_text(23).c_str());
  *scan = 0x1C;
  *ch = 13;
}

// The field and key tables the program uses: index 1 telephone, 2 first, 3 last, 4 company.
char field_names[4][11] = {"firstname", "lastname", "telephone", "company"};
FieldDef fields[4] = {{field_names[0], 0, 20, 20, 0, 0}, {field_names[1], 0, 30, 30, 0, 20},
                      {field_names[2], 0, 17, 17, 0, 50}, {field_names[3], 0, 30, 30, 0, 67}};
const int16_t keys[21] = {50, 17, 0, 0, 0, 0, 20, 1, 0, 0, 20, 30, 1, 0, 0, 67, 30, 1, 0, 0, -1};
constexpr int INDEX_TELEPHONE = 1, INDEX_LAST = 3;

void open_ours(Bench* b) {
  term_open_memory();
  win_open(1, 1, 24, 80);
  term_mem_set_starved_handler(answer_box);
  db_set_durable(false);
  char base[16] = "KESTRANS";
  b->file = fm_open(base, int(sizeof(DirRecord)), 1, keys, 4, fields);
  if (b->file < 0) {
    fprintf(stderr, "fm_open failed\n");
    exit(1);
  }
}

void ours_add(Bench* b, long i) {
  DirRecord r = directory_record(i);
  if (fm_addrec(b->file, &r) != FM_OK) {
    fprintf(stderr, "fm_addrec failed at %ld\n", i);
    exit(1);
  }
}

// One find as Inquire makes it; the record found must be the one asked for.
void ours_find(Bench* b, Op op, long i) {
  DirRecord probe{};
  DirRecord want = directory_record(i);
  int status;
  if (op == OP_FIND_PHONE) {
    memcpy(probe.telephone, want.telephone, sizeof probe.telephone);
    fm_select_index(b->file, INDEX_TELEPHONE);
    status = fm_look_exact(b->file, &probe);
    if (status == FM_OK && memcmp(probe.telephone, want.telephone, sizeof want.telephone) != 0) status = -100;
  } else {
    memcpy(probe.last, want.last, op == OP_FIND_LAST ? sizeof probe.last : 3);
    fm_select_index(b->file, INDEX_LAST);
    status = op == OP_FIND_LAST ? fm_look_exact(b->file, &probe) : fm_look_partial(b->file, &probe);
    size_t n = op == OP_FIND_LAST ? sizeof want.last : 3;
    if (status == FM_OK && memcmp(probe.last, want.last, n) != 0) status = -100;
  }
  if (status != FM_OK) {
    fprintf(stderr, "%s of record %ld failed: %d\n", kOpName[op], i, status);
    exit(1);
  }
}

// ---------------------------------------------------------------- SQLite

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    exit(1);
  }
}

void exec(sqlite3* db, const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); }

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), db, sql);
  return s;
}

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS directory(firstname TEXT, lastname TEXT, telephone TEXT, company TEXT);"
    "CREATE INDEX IF NOT EXISTS by_telephone ON directory(telephone);"
    "CREATE INDEX IF NOT EXISTS by_firstname ON directory(firstname);"
    "CREATE INDEX IF NOT EXISTS by_lastname ON directory(lastname);"
    "CREATE INDEX IF NOT EXISTS by_company ON directory(company);";

void open_sqlite(Bench* b, int e, const char* path) {
  check(sqlite3_open(path, &b->db[e]), b->db[e], "open");
  sqlite3* db = b->db[e];
  // WAL: SQLite's fastest way to commit one row at a time, so the peer is at its best.
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, "PRAGMA synchronous=OFF");
  // The largest mapping the library allows (it caps the request at its compiled limit).
  if (e == SQLITE_MMAP) exec(db, "PRAGMA mmap_size=1099511627776");
  exec(db, kSchema);
  b->insert[e] = prepare(db, "INSERT INTO directory VALUES(?,?,?,?)");
  b->by_phone[e] = prepare(db, "SELECT rowid, firstname, lastname, telephone, company FROM directory "
                               "WHERE telephone = ?1 ORDER BY telephone, rowid LIMIT 1");
  b->by_last[e] = prepare(db, "SELECT rowid, firstname, lastname, telephone, company FROM directory "
                              "WHERE lastname = ?1 ORDER BY lastname, rowid LIMIT 1");
  b->from_last[e] = prepare(db, "SELECT rowid, firstname, lastname, telephone, company FROM directory "
                                "WHERE lastname >= ?1 ORDER BY lastname, rowid LIMIT 1");
  b->reseek[e] = prepare(db, "SELECT rowid, firstname, lastname, telephone, company FROM directory "
                             "WHERE lastname > ?1 OR (lastname = ?1 AND rowid > ?2) "
                             "ORDER BY lastname, rowid LIMIT 1");
  b->scan[e] = prepare(db, "SELECT rowid, firstname, lastname, telephone, company FROM directory "
                           "ORDER BY lastname");
}

void close_sqlite(Bench* b, int e) {
  for (sqlite3_stmt* s : {b->insert[e], b->by_phone[e], b->by_last[e], b->from_last[e], b->reseek[e], b->scan[e]})
    sqlite3_finalize(s);
  sqlite3_close(b->db[e]);
  b->db[e] = nullptr;
}

void bind_text(sqlite3_stmt* s, int n, const std::string& text) {
  sqlite3_bind_text(s, n, text.data(), int(text.size()), SQLITE_TRANSIENT);
}

// Reads the columns of a result row as a program would copy them out.
size_t consume_row(sqlite3_stmt* s) {
  size_t n = size_t(sqlite3_column_int64(s, 0));
  for (int c = 1; c <= 4; ++c) n += size_t(sqlite3_column_bytes(s, c)) + (sqlite3_column_text(s, c) ? 1 : 0);
  return n;
}

void sqlite_add(Bench* b, int e, long i) {
  DirRecord r = directory_record(i);
  sqlite3_stmt* s = b->insert[e];
  bind_text(s, 1, field_text(r.first, sizeof r.first));
  bind_text(s, 2, field_text(r.last, sizeof r.last));
  bind_text(s, 3, field_text(r.telephone, sizeof r.telephone));
  bind_text(s, 4, field_text(r.company, sizeof r.company));
  check(sqlite3_step(s), b->db[e], "insert");
  sqlite3_reset(s);
}

void sqlite_find(Bench* b, int e, Op op, long i) {
  DirRecord want = directory_record(i);
  sqlite3_stmt* s;
  std::string key;
  if (op == OP_FIND_PHONE) {
    s = b->by_phone[e];
    key = field_text(want.telephone, sizeof want.telephone);
  } else if (op == OP_FIND_LAST) {
    s = b->by_last[e];
    key = field_text(want.last, sizeof want.last);
  } else {
    s = b->from_last[e];
    key = field_text(want.last, 3);
  }
  bind_text(s, 1, key);
  bool ok = sqlite3_step(s) == SQLITE_ROW;
  if (ok) {
    consume_row(s);
    const char* found = reinterpret_cast<const char*>(sqlite3_column_text(s, op == OP_FIND_PHONE ? 3 : 2));
    ok = found && strncmp(found, key.c_str(), key.size()) == 0;
  }
  sqlite3_reset(s);
  if (!ok) {
    fprintf(stderr, "sqlite %s of record %ld failed\n", kOpName[op], i);
    exit(1);
  }
}

// ---------------------------------------------------------------- batches

// The probes of one round: records picked at random below size, the same for every engine.
// Records without a last name are not asked for by last name (the program cannot search for
// a blank key).
std::vector<long> probes_of(long size, int round, int count, Op op) {
  Rng rng(uint64_t(size) * 31 + uint64_t(round) * 7 + uint64_t(op));
  std::vector<long> out;
  while (int(out.size()) < count) {
    long i = long(rng.below(uint64_t(size)));
    if (op != OP_FIND_PHONE && op != OP_ADD) {
      DirRecord r = directory_record(i);
      if (r.last[0] == 0 || r.last[0] == ' ') continue;
      // A prefix with a blank in it is a shorter prefix to the file manager (keys are
      // blank-padded), so its first find may be another name ("Le" for "Le ").
      if (op == OP_FIND_PREFIX && (strnlen(r.last, 30) < 3 || memchr(r.last, ' ', 3))) continue;
    }
    out.push_back(i);
  }
  return out;
}

// Adds records first..first+count-1 to one engine.
void add_batch(Bench* b, int e, long first, long count, Cost* cost) {
  bool durable = b->durable;
  if (e == OURS) db_set_durable(durable);
  else if (durable) exec(b->db[e], "PRAGMA synchronous=FULL");
  long calls = db_system_calls();
  double t0 = now_seconds();
  for (long i = first; i < first + count; ++i) {
    if (e == OURS) ours_add(b, i);
    else sqlite_add(b, e, i);
  }
  cost->seconds += now_seconds() - t0;
  if (e == OURS) cost->calls += db_system_calls() - calls;
  cost->ops += count;
  if (e == OURS) db_set_durable(false);
  else if (durable) exec(b->db[e], "PRAGMA synchronous=OFF");
}

void find_batch(Bench* b, int e, Op op, const long* probe, int count, Cost* cost) {
  long calls = db_system_calls(), reads = db_page_reads();
  double t0 = now_seconds();
  for (int k = 0; k < count; ++k) {
    if (e == OURS) ours_find(b, op, probe[k]);
    else sqlite_find(b, e, op, probe[k]);
  }
  cost->seconds += now_seconds() - t0;
  if (e == OURS) {
    cost->calls += db_system_calls() - calls;
    cost->page_reads += db_page_reads() - reads;
  }
  cost->ops += count;
}

// From each start (a last-name prefix find, untimed), STEPS_PER_START steps forward.
void step_batch(Bench* b, int e, const long* start, int count, Cost* cost) {
  for (int k = 0; k < count; ++k) {
    DirRecord want = directory_record(start[k]);
    if (e == OURS) {
      DirRecord rec{};
      memcpy(rec.last, want.last, sizeof rec.last);
      fm_select_index(b->file, INDEX_LAST);
      if (fm_find_partial(b->file, &rec) != FM_OK) exit(1);
      fm_ulckrec(b->file);
      long calls = db_system_calls();
      double t0 = now_seconds();
      int made = 0;
      for (; made < STEPS_PER_START; ++made) {
        int status = fm_look_next(b->file, &rec);
        if (status != FM_OK) break;  // the end of the index
      }
      cost->seconds += now_seconds() - t0;
      cost->calls += db_system_calls() - calls;
      cost->ops += made;
    } else {
      sqlite3_stmt* s = b->from_last[e];
      bind_text(s, 1, field_text(want.last, sizeof want.last));
      if (sqlite3_step(s) != SQLITE_ROW) exit(1);
      sqlite3_int64 rowid = sqlite3_column_int64(s, 0);
      std::string key(reinterpret_cast<const char*>(sqlite3_column_text(s, 2)));
      sqlite3_reset(s);
      sqlite3_stmt* r = b->reseek[e];
      double t0 = now_seconds();
      int made = 0;
      for (; made < STEPS_PER_START; ++made) {
        bind_text(r, 1, key);
        sqlite3_bind_int64(r, 2, rowid);
        if (sqlite3_step(r) != SQLITE_ROW) {
          sqlite3_reset(r);
          break;
        }
        consume_row(r);
        rowid = sqlite3_column_int64(r, 0);
        key.assign(reinterpret_cast<const char*>(sqlite3_column_text(r, 2)));
        sqlite3_reset(r);
      }
      cost->seconds += now_seconds() - t0;
      cost->ops += made;
    }
  }
}

// Up to count entries of the pass in last-name order, from where the engine's pass stands
// (begin: from the first entry). Returns false at the end.
bool pass_batch(Bench* b, int e, bool begin, long count, Cost* cost) {
  long calls = db_system_calls();
  double t0 = now_seconds();
  long made = 0;
  bool more = true;
  if (e == OURS) {
    DirRecord rec{};
    if (begin && fm_scan_begin(b->file, INDEX_LAST, nullptr, &b->pass) != FM_OK) exit(1);
    long recno = 0;
    for (; made < count; ++made) {
      int status = fm_scan_next(b->pass, &rec, &recno);
      if (status != FM_OK) {
        if (status != FM_END_OF_FILE) exit(1);
        more = false;
        fm_scan_end(b->pass);
        b->pass = nullptr;
        break;
      }
    }
  } else {
    sqlite3_stmt* s = b->scan[e];
    for (; made < count; ++made) {
      if (sqlite3_step(s) != SQLITE_ROW) {
        more = false;
        break;
      }
      consume_row(s);
    }
    if (!more) sqlite3_reset(s);
  }
  cost->seconds += now_seconds() - t0;
  if (e == OURS) cost->calls += db_system_calls() - calls;
  cost->ops += made;
  return more;
}

// ---------------------------------------------------------------- growing

void grow_to(Bench* b, long size) {
  while (b->built < size) {
    long n = std::min<long>(BUILD_BATCH, size - b->built);
    for (long i = b->built; i < b->built + n; ++i) ours_add(b, i);
    for (int e = SQLITE; e < ENGINE_COUNT; ++e) {
      exec(b->db[e], "BEGIN");
      for (long i = b->built; i < b->built + n; ++i) sqlite_add(b, e, i);
      exec(b->db[e], "COMMIT");
    }
    b->built += n;
    if (b->built % 1000000 == 0) fprintf(stderr, "  %ld records\n", b->built);
  }
}

// ---------------------------------------------------------------- SQLite's system calls

long run_probe_under_strace(const std::string& db, int e, Op op, long size, long built, bool measured) {
  char command[1024];
  snprintf(command, sizeof command, "--probe '%s' %d %d %ld %ld %d", db.c_str(), e, int(op),
           size, built, measured ? 1 : 0);
  return strace_self(command);
}

// How many operations a probe of op makes (the divisor of its system calls).
long probe_ops(Op op, long size) {
  switch (op) {
    case OP_ADD: return ADDS;
    case OP_STEP: return long(STEP_STARTS) * STEPS_PER_START;
    case OP_PASS: return std::min(size, PASS_PROBE);
    default: return FINDS;
  }
}

// The probe process: opens a copy of an SQLite database and makes the operations of round 0
// of op (measured) or only what surrounds them (not measured).
int probe_main(const char* path, int e, Op op, long size, long built, bool measured) {
  directory_prepare(built + ADDS);
  Bench b;
  open_sqlite(&b, e, path);
  Cost cost;
  if (op == OP_ADD) {
    if (measured) add_batch(&b, e, built, ADDS, &cost);
  } else if (op == OP_STEP) {
    std::vector<long> starts = probes_of(size, 0, STEP_STARTS, OP_STEP);
    if (measured) {
      step_batch(&b, e, starts.data(), STEP_STARTS, &cost);
    } else {
      for (long i : starts) {  // the starting finds alone
        sqlite3_stmt* s = b.from_last[e];
        bind_text(s, 1, last_name_of(i));
        sqlite3_step(s);
        sqlite3_reset(s);
      }
    }
  } else if (op == OP_PASS) {
    if (measured) pass_batch(&b, e, true, probe_ops(OP_PASS, size), &cost);
  } else {
    std::vector<long> probes = probes_of(size, 0, FINDS, op);
    if (measured) find_batch(&b, e, op, probes.data(), FINDS, &cost);
  }
  close_sqlite(&b, e);
  return 0;
}

// SQLite's system calls per operation at this size, for each engine and op (-1 unknown).
// Probes that only read work on the database itself (this process leaves it checkpointed and
// idle meanwhile); adds work on a copy, so every engine keeps the same records.
void sqlite_calls(Bench* b, long size, double calls[ENGINE_COUNT][OP_COUNT]) {
  for (int e = SQLITE; e < ENGINE_COUNT; ++e) {
    for (int op = 0; op < OP_COUNT; ++op) calls[e][op] = -1;
    if (!b->strace) continue;
    exec(b->db[e], "PRAGMA wal_checkpoint(TRUNCATE)");
    std::string db = std::string(e == SQLITE ? "sqlite" : "mmap") + ".db";
    std::string copy = "probe-" + db;
    std::string cp = "cp '" + db + "' '" + copy + "' && rm -f '" + copy + "-wal' '" + copy + "-shm'";
    std::string rm = "rm -f '" + copy + "' '" + copy + "-wal' '" + copy + "-shm'";
    for (int op = 0; op < OP_COUNT; ++op) {
      bool writes = op == OP_ADD;
      const std::string& target = writes ? copy : db;
      if (writes && system(cp.c_str()) != 0) continue;
      long with = run_probe_under_strace(target, e, Op(op), size, b->built, true);
      if (writes && system(cp.c_str()) != 0) continue;
      long without = run_probe_under_strace(target, e, Op(op), size, b->built, false);
      if (with >= 0 && without >= 0) calls[e][op] = double(with - without) / double(probe_ops(Op(op), size));
    }
    if (system(rm.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", copy.c_str());
  }
}

// ---------------------------------------------------------------- measuring at one size

struct SizeResult {
  long size = 0;
  double us[OP_COUNT][ENGINE_COUNT] = {};     // median per operation
  double calls[OP_COUNT][ENGINE_COUNT] = {};  // per operation (SQLite: strace; -1 unknown)
  double reads_per_op[OP_COUNT] = {};         // ours: index pages read per operation
};

double median3(double a, double c, double d) { return std::max(std::min(a, c), std::min(std::max(a, c), d)); }

// The engines' order for batch k of a round: turned each batch, so none is always first.
int engine_at(int k, int slot) { return (k + slot) % ENGINE_COUNT; }

void measure_adds(Bench* b, SizeResult* res) {
  double per[ROUNDS][ENGINE_COUNT] = {};
  long calls = 0, ops = 0;
  for (int r = 0; r < ROUNDS; ++r) {
    Cost cost[ENGINE_COUNT];
    long first = b->built;
    for (int k = 0; k < BATCHES; ++k) {
      long from = first + long(k) * (ADDS / BATCHES);
      for (int slot = 0; slot < ENGINE_COUNT; ++slot) {
        int e = engine_at(k + r, slot);
        add_batch(b, e, from, ADDS / BATCHES, &cost[e]);
      }
    }
    b->built = first + ADDS;
    for (int e = 0; e < ENGINE_COUNT; ++e) per[r][e] = cost[e].seconds * 1e6 / double(cost[e].ops);
    calls += cost[OURS].calls;
    ops += cost[OURS].ops;
  }
  for (int e = 0; e < ENGINE_COUNT; ++e) res->us[OP_ADD][e] = median3(per[0][e], per[1][e], per[2][e]);
  res->calls[OP_ADD][OURS] = double(calls) / double(ops);
}

void measure_finds(Bench* b, Op op, SizeResult* res) {
  double per[ROUNDS][ENGINE_COUNT] = {};
  long calls = 0, ops = 0, reads = 0;
  for (int r = 0; r < ROUNDS; ++r) {
    std::vector<long> probes = probes_of(res->size, r, FINDS, op);
    Cost cost[ENGINE_COUNT];
    int per_batch = FINDS / BATCHES;
    for (int k = 0; k < BATCHES; ++k) {
      for (int slot = 0; slot < ENGINE_COUNT; ++slot) {
        int e = engine_at(k + r, slot);
        find_batch(b, e, op, probes.data() + k * per_batch, per_batch, &cost[e]);
      }
    }
    for (int e = 0; e < ENGINE_COUNT; ++e) per[r][e] = cost[e].seconds * 1e6 / double(cost[e].ops);
    calls += cost[OURS].calls;
    reads += cost[OURS].page_reads;
    ops += cost[OURS].ops;
  }
  for (int e = 0; e < ENGINE_COUNT; ++e) res->us[op][e] = median3(per[0][e], per[1][e], per[2][e]);
  res->calls[op][OURS] = double(calls) / double(ops);
  res->reads_per_op[op] = double(reads) / double(ops);
}

void measure_steps(Bench* b, SizeResult* res) {
  double per[ROUNDS][ENGINE_COUNT] = {};
  long calls = 0, ops = 0;
  for (int r = 0; r < ROUNDS; ++r) {
    std::vector<long> starts = probes_of(res->size, r, STEP_STARTS, OP_STEP);
    Cost cost[ENGINE_COUNT];
    int per_batch = STEP_STARTS / BATCHES;
    for (int k = 0; k < BATCHES; ++k) {
      for (int slot = 0; slot < ENGINE_COUNT; ++slot) {
        int e = engine_at(k + r, slot);
        step_batch(b, e, starts.data() + k * per_batch, per_batch, &cost[e]);
      }
    }
    for (int e = 0; e < ENGINE_COUNT; ++e) per[r][e] = cost[e].seconds * 1e6 / double(cost[e].ops);
    calls += cost[OURS].calls;
    ops += cost[OURS].ops;
  }
  for (int e = 0; e < ENGINE_COUNT; ++e) res->us[OP_STEP][e] = median3(per[0][e], per[1][e], per[2][e]);
  res->calls[OP_STEP][OURS] = double(calls) / double(ops);
}

void measure_pass(Bench* b, SizeResult* res) {
  double per[ROUNDS][ENGINE_COUNT] = {};
  long calls = 0, ops = 0;
  for (int r = 0; r < ROUNDS; ++r) {
    Cost cost[ENGINE_COUNT];
    bool more[ENGINE_COUNT];
    std::fill(more, more + ENGINE_COUNT, true);
    for (int k = 0; std::any_of(more, more + ENGINE_COUNT, [](bool m) { return m; }); ++k) {
      for (int slot = 0; slot < ENGINE_COUNT; ++slot) {
        int e = engine_at(k + r, slot);
        if (more[e]) more[e] = pass_batch(b, e, k == 0, PASS_BATCH, &cost[e]);
      }
    }
    for (int e = 0; e < ENGINE_COUNT; ++e) per[r][e] = cost[e].seconds * 1e6 / double(cost[e].ops);
    calls += cost[OURS].calls;
    ops += cost[OURS].ops;
  }
  for (int e = 0; e < ENGINE_COUNT; ++e) res->us[OP_PASS][e] = median3(per[0][e], per[1][e], per[2][e]);
  res->calls[OP_PASS][OURS] = double(calls) / double(ops);
}

SizeResult measure_at(Bench* b, long size) {
  SizeResult res;
  res.size = size;
  fprintf(stderr, "measuring at %ld records\n", size);
  measure_adds(b, &res);
  for (Op op : {OP_FIND_PHONE, OP_FIND_LAST, OP_FIND_PREFIX}) measure_finds(b, op, &res);
  measure_steps(b, &res);
  measure_pass(b, &res);
  double calls[ENGINE_COUNT][OP_COUNT];
  sqlite_calls(b, size, calls);
  for (int e = SQLITE; e < ENGINE_COUNT; ++e)
    for (int op = 0; op < OP_COUNT; ++op) res.calls[op][e] = calls[e][op];
  return res;
}

// ---------------------------------------------------------------- tables

std::string calls_text(double c) {
  char t[32];
  if (c < 0) return "-";
  snprintf(t, sizeof t, "%.1f", c);
  return t;
}

// One row: ours, SQLite, ratio, SQLite mmap, ratio, target, met, calls of the three.
void print_row(const char* label, const SizeResult& r, Op op, double target) {
  const double* us = r.us[op];
  double ratio = us[OURS] / us[SQLITE];
  printf("%-22s %10ld %9.2f %9.2f %7.2f %9.2f %7.2f %7.1fx %5s %7s %7s %7s\n", label, r.size,
         us[OURS], us[SQLITE], ratio, us[SQLITE_MMAP], us[OURS] / us[SQLITE_MMAP], target,
         ratio <= target ? "yes" : "NO", calls_text(r.calls[op][OURS]).c_str(),
         calls_text(r.calls[op][SQLITE]).c_str(), calls_text(r.calls[op][SQLITE_MMAP]).c_str());
}

void print_header(const char* title) {
  printf("\n%s\n", title);
  printf("%-22s %10s %9s %9s %7s %9s %7s %8s %5s %7s %7s %7s\n", "operation", "records", "ours us",
         "sqlite us", "ratio", "mmap us", "ratio", "target", "met", "calls", "sqlite", "mmap");
}

void print_adds_table(const std::vector<SizeResult>& rows, bool durable) {
  print_header(durable ? "Adds at each size, durable (fdatasync per add; synchronous=FULL)"
                       : "Adds at each size, not durable (db_set_durable(false); synchronous=OFF)");
  // Not durable: within 1.1x SQLite at every size; durable: within 1.5x of SQLite in WAL.
  for (const auto& r : rows) print_row("add", r, OP_ADD, durable ? 1.5 : 1.1);
}

void print_finds_table(const std::vector<SizeResult>& rows) {
  print_header("Finds with the record, as Inquire makes them (its lock asked about, none left)");
  for (Op op : {OP_FIND_PHONE, OP_FIND_LAST, OP_FIND_PREFIX})
    for (const auto& r : rows) print_row(kOpName[op], r, op, 1.0);
  printf("index pages read per find (ours):");
  for (const auto& r : rows)
    printf("  %ld: %.2f / %.2f / %.2f", r.size, r.reads_per_op[OP_FIND_PHONE], r.reads_per_op[OP_FIND_LAST],
           r.reads_per_op[OP_FIND_PREFIX]);
  printf("\n");
}

void print_steps_table(const std::vector<SizeResult>& rows) {
  print_header("Stepping by last name with the records: single steps against SQLite's re-seek per step,\n"
               "the whole pass against its one-statement scan");
  for (const auto& r : rows) print_row("step (Enter, re-seek)", r, OP_STEP, 1.0);
  for (const auto& r : rows) print_row("pass (ORDER BY scan)", r, OP_PASS, 2.0);
}

// ---------------------------------------------------------------- a UTF-8 directory
// A directory that stores UTF-8 against one that stores code page 437, the file manager in
// both, each given its records as UTF-8 text (what import and sync hand a directory) and
// converting them its own way before the add (NFC; the transliteration into the code page),
// and its keys typed as UTF-8 for the finds. The code page directory holds the generated
// names; the UTF-8 one the same names written in four scripts, record by record (Polish
// letters, Greek, Cyrillic, CJK ideographs), cut to their fields' bytes on a character's
// boundary. Target: within 1.1x of the code page directory.

enum Encoded { AS_CP437, AS_UTF8, ENCODED_COUNT };
const char* const kEncodedBase[ENCODED_COUNT] = {"KCP", "KUT"};
constexpr long ENCODING_SIZES[] = {10000, 100000};

// The ASCII letters of text in the script record i is written in; other characters as they are.
std::string in_script(const std::string& text, long i) {
  static const char32_t polish_small[26] = {U'\u0105', 'b', U'\u0107', 'd', U'\u0119', 'f', 'g', 'h', 'i', 'j', 'k',
                                            U'\u0142', 'm', U'\u0144', U'\u00F3', 'p', 'q', 'r', U'\u015B', 't', 'u', 'v',
                                            'w', 'x', 'y', U'\u017C'};
  std::string out;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool small = c >= 'a' && c <= 'z', capital = c >= 'A' && c <= 'Z';
    if (!small && !capital) {
      if (c < 0x80) out += ch;
      else text_append_utf8(&out, cp437_unicode[c]);
      continue;
    }
    int k = small ? c - 'a' : c - 'A';
    char32_t cp;
    switch (i % 4) {
      case 0: cp = small ? polish_small[k] : char32_t(c); break;
      case 1: cp = (small ? 0x03B1 : 0x0391) + char32_t(k < 17 ? k : k + 1); break;  // past final sigma
      case 2: cp = (small ? 0x0430 : 0x0410) + char32_t(k); break;
      default: cp = 0x4E00 + char32_t(k * 37 + (small ? 0 : 11)); break;
    }
    text_append_utf8(&out, cp);
  }
  return out;
}

// Record i as directory e is given it: each field as UTF-8.
struct Utf8Record {
  std::string field[4];  // first, last, telephone, company
};
Utf8Record given_record(Encoded e, long i) {
  DirRecord r = directory_record(i);
  Utf8Record u;
  const std::string fields[4] = {field_text(r.first, 20), field_text(r.last, 30),
                                 field_text(r.telephone, 17), field_text(r.company, 30)};
  for (int f = 0; f < 4; ++f)
    u.field[f] = e == AS_UTF8 && f != 2 ? in_script(fields[f], i) : text_cp437_to_utf8(fields[f]);
  return u;
}

// A UTF-8 value as directory e stores it in a field of width bytes.
void store(Encoded e, const std::string& utf8, char* field, size_t width) {
  TextConversion c = text_utf8_to_stored(e == AS_UTF8 ? TEXT_UTF8 : TEXT_CP437, utf8);
  fill_field(field, width, c.bytes.substr(0, text_cut_bytes(c.bytes, width)));
}

struct EncodingBench {
  int file[ENCODED_COUNT] = {-1, -1};
  long built = 0;
};

void encoded_add(EncodingBench* b, Encoded e, const Utf8Record& u) {
  DirRecord r{};
  store(e, u.field[0], r.first, sizeof r.first);
  store(e, u.field[1], r.last, sizeof r.last);
  store(e, u.field[2], r.telephone, sizeof r.telephone);
  store(e, u.field[3], r.company, sizeof r.company);
  if (fm_addrec(b->file[e], &r) != FM_OK) {
    fprintf(stderr, "fm_addrec failed in the %s directory\n", kEncodedBase[e]);
    exit(1);
  }
}

// A find by last name as Inquire makes it, from the name typed as UTF-8: the whole of it, or
// its first three characters for a prefix.
void encoded_find(EncodingBench* b, Encoded e, Op op, const std::string& last) {
  std::string typed = last;
  if (op == OP_FIND_PREFIX) typed.resize(text_cluster_offset(typed, 3));
  DirRecord probe{};
  store(e, typed, probe.last, sizeof probe.last);
  fm_select_index(b->file[e], INDEX_LAST);
  int status = op == OP_FIND_LAST ? fm_look_exact(b->file[e], &probe) : fm_look_partial(b->file[e], &probe);
  if (status != FM_OK) {
    fprintf(stderr, "%s in the %s directory failed: %d\n", kOpName[op], kEncodedBase[e], status);
    exit(1);
  }
}

struct EncodingResult {
  long size = 0;
  double us[OP_COUNT][ENCODED_COUNT] = {};
};

// The operation's cost in each directory, the median of three rounds, the directories
// interleaved batch by batch (the order turning each batch).
EncodingResult measure_encodings(EncodingBench* b, long size) {
  EncodingResult res;
  res.size = size;
  for (Op op : {OP_ADD, OP_FIND_LAST, OP_FIND_PREFIX}) {
    double per[ROUNDS][ENCODED_COUNT] = {};
    for (int r = 0; r < ROUNDS; ++r) {
      std::vector<long> probes = probes_of(size, r, op == OP_ADD ? ADDS : FINDS, op);
      const int count = int(probes.size()), per_batch = count / BATCHES;
      double seconds[ENCODED_COUNT] = {};
      for (int k = 0; k < BATCHES; ++k) {
        for (int slot = 0; slot < ENCODED_COUNT; ++slot) {
          Encoded e = Encoded((k + r + slot) % ENCODED_COUNT);
          // The records handed over (the UTF-8 text) are made before the clock starts.
          std::vector<Utf8Record> given;
          for (int j = 0; j < per_batch; ++j)
            given.push_back(given_record(e, op == OP_ADD ? b->built + k * per_batch + j : probes[size_t(k * per_batch + j)]));
          double t0 = now_seconds();
          for (const Utf8Record& u : given) {
            if (op == OP_ADD) encoded_add(b, e, u);
            else encoded_find(b, e, op, u.field[1]);
          }
          seconds[e] += now_seconds() - t0;
        }
      }
      if (op == OP_ADD) b->built += count;
      for (int e = 0; e < ENCODED_COUNT; ++e) per[r][e] = seconds[e] * 1e6 / double(count);
    }
    for (int e = 0; e < ENCODED_COUNT; ++e) res.us[op][e] = median3(per[0][e], per[1][e], per[2][e]);
  }
  return res;
}

std::vector<EncodingResult> encoding_table() {
  EncodingBench b;
  for (int e = 0; e < ENCODED_COUNT; ++e) {
    fm_set_create_encoding(e == AS_UTF8 ? TEXT_UTF8 : TEXT_CP437);
    char base[16];
    snprintf(base, sizeof base, "%s", kEncodedBase[e]);
    b.file[e] = fm_open(base, int(sizeof(DirRecord)), 3, keys, 4, fields);
    if (b.file[e] < 0 || fm_text_encoding(b.file[e]) != (e == AS_UTF8 ? TEXT_UTF8 : TEXT_CP437)) {
      fprintf(stderr, "cannot make the %s directory\n", kEncodedBase[e]);
      exit(1);
    }
  }
  std::vector<EncodingResult> rows;
  for (long size : ENCODING_SIZES) {
    fprintf(stderr, "encodings at %ld records\n", size);
    for (; b.built < size; ++b.built)
      for (int e = 0; e < ENCODED_COUNT; ++e) encoded_add(&b, Encoded(e), given_record(Encoded(e), b.built));
    rows.push_back(measure_encodings(&b, size));
  }
  for (int e = 0; e < ENCODED_COUNT; ++e) fm_close(b.file[e]);
  return rows;
}

void print_encoding_table(const std::vector<EncodingResult>& rows) {
  printf("\nA directory that stores UTF-8 against one that stores code page 437 (the file manager in\n"
         "both; records and keys given as UTF-8, converted the directory's way: NFC, or the\n"
         "transliteration into the code page; us per operation, median of %d rounds, interleaved)\n",
         ROUNDS);
  printf("%-22s %10s %9s %9s %7s %8s %5s\n", "operation", "records", "cp437 us", "utf-8 us", "ratio",
         "target", "met");
  for (Op op : {OP_ADD, OP_FIND_LAST, OP_FIND_PREFIX}) {
    for (const EncodingResult& r : rows) {
      double ratio = r.us[op][AS_UTF8] / r.us[op][AS_CP437];
      printf("%-22s %10ld %9.2f %9.2f %7.2f %7.1fx %5s\n", kOpName[op], r.size, r.us[op][AS_CP437],
             r.us[op][AS_UTF8], ratio, 1.1, ratio <= 1.1 ? "yes" : "NO");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && strcmp(argv[1], "--probe") == 0)
    return probe_main(argv[2], atoi(argv[3]), Op(atoi(argv[4])), atol(argv[5]), atol(argv[6]), atoi(argv[7]) != 0);
  std::vector<long> sizes = {10000, 100000, 1000000};
  Bench b;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--durable") == 0) {
      b.durable = true;
    } else if (strcmp(argv[i], "--quick") == 0) {
      sizes = {10000, 100000};
    } else if (strcmp(argv[i], "--huge") == 0) {
      sizes.push_back(10000000);
    } else if (strcmp(argv[i], "--no-strace") == 0) {
      b.strace = false;
    } else if (strncmp(argv[i], "--sizes=", 8) == 0) {
      sizes.clear();
      for (const char* p = argv[i] + 8; *p;) {
        char* end;
        long n = strtol(p, &end, 10);
        if (n > 0) sizes.push_back(n);
        p = *end ? end + 1 : end;
      }
    } else {
      fprintf(stderr, "usage: filemgr_bench [--quick] [--huge] [--durable] [--no-strace] [--sizes=N,...]\n");
      return 2;
    }
  }
  std::sort(sizes.begin(), sizes.end());
  if (b.strace && !strace_available()) {
    fprintf(stderr, "strace not found: SQLite's system calls are not shown\n");
    b.strace = false;
  }
  // Enough records for every size, its adds, and the comparison of encodings after.
  directory_prepare(std::max(sizes.back(), ENCODING_SIZES[1]) +
                    long(sizes.size() + 2) * ROUNDS * ADDS + 1);
  std::string dir = enter_scratch("filemgr_bench");
  open_ours(&b);
  open_sqlite(&b, SQLITE, "sqlite.db");
  open_sqlite(&b, SQLITE_MMAP, "mmap.db");
  std::vector<SizeResult> rows;
  for (long size : sizes) {
    grow_to(&b, size);
    rows.push_back(measure_at(&b, size));
  }
  fm_close(b.file);
  close_sqlite(&b, SQLITE);
  close_sqlite(&b, SQLITE_MMAP);
  std::vector<EncodingResult> encodings = encoding_table();
  term_close();
  remove_scratch(dir);

  printf("File manager against SQLite: the directory's record with four indexes, generated data\n");
  printf("(us per operation, median of %d rounds, engines interleaved; ratio: ours / SQLite;\n"
         " sqlite: rowid table + 4 indexes, WAL, default cache; mmap: the same with mmap_size;\n"
         " calls: system calls per operation, ours counted by the library, SQLite's by strace -c;\n"
         " target: the ratio against sqlite that is the aim, met: whether it is reached)\n", ROUNDS);
  print_adds_table(rows, b.durable);
  print_finds_table(rows);
  print_steps_table(rows);
  print_encoding_table(encodings);
  return 0;
}
