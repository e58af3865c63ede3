// Index files: golden bytes from the format note, finding and stepping, and randomised
// insert/remove sequences checked by the invariant checker after every change.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <utility>

#include "dbase/dbase.h"
#include "dbase/dbase_test_util.h"

namespace {

std::vector<unsigned char> page_of(const std::vector<unsigned char>& file, int page) {
  return std::vector<unsigned char>(file.begin() + page * 512, file.begin() + (page + 1) * 512);
}

void put32(std::vector<unsigned char>& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + size_t(i)] = uint8_t(v >> (8 * i));
}

const unsigned char* K(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string check(const std::string& path) {
  char report[256];
  int r = ndx_check(path.c_str(), report, sizeof report);
  return r == DB_OK ? std::string("ok") : std::string(report);
}

class NdxTest : public ::testing::Test {
 protected:
  void SetUp() override { db_set_durable(false); }
  TempDir dir;
};

TEST_F(NdxTest, CreateWritesTheDocumentedHeaderAndAnEmptyLeaf) {
  struct Row {
    const char* name;
    const char* expr;
    int length;
    char type;
    int key_length, kpp, ktype, group;
  } rows[] = {
      {"telephone", "TELEPHONE", 17, 'C', 17, 18, 0, 28},
      {"firstname", "FIRSTNAME", 20, 'C', 20, 18, 0, 28},
      {"lastname", "LASTNAME", 30, 'C', 30, 12, 0, 40},
      {"numeric ignores the length", "AMOUNT", 3, 'N', 8, 31, 1, 16},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string path = dir.file("A.NDX");
    ASSERT_EQ(ndx_create(path.c_str(), row.expr, row.length, row.type), DB_OK);
    std::vector<unsigned char> want(1024, 0);
    put32(want, 0, 1);
    put32(want, 4, 2);
    want[12] = uint8_t(row.key_length);
    want[14] = uint8_t(row.kpp);
    want[16] = uint8_t(row.ktype);
    want[18] = uint8_t(row.group);
    std::memcpy(want.data() + 24, row.expr, std::strlen(row.expr));
    EXPECT_EQ(read_file_bytes(path), want);
    NdxFile* ix = nullptr;
    ASSERT_EQ(ndx_open(path.c_str(), &ix), DB_OK);
    EXPECT_EQ(ndx_key_length(ix), row.key_length);
    EXPECT_EQ(ndx_key_type(ix), row.type);
    EXPECT_STREQ(ndx_expression(ix), row.expr);
    EXPECT_EQ(ndx_close(ix), DB_OK);
  }
}

TEST_F(NdxTest, CreateRefusesBadArguments) {
  std::string path = dir.file("B.NDX");
  EXPECT_EQ(ndx_create(path.c_str(), "X", 0, 'C'), DB_ERR_ARG);
  EXPECT_EQ(ndx_create(path.c_str(), "X", DB_MAX_KEY + 1, 'C'), DB_ERR_ARG);
  EXPECT_EQ(ndx_create(path.c_str(), "X", 10, 'D'), DB_ERR_ARG);
  EXPECT_EQ(ndx_create(path.c_str(), "", 10, 'C'), DB_ERR_ARG);
  EXPECT_NE(db_detail_code(), 0);
  EXPECT_EQ(ndx_create((dir.file("no/such/dir.ndx")).c_str(), "X", 10, 'C'), DB_ERR_NOT_FOUND);
}

TEST_F(NdxTest, LeafBytesMatchTheFormatNote) {
  std::string path = dir.file("T.NDX");
  ASSERT_EQ(ndx_create(path.c_str(), "TELEPHONE", 17, 'C'), DB_OK);
  NdxFile* ix = nullptr;
  ASSERT_EQ(ndx_open(path.c_str(), &ix), DB_OK);
  // The small fixture's first three telephone keys, added out of order.
  ASSERT_EQ(ndx_add(ix, K(pad("030 1234567", 17)), 1), DB_OK);
  ASSERT_EQ(ndx_add(ix, K(pad("+49 30 1111111", 17)), 6), DB_OK);
  ASSERT_EQ(ndx_add(ix, K(pad("0221 998877", 17)), 4), DB_OK);
  ASSERT_EQ(ndx_close(ix), DB_OK);
  std::vector<unsigned char> want(512, 0);
  put32(want, 0, 3);
  const std::pair<const char*, uint32_t> entries[] = {
      {"+49 30 1111111", 6}, {"0221 998877", 4}, {"030 1234567", 1}};
  for (int i = 0; i < 3; ++i) {
    size_t off = 4 + size_t(i) * 28;
    put32(want, off + 4, entries[i].second);
    std::string k = pad(entries[i].first, 17);
    std::memcpy(want.data() + off + 8, k.data(), 17);
  }
  std::vector<unsigned char> file = read_file_bytes(path);
  ASSERT_EQ(file.size(), 1024u);
  EXPECT_EQ(page_of(file, 1), want);
}

TEST_F(NdxTest, SplitWritesInteriorPageWithRightmostPointer) {
  // Key length 100: group 108, 4 keys per page, so the fifth key splits the leaf.
  std::string path = dir.file("S.NDX");
  ASSERT_EQ(ndx_create(path.c_str(), "NAME", 100, 'C'), DB_OK);
  NdxFile* ix = nullptr;
  ASSERT_EQ(ndx_open(path.c_str(), &ix), DB_OK);
  const char* names[] = {"E", "A", "C", "B", "D"};
  for (int i = 0; i < 5; ++i) ASSERT_EQ(ndx_add(ix, K(pad(names[i], 100)), i + 1), DB_OK);
  ASSERT_EQ(ndx_close(ix), DB_OK);
  std::vector<unsigned char> file = read_file_bytes(path);
  ASSERT_EQ(file.size(), 4u * 512);
  EXPECT_EQ(file[0], 3);  // root: the new page 3
  EXPECT_EQ(file[4], 4);  // pages
  EXPECT_EQ(file[14], 4); // keys per page
  EXPECT_EQ(file[18], 108);
  auto leaf = [&](const std::vector<std::pair<const char*, uint32_t>>& ents) {
    std::vector<unsigned char> b(512, 0);
    put32(b, 0, uint32_t(ents.size()));
    for (size_t i = 0; i < ents.size(); ++i) {
      put32(b, 4 + i * 108 + 4, ents[i].second);
      std::string k = pad(ents[i].first, 100);
      std::memcpy(b.data() + 4 + i * 108 + 8, k.data(), 100);
    }
    return b;
  };
  // Lower half to the new page 2, upper half stays on page 1.
  EXPECT_EQ(page_of(file, 2), leaf({{"A", 2}, {"B", 4}}));
  EXPECT_EQ(page_of(file, 1), leaf({{"C", 3}, {"D", 5}, {"E", 1}}));
  std::vector<unsigned char> root(512, 0);
  put32(root, 0, 1);
  put32(root, 4, 2);  // child 2 holds keys <= "B"
  std::string b = pad("B", 100);
  std::memcpy(root.data() + 12, b.data(), 100);
  put32(root, 4 + 108, 1);  // entry[N]: the rightmost child
  EXPECT_EQ(page_of(file, 3), root);
  EXPECT_EQ(check(path), "ok");
}

TEST_F(NdxTest, FindAndStepResults) {
  std::string path = dir.file("F.NDX");
  ASSERT_EQ(ndx_create(path.c_str(), "LASTNAME", 10, 'C'), DB_OK);
  NdxFile* ix = nullptr;
  ASSERT_EQ(ndx_open(path.c_str(), &ix), DB_OK);
  unsigned char key[DB_MAX_KEY];
  long recno = 0;
  // Empty index.
  EXPECT_EQ(ndx_find(ix, K(pad("A", 10))), DB_EMPTY);
  EXPECT_EQ(ndx_next(ix, key, &recno), DB_AT_END);
  int prev = ndx_prev(ix, key, &recno);
  EXPECT_TRUE(prev == DB_EMPTY || prev == DB_AT_START);
  EXPECT_EQ(ndx_remove(ix, K(pad("A", 10)), 1), DB_EMPTY);
  // Adams 1, Smith 2, Smith 5, Smith 3 (stored by record number), Smithers 4.
  ASSERT_EQ(ndx_add(ix, K(pad("Smith", 10)), 5), DB_OK);
  ASSERT_EQ(ndx_add(ix, K(pad("Adams", 10)), 1), DB_OK);
  ASSERT_EQ(ndx_add(ix, K(pad("Smithers", 10)), 4), DB_OK);
  ASSERT_EQ(ndx_add(ix, K(pad("Smith", 10)), 2), DB_OK);
  ASSERT_EQ(ndx_add(ix, K(pad("Smith", 10)), 3), DB_OK);
  ASSERT_EQ(ndx_add(ix, K(pad("Smith", 10)), 3), DB_OK);  // the same entry is not entered twice
  EXPECT_EQ(ndx_find(ix, K(pad("Smith", 10))), DB_OK);
  ASSERT_EQ(ndx_current(ix, key, &recno), DB_OK);
  EXPECT_EQ(recno, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 10), pad("Smith", 10));
  ASSERT_EQ(ndx_next(ix, key, &recno), DB_OK);
  EXPECT_EQ(recno, 3);
  ASSERT_EQ(ndx_next(ix, key, &recno), DB_OK);
  EXPECT_EQ(recno, 5);
  ASSERT_EQ(ndx_next(ix, key, &recno), DB_OK);
  EXPECT_EQ(recno, 4);
  EXPECT_EQ(ndx_next(ix, key, &recno), DB_AT_END);
  EXPECT_EQ(ndx_current(ix, key, &recno), DB_AT_END);
  ASSERT_EQ(ndx_prev(ix, key, &recno), DB_OK);  // back from after the last
  EXPECT_EQ(recno, 4);
  EXPECT_EQ(ndx_find(ix, K(pad("Smi", 10))), DB_GREATER);
  ASSERT_EQ(ndx_current(ix, key, &recno), DB_OK);
  EXPECT_EQ(recno, 2);
  EXPECT_EQ(ndx_find(ix, K(pad("Zzz", 10))), DB_AT_END);
  EXPECT_EQ(ndx_find(ix, K(pad("Adams", 10))), DB_OK);
  EXPECT_EQ(ndx_prev(ix, key, &recno), DB_AT_START);
  EXPECT_EQ(ndx_current(ix, key, &recno), DB_AT_START);
  ASSERT_EQ(ndx_next(ix, key, &recno), DB_OK);  // from before the first
  EXPECT_EQ(recno, 1);
  // Remove the current entry: the next step still goes on from where it was.
  ASSERT_EQ(ndx_find(ix, K(pad("Smith", 10))), DB_OK);
  ASSERT_EQ(ndx_next(ix, key, &recno), DB_OK);
  ASSERT_EQ(recno, 3);
  ASSERT_EQ(ndx_remove(ix, K(pad("Smith", 10)), 3), DB_OK);
  EXPECT_EQ(ndx_remove(ix, K(pad("Smith", 10)), 3), DB_EMPTY);
  ASSERT_EQ(ndx_next(ix, key, &recno), DB_OK);
  EXPECT_EQ(recno, 5);
  ASSERT_EQ(ndx_prev(ix, key, &recno), DB_OK);
  EXPECT_EQ(recno, 2);
  EXPECT_EQ(ndx_flush(ix), DB_OK);
  EXPECT_EQ(ndx_close(ix), DB_OK);
  EXPECT_EQ(check(path), "ok");
}

