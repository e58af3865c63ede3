// The staged writes of an operation of the directory: kept in memory in the order the
// library made them, the last bytes of a range written again replacing the earlier ones,
// and read back under the handles' reads (a page split's new page, a record beyond the end,
// the count an append just raised). An operation is a few writes for one add, change or
// delete, and tens of thousands for a batch of an import: every write is also listed under
// each 512-byte sector it touches (an open-addressing table of (file, sector)), so that
// staging a write and reading a page look only at the writes of their own sectors.
//
// State: each DbDir holds its staging; nothing here is process-wide.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dbase/db_dir_internal.h"

namespace dbase_internal {
namespace {

uint64_t slot_key(int file, uint64_t sector) { return (uint64_t(file) + 1) << 48 | sector; }

// Fibonacci hashing: the product's top bits depend on every bit of the key (the file's
// number above, the sector below), its low ones only on the low bits.
size_t slot_hash(uint64_t key, size_t capacity) {
  int bits = __builtin_ctzll(capacity);  // a power of two, at least 256
  return size_t((key * 0x9E3779B97F4A7C15ULL) >> (64 - bits));
}

StageSlot* find_slot(const DbDir* dir, uint64_t key) {
  if (dir->slot_capacity == 0) return nullptr;
  for (size_t i = slot_hash(key, dir->slot_capacity);; i = (i + 1) & (dir->slot_capacity - 1)) {
    StageSlot* s = &dir->slots[i];
    if (s->key == key) return s;
    if (s->key == 0) return nullptr;
  }
}

// The table at twice the size (or its first size), every slot in use moved over.
bool grow_slots(DbDir* dir) {
  size_t capacity = dir->slot_capacity ? dir->slot_capacity * 2 : 256;
  auto* slots = static_cast<StageSlot*>(malloc(sizeof(StageSlot) * capacity));
  auto* used = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * (capacity / 2)));
  if (!slots || !used) {
    free(slots);
    free(used);
    return false;
  }
  for (size_t i = 0; i < capacity; ++i) slots[i] = StageSlot{};
  for (size_t n = 0; n < dir->slot_count; ++n) {
    const StageSlot& old = dir->slots[dir->slot_used[n]];
    size_t i = slot_hash(old.key, capacity);
    while (slots[i].key != 0) i = (i + 1) & (capacity - 1);
    slots[i] = old;
    used[n] = uint32_t(i);
  }
  free(dir->slots);
  free(dir->slot_used);
  dir->slots = slots;
  dir->slot_used = used;
  dir->slot_capacity = capacity;
  return true;
}

// The slot of key, made when missing (the table kept at most half full); null without memory.
StageSlot* slot_for(DbDir* dir, uint64_t key) {
  if (StageSlot* s = find_slot(dir, key)) return s;
  if ((dir->slot_count + 1) * 2 > dir->slot_capacity && !grow_slots(dir)) return nullptr;
  size_t i = slot_hash(key, dir->slot_capacity);
  while (dir->slots[i].key != 0) i = (i + 1) & (dir->slot_capacity - 1);
  dir->slots[i].key = key;
  dir->slots[i].newest = -1;
  dir->slot_used[dir->slot_count++] = uint32_t(i);
  return &dir->slots[i];
}

bool overlaps(const StagedWrite& s, off_t offset, size_t size) {
  return s.offset < offset + off_t(size) && offset < s.offset + off_t(s.length);
}

// The staged write of exactly (offset, size) that the new bytes may replace in place: the
// newest one of that range, when no write after it touches any byte of the range (else
// replacing it would put the new bytes under the later ones). -1 when there is none.
int same_range(const DbDir* dir, int file, off_t offset, size_t size) {
  uint64_t first = uint64_t(offset) / uint64_t(SECTOR);
  uint64_t last = (uint64_t(offset) + size - 1) / uint64_t(SECTOR);
  const StageSlot* s = find_slot(dir, slot_key(file, first));
  if (!s) return -1;
  int same = -1;
  for (int t = s->newest; t >= 0; t = dir->touches[t].older) {
    const StagedWrite& w = dir->staged[dir->touches[t].write];
    if (w.offset == offset && w.length == size) {
      same = dir->touches[t].write;
      break;
    }
    if (overlaps(w, offset, size)) return -1;
  }
  if (same < 0) return -1;
  for (uint64_t k = first + 1; k <= last; ++k) {
    const StageSlot* o = find_slot(dir, slot_key(file, k));
    for (int t = o ? o->newest : -1; t >= 0 && dir->touches[t].write > same;
         t = dir->touches[t].older)
      if (overlaps(dir->staged[dir->touches[t].write], offset, size)) return -1;
  }
  return same;
}

