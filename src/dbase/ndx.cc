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
// the copy out of the mapping catches (db_map.cc): the handle goes back to pread and
// the page is reported corrupt; a page beyond the mapped length is checked against the new
// size and reported corrupt. ndx_create therefore rewrites a file in place before cutting it to its new
// length, so a handle that reads the new header is never sent past the new end. When a
// mapping cannot be made the handle reads by pread. Writers write with pwrite (and
// fdatasync on a flush), never through the mapping.

//
// The code is in four rooms: ndx.cc creation, open and close, the flush and the caller's
// lock; ndx_pages.cc the mapping, page reads and the page locks; ndx_cursor.cc finds and
// steps; ndx_write.cc adds, removes and splits. ndx_internal.h holds what they share.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/base.h"
#include "dbase/dbase.h"
#include "dbase/dbase_internal.h"
#include "dbase/ndx_internal.h"

using namespace dbase_internal;
using namespace ndx_internal;

// ---------------------------------------------------------------- public operations

namespace {

// A header page's key expression into out: its bytes up to a NUL (other writers leave
// garbage after it), trailing blanks removed, at most MAX_EXPRESSION of them.
void expression_of(const unsigned char* b, char* out, size_t size) {
  size_t len = 0;
  while (len < size_t(MAX_EXPRESSION) && len + 1 < size && 24 + len < size_t(PAGE) && b[24 + len] != 0) {
    out[len] = static_cast<char>(b[24 + len]);
    ++len;
  }
  while (len > 0 && out[len - 1] == ' ') --len;
  out[len] = '\0';
}

}  // namespace

