// dBASE III single-key index files (.NDX): a B-tree of 512-byte pages.
//
// On disk (little-endian):
//   page 0 (header)  0 root page  4 pages in the file (= next page to allocate)  8 zero
//                    12 key length  14 keys per page (kpp)  16 key type 0 char, 1 numeric
//                    18 key record size ("group") = key length + 8 rounded up to 4
//                    22 zero  23 unique  24.. key expression, NUL-terminated
//   page n at n*512  0 u32 N, then entries every `group` bytes from offset 4:
//                    +0 u32 left child (0 in leaves)  +4 u32 record number (0 in interior
//                    entries)  +8 key. A page is a leaf iff entry[0].left == 0. An
//                    interior page has N keys and N+1 children: entry[N] holds only the
//                    rightmost child. Separator key[i] = the largest key under child i.
//
// Readers use the header's kpp and group, never recomputed ones (other writers differ).
// Writers put at most kpp keys in a leaf and kpp-1 in an interior page, so the rightmost
// pointer always has a whole entry.
//
// Keys compare as unsigned bytes over the key length (character) or as doubles (numeric);
// equal keys by record number. Separators carry no record number, and a run of equal keys
// may span thousands of leaves (a company name shared by a tenth of the records), so a
// search for (key, recno) must not walk the run. It descends by key to the leftmost place
// (a find), by "separator above the key" to the end of the run (an add of a new record,
// checked against the entry before the place), or by a binary search among the children
// whose separators equal the key, peeking at the last entry of a candidate subtree down its
// rightmost edge (any other entry): O(height x log) page reads whatever the run's length.
//
// Removal keeps the tree valid without rebalancing: an entry leaves its leaf; when it was
// the leaf's largest, the separator above is lowered to the new largest key; a leaf that
// becomes empty stays in place (its separator remains a valid upper bound) and every walk
// skips empty leaves. Interior pages never lose children, so no interior page is ever left
// with zero keys (a shape other readers take for an empty page). Emptied leaves are reused
// when keys arrive for them again; NDX has no free list, so pages are never returned.
//
// Consistency between processes: the handle keeps only the layout (fixed for a file) and
// its position as (key, record number). Root and page count are read from the header at
// every operation. Every step finds its position again: first on the leaf where it was last
// seen (a hint checked against the page, see step_by_hint), else from the root. Readers hold the
// shared pages lock while they read pages; a writer holds the index lock throughout (so it
// may read pages unlocked: no one else writes) and the exclusive pages lock only while it
// writes its changed pages, so no reader ever sees a half-made change. Page writes go new
// pages first, then the header, then the changed old pages from the root down, so even a
// crash in between leaves duplicated rather than lost entries.
//
// Reading pages: through a read-only shared mapping of the file, inside the same locks as
// before. It is the kernel's one page cache, so a page another process wrote with pwrite is
// seen at the next look; copying a page out of the mapping costs no system call, where a
// pread cost one. Each handle maps the whole 512-byte pages the file held when it looked
// last; a page at or beyond that length makes it look again (fstat) and map the larger
// file, and a page the file does not hold is read by pread as before, whose short read
// reports it corrupt. No byte at or beyond the mapped length is ever touched, and the mapped
// length never exceeds the file's size when it was mapped. Index files never shrink: pages
// are never returned and every write is in place or at the end. A file truncated by an
// outside program while it is open breaks that: its pages below the mapped length but
// beyond the new end cannot be read and the kernel raises SIGBUS when one is touched, which
// the copy out of the mapping catches (copy_from_mapping): the handle goes back to pread and
// the page is reported corrupt; a page beyond the mapped length is checked against the new
// size and reported corrupt. ndx_create therefore rewrites a file in place before cutting it to its new
// length, so a handle that reads the new header is never sent past the new end. When a
// mapping cannot be made the handle reads by pread. Writers write with pwrite (and
// fdatasync on a flush), never through the mapping.

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "base/base.h"
#include "dbase/dbase.h"
#include "dbase/dbase_internal.h"

using namespace dbase_internal;

namespace {

constexpr int PAGE = 512;
constexpr int MAX_DEPTH = 48;
constexpr int MAX_EXPRESSION = 220;
constexpr int INDEX_LOCK_TRIES = 200;   // an add or remove without the caller's ndx_lock
constexpr int PAGES_LOCK_TRIES = 4000;  // readers and writers waiting for the pages lock
constexpr int PAGES_LOCK_SLEEP_US = 50;

enum Position { POS_BEFORE_FIRST, POS_ON, POS_AFTER_LAST };

}  // namespace

struct NdxFile {
  int fd = -1;
  int key_length = 0;
  int kpp = 0;
  int group = 0;
  int type = 0;  // 0 character, 1 numeric
  bool unique = false;
  unsigned char fixed[12] = {};  // header bytes 12..23: never change for a file
  char expression[MAX_EXPRESSION + 1] = {};
  bool locked = false;
  bool dirty = false;
  Position pos = POS_BEFORE_FIRST;
  unsigned char pos_key[DB_MAX_KEY] = {};
  uint32_t pos_recno = 0;
  // Where the position's entry was last seen: a hint only, checked against the page
  // itself before it is trusted (see step_by_hint).
  uint32_t pos_page = 0;
  int pos_slot = 0;
  // The read-only mapping of the file's first map_length bytes (whole pages, at most the
  // file's size when mapped); null before the first read and when reads go by pread.
  const unsigned char* map = nullptr;
  size_t map_length = 0;
  bool no_map = false;  // mapping failed: read by pread from then on
};

