// The write path: an add or a remove builds the changed pages in memory (splitting up to
// the root), then commits them under the pages lock, new pages first, then the header, then
// the old pages from the root down (see ndx.cc for why that order loses no entry).

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "base/base.h"
#include "dbase/dbase.h"
#include "dbase/dbase_internal.h"
#include "dbase/ndx_internal.h"

using namespace dbase_internal;
using namespace ndx_internal;

namespace {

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

// Inside an operation of the directory: the same writes in the same order, staged.
int stage_change(NdxFile* ix, Change* ch) {
  for (int i = 0; i < ch->count; ++i) {
    if (!ch->w[i].fresh) continue;
    int r =
        dir_stage(ix->dir, err_of(ix), ix->dir_file, ch->w[i].b, PAGE, off_t(ch->w[i].page) * PAGE);
    if (r != DB_OK) return r;
  }
  if (ch->after.root != ch->before.root || ch->after.pages != ch->before.pages) {
    unsigned char h[8];
    put_le32(h, ch->after.root);
    put_le32(h + 4, ch->after.pages);
    int r = dir_stage(ix->dir, err_of(ix), ix->dir_file, h, sizeof h, 0);
    if (r != DB_OK) return r;
  }
  for (int level = 0; level < MAX_DEPTH; ++level) {
    for (int i = 0; i < ch->count; ++i) {
      PageWrite& w = ch->w[i];
      if (w.fresh || w.level != level) continue;
      int r = dir_stage(ix->dir, err_of(ix), ix->dir_file, w.b, PAGE, off_t(w.page) * PAGE);
      if (r != DB_OK) return r;
    }
  }
  return DB_OK;
}

int commit(NdxFile* ix, Change* ch) {
  // Writing beyond the end of a file whose header claims more pages than it holds would
  // leave a hole of zero pages in it.
  if (ch->after.pages != ch->before.pages) {
    int r = check_pages_fit(ix, ch->before.pages, DETAIL_NDX_COMMIT_STAT, DETAIL_NDX_COMMIT_SIZE);
    if (r != DB_OK) return r;
  }
  if (dir_staging(ix->dir)) return stage_change(ix, ch);
  int r = pages_lock(ix);
  if (r != DB_OK) return r;
  int result = DB_OK;
  for (int i = 0; i < ch->count && result == DB_OK; ++i) {
    if (ch->w[i].fresh && !write_at(ix->fd, ch->w[i].b, PAGE, off_t(ch->w[i].page) * PAGE))
      result = db_fail(err_of(ix), DB_ERR_IO, DETAIL_NDX_COMMIT_NEW_PAGE, errno);
  }
  if (result == DB_OK &&
      (ch->after.root != ch->before.root || ch->after.pages != ch->before.pages)) {
    unsigned char h[8];
    put_le32(h, ch->after.root);
    put_le32(h + 4, ch->after.pages);
    if (!write_at(ix->fd, h, sizeof h, 0))
      result = db_fail(err_of(ix), DB_ERR_IO, DETAIL_NDX_COMMIT_HEADER, errno);
  }
  for (int level = 0; level < MAX_DEPTH && result == DB_OK; ++level) {
    for (int i = 0; i < ch->count && result == DB_OK; ++i) {
      PageWrite& w = ch->w[i];
      if (!w.fresh && w.level == level && !write_at(ix->fd, w.b, PAGE, off_t(w.page) * PAGE))
        result = db_fail(err_of(ix), DB_ERR_IO, DETAIL_NDX_COMMIT_OLD_PAGE, errno);
    }
  }
  pages_unlock(ix);
  if (result == DB_OK) ix->dirty = true;
  return result;
}

}  // namespace

namespace ndx_internal {

struct WriteScratch {
  Cursor cursor;
  Change change;
  LeafEntry* ents = nullptr;                  // kpp + 1: a leaf's entries and the new one
  unsigned char (*keys)[DB_MAX_KEY] = nullptr;  // kpp + 1: an interior page's and the new one
  uint32_t* child = nullptr;                  // kpp + 2
};

void free_write_scratch(NdxFile* ix) {
  if (!ix->scratch) return;
  delete[] ix->scratch->ents;
  delete[] ix->scratch->keys;
  delete[] ix->scratch->child;
  delete ix->scratch;
  ix->scratch = nullptr;
}

}  // namespace ndx_internal