// A placed handle goes on from the place, whether or not the entry is there; the edges act
// as a new handle and a step past the end do. A run of equal keys crossing leaves (small
// pages: ten keys of 100 bytes) must be found from the place, not from the run's start.
TEST_F(NdxTest, PlacedHandleStepsFromThePlaceBothWays) {
  std::string path = dir.file("P.NDX");
  ASSERT_EQ(ndx_create(path.c_str(), "LASTNAME", 100, 'C'), DB_OK);
  NdxFile* ix = nullptr;
  ASSERT_EQ(ndx_open(path.c_str(), &ix), DB_OK);
  unsigned char key[DB_MAX_KEY];
  long recno = 0;
  EXPECT_EQ(ndx_place_edge(ix, 0), DB_OK);
  EXPECT_EQ(ndx_next(ix, key, &recno), DB_AT_END);
  EXPECT_EQ(ndx_place_edge(ix, 1), DB_OK);
  int prev = ndx_prev(ix, key, &recno);
  EXPECT_TRUE(prev == DB_EMPTY || prev == DB_AT_START);
  // Adams 1, Smith 2 4 6 .. 60, Young 3.
  ASSERT_EQ(ndx_add(ix, K(pad("Adams", 100)), 1), DB_OK);
  ASSERT_EQ(ndx_add(ix, K(pad("Young", 100)), 3), DB_OK);
  for (long r = 2; r <= 60; r += 2) ASSERT_EQ(ndx_add(ix, K(pad("Smith", 100)), r), DB_OK);
  const std::string smith = pad("Smith", 100);
  struct Case {
    const char* name;
    long placed;
    long next, prev;  // record numbers the steps give from the place
  } cases[] = {
      {"on an entry", 30, 32, 28},
      {"between two entries", 31, 32, 30},
      {"before the run", 0, 2, 1},
      {"after the run", 61, 3, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ndx_place(ix, K(smith), c.placed), DB_OK);
    ASSERT_EQ(ndx_current(ix, key, &recno), DB_OK);
    EXPECT_EQ(recno, c.placed);
    ASSERT_EQ(ndx_next(ix, key, &recno), DB_OK);
    EXPECT_EQ(recno, c.next);
    ASSERT_EQ(ndx_place(ix, K(smith), c.placed), DB_OK);
    ASSERT_EQ(ndx_prev(ix, key, &recno), DB_OK);
    EXPECT_EQ(recno, c.prev);
  }
  ASSERT_EQ(ndx_place_edge(ix, 0), DB_OK);
  ASSERT_EQ(ndx_next(ix, key, &recno), DB_OK);
  EXPECT_EQ(recno, 1);
  ASSERT_EQ(ndx_place_edge(ix, 1), DB_OK);
  ASSERT_EQ(ndx_prev(ix, key, &recno), DB_OK);
  EXPECT_EQ(recno, 3);
  EXPECT_EQ(ndx_place(nullptr, K(smith), 1), DB_ERR_ARG);
  EXPECT_EQ(ndx_place(ix, nullptr, 1), DB_ERR_ARG);
  EXPECT_EQ(ndx_detail_code(ix), 2471);
  EXPECT_EQ(ndx_place(ix, K(smith), -1), DB_ERR_ARG);
  EXPECT_EQ(ndx_place_edge(nullptr, 0), DB_ERR_ARG);
  EXPECT_EQ(ndx_close(ix), DB_OK);
  EXPECT_EQ(check(path), "ok");
}