namespace {

struct Header {
  uint32_t root = 0;
  uint32_t pages = 0;
};

struct Level {
  uint32_t page = 0;
  int idx = 0;
  unsigned char b[PAGE];
};

struct Cursor {
  Level lv[MAX_DEPTH];
  bool changed[MAX_DEPTH] = {};  // an interior copy edited before an insert
  int depth = 0;
  int leaves_moved = 0;  // leaves walked past since the descent
  long budget = 0;  // page reads left: a loop of pages cannot make a walk endless
};

uint32_t count_of(const unsigned char* b) { return get_le32(b); }
const unsigned char* entry(const NdxFile* ix, const unsigned char* b, int i) {
  return b + 4 + i * ix->group;
}
uint32_t left_of(const NdxFile* ix, const unsigned char* b, int i) {
  return get_le32(entry(ix, b, i));
}
uint32_t recno_of(const NdxFile* ix, const unsigned char* b, int i) {
  return get_le32(entry(ix, b, i) + 4);
}
const unsigned char* key_of(const NdxFile* ix, const unsigned char* b, int i) {
  return entry(ix, b, i) + 8;
}
bool is_leaf(const unsigned char* b) { return get_le32(b + 4) == 0; }

double decode_double(const unsigned char* p) {
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | p[i];
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

int compare_keys(const NdxFile* ix, const unsigned char* a, const unsigned char* b) {
  if (ix->type == 0) {
    int c = std::memcmp(a, b, size_t(ix->key_length));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  double x = decode_double(a), y = decode_double(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

int compare_entry(const NdxFile* ix, const unsigned char* ka, uint32_t ra, const unsigned char* kb,
                  uint32_t rb) {
  int c = compare_keys(ix, ka, kb);
  if (c != 0) return c;
  return ra < rb ? -1 : (ra > rb ? 1 : 0);
}

// ---------------------------------------------------------------- header and pages

void install_bus_handler();

// Maps the whole pages of the file now (at least as many as before). False when the
// mapping cannot be made; the handle then reads by pread.
bool map_file(NdxFile* ix) {
  struct stat st {};
  if (fstat(ix->fd, &st) != 0 || st.st_size < 0) return false;
  if (uint64_t(st.st_size) > uint64_t(SIZE_MAX)) return false;
  size_t length = size_t(st.st_size) / PAGE * PAGE;
  if (length <= ix->map_length) return true;  // nothing new to map (the file never shrinks)
  void* p;
  if (ix->map)
    p = mremap(const_cast<unsigned char*>(ix->map), ix->map_length, length, MREMAP_MAYMOVE);
  else
    p = mmap(nullptr, length, PROT_READ, MAP_SHARED, ix->fd, 0);
  if (p == MAP_FAILED) return false;
  install_bus_handler();
  ix->map = static_cast<const unsigned char*>(p);
  ix->map_length = length;
  return true;
}

void unmap_file(NdxFile* ix) {
  if (ix->map) munmap(const_cast<unsigned char*>(ix->map), ix->map_length);
  ix->map = nullptr;
  ix->map_length = 0;
}

// A file truncated by an outside program while it is mapped raises SIGBUS when a page beyond
// its new end is touched. The copy below is the only place that touches mapped bytes, so a
// fault there is caught and the copy reported as failed: the handle then reads by pread,
// whose short read reports the file corrupt, instead of the process being stopped. Any other
// SIGBUS goes on to the handler that was there before (the screen's, which puts the terminal
// back before the process ends).
sigjmp_buf copy_jump;
volatile sig_atomic_t copy_guarded = 0;
struct sigaction previous_bus_action;
bool bus_handler_installed = false;

void on_bus(int sig, siginfo_t* info, void* context) {
  if (copy_guarded) {
    copy_guarded = 0;
    siglongjmp(copy_jump, 1);
  }
  const struct sigaction& prev = previous_bus_action;
  if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
    prev.sa_sigaction(sig, info, context);
    return;
  }
  if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
    return;
  }
  signal(SIGBUS, SIG_DFL);
  raise(SIGBUS);
}

void install_bus_handler() {
  if (bus_handler_installed) return;
  struct sigaction action {};
  action.sa_sigaction = on_bus;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGBUS, &action, &previous_bus_action) == 0) bus_handler_installed = true;
}

bool copy_from_mapping(void* dest, const unsigned char* src, size_t size) {
  if (sigsetjmp(copy_jump, 1) != 0) return false;
  copy_guarded = 1;
  std::memcpy(dest, src, size);
  copy_guarded = 0;
  return true;
}

// Copies size bytes at offset (inside one page) out of the mapping, mapping the file again
// when they lie beyond it; else reads them by pread. False, with errno (0: the file does not
// hold them), as read_at.
bool fetch(NdxFile* ix, void* dest, size_t size, off_t offset) {
  if (!ix->no_map) {
    uint64_t end = uint64_t(offset) + size;
    if (end > ix->map_length && !map_file(ix)) {
      // Reads stay correct by pread; a mapping that cannot grow is given up.
      unmap_file(ix);
      ix->no_map = true;
    }
    if (!ix->no_map && end <= ix->map_length) {
      if (copy_from_mapping(dest, ix->map + offset, size)) return true;
      // The file was cut below the mapping: it no longer matches, so pread from now on.
      unmap_file(ix);
      ix->no_map = true;
    }
  }
  return read_at(ix->fd, dest, size, offset, nullptr);
}


// The page count is checked against the file's size at opening and before a change adds
// pages (check_pages_fit). Other operations leave it to the page reads: a page the file does
// not hold gives a short read, reported as corrupt, so an fstat there would only repeat it.
int check_pages_fit(NdxFile* ix, uint32_t pages, int detail) {
  struct stat st {};
  if (fstat(ix->fd, &st) != 0) return db_fail(DB_ERR_IO, detail, errno);
  if (off_t(pages) * PAGE > st.st_size) return db_fail(DB_ERR_CORRUPT, detail + 1);
  return DB_OK;
}

int read_header(NdxFile* ix, Header* h, int detail, bool check_size = false) {
  unsigned char b[24];
  if (!fetch(ix, b, sizeof b, 0))
    return errno ? db_fail(DB_ERR_IO, detail, errno) : db_fail(DB_ERR_CORRUPT, detail + 1);
  if (std::memcmp(b + 12, ix->fixed, sizeof ix->fixed) != 0) return db_fail(DB_ERR_CORRUPT, detail + 2);
  h->root = get_le32(b);
  h->pages = get_le32(b + 4);
  if (h->pages < 2 || h->root < 1 || h->root >= h->pages) return db_fail(DB_ERR_CORRUPT, detail + 4);
  if (check_size) return check_pages_fit(ix, h->pages, detail + 3);
  return DB_OK;
}

// Reads and checks one page: within the file, a count that fits, children inside the file.
int read_page(NdxFile* ix, const Header& h, uint32_t page, unsigned char* b) {
  if (page < 1 || page >= h.pages) return db_fail(DB_ERR_CORRUPT, 2301);
  if (!fetch(ix, b, PAGE, off_t(page) * PAGE))
    return errno ? db_fail(DB_ERR_IO, 2302, errno) : db_fail(DB_ERR_CORRUPT, 2303);
  db_note_page_read();
  uint32_t n = count_of(b);
  if (n > uint32_t(ix->kpp)) return db_fail(DB_ERR_CORRUPT, 2304);
  if (is_leaf(b)) return DB_OK;
  if (4 + int(n) * ix->group + 4 > PAGE) return db_fail(DB_ERR_CORRUPT, 2305);
  for (int i = 0; i <= int(n); ++i) {
    uint32_t c = left_of(ix, b, i);
    if (c < 1 || c >= h.pages || c == page) return db_fail(DB_ERR_CORRUPT, 2306);
  }
  return DB_OK;
}

// ---------------------------------------------------------------- cursor movement

// What a search looks for: the first entry not below (key, recno), or above it when strict.
struct Target {
  const unsigned char* key;
  uint32_t recno;
  bool strict;
};

// True when the entry lies before the target's place (every entry before it does too).
bool before_target(const NdxFile* ix, const unsigned char* k, uint32_t r, const Target& t) {
  int c = compare_entry(ix, k, r, t.key, t.recno);
  return t.strict ? c <= 0 : c < 0;
}

// How a descent picks the child of an interior page:
//   BY_KEY     the first child whose separator is not below the key: the leftmost place
//              the key can be (where its run of equal keys starts)
//   ABOVE_KEY  the first child whose separator is above the key: where the run ends, the
//              place of an entry whose record number is above every other of its key
//   COMPOSITE  among the children whose separators equal the key, the first whose last
//              entry is not before the target, found by binary search (a peek down the
//              rightmost edge of a candidate costs one read per level below it), so a long
//              run of equal keys costs O(height x log(children)) reads, not O(run)
//   LEFTMOST / RIGHTMOST  the edge children
enum Mode { BY_KEY, ABOVE_KEY, COMPOSITE, LEFTMOST, RIGHTMOST };

int read_counted_page(NdxFile* ix, const Header& h, Cursor* cur, uint32_t page, unsigned char* b) {
  if (--cur->budget < 0) return db_fail(DB_ERR_CORRUPT, 2312);
  return read_page(ix, h, page, b);
}

// The last entry under page, down the rightmost edge. *known is false when the leaf at the
// end of that edge is empty (emptied by removals): the subtree may still hold entries.
int peek_last(NdxFile* ix, const Header& h, Cursor* cur, uint32_t page, int level,
              unsigned char* key, uint32_t* recno, bool* known) {
  unsigned char b[PAGE];
  for (;; ++level) {
    if (level >= MAX_DEPTH) return db_fail(DB_ERR_CORRUPT, 2313);
    int r = read_counted_page(ix, h, cur, page, b);
    if (r != DB_OK) return r;
    int n = int(count_of(b));
    if (is_leaf(b)) {
      *known = n > 0;
      if (n > 0) {
        std::memcpy(key, key_of(ix, b, n - 1), size_t(ix->key_length));
        *recno = recno_of(ix, b, n - 1);
      }
      return DB_OK;
    }
    page = left_of(ix, b, n);
  }
}

// The child of the interior page lv to descend into (see Mode).
int choose_child(NdxFile* ix, const Header& h, Cursor* cur, int level, const Level& lv, Mode mode,
                 const Target* t, int* out) {
  int n = int(count_of(lv.b));
  if (mode == LEFTMOST || mode == RIGHTMOST) {
    *out = mode == LEFTMOST ? 0 : n;
    return DB_OK;
  }
  // Separators ascend: binary search for the first not below the key (lo) and, unless
  // only that is wanted, the first above it (hi).
  int lo = 0, hi = n;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (compare_keys(ix, key_of(ix, lv.b, mid), t->key) < 0) lo = mid + 1;
    else hi = mid;
  }
  int first = lo;
  if (mode == BY_KEY || (!t->strict && t->recno == 0)) {
    *out = first;  // (key, 0) lies before every entry of the key
    return DB_OK;
  }
  hi = n;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (compare_keys(ix, key_of(ix, lv.b, mid), t->key) <= 0) lo = mid + 1;
    else hi = mid;
  }
  int past = lo;
  if (mode == ABOVE_KEY) {
    *out = past;
    return DB_OK;
  }
  // Children first..past may hold the key; every entry before child `first` is below it.
  // Moving right of a child is safe only when its last entry is known to lie before the
  // target; an unknown one (an emptied leaf) keeps the search left, and the leaf walk of
  // the seek then goes forward to the place.
  lo = first;
  hi = past;
  unsigned char key[DB_MAX_KEY];
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    uint32_t recno = 0;
    bool known = false;
    int r = peek_last(ix, h, cur, left_of(ix, lv.b, mid), level + 1, key, &recno, &known);
    if (r != DB_OK) return r;
    if (known && before_target(ix, key, recno, *t)) lo = mid + 1;
    else hi = mid;
  }
  *out = lo;
  return DB_OK;
}

