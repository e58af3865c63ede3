// The file manager's state, in one place: the table of open files, the key buffer that
// fm_addkey reads, the record image of fm_getrec, the current record number and the last
// failure. The other files of the folder reach it only through the accessors of
// filemgr_internal.h.

#include <cstdio>

#include "filemgr/filemgr_internal.h"
#include "text/text.h"

namespace {

struct FmState {
  FileSlot file_table[MAX_DATA_FILES];
  unsigned char key_buffer[KEY_BUFFER_SIZE] = {};
  unsigned char record_image[PACKED_RECORD_SIZE] = {};
  long current_recno = 0;
  // The storage library's failure last reported (fm_last_failure).
  FmFailure last_failure;
  int create_encoding = TEXT_CP437;  // fm_set_create_encoding
  // fm_set_computed_index
  const FmComputedIndex* computed = nullptr;
  char computed_expression[FM_EXPRESSION_MAX + 1] = {};
};

constinit FmState state;

}  // namespace

FileSlot* fm_table_entry(int file) {
  if (file < 0 || file >= MAX_DATA_FILES) return nullptr;
  return &state.file_table[file];
}

FileSlot* fm_slot(int file) {
  FileSlot* slot = fm_table_entry(file);
  return slot && slot->in_use ? slot : nullptr;
}

IndexSlot* fm_current_index(FileSlot* slot) {
  if (!slot) return nullptr;
  int n = slot->current_index;
  // The key number is taken without a range check (fm_select_index), so an out-of-range
  // choice must fail here rather than reach past the table.
  if (n < 0 || n >= MAX_INDEXES || !slot->indexes[n].handle) return nullptr;
  return &slot->indexes[n];
}

int fm_index_count(const FileSlot* slot) {
  int n = 0;
  while (n < MAX_INDEXES && slot->indexes[n].handle) ++n;
  return n;
}

unsigned char* fm_key_buffer() { return state.key_buffer; }

unsigned char* fm_record_image() { return state.record_image; }

long fm_current_recno() { return state.current_recno; }

void fm_set_current_recno(long recno) { state.current_recno = recno; }

void fm_set_last_failure(int result, int detail, int err) {
  state.last_failure = FmFailure{result, detail, err};
}

FmFailure fm_last_failure() { return state.last_failure; }

void fm_set_create_encoding(int encoding) {
  state.create_encoding = encoding == TEXT_UTF8 ? TEXT_UTF8 : TEXT_CP437;
}
int fm_create_encoding() { return state.create_encoding; }

void fm_set_computed_index(const FmComputedIndex* def, const char* new_expression) {
  state.computed = def;
  snprintf(state.computed_expression, sizeof state.computed_expression, "%s",
           new_expression ? new_expression : "");
}
const FmComputedIndex* fm_computed_setting() { return state.computed; }
const char* fm_computed_new_expression() { return state.computed_expression; }

int fm_computed_index(int file) {
  FileSlot* slot = fm_slot(file);
  if (!slot || !slot->computed || slot->key_count >= MAX_INDEXES) return 0;
  const IndexSlot& index = slot->indexes[slot->key_count];
  return index.handle && index.computed ? slot->key_count + 1 : 0;
}

int fm_text_encoding(int file) {
  FileSlot* slot = fm_slot(file);
  return slot ? slot->encoding : TEXT_CP437;
}

void fm_reset() {
  // Close quietly whatever is still open so a test that stops early leaks no handle.
  for (FileSlot& slot : state.file_table) {
    for (IndexSlot& index : slot.indexes) {
      if (index.handle) ndx_close(index.handle);
    }
    if (slot.data) dbf_close(slot.data);
    if (slot.dir) db_dir_close(slot.dir);
  }
  state = FmState{};
}
