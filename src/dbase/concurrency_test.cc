// Several processes at once: writers append records and add or move keys under ndx_lock
// (as the file manager does) while readers find and step. Afterwards the index is valid for
// our checker and the independent readers (DBD-XBase, python3-dbf), every record is indexed
// once, and no reader saw keys out of order or missed one that was there all along.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "dbase/dbase.h"
#include "dbase/dbase_test_util.h"

namespace {

constexpr int KEY_LEN = 30;   // LASTNAME
constexpr int BASE = 150;     // records nobody changes: "BASE000".. (readers must see them all)
constexpr int WRITERS = 3;
constexpr int READERS = 2;
constexpr int PER_WRITER = 700;

const unsigned char* K(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string record_for(const std::string& last, long n) {
  return pad("F" + std::to_string(n % 7), 20) + pad(last, 30) + pad(std::to_string(n), 17) + pad("", 30);
}

std::string base_key(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "BASE%03d", i);
  return pad(b, KEY_LEN);
}

// Few distinct writer keys, so runs of equal keys span many leaves; all sort after "BASE".
std::string writer_key(std::mt19937& rng) { return pad("W" + std::to_string(rng() % 23), KEY_LEN); }

template <typename F>
int retry_locked(F f) {
  int r = DB_LOCKED;
  for (int i = 0; i < 20000 && r == DB_LOCKED; ++i) {
    r = f();
    if (r == DB_LOCKED) usleep(100);
  }
  return r;
}

int writer(const std::string& dbf, const std::string& ndx, int id) {
  DbfFile* f = nullptr;
  NdxFile* ix = nullptr;
  if (int r = dbf_open(dbf.c_str(), &f); r != DB_OK) {
    std::fprintf(stderr, "writer: dbf_open %d detail %d\n", r, db_detail_code());
    return 10;
  }
  if (int r = ndx_open(ndx.c_str(), &ix); r != DB_OK) {
    std::fprintf(stderr, "writer: ndx_open %d detail %d\n", r, db_detail_code());
    return 10;
  }
  std::mt19937 rng(unsigned(100 + id));
  std::vector<std::pair<long, std::string>> mine;
  for (int i = 0; i < PER_WRITER; ++i) {
    if (retry_locked([&] { return ndx_lock(ix); }) != DB_OK) return 11;
    if (!mine.empty() && rng() % 4 == 0) {
      // Move one of our records to another key: remove, add, rewrite.
      auto& [n, old] = mine[rng() % mine.size()];
      std::string now = writer_key(rng);
      if (retry_locked([&] { return ndx_remove(ix, K(old), n); }) != DB_OK) return 12;
      if (retry_locked([&] { return ndx_add(ix, K(now), n); }) != DB_OK) return 13;
      std::string rec = record_for(now, n);
      if (dbf_write(f, n, K(rec)) != DB_OK) return 14;
      old = now;
    } else {
      std::string key = writer_key(rng);
      std::string rec = record_for(key, 0);
      if (retry_locked([&] { return dbf_write(f, DB_APPEND_RECNO, K(rec)); }) != DB_OK) return 15;
      long n = dbf_last_appended(f);
      if (retry_locked([&] { return ndx_add(ix, K(key), n); }) != DB_OK) return 16;
      mine.push_back({n, key});
    }
    if (ndx_unlock(ix) != DB_OK) return 17;
  }
  dbf_close(f);
  ndx_close(ix);
  return 0;
}

int reader(const std::string& ndx, const std::string& stop) {
  NdxFile* ix = nullptr;
  if (ndx_open(ndx.c_str(), &ix) != DB_OK) return 20;
  std::mt19937 rng(static_cast<unsigned>(getpid()));
  unsigned char key[DB_MAX_KEY];
  long recno;
  int rounds = 0;
  while (access(stop.c_str(), F_OK) != 0 || rounds < 3) {
    ++rounds;
    // The base keys are never changed: a walk over them must show each once, in order.
    if (retry_locked([&] { return ndx_find(ix, K(base_key(0))); }) != DB_OK) return 21;
    for (int i = 1; i < BASE; ++i) {
      if (retry_locked([&] { return ndx_next(ix, key, &recno); }) != DB_OK) return 22;
      if (std::memcmp(key, base_key(i).data(), KEY_LEN) != 0 || recno != i + 1) {
        std::fprintf(stderr, "reader: base %d missing, got rec %ld\n", i, recno);
        return 23;
      }
    }
    // Random stretches among the moving keys: strictly ascending forwards, descending back.
    std::string start = writer_key(rng);
    int r = retry_locked([&] { return ndx_find(ix, K(start)); });
    if (r != DB_OK && r != DB_GREATER && r != DB_AT_END) return 24;
    std::string prev_key;
    long prev_recno = 0;
    if (r != DB_AT_END && ndx_current(ix, key, &recno) == DB_OK) {
      prev_key.assign(reinterpret_cast<char*>(key), KEY_LEN);
      prev_recno = recno;
    }
    bool after_last = false;
    for (int s = 0; s < 40 && !prev_key.empty(); ++s) {
      r = retry_locked([&] { return ndx_next(ix, key, &recno); });
      if (r == DB_AT_END) {
        // Back from after the last entry comes the last entry now, which may be one
        // added since.
        after_last = true;
        break;
      }
      if (r != DB_OK) return 25;
      std::string k(reinterpret_cast<char*>(key), KEY_LEN);
      if (k < prev_key || (k == prev_key && recno <= prev_recno)) {
        std::fprintf(stderr, "reader: out of order forwards\n");
        return 26;
      }
      prev_key = k;
      prev_recno = recno;
    }
    for (int s = 0; s < 40 && !prev_key.empty(); ++s) {
      r = retry_locked([&] { return ndx_prev(ix, key, &recno); });
      if (r == DB_AT_START) break;
      if (r != DB_OK) return 27;
      std::string k(reinterpret_cast<char*>(key), KEY_LEN);
      if (after_last) {
        after_last = false;
      } else if (k > prev_key || (k == prev_key && recno >= prev_recno)) {
        std::fprintf(stderr, "reader: out of order backwards\n");
        return 28;
      }
      prev_key = k;
      prev_recno = recno;
    }
  }
  ndx_close(ix);
  return 0;
}

TEST(ConcurrencyTest, WritersAndReadersInSeveralProcesses) {
  db_set_durable(false);
  db_set_lock_mode(0);
  TempDir dir;
  std::string dbf = dir.file("KESTRANS.DBF"), ndx = dir.file("KESTRAN3.NDX"), stop = dir.file("stop");
  ASSERT_EQ(dbf_create(dbf.c_str(), 4, DIRECTORY_FIELDS), DB_OK);
  ASSERT_EQ(ndx_create(ndx.c_str(), "LASTNAME", KEY_LEN, 'C'), DB_OK);
  {
    DbfFile* f = nullptr;
    NdxFile* ix = nullptr;
    ASSERT_EQ(dbf_open(dbf.c_str(), &f), DB_OK);
    ASSERT_EQ(ndx_open(ndx.c_str(), &ix), DB_OK);
    for (int i = 0; i < BASE; ++i) {
      std::string rec = record_for(base_key(i), i);
      ASSERT_EQ(dbf_write(f, DB_APPEND_RECNO, K(rec)), DB_OK);
      ASSERT_EQ(ndx_add(ix, K(base_key(i)), i + 1), DB_OK);
    }
    dbf_close(f);
    ndx_close(ix);
  }
  std::vector<pid_t> readers, writers;
  for (int i = 0; i < READERS; ++i) {
    pid_t pid = fork();
    if (pid == 0) end_child(reader(ndx, stop));
    readers.push_back(pid);
  }
  for (int i = 0; i < WRITERS; ++i) {
    pid_t pid = fork();
    if (pid == 0) end_child(writer(dbf, ndx, i));
    writers.push_back(pid);
  }
  for (pid_t pid : writers) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  }
  write_file_bytes(stop, {});
  for (pid_t pid : readers) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader status " << status;
  }
  char report[256];
  EXPECT_EQ(ndx_check(ndx.c_str(), report, sizeof report), DB_OK) << report;
  std::string out;
  EXPECT_TRUE(peer_checkers_pass(dbf, ndx, &out)) << out;
  DbfFile* f = nullptr;
  ASSERT_EQ(dbf_open(dbf.c_str(), &f), DB_OK);
  long count = 0;
  ASSERT_EQ(dbf_record_count(f, &count), DB_OK);
  dbf_close(f);
  NdxFile* ix = nullptr;
  ASSERT_EQ(ndx_open(ndx.c_str(), &ix), DB_OK);
  std::vector<IndexEntry> all;
  ASSERT_EQ(walk_index(ix, &all), DB_OK);
  ndx_close(ix);
  EXPECT_EQ(long(all.size()), count);
  std::vector<int> seen(size_t(count) + 1, 0);
  for (auto& e : all) {
    ASSERT_GE(e.recno, 1);
    ASSERT_LE(e.recno, count);
    ++seen[size_t(e.recno)];
  }
  for (long n = 1; n <= count; ++n) EXPECT_EQ(seen[size_t(n)], 1) << n;
}

