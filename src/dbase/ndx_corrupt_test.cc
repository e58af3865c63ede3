// Corrupt indexes on real files: one changed byte (in a key, a record number, a child
// pointer, a count) must end a walk with an error within a bounded number of steps, never
// an endless loop, and a change must be refused before it writes into a malformed page.
// Each walk runs in a child process under an alarm, so a hang fails the test instead of
// stopping the suite.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dbase/db_detail.h"
#include "dbase/dbase.h"
#include "dbase/dbase_test_util.h"

namespace {

constexpr int KEY = 30;  // a COMPANY key: 12 keys per page, so 400 entries make 3 levels
constexpr long ENTRIES = 400;
const char* const COMPANIES[] = {"ACME", "Globex", "Initech", "K\x94ln AG", "Umbrella"};

uint32_t get32(const std::vector<unsigned char>& b, size_t off) {
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 |
         uint32_t(b[off + 3]) << 24;
}
void put32(std::vector<unsigned char>& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + size_t(i)] = uint8_t(v >> (8 * i));
}

// The file's layout, as a reader of the bytes sees it.
struct Shape {
  uint32_t root = 0, pages = 0;
  int group = 0;
  std::vector<uint32_t> leaves, interiors;
};

Shape shape_of(const std::vector<unsigned char>& f) {
  Shape s;
  s.root = get32(f, 0);
  s.pages = get32(f, 4);
  s.group = f[18] | f[19] << 8;
  for (uint32_t p = 1; p < s.pages; ++p) (get32(f, p * 512 + 4) == 0 ? s.leaves : s.interiors).push_back(p);
  return s;
}
size_t entry_at(const Shape& s, uint32_t page, int i) { return page * 512 + 4 + size_t(i * s.group); }
std::string key_at(const std::vector<unsigned char>& f, const Shape& s, uint32_t page, int i) {
  return std::string(reinterpret_cast<const char*>(&f[entry_at(s, page, i) + 8]), 8);
}

// Company indexes built through the library, in the order a directory fills: the runs of
// equal keys cross leaves, as in a directory's KESTRAN4.NDX.
std::string make_index(const TempDir& dir) {
  std::string path = dir.file("KESTRAN4.NDX");
  EXPECT_EQ(ndx_create(path.c_str(), "COMPANY", KEY, 'C'), DB_OK);
  NdxFile* ix = nullptr;
  EXPECT_EQ(ndx_open(path.c_str(), &ix), DB_OK);
  for (long n = 1; n <= ENTRIES; ++n) {
    std::string key = pad(COMPANIES[(n * 7) % 5], KEY);
    EXPECT_EQ(ndx_add(ix, reinterpret_cast<const unsigned char*>(key.data()), n), DB_OK);
  }
  EXPECT_EQ(ndx_close(ix), DB_OK);
  return path;
}

// Walks the whole index in one direction in a child: its exit status is the walk's last
// result's kind: 0 an error of the storage library (DB_ERR_CORRUPT), 1 the end reached
// without one, 2 more steps than the file has entries (a walk going round), 3 another
// failure. An alarm ends a child that hangs inside one step.
enum WalkEnd { WALK_CORRUPT = 0, WALK_CLEAN = 1, WALK_ENDLESS = 2, WALK_OTHER = 3, WALK_HUNG = 4 };

int walk_in_child(const std::string& path, bool forward) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    NdxFile* ix = nullptr;
    int r = ndx_open(path.c_str(), &ix);
    if (r == DB_ERR_CORRUPT) end_child(WALK_CORRUPT);
    if (r != DB_OK) end_child(WALK_OTHER);
    if (!forward) {
      std::string top(KEY, '\xff');
      r = ndx_find(ix, reinterpret_cast<const unsigned char*>(top.data()));
      if (r != DB_AT_END) {
        ndx_close(ix);
        end_child(r == DB_ERR_CORRUPT ? WALK_CORRUPT : WALK_OTHER);
      }
    }
    int end = WALK_ENDLESS;
    for (long steps = 0; steps <= ENTRIES + 1; ++steps) {
      unsigned char key[KEY];
      long recno = 0;
      r = forward ? ndx_next(ix, key, &recno) : ndx_prev(ix, key, &recno);
      if (r == DB_OK) continue;
      end = r == DB_ERR_CORRUPT ? WALK_CORRUPT
            : (r == DB_AT_END || r == DB_AT_START) ? WALK_CLEAN : WALK_OTHER;
      break;
    }
    ndx_close(ix);
    end_child(end);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return WALK_OTHER;
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGALRM ? WALK_HUNG : WALK_OTHER;
  return WEXITSTATUS(status);
}

