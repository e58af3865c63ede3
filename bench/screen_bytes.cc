// How many bytes reach the terminal for the keystrokes a user makes most: moving a menu
// highlight, typing a character into a field, opening and closing the message box.
//
// Each action runs twice: on the curses device of a child process whose terminal is a
// pseudo-terminal (the parent counts every byte that arrives on the master side), and on
// the memory device here, which tells which cells changed. The least a terminal needs for
// those cells is estimated as: one cursor positioning per run of changed cells on a row,
// one colour change wherever the look changes from the previous cell sent, the glyph's
// UTF-8 bytes, a cursor shape change where it changes, and a final cursor positioning when
// the cursor is shown. Target: curses
// within twice that.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "screen/screen.h"
#include "term/colour_map.h"
#include "term/cp437.h"
#include "term/term.h"

namespace {

// ---------------------------------------------------------------- the actions

const char* const MENU[] = {" Add ", " Change ", " Delete ", " Inquire ", " eXit "};
constexpr int MENU_COUNT = 5;
int menu_col(int item) {
  int col = 2;
  for (int i = 0; i < item; ++i) col += int(strlen(MENU[i])) + 1;
  return col;
}
int typed = 0;

void draw_start_screen() {
  win_open(1, 1, 24, 80);
  win_frame(0, 5);
  for (int i = 0; i < MENU_COUNT; ++i) put_text(2, menu_col(i), i == 0 ? 3 : 1, "%s", MENU[i]);
  draw_divider(3, 1, 5, 80);
  const char* labels[] = {"Telephone", "First Name", "Last Name", "Company"};
  for (int i = 0; i < 4; ++i) {
    put_text(6 + 2 * i, 5, 1, "%s", labels[i]);
    put_repeat(6 + 2 * i, 20, 2, 30, ' ');
  }
  show_prompt("^F1^ Help  ^Tab^ Back  ^Enter^ Accept  ^Esc^ Exit> ADD ");
  screen_update();
}

void move_highlight() {
  static int item = 0;
  put_text(2, menu_col(item), 1, "%s", MENU[item]);
  item = (item + 1) % MENU_COUNT;
  put_text(2, menu_col(item), 3, "%s", MENU[item]);
  screen_update();
}

void type_character() {
  put_char(8, 20 + typed, 2, "Smithson"[typed % 8]);
  ++typed;
  set_cursor(1);
  set_cursor_pos(8, 20 + typed);
  screen_update();
}

void open_message() {
  win_open(24, 1, 1, 80);
  put_repeat(1, 1, 6, 80, ' ');
  put_padded(1, 2, 6, 64, "Record not found");
  put_text(1, 66, 6, "%s", "CR to Continue ");
  screen_update();
}

void close_message() {
  win_close();
  screen_update();
}

struct Action {
  const char* name;
  void (*run)();
};
const Action ACTIONS[] = {
    {"first paint of the screen", draw_start_screen},
    {"move the menu highlight", move_highlight},
    {"move the menu highlight", move_highlight},
    {"type a character in a field", type_character},
    {"type a character in a field", type_character},
    {"type a character in a field", type_character},
    {"open the message box", open_message},
    {"close the message box", close_message},
};
constexpr int ACTION_COUNT = int(sizeof ACTIONS / sizeof ACTIONS[0]);

// ---------------------------------------------------------------- the least bytes

struct Snapshot {
  TermCell cells[24][80];
  int cursor_row, cursor_col, cursor_shape;
};
Snapshot snap() {
  Snapshot s{};
  for (int r = 0; r < 24; ++r)
    for (int c = 0; c < 80; ++c) s.cells[r][c] = term_mem_cell(r, c);
  s.cursor_row = term_mem_cursor_row();
  s.cursor_col = term_mem_cursor_col();
  s.cursor_shape = term_mem_cursor_shape();
  return s;
}

int utf8_length(char32_t u) { return u < 0x80 ? 1 : u < 0x800 ? 2 : u < 0x10000 ? 3 : 4; }
int cup_length(int row, int col) {
  char buf[32];
  return snprintf(buf, sizeof buf, "\033[%d;%dH", row + 1, col + 1);
}
int sgr_length(uint8_t attr) {
  TermLook look = term_look(attr, TERM_16_COLOURS);
  int fg = look.fg < 8 ? 30 + look.fg : 90 + look.fg - 8;
  char buf[32];
  return snprintf(buf, sizeof buf, "\033[%d;%dm", fg, 40 + look.bg) + (look.blink ? 2 : 0);
}

struct Least {
  int cells = 0;
  int bytes = 0;
};
Least least_between(const Snapshot& before, const Snapshot& after) {
  Least least;
  int last_attr = -1;
  for (int r = 0; r < 24; ++r) {
    bool in_run = false;
    for (int c = 0; c < 80; ++c) {
      TermCell a = before.cells[r][c], b = after.cells[r][c];
      if (a.ch == b.ch && a.attr == b.attr) {
        in_run = false;
        continue;
      }
      ++least.cells;
      if (!in_run) least.bytes += cup_length(r, c);
      in_run = true;
      if (b.attr != last_attr) least.bytes += sgr_length(b.attr);
      last_attr = b.attr;
      least.bytes += utf8_length(cp437_unicode[b.ch]);
    }
  }
  // Showing or hiding the cursor is one private mode change ("\033[?25h").
  if (after.cursor_shape != before.cursor_shape) least.bytes += 6;
  if (after.cursor_shape != 0 &&
      (after.cursor_row != before.cursor_row || after.cursor_col != before.cursor_col ||
       least.cells))
    least.bytes += cup_length(after.cursor_row, after.cursor_col);
  return least;
}

// ---------------------------------------------------------------- the pseudo-terminal

// The child: the curses device on the pty; after each action it flushes, tells the parent
// through `done` and waits for `go`.
[[noreturn]] void child(int done, int go) {
  if (!term_open_curses()) _exit(2);
  for (const Action& action : ACTIONS) {
    action.run();
    term_flush();
    char byte = 'd';
    if (write(done, &byte, 1) != 1 || read(go, &byte, 1) != 1) _exit(3);
  }
  term_close();
  _exit(0);
}

long drain(int master) {
  long total = 0;
  char buf[8192];
  for (;;) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) return total;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) return total;
    total += n;
  }
}

}  // namespace