// One process steps over a long run of equal keys while another adds and removes entries of
// that same key right around the stepper's position (it publishes where it stands). The
// stepper must see the run strictly in record order, both ways, and every entry the other
// never touches (record numbers divisible by 4) exactly once.
constexpr long RUN_LENGTH = 3000;

struct Shared {
  volatile long stepper_at;
  volatile int writer_done;
};

std::string run_key() { return pad("RUN", KEY_LEN); }

int run_writer(const std::string& ndx, Shared* shared) {
  NdxFile* ix = nullptr;
  if (ndx_open(ndx.c_str(), &ix) != DB_OK) return 30;
  std::mt19937 rng(99);
  std::vector<char> present(RUN_LENGTH + 1, 1);
  for (int i = 0; i < 2500; ++i) {
    long r = shared->stepper_at + long(rng() % 13) - 6;
    if (r < 1 || r > RUN_LENGTH || r % 4 == 0) continue;
    int res = retry_locked([&] {
      return present[size_t(r)] ? ndx_remove(ix, K(run_key()), r) : ndx_add(ix, K(run_key()), r);
    });
    if (res != DB_OK) return 31;
    present[size_t(r)] = !present[size_t(r)];
  }
  shared->writer_done = 1;
  ndx_close(ix);
  return 0;
}