bool add_touch(DbDir* dir, StageSlot* slot, int write) {
  if (dir->touch_count == dir->touch_capacity) {
    size_t capacity = dir->touch_capacity ? dir->touch_capacity * 2 : 256;
    auto* t = static_cast<StageTouch*>(realloc(dir->touches, sizeof(StageTouch) * capacity));
    if (!t) return false;
    dir->touches = t;
    dir->touch_capacity = capacity;
  }
  dir->touches[dir->touch_count] = StageTouch{write, slot->newest};
  slot->newest = int(dir->touch_count++);
  return true;
}

// The staged writes that touch [offset, offset + size) of file, ascending, into out
// (capacity entries; more are dropped and reported by the count being larger).
size_t writes_over(const DbDir* dir, int file, off_t offset, size_t size, int* out,
                   size_t capacity) {
  uint64_t first = uint64_t(offset) / uint64_t(SECTOR);
  uint64_t last = (uint64_t(offset) + size - 1) / uint64_t(SECTOR);
  size_t n = 0;
  for (uint64_t k = first; k <= last; ++k) {
    const StageSlot* s = find_slot(dir, slot_key(file, k));
    for (int t = s ? s->newest : -1; t >= 0; t = dir->touches[t].older) {
      int w = dir->touches[t].write;
      if (!overlaps(dir->staged[w], offset, size)) continue;
      bool seen = false;  // a write over several sectors is listed under each
      for (size_t i = 0; i < n && i < capacity && !seen; ++i) seen = out[i] == w;
      if (seen) continue;
      if (n < capacity) out[n] = w;
      ++n;
    }
  }
  size_t kept = n < capacity ? n : capacity;
  for (size_t i = 1; i < kept; ++i)
    for (size_t j = i; j > 0 && out[j - 1] > out[j]; --j) std::swap(out[j - 1], out[j]);
  return n;
}

}  // namespace

bool dir_staging(const DbDir* dir) { return dir && dir->staging; }

int dir_stage(DbDir* dir, DbError* where, int file, const void* buffer, size_t size, off_t offset) {
  if (size == 0) return DB_OK;
  // A range written again in the same operation (a leaf changed by a remove, then an add; a
  // record count raised by each append of a batch) keeps one place: the record holds its
  // last bytes once.
  int same = same_range(dir, file, offset, size);
  if (same >= 0) {
    std::memcpy(dir->bytes + dir->staged[same].at, buffer, size);
    return DB_OK;
  }
  if (dir->staged_count == dir->staged_capacity) {
    int capacity = dir->staged_capacity ? dir->staged_capacity * 2 : 64;
    auto* s = static_cast<StagedWrite*>(realloc(dir->staged, sizeof(StagedWrite) * size_t(capacity)));
    if (!s) return db_fail(where, DB_ERR_FULL, DETAIL_DIR_STAGE_MEMORY);
    dir->staged = s;
    dir->staged_capacity = capacity;
  }
  if (dir->used + size > dir->capacity) {
    size_t capacity = dir->capacity ? dir->capacity : 16384;
    while (capacity < dir->used + size) capacity *= 2;
    auto* b = static_cast<unsigned char*>(realloc(dir->bytes, capacity));
    if (!b) return db_fail(where, DB_ERR_FULL, DETAIL_DIR_STAGE_MEMORY);
    dir->bytes = b;
    dir->capacity = capacity;
  }
  int write = dir->staged_count;
  uint64_t first = uint64_t(offset) / uint64_t(SECTOR);
  uint64_t last = (uint64_t(offset) + size - 1) / uint64_t(SECTOR);
  for (uint64_t k = first; k <= last; ++k) {
    StageSlot* slot = slot_for(dir, slot_key(file, k));
    if (!slot || !add_touch(dir, slot, write)) {
      // The touches made so far would name a write that is not there: they go again.
      for (uint64_t j = first; j < k; ++j) {
        StageSlot* made = find_slot(dir, slot_key(file, j));
        made->newest = dir->touches[made->newest].older;
        --dir->touch_count;
      }
      return db_fail(where, DB_ERR_FULL, DETAIL_DIR_STAGE_MEMORY);
    }
  }
  std::memcpy(dir->bytes + dir->used, buffer, size);
  dir->staged[dir->staged_count++] = StagedWrite{file, offset, size, dir->used};
  dir->used += size;
  dir->staged_payload += journal_write_length(size);
  if (offset + off_t(size) > dir->staged_end[file]) dir->staged_end[file] = offset + off_t(size);
  return DB_OK;
}

