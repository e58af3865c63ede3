// Replacing a directory's files all at once: the marked set of renames that repair, pack and
// conversions use, and that every opener finishes when one was interrupted; and the
// durability of names (a creation, rename or removal lasts a power loss only once its
// folder is flushed).
//
// A set: every new file is written under NAME.new and made durable; the marker KESTRANS.MRK
// listing the renames is written (as a temporary renamed into place, so it is there whole or
// not at all) and flushed into its folder; each new file is renamed over the old; the folder
// is flushed and the marker removed. Whoever holds the directory alone next finds either no
// marker (the old set stands; any .new leftovers are removed) or the marker (the new set is
// complete; the renames still waiting are made). So a kill or a power loss at any instant
// leaves the old set or the new set.
//
// State: none; every function works on the paths and the directory it is given.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dbase/db_dir_internal.h"
#include "dbase/dbase.h"

namespace dbase_internal {

namespace {

constexpr const char* MARKER_HEAD = "kestrano renames 1";
// Files beside the data file that belong to the directory and may be replaced by a set,
// named as the data file with another extension.
constexpr const char* COMPANIONS[] = {".CPG", ".SYN"};

std::string base_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

std::string folder_path(const char* data_path) {
  char folder[DIR_PATH_SIZE];
  folder_of(data_path, folder, sizeof folder);
  return folder;
}

std::string beside(const char* data_path, const std::string& name) {
  std::string folder = folder_path(data_path);
  return folder == "." && std::strchr(data_path, '/') == nullptr ? name : folder + "/" + name;
}

// The data file's base name without its extension ("KESTRANS").
std::string stem_of(const char* data_path) {
  std::string base = base_of(data_path);
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

// Every name a set may replace: the data file, indexes 1..9 named after it, its companions.
std::vector<std::string> own_names(const char* data_path) {
  std::vector<std::string> names{base_of(data_path)};
  std::string stem = stem_of(data_path);
  for (char d = '1'; d <= '9'; ++d) names.push_back(stem.substr(0, 7) + d + ".NDX");
  for (const char* ext : COMPANIONS) names.push_back(stem + ext);
  return names;
}

bool read_small_file(const std::string& path, std::string* text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 65536) {
    close(fd);
    errno = EINVAL;
    return false;
  }
  text->assign(size_t(st.st_size), '\0');
  size_t got = 0;
  bool ok = read_at(fd, text->data(), text->size(), 0, &got) || errno == 0;
  text->resize(got);
  close(fd);
  return ok;
}

struct Rename {
  std::string from, to;  // base names beside the data file
};

// The renames a marker lists; false when it is not a whole marker of ours.
bool parse_marker(const char* data_path, const std::string& text, std::vector<Rename>* renames) {
  size_t pos = 0;
  bool head = true;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) return false;
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (head) {
      if (line != MARKER_HEAD) return false;
      head = false;
    } else if (line == "end") {
      return true;
    } else {
      size_t tab = line.find('\t');
      if (tab == std::string::npos) return false;
      Rename r{line.substr(0, tab), line.substr(tab + 1)};
      // Only our own names are ever renamed, whatever a damaged marker says.
      if (!directory_name(data_path, r.to.c_str()) || r.from != r.to + ".new") return false;
      renames->push_back(r);
    }
  }
  return false;
}

int io_failure(DbDetail detail, int err) {
  return db_fail(err == ENOSPC || err == EDQUOT || err == EFBIG ? DB_ERR_FULL : DB_ERR_IO, detail,
                 err);
}

// Writes the marker listing renames beside the data file, whole: a temporary, flushed,
// renamed into place, the folder flushed.
int write_marker(const char* data_path, const std::vector<Rename>& renames) {
  std::string text = std::string(MARKER_HEAD) + "\n";
  for (const Rename& r : renames) text += r.from + "\t" + r.to + "\n";
  text += "end\n";
  char marker[DIR_PATH_SIZE];
  if (!marker_name(data_path, marker, sizeof marker)) return db_fail(DB_ERR_ARG, DETAIL_SWAP_NAME);
  std::string temp = std::string(marker) + ".new";
  io_unlink(temp.c_str());
  int fd = io_create(temp.c_str());
  if (fd < 0) return io_failure(DETAIL_SWAP_MARKER, errno);
  bool ok = write_at(fd, text.data(), text.size(), 0) && io_sync(fd) == 0;
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && io_rename(temp.c_str(), marker) != 0) {
    ok = false;
    err = errno;
  }
  if (ok && sync_folder_of(marker) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    io_unlink(temp.c_str());
    return io_failure(DETAIL_SWAP_MARKER, err);
  }
  return DB_OK;
}

