#pragma once
// Internals shared by the index files of the storage library (ndx.cc, ndx_pages.cc,
// ndx_cursor.cc, ndx_write.cc), not for other subsystems: the handle, the page layout and
// the cursor, and the functions one of those files provides to the others. The format and
// its invariants are described at the top of ndx.cc.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/base.h"
#include "dbase/db_detail.h"
#include "dbase/dbase.h"
#include "dbase/dbase_internal.h"

namespace ndx_internal {

constexpr int PAGE = 512;
constexpr int MAX_DEPTH = 48;
constexpr int MAX_EXPRESSION = 220;
constexpr int INDEX_LOCK_TRIES = 200;   // an add or remove without the caller's ndx_lock
constexpr int PAGES_LOCK_TRIES = 4000;  // readers and writers waiting for the pages lock
constexpr int PAGES_LOCK_SLEEP_US = 50;

enum Position { POS_BEFORE_FIRST, POS_ON, POS_AFTER_LAST };
struct Cursor;
struct WriteScratch;

}  // namespace ndx_internal

struct NdxFile {
  int fd = -1;
  int key_length = 0;
  int kpp = 0;
  int group = 0;
  int type = 0;  // 0 character, 1 numeric
  bool unique = false;
  unsigned char fixed[12] = {};  // header bytes 12..23: never change for a file
  char expression[ndx_internal::MAX_EXPRESSION + 1] = {};
  bool locked = false;
  bool dirty = false;
  ndx_internal::Position pos = ndx_internal::POS_BEFORE_FIRST;
  unsigned char pos_key[DB_MAX_KEY] = {};
  uint32_t pos_recno = 0;
  // Where the position's entry was last seen: a hint only, checked against the page
  // itself before it is trusted (see step_by_hint).
  uint32_t pos_page = 0;
  int pos_slot = 0;
  // The read-only mapping of the file's whole pages (db_map.cc).
  dbase_internal::FileMap map;
  dbase_internal::DbError error;  // this handle's last failure (ndx_detail_code, ndx_last_errno)
  // The directory this index belongs to (ndx_attach) and its number there: inside the
  // directory's operations page writes are staged and reads see them; outside them readers
  // take the directory's shared write lock instead of the pages lock.
  DbDir* dir = nullptr;
  int dir_file = 0;
  // The path of the last find or step (copies of the pages from the root to the leaf, the
  // header's root and page count), kept only inside a read section of the directory: while
  // kept_section is the section's number (dir_section) no copy can change the file, and the
  // next step goes on from it without reading a page it holds. Allocated at the first use,
  // freed at close; kept_section 0 means it serves no step.
  ndx_internal::Cursor* kept = nullptr;
  uint64_t kept_section = 0;
  uint32_t kept_root = 0;
  uint32_t kept_pages = 0;
  // The pages read_page has checked inside the directory's operation numbered
  // checked_operation (dir_operation): a bit a page, and the list of those set, cleared
  // when another operation begins. While the operation lasts no other copy writes the file
  // and what it stages over a page is its own, built from checked pages, so a page once
  // checked is not checked again (a batch of thousands of adds reads the upper levels of
  // each index thousands of times). Allocated at the first use, freed at close.
  uint64_t checked_operation = 0;
  unsigned char* checked = nullptr;
  size_t checked_bytes = 0;
  uint32_t* checked_list = nullptr;
  size_t checked_count = 0;
  size_t checked_capacity = 0;
  // What a change works in (ndx_write.cc: its cursor, the pages it builds, some tens of
  // kilobytes), made at the first change and kept to the close: a batch makes thousands.
  ndx_internal::WriteScratch* scratch = nullptr;
};

