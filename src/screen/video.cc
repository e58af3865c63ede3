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
  TextChar row_cache_text[SCREEN_COLS] = {};  // its characters, where the row had any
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

void put_text_cell(int row, int col, int attr, TextChar c) {
  term_put_text_cell(row, col, video.attribute_table[attr & 0x0F], c);
}

}  // namespace screen_detail

namespace {

// A row of cells with the characters beside them (text null: no cell holds one).
struct CellRow {
  const uint8_t* cells;
  const TextChar* text;
};

TextChar char_at(const CellRow& r, int c) {
  return r.text && (r.cells[2 * c + 1] & TEXT_FLAG) ? r.text[c] : TEXT_CHAR_NONE;
}

bool same_cell(const CellRow& a, const CellRow& b, int c) {
  return a.cells[2 * c] == b.cells[2 * c] && a.cells[2 * c + 1] == b.cells[2 * c + 1] &&
         char_at(a, c) == char_at(b, c);
}

// Writes the cells of now (n cells from screen column col0 of screen row) that differ from
// before. The right half of a two-column character is drawn with its left half (written again
// when only the right half changed); a half whose other half lies off the screen shows as a
// blank.
void write_row_changes(int screen_row, int col0, int n, const CellRow& now, const CellRow& before) {
  int written = -2;
  for (int c = 0; c < n; ++c) {
    const int col = col0 + c;
    if (col < 0 || col >= SCREEN_COLS || same_cell(now, before, c)) continue;
    const uint8_t attr = now.cells[2 * c + 1];
    const TextChar t = char_at(now, c);
    if (t == TEXT_CHAR_PAD) {
      const TextChar head = c > 0 ? char_at(now, c - 1) : TEXT_CHAR_NONE;
      if (text_char_width(head) == 2 && col > 0) {
        if (written != c - 1) put_text_cell(screen_row, col - 1, now.cells[2 * c - 1], head);
      } else {
        put_cell(screen_row, col, attr & 0x0F, ' ');
      }
    } else if (t != TEXT_CHAR_NONE) {
      if (text_char_width(t) == 2 && (col + 1 >= SCREEN_COLS || c + 1 >= n))
        put_cell(screen_row, col, attr & 0x0F, ' ');
      else
        put_text_cell(screen_row, col, attr, t);
    } else {
      put_cell(screen_row, col, attr, now.cells[2 * c]);
    }
    written = c;
  }
}

}  // namespace

namespace screen_detail {

void flush_row() {
  if (composition.cached_row == -1) return;
  int r = composition.cached_row;
  composition.cached_row = -1;
  const Window* w = current_window();
  if (!w) return;
  const uint8_t* src;
  const TextChar* src_text = nullptr;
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
    src_text = row_text(r, false);
    screen_row = w->screen_row + r - 1;
    screen_col = w->screen_col;
    cells = w->shown_width / 2;
  }
  // Never the 25th line, and nothing outside the managed screen.
  if (screen_row < 0 || screen_row >= SCREEN_ROWS) return;
  // A cell of the cache holds a character only where the row held one when it was cached,
  // and then the row had its characters already.
  write_row_changes(screen_row, screen_col, cells, CellRow{src, src_text},
                    CellRow{composition.row_cache, src_text ? composition.row_cache_text : nullptr});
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
  if (const TextChar* text = row_text(row, false))
    memcpy(composition.row_cache_text, text, bytes / 2 * sizeof(TextChar));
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
// One composed screen row: its cells and the characters beside them.
struct ComposedRow {
  uint8_t cells[ROW_BYTES];
  TextChar text[SCREEN_COLS];
};

// Copies the part of a window row that lies on the screen into a composition row, with its
// characters when the window holds any.
void copy_clipped(ComposedRow* dest, const uint8_t* src, const TextChar* src_text, int screen_col,
                  int width_bytes) {
  int first = 0;
  int cells = width_bytes / 2;
  if (screen_col < 0) first = -screen_col;
  int last = cells;
  if (screen_col + last > SCREEN_COLS) last = SCREEN_COLS - screen_col;
  if (first >= last) return;
  memcpy(dest->cells + 2 * (screen_col + first), src + 2 * first, size_t(2 * (last - first)));
  if (src_text)
    memcpy(dest->text + screen_col + first, src_text + first,
           size_t(last - first) * sizeof(TextChar));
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

// A window laid over another can cover one half of a two-column character: the half that
// is left shows as a blank, never as half a character.
void blank_split_characters(ComposedRow* row) {
  CellRow r{row->cells, row->text};
  for (int c = 0; c < SCREEN_COLS; ++c) {
    TextChar t = char_at(r, c);
    bool split = false;
    if (t == TEXT_CHAR_PAD)
      split = c == 0 || text_char_width(char_at(r, c - 1)) != 2;
    else if (text_char_width(t) == 2)
      split = c + 1 == SCREEN_COLS || char_at(r, c + 1) != TEXT_CHAR_PAD;
    if (split) {
      row->cells[2 * c] = ' ';
      row->cells[2 * c + 1] &= uint8_t(~TEXT_FLAG);
    }
  }
}

// Composes screen row i twice from the stack, bottom to top over the blank row: old_row as
// the screen shows it now (without dirty windows, with closing ones and with prompt lines
// that are not new) and new_row as it is to show (without closing windows).
void compose_row(const Window* stack, int i, ComposedRow* old_row, ComposedRow* new_row) {
  memcpy(old_row->cells, blank_row.data(), ROW_BYTES);
  memcpy(new_row->cells, blank_row.data(), ROW_BYTES);
  for (const Window* w = stack; w; w = w->next_up) {
    if (w->win_state & WIN_ON_ROW) {
      const uint8_t* src = w->buffer + (i - w->screen_row) * w->stride;
      const TextChar* src_text = w->text ? w->text + (i - w->screen_row) * (w->stride / 2) : nullptr;
      if (!(w->win_state & WIN_DIRTY))
        copy_clipped(old_row, src, src_text, w->screen_col, w->shown_width);
      if (!(w->win_state & WIN_CLOSING))
        copy_clipped(new_row, src, src_text, w->screen_col, w->shown_width);
    }
    if (i == PROMPT_ROW && w->prompt_line) {
      if (!(w->win_state & WIN_CLOSING)) memcpy(new_row->cells, w->prompt_line, ROW_BYTES);
      if (!(w->win_state & WIN_PROMPT_NEW)) memcpy(old_row->cells, w->prompt_line, ROW_BYTES);
    }
  }
  blank_split_characters(old_row);
  blank_split_characters(new_row);
}
}  // namespace

void screen_update() {
  flush_row();
  if (!composition.update_all_pending && !composition.close_pending &&
      !composition.prompt_pending)
    return;
  ComposedRow old_row;
  ComposedRow new_row;
  for (int i = 0; i < SCREEN_ROWS; ++i) {
    if (!mark_windows_on_row(window_stack(), i)) continue;
    compose_row(window_stack(), i, &old_row, &new_row);
    if (composition.repaint_all) memset(old_row.cells, 0, ROW_BYTES);
    write_row_changes(i, 0, SCREEN_COLS, CellRow{new_row.cells, new_row.text},
                      CellRow{old_row.cells, old_row.text});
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
