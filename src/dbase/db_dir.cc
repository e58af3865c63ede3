// The directory: a data file and its indexes changed all at once through a redo journal,
// and the two directory locks. docs/journal.md gives the design and its argument; in brief:
//
//   1. A writer takes DIR_LOCK_WRITE exclusive. If the journal header says a record may be
//      committed and not applied (state WRITING), its writer died: the record is checked and,
//      when complete, written again onto the files (after-images: doing it twice is doing it
//      once); then the header says CLEAN.
//   2. The operation's writes are staged in memory; the handles' reads see them.
//   3. Commit: space for new bytes reserved (fallocate, sizes kept); the header set WRITING
//      with the record's place; the record appended (salt, sequence, checksum chained from
//      the previous record); flushed when durable. This is the commit point.
//   4. The staged bytes are written to the files (so every outside reader sees current
//      files); the header set CLEAN past the record. The files are flushed only at a
//      checkpoint (journal past JOURNAL_LIMIT, or the last copy closing), after which the
//      journal is reset with a new salt.
//   5. The first copy to open the directory (DIR_LOCK_OPEN exclusive obtainable: no copy
//      alive) replays every complete record since the reset, in order, stopping at the first
//      that does not check (a torn last record, or stale bytes of an older salt), flushes the
//      files and resets the journal. After a power loss the files may lack any write made
//      since the last checkpoint; every such write is in a record, and the records up to the
//      last acknowledged operation are durable, so replaying them rebuilds the files.
//
// Journal (all integers little-endian):
//   header, one 512-byte sector at 0 (only its first HEADER_BYTES are written):
//     0 magic "KESTJNL\1"  8 u32 version  12 u32 file count  16 u64 salt
//     24 u32 state (0 CLEAN, 1 WRITING)  28 u32 durable records since the reset
//     32 u64 end (where the next record goes)  40 u64 pending (the WRITING record)
//     48 u64 sequence of the next record  56 u64 checksum of the last record (the chain)
//   records from 512, each a multiple of 8 bytes:
//     0 u32 RECORD_MAGIC  4 u32 length  8 u64 salt  16 u64 sequence  24 u32 writes  28 zero
//     then each write: u32 file  u32 length  u64 offset  bytes (padded to 8)
//     last 8: u64 checksum of everything before it, seeded with the previous record's
//   Only the salt (written at a reset, flushed) and the records matter after a power loss;
//   the other header fields are hints for living copies, written under DIR_LOCK_WRITE.
//
// State: each DbDir holds everything of its directory; nothing here is process-wide.

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/base.h"
#include "dbase/dbase.h"
#include "dbase/dbase_internal.h"

using namespace dbase_internal;

namespace {

constexpr int MAX_FILES = 1 + DB_DIR_MAX_INDEXES;
constexpr int PATH_SIZE = 4096;
constexpr off_t HEADER_SECTOR = 512;
constexpr size_t HEADER_BYTES = 64;
constexpr uint32_t VERSION = 1;
constexpr uint32_t RECORD_MAGIC = 0x4352544Bu;  // "KTRC"
constexpr size_t RECORD_HEAD = 32;
constexpr size_t WRITE_HEAD = 16;
constexpr uint32_t STATE_CLEAN = 0;
constexpr uint32_t STATE_WRITING = 1;
// A checkpoint when the journal grows past this: recovery then reads at most this much,
// and the files' flushes are shared by hundreds of operations.
constexpr uint64_t JOURNAL_LIMIT = uint64_t(4) << 20;
// A journal record may hold this much at most: an operation never comes near it (a few
// pages per index), so more is a fault, not an operation.
constexpr uint64_t RECORD_LIMIT = uint64_t(64) << 20;
// Bounded waits: readers as the index pages lock waits (4000 x 50 us), the opening and a
// recovering reader about 200 ms.
constexpr int READ_LOCK_TRIES = 4000;
constexpr int READ_LOCK_SLEEP_US = 50;
constexpr int OPEN_LOCK_TRIES = 200;
constexpr int OPEN_LOCK_SLEEP_US = 1000;

const unsigned char JOURNAL_MAGIC[8] = {'K', 'E', 'S', 'T', 'J', 'N', 'L', 1};

struct Header {
  uint32_t file_count = 0;
  uint64_t salt = 0;
  uint32_t state = STATE_CLEAN;
  uint32_t durable = 0;
  uint64_t end = HEADER_SECTOR;
  uint64_t pending = 0;
  uint64_t sequence = 1;
  uint64_t chain = 0;
};

struct Staged {
  int file;
  off_t offset;
  size_t length;
  size_t at;  // where its bytes start in DbDir::bytes
};

}  // namespace

struct DbDir {
  int count = 0;  // files: 0 the data file, 1.. the indexes
  int fd[MAX_FILES] = {};
  dev_t dev[MAX_FILES] = {};
  ino_t ino[MAX_FILES] = {};
  char path[MAX_FILES][PATH_SIZE] = {};
  char journal_path[PATH_SIZE] = {};
  int journal = -1;
  // On a network file system (fresh_locks_needed): each read section and operation also
  // takes the fresh-data locks of the indexes and the journal (take_fresh_locks).
  bool network = false;
  // The journal's start, mapped once it holds a header: readers look at its state there
  // on every read section without a system call (read_journal_start).
  FileMap journal_map;
  bool exclusive = false;
  bool staging = false;
  int read_depth = 0;
  // The number of the last read section: what a handle keeps from one read (an index's path,
  // a data file's record count) is tagged with it and trusted only while a section of that
  // same number lasts (dir_section). A section takes a new number unless it finds the
  // journal's header (view_*: its salt, end and sequence) as the last section did. Every
  // operation of every copy changes them under DIR_LOCK_WRITE (the record appended, the header
  // set past it; a reset draws a new salt), so a section that finds them unchanged sees the
  // files exactly as the last one saw them, keeps its number, and what the handles kept there
  // still holds: a step goes on without reading a page. view_valid false: a new number next
  // (an operation of this copy began since, whose staged reads may have filled the handles).
  uint64_t section = 0;
  bool view_valid = false;
  uint64_t view_salt = 0, view_end = 0, view_sequence = 0;
  Header header;  // as read at db_dir_begin, kept up to date by the writer
  Staged* staged = nullptr;
  int staged_count = 0;
  int staged_capacity = 0;
  unsigned char* bytes = nullptr;
  size_t used = 0;
  size_t capacity = 0;
  unsigned char* record = nullptr;  // the record being written, reused
  size_t record_capacity = 0;
  // How far each file (and, last, the journal) is known to hold space: its size or what
  // this process reserved beyond it. Files here never shrink while the directory is open
  // (a rewrite takes DIR_LOCK_OPEN exclusive), so a write below it needs no reservation.
  off_t reserved[MAX_FILES + 1] = {};
};