namespace ndx_internal {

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

inline uint32_t count_of(const unsigned char* b) { return get_le32(b); }
inline const unsigned char* entry(const NdxFile* ix, const unsigned char* b, int i) {
  return b + 4 + i * ix->group;
}
inline uint32_t left_of(const NdxFile* ix, const unsigned char* b, int i) {
  return get_le32(entry(ix, b, i));
}
inline uint32_t recno_of(const NdxFile* ix, const unsigned char* b, int i) {
  return get_le32(entry(ix, b, i) + 4);
}
inline const unsigned char* key_of(const NdxFile* ix, const unsigned char* b, int i) {
  return entry(ix, b, i) + 8;
}
inline bool is_leaf(const unsigned char* b) { return get_le32(b + 4) == 0; }

inline double decode_double(const unsigned char* p) {
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | p[i];
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

inline int compare_keys(const NdxFile* ix, const unsigned char* a, const unsigned char* b) {
  if (ix->type == 0) {
    int c = std::memcmp(a, b, size_t(ix->key_length));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  double x = decode_double(a), y = decode_double(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

inline int compare_entry(const NdxFile* ix, const unsigned char* ka, uint32_t ra,
                         const unsigned char* kb, uint32_t rb) {
  int c = compare_keys(ix, ka, kb);
  if (c != 0) return c;
  return ra < rb ? -1 : (ra > rb ? 1 : 0);
}

// What a search looks for: the first entry not below (key, recno), or above it when strict.
struct Target {
  const unsigned char* key;
  uint32_t recno;
  bool strict;
};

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

inline dbase_internal::DbError* err_of(NdxFile* ix) { return ix ? &ix->error : nullptr; }

// The codes of one header read, one block per operation (see db_detail.h): the read failed,
// the file ended inside it, the layout bytes changed, root or page count outside the file;
// with the size check, fstat failed and the file is shorter than its page count.
struct HeaderDetails {
  DbDetail read, short_read, layout, root;
  DbDetail stat = DETAIL_NONE, size = DETAIL_NONE;
};
inline constexpr HeaderDetails OPEN_HEADER_DETAILS = {
    DETAIL_NDX_OPEN_HEADER_READ, DETAIL_NDX_OPEN_HEADER_SHORT, DETAIL_NDX_OPEN_HEADER_LAYOUT,
    DETAIL_NDX_OPEN_HEADER_ROOT,  DETAIL_NDX_OPEN_HEADER_STAT,  DETAIL_NDX_OPEN_HEADER_SIZE};

inline Level& leaf(Cursor* cur) { return cur->lv[cur->depth - 1]; }
inline bool valid_key_args(NdxFile* ix, const unsigned char* key) { return ix && key; }

// ---------------------------------------------------------------- ndx_pages.cc
// Unmaps the handle's mapping (at close, and when reads go back to pread).
void unmap_file(NdxFile* ix);
// Copies size bytes at offset (inside one page) out of the mapping, mapping the file again
// when they lie beyond it; else reads them by pread. False, with errno (0: the file does not
// hold them), as read_at.
bool fetch(NdxFile* ix, void* dest, size_t size, off_t offset);
// DB_OK when the file holds pages whole pages; stat_detail for an fstat failure, size_detail
// when the file is shorter.
int check_pages_fit(NdxFile* ix, uint32_t pages, DbDetail stat_detail, DbDetail size_detail);
// The header's root and page count, checked against the fixed layout; check_size also checks
// the page count against the file's size.
int read_header(NdxFile* ix, Header* h, const HeaderDetails& detail, bool check_size = false);
// Reads and checks one page: within the file, a count that fits, children inside the file,
// entries in order (check_page_order); inside an operation of the directory a page this
// handle checked earlier in the same operation is read without the checks (the handle's
// checked pages). DB_OK, else the failure with its detail.
int read_page(NdxFile* ix, const Header& h, uint32_t page, unsigned char* b);
// Forgets the checked pages and frees their memory (at close).
void forget_checked(NdxFile* ix);
// DB_OK when the page's entries are in order (a leaf's strictly by key and record number,
// an interior page's separators never descending); DB_ERR_CORRUPT otherwise.
int check_page_order(NdxFile* ix, const unsigned char* b);
// The shared pages lock of a reader (waits behind the turnstile, bounded).
int reader_lock(NdxFile* ix);
void reader_unlock(NdxFile* ix);
// The index lock for one change, unless the caller holds it (ndx_lock).
int writer_begin(NdxFile* ix, bool* temporary);
void writer_end(NdxFile* ix, bool temporary);
// The turnstile and the exclusive pages lock of a writer, taken only while it writes pages.
int pages_lock(NdxFile* ix);
void pages_unlock(NdxFile* ix);

// ---------------------------------------------------------------- ndx_cursor.cc
// Positions on the target's place, descending as mode says. DB_AT_END: every entry lies
// before it; the cursor is then past the end of the last leaf.
int seek(NdxFile* ix, const Header& h, Cursor* cur, const Target& t, Mode mode);
// The place of a new entry (see ndx_cursor.cc).
int seek_for_add(NdxFile* ix, const Header& h, Cursor* cur, const Target& t);
// Moves past the last entry of the previous leaf (idx = its count); DB_AT_START at the first.
int prev_leaf(NdxFile* ix, const Header& h, Cursor* cur);

// ---------------------------------------------------------------- ndx_write.cc
// Frees the handle's write scratch (at close).
void free_write_scratch(NdxFile* ix);

// ---------------------------------------------------------------- ndx_verify.cc
// Checks every page of the cursor's path before a change rewrites pages built from them:
// counts within the page, entries in order, keys within the separators above them, children
// inside the file and the path going where its parents point. DB_OK, or DB_ERR_CORRUPT with
// the detail of the first fault (nothing is written then).
int verify_path(NdxFile* ix, const Header& h, const Cursor* cur);

}  // namespace ndx_internal
