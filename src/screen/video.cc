// Video state, attribute and box-character tables, the row cache and the composition of the
// window stack into the managed screen. The device (term/term.h) stands where the PC's video
// memory stood: every cell that reaches the screen goes through put_cell, and only cells
// whose contents change are written.

#include <array>
#include <cstring>

#include "base/base.h"
#include "screen/screen.h"
#include "screen/screen_internal.h"
#include "term/term.h"

using namespace screen_detail;

namespace {

struct VideoState {
  int colour_mode = 0;
  uint8_t attribute_table[16] = {};
  int last_column = 79;
  int last_row = 24;
  int cursor_shape_startup = 1;  // device shapes: the terminal's normal cursor
  int cursor_shape_visible = 2;  // and its very visible one for editing
  int saved_cursor_code = -999;  // the cursor code current at the last screen_suspend
};

// What the next screen_update has to do, and the row cache of the current window.
struct CompositionState {
  int cached_row = -1;  // -1 empty, 0 the prompt line, else a row of the current window
  uint8_t row_cache[ROW_BYTES] = {};
  int update_all_pending = 0;
  int close_pending = 0;
  int prompt_pending = 0;
  int repaint_all = 1;
  int pending_cursor_row = -1;
  int pending_cursor_col = -1;
};

constinit VideoState video;
constinit CompositionState composition;

constexpr int CURSOR_HIDDEN = 0;

}  // namespace

namespace screen_detail {
constexpr std::array<uint8_t, ROW_BYTES> make_blank_row() {
  std::array<uint8_t, ROW_BYTES> row = {};
  for (int c = 0; c < SCREEN_COLS; ++c) {
    row[size_t(2 * c)] = ' ';
    row[size_t(2 * c + 1)] = 1;
  }
  return row;
}
constinit const std::array<uint8_t, ROW_BYTES> blank_row = make_blank_row();
}  // namespace screen_detail

// Indexed by element 1..11 within each style: top right, top left, bottom left, bottom
// right, left tee, right tee, horizontal, vertical, cross, bottom tee, top tee.
const uint8_t box_chars[77] = {
    0xBF, 0xDA, 0xC0, 0xD9, 0xC3, 0xB4, 0xC4, 0xB3, 0xC5, 0xC1, 0xC2,  // single
    0xB8, 0xD5, 0xD4, 0xBE, 0xC6, 0xB5, 0xCD, 0xB3, 0xD8, 0xCF, 0xD1,  // double across
    0xB7, 0xD6, 0xD3, 0xBD, 0xC7, 0xB6, 0xC4, 0xBA, 0xD7, 0xD0, 0xD2,  // double down
    0xBB, 0xC9, 0xC8, 0xBC, 0xCC, 0xB9, 0xCD, 0xBA, 0xCE, 0xCA, 0xCB,  // double
    0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB,  // solid blocks
    0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2D, 0x7C, 0x2B, 0x2B, 0x2B,  // ASCII
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,  // blanks
};

const uint8_t colour_attribute_table[16] = {0x00, 0x03, 0x6F, 0x2F, 0x13, 0x0F, 0x6E, 0x0C,
                                            0x1F, 0x0E, 0x1F, 0x2F, 0x3F, 0x4F, 0x5F, 0x6F};
const uint8_t mono_attribute_table[16] = {0x00, 0x07, 0x70, 0x01, 0x87, 0x0F, 0xF0, 0x09,
                                          0x8F, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07};

int colour_mode() { return video.colour_mode; }

void set_attribute_table(const uint8_t table[16]) {
  if (table) memcpy(video.attribute_table, table, sizeof video.attribute_table);
}
const uint8_t* attribute_table() { return video.attribute_table; }

int update_all_pending() { return composition.update_all_pending; }
int close_pending() { return composition.close_pending; }

