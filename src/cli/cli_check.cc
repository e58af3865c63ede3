// check, repair and pack: the data file and its indexes checked against each other (read
// only, in batches beside working copies), the indexes rebuilt from the data file, and
// deleted records removed for good. repair and pack need the directory alone and replace
// files only through the storage library's marked set of renames (db_dir_replace), so a
// kill at any instant leaves the old set or the new.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "cli/cli_internal.h"
#include "sync/sync.h"
#include "dbase/db_detail.h"

namespace {

constexpr const char* check_help =
    "Usage: kestrano check\n"
    "\n"
    "Reads the data file and each index (the four field indexes and the number index): the\n"
    "structure and order of each index, and across the files that every record (deleted\n"
    "ones too, which keep their keys) is in each index exactly once under the key its record\n"
    "holds now (for the number index, its number's key under the directory's region), and\n"
    "that no entry names a record beyond the data file. Prints what is wrong. Changes nothing, and copies working\n"
    "meanwhile go on: it reads in short batches, and what they change between two batches is\n"
    "looked at again before it could be called damage. A journal that cannot be used is\n"
    "reported and the files read as they are. The sync state (KESTRANS.SYN), when there is\n"
    "one, is checked too and summed up: which remotes, cards and records it holds. Exit\n"
    "status 0 when all is sound, 1 when something is wrong (kestrano repair rebuilds the\n"
    "indexes).\n";

constexpr const char* repair_help =
    "Usage: kestrano repair [--set-aside-journal]\n"
    "\n"
    "Rebuilds the five indexes from the data file: the four field indexes and the number\n"
    "index, under the region it names (KESTRANO_REGION's, or none, when it is missing or\n"
    "unreadable); it makes any that is missing, and a data file whose creation was cut off\n"
    "before it held a byte. It needs the directory alone:\n"
    "no other copy, full-screen or command, may have it open. The new indexes are written\n"
    "beside the old and renamed over them, so an interruption leaves the old indexes or the\n"
    "new.\n"
    "\n"
    "  --set-aside-journal  a journal that does not fit the files or cannot be read is\n"
    "                       renamed aside (KESTRANS.JNL.<time>.unused, never deleted) and\n"
    "                       what it held reported, instead of refusing\n";

constexpr const char* pack_help =
    "Usage: kestrano pack\n"
    "\n"
    "Removes deleted records for good: a new data file with the live records and new\n"
    "indexes, renamed into place together (an interruption leaves the old set or the new).\n"
    "It needs the directory alone. Reports how many records were removed and the bytes\n"
    "saved, or how much the indexes grew when the new ones take more room than the\n"
    "deleted records did.\n";

constexpr int SHOWN_PER_INDEX = 20;

long long size_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : 0;
}

long long indexes_size() {
  long long size = 0;
  for (int i = 1; i <= NUMBER_INDEX; ++i) size += size_of(index_file_name(i));
  return size;
}

// What a pack saved: the files' sizes before and after. The indexes are built anew, their
// pages filled as the adds leave them, so they can grow by more than the data file lost.
std::string pack_saving(long long data_before, long long data_after, long long indexes_before,
                        long long indexes_after) {
  const long long saved = data_before + indexes_before - data_after - indexes_after;
  if (saved >= 0) return std::to_string(saved) + " bytes saved";
  return "the indexes grew by " + std::to_string(indexes_after - indexes_before) +
         " bytes (the data file is " + std::to_string(data_before - data_after) + " bytes smaller)";
}

std::string shown_key(const std::string& key, int encoding) {
  std::string k = key;
  while (!k.empty() && k.back() == ' ') k.pop_back();
  return "\"" + text_stored_to_utf8(encoding, k) + "\"";
}

struct CheckState {
  long problems = 0;
  bool failed = false;  // an error, not damage
  int shown = 0;
  int encoding = TEXT_CP437;  // of the keys shown
  std::string file;
  void problem(const std::string& text) {
    ++problems;
    // Keys quoted here come from the files.
    if (shown++ < SHOWN_PER_INDEX)
      std::printf("%s: %s\n", file.c_str(), text_escape_for_terminal(text).c_str());
  }
  void end_file() {
    if (shown > SHOWN_PER_INDEX)
      std::printf("%s: ... and %d more\n", file.c_str(), shown - SHOWN_PER_INDEX);
    shown = 0;
  }
};