// One walk over the run: forward from its first entry, or backward from the key after it.
int walk_run(NdxFile* ix, bool forward, Shared* shared) {
  unsigned char key[DB_MAX_KEY];
  long recno = 0;
  int r = retry_locked([&] { return ndx_find(ix, K(forward ? run_key() : pad("ZZZ", KEY_LEN))); });
  if (r != DB_OK) return 40;
  if (forward && ndx_current(ix, key, &recno) != DB_OK) return 41;
  long last = forward ? recno : RUN_LENGTH + 1;
  long stable_next = forward ? 4 : RUN_LENGTH / 4 * 4;
  if (forward && recno % 4 == 0) {
    if (recno != stable_next) return 42;
    stable_next += 4;
  }
  for (;;) {
    r = retry_locked([&] { return forward ? ndx_next(ix, key, &recno) : ndx_prev(ix, key, &recno); });
    if (r != DB_OK) return 43;
    if (std::memcmp(key, run_key().data(), KEY_LEN) != 0) break;
    shared->stepper_at = recno;
    if (forward ? recno <= last : recno >= last) {
      std::fprintf(stderr, "stepper: %ld after %ld\n", recno, last);
      return 44;
    }
    last = recno;
    if (recno % 4 == 0) {
      if (recno != stable_next) {
        std::fprintf(stderr, "stepper: stable %ld missing (at %ld)\n", stable_next, recno);
        return 45;
      }
      stable_next += forward ? 4 : -4;
    }
  }
  if (forward ? stable_next != RUN_LENGTH / 4 * 4 + 4 : stable_next != 0) return 46;
  return 0;
}

int run_stepper(const std::string& ndx, Shared* shared) {
  NdxFile* ix = nullptr;
  if (ndx_open(ndx.c_str(), &ix) != DB_OK) return 50;
  for (int round = 0; round < 4 || !shared->writer_done; ++round) {
    if (int r = walk_run(ix, round % 2 == 0, shared); r != 0) return r;
    if (round > 400) break;
  }
  ndx_close(ix);
  return 0;
}

TEST(ConcurrencyTest, StepsOverARunStayRightWhileAnotherProcessChangesIt) {
  db_set_durable(false);
  db_set_lock_mode(0);
  TempDir dir;
  std::string ndx = dir.file("RUN.NDX");
  ASSERT_EQ(ndx_create(ndx.c_str(), "LASTNAME", KEY_LEN, 'C'), DB_OK);
  {
    NdxFile* ix = nullptr;
    ASSERT_EQ(ndx_open(ndx.c_str(), &ix), DB_OK);
    ASSERT_EQ(ndx_add(ix, K(pad("AAA", KEY_LEN)), RUN_LENGTH + 1), DB_OK);
    for (long r = 1; r <= RUN_LENGTH; ++r) ASSERT_EQ(ndx_add(ix, K(run_key()), r), DB_OK);
    ASSERT_EQ(ndx_add(ix, K(pad("ZZZ", KEY_LEN)), RUN_LENGTH + 2), DB_OK);
    ndx_close(ix);
  }
  auto* shared = static_cast<Shared*>(
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  shared->stepper_at = 1;
  shared->writer_done = 0;
  pid_t stepper = fork();
  if (stepper == 0) end_child(run_stepper(ndx, shared));
  pid_t writer_pid = fork();
  if (writer_pid == 0) end_child(run_writer(ndx, shared));
  for (pid_t pid : {writer_pid, stepper}) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  munmap(shared, sizeof(Shared));
  char report[256];
  EXPECT_EQ(ndx_check(ndx.c_str(), report, sizeof report), DB_OK) << report;
}

}  // namespace

