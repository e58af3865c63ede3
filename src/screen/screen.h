#pragma once
// The screen and window runtime: the attribute and box tables, a stack of windows composed
// into the 80 x 24 managed screen, text/box/fill output and the prompt line, the keyboard
// and its logical key codes, the cursor, the message box and the orderly program exit.
//
// Model. Every output goes into the current window's buffer; the screen (the device of
// term/term.h) is brought up to date lazily: by screen_update (which get_key, beep and a new
// prompt line call) and by a one-row cache that pushes the changes of a row of the current
// window to the device when output moves on to another row. Until a window opened or moved
// has been shown by screen_update, output goes to buffers only.
//
// Cells are two bytes, the character then the attribute. In buffers the attribute byte is
// an attribute index 0..15 into the active attribute table, with BOX_FLAG marking the
// character byte as a box element code (style * 11 + element, 1..77) rather than a character,
// and TEXT_FLAG marking a cell that holds a Unicode character: a grapheme cluster (a base
// character with its combining marks, packed as a TextChar of text/text.h) kept beside the
// cell in the window's `text` array, as tmux keeps a cell's long character beside its grid
// entry. The program's own texts, boxes and help texts are code page 437 bytes; only the
// directory's names, when it stores UTF-8, are Unicode characters (put_utf8).
//
// A character two columns wide (a CJK letter) takes two cells: the first holds it, the second
// TEXT_CHAR_PAD. It is never split: one that would stand across a window's edge or the end of
// a field is left out and a blank written in its place, and writing either cell of one anew
// leaves the other a blank, as a terminal does.
//
// Coordinates: win_open takes 1-based screen lines and columns; output takes 1-based rows
// and columns of the current window, row 0 being its prompt line (screen line 24).
//
// Calling: one thread. Any function may be called before the first window is opened; output
// with no window open does nothing. The first win_open opens the curses device when no
// device is open (tests open the memory device first).
//
// State: each file of this folder keeps its own, file-local (the video state and the
// composition in video.cc, the window stack in window.cc, the box style and the format
// buffer in output.cc, the cursor code and the terminate handler in keyboard.cc, the exit
// handler in message.cc). screen_reset puts all of it back.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "text/text.h"

// ---------------------------------------------------------------- attributes and boxes
// Bit 4 of a buffer attribute byte: the character byte is a box element code.
constexpr int BOX_FLAG = 0x10;
// Bit 5: the cell holds a Unicode character, the window's text entry for the cell (the
// character byte is then 0). Never with BOX_FLAG.
constexpr int TEXT_FLAG = 0x20;
constexpr int BOX_STYLE_COUNT = 7;
// 7 styles x 11 elements (top right, top left, bottom left, bottom right, left tee, right
// tee, horizontal, vertical, cross, bottom tee, top tee), code page 437 bytes; element code
// c shows byte c - 1. Styles: single, double across, double down, double, blocks, ASCII,
// blanks.
extern const uint8_t box_chars[77];
// The runtime's two attribute tables (index -> CGA video attribute byte): colour and
// monochrome. screen_init installs the one that suits the device.
extern const uint8_t colour_attribute_table[16];
extern const uint8_t mono_attribute_table[16];

// colour_mode: 1 when the device shows colours, 0 otherwise; 0 until the first window is
// opened (screen_init sets it). The application reads it to choose its own tables.
int colour_mode();
// Makes a copy of the 16 entries of table the active attribute table (null: no change).
// Takes effect for cells written from now on.
void set_attribute_table(const uint8_t table[16]);
// The active attribute table (16 entries), owned by the runtime.
const uint8_t* attribute_table();
// box_style: the style 0..BOX_STYLE_COUNT-1 of draw_box and draw_divider, initially 0. A
// style outside that range is ignored.
int get_box_style();
void set_box_style(int style);

