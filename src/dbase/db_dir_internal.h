#pragma once
// Internals of the directory (db_dir.cc: opening, holding, operations, read sections), its
// journal (db_journal.cc: format, records, recovery, checkpoint) and the replacement of its
// files (db_swap.cc: the marked renames of repair, pack and a first creation). Not for the
// library's other files, which reach a directory only through dbase_internal.h's dir_*.
//
// State: each DbDir holds everything of its directory; nothing here is process-wide.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "dbase/dbase_internal.h"

namespace dbase_internal {

constexpr int DIR_MAX_FILES = 1 + DB_DIR_MAX_INDEXES;
// The slots of a directory's files: 0 the data file, 1..count-1 the indexes, and last
// (DB_DIR_COMPANION) the companion table when it is there. Slots between the indexes and
// the companion hold no file (fd -1).
constexpr int DIR_SLOTS = DB_DIR_COMPANION + 1;
static_assert(DB_DIR_COMPANION == DIR_MAX_FILES, "the companion's slot follows the indexes'");
constexpr int DIR_PATH_SIZE = 4096;
constexpr off_t SECTOR = 512;

// The journal header as the living copies keep it (db_journal.cc gives the layout).
struct JournalHeader {
  uint32_t file_count = 0;
  uint64_t salt = 0;
  uint32_t state = 0;      // JOURNAL_CLEAN or JOURNAL_WRITING
  uint32_t durable = 0;    // 1 when a durable record was written since the reset
  uint64_t end = SECTOR;   // where the next record goes
  uint64_t pending = 0;    // the WRITING record
  uint64_t sequence = 1;   // of the next record
  uint64_t chain = 0;      // checksum of the last record (the next one's seed)
  uint64_t identity = 0;   // the directory's identity, as its data file carries it
  uint64_t inode[DIR_SLOTS] = {};  // each file's inode number at the reset (0: none), the
                                   // companion's last
};
constexpr uint32_t JOURNAL_CLEAN = 0;
constexpr uint32_t JOURNAL_WRITING = 1;

// One staged write of an operation.
struct StagedWrite {
  int file;
  off_t offset;
  size_t length;
  size_t at;  // where its bytes start in DbDir::bytes
};

// One sector an operation changes: its content before (read from the file, with the
// operation's earlier writes not yet over it) and after.
struct SectorChange {
  int file;
  uint64_t sector;
  uint64_t before;
  uint64_t after;
};

// The staged writes by sector (db_stage.cc): a slot of an open-addressing table for each
// (file, sector) the operation writes, naming the newest staged write that touches it; each
// touch names the next older one of the same sector.
struct StageSlot {
  uint64_t key = 0;  // 0: an empty slot
  int newest = -1;   // a StageTouch
};
struct StageTouch {
  int write;  // a StagedWrite
  int older;  // the next older touch of the same sector, -1 none
};

}  // namespace dbase_internal

