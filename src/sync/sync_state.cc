// The sync state, KESTRANS.SYN: the directory's companion table (dbase.h), so that every
// change of it goes through the same journal operation as the records it describes. Read
// whole at the start of a sync (in one read section), written row by row inside operations.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "sync/sync_internal.h"

// Keeps the sync state in memory as a StateTable and on disk as fixed-width rows laid out by
// state_fields, which gives every width and offset used here. state_open checks the table and
// reads it, sorting row numbers into rows in use and free rows; where no table exists yet it
// succeeds with no file, and state_make must then run before state_put can write. pack and unpack
// turn a StateRow into a record and back. state_put and state_free keep the free list up to date
// but leave table->rows to the caller, and state_close ends the use of the file.
const DbfField state_fields[STATE_FIELD_COUNT] = {
    {"KIND", 'C', 1, 0},       {"REMOTE", 'N', 4, 0},    {"HREF", 'C', 254, 0},
    {"UID", 'C', 254, 0},      {"ETAG", 'C', 254, 0},    {"FIRSTNAME", 'C', 60, 0},
    {"LASTNAME", 'C', 90, 0},  {"TELEPHONE", 'C', 51, 0}, {"COMPANY", 'C', 90, 0},
};

namespace {

// The largest number that REMOTE's four digits hold.
constexpr int MAX_REMOTE = 9999;

int record_length() {
  int n = 0;
  for (const DbfField& f : state_fields) n += f.width;
  return n;
}

// The widths of the fields before it added up: HREF, after KIND (1) and REMOTE (4), starts at byte
// 5.
int offset_of(int field) {
  int n = 0;
  for (int i = 0; i < field; ++i) n += state_fields[i].width;
  return n;
}

// The text fields of a row in the table's order of fields (the kind and remote apart).
const std::string* text_of(const StateRow& row, int field) {
  // The loops over text fields run from S_HREF to the last field and use the result unchecked, so
  // a new text field needs its case here.
  switch (field) {
    case S_HREF: return &row.href;
    case S_UID: return &row.uid;
    case S_ETAG: return &row.etag;
    case S_FIRST: return &row.first;
    case S_LAST: return &row.last;
    case S_TELEPHONE: return &row.telephone;
    case S_COMPANY: return &row.company;
    default: return nullptr;
  }
}
std::string* text_of(StateRow* row, int field) {
  return const_cast<std::string*>(text_of(static_cast<const StateRow&>(*row), field));
}

// Copies without checking lengths, so a row must have passed state_row_fits: a longer text would
// run into the next field. The image has no deletion mark.
void pack(const StateRow& row, std::vector<unsigned char>* image) {
  image->assign(size_t(record_length()), ' ');
  (*image)[0] = static_cast<unsigned char>(row.kind);
  std::string remote = std::to_string(row.remote);
  // Right-aligned in its four bytes: 42 goes to bytes 3 and 4 of the image, with blanks at 1 and
  // 2.
  std::memcpy(image->data() + offset_of(S_REMOTE) + 4 - remote.size(), remote.data(), remote.size());
  for (int f = S_HREF; f < STATE_FIELD_COUNT; ++f) {
    const std::string* text = text_of(row, f);
    std::memcpy(image->data() + offset_of(f), text->data(), text->size());
  }
}

// Cuts the padding at the end only; leading blanks stay, which is why unpack skips them before
// reading the number.
std::string field_text(const unsigned char* image, int field) {
  const char* p = reinterpret_cast<const char*>(image) + offset_of(field);
  size_t n = size_t(state_fields[field].width);
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\0')) --n;
  return std::string(p, n);
}

StateRow unpack(const unsigned char* image, long recno) {
  StateRow row;
  row.recno = recno;
  row.kind = char(image[0]);
  std::string remote = field_text(image, S_REMOTE);
  size_t lead = remote.find_first_not_of(' ');
  // An all-blank REMOTE was trimmed to nothing and counts as 0.
  row.remote = lead == std::string::npos ? 0 : std::atoi(remote.c_str() + lead);
  for (int f = S_HREF; f < STATE_FIELD_COUNT; ++f) *text_of(&row, f) = field_text(image, f);
  return row;
}

// The table's fields as the state's are: names, types and widths.
bool layout_is_the_states(DbfFile* file, std::string* error) {
  if (dbf_field_count(file) != STATE_FIELD_COUNT) {
    *error = "KESTRANS.SYN has other fields than the sync state's";
    return false;
  }
  // The order counts too, since offsets come from state_fields and not from the file's own header.
  for (int i = 0; i < STATE_FIELD_COUNT; ++i) {
    DbfField f{};
    if (dbf_field(file, i, &f) != DB_OK || std::strcmp(f.name, state_fields[i].name) != 0 ||
        f.type != state_fields[i].type || f.width != state_fields[i].width) {
      *error = std::string("KESTRANS.SYN has other fields than the sync state's (") +
               state_fields[i].name + ")";
      return false;
    }
  }
  return true;
}

// The identity in the table's header (bytes 16..23), as the data file carries the
// directory's: a state copied from another directory would name records of another.
bool read_identity(const char* path, uint64_t* identity) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char b[8];
  bool ok = pread(fd, b, sizeof b, 16) == ssize_t(sizeof b);
  close(fd);
  *identity = 0;
  // Stored lowest byte first, so the loop starts from the last byte, the highest.
  for (int k = 7; k >= 0; --k) *identity = (*identity << 8) | b[k];
  return ok;
}

}  // namespace