// ---------------------------------------------------------------- check
//
// check reads while other copies write: it never holds the directory for a whole index. Each
// index's structure is checked on a copy of the file taken in pieces (db_dir_copy_file: a
// section a piece, and what operations changed meanwhile read again), and its entries are
// compared with the records in batches, one read section a batch, which no operation can
// overlap: an entry and the record it names, read in the same batch, are one picture, so a
// stale key or an entry beyond the data file is damage. How many entries each record has is
// counted across batches, where a record an operation gave another key may be passed twice or
// not at all; so every record whose count is not one is looked at again, its key and entries
// read in one section, before it is reported.

struct IndexWalk {
  int number;
  const char* region;  // the number index's
  NdxFile* index;
  std::vector<uint8_t> entries;  // per record number, up to 2 (more is as bad as 2)
};

// The key the walk's index should hold for a record image.
std::string key_now(const IndexWalk& walk, const unsigned char* image) {
  unsigned char key[DB_MAX_KEY];
  index_key_of_image(walk.number, image, walk.region, key);
  return std::string(reinterpret_cast<const char*>(key), size_t(index_key_length(walk.number)));
}

// The entries of walk's index compared with the records, batch by batch. False when the
// walk could not go on (a section refused, a read failed: reported, st->failed).
bool compare_entries(Directory* view, DbfFile* data, IndexWalk* walk, CheckState* st) {
  int width = index_key_length(walk->number);
  std::vector<unsigned char> keys(size_t(PASS_BATCH_ENTRIES) * size_t(width));
  std::vector<long> recnos(static_cast<size_t>(PASS_BATCH_ENTRIES));
  unsigned char image[RECORD_IMAGE_LENGTH];
  ndx_place_edge(walk->index, 0);
  for (;;) {
    if (read_section_begin(view) != DB_OK) {
      report("%s stays locked by another copy's change; try again", DATA_FILE_NAME);
      st->failed = true;
      return false;
    }
    long count = 0;
    int r = dbf_record_count(data, &count);
    int got = 0;
    if (r == DB_OK) r = ndx_next_many(walk->index, PASS_BATCH_ENTRIES, keys.data(), recnos.data(), &got);
    bool ended = r == DB_AT_END || r == DB_EMPTY;
    if (walk->entries.size() < size_t(count) + 1) walk->entries.resize(size_t(count) + 1, 0);
    for (int k = 0; k < got; ++k) {
      long recno = recnos[size_t(k)];
      std::string key(reinterpret_cast<const char*>(keys.data() + size_t(k) * size_t(width)), size_t(width));
      if (recno < 1 || recno > count) {
        st->problem("an entry " + shown_key(key, st->encoding) + " for record " + std::to_string(recno) +
                    ", beyond the data file's " + std::to_string(count) + " records");
        continue;
      }
      int deleted = 0;
      if (dbf_read(data, recno, image, &deleted) != DB_OK) {
        st->problem("record " + std::to_string(recno) + " cannot be read (step " +
                    std::to_string(dbf_detail_code(data)) + ")");
        continue;
      }
      std::string now = key_now(*walk, image);
      if (key != now) {
        st->problem("record " + std::to_string(recno) + " is under the stale key " + shown_key(key, st->encoding) +
                    "; its record holds " + shown_key(now, st->encoding));
        continue;
      }
      uint8_t& n = walk->entries[size_t(recno)];
      if (n < 2) ++n;
    }
    read_section_end(view);
    if (ended) return true;
    if (r != DB_OK) {
      st->problem("the walk through the index failed (error " + std::to_string(r) + ", step " +
                  std::to_string(ndx_detail_code(walk->index)) + ")");
      return true;
    }
  }
}

// How many entries index holds for record recno under key (width bytes): 0, 1 or 2 (more).
int entries_under(NdxFile* index, const std::string& key, long recno, int width) {
  unsigned char found[DB_MAX_KEY + 1];
  long at = 0;
  int n = 0;
  int r = ndx_find(index, reinterpret_cast<const unsigned char*>(key.data()));
  if (r != DB_OK) return 0;
  for (r = ndx_current(index, found, &at); r == DB_OK && std::memcmp(found, key.data(), size_t(width)) == 0;
       r = ndx_next(index, found, &at)) {
    if (at == recno && ++n == 2) break;
  }
  return n;
}

