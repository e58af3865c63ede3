// The directory's indexes built from its data file (repair, pack, convert, a change of
// region), and the number index made for a directory that has none.
//
// State: none; each call works on what it is given and the files of the current folder.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "dbase/dbase.h"
#include "directory/directory.h"
#include "phone/phone.h"

int index_key_length(int index_number) {
  if (index_number == NUMBER_INDEX) return NUMBER_KEY_LENGTH;
  if (index_number < 1 || index_number > DIRECTORY_KEY_COUNT) return 0;
  return field_specs[field_of_index(index_number)].width;
}

void index_key_of_image(int index_number, const unsigned char* image, const char* region,
                        unsigned char* key) {
  const FieldSpec& telephone = field_specs[F_TELEPHONE];
  if (index_number == NUMBER_INDEX) {
    number_key(reinterpret_cast<const char*>(image + telephone.offset), size_t(telephone.width),
               region, key);
    return;
  }
  if (index_number < 1 || index_number > DIRECTORY_KEY_COUNT) return;
  const FieldSpec& s = field_specs[field_of_index(index_number)];
  int i = 0;
  for (; i < s.width && image[s.offset + i] != 0; ++i) key[i] = image[s.offset + i];
  for (; i < s.width; ++i) key[i] = ' ';
}

namespace {

// One entry of an index being built: its key's bytes live in a block beside.
struct Entry {
  long recno;
  size_t key;  // offset of its key in the block of keys
};

// The entries of every record in key order (equal keys by record number, as the index
// keeps them): adding them in that order fills the pages from left to right.
int collect_entries(DbfFile* data, int number, const char* region, std::vector<Entry>* entries,
                    std::vector<unsigned char>* keys) {
  constexpr long BLOCK = 2048;
  const size_t width = size_t(index_key_length(number));
  int length = 0;
  int r = dbf_record_length(data, &length);
  if (r != DB_OK) return r;
  if (length != DIRECTORY_RECORD_LENGTH) return DB_ERR_CORRUPT;
  const size_t stride = size_t(length) + 1;
  std::vector<unsigned char> block(size_t(BLOCK) * stride);
  for (long first = 1;; first += BLOCK) {
    long got = 0;
    r = dbf_read_many(data, first, BLOCK, block.data(), &got);
    if (r != DB_OK) return r;
    for (long k = 0; k < got; ++k) {
      size_t at = keys->size();
      keys->resize(at + width);
      index_key_of_image(number, block.data() + size_t(k) * stride + 1, region, keys->data() + at);
      entries->push_back(Entry{first + k, at});
    }
    if (got < BLOCK) break;
  }
  const unsigned char* base = keys->data();
  std::sort(entries->begin(), entries->end(), [&](const Entry& a, const Entry& b) {
    int c = std::memcmp(base + a.key, base + b.key, width);
    return c != 0 ? c < 0 : a.recno < b.recno;
  });
  return DB_OK;
}

int write_entries(const char* path, int number, const char* region,
                  const std::vector<Entry>& entries, const std::vector<unsigned char>& keys) {
  char expression[NUMBER_EXPRESSION_SIZE];
  if (number == NUMBER_INDEX) number_index_expression(region, expression, sizeof expression);
  else std::snprintf(expression, sizeof expression, "%s", field_specs[field_of_index(number)].dbf_name);
  int r = ndx_create(path, expression, index_key_length(number), 'C');
  NdxFile* index = nullptr;
  if (r == DB_OK) r = ndx_open(path, &index);
  for (size_t i = 0; r == DB_OK && i < entries.size(); ++i)
    r = ndx_add(index, keys.data() + entries[i].key, entries[i].recno);
  if (r == DB_OK) r = ndx_flush(index);
  if (index) {
    // A failure before keeps its own detail code; the close's counts only when all else went.
    int closed = ndx_close(index);
    if (r == DB_OK) r = closed;
  }
  return r;
}

}  // namespace

