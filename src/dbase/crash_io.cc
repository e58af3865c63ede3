// The crash-test I/O layer (crash_io.h).
//
// What a power loss may do, as modelled here (the assumptions SQLite's atomic commit makes
// too): a 512-byte sector is written whole or not at all; sectors written since their
// file's last flush reach the disk in any order, any of them or none; a flush that returned
// made every earlier write of that file durable; a file's length gained since its last
// flush may be lost. Writes after a flush are what the simulation can undo.

#include "dbase/crash_io.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "dbase/dbase.h"

namespace {

constexpr long SECTOR = 512;

using FileKey = std::pair<dev_t, ino_t>;

struct FileState {
  int fd = -1;             // the descriptor last written through (still open at the crash)
  off_t flushed_size = 0;  // the length at the last flush (or when first written)
  // Sector number -> its content at the last flush (shorter at the end of the file).
  std::map<off_t, std::string> original;
};

// A change of a name since its folder's last flush, and how to undo it.
struct NameChange {
  enum Kind { CREATE, RENAME, UNLINK } kind;
  FileKey folder;
  std::string path, to, saved;  // saved: a second name of the file the change took away
};

struct Layer {
  CrashPlan plan;
  long events = 0;
  long syncs = 0;
  std::map<FileKey, FileState> files;
  std::vector<NameChange> names;
  long saved_count = 0;
};

Layer layer;

uint64_t next_random(uint64_t* state) {
  *state = *state * 6364136223846793005ULL + 1442695040888963407ULL;
  return *state >> 33;
}

bool key_of(int fd, FileKey* key, off_t* size) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  *key = {st.st_dev, st.st_ino};
  *size = st.st_size;
  return true;
}

// Remembers the old content of every sector the write touches that is not remembered yet.
void remember(int fd, size_t size, int64_t offset) {
  FileKey key;
  off_t file_size = 0;
  if (!key_of(fd, &key, &file_size)) return;
  auto [it, fresh] = layer.files.try_emplace(key);
  FileState& f = it->second;
  if (fresh) f.flushed_size = file_size;
  f.fd = fd;
  for (off_t s = off_t(offset) / SECTOR; s * SECTOR < off_t(offset) + off_t(size); ++s) {
    if (f.original.count(s)) continue;
    std::string old(size_t(SECTOR), '\0');
    ssize_t got = pread(fd, old.data(), old.size(), s * SECTOR);
    old.resize(got > 0 ? size_t(got) : 0);
    f.original.emplace(s, old);
  }
}

void forget(int fd) {
  FileKey key;
  off_t size = 0;
  if (!key_of(fd, &key, &size)) return;
  auto it = layer.files.find(key);
  if (it == layer.files.end()) return;
  it->second.original.clear();
  it->second.flushed_size = size;
}

// True when the event is the planned one; acts on it (a kill does not return).
bool planned(bool sync = false) {
  ++layer.events;
  if (sync) ++layer.syncs;
  bool now = layer.plan.at_sync ? sync && layer.syncs == layer.plan.at_sync
                                : layer.plan.at_event != 0 && layer.events == layer.plan.at_event;
  if (!now) return false;
  switch (layer.plan.action) {
    case CRASH_KILL:
      raise(SIGKILL);
      return false;
    case CRASH_POWER:
      crash_io_power_loss(layer.plan.seed);
      _exit(0);
    default:
      return layer.plan.action != CRASH_NONE;
  }
}

long crash_write(int fd, const void* buffer, size_t size, int64_t offset) {
  if (planned()) {
    if (layer.plan.action == CRASH_SHORT && size > 1) {
      size_t half = size / 2;
      if (layer.plan.remember) remember(fd, half, offset);
      if (pwrite(fd, buffer, half, off_t(offset)) < 0) return -1;
      errno = ENOSPC;
      return -1;
    }
    errno = layer.plan.action == CRASH_EIO || layer.plan.action == CRASH_EIO_LATE ? EIO : ENOSPC;
    return -1;
  }
  if (layer.plan.remember) remember(fd, size, offset);
  return db_io_system()->write(fd, buffer, size, offset);
}

int crash_sync(int fd) {
  if (planned(true)) {
    if (layer.plan.action == CRASH_EIO_LATE) {
      if (db_io_system()->sync(fd) == 0 && layer.plan.remember) forget(fd);
      errno = EIO;
      return -1;
    }
    errno = layer.plan.action == CRASH_ENOSPC ? ENOSPC : EIO;
    return -1;
  }
  int r = db_io_system()->sync(fd);
  if (r == 0 && layer.plan.remember) forget(fd);
  return r;
}

int crash_reserve(int fd, int64_t offset, int64_t length) {
  if (planned()) {
    errno = layer.plan.action == CRASH_EIO ? EIO : ENOSPC;
    return -1;
  }
  return db_io_system()->reserve(fd, offset, length);
}

bool folder_key(const std::string& path, FileKey* key) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) return false;
  *key = {st.st_dev, st.st_ino};
  return true;
}

// A second name for the file at path, in its folder, that keeps it after the change.
std::string save_name(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string saved = folder + ".crash-saved-" + std::to_string(getpid()) + "-" +
                      std::to_string(++layer.saved_count);
  return link(path.c_str(), saved.c_str()) == 0 ? saved : std::string();
}

