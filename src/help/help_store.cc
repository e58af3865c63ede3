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
#include "help/help_internal.h"
#include "help/record_file.h"
#include "screen/screen.h"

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
  bool batch = false;
  int fail_step = 0;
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
}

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
  int text_fd = -1, index_fd = -1;
  open_record_file(new_text, 2, 10, &text_fd);
  if (text_fd >= 0) open_record_file(new_index, 2, HELP_INDEX_RECORD_SIZE, &index_fd);
  // Leftovers of an interrupted compaction must not stay at the start of the new files.
  bool ok = text_fd >= 0 && index_fd >= 0 && ftruncate(text_fd, 0) == 0 && ftruncate(index_fd, 0) == 0;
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
  if (!file_exists(new_index) || file_exists(new_text)) return false;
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

void help_set_batch_mode(bool batch) { state.batch = batch; }
void help_fail_compaction_step(int n) { state.fail_step = n; }

void help_message(const char* format, ...) {
  char message[96];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (state.batch) {
    fputs(message, stderr);
    fputc('\n', stderr);
    return;
  }
  show_message("%s", message);
}

void help_path(char* out, int size, const char* base, HelpPath which) {
  static const char* const extensions[] = {".HLP", ".NDX", ".ohf", ".onf"};
  snprintf(out, size_t(size), "%s%s", base, extensions[which]);
}

int help_lock() {
  if (state.lock_depth > 0 || state.index_handle < 0) {
    ++state.lock_depth;
    return 1;
  }
  if (base_region_lock_retry(state.index_handle, APPEND_LOCK_BYTE, F_WRLCK, APPEND_LOCK_TRIES,
                             1000) != BASE_LOCK_OK) {
    help_message("Help files are busy in another copy, try again");
    return 0;
  }
  state.lock_depth = 1;
  return 1;
}

void help_unlock() {
  if (state.lock_depth <= 0) return;
  if (--state.lock_depth == 0 && state.index_handle >= 0)
    base_region_unlock(state.index_handle, APPEND_LOCK_BYTE);
}

// ---------------------------------------------------------------- sizes and the index
long fsize(int handle) {
  struct stat st;
  if (handle < 0 || fstat(handle, &st) != 0) {
    help_message("fsize() : Error getting status on index file");
    return -1;
  }
  return long(st.st_size);
}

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
  if (key < 0) return 0;
  long size = fsize(state.index_handle);
  if (size <= long(key) * HELP_INDEX_RECORD_SIZE) return 0;
  unsigned char bytes[HELP_INDEX_RECORD_SIZE];
  read_record(state.index_handle, key, bytes);
  decode_index_record(bytes, &state.entry);
  return 1;
}

void write_index_record(int key) {
  unsigned char bytes[HELP_INDEX_RECORD_SIZE];
  encode_index_record(state.entry, bytes);
  write_record(state.index_handle, key, bytes);
}

// ---------------------------------------------------------------- headers and texts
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