off_t dir_size(const DbDir* dir, int file, off_t real) {
  if (!dir || !dir->staging) return real;
  return dir->staged_end[file] > real ? dir->staged_end[file] : real;
}

bool dir_read(const DbDir* dir, int file, void* buffer, size_t size, off_t offset,
              long (*read_base)(void* context, void* buffer, size_t size, off_t offset),
              void* context) {
  auto* out = static_cast<unsigned char*>(buffer);
  off_t end = offset + off_t(size);
  int list[64];
  int* over = list;
  size_t n = size == 0 ? 0 : writes_over(dir, file, offset, size, list, 64);
  if (n > 64) {
    over = static_cast<int*>(malloc(sizeof(int) * n));
    if (!over) {
      errno = ENOMEM;
      return false;
    }
    writes_over(dir, file, offset, size, over, n);
  }
  // The last staged write that holds the whole range (a new page) serves it alone.
  long from = -1;
  for (long i = long(n) - 1; i >= 0 && from < 0; --i) {
    const StagedWrite& s = dir->staged[over[i]];
    if (s.offset <= offset && s.offset + off_t(s.length) >= end) from = i;
  }
  bool ok = true;
  if (from >= 0) {
    const StagedWrite& s = dir->staged[over[from]];
    std::memcpy(out, dir->bytes + s.at + size_t(offset - s.offset), size);
  } else {
    long got = read_base(context, buffer, size, offset);
    if (got < 0) {
      ok = false;
    } else if (size_t(got) < size) {
      if (dir_size(dir, file, offset + off_t(got)) < end) {
        errno = 0;
        ok = false;
      } else {
        std::memset(out + got, 0, size - size_t(got));
      }
    }
  }
  for (size_t i = size_t(from + 1); ok && i < n; ++i) {
    const StagedWrite& s = dir->staged[over[i]];
    off_t lo = s.offset > offset ? s.offset : offset;
    off_t hi = s.offset + off_t(s.length) < end ? s.offset + off_t(s.length) : end;
    if (lo < hi)
      std::memcpy(out + (lo - offset), dir->bytes + s.at + size_t(lo - s.offset), size_t(hi - lo));
  }
  if (over != list) free(over);
  return ok;
}

namespace {

// The spare staging arrays at least n writes and size bytes large (kept from one commit to
// the next: a batch's megabytes are not allocated and faulted in again each time).
bool spare_for(DbDir* dir, int n, size_t size) {
  if (n > dir->spare_capacity) {
    auto* w = static_cast<StagedWrite*>(realloc(dir->spare_staged, sizeof(StagedWrite) * size_t(n)));
    if (!w) return false;
    dir->spare_staged = w;
    dir->spare_capacity = n;
  }
  if (n > dir->order_capacity) {
    auto* o = static_cast<int*>(realloc(dir->spare_order, sizeof(int) * size_t(n)));
    if (!o) return false;
    dir->spare_order = o;
    dir->order_capacity = n;
  }
  return grow_bytes(&dir->spare_bytes, &dir->spare_bytes_capacity, size);
}

}  // namespace

