// check, repair and pack: the data file and its indexes checked against each other (read
// only), the indexes rebuilt from the data file, and deleted records removed for good.
// repair and pack need the directory alone and replace files only through the marked set
// of renames of cli_directory.cc, so a kill at any instant leaves the old set or the new.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "base/base_lock.h"
#include "cli/cli_internal.h"

namespace {

constexpr const char* check_help =
    "Usage: kestrano check\n"
    "\n"
    "Reads the data file and each index: the structure and order of each index, and across\n"
    "the files that every record (deleted ones too, which keep their keys) is in each index\n"
    "exactly once under the key its record holds now, and that no entry names a record\n"
    "beyond the data file. Prints what is wrong. Changes nothing; copies working meanwhile\n"
    "are kept out of one index at a time, briefly. Exit status 0 when all is sound, 1 when\n"
    "something is wrong (kestrano repair rebuilds the indexes).\n";

constexpr const char* repair_help =
    "Usage: kestrano repair\n"
    "\n"
    "Rebuilds the four indexes from the data file. It needs the directory alone: no other\n"
    "copy, full-screen or command, may have it open. The new indexes are written beside the\n"
    "old and renamed over them, so an interruption leaves the old indexes or the new.\n";

constexpr const char* pack_help =
    "Usage: kestrano pack\n"
    "\n"
    "Removes deleted records for good: a new data file with the live records and new\n"
    "indexes, renamed into place together (an interruption leaves the old set or the new).\n"
    "It needs the directory alone. Reports how many records were removed and the bytes\n"
    "saved.\n";

constexpr int SHOWN_PER_INDEX = 20;

long long size_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : 0;
}

std::string shown_key(const std::string& key, int encoding) {
  std::string k = key;
  while (!k.empty() && k.back() == ' ') k.pop_back();
  return "\"" + text_stored_to_utf8(encoding, k) + "\"";
}

// The index lock of another copy's change, waited for about 200 ms at most.
int lock_index(NdxFile* index) {
  return base_retry(200, 1000, DB_LOCKED, [&](int) { return ndx_lock(index); });
}

struct CheckState {
  long problems = 0;
  bool failed = false;  // an error, not damage
  int shown = 0;
  int encoding = TEXT_CP437;  // of the keys shown
  std::string file;
  void problem(const std::string& text) {
    ++problems;
    if (shown++ < SHOWN_PER_INDEX) std::printf("%s: %s\n", file.c_str(), text.c_str());
  }
  void end_file() {
    if (shown > SHOWN_PER_INDEX)
      std::printf("%s: ... and %d more\n", file.c_str(), shown - SHOWN_PER_INDEX);
    shown = 0;
  }
};

// Hands visit every record of data (deleted ones too) with its number and its image (the
// record without its deletion byte) and whether it is deleted, a block at a time. False with
// error when a read fails.
template <typename Visit>
bool each_image(DbfFile* data, std::string* error, Visit visit) {
  constexpr long BLOCK = 2048;
  constexpr size_t STRIDE = RECORD_IMAGE_LENGTH + 1;
  std::vector<unsigned char> block(size_t(BLOCK) * STRIDE);
  for (long first = 1;; first += BLOCK) {
    long got = 0;
    int r = dbf_read_many(data, first, BLOCK, block.data(), &got);
    if (r != DB_OK) {
      *error = "the records from " + std::to_string(first) + " cannot be read (error " +
               std::to_string(r) + ", step " + std::to_string(db_detail_code()) + ")";
      return false;
    }
    for (long k = 0; k < got; ++k) {
      const unsigned char* p = block.data() + size_t(k) * STRIDE;
      if (!visit(first + k, p + 1, p[0] != ' ')) return false;
    }
    if (got < BLOCK) return true;
  }
}

// Every data record's image, deleted ones included (record n at (n - 1) * its length).
bool read_images(DbfFile* data, std::vector<unsigned char>* images, long* count, long* deleted,
                 std::string* error) {
  images->clear();
  *count = 0;
  *deleted = 0;
  return each_image(data, error, [&](long, const unsigned char* image, bool is_deleted) {
    images->insert(images->end(), image, image + RECORD_IMAGE_LENGTH);
    ++*count;
    *deleted += is_deleted;
    return true;
  });
}

