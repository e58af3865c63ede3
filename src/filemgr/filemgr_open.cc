// Opening (creating when asked), checking and closing a data file with its indexes.
//
// Every failure on the way to an open file is shown before fm_open returns: the kit results
// for a missing or unreadable file have statuses that fm_error does not show, and a program
// whose files cannot be opened must still tell the user why it ends.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base.h"
#include "filemgr/filemgr_internal.h"
#include "text/text.h"
#include "screen/screen.h"

namespace {

// Index n (0-based) of a base name: the base cut to 7 characters, a digit, ".NDX".
void index_path(const char* base, int n, char* path, size_t size) {
  snprintf(path, size, "%.7s%c.NDX", base, char('1' + n));
}

// One key of the key table, read from its parts.
struct KeyParts {
  int parts = 0;
  int16_t offset[MAX_KEY_PARTS] = {};
  int16_t length[MAX_KEY_PARTS] = {};
  int16_t key_type = 0;
};

// Reads the key starting at word w of the table; returns the word after it, or -1 when the
// key has more parts than a slot holds.
int read_key(const int16_t* key_table, int w, KeyParts* key) {
  *key = KeyParts{};
  for (;;) {
    const int16_t* part = key_table + w;
    if (key->parts == MAX_KEY_PARTS) return -1;
    key->offset[key->parts] = part[0];
    key->length[key->parts] = part[1];
    key->key_type = part[3];
    ++key->parts;
    w += 5;
    if (part[4] == 0 || key_table[w] == KEY_TABLE_END) return w;
  }
}

const FieldDef* field_at(const FileSlot* slot, int offset) {
  for (int i = 0; i < slot->field_count; ++i) {
    if (slot->fields[i].offset == offset) return &slot->fields[i];
  }
  return nullptr;
}

int key_length_of(const KeyParts& key) {
  if (key.key_type != 0) return 8;
  int length = 0;
  for (int i = 0; i < key.parts; ++i) length += key.length[i];
  return length & 0xFF;  // the kit's header keeps it in one byte
}

// The file manager's own refusals have no detail code of the kit's; what the kit last
// recorded belongs to an earlier failure and would point the reader at the wrong step.
constexpr int OWN_DETAIL = 0;

// Walks the key table up to its -1 mark, key by key, and hands each key with its 0-based
// number to visit, which returns false after showing its failure. Returns the number of keys
// visited, or -1 at the first failure. A table with more keys than one digit can name, or a
// key with more parts than a slot holds, is refused with label before any visit of it.
template <typename Visit>
int walk_keys(int file, const int16_t* key_table, const char* label, Visit visit) {
  int n = 0;
  for (int w = 0; key_table[w] != KEY_TABLE_END; ++n) {
    KeyParts key;
    int next = read_key(key_table, w, &key);
    if (next < 0 || n >= 9) {
      fm_show_error_boxes(file, DB_ERR_ARG, label, OWN_DETAIL);
      return -1;
    }
    if (!visit(n, key)) return -1;
    w = next;
  }
  return n;
}

int fm_create_indexes(int file, const int16_t* key_table) {
  FileSlot* slot = fm_table_entry(file);
  return walk_keys(file, key_table, "IXCRTE", [&](int n, const KeyParts& key) {
    char expression[33] = {};
    for (int i = 0; i < key.parts; ++i) {
      const FieldDef* field = field_at(slot, key.offset[i]);
      if (!field) continue;
      str_upper(field->name);
      size_t used = strlen(expression);
      snprintf(expression + used, sizeof expression - used, "%s%s", i ? "+" : "", field->name);
    }
    char path[32];
    index_path(slot->base_name, n, path, sizeof path);
    int result = ndx_create(path, expression, key_length_of(key), key.key_type == 0 ? 'C' : 'N');
    if (result != DB_OK) {
      fm_show_error_boxes(file, result, "IXCRTE");
      return false;
    }
    return true;
  });
}

// The computed index (filemgr.h) of an entry whose key table has slot->key_count keys:
// created empty beside the others with the expression set for new ones. No such index when
// the names' one digit has no room left for it.
int fm_create_computed_index(int file) {
  FileSlot* slot = fm_table_entry(file);
  const FmComputedIndex* def = slot->computed;
  if (!def || slot->key_count >= 9) return FM_OK;
  char path[32];
  index_path(slot->base_name, slot->key_count, path, sizeof path);
  int result = ndx_create(path, fm_computed_new_expression(), def->key_length, 'C');
  if (result != DB_OK) {
    fm_show_error_boxes(file, result, "IXCRTE");
    return FM_IO_ERROR;
  }
  return FM_OK;
}

int fm_open_indexes(int file, const int16_t* key_table) {
  FileSlot* slot = fm_table_entry(file);
  return walk_keys(file, key_table, "IXOPEN", [&](int n, const KeyParts& key) {
    IndexSlot* index = &slot->indexes[n];
    index->key_type = key.key_type;
    for (int i = 0; i < MAX_KEY_PARTS; ++i) {
      index->part_offset[i] = i < key.parts ? key.offset[i] : 0;
      index->part_length[i] = i < key.parts ? key.length[i] : 0;
    }
    char path[32];
    index_path(slot->base_name, n, path, sizeof path);
    NdxFile* handle = nullptr;
    int result = ndx_open(path, &handle);
    if (result != DB_OK) {
      fm_show_error_boxes(file, result, "IXOPEN");
      return false;
    }
    // An index whose key is not the one the key table builds would receive keys cut or
    // padded to its own length: refuse it rather than fill it with wrong entries.
    char want = key.key_type == 0 ? 'C' : 'N';
    if (ndx_key_type(handle) != want ||
        (want == 'C' && ndx_key_length(handle) != key_length_of(key))) {
      ndx_close(handle);
      fm_show_error_boxes(file, DB_ERR_CORRUPT, "IXOPEN", OWN_DETAIL);
      return false;
    }
    index->handle = handle;
    return true;
  });
}

// A six-character text field counts six, as the data file is created with and as records
// are packed: summing its length in the application record instead (often one more, for a
// terminator) would refuse every file this program has just made itself.
int table_record_length(const FileSlot* slot) {
  int length = 0;
  for (int i = 0; i < slot->field_count; ++i) {
    const FieldDef& f = slot->fields[i];
    if (f.type == 0 || f.type == 5) length += f.type == 5 ? 6 : f.length;
    else if (f.type >= 1 && f.type <= 4) length += f.width;
  }
  return length;
}

int fm_check_layout(int file, const int16_t* key_table, int /*field_count*/) {
  FileSlot* slot = fm_table_entry(file);
  int table_length = table_record_length(slot);
  slot->table_record_length = int16_t(table_length);
  int length = 0;
  int result = dbf_record_length(slot->data, &length);
  if (result != DB_OK) {
    fm_show_error_boxes(file, result, "LNGCHK");
    return FM_IO_ERROR;
  }
  if (length != table_length) {
    show_message("Record Length Change in Existing Datafile %s", slot->base_name);
    return FM_IO_ERROR;
  }
  if (table_length >= PACKED_RECORD_SIZE) {  // the record image would not fit its buffer
    fm_show_error_boxes(file, DB_ERR_ARG, "LNGCHK", OWN_DETAIL);
    return FM_IO_ERROR;
  }
  int opened = fm_open_indexes(file, key_table);
  if (opened < 1) {
    show_message("Index File-Open Failure");
    return FM_IO_ERROR;
  }
  return FM_OK;
}

int fm_create_files(const char* path, int /*record_length*/, const int16_t* key_table, int file) {
  FileSlot* slot = fm_table_entry(file);
  DbfField* descriptors =
      static_cast<DbfField*>(alloc_or_die(sizeof(DbfField) * size_t(slot->field_count > 0 ? slot->field_count : 1)));
  int count = 0;
  for (int i = 0; i < slot->field_count; ++i) {
    FieldDef& f = slot->fields[i];
    DbfField& d = descriptors[count];
    str_upper(f.name);
    snprintf(d.name, sizeof d.name, "%.10s", f.name);
    if (f.type == 0) {
      d.type = 'C';
      d.width = f.length;
    } else if (f.type >= 1 && f.type <= 4) {
      d.type = 'N';
      d.width = f.width;
      d.decimals = f.decimals;
    } else if (f.type == 5) {
      d.type = 'C';
      d.width = 6;
    } else {
      continue;  // a type the file cannot hold takes no place in the record either
    }
    ++count;
  }
  // A journal left beside files that are made anew belongs to the files that were there:
  // its identity is not theirs, so the first opener sets it aside instead of replaying it.
  const bool utf8 = fm_create_encoding() == TEXT_UTF8;
  int result = dbf_create(path, count, descriptors, utf8 ? DB_LANGUAGE_UTF8 : DB_LANGUAGE_CP437);
  free(descriptors);
  if (result != DB_OK) {
    fm_show_error_boxes(file, result, "CRT 1");
    return FM_IO_ERROR;
  }
  // After the data file, whose language byte already says what it holds: a kill in between
  // leaves a UTF-8 directory that every reader takes for one, and the next open writes the
  // rest; a code page 437 one keeps no .CPG of the files it replaced.
  result = utf8 ? dbf_write_code_page(path) : dbf_remove_code_page(path);
  if (result != DB_OK) {
    fm_show_error_boxes(file, result, "CRT 2");
    return FM_IO_ERROR;
  }
  if (fm_create_indexes(file, key_table) < 1) return FM_IO_ERROR;
  return fm_create_computed_index(file);
}

// Closes what a failed open had opened and frees the slot, so a later open can use it.
void release_slot(FileSlot* slot) {
  for (IndexSlot& index : slot->indexes) {
    if (index.handle) ndx_close(index.handle);
  }
  if (slot->data) dbf_close(slot->data);
  if (slot->dir) db_dir_close(slot->dir);
  *slot = FileSlot{};
}

// The number of keys of a table that walk_keys accepts, without showing anything; -1 for
// one it refuses (it shows why when the indexes are opened).
int count_keys(const int16_t* key_table) {
  int n = 0;
  for (int w = 0; key_table[w] != KEY_TABLE_END; ++n) {
    KeyParts key;
    int next = read_key(key_table, w, &key);
    if (next < 0 || n >= 9) return -1;
    w = next;
  }
  return n;
}

// True when the data file and every index exist: then the directory is opened (and what a
// writer that died left recovered) before any of them is read.
bool directory_files_exist(const char* path, const char* base, int count) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  for (int i = 0; i < count; ++i) {
    char index[32];
    index_path(base, i, index, sizeof index);
    if (stat(index, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  }
  return true;
}

bool path_is_missing(const char* path) {
  struct stat st;
  return lstat(path, &st) != 0 && errno == ENOENT;
}

}  // namespace

int fm_open_computed(int file, const char* label) {
  FileSlot* slot = fm_table_entry(file);
  const FmComputedIndex* def = slot ? slot->computed : nullptr;
  if (!def || slot->key_count >= 9) return FM_OK;
  char path[32];
  index_path(slot->base_name, slot->key_count, path, sizeof path);
  NdxFile* handle = nullptr;
  int result = ndx_open(path, &handle);
  if (result != DB_OK) {
    fm_show_error_boxes(file, result, label);
    show_message("Index File-Open Failure");
    return FM_IO_ERROR;
  }
  // An index whose keys this function does not make (another expression, another length)
  // would be kept in step with wrong keys: refused as an index of the wrong key is.
  if (ndx_key_type(handle) != 'C' || ndx_key_length(handle) != def->key_length ||
      !def->reads(ndx_expression(handle))) {
    ndx_close(handle);
    fm_show_error_boxes(file, DB_ERR_CORRUPT, label, OWN_DETAIL);
    show_message("Index File-Open Failure");
    return FM_IO_ERROR;
  }
  IndexSlot* index = &slot->indexes[slot->key_count];
  *index = IndexSlot{};
  index->handle = handle;
  index->computed = def;
  index->part_offset[0] = def->offset;
  index->part_length[0] = def->key_length;
  index->field_length = def->length;
  return FM_OK;
}

int fm_open(char* base_name, int record_length, int mode, const int16_t* key_table,
            int field_count, FieldDef* fields) {
  if (char* dot = strchr(base_name, '.')) *dot = '\0';

  int file = -1;
  for (int i = 0; i < MAX_DATA_FILES; ++i) {
    if (!fm_table_entry(i)->in_use) {
      file = i;
      break;
    }
  }
  if (file < 0) {
    show_message("Max Number of Open Files Exceeded");
    return FM_IO_ERROR;
  }
  FileSlot* slot = fm_table_entry(file);
  *slot = FileSlot{};
  slot->in_use = 1;
  slot->current_index = 0;
  slot->record_length = int16_t(record_length);
  snprintf(slot->base_name, sizeof slot->base_name, "%s", base_name);
  slot->field_count = int16_t(field_count);
  slot->fields = fields;
  slot->computed = fm_computed_setting();
  const char* label = mode == 2 ? "OPEN 2" : "OPEN 1";

  // The base name with ".DBF" must fit the 16-byte path; a longer one would name another file.
  if (strlen(base_name) > 11 || base_name[0] == '\0') {
    fm_show_error_boxes(file, DB_ERR_ARG, label, OWN_DETAIL);
    release_slot(slot);
    return FM_IO_ERROR;
  }
  // The length check above keeps base name + ".DBF" within the 16-byte path; the buffer has
  // room for the longest base name the slot can hold, so the compiler can see nothing is cut.
  char path[sizeof slot->base_name + 4];
  snprintf(path, sizeof path, "%s.DBF", slot->base_name);
  db_set_lock_mode(0);

  if (mode == 3) fm_create_files(path, record_length, key_table, file);

  // Before any file is read, the directory is opened: an interrupted repair or pack is
  // finished and what a writer that died (or a power loss) left is recovered, since reading
  // first could refuse a file that recovery completes. It stays open as this process's hold
  // on the files until fm_close.
  int key_count = count_keys(key_table);
  slot->key_count = key_count > 0 ? key_count : 0;
  if (key_count > 0 && !directory_files_exist(path, slot->base_name, key_count) && mode != 3) {
    // Files missing: another copy may be making them now. Its creation lock is waited for
    // (taken and given back), so that its files are seen whole or not at all.
    db_dir_create_wait(path);
  }
  if (key_count > 0 && directory_files_exist(path, slot->base_name, key_count)) {
    if (fm_dir_open(file, path, key_count, label) != FM_OK) {
      release_slot(slot);
      return FM_IO_ERROR;
    }
  }

  DbfFile* data = nullptr;
  int result = dbf_open(path, &data);
  if (result == DB_LOCKED) {
    show_message("Warning: if SHARE is not run, files will be lost");
    release_slot(slot);
    return FM_IO_ERROR;
  }
  if (result != DB_OK && mode == 2) {
    fm_show_error_boxes(file, result, label);
    int status = fm_status_of(result);
    release_slot(slot);
    return status;
  }
  if (result != DB_OK) {
    // Only a file that is really not there is created: anything else that exists under
    // this name is the user's and stays as it is (a data file of no bytes, left by a creation
    // that was killed, included: kestrano repair makes it again).
    if (result != DB_ERR_NOT_FOUND || !path_is_missing(path)) {
      fm_show_error_boxes(file, result, label);
      release_slot(slot);
      return FM_IO_ERROR;
    }
    // Under the creation lock, looking again: another copy that found no files at the same
    // moment may have made them meanwhile, and they are then opened, not made twice.
    int lock = -1;
    result = db_dir_create_lock(path, &lock);
    if (result != DB_OK) {
      int detail = db_detail_code();
      fm_show_error_boxes(file, result, "CRT 1");
      if (result == DB_JOURNAL_UNUSABLE) fm_show_journal_refusal(slot, result, detail);
      release_slot(slot);
      return FM_IO_ERROR;
    }
    bool make = path_is_missing(path);
    int made = make ? fm_create_files(path, record_length, key_table, file) : FM_OK;
    result = db_dir_create_unlock(path, lock);
    if (made != FM_OK) {
      release_slot(slot);
      return FM_IO_ERROR;
    }
    if (result != DB_OK) {
      fm_show_error_boxes(file, result, "CRT 1");
      release_slot(slot);
      return FM_IO_ERROR;
    }
    result = dbf_open(path, &data);
    if (result == DB_LOCKED) {
      show_message("Warning: if SHARE is not run, files will be lost");
      release_slot(slot);
      return FM_IO_ERROR;
    }
    if (result != DB_OK) {
      fm_show_error_boxes(file, result, label);
      release_slot(slot);
      return FM_IO_ERROR;
    }
  }
  slot->data = data;
  slot->encoding = dbf_text_is_utf8(path, dbf_language_driver(data)) ? TEXT_UTF8 : TEXT_CP437;
  // A UTF-8 data file whose code page file a killed creation left missing or cut short gets
  // it whole; a code page 437 one loses a code page file saying UTF-8 (what a conversion to
  // the code page killed after its renames leaves). Where this copy cannot write, readers
  // still go by the data file's byte.
  if (dbf_language_driver(data) == DB_LANGUAGE_UTF8)
    dbf_write_code_page(path);
  else if (dbf_language_driver(data) == DB_LANGUAGE_CP437 && dbf_text_is_utf8(path, 0))
    dbf_remove_code_page(path);
  if (fm_check_layout(file, key_table, field_count) != FM_OK ||
      fm_dir_attach(file, path, label) != FM_OK) {
    release_slot(slot);
    return FM_IO_ERROR;
  }
  return file;
}

int fm_close(int file) {
  FileSlot* slot = fm_slot(file);
  if (!slot) return FM_BAD_ARGUMENT;
  for (IndexSlot& index : slot->indexes) {
    if (!index.handle) break;
    int result = ndx_close(index.handle);
    index.handle = nullptr;
    if (result != DB_OK) fm_error(file, result, "CLOSE1");
  }
  int result = dbf_close(slot->data);
  if (result != DB_OK) {
    // The kit has let go of the handle either way; the entry stays in use.
    slot->data = nullptr;
    int status = fm_error(file, result, "CLOSE2");
    fm_dir_close(file);
    return status;
  }
  int status = fm_dir_close(file);
  *slot = FileSlot{};
  return status;
}