// Reads page into level `level` and goes down to a leaf, choosing children as mode says.
// At the leaf, idx is 0 (RIGHTMOST: the count).
int descend(NdxFile* ix, const Header& h, Cursor* cur, int level, uint32_t page, Mode mode,
            const Target* t) {
  for (;;) {
    if (level >= MAX_DEPTH) return db_fail(DB_ERR_CORRUPT, 2311);
    Level& lv = cur->lv[level];
    int r = read_counted_page(ix, h, cur, page, lv.b);
    if (r != DB_OK) return r;
    lv.page = page;
    int n = int(count_of(lv.b));
    cur->depth = level + 1;
    if (is_leaf(lv.b)) {
      lv.idx = mode == RIGHTMOST ? n : 0;
      return DB_OK;
    }
    int i = 0;
    r = choose_child(ix, h, cur, level, lv, mode, t, &i);
    if (r != DB_OK) return r;
    lv.idx = i;
    page = left_of(ix, lv.b, i);
    ++level;
  }
}

Level& leaf(Cursor* cur) { return cur->lv[cur->depth - 1]; }

// Moves to the first entry of the next leaf in key order (it may be empty).
int next_leaf(NdxFile* ix, const Header& h, Cursor* cur) {
  int l = cur->depth - 2;
  while (l >= 0 && cur->lv[l].idx >= int(count_of(cur->lv[l].b))) --l;
  if (l < 0) return DB_AT_END;
  Level& lv = cur->lv[l];
  ++lv.idx;
  ++cur->leaves_moved;
  return descend(ix, h, cur, l + 1, left_of(ix, lv.b, lv.idx), LEFTMOST, nullptr);
}

// Moves past the last entry of the previous leaf (idx = its count).
int prev_leaf(NdxFile* ix, const Header& h, Cursor* cur) {
  int l = cur->depth - 2;
  while (l >= 0 && cur->lv[l].idx == 0) --l;
  if (l < 0) return DB_AT_START;
  Level& lv = cur->lv[l];
  --lv.idx;
  return descend(ix, h, cur, l + 1, left_of(ix, lv.b, lv.idx), RIGHTMOST, nullptr);
}

// From a leaf position, forward to the first real entry (skipping leaf ends and empty
// leaves). DB_AT_END leaves the cursor past the end of the last leaf.
int forward(NdxFile* ix, const Header& h, Cursor* cur) {
  for (;;) {
    Level& lv = leaf(cur);
    if (lv.idx < int(count_of(lv.b))) return DB_OK;
    lv.idx = int(count_of(lv.b));
    int r = next_leaf(ix, h, cur);
    if (r != DB_OK) return r;
  }
}

// One entry back from the current leaf position.
int step_back(NdxFile* ix, const Header& h, Cursor* cur) {
  if (leaf(cur).idx > 0) {
    --leaf(cur).idx;
    return DB_OK;
  }
  for (;;) {
    int r = prev_leaf(ix, h, cur);
    if (r != DB_OK) return r;
    if (leaf(cur).idx > 0) {
      --leaf(cur).idx;
      return DB_OK;
    }
  }
}

void start(const Header& h, Cursor* cur) {
  cur->depth = 0;
  cur->leaves_moved = 0;
  // Peeks of the composite descent read at most height x log(children) pages more.
  cur->budget = long(h.pages) + long(MAX_DEPTH) * MAX_DEPTH;
}