int ndx_create(const char* path, const char* expression, int key_length, char type) {
  if (!path || !expression) return db_fail(DB_ERR_ARG, DETAIL_NDX_CREATE_ARG);
  size_t elen = std::strlen(expression);
  if (elen == 0 || elen > MAX_EXPRESSION) return db_fail(DB_ERR_ARG, DETAIL_NDX_CREATE_EXPRESSION);
  int ktype;
  if (type == 'C') {
    if (key_length < 1 || key_length > DB_MAX_KEY)
      return db_fail(DB_ERR_ARG, DETAIL_NDX_CREATE_KEY_LENGTH);
    ktype = 0;
  } else if (type == 'N') {
    key_length = 8;
    ktype = 1;
  } else {
    return db_fail(DB_ERR_ARG, DETAIL_NDX_CREATE_TYPE);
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
  return db_write_new_file(path, image, sizeof image, DETAIL_NDX_CREATE_OPEN,
                           DETAIL_NDX_CREATE_KIND, DETAIL_NDX_CREATE_WRITE);
}

int ndx_open(const char* path, NdxFile** out) {
  int injected;
  if (db_injected(DB_OP_OPEN, &injected)) return injected;
  if (!path || !out) return db_fail(DB_ERR_ARG, DETAIL_NDX_OPEN_ARG);
  int fd;
  if (int r = db_open_regular(path, &fd, DETAIL_NDX_OPEN_OPEN, DETAIL_NDX_OPEN_STAT); r != DB_OK)
    return r;
  unsigned char b[PAGE];
  DbDetail detail = DETAIL_NONE;
  int err = 0;
  if (!read_at(fd, b, PAGE, 0, nullptr)) {
    err = errno;
    detail = err ? DETAIL_NDX_OPEN_READ : DETAIL_NDX_OPEN_SHORT;
  }
  int key_length = get_le16(b + 12), kpp = get_le16(b + 14), ktype = get_le16(b + 16);
  long group = long(get_le32(b + 18));
  if (!detail) {
    if (key_length < 1 || key_length > DB_MAX_KEY) detail = DETAIL_NDX_OPEN_KEY_LENGTH;
    else if (ktype > 1 || (ktype == 1 && key_length != 8)) detail = DETAIL_NDX_OPEN_KEY_TYPE;
    else if (group < key_length + 8 || group > 508) detail = DETAIL_NDX_OPEN_GROUP;
    else if (kpp < 1 || 4 + kpp * group > PAGE) detail = DETAIL_NDX_OPEN_KPP;
  }
  NdxFile* ix = nullptr;
  if (!detail) {
    ix = new (std::nothrow) NdxFile;
    if (!ix) detail = DETAIL_NDX_OPEN_MEMORY;
  }
  if (detail) {
    close(fd);
    if (detail == DETAIL_NDX_OPEN_READ) return db_fail(DB_ERR_IO, detail, err);
    if (detail == DETAIL_NDX_OPEN_MEMORY) return db_fail(DB_ERR_FULL, detail);
    return db_fail(DB_ERR_CORRUPT, detail);
  }
  ix->fd = fd;
  ix->key_length = key_length;
  ix->kpp = kpp;
  ix->group = int(group);
  ix->type = ktype;
  ix->unique = b[23] != 0;
  std::memcpy(ix->fixed, b + 12, sizeof ix->fixed);
  expression_of(b, ix->expression, sizeof ix->expression);
  // The header under the shared pages lock, so a split's new root and page count are
  // seen together.
  Header h;
  int r = reader_lock(ix);
  if (r == DB_OK) {
    r = read_header(ix, &h, OPEN_HEADER_DETAILS, true);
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

int ndx_read_expression(const char* path, char* expression, size_t size, int* key_length) {
  if (!path || !expression || size == 0 || !key_length)
    return db_fail(DB_ERR_ARG, DETAIL_NDX_EXPRESSION_ARG);
  int fd = -1;
  if (int r = db_open_regular(path, &fd, DETAIL_NDX_EXPRESSION_OPEN, DETAIL_NDX_EXPRESSION_STAT); r != DB_OK)
    return r;
  unsigned char b[PAGE];
  bool whole = read_at(fd, b, PAGE, 0, nullptr);
  int err = errno;
  close(fd);
  if (!whole) return err ? db_fail(DB_ERR_IO, DETAIL_NDX_EXPRESSION_READ, err)
                         : db_fail(DB_ERR_CORRUPT, DETAIL_NDX_EXPRESSION_SHORT);
  int length = get_le16(b + 12);
  if (length < 1 || length > DB_MAX_KEY) return db_fail(DB_ERR_CORRUPT, DETAIL_NDX_EXPRESSION_LENGTH);
  char text[MAX_EXPRESSION + 1];
  expression_of(b, text, sizeof text);
  std::snprintf(expression, size, "%s", text);
  *key_length = length;
  return DB_OK;
}

int ndx_close(NdxFile* index) {
  int injected;
  if (db_injected(DB_OP_CLOSE, &injected, err_of(index))) return injected;
  if (!index) return db_fail(err_of(index), DB_ERR_ARG, DETAIL_NDX_CLOSE_ARG);
  int result = DB_OK;
  if (index->dirty && !index->dir && db_durable() && io_sync(index->fd) != 0)
    result = db_fail(err_of(index), DB_ERR_IO, DETAIL_NDX_CLOSE_SYNC, errno);
  unmap_file(index);
  if (close(index->fd) != 0 && result == DB_OK)
    result = db_fail(err_of(index), DB_ERR_IO, DETAIL_NDX_CLOSE_CLOSE, errno);
  delete index->kept;
  forget_checked(index);
  free_write_scratch(index);
  delete index;
  return result;
}

int ndx_key_length(NdxFile* index) { return index ? index->key_length : 0; }
char ndx_key_type(NdxFile* index) { return index ? (index->type ? 'N' : 'C') : 0; }
const char* ndx_expression(NdxFile* index) { return index ? index->expression : ""; }
int ndx_detail_code(NdxFile* index) { return index ? index->error.detail : 0; }
int ndx_last_errno(NdxFile* index) { return index ? index->error.err : 0; }

int ndx_flush(NdxFile* index) {
  int injected;
  if (db_injected(DB_OP_FLUSH, &injected, err_of(index))) return injected;
  if (!index) return db_fail(err_of(index), DB_ERR_ARG, DETAIL_NDX_FLUSH_ARG);
  // An attached index's changes are durable through the directory's journal.
  if (index->dirty && !index->dir && db_durable() && io_sync(index->fd) != 0)
    return db_fail(err_of(index), DB_ERR_IO, DETAIL_NDX_FLUSH_SYNC, errno);
  index->dirty = false;
  return DB_OK;
}

int ndx_lock(NdxFile* index) {
  if (!index) return db_fail(err_of(index), DB_ERR_ARG, DETAIL_NDX_LOCK_ARG);
  if (index->locked) return db_fail(err_of(index), DB_ALREADY_LOCKED, DETAIL_NDX_LOCK_HELD);
  int r = region_lock_caller(index->fd, NDX_LOCK_INDEX);
  if (r != DB_OK)
    return db_fail(err_of(index), r, DETAIL_NDX_LOCK_LOCK, r == DB_LOCKED ? 0 : errno);
  index->locked = true;
  return DB_OK;
}

int ndx_unlock(NdxFile* index) {
  if (!index) return db_fail(err_of(index), DB_ERR_ARG, DETAIL_NDX_UNLOCK_ARG);
  if (!index->locked) return db_fail(err_of(index), DB_INDEX_NOT_LOCKED, DETAIL_NDX_UNLOCK_NONE);
  if (region_unlock(index->fd, NDX_LOCK_INDEX) != DB_OK)
    return db_fail(err_of(index), DB_ERR_IO, DETAIL_NDX_UNLOCK_IO, errno);
  index->locked = false;
  return DB_OK;
}

int ndx_attach(NdxFile* index, DbDir* dir, int number) {
  if (!index || !dir || number < 1 || !dir_same_file(dir, number, index->fd))
    return db_fail(err_of(index), DB_ERR_ARG, DETAIL_NDX_ATTACH);
  index->dir = dir;
  index->dir_file = number;
  forget_checked(index);  // another directory's operations have numbers of their own
  return DB_OK;
}