namespace {

// Runs f in a child process with handles of its own; true when it exited with 0.
template <typename F>
bool in_child(F f) {
  pid_t pid = fork();
  if (pid == 0) end_child(f());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string grown_key(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "G%05d", i);
  return pad(b, KEY_LEN);
}

long file_bytes(const std::string& path) { return long(read_file_bytes(path).size()); }

// Bytes of this process's mappings of the file (in whole system pages), from /proc.
long mapped_bytes(const std::string& path) {
  FILE* f = std::fopen("/proc/self/maps", "r");
  if (!f) return -1;
  long total = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long from = 0, to = 0;
    std::string text(line);
    if (text.find(path) != std::string::npos && std::sscanf(line, "%lx-%lx", &from, &to) == 2)
      total += long(to - from);
  }
  std::fclose(f);
  return total;
}

}  // namespace

// A handle reads its pages through a mapping of the file made when it first looked: pages
// another process writes in place afterwards are seen at once, and pages it adds beyond the
// mapped length make the handle map the grown file and read them right.
TEST(ConcurrencyTest, PagesWrittenAndAddedByAnotherProcessAreSeenAtTheNextFind) {
  TempDir dir;
  std::string ndx = dir.file("GROW.NDX");
  ASSERT_EQ(ndx_create(ndx.c_str(), "LASTNAME", KEY_LEN, 'C'), DB_OK);
  NdxFile* ix = nullptr;
  ASSERT_EQ(ndx_open(ndx.c_str(), &ix), DB_OK);
  ASSERT_EQ(ndx_add(ix, K(pad("A", KEY_LEN)), 1), DB_OK);
  ASSERT_EQ(ndx_add(ix, K(pad("C", KEY_LEN)), 3), DB_OK);
  unsigned char key[DB_MAX_KEY];
  long recno = 0;
  ASSERT_EQ(ndx_find(ix, K(pad("B", KEY_LEN))), DB_GREATER);
  long size_before = file_bytes(ndx);
  long system_page = sysconf(_SC_PAGESIZE);
  EXPECT_EQ(mapped_bytes(ndx), system_page);

  // Another process rewrites the one leaf in place: the file keeps its size.
  ASSERT_TRUE(in_child([&] {
    NdxFile* other = nullptr;
    if (ndx_open(ndx.c_str(), &other) != DB_OK) return 1;
    int r = ndx_add(other, K(pad("B", KEY_LEN)), 2);
    ndx_close(other);
    return r == DB_OK ? 0 : 2;
  }));
  ASSERT_EQ(file_bytes(ndx), size_before);
  ASSERT_EQ(ndx_find(ix, K(pad("B", KEY_LEN))), DB_OK);
  ASSERT_EQ(ndx_current(ix, key, &recno), DB_OK);
  EXPECT_EQ(recno, 2);

  // Another process adds enough keys to split the leaf many times and grow the tree.
  constexpr int ADDED = 3000;
  ASSERT_TRUE(in_child([&] {
    NdxFile* other = nullptr;
    if (ndx_open(ndx.c_str(), &other) != DB_OK) return 1;
    for (int i = 0; i < ADDED; ++i)
      if (ndx_add(other, K(grown_key(i)), 100 + i) != DB_OK) return 2;
    ndx_close(other);
    return 0;
  }));
  ASSERT_GT(file_bytes(ndx), size_before + 100 * 512);
  // The step from the position seen before the growth, then finds across the new pages.
  ASSERT_EQ(ndx_next(ix, key, &recno), DB_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key), KEY_LEN), pad("C", KEY_LEN));
  ASSERT_EQ(ndx_next(ix, key, &recno), DB_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key), KEY_LEN), grown_key(0));
  for (int i : {ADDED - 1, 0, ADDED / 2, 17}) {
    SCOPED_TRACE(i);
    ASSERT_EQ(ndx_find(ix, K(grown_key(i))), DB_OK);
    ASSERT_EQ(ndx_current(ix, key, &recno), DB_OK);
    EXPECT_EQ(recno, 100 + i);
  }
  // Read through a mapping of the grown file, not by pread past the first one.
  long grown = file_bytes(ndx);
  EXPECT_GE(mapped_bytes(ndx), grown / 512 * 512);
  EXPECT_LE(mapped_bytes(ndx), (grown + system_page - 1) / system_page * system_page);
  std::vector<IndexEntry> all;
  ASSERT_EQ(walk_index(ix, &all), DB_OK);
  ASSERT_EQ(all.size(), size_t(3 + ADDED));
  for (size_t i = 3; i < all.size(); ++i) EXPECT_EQ(all[i].recno, long(100 + i - 3));

  // A header that counts pages the file does not hold: the page beyond the file's end is
  // reported corrupt (read by pread past the mapping), never touched in the mapping.
  long pages = file_bytes(ndx) / 512;
  std::vector<unsigned char> header(8);
  header[0] = static_cast<unsigned char>(pages + 5);
  header[1] = static_cast<unsigned char>((pages + 5) >> 8);
  header[4] = static_cast<unsigned char>(pages + 10);
  header[5] = static_cast<unsigned char>((pages + 10) >> 8);
  ASSERT_TRUE(in_child([&] {
    FILE* f = std::fopen(ndx.c_str(), "r+b");
    if (!f) return 1;
    bool ok = std::fwrite(header.data(), 1, header.size(), f) == header.size();
    return std::fclose(f) == 0 && ok ? 0 : 2;
  }));
  EXPECT_EQ(ndx_find(ix, K(grown_key(1))), DB_ERR_CORRUPT);
  EXPECT_EQ(db_detail_code(), 2303);
  EXPECT_EQ(ndx_close(ix), DB_OK);
}