struct DbDir {
  int count = 0;  // files: 0 the data file, 1.. the indexes (the companion is not counted)
  // Each slot's file (DIR_SLOTS: the companion table's last, -1 while it is not open).
  int fd[dbase_internal::DIR_SLOTS] = {};
  dev_t dev[dbase_internal::DIR_SLOTS] = {};
  ino_t ino[dbase_internal::DIR_SLOTS] = {};
  char path[dbase_internal::DIR_SLOTS][dbase_internal::DIR_PATH_SIZE] = {};
  char journal_path[dbase_internal::DIR_PATH_SIZE] = {};
  // The journal; -1 while there is none (a reader's directory without a journal looks for
  // one at each read section: a writer may have made it since).
  int journal = -1;
  dev_t journal_dev = 0;
  ino_t journal_ino = 0;
  // On a network file system (fresh_locks_needed): each read section and operation also
  // takes the fresh-data locks of the indexes and the journal.
  bool network = false;
  // The journal's start, mapped once it holds a header: readers look at its state there on
  // every read section without a system call.
  dbase_internal::FileMap journal_map;
  // Each file mapped for the operation's before-images of the sectors it changes.
  dbase_internal::FileMap file_map[dbase_internal::DIR_SLOTS];
  int flags = 0;           // db_dir_open's
  bool exclusive = false;  // DIR_LOCK_OPEN held exclusive until close
  bool staging = false;
  int read_depth = 0;
  // When this process's last read section ended, and when a section last asked whether a
  // writer waits in line (give_way_to_writer), on base_clock_us's clock.
  long long read_left_us = 0;
  long long turn_asked_us = 0;
  // A flush of the journal or of a file failed in this process: from then on it never
  // resets the journal (a retried flush can succeed after the data is gone), so its records
  // stay for the next opener's replay, and it makes no more operations.
  bool flush_failed = false;
  // The checkpoint after an operation failed (the operation itself stands): said once.
  bool checkpoint_failed = false;
  // The directory's identity as its data file carries it (0: none yet).
  uint64_t identity = 0;
  // The journal this opening set aside, and what it held (db_dir_set_aside).
  char set_aside[dbase_internal::DIR_PATH_SIZE] = {};
  long set_aside_records = 0;
  long set_aside_bytes = 0;
  int set_aside_reason = 0;  // the detail code that says why
  // The number of the last read section (see db_dir.cc's enter_view).
  uint64_t section = 0;
  // The number of the last operation begun (dir_operation).
  uint64_t operation = 0;
  bool view_valid = false;
  uint64_t view_salt = 0, view_end = 0, view_sequence = 0;
  dbase_internal::JournalHeader header;  // as read at db_dir_begin, kept up to date by the writer
  dbase_internal::StagedWrite* staged = nullptr;
  int staged_count = 0;
  int staged_capacity = 0;
  unsigned char* bytes = nullptr;
  size_t used = 0;
  size_t capacity = 0;
  // The staged writes by sector (db_stage.cc): a large operation (an import's batch of
  // thousands of adds) finds the bytes of a page among tens of thousands of writes at once.
  dbase_internal::StageSlot* slots = nullptr;
  size_t slot_capacity = 0;  // a power of two, or 0
  uint32_t* slot_used = nullptr;  // the slots in use, in the order they were filled
  size_t slot_count = 0;
  dbase_internal::StageTouch* touches = nullptr;
  size_t touch_count = 0;
  size_t touch_capacity = 0;
  size_t staged_payload = 0;  // what the staged writes take in a record (journal_write_length)
  // The arrays stage_compact writes the runs into, and gets back as the spares.
  dbase_internal::StagedWrite* spare_staged = nullptr;
  int spare_capacity = 0;
  int* spare_order = nullptr;  // stage_compact's order of the writes
  int order_capacity = 0;
  unsigned char* spare_bytes = nullptr;
  size_t spare_bytes_capacity = 0;
  unsigned char* sector_bytes = nullptr;  // hash_sectors' contents of the changed sectors
  size_t sector_bytes_capacity = 0;
  off_t staged_end[dbase_internal::DIR_SLOTS] = {};  // each file's furthest staged byte
  unsigned char* apply = nullptr;  // a write of several runs with the bytes between them
  size_t apply_capacity = 0;
  unsigned char* record = nullptr;  // the record being written, reused
  size_t record_capacity = 0;
  dbase_internal::SectorChange* sectors = nullptr;  // the record's sectors, reused
  size_t sector_capacity = 0;
  // How far each file (and, last, the journal) is known to hold space: its size or what this
  // process reserved beyond it. Files here never shrink while the directory is open (a
  // rewrite takes DIR_LOCK_OPEN exclusive), so a write below it needs no reservation.
  off_t reserved[dbase_internal::DIR_SLOTS + 1] = {};
};