// Whatever passes reads back from the table unchanged. Widths are in bytes, so an accented letter
// in UTF-8 takes two or more of them.
bool state_row_fits(const StateRow& row) {
  if (row.remote < 0 || row.remote > MAX_REMOTE) return false;
  for (int f = S_HREF; f < STATE_FIELD_COUNT; ++f) {
    const std::string* text = text_of(row, f);
    if (text->size() > size_t(state_fields[f].width)) return false;
    // A value that ends in a blank would come back without it; one with a zero byte cut.
    if ((!text->empty() && text->back() == ' ') || text->find('\0') != std::string::npos)
      return false;
  }
  return true;
}

bool state_open(DbDir* dir, StateTable* table, std::string* error) {
  *table = StateTable{};
  table->dir = dir;
  if (db_dir_companion_look(dir) != DB_OK || !db_dir_has_companion(dir)) {
    // Without a usable companion, anything at its path is an error, even a dangling link, which
    // lstat still sees. Nothing there means a first sync.
    struct stat st {};
    if (lstat(db_dir_companion_path(dir), &st) == 0) {
      *error = std::string(db_dir_companion_path(dir)) + " is not a table this program can use";
      return false;
    }
    return true;
  }
  const char* path = db_dir_companion_path(dir);
  DbfFile* file = nullptr;
  if (dbf_open(path, &file) != DB_OK) {
    *error = std::string(path) + " cannot be opened (error " + std::to_string(db_detail_code()) + ")";
    return false;
  }
  uint64_t identity = 0, own = db_dir_identity(dir);
  // The layout check writes its own message and a failed attach writes none, so the general text
  // below relies on error being empty on entry.
  if (!layout_is_the_states(file, error) || dbf_attach(file, dir, DB_DIR_COMPANION) != DB_OK) {
    if (error->empty()) *error = std::string(path) + " is not the table this directory opened";
    dbf_close(file);
    return false;
  }
  // A directory whose own identity is 0 has nothing to compare, so any identity is accepted then.
  if (!read_identity(path, &identity) || (own != 0 && identity != own)) {
    *error = std::string(path) +
             " belongs to another directory (its identity is not the data file's): nothing was "
             "changed; move it away to sync this directory afresh";
    dbf_close(file);
    return false;
  }
  // From here the table owns the file, and failures go through state_close instead of dbf_close.
  table->file = file;
  // Rows are read with their deletion mark in front: 1058 bytes of fields and 1 of mark make 1059.
  const int stride = record_length() + 1;
  constexpr long BLOCK = 1024;
  std::vector<unsigned char> block(size_t(BLOCK) * size_t(stride));
  if (db_dir_read_begin(dir) != DB_OK) {
    *error = std::string(path) + " cannot be read: the directory stayed busy";
    state_close(table);
    return false;
  }
  // Record numbers start at 1. With 1500 rows the second block starts at 1025 and gets 476, so
  // count becomes 1500; a short or empty block ends the loop.
  for (long first = 1;; first += BLOCK) {
    long got = 0;
    if (dbf_read_many(file, first, BLOCK, block.data(), &got) != DB_OK) {
      db_dir_read_end(dir);
      *error = std::string(path) + " cannot be read (error " +
               std::to_string(dbf_detail_code(file)) + ")";
      state_close(table);
      return false;
    }
    for (long k = 0; k < got; ++k) {
      const unsigned char* image = block.data() + size_t(k) * size_t(stride);
      long recno = first + k;
      // A row marked deleted (by another program: this one blanks rows) is passed over; a
      // write keeps its mark, so it is never used again either.
      if (image[0] != ' ') continue;
      StateRow row = unpack(image + 1, recno);
      // A blank kind marks a free row, which state_put may fill again.
      if (row.kind == ' ') table->free_rows.push_back(recno);
      else table->rows.push_back(row);
    }
    table->count = first - 1 + got;
    if (got < BLOCK) break;
  }
  db_dir_read_end(dir);
  return true;
}

