// Finds and steps: the descent from the root to a leaf (by key, past a run of equal keys, or
// by a binary search among equal separators), the walk across leaves, and ndx_find,
// ndx_next, ndx_prev and ndx_current on top of them. Each step finds its position again,
// first by the hint of the leaf it was last seen on.

#include <sys/types.h>

#include <cstring>
#include <new>

#include "base/base.h"
#include "dbase/dbase.h"
#include "dbase/dbase_internal.h"
#include "dbase/ndx_internal.h"

using namespace dbase_internal;
using namespace ndx_internal;

namespace {


// True when the entry lies before the target's place (every entry before it does too).
bool before_target(const NdxFile* ix, const unsigned char* k, uint32_t r, const Target& t) {
  int c = compare_entry(ix, k, r, t.key, t.recno);
  return t.strict ? c <= 0 : c < 0;
}


int read_counted_page(NdxFile* ix, const Header& h, Cursor* cur, uint32_t page, unsigned char* b) {
  if (--cur->budget < 0) return db_fail(err_of(ix), DB_ERR_CORRUPT, DETAIL_NDX_WALK_BUDGET);
  return read_page(ix, h, page, b);
}

// The last entry under page, down the rightmost edge. *known is false when the leaf at the
// end of that edge is empty (emptied by removals): the subtree may still hold entries.
int peek_last(NdxFile* ix, const Header& h, Cursor* cur, uint32_t page, int level,
              unsigned char* key, uint32_t* recno, bool* known) {
  unsigned char b[PAGE];
  for (;; ++level) {
    if (level >= MAX_DEPTH) return db_fail(err_of(ix), DB_ERR_CORRUPT, DETAIL_NDX_PEEK_DEPTH);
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

// A child's keys lie between the separators around it in its parent: none below the one
// before (the last key of the child to the left), none above its own. A child pointer that
// names another page (its neighbour's, say) breaks that at once, and a walk through it
// would show one leaf twice and hide another without a word.
bool within_separators(NdxFile* ix, const Level& parent, const unsigned char* b) {
  int n = int(count_of(b));
  if (n == 0) return true;
  int j = parent.idx;
  int parent_n = int(count_of(parent.b));
  if (j > 0 && compare_keys(ix, key_of(ix, b, 0), key_of(ix, parent.b, j - 1)) < 0) return false;
  if (j < parent_n && compare_keys(ix, key_of(ix, b, n - 1), key_of(ix, parent.b, j)) > 0)
    return false;
  return true;
}

// Reads page into level `level` and goes down to a leaf, choosing children as mode says.
// At the leaf, idx is 0 (RIGHTMOST: the count).
int descend(NdxFile* ix, const Header& h, Cursor* cur, int level, uint32_t page, Mode mode,
            const Target* t) {
  for (;;) {
    if (level >= MAX_DEPTH) return db_fail(err_of(ix), DB_ERR_CORRUPT, DETAIL_NDX_DESCENT_DEPTH);
    Level& lv = cur->lv[level];
    int r = read_counted_page(ix, h, cur, page, lv.b);
    if (r != DB_OK) return r;
    if (level > 0 && !within_separators(ix, cur->lv[level - 1], lv.b))
      return db_fail(err_of(ix), DB_ERR_CORRUPT, DETAIL_NDX_DESCENT_BOUNDS);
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


}  // namespace

namespace ndx_internal {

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

}  // namespace ndx_internal

namespace {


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

}  // namespace

namespace ndx_internal {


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
  if (!back) return db_fail(err_of(ix), DB_ERR_FULL, DETAIL_NDX_ADD_BACK_MEMORY);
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

}  // namespace ndx_internal

namespace {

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
  if (ix->map.base) {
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
      if (compare_entry(ix, key_of(ix, b, mid), recno_of(ix, b, mid), ix->pos_key, ix->pos_recno) <
          0)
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

// The handle's cursor, made at its first use and kept with the handle; null when there is
// no memory for it.
Cursor* cursor_of(NdxFile* ix) {
  if (!ix->kept) ix->kept = new (std::nothrow) Cursor;
  return ix->kept;
}

// Keeps the cursor that the position was just set from, for the next steps of this read
// section (none outside one).
void keep_path(NdxFile* ix, const Header& h, uint64_t section) {
  ix->kept_section = section;
  ix->kept_root = h.root;
  ix->kept_pages = h.pages;
}

// One step on the path kept from the last find or step of this same read section: the
// neighbour in the leaf copy without reading any page, the next or previous leaf through
// the parent copies. False when no kept path serves (another section, the position set
// some other way): the caller finds the position again from the root. Else true, with the
// step's result in *result.
bool step_kept(NdxFile* ix, Direction dir, uint64_t section, int* result) {
  if (section == 0 || ix->kept_section != section || ix->pos != POS_ON || !ix->kept) return false;
  ix->kept_section = 0;
  Cursor* cur = ix->kept;
  if (cur->depth < 1) return false;
  Level& lv = leaf(cur);
  int n = int(count_of(lv.b));
  if (lv.page != ix->pos_page || lv.idx < 0 || lv.idx >= n ||
      compare_entry(ix, key_of(ix, lv.b, lv.idx), recno_of(ix, lv.b, lv.idx), ix->pos_key,
                    ix->pos_recno) != 0)
    return false;
  Header h;
  h.root = ix->kept_root;
  h.pages = ix->kept_pages;
  // A walk over empty leaves or a loop of pages stays bounded, as a walk from the root is.
  cur->budget = long(h.pages) + long(MAX_DEPTH) * MAX_DEPTH;
  int r;
  if (dir == FORWARD) {
    ++lv.idx;
    r = forward(ix, h, cur);
  } else {
    r = step_back(ix, h, cur);
  }
  if (r == DB_OK) {
    set_position(ix, cur);
    keep_path(ix, h, section);
    *result = DB_OK;
  } else if (r == DB_AT_END) {
    ix->pos = POS_AFTER_LAST;
    *result = db_fail(err_of(ix), DB_AT_END, DETAIL_NDX_STEP_AFTER_LAST);
  } else if (r == DB_AT_START) {
    // Before the first entry of an index that has one (the position was on it).
    ix->pos = POS_BEFORE_FIRST;
    *result = db_fail(err_of(ix), DB_AT_START, DETAIL_NDX_STEP_BEFORE_FIRST);
  } else {
    *result = r;
  }
  return true;
}

// A step from an entry must land strictly after it (forward) or before it (backward) in
// (key, record number) order. Keys out of order in a page or across pages, an entry twice,
// a child pointing back up the tree all show as a step that does not move or goes the
// wrong way; without this check such a file makes a walk over it endless (each step has a
// page budget of its own, a walk of steps has none), while with it a walk visits each of
// the finitely many entries at most once. On a failed check the position stays where it
// was.
struct Saved {
  Position pos;
  unsigned char key[DB_MAX_KEY];
  uint32_t recno;
  uint32_t page;
  int slot;
};

void save_position(const NdxFile* ix, Saved* s) {
  s->pos = ix->pos;
  std::memcpy(s->key, ix->pos_key, size_t(ix->key_length));
  s->recno = ix->pos_recno;
  s->page = ix->pos_page;
  s->slot = ix->pos_slot;
}

int check_moved(NdxFile* ix, const Saved& was, Direction dir) {
  if (was.pos != POS_ON || ix->pos != POS_ON) return DB_OK;
  int c = compare_entry(ix, ix->pos_key, ix->pos_recno, was.key, was.recno);
  if (dir == FORWARD ? c > 0 : c < 0) return DB_OK;
  ix->pos = was.pos;
  std::memcpy(ix->pos_key, was.key, size_t(ix->key_length));
  ix->pos_recno = was.recno;
  ix->pos_page = was.page;
  ix->pos_slot = was.slot;
  return db_fail(err_of(ix), DB_ERR_CORRUPT, DETAIL_NDX_STEP_ORDER);
}

int step_unchecked(NdxFile* index, Direction dir, unsigned char* key, long* recno);

int step(NdxFile* index, Direction dir, unsigned char* key, long* recno) {
  Saved was;
  save_position(index, &was);
  // Entries are reported only once they are known to have moved.
  int r = step_unchecked(index, dir, nullptr, nullptr);
  if (r != DB_OK) return r;
  r = check_moved(index, was, dir);
  if (r != DB_OK) {
    index->kept_section = 0;  // the path reached an entry the position no longer names
    return r;
  }
  report_entry(index, key, recno);
  return DB_OK;
}

int step_unchecked(NdxFile* index, Direction dir, unsigned char* key, long* recno) {
  // The caller's read section, taken before the step's own: a step alone (no section held
  // around it) keeps nothing and steps by the hint, as outside a directory.
  uint64_t section = dir_section(index->dir);
  int r = reader_lock(index);
  if (r != DB_OK) return r;
  int kept_result = DB_OK;
  if (step_kept(index, dir, section, &kept_result)) {
    reader_unlock(index);
    if (kept_result == DB_OK) report_entry(index, key, recno);
    return kept_result;
  }
  // Inside a read section the search from the root below is preferred to the hint: it
  // leaves a path that the section's next steps go on from.
  if (section == 0 && step_by_hint(index, dir) == 1) {
    reader_unlock(index);
    report_entry(index, key, recno);
    return DB_OK;
  }
  index->kept_section = 0;  // the cursor is about to be written over
  Header h;
  Cursor* cur = cursor_of(index);
  int result = DB_OK;
  if (!cur) {
    result = db_fail(err_of(index), DB_ERR_FULL, DETAIL_NDX_STEP_MEMORY);
  } else if ((r = read_header(index, &h,
                              {DETAIL_NDX_STEP_HEADER_READ, DETAIL_NDX_STEP_HEADER_SHORT,
                               DETAIL_NDX_STEP_HEADER_LAYOUT, DETAIL_NDX_STEP_HEADER_ROOT})) !=
             DB_OK) {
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
      keep_path(index, h, section);
      report_entry(index, key, recno);
    } else if (r == DB_AT_END) {
      index->pos = POS_AFTER_LAST;
      result = db_fail(err_of(index), DB_AT_END, DETAIL_NDX_STEP_AFTER_LAST);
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
      keep_path(index, h, section);
      report_entry(index, key, recno);
    } else if (r == DB_AT_START) {
      // Before the start; an index with no entry at all says so.
      int e = seek_last(index, h, cur);
      if (e != DB_OK && e != DB_AT_START) {
        result = e;
      } else {
        index->pos = POS_BEFORE_FIRST;
        result = e == DB_AT_START
                     ? db_fail(err_of(index), DB_EMPTY, DETAIL_NDX_STEP_EMPTY)
                     : db_fail(err_of(index), DB_AT_START, DETAIL_NDX_STEP_BEFORE_FIRST);
      }
    } else {
      result = r;
    }
  }
  reader_unlock(index);
  return result;
}

}  // namespace

int ndx_find(NdxFile* index, const unsigned char* key) {
  int injected;
  if (db_injected(DB_OP_FIND, &injected, err_of(index))) return injected;
  if (!valid_key_args(index, key)) return db_fail(err_of(index), DB_ERR_ARG, DETAIL_NDX_FIND_ARG);
  index->kept_section = 0;
  uint64_t section = dir_section(index->dir);  // the caller's, as for a step
  int r = reader_lock(index);
  if (r != DB_OK) return r;
  Header h;
  Cursor* cur = cursor_of(index);
  int result;
  if (!cur) {
    result = db_fail(err_of(index), DB_ERR_FULL, DETAIL_NDX_FIND_MEMORY);
  } else if ((r = read_header(index, &h,
                              {DETAIL_NDX_FIND_HEADER_READ, DETAIL_NDX_FIND_HEADER_SHORT,
                               DETAIL_NDX_FIND_HEADER_LAYOUT, DETAIL_NDX_FIND_HEADER_ROOT})) !=
             DB_OK) {
    result = r;
  } else if ((r = seek(index, h, cur, Target{key, 0, false}, BY_KEY)) == DB_OK) {
    set_position(index, cur);
    keep_path(index, h, section);
    result = compare_keys(index, index->pos_key, key) == 0 ? DB_OK : DB_GREATER;
  } else if (r == DB_AT_END) {
    r = step_back(index, h, cur);
    if (r == DB_OK || r == DB_AT_START) {
      index->pos = POS_AFTER_LAST;
      result = r == DB_OK ? db_fail(err_of(index), DB_AT_END, DETAIL_NDX_FIND_AFTER_LAST)
                          : db_fail(err_of(index), DB_EMPTY, DETAIL_NDX_FIND_EMPTY);
    } else {
      result = r;
    }
  } else {
    result = r;
  }
  reader_unlock(index);
  return result;
}

int ndx_next(NdxFile* index, unsigned char* key, long* recno) {
  int injected;
  if (db_injected(DB_OP_NEXT, &injected, err_of(index))) return injected;
  if (!index) return db_fail(err_of(index), DB_ERR_ARG, DETAIL_NDX_NEXT_ARG);
  return step(index, FORWARD, key, recno);
}

namespace {

// The entries after the position in the leaf the kept path stands on, up to max in all:
// copied straight out of the leaf copy, each checked to lie beyond the one before it (as a
// step checks), the position left on the last one. Nothing when no kept path serves.
int take_from_kept_leaf(NdxFile* ix, uint64_t section, int max, unsigned char* keys, long* recnos,
                        int* got) {
  if (section == 0 || ix->kept_section != section || ix->pos != POS_ON || !ix->kept) return DB_OK;
  Cursor* cur = ix->kept;
  if (cur->depth < 1) return DB_OK;
  Level& lv = leaf(cur);
  int n = int(count_of(lv.b));
  if (lv.page != ix->pos_page || lv.idx < 0 || lv.idx >= n ||
      compare_entry(ix, key_of(ix, lv.b, lv.idx), recno_of(ix, lv.b, lv.idx), ix->pos_key,
                    ix->pos_recno) != 0)
    return DB_OK;
  size_t length = size_t(ix->key_length);
  int taken = 0;
  while (*got < max && lv.idx + 1 < n) {
    const unsigned char* k = key_of(ix, lv.b, lv.idx + 1);
    uint32_t r = recno_of(ix, lv.b, lv.idx + 1);
    if (compare_entry(ix, k, r, key_of(ix, lv.b, lv.idx), recno_of(ix, lv.b, lv.idx)) <= 0)
      break;  // out of order: the ordinary step after this reports it
    ++lv.idx;
    if (keys) std::memcpy(keys + size_t(*got) * length, k, length);
    recnos[*got] = long(r);
    ++*got;
    ++taken;
  }
  if (taken > 0) set_position(ix, cur);
  return DB_OK;
}

}  // namespace

int ndx_next_many(NdxFile* index, int max, unsigned char* keys, long* recnos, int* got) {
  int injected;
  if (db_injected(DB_OP_NEXT, &injected, err_of(index))) return injected;
  if (!index || max < 0 || !recnos || !got)
    return db_fail(err_of(index), DB_ERR_ARG, DETAIL_NDX_NEXT_MANY_ARG);
  *got = 0;
  // One section for the whole batch (none of its own inside the caller's): an index outside
  // a directory steps one by one, each under its pages lock.
  bool held = false;
  if (index->dir) {
    int r = reader_lock(index);
    if (r != DB_OK) return r;
    held = true;
  }
  int result = DB_OK;
  unsigned char scratch[DB_MAX_KEY];
  while (*got < max) {
    take_from_kept_leaf(index, dir_section(index->dir), max, keys, recnos, got);
    if (*got >= max) break;
    // The next leaf, or the place found again: one ordinary step.
    unsigned char* key = keys ? keys + size_t(*got) * size_t(index->key_length) : scratch;
    long recno = 0;
    result = step(index, FORWARD, key, &recno);
    if (result != DB_OK) break;
    recnos[*got] = recno;
    ++*got;
  }
  if (held) reader_unlock(index);
  return result;
}

int ndx_prev(NdxFile* index, unsigned char* key, long* recno) {
  int injected;
  if (db_injected(DB_OP_PREV, &injected, err_of(index))) return injected;
  if (!index) return db_fail(err_of(index), DB_ERR_ARG, DETAIL_NDX_PREV_ARG);
  return step(index, BACKWARD, key, recno);
}

int ndx_current(NdxFile* index, unsigned char* key, long* recno) {
  int injected;
  if (db_injected(DB_OP_CURRENT, &injected, err_of(index))) return injected;
  if (!index) return db_fail(err_of(index), DB_ERR_ARG, DETAIL_NDX_CURRENT_ARG);
  if (index->pos == POS_AFTER_LAST)
    return db_fail(err_of(index), DB_AT_END, DETAIL_NDX_CURRENT_AFTER_LAST);
  if (index->pos == POS_BEFORE_FIRST)
    return db_fail(err_of(index), DB_AT_START, DETAIL_NDX_CURRENT_BEFORE_FIRST);
  report_entry(index, key, recno);
  return DB_OK;
}

int ndx_place(NdxFile* index, const unsigned char* key, long recno) {
  if (!valid_key_args(index, key) || recno < 0 || recno > 0xFFFFFFFFL)
    return db_fail(err_of(index), DB_ERR_ARG, DETAIL_NDX_PLACE_ARG);
  std::memcpy(index->pos_key, key, size_t(index->key_length));
  index->pos_recno = uint32_t(recno);
  index->pos = POS_ON;
  // No page is known to hold it: the next step searches from the root.
  index->pos_page = 0;
  index->pos_slot = 0;
  index->kept_section = 0;
  return DB_OK;
}

int ndx_place_edge(NdxFile* index, int after_last) {
  if (!index) return db_fail(err_of(index), DB_ERR_ARG, DETAIL_NDX_PLACE_EDGE_ARG);
  index->pos = after_last ? POS_AFTER_LAST : POS_BEFORE_FIRST;
  index->pos_page = 0;
  index->kept_section = 0;
  return DB_OK;
}
