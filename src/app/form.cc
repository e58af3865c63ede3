// The directory record and its entry form: the four field areas inside the frame of the
// start-up screen, the field editors, the field sequence of Add and Change, the duplicate
// check on the telephone number and the Add command.

#include <cstring>

#include "app/app.h"
#include "app/app_internal.h"
#include "filemgr/filemgr.h"
#include "input/input.h"
#include "screen/screen.h"

namespace {

constexpr int FIELD_ATTR = 2;
constexpr int TELEPHONE_KEY = 1;

// One form field: where it is edited and which part of the record it holds. The form fields
// are numbered in editing order (1 Telephone .. 4 Company Name), not in record order.
struct FormField {
  int16_t row, col, width, help_key;
  char* (*field)(DirectoryRecord&);
};

char* telephone_of(DirectoryRecord& r) { return r.telephone; }
char* firstname_of(DirectoryRecord& r) { return r.firstname; }
char* lastname_of(DirectoryRecord& r) { return r.lastname; }
char* company_of(DirectoryRecord& r) { return r.company; }

constexpr FormField form_fields[DIRECTORY_KEY_COUNT] = {
    {7, 15, 17, 26, telephone_of},
    {5, 15, 20, 27, firstname_of},
    {5, 48, 30, 28, lastname_of},
    {7, 48, 30, 29, company_of},
};
constexpr int MAX_FIELD_WIDTH = 30;

constexpr const char* ADD_PROMPT = "^F1^ Help  ^Tab^ Back  ^Enter^ Accept  ^Esc^ Exit> ADD ";

struct FormState {
  DirectoryRecord record = {};
  int current_field = 0;
  int form_state = 0;
};
FormState state;

// The same editor for every field: the record field is edited through a terminated working
// copy, which edit_field leaves as it was after Esc or Tab, so only Enter changes the record.
int edit_form_field(const FormField& f) {
  char* field = f.field(state.record);
  char work[MAX_FIELD_WIDTH + 1];
  copy_from_field(work, field, f.width);
  // The editor upper-cases its type string in place. A directory that stores UTF-8 has its
  // fields edited a character at a time, in the field's bytes.
  char type[] = "8AA";
  const int encoding = fm_text_encoding(data_file());
  edit_field(f.row, f.col, FIELD_ATTR, f.width, f.help_key, encoding == TEXT_UTF8 ? type : type + 1,
             work, KEY_ESC, KEY_TAB, 0);
  copy_to_field(field, work, f.width);
  // The editor's fill characters after the text give way to the field's own colour.
  put_stored_padded(f.row, f.col, FIELD_ATTR, f.width, work, encoding);
  return get_last_exit_key();
}

}  // namespace

DirectoryRecord& current_record() { return state.record; }
void clear_current_record() { std::memset(&state.record, 0, sizeof state.record); }
int current_field() { return state.current_field; }
void set_current_field(int field) { state.current_field = field; }
int form_state() { return state.form_state; }

void clear_form() {
  for (const FormField& f : form_fields) {
    put_repeat(f.row, f.col, FIELD_ATTR, f.width, '_');
  }
}

void show_record() {
  const int encoding = fm_text_encoding(data_file());
  for (const FormField& f : form_fields) {
    char text[MAX_FIELD_WIDTH + 1];
    copy_from_field(text, f.field(state.record), f.width);
    put_stored_padded(f.row, f.col, FIELD_ATTR, f.width, text, encoding);
  }
}

// Add and Change edit the fields the same way; the mode only decides the sequence
// (edit_form), so the editors do not look at it.
int edit_telephone(int /*mode*/) { return edit_form_field(form_fields[0]); }
int edit_first_name(int /*mode*/) { return edit_form_field(form_fields[1]); }
int edit_last_name(int /*mode*/) { return edit_form_field(form_fields[2]); }
int edit_company(int /*mode*/) { return edit_form_field(form_fields[3]); }

int next_field(int exit_code, int field) {
  if (exit_code == KEY_TAB) {
    return field - 1;
  }
  if (exit_code == KEY_ESC) {
    return -1;
  }
  return field + 1;
}

int edit_form(int mode) {
  if (mode == 1) {
    clear_form();
  }
  for (;;) {
    switch (state.current_field) {
      case 0:
        // Before the first field: go forward onto it (a Tab on it comes back here).
        state.current_field = 1;
        set_last_exit_key(KEY_RETURN);
        break;
      case 1:
        if (mode == 1) {
          state.current_field = check_telephone(edit_telephone(1), 1, TELEPHONE_KEY);
        } else {
          // The telephone number identifies the record in Change: it is passed over in the
          // direction the user was moving.
          state.current_field = next_field(get_last_exit_key(), 1);
        }
        break;
      case 2:
        state.current_field = next_field(edit_first_name(mode), 2);
        break;
      case 3:
        state.current_field = next_field(edit_last_name(mode), 3);
        break;
      case 4:
        state.current_field = next_field(edit_company(mode), 4);
        break;
      case -1:
        state.current_field = 0;
        return get_last_exit_key();
      default:  // 5: past the last field
        return get_last_exit_key();
    }
  }
}

int check_telephone(int exit_code, int field, int key_number) {
  if (exit_code == 0 && fm_key_exists(data_file(), &state.record, key_number) == -6) {
    show_status(-6);
    return field;
  }
  return next_field(exit_code, field);
}

int enter_search_key(int key_number) {
  switch (key_number) {
    case 1:
      return edit_telephone(2);
    case 2:
      return edit_first_name(2);
    case 3:
      return edit_last_name(2);
    default:
      return edit_company(2);
  }
}

void cmd_add() {
  state.current_field = 1;
  state.form_state = 1;
  clear_current_record();
  show_prompt(ADD_PROMPT);
  while (state.form_state != -1) {
    if (state.form_state == 1) {
      state.form_state = edit_form(1) == KEY_ESC ? -1 : 2;
      continue;
    }
    state.form_state = 1;
    state.current_field = 1;
    // The telephone is looked up again inside the add, under the directory's write lock:
    // another copy may have stored the same number since the field was left.
    int status = fm_addrec_unique(data_file(), &state.record, TELEPHONE_KEY);
    if (status != 0) {
      // The typed values stay in the record, so completing the form again retries.
      show_status(status);
    } else {
      clear_current_record();
    }
  }
  clear_form();
}

void form_state_reset() { state = FormState{}; }