int stage_compact(DbDir* dir) {
  int n = dir->staged_count;
  if (n < 2) return DB_OK;
  if (!spare_for(dir, n, dir->used)) return db_fail(DB_ERR_FULL, DETAIL_DIR_COMMIT_MEMORY);
  int* order = dir->spare_order;
  StagedWrite* runs = dir->spare_staged;
  unsigned char* bytes = dir->spare_bytes;
  for (int i = 0; i < n; ++i) order[i] = i;
  const StagedWrite* w = dir->staged;
  std::sort(order, order + n, [w](int a, int b) {
    if (w[a].file != w[b].file) return w[a].file < w[b].file;
    if (w[a].offset != w[b].offset) return w[a].offset < w[b].offset;
    return a < b;
  });
  int count = 0;
  size_t used = 0, payload = 0;
  for (int i = 0; i < n;) {
    // A run: writes of one file that overlap or touch, end to end.
    int j = i + 1;
    off_t start = w[order[i]].offset, end = start + off_t(w[order[i]].length);
    while (j < n && w[order[j]].file == w[order[i]].file && w[order[j]].offset <= end) {
      off_t e = w[order[j]].offset + off_t(w[order[j]].length);
      if (e > end) end = e;
      ++j;
    }
    // Its bytes laid down in the order they were staged, so the last write of a byte wins.
    std::sort(order + i, order + j);
    for (int k = i; k < j; ++k) {
      const StagedWrite& s = w[order[k]];
      std::memcpy(bytes + used + size_t(s.offset - start), dir->bytes + s.at, s.length);
    }
    runs[count++] = StagedWrite{w[order[i]].file, start, size_t(end - start), used};
    used += size_t(end - start);
    payload += journal_write_length(size_t(end - start));
    i = j;
  }
  // The runs become the staging, the old arrays the spares.
  std::swap(dir->staged, dir->spare_staged);
  std::swap(dir->staged_capacity, dir->spare_capacity);
  std::swap(dir->bytes, dir->spare_bytes);
  std::swap(dir->capacity, dir->spare_bytes_capacity);
  dir->staged_count = count;
  dir->used = used;
  dir->staged_payload = payload;
  // The touches name the writes as they were staged: none serves a read from now on.
  for (size_t k = 0; k < dir->slot_count; ++k) dir->slots[dir->slot_used[k]].newest = -1;
  dir->touch_count = 0;
  return DB_OK;
}

bool grow_bytes(unsigned char** buffer, size_t* capacity, size_t need) {
  if (need <= *capacity) return true;
  auto* b = static_cast<unsigned char*>(realloc(*buffer, need));
  if (!b) return false;
  *buffer = b;
  *capacity = need;
  return true;
}

void stage_clear(DbDir* dir) {
  for (size_t n = 0; n < dir->slot_count; ++n) dir->slots[dir->slot_used[n]] = StageSlot{};
  dir->slot_count = 0;
  dir->touch_count = 0;
  dir->staged_count = 0;
  dir->used = 0;
  dir->staged_payload = 0;
  for (off_t& e : dir->staged_end) e = 0;
}

void stage_free(DbDir* dir) {
  free(dir->staged);
  free(dir->bytes);
  free(dir->spare_staged);
  free(dir->spare_order);
  free(dir->spare_bytes);
  free(dir->slots);
  free(dir->slot_used);
  free(dir->touches);
}

off_t stage_end(const DbDir* dir, int file) { return dir->staged_end[file]; }

long stage_sectors(DbDir* dir) {
  size_t count = dir->slot_count;
  if (count > dir->sector_capacity) {
    auto* p = static_cast<SectorChange*>(realloc(dir->sectors, sizeof(SectorChange) * count));
    if (!p) return -1;
    dir->sectors = p;
    dir->sector_capacity = count;
  }
  for (size_t n = 0; n < count; ++n) {
    uint64_t key = dir->slots[dir->slot_used[n]].key;
    dir->sectors[n] = SectorChange{int(key >> 48) - 1, key & ((uint64_t(1) << 48) - 1), 0, 0};
  }
  std::sort(dir->sectors, dir->sectors + count, [](const SectorChange& x, const SectorChange& y) {
    return x.file != y.file ? x.file < y.file : x.sector < y.sector;
  });
  return long(count);
}

size_t stage_record_length(const DbDir* dir) {
  return journal_record_length(dir->slot_count, dir->staged_payload);
}

}  // namespace dbase_internal
