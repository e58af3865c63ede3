#pragma once
// Internal to the screen folder: the runtime's one state record, shared by the files that
// implement the video state and composition (video.cc), the window stack (window.cc), the
// output operations (output.cc), the keyboard and cursor (keyboard.cc) and the message box
// and exit (message.cc). Nothing outside this folder includes it.

#include <cstdint>

#include "screen/screen.h"

namespace screen_detail {

constexpr int SCREEN_ROWS = 24;  // managed rows 0..23; row 23 is the prompt line
constexpr int SCREEN_COLS = 80;
constexpr int ROW_BYTES = SCREEN_COLS * 2;
constexpr int PROMPT_ROW = 23;

struct ScreenState {
  // video state
  int colour_mode = 0;
  uint8_t attribute_table[16] = {};
  int last_column = 79;
  int last_row = 24;
  int cursor_shape_startup = 1;  // device shapes: the terminal's normal cursor
  int cursor_shape_visible = 2;  // and its very visible one for editing
  // screen state
  uint8_t blank_row[ROW_BYTES] = {};
  int cached_row = -1;
  uint8_t row_cache[ROW_BYTES] = {};
  uint8_t new_row[ROW_BYTES] = {};
  uint8_t old_row[ROW_BYTES] = {};
  int update_all_pending = 0;
  int close_pending = 0;
  int prompt_pending = 0;
  int repaint_all = 1;
  int pending_cursor_row = -1;
  int pending_cursor_col = -1;
  // window stack
  Window* window_stack = nullptr;
  Window* current_window = nullptr;
  uint8_t* row_table[25] = {};
  // output
  int box_style = 0;
  char format_buffer[SCREEN_COLS + 1] = {};
  // keyboard and cursor
  int cursor_code = -999;
  int saved_cursor_code = -999;
  // exit
  void (*exit_handler)() = nullptr;
  void (*terminate_handler)() = nullptr;
  void (*message_handler)(const char* text) = nullptr;
  int quitting = 0;  // a quit signal is being handled
};

extern constinit ScreenState state;

constexpr int CURSOR_HIDDEN = 0;

// Frees every window record and buffer (tests and the last close).
void free_all_windows();

}  // namespace screen_detail
