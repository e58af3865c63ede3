// The directory's redo journal: its format, the records of operations, the recovery of a
// writer that died and of a whole directory after a crash, checkpoints. docs/journal.md
// gives the design and the argument that it holds; db_dir.cc drives it.
//
// Journal (all integers little-endian):
//   header, one 512-byte sector at 0 (only its first HEADER_BYTES are written):
//     0 magic "KESTJNL\1"  8 u32 version (3)  12 u32 file count  16 u64 salt
//     24 u32 state (0 CLEAN, 1 WRITING)  28 u32 durable records since the reset
//     32 u64 end (where the next record goes)  40 u64 pending (the WRITING record)
//     48 u64 sequence of the next record  56 u64 checksum of the last record (the chain)
//     64 u64 the directory's identity  72 u64 the companion table's inode number at the reset
//     (0: none)  80..87 zero  88 17 x u64 the inode numbers of the files at the reset
//     224 u64 checksum of bytes 0..223
//     232..463 the same again (one write: cut off part-way, one of the two is whole)
//   Version 3 differs from 2 only in its records' file numbers, which may name the companion
//   table (DB_DIR_COMPANION), and in bytes 72..79: a version 2 journal is read as one of a
//   directory without a companion. Copies of version 2 refuse a version 3 journal, so they
//   never replay or drop a record of the companion they cannot read.
//   records from 512, each a multiple of 8 bytes:
//     0 u32 RECORD_MAGIC  4 u32 length  8 u64 salt  16 u64 sequence  24 u32 writes
//     28 u32 sectors
//     then each changed sector: u32 file  u32 zero  u64 sector number  u64 hash of its
//       content before the operation  u64 hash of its content after it
//     then each write: u32 file  u32 length  u64 offset  bytes (padded to 8)
//     last 8: u64 checksum of everything before it, seeded with the previous record's
//   The salt, the identity (both written at a reset, flushed) and the records are all that
//   matter after a power loss; the other header fields are hints for living copies, written
//   under DIR_LOCK_WRITE.
//
// The sector hashes tie each record to the files it was written for: a record is replayed
// only when every sector it writes holds, on the disk, the content it had before the
// operation or the content after it (as each record after it left it), which is exactly
// what a kill or a power loss can leave. Files restored from a backup, another directory's
// journal, a journal older than the files: their sectors hold something else, and the
// journal is set aside instead of being replayed.

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "base/base.h"
#include "dbase/db_dir_internal.h"
#include "dbase/dbase.h"

namespace dbase_internal {
namespace {

constexpr off_t HEADER_SECTOR = SECTOR;
// The header is one copy of COPY_BYTES written twice in a row by one write: a write cut off
// part-way leaves the first copy whole and new, or the second whole and old.
constexpr size_t COPY_BYTES = 96 + 8 * DIR_MAX_FILES;
constexpr size_t COPY_SUM = COPY_BYTES - 8;  // where a copy's checksum lies
constexpr size_t HEADER_BYTES = 2 * COPY_BYTES;
constexpr uint32_t VERSION = 3;
constexpr uint32_t PREVIOUS_VERSION = 2;  // read as it is: no companion in it
constexpr uint32_t OLD_VERSION = 1;
constexpr uint32_t RECORD_MAGIC = 0x3252544Bu;  // "KTR2"
constexpr size_t RECORD_HEAD = 32;
constexpr size_t SECTOR_ENTRY = 32;
constexpr size_t WRITE_HEAD = 16;
// The largest record: an operation of single changes is a few kilobytes, a batch of an
// import a few megabytes (docs/journal.md states the batch's bound); more is not a record.
constexpr uint64_t RECORD_LIMIT = uint64_t(256) << 20;

const unsigned char JOURNAL_MAGIC[8] = {'K', 'E', 'S', 'T', 'J', 'N', 'L', 1};

uint64_t get_le64(const unsigned char* p) {
  return uint64_t(get_le32(p)) | (uint64_t(get_le32(p + 4)) << 32);
}
void put_le64(unsigned char* p, uint64_t v) {
  put_le32(p, uint32_t(v));
  put_le32(p + 4, uint32_t(v >> 32));
}

// The checksum: eight bytes at a time, each word mixed in with a multiply and a shift, so
// a torn sector, stale bytes or a record of another salt fails to check. Not a defence
// against a forger; the files are the user's own.
uint64_t checksum(uint64_t seed, const unsigned char* p, size_t size) {
  uint64_t h = seed ^ 0x6A09E667F3BCC908ULL;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    h ^= get_le64(p + i);
    h *= 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
  }
  for (; i < size; ++i) {
    h ^= p[i];
    h *= 0x9E3779B97F4A7C15ULL;
  }
  h ^= uint64_t(size);
  h *= 0xBF58476D1CE4E5B9ULL;
  return h ^ (h >> 31);
}

uint64_t sector_hash(const unsigned char* content) {
  return checksum(0x53454354ULL, content, size_t(SECTOR));
}

uint64_t chain_seed(uint64_t salt) {
  unsigned char b[8];
  put_le64(b, salt);
  return checksum(0x4B455354ULL, b, sizeof b);
}

uint64_t random_word(uint64_t avoid) {
  uint64_t v = 0;
  if (getrandom(&v, sizeof v, GRND_NONBLOCK) != ssize_t(sizeof v)) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    v = (uint64_t(ts.tv_sec) << 32) ^ uint64_t(ts.tv_nsec) ^ (uint64_t(getpid()) << 16);
  }
  if (v == avoid || v == 0) v ^= 0x5A5A5A5A5A5A5A5AULL;
  return v;
}

size_t pad8(size_t n) { return (n + 7) & ~size_t(7); }

int io_failure(DbDetail detail, int err) {
  return db_fail(err == ENOSPC || err == EDQUOT || err == EFBIG ? DB_ERR_FULL : DB_ERR_IO, detail,
                 err);
}

// ---------------------------------------------------------------- header

void encode_header(const JournalHeader& h, unsigned char* b) {
  std::memset(b, 0, HEADER_BYTES);
  std::memcpy(b, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC);
  put_le32(b + 8, VERSION);
  put_le32(b + 12, h.file_count);
  put_le64(b + 16, h.salt);
  put_le32(b + 24, h.state);
  put_le32(b + 28, h.durable);
  put_le64(b + 32, h.end);
  put_le64(b + 40, h.pending);
  put_le64(b + 48, h.sequence);
  put_le64(b + 56, h.chain);
  put_le64(b + 64, h.identity);
  put_le64(b + 72, h.inode[DB_DIR_COMPANION]);
  for (int f = 0; f < DIR_MAX_FILES; ++f) put_le64(b + 88 + 8 * f, h.inode[f]);
  put_le64(b + COPY_SUM, checksum(0x48454144ULL, b, COPY_SUM));
  std::memcpy(b + COPY_BYTES, b, COPY_BYTES);
}