TEST_F(NdxTest, NumericKeysCompareAsNumbers) {
  std::string path = dir.file("N.NDX");
  ASSERT_EQ(ndx_create(path.c_str(), "AMOUNT", 9, 'N'), DB_OK);
  NdxFile* ix = nullptr;
  ASSERT_EQ(ndx_open(path.c_str(), &ix), DB_OK);
  const char* values[] = {"12.5", "-0.01", "0", "-99999.99", "999999.99", "3", "-3", "12.5"};
  for (int i = 0; i < 8; ++i) {
    unsigned char k[8] = {'N'};
    ASSERT_EQ(db_numeric_key(values[i], k), DB_OK);
    ASSERT_EQ(ndx_add(ix, k, i + 1), DB_OK);
  }
  std::vector<IndexEntry> all;
  ASSERT_EQ(walk_index(ix, &all), DB_OK);
  std::vector<long> order;
  for (auto& e : all) order.push_back(e.recno);
  EXPECT_EQ(order, (std::vector<long>{4, 7, 2, 3, 6, 1, 8, 5}));
  unsigned char k[8] = {'N'};
  ASSERT_EQ(db_numeric_key("-1", k), DB_OK);
  EXPECT_EQ(ndx_find(ix, k), DB_GREATER);
  long recno;
  ASSERT_EQ(ndx_current(ix, nullptr, &recno), DB_OK);
  EXPECT_EQ(recno, 2);
  ndx_close(ix);
  EXPECT_EQ(check(path), "ok");
}

