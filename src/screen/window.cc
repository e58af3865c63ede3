// The window stack: a singly linked list from the bottom window upwards. Closing and moving
// only mark records; screen_update takes them off the screen and releases them.

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/base.h"
#include "screen/screen.h"
#include "screen/screen_internal.h"

using namespace screen_detail;

namespace {

struct WindowStackState {
  Window* window_stack = nullptr;  // the bottom window
  Window* current_window = nullptr;
  // Row k (1..rows) of the current window starts 2 bytes after entry k, its prompt line 2
  // bytes after entry 0, so that cell c of a row is at entry + 2 * c.
  uint8_t* row_table[25] = {};
};
constinit WindowStackState stack;

Window* top_window() {
  Window* w = stack.window_stack;
  while (w && w->next_up) w = w->next_up;
  return w;
}

// Links a zeroed record above the current window and makes it current.
Window* new_window_record() {
  Window* w = new (alloc_or_die(sizeof(Window))) Window{};
  Window* below = stack.current_window;
  if (!stack.window_stack || !below) {
    w->next_up = nullptr;
    stack.window_stack = w;
  } else {
    w->next_up = below->next_up;
    below->next_up = w;
  }
  stack.current_window = w;
  mark_update_all();
  return w;
}

void free_window(Window* w) {
  if (!(w->win_state & WIN_SHARED)) {
    free(w->buffer);
    free(w->text);
    free(w->prompt_line);
  }
  free(w);
}

// Keeps a window inside the managed screen. The runtime's callers always pass windows that
// fit; a window that does not is shrunk and shifted rather than allowed to write outside its
// buffer or the screen.
void fit_to_screen(int* top, int* left, int* rows, int* cols) {
  if (*rows < 1) *rows = 1;
  if (*rows > SCREEN_ROWS) *rows = SCREEN_ROWS;
  if (*cols < 1) *cols = 1;
  if (*cols > SCREEN_COLS) *cols = SCREEN_COLS;
  if (*top < 1) *top = 1;
  if (*top + *rows - 1 > SCREEN_ROWS) *top = SCREEN_ROWS - *rows + 1;
  if (*left < 1) *left = 1;
  if (*left + *cols - 1 > SCREEN_COLS) *left = SCREEN_COLS - *cols + 1;
}

}  // namespace

Window* current_window() { return stack.current_window; }
Window* window_stack() { return stack.window_stack; }

namespace screen_detail {
void set_row_table(Window* w) {
  if (!w) {
    for (auto& entry : stack.row_table) entry = nullptr;
    return;
  }
  stack.row_table[0] = w->prompt_line ? w->prompt_line - 2 : nullptr;
  for (int k = 1; k <= w->rows && k < 25; ++k)
    stack.row_table[k] = w->buffer - 2 + (k - 1) * w->stride;
}

uint8_t* row_cells(int row) {
  if (row < 0 || row >= 25 || !stack.row_table[row]) return nullptr;
  return stack.row_table[row] + 2;
}

TextChar* row_text(int row, bool make) {
  Window* w = stack.current_window;
  if (!w || row < 1 || row > w->rows) return nullptr;
  const size_t columns = w->stride / 2;
  if (!w->text) {
    if (!make) return nullptr;
    w->text = static_cast<TextChar*>(alloc_or_die(size_t(w->rows) * columns * sizeof(TextChar)));
  }
  return w->text + size_t(row - 1) * columns;
}
}  // namespace screen_detail

void win_open(int top, int left, int rows, int cols) {
  fit_to_screen(&top, &left, &rows, &cols);
  if (!stack.window_stack)
    screen_init();
  else
    flush_row();
  stack.current_window = top_window();
  Window* w = new_window_record();
  w->open_row = int16_t(top - 1);
  w->open_col = int16_t(left - 1);
  w->rows = uint16_t(rows);
  w->stride = uint16_t(cols * 2);
  w->screen_row = w->open_row;
  w->screen_col = w->open_col;
  w->shown_rows = w->rows;
  w->shown_width = w->stride;
  w->buffer = static_cast<uint8_t*>(alloc_or_die(size_t(rows) * w->stride));
  w->text = nullptr;
  w->prompt_line = nullptr;
  w->placement = nullptr;
  w->win_state = WIN_DIRTY;
  set_row_table(w);
  for (int k = 1; k <= rows; ++k) memcpy(row_cells(k), blank_row.data(), w->stride);
}

void win_open_placed(int top, int left, int rows, int cols, WindowPlacement* placement) {
  win_open(top, left, rows, cols);
  Window* w = stack.current_window;
  w->placement = placement;
  if (placement && (placement->col != 0 || placement->row != 0)) {
    w->screen_col = int16_t(placement->col - 1);
    w->screen_row = placement->row;
  }
}

void win_close() {
  if (!stack.window_stack) fatal_error("Window Stack Underflow");
  flush_row();
  Window* closing = stack.current_window;
  // The window below that output goes to next: the nearest one not itself closing, so that
  // output never lands in a record the next update will release.
  Window* below = nullptr;
  for (Window* w = stack.window_stack; w && w != closing; w = w->next_up)
    if (!(w->win_state & WIN_CLOSING)) below = w;
  if (!closing || !below) {
    // The last window: the screen goes back to the terminal's owner.
    screen_update();
    screen_suspend();
    free_all_windows();
    return;
  }
  closing->win_state = WIN_CLOSING;
  stack.current_window = below;
  set_row_table(below);
  mark_close_pending();
}

void win_move(int drow, int dcol) {
  if (drow == 0 && dcol == 0) return;
  if (!stack.current_window) return;
  screen_update();
  Window* old = stack.current_window;
  Window* w = new_window_record();
  Window* next_up = w->next_up;
  *w = *old;
  w->next_up = next_up;
  old->win_state = WIN_CLOSING | WIN_SHARED;
  old->placement = nullptr;
  w->win_state = WIN_DIRTY;
  w->screen_row = int16_t(w->screen_row + drow);
  w->screen_col = int16_t(w->screen_col + dcol);
}

namespace screen_detail {
void release_window(Window* w) {
  if (!w) return;
  if (stack.window_stack == w) {
    stack.window_stack = w->next_up;
    if (stack.current_window == w) stack.current_window = w->next_up;
  } else {
    Window* below = stack.window_stack;
    while (below && below->next_up != w) below = below->next_up;
    if (!below) return;  // not in the stack: nothing to unlink, nothing safe to free
    below->next_up = w->next_up;
    if (stack.current_window == w) stack.current_window = below;
  }
  if (WindowPlacement* p = w->placement) {
    int row = w->screen_row;
    int col = w->screen_col;
    if (row + int(w->shown_rows) > 0 && col <= 80 && col + int(w->shown_width) / 2 >= 0 &&
        row < 24) {
      p->col = int8_t(col + 1);
      p->row = int8_t(row);
    } else {
      p->col = 0;
      p->row = 0;
    }
  }
  free_window(w);
}

void free_all_windows() {
  for (Window* w = stack.window_stack; w;) {
    Window* up = w->next_up;
    free_window(w);
    w = up;
  }
  stack = WindowStackState{};
  drop_row_cache();
}
}  // namespace screen_detail
