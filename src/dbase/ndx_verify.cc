// The check of the pages a change is about to rewrite. A change builds its new pages from
// the ones its descent read; a malformed one among them (a count beyond the page, keys out
// of order, a key outside the separators above it, a child outside the file or not the page
// the descent went to) would be copied into the file and spread. So every page of the path
// is checked first, and a change on a bad path is refused before anything is written.

#include "dbase/dbase.h"
#include "dbase/dbase_internal.h"
#include "dbase/ndx_internal.h"

using namespace dbase_internal;
using namespace ndx_internal;

namespace {

int refuse(NdxFile* ix, DbDetail detail) { return db_fail(err_of(ix), DB_ERR_CORRUPT, detail); }

}  // namespace

namespace ndx_internal {

int verify_path(NdxFile* ix, const Header& h, const Cursor* cur) {
  if (cur->depth < 1 || cur->depth > MAX_DEPTH) return refuse(ix, DETAIL_NDX_VERIFY_SHAPE);
  const unsigned char* lo = nullptr;  // bounds inherited from the separators above
  const unsigned char* hi = nullptr;
  for (int l = 0; l < cur->depth; ++l) {
    const Level& lv = cur->lv[l];
    const unsigned char* b = lv.b;
    int n = int(count_of(b));
    bool leaf_page = is_leaf(b);
    if (leaf_page != (l == cur->depth - 1)) return refuse(ix, DETAIL_NDX_VERIFY_SHAPE);
    if (lv.page < 1 || lv.page >= h.pages) return refuse(ix, DETAIL_NDX_VERIFY_CHILD);
    if (n < 0 || n > ix->kpp || (!leaf_page && 4 + n * ix->group + 4 > PAGE))
      return refuse(ix, DETAIL_NDX_VERIFY_COUNT);
    if (lv.idx < 0 || lv.idx > n) return refuse(ix, DETAIL_NDX_VERIFY_SHAPE);
    // Every page of the path was read by read_page, which checked its order; only a copy
    // the seek edited since (a separator lowered by place_for_insert) is checked again.
    // Entries in order, the keys within the bounds are the first and the last.
    for (int i = 1; i < n && cur->changed[l]; ++i) {
      int c = leaf_page ? compare_entry(ix, key_of(ix, b, i - 1), recno_of(ix, b, i - 1),
                                        key_of(ix, b, i), recno_of(ix, b, i))
                        : compare_keys(ix, key_of(ix, b, i - 1), key_of(ix, b, i));
      if (leaf_page ? c >= 0 : c > 0) return refuse(ix, DETAIL_NDX_VERIFY_ORDER);
    }
    if (n > 0 && ((lo && compare_keys(ix, key_of(ix, b, 0), lo) < 0) ||
                  (hi && compare_keys(ix, key_of(ix, b, n - 1), hi) > 0)))
      return refuse(ix, DETAIL_NDX_VERIFY_BOUNDS);
    if (leaf_page) break;
    for (int i = 0; i <= n; ++i) {
      uint32_t c = left_of(ix, b, i);
      if (c < 1 || c >= h.pages || c == lv.page) return refuse(ix, DETAIL_NDX_VERIFY_CHILD);
    }
    if (left_of(ix, b, lv.idx) != cur->lv[l + 1].page) return refuse(ix, DETAIL_NDX_VERIFY_SHAPE);
    if (lv.idx > 0) lo = key_of(ix, b, lv.idx - 1);
    if (lv.idx < n) hi = key_of(ix, b, lv.idx);
  }
  return DB_OK;
}

}  // namespace ndx_internal
