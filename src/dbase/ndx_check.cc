// The invariant checker of .NDX files, written apart from the B-tree code so that it does
// not share that code's mistakes. It reads the whole file at once under the shared pages
// lock (a consistent picture while writers work) and then checks it in memory:
//   header   sane sizes; page count = file size / 512; root inside the file
//   pages    every page reached once (no loops, no shared subtrees); counts that fit
//            (leaf <= kpp; interior <= kpp with room for the rightmost pointer); leaf
//            entries with left 0 and a record number; interior entries with recno 0
//   order    every entry above the one before it in (key, record number) order, so equal
//            keys lie in record-number order and no entry appears twice
//   bounds   the keys under child i lie between separator i-1 and separator i
//   exact    separator i is the largest key under child i (only bounds are required of a
//            subtree that holds an emptied leaf, which removals leave in place)
//   depth    every leaf at the same depth

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/base.h"
#include "dbase/dbase.h"
#include "dbase/dbase_internal.h"

using namespace dbase_internal;

namespace {

constexpr int PAGE = 512;
constexpr int MAX_DEPTH = 64;

struct Checker {
  const unsigned char* data = nullptr;
  uint32_t pages = 0;
  int key_length = 0, kpp = 0, group = 0, type = 0;
  std::vector<bool> seen;
  int leaf_depth = -1;
  long entries = 0;
  bool have_last = false;
  std::vector<unsigned char> last_key;
  uint32_t last_recno = 0;
  std::string problem;
  int max_depth = 0;
};

struct Subtree {
  bool empty = true;
  bool has_empty_leaf = false;
  const unsigned char* max = nullptr;
};

double decode(const unsigned char* p) {
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | p[i];
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

int cmp(const Checker& c, const unsigned char* a, const unsigned char* b) {
  if (c.type == 0) {
    int r = std::memcmp(a, b, size_t(c.key_length));
    return r < 0 ? -1 : (r > 0);
  }
  double x = decode(a), y = decode(b);
  if (x != x || y != y) return x != x && y != y ? 0 : (x != x ? 1 : -1);  // NaN last
  return x < y ? -1 : (x > y);
}

__attribute__((format(printf, 2, 3))) bool fail(Checker& c, const char* format, ...) {
  if (c.problem.empty()) {
    char buf[200];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    c.problem = buf;
  }
  return false;
}

bool walk(Checker& c, uint32_t page, int depth, const unsigned char* lo, const unsigned char* hi,
          Subtree* out) {
  if (depth > MAX_DEPTH) return fail(c, "deeper than %d levels", MAX_DEPTH);
  if (depth > c.max_depth) c.max_depth = depth;
  if (page < 1 || page >= c.pages) return fail(c, "page pointer %u outside the file", page);
  if (c.seen[page]) return fail(c, "page %u reached twice", page);
  c.seen[page] = true;
  const unsigned char* b = c.data + size_t(page) * PAGE;
  uint32_t n = get_le32(b);
  bool leaf = get_le32(b + 4) == 0;
  if (n > uint32_t(c.kpp)) return fail(c, "page %u holds %u keys, more than %d", page, n, c.kpp);
  const unsigned char* keys[PAGE];
  for (uint32_t i = 0; i < n; ++i) keys[i] = b + 4 + i * uint32_t(c.group) + 8;
  for (uint32_t i = 0; i < n; ++i) {
    if ((lo && cmp(c, keys[i], lo) < 0) || (hi && cmp(c, keys[i], hi) > 0))
      return fail(c, "page %u key %u outside its parent's separators", page, i);
    if (i > 0 && cmp(c, keys[i - 1], keys[i]) > 0) return fail(c, "page %u keys not ascending", page);
  }
  if (leaf) {
    if (c.leaf_depth < 0) c.leaf_depth = depth;
    if (c.leaf_depth != depth) return fail(c, "leaf %u at depth %d, others at %d", page, depth, c.leaf_depth);
    for (uint32_t i = 0; i < n; ++i) {
      const unsigned char* e = b + 4 + i * uint32_t(c.group);
      uint32_t recno = get_le32(e + 4);
      if (get_le32(e) != 0) return fail(c, "leaf %u entry %u has a child pointer", page, i);
      if (recno == 0) return fail(c, "leaf %u entry %u has record number 0", page, i);
      if (c.have_last) {
        int k = cmp(c, c.last_key.data(), keys[i]);
        if (k > 0) return fail(c, "leaf %u entry %u below the entry before it", page, i);
        if (k == 0 && c.last_recno >= recno)
          return fail(c, "leaf %u entry %u: equal key with record %u after record %u", page, i,
                      recno, c.last_recno);
      }
      std::memcpy(c.last_key.data(), keys[i], size_t(c.key_length));
      c.last_recno = recno;
      c.have_last = true;
      ++c.entries;
    }
    out->empty = n == 0;
    out->has_empty_leaf = n == 0;
    out->max = n ? keys[n - 1] : nullptr;
    return true;
  }
  if (4 + n * uint32_t(c.group) + 4 > PAGE) return fail(c, "page %u: no room for its last pointer", page);
  if (n == 0) return fail(c, "interior page %u without keys", page);
  Subtree all;
  for (uint32_t i = 0; i <= n; ++i) {
    const unsigned char* e = b + 4 + i * uint32_t(c.group);
    uint32_t child = get_le32(e);
    if (child == 0) return fail(c, "interior page %u entry %u has no child", page, i);
    if (i < n && get_le32(e + 4) != 0) return fail(c, "interior page %u entry %u has a record number", page, i);
    Subtree sub;
    if (!walk(c, child, depth + 1, i > 0 ? keys[i - 1] : lo, i < n ? keys[i] : hi, &sub)) return false;
    if (i < n && !sub.empty && !sub.has_empty_leaf && cmp(c, keys[i], sub.max) != 0)
      return fail(c, "page %u separator %u is not the largest key of its child %u", page, i, child);
    if (!sub.empty) {
      all.empty = false;
      all.max = sub.max;
    }
    all.has_empty_leaf = all.has_empty_leaf || sub.has_empty_leaf;
  }
  *out = all;
  return true;
}

void put_report(char* report, size_t size, const std::string& text) {
  if (!report || size == 0) return;
  std::snprintf(report, size, "%s", text.c_str());
}

}  // namespace

int ndx_check(const char* path, char* report, size_t report_size) {
  if (!path) return db_fail(DB_ERR_ARG, DETAIL_NDX_CHECK_ARG);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    put_report(report, report_size, std::string("cannot open: ") + std::strerror(errno));
    return db_fail(errno == ENOENT ? DB_ERR_NOT_FOUND : DB_ERR_OPEN, DETAIL_NDX_CHECK_OPEN, errno);
  }
  // A consistent picture: wait (bounded) for a writer to finish its page writes.
  bool locked = region_lock_retry(fd, NDX_LOCK_PAGES, F_RDLCK, 4000, 50) == DB_OK;
  struct stat st {};
  std::vector<unsigned char> data;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (off_t(1) << 34);
  if (ok) {
    data.resize(size_t(st.st_size));
    ok = read_at(fd, data.data(), data.size(), 0, nullptr);
  }
  int err = errno;
  if (locked) region_unlock(fd, NDX_LOCK_PAGES);
  close(fd);
  if (!ok) {
    put_report(report, report_size, "cannot read the file");
    return db_fail(DB_ERR_IO, DETAIL_NDX_CHECK_READ, err);
  }
  return ndx_check_image(data.data(), data.size(), report, report_size);
}