// One copy at b: DB_OK with the header decoded, or DB_JOURNAL_UNUSABLE (detail).
int decode_copy(const unsigned char* b, JournalHeader* h) {
  if (std::memcmp(b, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC) != 0)
    return db_fail(DB_JOURNAL_UNUSABLE, DETAIL_JNL_HEADER_MAGIC);
  uint32_t version = get_le32(b + 8);
  if (version == OLD_VERSION) return db_fail(DB_JOURNAL_UNUSABLE, DETAIL_JNL_OLD_VERSION);
  if (version != VERSION && version != PREVIOUS_VERSION)
    return db_fail(DB_JOURNAL_UNUSABLE, DETAIL_JNL_HEADER_MAGIC);
  if (get_le64(b + COPY_SUM) != checksum(0x48454144ULL, b, COPY_SUM))
    return db_fail(DB_JOURNAL_UNUSABLE, DETAIL_JNL_HEADER_CHECKSUM);
  h->file_count = get_le32(b + 12);
  h->salt = get_le64(b + 16);
  h->state = get_le32(b + 24);
  h->durable = get_le32(b + 28);
  h->end = get_le64(b + 32);
  h->pending = get_le64(b + 40);
  h->sequence = get_le64(b + 48);
  h->chain = get_le64(b + 56);
  h->identity = get_le64(b + 64);
  h->inode[DB_DIR_COMPANION] = version == VERSION ? get_le64(b + 72) : 0;
  for (int f = 0; f < DIR_MAX_FILES; ++f) h->inode[f] = get_le64(b + 88 + 8 * f);
  if (h->end < uint64_t(HEADER_SECTOR) || h->end % 8 != 0 || h->state > JOURNAL_WRITING ||
      h->sequence < 1)
    return db_fail(DB_JOURNAL_UNUSABLE, DETAIL_JNL_HEADER_FIELDS);
  return DB_OK;
}

// DB_OK with the header decoded from its first whole copy (the second serves when a write
// was cut off inside the first); DB_JOURNAL_UNUSABLE (detail) when neither is whole, or for
// a version 1 header (older copies of this program) with DETAIL_JNL_OLD_VERSION.
int decode_header(const unsigned char* b, size_t got, JournalHeader* h) {
  if (got < 12 || std::memcmp(b, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC) != 0)
    return db_fail(DB_JOURNAL_UNUSABLE, DETAIL_JNL_HEADER_MAGIC);
  if (get_le32(b + 8) == OLD_VERSION) return db_fail(DB_JOURNAL_UNUSABLE, DETAIL_JNL_OLD_VERSION);
  if (got < COPY_BYTES) return db_fail(DB_JOURNAL_UNUSABLE, DETAIL_JNL_HEADER_SHORT);
  int r = decode_copy(b, h);
  if (r == DB_OK || got < HEADER_BYTES) return r;
  int detail = db_detail_code();
  if (decode_copy(b + COPY_BYTES, h) == DB_OK) return DB_OK;
  return db_fail(DB_JOURNAL_UNUSABLE, DbDetail(detail));
}

// Reads the journal's first size bytes (at most HEADER_BYTES), *got the bytes there (0: an
// empty journal). Once the journal holds its header they are copied out of a read-only
// shared mapping of its start: the kernel's one page cache, so they are the bytes a pread
// would return at that moment, read without a system call. The header is written in place
// and the journal never shrinks while a copy has it open (only a rewrite of the directory,
// under DIR_LOCK_OPEN exclusive, removes or sets it aside), so the mapped bytes stay inside
// the file; one cut by an outside program is caught by the mapping's guarded copy, and from
// then on the start is read by pread.
bool read_journal_start(DbDir* dir, unsigned char* b, size_t size, size_t* got) {
  FileMap* m = &dir->journal_map;
  if (!m->off && m->length >= size && size >= sizeof JOURNAL_MAGIC) {
    if (map_read(m, dir->journal, b, size, 0, 1) &&
        std::memcmp(b, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC) == 0) {
      *got = size;
      return true;
    }
  }
  if (!read_at(dir->journal, b, size, 0, got)) {
    if (errno || *got == 0) return false;
    return true;  // a short header: the decoding says so
  }
  if (!m->off && m->length < size) {
    // The first full read maps the start for the next ones.
    unsigned char again[HEADER_BYTES];
    map_read(m, dir->journal, again, size, 0, 1);
  }
  return true;
}

int write_header(DbDir* dir, const JournalHeader& h, DbDetail detail) {
  unsigned char b[HEADER_BYTES];
  encode_header(h, b);
  if (!write_at(dir->journal, b, sizeof b, 0)) return io_failure(detail, errno);
  return DB_OK;
}

// ---------------------------------------------------------------- sectors of the files

// The content of sector `sector` of file `file` as the file holds it now, bytes beyond its
// end read as zeros. Through the file's mapping where it reaches (no system call: a change
// touches index pages all over the file). Beyond it, the file's length is asked once per
// commit (*size, -1 until then), the mapping grown when the file has grown well past it,
// and a sector wholly past the end (an append's, a new page's) is zeros without a call.
bool read_sector(DbDir* dir, int file, uint64_t sector, off_t* size, unsigned char* out) {
  off_t offset = off_t(sector) * SECTOR;
  FileMap* m = &dir->file_map[file];
  auto mapped = [&] { return !m->off && m->base && uint64_t(offset) + uint64_t(SECTOR) <= m->length; };
  if (!mapped()) {
    if (*size < 0) {
      *size = file_length(dir->fd[file]);
      if (*size < 0) return false;
      // Remapping asks the file's times (an fstat): seldom, after the file grew well past.
      constexpr uint64_t REMAP_STEP = 64 * 1024;
      if (!m->off && *size >= SECTOR && (!m->base || uint64_t(*size) >= m->length + REMAP_STEP)) {
        unsigned char probe;
        map_read(m, dir->fd[file], &probe, 1, *size - 1, size_t(SECTOR));
      }
    }
    if (offset >= *size) {
      std::memset(out, 0, size_t(SECTOR));
      return true;
    }
  }
  if (mapped()) return map_read(m, dir->fd[file], out, size_t(SECTOR), offset, size_t(SECTOR));
  size_t got = 0;
  if (!read_at(dir->fd[file], out, size_t(SECTOR), offset, &got)) {
    if (errno) return false;
    std::memset(out + got, 0, size_t(SECTOR) - got);
  }
  return true;
}

// Each changed sector's hash before the operation (read from the file) and after it (the
// staged writes laid over that content in their order).
int hash_sectors(DbDir* dir, long count) {
  // Kept from one commit to the next: a batch's megabytes are not allocated and zeroed
  // again each time (every sector is read into its place before it is used).
  if (!grow_bytes(&dir->sector_bytes, &dir->sector_bytes_capacity, size_t(count) * size_t(SECTOR)))
    return db_fail(DB_ERR_FULL, DETAIL_DIR_COMMIT_MEMORY);
  unsigned char* after = dir->sector_bytes;
  off_t sizes[DIR_SLOTS];
  for (off_t& size : sizes) size = -1;
  for (long i = 0; i < count; ++i) {
    SectorChange& c = dir->sectors[i];
    unsigned char* content = after + size_t(i) * size_t(SECTOR);
    if (!read_sector(dir, c.file, c.sector, &sizes[c.file], content))
      return db_fail(DB_ERR_IO, DETAIL_JNL_SECTOR_READ, errno);
    c.before = sector_hash(content);
  }
  auto find = [&](int file, uint64_t sector) {
    SectorChange key{file, sector, 0, 0};
    return std::lower_bound(dir->sectors, dir->sectors + count, key,
                            [](const SectorChange& a, const SectorChange& b) {
                              return a.file != b.file ? a.file < b.file : a.sector < b.sector;
                            }) -
           dir->sectors;
  };
  for (int i = 0; i < dir->staged_count; ++i) {
    const StagedWrite& s = dir->staged[i];
    if (s.length == 0) continue;
    uint64_t first = uint64_t(s.offset) / uint64_t(SECTOR);
    long at = find(s.file, first);
    for (uint64_t k = first; uint64_t(k) * uint64_t(SECTOR) < uint64_t(s.offset) + s.length;
         ++k, ++at) {
      uint64_t lo = std::max<uint64_t>(k * uint64_t(SECTOR), uint64_t(s.offset));
      uint64_t hi = std::min<uint64_t>((k + 1) * uint64_t(SECTOR), uint64_t(s.offset) + s.length);
      std::memcpy(after + size_t(at) * size_t(SECTOR) + (lo - k * uint64_t(SECTOR)),
                  dir->bytes + s.at + (lo - uint64_t(s.offset)), size_t(hi - lo));
    }
  }
  for (long i = 0; i < count; ++i)
    dir->sectors[i].after = sector_hash(after + size_t(i) * size_t(SECTOR));
  return DB_OK;
}

