#pragma once
// Field input and dialogs: the field editor with its type strings, input validation, the
// yes/no field and question, menu bars and selection lists, and the key selection dialog.
//
// All of it draws into the current window of the screen runtime (screen/screen.h), so a
// window must be open (the dialogs open their own above it), and reads keys through get_key,
// which brings the screen up to date before each key. Keys are the runtime's KeyCodes. F1 in
// a field, a yes/no field or a menu calls the help handler the application installs at
// start-up, so this layer has no link to the help system. One thread.
//
// Attributes are the runtime's attribute indexes (1 normal, 2 fields, 5 frames ...). Texts
// are code page 437 bytes, or UTF-8 in a field that says so; none is ever used as a format.
//
// State: file-local to each .cc (field.cc: insert mode, the last exit key and the help
// handler; validate.cc: the modifier of the last type checked; menu.cc: the menu drawing
// memory; key_select.cc: the dialog's remembered choices and places). input_reset() puts
// all of it back to its initial values.

#include <cstdint>

// ---------------------------------------------------------------- shared settings
// insert_mode: 1 insert (initial), 0 overwrite; Ins in a field toggles it and it stays for
// the next field. set_insert_mode takes any nonzero value for 1.
int get_insert_mode();
void set_insert_mode(int mode);
// last_exit_key: how the last field, yes/no field or menu ended: 0 for Return with an
// accepted text (field) or a choice (menu), else the KeyCode that ended it (KEY_ESC for a
// menu left with Esc; the answering key for a yes/no field). Initially 0.
int get_last_exit_key();
void set_last_exit_key(int key);

// The function F1 calls in a field, a yes/no field or a menu, with the caller's help key;
// null for none. call_help calls it (nothing while none is installed).
void set_help_handler(void (*handler)(int help_key));
void call_help(int help_key);

// ---------------------------------------------------------------- field editor
// Edits a field of width columns (clamped to 1..80) at (row, col) of the current window in
// attr, empty places shown as '_' in attribute index 1, with the editing cursor.
//
// type is a writable type string, left in capitals: optional '0' (start empty), 'R' (a
// record field: buffer is width bytes, padded with 0 bytes, not terminated) and '8' (the
// text is UTF-8, see below), then the type letter and its modifier, as validate_field reads
// them (a 'Y' followed by 'Y' or 'N' also stores that default answer when the field is left
// empty). buffer is the caller's value: a terminated text of at most width characters
// (width + 1 bytes), or a record field.
//
// The exit keys follow as int KeyCodes, the list ended by 0 (at most 32 are read). Typing
// places the bytes 32..254 (never '%', which would turn a stored text into a format); a
// full field in insert mode refuses a character with the bell, and so does every field a
// character that code page 437 cannot hold (KEY_CHARACTER): nothing is inserted and
// the cursor stays. Return runs the check of validate_field; a refused text stays in the
// field for correcting.
//
// A UTF-8 field ('8') holds at most width bytes and shows them in its width columns. It is
// edited a grapheme cluster at a time (text/text.h): the cursor moves over whole characters,
// Backspace and Del remove one, overwrite mode replaces one, and a two-column character takes
// two columns of the field. Typed characters come as their code page key codes or as
// KEY_CHARACTER, each taken as the character get_typed_char gives; a combining mark or joiner
// joins the character before the cursor. The text is kept in NFC. A character refused with
// the bell changes nothing: one that would not fit the bytes left (a full field), a control,
// one the screen cannot show or whose width is disputed, a mark with no character before it.
//
// Returns 0 when Return was pressed and the text passed its check (then stored in buffer),
// else the exit key that ended it (buffer unchanged); the same value is left in
// last_exit_key. Either way the field is redrawn with the buffer's value and the cursor put
// back as it was.
int edit_field(int row, int col, int attr, int width, int help_key, char* type, char* buffer, ...);

// Record fields: width bytes, the text then 0 bytes, with no terminator when full.
// copy_to_field fills field from text (null: all 0 bytes); copy_from_field writes the
// field's text to text (width + 1 bytes) terminated; field_length is the number of bytes
// before the first 0 byte, at most width (0 for a null field).
void copy_to_field(char* field, const char* text, int width);
void copy_from_field(char* text, const char* field, int width);
int field_length(const char* field, int width);