int main() {
  // The least bytes, from the memory device.
  term_open_memory(true);
  std::vector<Least> least;
  Snapshot before = snap();
  for (const Action& action : ACTIONS) {
    action.run();
    Snapshot after = snap();
    least.push_back(least_between(before, after));
    before = after;
  }
  screen_reset();
  term_close();
  typed = 0;

  int done[2], go[2];
  if (pipe(done) != 0 || pipe(go) != 0) return 1;
  struct winsize ws = {};
  ws.ws_row = 24;
  ws.ws_col = 80;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    perror("forkpty");
    return 1;
  }
  if (pid == 0) {
    setenv("TERM", "xterm-256color", 1);
    setenv("LANG", "C.UTF-8", 1);
    unsetenv("LC_ALL");
    unsetenv("NO_COLOR");
    unsetenv("LINES");
    unsetenv("COLUMNS");
    close(done[0]);
    close(go[1]);
    child(done[1], go[0]);
  }
  close(done[1]);
  close(go[0]);
  std::vector<long> sent;
  for (int i = 0; i < ACTION_COUNT; ++i) {
    long bytes = 0;
    char byte;
    for (;;) {
      struct pollfd p[2] = {{master, POLLIN, 0}, {done[0], POLLIN, 0}};
      if (poll(p, 2, 5000) <= 0) {
        fprintf(stderr, "the child stopped answering\n");
        kill(pid, SIGKILL);
        return 1;
      }
      if (p[0].revents & POLLIN) bytes += drain(master);
      if (p[1].revents & POLLIN) {
        if (read(done[0], &byte, 1) != 1) return 1;
        break;
      }
    }
    bytes += drain(master);
    sent.push_back(bytes);
    if (write(go[1], "g", 1) != 1) return 1;
  }
  drain(master);
  int status = 0;
  waitpid(pid, &status, 0);

  printf("Bytes sent to an 80 x 24 xterm-256color terminal (UTF-8) per action\n\n");
  printf("%-30s %8s %12s %12s %7s\n", "action", "cells", "least bytes", "curses bytes", "ratio");
  bool within = true;
  for (int i = 0; i < ACTION_COUNT; ++i) {
    double ratio = least[i].bytes ? double(sent[i]) / least[i].bytes : 0.0;
    printf("%-30s %8d %12d %12ld %6.2fx\n", ACTIONS[i].name, least[i].cells, least[i].bytes,
           sent[i], ratio);
    if (i > 0 && ratio > 2.0) within = false;
  }
  printf("\nTarget: every keystroke within 2x of the least (the first paint also sets the "
         "terminal up): %s\n",
         within ? "met" : "NOT met");
  return 0;
}