// ---------------------------------------------------------------- records

// A record as read back: where its sector entries and writes lie.
struct RecordView {
  const unsigned char* base = nullptr;
  size_t length = 0;
  uint32_t writes = 0;
  uint32_t sectors = 0;
  uint64_t sum = 0;
};

// Whether a record's file number names a file this directory has open: the data file, an
// index, or the companion table (looked for before any recovery).
bool record_file(const DbDir* dir, uint32_t file) {
  return file < uint32_t(DIR_SLOTS) && dir_slot_open(dir, int(file));
}

// Checks the record at b (size bytes available): magic, salt, sequence, length, every
// sector entry and write inside the record and naming a file of the directory, and the
// checksum chained from chain.
bool record_checks(const DbDir* dir, const unsigned char* b, size_t size, uint64_t salt,
                   uint64_t sequence, uint64_t chain, RecordView* view) {
  if (size < RECORD_HEAD + 8) return false;
  if (get_le32(b) != RECORD_MAGIC || get_le64(b + 8) != salt || get_le64(b + 16) != sequence)
    return false;
  uint64_t n = get_le32(b + 4);
  if (n < RECORD_HEAD + 8 || n % 8 != 0 || n > size || n > RECORD_LIMIT) return false;
  uint64_t expected = get_le64(b + n - 8);
  if (checksum(chain, b, size_t(n) - 8) != expected) return false;
  uint32_t writes = get_le32(b + 24);
  uint32_t sectors = get_le32(b + 28);
  size_t at = RECORD_HEAD;
  if (uint64_t(sectors) * SECTOR_ENTRY > n - 8 - at) return false;
  for (uint32_t i = 0; i < sectors; ++i, at += SECTOR_ENTRY)
    if (!record_file(dir, get_le32(b + at))) return false;
  for (uint32_t i = 0; i < writes; ++i) {
    if (at + WRITE_HEAD > n - 8) return false;
    uint32_t file = get_le32(b + at);
    size_t len = get_le32(b + at + 4);
    if (!record_file(dir, file) || at + WRITE_HEAD + pad8(len) > n - 8) return false;
    at += WRITE_HEAD + pad8(len);
  }
  if (at != n - 8) return false;
  *view = RecordView{b, size_t(n), writes, sectors, expected};
  return true;
}

// Writes every write of a checked record onto its file, in order.
int replay_record(DbDir* dir, const RecordView& r, DbDetail detail) {
  size_t at = RECORD_HEAD + size_t(r.sectors) * SECTOR_ENTRY;
  for (uint32_t i = 0; i < r.writes; ++i) {
    const unsigned char* w = r.base + at;
    uint32_t file = get_le32(w);
    size_t len = get_le32(w + 4);
    off_t offset = off_t(get_le64(w + 8));
    if (!write_at(dir->fd[file], w + WRITE_HEAD, len, offset)) return io_failure(detail, errno);
    at += WRITE_HEAD + pad8(len);
  }
  return DB_OK;
}

// The states a sector may hold on the disk: the content before the first record that
// changes it, and after each record that does (hashes[t] after the t-th of them). A power
// loss may also take back a file's growth since its last flush while the sector itself was
// written: for a sector that reaches past the file's end now, the bytes the records wrote
// beyond that end (tail, each with the number t of the record among those that change the
// sector) let its states be rebuilt from what the disk still holds below the end.
struct TailPiece {
  size_t touch;
  uint32_t from;
  std::vector<unsigned char> bytes;
};
struct SectorStates {
  std::vector<uint64_t> hashes;
  std::vector<TailPiece> tail;
};
using SectorKey = std::pair<uint32_t, uint64_t>;
struct SectorKeyHash {
  size_t operator()(const SectorKey& k) const {
    return size_t(k.second * 0x9E3779B97F4A7C15ULL) ^ size_t(k.first);
  }
};
using SectorMap = std::unordered_map<SectorKey, SectorStates, SectorKeyHash>;

// The records' states of each sector; sizes: each file's length now (the tails are kept for
// the bytes beyond it).
void add_states(const RecordView& r, const uint64_t* sizes, SectorMap* states) {
  const unsigned char* e = r.base + RECORD_HEAD;
  for (uint32_t i = 0; i < r.sectors; ++i, e += SECTOR_ENTRY) {
    SectorStates& s = (*states)[SectorKey{get_le32(e), get_le64(e + 8)}];
    if (s.hashes.empty()) s.hashes.push_back(get_le64(e + 16));
    s.hashes.push_back(get_le64(e + 24));
  }
  size_t at = RECORD_HEAD + size_t(r.sectors) * SECTOR_ENTRY;
  for (uint32_t i = 0; i < r.writes; ++i) {
    const unsigned char* w = r.base + at;
    uint32_t file = get_le32(w);
    uint64_t offset = get_le64(w + 8);
    size_t len = get_le32(w + 4);
    at += WRITE_HEAD + pad8(len);
    uint64_t end = offset + len;
    uint64_t from = std::max(offset, sizes[file]);
    while (from < end) {
      uint64_t sector = from / uint64_t(SECTOR);
      uint64_t stop = std::min<uint64_t>(end, (sector + 1) * uint64_t(SECTOR));
      auto it = states->find(SectorKey{file, sector});
      if (it != states->end() && !it->second.hashes.empty()) {
        TailPiece piece{it->second.hashes.size() - 1, uint32_t(from - sector * uint64_t(SECTOR)),
                        std::vector<unsigned char>(w + WRITE_HEAD + (from - offset),
                                                   w + WRITE_HEAD + (stop - offset))};
        it->second.tail.push_back(std::move(piece));
      }
      from = stop;
    }
  }
}

// The hash a sector's content d (SECTOR bytes) takes once the record's writes that fall in it
// are laid over it, and whether the record writes it at all.
bool hash_after_writes(const RecordView& r, uint32_t file, uint64_t sector, const unsigned char* d,
                       uint64_t* hash) {
  unsigned char content[SECTOR];
  std::memcpy(content, d, size_t(SECTOR));
  uint64_t lo_sector = sector * uint64_t(SECTOR), hi_sector = lo_sector + uint64_t(SECTOR);
  bool touched = false;
  size_t at = RECORD_HEAD + size_t(r.sectors) * SECTOR_ENTRY;
  for (uint32_t i = 0; i < r.writes; ++i) {
    const unsigned char* w = r.base + at;
    uint64_t offset = get_le64(w + 8);
    size_t len = get_le32(w + 4);
    if (get_le32(w) == file && offset < hi_sector && offset + len > lo_sector) {
      uint64_t lo = std::max(offset, lo_sector), hi = std::min<uint64_t>(offset + len, hi_sector);
      std::memcpy(content + (lo - lo_sector), w + WRITE_HEAD + (lo - offset), size_t(hi - lo));
      touched = true;
    }
    at += WRITE_HEAD + pad8(len);
  }
  *hash = sector_hash(content);
  return touched;
}

