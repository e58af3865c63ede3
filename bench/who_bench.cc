// `kestrano who NUMBER`, the whole command as a caller-ID hook runs it (start-up, the
// directory's open, libphonenumber's metadata read, one find in the number index, the
// records printed), against the sqlite3 tool answering the same question from an indexed
// column of E.164 forms: each run its own program, the engines interleaved, median and
// slowest of the runs. Also the making of the number index for a directory that has none
// (its first open by a copy alone), and libphonenumber's metadata read inside one process.
//
//   who_bench [--quick] [--kestrano PATH] [--keep DIR]
// --quick: 10,000 and 100,000 records (else 100,000 and 1,000,000). --keep: the directories
// are made in DIR (when they are not there yet) and kept, so that a second run measures again
// without building.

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
#include "dbase/dbase.h"
#include "directory/directory.h"
#include "directory_data.h"
#include "filemgr/filemgr.h"
#include "phone/phone.h"
#include "screen/screen.h"

namespace {

constexpr double TARGET_SECONDS = 0.050;
constexpr int RUNS = 15;
const char* const REGION = "DE";

void fail(const char* what) {
  fprintf(stderr, "who_bench: %s\n", what);
  exit(1);
}

void quiet(const char*) {}


std::string key_of(const std::string& telephone) {
  unsigned char key[NUMBER_KEY_LENGTH];
  number_key(telephone.data(), telephone.size(), REGION, key);
  std::string k(reinterpret_cast<const char*>(key), sizeof key);
  while (!k.empty() && k.back() == ' ') k.pop_back();
  return k;
}

// The directory of n records through the file manager (not durable while it is built, and
// without its number index, as a directory made before it), and the same rows in SQLite's
// table with the number's E.164 form in a column of its own and an index on it.
void build(long n) {
  directory_prepare(n);
  db_set_durable(false);
  set_message_handler(quiet);
  fm_set_computed_index(nullptr, nullptr);
  char base[] = "KESTRANS";
  int file = fm_open(base, DIRECTORY_RECORD_LENGTH, 1, directory_keys, FIELD_COUNT, directory_fields());
  if (file < 0) fail("fm_open");
  sqlite3* db = nullptr;
  if (sqlite3_open("directory.db", &db) != SQLITE_OK) fail("sqlite3_open");
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL;"
               "CREATE TABLE directory(firstname TEXT, lastname TEXT, telephone TEXT, company TEXT,"
               " e164 TEXT);"
               "BEGIN",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO directory VALUES(?,?,?,?,?)", -1, &insert, nullptr);
  for (long i = 0; i < n; ++i) {
    DirRecord d = directory_record(i);
    DirectoryRecord r{};
    static_assert(sizeof r == sizeof d);
    memcpy(&r, &d, sizeof r);
    if (fm_addrec(file, &r) != 0) fail("fm_addrec");
    std::string f[4] = {field_text(d.first, 20), field_text(d.last, 30), field_text(d.telephone, 17),
                        field_text(d.company, 30)};
    for (int k = 0; k < 4; ++k) sqlite3_bind_text(insert, k + 1, f[k].c_str(), -1, SQLITE_TRANSIENT);
    std::string key = key_of(f[2]);
    sqlite3_bind_text(insert, 5, key.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) fail("insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db,
               "COMMIT;"
               "CREATE INDEX by_e164 ON directory(e164);"
               "PRAGMA wal_checkpoint(TRUNCATE);",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
  fm_close(file);
}

// Runs the program with its arguments, no shell between, and gives its wall time; *out its
// standard output, *status its exit status.
double run(const std::vector<std::string>& args, std::string* out, int* status) {
  int fds[2];
  if (pipe(fds) != 0) fail("pipe");
  double t0 = now_seconds();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  out->clear();
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out->append(buffer, size_t(n));
  close(fds[0]);
  int w = 0;
  waitpid(pid, &w, 0);
  double t = now_seconds() - t0;
  *status = WIFEXITED(w) ? WEXITSTATUS(w) : 128;
  return t;
}


struct Row {
  long records = 0;
  double make = 0;
  double ours_median = 0, ours_max = 0, peer_median = 0, peer_max = 0;
  double miss_ours = 0, miss_peer = 0;
};

// The number a caller's phone shows for record i: its E.164 form, as a caller-ID hook gets it.
std::string caller_of(long i) { return key_of(telephone_of(i)); }

Row measure(long n, const std::string& kestrano, const std::string& keep) {
  std::string dir;
  bool fresh = true;
  if (!keep.empty()) {
    dir = keep + "/who" + std::to_string(n);
    struct stat st {};
    fresh = stat((dir + "/directory.db").c_str(), &st) != 0;
    mkdir(keep.c_str(), 0777);
    mkdir(dir.c_str(), 0777);
    if (chdir(dir.c_str()) != 0) fail("chdir");
  } else {
    dir = enter_scratch("who_bench");
  }
  Row row;
  row.records = n;
  directory_prepare(n);
  if (fresh) {
    char name[16];
    index_file_name(NUMBER_INDEX, name, sizeof name);
    unlink(name);
    build(n);
  }
  // The first open of a directory without its number index makes it, alone.
  if (access("KESTRAN5.NDX", F_OK) != 0) {
    double t0 = now_seconds();
    int result = 0;
    if (number_index_make(REGION, &result) != NUMBER_INDEX_MADE) fail("number_index_make");
    row.make = now_seconds() - t0;
  }
  std::vector<double> ours, peer, miss_ours, miss_peer;
  Rng rng(977);
  for (int k = 0; k < RUNS; ++k) {
    long i = long(rng.below(uint64_t(n)));
    std::string caller = caller_of(i), out;
    int status = 0;
    ours.push_back(run({kestrano, "-C", dir, "who", "--format", "tsv", caller}, &out, &status));
    if (status != 0 || out.find(telephone_of(i)) == std::string::npos) {
      fprintf(stderr, "who %s: status %d, %s\n", caller.c_str(), status, out.c_str());
      fail("who did not find the record");
    }
    const std::string query = "SELECT firstname, lastname, telephone, company FROM directory WHERE e164 = '" +
                              caller + "'";
    peer.push_back(run({"sqlite3", "-separator", "\t", dir + "/directory.db", query}, &out, &status));
    if (status != 0 || out.find(telephone_of(i)) == std::string::npos) fail("sqlite3 did not find the record");
    // A number nobody has.
    std::string nobody = "+4930" + std::to_string(1000000 + k) + "99";
    miss_ours.push_back(run({kestrano, "-C", dir, "who", nobody}, &out, &status));
    if (status != 1) fail("who found a number nobody has");
    miss_peer.push_back(run({"sqlite3", dir + "/directory.db",
                             "SELECT telephone FROM directory WHERE e164 = '" + nobody + "'"},
                            &out, &status));
  }
  row.ours_median = median_of(ours);
  row.ours_max = *std::max_element(ours.begin(), ours.end());
  row.peer_median = median_of(peer);
  row.peer_max = *std::max_element(peer.begin(), peer.end());
  row.miss_ours = median_of(miss_ours);
  row.miss_peer = median_of(miss_peer);
  if (keep.empty()) remove_scratch(dir);
  else if (chdir("/") != 0) fail("chdir");
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string kestrano = "kestrano", keep;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--quick") == 0) quick = true;
    else if (strcmp(argv[i], "--kestrano") == 0 && i + 1 < argc) kestrano = argv[++i];
    else if (strcmp(argv[i], "--keep") == 0 && i + 1 < argc) keep = argv[++i];
    else {
      fprintf(stderr, "usage: who_bench [--quick] [--kestrano PATH] [--keep DIR]\n");
      return 2;
    }
  }
  // The metadata's read, once in this process: what a who pays for it.
  double t0 = now_seconds();
  PhoneE164 probe;
  phone_e164("030 1234567", REGION, &probe);
  double metadata = now_seconds() - t0;
  t0 = now_seconds();
  for (int k = 0; k < 10000; ++k) {
    char text[24];
    snprintf(text, sizeof text, "030 %07d", k);
    phone_e164(text, REGION, &probe);
  }
  double per_number = (now_seconds() - t0) / 10000;

  std::vector<long> sizes = quick ? std::vector<long>{10000, 100000} : std::vector<long>{100000, 1000000};
  printf("load before: %s\n", load_average().c_str());
  printf("libphonenumber: metadata read %.1f ms (once, at the first number); %.1f us a number\n",
         metadata * 1e3, per_number * 1e6);
  printf("kestrano who NUMBER (the whole command: start-up, open, metadata, one find, output)\n"
         "against sqlite3 on an indexed column of E.164 forms; %d runs each, engines interleaved\n",
         RUNS);
  printf("%10s %12s %12s %12s %12s %8s %12s %12s %10s %s\n", "records", "ours median", "ours max",
         "sqlite3 med", "sqlite3 max", "ratio", "miss ours", "miss sqlite", "target", "met");
  std::vector<Row> rows;
  for (long n : sizes) {
    Row r = measure(n, kestrano, keep);
    rows.push_back(r);
    printf("%10ld %9.1f ms %9.1f ms %9.1f ms %9.1f ms %7.2fx %9.1f ms %9.1f ms %7.0f ms %s\n",
           r.records, r.ours_median * 1e3, r.ours_max * 1e3, r.peer_median * 1e3, r.peer_max * 1e3,
           r.ours_median / r.peer_median, r.miss_ours * 1e3, r.miss_peer * 1e3, TARGET_SECONDS * 1e3,
           r.ours_median <= TARGET_SECONDS ? "yes" : "NO");
    fflush(stdout);
  }
  for (const Row& r : rows)
    if (r.make > 0)
      printf("number index made at the first open of %ld records without one: %.2f s\n", r.records, r.make);
  printf("load after: %s\n", load_average().c_str());
  return 0;
}