int index_write(DbfFile* data, int index_number, const char* region, const char* path,
                long* entries) {
  if (!data || !path || !entries || index_key_length(index_number) == 0) return DB_ERR_ARG;
  unlink(path);
  std::vector<Entry> all;
  std::vector<unsigned char> keys;
  int r = DB_OK;
  try {
    r = collect_entries(data, index_number, region, &all, &keys);
  } catch (const std::bad_alloc&) {
    r = DB_ERR_FULL;
  }
  if (r == DB_OK) r = write_entries(path, index_number, region, all, keys);
  if (r != DB_OK) {
    int err = errno;
    unlink(path);
    errno = err;
    return r;
  }
  *entries = long(all.size());
  return DB_OK;
}

namespace {

// A large directory's index takes longer to make than one wait for the creation lock lasts
// (about 10 s: a million records take some 15 s): copies that find it being made wait as
// many rounds of it as a million records need, and a good deal more.
constexpr int MAKING_WAIT_ROUNDS = 6;

bool nothing_at(const char* path) {
  struct stat st {};
  return lstat(path, &st) != 0 && errno == ENOENT;
}

// The number index is wanted when the directory is here whole without it.
bool wants_number_index() {
  char name[16];
  index_file_name(NUMBER_INDEX, name, sizeof name);
  if (!nothing_at(name)) return false;
  struct stat st {};
  if (stat(DATA_FILE_NAME, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  for (int i = 1; i <= DIRECTORY_KEY_COUNT; ++i) {
    index_file_name(i, name, sizeof name);
    if (stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  }
  return true;
}

// With the directory alone: the index written beside and put in place.
int make_alone(DbDir* dir, const char* region) {
  char name[16], fresh[24];
  index_file_name(NUMBER_INDEX, name, sizeof name);
  std::snprintf(fresh, sizeof fresh, "%s.new", name);
  DbfFile* data = nullptr;
  int r = dbf_open(DATA_FILE_NAME, &data);
  if (r != DB_OK) return r;
  long entries = 0;
  r = index_write(data, NUMBER_INDEX, region, fresh, &entries);
  dbf_close(data);
  if (r != DB_OK) return r;
  const char* names[] = {name};
  return db_dir_replace(dir, 1, names);
}

}  // namespace

int number_index_make(const char* region, int* result) {
  *result = DB_OK;
  if (!wants_number_index()) return NUMBER_INDEX_THERE;
  // Under the creation lock: copies that find the index missing meanwhile wait for it
  // (db_dir_create_wait) rather than for the open lock, whose wait is shorter than a
  // large directory's making.
  int lock = -1;
  int r = DB_LOCKED;
  for (int round = 0; round < MAKING_WAIT_ROUNDS && r == DB_LOCKED; ++round)
    r = db_dir_create_lock(DATA_FILE_NAME, &lock);
  if (r != DB_OK) {
    *result = r;
    return NUMBER_INDEX_FAILED;
  }
  int made = NUMBER_INDEX_THERE;
  if (wants_number_index()) {
    char paths[NUMBER_INDEX][16];
    const char* names[NUMBER_INDEX];
    for (int i = 0; i < NUMBER_INDEX; ++i) {
      index_file_name(i + 1, paths[i], sizeof paths[i]);
      names[i] = paths[i];
    }
    DbDir* dir = nullptr;
    r = db_dir_open(DATA_FILE_NAME, NUMBER_INDEX, names, DB_DIR_EXCLUSIVE | DB_DIR_LAST_IF_THERE, &dir);
    if (r == DB_LOCKED) {
      made = NUMBER_INDEX_BUSY;
    } else if (r != DB_OK) {
      // The copy's own open says what is wrong with the directory.
      made = NUMBER_INDEX_THERE;
    } else if (db_dir_index_count(dir) < NUMBER_INDEX) {
      r = make_alone(dir, region);
      made = r == DB_OK ? NUMBER_INDEX_MADE : NUMBER_INDEX_FAILED;
      *result = r;
    }
    if (dir) db_dir_close(dir);
  }
  db_dir_create_unlock(DATA_FILE_NAME, lock);
  return made;
}

int number_index_wait() {
  int r = DB_LOCKED;
  for (int round = 0; round < MAKING_WAIT_ROUNDS && r == DB_LOCKED; ++round)
    r = db_dir_create_wait(DATA_FILE_NAME);
  return r;
}