namespace {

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
  for (size_t i = 0; i + 8 <= size; i += 8) {
    h ^= get_le64(p + i);
    h *= 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
  }
  h ^= uint64_t(size);
  h *= 0xBF58476D1CE4E5B9ULL;
  return h ^ (h >> 31);
}

uint64_t chain_seed(uint64_t salt) {
  unsigned char b[8];
  put_le64(b, salt);
  return checksum(0x4B455354ULL, b, sizeof b);
}

uint64_t new_salt(uint64_t old) {
  uint64_t salt = 0;
  if (getrandom(&salt, sizeof salt, GRND_NONBLOCK) != ssize_t(sizeof salt)) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    salt = (uint64_t(ts.tv_sec) << 32) ^ uint64_t(ts.tv_nsec) ^ (uint64_t(getpid()) << 16);
  }
  if (salt == old) salt ^= 0x5A5A5A5A5A5A5A5AULL;
  return salt;
}

size_t pad8(size_t n) { return (n + 7) & ~size_t(7); }

int io_failure(DbDetail detail, int err) {
  return db_fail(err == ENOSPC || err == EDQUOT || err == EFBIG ? DB_ERR_FULL : DB_ERR_IO, detail,
                 err);
}

// ---------------------------------------------------------------- header

void encode_header(const Header& h, unsigned char* b) {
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
}

// Reads the journal's first size bytes (at most HEADER_BYTES) as read_at does, *got the
// bytes there (0: an empty journal). Once the journal holds its header they are copied out
// of a read-only shared mapping of its start: the kernel's one page cache, so they are the
// bytes a pread would return at that moment, read without a system call. The header is
// written in place and the journal never shrinks while a copy has it open (only a rewrite
// of the directory, under DIR_LOCK_OPEN exclusive, removes it), so the mapped bytes stay
// inside the file; one cut by an outside program is caught by the mapping's guarded copy,
// and from then on the start is read by pread.
bool read_journal_start(DbDir* dir, unsigned char* b, size_t size, size_t* got) {
  FileMap* m = &dir->journal_map;
  // A start that does not begin with the magic (a journal cut short inside its first page
  // by an outside program shows zeros there) is read again by pread, which says how short.
  if (!m->off && m->length >= size && size >= sizeof JOURNAL_MAGIC) {
    if (map_read(m, dir->journal, b, size, 0, 1) &&
        std::memcmp(b, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC) == 0) {
      *got = size;
      return true;
    }
  }
  if (!read_at(dir->journal, b, size, 0, got)) return false;
  if (!m->off && m->length < size) {
    // The first full read maps the start for the next ones.
    unsigned char again[HEADER_BYTES];
    map_read(m, dir->journal, again, size, 0, 1);
  }
  return true;
}

// DB_OK with *h; DB_EMPTY for an empty file (a creation cut short); DB_ERR_CORRUPT for a
// file that is not a journal of this version.
int read_header(DbDir* dir, Header* h) {
  unsigned char b[HEADER_BYTES];
  size_t got = 0;
  if (!read_journal_start(dir, b, sizeof b, &got)) {
    if (errno) return db_fail(DB_ERR_IO, DETAIL_JNL_HEADER_READ, errno);
    if (got == 0) return DB_EMPTY;
    return db_fail(DB_ERR_CORRUPT, DETAIL_JNL_HEADER_SHORT);
  }
  if (std::memcmp(b, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC) != 0 || get_le32(b + 8) != VERSION)
    return db_fail(DB_ERR_CORRUPT, DETAIL_JNL_HEADER_MAGIC);
  h->file_count = get_le32(b + 12);
  h->salt = get_le64(b + 16);
  h->state = get_le32(b + 24);
  h->durable = get_le32(b + 28);
  h->end = get_le64(b + 32);
  h->pending = get_le64(b + 40);
  h->sequence = get_le64(b + 48);
  h->chain = get_le64(b + 56);
  if (h->end < uint64_t(HEADER_SECTOR) || h->end % 8 != 0 || h->state > STATE_WRITING)
    return db_fail(DB_ERR_CORRUPT, DETAIL_JNL_HEADER_FIELDS);
  return DB_OK;
}

int write_header(DbDir* dir, const Header& h, DbDetail detail) {
  unsigned char b[HEADER_BYTES];
  encode_header(h, b);
  if (!write_at(dir->journal, b, sizeof b, 0)) return io_failure(detail, errno);
  return DB_OK;
}

// A fresh generation: new salt, no records. Written, and flushed when asked.
int reset_journal(DbDir* dir, Header* h, bool flush) {
  Header fresh;
  fresh.file_count = uint32_t(dir->count);
  fresh.salt = new_salt(h->salt);
  fresh.chain = chain_seed(fresh.salt);
  int r = write_header(dir, fresh, DETAIL_JNL_RESET_WRITE);
  if (r != DB_OK) return r;
  if (flush && io_sync(dir->journal) != 0) return db_fail(DB_ERR_IO, DETAIL_JNL_RESET_SYNC, errno);
  *h = fresh;
  return DB_OK;
}