void check_index_held(int number, DbfFile* data, CheckState* st, long* records, long* deleted);

// Each index is checked under the directory's write lock on its shared side, taken through
// the journal when there is one: an operation that a writer which died left half made is
// completed first (also while other copies keep the directory open, when the hold does not
// recover), and no operation is under way while the entries are compared with the records.
// Copies writing meanwhile wait, and are refused after their bounded attempts, as when two
// copies collide.
void check_index(int number, Directory* view, DbfFile* data, CheckState* st, long* records,
                 long* deleted) {
  int r = read_section_begin(view);
  if (r != DB_OK) {
    report("%s stays locked by another copy's change; try again", DATA_FILE_NAME);
    st->failed = true;
    return;
  }
  check_index_held(number, data, st, records, deleted);
  read_section_end(view);
}

void check_index_held(int number, DbfFile* data, CheckState* st, long* records, long* deleted) {
  std::string name = index_file_name(number);
  st->file = name;
  FieldId field = field_of_index(number);
  int width = field_specs[field].width;
  NdxFile* index = nullptr;
  int r = ndx_open(name.c_str(), &index);
  if (r != DB_OK) {
    if (r == DB_ERR_IO || r == DB_ERR_OPEN) {
      report("%s cannot be opened (error %d, step %d)", name.c_str(), r, db_detail_code());
      st->failed = true;
    } else {
      st->problem(r == DB_ERR_NOT_FOUND ? "missing" : "not a readable index (error " +
                                                          std::to_string(r) + ", step " +
                                                          std::to_string(db_detail_code()) + ")");
    }
    st->end_file();
    return;
  }
  if (ndx_key_type(index) != 'C' || ndx_key_length(index) != width) {
    st->problem("its keys are not those of " + std::string(field_specs[field].dbf_name));
    ndx_close(index);
    st->end_file();
    return;
  }
  r = lock_index(index);
  if (r != DB_OK) {
    report("%s stays locked by another copy's change; try again", name.c_str());
    st->failed = true;
    ndx_close(index);
    return;
  }
  char text[256] = {};
  r = ndx_check(name.c_str(), text, sizeof text);
  if (r != DB_OK) {
    st->problem(text);
  } else {
    std::vector<unsigned char> images;
    long count = 0;
    std::string error;
    if (!read_images(data, &images, &count, deleted, &error)) {
      report("%s: %s", DATA_FILE_NAME, error.c_str());
      st->failed = true;
    } else {
      *records = count;
      std::vector<int> matching(size_t(count) + 1, 0);
      unsigned char key[DB_MAX_KEY + 1] = {};
      long recno = 0;
      while ((r = ndx_next(index, key, &recno)) == DB_OK) {
        std::string k(reinterpret_cast<const char*>(key), size_t(width));
        if (recno < 1 || recno > count) {
          st->problem("an entry " + shown_key(k, st->encoding) + " for record " + std::to_string(recno) +
                      ", beyond the data file's " + std::to_string(count) + " records");
          continue;
        }
        std::string now = key_of_image(images.data() + size_t(recno - 1) * RECORD_IMAGE_LENGTH, field);
        if (k != now) {
          st->problem("record " + std::to_string(recno) + " is under the stale key " + shown_key(k, st->encoding) +
                      "; its record holds " + shown_key(now, st->encoding));
          continue;
        }
        ++matching[size_t(recno)];
      }
      if (r != DB_AT_END && r != DB_EMPTY) {
        st->problem("the walk through the index failed (error " + std::to_string(r) + ", step " +
                    std::to_string(db_detail_code()) + ")");
      }
      for (long n = 1; n <= count; ++n) {
        int m = matching[size_t(n)];
        if (m == 1) continue;
        std::string now = key_of_image(images.data() + size_t(n - 1) * RECORD_IMAGE_LENGTH, field);
        if (m == 0) st->problem("record " + std::to_string(n) + " has no entry (its key " + shown_key(now, st->encoding) + ")");
        else st->problem("record " + std::to_string(n) + " has " + std::to_string(m) + " entries under " + shown_key(now, st->encoding));
      }
    }
  }
  ndx_unlock(index);
  ndx_close(index);
  st->end_file();
}

