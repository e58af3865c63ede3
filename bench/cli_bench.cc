// The command line against its peers: `kestrano export --format csv` of a 1,000,000-record
// directory against the sqlite3 command-line tool's CSV export of the same table, and
// `kestrano import` of 100,000 CSV rows against the file manager's own add rate (the add
// the Add form uses, fm_addrec_unique, alone in one process, into an empty directory, as
// durable as the program: fdatasync per change, and without; fm_addrec without the check
// beside it for the record); and `kestrano import` of 100,000 and 1,000,000 CSV rows
// against `sqlite3 .import` of the same rows into a table with five indexes: the four fields
// and a column of each number's key in the number index (its E.164 form, computed by this
// benchmark through the same library before the clock starts, so the import's reading of the
// numbers is in our figure only). Engines interleaved, the median of the runs.
//
//   cli_bench [--quick] [--imports] [--kestrano PATH]
// --quick: 100,000 records to export and 10,000 rows to import (100,000 against sqlite3).
// --imports: only the imports against sqlite3 (100,000 and 1,000,000 rows without a region,
// 100,000 under one; --quick 100,000 only).

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "cli/cli_internal.h"
#include "dbase/dbase.h"
#include "directory/directory.h"
#include "filemgr/filemgr.h"
#include "screen/screen.h"

namespace {

const char* const first_names[] = {"James", "Mary", "John", "Patricia", "Robert", "Jennifer",
                                   "Michael", "Linda", "William", "Elizabeth", "David", "Barbara"};
const char* const last_names[] = {"Smith", "Johnson", "Williams", "Brown", "Jones", "Garcia",
                                  "Miller", "Davis", "Rodriguez", "Martinez", "Wilson", "Moore"};
const char* const companies[] = {"Acme Corporation", "Globex", "Initech", "Umbrella", "Hooli",
                                 "Stark Industries", "", "Cyberdyne"};

struct Person {
  std::string first, last, telephone, company;
};

Person person(long i, Rng* rng) {
  Person p;
  p.first = first_names[rng->below(12)];
  p.last = std::string(last_names[rng->below(12)]) + std::to_string(rng->below(1000));
  char tel[20];
  // Distinct numbers in a scattered order: i times an odd constant, modulo 10^8.
  snprintf(tel, sizeof tel, "555-%08ld", long((uint64_t(i) * 2654435761ULL) % 100000000ULL));
  p.telephone = tel;
  p.company = companies[rng->below(8)];
  return p;
}

// The record the file manager adds for a person: each field zero-filled after its text.
DirectoryRecord add_record(const Person& p) {
  DirectoryRecord r{};
  memcpy(r.firstname, p.first.data(), p.first.size());
  memcpy(r.lastname, p.last.data(), p.last.size());
  memcpy(r.telephone, p.telephone.data(), p.telephone.size());
  memcpy(r.company, p.company.data(), p.company.size());
  return r;
}

void fail(const char* what) {
  fprintf(stderr, "cli_bench: %s\n", what);
  exit(1);
}

void quiet(const char*) {}

// The directory of n records through the file manager (durability off while building) and
// the same rows in SQLite's table.
void build(long n) {
  db_set_durable(false);
  set_message_handler(quiet);
  char base[] = "KESTRANS";
  int file = fm_open(base, RECORD_IMAGE_LENGTH, 1, directory_keys, FIELD_COUNT, directory_fields());
  if (file < 0) fail("fm_open");
  sqlite3* db = nullptr;
  if (sqlite3_open("directory.db", &db) != SQLITE_OK) fail("sqlite3_open");
  sqlite3_exec(db,
               "CREATE TABLE directory(firstname TEXT, lastname TEXT, telephone TEXT, company TEXT);"
               "BEGIN",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO directory VALUES(?,?,?,?)", -1, &insert, nullptr);
  Rng rng(42);
  for (long i = 0; i < n; ++i) {
    Person p = person(i, &rng);
    DirectoryRecord r = add_record(p);
    if (fm_addrec(file, &r) != 0) fail("fm_addrec");
    sqlite3_bind_text(insert, 1, p.first.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, p.last.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, p.telephone.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, p.company.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) fail("insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  fm_close(file);
  db_set_durable(true);
}

double timed(const std::string& command) {
  double t0 = now_seconds();
  if (system(command.c_str()) != 0) fail(command.c_str());
  return now_seconds() - t0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The plain add rate: every row added into an empty directory, as durable as the run is
// set, with the add the Add form uses (fm_addrec_unique, the telephone's duplicate check
// under the write lock) or, unique false, fm_addrec without a check.
double plain_adds(const std::vector<Person>& rows, const std::string& dir, bool unique = true) {
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd) || chdir(dir.c_str()) != 0) fail("chdir");
  double t0 = now_seconds();
  char base[] = "KESTRANS";
  int file = fm_open(base, RECORD_IMAGE_LENGTH, 1, directory_keys, FIELD_COUNT, directory_fields());
  if (file < 0) fail("fm_open");
  for (const Person& p : rows) {
    DirectoryRecord r = add_record(p);
    if ((unique ? fm_addrec_unique(file, &r, field_specs[F_TELEPHONE].index_number)
                : fm_addrec(file, &r)) != 0)
      fail("fm_addrec_unique");
  }
  fm_close(file);
  double t = now_seconds() - t0;
  if (chdir(cwd) != 0) fail("chdir");
  return t;
}

// kestrano import of rows.csv into dir, run in this process.
double import_in_process(const std::string& dir) {
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd) || chdir(dir.c_str()) != 0) fail("chdir");
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  FILE* null = freopen("/dev/null", "w", stdout);
  (void)null;
  char arg0[] = "import", arg1[] = "../rows.csv";
  char* args[] = {arg0, arg1, nullptr};
  double t0 = now_seconds();
  int status = cmd_import(2, args);
  double t = now_seconds() - t0;
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  if (status != 0) fail("cmd_import");
  if (chdir(cwd) != 0) fail("chdir");
  return t;
}

// The CSV text of rows (our own export's header).
std::string csv_of(const std::vector<Person>& rows) {
  std::string csv = "First Name,Last Name,Telephone,Company\r\n";
  for (const Person& p : rows)
    csv += p.first + "," + p.last + "," + p.telephone + "," + p.company + "\r\n";
  return csv;
}

void write_file(const char* name, const std::string& text) {
  FILE* f = fopen(name, "w");
  if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) fail(name);
}

