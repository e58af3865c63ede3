// Index pages: reads through the file's mapping (db_map.cc), the header and page reads that
// check what they read, and the readers' and writers' locks around them (the lock table is
// in dbase.h).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/base.h"
#include "dbase/dbase.h"
#include "dbase/dbase_internal.h"
#include "dbase/ndx_internal.h"

using namespace dbase_internal;
using namespace ndx_internal;

namespace ndx_internal {

void unmap_file(NdxFile* ix) { map_release(&ix->map); }

namespace {

long fetch_base(void* context, void* dest, size_t size, off_t offset) {
  NdxFile* ix = static_cast<NdxFile*>(context);
  if (map_read(&ix->map, ix->fd, dest, size, offset, PAGE)) return long(size);
  return errno ? -1 : 0;
}

}  // namespace

// Copies size bytes at offset (inside one page) out of the mapping (db_map.cc), with the
// pages the directory's operation has staged over the file's.
bool fetch(NdxFile* ix, void* dest, size_t size, off_t offset) {
  if (dir_staging(ix->dir))
    return dir_read(ix->dir, ix->dir_file, dest, size, offset, fetch_base, ix);
  return map_read(&ix->map, ix->fd, dest, size, offset, PAGE);
}

// The page count is checked against the file's size at opening and before a change adds
// pages (check_pages_fit). Other operations leave it to the page reads: a page the file does
// not hold gives a short read, reported as corrupt, so an fstat there would only repeat it.
int check_pages_fit(NdxFile* ix, uint32_t pages, DbDetail stat_detail, DbDetail size_detail) {
  // Pages this operation has staged already are held, as the operation sees the file.
  if (off_t(pages) * PAGE <= dir_size(ix->dir, ix->dir_file, 0)) return DB_OK;
  off_t size = file_length(ix->fd);
  if (size < 0) return db_fail(err_of(ix), DB_ERR_IO, stat_detail, errno);
  if (off_t(pages) * PAGE > dir_size(ix->dir, ix->dir_file, size))
    return db_fail(err_of(ix), DB_ERR_CORRUPT, size_detail);
  return DB_OK;
}

int read_header(NdxFile* ix, Header* h, const HeaderDetails& detail, bool check_size) {
  unsigned char b[24];
  if (!fetch(ix, b, sizeof b, 0))
    return errno ? db_fail(err_of(ix), DB_ERR_IO, detail.read, errno)
                 : db_fail(err_of(ix), DB_ERR_CORRUPT, detail.short_read);
  if (std::memcmp(b + 12, ix->fixed, sizeof ix->fixed) != 0)
    return db_fail(err_of(ix), DB_ERR_CORRUPT, detail.layout);
  h->root = get_le32(b);
  h->pages = get_le32(b + 4);
  if (h->pages < 2 || h->root < 1 || h->root >= h->pages)
    return db_fail(err_of(ix), DB_ERR_CORRUPT, detail.root);
  if (check_size) return check_pages_fit(ix, h->pages, detail.stat, detail.size);
  return DB_OK;
}

namespace {

// Whether page was checked in the operation under way; the pages of an earlier operation
// are forgotten first.
bool page_checked(NdxFile* ix, uint32_t page) {
  uint64_t operation = dir_operation(ix->dir);
  if (operation == 0) return false;
  if (ix->checked_operation != operation) {
    for (size_t i = 0; i < ix->checked_count; ++i) ix->checked[ix->checked_list[i] / 8] = 0;
    ix->checked_count = 0;
    ix->checked_operation = operation;
    return false;
  }
  return page / 8 < ix->checked_bytes && (ix->checked[page / 8] >> (page % 8) & 1) != 0;
}

// Notes page as checked in the operation under way (page_checked asked first). Without the
// memory to note it, it is simply checked again at its next read.
void note_checked(NdxFile* ix, uint32_t page) {
  if (ix->checked_operation == 0 || ix->checked_operation != dir_operation(ix->dir)) return;
  size_t at = page / 8;
  if (at >= ix->checked_bytes) {
    size_t bytes = ix->checked_bytes ? ix->checked_bytes : 512;
    while (bytes <= at) bytes *= 2;
    auto* grown = static_cast<unsigned char*>(realloc(ix->checked, bytes));
    if (!grown) return;
    std::memset(grown + ix->checked_bytes, 0, bytes - ix->checked_bytes);
    ix->checked = grown;
    ix->checked_bytes = bytes;
  }
  if (ix->checked_count == ix->checked_capacity) {
    size_t capacity = ix->checked_capacity ? ix->checked_capacity * 2 : 256;
    auto* grown = static_cast<uint32_t*>(realloc(ix->checked_list, capacity * sizeof(uint32_t)));
    if (!grown) return;
    ix->checked_list = grown;
    ix->checked_capacity = capacity;
  }
  ix->checked[at] = static_cast<unsigned char>(ix->checked[at] | (1u << (page % 8)));
  ix->checked_list[ix->checked_count++] = page;
}

}  // namespace

int read_page(NdxFile* ix, const Header& h, uint32_t page, unsigned char* b) {
  if (page < 1 || page >= h.pages)
    return db_fail(err_of(ix), DB_ERR_CORRUPT, DETAIL_NDX_PAGE_NUMBER);
  bool trusted = page_checked(ix, page);
  if (!fetch(ix, b, PAGE, off_t(page) * PAGE))
    return errno ? db_fail(err_of(ix), DB_ERR_IO, DETAIL_NDX_PAGE_IO, errno)
                 : db_fail(err_of(ix), DB_ERR_CORRUPT, DETAIL_NDX_PAGE_SHORT);
  db_note_page_read();
  if (trusted) return DB_OK;
  uint32_t n = count_of(b);
  if (n > uint32_t(ix->kpp)) return db_fail(err_of(ix), DB_ERR_CORRUPT, DETAIL_NDX_PAGE_COUNT);
  if (!is_leaf(b)) {
    if (4 + int(n) * ix->group + 4 > PAGE)
      return db_fail(err_of(ix), DB_ERR_CORRUPT, DETAIL_NDX_PAGE_INTERIOR_COUNT);
    for (int i = 0; i <= int(n); ++i) {
      uint32_t c = left_of(ix, b, i);
      if (c < 1 || c >= h.pages || c == page)
        return db_fail(err_of(ix), DB_ERR_CORRUPT, DETAIL_NDX_PAGE_CHILD);
    }
  }
  int r = check_page_order(ix, b);
  if (r == DB_OK) note_checked(ix, page);
  return r;
}

void forget_checked(NdxFile* ix) {
  free(ix->checked);
  free(ix->checked_list);
  ix->checked = nullptr;
  ix->checked_list = nullptr;
  ix->checked_bytes = ix->checked_count = ix->checked_capacity = 0;
  ix->checked_operation = 0;
}

// Entries of a leaf strictly ascend by (key, record number); separators of an interior page
// do not descend (a run of equal keys may fill several children). The binary searches
// within a page are sound only on pages where this holds.
int check_page_order(NdxFile* ix, const unsigned char* b) {
  int n = int(count_of(b));
  bool leaf_page = is_leaf(b);
  for (int i = 1; i < n; ++i) {
    int c = leaf_page ? compare_entry(ix, key_of(ix, b, i - 1), recno_of(ix, b, i - 1),
                                      key_of(ix, b, i), recno_of(ix, b, i))
                      : compare_keys(ix, key_of(ix, b, i - 1), key_of(ix, b, i));
    if (leaf_page ? c >= 0 : c > 0)
      return db_fail(err_of(ix), DB_ERR_CORRUPT, DETAIL_NDX_PAGE_ORDER);
  }
  return DB_OK;
}

// ---------------------------------------------------------------- locks

int reader_lock(NdxFile* ix) {
  if (ix->dir) {
    int r = dir_read_enter(ix->dir);
    // The directory recorded why (db_detail_code); the handle keeps it too.
    if (r != DB_OK) return db_fail(err_of(ix), r, DbDetail(db_detail_code()), db_last_errno());
    return DB_OK;
  }
  // A writer waiting at the turnstile goes first: a stream of readers cannot starve it.
  int r = db_retry(PAGES_LOCK_TRIES, PAGES_LOCK_SLEEP_US, [&](int) {
    if (region_held_elsewhere(ix->fd, NDX_LOCK_TURNSTILE, F_RDLCK)) return int(DB_LOCKED);
    return region_lock(ix->fd, NDX_LOCK_PAGES, F_RDLCK);
  });
  if (r == DB_OK) return DB_OK;
  if (r == DB_LOCKED) return db_fail(err_of(ix), DB_LOCKED, DETAIL_NDX_READER_LOCK_HELD);
  return db_fail(err_of(ix), r, DETAIL_NDX_READER_LOCK, errno);
}

void reader_unlock(NdxFile* ix) {
  if (ix->dir) {
    dir_read_leave(ix->dir);
    return;
  }
  region_unlock(ix->fd, NDX_LOCK_PAGES);
}

// The index lock for one change, unless the caller holds it (ndx_lock).
int writer_begin(NdxFile* ix, bool* temporary) {
  *temporary = false;
  // Inside an operation of the directory its write lock keeps every other writer out.
  if (ix->locked || dir_staging(ix->dir)) return DB_OK;
  int r = region_lock_retry(ix->fd, NDX_LOCK_INDEX, F_WRLCK, INDEX_LOCK_TRIES, 1000);
  if (r != DB_OK) return db_fail(err_of(ix), r, DETAIL_NDX_WRITER_LOCK, r == DB_LOCKED ? 0 : errno);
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
  int r =
      region_lock_retry(ix->fd, NDX_LOCK_TURNSTILE, F_WRLCK, PAGES_LOCK_TRIES, PAGES_LOCK_SLEEP_US);
  if (r != DB_OK)
    return db_fail(err_of(ix), r, DETAIL_NDX_TURNSTILE_LOCK, r == DB_LOCKED ? 0 : errno);
  r = region_lock_retry(ix->fd, NDX_LOCK_PAGES, F_WRLCK, PAGES_LOCK_TRIES, PAGES_LOCK_SLEEP_US);
  if (r != DB_OK) {
    region_unlock(ix->fd, NDX_LOCK_TURNSTILE);
    return db_fail(err_of(ix), r, DETAIL_NDX_PAGES_LOCK, r == DB_LOCKED ? 0 : errno);
  }
  return DB_OK;
}

// Both at once: the turnstile's only use is to hold readers back until the pages lock is
// taken, so releasing it with the pages lock is as releasing it after.
void pages_unlock(NdxFile* ix) { region_lock_span(ix->fd, NDX_LOCK_PAGES, 2, F_UNLCK); }

}  // namespace ndx_internal
