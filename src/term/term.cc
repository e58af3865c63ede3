/*
 * Forwards each terminal call through one shared pointer to a table of device functions. Opening
 * closes the current device before storing the new one, and closing empties the pointer. With no
 * device, output calls do nothing and queries return fixed answers, so callers need not check
 * first.
 */
#include "term/term.h"

#include "term/term_device.h"

namespace {
struct TermState {
  const TermDevice* device = nullptr;
};
constinit TermState state;
}  // namespace

// Swaps the pointer only; the device held before is not closed, unlike in the open functions.
void term_set_device(const TermDevice* device) { state.device = device; }
const TermDevice* term_device() { return state.device; }

int term_open_curses() {
  term_close();
  const TermDevice* device = curses_device_open();
  // The earlier device is already closed by now, so a failure leaves none and term_kind gives
  // TERM_NONE.
  if (!device) return 0;
  state.device = device;
  return 1;
}

int term_open_memory(bool colour) {
  term_close();
  state.device = memory_device_open(colour);
  return 1;
}

void term_close() {
  const TermDevice* device = state.device;
  // Cleared before close runs, so a second call, such as the curses device's exit handler, finds
  // null and does nothing.
  state.device = nullptr;
  if (device) device->close();
}

TermKind term_kind() { return state.device ? state.device->kind : TERM_NONE; }

int term_colour() { return state.device ? state.device->colour() : 0; }
int term_columns() { return state.device ? state.device->columns() : 80; }

void term_put_cell(int row, int col, uint8_t video_attr, uint8_t ch) {
  if (state.device) state.device->put_cell(row, col, video_attr, ch);
}
void term_put_text_cell(int row, int col, uint8_t video_attr, TextChar text) {
  if (state.device) state.device->put_text_cell(row, col, video_attr, text);
}
int term_shows_unicode() { return state.device ? state.device->shows_unicode() : 0; }
void term_move_cursor(int row, int col) {
  if (state.device) state.device->move_cursor(row, col);
}
void term_set_cursor_shape(int shape) {
  if (state.device) state.device->set_cursor_shape(shape);
}
void term_clear() {
  if (state.device) state.device->clear();
}
void term_flush() {
  if (state.device) state.device->flush();
}
void term_read_key(int* scan, int* ch) {
  if (state.device) {
    state.device->read_key(scan, ch);
    return;
  }
  // Without a device there is nothing to wait for; report a quit so callers end instead of
  // spinning.
  *scan = TERM_KEY_QUIT;
  *ch = 0;
}
// Without a device this says 1, because term_read_key then returns its quit at once.
int term_key_waiting() { return state.device ? state.device->key_waiting() : 1; }
void term_bell() {
  if (state.device) state.device->bell();
}
void term_suspend() {
  if (state.device) state.device->suspend();
}
void term_resume() {
  if (state.device) state.device->resume();
}
void term_discard_input() {
  if (state.device) state.device->discard_input();
}
void term_invalidate() {
  if (state.device) state.device->invalidate();
}
