#pragma once
// The screen and window runtime: video state and attribute tables, composition of the
// window stack into the 80 x 24 managed screen, the window stack, text/box/fill output and
// the prompt line, the keyboard and its logical key codes, the cursor, the message box and
// the orderly program exit.
//
// Model: every output goes into the current window's buffer; the screen (the device of
// term/term.h) is brought up to date lazily by screen_update (which get_key calls) and by
// the row cache. Cells are two bytes, character then attribute; in buffers the attribute
// byte is an attribute index 0..15 with BOX_FLAG marking a box element code.
// Coordinates: win_open takes 1-based screen lines and columns; output takes 1-based rows
// and columns of the current window, row 0 being its prompt line (screen line 24).
// State: file-local to the .cc files of this folder; reset with screen_reset().

#include <cstdarg>
#include <cstdint>

// ---------------------------------------------------------------- attributes and boxes
constexpr int BOX_FLAG = 0x10;
constexpr int BOX_STYLE_COUNT = 7;
extern const uint8_t box_chars[77];                 // 7 styles x 11 elements
extern const uint8_t colour_attribute_table[16];    // the runtime's default tables
extern const uint8_t mono_attribute_table[16];

// 1 when the device shows colours (set by screen_init); the application reads it.
int colour_mode();
// Installs a copy of a 16-entry attribute table as the active one.
void set_attribute_table(const uint8_t table[16]);
const uint8_t* attribute_table();
// The current box style 0..6 of draw_box and draw_divider.
int get_box_style();
void set_box_style(int style);

// ---------------------------------------------------------------- windows
constexpr uint16_t WIN_DIRTY = 0x01;
constexpr uint16_t WIN_CLOSING = 0x02;
constexpr uint16_t WIN_SHARED = 0x04;
constexpr uint16_t WIN_ON_ROW = 0x08;
constexpr uint16_t WIN_PROMPT_NEW = 0x10;

// Where a dialog's window stood when it was removed: byte 0 the 1-based screen column,
// byte 1 the 0-based screen row; both 0 means no position is remembered.
struct WindowPlacement {
  int8_t col = 0;
  int8_t row = 0;
};

struct Window {
  Window* next_up;
  int16_t open_row;
  int16_t open_col;
  uint16_t rows;
  uint16_t stride;
  int16_t screen_row;
  int16_t screen_col;
  uint16_t shown_rows;
  uint16_t shown_width;
  uint8_t* buffer;
  uint8_t* prompt_line;
  WindowPlacement* placement;
  uint16_t win_state;
};

Window* current_window();
Window* window_stack();  // the bottom window, null when none is open

int screen_init();
void put_cell(int row, int col, int attr, int ch);
void flush_row();
void screen_update();
void screen_suspend();
void screen_redraw();
void move_hw_cursor(int row, int col);
// Read by the menu drawing: a window was opened, moved or closed since the last update.
int update_all_pending();
int close_pending();

void win_open(int top, int left, int rows, int cols);
void win_open_placed(int top, int left, int rows, int cols, WindowPlacement* placement);
void win_close();  // "Window Stack Underflow" through fatal_error when none is open
void win_move(int drow, int dcol);
void set_row_table(Window* w);
void release_window(Window* w);

// ---------------------------------------------------------------- output
void put_char(int row, int col, int attr, int ch);
int put_text(int row, int col, int attr, const char* format, ...) __attribute__((format(printf, 4, 5)));
void put_repeat(int row, int col, int attr, int count, int ch);
void put_repeat_down(int row, int col, int attr, int count, int ch);
void fill_rows(int row, int col, int attr, int nrows, int ncols);
int put_string(int row, int col, int attr, int max, const char* text);
int put_text_padded(int row, int col, int attr, int width, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
int put_padded(int row, int col, int attr, int width, const char* text);
int put_centred(int row, int col, int attr, int width, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void draw_box(int top, int left, int attr, int rows, int cols);
void win_frame(int style, int attr);
void draw_divider(int row, int col, int attr, int width);
void show_prompt(const char* text);
// The shared one-line buffer: format into it (at most 80 characters are kept) and read it.
int format_to_buffer(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
const char* format_buffer();

// ---------------------------------------------------------------- keyboard and cursor
using KeyCode = int;
constexpr KeyCode KEY_RETURN = 1;
constexpr KeyCode KEY_TAB = 2;
constexpr KeyCode KEY_ESC = 3;
constexpr KeyCode KEY_BACKSPACE = 4;
constexpr KeyCode KEY_F1 = 5;
constexpr KeyCode KEY_F2 = 6;
constexpr KeyCode KEY_F3 = 7;
constexpr KeyCode KEY_F4 = 8;
constexpr KeyCode KEY_F5 = 9;
constexpr KeyCode KEY_F6 = 10;
constexpr KeyCode KEY_F7 = 11;
constexpr KeyCode KEY_F8 = 12;
constexpr KeyCode KEY_F9 = 13;
constexpr KeyCode KEY_F10 = 14;
constexpr KeyCode KEY_LEFT = 15;
constexpr KeyCode KEY_RIGHT = 16;
constexpr KeyCode KEY_UP = 17;
constexpr KeyCode KEY_DOWN = 18;
constexpr KeyCode KEY_INS = 19;
constexpr KeyCode KEY_DEL = 20;
constexpr KeyCode KEY_HOME = 21;
constexpr KeyCode KEY_END = 22;
constexpr KeyCode KEY_PGUP = 23;
constexpr KeyCode KEY_PGDN = 24;

KeyCode get_key();
KeyCode translate_key(int scan, int ch);
int set_cursor(int code);  // -1 start-up shape, 1 editing cursor, other values hidden
void set_cursor_pos(int row, int col);

// ---------------------------------------------------------------- messages and exit
int show_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void beep();
// Closes the record files (through the exit handler), optionally replaces this program by
// another one (searched along PATH only when the name has no directory), hands the screen
// back and exits with status 0.
[[noreturn]] void program_exit(char* env_name, const char* program);
// The record file layer registers close_record_files here, so the runtime needs no link to
// the help system.
void set_exit_handler(void (*handler)());
// Called by get_key when the device reports SIGTERM or SIGHUP; the application closes its
// data file there and ends through program_exit. Without a handler get_key exits at once.
void set_terminate_handler(void (*handler)());
// Where show_message sends its text in place of the message box, for a program that runs
// without a terminal (the command line reports on stderr); the handler returns and
// show_message returns 1 at once. Null (the default) brings the box back.
void set_message_handler(void (*handler)(const char* text));

// Puts every piece of runtime state back to its initial value (tests; after term_close).
void screen_reset();