// ---------------------------------------------------------------- windows
// win_state bits. Only the runtime sets them; a reader may test WIN_CLOSING to skip windows
// that are closed but not yet off the screen.
constexpr uint16_t WIN_DIRTY = 0x01;       // opened or moved: not on the screen yet
constexpr uint16_t WIN_CLOSING = 0x02;     // closed: taken off at the next screen_update
constexpr uint16_t WIN_SHARED = 0x04;      // a moved window's old record: buffers not its own
constexpr uint16_t WIN_ON_ROW = 0x08;      // covers the row being composed (screen_update)
constexpr uint16_t WIN_PROMPT_NEW = 0x10;  // its prompt line is not on the screen yet

// Where a dialog's window stood when it was removed, kept by the caller from one opening to
// the next: col the 1-based screen column of the left edge, row the 0-based screen row of
// the top edge; both 0 means no position is remembered.
struct WindowPlacement {
  int8_t col = 0;
  int8_t row = 0;
};

// One window of the stack. Owned by the runtime: callers read the fields, never write them.
struct Window {
  Window* next_up;          // the window above, null for the top one
  int16_t open_row;         // 0-based screen row and column given when it was opened
  int16_t open_col;
  uint16_t rows;            // rows of the buffer, 1..24
  uint16_t stride;          // bytes of one buffer row: columns * 2
  int16_t screen_row;       // 0-based screen position of its top left cell as shown now
  int16_t screen_col;       // (a moved window may stand partly off the screen)
  uint16_t shown_rows;      // rows and row bytes shown (equal to rows and stride)
  uint16_t shown_width;
  uint8_t* buffer;          // rows * stride bytes of cells, row 1 first
  TextChar* text;           // rows * stride / 2 characters beside the cells of buffer, the one
                            // of each TEXT_FLAG cell; null until a cell holds one
  uint8_t* prompt_line;     // 80 cells, or null until show_prompt gives it one (code page
                            // 437 only)
  WindowPlacement* placement;  // where its position is remembered when removed, or null
  uint16_t win_state;       // WIN_* bits
};

// The window output goes to (null when none is open), and the bottom of the stack.
Window* current_window();
Window* window_stack();

// Brings the screen up to date: writes the cached row, then, when a window was opened,
// moved or closed or a prompt line created since the last update, composes every screen row
// concerned from the stack and writes only the cells that changed; frees closed windows and
// sets a cursor position that was waiting for the update. Cheap when nothing is pending.
void screen_update();
// screen_update, then sends what it wrote to the terminal at once. For a notice that must be
// seen while slow work runs (the device otherwise sends only when a key is read or the bell
// sounds).
void screen_flush();
// Hands the screen back to the terminal's owner: brings it up to date, clears it, selects
// the start-up cursor (remembering the cursor code), and suspends the device. The next
// screen_update after a redraw repaints everything.
void screen_suspend();
// Takes the screen back and repaints every window, whatever the terminal shows; selects the
// cursor code remembered by the last screen_suspend.
void screen_redraw();
// update_all_pending: 1 from a window's opening or move until the next screen_update (output
// goes to buffers only meanwhile); close_pending: 1 from a win_close until the next update.
// The menu drawing redraws every item while either is 1.
int update_all_pending();
int close_pending();

// Opens a window of rows x cols (clamped to 1..24 and 1..80) with its top left corner at
// 1-based screen line top, column left (moved so that it fits the screen), filled with
// blanks of attribute index 1, above the current window; it becomes the current window and
// reaches the screen at the next screen_update. The first window initialises the video
// state (and the device, see above). Aborts through fatal_error when memory runs out.
void win_open(int top, int left, int rows, int cols);
// win_open, then, when placement remembers a position, shows the window there instead;
// placement (kept by the caller, may be null) takes the window's position when it is
// removed.
void win_open_placed(int top, int left, int rows, int cols, WindowPlacement* placement);
// Closes the current window: the nearest window below that is not closing becomes current
// and the closed one leaves the screen at the next screen_update. Closing the last window
// suspends the screen (screen_suspend) and frees every record. With no window open it ends
// the program through fatal_error ("Window Stack Underflow").
void win_close();
// Moves the current window by drow rows and dcol columns (it may go partly off the screen);
// it shows in its new place at the next screen_update. Nothing for a move by 0, 0 or with
// no window open.
void win_move(int drow, int dcol);