// Writes index number (1..4) from every record of data as the file at path.
bool build_index(DbfFile* data, int number, const std::string& path, long* entries,
                 std::string* error) {
  FieldId field = field_of_index(number);
  unlink(path.c_str());
  int r = ndx_create(path.c_str(), field_specs[field].dbf_name, field_specs[field].width, 'C');
  NdxFile* index = nullptr;
  if (r == DB_OK) r = ndx_open(path.c_str(), &index);
  if (r != DB_OK) {
    *error = "cannot create " + path + " (error " + std::to_string(r) + ", step " +
             std::to_string(db_detail_code()) + ")";
    return false;
  }
  long count = 0;
  std::string read_error;
  bool read = each_image(data, &read_error, [&](long n, const unsigned char* image, bool) {
    std::string key = key_of_image(image, field);
    r = ndx_add(index, reinterpret_cast<const unsigned char*>(key.data()), n);
    count = n;
    return r == DB_OK;
  });
  if (!read && r == DB_OK) {
    ndx_close(index);
    unlink(path.c_str());
    *error = std::string(DATA_FILE_NAME) + ": " + read_error;
    return false;
  }
  if (r == DB_OK) r = ndx_flush(index);
  int detail = db_detail_code();
  int closed = ndx_close(index);
  if (r == DB_OK) r = closed;
  if (r != DB_OK) {
    *error = "cannot write " + path + " (error " + std::to_string(r) + ", step " +
             std::to_string(detail) + ")";
    unlink(path.c_str());
    return false;
  }
  *entries = count;
  return true;
}