// Makes the renames of a set whose marker is written, then removes the marker.
int apply_renames(const char* data_path, const std::vector<Rename>& renames, bool* renamed_data) {
  int n = 0;
  for (const Rename& r : renames) {
    std::string from = beside(data_path, r.from), to = beside(data_path, r.to);
    struct stat st {};
    if (lstat(from.c_str(), &st) != 0) continue;  // renamed before an interruption
    if (io_rename(from.c_str(), to.c_str()) != 0) return io_failure(DETAIL_SWAP_RENAME, errno);
    if (r.to == base_of(data_path) && renamed_data) *renamed_data = true;
    db_crash_point(("rename" + std::to_string(++n)).c_str());
  }
  char marker[DIR_PATH_SIZE];
  marker_name(data_path, marker, sizeof marker);
  if (sync_folder_of(marker) != 0 || io_unlink(marker) != 0 || sync_folder_of(marker) != 0)
    return io_failure(DETAIL_SWAP_MARKER_REMOVE, errno);
  return DB_OK;
}

}  // namespace

void folder_of(const char* path, char* out, size_t size) {
  const char* slash = std::strrchr(path, '/');
  if (!slash) {
    snprintf(out, size, ".");
  } else if (slash == path) {
    snprintf(out, size, "/");
  } else {
    snprintf(out, size, "%.*s", int(slash - path), path);
  }
}

int sync_folder_of(const char* path) {
  char folder[DIR_PATH_SIZE];
  folder_of(path, folder, sizeof folder);
  int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int r = io_sync_folder(fd);
  int err = errno;
  close(fd);
  errno = err;
  return r;
}

bool marker_name(const char* data_path, char* out, size_t size) {
  std::string name = beside(data_path, stem_of(data_path) + ".MRK");
  if (name.size() + 5 > size) return false;
  std::memcpy(out, name.c_str(), name.size() + 1);
  return true;
}

bool marker_present(const char* data_path) {
  char marker[DIR_PATH_SIZE];
  if (!marker_name(data_path, marker, sizeof marker)) return false;
  struct stat st {};
  return lstat(marker, &st) == 0;
}

bool directory_name(const char* data_path, const char* name) {
  for (const std::string& own : own_names(data_path))
    if (own == name) return true;
  return false;
}