namespace dbase_internal {

// ---------------------------------------------------------------- files (db_dir.cc)
// Whether slot f holds an open file of the directory: the data file, an index, or the
// companion table once it is open.
inline bool dir_slot_open(const DbDir* dir, int f);
// Opens the companion table into its slot when it is there and not open yet (a copy that
// opened the directory before it was made finds it so): DB_OK whether or not it is there;
// DB_ERR_OPEN when its name holds something other than a plain file; DB_ERR_IO.
int companion_look(DbDir* dir);

// ---------------------------------------------------------------- journal (db_journal.cc)
// Results beside DbResult's for the journal's own checks.
//
// Opens the journal at dir->journal_path into dir->journal: a plain file of one link that
// this process may write, never through a symbolic link, never blocking on a FIFO. When it
// is missing and create is true it is made (O_EXCL; a copy that makes it at the same moment
// wins, the other opens it) and flushed into the directory, empty (*made true; made may be
// null): its header comes from its maker under the write lock, or from the first writer.
// DB_OK; DB_ERR_NOT_FOUND missing (create false); DB_JOURNAL_UNUSABLE with the detail that
// says why (a symbolic link, a directory or other non-file, more than one link, not
// writable); DB_ERR_IO / DB_ERR_FULL.
int journal_open(DbDir* dir, bool create, bool* made);
// The header: DB_OK; DB_EMPTY for a journal of no bytes; DB_JOURNAL_UNUSABLE for a header
// that is broken (not ours, another version, fields out of range, its checksum wrong);
// DB_ERR_IO.
int journal_read_header(DbDir* dir, JournalHeader* h);
// The journal's state word at its start as the mapping shows it (readers at each section):
// true with *state, *salt, *end, *sequence; false with errno (0: the journal is empty, then
// *state is JOURNAL_CLEAN and the rest 0) or a broken start (errno EBADMSG).
bool journal_peek(DbDir* dir, uint32_t* state, uint64_t* salt, uint64_t* end,
                  uint64_t* sequence);
// Under DIR_LOCK_WRITE exclusive: a WRITING header means its writer died; its record is
// checked against the files and replayed when complete, forgotten when not; the header is
// then CLEAN.
int journal_recover_pending(DbDir* dir, JournalHeader* h);
// Under DIR_LOCK_OPEN exclusive (no other copy alive): the first opener's recovery. See
// db_journal.cc for what it replays, what it sets aside and what it refuses.
int journal_recover_all(DbDir* dir);
// Flushes the files (when a durable record asks for it) and resets the journal. Under
// DIR_LOCK_WRITE exclusive or DIR_LOCK_OPEN exclusive. Refused (DB_ERR_IO) once a flush
// failed in this process.
int journal_checkpoint(DbDir* dir, JournalHeader* h);
// After a checkpoint by the last copy to close (h as it left the header): a journal file
// grown past twice the limit (an import's batches let it) is cut back to the limit. Its
// records are gone already, and no other copy is open to have reserved room in it. A failed
// cut changes nothing that matters (the bytes past the header are no records).
void journal_shrink(DbDir* dir, const JournalHeader& h);
// A fresh generation: new salt, no records, the directory's identity (the data file's, or
// for a data file without one the identity the next operation stamps into it); flushed
// when asked.
int journal_reset(DbDir* dir, JournalHeader* h, bool flush);
// The identity the data file's header carries (0: none yet) where the operation writes it,
// so that the stamp goes through the journal with a real change.
constexpr off_t IDENTITY_OFFSET = 16;
// The staged writes as one record appended at h->end: built with each changed sector's
// before and after hashes, the header set WRITING, the record written and (durable)
// flushed: the commit point. A failure before that point changes nothing in the files;
// a failed flush fences the record (see db_journal.cc) and marks the directory failed.
int journal_append(DbDir* dir, JournalHeader* h, size_t* length);
// After the files were written: the header CLEAN past the record; a checkpoint when the
// journal has grown past its limit (its failure is recorded, never silent).
void journal_applied(DbDir* dir, JournalHeader* h, size_t length);
// The byte ranges (offset, length) of file `file` that the records from the header `from` (as
// a read section saw it) up to `to` wrote, appended to *ranges. Under a read section (no
// writer at work, every record up to to.end applied). DB_OK; DB_ERR_IO when they are not all
// there any more (a reset in between: another salt) or do not check.
int journal_writes_since(DbDir* dir, const JournalHeader& from, const JournalHeader& to, int file,
                         std::vector<std::pair<uint64_t, uint64_t>>* ranges);
// The records since the last reset and the journal's length (tests).
int journal_state(DbDir* dir, long* records, long* bytes);
// The name of the journal's file without its folder (messages).
const char* journal_base_name(const DbDir* dir);
// The directory's identity from its data file's header (bytes 16-23, reserved in dBASE III
// and written zero by other programs): DB_OK with *identity (0: none).
int read_identity(DbDir* dir, uint64_t* identity);

// ---------------------------------------------------------------- staging (db_stage.cc)
// dir_stage, dir_read and dir_size (dbase_internal.h) live there, over these.
//
// At the commit, before the record is made: the staged writes as one write for each run of
// bytes that they cover end to end in a file, in order of file and offset, each byte holding
// what the last write of it staged (the files end the same whichever order the runs are
// written in). Fewer writes to make and a shorter record. No staged write may be read after
// it (the sectors touched, stage_sectors, stay). DB_OK, or DB_ERR_FULL without memory
// (nothing changed).
int stage_compact(DbDir* dir);
// Forgets every staged write (the operation's end, or its start): the memory stays for the
// next operation.
void stage_clear(DbDir* dir);
// Frees the staging's memory (the directory's end).
void stage_free(DbDir* dir);
// A buffer of the directory kept from one operation to the next, made at least need bytes
// long (its contents kept): false without memory, the buffer then as it was.
bool grow_bytes(unsigned char** buffer, size_t* capacity, size_t need);
// The end of file's furthest staged write; 0 when the operation writes nothing of it.
off_t stage_end(const DbDir* dir, int file);
// The (file, sector) pairs the staged writes touch, into dir->sectors sorted by file, then
// sector (before and after 0); their count, or -1 without memory.
long stage_sectors(DbDir* dir);
// The length of the journal record the staged writes make now (journal_record_length).
size_t stage_record_length(const DbDir* dir);
// The journal's record format (db_journal.cc owns it): the bytes one write of size bytes
// takes in a record, and the length of a record of so many sectors and writes.
size_t journal_write_length(size_t bytes);
size_t journal_record_length(size_t sectors, size_t writes_length);

// ---------------------------------------------------------------- files (db_swap.cc)
// The folder of path (its part before the last '/', or "."), into out.
void folder_of(const char* path, char* out, size_t size);
// fsync of the folder that holds path, through the I/O layer: a creation, rename or removal
// there is durable once it returns 0.
int sync_folder_of(const char* path);
// The marker beside the data file (KESTRANS.DBF: KESTRANS.MRK) and its temporary.
bool marker_name(const char* data_path, char* out, size_t size);
// True when a marker of an unfinished set of renames stands beside the data file.
bool marker_present(const char* data_path);
// Finishes what a set of renames left (the caller holds the directory alone, or no copy
// can have it open: there is no data file): with a marker, the renames still waiting are
// made and the marker removed; without one, the ".new" leftovers of the directory's own
// names are removed. *renamed_data when the data file was replaced. DB_OK; DB_ERR_CORRUPT
// for a marker that is not ours (nothing changed); DB_ERR_IO.
int finish_renames(const char* data_path, bool* renamed_data);
// True when name (a path beside the data file) is one the directory's renames may replace:
// the data file, an index named after it, or a companion file of the directory.
bool directory_name(const char* data_path, const char* name);

inline bool dir_slot_open(const DbDir* dir, int f) {
  return f >= 0 && f < DIR_SLOTS && (f < dir->count || f == DB_DIR_COMPANION) && dir->fd[f] >= 0;
}

}  // namespace dbase_internal