// An outside program cuts a mapped index file short: the next find reads a page beyond the
// new end, which the kernel refuses with SIGBUS in the mapping; the library catches it there
// and reports the file corrupt instead of the process being stopped.
TEST(ConcurrencyTest, IndexCutShortByAnotherProgramIsAnErrorNotACrash) {
  TempDir dir;
  std::string ndx = dir.file("CUT.NDX");
  ASSERT_EQ(ndx_create(ndx.c_str(), "LASTNAME", KEY_LEN, 'C'), DB_OK);
  NdxFile* ix = nullptr;
  ASSERT_EQ(ndx_open(ndx.c_str(), &ix), DB_OK);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(ndx_add(ix, K(grown_key(i)), 1 + i), DB_OK);
  ASSERT_EQ(ndx_find(ix, K(grown_key(1500))), DB_OK);  // maps every page
  long system_page = sysconf(_SC_PAGESIZE);
  ASSERT_GT(mapped_bytes(ndx), 2 * system_page);
  // Keep the header (and the rest of its system page) so the root lies beyond the new end.
  ASSERT_EQ(truncate(ndx.c_str(), off_t(system_page)), 0);
  EXPECT_EQ(ndx_find(ix, K(grown_key(2999))), DB_ERR_CORRUPT);
  EXPECT_EQ(ndx_find(ix, K(grown_key(10))), DB_ERR_CORRUPT);  // by pread from now on
  EXPECT_EQ(ndx_close(ix), DB_OK);
}

// The jump out of the SIGBUS handler does not restore the signal mask (it saves none), so a
// second fault must find SIGBUS still unblocked: two handles each caught in turn, in one process.
TEST(ConcurrencyTest, EveryMappedHandleCatchesItsOwnCutShortFile) {
  TempDir dir;
  std::string ndx = dir.file("CUT.NDX");
  ASSERT_EQ(ndx_create(ndx.c_str(), "LASTNAME", KEY_LEN, 'C'), DB_OK);
  NdxFile* first = nullptr;
  NdxFile* second = nullptr;
  ASSERT_EQ(ndx_open(ndx.c_str(), &first), DB_OK);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(ndx_add(first, K(grown_key(i)), 1 + i), DB_OK);
  ASSERT_EQ(ndx_open(ndx.c_str(), &second), DB_OK);
  ASSERT_EQ(ndx_find(first, K(grown_key(1500))), DB_OK);
  ASSERT_EQ(ndx_find(second, K(grown_key(1500))), DB_OK);
  long system_page = sysconf(_SC_PAGESIZE);
  ASSERT_EQ(truncate(ndx.c_str(), off_t(system_page)), 0);
  EXPECT_EQ(ndx_find(first, K(grown_key(2999))), DB_ERR_CORRUPT);
  EXPECT_EQ(ndx_find(second, K(grown_key(2999))), DB_ERR_CORRUPT);
  EXPECT_EQ(ndx_close(first), DB_OK);
  EXPECT_EQ(ndx_close(second), DB_OK);
}
