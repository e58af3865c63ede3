// Byte-range locks (open-file-description locks, never waiting in the kernel) and the bounded
// retry around them.

#include "base/base_lock.h"

#include <fcntl.h>
#include <time.h>

#include <cerrno>

int base_region_lock(int fd, off_t start, off_t length, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  fl.l_pid = 0;  // required to be 0 for OFD locks
  while (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    // Either code may report a conflicting lock, depending on the system, so both mean held and
    // not failed.
    if (errno == EAGAIN || errno == EACCES) return BASE_LOCK_HELD;
    return BASE_LOCK_ERROR;
  }
  return BASE_LOCK_OK;
}

int base_region_unlock(int fd, off_t start, off_t length) {
  return base_region_lock(fd, start, length, F_UNLCK);
}

int base_region_test(int fd, off_t start, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = 1;
  fl.l_pid = 0;
  while (fcntl(fd, F_OFD_GETLK, &fl) != 0) {
    if (errno != EINTR) return BASE_LOCK_ERROR;
  }
  // The kernel answers by rewriting fl: l_type becomes F_UNLCK when nothing conflicts, else fl
  // describes a lock in the way.
  return fl.l_type == F_UNLCK ? BASE_LOCK_OK : BASE_LOCK_HELD;
}

bool base_region_held_elsewhere(int fd, off_t start, short type) {
  return base_region_test(fd, start, type) == BASE_LOCK_HELD;
}

void base_sleep_us(int microseconds) {
  struct timespec ts {};
  // Split because tv_nsec must stay below one second: 1500000 gives 1 s and 500000000 ns.
  ts.tv_sec = microseconds / 1000000;
  ts.tv_nsec = long(microseconds % 1000000) * 1000;
  // An interrupted nanosleep stores the time left in ts, so the next round sleeps only the
  // remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int base_region_lock_retry(int fd, off_t start, short type, int tries, int sleep_us) {
  int r = BASE_LOCK_HELD;
  for (int i = 0; i < tries; ++i) {
    r = base_region_lock(fd, start, 1, type);
    if (r != BASE_LOCK_HELD) return r;
    // No sleep follows the last attempt: 3 tries sleep twice.
    if (i + 1 < tries) base_sleep_us(sleep_us);
  }
  return r;
}