namespace screen_detail {

void mark_update_all() { composition.update_all_pending = 1; }
void mark_close_pending() { composition.close_pending = 1; }
void mark_prompt_pending() { composition.prompt_pending = 1; }

void set_pending_cursor(int row, int col) {
  composition.pending_cursor_row = row;
  composition.pending_cursor_col = col;
}

int cursor_shape_of(int code) {
  return code == -1  ? video.cursor_shape_startup
         : code == 1 ? video.cursor_shape_visible
                     : CURSOR_HIDDEN;
}

int screen_init() {
  if (term_kind() == TERM_NONE && !term_open_curses())
    fatal_error("Kestrano needs a terminal (standard input and output must be one)");
  term_resume();
  int columns = term_columns();
  video.last_column = (columns > 0 ? columns : SCREEN_COLS) - 1;
  video.last_row = 24;
  video.colour_mode = term_colour() ? 1 : 0;
  set_attribute_table(video.colour_mode ? colour_attribute_table : mono_attribute_table);
  // The terminal has no scan-line shapes: the start-up shape is its normal cursor, the
  // editing shape its very visible one.
  video.cursor_shape_startup = 1;
  video.cursor_shape_visible = 2;
  set_cursor(0);
  return 1;
}

void put_cell(int row, int col, int attr, int ch) {
  uint8_t shown = video.attribute_table[attr & 0x0F];
  uint8_t code = uint8_t(ch);
  uint8_t glyph = code;
  // A code outside the table shows as itself rather than reading past it.
  if ((attr & BOX_FLAG) && code >= 1 && code <= sizeof box_chars) glyph = box_chars[code - 1];
  term_put_cell(row, col, shown, glyph);
}

void flush_row() {
  if (composition.cached_row == -1) return;
  int r = composition.cached_row;
  composition.cached_row = -1;
  const Window* w = current_window();
  if (!w) return;
  const uint8_t* src;
  int screen_row, screen_col, cells;
  if (r == 0) {
    if (!w->prompt_line) return;
    src = w->prompt_line;
    screen_row = PROMPT_ROW;
    screen_col = 0;
    cells = SCREEN_COLS;
  } else {
    if (r > w->rows) return;
    src = w->buffer + (r - 1) * w->stride;
    screen_row = w->screen_row + r - 1;
    screen_col = w->screen_col;
    cells = w->shown_width / 2;
  }
  // Never the 25th line, and nothing outside the managed screen.
  if (screen_row < 0 || screen_row >= SCREEN_ROWS) return;
  const uint8_t* cache = composition.row_cache;
  for (int c = 0; c < cells; ++c) {
    if (src[2 * c] == cache[2 * c] && src[2 * c + 1] == cache[2 * c + 1]) continue;
    int col = screen_col + c;
    if (col < 0 || col >= SCREEN_COLS) continue;
    put_cell(screen_row, col, src[2 * c + 1], src[2 * c]);
  }
}

void before_cell_write(int row) {
  if (composition.update_all_pending) return;
  if (row != composition.cached_row) flush_row();
  if (composition.close_pending) screen_update();
  if (composition.cached_row != -1) return;
  const Window* w = current_window();
  const uint8_t* cells = row_cells(row);
  if (!w || !cells) return;
  size_t bytes = row == 0 ? size_t(ROW_BYTES) : size_t(w->stride);
  memcpy(composition.row_cache, cells, bytes);
  composition.cached_row = row;
}

void drop_row_cache() { composition.cached_row = -1; }

void move_hw_cursor(int row, int col) {
  flush_row();
  term_move_cursor(row, col);
}

void video_state_reset() {
  video = VideoState{};
  composition = CompositionState{};
}

}  // namespace screen_detail