namespace {

// The handle's scratch (its cursor and change), made at its first change; null when there
// is no memory for it.
WriteScratch* scratch_of(NdxFile* ix) {
  if (!ix->scratch) ix->scratch = new (std::nothrow) WriteScratch;
  return ix->scratch;
}

// The scratch's change, empty, for a change from header h, with the arrays a page is built
// from (made at the first change that builds one); null when there is no memory for them.
Change* fresh_change(NdxFile* ix, const Header& h) {
  WriteScratch* s = ix->scratch;
  if (!s->ents) s->ents = new (std::nothrow) LeafEntry[size_t(ix->kpp) + 1];
  if (!s->keys) s->keys = new (std::nothrow) unsigned char[size_t(ix->kpp) + 1][DB_MAX_KEY];
  if (!s->child) s->child = new (std::nothrow) uint32_t[size_t(ix->kpp) + 2];
  if (!s->ents || !s->keys || !s->child) return nullptr;
  s->change.count = 0;
  s->change.before = h;
  s->change.after = h;
  return &s->change;
}

uint32_t allocate(NdxFile* ix, Change* ch, int* err) {
  if (ch->after.pages >= 0x7FFFFFFFu) {
    *err = db_fail(err_of(ix), DB_ERR_FULL, DETAIL_NDX_ADD_PAGES_FULL);
    return 0;
  }
  return ch->after.pages++;
}

// Inserts (key, recno) at the cursor's leaf position, splitting pages up to the root.
// The scratch was made by run_change.
int insert_at(NdxFile* ix, Cursor* cur, const Header& h, const unsigned char* key, uint32_t recno) {
  Change* ch = fresh_change(ix, h);
  if (!ch) return db_fail(err_of(ix), DB_ERR_FULL, DETAIL_NDX_ADD_MEMORY);
  LeafEntry* ents = ix->scratch->ents;
  auto* keys = ix->scratch->keys;
  uint32_t* child = ix->scratch->child;
  int err = DB_OK;
  {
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
      uint32_t fresh = allocate(ix, ch, &err);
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
        uint32_t fresh = allocate(ix, ch, &err);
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
      for (int i = 0; i < ch->count; ++i)
        written = written || (!ch->w[i].fresh && ch->w[i].page == cur->lv[l].page);
      if (cur->changed[l] && !written)
        std::memcpy(add_write(ch, cur->lv[l].page, false, l)->b, cur->lv[l].b, PAGE);
    }
    if (pending && err == DB_OK) {
      uint32_t root = allocate(ix, ch, &err);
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
  return err;
}

// The scratch was made by run_change.
int remove_at(NdxFile* ix, Cursor* cur, const Header& h) {
  Change* ch = fresh_change(ix, h);
  if (!ch) return db_fail(err_of(ix), DB_ERR_FULL, DETAIL_NDX_REMOVE_MEMORY);
  LeafEntry* ents = ix->scratch->ents;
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
  return commit(ix, ch);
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
    if (r != DB_OK)
      return r == DB_AT_START ? db_fail(err_of(ix), DB_ERR_CORRUPT, DETAIL_NDX_ADD_PLACE_NO_LEAF)
                              : r;
    back = 1;
  }
  while (count_of(leaf(cur).b) == 0 && back < moved) {
    int r = prev_leaf(ix, h, cur);
    if (r != DB_OK)
      return r == DB_AT_START ? db_fail(err_of(ix), DB_ERR_CORRUPT, DETAIL_NDX_ADD_PLACE_EMPTY) : r;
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

// Runs one change of the index: the writer's locks, a cursor and a fresh header around
// change(h, cur), whose result is the operation's. The cursor and the pages the change
// builds are the handle's scratch.
template <typename Change>
int run_change(NdxFile* index, DbDetail no_memory_detail, const HeaderDetails& header_detail,
               Change change) {
  bool temporary;
  int r = writer_begin(index, &temporary);
  if (r != DB_OK) return r;
  Header h;
  WriteScratch* s = scratch_of(index);
  Cursor* cur = s ? &s->cursor : nullptr;
  int result;
  if (!cur) {
    result = db_fail(err_of(index), DB_ERR_FULL, no_memory_detail);
  } else if ((r = read_header(index, &h, header_detail)) != DB_OK) {
    result = r;
  } else {
    // What the last change left in it means nothing to this one.
    cur->depth = 0;
    std::memset(cur->changed, 0, sizeof cur->changed);
    result = change(h, cur);
  }
  writer_end(index, temporary);
  return result;
}

}  // namespace

int ndx_add(NdxFile* index, const unsigned char* key, long recno) {
  int injected;
  if (db_injected(DB_OP_ADD, &injected, err_of(index))) return injected;
  if (!valid_key_args(index, key) || recno < 1 || recno > 0xFFFFFFFFL)
    return db_fail(err_of(index), DB_ERR_ARG, DETAIL_NDX_ADD_ARG);
  // Outside an operation a change of an attached index would bypass the journal and the
  // read sections that trust what they kept.
  if (index->dir && !dir_staging(index->dir))
    return db_fail(err_of(index), DB_ERR_ARG, DETAIL_NDX_ADD_OUTSIDE);
  index->kept_section = 0;  // the pages it holds are about to change
  if (index->kpp < 3)
    return db_fail(err_of(index), DB_ERR_FULL,
                   DETAIL_NDX_ADD_SMALL_PAGES);  // pages too small to split
  return run_change(index, DETAIL_NDX_ADD_CURSOR_MEMORY,
                    {DETAIL_NDX_ADD_HEADER_READ, DETAIL_NDX_ADD_HEADER_SHORT,
                     DETAIL_NDX_ADD_HEADER_LAYOUT, DETAIL_NDX_ADD_HEADER_ROOT},
                    [&](Header& h, Cursor* cur) {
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
    if ((r = verify_path(index, h, cur)) != DB_OK) return r;
    return insert_at(index, cur, h, key, uint32_t(recno));
  });
}

int ndx_remove(NdxFile* index, const unsigned char* key, long recno) {
  int injected;
  if (db_injected(DB_OP_REMOVE, &injected, err_of(index))) return injected;
  if (!valid_key_args(index, key) || recno < 1 || recno > 0xFFFFFFFFL)
    return db_fail(err_of(index), DB_ERR_ARG, DETAIL_NDX_REMOVE_ARG);
  if (index->dir && !dir_staging(index->dir))
    return db_fail(err_of(index), DB_ERR_ARG, DETAIL_NDX_REMOVE_OUTSIDE);
  index->kept_section = 0;  // the pages it holds are about to change
  return run_change(index, DETAIL_NDX_REMOVE_CURSOR_MEMORY,
                    {DETAIL_NDX_REMOVE_HEADER_READ, DETAIL_NDX_REMOVE_HEADER_SHORT,
                     DETAIL_NDX_REMOVE_HEADER_LAYOUT, DETAIL_NDX_REMOVE_HEADER_ROOT},
                    [&](Header& h, Cursor* cur) {
    int r = seek(index, h, cur, Target{key, uint32_t(recno), false}, COMPOSITE);
    if (r == DB_AT_END) return db_fail(err_of(index), DB_EMPTY, DETAIL_NDX_REMOVE_AFTER_LAST);
    if (r != DB_OK) return r;
    Level& lv = leaf(cur);
    if (compare_entry(index, key_of(index, lv.b, lv.idx), recno_of(index, lv.b, lv.idx), key,
                      uint32_t(recno)) != 0)
      return db_fail(err_of(index), DB_EMPTY, DETAIL_NDX_REMOVE_NO_ENTRY);
    if ((r = verify_path(index, h, cur)) != DB_OK) return r;
    return remove_at(index, cur, h);
  });
}
