// `kestrano check` against SQLite's `PRAGMA integrity_check` on the same records (a rowid
// table with an index per field, as the directory has), each run as its own program (the
// sqlite3 tool for SQLite), engines interleaved, the median of three rounds; and check again
// beside a writer that adds a record every few milliseconds through the file manager, with
// the longest wait any of its adds had and how many were refused.
//
//   check_bench [--quick] [--records N] [--kestrano PATH] [--keep DIR]
// --quick: 100,000 records (else 1,000,000). --keep: the directories are made in DIR (when
// they are not there yet) and kept, so that a second run measures again without building.

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include "directory_data.h"
#include "filemgr/filemgr.h"
#include "screen/screen.h"

namespace {

void fail(const char* what) {
  fprintf(stderr, "check_bench: %s\n", what);
  exit(1);
}

void quiet(const char*) {}

DirectoryRecord to_record(const ::DirRecord& d) {
  DirectoryRecord r{};
  static_assert(sizeof r == sizeof d);
  memcpy(&r, &d, sizeof r);
  return r;
}

// The directory of n records through the file manager (not durable while it is built) and the
// same rows in SQLite's table with its four indexes.
void build(long n) {
  directory_prepare(n);
  db_set_durable(false);
  set_message_handler(quiet);
  char base[] = "KESTRANS";
  int file = fm_open(base, RECORD_IMAGE_LENGTH, 1, directory_keys, FIELD_COUNT, directory_fields());
  if (file < 0) fail("fm_open");
  sqlite3* db = nullptr;
  if (sqlite3_open("directory.db", &db) != SQLITE_OK) fail("sqlite3_open");
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL;"
               "CREATE TABLE directory(firstname TEXT, lastname TEXT, telephone TEXT, company TEXT);"
               "BEGIN",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO directory VALUES(?,?,?,?)", -1, &insert, nullptr);
  for (long i = 0; i < n; ++i) {
    ::DirRecord d = directory_record(i);
    DirectoryRecord r = to_record(d);
    if (fm_addrec(file, &r) != 0) fail("fm_addrec");
    std::string f[4] = {field_text(d.first, 20), field_text(d.last, 30),
                        field_text(d.telephone, 17), field_text(d.company, 30)};
    for (int k = 0; k < 4; ++k) sqlite3_bind_text(insert, k + 1, f[k].c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) fail("insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db,
               "COMMIT;"
               "CREATE INDEX by_telephone ON directory(telephone);"
               "CREATE INDEX by_first ON directory(firstname);"
               "CREATE INDEX by_last ON directory(lastname);"
               "CREATE INDEX by_company ON directory(company);"
               "PRAGMA wal_checkpoint(TRUNCATE);",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
  fm_close(file);
}

double timed(const std::string& command, const char* expect) {
  double t0 = now_seconds();
  FILE* p = popen(command.c_str(), "r");
  if (!p) fail("popen");
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  int status = pclose(p);
  double t = now_seconds() - t0;
  if (status != 0 || out.find(expect) == std::string::npos) {
    fprintf(stderr, "%s: %s\n", command.c_str(), out.c_str());
    fail("a check did not say the files are sound");
  }
  return t;
}



// A writer beside: adds a record every 2 ms until told to stop, the longest add in
// microseconds and the count of refused adds written to fd.
pid_t start_writer(int out, int stop, int stop_other_end, long first) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  close(stop_other_end);  // so that the parent's close is the end of the pipe
  set_message_handler(quiet);
  db_set_durable(false);
  char base[] = "KESTRANS";
  int file = fm_open(base, RECORD_IMAGE_LENGTH, 2, directory_keys, FIELD_COUNT, directory_fields());
  if (file < 0) _exit(3);
  double longest = 0;
  long refused = 0, adds = 0;
  for (long i = 0;; ++i) {
    char c;
    if (read(stop, &c, 1) == 0) break;
    DirectoryRecord r{};
    std::string tel = "9" + std::to_string(first + i);
    memcpy(r.telephone, tel.data(), tel.size());
    memcpy(r.lastname, "Beside", 6);
    double t0 = now_seconds();
    if (fm_addrec(file, &r) != 0) ++refused;
    longest = std::max(longest, now_seconds() - t0);
    ++adds;
    usleep(2000);
  }
  fm_close(file);
  char text[64];
  int len = snprintf(text, sizeof text, "%.0f %ld %ld", longest * 1e6, refused, adds);
  (void)!write(out, text, size_t(len));
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  long records = 1000000;
  std::string kestrano = "build/kestrano";
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--quick")) records = 100000;
    else if (!strcmp(argv[i], "--records") && i + 1 < argc) records = atol(argv[++i]);
    else if (!strcmp(argv[i], "--kestrano") && i + 1 < argc) kestrano = argv[++i];
    else if (!strcmp(argv[i], "--keep") && i + 1 < argc) keep = argv[++i];
  }
  char resolved[4096];
  if (!realpath(kestrano.c_str(), resolved)) fail("the program is not built (--kestrano PATH)");
  kestrano = resolved;
  std::string before_load = load_average();
  std::string dir;
  if (keep.empty()) {
    dir = enter_scratch("check_bench");
    build(records);
  } else {
    mkdir(keep.c_str(), 0755);
    if (chdir(keep.c_str()) != 0) fail("--keep: cannot enter the directory");
    if (access("KESTRANS.DBF", F_OK) != 0) build(records);
  }
  std::vector<double> ours, theirs;
  for (int round = 0; round < 3; ++round) {
    ours.push_back(timed(kestrano + " check", "sound: "));
    theirs.push_back(timed("sqlite3 directory.db 'PRAGMA integrity_check'", "ok"));
  }
  // Beside a writer.
  int out[2], stop[2];
  if (pipe(out) != 0 || pipe(stop) != 0) fail("pipe");
  fcntl(stop[0], F_SETFL, O_NONBLOCK);
  pid_t writer = start_writer(out[1], stop[0], stop[1], 100000000);
  close(out[1]);
  close(stop[0]);
  usleep(50000);
  double beside = timed(kestrano + " check", "sound: ");
  close(stop[1]);
  char text[64] = {};
  (void)!read(out[0], text, sizeof text - 1);
  int status = 0;
  waitpid(writer, &status, 0);
  long longest_us = 0, refused = -1, adds = 0;
  sscanf(text, "%ld %ld %ld", &longest_us, &refused, &adds);

  printf("check_bench: %ld records, %ld CPUs, load before %s, after %s\n", records,
         sysconf(_SC_NPROCESSORS_ONLN), before_load.c_str(), load_average().c_str());
  printf("| what | ours (s) | SQLite (s) | ratio | target |\n|---|---|---|---|---|\n");
  double ratio = median_of(ours) / median_of(theirs);
  printf("| check / PRAGMA integrity_check (median of 3) | %.2f | %.2f | %.2f | 1.0x: %s |\n",
         median_of(ours), median_of(theirs), ratio, ratio <= 1.0 ? "met" : "NOT met");
  printf("| check beside a writer adding every 2 ms | %.2f | | | |\n", beside);
  printf("| the writer's longest add during it | %.1f ms | | | |\n", double(longest_us) / 1000.0);
  printf("| the writer's adds refused | %ld of %ld | | | 0: %s |\n", refused, adds,
         refused == 0 ? "met" : "NOT met");
  if (keep.empty()) remove_scratch(dir);
  return 0;
}