bool tracking_names() { return layer.plan.remember && layer.plan.names; }

int crash_create(const char* path) {
  if (planned()) {
    errno = layer.plan.action == CRASH_EIO ? EIO : ENOSPC;
    return -1;
  }
  int fd = db_io_system()->create(path);
  FileKey folder;
  if (fd >= 0 && tracking_names() && folder_key(path, &folder))
    layer.names.push_back({NameChange::CREATE, folder, path, "", ""});
  return fd;
}

int crash_rename(const char* from, const char* to) {
  if (planned()) {
    errno = layer.plan.action == CRASH_EIO ? EIO : ENOSPC;
    return -1;
  }
  FileKey folder;
  std::string saved;
  bool track = tracking_names() && folder_key(to, &folder);
  struct stat st {};
  if (track && lstat(to, &st) == 0) saved = save_name(to);
  int r = db_io_system()->rename(from, to);
  if (r != 0) {
    int err = errno;
    if (!saved.empty()) unlink(saved.c_str());
    errno = err;
    return r;
  }
  if (track) layer.names.push_back({NameChange::RENAME, folder, from, to, saved});
  return 0;
}

int crash_unlink(const char* path) {
  if (planned()) {
    errno = EIO;
    return -1;
  }
  FileKey folder;
  std::string saved;
  bool track = tracking_names() && folder_key(path, &folder);
  if (track) saved = save_name(path);
  int r = db_io_system()->unlink(path);
  if (r != 0) {
    int err = errno;
    if (!saved.empty()) unlink(saved.c_str());
    errno = err;
    return r;
  }
  if (track) layer.names.push_back({NameChange::UNLINK, folder, path, "", saved});
  return 0;
}

int crash_sync_folder(int fd) {
  if (planned()) {
    errno = EIO;
    return -1;
  }
  int r = db_io_system()->sync_folder(fd);
  struct stat st {};
  if (r == 0 && fstat(fd, &st) == 0) {
    FileKey folder{st.st_dev, st.st_ino};
    std::vector<NameChange> kept;
    for (NameChange& c : layer.names) {
      if (c.folder == folder) {
        if (!c.saved.empty()) unlink(c.saved.c_str());
      } else {
        kept.push_back(c);
      }
    }
    layer.names.swap(kept);
  }
  return r;
}

// Undoes the name changes no folder flush covered, the latest first.
void undo_names() {
  for (auto it = layer.names.rbegin(); it != layer.names.rend(); ++it) {
    const NameChange& c = *it;
    switch (c.kind) {
      case NameChange::CREATE:
        unlink(c.path.c_str());
        break;
      case NameChange::RENAME:
        rename(c.to.c_str(), c.path.c_str());
        if (!c.saved.empty()) rename(c.saved.c_str(), c.to.c_str());
        break;
      case NameChange::UNLINK:
        if (!c.saved.empty()) rename(c.saved.c_str(), c.path.c_str());
        break;
    }
  }
  layer.names.clear();
}

void drop_saved_names() {
  for (const NameChange& c : layer.names)
    if (!c.saved.empty()) unlink(c.saved.c_str());
  layer.names.clear();
}

constexpr DbIoLayer crash_layer = {crash_write,  crash_sync,   crash_reserve,    crash_create,
                                   crash_rename, crash_unlink, crash_sync_folder};

}  // namespace

void crash_io_install(const CrashPlan& plan) {
  drop_saved_names();
  layer.plan = plan;
  layer.events = 0;
  layer.syncs = 0;
  layer.files.clear();
  db_io_install(&crash_layer);
}

void crash_io_remove() {
  db_io_install(nullptr);
  drop_saved_names();
  layer = Layer{};
}

long crash_io_events() { return layer.events; }

long crash_io_power_loss(uint64_t seed) {
  uint64_t rng = seed * 0x9E3779B97F4A7C15ULL + 7;
  long put_back = 0;
  for (auto& [key, f] : layer.files) {
    struct stat st {};
    if (fstat(f.fd, &st) != 0 || st.st_dev != key.first || st.st_ino != key.second) continue;
    // The length gained since the flush may go, with every sector beyond it.
    bool cut = st.st_size > f.flushed_size && next_random(&rng) % 3 == 0;
    for (const auto& [sector, old] : f.original) {
      bool beyond = sector * SECTOR >= f.flushed_size;
      if (!(cut && beyond) && next_random(&rng) % 2 == 0) continue;  // this sector reached the disk
      ++put_back;
      if (!old.empty() && pwrite(f.fd, old.data(), old.size(), sector * SECTOR) < 0) continue;
      // What lay beyond the old end of the file in this sector was not there: zeros.
      off_t from = sector * SECTOR + off_t(old.size());
      off_t to = sector * SECTOR + SECTOR;
      if (to > st.st_size) to = st.st_size;
      if (from < to) {
        std::string zeros(size_t(to - from), '\0');
        if (pwrite(f.fd, zeros.data(), zeros.size(), from) < 0) continue;
      }
    }
    if (cut && ftruncate(f.fd, f.flushed_size) != 0) continue;
  }
  if (tracking_names()) undo_names();
  return put_back;
}