// The key the number index holds for a telephone under region ("" none), blanks after it
// dropped: SQLite's fifth indexed column.
std::string number_key_of(const std::string& telephone, const char* region) {
  unsigned char key[NUMBER_KEY_LENGTH];
  number_key(telephone.data(), telephone.size(), region, key);
  std::string k(reinterpret_cast<const char*>(key), sizeof key);
  while (!k.empty() && k.back() == ' ') k.pop_back();
  return k;
}

// `kestrano import` of n CSV rows into an empty directory (the program itself, durable as it
// always is, its five indexes) against `sqlite3 .import` of the same rows into an empty table
// with an index on each of the four fields and on a fifth column holding each number's key
// in our number index under the same region (WAL, synchronous=FULL: durable at its commit),
// interleaved, the median of the runs. The fifth column's keys are computed here, through
// the same phone library, before either clock starts: reading the numbers counts against
// us only. region "" is a directory without one (KESTRANO_REGION unset), where only a number
// written with its country code parses; "DE" reads national numbers too, the dearer case.
// Target: ours at most 1.5 times SQLite's.
void import_against_sqlite(const std::string& kestrano, long n, int runs, const char* region) {
  std::vector<Person> rows;
  Rng rng(11);
  for (long i = 0; i < n; ++i) rows.push_back(person(i + 70000000, &rng));
  write_file("peer_rows.csv", csv_of(rows));
  std::string keyed = "First Name,Last Name,Telephone,Company,Number Key\r\n";
  for (const Person& p : rows)
    keyed += p.first + "," + p.last + "," + p.telephone + "," + p.company + "," +
             number_key_of(p.telephone, region) + "\r\n";
  write_file("peer_keyed.csv", keyed);
  write_file("peer_schema.sql",
             "PRAGMA journal_mode=WAL;\n"
             "PRAGMA synchronous=FULL;\n"
             "CREATE TABLE directory(\"First Name\" TEXT, \"Last Name\" TEXT, \"Telephone\" TEXT,"
             " \"Company\" TEXT, \"Number Key\" TEXT);\n"
             "CREATE INDEX by_telephone ON directory(\"Telephone\");\n"
             "CREATE INDEX by_first ON directory(\"First Name\");\n"
             "CREATE INDEX by_last ON directory(\"Last Name\");\n"
             "CREATE INDEX by_company ON directory(\"Company\");\n"
             "CREATE INDEX by_number ON directory(\"Number Key\");\n");
  const std::string env =
      *region ? "KESTRANO_REGION=" + std::string(region) + " " : std::string("env -u KESTRANO_REGION ");
  std::vector<double> ours, theirs;
  for (int r = 0; r < runs; ++r) {
    std::string dir = "peer_import" + std::to_string(r);
    if (system(("rm -rf " + dir + " peer.db peer.db-wal peer.db-shm && mkdir " + dir).c_str()) != 0)
      fail("mkdir");
    ours.push_back(timed(env + "'" + kestrano + "' -C " + dir + " import peer_rows.csv > /dev/null 2>&1"));
    theirs.push_back(timed("sqlite3 peer.db < peer_schema.sql > /dev/null && "
                           "sqlite3 -cmd '.mode csv' peer.db '.import --skip 1 peer_keyed.csv directory'"));
    if (system(("rm -rf " + dir).c_str()) != 0) fail("rm");
  }
  double a = median(ours), b = median(theirs);
  printf("\nimport of %ld CSV rows into an empty directory, durable, against sqlite3 .import "
         "(load %s; five indexes: the four fields and the number's key%s%s, computed for SQLite's column "
         "before its clock starts, by ours in its time; WAL, synchronous=FULL; median of %d "
         "interleaved runs)\n",
         n, load_average().c_str(), *region ? " under region " : " without a region: the numbers stay text",
         region, runs);
  printf("  %-34s %8.3f s  %7.2f us/row\n", "kestrano import", a, a * 1e6 / double(n));
  printf("  %-34s %8.3f s  %7.2f us/row\n", "sqlite3 .import", b, b * 1e6 / double(n));
  printf("  ratio %.2fx   target <= 1.5x   %s\n", a / b, a / b <= 1.5 ? "met" : "NOT met");
  fflush(stdout);
  if (system("rm -f peer.db peer.db-wal peer.db-shm peer_rows.csv peer_keyed.csv peer_schema.sql") != 0)
    fail("rm");
}