// Whether every sector of states holds one of its states on the disk now: its content
// before the first record that writes it, or after one of them. The last record of the
// chain (last, null when there is none to allow) may also have been cut off inside a
// sector (a write that failed part-way leaves the header WRITING and the record for the
// next copy): such a sector fits when that record's writes laid over it give its after
// state exactly. *any_fits is set when at least one sector fits.
int sectors_fit(DbDir* dir, const SectorMap& states, const uint64_t* sizes,
                const RecordView* last, bool* all_fit, bool* any_fits) {
  *all_fit = true;
  *any_fits = false;
  unsigned char content[SECTOR], rebuilt[SECTOR];
  for (const auto& [key, s] : states) {
    size_t got = 0;
    off_t offset = off_t(key.second) * SECTOR;
    if (!read_at(dir->fd[key.first], content, size_t(SECTOR), offset, &got)) {
      if (errno) return db_fail(DB_ERR_IO, DETAIL_JNL_RECOVER_READ, errno);
      std::memset(content + got, 0, size_t(SECTOR) - got);
    }
    bool fits = false;
    if (uint64_t(offset) + uint64_t(SECTOR) <= sizes[key.first]) {
      fits = std::find(s.hashes.begin(), s.hashes.end(), sector_hash(content)) != s.hashes.end();
    } else {
      // The file ends inside or before this sector: each state t is what the disk holds below
      // the end with the bytes the records up to t wrote beyond it.
      std::memcpy(rebuilt, content, size_t(SECTOR));
      size_t piece = 0;
      for (size_t t = 0; t < s.hashes.size() && !fits; ++t) {
        for (; piece < s.tail.size() && s.tail[piece].touch <= t; ++piece)
          std::memcpy(rebuilt + s.tail[piece].from, s.tail[piece].bytes.data(),
                      s.tail[piece].bytes.size());
        fits = sector_hash(rebuilt) == s.hashes[t];
      }
      std::memcpy(content, rebuilt, size_t(SECTOR));  // with every tail, for the torn check
    }
    uint64_t torn = 0;
    if (!fits && last && hash_after_writes(*last, key.first, key.second, content, &torn))
      fits = torn == s.hashes.back();
    if (fits) {
      *any_fits = true;
    } else {
      *all_fit = false;
    }
  }
  return DB_OK;
}

// Each file's length now (sizes: DIR_SLOTS of them).
int file_sizes(DbDir* dir, uint64_t* sizes) {
  for (int f = 0; f < DIR_SLOTS; ++f) {
    if (!dir_slot_open(dir, f)) continue;
    struct stat st {};
    if (file_stat(dir->fd[f], &st) != 0) return db_fail(DB_ERR_IO, DETAIL_JNL_RECOVER_STAT, errno);
    sizes[f] = uint64_t(st.st_size);
  }
  return DB_OK;
}

// Reads the record of at most limit bytes at offset into *buffer (grown as needed): its
// head first, then the whole length it states. False when it cannot be a whole record
// there (too short, beyond the file); *result DB_OK then, or the read's failure.
bool read_record_at(DbDir* dir, off_t offset, uint64_t file_size, std::vector<unsigned char>* buffer,
                    int* result) {
  *result = DB_OK;
  if (uint64_t(offset) + RECORD_HEAD + 8 > file_size) return false;
  unsigned char head[RECORD_HEAD];
  size_t got = 0;
  if (!read_at(dir->journal, head, sizeof head, offset, &got)) {
    if (errno) *result = db_fail(DB_ERR_IO, DETAIL_JNL_RECOVER_READ, errno);
    return false;
  }
  if (get_le32(head) != RECORD_MAGIC) return false;
  uint64_t n = get_le32(head + 4);
  if (n < RECORD_HEAD + 8 || n % 8 != 0 || n > RECORD_LIMIT || uint64_t(offset) + n > file_size)
    return false;
  try {
    buffer->resize(size_t(n));
  } catch (const std::bad_alloc&) {
    *result = db_fail(DB_ERR_FULL, DETAIL_JNL_RECOVER_MEMORY);
    return false;
  }
  if (!read_at(dir->journal, buffer->data(), size_t(n), offset, &got)) {
    if (errno) *result = db_fail(DB_ERR_IO, DETAIL_JNL_RECOVER_READ, errno);
    return false;
  }
  return true;
}

// Whether a record of the generation salt with a sequence number above `after` begins
// anywhere in the journal from offset on: the sign that records follow one that failed
// its check (damage inside the journal, not a record torn at its end).
bool later_record_exists(DbDir* dir, off_t offset, uint64_t file_size, uint64_t salt,
                         uint64_t after) {
  constexpr size_t CHUNK = 1 << 20;
  std::vector<unsigned char> b(CHUNK + RECORD_HEAD);
  for (uint64_t at = uint64_t(offset) & ~uint64_t(7); at + RECORD_HEAD <= file_size;
       at += CHUNK) {
    size_t got = 0;
    size_t want = size_t(std::min<uint64_t>(CHUNK + RECORD_HEAD, file_size - at));
    if (!read_at(dir->journal, b.data(), want, off_t(at), &got) && errno) return true;
    for (size_t i = 0; i + RECORD_HEAD <= got && i < CHUNK; i += 8) {
      if (get_le32(b.data() + i) == RECORD_MAGIC && get_le64(b.data() + i + 8) == salt &&
          get_le64(b.data() + i + 16) > after)
        return true;
    }
  }
  return false;
}

// The records since the reset that check, in order (their offsets), and whether the
// journal is damaged after them.
struct ChainScan {
  std::vector<std::pair<off_t, size_t>> records;
  bool damaged = false;
  uint64_t bytes = 0;      // the journal's length
  uint64_t last_seed = 0;  // the chain's value the last record was checked with
};

int scan_chain(DbDir* dir, const JournalHeader& h, const uint64_t* sizes, ChainScan* scan,
               SectorMap* states) {
  struct stat st {};
  if (file_stat(dir->journal, &st) != 0) return db_fail(DB_ERR_IO, DETAIL_JNL_RECOVER_STAT, errno);
  uint64_t size = uint64_t(st.st_size);
  scan->bytes = size;
  std::vector<unsigned char> buffer;
  off_t at = HEADER_SECTOR;
  uint64_t sequence = 1;
  uint64_t chain = chain_seed(h.salt);
  for (;;) {
    int r = DB_OK;
    RecordView view;
    if (!read_record_at(dir, at, size, &buffer, &r) ||
        !record_checks(dir, buffer.data(), buffer.size(), h.salt, sequence, chain, &view)) {
      if (r != DB_OK) return r;
      break;
    }
    add_states(view, sizes, states);
    scan->records.emplace_back(at, view.length);
    scan->last_seed = chain;
    at += off_t(view.length);
    ++sequence;
    chain = view.sum;
  }
  // A record that does not check at the end is one a kill or a power loss tore; records of
  // this generation after it mean the journal was damaged in the middle.
  scan->damaged = later_record_exists(dir, at + 8, size, h.salt, sequence - 1) ||
                  (h.end > uint64_t(at) && h.sequence > sequence &&
                   (h.state == JOURNAL_CLEAN || h.pending > uint64_t(at)));
  return DB_OK;
}

