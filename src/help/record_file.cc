#include "help/record_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include "base/base.h"

namespace {
struct RecordFileSlot {
  int16_t handle = -1;
  int16_t record_size = 0;
};

struct RecordFileState {
  RecordFileSlot slots[MAX_RECORD_FILES] = {};
  bool initialised = false;
  void (*key_wait)() = nullptr;
};
constinit RecordFileState state;

void initialise_table() {
  if (state.initialised) return;
  for (RecordFileSlot& slot : state.slots) slot = RecordFileSlot{};
  state.initialised = true;
}

RecordFileSlot* find_slot(int handle) {
  for (RecordFileSlot& slot : state.slots)
    if (slot.handle == handle) return &slot;
  return nullptr;
}

// The handle must stay a small non-negative number: -1 is the free mark of a slot.
int os_open(const char* path, int mode) {
  // O_CLOEXEC: the outside editor runs as a child and must not inherit the help files.
  if (mode == RECORD_FILE_CREATE) {
    // An existing file is opened as it stands (a link an administrator made to it too); a
    // missing one is made anew, never through a link: a dangling symbolic link planted at the
    // name fails (EEXIST) instead of making a file wherever it points.
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    return open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  }
  if (mode == RECORD_FILE_READ_ONLY) return open(path, O_RDONLY | O_CLOEXEC);
  return open(path, O_RDWR | O_CLOEXEC);
}

// Seeks to record n; the product is formed in 32 bits from the two 16-bit values.
bool seek_record(const RecordFileSlot& slot, int record_number) {
  int32_t position = int32_t(int16_t(record_number)) * int32_t(slot.record_size);
  if (position < 0) return false;
  return lseek(slot.handle, off_t(position), SEEK_SET) == off_t(position);
}

// Takes a slot for fd (-1 when the open failed); *handle gets the handle or -1.
int keep_handle(RecordFileSlot* slot, int fd, int record_size, int* handle) {
  if (fd > 32767) {
    // Beyond what a 16-bit handle can name: refuse rather than truncate it.
    close(fd);
    fd = -1;
  }
  if (fd < 0) fd = -1;
  *handle = fd;
  if (fd >= 0) {
    slot->handle = int16_t(fd);
    slot->record_size = int16_t(record_size);
  }
  return fd;
}
}  // namespace

int create_record_file(const char* path, int record_size, int* handle) {
  initialise_table();
  RecordFileSlot* slot = find_slot(-1);
  if (!slot) fatal_error("ABORT (1): Tried to Open Too Many files.");
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  return keep_handle(slot, fd, record_size, handle);
}

int open_record_file(const char* path, int mode, int record_size, int* handle) {
  initialise_table();
  RecordFileSlot* slot = find_slot(-1);
  if (!slot) fatal_error("ABORT (1): Tried to Open Too Many files.");
  if (mode != RECORD_FILE_EXISTING && mode != RECORD_FILE_CREATE && mode != RECORD_FILE_EXISTING_3 &&
      mode != RECORD_FILE_READ_ONLY) {
    fputs("\nBad open mode specified", stderr);
    fflush(stderr);
    fputs(" (file ", stderr);
    fputs(path, stderr);
    fputs(") \n", stderr);
    fflush(stderr);
    if (state.key_wait)
      state.key_wait();
    else
      (void)getchar();
    mode = RECORD_FILE_CREATE;
  }
  return keep_handle(slot, os_open(path, mode), record_size, handle);
}

int read_record(int handle, int record_number, void* buffer) {
  if (!state.initialised) fatal_error("ABORT (2): Attempted to Read from a file before it was Opened.");
  if (handle < 0) fatal_error("ABORT (3): Attempted to Read from a file before it was Opened.");
  RecordFileSlot* slot = find_slot(handle);
  if (!slot) fatal_error("ABORT (4): Attempted to Read from a file before it was Opened.");
  if (!seek_record(*slot, record_number)) fatal_error("ABORT (5): Attempted to Access Non-Existant Data Record.");
  ssize_t n = read(slot->handle, buffer, size_t(slot->record_size));
  if (n != slot->record_size) fatal_error("ABORT (6): Attempt to Read Data Record Failed.");
  return slot->record_size;
}

int write_record(int handle, int record_number, const void* buffer) {
  if (!state.initialised) fatal_error("ABORT (7): Attempt to Write to a file before it was Opened.");
  if (handle < 0) fatal_error("ABORT (8): Attempt to Write to a file before it was Opened.");
  RecordFileSlot* slot = find_slot(handle);
  if (!slot) fatal_error("ABORT (9): Attempt to Write to a file before it was Opened.");
  if (!seek_record(*slot, record_number)) fatal_error("ABORT (10): Attempted to Access Non-Existant Data Record.");
  ssize_t n = write(slot->handle, buffer, size_t(slot->record_size));
  if (n != slot->record_size) fatal_error("ABORT (11): Attempt to Write Data Record failed.");
  return slot->record_size;
}

void close_record_file(int handle) {
  if (handle == -1) return;
  for (RecordFileSlot& slot : state.slots) {
    if (slot.handle != handle) continue;
    close(slot.handle);
    slot.handle = -1;
  }
}

void close_record_files() {
  if (!state.initialised) return;
  for (RecordFileSlot& slot : state.slots) close_record_file(slot.handle);
}

void record_file_set_key_wait(void (*wait)()) { state.key_wait = wait; }

void record_file_reset() {
  close_record_files();
  state = RecordFileState{};
}