// ---------------------------------------------------------------- records

// Checks the record at b (size bytes available): magic, salt, sequence, length, every
// write inside the directory's files, and the checksum chained from chain. On success the
// record's length and checksum.
bool record_checks(const DbDir* dir, const unsigned char* b, size_t size, const Header& h,
                   uint64_t sequence, uint64_t chain, size_t* length, uint64_t* sum) {
  if (size < RECORD_HEAD + 8) return false;
  if (get_le32(b) != RECORD_MAGIC || get_le64(b + 8) != h.salt || get_le64(b + 16) != sequence)
    return false;
  uint64_t n = get_le32(b + 4);
  if (n < RECORD_HEAD + 8 || n % 8 != 0 || n > size || n > RECORD_LIMIT) return false;
  uint64_t expected = get_le64(b + n - 8);
  if (checksum(chain, b, size_t(n) - 8) != expected) return false;
  // The writes lie inside the record and name files of this directory.
  uint32_t writes = get_le32(b + 24);
  size_t at = RECORD_HEAD;
  for (uint32_t i = 0; i < writes; ++i) {
    if (at + WRITE_HEAD > n - 8) return false;
    uint32_t file = get_le32(b + at);
    size_t len = get_le32(b + at + 4);
    if (file >= uint32_t(dir->count) || at + WRITE_HEAD + pad8(len) > n - 8) return false;
    at += WRITE_HEAD + pad8(len);
  }
  if (at != n - 8) return false;
  *length = size_t(n);
  *sum = expected;
  return true;
}

// Writes every write of a checked record onto its file, in order.
int replay_record(DbDir* dir, const unsigned char* b, DbDetail detail) {
  uint32_t writes = get_le32(b + 24);
  size_t at = RECORD_HEAD;
  for (uint32_t i = 0; i < writes; ++i) {
    uint32_t file = get_le32(b + at);
    size_t len = get_le32(b + at + 4);
    off_t offset = off_t(get_le64(b + at + 8));
    if (!write_at(dir->fd[file], b + at + WRITE_HEAD, len, offset))
      return io_failure(detail, errno);
    at += WRITE_HEAD + pad8(len);
  }
  return DB_OK;
}

// Reads size bytes of the journal at offset into a new buffer (null on failure, detail set).
unsigned char* read_journal(DbDir* dir, off_t offset, size_t size, DbDetail memory_detail,
                            DbDetail read_detail, int* result) {
  auto* b = static_cast<unsigned char*>(malloc(size ? size : 1));
  if (!b) {
    *result = db_fail(DB_ERR_FULL, memory_detail);
    return nullptr;
  }
  size_t got = 0;
  if (!read_at(dir->journal, b, size, offset, &got) && errno) {
    *result = db_fail(DB_ERR_IO, read_detail, errno);
    free(b);
    return nullptr;
  }
  if (got < size) std::memset(b + got, 0, size - got);
  *result = DB_OK;
  return b;
}

// Under DIR_LOCK_WRITE exclusive: a WRITING header means its writer died (no living copy
// can hold the lock we hold). The record it names is replayed when complete, forgotten
// when not (then nothing of it reached the files); then the header is CLEAN.
int recover_pending(DbDir* dir, Header* h) {
  if (h->state != STATE_WRITING) return DB_OK;
  Header next = *h;
  next.state = STATE_CLEAN;
  unsigned char head[RECORD_HEAD];
  size_t got = 0;
  if (h->pending == h->end) {
    if (!read_at(dir->journal, head, sizeof head, off_t(h->pending), &got) && errno)
      return db_fail(DB_ERR_IO, DETAIL_JNL_PENDING_HEAD, errno);
    uint64_t n = got == sizeof head ? get_le32(head + 4) : 0;
    if (get_le32(head) == RECORD_MAGIC && n >= RECORD_HEAD + 8 && n <= RECORD_LIMIT) {
      int r;
      unsigned char* b = read_journal(dir, off_t(h->pending), size_t(n), DETAIL_JNL_PENDING_MEMORY,
                                      DETAIL_JNL_PENDING_READ, &r);
      if (!b) return r;
      size_t length = 0;
      uint64_t sum = 0;
      if (record_checks(dir, b, size_t(n), *h, h->sequence, h->chain, &length, &sum)) {
        r = replay_record(dir, b, DETAIL_JNL_PENDING_REPLAY);
        if (r != DB_OK) {
          free(b);
          return r;
        }
        next.end = h->pending + length;
        next.sequence = h->sequence + 1;
        next.chain = sum;
      }
      free(b);
    }
  }
  int r = write_header(dir, next, DETAIL_JNL_PENDING_CLEAN);
  if (r != DB_OK) return r;
  *h = next;
  return DB_OK;
}

bool durable_files_flushed(DbDir* dir, DbDetail detail, int* result) {
  for (int i = 0; i < dir->count; ++i) {
    if (io_sync(dir->fd[i]) != 0) {
      *result = db_fail(DB_ERR_IO, detail, errno);
      return false;
    }
  }
  return true;
}