int finish_renames(const char* data_path, bool* renamed_data) {
  *renamed_data = false;
  char marker[DIR_PATH_SIZE];
  if (!marker_name(data_path, marker, sizeof marker)) return db_fail(DB_ERR_ARG, DETAIL_SWAP_NAME);
  struct stat st {};
  if (lstat(marker, &st) != 0) {
    // No marker: whatever .new files an interrupted set left are not the set.
    bool removed = false;
    std::string temp = std::string(marker) + ".new";
    if (lstat(temp.c_str(), &st) == 0) removed = io_unlink(temp.c_str()) == 0 || removed;
    for (const std::string& own : own_names(data_path)) {
      std::string leftover = beside(data_path, own + ".new");
      if (lstat(leftover.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        removed = io_unlink(leftover.c_str()) == 0 || removed;
    }
    if (removed) sync_folder_of(marker);
    return DB_OK;
  }
  std::string text;
  if (!read_small_file(marker, &text)) return db_fail(DB_ERR_IO, DETAIL_SWAP_MARKER_READ, errno);
  std::vector<Rename> renames;
  if (!parse_marker(data_path, text, &renames))
    return db_fail(DB_ERR_CORRUPT, DETAIL_SWAP_MARKER_FOREIGN);
  return apply_renames(data_path, renames, renamed_data);
}

}  // namespace dbase_internal

using namespace dbase_internal;

int db_dir_replace(DbDir* dir, int count, const char* const* names) {
  if (!dir || !dir->exclusive || dir->staging || count < 1 || !names)
    return db_fail(DB_ERR_ARG, DETAIL_SWAP_ARG);
  const char* data_path = dir->path[0];
  std::vector<Rename> renames;
  bool data_replaced = false;
  for (int i = 0; i < count; ++i) {
    if (!names[i] || !directory_name(data_path, names[i])) return db_fail(DB_ERR_ARG, DETAIL_SWAP_ARG);
    std::string to = names[i];
    std::string from = to + ".new";
    struct stat st {};
    std::string path = beside(data_path, from);
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
      return db_fail(DB_ERR_OPEN, DETAIL_SWAP_NEW_FILE, errno);
    renames.push_back({from, to});
    data_replaced = data_replaced || to == base_of(data_path);
  }
  // The new data file carries the directory's identity and its locks before it takes the
  // name: a copy that opens it before the set is finished must find it held, and the
  // journal stays the directory's.
  int new_data = -1;
  if (data_replaced) {
    std::string path = beside(data_path, base_of(data_path) + ".new");
    new_data = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (new_data < 0) return db_fail(DB_ERR_OPEN, DETAIL_SWAP_NEW_FILE, errno);
    unsigned char id[8];
    for (int k = 0; k < 8; ++k) id[k] = static_cast<unsigned char>(dir->identity >> (8 * k));
    if ((dir->identity != 0 && !write_at(new_data, id, sizeof id, 16)) ||
        region_lock(new_data, off_t(DIR_LOCK_OPEN), F_WRLCK) != DB_OK ||
        region_lock(new_data, off_t(DIR_LOCK_WRITE), F_WRLCK) != DB_OK) {
      int err = errno;
      close(new_data);
      return db_fail(DB_ERR_IO, DETAIL_SWAP_NEW_DATA, err);
    }
  }
  for (const Rename& r : renames) {
    std::string path = beside(data_path, r.from);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    bool ok = fd >= 0 && io_sync(fd) == 0;
    int err = errno;
    if (fd >= 0) close(fd);
    if (!ok) {
      if (new_data >= 0) close(new_data);
      for (const Rename& n : renames) io_unlink(beside(data_path, n.from).c_str());
      return io_failure(DETAIL_SWAP_FLUSH, err);
    }
  }
  int r = write_marker(data_path, renames);
  if (r != DB_OK) {
    // Nothing changed: the new files stand for nothing now.
    if (new_data >= 0) close(new_data);
    for (const Rename& n : renames) io_unlink(beside(data_path, n.from).c_str());
    return r;
  }
  db_crash_point("marker");
  bool renamed = false;
  r = apply_renames(data_path, renames, &renamed);
  if (r != DB_OK) {
    // The marker stays: the next copy to hold the directory finishes the set.
    if (new_data >= 0) close(new_data);
    return r;
  }
  // The directory goes on with the files now under the names: the new data file's open
  // (which holds the locks) and fresh opens of the rest; then a fresh journal generation.
  for (int i = 0; i < DIR_SLOTS; ++i) {
    if (!dir_slot_open(dir, i)) continue;
    map_release(&dir->file_map[i]);
    dir->file_map[i] = FileMap{};
    if (i == 0 && new_data < 0) continue;
    bool replaced = i == 0;
    for (const Rename& n : renames) replaced = replaced || n.to == base_of(dir->path[i]);
    if (!replaced) continue;
    int fd = i == 0 ? new_data : open(dir->path[i], O_RDWR | O_CLOEXEC);
    if (fd < 0) return db_fail(DB_ERR_OPEN, DETAIL_SWAP_REOPEN, errno);
    close(dir->fd[i]);
    dir->fd[i] = fd;
    struct stat st {};
    fstat(fd, &st);
    dir->dev[i] = st.st_dev;
    dir->ino[i] = st.st_ino;
  }
  if (new_data >= 0) region_unlock(new_data, off_t(DIR_LOCK_WRITE));
  companion_look(dir);  // a set may have put one in place
  for (off_t& reserved : dir->reserved) reserved = 0;
  if (dir->journal < 0) return DB_OK;
  JournalHeader h;
  if (journal_read_header(dir, &h) != DB_OK) h = JournalHeader{};
  return journal_reset(dir, &h, true);
}

namespace {

// The creation lock's descriptor (the journal, made when missing and make is true).
int creation_lock(const char* data_path, bool make, int* handle) {
  if (!data_path || !handle) return db_fail(DB_ERR_ARG, DETAIL_CREATE_LOCK_ARG);
  // The journal carries the lock: it can be made before any other file of the directory,
  // and every creator opens or makes it first.
  DbDir probe;
  for (int& fd : probe.fd) fd = -1;
  std::string name = beside(data_path, stem_of(data_path) + ".JNL");
  if (name.size() >= sizeof probe.journal_path) return db_fail(DB_ERR_ARG, DETAIL_CREATE_LOCK_ARG);
  std::memcpy(probe.journal_path, name.c_str(), name.size() + 1);
  int r = journal_open(&probe, make, nullptr);
  if (r != DB_OK) return r;
  r = region_lock_retry(probe.journal, JNL_LOCK_CREATE, F_WRLCK, 10000, 1000);
  if (r != DB_OK) {
    int err = errno;
    close(probe.journal);
    return db_fail(r, DETAIL_CREATE_LOCK_HELD, r == DB_LOCKED ? 0 : err);
  }
  *handle = probe.journal;
  return DB_OK;
}

}  // namespace

int db_dir_create_lock(const char* data_path, int* handle) {
  return creation_lock(data_path, true, handle);
}

int db_dir_create_wait(const char* data_path) {
  int handle = -1;
  int r = creation_lock(data_path, false, &handle);
  if (r == DB_ERR_NOT_FOUND) return DB_OK;  // no journal: nobody is creating
  if (r != DB_OK) return r;
  close(handle);
  return DB_OK;
}

int db_dir_create_unlock(const char* data_path, int handle) {
  if (handle < 0) return db_fail(DB_ERR_ARG, DETAIL_CREATE_LOCK_ARG);
  // The names made under the lock last a power loss only once their folder is flushed.
  int r = data_path && sync_folder_of(data_path) == 0 ? DB_OK
                                                      : db_fail(DB_ERR_IO, DETAIL_CREATE_SYNC, errno);
  close(handle);
  return r;
}