// The first entry, past the first of its leaf and short of its last, whose key starts
// with prefix and whose neighbour before has the same key.
bool find_in_run(const std::vector<unsigned char>& f, const Shape& s, const std::string& prefix,
                 uint32_t* page, int* slot) {
  for (uint32_t p : s.leaves) {
    int n = int(get32(f, p * 512));
    for (int i = 1; i + 1 < n; ++i)
      if (key_at(f, s, p, i).compare(0, prefix.size(), prefix) == 0 &&
          key_at(f, s, p, i) == key_at(f, s, p, i - 1)) {
        *page = p;
        *slot = i;
        return true;
      }
  }
  return false;
}

struct Corruption {
  const char* name;
  // False where a walk cannot tell (none now: a child replaced by its sibling is told by its
  // keys, which lie outside the separators around it). The write path refuses a change
  // only where it meets the fault.
  bool walk_reports;
  // Changes one byte or one field of the file; false when the file has no place for it.
  std::function<bool(std::vector<unsigned char>&, const Shape&)> apply;
  // Whether the changes of change_everywhere pass through the fault (a hidden leaf may lie
  // where none of their keys goes).
  bool changes_meet_it = true;
};

const Corruption CORRUPTIONS[] = {
    {"a key's first byte inside a run: Umbrella becomes Embrella", true,
     [](std::vector<unsigned char>& f, const Shape& s) {
       uint32_t p;
       int i;
       if (!find_in_run(f, s, "Umbrella", &p, &i)) return false;
       f[entry_at(s, p, i) + 8] = 'E';
       return true;
     }},
    {"a key's first byte raised above the rest of its leaf: ACME becomes ZCME", true,
     [](std::vector<unsigned char>& f, const Shape& s) {
       uint32_t p;
       int i;
       if (!find_in_run(f, s, "ACME", &p, &i)) return false;
       f[entry_at(s, p, i) + 8] = 'Z';
       return true;
     }},
    {"a record number made equal to the one before it: the same entry twice", true,
     [](std::vector<unsigned char>& f, const Shape& s) {
       uint32_t p;
       int i;
       if (!find_in_run(f, s, "Globex", &p, &i)) return false;
       put32(f, entry_at(s, p, i) + 4, get32(f, entry_at(s, p, i - 1) + 4));
       return true;
     }},
    {"a record number lowered below the one before it", true,
     [](std::vector<unsigned char>& f, const Shape& s) {
       uint32_t p;
       int i;
       if (!find_in_run(f, s, "Initech", &p, &i)) return false;
       f[entry_at(s, p, i) + 4] = 0;
       f[entry_at(s, p, i) + 5] = 0;
       return true;
     }},
    {"a child pointer made its sibling's: one leaf twice, another hidden", true,
     [](std::vector<unsigned char>& f, const Shape& s) {
       for (uint32_t p : s.interiors) {
         int n = int(get32(f, p * 512));
         for (int i = 0; i < n; ++i) {
           uint32_t child = get32(f, entry_at(s, p, i));
           if (get32(f, entry_at(s, child, 0)) != 0) break;  // not a page right above leaves
           // A leaf of one key only would lie within its neighbour's bounds.
           if (key_at(f, s, child, 0) == key_at(f, s, p, i)) continue;
           put32(f, entry_at(s, p, i + 1), child);
           return true;
         }
       }
       return false;
     },
     false},
    {"a child pointer made the root's: a loop up the tree", true,
     [](std::vector<unsigned char>& f, const Shape& s) {
       for (uint32_t p : s.interiors) {
         if (p == s.root) continue;
         put32(f, entry_at(s, p, 0), s.root);
         return true;
       }
       return false;
     }},
    {"a leaf's count one higher: an entry past its end is read", true,
     [](std::vector<unsigned char>& f, const Shape& s) {
       for (uint32_t p : s.leaves) {
         uint32_t n = get32(f, p * 512);
         if (n < 11) {
           put32(f, p * 512, n + 1);
           return true;
         }
       }
       return false;
     }},
    {"an interior page's count one higher: a child of zero", true,
     [](std::vector<unsigned char>& f, const Shape& s) {
       uint32_t n = get32(f, s.root * 512);
       put32(f, s.root * 512, n + 1);
       return true;
     }},
    {"a leaf's count far beyond a page", true,
     [](std::vector<unsigned char>& f, const Shape& s) {
       f[s.leaves[s.leaves.size() / 2] * 512 + 1] = 0x40;
       return true;
     }},
};