void copy_cursor(Cursor* to, const Cursor* from) {
  to->depth = from->depth;
  to->leaves_moved = from->leaves_moved;
  to->budget = from->budget;
  for (int l = 0; l < from->depth; ++l) {
    to->lv[l] = from->lv[l];
    to->changed[l] = from->changed[l];
  }
}

// Positions on the target's place, descending as mode says. DB_AT_END: every entry lies
// before it; the cursor is then past the end of the last leaf. The leaf walk covers what a
// descent cannot know: emptied leaves, and a run of equal keys when the mode is BY_KEY.
int seek(NdxFile* ix, const Header& h, Cursor* cur, const Target& t, Mode mode) {
  start(h, cur);
  int r = descend(ix, h, cur, 0, h.root, mode, &t);
  if (r != DB_OK) return r;
  for (;;) {
    Level& lv = leaf(cur);
    int n = int(count_of(lv.b));
    int lo = 0, hi = n;
    while (lo < hi) {
      int mid = (lo + hi) / 2;
      if (before_target(ix, key_of(ix, lv.b, mid), recno_of(ix, lv.b, mid), t)) lo = mid + 1;
      else hi = mid;
    }
    lv.idx = lo;
    if (lo < n) return DB_OK;
    r = next_leaf(ix, h, cur);
    if (r != DB_OK) return r;
  }
}

// The place of a new entry. Most adds give a record number above every other of their key
// (a new record): the descent by ABOVE_KEY reaches it directly, which holds when the entry
// before the place found lies before the target (entries are in order across leaves). Only
// when that entry is not in the same leaf is it read, with a copy of the cursor. Otherwise
// (a key added again for an older record) the composite descent finds it.
int seek_for_add(NdxFile* ix, const Header& h, Cursor* cur, const Target& t) {
  int r = seek(ix, h, cur, t, ABOVE_KEY);
  if (r != DB_OK && r != DB_AT_END) return r;
  if (r == DB_OK && leaf(cur).idx > 0) return r;
  if (r == DB_AT_END && count_of(leaf(cur).b) > 0) return r;
  Cursor* back = new (std::nothrow) Cursor;
  if (!back) return db_fail(DB_ERR_FULL, 2516);
  copy_cursor(back, cur);
  int b = step_back(ix, h, back);
  bool ok = b == DB_AT_START ||
            (b == DB_OK && before_target(ix, key_of(ix, leaf(back).b, leaf(back).idx),
                                         recno_of(ix, leaf(back).b, leaf(back).idx), t));
  delete back;
  if (b != DB_OK && b != DB_AT_START) return b;
  if (ok) return r;
  return seek(ix, h, cur, t, COMPOSITE);
}

int seek_first(NdxFile* ix, const Header& h, Cursor* cur) {
  start(h, cur);
  int r = descend(ix, h, cur, 0, h.root, LEFTMOST, nullptr);
  if (r != DB_OK) return r;
  return forward(ix, h, cur);
}

// DB_AT_START when the index is empty.
int seek_last(NdxFile* ix, const Header& h, Cursor* cur) {
  start(h, cur);
  int r = descend(ix, h, cur, 0, h.root, RIGHTMOST, nullptr);
  if (r != DB_OK) return r;
  return step_back(ix, h, cur);
}

void set_position(NdxFile* ix, const unsigned char* b, uint32_t page, int idx) {
  std::memcpy(ix->pos_key, key_of(ix, b, idx), size_t(ix->key_length));
  ix->pos_recno = recno_of(ix, b, idx);
  ix->pos = POS_ON;
  ix->pos_page = page;
  ix->pos_slot = idx;
}

void set_position(NdxFile* ix, Cursor* cur) {
  Level& lv = leaf(cur);
  set_position(ix, lv.b, lv.page, lv.idx);
}

void report_entry(NdxFile* ix, unsigned char* key, long* recno) {
  if (key) std::memcpy(key, ix->pos_key, size_t(ix->key_length));
  if (recno) *recno = long(ix->pos_recno);
}

// ---------------------------------------------------------------- locks

int reader_lock(NdxFile* ix) {
  for (int i = 0; i < PAGES_LOCK_TRIES; ++i) {
    if (!region_held_elsewhere(ix->fd, NDX_LOCK_TURNSTILE, F_RDLCK)) {
      int r = region_lock(ix->fd, NDX_LOCK_PAGES, F_RDLCK);
      if (r == DB_OK) return DB_OK;
      if (r != DB_LOCKED) return db_fail(r, 2701, errno);
    }
    sleep_us(PAGES_LOCK_SLEEP_US);
  }
  return db_fail(DB_LOCKED, 2702);
}

void reader_unlock(NdxFile* ix) { region_unlock(ix->fd, NDX_LOCK_PAGES); }

// The index lock for one change, unless the caller holds it (ndx_lock).
int writer_begin(NdxFile* ix, bool* temporary) {
  *temporary = false;
  if (ix->locked) return DB_OK;
  int r = region_lock_retry(ix->fd, NDX_LOCK_INDEX, F_WRLCK, INDEX_LOCK_TRIES, 1000);
  if (r != DB_OK) return db_fail(r, 2711, r == DB_LOCKED ? 0 : errno);
  *temporary = true;
  return DB_OK;
}

void writer_end(NdxFile* ix, bool temporary) {
  if (temporary) region_unlock(ix->fd, NDX_LOCK_INDEX);
}

// The turnstile, then the pages lock. When neither is held (no reader at work) both are
// taken by one call: the same two locks, one system call fewer.
int pages_lock(NdxFile* ix) {
  static_assert(NDX_LOCK_TURNSTILE == NDX_LOCK_PAGES + 1);
  if (region_lock_span(ix->fd, NDX_LOCK_PAGES, 2, F_WRLCK) == DB_OK) return DB_OK;
  int r = region_lock_retry(ix->fd, NDX_LOCK_TURNSTILE, F_WRLCK, PAGES_LOCK_TRIES, PAGES_LOCK_SLEEP_US);
  if (r != DB_OK) return db_fail(r, 2721, r == DB_LOCKED ? 0 : errno);
  r = region_lock_retry(ix->fd, NDX_LOCK_PAGES, F_WRLCK, PAGES_LOCK_TRIES, PAGES_LOCK_SLEEP_US);
  if (r != DB_OK) {
    region_unlock(ix->fd, NDX_LOCK_TURNSTILE);
    return db_fail(r, 2722, r == DB_LOCKED ? 0 : errno);
  }
  return DB_OK;
}

// Both at once: the turnstile's only use is to hold readers back until the pages lock is
// taken, so releasing it with the pages lock is as releasing it after.
void pages_unlock(NdxFile* ix) { region_lock_span(ix->fd, NDX_LOCK_PAGES, 2, F_UNLCK); }

// ---------------------------------------------------------------- changing pages

struct PageWrite {
  uint32_t page;
  bool fresh;
  int level;
  unsigned char b[PAGE];
};

