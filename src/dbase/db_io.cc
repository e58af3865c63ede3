// The I/O layer: the one door through which the storage library changes files. Every write,
// flush and space reservation of the data files, the indexes and the journal passes here, so
// a test can put its own layer in between (fault injection, a simulated power loss) and see
// every change the library makes, in order.
//
// State: the installed layer (one pointer, file-local); the system calls otherwise.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "dbase/dbase.h"
#include "dbase/dbase_internal.h"

namespace {

long system_write(int fd, const void* buffer, size_t size, int64_t offset) {
  return long(pwrite(fd, buffer, size, off_t(offset)));
}

int system_sync(int fd) { return fdatasync(fd); }

int system_reserve(int fd, int64_t offset, int64_t length) {
  return fallocate(fd, FALLOC_FL_KEEP_SIZE, off_t(offset), off_t(length));
}

int system_create(const char* path) {
  return open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

int system_rename(const char* from, const char* to) { return rename(from, to); }

int system_unlink(const char* path) { return unlink(path); }

int system_sync_folder(int fd) { return fsync(fd); }

constexpr DbIoLayer system_layer = {system_write,  system_sync,   system_reserve,    system_create,
                                    system_rename, system_unlink, system_sync_folder};

const DbIoLayer* installed = &system_layer;

}  // namespace

void db_io_install(const DbIoLayer* layer) { installed = layer ? layer : &system_layer; }

const DbIoLayer* db_io_system() { return &system_layer; }

namespace dbase_internal {

// Each call of the layer counts as one system call (db_system_calls).
long io_write(int fd, const void* buffer, size_t size, off_t offset) {
  db_note_system_call();
  return installed->write(fd, buffer, size, int64_t(offset));
}

int io_sync(int fd) {
  for (;;) {
    db_note_system_call();
    int r = installed->sync(fd);
    if (r == 0 || errno != EINTR) return r;
  }
}

int io_reserve(int fd, off_t offset, off_t length) {
  if (length <= 0) return 0;
  for (;;) {
    db_note_system_call();
    int r = installed->reserve(fd, int64_t(offset), int64_t(length));
    if (r == 0) return 0;
    if (errno == EINTR) continue;
    // A file system that cannot reserve: the write will report a full disk itself.
    if (errno == EOPNOTSUPP || errno == ENOSYS) return 0;
    return r;
  }
}

int io_create(const char* path) {
  db_note_system_call();
  return installed->create(path);
}

int io_rename(const char* from, const char* to) {
  db_note_system_call();
  return installed->rename(from, to);
}

int io_unlink(const char* path) {
  db_note_system_call();
  return installed->unlink(path);
}

int io_sync_folder(int folder_fd) {
  for (;;) {
    db_note_system_call();
    int r = installed->sync_folder(folder_fd);
    if (r == 0 || errno != EINTR) return r;
  }
}

}  // namespace dbase_internal
