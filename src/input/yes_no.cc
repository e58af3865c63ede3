// The yes/no field answered with one key, and the question on the bottom line.

#include <cstdarg>
#include <cstring>

#include "input/input.h"
#include "input/input_internal.h"
#include "screen/screen.h"

namespace {

// The question line is 80 columns: the question starts at column 3 and the three columns
// of the answer must follow it on the line.
constexpr int MAX_QUESTION = 75;

void draw_answer(int row, int col, int attr, int value) {
  put_padded(row, col, attr, 3, value ? "YES" : "NO");
}

}  // namespace

int edit_yes_no(int row, int col, int attr, int help_key, int value, ...) {
  ExitKeys exits;
  va_list args;
  va_start(args, value);
  read_exit_keys(exits, args);
  va_end(args);

  // Any nonzero value shows YES; the answer handed back is always 1 or 0.
  value = value ? 1 : 0;
  const int saved_cursor = set_cursor(1);
  int key;
  for (;;) {
    draw_answer(row, col, attr, value);
    set_cursor_pos(row, col);
    key = get_key();
    if (key == 'Y' || key == 'y') {
      value = 1;
      break;
    }
    if (key == 'N' || key == 'n') {
      value = 0;
      break;
    }
    if (key == KEY_RETURN) break;
    if (key == ' ') {
      value = !value;
      continue;
    }
    if (key == KEY_F1) {
      call_help(help_key);
      screen_update();
      continue;
    }
    if (is_exit_key(exits, key)) break;
  }
  set_last_exit_key(key);
  set_cursor(saved_cursor);
  draw_answer(row, col, attr, value);
  return value;
}

int ask_yes_no(int help_key, const char* format, ...) {
  win_open(24, 1, 1, 80);
  put_repeat(1, 1, 2, 80, ' ');
  va_list args;
  va_start(args, format);
  format_to_buffer(format, args);
  va_end(args);
  const char* question = format_buffer();
  int length = int(strlen(question));
  if (length > MAX_QUESTION) length = MAX_QUESTION;
  const int n = put_string(1, 3, 2, length, question);
  const int answer = edit_yes_no(1, 3 + n, 2, help_key, 1, 0);
  win_close();
  return answer;
}