struct Change {
  PageWrite w[2 * MAX_DEPTH + 2];
  int count = 0;
  Header before;
  Header after;
};

PageWrite* add_write(Change* ch, uint32_t page, bool fresh, int level) {
  PageWrite* w = &ch->w[ch->count++];
  w->page = page;
  w->fresh = fresh;
  w->level = level;
  std::memset(w->b, 0, PAGE);
  return w;
}

struct LeafEntry {
  uint32_t recno;
  unsigned char key[DB_MAX_KEY];
};

void put_leaf(const NdxFile* ix, unsigned char* b, const LeafEntry* e, int n) {
  put_le32(b, uint32_t(n));
  for (int i = 0; i < n; ++i) {
    unsigned char* p = b + 4 + i * ix->group;
    put_le32(p, 0);
    put_le32(p + 4, e[i].recno);
    std::memcpy(p + 8, e[i].key, size_t(ix->key_length));
  }
}

// n keys, n+1 children.
void put_interior(const NdxFile* ix, unsigned char* b, const uint32_t* child,
                  const unsigned char (*keys)[DB_MAX_KEY], int n) {
  put_le32(b, uint32_t(n));
  for (int i = 0; i <= n; ++i) {
    unsigned char* p = b + 4 + i * ix->group;
    put_le32(p, child[i]);
    if (i < n) std::memcpy(p + 8, keys[i], size_t(ix->key_length));
  }
}

int commit(NdxFile* ix, Change* ch) {
  // Writing beyond the end of a file whose header claims more pages than it holds would
  // leave a hole of zero pages in it.
  if (ch->after.pages != ch->before.pages) {
    int r = check_pages_fit(ix, ch->before.pages, 2734);
    if (r != DB_OK) return r;
  }
  int r = pages_lock(ix);
  if (r != DB_OK) return r;
  int result = DB_OK;
  for (int i = 0; i < ch->count && result == DB_OK; ++i) {
    if (ch->w[i].fresh && !write_at(ix->fd, ch->w[i].b, PAGE, off_t(ch->w[i].page) * PAGE))
      result = db_fail(DB_ERR_IO, 2731, errno);
  }
  if (result == DB_OK &&
      (ch->after.root != ch->before.root || ch->after.pages != ch->before.pages)) {
    unsigned char h[8];
    put_le32(h, ch->after.root);
    put_le32(h + 4, ch->after.pages);
    if (!write_at(ix->fd, h, sizeof h, 0)) result = db_fail(DB_ERR_IO, 2732, errno);
  }
  for (int level = 0; level < MAX_DEPTH && result == DB_OK; ++level) {
    for (int i = 0; i < ch->count && result == DB_OK; ++i) {
      PageWrite& w = ch->w[i];
      if (!w.fresh && w.level == level && !write_at(ix->fd, w.b, PAGE, off_t(w.page) * PAGE))
        result = db_fail(DB_ERR_IO, 2733, errno);
    }
  }
  pages_unlock(ix);
  if (result == DB_OK) ix->dirty = true;
  return result;
}

uint32_t allocate(Change* ch, int* err) {
  if (ch->after.pages >= 0x7FFFFFFFu) {
    *err = db_fail(DB_ERR_FULL, 2501);
    return 0;
  }
  return ch->after.pages++;
}

// Inserts (key, recno) at the cursor's leaf position, splitting pages up to the root.
int insert_at(NdxFile* ix, Cursor* cur, const Header& h, const unsigned char* key, uint32_t recno) {
  Change* ch = new (std::nothrow) Change;
  LeafEntry* ents = new (std::nothrow) LeafEntry[size_t(ix->kpp) + 1];
  auto* keys = new (std::nothrow) unsigned char[size_t(ix->kpp) + 1][DB_MAX_KEY];
  uint32_t* child = new (std::nothrow) uint32_t[size_t(ix->kpp) + 2];
  int err = DB_OK;
  if (!ch || !ents || !keys || !child) err = db_fail(DB_ERR_FULL, 2502);
  if (err == DB_OK) {
    ch->before = h;
    ch->after = h;
    int depth = cur->depth;
    Level& lf = cur->lv[depth - 1];
    int n = int(count_of(lf.b));
    for (int i = 0, k = 0; i <= n; ++i) {
      if (i == lf.idx) {
        ents[i].recno = recno;
        std::memcpy(ents[i].key, key, size_t(ix->key_length));
      } else {
        ents[i].recno = recno_of(ix, lf.b, k);
        std::memcpy(ents[i].key, key_of(ix, lf.b, k), size_t(ix->key_length));
        ++k;
      }
    }
    int m = n + 1;
    bool pending = false;
    unsigned char up_key[DB_MAX_KEY];
    uint32_t up_child = 0;
    if (m <= ix->kpp) {
      put_leaf(ix, add_write(ch, lf.page, false, depth - 1)->b, ents, m);
    } else {
      // The new page takes the lower half, the old page keeps the upper half: the parent
      // gains (new page, largest key of the lower half) in front of the old page's entry,
      // whose separator stays right.
      int half = m / 2;
      uint32_t fresh = allocate(ch, &err);
      if (err == DB_OK) {
        put_leaf(ix, add_write(ch, fresh, true, depth - 1)->b, ents, half);
        put_leaf(ix, add_write(ch, lf.page, false, depth - 1)->b, ents + half, m - half);
        std::memcpy(up_key, ents[half - 1].key, size_t(ix->key_length));
        up_child = fresh;
        pending = true;
      }
    }
    for (int l = depth - 2; l >= 0 && pending && err == DB_OK; --l) {
      Level& lv = cur->lv[l];
      int pn = int(count_of(lv.b));
      for (int i = 0, k = 0; i <= pn; ++i, ++k) {
        if (i == lv.idx) {
          std::memcpy(keys[k], up_key, size_t(ix->key_length));
          child[k] = up_child;
          ++k;
        }
        if (i < pn) std::memcpy(keys[k], key_of(ix, lv.b, i), size_t(ix->key_length));
        child[k] = left_of(ix, lv.b, i);
      }
      int keys_now = pn + 1;
      if (keys_now <= ix->kpp - 1) {
        put_interior(ix, add_write(ch, lv.page, false, l)->b, child, keys, keys_now);
        pending = false;
      } else {
        int half = keys_now / 2;
        uint32_t fresh = allocate(ch, &err);
        if (err != DB_OK) break;
        put_interior(ix, add_write(ch, fresh, true, l)->b, child, keys, half);
        put_interior(ix, add_write(ch, lv.page, false, l)->b, child + half + 1, keys + half + 1,
                     keys_now - half - 1);
        std::memcpy(up_key, keys[half], size_t(ix->key_length));
        up_child = fresh;
      }
    }
    for (int l = depth - 2; l >= 0 && err == DB_OK; --l) {
      bool written = false;
      for (int i = 0; i < ch->count; ++i) written = written || (!ch->w[i].fresh && ch->w[i].page == cur->lv[l].page);
      if (cur->changed[l] && !written) std::memcpy(add_write(ch, cur->lv[l].page, false, l)->b, cur->lv[l].b, PAGE);
    }
    if (pending && err == DB_OK) {
      uint32_t root = allocate(ch, &err);
      if (err == DB_OK) {
        std::memcpy(keys[0], up_key, size_t(ix->key_length));
        child[0] = up_child;
        child[1] = h.root;
        put_interior(ix, add_write(ch, root, true, 0)->b, child, keys, 1);
        ch->after.root = root;
      }
    }
    if (err == DB_OK) err = commit(ix, ch);
  }
  delete ch;
  delete[] ents;
  delete[] keys;
  delete[] child;
  return err;
}

