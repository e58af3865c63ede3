// The keyboard and the cursor. Every wait for a key brings the screen up to date first; the
// device reports each key as the PC keyboard would (scan code, character) and translate_key
// turns that into the program's KeyCode.

#include <cstdlib>

#include "screen/screen.h"
#include "screen/screen_internal.h"
#include "term/term.h"

using namespace screen_detail;

namespace {
struct ScanKey {
  int scan;
  KeyCode code;
};
constexpr ScanKey SCAN_KEYS[] = {
    {59, KEY_F1},   {60, KEY_F2},    {61, KEY_F3},  {62, KEY_F4},   {63, KEY_F5},
    {64, KEY_F6},   {65, KEY_F7},    {66, KEY_F8},  {67, KEY_F9},   {68, KEY_F10},
    {71, KEY_HOME}, {72, KEY_UP},    {73, KEY_PGUP}, {75, KEY_LEFT}, {77, KEY_RIGHT},
    {79, KEY_END},  {80, KEY_DOWN},  {81, KEY_PGDN}, {82, KEY_INS},  {83, KEY_DEL},
};

[[noreturn]] void quit_requested() {
  if (state.terminate_handler) state.terminate_handler();
  // No handler, or one that returned: end in order all the same.
  program_exit(nullptr, nullptr);
}
}  // namespace

KeyCode translate_key(int scan, int ch) {
  for (const ScanKey& key : SCAN_KEYS)
    if (key.scan == scan) return key.code;
  switch (ch & 0xFF) {
    case 8: return KEY_BACKSPACE;
    case 9: return KEY_TAB;
    case 10:
    case 13: return KEY_RETURN;
    case 27: return KEY_ESC;
    default: return KeyCode(int8_t(uint8_t(ch)));
  }
}

KeyCode get_key() {
  for (;;) {
    screen_update();
    int scan = 0;
    int ch = 0;
    term_read_key(&scan, &ch);
    if (scan == TERM_KEY_QUIT) {
      // While the terminate handler closes the files, a message box it shows must not
      // wait for a user who has gone: Return closes it and the handler goes on.
      if (state.quitting) return KEY_RETURN;
      state.quitting = 1;
      quit_requested();
    }
    ch &= 0xFF;
    if (ch >= 32 && ch <= 127) return ch;
    if (ch == 3) {
      // Ctrl-C only repaints. The repaint selects the cursor saved by the last suspend;
      // the caller is still waiting for its key, so its cursor comes back afterwards.
      int code = state.cursor_code;
      screen_redraw();
      set_cursor(code);
      continue;
    }
    return translate_key(scan, ch);
  }
}

int set_cursor(int code) {
  if (code == state.cursor_code) return code;
  int shape = code == -1   ? state.cursor_shape_startup
              : code == 1 ? state.cursor_shape_visible
                          : CURSOR_HIDDEN;
  term_set_cursor_shape(shape);
  int old = state.cursor_code;
  state.cursor_code = code;
  return old;
}

void set_cursor_pos(int row, int col) {
  Window* w = state.current_window;
  if (!w) return;
  int screen_row = w->screen_row + row - 1;
  int screen_col = w->screen_col + col - 1;
  if (state.update_all_pending) {
    state.pending_cursor_row = screen_row;
    state.pending_cursor_col = screen_col;
  } else {
    move_hw_cursor(screen_row, screen_col);
  }
}