// Every record whose entries the batches did not count as one, looked at again in a stable
// view (a section for a batch of them): its key now, and its entries under it.
bool recheck_records(Directory* view, DbfFile* data, IndexWalk* walk, CheckState* st) {
  int width = index_key_length(walk->number);
  std::vector<long> suspects;
  long total = 0;
  if (read_section_begin(view) == DB_OK) {
    dbf_record_count(data, &total);
    read_section_end(view);
  }
  if (walk->entries.size() < size_t(total) + 1) walk->entries.resize(size_t(total) + 1, 0);
  for (long n = 1; n <= total; ++n)
    if (walk->entries[size_t(n)] != 1) suspects.push_back(n);
  unsigned char image[RECORD_IMAGE_LENGTH];
  for (size_t i = 0; i < suspects.size();) {
    if (read_section_begin(view) != DB_OK) {
      report("%s stays locked by another copy's change; try again", DATA_FILE_NAME);
      st->failed = true;
      return false;
    }
    long long began = microseconds_now();
    for (int k = 0; k < PASS_BATCH_ENTRIES && i < suspects.size(); ++k, ++i) {
      if (k % 16 == 15 && microseconds_now() - began >= PASS_BATCH_MICROSECONDS) break;
      long n = suspects[i];
      int deleted = 0;
      if (dbf_read(data, n, image, &deleted) != DB_OK) continue;  // reported by the walk
      std::string key = key_now(*walk, image);
      int m = entries_under(walk->index, key, n, width);
      if (m == 0) st->problem("record " + std::to_string(n) + " has no entry (its key " + shown_key(key, st->encoding) + ")");
      else if (m > 1) st->problem("record " + std::to_string(n) + " has 2 or more entries under " + shown_key(key, st->encoding));
    }
    read_section_end(view);
  }
  return true;
}

// The index's structure, on a consistent copy of the file.
void check_structure(Directory* view, int number, CheckState* st) {
  std::string name = index_file_name(number);
  unsigned char* copy = nullptr;
  size_t size = 0;
  std::string text;
  int r = DB_OK;
  if (view->dir) {
    r = db_dir_copy_file(view->dir, number, &copy, &size);
  } else {
    std::string error;
    if (!read_whole_file(name, &text, &error)) r = DB_ERR_IO;
  }
  if (r != DB_OK) {
    report("%s cannot be read (error %d, step %d)", name.c_str(), r, db_detail_code());
    st->failed = true;
    return;
  }
  char line[256] = {};
  const unsigned char* bytes = copy ? copy : reinterpret_cast<const unsigned char*>(text.data());
  if (ndx_check_image(bytes, copy ? size : text.size(), line, sizeof line) != DB_OK) st->problem(line);
  free(copy);
}

void check_index(int number, Directory* view, DbfFile* data, CheckState* st) {
  std::string name = index_file_name(number);
  st->file = name;
  NdxFile* index = number == NUMBER_INDEX ? view->number : view->index[number - 1];
  bool own = false;
  // Not damage: a directory made before the number index has none until it is made (the
  // summary says so).
  if (!index && number == NUMBER_INDEX && access(name.c_str(), F_OK) != 0) return;
  if (!index) {
    // No directory to hold it (a check of files no copy can write): an index of its own.
    int r = ndx_open(name.c_str(), &index);
    if (r != DB_OK) {
      if (r == DB_ERR_IO || r == DB_ERR_OPEN) {
        report("%s cannot be opened (error %d, step %d)", name.c_str(), r, db_detail_code());
        st->failed = true;
      } else {
        st->problem(r == DB_ERR_NOT_FOUND ? "missing"
                                          : "not a readable index (error " + std::to_string(r) +
                                                ", step " + std::to_string(db_detail_code()) + ")");
      }
      st->end_file();
      return;
    }
    own = true;
  }
  char region[PHONE_REGION_SIZE] = "";
  bool keys_ours = ndx_key_type(index) == 'C' && ndx_key_length(index) == index_key_length(number);
  if (number == NUMBER_INDEX) keys_ours = keys_ours && number_index_region(ndx_expression(index), region);
  if (!keys_ours) {
    st->problem(number == NUMBER_INDEX
                    ? std::string("its keys are not those of the number index")
                    : "its keys are not those of " + std::string(field_specs[field_of_index(number)].dbf_name));
  } else {
    check_structure(view, number, st);
    IndexWalk walk{number, region, index, {}};
    if (!st->failed && compare_entries(view, data, &walk, st)) recheck_records(view, data, &walk, st);
  }
  if (own) ndx_close(index);
  st->end_file();
}

