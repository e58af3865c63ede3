#pragma once
// Byte-range locks between processes, shared by every subsystem that keeps files other copies
// of the program open at the same time (the storage library, the help store).
//
// All locks are Linux open-file-description locks (F_OFD_SETLK), never waited for in the
// kernel: they belong to one open of the file, so two opens in one process conflict as two
// processes do, closing a descriptor drops only that open's locks, and a process that dies
// loses its locks at once. Every wait is a bounded retry here, in user space. Which byte
// stands for what is decided by each file's owner (the storage library's table is in
// src/dbase/dbase.h; the help store's bytes in help_store.cc).
//
// State: none but the pause's random sequence (base_lock.cc, reseeded in a forked copy).
// Nothing here changes the process's timers or its timer slack.
// Every lock function works on the descriptor it is given.

#include <sys/types.h>

// Results of the lock calls. BASE_LOCK_ERROR leaves errno as fcntl set it.
enum BaseLockResult : int {
  BASE_LOCK_OK = 0,     // taken (or released)
  BASE_LOCK_HELD = 1,   // another open file description holds a conflicting lock
  BASE_LOCK_ERROR = 2,  // the system refused (a bad descriptor, no lock records left ...)
};

// Takes (type F_RDLCK or F_WRLCK) or releases (F_UNLCK) the length bytes from start of fd,
// once, without waiting. Interrupted calls are repeated. A region already held by the same
// open is converted to type, as fcntl does.
int base_region_lock(int fd, off_t start, off_t length, short type);

// Releases length bytes from start: BASE_LOCK_OK, or BASE_LOCK_ERROR.
int base_region_unlock(int fd, off_t start, off_t length = 1);

// True when another open file description holds a lock on the byte at start that conflicts
// with type (a test only: nothing is taken). False also when the test itself fails; the lock
// call that follows then says why.
bool base_region_held_elsewhere(int fd, off_t start, short type);

// Whether base_region_lock(fd, start, 1, type) would be granted now, asked in one call and
// taking nothing: BASE_LOCK_OK it would, BASE_LOCK_HELD another open file description holds
// a conflicting lock, BASE_LOCK_ERROR the test failed (errno as fcntl set it). A lock taken
// and given back at once tells no more than this, and costs two calls.
int base_region_test(int fd, off_t start, short type);

// The pause of base_retry: between half and one and a half times pause_us microseconds
// (none for pause_us < 1), resuming after signals.
void base_retry_pause(int pause_us);

// The program's one bounded wait, around every lock loop of every subsystem: attempt(i) is
// made for i = 0, 1, ... up to tries times (at least once) while it returns held, with a
// pause between two attempts. Returns the last attempt's result. Nothing ever waits in the
// kernel, so no lock can hold a copy without bound (the kernel detects no deadlock between
// open-file-description locks, and a wait there would outlast the program's own signals).
//
// The pause lasts between half and one and a half times pause_us, drawn afresh each time:
// copies that pause alike would fall into step, and one that always asks just before the
// holder lets go would lose every round. attempt(i) for i > 0 follows a pause (a caller that
// counts its system calls counts it there).
template <typename Attempt>
int base_retry(int tries, int pause_us, int held, Attempt attempt) {
  int r = attempt(0);
  for (int i = 1; i < tries && r == held; ++i) {
    base_retry_pause(pause_us);
    r = attempt(i);
  }
  return r;
}

// The wait for a lock whose holders keep it for microseconds to a few tens of milliseconds
// (the directory's write lock): attempts spaced by a millisecond leave it free most of the
// time while its waiters sleep. So the first attempts follow one another at once, the
// processor yielded between them (sched_yield: another process, the holder above all, runs
// first when one is waiting for the processor), then the pauses begin at first_pause_us and
// double up to pause_us (each drawn between half and one and a half of its length, as
// base_retry's). Still nothing waits in the kernel: each attempt is one call that is
// granted or refused at once.
struct BaseWait {
  long long deadline_us;  // base_clock_us() after which no attempt is made
  long spin_us;           // attempts back to back, yielding between them, for this long
  int first_pause_us;     // then pauses from this long
  int pause_us;           // doubling up to this long
};

// Microseconds of the monotonic clock (read without a system call where the system allows).
long long base_clock_us();
// Gives the processor to another process that is ready to run, if any (sched_yield).
void base_yield();
// How many processors this process may run on (its affinity; the online ones if that cannot
// be asked), at least 1. One system call each time: for a wait's slow path, not a hot one.
int base_processors();

// attempt(i) for i = 0, 1, ... while it returns held and the deadline has not passed (at
// least once, however late); returns the last attempt's result. Between attempts: the
// processor yielded for the first spin_us since the first attempt, then pauses as BaseWait
// says, the last one shortened to what is left before the deadline. attempt(i) for i > 0 follows a yield or a pause (a
// caller that counts its system calls counts it there).
template <typename Attempt>
int base_wait(const BaseWait& wait, int held, Attempt attempt) {
  long long start = base_clock_us();
  int r = attempt(0);
  int pause = wait.first_pause_us;
  for (int i = 1; r == held; ++i) {
    long long now = base_clock_us();
    if (now >= wait.deadline_us) break;
    if (now - start < wait.spin_us) {
      base_yield();
    } else {
      long long left = wait.deadline_us - now;
      base_retry_pause(int(pause < left ? pause : left));
      pause = pause * 2 < wait.pause_us ? pause * 2 : wait.pause_us;
    }
    r = attempt(i);
  }
  return r;
}

// base_region_lock of one byte through base_retry: BASE_LOCK_OK, BASE_LOCK_HELD after tries
// attempts about sleep_us apart, or BASE_LOCK_ERROR at once.
int base_region_lock_retry(int fd, off_t start, short type, int tries, int sleep_us);

// Sleeps the given microseconds, resuming after signals.
void base_sleep_us(int microseconds);
