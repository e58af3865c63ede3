// Byte-range locks (open-file-description locks, never waiting in the kernel) and the bounded
// retry around them.

#include "base/base_lock.h"

#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

int base_region_lock(int fd, off_t start, off_t length, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  fl.l_pid = 0;  // required to be 0 for OFD locks
  while (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    // Either errno value may report a conflicting lock, so both count as held and not as a
    // failure.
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
  // F_OFD_GETLK rewrites fl: with no conflict only l_type changes, to F_UNLCK, otherwise fl
  // describes a lock in the way.
  return fl.l_type == F_UNLCK ? BASE_LOCK_OK : BASE_LOCK_HELD;
}

bool base_region_held_elsewhere(int fd, off_t start, short type) {
  return base_region_test(fd, start, type) == BASE_LOCK_HELD;
}

void base_sleep_us(int microseconds) {
  struct timespec ts {};
  ts.tv_sec = microseconds / 1000000;
  ts.tv_nsec = long(microseconds % 1000000) * 1000;
  // nanosleep stores the unslept time back into ts, so a signal does not restart the full pause.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

long long base_clock_us() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void base_yield() { sched_yield(); }

int base_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // A failed query counts as 0 and falls through to the online count.
  int n = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
  if (n < 1) n = int(sysconf(_SC_NPROCESSORS_ONLN));
  return n < 1 ? 1 : n;
}

namespace {

// The pause's sequence: seeded from the process, so that a forked copy does not repeat its
// parent's pauses.
struct PauseState {
  uint64_t seed = 0;
  // Zero matches no process id that getpid returns, so the first pause seeds the sequence.
  pid_t seeded_for = 0;
};
PauseState pause_state;

}  // namespace

void base_retry_pause(int pause_us) {
  if (pause_us < 1) return;
  pid_t pid = getpid();
  if (pid != pause_state.seeded_for) {
    pause_state.seeded_for = pid;
    pause_state.seed = uint64_t(pid) * 0x9E3779B97F4A7C15ULL ^ uint64_t(clock());
  }
  pause_state.seed = pause_state.seed * 6364136223846793005ULL + 1442695040888963407ULL;
  long span = long(pause_us);
  // The high bits are used because the low bits of such a generator repeat after short periods.
  // For a pause of 1000 the result is 500 plus 0 to 1000, so 500 to 1500.
  long us = span / 2 + long((pause_state.seed >> 33) % uint64_t(span + 1));
  base_sleep_us(int(us));
}

int base_region_lock_retry(int fd, off_t start, short type, int tries, int sleep_us) {
  // Only a held result is retried, so errno still belongs to the failed fcntl call when an error
  // returns.
  return base_retry(tries, sleep_us, BASE_LOCK_HELD,
                    [&](int) { return base_region_lock(fd, start, 1, type); });
}
