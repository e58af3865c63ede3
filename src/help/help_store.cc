// The help file store: the help text file (40-byte ASCII header + text per entry) and the
// help index (6-byte records), opened for one help request at a time.
//
// Help index (".NDX"), record n at byte 6 * n, little-endian:
//   OFFSET SIZE DESCRIPTION
//   0      4    offset of the entry's header in the help text file (record 0: 0)
//   4      2    length of the entry's text, closing form feed included (record 0: waste_count)
// Help text file (".HLP"): entries one after the other from byte 0; each is a 40-byte header
// followed by its text. Header, lowercase hex right-aligned and '0'-filled:
//   0 top(2)  2 left(2)  4 width(2)  6 height(2)  8 box style(1)  9 box attribute(1)
//   10 display attribute(1)  11 flag(1)  12 tab setting(1)  13 filler(27 '0')
//
// Faults of the files are statuses, never an end of the program: an index cut inside a record
// is read up to its last whole record, a write that stops short (a full disk) leaves the index
// pointing at the old copy and the text file cut back to its old end, and files that may only
// be read are opened for reading (help_files_read_only) and refuse every change through
// help_lock. The store has no screen: it reports through the hooks of help_store.h.
//
// Sharing: every copy of the program in the directory uses the same two files. Each open
// takes a shared open-file-description lock on OPEN_LOCK_BYTE of the index for as long as the
// files are open; compaction replaces both files and so needs that byte exclusively, which
// it gets only when no other copy has them open. Appending and rewriting a header take the
// short exclusive lock on APPEND_LOCK_BYTE. The bytes lie far beyond any real index, so the
// locks never touch data.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/base.h"
#include "base/base_lock.h"
#include "help/help_store.h"
#include "help/record_file.h"