// The imports against sqlite3: without a region at 100,000 and (not quick) 1,000,000 rows,
// and at 100,000 under a region.
void imports_against_sqlite(const std::string& kestrano, bool quick, int runs) {
  for (long n : {100000L, 1000000L})
    if (!quick || n <= 100000) import_against_sqlite(kestrano, n, runs, "");
  import_against_sqlite(kestrano, 100000, runs, "DE");
}

// a the import, b the plain adds with the check (the ratio's base), c without it (0: not
// measured).
void print_import(const char* how, long n, int runs, double a, double b, double c = 0) {
  printf("\nimport of %ld CSV rows into an empty directory, %s (median of %d)\n", n, how, runs);
  printf("  %-34s %8.3f s  %7.1f us/row\n", "kestrano import", a, a * 1e6 / double(n));
  printf("  %-34s %8.3f s  %7.1f us/row\n", "fm_addrec_unique alone", b, b * 1e6 / double(n));
  if (c > 0)
    printf("  %-34s %8.3f s  %7.1f us/row (no duplicate check, for the record)\n",
           "fm_addrec alone", c, c * 1e6 / double(n));
  printf("  ratio %.2fx   target <= 1.2x   %s\n", a / b, a / b <= 1.2 ? "met" : "NOT met");
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, imports_only = false;
  std::string kestrano;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--quick") == 0) quick = true;
    else if (strcmp(argv[i], "--imports") == 0) imports_only = true;
    else if (strcmp(argv[i], "--kestrano") == 0 && i + 1 < argc) kestrano = argv[++i];
    else if (strcmp(argv[i], "--durable") == 0) {}  // the program is always durable
  }
  kestrano = program_path(argv[0], kestrano);
  if (kestrano.empty()) fail("no kestrano program beside cli_bench (--kestrano PATH)");
  const long records = quick ? 100000 : 1000000;
  const long import_rows = quick ? 10000 : 100000;
  const int runs = 3;
  std::string scratch = enter_scratch("cli_bench");
  if (imports_only) {
    imports_against_sqlite(kestrano, quick, runs);
    remove_scratch(scratch);
    return 0;
  }

  printf("building a directory of %ld records (and SQLite's table of the same rows) ...\n", records);
  fflush(stdout);
  double t0 = now_seconds();
  build(records);
  printf("  built in %.1f s\n", now_seconds() - t0);

  std::vector<double> ours, theirs;
  for (int r = 0; r < runs; ++r) {
    ours.push_back(timed("'" + kestrano + "' export --format csv -o ours.csv"));
    theirs.push_back(timed("sqlite3 -csv -header directory.db "
                           "'SELECT firstname AS \"First Name\", lastname AS \"Last Name\", "
                           "telephone AS \"Telephone\", company AS \"Company\" FROM directory' "
                           "> theirs.csv"));
  }
  double a = median(ours), b = median(theirs);
  printf("\nexport of %ld records to CSV (median of %d interleaved runs)\n", records, runs);
  printf("  %-34s %8.3f s  %6.2f us/record  %lld bytes\n", "kestrano export --format csv", a,
         a * 1e6 / double(records), file_size("ours.csv"));
  printf("  %-34s %8.3f s  %6.2f us/record  %lld bytes\n", "sqlite3 -csv (SELECT ...)", b,
         b * 1e6 / double(records), file_size("theirs.csv"));
  printf("  ratio %.2fx   target <= 2.0x   %s\n", a / b, a / b <= 2.0 ? "met" : "NOT met");
  fflush(stdout);

  // The commands that walk the indexes, for the record (no peer, no target: the batched read
  // pass of the storage library is what will speed them up).
  double list_time = timed("'" + kestrano + "' list --format tsv > /dev/null");
  double check_time = timed("'" + kestrano + "' check > /dev/null");
  printf("\nwalking the indexes of %ld records (one run each, no target)\n", records);
  printf("  %-34s %8.3f s  %6.2f us/record\n", "kestrano list --format tsv", list_time,
         list_time * 1e6 / double(records));
  printf("  %-34s %8.3f s  %6.2f us/record (four indexes)\n", "kestrano check", check_time,
         check_time * 1e6 / double(records));
  fflush(stdout);

  // Import: the same rows as a CSV file, into empty directories.
  std::vector<Person> rows;
  Rng rng(7);
  std::string csv = "First Name,Last Name,Telephone,Company\r\n";
  for (long i = 0; i < import_rows; ++i) {
    Person p = person(i + 50000000, &rng);
    rows.push_back(p);
    csv += p.first + "," + p.last + "," + p.telephone + "," + p.company + "\r\n";
  }
  FILE* f = fopen("rows.csv", "w");
  if (!f || fwrite(csv.data(), 1, csv.size(), f) != csv.size() || fclose(f) != 0) fail("rows.csv");
  // Without durability the cost is the work itself: the import run in this process
  // (cmd_import, what the program runs), the plain adds beside it, interleaved.
  db_set_durable(false);
  std::vector<double> imports, adds, unchecked;
  for (int r = 0; r < runs; ++r) {
    std::string a_dir = "import" + std::to_string(r), b_dir = "plain" + std::to_string(r),
                c_dir = "unchecked" + std::to_string(r);
    if (system(("mkdir " + a_dir + " " + b_dir + " " + c_dir).c_str()) != 0) fail("mkdir");
    imports.push_back(import_in_process(a_dir));
    adds.push_back(plain_adds(rows, b_dir));
    unchecked.push_back(plain_adds(rows, c_dir, false));
  }
  print_import("not durable (flushes without fdatasync), in one process", import_rows, runs,
               median(imports), median(adds), median(unchecked));
  // Durable, as the program always is: the program itself against durable plain adds, on
  // fewer rows (each change waits for the disk).
  db_set_durable(true);
  const long durable_rows = quick ? 500 : 2000;
  std::vector<Person> few(rows.begin(), rows.begin() + durable_rows);
  std::string few_csv = "First Name,Last Name,Telephone,Company\r\n";
  for (const Person& p : few) few_csv += p.first + "," + p.last + "," + p.telephone + "," + p.company + "\r\n";
  f = fopen("few.csv", "w");
  if (!f || fwrite(few_csv.data(), 1, few_csv.size(), f) != few_csv.size() || fclose(f) != 0) fail("few.csv");
  imports.clear();
  adds.clear();
  for (int r = 0; r < runs; ++r) {
    std::string a_dir = "dimport" + std::to_string(r), b_dir = "dplain" + std::to_string(r);
    if (system(("mkdir " + a_dir + " " + b_dir).c_str()) != 0) fail("mkdir");
    imports.push_back(timed("'" + kestrano + "' -C " + a_dir + " import few.csv > /dev/null 2>&1"));
    adds.push_back(plain_adds(few, b_dir));
  }
  print_import("durable (fdatasync per change), the program itself", durable_rows, runs,
               median(imports), median(adds));
  imports_against_sqlite(kestrano, quick, runs);
  remove_scratch(scratch);
  return 0;
}
