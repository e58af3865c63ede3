// The search commands Change, Delete and Inquire: key selection, the search value typed into
// the chosen key's form field, the search or browse step through the file manager, and what
// each command does with the record found.
//
// Locking: a record landed on stays locked while Change or Delete shows it (so no other copy
// changes it under the user) and is released by the write, the delete or the user's No;
// Inquire releases it at once, because it only looks.

#include <cstring>

#include "app/app.h"
#include "app/app_internal.h"
#include "filemgr/filemgr.h"
#include "input/input.h"
#include "screen/screen.h"

namespace {

// The dialog may cut labels in place (only with more than twenty keys), so they are writable.
char telephone_label[] = "Telephone";
char first_name_label[] = "First Name";
char last_name_label[] = "Last Name";
char company_label[] = "Company Name";

constexpr const char* CHANGE_SEARCH_PROMPT = "^F1^ Help  ^Enter^ Select  ^Esc^ Exit> SEARCH ";
constexpr const char* CHANGE_PROMPT = "^F1^ Help  ^Enter^ Next  ^Tab^ Prev  ^Esc^ Write> CHANGE ";
constexpr const char* DELETE_PROMPT = "^F1^ Help  ^Enter^ Select  ^Esc^ Exit> DELETE ";
constexpr const char* INQUIRE_PROMPT = "^F1^ Help  ^Enter^ Select  ^Esc^ Exit> INQUIRE ";
constexpr const char* BROWSE_PROMPT = "^F1^ Help  ^Enter^ Next  ^Tab^ Prev  ^Esc^ Exit > INQUIRE ";

constexpr int DELETE_HELP = 4;
constexpr int NO_KEY = 0;
constexpr int WRITE_HELP = 5;
constexpr int BROWSE_HELP = 31;
constexpr int EXACT_MATCH = 1;

// Key selection common to the three commands; false when the user left with Esc.
bool choose_key(int* key_number, int* match) {
  *key_number = -1;
  *match = 0;
  select_key(key_choices, DIRECTORY_KEY_COUNT, key_number, match);
  if (*key_number == -1) {
    return false;
  }
  fm_select_index(data_file(), *key_number);
  return true;
}

// The search step by the exit code of the search field: Enter searches with the typed value,
// Tab steps back from where the index stands. (Esc is the caller's.) Change and Delete hold
// the record found; Inquire only looks at it.
constexpr bool HOLD = true;
constexpr bool LOOK = false;

int search_step(int exit_code, int match, bool hold) {
  DirectoryRecord& record = current_record();
  int file = data_file();
  if (exit_code == KEY_TAB) {
    return hold ? fm_prev(file, &record) : fm_look_prev(file, &record);
  }
  if (match == EXACT_MATCH) {
    return hold ? fm_find_exact(file, &record) : fm_look_exact(file, &record);
  }
  return hold ? fm_find_partial(file, &record) : fm_look_partial(file, &record);
}

// Search until a record is found (it is then on the form and locked) or the user presses Esc
// in the search field (false). A failure is shown and the search field offered again.
bool find_record(int key_number, int match, bool clear_record_first) {
  for (;;) {
    if (clear_record_first) {
      clear_current_record();
    }
    clear_form();
    int exit_code = enter_search_key(key_number);
    if (exit_code == KEY_ESC) {
      clear_form();
      return false;
    }
    int status = search_step(exit_code, match, HOLD);
    show_record();
    if (show_status(status) == 0) {
      return true;
    }
  }
}

// The key Inquire browses by, for the list window; NO_KEY outside Inquire.
int browsing_key = NO_KEY;

}  // namespace

KeyChoice key_choices[DIRECTORY_KEY_COUNT] = {
    {telephone_label, 1},
    {first_name_label, 1},
    {last_name_label, 1},
    {company_label, 1},
};

void cmd_change() {
  int key_number;
  int match;
  if (!choose_key(&key_number, &match)) {
    return;
  }
  for (;;) {
    show_prompt(CHANGE_SEARCH_PROMPT);
    if (!find_record(key_number, match, true)) {
      return;
    }
    show_prompt(CHANGE_PROMPT);
    // Editing starts on First Name (the telephone number is the record's identity); Enter on
    // Company Name goes round to First Name again, only Esc ends the editing.
    set_current_field(0);
    while (edit_form(2) != KEY_ESC) {
      set_current_field(1);
    }
    if (ask_yes_no(WRITE_HELP, "%s", "Write Changes back to File ? ")) {
      // A refused lock fails without a box of its own; the user must learn that the change
      // was not written.
      show_status(fm_updrec(data_file(), &current_record()));
    } else {
      fm_ulckrec(data_file());
    }
    clear_form();
  }
}

void cmd_delete() {
  int key_number;
  int match;
  if (!choose_key(&key_number, &match)) {
    return;
  }
  show_prompt(DELETE_PROMPT);
  // Kept between searches: the search field offers the value of the record shown last.
  clear_current_record();
  for (;;) {
    if (!find_record(key_number, match, false)) {
      return;
    }
    if (ask_yes_no(DELETE_HELP, "%s", "Really Delete This Record ? ")) {
      // As for Change: a delete that did not happen must not look as if it had.
      show_status(fm_delrec(data_file()));
    } else {
      fm_ulckrec(data_file());
    }
    clear_form();
  }
}

int browse_key() {
  show_prompt(BROWSE_PROMPT);
  for (;;) {
    KeyCode key = get_key();
    if (key == KEY_RETURN || key == KEY_TAB || key == KEY_ESC) {
      return key;
    }
    // The list shows the record chosen there on the form, and browsing goes on from it;
    // after Esc it goes on from the record shown before.
    if (key == KEY_F3 && browsing_key != NO_KEY) {
      list_window(browsing_key);
    }
    // The prompt says "F1 Help" here too: browsing, the list and the searches explained.
    if (key == KEY_F1) call_help(BROWSE_HELP);
  }
}

void cmd_inquire() {
  int key_number;
  int match;
  if (!choose_key(&key_number, &match)) {
    return;
  }
  clear_current_record();
  browsing_key = key_number;
  show_prompt(INQUIRE_PROMPT);
  // exit_code: 0 Enter in the search field (search), 1 Enter at the browse prompt (next),
  // 2 Tab in either (previous), 3 Esc in either (leave).
  int exit_code = enter_search_key(key_number);
  for (;;) {
    if (exit_code == KEY_ESC) {
      browsing_key = NO_KEY;
      clear_form();
      return;
    }
    // Looks leave no record lock: the record is shown, not held.
    int status = exit_code == KEY_RETURN ? fm_look_next(data_file(), &current_record())
                                         : search_step(exit_code, match, LOOK);
    show_record();
    if (status == 0) {
      exit_code = browse_key();
      continue;
    }
    show_status(status);
    clear_form();
    exit_code = enter_search_key(key_number);
  }
}

void search_state_reset() { browsing_key = NO_KEY; }