void state_close(StateTable* table) {
  if (table->file) dbf_close(table->file);
  table->file = nullptr;
}

bool state_make(StateTable* table, std::string* error) {
  // Already open or made: nothing to do, so it can be called before any write.
  if (table->file) return true;
  int r = db_dir_create_companion(table->dir, STATE_FIELD_COUNT, state_fields, DB_LANGUAGE_UTF8);
  const char* path = db_dir_companion_path(table->dir);
  if (r != DB_OK) {
    *error = std::string(path) + " cannot be made (error " + std::to_string(db_detail_code()) + ")";
    return false;
  }
  DbfFile* file = nullptr;
  if (dbf_open(path, &file) != DB_OK || !layout_is_the_states(file, error) ||
      dbf_attach(file, table->dir, DB_DIR_COMPANION) != DB_OK) {
    if (error->empty()) *error = std::string(path) + " cannot be opened";
    // file is still null when dbf_open itself failed.
    if (file) dbf_close(file);
    return false;
  }
  table->file = file;
  return true;
}

bool state_put(StateTable* table, StateRow* row, std::string* error) {
  // A blank kind is refused because the next state_open would take the row for a free one.
  if (!table->file || !state_row_fits(*row) || row->kind == ' ') {
    *error = "a row of the sync state does not fit its fields";
    return false;
  }
  std::vector<unsigned char> image;
  pack(*row, &image);
  long recno = row->recno;
  // Record number 0 means a row not yet in the table. With free rows 3 and 8 it goes to 8, the
  // next to 3, and later ones are appended.
  bool fresh = recno == 0;
  if (fresh && !table->free_rows.empty()) recno = table->free_rows.back();
  int r = dbf_write(table->file, recno ? recno : DB_APPEND_RECNO, image.data());
  if (r != DB_OK) {
    *error = std::string("KESTRANS.SYN cannot be written (error ") +
             std::to_string(dbf_detail_code(table->file)) + ")";
    return false;
  }
  if (!recno) {
    recno = dbf_last_appended(table->file);
    table->count = recno;
  } else if (fresh) {
    // Taken off the list only after the write succeeded, so a failed write leaves the row free.
    table->free_rows.pop_back();
  }
  row->recno = recno;
  return true;
}

// Free a row once only: a number listed twice would be given to two new rows, the second
// overwriting the first.
bool state_free(StateTable* table, long recno, std::string* error) {
  if (!table->file || recno < 1) return true;
  StateRow blank;
  blank.kind = ' ';
  std::vector<unsigned char> image;
  pack(blank, &image);
  if (dbf_write(table->file, recno, image.data()) != DB_OK) {
    *error = std::string("KESTRANS.SYN cannot be written (error ") +
             std::to_string(dbf_detail_code(table->file)) + ")";
    return false;
  }
  table->free_rows.push_back(recno);
  return true;
}