// A page as the set's reader sees it: a count that fits, a leaf's entries strictly
// ascending by (key, record number), an interior page's separators never descending.
bool page_looks_sound(const std::vector<unsigned char>& f, uint32_t page) {
  int key_length = f[12] | f[13] << 8, kpp = f[14] | f[15] << 8, group = f[18] | f[19] << 8;
  size_t base = size_t(page) * 512;
  uint32_t n = get32(f, base);
  if (n > uint32_t(kpp)) return false;
  bool leaf = get32(f, base + 4) == 0;
  for (uint32_t i = 1; i < n; ++i) {
    const unsigned char* a = &f[base + 4 + (i - 1) * size_t(group)];
    const unsigned char* b = a + group;
    int c = std::memcmp(a + 8, b + 8, size_t(key_length));
    if (leaf && c == 0) {
      uint32_t ra = get32(f, base + 4 + (i - 1) * size_t(group) + 4);
      uint32_t rb = get32(f, base + 4 + i * size_t(group) + 4);
      c = ra < rb ? -1 : (ra > rb ? 1 : 0);
    }
    if (leaf ? c >= 0 : c > 0) return false;
  }
  return true;
}

// Changes around every key of the set: adds of each company under new record numbers and
// removes of existing entries. Returns how many were refused as corrupt.
int change_everywhere(const std::string& path) {
  NdxFile* ix = nullptr;
  if (ndx_open(path.c_str(), &ix) != DB_OK) return 0;
  int refused = 0;
  for (long n = 1; n <= ENTRIES; n += 9) {
    std::string key = pad(COMPANIES[(n * 7) % 5], KEY);
    refused += ndx_remove(ix, reinterpret_cast<const unsigned char*>(key.data()), n) == DB_ERR_CORRUPT;
    refused += ndx_add(ix, reinterpret_cast<const unsigned char*>(key.data()), ENTRIES + n) == DB_ERR_CORRUPT;
  }
  ndx_close(ix);
  return refused;
}

class NdxCorruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_set_durable(false);
    ASSERT_TRUE(dir.made());
  }
  TempDir dir;
};

TEST_F(NdxCorruptTest, TheBuiltIndexIsSoundAndWalksCleanly) {
  std::string path = make_index(dir);
  char report[256];
  ASSERT_EQ(ndx_check(path.c_str(), report, sizeof report), DB_OK) << report;
  Shape s = shape_of(read_file_bytes(path));
  EXPECT_GE(s.interiors.size(), 3u);  // at least three levels: a root above interior pages
  EXPECT_EQ(walk_in_child(path, true), WALK_CLEAN);
  EXPECT_EQ(walk_in_child(path, false), WALK_CLEAN);
}

TEST_F(NdxCorruptTest, OneChangedByteEndsEveryWalkWithAnErrorNeverALoop) {
  std::string path = make_index(dir);
  const std::vector<unsigned char> sound = read_file_bytes(path);
  const Shape s = shape_of(sound);
  for (const Corruption& c : CORRUPTIONS) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> bytes = sound;
    ASSERT_TRUE(c.apply(bytes, s));
    write_file_bytes(path, bytes);
    int forward = walk_in_child(path, true);
    int backward = walk_in_child(path, false);
    EXPECT_NE(forward, WALK_HUNG);
    EXPECT_NE(backward, WALK_HUNG);
    EXPECT_NE(forward, WALK_ENDLESS);
    EXPECT_NE(backward, WALK_ENDLESS);
    // The walk that meets the fault from its sound side reports it; the other may pass
    // over what it cannot see, but ends.
    // Changes go in only where their pages are sound: a malformed page is never written.
    int refused = change_everywhere(path);
    if (c.walk_reports && c.changes_meet_it) {
      EXPECT_GT(refused, 0);
    }
    const std::vector<unsigned char> after = read_file_bytes(path);
    for (uint32_t p = 1; p < bytes.size() / 512; ++p) {
      if (std::memcmp(&bytes[p * 512], &after[p * 512], 512) != 0) {
        EXPECT_TRUE(page_looks_sound(bytes, p)) << "page " << p << " was malformed and written";
      }
    }
    if (c.walk_reports) {
      EXPECT_TRUE(forward == WALK_CORRUPT || backward == WALK_CORRUPT)
          << "forward " << forward << ", backward " << backward;
    }
    EXPECT_TRUE(forward == WALK_CORRUPT || forward == WALK_CLEAN) << forward;
    EXPECT_TRUE(backward == WALK_CORRUPT || backward == WALK_CLEAN) << backward;
  }
}