// Under DIR_LOCK_OPEN exclusive (no other copy alive): replays every record since the
// reset that checks, in order, up to the first that does not; flushes the files; resets.
int recover_all(DbDir* dir) {
  Header h;
  int r = read_header(dir, &h);
  if (r == DB_EMPTY) {
    // A journal whose creation was cut short holds nothing.
    h = Header{};
    return reset_journal(dir, &h, true);
  }
  if (r != DB_OK) return r;
  if (h.file_count != uint32_t(dir->count)) {
    if (h.end != uint64_t(HEADER_SECTOR) || h.state != STATE_CLEAN)
      return db_fail(DB_ERR_CORRUPT, DETAIL_JNL_FILE_COUNT);
  }
  struct stat st {};
  if (fstat(dir->journal, &st) != 0) return db_fail(DB_ERR_IO, DETAIL_JNL_RECOVER_STAT, errno);
  size_t size = st.st_size > HEADER_SECTOR ? size_t(st.st_size - HEADER_SECTOR) : 0;
  if (size > JOURNAL_LIMIT + RECORD_LIMIT) size = size_t(JOURNAL_LIMIT + RECORD_LIMIT);
  long replayed = 0;
  if (size > 0 && h.file_count == uint32_t(dir->count)) {
    unsigned char* b = read_journal(dir, HEADER_SECTOR, size, DETAIL_JNL_RECOVER_MEMORY,
                                    DETAIL_JNL_RECOVER_READ, &r);
    if (!b) return r;
    size_t at = 0;
    uint64_t sequence = 1;
    uint64_t chain = chain_seed(h.salt);
    for (;;) {
      size_t length = 0;
      uint64_t sum = 0;
      if (!record_checks(dir, b + at, size - at, h, sequence, chain, &length, &sum)) break;
      r = replay_record(dir, b + at, DETAIL_JNL_RECOVER_REPLAY);
      if (r != DB_OK) {
        free(b);
        return r;
      }
      ++replayed;
      at += length;
      ++sequence;
      chain = sum;
    }
    free(b);
  }
  if (replayed > 0 && !durable_files_flushed(dir, DETAIL_JNL_RECOVER_SYNC, &r)) return r;
  if (replayed == 0 && h.state == STATE_CLEAN && h.end == uint64_t(HEADER_SECTOR) &&
      h.file_count == uint32_t(dir->count))
    return DB_OK;  // nothing since the last reset
  return reset_journal(dir, &h, true);
}

// Flushes the files (when a durable record asks for it) and resets the journal. Under
// DIR_LOCK_WRITE exclusive or DIR_LOCK_OPEN exclusive.
int checkpoint(DbDir* dir, Header* h) {
  if (h->end == uint64_t(HEADER_SECTOR) && h->state == STATE_CLEAN) return DB_OK;
  int r;
  if (h->durable && !durable_files_flushed(dir, DETAIL_JNL_CHECKPOINT_SYNC, &r)) return r;
  return reset_journal(dir, h, h->durable != 0);
}

// ---------------------------------------------------------------- staging

void clear_staging(DbDir* dir) {
  dir->staging = false;
  dir->staged_count = 0;
  dir->used = 0;
}

// A client of a network file system (NFS above all) keeps file data in its own cache and
// makes it current only when it takes a lock on that same file; it sends its writes to the
// server before it releases one. DIR_LOCK_WRITE does that for the data file alone, so on such
// a file system every read section and every operation (and recovery under the write lock)
// also holds a shared lock on each index's pages byte and on the journal's fresh-data byte
// (the lock table in dbase.h), taken after DIR_LOCK_WRITE and given back before it: what a
// copy reads under the directory lock is what the server holds, and what a writer wrote is
// on the server before the next copy gets the lock. No copy takes these bytes exclusive while
// another is in a section (a writer's pages lock comes inside its own DIR_LOCK_WRITE), so the
// attempts are bounded only against a stuck reader of an index not joined to a directory. A
// local file system has one page cache for every process: nothing is needed there.
bool fresh_locks_needed(int fd) {
  const char* forced = getenv("KESTRANO_NETWORK_FS");
  if (forced && std::strcmp(forced, "1") == 0) return true;
  struct statfs s {};
  if (fstatfs(fd, &s) != 0) return false;
  switch (static_cast<unsigned long>(s.f_type)) {
    case 0x6969UL:      // NFS
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2/3
    case 0x517BUL:      // SMB
      return true;
    default:
      return false;
  }
}

void give_fresh_locks(DbDir* dir) {
  if (!dir->network) return;
  for (int f = 1; f < dir->count; ++f) region_unlock(dir->fd[f], NDX_LOCK_PAGES);
  region_unlock(dir->journal, JNL_LOCK_FRESH);
}

int take_fresh_locks(DbDir* dir) {
  if (!dir->network) return DB_OK;
  int r = region_lock_retry(dir->journal, JNL_LOCK_FRESH, F_RDLCK, READ_LOCK_TRIES,
                            READ_LOCK_SLEEP_US);
  for (int f = 1; f < dir->count && r == DB_OK; ++f)
    r = region_lock_retry(dir->fd[f], NDX_LOCK_PAGES, F_RDLCK, READ_LOCK_TRIES,
                          READ_LOCK_SLEEP_US);
  if (r == DB_OK) return DB_OK;
  int err = errno;
  give_fresh_locks(dir);
  return db_fail(r, DETAIL_DIR_FRESH_LOCK, r == DB_LOCKED ? 0 : err);
}

// DIR_LOCK_WRITE (either side) with the fresh-data locks, or neither.
int lock_directory(DbDir* dir, short type, int tries, int sleep, DbDetail detail) {
  int r = region_lock_retry(dir->fd[0], off_t(DIR_LOCK_WRITE), type, tries, sleep);
  if (r != DB_OK) return db_fail(r, detail, r == DB_LOCKED ? 0 : errno);
  r = take_fresh_locks(dir);
  if (r != DB_OK) region_unlock(dir->fd[0], off_t(DIR_LOCK_WRITE));
  return r;
}

void unlock_directory(DbDir* dir) {
  give_fresh_locks(dir);
  region_unlock(dir->fd[0], off_t(DIR_LOCK_WRITE));
}

void release_write_lock(DbDir* dir) { unlock_directory(dir); }

void close_all(DbDir* dir) {
  for (int i = 0; i < dir->count; ++i) {
    if (dir->fd[i] >= 0) close(dir->fd[i]);
  }
  map_release(&dir->journal_map);
  if (dir->journal >= 0) close(dir->journal);
  free(dir->staged);
  free(dir->bytes);
  free(dir->record);
  delete dir;
}