namespace {
// Copies the part of a window row that lies on the screen into a composition row.
void copy_clipped(uint8_t* dest, const uint8_t* src, int screen_col, int width_bytes) {
  int first = 0;
  int cells = width_bytes / 2;
  if (screen_col < 0) first = -screen_col;
  int last = cells;
  if (screen_col + last > SCREEN_COLS) last = SCREEN_COLS - screen_col;
  if (first >= last) return;
  memcpy(dest + 2 * (screen_col + first), src + 2 * first, size_t(2 * (last - first)));
}

// Marks the windows that cover screen row i (WIN_ON_ROW) and tells whether the row needs
// composing: a window on it is new or moved (dirty) or closing; the prompt row always does.
bool mark_windows_on_row(Window* stack, int i) {
  int need = i == PROMPT_ROW ? 1 : 0;
  for (Window* w = stack; w; w = w->next_up) {
    if (w->screen_row <= i && w->screen_row + int(w->shown_rows) > i) {
      w->win_state |= WIN_ON_ROW;
      need |= w->win_state & (WIN_DIRTY | WIN_CLOSING);
    } else {
      w->win_state &= uint16_t(~WIN_ON_ROW);
    }
  }
  return need != 0;
}

// Composes screen row i twice from the stack, bottom to top over the blank row: old_row as
// the screen shows it now (without dirty windows, with closing ones and with prompt lines
// that are not new) and new_row as it is to show (without closing windows).
void compose_row(const Window* stack, int i, uint8_t* old_row, uint8_t* new_row) {
  memcpy(old_row, blank_row.data(), ROW_BYTES);
  memcpy(new_row, blank_row.data(), ROW_BYTES);
  for (const Window* w = stack; w; w = w->next_up) {
    if (w->win_state & WIN_ON_ROW) {
      const uint8_t* src = w->buffer + (i - w->screen_row) * w->stride;
      if (!(w->win_state & WIN_DIRTY)) copy_clipped(old_row, src, w->screen_col, w->shown_width);
      if (!(w->win_state & WIN_CLOSING))
        copy_clipped(new_row, src, w->screen_col, w->shown_width);
    }
    if (i == PROMPT_ROW && w->prompt_line) {
      if (!(w->win_state & WIN_CLOSING)) memcpy(new_row, w->prompt_line, ROW_BYTES);
      if (!(w->win_state & WIN_PROMPT_NEW)) memcpy(old_row, w->prompt_line, ROW_BYTES);
    }
  }
}

// Writes the cells of screen row i where new_row differs from old_row.
void write_changes(int i, const uint8_t* old_row, const uint8_t* new_row) {
  for (int c = 0; c < SCREEN_COLS; ++c) {
    const uint8_t* n = new_row + 2 * c;
    const uint8_t* o = old_row + 2 * c;
    if (n[0] != o[0] || n[1] != o[1]) put_cell(i, c, n[1], n[0]);
  }
}
}  // namespace

void screen_update() {
  flush_row();
  if (!composition.update_all_pending && !composition.close_pending &&
      !composition.prompt_pending)
    return;
  uint8_t old_row[ROW_BYTES];
  uint8_t new_row[ROW_BYTES];
  for (int i = 0; i < SCREEN_ROWS; ++i) {
    if (!mark_windows_on_row(window_stack(), i)) continue;
    compose_row(window_stack(), i, old_row, new_row);
    if (composition.repaint_all) memset(old_row, 0, ROW_BYTES);
    write_changes(i, old_row, new_row);
  }
  composition.update_all_pending = 0;
  composition.close_pending = 0;
  composition.prompt_pending = 0;
  composition.repaint_all = 0;
  for (Window* w = window_stack(); w;) {
    Window* up = w->next_up;
    if (w->win_state & WIN_CLOSING)
      release_window(w);
    else
      w->win_state = 0;
    w = up;
  }
  set_row_table(current_window());
  if (composition.pending_cursor_row != -1) {
    move_hw_cursor(composition.pending_cursor_row, composition.pending_cursor_col);
    set_pending_cursor(-1, -1);
  }
}

void screen_flush() {
  screen_update();
  term_flush();
}

void screen_suspend() {
  screen_update();
  term_clear();
  video.saved_cursor_code = set_cursor(-1);
  move_hw_cursor(1, 1);
  composition.update_all_pending = 1;
  term_suspend();
}

void screen_redraw() {
  term_resume();
  // Whatever the terminal shows now (another program's output, line noise) is unknown.
  term_invalidate();
  set_cursor(0);
  for (Window* w = window_stack(); w; w = w->next_up)
    if (!(w->win_state & WIN_CLOSING)) w->win_state = WIN_DIRTY;
  composition.repaint_all = 1;
  composition.update_all_pending = 1;
  screen_update();
  set_cursor(video.saved_cursor_code);
}

void screen_reset() {
  free_all_windows();
  video_state_reset();
  output_state_reset();
  keyboard_state_reset();
  message_state_reset();
}