int read_hdr(HelpIndexRecord* entry) {
  state.layout = HelpLayout{};
  if (entry->offset >= fsize(state.text_handle)) {
    help_message("read_hdr() : help does not exist");
    return 0;
  }
  if (lseek(state.text_handle, entry->offset, SEEK_SET) < 0) {
    help_message("read_hdr() : Seek failed (%d)", errno);
    return 0;
  }
  char header[HELP_HEADER_SIZE];
  if (read(state.text_handle, header, sizeof header) != ssize_t(sizeof header)) {
    help_message("read_hdr() : Read failed (%d)", errno);
    return 0;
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
  return 1;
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
  if (!help_lock()) return 0;
  int result = 1;
  if (lseek(state.text_handle, entry->offset, SEEK_SET) < 0) {
    help_message("write_hdr() : Seek failed (%d)", errno);
    result = 0;
  } else if (write(state.text_handle, header, sizeof header) != ssize_t(sizeof header)) {
    help_message("write_hdr() : Write failed (%d)", errno);
    result = 0;
  }
  help_unlock();
  return result;
}

int read_help(HelpIndexRecord* entry) {
  state.text[0] = FORM_FEED;
  if (entry->offset >= fsize(state.text_handle)) {
    help_message("read_help() : help does not exist");
    return 0;
  }
  if (lseek(state.text_handle, off_t(entry->offset) + HELP_HEADER_SIZE, SEEK_SET) < 0) {
    help_message("read_help() : Seek failed (%d)", errno);
    return 0;
  }
  bool cut = entry->length > HELP_TEXT_MAX;
  if (cut) help_message("cannot read more than %d bytes, read truncated", HELP_TEXT_MAX);
  size_t want = cut ? size_t(HELP_TEXT_MAX) : size_t(entry->length);
  ssize_t n = want ? read(state.text_handle, state.text, want) : 0;
  if (n <= 0) {
    state.text[0] = FORM_FEED;
    help_message("read_help() : Read failed (%d)", errno);
    return 0;
  }
  // The viewer needs a form feed to find the end of the text: a cut text is closed with one,
  // and one more stands behind every text read, so no line can run past what was read.
  state.text[n] = FORM_FEED;
  entry->length = uint16_t(cut ? n + 1 : n);
  return 1;
}

int write_help(HelpIndexRecord* entry) {
  size_t count = entry->length;
  if (count > sizeof state.text) count = sizeof state.text;
  if (!help_lock()) return 0;
  int result = 1;
  if (lseek(state.text_handle, off_t(entry->offset) + HELP_HEADER_SIZE, SEEK_SET) < 0) {
    help_message("write_help() : Seek failed (%d)", errno);
    result = 0;
  } else if (write(state.text_handle, state.text, count) <= 0) {
    help_message("write_help() : Write failed (%d)", errno);
    result = 0;
  }
  help_unlock();
  return result;
}

// ---------------------------------------------------------------- opening and closing
int help_error_box(int kind) {
  static const char* const lines[] = {
      " ERROR:  Help message not found, F10 to create         Press <CR> to continue",
      " ERROR:  Unable to create help file                    Press <CR> to continue"};
  win_open(24, 1, 1, 80);
  put_text_padded(1, 1, 2, 80, "%s", lines[kind ? 1 : 0]);
  KeyCode key;
  do {
    key = get_key();
  } while (key != KEY_RETURN && !(kind == 0 && key == KEY_F10));
  win_close();
  return key;
}

int rebuild_help_index() {
  if (!state.batch) {
    win_open(9, 24, 5, 32);
    fill_rows(1, 1, 2, 5, 32);
    win_frame(3, 2);
    put_text(3, 4, 6, "Building help index . . . ");
    screen_update();
  }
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
  if (!state.batch) win_close();
  return 1;
}

int extend_help_file(int key) {
  if (!help_lock()) return 0;
  // Counted under the lock: another copy may have added entries since the files were opened.
  int n = help_entry_count();
  int result = n < 0 ? 0 : 1;
  if (result) {
    state.layout = DEFAULT_HELP_LAYOUT;
    state.text[0] = 13;
    state.text[1] = 10;
    state.text[2] = FORM_FEED;
  }
  while (result && n < key) {
    long end = fsize(state.text_handle);
    if (end < 0) {
      result = 0;
      break;
    }
    state.entry = HelpIndexRecord{int32_t(end), 3};
    ++n;
    write_index_record(n);
    if (!write_hdr(&state.entry) || !write_help(&state.entry)) result = 0;
  }
  help_unlock();
  return result;
}

int open_help_files(const char* base, int key) {
  char text_path[80], index_path[80];
  help_path(text_path, sizeof text_path, base, HELP_PATH_TEXT);
  help_path(index_path, sizeof index_path, base, HELP_PATH_INDEX);
  for (int attempt = 0; attempt < OPEN_ATTEMPTS; ++attempt) {
    bool created = false;
    open_record_file(text_path, 1, HELP_HEADER_SIZE, &state.text_handle);
    if (state.text_handle >= 0) {
      open_record_file(index_path, 1, HELP_INDEX_RECORD_SIZE, &state.index_handle);
      if (state.index_handle < 0) open_record_file(index_path, 2, HELP_INDEX_RECORD_SIZE, &state.index_handle);
      if (state.index_handle < 0) {
        close_both();
        help_error_box(1);
        return 0;
      }
    } else {
      if (help_error_box(0) != KEY_F10) return 0;
      open_record_file(text_path, 2, HELP_HEADER_SIZE, &state.text_handle);
      if (state.text_handle < 0) {
        help_error_box(1);
        return 0;
      }
      unlink(index_path);
      open_record_file(index_path, 2, HELP_INDEX_RECORD_SIZE, &state.index_handle);
      if (state.index_handle < 0) {
        close_both();
        help_error_box(1);
        return 0;
      }
      created = true;
    }
    if (base_region_lock_retry(state.index_handle, OPEN_LOCK_BYTE, F_RDLCK, OPEN_LOCK_TRIES,
                               1000) != BASE_LOCK_OK) {
      close_both();
      help_message("Help files are busy in another copy, try again");
      return 0;
    }
    // A compaction in another copy may have put new files in place between our opens and our
    // lock: then the handles name the old files, and we open again.
    if (!same_file(state.text_handle, text_path) || !same_file(state.index_handle, index_path)) {
      close_both();
      continue;
    }
    if (finish_interrupted_compaction(base)) {
      close_both();
      continue;
    }
    if (created) {
      if (help_lock()) {
        save_waste_count();
        extend_help_file(key);
        help_unlock();
      }
      return 1;
    }
    // A new (or emptied) index is rebuilt once, by whichever copy gets the lock first. An
    // index shorter than its header record is treated as missing: reading that record when
    // the files close would end the program.
    if (fsize(state.index_handle) < HELP_INDEX_RECORD_SIZE) {
      if (!help_lock()) {
        close_both();
        return 0;
      }
      if (fsize(state.index_handle) < HELP_INDEX_RECORD_SIZE) rebuild_help_index();
      help_unlock();
    }
    return 1;
  }
  help_message("Help files are busy in another copy, try again");
  return 0;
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
  return 1;
}

void help_store_reset() {
  close_both();
  state = HelpStoreState{};
}
