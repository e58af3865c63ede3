#pragma once
// Internal to the screen folder: how its files reach one another. Each file keeps its own
// state, file-local, and the others reach it only through the functions below:
//   video.cc     the video state (attribute table, cursor shapes), the row cache, the
//                composition flags and the composition of the window stack (put_cell,
//                flush_row, screen_update, the suspend and the redraw);
//   window.cc    the window stack and the row table of the current window;
//   output.cc    the box style and the format buffer;
//   keyboard.cc  the cursor code, the terminate handler and the quit in progress;
//   message.cc   the exit handler.
// Nothing outside this folder includes this header; the screen folder's own tests do.

#include <array>
#include <cstdint>

#include "screen/screen.h"

namespace screen_detail {

constexpr int SCREEN_ROWS = 24;  // managed rows 0..23; row 23 is the prompt line
constexpr int SCREEN_COLS = 80;
constexpr int ROW_BYTES = SCREEN_COLS * 2;
constexpr int PROMPT_ROW = 23;

// 80 cells of a blank with attribute index 1: the background of every composed row and the
// first contents of every window row and prompt line. Fixed data.
extern const std::array<uint8_t, ROW_BYTES> blank_row;

// ---------------------------------------------------------------- video.cc
// Initialises the video state from the device (opening the curses device when none is
// open; a fatal error when there is no terminal): colour mode, the matching attribute table,
// the hidden cursor. Always 1. Called by win_open when no window exists.
int screen_init();
// Writes one cell to the device: row 0..24 and col 0..79 are 0-based screen positions; attr
// an attribute index with BOX_FLAG meaning ch is a box element code. The video attribute
// comes from the active attribute table.
void put_cell(int row, int col, int attr, int ch);
// The same for a cell that holds a Unicode character (TEXT_FLAG): the device draws a
// two-column one over the next cell too.
void put_text_cell(int row, int col, int attr, TextChar c);
// Writes the changes of the cached row of the current window to the device and empties the
// cache; nothing when the cache is empty.
void flush_row();
// Before put_char stores a cell in row (0 the prompt line) of the current window: unless a
// full update is pending, flushes another cached row, runs a pending close's update, and
// caches the row's present contents so flush_row can find what changed.
void before_cell_write(int row);
// Empties the row cache without writing it (its window is being freed).
void drop_row_cache();
// The composition flags of the next screen_update: a window record was created (open,
// move), a window was marked closing, a prompt line was created for a window on the screen.
void mark_update_all();
void mark_close_pending();
void mark_prompt_pending();
// A cursor position (0-based screen row and column) for the next screen_update to set.
void set_pending_cursor(int row, int col);
// The device's cursor shape for a cursor code of set_cursor: -1 the start-up shape, 1 the
// editing shape, anything else hidden.
int cursor_shape_of(int code);
// Flushes the row cache, then places the device's cursor at a 0-based screen position.
void move_hw_cursor(int row, int col);
void video_state_reset();

// ---------------------------------------------------------------- window.cc
// Points the row table at the window's rows (row 0 its prompt line), or empties it for null.
// The table always describes the current window once output goes to it.
void set_row_table(Window* w);
// The first cell of row (0 the prompt line, 1..rows) of the window the row table was last
// set for; null for a row it has no entry for. Cell c (1-based) is 2 * (c - 1) bytes on.
uint8_t* row_cells(int row);
// The characters beside row (1..rows) of the current window, cell c (1-based) at entry
// c - 1: null for another row, or while the window holds none and make is false; make
// allocates them (zero: TEXT_CHAR_NONE). Only TEXT_FLAG cells' entries mean anything.
TextChar* row_text(int row, bool make);
// Takes a closing window off the stack, remembers its placement when it has one, and frees
// it; nothing for a record that is not in the stack. Called by screen_update.
void release_window(Window* w);
// Frees every window record and buffer and empties the stack (tests and the last close).
void free_all_windows();

// ---------------------------------------------------------------- each file's reset
void output_state_reset();
void keyboard_state_reset();
void message_state_reset();

}  // namespace screen_detail