namespace {
constexpr off_t OPEN_LOCK_BYTE = off_t(1) << 30;
constexpr off_t APPEND_LOCK_BYTE = OPEN_LOCK_BYTE + 1;
// About a second of 1 ms retries for the short lock; two seconds for the open lock, which a
// compaction in another copy holds while it copies the files.
constexpr int APPEND_LOCK_TRIES = 1000;
constexpr int OPEN_LOCK_TRIES = 2000;
constexpr int OPEN_ATTEMPTS = 20;
constexpr char FORM_FEED = 12;

struct HelpStoreState {
  int text_handle = -1;
  int index_handle = -1;
  HelpIndexRecord entry;
  HelpLayout layout;
  char text[HELP_TEXT_MAX + 1] = {FORM_FEED};
  int waste_count = 0;
  int lock_depth = 0;
  bool read_only = false;
  HelpStoreHooks hooks = {};
  char shipped_base[256] = {};
  int fail_step = 0;
  int fail_write_step = 0;
};
constinit HelpStoreState state;

bool same_file(int fd, const char* path) {
  struct stat a, b;
  if (fstat(fd, &a) != 0 || stat(path, &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool file_exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

void decode_index_record(const unsigned char* bytes, HelpIndexRecord* record) {
  record->offset = int32_t(get_le32(bytes));
  record->length = get_le16(bytes + 4);
}

void encode_index_record(const HelpIndexRecord& record, unsigned char* bytes) {
  put_le32(bytes, uint32_t(record.offset));
  put_le16(bytes + 4, record.length);
}

void close_both() {
  close_record_file(state.text_handle);
  close_record_file(state.index_handle);
  state.text_handle = -1;
  state.index_handle = -1;
  state.lock_depth = 0;
  state.read_only = false;
}

long fsize(int handle) {
  struct stat st;
  if (handle < 0 || fstat(handle, &st) != 0) {
    help_message("fsize() : Error getting status on index file");
    return -1;
  }
  return long(st.st_size);
}

void put_hex(int value, char* field, int width) {
  char digits[16];
  int n = snprintf(digits, sizeof digits, "%x", unsigned(uint16_t(value)));
  memset(field, '0', size_t(width));
  // Keep to the field: a value with more digits than the field keeps its low digits.
  for (int i = 0; i < n && i < width; ++i) field[width - 1 - i] = digits[n - 1 - i];
}

int get_hex(const char* field, int width) {
  uint16_t sum = 0;
  uint16_t weight = 1;
  for (int i = width - 1; i >= 0; --i) {
    unsigned char c = static_cast<unsigned char>(field[i]);
    int digit = (c >= 'a' && c <= 'f') ? c - 87 : c - '0';
    sum = uint16_t(sum + uint16_t(digit) * weight);
    weight = uint16_t(weight * 16);
  }
  return int16_t(sum);
}

// Writes count bytes at the file position; false unless all of them were written. The test
// hook makes one write stop half way, as a full disk does.
bool write_all(int fd, const char* data, size_t count) {
  if (state.fail_write_step > 0 && --state.fail_write_step == 0) {
    ssize_t half = write(fd, data, count / 2);
    (void)half;
    errno = ENOSPC;
    return false;
  }
  while (count > 0) {
    ssize_t n = write(fd, data, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data += n;
    count -= size_t(n);
  }
  return true;
}

void default_message(const char* text) {
  fputs(text, stderr);
  fputc('\n', stderr);
}

void report_cannot_create() {
  if (state.hooks.cannot_create)
    state.hooks.cannot_create();
  else
    help_message("Unable to create help file");
}

bool ask_create_missing() { return state.hooks.create_missing && state.hooks.create_missing() != 0; }

// ---------------------------------------------------------------- compaction
// Raw reads and writes: a failed step must be a status that abandons the compaction, never an
// ABORT that ends the program half way.
bool copy_write(int fd, const void* data, size_t count, off_t at) {
  if (state.fail_step > 0 && --state.fail_step == 0) {
    errno = ENOSPC;
    return false;
  }
  return pwrite(fd, data, count, at) == ssize_t(count);
}

bool copy_entries(int new_index, int new_text) {
  unsigned char record[HELP_INDEX_RECORD_SIZE] = {};
  if (!copy_write(new_index, record, sizeof record, 0)) {
    help_message("write_help() : Write failed (%d)", errno);
    return false;
  }
  long old_size = fsize(state.text_handle);
  if (old_size < 0) return false;
  off_t new_size = 0;
  std::vector<char> text;
  for (int key = 1; read_index_record(key); ++key) {
    HelpIndexRecord old_entry = state.entry;
    if (old_entry.offset < 0 || old_entry.offset >= old_size) {
      help_message("read_hdr() : help does not exist");
      return false;
    }
    char header[HELP_HEADER_SIZE];
    if (pread(state.text_handle, header, sizeof header, old_entry.offset) != ssize_t(sizeof header)) {
      help_message("read_hdr() : Read failed (%d)", errno);
      return false;
    }
    text.resize(old_entry.length);
    ssize_t got = pread(state.text_handle, text.data(), text.size(), old_entry.offset + HELP_HEADER_SIZE);
    if (got <= 0) {
      help_message("read_help() : Read failed (%d)", errno);
      return false;
    }
    HelpIndexRecord new_entry{int32_t(new_size), uint16_t(got)};
    encode_index_record(new_entry, record);
    if (!copy_write(new_index, record, sizeof record, off_t(key) * HELP_INDEX_RECORD_SIZE) ||
        !copy_write(new_text, header, sizeof header, new_size) ||
        !copy_write(new_text, text.data(), size_t(got), new_size + HELP_HEADER_SIZE)) {
      help_message("write_help() : Write failed (%d)", errno);
      return false;
    }
    new_size += HELP_HEADER_SIZE + got;
  }
  if (fsync(new_text) != 0 || fsync(new_index) != 0) {
    help_message("write_help() : Write failed (%d)", errno);
    return false;
  }
  return true;
}

// Copies the live entries in key order into the temporaries, then puts them in place by
// rename, so that at every moment a complete pair of files exists under the real names. Any
// failure removes the temporaries and keeps the old files untouched. The caller holds the
// open lock exclusively: no other copy has the files open.
void compact_help_files(const char* base) {
  char old_text[80], old_index[80], new_text[80], new_index[80];
  help_path(old_text, sizeof old_text, base, HELP_PATH_TEXT);
  help_path(old_index, sizeof old_index, base, HELP_PATH_INDEX);
  help_path(new_text, sizeof new_text, base, HELP_PATH_NEW_TEXT);
  help_path(new_index, sizeof new_index, base, HELP_PATH_NEW_INDEX);
  // The new text file is made first and the new index removed first, so that a lone ".onf"
  // can only mean a compaction that stopped between its two renames (see open_help_files).
  // Leftovers of a compaction that stopped before its renames are removed by name, then the
  // temporaries are made anew and exclusively: whatever is at those names (a symlink someone
  // planted to make us write a file elsewhere) is never opened, and a name made again in
  // between makes the creation fail instead of being followed.
  unlink(new_index);
  unlink(new_text);
  int text_fd = -1, index_fd = -1;
  create_record_file(new_text, 10, &text_fd);
  if (text_fd >= 0) create_record_file(new_index, HELP_INDEX_RECORD_SIZE, &index_fd);
  if (text_fd < 0 || index_fd < 0) help_message("write_help() : Write failed (%d)", errno);
  bool ok = text_fd >= 0 && index_fd >= 0;
  if (ok) ok = copy_entries(index_fd, text_fd);
  close_record_file(index_fd);
  close_record_file(text_fd);
  if (ok && rename(new_text, old_text) == 0) {
    if (rename(new_index, old_index) != 0) help_message("write_help() : Write failed (%d)", errno);
    return;
  }
  unlink(new_index);
  unlink(new_text);
}

// A compaction that stopped between its renames leaves the new text file in place and the
// new index as ".onf": finish it. Called with the shared open lock held on the index in
// place, so no compaction is running now.
bool finish_interrupted_compaction(const char* base) {
  char new_text[80], new_index[80], index[80];
  help_path(new_text, sizeof new_text, base, HELP_PATH_NEW_TEXT);
  help_path(new_index, sizeof new_index, base, HELP_PATH_NEW_INDEX);
  help_path(index, sizeof index, base, HELP_PATH_INDEX);
  if (file_exists(new_text)) return false;
  // Only a plain file of our own is put in place: a symlink planted at the name would make
  // the help index a link to a file elsewhere, which every later write would then change.
  struct stat st;
  if (lstat(new_index, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return rename(new_index, index) == 0;
}
}  // namespace

// ---------------------------------------------------------------- state access
HelpIndexRecord& current_entry() { return state.entry; }
HelpLayout& help_layout() { return state.layout; }
char* help_text() { return state.text; }
int get_waste_count() { return state.waste_count; }
void set_waste_count(int count) { state.waste_count = count; }
int help_text_handle() { return state.text_handle; }
int help_index_handle() { return state.index_handle; }

void help_attach_files(int text_handle, int index_handle) {
  state.text_handle = text_handle;
  state.index_handle = index_handle;
}

void help_store_set_hooks(const HelpStoreHooks* hooks) { state.hooks = hooks ? *hooks : HelpStoreHooks{}; }
void help_fail_compaction_step(int n) { state.fail_step = n; }
void help_fail_write_step(int n) { state.fail_write_step = n; }
bool help_files_read_only() { return state.read_only; }

void help_message(const char* format, ...) {
  char message[96];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (state.hooks.message)
    state.hooks.message(message);
  else
    default_message(message);
}

void help_path(char* out, int size, const char* base, HelpPath which) {
  static const char* const extensions[] = {".HLP", ".NDX", ".ohf", ".onf"};
  snprintf(out, size_t(size), "%s%s", base, extensions[which]);
}

int help_lock() {
  // Every change of the files goes through this lock: files opened read-only refuse it, so
  // that only a change (editing, saving the layout, a new entry) says so.
  if (state.read_only && state.index_handle >= 0) {
    help_message("%s", HELP_READ_ONLY_MESSAGE);
    return HELP_FAILED;
  }
  if (state.lock_depth > 0 || state.index_handle < 0) {
    ++state.lock_depth;
    return HELP_DONE;
  }
  if (base_region_lock_retry(state.index_handle, APPEND_LOCK_BYTE, F_WRLCK, APPEND_LOCK_TRIES,
                             1000) != BASE_LOCK_OK) {
    help_message("Help files are busy in another copy, try again");
    return HELP_FAILED;
  }
  state.lock_depth = 1;
  return HELP_DONE;
}

void help_unlock() {
  if (state.lock_depth <= 0) return;
  if (--state.lock_depth == 0 && state.index_handle >= 0)
    base_region_unlock(state.index_handle, APPEND_LOCK_BYTE);
}

// ---------------------------------------------------------------- sizes and the index
int help_entry_count() {
  long size = fsize(state.index_handle);
  if (size < 0) return -1;
  return int(size / HELP_INDEX_RECORD_SIZE - 1);
}

void load_waste_count() {
  unsigned char bytes[HELP_INDEX_RECORD_SIZE];
  read_record(state.index_handle, 0, bytes);
  state.waste_count = get_le16(bytes + 4);
}

void save_waste_count() {
  unsigned char bytes[HELP_INDEX_RECORD_SIZE];
  encode_index_record(HelpIndexRecord{0, uint16_t(state.waste_count)}, bytes);
  write_record(state.index_handle, 0, bytes);
}

int read_index_record(int key) {
  // Formed in 32 bits: a large key must read as "no such entry", not wrap to a small one.
  if (key < 0) return HELP_FAILED;
  long size = fsize(state.index_handle);
  // Only a whole record counts: an index cut inside its last record (by a full disk or
  // another program) is read up to its last whole one instead of ending the program.
  if (size < (long(key) + 1) * HELP_INDEX_RECORD_SIZE) return HELP_FAILED;
  unsigned char bytes[HELP_INDEX_RECORD_SIZE];
  read_record(state.index_handle, key, bytes);
  decode_index_record(bytes, &state.entry);
  return HELP_DONE;
}

void write_index_record(int key) {
  unsigned char bytes[HELP_INDEX_RECORD_SIZE];
  encode_index_record(state.entry, bytes);
  write_record(state.index_handle, key, bytes);
}

// ---------------------------------------------------------------- headers and texts
int read_hdr(HelpIndexRecord* entry) {
  state.layout = HelpLayout{};
  if (entry->offset >= fsize(state.text_handle)) {
    help_message("read_hdr() : help does not exist");
    return HELP_FAILED;
  }
  if (lseek(state.text_handle, entry->offset, SEEK_SET) < 0) {
    help_message("read_hdr() : Seek failed (%d)", errno);
    return HELP_FAILED;
  }
  char header[HELP_HEADER_SIZE];
  if (read(state.text_handle, header, sizeof header) != ssize_t(sizeof header)) {
    help_message("read_hdr() : Read failed (%d)", errno);
    return HELP_FAILED;
  }
  HelpLayout& l = state.layout;
  l.top = int16_t(get_hex(header + 0, 2));
  l.left = int16_t(get_hex(header + 2, 2));
  l.width = int16_t(get_hex(header + 4, 2));
  l.height = int16_t(get_hex(header + 6, 2));
  l.box_style = int16_t(get_hex(header + 8, 1));
  l.box_attr = int16_t(get_hex(header + 9, 1));
  l.display_attr = int16_t(get_hex(header + 10, 1));
  l.flag = int16_t(get_hex(header + 11, 1));
  l.tab_setting = int16_t(get_hex(header + 12, 1));
  return HELP_DONE;
}

int write_hdr(HelpIndexRecord* entry) {
  char header[HELP_HEADER_SIZE];
  memset(header, '0', sizeof header);
  const HelpLayout& l = state.layout;
  put_hex(l.top, header + 0, 2);
  put_hex(l.left, header + 2, 2);
  put_hex(l.width, header + 4, 2);
  put_hex(l.height, header + 6, 2);
  put_hex(l.box_style, header + 8, 1);
  put_hex(l.box_attr, header + 9, 1);
  put_hex(l.display_attr, header + 10, 1);
  put_hex(l.flag, header + 11, 1);
  put_hex(l.tab_setting, header + 12, 1);
  if (!help_lock()) return HELP_FAILED;
  int result = HELP_DONE;
  if (lseek(state.text_handle, entry->offset, SEEK_SET) < 0) {
    help_message("write_hdr() : Seek failed (%d)", errno);
    result = HELP_FAILED;
  } else if (!write_all(state.text_handle, header, sizeof header)) {
    help_message("write_hdr() : Write failed (%d)", errno);
    result = HELP_FAILED;
  }
  help_unlock();
  return result;
}

int read_help(HelpIndexRecord* entry) {
  state.text[0] = FORM_FEED;
  if (entry->offset >= fsize(state.text_handle)) {
    help_message("read_help() : help does not exist");
    return HELP_FAILED;
  }
  if (lseek(state.text_handle, off_t(entry->offset) + HELP_HEADER_SIZE, SEEK_SET) < 0) {
    help_message("read_help() : Seek failed (%d)", errno);
    return HELP_FAILED;
  }
  bool cut = entry->length > HELP_TEXT_MAX;
  if (cut) help_message("cannot read more than %d bytes, read truncated", HELP_TEXT_MAX);
  size_t want = cut ? size_t(HELP_TEXT_MAX) : size_t(entry->length);
  ssize_t n = want ? read(state.text_handle, state.text, want) : 0;
  if (n <= 0) {
    state.text[0] = FORM_FEED;
    help_message("read_help() : Read failed (%d)", errno);
    return HELP_FAILED;
  }
  // The viewer needs a form feed to find the end of the text: a cut text is closed with one,
  // and one more stands behind every text read, so no line can run past what was read.
  state.text[n] = FORM_FEED;
  entry->length = uint16_t(cut ? n + 1 : n);
  return HELP_DONE;
}

int write_help(HelpIndexRecord* entry) {
  size_t count = entry->length;
  if (count > sizeof state.text) count = sizeof state.text;
  if (!help_lock()) return HELP_FAILED;
  int result = HELP_DONE;
  if (lseek(state.text_handle, off_t(entry->offset) + HELP_HEADER_SIZE, SEEK_SET) < 0) {
    help_message("write_help() : Seek failed (%d)", errno);
    result = HELP_FAILED;
  } else if (!write_all(state.text_handle, state.text, count)) {
    help_message("write_help() : Write failed (%d)", errno);
    result = HELP_FAILED;
  }
  help_unlock();
  return result;
}

int append_help_entry(int key, int length) {
  if (key < 1 || length < 1 || length > HELP_TEXT_MAX + 1) return HELP_FAILED;
  if (!help_lock()) return HELP_FAILED;
  int result = HELP_FAILED;
  long end = fsize(state.text_handle);
  if (end >= 0) {
    HelpIndexRecord copy{int32_t(end), uint16_t(length)};
    if (write_hdr(&copy) && write_help(&copy)) {
      state.entry = copy;
      write_index_record(key);
      result = HELP_DONE;
    } else if (ftruncate(state.text_handle, off_t(end)) != 0) {
      // The index still points at the old copy; the cut copy stays as dead bytes behind the
      // last entry, where no index record points.
    }
  }
  help_unlock();
  return result;
}

// ---------------------------------------------------------------- opening and closing
int rebuild_help_index() {
  if (state.hooks.work_begins) state.hooks.work_begins("Building help index . . . ");
  state.waste_count = 0;
  save_waste_count();
  int key = 1;
  int32_t entry_offset = 0;
  uint16_t count = 0;
  off_t position = HELP_HEADER_SIZE;
  char chunk[4096];
  for (;;) {
    ssize_t n = pread(state.text_handle, chunk, sizeof chunk, position);
    if (n <= 0) break;
    ssize_t i = 0;
    while (i < n) {
      char byte = chunk[i++];
      ++position;
      if (byte != FORM_FEED) {
        ++count;
        continue;
      }
      state.entry = HelpIndexRecord{entry_offset, uint16_t(count + 1)};
      write_index_record(key++);
      entry_offset = int32_t(position);
      position += HELP_HEADER_SIZE;
      count = 0;
      break;  // the next entry's text starts behind its header: read again from there
    }
  }
  // A stale longer index (a half-written one) must not keep records behind the new ones.
  if (ftruncate(state.index_handle, off_t(key) * HELP_INDEX_RECORD_SIZE) != 0) {
    help_message("write_help() : Write failed (%d)", errno);
  }
  if (state.hooks.work_ends) state.hooks.work_ends();
  return HELP_DONE;
}

int extend_help_file(int key) {
  if (!help_lock()) return HELP_FAILED;
  // Counted under the lock: another copy may have added entries since the files were opened.
  int n = help_entry_count();
  int result = n < 0 ? HELP_FAILED : HELP_DONE;
  if (result) {
    state.layout = DEFAULT_HELP_LAYOUT;
    state.text[0] = 13;
    state.text[1] = 10;
    state.text[2] = FORM_FEED;
  }
  while (result && n < key) {
    long end = fsize(state.text_handle);
    if (end < 0) {
      result = HELP_FAILED;
      break;
    }
    state.entry = HelpIndexRecord{int32_t(end), 3};
    // The entry first, its index record last: a failed write leaves no record pointing at
    // an entry that is not there.
    if (!write_hdr(&state.entry) || !write_help(&state.entry)) {
      result = HELP_FAILED;
      break;
    }
    ++n;
    write_index_record(n);
  }
  help_unlock();
  return result;
}

namespace {
bool refused_for_writing(int err) { return err == EACCES || err == EPERM || err == EROFS; }

enum OpenResult { OPENED, MISSING, FAILED };

// Opens both files of a request for reading and writing; when they exist but may only be read
// (a shared directory where this user has read permission alone), for reading, and the store
// is read-only until they close. The index may be missing: it is created then, or, when the
// files are read-only, the request fails.
OpenResult open_both(const char* text_path, const char* index_path) {
  open_record_file(text_path, 1, HELP_HEADER_SIZE, &state.text_handle);
  int text_errno = errno;
  if (state.text_handle >= 0) {
    open_record_file(index_path, 1, HELP_INDEX_RECORD_SIZE, &state.index_handle);
    if (state.index_handle < 0 && refused_for_writing(errno) && file_exists(index_path)) {
      close_both();
      text_errno = EACCES;
    } else {
      if (state.index_handle < 0) open_record_file(index_path, 2, HELP_INDEX_RECORD_SIZE, &state.index_handle);
      return state.index_handle >= 0 ? OPENED : FAILED;
    }
  }
  if (!refused_for_writing(text_errno) || !file_exists(text_path)) return MISSING;
  open_record_file(text_path, RECORD_FILE_READ_ONLY, HELP_HEADER_SIZE, &state.text_handle);
  if (state.text_handle < 0) return FAILED;
  open_record_file(index_path, RECORD_FILE_READ_ONLY, HELP_INDEX_RECORD_SIZE, &state.index_handle);
  if (state.index_handle < 0) return FAILED;
  state.read_only = true;
  return OPENED;
}

// Creates the text file and a new index (a stale index without its text file goes).
bool create_both(const char* text_path, const char* index_path) {
  open_record_file(text_path, 2, HELP_HEADER_SIZE, &state.text_handle);
  if (state.text_handle < 0) return false;
  unlink(index_path);
  open_record_file(index_path, 2, HELP_INDEX_RECORD_SIZE, &state.index_handle);
  return state.index_handle >= 0;
}
}  // namespace

namespace {
// Appends one entry given as its raw header and text at the end of the help text file and
// points index record key at it; on a failed write the file is cut back to its old end and
// the index is unchanged. The caller holds the append lock.
bool append_raw_entry(int key, const char* header, const char* text, size_t length) {
  long end = fsize(state.text_handle);
  if (end < 0) return false;
  bool ok = false;
  if (lseek(state.text_handle, off_t(end), SEEK_SET) != off_t(end))
    help_message("write_hdr() : Seek failed (%d)", errno);
  else if (!write_all(state.text_handle, header, HELP_HEADER_SIZE))
    help_message("write_hdr() : Write failed (%d)", errno);
  else if (!write_all(state.text_handle, text, length))
    help_message("write_help() : Write failed (%d)", errno);
  else
    ok = true;
  if (!ok) {
    if (ftruncate(state.text_handle, off_t(end)) != 0) {
      // The cut copy stays as dead bytes behind the last entry: no index record points at it.
    }
    return false;
  }
  state.entry = HelpIndexRecord{int32_t(end), uint16_t(length)};
  write_index_record(key);
  return true;
}

// Reads shipped entry key (header and text) from the open shipped files; false when the
// record or the entry is not whole or not a text closed by a form feed.
bool read_shipped_entry(int text_fd, int index_fd, long text_size, int key, char* header, std::vector<char>* text) {
  unsigned char record[HELP_INDEX_RECORD_SIZE];
  if (pread(index_fd, record, sizeof record, off_t(key) * HELP_INDEX_RECORD_SIZE) != ssize_t(sizeof record))
    return false;
  HelpIndexRecord entry;
  decode_index_record(record, &entry);
  if (entry.offset < 0 || entry.length < 1 || entry.length > HELP_TEXT_MAX + 1 ||
      long(entry.offset) + HELP_HEADER_SIZE + entry.length > text_size)
    return false;
  text->resize(entry.length);
  if (pread(text_fd, header, HELP_HEADER_SIZE, entry.offset) != HELP_HEADER_SIZE) return false;
  if (pread(text_fd, text->data(), text->size(), off_t(entry.offset) + HELP_HEADER_SIZE) != ssize_t(text->size()))
    return false;
  return text->back() == FORM_FEED;
}

// Adds the shipped entries beyond the directory's last key (see help_set_shipped_files).
void add_shipped_entries() {
  if (!state.shipped_base[0] || state.read_only) return;
  char text_path[300], index_path[300];
  help_path(text_path, sizeof text_path, state.shipped_base, HELP_PATH_TEXT);
  help_path(index_path, sizeof index_path, state.shipped_base, HELP_PATH_INDEX);
  int text_fd = open(text_path, O_RDONLY | O_CLOEXEC);
  int index_fd = text_fd >= 0 ? open(index_path, O_RDONLY | O_CLOEXEC) : -1;
  struct stat text_st, index_st, own_text, own_index;
  if (index_fd >= 0 && fstat(text_fd, &text_st) == 0 && fstat(index_fd, &index_st) == 0 &&
      fstat(state.text_handle, &own_text) == 0 && fstat(state.index_handle, &own_index) == 0 &&
      !(text_st.st_dev == own_text.st_dev && text_st.st_ino == own_text.st_ino) &&
      !(index_st.st_dev == own_index.st_dev && index_st.st_ino == own_index.st_ino)) {
    const int shipped = int(index_st.st_size / HELP_INDEX_RECORD_SIZE - 1);
    if (shipped > help_entry_count() && help_lock()) {
      // Counted again under the lock: another copy may have added them a moment ago.
      char header[HELP_HEADER_SIZE];
      std::vector<char> text;
      for (int key = help_entry_count() + 1; key >= 1 && key <= shipped; ++key) {
        if (!read_shipped_entry(text_fd, index_fd, long(text_st.st_size), key, header, &text)) break;
        if (!append_raw_entry(key, header, text.data(), text.size())) break;
      }
      help_unlock();
    }
  }
  if (index_fd >= 0) close(index_fd);
  if (text_fd >= 0) close(text_fd);
}
}  // namespace

void help_set_shipped_files(const char* base) {
  snprintf(state.shipped_base, sizeof state.shipped_base, "%s", base ? base : "");
}

int open_help_files(const char* base, int key) {
  close_both();
  char text_path[80], index_path[80];
  help_path(text_path, sizeof text_path, base, HELP_PATH_TEXT);
  help_path(index_path, sizeof index_path, base, HELP_PATH_INDEX);
  for (int attempt = 0; attempt < OPEN_ATTEMPTS; ++attempt) {
    bool created = false;
    OpenResult opened = open_both(text_path, index_path);
    if (opened == FAILED) {
      close_both();
      report_cannot_create();
      return HELP_FAILED;
    }
    if (opened == MISSING) {
      close_both();
      if (!ask_create_missing()) return HELP_FAILED;
      if (!create_both(text_path, index_path)) {
        close_both();
        report_cannot_create();
        return HELP_FAILED;
      }
      created = true;
    }
    if (base_region_lock_retry(state.index_handle, OPEN_LOCK_BYTE, F_RDLCK, OPEN_LOCK_TRIES,
                               1000) != BASE_LOCK_OK) {
      close_both();
      help_message("Help files are busy in another copy, try again");
      return HELP_FAILED;
    }
    // A compaction in another copy may have put new files in place between our opens and our
    // lock: then the handles name the old files, and we open again.
    if (!same_file(state.text_handle, text_path) || !same_file(state.index_handle, index_path)) {
      close_both();
      continue;
    }
    if (!state.read_only && finish_interrupted_compaction(base)) {
      close_both();
      continue;
    }
    if (created) {
      if (help_lock()) {
        save_waste_count();
        extend_help_file(key);
        help_unlock();
      }
      add_shipped_entries();
      return HELP_DONE;
    }
    // A new (or emptied) index is rebuilt once, by whichever copy gets the lock first. An
    // index shorter than its header record is treated as missing: reading that record when
    // the files close would end the program.
    if (fsize(state.index_handle) < HELP_INDEX_RECORD_SIZE) {
      if (!help_lock()) {
        close_both();
        return HELP_FAILED;
      }
      if (fsize(state.index_handle) < HELP_INDEX_RECORD_SIZE) rebuild_help_index();
      help_unlock();
    }
    add_shipped_entries();
    return HELP_DONE;
  }
  help_message("Help files are busy in another copy, try again");
  return HELP_FAILED;
}

int close_help_files(const char* base) {
  if (state.index_handle >= 0) load_waste_count();
  // Compaction replaces both files: only when no other copy has them open, which the
  // exclusive open lock proves; otherwise a later close compacts.
  if (state.waste_count > HELP_WASTE_LIMIT && state.index_handle >= 0 && state.text_handle >= 0 &&
      base_region_lock(state.index_handle, OPEN_LOCK_BYTE, 1, F_WRLCK) == BASE_LOCK_OK) {
    compact_help_files(base);
  }
  close_both();
  return HELP_DONE;
}

void help_store_reset() {
  close_both();
  state = HelpStoreState{};
}
