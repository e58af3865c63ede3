// Text, repeat, fill, box and prompt-line output into the current window. Every cell goes
// through put_char, which keeps the row cache so that the changes of a row reach the screen
// when output moves on to another row.

#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/base.h"
#include "screen/screen.h"
#include "screen/screen_internal.h"

using namespace screen_detail;

namespace {
constexpr int FILL_CHAR = ' ';

struct OutputState {
  int box_style = 0;  // the style of draw_box and draw_divider, 0..BOX_STYLE_COUNT - 1
  char format_buffer[SCREEN_COLS + 1] = {};
};
constinit OutputState output;

int window_cols(const Window* w) { return w->stride / 2; }

// Gives the window a prompt line (blank) when it has none. Returns 1 when the caller must
// bring the screen up to date for the new line to show (a window already on the screen).
int ensure_prompt_line(Window* w) {
  bool created = false;
  if (!w->prompt_line) {
    w->prompt_line = static_cast<uint8_t*>(alloc_or_die(ROW_BYTES));
    memcpy(w->prompt_line, blank_row.data(), ROW_BYTES);
    if (w == current_window()) set_row_table(w);
    created = true;
  }
  if (w->win_state & WIN_DIRTY) {
    w->win_state |= WIN_PROMPT_NEW;
    return 0;
  }
  if (created) {
    w->win_state |= WIN_PROMPT_NEW;
    mark_prompt_pending();
    return 1;
  }
  return 0;
}
}  // namespace

int get_box_style() { return output.box_style; }
void set_box_style(int style) {
  // A style outside the table would index past box_chars when its codes are shown.
  if (style >= 0 && style < BOX_STYLE_COUNT) output.box_style = style;
}

int format_to_buffer(const char* format, va_list args) {
  int n = vsnprintf(output.format_buffer, sizeof output.format_buffer, format, args);
  if (n < 0) {
    output.format_buffer[0] = '\0';
    return 0;
  }
  return n < SCREEN_COLS ? n : SCREEN_COLS;
}

const char* format_buffer() { return output.format_buffer; }

namespace {

// Whether (row, col) is a cell of the current window that output may write: cells outside the
// window (or on the prompt line before show_prompt gave it one) are dropped, the row table
// having no valid entry for them.
bool writable(const Window* w, int row, int col) {
  if (!w || row < 0 || row > w->rows || col < 1) return false;
  return row == 0 ? w->prompt_line && col <= SCREEN_COLS : col <= window_cols(w);
}

bool holds_char(const uint8_t* cells, int c) { return cells[2 * c + 1] & TEXT_FLAG; }

// Cell c (0-based) of a row is about to be written: when it holds half of a two-column
// character, the other half becomes a blank of its own, as on a terminal.
void release_partner(uint8_t* cells, const TextChar* text, int c, int columns) {
  if (!text || !holds_char(cells, c)) return;
  int other = -1;
  if (text[c] == TEXT_CHAR_PAD && c > 0 && holds_char(cells, c - 1) && text_char_width(text[c - 1]) == 2)
    other = c - 1;
  else if (text_char_width(text[c]) == 2 && c + 1 < columns && holds_char(cells, c + 1))
    other = c + 1;
  if (other < 0) return;
  cells[2 * other] = ' ';
  cells[2 * other + 1] &= uint8_t(~TEXT_FLAG);
}

}  // namespace

void put_char(int row, int col, int attr, int ch) {
  const Window* w = current_window();
  if (!writable(w, row, col)) return;
  before_cell_write(row);
  uint8_t* cells = row_cells(row);
  if (!cells) return;
  release_partner(cells, row_text(row, false), col - 1, window_cols(w));
  uint8_t* cell = cells + 2 * (col - 1);
  cell[0] = uint8_t(ch);
  cell[1] = uint8_t(attr);
}

int put_text_char(int row, int col, int attr, TextChar c) {
  const Window* w = current_window();
  const int width = text_char_width(c);
  if (!writable(w, row, col) || width == 0) return 0;
  // The prompt line holds the program's own texts, code page 437 only.
  if (row == 0) {
    put_char(row, col, attr, '?');
    return 1;
  }
  // Never split by the window's edge: a blank in its place.
  if (width == 2 && col == window_cols(w)) {
    put_char(row, col, attr, ' ');
    return 1;
  }
  before_cell_write(row);
  uint8_t* cells = row_cells(row);
  TextChar* text = row_text(row, true);
  if (!cells) return 0;
  const int at = col - 1;
  release_partner(cells, text, at, window_cols(w));
  if (width == 2) release_partner(cells, text, at + 1, window_cols(w));
  const uint8_t shown = uint8_t((attr & 0x0F) | TEXT_FLAG);
  cells[2 * at] = 0;
  cells[2 * at + 1] = shown;
  text[at] = c;
  if (width == 2) {
    cells[2 * at + 2] = 0;
    cells[2 * at + 3] = shown;
    text[at + 1] = TEXT_CHAR_PAD;
  }
  return width;
}

