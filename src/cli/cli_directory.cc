// The directory's files as the commands see them: the layout of the data file, the
// directory's own lock bytes, holding the directory (open by every copy, alone for repair and
// pack), the marker that makes a set of renames all-or-nothing, and the read handles.
//
// Renames: repair and pack write every new file under NAME.new, make them durable, then
// write the marker KESTRANS.MRK listing the renames (as a temporary renamed into place, so
// it is there whole or not at all), then rename each new file over the old, then remove the
// marker. Whoever holds the directory next finds either no marker (the old set stands; any
// .new leftovers are removed) or the marker (the new set is complete; the renames still
// waiting are made). So a kill at any instant leaves the old set or the new set.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "base/base_lock.h"
#include "cli/cli.h"
#include "cli/cli_internal.h"

const char* const MARKER_NAME = "KESTRANS.MRK";

namespace {

constexpr int DIR_LOCK_TRIES = 200;  // about 200 ms in all, as the file manager's locks
constexpr const char* MARKER_TEMP = "KESTRANS.MRK.new";
constexpr const char* MARKER_HEAD = "kestrano renames 1";

// The full-screen program's hold, kept for the life of the process.
DirHold program_hold;

bool same_file(int fd, const char* path) {
  struct stat a {}, b {};
  return fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// With the open byte held shared (other copies have the directory open): a writer's record
// that is committed and not marked applied belongs to a writer that died (a living one holds
// the write lock); it is written onto the files. The directory is opened as one more copy,
// its read section taken (which completes such a record) and closed again: another copy
// stays, so nothing else happens. DB_OK; DB_LOCKED when a living writer keeps the write lock
// (its operation is then not half made for readers who take the locks); else the failure.
int recover_dead_writer(const char* const* index_paths) {
  DbDir* dir = nullptr;
  int r = db_dir_open(DATA_FILE_NAME, INDEX_COUNT, index_paths, DB_DIR_SHARED, &dir);
  if (r != DB_OK) return r;
  r = db_dir_read_begin(dir);
  if (r == DB_OK) db_dir_read_end(dir);
  db_dir_close(dir);
  return r;
}

}  // namespace

Record record_from_image(const unsigned char* image) {
  Record r;
  for (int f = 0; f < FIELD_COUNT; ++f) {
    const FieldSpec& s = field_specs[f];
    const char* p = reinterpret_cast<const char*>(image + s.offset);
    int n = 0;
    while (n < s.width && p[n] != '\0') ++n;
    while (n > 0 && p[n - 1] == ' ') --n;
    r.field[f].assign(p, size_t(n));
  }
  return r;
}

std::string key_of_image(const unsigned char* image, FieldId field) {
  const FieldSpec& s = field_specs[field];
  std::string key(size_t(s.width), ' ');
  for (int i = 0; i < s.width && image[s.offset + i] != 0; ++i) key[size_t(i)] = char(image[s.offset + i]);
  return key;
}

void cli_crash_point(const char* name) {
  const char* at = getenv("KESTRANO_CRASH_AT");
  if (at && std::strcmp(at, name) == 0) kill(getpid(), SIGKILL);
}

// ---------------------------------------------------------------- locks
int dir_lock(int fd, off_t byte, short type) {
  if (type == F_UNLCK) return base_region_unlock(fd, byte) == BASE_LOCK_OK ? DB_OK : DB_ERR_IO;
  int r = base_region_lock_retry(fd, byte, type, DIR_LOCK_TRIES, 1000);
  return r == BASE_LOCK_OK ? DB_OK : r == BASE_LOCK_HELD ? DB_LOCKED : DB_ERR_IO;
}

// ---------------------------------------------------------------- renames
std::string new_name(const std::string& name) { return name + ".new"; }

bool sync_directory() {
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

bool sync_file(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

bool write_marker(const std::vector<Rename>& renames, std::string* error) {
  std::string text = std::string(MARKER_HEAD) + "\n";
  for (const Rename& r : renames) {
    if (!sync_file(r.from.c_str())) {
      *error = "cannot flush " + r.from + ": " + std::strerror(errno);
      return false;
    }
    text += r.from + "\t" + r.to + "\n";
  }
  text += "end\n";
  unlink(MARKER_TEMP);
  int fd = open(MARKER_TEMP, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    *error = std::string("cannot create ") + MARKER_TEMP + ": " + std::strerror(errno);
    return false;
  }
  bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
  int err = errno;
  if (close(fd) != 0) ok = false;
  if (!ok || !sync_directory() || rename(MARKER_TEMP, MARKER_NAME) != 0 || !sync_directory()) {
    if (ok) err = errno;
    unlink(MARKER_TEMP);
    *error = std::string("cannot write ") + MARKER_NAME + ": " + std::strerror(err);
    return false;
  }
  return true;
}

bool recover_renames(bool* renamed_data, std::string* error) {
  *renamed_data = false;
  std::string text, read_error;
  struct stat st {};
  if (lstat(MARKER_NAME, &st) != 0) {
    // No marker: whatever .new files an interrupted repair or pack left are not the set.
    unlink(MARKER_TEMP);
    unlink(new_name(DATA_FILE_NAME).c_str());
    for (int i = 1; i <= INDEX_COUNT; ++i) unlink(new_name(index_file_name(i)).c_str());
    return true;
  }
  if (!read_whole_file(MARKER_NAME, &text, &read_error)) {
    *error = read_error;
    return false;
  }
  std::vector<Rename> renames;
  size_t pos = 0;
  bool head = true, ended = false;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) break;
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (head) {
      if (line != MARKER_HEAD) break;
      head = false;
    } else if (line == "end") {
      ended = true;
      break;
    } else {
      size_t tab = line.find('\t');
      if (tab == std::string::npos) break;
      renames.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
  }
  // Only our own names are ever renamed, whatever a damaged marker says.
  auto ours = [](const Rename& r) {
    if (r.to == DATA_FILE_NAME) return r.from == new_name(DATA_FILE_NAME);
    for (int i = 1; i <= INDEX_COUNT; ++i)
      if (r.to == index_file_name(i)) return r.from == new_name(r.to);
    return false;
  };
  for (const Rename& r : renames) ended = ended && ours(r);
  if (!ended) {
    *error = std::string(MARKER_NAME) + " is not a marker of this program's renames; nothing was changed";
    return false;
  }
  for (const Rename& r : renames) {
    if (lstat(r.from.c_str(), &st) != 0) continue;  // renamed before the interruption
    if (rename(r.from.c_str(), r.to.c_str()) != 0) {
      *error = "cannot rename " + r.from + " to " + r.to + ": " + std::strerror(errno);
      return false;
    }
    if (r.to == DATA_FILE_NAME) *renamed_data = true;
  }
  if (!sync_directory() || unlink(MARKER_NAME) != 0 || !sync_directory()) {
    *error = std::string("cannot remove ") + MARKER_NAME + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- holding the directory
int dir_hold(bool exclusive, DirHold* hold, std::string* error) {
  *hold = DirHold{};
  // A pack renames a new data file into place: the lock must be on the file the name holds
  // once it is ours, so a hold that finds the name moved on starts again.
  for (int round = 0; round < 8; ++round) {
    int fd = open(DATA_FILE_NAME, O_RDWR | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EROFS) && !exclusive)
      fd = open(DATA_FILE_NAME, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) {
        // No data file: a marker would still mean a pack was interrupted mid-way.
        struct stat st {};
        if (lstat(MARKER_NAME, &st) != 0) return HOLD_NO_FILES;
        bool renamed = false;
        if (!recover_renames(&renamed, error)) return HOLD_FAILED;
        if (renamed) continue;
        return HOLD_NO_FILES;
      }
      *error = std::string("cannot open ") + DATA_FILE_NAME + ": " + std::strerror(errno);
      return HOLD_FAILED;
    }
    // A copy that finds itself alone (the open byte free) first has the journal's records
    // written back onto the files, as the first opener must (a copy that died, a power loss),
    // then holds the byte shared like every other copy.
    bool alone_now =
        exclusive || base_region_lock(fd, DIR_LOCK_OPEN, 1, F_WRLCK) == BASE_LOCK_OK;
    int r = alone_now ? DB_OK : dir_lock(fd, DIR_LOCK_OPEN, F_RDLCK);
    if (exclusive) r = dir_lock(fd, DIR_LOCK_OPEN, F_WRLCK);
    if (r == DB_OK && exclusive) {
      r = dir_lock(fd, DIR_LOCK_WRITE, F_WRLCK);
      if (r != DB_OK) dir_lock(fd, DIR_LOCK_OPEN, F_UNLCK);
    }
    if (r != DB_OK) {
      int err = errno;
      close(fd);
      if (r == DB_LOCKED) return HOLD_IN_USE;
      *error = std::string("cannot lock ") + DATA_FILE_NAME + ": " + std::strerror(err);
      return HOLD_FAILED;
    }
    if (!same_file(fd, DATA_FILE_NAME)) {
      close(fd);
      continue;
    }
    std::string names[INDEX_COUNT];
    const char* paths[INDEX_COUNT];
    struct stat ist {};
    bool all = true;
    for (int i = 0; i < INDEX_COUNT; ++i) {
      names[i] = index_file_name(i + 1);
      paths[i] = names[i].c_str();
      all = all && stat(paths[i], &ist) == 0;
    }
    if (alone_now && r == DB_OK) {
      // Alone with the files: what the journal holds since its last checkpoint (a copy that
      // died, a power loss) goes onto them first, and the journal is reset, so that files
      // this command rewrites never meet an old journal record.
      int recovered = all ? db_dir_recover_held(DATA_FILE_NAME, INDEX_COUNT, paths) : DB_OK;
      if (recovered != DB_OK) {
        close(fd);
        *error = std::string("cannot recover the journal ") + JOURNAL_FILE_NAME + " onto " +
                 DATA_FILE_NAME + " and its indexes (nothing written)";
        return HOLD_FAILED;
      }
      cli_crash_point("recovered");
      if (!exclusive) dir_lock(fd, DIR_LOCK_OPEN, F_RDLCK);
    } else if (all && lstat(JOURNAL_FILE_NAME, &ist) == 0) {
      // Beside other copies: a writer among them may have died after its commit point, its
      // operation half written onto the files. The commands read the files themselves, so
      // that operation is completed first, as every copy does before its next find.
      int recovered = recover_dead_writer(paths);
      if (recovered != DB_OK && recovered != DB_LOCKED) {
        close(fd);
        *error = std::string("cannot recover the journal ") + JOURNAL_FILE_NAME + " onto " +
                 DATA_FILE_NAME + " and its indexes (nothing written)";
        return HOLD_FAILED;
      }
    }
    struct stat st {};
    bool marker = lstat(MARKER_NAME, &st) == 0;
    bool leftovers = lstat(new_name(DATA_FILE_NAME).c_str(), &st) == 0 ||
                     lstat(MARKER_TEMP, &st) == 0;
    for (int i = 1; i <= INDEX_COUNT && !leftovers; ++i)
      leftovers = lstat(new_name(index_file_name(i)).c_str(), &st) == 0;
    if (marker || leftovers) {
      // Recovery needs the directory alone: nobody else may be using the files it renames.
      bool alone = exclusive || dir_lock(fd, DIR_LOCK_OPEN, F_WRLCK) == DB_OK;
      if (!alone && !marker) {
        // Leftovers only, and other copies at work: they stand for nothing and can wait
        // for whoever next has the directory alone.
        hold->fd = fd;
        return 0;
      }
      if (!alone) {
        close(fd);
        *error = "an interrupted repair or pack waits to be finished, and another copy has the "
                 "directory open";
        return HOLD_FAILED;
      }
      bool renamed = false;
      bool ok = recover_renames(&renamed, error);
      if (!ok) {
        close(fd);
        return HOLD_FAILED;
      }
      if (!exclusive) dir_lock(fd, DIR_LOCK_OPEN, F_RDLCK);
      if (renamed) {
        close(fd);
        continue;
      }
    }
    hold->fd = fd;
    hold->exclusive = exclusive;
    return 0;
  }
  *error = std::string(DATA_FILE_NAME) + " keeps being replaced";
  return HOLD_FAILED;
}

void dir_release(DirHold* hold) {
  if (hold->fd >= 0) close(hold->fd);  // the locks go with the descriptor
  *hold = DirHold{};
}

void cli_release_directory() { dir_release(&program_hold); }

int cli_hold_directory(char* message, size_t size) {
  if (program_hold.fd >= 0) return 0;
  std::string error;
  int r = dir_hold(false, &program_hold, &error);
  if (r == 0 || r == HOLD_NO_FILES) return 0;
  if (r == HOLD_IN_USE) error = "the directory is being repaired or packed by another copy";
  std::snprintf(message, size, "%s", error.c_str());
  return EXIT_ERROR;
}

// ---------------------------------------------------------------- read handles
bool layout_matches(DbfFile* data, std::string* reason) {
  int length = 0;
  if (dbf_field_count(data) != FIELD_COUNT || dbf_record_length(data, &length) != DB_OK ||
      length != RECORD_IMAGE_LENGTH) {
    *reason = "its fields are not the directory's";
    return false;
  }
  for (int f = 0; f < FIELD_COUNT; ++f) {
    DbfField d{};
    dbf_field(data, f, &d);
    if (std::strcmp(d.name, field_specs[f].dbf_name) != 0 || d.type != 'C' ||
        d.width != field_specs[f].width) {
      *reason = std::string("field ") + std::to_string(f + 1) + " is not " + field_specs[f].dbf_name;
      return false;
    }
  }
  return true;
}

int directory_encoding(DbfFile* data) {
  return dbf_text_is_utf8(DATA_FILE_NAME, dbf_language_driver(data)) ? TEXT_UTF8 : TEXT_CP437;
}

int directory_join(Directory* dir) {
  std::string names[INDEX_COUNT];
  const char* paths[INDEX_COUNT];
  for (int i = 0; i < INDEX_COUNT; ++i) {
    names[i] = index_file_name(i + 1);
    paths[i] = names[i].c_str();
  }
  // Reading never makes a file: without a journal (no copy of the program has opened the
  // directory yet) the passes take the write lock's shared side themselves.
  struct stat journal_stat {};
  if (lstat(JOURNAL_FILE_NAME, &journal_stat) != 0) return EXIT_OK;
  int result = db_dir_open(DATA_FILE_NAME, INDEX_COUNT, paths, DB_DIR_SHARED, &dir->journal);
  if (result == DB_ERR_IO || result == DB_ERR_CORRUPT) {
    dir->journal = nullptr;
    report("cannot recover the journal KESTRANS.JNL onto %s and its indexes (error %d, step %d; "
           "nothing written)",
           DATA_FILE_NAME, result, db_detail_code());
    return EXIT_ERROR;
  }
  // Any other failure: no journal can be opened here (a directory this copy may only read),
  // so no copy can write either and the files are read as they are.
  if (result != DB_OK) dir->journal = nullptr;
  return EXIT_OK;
}

int directory_open(Directory* dir) {
  *dir = Directory{};
  std::string error;
  int r = dir_hold(false, &dir->hold, &error);
  if (r == HOLD_NO_FILES) {
    report("no directory here: %s not found", DATA_FILE_NAME);
    return EXIT_ERROR;
  }
  if (r == HOLD_IN_USE) {
    report("the directory is being repaired or packed by another copy");
    return EXIT_ERROR;
  }
  if (r != 0) {
    report("%s", error.c_str());
    return EXIT_ERROR;
  }
  int result = dbf_open(DATA_FILE_NAME, &dir->data);
  if (result != DB_OK) {
    report("%s cannot be read (error %d, step %d)%s", DATA_FILE_NAME, result, db_detail_code(),
           result == DB_ERR_CORRUPT ? ": it is not a dBASE III data file or it is damaged" : "");
    directory_close(dir);
    return EXIT_ERROR;
  }
  std::string reason;
  if (!layout_matches(dir->data, &reason)) {
    report("%s is not a directory data file: %s", DATA_FILE_NAME, reason.c_str());
    directory_close(dir);
    return EXIT_ERROR;
  }
  dir->encoding = directory_encoding(dir->data);
  for (int i = 0; i < INDEX_COUNT; ++i) {
    std::string name = index_file_name(i + 1);
    result = ndx_open(name.c_str(), &dir->index[i]);
    if (result != DB_OK) {
      report("%s cannot be opened (error %d, step %d); kestrano check tells more, kestrano "
             "repair rebuilds it",
             name.c_str(), result, db_detail_code());
      directory_close(dir);
      return EXIT_ERROR;
    }
    FieldId f = field_of_index(i + 1);
    if (ndx_key_type(dir->index[i]) != 'C' || ndx_key_length(dir->index[i]) != field_specs[f].width) {
      report("%s does not hold the keys of %s; kestrano repair rebuilds it", name.c_str(),
             field_specs[f].dbf_name);
      directory_close(dir);
      return EXIT_ERROR;
    }
  }
  if (directory_join(dir) != EXIT_OK) {
    directory_close(dir);
    return EXIT_ERROR;
  }
  if (!dir->journal) return EXIT_OK;
  result = dbf_attach(dir->data, dir->journal);
  for (int i = 0; i < INDEX_COUNT && result == DB_OK; ++i)
    result = ndx_attach(dir->index[i], dir->journal, i + 1);
  if (result != DB_OK) {
    report("%s was replaced while it was opened; try again", DATA_FILE_NAME);
    directory_close(dir);
    return EXIT_ERROR;
  }
  return EXIT_OK;
}

void directory_close(Directory* dir) {
  for (NdxFile*& index : dir->index) {
    if (index) ndx_close(index);
    index = nullptr;
  }
  if (dir->data) dbf_close(dir->data);
  dir->data = nullptr;
  // Before the hold goes: this copy is never the last to close while its hold is there, so
  // a command that only read leaves the checkpoint to the copies that wrote.
  if (dir->journal) db_dir_close(dir->journal);
  dir->journal = nullptr;
  dir_release(&dir->hold);
}

int read_section_begin(Directory* dir) {
  if (dir->journal) return db_dir_read_begin(dir->journal);
  if (dir->hold.fd < 0 || dir->hold.exclusive) return DB_OK;
  return dir_lock(dir->hold.fd, DIR_LOCK_WRITE, F_RDLCK);
}

void read_section_end(Directory* dir) {
  if (dir->journal) {
    db_dir_read_end(dir->journal);
  } else if (dir->hold.fd >= 0 && !dir->hold.exclusive) {
    dir_lock(dir->hold.fd, DIR_LOCK_WRITE, F_UNLCK);
  }
}

// ---------------------------------------------------------------- small shared helpers
void report(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "kestrano: %s\n", text);
}

bool read_whole_file(const std::string& path, std::string* text, std::string* error) {
  int fd = path == "-" ? dup(STDIN_FILENO) : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    *error = path + " is a directory";
    return false;
  }
  text->clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    text->append(buffer, size_t(n));
  }
  close(fd);
  return true;
}