// Malformed index files: every one gives an error result from opening or from the first
// read, never a crash, a hang or a write.
TEST_F(NdxTest, MalformedIndexesGiveErrorResults) {
  std::string good = dir.file("G.NDX");
  ASSERT_EQ(ndx_create(good.c_str(), "NAME", 100, 'C'), DB_OK);
  NdxFile* ix = nullptr;
  ASSERT_EQ(ndx_open(good.c_str(), &ix), DB_OK);
  for (int i = 0; i < 12; ++i) ASSERT_EQ(ndx_add(ix, K(pad(std::to_string(i), 100)), i + 1), DB_OK);
  ASSERT_EQ(ndx_close(ix), DB_OK);
  const std::vector<unsigned char> base = read_file_bytes(good);
  const uint32_t root = base[0];
  ASSERT_GT(root, 1u);  // a tree of two levels
  struct Row {
    const char* name;
    std::function<void(std::vector<unsigned char>&)> mutate;
  } rows[] = {
      {"truncated header", [](auto& b) { b.resize(300); }},
      {"page count beyond the file", [](auto& b) { put32(b, 4, 99); }},
      {"root beyond the file", [](auto& b) { put32(b, 0, 1000); }},
      {"root 0", [](auto& b) { put32(b, 0, 0); }},
      {"key length 0", [](auto& b) { b[12] = 0; b[13] = 0; }},
      {"group too small", [](auto& b) { b[18] = 20; }},
      {"keys per page do not fit", [](auto& b) { b[14] = 9; }},
      {"numeric with key length 100", [](auto& b) { b[16] = 1; }},
      {"more keys than fit in the root", [root](auto& b) { put32(b, root * 512, 7); }},
      {"child beyond the file", [root](auto& b) { put32(b, root * 512 + 4, 77); }},
      {"child is the page itself", [root](auto& b) { put32(b, root * 512 + 4, root); }},
      {"loop of pages", [root](auto& b) {
         // A leaf turned into an interior page pointing back at the root.
         uint32_t child = uint32_t(b[root * 512 + 4]);
         put32(b, child * 512 + 4, root);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<unsigned char> b = base;
    row.mutate(b);
    std::string path = dir.file("BAD.NDX");
    write_file_bytes(path, b);
    NdxFile* bad = nullptr;
    int r = ndx_open(path.c_str(), &bad);
    if (r == DB_OK) {
      unsigned char key[DB_MAX_KEY];
      long recno;
      int f = ndx_find(bad, K(pad("", 100)));  // the leftmost path, where the damage is
      int n = DB_OK;
      for (int i = 0; i < 20 && n == DB_OK; ++i) n = ndx_next(bad, key, &recno);
      int a = ndx_add(bad, K(pad("", 100)), 99);
      EXPECT_TRUE(f == DB_ERR_CORRUPT || n == DB_ERR_CORRUPT) << f << " " << n;
      EXPECT_EQ(a, DB_ERR_CORRUPT);
      ndx_close(bad);
    } else {
      EXPECT_EQ(r, DB_ERR_CORRUPT);
      EXPECT_EQ(bad, nullptr);
    }
    EXPECT_GT(db_detail_code(), 0);
    EXPECT_TRUE(read_file_bytes(path) == b);
    char report[256];
    EXPECT_EQ(ndx_check(path.c_str(), report, sizeof report), DB_ERR_CORRUPT);
  }
}

TEST_F(NdxTest, InjectedFailuresHitTheNextCallOnly) {
  std::string path = dir.file("I.NDX");
  ASSERT_EQ(ndx_create(path.c_str(), "NAME", 10, 'C'), DB_OK);
  NdxFile* ix = nullptr;
  ASSERT_EQ(ndx_open(path.c_str(), &ix), DB_OK);
  std::string k = pad("A", 10);
  ASSERT_EQ(ndx_add(ix, K(k), 1), DB_OK);
  ASSERT_EQ(ndx_find(ix, K(k)), DB_OK);
  struct Row {
    DbOp op;
    std::function<int()> call;
  } rows[] = {
      {DB_OP_FIND, [&] { return ndx_find(ix, K(k)); }},
      {DB_OP_CURRENT, [&] { return ndx_current(ix, nullptr, nullptr); }},
      {DB_OP_ADD, [&] { return ndx_add(ix, K(k), 2); }},
      {DB_OP_REMOVE, [&] { return ndx_remove(ix, K(k), 2); }},
      {DB_OP_FLUSH, [&] { return ndx_flush(ix); }},
      {DB_OP_NEXT, [&] { int r = ndx_next(ix, nullptr, nullptr); ndx_find(ix, K(k)); return r == DB_AT_END ? 0 : r; }},
      {DB_OP_PREV, [&] { int r = ndx_prev(ix, nullptr, nullptr); ndx_find(ix, K(k)); return r == DB_AT_START ? 0 : r; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.op);
    db_test_fail_next(row.op, 33);
    EXPECT_EQ(row.call(), 33);
    EXPECT_EQ(db_detail_code(), 9000 + row.op);
    EXPECT_EQ(row.call(), DB_OK);
  }
  EXPECT_EQ(ndx_close(ix), DB_OK);
}

// The depth reported by the checker ("ok: N entries, depth D, ...").
int depth_of(const std::string& path) {
  char report[256];
  if (ndx_check(path.c_str(), report, sizeof report) != DB_OK) return -1;
  const char* d = std::strstr(report, "depth ");
  return d ? std::atoi(d + 6) : -1;
}

using Model = std::set<std::pair<std::string, long>>;

// Runs of thousands of equal keys over many leaves, changed as updates change them: old
// record numbers added again in the middle of a run, entries removed from its middle and
// ends. After every change the checker runs; walks forwards and backwards from places in
// the runs, with changes between the steps (through another handle, so only the position
// carries over), must agree with a model; and a search costs O(height x log) page reads,
// not reads proportional to the run.
TEST_F(NdxTest, LongRunsOfEqualKeysStayRightUnderUpdates) {
  std::string path = dir.file("RUN.NDX");
  ASSERT_EQ(ndx_create(path.c_str(), "COMPANY", 30, 'C'), DB_OK);  // 12 keys per page
  NdxFile* ix = nullptr;
  NdxFile* other = nullptr;
  ASSERT_EQ(ndx_open(path.c_str(), &ix), DB_OK);
  ASSERT_EQ(ndx_open(path.c_str(), &other), DB_OK);
  const std::string keys[] = {pad("", 30), pad("Acme", 30), pad("Globex", 30), pad("Hooli", 30)};
  Model model;
  std::mt19937 rng(777);
  // Appends: record numbers rise, three long runs and a short one.
  long recno = 0;
  for (int i = 0; i < 4500; ++i) {
    const std::string& k = keys[i % 10 == 0 ? 0 : 1 + rng() % 2];
    ASSERT_EQ(ndx_add(ix, K(k), ++recno), DB_OK);
    model.insert({k, recno});
  }
  ASSERT_EQ(check(path), "ok");
  const int depth = depth_of(path);
  ASSERT_GE(depth, 3);
  // A find reads one page per level (with no emptied leaf in its way: removals below may
  // leave some, which a search then walks past).
  for (const std::string& k : keys) {
    SCOPED_TRACE(k);
    long before = db_page_reads();
    ASSERT_EQ(ndx_find(ix, K(k)), k == keys[3] ? DB_AT_END : DB_OK);
    EXPECT_EQ(db_page_reads() - before, depth);
  }
  // A run of ~2000 entries covers ~300 leaves; a search may read the height times the
  // binary search over one page's children at each level, far fewer.
  const long read_bound = long(depth) * (depth + 1) * 6;

  auto expect_walk = [&](const std::string& from_key, long from_recno, int steps, bool forward) {
    // Positions on (from_key, from_recno) through find and steps, then walks.
    auto it = model.lower_bound({from_key, from_recno});
    if (it == model.end()) return;
    ASSERT_EQ(ndx_find(ix, K(it->first)), DB_OK);
    unsigned char key[DB_MAX_KEY];
    long r = 0;
    auto first = model.lower_bound({it->first, 0});
    for (auto f = first; f != it; ++f) ASSERT_EQ(ndx_next(ix, key, &r), DB_OK);
    ASSERT_EQ(ndx_current(ix, key, &r), DB_OK);
    ASSERT_EQ(std::string(reinterpret_cast<char*>(key), 30), it->first);
    ASSERT_EQ(r, it->second);
    for (int s = 0; s < steps; ++s) {
      // Between steps another handle removes the current entry or adds one next to it.
      long cur_recno = it->second;
      std::string cur_key = it->first;
      switch (rng() % 4) {
        case 0:
          ASSERT_EQ(ndx_remove(other, K(cur_key), cur_recno), DB_OK);
          ASSERT_EQ(check(path), "ok");
          model.erase(it);
          it = model.lower_bound({cur_key, cur_recno});
          if (!forward) it = it == model.begin() ? model.end() : std::prev(it);
          break;
        case 1: {
          long near = cur_recno + (forward ? 1 : -1);
          if (near >= 1 && !model.count({cur_key, near})) {
            ASSERT_EQ(ndx_add(other, K(cur_key), near), DB_OK);
            ASSERT_EQ(check(path), "ok");
            model.insert({cur_key, near});
          }
          it = model.find({cur_key, cur_recno});
          it = forward ? std::next(it) : (it == model.begin() ? model.end() : std::prev(it));
          break;
        }
        default:
          it = forward ? std::next(it) : (it == model.begin() ? model.end() : std::prev(it));
      }
      int res = forward ? ndx_next(ix, key, &r) : ndx_prev(ix, key, &r);
      if (it == model.end()) {
        ASSERT_EQ(res, forward ? DB_AT_END : DB_AT_START);
        return;
      }
      ASSERT_EQ(res, DB_OK) << s;
      ASSERT_EQ(std::string(reinterpret_cast<char*>(key), 30), it->first) << s;
      ASSERT_EQ(r, it->second) << s;
    }
  };

  for (int op = 0; op < 700; ++op) {
    SCOPED_TRACE(op);
    const std::string& k = keys[1 + rng() % 3];
    int what = int(rng() % 10);
    if (what < 4) {
      // An update: an old record leaves one run and joins another in its middle.
      auto it = model.lower_bound({k, long(rng() % unsigned(recno)) + 1});
      if (it == model.end()) continue;
      auto [old_key, n] = *it;
      const std::string& now = keys[1 + rng() % 3];
      ASSERT_EQ(ndx_remove(ix, K(old_key), n), DB_OK);
      model.erase(it);
      ASSERT_EQ(check(path), "ok");
      long before = db_page_reads();
      ASSERT_EQ(ndx_add(ix, K(now), n), DB_OK);
      EXPECT_LE(db_page_reads() - before, read_bound);
      model.insert({now, n});
    } else if (what < 6) {
      // A removal from the middle or either end of a run.
      auto lo = model.lower_bound({k, 0}), hi = model.lower_bound({k, recno + 1});
      if (lo == hi) continue;
      auto it = rng() % 3 == 0 ? lo : (rng() % 2 ? std::prev(hi) : model.lower_bound({k, long(rng() % unsigned(recno)) + 1}));
      if (it == hi) continue;
      long before = db_page_reads();
      ASSERT_EQ(ndx_remove(ix, K(it->first), it->second), DB_OK);
      EXPECT_LE(db_page_reads() - before, read_bound);
      model.erase(it);
    } else if (what < 8) {
      ASSERT_EQ(ndx_add(ix, K(k), ++recno), DB_OK);
      model.insert({k, recno});
    } else {
      ASSERT_NO_FATAL_FAILURE(expect_walk(k, long(rng() % unsigned(recno)) + 1, 40, what == 8));
      continue;
    }
    ASSERT_EQ(check(path), "ok");
    // The same entries, forwards, as the model holds them (now and then: a full walk).
    if (op % 300 == 0) {
      std::vector<IndexEntry> all;
      ASSERT_EQ(walk_index(ix, &all), DB_OK);
      ASSERT_EQ(all.size(), model.size());
      auto m = model.begin();
      for (size_t i = 0; i < all.size(); ++i, ++m) {
        ASSERT_EQ(all[i].key, m->first) << i;
        ASSERT_EQ(all[i].recno, m->second) << i;
      }
    }
  }
  // A step inside a leaf reads only that leaf; one to the next leaf searches from the root.
  ASSERT_EQ(ndx_find(ix, K(keys[1])), DB_OK);
  long before = db_page_reads();
  unsigned char key[DB_MAX_KEY];
  long r;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(ndx_next(ix, key, &r), DB_OK);
  EXPECT_LT(db_page_reads() - before, 1000 + 1000 * long(depth) * depth / 3);
  EXPECT_EQ(ndx_close(ix), DB_OK);
  EXPECT_EQ(ndx_close(other), DB_OK);
}

// Randomised sequences over few distinct keys (long runs of equal keys crossing leaves),
// checked after every change and compared with a model.
struct RandomCase {
  const char* name;
  char type;
  int key_length;
  int distinct;
  int operations;
  int add_percent;
};

class NdxRandomTest : public NdxTest, public ::testing::WithParamInterface<RandomCase> {};

TEST_P(NdxRandomTest, InvariantsHoldAfterEveryChange) {
  const RandomCase& rc = GetParam();
  std::string path = dir.file("R.NDX");
  ASSERT_EQ(ndx_create(path.c_str(), "K", rc.key_length, rc.type), DB_OK);
  NdxFile* ix = nullptr;
  ASSERT_EQ(ndx_open(path.c_str(), &ix), DB_OK);
  int len = ndx_key_length(ix);
  std::mt19937 rng(12345);
  auto make_key = [&](int v) {
    std::string k;
    if (rc.type == 'N') {
      unsigned char b[8] = {'N'};
      db_numeric_key(std::to_string(v - rc.distinct / 2).c_str(), b);
      k.assign(reinterpret_cast<char*>(b), 8);
    } else {
      k = pad("k" + std::to_string(v * 7919 % 1000), size_t(len));
    }
    return k;
  };
  // Character keys here are ASCII (std::string orders them as the index does); numeric
  // ones are kept as 7-digit texts of the value number, which order the same way.
  std::set<std::pair<std::string, long>> model;
  long next_recno = 1;
  for (int op = 0; op < rc.operations; ++op) {
    bool add = model.empty() || rng() % 100 < unsigned(rc.add_percent);
    if (add) {
      int v = int(rng() % unsigned(rc.distinct));
      long recno = (rng() % 4 == 0 && next_recno > 1) ? long(rng() % unsigned(next_recno)) + 1 : next_recno++;
      std::string k = make_key(v);
      ASSERT_EQ(ndx_add(ix, K(k), recno), DB_OK) << op;
      model.insert({rc.type == 'N' ? std::to_string(v + 1000000) : k, recno});
    } else {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      std::string k = it->first;
      long recno = it->second;
      std::string key = rc.type == 'N' ? make_key(std::stoi(k) - 1000000) : k;
      ASSERT_EQ(ndx_remove(ix, K(key), recno), DB_OK) << op;
      model.erase(it);
    }
    ASSERT_EQ(check(path), "ok") << "after operation " << op;
    if (op % 997 == 0 || op == rc.operations - 1) {
      std::vector<IndexEntry> all;
      ASSERT_EQ(walk_index(ix, &all), DB_OK);
      ASSERT_EQ(all.size(), model.size());
      auto it = model.begin();
      for (size_t i = 0; i < all.size(); ++i, ++it) {
        std::string want = rc.type == 'N' ? make_key(std::stoi(it->first) - 1000000) : it->first;
        ASSERT_EQ(all[i].key, want) << i;
        ASSERT_EQ(all[i].recno, it->second) << i;
      }
      // Backwards gives the same entries in reverse.
      unsigned char key[DB_MAX_KEY];
      long recno;
      size_t back = 0;
      while (ndx_prev(ix, key, &recno) == DB_OK) ++back;
      ASSERT_EQ(back, all.size());  // the walk ended after the last entry
    }
  }
  ndx_close(ix);
}

INSTANTIATE_TEST_SUITE_P(Sequences, NdxRandomTest,
                         ::testing::Values(RandomCase{"deep", 'C', 100, 40, 2500, 60},
                                           RandomCase{"deep_draining", 'C', 100, 25, 3000, 45},
                                           RandomCase{"runs", 'C', 6, 12, 6000, 60},
                                           RandomCase{"runs_draining", 'C', 6, 5, 5000, 48},
                                           RandomCase{"numeric", 'N', 8, 200, 3000, 55}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