int remove_at(NdxFile* ix, Cursor* cur, const Header& h) {
  Change* ch = new (std::nothrow) Change;
  LeafEntry* ents = new (std::nothrow) LeafEntry[size_t(ix->kpp)];
  if (!ch || !ents) {
    delete ch;
    delete[] ents;
    return db_fail(DB_ERR_FULL, 2601);
  }
  ch->before = h;
  ch->after = h;
  int depth = cur->depth;
  Level& lf = cur->lv[depth - 1];
  int n = int(count_of(lf.b));
  int m = 0;
  for (int i = 0; i < n; ++i) {
    if (i == lf.idx) continue;
    ents[m].recno = recno_of(ix, lf.b, i);
    std::memcpy(ents[m].key, key_of(ix, lf.b, i), size_t(ix->key_length));
    ++m;
  }
  put_leaf(ix, add_write(ch, lf.page, false, depth - 1)->b, ents, m);
  if (m > 0 && lf.idx == n - 1) {
    // The leaf's largest key changed: the separator that names it is the one above the
    // first level where this subtree is not the rightmost child.
    for (int l = depth - 2; l >= 0; --l) {
      Level& lv = cur->lv[l];
      if (lv.idx < int(count_of(lv.b))) {
        PageWrite* w = add_write(ch, lv.page, false, l);
        std::memcpy(w->b, lv.b, PAGE);
        std::memcpy(w->b + 4 + lv.idx * ix->group + 8, ents[m - 1].key, size_t(ix->key_length));
        break;
      }
    }
  }
  int r = commit(ix, ch);
  delete ch;
  delete[] ents;
  return r;
}

// After seek for (key, recno): moves the cursor to where the entry may go without breaking
// any separator bound. The search descended into the leaf whose bounds hold the key, then
// may have walked past emptied leaves (whose separators can be stale and above the key) or
// past a run of equal keys. The entry then goes to the end of the last non-empty leaf
// before the found place, or of the leaf of the descent when all between are empty; both
// have an upper bound not below the key, and it is lowered to the key, which becomes that
// leaf's largest.
int place_for_insert(NdxFile* ix, const Header& h, Cursor* cur, int seek_result,
                     const unsigned char* key) {
  if (cur->leaves_moved == 0) return DB_OK;
  int moved = cur->leaves_moved;
  int back = 0;
  if (seek_result == DB_OK) {
    if (leaf(cur).idx > 0) return DB_OK;
    int r = prev_leaf(ix, h, cur);
    if (r != DB_OK) return r == DB_AT_START ? db_fail(DB_ERR_CORRUPT, 2514) : r;
    back = 1;
  }
  while (count_of(leaf(cur).b) == 0 && back < moved) {
    int r = prev_leaf(ix, h, cur);
    if (r != DB_OK) return r == DB_AT_START ? db_fail(DB_ERR_CORRUPT, 2515) : r;
    ++back;
  }
  leaf(cur).idx = int(count_of(leaf(cur).b));
  for (int l = cur->depth - 2; l >= 0; --l) {
    Level& lv = cur->lv[l];
    if (lv.idx < int(count_of(lv.b))) {
      std::memcpy(lv.b + 4 + lv.idx * ix->group + 8, key, size_t(ix->key_length));
      cur->changed[l] = true;
      break;
    }
  }
  return DB_OK;
}

bool valid_key_args(NdxFile* ix, const unsigned char* key) { return ix && key; }

}  // namespace

// ---------------------------------------------------------------- public operations

int ndx_create(const char* path, const char* expression, int key_length, char type) {
  if (!path || !expression) return db_fail(DB_ERR_ARG, 2101);
  size_t elen = std::strlen(expression);
  if (elen == 0 || elen > MAX_EXPRESSION) return db_fail(DB_ERR_ARG, 2102);
  int ktype;
  if (type == 'C') {
    if (key_length < 1 || key_length > DB_MAX_KEY) return db_fail(DB_ERR_ARG, 2103);
    ktype = 0;
  } else if (type == 'N') {
    key_length = 8;
    ktype = 1;
  } else {
    return db_fail(DB_ERR_ARG, 2104);
  }
  int group = (key_length + 8 + 3) & ~3;
  unsigned char image[2 * PAGE] = {};
  put_le32(image, 1);
  put_le32(image + 4, 2);
  put_le16(image + 12, uint16_t(key_length));
  put_le16(image + 14, uint16_t(508 / group));
  put_le16(image + 16, uint16_t(ktype));
  put_le32(image + 18, uint32_t(group));
  std::memcpy(image + 24, expression, elen);
  // Written over any old file first and cut to length after, never truncated first: a
  // handle another process still has open on the old file reads either the old pages or
  // the new header, which sends it to no page beyond the new end.
  return db_write_new_file(path, image, sizeof image, 2105, 2106);
}

int ndx_open(const char* path, NdxFile** out) {
  int injected;
  if (db_injected(DB_OP_OPEN, &injected)) return injected;
  if (!path || !out) return db_fail(DB_ERR_ARG, 2201);
  int fd;
  if (int r = db_open_regular(path, &fd, 2202, 2203); r != DB_OK) return r;
  unsigned char b[PAGE];
  int detail = 0;
  int err = 0;
  if (!read_at(fd, b, PAGE, 0, nullptr)) {
    err = errno;
    detail = err ? 2204 : 2205;
  }
  int key_length = get_le16(b + 12), kpp = get_le16(b + 14), ktype = get_le16(b + 16);
  long group = long(get_le32(b + 18));
  if (!detail) {
    if (key_length < 1 || key_length > DB_MAX_KEY) detail = 2206;
    else if (ktype > 1 || (ktype == 1 && key_length != 8)) detail = 2207;
    else if (group < key_length + 8 || group > 508) detail = 2208;
    else if (kpp < 1 || 4 + kpp * group > PAGE) detail = 2209;
  }
  NdxFile* ix = nullptr;
  if (!detail) {
    ix = new (std::nothrow) NdxFile;
    if (!ix) detail = 2210;
  }
  if (detail) {
    close(fd);
    if (detail == 2204) return db_fail(DB_ERR_IO, detail, err);
    if (detail == 2210) return db_fail(DB_ERR_FULL, detail);
    return db_fail(DB_ERR_CORRUPT, detail);
  }
  ix->fd = fd;
  ix->key_length = key_length;
  ix->kpp = kpp;
  ix->group = int(group);
  ix->type = ktype;
  ix->unique = b[23] != 0;
  std::memcpy(ix->fixed, b + 12, sizeof ix->fixed);
  // Other writers leave garbage after the NUL and trailing blanks before it.
  int len = 0;
  while (len < MAX_EXPRESSION && 24 + len < PAGE && b[24 + len] != 0) {
    ix->expression[len] = static_cast<char>(b[24 + len]);
    ++len;
  }
  while (len > 0 && ix->expression[len - 1] == ' ') --len;
  ix->expression[len] = '\0';
  // The header under the shared pages lock, so a split's new root and page count are
  // seen together.
  Header h;
  int r = reader_lock(ix);
  if (r == DB_OK) {
    r = read_header(ix, &h, 2211, true);
    reader_unlock(ix);
  }
  if (r != DB_OK) {
    unmap_file(ix);
    close(fd);
    delete ix;
    return r;
  }
  *out = ix;
  return DB_OK;
}