TEST_F(NdxCorruptTest, AStepThatWouldGoBackLeavesThePositionAndSaysWhy) {
  std::string path = make_index(dir);
  std::vector<unsigned char> bytes = read_file_bytes(path);
  Shape s = shape_of(bytes);
  uint32_t p;
  int i;
  ASSERT_TRUE(find_in_run(bytes, s, "Umbrella", &p, &i));
  bytes[entry_at(s, p, i) + 8] = 'E';
  write_file_bytes(path, bytes);
  NdxFile* ix = nullptr;
  ASSERT_EQ(ndx_open(path.c_str(), &ix), DB_OK);
  unsigned char key[KEY];
  long recno = 0, before = 0;
  int r = ndx_next(ix, key, &recno);
  for (long steps = 0; steps < ENTRIES && r == DB_OK; ++steps) {
    ASSERT_EQ(ndx_current(ix, key, &before), DB_OK);
    r = ndx_next(ix, key, &recno);
  }
  ASSERT_EQ(r, DB_ERR_CORRUPT);
  // Seen in the page read by the search from the root, or in the step off the leaf's hint.
  EXPECT_TRUE(ndx_detail_code(ix) == DETAIL_NDX_PAGE_ORDER ||
              ndx_detail_code(ix) == DETAIL_NDX_STEP_ORDER)
      << ndx_detail_code(ix);
  ASSERT_EQ(ndx_current(ix, key, &recno), DB_OK);
  EXPECT_EQ(recno, before);  // still on the entry before the fault
  EXPECT_EQ(ndx_next(ix, key, &recno), DB_ERR_CORRUPT);  // and the next step says so again
  ndx_close(ix);
}

}  // namespace

namespace {

// The corrupt5000 set, index by index through the storage library: adds of new keys and
// removes of the entries of existing records. A change whose path holds a malformed page
// is refused as corrupt; a remove may also find no such entry (in a subtree the faulty
// writer lost). Whatever was accepted, no page that was malformed before was written.
TEST(NdxCorruptSetTest, NoMalformedPageIsEverWritten) {
  db_set_durable(false);
  TempDir dir;
  ASSERT_TRUE(dir.made());
  copy_fixture_set("corrupt5000", dir);
  DbfFile* dbf = nullptr;
  ASSERT_EQ(dbf_open(dir.file("KESTRANS.DBF").c_str(), &dbf), DB_OK);
  const int field_of_index[] = {2, 0, 1, 3};  // TELEPHONE, FIRSTNAME, LASTNAME, COMPANY
  int refused = 0;
  for (int i = 1; i <= 4; ++i) {
    std::string path = dir.file("KESTRAN" + std::to_string(i) + ".NDX");
    SCOPED_TRACE(path);
    const std::vector<unsigned char> before = read_file_bytes(path);
    NdxFile* ix = nullptr;
    if (ndx_open(path.c_str(), &ix) != DB_OK) continue;
    const FieldSpan span = DIRECTORY_SPANS[field_of_index[i - 1]];
    for (long n = 1; n <= 5000; n += 61) {
      unsigned char record[98];
      int deleted = 0;
      ASSERT_EQ(dbf_read(dbf, n, record, &deleted), DB_OK);
      std::string key(reinterpret_cast<const char*>(record) + 1 + span.offset, size_t(span.width));
      int r = ndx_remove(ix, reinterpret_cast<const unsigned char*>(key.data()), n);
      EXPECT_TRUE(r == DB_OK || r == DB_ERR_CORRUPT || r == DB_EMPTY) << "remove " << n << ": " << r;
      refused += r == DB_ERR_CORRUPT;
      key[0] = char('A' + n % 26);
      r = ndx_add(ix, reinterpret_cast<const unsigned char*>(key.data()), 5000 + n);
      EXPECT_TRUE(r == DB_OK || r == DB_ERR_CORRUPT) << "add " << n << ": " << r;
      refused += r == DB_ERR_CORRUPT;
    }
    ndx_close(ix);
    const std::vector<unsigned char> after = read_file_bytes(path);
    for (uint32_t p = 1; p < before.size() / 512; ++p) {
      bool written = std::memcmp(&before[p * 512], &after[p * 512], 512) != 0;
      if (written) {
        EXPECT_TRUE(page_looks_sound(before, p)) << "page " << p << " was malformed and written";
      }
    }
  }
  EXPECT_GT(refused, 100);
  dbf_close(dbf);
}

}  // namespace