// Replays the scanned records in order and flushes the files.
int replay_chain(DbDir* dir, const JournalHeader& h, const ChainScan& scan) {
  std::vector<unsigned char> buffer;
  uint64_t sequence = 1;
  uint64_t chain = chain_seed(h.salt);
  struct stat st {};
  if (file_stat(dir->journal, &st) != 0) return db_fail(DB_ERR_IO, DETAIL_JNL_RECOVER_STAT, errno);
  for (const auto& [at, length] : scan.records) {
    int r = DB_OK;
    RecordView view;
    if (!read_record_at(dir, at, uint64_t(st.st_size), &buffer, &r) ||
        !record_checks(dir, buffer.data(), buffer.size(), h.salt, sequence, chain, &view)) {
      // The journal changed under the exclusive lock: nobody may write it now.
      return r != DB_OK ? r : db_fail(DB_ERR_IO, DETAIL_JNL_RECOVER_READ, EIO);
    }
    r = replay_record(dir, view, DETAIL_JNL_RECOVER_REPLAY);
    if (r != DB_OK) return r;
    ++sequence;
    chain = view.sum;
  }
  if (scan.records.empty()) return DB_OK;
  for (int i = 0; i < DIR_SLOTS; ++i) {
    if (!dir_slot_open(dir, i)) continue;
    if (io_sync(dir->fd[i]) != 0) {
      dir->flush_failed = true;
      return db_fail(DB_ERR_IO, DETAIL_JNL_RECOVER_SYNC, errno);
    }
  }
  return DB_OK;
}