int ndx_close(NdxFile* index) {
  int injected;
  if (db_injected(DB_OP_CLOSE, &injected)) return injected;
  if (!index) return db_fail(DB_ERR_ARG, 2221);
  int result = DB_OK;
  if (index->dirty && db_durable() && fdatasync(index->fd) != 0)
    result = db_fail(DB_ERR_IO, 2222, errno);
  unmap_file(index);
  if (close(index->fd) != 0 && result == DB_OK) result = db_fail(DB_ERR_IO, 2223, errno);
  delete index;
  return result;
}

int ndx_key_length(NdxFile* index) { return index ? index->key_length : 0; }
char ndx_key_type(NdxFile* index) { return index ? (index->type ? 'N' : 'C') : 0; }
const char* ndx_expression(NdxFile* index) { return index ? index->expression : ""; }

int ndx_find(NdxFile* index, const unsigned char* key) {
  int injected;
  if (db_injected(DB_OP_FIND, &injected)) return injected;
  if (!valid_key_args(index, key)) return db_fail(DB_ERR_ARG, 2401);
  int r = reader_lock(index);
  if (r != DB_OK) return r;
  Header h;
  Cursor* cur = new (std::nothrow) Cursor;
  int result;
  if (!cur) {
    result = db_fail(DB_ERR_FULL, 2402);
  } else if ((r = read_header(index, &h, 2410)) != DB_OK) {
    result = r;
  } else if ((r = seek(index, h, cur, Target{key, 0, false}, BY_KEY)) == DB_OK) {
    set_position(index, cur);
    result = compare_keys(index, index->pos_key, key) == 0 ? DB_OK : DB_GREATER;
  } else if (r == DB_AT_END) {
    r = step_back(index, h, cur);
    if (r == DB_OK || r == DB_AT_START) {
      index->pos = POS_AFTER_LAST;
      result = r == DB_OK ? db_fail(DB_AT_END, 2403) : db_fail(DB_EMPTY, 2404);
    } else {
      result = r;
    }
  } else {
    result = r;
  }
  reader_unlock(index);
  delete cur;
  return result;
}