// The journal beside the data file: its name with the extension replaced by ".JNL".
bool journal_name(const char* data_path, char* out, size_t size) {
  size_t n = std::strlen(data_path);
  const char* slash = std::strrchr(data_path, '/');
  const char* dot = std::strrchr(data_path, '.');
  size_t base = (dot && (!slash || dot > slash)) ? size_t(dot - data_path) : n;
  if (base + 5 > size) return false;
  std::memcpy(out, data_path, base);
  std::memcpy(out + base, ".JNL", 5);
  return true;
}

// Opens the journal; creates it when missing, with O_EXCL so that a name planted in the
// directory (a symbolic link above all) is never followed.
int open_journal(DbDir* dir, bool may_create) {
  int fd = open(dir->journal_path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT && may_create)
    fd = open(dir->journal_path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0)
    return db_fail(errno == ENOENT ? DB_ERR_NOT_FOUND : DB_ERR_OPEN, DETAIL_JNL_OPEN, errno);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = errno;
    close(fd);
    return db_fail(DB_ERR_OPEN, DETAIL_JNL_NOT_REGULAR, err);
  }
  dir->journal = fd;
  return DB_OK;
}

}  // namespace

namespace {

// A directory with its files open (its own opens), no lock taken, no journal open yet.
int open_directory_files(const char* data_path, int index_count, const char* const* index_paths,
                         DbDir** out) {
  if (!data_path || !out || index_count < 0 || index_count > DB_DIR_MAX_INDEXES ||
      (index_count > 0 && !index_paths))
    return db_fail(DB_ERR_ARG, DETAIL_DIR_OPEN_ARG);
  DbDir* dir = new (std::nothrow) DbDir;
  if (!dir) return db_fail(DB_ERR_FULL, DETAIL_DIR_OPEN_MEMORY);
  for (int& fd : dir->fd) fd = -1;
  dir->count = 1 + index_count;
  if (!journal_name(data_path, dir->journal_path, sizeof dir->journal_path)) {
    delete dir;
    return db_fail(DB_ERR_ARG, DETAIL_DIR_OPEN_NAME);
  }
  for (int i = 0; i < dir->count; ++i) {
    const char* p = i == 0 ? data_path : index_paths[i - 1];
    if (!p || std::strlen(p) >= PATH_SIZE) {
      close_all(dir);
      return db_fail(DB_ERR_ARG, DETAIL_DIR_OPEN_PATH);
    }
    std::memcpy(dir->path[i], p, std::strlen(p) + 1);
    int r = db_open_regular(p, &dir->fd[i], DETAIL_DIR_OPEN_FILE, DETAIL_DIR_OPEN_STAT);
    if (r != DB_OK) {
      close_all(dir);
      return r;
    }
    struct stat st {};
    fstat(dir->fd[i], &st);
    dir->dev[i] = st.st_dev;
    dir->ino[i] = st.st_ino;
  }
  dir->network = fresh_locks_needed(dir->fd[0]);
  *out = dir;
  return DB_OK;
}

}  // namespace

int db_dir_recover_held(const char* data_path, int index_count, const char* const* index_paths) {
  DbDir* dir = nullptr;
  int r = open_directory_files(data_path, index_count, index_paths, &dir);
  if (r != DB_OK) return r;
  r = open_journal(dir, false);
  if (r == DB_OK) r = recover_all(dir);
  else if (r == DB_ERR_NOT_FOUND) r = DB_OK;  // no journal: nothing was ever journalled here
  close_all(dir);
  return r;
}

int db_dir_open(const char* data_path, int index_count, const char* const* index_paths, int flags,
                DbDir** out) {
  DbDir* dir = nullptr;
  int opened = open_directory_files(data_path, index_count, index_paths, &dir);
  if (opened != DB_OK) return opened;
  int fd = dir->fd[0];
  bool exclusive = region_lock(fd, off_t(DIR_LOCK_OPEN), F_WRLCK) == DB_OK;
  if (!exclusive && flags == DB_DIR_EXCLUSIVE) {
    close_all(dir);
    return db_fail(DB_LOCKED, DETAIL_DIR_OPEN_EXCLUSIVE);
  }
  int r;
  if (exclusive) {
    // No other copy has the directory open: every writer is dead, so whatever the journal
    // holds since its reset is replayed before anyone reads.
    r = open_journal(dir, true);
    if (r == DB_OK) r = recover_all(dir);
    if (r == DB_OK && flags != DB_DIR_EXCLUSIVE) {
      // Down to shared in one call: no other opener can slip in between.
      r = region_lock(fd, off_t(DIR_LOCK_OPEN), F_RDLCK);
      if (r != DB_OK) r = db_fail(r, DETAIL_DIR_OPEN_SHARE, errno);
    }
  } else {
    r = region_lock_retry(fd, off_t(DIR_LOCK_OPEN), F_RDLCK, OPEN_LOCK_TRIES, OPEN_LOCK_SLEEP_US);
    if (r != DB_OK) r = db_fail(r, DETAIL_DIR_OPEN_LOCK, r == DB_LOCKED ? 0 : errno);
    // Made when missing (other copies that have the directory open without a journal: a
    // command's hold, files from before journals). It stays empty, which reads as clean with
    // no record, until the first writer gives it its header under the write lock.
    if (r == DB_OK) r = open_journal(dir, true);
  }
  if (r != DB_OK) {
    close_all(dir);
    return r;
  }
  dir->exclusive = flags == DB_DIR_EXCLUSIVE;
  *out = dir;
  return DB_OK;
}

int db_dir_close(DbDir* dir) {
  if (!dir) return db_fail(DB_ERR_ARG, DETAIL_DIR_CLOSE_ARG);
  if (dir->staging) db_dir_abort(dir);
  int result = DB_OK;
  // The last copy (the exclusive side obtainable) flushes the files and resets the
  // journal, so the next opener has nothing to replay.
  if (dir->exclusive || region_lock(dir->fd[0], off_t(DIR_LOCK_OPEN), F_WRLCK) == DB_OK) {
    Header h;
    int r = read_header(dir, &h);
    if (r == DB_OK && h.state == STATE_WRITING) r = recover_pending(dir, &h);
    if (r == DB_OK) r = checkpoint(dir, &h);
    if (r != DB_OK && r != DB_EMPTY) result = r;
  }
  close_all(dir);
  return result;
}

