#pragma once
// Field input and dialogs: the field editor with its type strings, input validation, the
// yes/no field and question, menu bars and selection lists, and the key selection dialog.
// All of it draws into the current window of the screen runtime (screen/screen.h) and reads
// keys through get_key. F1 calls the help handler that the application installs at start-up,
// so this layer has no link to the help system.
// State: file-local to each .cc (editor settings, menu drawing memory, dialog memory);
// input_reset() puts it all back to its initial values.

#include <cstdint>

// ---------------------------------------------------------------- shared settings
int get_insert_mode();          // 1 insert (initial), 0 overwrite
void set_insert_mode(int mode);
int get_last_exit_key();        // how the last field, yes/no field or menu ended
void set_last_exit_key(int key);

// F1 in a field, a yes/no question or a menu calls the handler with the caller's help key.
void set_help_handler(void (*handler)(int help_key));
void call_help(int help_key);   // does nothing while no handler is installed

// ---------------------------------------------------------------- field editor
// Edits a field of width columns at (row, col) of the current window. type is a writable
// type string ("AA", "0I+", "RAA", ...); buffer is the caller's value. The exit keys follow
// as int KeyCodes, the list ended by 0. Returns 0 when Return was pressed and the text passed
// its check (then stored in buffer), else the exit key; the same value is left in
// last_exit_key.
int edit_field(int row, int col, int attr, int width, int help_key, char* type, char* buffer, ...);

void copy_to_field(char* field, const char* text, int width);
void copy_from_field(char* text, const char* field, int width);
int field_length(const char* field, int width);

// ---------------------------------------------------------------- validation
// type starts at the type letter. 1 accepted (text possibly rewritten), 0 refused (the
// message has been shown with show_message).
int validate_field(char* text, const char* type);
int check_alpha(const char* text);
int check_alnum(const char* text);
int check_integer(char* text, long limit);  // modifier from the last validate_field
int check_real(char* text);
int check_yes_no(char* text);
int check_sign(int sign);
char* clean_text(char* text, int flags);    // 1 strip leading, 2 strip trailing, 4 upper

// ---------------------------------------------------------------- yes/no
int edit_yes_no(int row, int col, int attr, int help_key, int value, ...);
int ask_yes_no(int help_key, const char* format, ...) __attribute__((format(printf, 2, 3)));

// ---------------------------------------------------------------- menus
struct MenuItem {
  int16_t row;       // end record: highlight attribute
  int16_t col;       // end record: chosen attribute
  const char* text;  // null in the end record
};
void menu_draw(const MenuItem* table, int* current);
int menu_select(const MenuItem* table, int current, int help_key);

// ---------------------------------------------------------------- key selection
struct KeyChoice {
  char* label;   // writable: labels above ten characters are cut when more than 20 keys show
  int16_t active;
};
void select_key(KeyChoice* keys, int count, int* key_number, int* match);
int select_match_type(int row, int col, int* match);

void input_reset();