namespace {

enum Direction { FORWARD, BACKWARD };

// The cheap way to step: read again the leaf where the position's entry was last seen and
// take its neighbour there. Sound because pages are never freed or change kind: a split
// keeps the upper half on the old page and puts the lower half and any new root on new
// pages, and an emptied leaf stays in the tree. So every page that was once a leaf is a
// leaf of the tree now, an entry lies on one leaf only, and a leaf that holds (key, recno)
// holds the live entry, its neighbours in the page being its neighbours in the index.
// Returns 1 when it stepped (position set), 0 when the hint does not serve (the entry
// moved or went, or the neighbour is on another leaf), and the caller searches from the
// root. Called under the shared pages lock.
int step_by_hint(NdxFile* ix, Direction dir) {
  if (ix->pos != POS_ON || ix->pos_page == 0) return 0;
  if (ix->map) {
    // A page the header no longer counts (a file made again in its place) is not looked
    // at: it may lie beyond the file's end. The search from the root then says what holds.
    unsigned char count[4];
    if (!fetch(ix, count, sizeof count, 4) || ix->pos_page >= get_le32(count)) return 0;
  }
  unsigned char b[PAGE];
  if (!fetch(ix, b, PAGE, off_t(ix->pos_page) * PAGE)) return 0;
  db_note_page_read();
  int n = int(count_of(b));
  if (n < 1 || n > ix->kpp || !is_leaf(b)) return 0;
  int s = ix->pos_slot;
  if (s < 0 || s >= n ||
      compare_entry(ix, key_of(ix, b, s), recno_of(ix, b, s), ix->pos_key, ix->pos_recno) != 0) {
    // Entries before it were added or removed on this page: look it up there.
    int lo = 0, hi = n;
    while (lo < hi) {
      int mid = (lo + hi) / 2;
      if (compare_entry(ix, key_of(ix, b, mid), recno_of(ix, b, mid), ix->pos_key, ix->pos_recno) < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo >= n ||
        compare_entry(ix, key_of(ix, b, lo), recno_of(ix, b, lo), ix->pos_key, ix->pos_recno) != 0)
      return 0;
    s = lo;
  }
  int to = dir == FORWARD ? s + 1 : s - 1;
  if (to < 0 || to >= n) return 0;
  set_position(ix, b, ix->pos_page, to);
  return 1;
}

int step(NdxFile* index, Direction dir, unsigned char* key, long* recno) {
  int r = reader_lock(index);
  if (r != DB_OK) return r;
  if (step_by_hint(index, dir) == 1) {
    reader_unlock(index);
    report_entry(index, key, recno);
    return DB_OK;
  }
  Header h;
  Cursor* cur = new (std::nothrow) Cursor;
  int result = DB_OK;
  if (!cur) {
    result = db_fail(DB_ERR_FULL, 2421);
  } else if ((r = read_header(index, &h, 2430)) != DB_OK) {
    result = r;
  } else if (dir == FORWARD) {
    if (index->pos == POS_AFTER_LAST) {
      r = DB_AT_END;
    } else if (index->pos == POS_BEFORE_FIRST) {
      r = seek_first(index, h, cur);
    } else {
      r = seek(index, h, cur, Target{index->pos_key, index->pos_recno, true}, COMPOSITE);
    }
    if (r == DB_OK) {
      set_position(index, cur);
      report_entry(index, key, recno);
    } else if (r == DB_AT_END) {
      index->pos = POS_AFTER_LAST;
      result = db_fail(DB_AT_END, 2422);
    } else {
      result = r;
    }
  } else {
    if (index->pos == POS_AFTER_LAST) {
      r = seek_last(index, h, cur);
    } else if (index->pos == POS_BEFORE_FIRST) {
      r = DB_AT_START;
    } else {
      r = seek(index, h, cur, Target{index->pos_key, index->pos_recno, false}, COMPOSITE);
      if (r == DB_OK || r == DB_AT_END) r = step_back(index, h, cur);
    }
    if (r == DB_OK) {
      set_position(index, cur);
      report_entry(index, key, recno);
    } else if (r == DB_AT_START) {
      // Before the start; an index with no entry at all says so.
      int e = seek_last(index, h, cur);
      if (e != DB_OK && e != DB_AT_START) {
        result = e;
      } else {
        index->pos = POS_BEFORE_FIRST;
        result = e == DB_AT_START ? db_fail(DB_EMPTY, 2423) : db_fail(DB_AT_START, 2424);
      }
    } else {
      result = r;
    }
  }
  reader_unlock(index);
  delete cur;
  return result;
}

}  // namespace

int ndx_next(NdxFile* index, unsigned char* key, long* recno) {
  int injected;
  if (db_injected(DB_OP_NEXT, &injected)) return injected;
  if (!index) return db_fail(DB_ERR_ARG, 2441);
  return step(index, FORWARD, key, recno);
}

int ndx_prev(NdxFile* index, unsigned char* key, long* recno) {
  int injected;
  if (db_injected(DB_OP_PREV, &injected)) return injected;
  if (!index) return db_fail(DB_ERR_ARG, 2451);
  return step(index, BACKWARD, key, recno);
}

int ndx_current(NdxFile* index, unsigned char* key, long* recno) {
  int injected;
  if (db_injected(DB_OP_CURRENT, &injected)) return injected;
  if (!index) return db_fail(DB_ERR_ARG, 2461);
  if (index->pos == POS_AFTER_LAST) return db_fail(DB_AT_END, 2462);
  if (index->pos == POS_BEFORE_FIRST) return db_fail(DB_AT_START, 2463);
  report_entry(index, key, recno);
  return DB_OK;
}

int ndx_place(NdxFile* index, const unsigned char* key, long recno) {
  if (!valid_key_args(index, key) || recno < 0 || recno > 0xFFFFFFFFL)
    return db_fail(DB_ERR_ARG, 2471);
  std::memcpy(index->pos_key, key, size_t(index->key_length));
  index->pos_recno = uint32_t(recno);
  index->pos = POS_ON;
  // No page is known to hold it: the next step searches from the root.
  index->pos_page = 0;
  index->pos_slot = 0;
  return DB_OK;
}

int ndx_place_edge(NdxFile* index, int after_last) {
  if (!index) return db_fail(DB_ERR_ARG, 2472);
  index->pos = after_last ? POS_AFTER_LAST : POS_BEFORE_FIRST;
  index->pos_page = 0;
  return DB_OK;
}

namespace {
// Runs one change of the index: the writer's locks, a cursor and a fresh header around
// change(h, cur), whose result is the operation's.
template <typename Change>
int run_change(NdxFile* index, int no_memory_detail, int header_detail, Change change) {
  bool temporary;
  int r = writer_begin(index, &temporary);
  if (r != DB_OK) return r;
  Header h;
  Cursor* cur = new (std::nothrow) Cursor;
  int result;
  if (!cur)
    result = db_fail(DB_ERR_FULL, no_memory_detail);
  else if ((r = read_header(index, &h, header_detail)) != DB_OK)
    result = r;
  else
    result = change(h, cur);
  writer_end(index, temporary);
  delete cur;
  return result;
}
}  // namespace

int ndx_add(NdxFile* index, const unsigned char* key, long recno) {
  int injected;
  if (db_injected(DB_OP_ADD, &injected)) return injected;
  if (!valid_key_args(index, key) || recno < 1 || recno > 0xFFFFFFFFL)
    return db_fail(DB_ERR_ARG, 2511);
  if (index->kpp < 3) return db_fail(DB_ERR_FULL, 2512);  // pages too small to split
  return run_change(index, 2513, 2520, [&](Header& h, Cursor* cur) {
    if (index->unique) {
      // dBASE's UNIQUE: only the first record with a key is indexed.
      int r = seek(index, h, cur, Target{key, 0, false}, BY_KEY);
      if (r == DB_OK && compare_keys(index, key_of(index, leaf(cur).b, leaf(cur).idx), key) == 0)
        return int(DB_OK);
      if (r != DB_OK && r != DB_AT_END) return r;
    }
    int r = seek_for_add(index, h, cur, Target{key, uint32_t(recno), false});
    if (r == DB_OK) {
      Level& lv = leaf(cur);
      // The same key and record number are never entered twice.
      if (compare_entry(index, key_of(index, lv.b, lv.idx), recno_of(index, lv.b, lv.idx), key,
                        uint32_t(recno)) == 0)
        return int(DB_OK);
    } else if (r != DB_AT_END) {
      return r;
    }
    int placed = place_for_insert(index, h, cur, r, key);
    if (placed != DB_OK) return placed;
    return insert_at(index, cur, h, key, uint32_t(recno));
  });
}

int ndx_remove(NdxFile* index, const unsigned char* key, long recno) {
  int injected;
  if (db_injected(DB_OP_REMOVE, &injected)) return injected;
  if (!valid_key_args(index, key) || recno < 1 || recno > 0xFFFFFFFFL)
    return db_fail(DB_ERR_ARG, 2611);
  return run_change(index, 2612, 2620, [&](Header& h, Cursor* cur) {
    int r = seek(index, h, cur, Target{key, uint32_t(recno), false}, COMPOSITE);
    if (r == DB_AT_END) return db_fail(DB_EMPTY, 2613);
    if (r != DB_OK) return r;
    Level& lv = leaf(cur);
    if (compare_entry(index, key_of(index, lv.b, lv.idx), recno_of(index, lv.b, lv.idx), key,
                      uint32_t(recno)) != 0)
      return db_fail(DB_EMPTY, 2614);
    return remove_at(index, cur, h);
  });
}

int ndx_flush(NdxFile* index) {
  int injected;
  if (db_injected(DB_OP_FLUSH, &injected)) return injected;
  if (!index) return db_fail(DB_ERR_ARG, 2231);
  if (index->dirty && db_durable() && fdatasync(index->fd) != 0)
    return db_fail(DB_ERR_IO, 2232, errno);
  index->dirty = false;
  return DB_OK;
}

int ndx_lock(NdxFile* index) {
  if (!index) return db_fail(DB_ERR_ARG, 2741);
  if (index->locked) return db_fail(DB_ALREADY_LOCKED, 2742);
  int r = region_lock_caller(index->fd, NDX_LOCK_INDEX);
  if (r != DB_OK) return db_fail(r, 2743, r == DB_LOCKED ? 0 : errno);
  index->locked = true;
  return DB_OK;
}

int ndx_unlock(NdxFile* index) {
  if (!index) return db_fail(DB_ERR_ARG, 2751);
  if (!index->locked) return db_fail(DB_INDEX_NOT_LOCKED, 2752);
  if (region_unlock(index->fd, NDX_LOCK_INDEX) != DB_OK) return db_fail(DB_ERR_IO, 2753, errno);
  index->locked = false;
  return DB_OK;
}