const char* db_dir_journal_path(const DbDir* dir) { return dir ? dir->journal_path : ""; }

const char* db_dir_file_path(const DbDir* dir, int number) {
  if (!dir || number < 0 || number >= dir->count) return "";
  return dir->path[number];
}

bool db_dir_in_operation(const DbDir* dir) { return dir && dir->staging; }

int db_dir_begin(DbDir* dir) {
  if (!dir || dir->staging) return db_fail(DB_ERR_ARG, DETAIL_DIR_BEGIN_ARG);
  int r = lock_directory(dir, F_WRLCK, 1, 0, DETAIL_DIR_BEGIN_LOCK);
  if (r != DB_OK) return r;
  r = read_header(dir, &dir->header);
  if (r == DB_EMPTY) {
    // A journal made empty by an opener: its header is written now, under the write lock.
    dir->header = Header{};
    r = reset_journal(dir, &dir->header, db_durable());
  }
  if (r == DB_OK) r = recover_pending(dir, &dir->header);
  if (r != DB_OK) {
    release_write_lock(dir);
    return r;
  }
  dir->view_valid = false;
  dir->staging = true;
  dir->staged_count = 0;
  dir->used = 0;
  return DB_OK;
}

void db_dir_abort(DbDir* dir) {
  if (!dir || !dir->staging) return;
  clear_staging(dir);
  release_write_lock(dir);
}

namespace {

// The record of the staged writes in dir->record; its length.
bool build_record(DbDir* dir, const Header& h, size_t* length) {
  size_t n = RECORD_HEAD + 8;
  for (int i = 0; i < dir->staged_count; ++i) n += WRITE_HEAD + pad8(dir->staged[i].length);
  if (n > RECORD_LIMIT) return false;
  if (n > dir->record_capacity) {
    auto* b = static_cast<unsigned char*>(realloc(dir->record, n));
    if (!b) return false;
    dir->record = b;
    dir->record_capacity = n;
  }
  unsigned char* b = dir->record;
  std::memset(b, 0, n);
  put_le32(b, RECORD_MAGIC);
  put_le32(b + 4, uint32_t(n));
  put_le64(b + 8, h.salt);
  put_le64(b + 16, h.sequence);
  put_le32(b + 24, uint32_t(dir->staged_count));
  size_t at = RECORD_HEAD;
  for (int i = 0; i < dir->staged_count; ++i) {
    const Staged& s = dir->staged[i];
    put_le32(b + at, uint32_t(s.file));
    put_le32(b + at + 4, uint32_t(s.length));
    put_le64(b + at + 8, uint64_t(s.offset));
    std::memcpy(b + at + WRITE_HEAD, dir->bytes + s.at, s.length);
    at += WRITE_HEAD + pad8(s.length);
  }
  put_le64(b + n - 8, checksum(h.chain, b, n - 8));
  *length = n;
  return true;
}

// Space reserved ahead of need, so that most operations find it there: an append to the
// data file or a page split then costs no system call for it.
constexpr off_t RESERVE_AHEAD = 64 * 1024;

// Makes sure fd holds space up to end (slot: its place in DbDir::reserved), reserving
// beyond the file's size without changing it; ahead of need when the disk allows.
int reserve_up_to(DbDir* dir, int slot, int fd, off_t end, DbDetail stat_detail,
                  DbDetail space_detail) {
  if (end <= dir->reserved[slot]) return DB_OK;
  struct stat st {};
  if (fstat(fd, &st) != 0) return db_fail(DB_ERR_IO, stat_detail, errno);
  if (end > st.st_size) {
    if (io_reserve(fd, st.st_size, end + RESERVE_AHEAD - st.st_size) == 0) {
      end += RESERVE_AHEAD;
    } else if (errno != ENOSPC || io_reserve(fd, st.st_size, end - st.st_size) != 0) {
      return io_failure(space_detail, errno);
    }
  }
  dir->reserved[slot] = end > st.st_size ? end : st.st_size;
  return DB_OK;
}

// Reserves the space the staged writes need beyond each file's end and the record's in
// the journal, keeping every size: a full disk fails here, before anything is written.
int reserve_space(DbDir* dir, uint64_t journal_end) {
  for (int f = 0; f < dir->count; ++f) {
    off_t end = 0;
    for (int i = 0; i < dir->staged_count; ++i) {
      const Staged& s = dir->staged[i];
      if (s.file == f && s.offset + off_t(s.length) > end) end = s.offset + off_t(s.length);
    }
    if (end == 0) continue;
    int r =
        reserve_up_to(dir, f, dir->fd[f], end, DETAIL_DIR_RESERVE_STAT, DETAIL_DIR_RESERVE_FILE);
    if (r != DB_OK) return r;
  }
  return reserve_up_to(dir, MAX_FILES, dir->journal, off_t(journal_end),
                       DETAIL_DIR_RESERVE_JOURNAL_STAT, DETAIL_DIR_RESERVE_JOURNAL);
}

// Readers of an index that is not joined to a directory (another program of this house, a
// checker) take the index's pages lock shared while they read pages, as they did before the
// journal: the writes of an operation to an index are made under its pages lock exclusive
// (turnstile and pages, as an index change takes them), so such a reader never sees an index
// half changed either. Attached readers take DIR_LOCK_WRITE instead and never meet these
// locks. A lock that stays held (a reader stuck) is waited for boundedly; the writes go on
// then all the same, since the operation is committed.
void hold_index_pages(DbDir* dir, bool* held) {
  for (int f = 1; f < dir->count; ++f) {
    bool touched = false;
    for (int i = 0; i < dir->staged_count && !touched; ++i) touched = dir->staged[i].file == f;
    if (!touched) continue;
    int fd = dir->fd[f];
    if (region_lock_span(fd, NDX_LOCK_PAGES, 2, F_WRLCK) == DB_OK) {
      held[f] = true;
      continue;
    }
    if (region_lock_retry(fd, NDX_LOCK_TURNSTILE, F_WRLCK, READ_LOCK_TRIES, READ_LOCK_SLEEP_US) !=
        DB_OK)
      continue;
    if (region_lock_retry(fd, NDX_LOCK_PAGES, F_WRLCK, READ_LOCK_TRIES, READ_LOCK_SLEEP_US) == DB_OK)
      held[f] = true;
    else
      region_unlock(fd, NDX_LOCK_TURNSTILE);
  }
}

void release_index_pages(DbDir* dir, const bool* held) {
  for (int f = 1; f < dir->count; ++f)
    if (held[f]) region_lock_span(dir->fd[f], NDX_LOCK_PAGES, 2, F_UNLCK);
}

}  // namespace