int put_utf8(int row, int col, int attr, int width, const char* text, size_t length) {
  if (!text) return 0;
  const std::string_view all(text, length);
  int used = 0;
  for (size_t at = 0; at < all.size() && used < width;) {
    TextCluster c = text_cluster_at(all, at);
    const std::string_view cluster = all.substr(at, c.length);
    at += c.length;
    const unsigned char first = static_cast<unsigned char>(cluster[0]);
    if (c.length == 1 && first >= 0x20 && first < 0x7F) {
      // Printable ASCII is the code page's own byte.
      put_char(row, col + used++, attr, first);
      continue;
    }
    TextChar ch = c.show == TEXT_SHOWN ? text_char_of(cluster, c.width) : TEXT_CHAR_NONE;
    if (ch == TEXT_CHAR_NONE) {
      put_char(row, col + used++, attr, '?');
      continue;
    }
    if (used + c.width > width) {
      // A two-column character past the end of the field: never half of it, a blank instead.
      put_char(row, col + used++, attr, ' ');
      break;
    }
    used += put_text_char(row, col + used, attr, ch);
  }
  return used;
}

int put_stored_padded(int row, int col, int attr, int width, const char* text, int encoding) {
  if (encoding != TEXT_UTF8) return put_padded(row, col, attr, width, text);
  int n = text ? put_utf8(row, col, attr, width, text, strlen(text)) : 0;
  put_repeat(row, col + n, attr, width - n, ' ');
  return width;
}

int put_text(int row, int col, int attr, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = format_to_buffer(format, args);
  va_end(args);
  for (int i = 0; i < n; ++i) put_char(row, col + i, attr, uint8_t(output.format_buffer[i]));
  return n;
}

void put_repeat(int row, int col, int attr, int count, int ch) {
  for (int i = 0; i < count; ++i) put_char(row, col + i, attr, ch);
}

void put_repeat_down(int row, int col, int attr, int count, int ch) {
  for (int i = 0; i < count; ++i) put_char(row + i, col, attr, ch);
}

void fill_rows(int row, int col, int attr, int nrows, int ncols) {
  for (int i = 0; i < nrows; ++i) put_repeat(row + i, col, attr, ncols, FILL_CHAR);
}

int put_string(int row, int col, int attr, int max, const char* text) {
  int n = 0;
  if (!text) return 0;
  while (n < max && text[n]) {
    put_char(row, col + n, attr, uint8_t(text[n]));
    ++n;
  }
  return n;
}

int put_text_padded(int row, int col, int attr, int width, const char* format, ...) {
  va_list args;
  va_start(args, format);
  format_to_buffer(format, args);
  va_end(args);
  int n = put_string(row, col, attr, width, output.format_buffer);
  put_repeat(row, col + n, 1, width - n, ' ');
  return n;
}

int put_padded(int row, int col, int attr, int width, const char* text) {
  int n = put_string(row, col, attr, width, text);
  put_repeat(row, col + n, attr, width - n, ' ');
  return width;
}

int put_centred(int row, int col, int attr, int width, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int len = format_to_buffer(format, args);
  va_end(args);
  int start = col + (width - len) / 2;
  put_string(row, start, attr, len, output.format_buffer);
  return width;
}

void draw_box(int top, int left, int attr, int rows, int cols) {
  const Window* w = current_window();
  if (!w || w->rows < 2 || window_cols(w) < 2) return;
  if (rows < 2 || cols < 2) return;
  attr |= BOX_FLAG;
  int s = output.box_style * 11;
  int bottom = top + rows - 1;
  int right = left + cols - 1;
  put_char(top, left, attr, s + 2);
  put_repeat(top, left + 1, attr, cols - 2, s + 7);
  put_char(top, right, attr, s + 1);
  put_char(bottom, left, attr, s + 3);
  put_repeat(bottom, left + 1, attr, cols - 2, s + 7);
  put_char(bottom, right, attr, s + 4);
  put_repeat_down(top + 1, left, attr, rows - 2, s + 8);
  put_repeat_down(top + 1, right, attr, rows - 2, s + 8);
}

void win_frame(int style, int attr) {
  const Window* w = current_window();
  if (!w) return;
  int saved = output.box_style;
  set_box_style(style);
  draw_box(1, 1, attr, w->rows, window_cols(w));
  output.box_style = saved;
}

void draw_divider(int row, int col, int attr, int width) {
  attr |= BOX_FLAG;
  int s = output.box_style * 11;
  put_char(row, col, attr, s + 5);
  put_repeat(row, col + 1, attr, width - 2, s + 7);
  put_char(row, col + width - 1, attr, s + 6);
}

void show_prompt(const char* text) {
  Window* w = current_window();
  if (!w || !text) return;
  int update = ensure_prompt_line(w);
  put_repeat(0, 1, 5, SCREEN_COLS, ' ');
  int col = 2;
  bool highlight = false;
  for (const char* p = text; col <= SCREEN_COLS && *p; ++p) {
    if (*p == '^') {
      highlight = !highlight;
    } else if (*p == '>') {
      // The right part is drawn as plain text: a prompt is never read as a format.
      const char* right = p + 1;
      int len = int(strnlen(right, SCREEN_COLS));
      put_string(0, SCREEN_COLS - len, 2, len, right);
      break;
    } else {
      put_char(0, col, highlight ? 2 : 5, uint8_t(*p));
      ++col;
    }
  }
  if (update) screen_update();
}

namespace screen_detail {
void output_state_reset() { output = OutputState{}; }
}  // namespace screen_detail
