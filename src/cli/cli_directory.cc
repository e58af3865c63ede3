// The directory as the commands hold it: opened through the storage library's directory
// (which holds the directory-open lock, finishes an interrupted repair or pack and recovers
// the journal when this copy is the first), with the data file and its indexes joined to it
// for read sections; and the small helpers every command shares.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/base_lock.h"
#include "cli/cli.h"
#include "cli/cli_internal.h"
#include "dbase/db_detail.h"

namespace {

// The five index names, kept for the process.
struct IndexNames {
  // Each path entry points into the name row of the same slot, so a filled IndexNames must not be
  // copied or moved: the copy's pointers would still lead to the first one's buffers.
  char name[NUMBER_INDEX][16] = {};
  const char* path[NUMBER_INDEX] = {};
};
IndexNames index_names;

}  // namespace

const char* const* index_paths() {
  // The first path doubles as the mark that the table is filled, so the names are built once.
  // Slots count from 0 and index numbers from 1: slot 0 holds the name of index 1.
  if (!index_names.path[0]) {
    for (int i = 0; i < NUMBER_INDEX; ++i) {
      index_file_name(i + 1, index_names.name[i], sizeof index_names.name[i]);
      index_names.path[i] = index_names.name[i];
    }
  }
  return index_names.path;
}

// Each field ends at its first zero byte or at its full width, then loses its trailing spaces. In
// a field of width 6, "AB  " followed by two zero bytes gives "AB"; leading spaces stay, and a
// blank field gives an empty string.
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

// Unlike record_from_image this keeps the full width: the key starts as all spaces and is
// overwritten up to the first zero byte. With width 5, the bytes A, B, 0, C, D give "AB" and three
// spaces, so leftovers after the zero never reach a key.
std::string key_of_image(const unsigned char* image, FieldId field) {
  const FieldSpec& s = field_specs[field];
  std::string key(size_t(s.width), ' ');
  for (int i = 0; i < s.width && image[s.offset + i] != 0; ++i) key[size_t(i)] = char(image[s.offset + i]);
  return key;
}

void cli_crash_point(const char* name) { db_crash_point(name); }

// Tries in short slices rather than one long wait, so that a stop request is noticed between
// attempts. At least one attempt is made, even when *stop is already set.
int writer_batch_begin(int file, const volatile sig_atomic_t* stop) {
  long long deadline = base_clock_us() + WRITER_WAIT_MS * 1000;
  fm_set_write_wait(file, WRITER_WAIT_SLICE_MS);
  for (;;) {
    int r = fm_batch_begin(file);
    // Success and every error other than FM_LOCKED go back at once. FM_LOCKED reaches the caller
    // only after a stop request or once the deadline has passed, and then no batch has begun.
    if (r != FM_LOCKED || *stop || base_clock_us() >= deadline) return r;
  }
}

void report_directory_busy() {
  report("the directory is busy: another copy is writing (waited %ld s)", WRITER_WAIT_MS / 1000);
}

std::string new_name(const std::string& name) { return name + ".new"; }