int db_dir_commit(DbDir* dir) {
  if (!dir || !dir->staging) return db_fail(DB_ERR_ARG, DETAIL_DIR_COMMIT_ARG);
  int injected;
  if (db_injected(DB_OP_FLUSH, &injected)) {
    db_dir_abort(dir);
    return injected;
  }
  if (dir->staged_count == 0) {
    db_dir_abort(dir);
    return DB_OK;
  }
  Header& h = dir->header;
  size_t length = 0;
  if (!build_record(dir, h, &length)) {
    db_dir_abort(dir);
    return db_fail(DB_ERR_FULL, DETAIL_DIR_COMMIT_MEMORY);
  }
  int r = reserve_space(dir, h.end + length);
  if (r == DB_ERR_FULL && h.end > uint64_t(HEADER_SECTOR) && h.state == STATE_CLEAN) {
    // A disk too full for the journal to grow: a checkpoint lets the record start again
    // where the journal's own space is already held, and the operation go on.
    r = checkpoint(dir, &h);
    if (r == DB_OK && !build_record(dir, h, &length))
      r = db_fail(DB_ERR_FULL, DETAIL_DIR_COMMIT_MEMORY);
    if (r == DB_OK) r = reserve_space(dir, h.end + length);
  }
  if (r != DB_OK) {
    db_dir_abort(dir);
    return r;
  }
  bool durable = db_durable();
  Header writing = h;
  writing.state = STATE_WRITING;
  writing.pending = h.end;
  if (durable) writing.durable = 1;
  r = write_header(dir, writing, DETAIL_DIR_COMMIT_HEADER);
  if (r != DB_OK) {
    write_header(dir, h,
                 DETAIL_DIR_COMMIT_HEADER);  // a torn header would still name no complete record
    db_dir_abort(dir);
    return r;
  }
  if (!write_at(dir->journal, dir->record, length, off_t(h.end))) {
    r = io_failure(DETAIL_DIR_COMMIT_RECORD, errno);
    write_header(
        dir, h,
        DETAIL_DIR_COMMIT_RECORD);  // the partial record is forgotten (it does not check either)
    db_dir_abort(dir);
    return r;
  }
  if (durable && io_sync(dir->journal) != 0) {
    // Whether the record reached the disk is unknown: it is spoilt so that no copy and no
    // recovery will count it, and the operation fails.
    r = db_fail(DB_ERR_IO, DETAIL_DIR_COMMIT_SYNC, errno);
    unsigned char zero[8] = {};
    write_at(dir->journal, zero, sizeof zero, off_t(h.end));
    write_header(dir, h, DETAIL_DIR_COMMIT_SYNC);
    db_dir_abort(dir);
    return r;
  }
  // Committed: the operation exists. Now the files, where every reader looks.
  bool pages_held[MAX_FILES] = {};
  hold_index_pages(dir, pages_held);
  for (int i = 0; i < dir->staged_count; ++i) {
    const Staged& s = dir->staged[i];
    if (!write_at(dir->fd[s.file], dir->bytes + s.at, s.length, s.offset)) {
      // The header stays WRITING: the next copy to take either side of the write lock
      // (this one too) writes the record again before it reads or writes.
      r = io_failure(DETAIL_DIR_APPLY, errno);
      release_index_pages(dir, pages_held);
      clear_staging(dir);
      release_write_lock(dir);
      return r;
    }
  }
  release_index_pages(dir, pages_held);
  Header applied = writing;
  applied.state = STATE_CLEAN;
  applied.end = h.end + length;
  applied.sequence = h.sequence + 1;
  applied.chain = get_le64(dir->record + length - 8);
  // A failure to mark it applied only means the record is written again, which is harmless.
  if (write_header(dir, applied, DETAIL_DIR_APPLIED) == DB_OK) {
    h = applied;
    if (h.end > JOURNAL_LIMIT) checkpoint(dir, &h);
  }
  clear_staging(dir);
  release_write_lock(dir);
  return DB_OK;
}

int db_dir_read_begin(DbDir* dir) {
  if (!dir) return db_fail(DB_ERR_ARG, DETAIL_DIR_READ_ARG);
  return dir_read_enter(dir);
}

void db_dir_read_end(DbDir* dir) {
  if (dir) dir_read_leave(dir);
}