// ---------------------------------------------------------------- output
// All output writes cells of the current window: row 1..rows and col 1..columns, or row 0
// (the prompt line, columns 1..80) once show_prompt has given the window one. Cells outside
// are dropped. attr is an attribute index (0..15). Nothing happens with no window open.
// Text reaches the screen as code page 437 bytes, whatever they are.

void put_char(int row, int col, int attr, int ch);
// Formats into the shared format buffer (at most 80 characters kept) and writes it from
// (row, col). Returns the number of characters written.
int put_text(int row, int col, int attr, const char* format, ...) __attribute__((format(printf, 4, 5)));
// ch count times to the right, or down.
void put_repeat(int row, int col, int attr, int count, int ch);
void put_repeat_down(int row, int col, int attr, int count, int ch);
// nrows x ncols blanks from (row, col).
void fill_rows(int row, int col, int attr, int nrows, int ncols);
// Writes text up to its terminator or max characters. Returns the number written (0 for a
// null text). Never a format: any text may be given.
int put_string(int row, int col, int attr, int max, const char* text);
// One cell holding a Unicode character (two cells for a two-column one), as put_char writes
// a byte; a two-column character at the window's last column is left out and a blank written
// there instead, and on the prompt line (code page 437 only) it shows as '?'. Returns the
// columns written (0 for TEXT_CHAR_PAD or TEXT_CHAR_NONE, which write nothing).
int put_text_char(int row, int col, int attr, TextChar c);
// Writes the grapheme clusters of the UTF-8 text (length bytes; it need not be valid) from
// (row, col) into at most width columns: printable ASCII as bytes, every other cluster the
// screen can show as one character (text/text.h: TextShow), anything else (a control, a
// cluster of disputed width, a byte that is no UTF-8) as '?'. A two-column character that
// would end past width is left out and a blank written in its place. Returns the columns
// written. Never a format.
int put_utf8(int row, int col, int attr, int width, const char* text, size_t length);
// A directory's stored text (a terminated string) in width columns, padded with blanks of
// attr: code page 437 bytes as put_padded, UTF-8 as put_utf8 (encoding: text/text.h).
// Returns width.
int put_stored_padded(int row, int col, int attr, int width, const char* text, int encoding);
// put_text cut to width, then blanks of attribute index 1 up to width. Returns the
// number of characters of text written.
int put_text_padded(int row, int col, int attr, int width, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// put_string cut to width, then blanks of attr up to width. Returns width.
int put_padded(int row, int col, int attr, int width, const char* text);
// The formatted text centred in width columns from col. Returns width.
int put_centred(int row, int col, int attr, int width, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// A box of rows x cols (each at least 2) in the current box style with its top left corner
// at (top, left); nothing in a window smaller than 2 x 2.
void draw_box(int top, int left, int attr, int rows, int cols);
// A box around the whole current window in style; box_style is left as it was.
void win_frame(int style, int attr);
// A divider line across width columns from (row, col), with tees at both ends.
void draw_divider(int row, int col, int attr, int width);
// Shows text on the current window's prompt line (screen line 24), which it creates when
// the window has none: '^' toggles the highlight (index 2, else 5), and the text after '>'
// is drawn right-aligned in index 2 as plain text. A new prompt line of a window already on
// the screen is shown at once. Nothing for a null text or with no window open.
void show_prompt(const char* text);
// format_to_buffer formats into the shared one-line buffer (80 characters kept) and returns
// the number kept (0 when formatting fails, the buffer then empty); format_buffer is the
// buffer, valid until the next formatted output.
int format_to_buffer(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
const char* format_buffer();

// ---------------------------------------------------------------- keyboard and cursor
// Logical key codes. A key that is none of these reads as its character: 32..127 as
// themselves, control characters 1..31 as their values (so Ctrl-A reads as KEY_RETURN, Ctrl-E
// as KEY_F1, Ctrl-X as KEY_PGDN), code page 437 bytes 128..255 as themselves; keys without a
// character or code (Shift, Ctrl and Alt with a function key, Alt with a letter) read as 0.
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
// A character typed that code page 437 cannot hold (the device's TERM_KEY_CHARACTER): a code
// outside every byte, so no code page reader takes it for one; get_typed_char gives the
// character itself. The 16-bit codes above stay as they are for every key the code page
// has: typed characters reach a reader of Unicode text through this channel of their own.
// The field editor of a code page 437 field refuses it with the bell; a UTF-8 field takes it;
// dialogs, which ignore keys they do not know, ignore it.
constexpr KeyCode KEY_CHARACTER = 256;

// Brings the screen up to date (screen_update), waits for a key and returns its KeyCode.
// Ctrl-C repaints the screen (screen_redraw) and keeps waiting. A quit signal reported by
// the device calls the terminate handler (or, without one, program_exit); while that
// handler runs, get_key returns KEY_RETURN at once, so a message box it shows does not wait.
KeyCode get_key();
// 1 when get_key would not wait: a key (or a quit signal) is waiting to be read; else 0.
// Reads no key. For work done in pieces between keys (a find that reads far), so that the
// keys typed meanwhile are taken as they come.
int key_waiting();
// The character the key get_key returned last stands for, as a Unicode code point: for
// KEY_CHARACTER the character the code page lacks, for a code 32..255 (a printable character
// or a code page 437 letter) the glyph of that byte; 0 for any other key (Return, F1, the
// arrows ...) and before the first key.
char32_t get_typed_char();
// The KeyCode of a key as the keyboard reports it (term/pc_keys.h): the scan code decides
// first (F1..F10 and the grey keys, and the device's report of a character not in the code
// page), then the character (Backspace, Tab, Return or Ctrl-Return, Esc), else the character
// byte itself. Pure.
KeyCode translate_key(int scan, int ch);
// Selects the cursor: -1 the start-up shape, 1 the editing cursor, any other value none.
// Returns the code selected before (-999 before the first call). The device is only told
// when the code changes.
int set_cursor(int code);
// Places the cursor at (row, col) of the current window (1-based): at once, or after the
// next screen_update while the window is not on the screen yet. Nothing with no window.
void set_cursor_pos(int row, int col);

// ---------------------------------------------------------------- messages and exit
// Shows the formatted text (cut to 64 characters) on a one-line window over screen line 24
// with "CR to Continue", sounds the bell and waits for Return; then closes the window.
// Returns 1.
int show_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The message box for a text longer than its 64 characters (plain text, never a format): two
// lines over screen lines 23 and 24, broken at a blank (what a third line would hold is
// cut), "CR to Continue" on the second; otherwise as show_message (the handler, when set,
// gets the text whole). Returns 1.
int show_long_message(const char* text);
// Brings the screen up to date, sends it to the terminal and sounds the bell.
void beep();
// Ends the program: runs the exit handler (which closes the record files), then, when
// program is given, replaces this process by it (in the directory named by the environment
// variable env_name, upper-cased in place, when set; a name without a directory is searched
// along PATH's absolute entries only), showing "Can't execute ..." when it cannot start.
// Hands the screen back, closes the device and exits with status 0. env_name and program
// may be null.
[[noreturn]] void program_exit(char* env_name, const char* program);
// The function program_exit runs first (the record file layer registers close_record_files
// here, so the runtime needs no link to the help system); null for none.
void set_exit_handler(void (*handler)());
// Called by get_key when the device reports a quit signal (SIGTERM, SIGHUP, SIGQUIT, SIGUSR1
// ..., see term/term.h); the application closes its data file there and ends through
// program_exit. Without a handler get_key ends the program through program_exit at once.
void set_terminate_handler(void (*handler)());
// Where show_message sends its text in place of the message box, for a program that runs
// without a terminal (the command line reports on stderr); the handler returns and
// show_message returns 1 at once. Null (the default) brings the box back.
void set_message_handler(void (*handler)(const char* text));

// Puts every piece of runtime state back to its initial value and frees every window
// (tests; after term_close, or before a new device is opened).
void screen_reset();
