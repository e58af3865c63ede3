#pragma once
// The directory application: the program's start-up and shut-down, the directory record and
// its entry form, the Add command, the main menu and the search commands Change, Delete and
// Inquire. It drives every other subsystem; nothing below calls into it except through the
// handlers it installs at start-up (help on F1, the SIGTERM/SIGHUP terminate handler).
//
// Model: one record (current_record) and one open data file (data_file) for the whole run.
// Rows and columns are 1-based positions of the base window, which covers screen lines 1 to
// 24; row 0 is its prompt line.
// State: file-local to each .cc of this folder (startup.cc: data file and tables; form.cc:
// record and form state; search.cc: the key Inquire browses by, while it runs); app_reset()
// restores the initial values (tests).

#include <cstddef>
#include <cstdint>

#include "directory/directory.h"
#include "filemgr/filemgr.h"
#include "input/input.h"

// ---------------------------------------------------------------- the record
// DirectoryRecord, its fields and keys: the directory library's one table (directory.h).
static_assert(offsetof(DirectoryRecord, firstname) == 0);
static_assert(offsetof(DirectoryRecord, lastname) == 20);
static_assert(offsetof(DirectoryRecord, telephone) == 50);
static_assert(offsetof(DirectoryRecord, company) == 67);

// The one record every command edits, shows, searches and writes through.
DirectoryRecord& current_record();
void clear_current_record();

// ---------------------------------------------------------------- start-up and shut-down
// The file number fm_open gave the directory's data file; -1 before it is open.
int data_file();
// The tables handed to fm_open; filled in by app_startup.
FieldDef* directory_field_table();
const int16_t* directory_key_table();
// The application's own attribute tables (equal to the runtime's defaults).
extern const uint8_t app_colour_attributes[16];
extern const uint8_t app_mono_attributes[16];

// Start-up settings in their fixed order, the start-up screen, the empty form and the tables.
void app_startup();
void draw_startup_screen();
void draw_form_labels();  // draws the start-up screen first
// Opens (creating when missing) KESTRANS.DBF and its four indexes behind a "Please Wait"
// box. Returns 0; when the files cannot be opened it ends the program (status 0) after the
// file manager has shown why.
int open_data_files();
// After the start-up screen: when opening set aside a journal that did not fit the files,
// says so in three message boxes (that it was not replayed, which file keeps it, and that
// kestrano check tells whether the files are sound); nothing otherwise.
void show_journal_notice();
// Closes the data file if it is open (errors are shown by fm_close and do not stop the exit).
void close_data_files();

// ---------------------------------------------------------------- the entry form
// current_field: 1..4 the form field being edited (editing order Telephone, First Name,
// Last Name, Company Name); 0 before the first field; -1 leave; 5 past the last field.
int current_field();
void set_current_field(int field);
// form_state of the Add loop: 1 editing, 2 form complete, -1 leave.
int form_state();

void clear_form();
void show_record();
// Each edits one field of current_record (mode 1 Add, 2 Change and searches) and returns
// how it ended: 0 Enter (the text is stored), 2 Tab or 3 Esc (the typing is dropped).
int edit_telephone(int mode);
int edit_first_name(int mode);
int edit_last_name(int mode);
int edit_company(int mode);
// 2 (Tab) gives field - 1, 3 (Esc) gives -1, anything else field + 1.
int next_field(int exit_code, int field);
// Runs the field sequence from current_field; returns 0 when Company Name was accepted with
// Enter, 3 when the user pressed Esc.
int edit_form(int mode);
// After Enter on Telephone: a live record with that number keeps the cursor there (field is
// returned after "Record Exists - Duplicate Key Value"); otherwise next_field.
int check_telephone(int exit_code, int field, int key_number);
// Edits the form field of key 1..4 in search mode; returns its exit code (0, 2 or 3).
int enter_search_key(int key_number);
void cmd_add();

// ---------------------------------------------------------------- main menu
extern const MenuItem main_menu[6];
// Runs the menu until eXit or Esc; returns the last selection (4 or -1).
int main_menu_loop();

// ---------------------------------------------------------------- search commands
extern KeyChoice key_choices[DIRECTORY_KEY_COUNT];
void cmd_change();
void cmd_delete();
void cmd_inquire();
// Shows the Inquire browse prompt and waits for Enter (1), Tab (2) or Esc (3); F3 opens
// the list window over the record shown, F1 the help on browsing (help key 31). Every other
// key is ignored.
int browse_key();

// ---------------------------------------------------------------- the list window
// Lists the records of the current index of data_file (key_number 1..4 says which field a
// typed prefix goes into) from the entry the index stands on, until Enter or Esc. F4 or F2
// (Ctrl-F) opens the find line: the list then shows only the records that hold every word
// typed (search_record_matches, directory.h), over the whole index in its order, until Esc
// clears it. Enter lands on the highlighted entry itself (fm_find_entry), releases its lock,
// shows it on the form and returns 1: browsing goes on from it. Esc returns 0 with the index
// put back where it stood, so browsing goes on from the record shown before. A refused
// landing shows its status and the list stays open. Nothing is read through locks and
// nothing is kept between keys but the lines shown, the highlighted row and the texts typed;
// the lines are read in batches between keys, a key that changes the find text taken at
// once, any other waiting for the lines it acts on. The cursor's shape is given back as it
// was.
int list_window(int key_number);

// Puts the application's state back to its initial values (tests).
void app_reset();
