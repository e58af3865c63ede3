// Video state, attribute and box-character tables, the row cache and the composition of the
// window stack into the managed screen. The device (term/term.h) stands where the PC's video
// memory stood: every cell that reaches the screen goes through put_cell, and only cells
// whose contents change are written.

#include <cstring>

#include "base/base.h"
#include "screen/screen.h"
#include "screen/screen_internal.h"
#include "term/term.h"

using namespace screen_detail;

namespace screen_detail {
constinit ScreenState state;
}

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

int colour_mode() { return state.colour_mode; }

void set_attribute_table(const uint8_t table[16]) {
  if (table) memcpy(state.attribute_table, table, sizeof state.attribute_table);
}
const uint8_t* attribute_table() { return state.attribute_table; }

int get_box_style() { return state.box_style; }
void set_box_style(int style) {
  // A style outside the table would index past box_chars when its codes are shown.
  if (style >= 0 && style < BOX_STYLE_COUNT) state.box_style = style;
}

int update_all_pending() { return state.update_all_pending; }
int close_pending() { return state.close_pending; }

int screen_init() {
  if (term_kind() == TERM_NONE && !term_open_curses())
    fatal_error("Kestrano needs a terminal (standard input and output must be one)");
  term_resume();
  int columns = term_columns();
  state.last_column = (columns > 0 ? columns : SCREEN_COLS) - 1;
  state.last_row = 24;
  state.colour_mode = term_colour() ? 1 : 0;
  set_attribute_table(state.colour_mode ? colour_attribute_table : mono_attribute_table);
  // The terminal has no scan-line shapes: the start-up shape is its normal cursor, the
  // editing shape its very visible one.
  state.cursor_shape_startup = 1;
  state.cursor_shape_visible = 2;
  set_cursor(0);
  for (int c = 0; c < SCREEN_COLS; ++c) {
    state.blank_row[2 * c] = ' ';
    state.blank_row[2 * c + 1] = 1;
  }
  return 1;
}

void put_cell(int row, int col, int attr, int ch) {
  uint8_t video = state.attribute_table[attr & 0x0F];
  uint8_t code = uint8_t(ch);
  uint8_t glyph = code;
  // A code outside the table shows as itself rather than reading past it.
  if ((attr & BOX_FLAG) && code >= 1 && code <= sizeof box_chars) glyph = box_chars[code - 1];
  term_put_cell(row, col, video, glyph);
}

void flush_row() {
  if (state.cached_row == -1) return;
  int r = state.cached_row;
  state.cached_row = -1;
  Window* w = state.current_window;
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
  for (int c = 0; c < cells; ++c) {
    if (src[2 * c] == state.row_cache[2 * c] && src[2 * c + 1] == state.row_cache[2 * c + 1])
      continue;
    int col = screen_col + c;
    if (col < 0 || col >= SCREEN_COLS) continue;
    put_cell(screen_row, col, src[2 * c + 1], src[2 * c]);
  }
}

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
}  // namespace

void screen_update() {
  flush_row();
  if (!state.update_all_pending && !state.close_pending && !state.prompt_pending) return;
  for (int i = 0; i < SCREEN_ROWS; ++i) {
    int need = i == PROMPT_ROW ? 1 : 0;
    for (Window* w = state.window_stack; w; w = w->next_up) {
      if (w->screen_row <= i && w->screen_row + int(w->shown_rows) > i) {
        w->win_state |= WIN_ON_ROW;
        need |= w->win_state & (WIN_DIRTY | WIN_CLOSING);
      } else {
        w->win_state &= uint16_t(~WIN_ON_ROW);
      }
    }
    if (!need) continue;
    memcpy(state.old_row, state.blank_row, ROW_BYTES);
    memcpy(state.new_row, state.blank_row, ROW_BYTES);
    for (Window* w = state.window_stack; w; w = w->next_up) {
      if (w->win_state & WIN_ON_ROW) {
        const uint8_t* src = w->buffer + (i - w->screen_row) * w->stride;
        if (!(w->win_state & WIN_DIRTY))
          copy_clipped(state.old_row, src, w->screen_col, w->shown_width);
        if (!(w->win_state & WIN_CLOSING))
          copy_clipped(state.new_row, src, w->screen_col, w->shown_width);
      }
      if (i == PROMPT_ROW && w->prompt_line) {
        if (!(w->win_state & WIN_CLOSING)) memcpy(state.new_row, w->prompt_line, ROW_BYTES);
        if (!(w->win_state & WIN_PROMPT_NEW)) memcpy(state.old_row, w->prompt_line, ROW_BYTES);
      }
    }
    if (state.repaint_all) memset(state.old_row, 0, ROW_BYTES);
    for (int c = 0; c < SCREEN_COLS; ++c) {
      const uint8_t* n = state.new_row + 2 * c;
      const uint8_t* o = state.old_row + 2 * c;
      if (n[0] != o[0] || n[1] != o[1]) put_cell(i, c, n[1], n[0]);
    }
  }
  state.update_all_pending = 0;
  state.close_pending = 0;
  state.prompt_pending = 0;
  state.repaint_all = 0;
  for (Window* w = state.window_stack; w;) {
    Window* up = w->next_up;
    if (w->win_state & WIN_CLOSING)
      release_window(w);
    else
      w->win_state = 0;
    w = up;
  }
  set_row_table(state.current_window);
  if (state.pending_cursor_row != -1) {
    move_hw_cursor(state.pending_cursor_row, state.pending_cursor_col);
    state.pending_cursor_row = -1;
    state.pending_cursor_col = -1;
  }
}

void screen_suspend() {
  screen_update();
  term_clear();
  state.saved_cursor_code = set_cursor(-1);
  move_hw_cursor(1, 1);
  state.update_all_pending = 1;
  term_suspend();
}

void screen_redraw() {
  term_resume();
  // Whatever the terminal shows now (another program's output, line noise) is unknown.
  term_invalidate();
  set_cursor(0);
  for (Window* w = state.window_stack; w; w = w->next_up)
    if (!(w->win_state & WIN_CLOSING)) w->win_state = WIN_DIRTY;
  state.repaint_all = 1;
  state.update_all_pending = 1;
  screen_update();
  set_cursor(state.saved_cursor_code);
}

void move_hw_cursor(int row, int col) {
  flush_row();
  term_move_cursor(row, col);
}

void screen_reset() {
  free_all_windows();
  state = ScreenState{};
}