int ndx_check_image(const unsigned char* image, size_t size, char* report, size_t report_size) {
  if (!image && size > 0) return db_fail(DB_ERR_ARG, DETAIL_NDX_CHECK_ARG);
  Checker c;
  auto bad = [&](const std::string& text) {
    put_report(report, report_size, text);
    return db_fail(DB_ERR_CORRUPT, DETAIL_NDX_CHECK_INVALID);
  };
  if (size < 2 * PAGE) return bad("shorter than a header and one page");
  if (size % PAGE) return bad("file size not a multiple of 512");
  const unsigned char* h = image;
  uint32_t root = get_le32(h);
  c.pages = get_le32(h + 4);
  c.key_length = get_le16(h + 12);
  c.kpp = get_le16(h + 14);
  c.type = get_le16(h + 16);
  c.group = int(get_le32(h + 18));
  char line[200];
  if (c.pages != size / PAGE) {
    std::snprintf(line, sizeof line, "header page count %u, file has %zu pages", c.pages, size / PAGE);
    return bad(line);
  }
  if (c.key_length < 1 || c.key_length > DB_MAX_KEY) return bad("bad key length");
  if (c.type > 1 || (c.type == 1 && c.key_length != 8)) return bad("bad key type");
  if (c.group < c.key_length + 8 || c.group > 508) return bad("bad key record size");
  if (c.kpp < 1 || 4 + c.kpp * c.group > PAGE) return bad("bad keys per page");
  c.data = image;
  c.seen.assign(c.pages, false);
  c.last_key.assign(size_t(c.key_length), 0);
  Subtree all;
  if (!walk(c, root, 1, nullptr, nullptr, &all)) return bad(c.problem);
  long reached = 0;
  for (uint32_t p = 1; p < c.pages; ++p) reached += c.seen[p];
  std::snprintf(line, sizeof line, "ok: %ld entries, depth %d, %ld of %u pages reached", c.entries,
                c.leaf_depth, reached, c.pages - 1);
  put_report(report, report_size, line);
  return DB_OK;
}