// The name a journal is set aside under: its own with the time and ".unused", another
// number added when that is taken.
bool set_aside_name(const DbDir* dir, char* out, size_t size) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
  for (int n = 1; n < 1000; ++n) {
    int w = n == 1 ? snprintf(out, size, "%s.%s.unused", dir->journal_path, stamp)
                   : snprintf(out, size, "%s.%s-%d.unused", dir->journal_path, stamp, n);
    if (w < 0 || size_t(w) >= size) return false;
    struct stat st {};
    if (lstat(out, &st) != 0 && errno == ENOENT) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------- opening

int journal_open(DbDir* dir, bool create, bool* made_out) {
  if (made_out) *made_out = false;
  if (dir->journal >= 0) return DB_OK;
  // O_NONBLOCK: a FIFO planted at the name must not hold the opening.
  int fd = open(dir->journal_path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  bool made = false;
  if (fd < 0 && errno == ENOENT && create) {
    fd = io_create(dir->journal_path);
    if (fd >= 0) {
      made = true;
    } else if (errno == EEXIST) {
      // Another copy made it at this moment: it is the journal.
      fd = open(dir->journal_path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    }
  }
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return db_fail(DB_ERR_NOT_FOUND, DETAIL_JNL_OPEN, err);
    if (err == ELOOP) return db_fail(DB_JOURNAL_UNUSABLE, DETAIL_JNL_SYMLINK, err);
    if (err == EISDIR) return db_fail(DB_JOURNAL_UNUSABLE, DETAIL_JNL_NOT_REGULAR, err);
    if (err == EACCES || err == EPERM || err == EROFS)
      return db_fail(DB_JOURNAL_UNUSABLE, DETAIL_JNL_NOT_WRITABLE, err);
    return io_failure(DETAIL_JNL_OPEN, err);
  }
  struct stat st {};
  DbDetail refusal = DETAIL_NONE;
  if (fstat(fd, &st) != 0) refusal = DETAIL_JNL_NOT_REGULAR;
  else if (!S_ISREG(st.st_mode)) refusal = DETAIL_JNL_NOT_REGULAR;
  else if (st.st_nlink != 1) refusal = DETAIL_JNL_LINKS;
  if (refusal != DETAIL_NONE) {
    int err = errno;
    close(fd);
    return db_fail(DB_JOURNAL_UNUSABLE, refusal, refusal == DETAIL_JNL_NOT_REGULAR ? err : 0);
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (made && sync_folder_of(dir->journal_path) != 0) {
    int err = errno;
    close(fd);
    return io_failure(DETAIL_JNL_CREATE_SYNC, err);
  }
  dir->journal = fd;
  dir->journal_dev = st.st_dev;
  dir->journal_ino = st.st_ino;
  if (made_out) *made_out = made;
  return DB_OK;
}

int journal_read_header(DbDir* dir, JournalHeader* h) {
  unsigned char b[HEADER_BYTES];
  size_t got = 0;
  if (!read_journal_start(dir, b, sizeof b, &got)) {
    if (errno) return db_fail(DB_ERR_IO, DETAIL_JNL_HEADER_READ, errno);
    return DB_EMPTY;
  }
  if (got == 0) return DB_EMPTY;
  return decode_header(b, got, h);
}

bool journal_peek(DbDir* dir, uint32_t* state, uint64_t* salt, uint64_t* end, uint64_t* sequence) {
  JournalHeader h;
  int r = journal_read_header(dir, &h);
  if (r == DB_EMPTY) {
    *state = JOURNAL_CLEAN;
    *salt = *end = *sequence = 0;
    errno = 0;
    return false;
  }
  if (r != DB_OK) {
    if (r != DB_ERR_IO) errno = EBADMSG;
    return false;
  }
  *state = h.state;
  *salt = h.salt;
  *end = h.end;
  *sequence = h.sequence;
  return true;
}

int read_identity(DbDir* dir, uint64_t* identity) {
  // Through the data file's mapping: an operation looks at it at its start, with no call.
  unsigned char b[8];
  if (!map_read(&dir->file_map[0], dir->fd[0], b, sizeof b, IDENTITY_OFFSET, 1 << 20)) {
    if (errno) return db_fail(DB_ERR_IO, DETAIL_JNL_IDENTITY_READ, errno);
    *identity = 0;
    return DB_OK;
  }
  *identity = get_le64(b);
  return DB_OK;
}

const char* journal_base_name(const DbDir* dir) {
  const char* slash = std::strrchr(dir->journal_path, '/');
  return slash ? slash + 1 : dir->journal_path;
}

// ---------------------------------------------------------------- resets and checkpoints

int journal_reset(DbDir* dir, JournalHeader* h, bool flush) {
  // After a failed flush the records may be all that holds an operation: they stay.
  if (dir->flush_failed) return db_fail(DB_ERR_IO, DETAIL_JNL_RESET_AFTER_FAILURE);
  // The data file's identity, or the one the journal already names (which the next
  // operation stamps into a data file that has none), or a new one.
  uint64_t identity = dir->identity ? dir->identity : h->identity ? h->identity : random_word(0);
  JournalHeader fresh;
  fresh.file_count = uint32_t(dir->count);
  fresh.salt = random_word(h->salt);
  fresh.chain = chain_seed(fresh.salt);
  fresh.identity = identity;
  for (int f = 0; f < DIR_SLOTS; ++f)
    if (dir_slot_open(dir, f)) fresh.inode[f] = uint64_t(dir->ino[f]);
  int r = write_header(dir, fresh, DETAIL_JNL_RESET_WRITE);
  if (r != DB_OK) {
    // A journal that had no header keeps none rather than a piece of one (a disk full at its
    // first header): it reads as empty, and the next writer heads it.
    struct stat st {};
    if (h->salt == 0 && file_stat(dir->journal, &st) == 0 && st.st_size < off_t(HEADER_BYTES))
      (void)!ftruncate(dir->journal, 0);
    return r;
  }
  if (flush && io_sync(dir->journal) != 0) {
    dir->flush_failed = true;
    return db_fail(DB_ERR_IO, DETAIL_JNL_RESET_SYNC, errno);
  }
  *h = fresh;
  return DB_OK;
}

bool identities_agree(uint64_t files, uint64_t journal) {
  // A data file that no operation has stamped yet carries none, and cannot be told from
  // another's: then only the sectors' hashes decide.
  return files == 0 || journal == 0 || files == journal;
}

int journal_checkpoint(DbDir* dir, JournalHeader* h) {
  if (h->end == uint64_t(HEADER_SECTOR) && h->state == JOURNAL_CLEAN) return DB_OK;
  if (dir->flush_failed) return db_fail(DB_ERR_IO, DETAIL_JNL_RESET_AFTER_FAILURE);
  // The companion table may have been made since this copy opened the directory: its
  // writes are flushed with the rest before the journal forgets them.
  int r = companion_look(dir);
  if (r != DB_OK) return r;
  if (h->durable) {
    for (int i = 0; i < DIR_SLOTS; ++i) {
      if (!dir_slot_open(dir, i)) continue;
      if (io_sync(dir->fd[i]) != 0) {
        dir->flush_failed = true;
        return db_fail(DB_ERR_IO, DETAIL_JNL_CHECKPOINT_SYNC, errno);
      }
    }
  }
  return journal_reset(dir, h, h->durable != 0);
}

void journal_shrink(DbDir* dir, const JournalHeader& h) {
  if (h.state != JOURNAL_CLEAN || h.end != uint64_t(HEADER_SECTOR)) return;
  off_t length = file_length(dir->journal);
  off_t limit = off_t(db_journal_limit());
  if (length > 2 * limit) (void)!ftruncate(dir->journal, limit);
}

// ---------------------------------------------------------------- a dead writer

int journal_recover_pending(DbDir* dir, JournalHeader* h) {
  if (h->state != JOURNAL_WRITING) return DB_OK;
  // The dead writer's record may name the companion table, made since this copy opened the
  // directory: it is opened first (one that cannot be opened leaves the record unchecked).
  companion_look(dir);
  JournalHeader next = *h;
  next.state = JOURNAL_CLEAN;
  if (h->pending == h->end) {
    struct stat st {};
    if (file_stat(dir->journal, &st) != 0) return db_fail(DB_ERR_IO, DETAIL_JNL_PENDING_HEAD, errno);
    std::vector<unsigned char> buffer;
    int r = DB_OK;
    RecordView view;
    if (read_record_at(dir, off_t(h->pending), uint64_t(st.st_size), &buffer, &r) &&
        record_checks(dir, buffer.data(), buffer.size(), h->salt, h->sequence, h->chain, &view)) {
      // Every sector it writes holds what it held before the operation or what it holds
      // after: anything else was written by someone other than a copy of this program.
      SectorMap states;
      uint64_t sizes[DIR_SLOTS] = {};
      r = file_sizes(dir, sizes);
      if (r != DB_OK) return r;
      add_states(view, sizes, &states);
      bool all_fit = true, any_fits = false;
      r = sectors_fit(dir, states, sizes, &view, &all_fit, &any_fits);
      if (r != DB_OK) return r;
      if (!all_fit) return db_fail(DB_JOURNAL_MISFIT, DETAIL_JNL_PENDING_MISFIT);
      r = replay_record(dir, view, DETAIL_JNL_PENDING_REPLAY);
      if (r != DB_OK) return r;
      next.end = h->pending + view.length;
      next.sequence = h->sequence + 1;
      next.chain = view.sum;
    } else if (r != DB_OK) {
      return r;
    }
  }
  int r = write_header(dir, next, DETAIL_JNL_PENDING_CLEAN);
  if (r != DB_OK) return r;
  *h = next;
  return DB_OK;
}

// ---------------------------------------------------------------- the first opener

namespace {

// Renames the journal aside (never deletes it), makes a fresh one at its name and resets it.
int set_aside(DbDir* dir, DbDetail reason, long records, uint64_t bytes) {
  char name[DIR_PATH_SIZE];
  if (!set_aside_name(dir, name, sizeof name)) return db_fail(DB_ERR_IO, DETAIL_JNL_SET_ASIDE, EEXIST);
  if (io_rename(dir->journal_path, name) != 0) return io_failure(DETAIL_JNL_SET_ASIDE, errno);
  map_release(&dir->journal_map);
  dir->journal_map = FileMap{};
  if (dir->journal >= 0) close(dir->journal);
  dir->journal = -1;
  if (sync_folder_of(dir->journal_path) != 0) return io_failure(DETAIL_JNL_SET_ASIDE, errno);
  const char* slash = std::strrchr(name, '/');
  snprintf(dir->set_aside, sizeof dir->set_aside, "%s", slash ? slash + 1 : name);
  dir->set_aside_records = records;
  dir->set_aside_bytes = long(bytes);
  dir->set_aside_reason = int(reason);
  int r = journal_open(dir, true, nullptr);
  if (r != DB_OK) return r;
  JournalHeader fresh;
  return journal_reset(dir, &fresh, true);
}

// Whether the files hold anything of the record a dead writer left at offset, which does
// not check. Such a record is either one whose writing was cut off (a kill, a power loss
// before its flush: the files were never written, since they are written only once it is
// whole) or one damaged since it was applied. Its sector entries are read as they stand, but
// an entry of a torn record can be anything (zeros, or bytes of an older record that lay
// there), so only positive evidence counts: a sector that holds the entry's after-image and
// that no state the records before it (prefix) or the entry's before-image account for. A
// sector that merely fits nothing proves nothing of this record; what the prefix cannot
// account for is the caller's to judge.
bool pending_reached_files(DbDir* dir, const JournalHeader& h, uint64_t offset,
                           uint64_t journal_size, const SectorMap& prefix, const uint64_t* sizes) {
  if (offset + RECORD_HEAD > journal_size) return false;
  unsigned char head[RECORD_HEAD];
  size_t got = 0;
  if (!read_at(dir->journal, head, sizeof head, off_t(offset), &got) || got < sizeof head)
    return false;
  uint64_t length = get_le32(head + 4);
  uint64_t sectors = get_le32(head + 28);
  // Bytes of an older generation (another salt) where the record was to go are not it.
  if (get_le32(head) != RECORD_MAGIC || get_le64(head + 8) != h.salt ||
      get_le64(head + 16) != h.sequence || length > journal_size - offset ||
      RECORD_HEAD + sectors * SECTOR_ENTRY > length)
    return false;
  std::vector<unsigned char> entries(size_t(sectors * SECTOR_ENTRY));
  if (!read_at(dir->journal, entries.data(), entries.size(), off_t(offset + RECORD_HEAD), &got))
    return false;
  unsigned char content[SECTOR];
  for (uint64_t i = 0; i < sectors; ++i) {
    const unsigned char* e = entries.data() + i * SECTOR_ENTRY;
    SectorKey key{get_le32(e), get_le64(e + 8)};
    if (!record_file(dir, key.first)) continue;
    // A sector beyond the file's end was not written: a write there would have made the
    // file that long.
    if (key.second >= sizes[key.first] / uint64_t(SECTOR)) continue;
    if (!read_at(dir->fd[key.first], content, size_t(SECTOR), off_t(key.second) * SECTOR, &got) ||
        got < size_t(SECTOR))
      continue;
    if (sector_hash(content) != get_le64(e + 24)) continue;
    SectorMap one;
    auto it = prefix.find(key);
    SectorStates& states = one[key];
    if (it != prefix.end()) states = it->second;
    states.hashes.push_back(get_le64(e + 16));
    bool fits = true, any = false;
    if (sectors_fit(dir, one, sizes, nullptr, &fits, &any) != DB_OK) return true;
    if (!fits) return true;
  }
  return false;
}

// Whether the files are those the journal was reset with: a file put in place since (a
// backup restored by a copy, an archive unpacked) is another inode.
bool same_files(const DbDir* dir, const JournalHeader& h) {
  for (int f = 0; f < DIR_SLOTS; ++f) {
    if (h.inode[f] == 0 || (f >= dir->count && f != DB_DIR_COMPANION)) continue;
    if (!dir_slot_open(dir, f) || h.inode[f] != uint64_t(dir->ino[f])) return false;
  }
  return true;
}

// Whether a file was written after the journal last was, by more than the slack of two
// metadata commits: every operation writes the journal's header after its files, so only
// something else (a backup copied back over them, another program) makes a file newer. A
// file on another file system than the journal may keep a few seconds more of its times
// through a power loss, hence the slack.
bool files_newer(DbDir* dir, const struct stat& journal) {
  constexpr time_t SLACK_SECONDS = 10;
  for (int f = 0; f < DIR_SLOTS; ++f) {
    if (!dir_slot_open(dir, f)) continue;
    struct stat st {};
    if (file_stat(dir->fd[f], &st) != 0) continue;
    if (st.st_mtim.tv_sec > journal.st_mtim.tv_sec + SLACK_SECONDS) return true;
  }
  return false;
}

}  // namespace

int journal_set_aside_unusable(DbDir* dir, int reason) {
  // The name itself goes aside, whatever it is (a link, a folder, a FIFO, a broken file).
  char name[DIR_PATH_SIZE];
  if (!set_aside_name(dir, name, sizeof name)) return db_fail(DB_ERR_IO, DETAIL_JNL_SET_ASIDE, EEXIST);
  struct stat st {};
  long bytes = lstat(dir->journal_path, &st) == 0 && S_ISREG(st.st_mode) ? long(st.st_size) : 0;
  if (dir->journal >= 0) {
    map_release(&dir->journal_map);
    dir->journal_map = FileMap{};
    close(dir->journal);
    dir->journal = -1;
  }
  if (io_rename(dir->journal_path, name) != 0) return io_failure(DETAIL_JNL_SET_ASIDE, errno);
  if (sync_folder_of(dir->journal_path) != 0) return io_failure(DETAIL_JNL_SET_ASIDE, errno);
  const char* slash = std::strrchr(name, '/');
  snprintf(dir->set_aside, sizeof dir->set_aside, "%s", slash ? slash + 1 : name);
  dir->set_aside_records = 0;
  dir->set_aside_bytes = bytes;
  dir->set_aside_reason = reason;
  int r = journal_open(dir, true, nullptr);
  if (r != DB_OK) return r;
  JournalHeader fresh;
  return journal_reset(dir, &fresh, true);
}

int journal_recover_all(DbDir* dir) {
  struct stat st {};
  if (file_stat(dir->journal, &st) != 0) return db_fail(DB_ERR_IO, DETAIL_JNL_RECOVER_STAT, errno);
  // A journal whose creation was cut short, or that no writer has headed yet, holds
  // nothing: it is left as it is (on a full disk even a header could not be written).
  if (st.st_size == 0) return DB_OK;
  JournalHeader h;
  int r = journal_read_header(dir, &h);
  if (r == DB_EMPTY) return DB_OK;
  if (r == DB_JOURNAL_UNUSABLE && db_detail_code() == DETAIL_JNL_OLD_VERSION) {
    // An older version's journal: its records carry no record of the sectors they change,
    // so none can be checked against the files. One with no record since its reset is made
    // anew; one with records is kept aside.
    unsigned char b[64];
    size_t got = 0;
    bool clean = read_at(dir->journal, b, sizeof b, 0, &got) && get_le32(b + 24) == JOURNAL_CLEAN &&
                 get_le64(b + 32) == uint64_t(HEADER_SECTOR);
    if (clean) {
      JournalHeader fresh;
      return journal_reset(dir, &fresh, true);
    }
    return set_aside(dir, DETAIL_JNL_OLD_VERSION, 0, uint64_t(st.st_size));
  }
  if (r != DB_OK) return r;
  uint64_t identity = 0;
  r = read_identity(dir, &identity);
  if (r != DB_OK) return r;
  dir->identity = identity;
  ChainScan scan;
  SectorMap states;
  uint64_t sizes[DIR_SLOTS] = {};
  if (h.file_count == uint32_t(dir->count)) {
    r = file_sizes(dir, sizes);
    if (r == DB_OK) r = scan_chain(dir, h, sizes, &scan, &states);
    if (r != DB_OK) return r;
  } else {
    scan.bytes = uint64_t(st.st_size);
  }
  long records = long(scan.records.size());
  uint64_t chain_end = records == 0 ? uint64_t(HEADER_SECTOR)
                                    : uint64_t(scan.records.back().first) + scan.records.back().second;
  // The record a dead writer left (the header names it WRITING) does not check: cut off
  // while it was written, nothing of it reached the files; damaged since, the files may
  // hold part of it, which nothing can complete or take back.
  bool pending_failed = h.state == JOURNAL_WRITING && h.pending == chain_end &&
                        h.file_count == uint32_t(dir->count);
  if (pending_failed && !scan.damaged && pending_reached_files(dir, h, chain_end, scan.bytes, states, sizes))
    return db_fail(DB_JOURNAL_MISFIT, DETAIL_JNL_MISFIT_PENDING);
  if (records == 0 && !scan.damaged) {
    // Nothing since the last reset: reset only when something is out of date (another
    // file count, another directory's identity, a header left WRITING).
    if (h.state == JOURNAL_CLEAN && h.end == uint64_t(HEADER_SECTOR) &&
        h.file_count == uint32_t(dir->count) && identities_agree(identity, h.identity))
      return DB_OK;
    h.identity = 0;
    return journal_reset(dir, &h, true);
  }
  if (h.file_count != uint32_t(dir->count) || !identities_agree(identity, h.identity) ||
      !same_files(dir, h))
    return set_aside(dir, DETAIL_JNL_OTHER_FILES, records, scan.bytes);
  if (files_newer(dir, st))
    return set_aside(dir, DETAIL_JNL_FILES_NEWER, records, scan.bytes);
  // The last record may have been cut off inside a sector by a write that failed while
  // it was applied, when the header still names it WRITING.
  std::vector<unsigned char> last_bytes;
  RecordView last_view;
  const RecordView* last = nullptr;
  if (!scan.records.empty() && h.state == JOURNAL_WRITING &&
      h.pending == uint64_t(scan.records.back().first)) {
    int rr = DB_OK;
    if (read_record_at(dir, scan.records.back().first, scan.bytes, &last_bytes, &rr) &&
        record_checks(dir, last_bytes.data(), last_bytes.size(), h.salt, records, scan.last_seed,
                      &last_view))
      last = &last_view;
    else if (rr != DB_OK)
      return rr;
  }
  bool all_fit = true, any_fits = false;
  r = sectors_fit(dir, states, sizes, last, &all_fit, &any_fits);
  if (r != DB_OK) return r;
  if (scan.damaged) {
    // Records follow one that does not check: what they changed is not known. Only when
    // every sector the records before it write holds one of their states (so replaying
    // them writes over nothing newer) and no writer died inside a later operation (the
    // header, written after each was applied, says CLEAN) is there a state after a whole
    // prefix of operations to bring the files to; else nothing is written.
    bool dead_writer_later = h.state == JOURNAL_WRITING;
    if (!all_fit || dead_writer_later) return db_fail(DB_JOURNAL_MISFIT, DETAIL_JNL_MISFIT_DAMAGED);
    r = replay_chain(dir, h, scan);
    if (r != DB_OK) return r;
    return set_aside(dir, DETAIL_JNL_DAMAGED, records, scan.bytes);
  }
  if (!all_fit) {
    // The record a dead writer left (the header names it WRITING) does not check, and the
    // files do not fit what comes before it: they may hold part of that operation, which
    // nothing can complete or take back now.
    if (pending_failed) return db_fail(DB_JOURNAL_MISFIT, DETAIL_JNL_MISFIT_PENDING);
    // A whole journal that was not written for these files (a restored backup, files changed
    // since, a journal older than they are): they stay as they are.
    return set_aside(dir, DETAIL_JNL_DOES_NOT_FIT, records, scan.bytes);
  }
  r = replay_chain(dir, h, scan);
  if (r != DB_OK) return r;
  return journal_reset(dir, &h, true);
}

// ---------------------------------------------------------------- commit

size_t journal_write_length(size_t bytes) { return WRITE_HEAD + pad8(bytes); }

size_t journal_record_length(size_t sectors, size_t writes_length) {
  return RECORD_HEAD + sectors * SECTOR_ENTRY + writes_length + 8;
}

int journal_append(DbDir* dir, JournalHeader* h, size_t* length) {
  long sectors = stage_sectors(dir);
  if (sectors < 0) return db_fail(DB_ERR_FULL, DETAIL_DIR_COMMIT_MEMORY);
  int r = hash_sectors(dir, sectors);
  if (r != DB_OK) return r;
  size_t n = journal_record_length(size_t(sectors), dir->staged_payload);
  if (n > RECORD_LIMIT) return db_fail(DB_ERR_FULL, DETAIL_DIR_COMMIT_SIZE);
  if (!grow_bytes(&dir->record, &dir->record_capacity, n))
    return db_fail(DB_ERR_FULL, DETAIL_DIR_COMMIT_MEMORY);
  unsigned char* b = dir->record;
  std::memset(b, 0, n);
  put_le32(b, RECORD_MAGIC);
  put_le32(b + 4, uint32_t(n));
  put_le64(b + 8, h->salt);
  put_le64(b + 16, h->sequence);
  put_le32(b + 24, uint32_t(dir->staged_count));
  put_le32(b + 28, uint32_t(sectors));
  size_t at = RECORD_HEAD;
  for (long i = 0; i < sectors; ++i, at += SECTOR_ENTRY) {
    const SectorChange& c = dir->sectors[i];
    put_le32(b + at, uint32_t(c.file));
    put_le64(b + at + 8, c.sector);
    put_le64(b + at + 16, c.before);
    put_le64(b + at + 24, c.after);
  }
  for (int i = 0; i < dir->staged_count; ++i) {
    const StagedWrite& s = dir->staged[i];
    put_le32(b + at, uint32_t(s.file));
    put_le32(b + at + 4, uint32_t(s.length));
    put_le64(b + at + 8, uint64_t(s.offset));
    std::memcpy(b + at + WRITE_HEAD, dir->bytes + s.at, s.length);
    at += WRITE_HEAD + pad8(s.length);
  }
  put_le64(b + n - 8, checksum(h->chain, b, n - 8));
  *length = n;
  return DB_OK;
}

int journal_write_record(DbDir* dir, JournalHeader* h, size_t length) {
  bool durable = db_durable();
  JournalHeader writing = *h;
  writing.state = JOURNAL_WRITING;
  writing.pending = h->end;
  if (durable) writing.durable = 1;
  int r = write_header(dir, writing, DETAIL_DIR_COMMIT_HEADER);
  if (r != DB_OK) {
    write_header(dir, *h, DETAIL_DIR_COMMIT_HEADER);  // a torn header names no complete record
    return r;
  }
  if (!write_at(dir->journal, dir->record, length, off_t(h->end))) {
    r = io_failure(DETAIL_DIR_COMMIT_RECORD, errno);
    write_header(dir, *h, DETAIL_DIR_COMMIT_RECORD);  // the partial record does not check either
    return r;
  }
  if (durable && io_sync(dir->journal) != 0) {
    // Whether the record reached the disk is unknown (the failed page may have been the
    // header's). It is fenced: its head is overwritten and flushed, so no recovery can
    // count it, and the user is told the operation failed. The flush that failed may have
    // lost earlier pages too, and a flush retried on Linux can succeed after they are gone:
    // this process never resets the journal again, so its records stay for the next opener.
    r = db_fail(DB_ERR_IO, DETAIL_DIR_COMMIT_SYNC, errno);
    dir->flush_failed = true;
    unsigned char zero[RECORD_HEAD] = {};
    bool fenced = write_at(dir->journal, zero, sizeof zero, off_t(h->end)) &&
                  io_sync(dir->journal) == 0;
    write_header(dir, *h, DETAIL_DIR_COMMIT_SYNC);
    if (!fenced) db_fail(DB_ERR_IO, DETAIL_DIR_COMMIT_FENCE, errno);
    db_fail(DB_ERR_IO, DETAIL_DIR_COMMIT_SYNC, 0);
    return r;
  }
  *h = writing;
  return DB_OK;
}

void journal_applied(DbDir* dir, JournalHeader* h, size_t length) {
  JournalHeader applied = *h;
  applied.state = JOURNAL_CLEAN;
  applied.end = h->pending + length;
  applied.sequence = h->sequence + 1;
  applied.chain = get_le64(dir->record + length - 8);
  // A failure to mark it applied only means the record is written again, which is harmless.
  if (write_header(dir, applied, DETAIL_DIR_APPLIED) != DB_OK) return;
  *h = applied;
  // A checkpoint when the journal has grown past its limit (4 MB): the files' flushes are
  // then shared by hundreds of operations.
  if (h->end > db_journal_limit() && !dir->flush_failed && journal_checkpoint(dir, h) != DB_OK)
    dir->checkpoint_failed = true;
}

int journal_writes_since(DbDir* dir, const JournalHeader& from, const JournalHeader& to, int file,
                         std::vector<std::pair<uint64_t, uint64_t>>* ranges) {
  if (from.salt != to.salt || to.end < from.end) return db_fail(DB_ERR_IO, DETAIL_JNL_WRITES_GONE);
  std::vector<unsigned char> buffer;
  off_t at = off_t(from.end);
  uint64_t sequence = from.sequence, chain = from.chain;
  while (uint64_t(at) < to.end) {
    int r = DB_OK;
    RecordView view;
    if (!read_record_at(dir, at, to.end, &buffer, &r) ||
        !record_checks(dir, buffer.data(), buffer.size(), from.salt, sequence, chain, &view))
      return r != DB_OK ? r : db_fail(DB_ERR_IO, DETAIL_JNL_WRITES_GONE);
    size_t w = RECORD_HEAD + size_t(view.sectors) * SECTOR_ENTRY;
    for (uint32_t i = 0; i < view.writes; ++i) {
      const unsigned char* p = view.base + w;
      size_t len = get_le32(p + 4);
      if (int(get_le32(p)) == file) ranges->emplace_back(get_le64(p + 8), uint64_t(len));
      w += WRITE_HEAD + pad8(len);
    }
    at += off_t(view.length);
    ++sequence;
    chain = view.sum;
  }
  return DB_OK;
}

int journal_state(DbDir* dir, long* records, long* bytes) {
  if (dir->journal < 0) {
    *records = 0;
    *bytes = 0;
    return DB_OK;
  }
  JournalHeader h;
  int r = journal_read_header(dir, &h);
  if (r == DB_EMPTY) {
    *records = 0;
    *bytes = 0;
    return DB_OK;
  }
  if (r != DB_OK) return r;
  *records = long(h.sequence - 1);
  *bytes = long(h.end);
  return DB_OK;
}

}  // namespace dbase_internal