// ---------------------------------------------------------------- read handles
bool layout_matches(DbfFile* data, std::string* reason) {
  int length = 0;
  // The field count is compared first, so the loop below asks only for fields the file has.
  if (dbf_field_count(data) != FIELD_COUNT || dbf_record_length(data, &length) != DB_OK ||
      length != RECORD_IMAGE_LENGTH) {
    *reason = "its fields are not the directory's";
    return false;
  }
  for (int f = 0; f < FIELD_COUNT; ++f) {
    DbfField d{};
    dbf_field(data, f, &d);
    // Name, type, width and position must all agree, because record_from_image and key_of_image
    // read at the offsets in field_specs without looking at the file's own header.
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

void report_set_aside(const DbDir* dir) {
  int reason = 0;
  long records = 0;
  const char* kept = db_dir_set_aside(dir, &records, nullptr, &reason);
  // An empty name means no journal was set aside at this open, so there is nothing to tell.
  if (!kept[0]) return;
  const DbDetailEntry* why = db_detail_entry(reason);
  report("%s was set aside as %s (%s; %ld record%s, not replayed onto the files); kestrano "
         "check tells whether the files are sound",
         JOURNAL_FILE_NAME, kept, why ? why->what : "it could not be used", records,
         records == 1 ? "" : "s");
}

// The result chooses the message and the detail code supplies the cause. A detail without an entry
// leaves the cause empty, which is why the default message also gives both numbers.
void report_open_failure(int result, int detail) {
  const DbDetailEntry* why = db_detail_entry(detail);
  const char* what = why ? why->what : "";
  switch (result) {
    case DB_ERR_NOT_FOUND:
      report("no directory here: %s not found", DATA_FILE_NAME);
      return;
    case DB_LOCKED:
      if (detail == DETAIL_DIR_MARKER_BUSY)
        report("an interrupted repair or pack waits to be finished, and another copy has the "
               "directory open; nothing was changed");
      else
        report("the directory is being repaired or packed by another copy; nothing was changed");
      return;
    case DB_JOURNAL_UNUSABLE:
      report("%s cannot be used: %s; nothing was changed (kestrano repair --set-aside-journal "
             "moves it aside, kestrano check tells whether the files are sound)",
             JOURNAL_FILE_NAME, what);
      return;
    case DB_JOURNAL_MISFIT:
      report("%s is damaged and the files hold changes it cannot account for; nothing was "
             "changed (kestrano check tells whether the files are sound, kestrano repair "
             "--set-aside-journal moves the journal aside)",
             JOURNAL_FILE_NAME);
      return;
    case DB_ERR_FULL:
      report("the disk is full: the journal %s cannot be recovered onto %s and its indexes "
             "(nothing more written)",
             JOURNAL_FILE_NAME, DATA_FILE_NAME);
      return;
    case DB_ERR_CORRUPT:
      report("%s: %s; nothing was changed", DATA_FILE_NAME, what);
      return;
    default:
      report("the directory cannot be opened (error %d, step %d: %s; nothing more written)", result,
             detail, what);
  }
}

namespace {

// The data file opened and checked as the directory's: EXIT_OK, or EXIT_ERROR with the
// reason reported (suffix says what was left).
int open_data(DbfFile** data, const char* suffix) {
  int r = dbf_open(DATA_FILE_NAME, data);
  if (r != DB_OK) {
    report("%s cannot be read (error %d, step %d)%s%s", DATA_FILE_NAME, r, db_detail_code(),
           r == DB_ERR_CORRUPT ? ": it is not a dBASE III data file or it is damaged" : "", suffix);
    return EXIT_ERROR;
  }
  std::string reason;
  if (!layout_matches(*data, &reason)) {
    report("%s is not a directory data file: %s%s", DATA_FILE_NAME, reason.c_str(), suffix);
    // Closed and cleared here, so that a later directory_close does not close the same handle a
    // second time.
    dbf_close(*data);
    *data = nullptr;
    return EXIT_ERROR;
  }
  return EXIT_OK;
}

// Opens only the storage library's directory and leaves the data file, indexes and encoding to the
// callers. *dir is overwritten first, so it must not hold open handles on entry: they would be
// lost.
int open_held(Directory* dir, int flags) {
  *dir = Directory{};
  int r = db_dir_open(DATA_FILE_NAME, NUMBER_INDEX, index_paths(), flags | DIRECTORY_OPEN_FLAGS,
                      &dir->dir);
  if (r != DB_OK) {
    // The detail code tells a directory that others have open from the other lock cases, which
    // report_open_failure words itself. It is read before any further library call can replace it.
    if (r == DB_LOCKED && (flags & DB_DIR_EXCLUSIVE) && db_detail_code() == DETAIL_DIR_OPEN_EXCLUSIVE) {
      report("the directory is in use by another copy");
    } else if (r == DB_ERR_NOT_FOUND && access(DATA_FILE_NAME, F_OK) == 0) {
      // Said of the data file first when it is not the directory's; else of the index.
      DbfFile* data = nullptr;
      // When open_data fails it has already reported why, so the message about a missing index is
      // added only if the data file proves good. The handle serves this test alone.
      if (open_data(&data, (flags & DB_DIR_EXCLUSIVE) ? "; nothing was changed" : "") == EXIT_OK) {
        dbf_close(data);
        report("an index of the directory is missing; kestrano repair rebuilds the indexes");
      }
    } else {
      report_open_failure(r, db_detail_code());
    }
    dir->dir = nullptr;
    return EXIT_ERROR;
  }
  report_set_aside(dir->dir);
  return EXIT_OK;
}

}  // namespace

// Leaves the index handles null and the data file unattached, as no other copy can be at work
// meanwhile. After EXIT_OK the caller owes a directory_close; after EXIT_ERROR nothing stays open.
int directory_open_alone(Directory* dir, int flags) {
  if (open_held(dir, flags | DB_DIR_EXCLUSIVE) != EXIT_OK) return EXIT_ERROR;
  if (open_data(&dir->data, "; nothing was changed") != EXIT_OK) {
    directory_close(dir);
    return EXIT_ERROR;
  }
  dir->encoding = directory_encoding(dir->data);
  return EXIT_OK;
}

// Opens the held directory, then the data file, then the indexes, and attaches them last. Every
// failure after the hold is taken goes through directory_close, which copes with a half-filled
// Directory, so the caller closes only after EXIT_OK.
int directory_open(Directory* dir) {
  // A copy making the number index holds the directory alone for as long as that takes:
  // waited for under the creation lock, which it holds meanwhile, rather than refused.
  if (access(index_file_name(NUMBER_INDEX).c_str(), F_OK) != 0) number_index_wait();
  if (open_held(dir, DB_DIR_READER) != EXIT_OK) return EXIT_ERROR;
  if (open_data(&dir->data, "") != EXIT_OK) {
    directory_close(dir);
    return EXIT_ERROR;
  }
  dir->encoding = directory_encoding(dir->data);
  for (int i = 0; i < INDEX_COUNT; ++i) {
    std::string name = index_file_name(i + 1);
    int result = ndx_open(name.c_str(), &dir->index[i]);
    if (result != DB_OK) {
      report("%s cannot be opened (error %d, step %d); kestrano check tells more, kestrano "
             "repair rebuilds it",
             name.c_str(), result, db_detail_code());
      directory_close(dir);
      return EXIT_ERROR;
    }
    FieldId f = field_of_index(i + 1);
    // key_of_image builds keys of exactly the field's width, so an index with another key length
    // or type could not be searched with them.
    if (ndx_key_type(dir->index[i]) != 'C' || ndx_key_length(dir->index[i]) != field_specs[f].width) {
      report("%s does not hold the keys of %s; kestrano repair rebuilds it", name.c_str(),
             field_specs[f].dbf_name);
      directory_close(dir);
      return EXIT_ERROR;
    }
  }
  // The number index may be absent: dir->number then stays null, the open still succeeds, and
  // number_index_of tells the commands that need it.
  if (db_dir_index_count(dir->dir) == NUMBER_INDEX) {
    std::string name = index_file_name(NUMBER_INDEX);
    int result = ndx_open(name.c_str(), &dir->number);
    if (result != DB_OK) {
      dir->number = nullptr;
      report("%s cannot be opened (error %d, step %d); kestrano check tells more, kestrano "
             "repair rebuilds it",
             name.c_str(), result, db_detail_code());
      directory_close(dir);
      return EXIT_ERROR;
    }
    // The region comes from the index's own expression, not from the environment, so lookups
    // follow the rules the stored keys were made with.
    if (ndx_key_type(dir->number) != 'C' || ndx_key_length(dir->number) != NUMBER_KEY_LENGTH ||
        !number_index_region(ndx_expression(dir->number), dir->region)) {
      report("%s does not hold the keys of the number index; kestrano repair rebuilds it",
             name.c_str());
      directory_close(dir);
      return EXIT_ERROR;
    }
  }
  // Attaching ties each separately opened file to the directory already held. The first failure
  // stops the rest, and it is reported as a file replaced between the two opens.
  int result = dbf_attach(dir->data, dir->dir);
  for (int i = 0; i < INDEX_COUNT && result == DB_OK; ++i)
    result = ndx_attach(dir->index[i], dir->dir, i + 1);
  if (result == DB_OK && dir->number) result = ndx_attach(dir->number, dir->dir, NUMBER_INDEX);
  if (result != DB_OK) {
    report("%s was replaced while it was opened; try again", DATA_FILE_NAME);
    directory_close(dir);
    return EXIT_ERROR;
  }
  return EXIT_OK;
}

// The handle still belongs to dir, so callers must not close it. On null the reason has already
// been reported.
NdxFile* number_index_of(const Directory* dir) {
  if (dir->number) return dir->number;
  report("this directory has no number index yet (%s): it is made when a copy opens the "
         "directory with no other copy at work, or by kestrano repair",
         index_file_name(NUMBER_INDEX).c_str());
  return nullptr;
}

bool region_for_new_index(char* region) {
  // Only a negative result is a refusal; the message then quotes the variable's value.
  if (environment_region(region) >= 0) return true;
  report("%s must name a region such as DE, GB or US (an ISO 3166 code), not \"%s\"",
         REGION_VARIABLE, getenv(REGION_VARIABLE));
  return false;
}

// Every handle is tested and then cleared, so this works on a partly opened directory and may be
// called twice. The attached files go first, before the directory they are attached to.
void directory_close(Directory* dir) {
  for (NdxFile*& index : dir->index) {
    if (index) ndx_close(index);
    index = nullptr;
  }
  if (dir->number) ndx_close(dir->number);
  dir->number = nullptr;
  if (dir->data) dbf_close(dir->data);
  dir->data = nullptr;
  // The last copy to close checkpoints, so a command leaves no records in the journal.
  if (dir->dir) db_dir_close(dir->dir);
  dir->dir = nullptr;
}

// Without an open directory, beginning a section succeeds and ending it does nothing, so callers
// need no test of their own.
int read_section_begin(Directory* dir) { return dir->dir ? db_dir_read_begin(dir->dir) : DB_OK; }

void read_section_end(Directory* dir) {
  if (dir->dir) db_dir_read_end(dir->dir);
}

// The clock is monotonic, so only differences between two calls mean anything; it is not the time
// of day. For example, 2 s and 5,000,999 ns give 2,005,000.
long long microseconds_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

// ---------------------------------------------------------------- small shared helpers
void report(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  // Text beyond 1023 bytes is cut off. Escaping comes after formatting, so it also covers file
  // names and field contents passed as arguments.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "kestrano: %s\n", text_escape_for_terminal(text).c_str());
}

bool read_whole_file(const std::string& path, std::string* text, std::string* error) {
  // Standard input is duplicated so that the close calls below end only the copy and leave
  // descriptor 0 open.
  int fd = path == "-" ? dup(STDIN_FILENO) : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // A directory can be opened read-only and would fail only at the first read, with a less direct
  // message. If fstat itself fails, reading is tried anyway.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    *error = path + " is a directory";
    return false;
  }
  // Cleared only once the file is open: an earlier failure leaves the caller's text as it was,
  // while a read error later leaves the part read so far.
  text->clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
      // Closed after the message is built, since close may change errno.
      close(fd);
      return false;
    }
    if (n == 0) break;
    text->append(buffer, size_t(n));
  }
  close(fd);
  return true;
}

std::string shown_field(const std::string& bytes, int encoding, bool terminal) {
  // Stored bytes become UTF-8 first, and the escaping is applied to that result. Without terminal
  // the converted text is returned with its control characters intact.
  std::string utf8 = text_stored_to_utf8(encoding, bytes);
  return terminal ? text_escape_for_terminal(utf8) : utf8;
}