// The renames of a marked set, then the marker removed.
bool apply_renames(const std::vector<Rename>& renames, std::string* error) {
  if (!write_marker(renames, error)) return false;
  cli_crash_point("marker");
  int n = 0;
  for (const Rename& r : renames) {
    if (rename(r.from.c_str(), r.to.c_str()) != 0) {
      // The marker stays: the next copy to hold the directory finishes the set.
      *error = "cannot rename " + r.from + " to " + r.to + ": " + std::strerror(errno);
      return false;
    }
    cli_crash_point(("rename" + std::to_string(++n)).c_str());
  }
  if (!sync_directory() || unlink(MARKER_NAME) != 0 || !sync_directory()) {
    *error = std::string("cannot remove ") + MARKER_NAME + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

int hold_alone(DirHold* hold) {
  std::string error;
  int r = dir_hold(true, hold, &error);
  if (r == HOLD_NO_FILES) {
    report("no directory here: %s not found", DATA_FILE_NAME);
    return EXIT_ERROR;
  }
  if (r == HOLD_IN_USE) {
    report("the directory is in use by another copy");
    return EXIT_ERROR;
  }
  if (r != 0) {
    report("%s", error.c_str());
    return EXIT_ERROR;
  }
  return EXIT_OK;
}

int open_data(DbfFile** data) {
  int r = dbf_open(DATA_FILE_NAME, data);
  if (r != DB_OK) {
    report("%s cannot be read (error %d, step %d); nothing was changed", DATA_FILE_NAME, r,
           db_detail_code());
    return EXIT_ERROR;
  }
  std::string reason;
  if (!layout_matches(*data, &reason)) {
    report("%s is not a directory data file: %s; nothing was changed", DATA_FILE_NAME, reason.c_str());
    dbf_close(*data);
    return EXIT_ERROR;
  }
  return EXIT_OK;
}

void remove_new_files() {
  unlink(new_name(DATA_FILE_NAME).c_str());
  for (int i = 1; i <= INDEX_COUNT; ++i) unlink(new_name(index_file_name(i)).c_str());
}

// The opening of repair and pack: no arguments, the directory held alone, the data file
// open. EXIT_OK with both held; EXIT_ERROR with neither held and the reason reported.
int open_alone(int argc, const char* command, DirHold* hold, DbfFile** data) {
  if (argc > 1) {
    report("%s takes no arguments", command);
    return EXIT_ERROR;
  }
  if (hold_alone(hold) != EXIT_OK) return EXIT_ERROR;
  if (open_data(data) != EXIT_OK) {
    dir_release(hold);
    return EXIT_ERROR;
  }
  return EXIT_OK;
}

// The four new indexes of data written beside the old, each one's rename added to renames.
// False with error at the first that cannot be built.
bool build_new_indexes(DbfFile* data, std::vector<Rename>* renames, long* entries,
                       std::string* error) {
  bool ok = true;
  for (int i = 1; i <= INDEX_COUNT && ok; ++i) {
    std::string name = index_file_name(i);
    ok = build_index(data, i, new_name(name), entries, error);
    renames->push_back({new_name(name), name});
  }
  return ok;
}

// The end of a repair or pack once its new files are written (ok) or have failed: the set
// renamed into place, or the new files removed. False with error when the set is not in place.
bool finish_renames(bool ok, const std::vector<Rename>& renames, std::string* error) {
  cli_crash_point("built");
  if (ok) return apply_renames(renames, error);
  remove_new_files();
  return false;
}

}  // namespace

int cmd_check(int argc, char** argv) {
  if (wants_help(argc, argv, check_help)) return EXIT_OK;
  if (argc > 1) {
    report("check takes no arguments");
    return EXIT_ERROR;
  }
  DirHold hold;
  std::string error;
  int h = dir_hold(false, &hold, &error);
  if (h == HOLD_NO_FILES) {
    report("no directory here: %s not found", DATA_FILE_NAME);
    return EXIT_ERROR;
  }
  if (h == HOLD_IN_USE) {
    report("the directory is being repaired or packed by another copy");
    return EXIT_ERROR;
  }
  if (h != 0) {
    report("%s", error.c_str());
    return EXIT_ERROR;
  }
  Directory view;  // the hold, and the journal when there is one, for the read sections
  view.hold = hold;
  hold = DirHold{};
  if (directory_join(&view) != EXIT_OK) {
    directory_close(&view);
    return EXIT_ERROR;
  }
  CheckState st;
  st.file = DATA_FILE_NAME;
  DbfFile* data = nullptr;
  int r = dbf_open(DATA_FILE_NAME, &data);
  long records = 0, deleted = 0;
  if (r != DB_OK) {
    if (r == DB_ERR_CORRUPT) st.problem("not a readable dBASE III data file (step " + std::to_string(db_detail_code()) + ")");
    else {
      report("%s cannot be opened (error %d, step %d)", DATA_FILE_NAME, r, db_detail_code());
      st.failed = true;
    }
  } else {
    std::string reason;
    st.encoding = directory_encoding(data);
    if (!layout_matches(data, &reason)) {
      st.problem("not a directory data file: " + reason);
    } else {
      st.end_file();
      for (int i = 1; i <= INDEX_COUNT && !st.failed; ++i)
        check_index(i, &view, data, &st, &records, &deleted);
    }
    dbf_close(data);
  }
  st.end_file();
  directory_close(&view);
  if (st.failed) return EXIT_ERROR;
  if (st.problems) {
    std::printf("%ld problem%s found; kestrano repair rebuilds the indexes from the data file\n",
                st.problems, st.problems == 1 ? "" : "s");
    return EXIT_NO;
  }
  std::printf("sound: %ld records (%ld deleted), %d indexes\n", records, deleted, INDEX_COUNT);
  return EXIT_OK;
}

int cmd_repair(int argc, char** argv) {
  if (wants_help(argc, argv, repair_help)) return EXIT_OK;
  DirHold hold;
  DbfFile* data = nullptr;
  if (open_alone(argc, "repair", &hold, &data) != EXIT_OK) return EXIT_ERROR;
  std::vector<Rename> renames;
  std::string error;
  long entries = 0;
  bool ok = build_new_indexes(data, &renames, &entries, &error);
  dbf_close(data);
  ok = finish_renames(ok, renames, &error);
  dir_release(&hold);
  if (!ok) {
    report("%s", error.c_str());
    return EXIT_ERROR;
  }
  std::printf("rebuilt %d indexes from %ld records\n", INDEX_COUNT, entries);
  return EXIT_OK;
}

int cmd_pack(int argc, char** argv) {
  if (wants_help(argc, argv, pack_help)) return EXIT_OK;
  DirHold hold;
  DbfFile* data = nullptr;
  if (open_alone(argc, "pack", &hold, &data) != EXIT_OK) return EXIT_ERROR;
  long long before = size_of(DATA_FILE_NAME);
  for (int i = 1; i <= INDEX_COUNT; ++i) before += size_of(index_file_name(i));
  long count = 0, kept = 0, removed = 0;
  std::string error;
  std::string new_data = new_name(DATA_FILE_NAME);
  bool ok = dbf_record_count(data, &count) == DB_OK;
  if (!ok) error = "the record count cannot be read";
  DbfField fields[FIELD_COUNT];
  for (int f = 0; ok && f < FIELD_COUNT; ++f) dbf_field(data, f, &fields[f]);
  DbfFile* packed = nullptr;
  DirHold new_hold;
  if (ok) {
    unlink(new_data.c_str());
    // The new data file keeps the old one's language driver (its .CPG stays where it is).
    int r = dbf_create(new_data.c_str(), FIELD_COUNT, fields, dbf_language_driver(data));
    if (r == DB_OK) r = dbf_open(new_data.c_str(), &packed);
    if (r != DB_OK) {
      ok = false;
      error = "cannot create " + new_data + " (error " + std::to_string(r) + ")";
    }
  }
  if (ok) {
    // The new data file carries the directory's locks once it is renamed into place: a copy
    // that opens it before the set is finished must find it held.
    new_hold.fd = open(new_data.c_str(), O_RDWR | O_CLOEXEC);
    ok = new_hold.fd >= 0 && dir_lock(new_hold.fd, DIR_LOCK_OPEN, F_WRLCK) == DB_OK &&
         dir_lock(new_hold.fd, DIR_LOCK_WRITE, F_WRLCK) == DB_OK;
    if (!ok) error = "cannot lock " + new_data;
  }
  unsigned char image[RECORD_IMAGE_LENGTH];
  for (long n = 1; ok && n <= count; ++n) {
    int deleted = 0;
    int r = dbf_read(data, n, image, &deleted);
    if (r == DB_OK && deleted) {
      ++removed;
      continue;
    }
    if (r == DB_OK) r = dbf_write(packed, DB_APPEND_RECNO, image);
    if (r != DB_OK) {
      ok = false;
      error = "record " + std::to_string(n) + " cannot be copied (error " + std::to_string(r) + ")";
    }
    ++kept;
  }
  dbf_close(data);
  if (ok && removed == 0) {
    if (packed) dbf_close(packed);
    dir_release(&new_hold);
    remove_new_files();
    dir_release(&hold);
    std::printf("no deleted records: nothing to remove (%ld records)\n", count);
    return EXIT_OK;
  }
  if (ok && dbf_flush(packed) != DB_OK) {
    ok = false;
    error = "cannot write " + new_data;
  }
  std::vector<Rename> renames;
  long entries = 0;
  if (ok) ok = build_new_indexes(packed, &renames, &entries, &error);
  renames.push_back({new_data, DATA_FILE_NAME});
  if (packed && dbf_close(packed) != DB_OK && ok) {
    ok = false;
    error = "cannot write " + new_data;
  }
  ok = finish_renames(ok, renames, &error);
  dir_release(&new_hold);
  dir_release(&hold);
  if (!ok) {
    report("%s", error.c_str());
    return EXIT_ERROR;
  }
  long long after = size_of(DATA_FILE_NAME);
  for (int i = 1; i <= INDEX_COUNT; ++i) after += size_of(index_file_name(i));
  std::printf("removed %ld deleted records, kept %ld; %lld bytes saved\n", removed, kept,
              before - after);
  return EXIT_OK;
}
