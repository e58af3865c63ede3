// Read-only shared mappings of the library's files, for reads that cost no system call, and
// the guard that keeps a file cut short under a mapping from stopping the process.
//
// A mapping is the kernel's one page cache: bytes another process wrote with pwrite are seen
// at the next look, so reading through it trusts nothing across calls that a read by pread
// would not. Each FileMap maps the whole granules the file held when it looked last (never
// more than the file's size then); a read at or beyond that length makes it look again (its
// length, by lseek: an fstat would make the next write dirty the inode) and map the larger
// file, and bytes the file does not hold are read by pread, whose short read reports them
// missing. No byte at or beyond the mapped length is ever touched.
// Data files and indexes only grow while they are open (records and pages are appended or
// rewritten in place); a file truncated by an outside program while it is mapped breaks
// that: its bytes below the mapped length but beyond the new end cannot be read and the
// kernel raises SIGBUS when one is touched, which the guarded copy catches: the map goes
// back to pread for good and the read reports the file short. When a mapping cannot be made
// the map reads by pread.

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "dbase/dbase_internal.h"

namespace dbase_internal {
namespace {

// The guarded copy is the only place that touches mapped bytes, so a SIGBUS there is caught
// and the copy reported as failed. Any other SIGBUS goes on to the handler that was there
// before (the screen's, which puts the terminal back before the process ends).
sigjmp_buf copy_jump;
volatile sig_atomic_t copy_guarded = 0;
struct sigaction previous_bus_action;
bool bus_handler_installed = false;

void on_bus(int sig, siginfo_t* info, void* context) {
  if (copy_guarded) {
    copy_guarded = 0;
    siglongjmp(copy_jump, 1);
  }
  const struct sigaction& prev = previous_bus_action;
  if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
    prev.sa_sigaction(sig, info, context);
    return;
  }
  if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
    return;
  }
  signal(SIGBUS, SIG_DFL);
  raise(SIGBUS);
}

void install_bus_handler() {
  if (bus_handler_installed) return;
  struct sigaction action {};
  action.sa_sigaction = on_bus;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGBUS, &action, &previous_bus_action) == 0) bus_handler_installed = true;
}

// The mask is not saved (savemask 0): the handler runs with SA_NODEFER and an empty sa_mask,
// so the jump out of it leaves the mask as it was, and saving it would cost a system call
// on every copy.
bool copy_from_mapping(void* dest, const unsigned char* src, size_t size) {
  if (sigsetjmp(copy_jump, 0) != 0) return false;
  copy_guarded = 1;
  std::memcpy(dest, src, size);
  copy_guarded = 0;
  return true;
}

// Maps the whole granules of the file now (at least as many as before). False when the
// mapping cannot be made.
bool map_file(FileMap* m, int fd, size_t granule) {
  off_t size = file_length(fd);
  if (size < 0 || uint64_t(size) > uint64_t(SIZE_MAX)) return false;
  size_t length = size_t(size) / granule * granule;
  if (length <= m->length) return true;  // nothing new to map (the file never shrinks)
  void* p;
  db_note_system_call();
  if (m->base)
    p = mremap(const_cast<unsigned char*>(m->base), m->length, length, MREMAP_MAYMOVE);
  else
    p = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return false;
  install_bus_handler();
  m->base = static_cast<const unsigned char*>(p);
  m->length = length;
  return true;
}

}  // namespace

void map_release(FileMap* m) {
  if (m->base) {
    db_note_system_call();
    munmap(const_cast<unsigned char*>(m->base), m->length);
  }
  m->base = nullptr;
  m->length = 0;
}

void map_prefetch(const FileMap* m, off_t offset, size_t size) {
  if (!m->base || m->off || offset < 0 || uint64_t(offset) + size > m->length) return;
  constexpr size_t LINE = 64;
  const unsigned char* p = m->base + offset;
  for (size_t at = 0; at < size; at += LINE) __builtin_prefetch(p + at);
  __builtin_prefetch(p + size - 1);
}

bool map_read(FileMap* m, int fd, void* dest, size_t size, off_t offset, size_t granule) {
  if (!m->off && offset >= 0) {
    uint64_t end = uint64_t(offset) + size;
    if (end > m->length && !map_file(m, fd, granule)) {
      // Reads stay correct by pread; a mapping that cannot grow is given up.
      map_release(m);
      m->off = true;
    }
    if (!m->off && end <= m->length) {
      if (copy_from_mapping(dest, m->base + offset, size)) return true;
      // The file was cut below the mapping: it no longer matches, so pread from now on.
      map_release(m);
      m->off = true;
    }
  }
  return read_at(fd, dest, size, offset, nullptr);
}

}  // namespace dbase_internal
