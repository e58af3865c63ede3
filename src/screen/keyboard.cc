// The keyboard and the cursor. Every wait for a key brings the screen up to date first; the
// device reports each key as the PC keyboard would (scan code, character) and translate_key
// turns that into the program's KeyCode.

#include <cstdlib>

#include "screen/screen.h"
#include "screen/screen_internal.h"
#include "term/pc_keys.h"
#include "term/term.h"

using namespace screen_detail;

namespace {

struct KeyboardState {
  int cursor_code = -999;  // the code last selected by set_cursor
  void (*terminate_handler)() = nullptr;
  int quitting = 0;  // a quit signal is being handled
  char32_t typed_char = 0;  // the character the last key returned stands for (get_typed_char)
};
constinit KeyboardState keyboard;

struct ScanKey {
  int scan;
  KeyCode code;
};
constexpr ScanKey SCAN_KEYS[] = {
    {SCAN_F1, KEY_F1},      {SCAN_F2, KEY_F2},       {SCAN_F3, KEY_F3},
    {SCAN_F4, KEY_F4},      {SCAN_F5, KEY_F5},       {SCAN_F6, KEY_F6},
    {SCAN_F7, KEY_F7},      {SCAN_F8, KEY_F8},       {SCAN_F9, KEY_F9},
    {SCAN_F10, KEY_F10},    {SCAN_HOME, KEY_HOME},   {SCAN_UP, KEY_UP},
    {SCAN_PGUP, KEY_PGUP},  {SCAN_LEFT, KEY_LEFT},   {SCAN_RIGHT, KEY_RIGHT},
    {SCAN_END, KEY_END},    {SCAN_DOWN, KEY_DOWN},   {SCAN_PGDN, KEY_PGDN},
    {SCAN_INS, KEY_INS},    {SCAN_DEL, KEY_DEL},
};

[[noreturn]] void quit_requested() {
  if (keyboard.terminate_handler) keyboard.terminate_handler();
  // No handler, or one that returned: end in order all the same.
  program_exit(nullptr, nullptr);
}
}  // namespace

void set_terminate_handler(void (*handler)()) { keyboard.terminate_handler = handler; }

KeyCode translate_key(int scan, int ch) {
  if (scan == TERM_KEY_CHARACTER) return KEY_CHARACTER;
  for (const ScanKey& key : SCAN_KEYS)
    if (key.scan == scan) return key.code;
  switch (ch & 0xFF) {
    case CHAR_BACKSPACE: return KEY_BACKSPACE;
    case CHAR_TAB: return KEY_TAB;
    case CHAR_LINE_FEED:
    case CHAR_RETURN: return KEY_RETURN;
    case CHAR_ESC: return KEY_ESC;
    default: return KeyCode(ch & 0xFF);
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
      if (keyboard.quitting) return KEY_RETURN;
      keyboard.quitting = 1;
      quit_requested();
    }
    keyboard.typed_char = 0;
    if (scan == TERM_KEY_CHARACTER) {
      // Beside the 16-bit codes: the character itself waits for get_typed_char.
      keyboard.typed_char = char32_t(ch);
      return KEY_CHARACTER;
    }
    ch &= 0xFF;
    if (ch >= 32 && ch <= 127) {
      keyboard.typed_char = cp437_unicode[ch];
      return ch;
    }
    if (ch == CHAR_CTRL_C) {
      // Ctrl-C only repaints. The repaint selects the cursor saved by the last suspend;
      // the caller is still waiting for its key, so its cursor comes back afterwards.
      int code = keyboard.cursor_code;
      screen_redraw();
      set_cursor(code);
      continue;
    }
    KeyCode code = translate_key(scan, ch);
    if (code >= 128 && code <= 255) keyboard.typed_char = cp437_unicode[code];
    return code;
  }
}

int key_waiting() { return term_key_waiting(); }

char32_t get_typed_char() { return keyboard.typed_char; }

int set_cursor(int code) {
  if (code == keyboard.cursor_code) return code;
  term_set_cursor_shape(cursor_shape_of(code));
  int old = keyboard.cursor_code;
  keyboard.cursor_code = code;
  return old;
}

void set_cursor_pos(int row, int col) {
  const Window* w = current_window();
  if (!w) return;
  int screen_row = w->screen_row + row - 1;
  int screen_col = w->screen_col + col - 1;
  if (update_all_pending())
    set_pending_cursor(screen_row, screen_col);
  else
    move_hw_cursor(screen_row, screen_col);
}

namespace screen_detail {
void keyboard_state_reset() { keyboard = KeyboardState{}; }
}  // namespace screen_detail
