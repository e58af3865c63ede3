#pragma once
// Test support: an I/O layer for the storage library (db_io_install) in the spirit of
// SQLite's crash-test file layer. Every write, flush and reservation passes through it and
// is counted as one event; a plan can stop the process or fail at the k-th event. It writes
// through (the index mapping and every reader must see each write) and can remember, for
// every write not yet flushed, the bytes it replaced, sector by sector, so that a simulated
// power loss can put back the old bytes of any subset of them.
//
// Every event may be the planned one: writes, flushes and reservations, and the creations,
// renames, removals and folder flushes of names.
//
// One plan per process (tests fork a child for each case); not for use by several threads.

#include <cstdint>

enum CrashAction {
  CRASH_NONE,    // count events only
  CRASH_KILL,    // SIGKILL before event k takes place
  CRASH_ENOSPC,  // event k fails with ENOSPC (nothing of it written)
  CRASH_EIO,     // event k fails with EIO
  CRASH_SHORT,   // event k, a write: its first half is written, then it fails with ENOSPC
                 // (a flush fails with EIO, a reservation with ENOSPC)
  CRASH_POWER,   // at event k: a simulated power loss (see crash_io_power_loss), then _exit
  CRASH_EIO_LATE,  // event k, a flush: it takes place, then reports EIO (a device that wrote
                   // what was asked and failed elsewhere); other events fail as CRASH_EIO
};

struct CrashPlan {
  CrashAction action = CRASH_NONE;
  long at_event = 0;      // 1-based; 0 never
  long at_sync = 0;       // when set, the at_sync-th flush (fdatasync) is the planned event
  bool remember = false;  // keep the replaced bytes of unflushed writes (power loss)
  // With remember: also keep every creation, rename and removal of a name since its
  // folder's last flush, so that a power loss undoes them (a file system that makes a new
  // name durable only when its folder is flushed).
  bool names = false;
  uint64_t seed = 1;      // the power loss's choices
};

// Installs the layer with plan, the event count back at 0. Replaces any plan before.
void crash_io_install(const CrashPlan& plan);
// Puts the system calls back and forgets what was remembered.
void crash_io_remove();
// Events counted since crash_io_install.
long crash_io_events();
// A power loss now: of the sectors written since their file's last flush, each is put back
// to its content at that flush or kept, as the seed chooses (so a write of several sectors
// can come out torn: one new, the next old), and a file may lose the length it gained.
// Only the remembered files change. With plan.names, every creation, rename and removal of a
// name that no flush of its folder covered is undone too (a created file vanishes, a
// renamed one goes back with the file it replaced, a removed one comes back). Returns the
// number of sectors put back.
long crash_io_power_loss(uint64_t seed);