// The records and how many are deleted, a block of them a section.
void count_records(Directory* view, DbfFile* data, int encoding, long* records, long* deleted,
                   std::vector<std::string>* telephones) {
  constexpr long BLOCK = 2048;
  constexpr size_t STRIDE = RECORD_IMAGE_LENGTH + 1;
  std::vector<unsigned char> block(size_t(BLOCK) * STRIDE);
  *records = 0;
  *deleted = 0;
  for (long first = 1;; first += BLOCK) {
    if (read_section_begin(view) != DB_OK) return;
    long got = 0;
    int r = dbf_read_many(data, first, BLOCK, block.data(), &got);
    read_section_end(view);
    if (r != DB_OK) return;
    for (long k = 0; k < got; ++k) {
      const unsigned char* image = block.data() + size_t(k) * STRIDE;
      if (image[0] != ' ') {
        ++*deleted;
        continue;
      }
      telephones->push_back(text_stored_to_utf8(encoding, record_from_image(image + 1).field[F_TELEPHONE]));
    }
    *records += got;
    if (got < BLOCK) return;
  }
}

// The opening of repair and pack: no arguments (but repair's --set-aside-journal), the
// directory held alone, the data file open.
int open_alone(int argc, char** argv, const char* command, Directory* dir) {
  int flags = DB_DIR_EXCLUSIVE;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(command, "repair") == 0 && std::strcmp(argv[i], "--set-aside-journal") == 0) {
      flags |= DB_DIR_SET_ASIDE;
      continue;
    }
    report("%s takes no argument %s", command, argv[i]);
    return EXIT_ERROR;
  }
  return directory_open_alone(dir, flags);
}

}  // namespace

bool region_kept(char* region) {
  int stored = stored_region(region);
  if (stored > 0) return true;
  if (!region_for_new_index(region)) return false;
  if (stored < 0)
    report("%s names no region that can be read; it is rebuilt under %s", index_file_name(NUMBER_INDEX).c_str(),
           region[0] ? region : "none (kestrano region sets one)");
  return true;
}

std::string region_said(const char* region) {
  return region[0] ? std::string("region ") + region : "no region";
}

void remove_new_files() {
  unlink(new_name(DATA_FILE_NAME).c_str());
  for (int i = 1; i <= NUMBER_INDEX; ++i) unlink(new_name(index_file_name(i)).c_str());
  unlink(new_name(CODE_PAGE_FILE_NAME).c_str());
}

// The four new indexes of data written beside the old, each one's rename added to renames.
// False with error at the first that cannot be built.
bool build_new_indexes(DbfFile* data, const char* region, std::vector<std::string>* names,
                       long* entries, std::string* error) {
  for (int i = 1; i <= NUMBER_INDEX; ++i) {
    std::string name = index_file_name(i);
    std::string path = new_name(name);
    int r = index_write(data, i, region, path.c_str(), entries);
    if (r != DB_OK) {
      int detail = db_detail_code(), err = db_last_errno();
      // A data file that cannot be read is the data file's failure; the rest the new file's.
      *error = r == DB_ERR_CORRUPT ? std::string(DATA_FILE_NAME) + " cannot be read" +
                                         storage_failure(r, detail, err)
                                   : "cannot write " + path + storage_failure(r, detail, err);
      return false;
    }
    names->push_back(name);
  }
  return true;
}