int db_dir_journal_state(DbDir* dir, long* records, long* bytes) {
  if (!dir || !records || !bytes) return db_fail(DB_ERR_ARG, DETAIL_DIR_STATE_ARG);
  Header h;
  int r = read_header(dir, &h);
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

namespace dbase_internal {

bool dir_staging(const DbDir* dir) { return dir && dir->staging; }

int dir_stage(DbDir* dir, DbError* where, int file, const void* buffer, size_t size, off_t offset) {
  // A range written again in the same operation (a leaf changed by a remove, then an add)
  // keeps one place: the record holds its last bytes once.
  for (int i = 0; i < dir->staged_count; ++i) {
    Staged& s = dir->staged[i];
    if (s.file == file && s.offset == offset && s.length == size) {
      std::memcpy(dir->bytes + s.at, buffer, size);
      return DB_OK;
    }
  }
  if (dir->staged_count == dir->staged_capacity) {
    int capacity = dir->staged_capacity ? dir->staged_capacity * 2 : 64;
    auto* s = static_cast<Staged*>(realloc(dir->staged, sizeof(Staged) * size_t(capacity)));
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
  std::memcpy(dir->bytes + dir->used, buffer, size);
  dir->staged[dir->staged_count++] = Staged{file, offset, size, dir->used};
  dir->used += size;
  return DB_OK;
}

off_t dir_size(const DbDir* dir, int file, off_t real) {
  off_t size = real;
  if (!dir || !dir->staging) return size;
  for (int i = 0; i < dir->staged_count; ++i) {
    const Staged& s = dir->staged[i];
    if (s.file == file && s.offset + off_t(s.length) > size) size = s.offset + off_t(s.length);
  }
  return size;
}

bool dir_read(const DbDir* dir, int file, void* buffer, size_t size, off_t offset,
              long (*read_base)(void* context, void* buffer, size_t size, off_t offset),
              void* context) {
  auto* out = static_cast<unsigned char*>(buffer);
  off_t end = offset + off_t(size);
  // The last staged write that holds the whole range (a new page) serves it alone.
  int from = -1;
  for (int i = dir->staged_count - 1; i >= 0; --i) {
    const Staged& s = dir->staged[i];
    if (s.file == file && s.offset <= offset && s.offset + off_t(s.length) >= end) {
      from = i;
      break;
    }
  }
  if (from >= 0) {
    const Staged& s = dir->staged[from];
    std::memcpy(out, dir->bytes + s.at + size_t(offset - s.offset), size);
  } else {
    long got = read_base(context, buffer, size, offset);
    if (got < 0) return false;
    if (size_t(got) < size) {
      if (dir_size(dir, file, offset + off_t(got)) < end) {
        errno = 0;
        return false;
      }
      std::memset(out + got, 0, size - size_t(got));
    }
  }
  for (int i = from + 1; i < dir->staged_count; ++i) {
    const Staged& s = dir->staged[i];
    if (s.file != file) continue;
    off_t lo = s.offset > offset ? s.offset : offset;
    off_t hi = s.offset + off_t(s.length) < end ? s.offset + off_t(s.length) : end;
    if (lo < hi)
      std::memcpy(out + (lo - offset), dir->bytes + s.at + size_t(lo - s.offset), size_t(hi - lo));
  }
  return true;
}

namespace {

// Numbers the section that begins with the journal's header as given: the number of the
// last section when the header is as it was then (nothing was committed in between), else a
// new one.
void enter_view(DbDir* dir, uint64_t salt, uint64_t end, uint64_t sequence) {
  if (dir->view_valid && dir->view_salt == salt && dir->view_end == end &&
      dir->view_sequence == sequence)
    return;
  ++dir->section;
  dir->view_valid = true;
  dir->view_salt = salt;
  dir->view_end = end;
  dir->view_sequence = sequence;
}

}  // namespace

int dir_read_enter(DbDir* dir) {
  if (dir->staging) return DB_OK;  // the writer holds the exclusive side
  if (dir->read_depth > 0) {
    ++dir->read_depth;
    return DB_OK;
  }
  for (int round = 0; round < 2; ++round) {
    int r = lock_directory(dir, F_RDLCK, READ_LOCK_TRIES, READ_LOCK_SLEEP_US, DETAIL_DIR_READ_LOCK);
    if (r != DB_OK) return r;
    unsigned char b[56];
    size_t got = 0;
    if (!read_journal_start(dir, b, sizeof b, &got)) {
      int err = errno;
      if (!err && got == 0) {
        // An empty journal: no writer has been at work since it was made.
        dir->read_depth = 1;
        enter_view(dir, 0, 0, 0);
        return DB_OK;
      }
      unlock_directory(dir);
      return err ? db_fail(DB_ERR_IO, DETAIL_DIR_READ_HEADER, err)
                 : db_fail(DB_ERR_CORRUPT, DETAIL_DIR_READ_SHORT);
    }
    if (get_le32(b + 24) != STATE_WRITING) {
      dir->read_depth = 1;
      enter_view(dir, get_le64(b + 16), get_le64(b + 32), get_le64(b + 48));
      return DB_OK;
    }
    // A writer died inside its operation (we hold the shared side: no writer is at work).
    // Its record is completed or forgotten under the exclusive side before anything is read.
    unlock_directory(dir);
    r = lock_directory(dir, F_WRLCK, OPEN_LOCK_TRIES, OPEN_LOCK_SLEEP_US,
                       DETAIL_DIR_READ_RECOVER_LOCK);
    if (r != DB_OK) return r;
    Header h;
    r = read_header(dir, &h);
    if (r == DB_OK) r = recover_pending(dir, &h);
    unlock_directory(dir);
    if (r != DB_OK) return r;
  }
  return db_fail(DB_LOCKED, DETAIL_DIR_READ_BUSY);
}

void dir_read_leave(DbDir* dir) {
  if (dir->staging || dir->read_depth == 0) return;
  if (--dir->read_depth == 0) unlock_directory(dir);
}

uint64_t dir_section(const DbDir* dir) {
  if (!dir || dir->staging || dir->read_depth == 0) return 0;
  return dir->section;
}

bool dir_same_file(const DbDir* dir, int file, int fd) {
  if (!dir || file < 0 || file >= dir->count) return false;
  struct stat st {};
  return fstat(fd, &st) == 0 && st.st_dev == dir->dev[file] && st.st_ino == dir->ino[file];
}

}  // namespace dbase_internal
