// The message box, the bell and the orderly end of the program.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "base/base.h"
#include "screen/screen.h"
#include "screen/screen_internal.h"
#include "term/term.h"
#include "term/text_wrap.h"

using namespace screen_detail;

namespace {
struct MessageState {
  void (*exit_handler)() = nullptr;  // closes the record files before the program ends
  void (*message_handler)(const char* text) = nullptr;  // in place of the box (command line)
};
constinit MessageState message_state;

constexpr int MESSAGE_WIDTH = 64;

// The box of show_message over the last count (1 or 2) lines of the screen, "CR to Continue"
// on the last: rings the bell, waits for Return and closes again.
void show_box(const char* const* lines, int count) {
  win_open(25 - count, 1, count, 80);
  for (int r = 1; r <= count; ++r) {
    put_repeat(r, 1, 6, 80, ' ');
    put_padded(r, 2, 6, MESSAGE_WIDTH, lines[r - 1]);
  }
  put_text(count, 66, 6, "%s", "CR to Continue ");
  beep();
  while (get_key() != KEY_RETURN) {
  }
  // Only the standard input stream's own buffer goes: keys typed ahead stay queued for
  // the next reader.
  term_discard_input();
  fflush(stdout);
  win_close();
}
}  // namespace

void set_exit_handler(void (*handler)()) { message_state.exit_handler = handler; }

void set_message_handler(void (*handler)(const char* text)) { message_state.message_handler = handler; }

int show_message(const char* format, ...) {
  if (message_state.message_handler) {
    // No window and no key to wait for: the text goes whole, not cut to the box's width.
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    message_state.message_handler(text);
    return 1;
  }
  va_list args;
  va_start(args, format);
  format_to_buffer(format, args);
  va_end(args);
  // A copy of the text: the format buffer is shared by every formatted output.
  char message[SCREEN_COLS + 1];
  memcpy(message, format_buffer(), sizeof message);
  const char* lines[1] = {message};
  show_box(lines, 1);
  return 1;
}

int show_long_message(const char* text) {
  if (!text) return 1;
  if (message_state.message_handler) {
    message_state.message_handler(text);
    return 1;
  }
  std::vector<std::string> wrapped = wrap_words(text, MESSAGE_WIDTH);
  if (wrapped.size() > 2) wrapped.resize(2);
  const char* lines[2] = {wrapped.empty() ? "" : wrapped[0].c_str(),
                          wrapped.size() > 1 ? wrapped[1].c_str() : ""};
  show_box(lines, wrapped.size() > 1 ? 2 : 1);
  return 1;
}

void beep() {
  screen_update();
  term_flush();
  term_bell();
}

namespace {
int exec_candidate(const char* candidate, void* argv) {
  execv(candidate, static_cast<char**>(argv));
  return 0;  // not started: try the next directory
}

// Runs path in place of this program with path as its only argument. A name without a
// directory is looked for along PATH only, by the rule of search_path: never in the current
// directory, so a file planted there cannot stand in for the program meant. Programs here
// have no .com or .exe forms, so the name is tried exactly as given.
void exec_program(const char* path) {
  char* argv[] = {const_cast<char*>(path), nullptr};
  if (strchr(path, '/')) {
    execv(path, argv);
    return;
  }
  search_path(path, exec_candidate, argv);
}
}  // namespace

void program_exit(char* env_name, const char* program) {
  const char* directory = nullptr;
  if (env_name && *env_name) {
    str_upper(env_name);
    directory = getenv(env_name);
  }
  if (message_state.exit_handler) message_state.exit_handler();
  if (program && *program) {
    std::string path;
    if (!directory || !*directory || program[0] == '/')
      path = program;
    else
      path = std::string(directory) + "/" + program;
    set_cursor(-1);
    // The other program needs the terminal in its ordinary modes, not ours; when it cannot
    // be started, the screen comes back for the message.
    screen_update();
    term_suspend();
    exec_program(path.c_str());
    term_resume();
    screen_redraw();
    show_message("Can't execute %s", path.c_str());
  }
  screen_suspend();
  term_close();
  fflush(stdout);
  exit(0);
}

namespace screen_detail {
void message_state_reset() { message_state = MessageState{}; }
}  // namespace screen_detail