// The end of a repair or pack once its new files are written (ok) or have failed: the set
// renamed into place through the directory's marker, or the new files removed. False with
// error when the set is not in place.
bool finish_set(bool ok, Directory* dir, const std::vector<std::string>& names, std::string* error) {
  cli_crash_point("built");
  if (!ok) {
    remove_new_files();
    return false;
  }
  std::vector<const char*> list;
  for (const std::string& n : names) list.push_back(n.c_str());
  int r = db_dir_replace(dir->dir, int(list.size()), list.data());
  if (r == DB_OK) return true;
  const DbDetailEntry* why = db_detail_entry(db_detail_code());
  *error = r == DB_ERR_FULL ? "the disk is full: the new files cannot be put in place"
                            : std::string("the new files cannot be put in place: ") +
                                  (why ? why->what : "error " + std::to_string(r));
  return false;
}


int cmd_check(int argc, char** argv) {
  if (wants_help(argc, argv, check_help)) return EXIT_OK;
  if (argc > 1) {
    report("check takes no arguments");
    return EXIT_ERROR;
  }
  CheckState st;
  st.file = DATA_FILE_NAME;
  int checked = INDEX_COUNT;  // and the number index when there is one
  Directory view;  // the directory's read sections; none where it cannot be held
  int r = db_dir_open(DATA_FILE_NAME, NUMBER_INDEX, index_paths(),
                      DB_DIR_READER | DIRECTORY_OPEN_FLAGS, &view.dir);
  if (r != DB_OK) {
    int detail = db_detail_code();
    view.dir = nullptr;
    bool data_there = access(DATA_FILE_NAME, F_OK) == 0;
    if (r == DB_JOURNAL_UNUSABLE || r == DB_JOURNAL_MISFIT) {
      // The files are read as they stand: telling whether they are sound is what the user
      // was sent here for.
      const DbDetailEntry* why = db_detail_entry(detail);
      st.file = JOURNAL_FILE_NAME;
      st.problem(std::string(r == DB_JOURNAL_MISFIT ? "damaged, and the files hold changes it "
                                                      "cannot account for"
                                                    : why ? why->what : "cannot be used") +
                 "; kestrano repair --set-aside-journal moves it aside");
      st.end_file();
      st.file = DATA_FILE_NAME;
    } else if (!(r == DB_ERR_NOT_FOUND && data_there)) {
      report_open_failure(r, detail);
      return EXIT_ERROR;
    }
  } else {
    report_set_aside(view.dir);
  }
  r = dbf_open(DATA_FILE_NAME, &view.data);
  long records = 0, deleted = 0;
  std::vector<std::string> telephones;  // of the live records, for the sync state's look
  if (r != DB_OK) {
    view.data = nullptr;
    if (r == DB_ERR_CORRUPT) st.problem("not a readable dBASE III data file (step " + std::to_string(db_detail_code()) + ")");
    else {
      report("%s cannot be opened (error %d, step %d)", DATA_FILE_NAME, r, db_detail_code());
      st.failed = true;
    }
  } else {
    std::string reason;
    st.encoding = directory_encoding(view.data);
    if (!layout_matches(view.data, &reason)) {
      st.problem("not a directory data file: " + reason);
    } else {
      // Joined to the directory, every read of the walks happens inside its sections.
      if (view.dir && dbf_attach(view.data, view.dir) == DB_OK) {
        int held = db_dir_index_count(view.dir);
        for (int i = 0; i < held; ++i) {
          NdxFile** index = i < INDEX_COUNT ? &view.index[i] : &view.number;
          if (ndx_open(index_file_name(i + 1).c_str(), index) != DB_OK) {
            *index = nullptr;
          } else if (ndx_attach(*index, view.dir, i + 1) != DB_OK) {
            ndx_close(*index);
            *index = nullptr;
          }
        }
      }
      st.end_file();
      for (int i = 1; i <= NUMBER_INDEX && !st.failed; ++i) {
        check_index(i, &view, view.data, &st);
        if (i == NUMBER_INDEX && (view.number || access(index_file_name(i).c_str(), F_OK) == 0))
          ++checked;
      }
      if (!st.failed) count_records(&view, view.data, st.encoding, &records, &deleted, &telephones);
    }
  }
  st.end_file();
  // The sync state, against the records: its faults are its own, the files' soundness apart.
  std::string state_summary;
  std::vector<std::string> state_faults;
  int state = view.dir && !st.failed ? sync_state_check(view.dir, telephones, &state_summary, &state_faults) : 0;
  directory_close(&view);
  if (st.failed) return EXIT_ERROR;
  long files_problems = st.problems;
  st.file = "KESTRANS.SYN";
  for (const std::string& fault : state_faults) st.problem(fault);
  st.end_file();
  if (st.problems) {
    if (files_problems)
      std::printf("%ld problem%s found; kestrano repair rebuilds the indexes from the data file\n",
                  files_problems, files_problems == 1 ? "" : "s");
    if (state != 0)
      std::printf("the sync state is not sound: moved away, the next sync matches by number afresh\n");
    return state == 2 && !files_problems ? EXIT_ERROR : EXIT_NO;
  }
  std::printf("sound: %ld records (%ld deleted), %d indexes%s\n", records, deleted, checked,
              checked == NUMBER_INDEX ? ""
                                      : "; no number index yet (a copy that opens the directory "
                                        "alone makes it, as does kestrano repair)");
  if (!state_summary.empty()) std::printf("%s\n", text_escape_for_terminal(state_summary).c_str());
  return EXIT_OK;
}