// ---------------------------------------------------------------- validation
// The checks Return runs in a field. Each shows exactly one message (show_message, which
// waits for Return) and refuses at the first fault, or accepts, possibly after tidying the
// text in place.
//
// validate_field: type starts at the type letter: 'A' letters and blanks (modifier 'A': any
// text, 'N': also digits, '.' and '_'), 'I' an integer up to 32767, 'L' up to 2147483647,
// 'F' a real number, 'Y' Y or N (modifier 'Y' or 'N': the answer given for an empty text),
// 'N' or any other letter any text. For numbers the modifier '+' or '-' allows only that
// sign. Remembers the modifier for the check_ functions below. 1 accepted, 0 refused.
int validate_field(char* text, const char* type);
// 1 when text holds only letters and blanks; 0 with a message otherwise.
int check_alpha(const char* text);
// 1 when text holds only letters, digits, blanks, '.' and '_'; 0 with a message otherwise.
int check_alnum(const char* text);
// Strips blanks at both ends, then 1 for an optional sign and digits whose value is at most
// limit in magnitude and whose sign the last modifier allows; 0 with a message otherwise.
int check_integer(char* text, long limit);
// Strips blanks at both ends, then 1 for a real number (digits with at most one '.', a sign
// in front or a '-' behind, which is moved to the front) whose sign the last modifier
// allows; 0 with a message otherwise.
int check_real(char* text);
// Cuts text to its first character, capitalised; 1 for Y or N, 0 with a message otherwise.
int check_yes_no(char* text);
// 1 when the sign ('+' or '-') is one the last modifier allows; 0 with a message otherwise.
int check_sign(int sign);
// Tidies text in place by flags: 1 strips leading blanks, 2 trailing blanks, 4 capitalises.
// Returns text.
char* clean_text(char* text, int flags);

// ---------------------------------------------------------------- yes/no
// A YES/NO field of three columns at (row, col) of the current window, starting at value
// (nonzero: YES). Y or N answers at once, the space bar toggles, Return keeps the shown
// answer, F1 asks for help; the exit keys (int KeyCodes ended by 0) also end it. Returns 1
// (YES) or 0 (NO) as shown at the end; last_exit_key is the key that ended it.
int edit_yes_no(int row, int col, int attr, int help_key, int value, ...);
// The formatted question (at most 75 characters) on a one-line window over screen line 24,
// followed by a yes/no field starting at YES; closes the window. Returns 1 or 0.
int ask_yes_no(int help_key, const char* format, ...) __attribute__((format(printf, 2, 3)));

// ---------------------------------------------------------------- menus
// One item of a menu table, and the end record that closes the table.
struct MenuItem {
  int16_t row;       // 1-based row of its first character in the current window;
                     // end record: the attribute of the highlighted item
  int16_t col;       // 1-based column; end record: the attribute of the chosen item
  const char* text;  // the item's text; null in the end record
};
// Each item's hot letter is its first capital, digit or '!', else its first character
// (capitalised); it is drawn in attribute index 5.
//
// Brings *current into range (below 0 the last index, past the last 0) and draws the table
// with that item highlighted; only the two items that changed when the same table was drawn
// last and the screen below is undisturbed. Nothing for a table without items.
void menu_draw(const MenuItem* table, int* current);
// Lets the user choose from the table, starting at item current: the arrows, Tab and the
// space bar move, Return or an item's hot letter chooses, F1 or '?' asks for help with
// help_key, Esc leaves; other keys are ignored. Returns the 0-based index chosen, or -1 for
// Esc. last_exit_key is 0 at entry and KEY_ESC after Esc.
int menu_select(const MenuItem* table, int current, int help_key);

// ---------------------------------------------------------------- key selection
// One keyed field the user may search by.
struct KeyChoice {
  char* label;   // writable: labels above ten characters are cut when more than 20 keys show
  int16_t active;  // nonzero: offered
};
// Offers the active keys of keys[0..count) (at most 64) in a framed list, then the kind of
// match (select_match_type). *key_number becomes the 1-based number of the chosen key, or
// -1 when the user left with Esc or no key is active (then "There are no ACTIVE KEYED FIELDS
// for this Program" is shown); *match is written only with a key chosen. A single active key
// is chosen without the list. The list's place and last choice are remembered.
void select_key(KeyChoice* keys, int count, int* key_number, int* match);
// Asks for the kind of match in a window at 1-based screen line row, column col (or where
// the user last left it). Returns 1 with *match set (0 partial, 1 exact), or 0 for Esc
// (*match unchanged).
int select_match_type(int row, int col, int* match);

void input_reset();