namespace {

// The directory's table as data file descriptors.
void directory_descriptors(DbfField* fields) {
  for (int f = 0; f < FIELD_COUNT; ++f) {
    fields[f] = DbfField{};
    std::snprintf(fields[f].name, sizeof fields[f].name, "%s", field_specs[f].dbf_name);
    fields[f].type = 'C';
    fields[f].width = field_specs[f].width;
  }
}

// A data file whose creation was cut short before its header (no bytes at all) holds no
// record: repair makes it an empty data file of the directory.
bool data_file_cut_short() {
  struct stat st {};
  return lstat(DATA_FILE_NAME, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

}  // namespace

int cmd_repair(int argc, char** argv) {
  if (wants_help(argc, argv, repair_help)) return EXIT_OK;
  std::vector<std::string> names;
  if (data_file_cut_short()) {
    // Made again as a first creation makes it, under the creation lock, so that a copy
    // starting now waits for it instead of making it too.
    int lock = -1;
    int r = db_dir_create_lock(DATA_FILE_NAME, &lock);
    if (r == DB_OK && data_file_cut_short()) {
      DbfField fields[FIELD_COUNT];
      directory_descriptors(fields);
      // A code page file that says UTF-8 tells what the creation was making.
      r = dbf_create(DATA_FILE_NAME, FIELD_COUNT, fields,
                     dbf_text_is_utf8(DATA_FILE_NAME, 0) ? DB_LANGUAGE_UTF8 : DB_LANGUAGE_CP437);
    }
    if (r == DB_OK) r = db_dir_create_unlock(DATA_FILE_NAME, lock);
    else if (lock >= 0) db_dir_create_unlock(DATA_FILE_NAME, lock);
    if (r != DB_OK) {
      report("%s holds nothing and cannot be made again (error %d, step %d); nothing was changed",
             DATA_FILE_NAME, r, db_detail_code());
      return EXIT_ERROR;
    }
  }
  // An index that is missing (a first creation killed before it was made, a file removed)
  // is made empty under the creation lock, so the directory opens and every index is
  // rebuilt from the data file.
  DbfFile* probe = nullptr;
  if (dbf_open(DATA_FILE_NAME, &probe) == DB_OK) {
    std::string reason;
    bool ours = layout_matches(probe, &reason);
    dbf_close(probe);
    int lock = -1;
    bool missing = false;
    for (int i = 1; i <= INDEX_COUNT; ++i) missing = missing || access(index_file_name(i).c_str(), F_OK) != 0;
    if (ours && missing && db_dir_create_lock(DATA_FILE_NAME, &lock) == DB_OK) {
      for (int i = 1; i <= INDEX_COUNT; ++i) {
        std::string name = index_file_name(i);
        FieldId f = field_of_index(i);
        if (access(name.c_str(), F_OK) != 0)
          ndx_create(name.c_str(), field_specs[f].dbf_name, field_specs[f].width, 'C');
      }
      db_dir_create_unlock(DATA_FILE_NAME, lock);
    }
  }
  Directory dir;
  if (open_alone(argc, argv, "repair", &dir) != EXIT_OK) return EXIT_ERROR;
  if (!region_kept(dir.region)) {
    directory_close(&dir);
    return EXIT_ERROR;
  }
  std::string error;
  long entries = 0;
  bool ok = build_new_indexes(dir.data, dir.region, &names, &entries, &error);
  dbf_close(dir.data);
  dir.data = nullptr;
  ok = finish_set(ok, &dir, names, &error);
  long records = 0;
  const char* kept = db_dir_set_aside(dir.dir, &records, nullptr, nullptr);
  std::string kept_name = kept;
  directory_close(&dir);
  if (!ok) {
    report("%s", error.c_str());
    return EXIT_ERROR;
  }
  std::printf("rebuilt %d indexes from %ld records (the numbers under %s)\n", NUMBER_INDEX,
              entries, region_said(dir.region).c_str());
  if (!kept_name.empty())
    std::printf("the journal was set aside as %s (%ld records it held were not replayed)\n",
                kept_name.c_str(), records);
  return EXIT_OK;
}

int cmd_pack(int argc, char** argv) {
  if (wants_help(argc, argv, pack_help)) return EXIT_OK;
  Directory dir;
  if (open_alone(argc, argv, "pack", &dir) != EXIT_OK) return EXIT_ERROR;
  if (!region_kept(dir.region)) {
    directory_close(&dir);
    return EXIT_ERROR;
  }
  DbfFile* data = dir.data;
  const long long data_before = size_of(DATA_FILE_NAME), indexes_before = indexes_size();
  // A number index the pack makes (a directory made before it had none) is no growth of it.
  const bool had_number = access(index_file_name(NUMBER_INDEX).c_str(), F_OK) == 0;
  long count = 0, kept = 0, removed = 0;
  std::string error;
  std::string new_data = new_name(DATA_FILE_NAME);
  bool ok = dbf_record_count(data, &count) == DB_OK;
  if (!ok) error = "the record count cannot be read";
  DbfField fields[FIELD_COUNT];
  for (int f = 0; ok && f < FIELD_COUNT; ++f) dbf_field(data, f, &fields[f]);
  DbfFile* packed = nullptr;
  if (ok) {
    unlink(new_data.c_str());
    // The new data file keeps the old one's language driver (its .CPG stays where it is).
    int r = dbf_create(new_data.c_str(), FIELD_COUNT, fields, dbf_language_driver(data));
    if (r == DB_OK) r = dbf_open(new_data.c_str(), &packed);
    if (r != DB_OK) {
      ok = false;
      error = "cannot create " + new_data + storage_failure(r, db_detail_code(), db_last_errno());
    }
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
      error = "record " + std::to_string(n) + " cannot be copied into " + new_data +
              storage_failure(r, db_detail_code(), db_last_errno());
    }
    ++kept;
  }
  dbf_close(data);
  dir.data = nullptr;
  if (ok && removed == 0) {
    if (packed) dbf_close(packed);
    remove_new_files();
    directory_close(&dir);
    std::printf("no deleted records: nothing to remove (%ld records)\n", count);
    return EXIT_OK;
  }
  if (ok) {
    int r = dbf_flush(packed);
    if (r != DB_OK) {
      ok = false;
      error = "cannot write " + new_data +
              storage_failure(r, dbf_detail_code(packed), dbf_last_errno(packed));
    }
  }
  std::vector<std::string> names;
  long entries = 0;
  if (ok) ok = build_new_indexes(packed, dir.region, &names, &entries, &error);
  names.push_back(DATA_FILE_NAME);
  if (packed) {
    int r = dbf_close(packed);
    if (r != DB_OK && ok) {
      ok = false;
      error = "cannot write " + new_data + storage_failure(r, db_detail_code(), db_last_errno());
    }
  }
  ok = finish_set(ok, &dir, names, &error);
  directory_close(&dir);
  if (!ok) {
    report("%s", error.c_str());
    return EXIT_ERROR;
  }
  const long long made = had_number ? 0 : size_of(index_file_name(NUMBER_INDEX));
  std::printf("removed %ld deleted records, kept %ld; %s%s\n", removed, kept,
              pack_saving(data_before, size_of(DATA_FILE_NAME), indexes_before, indexes_size() - made).c_str(),
              made ? "; the number index was made" : "");
  return EXIT_OK;
}
