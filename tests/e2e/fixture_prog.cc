// A small curses program that the harness's own tests drive: it draws a few cells in known
// colours and attributes, a double-line box, reports its environment, and echoes every key
// it reads on row 10 ("KEY <name>"), so the harness can be checked without the real program.
//
// Keys: q ends with status 0, x with status 3; any other key is echoed. Resizes are reported
// on row 12 ("SIZE <rows>x<cols>", and "TOO SMALL" below 80x24). SIGTERM ends it in order.
#include <curses.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t term_requested = 0;

void on_term(int) { term_requested = 1; }

void put_wide(int row, int col, const wchar_t* text, attr_t attr, short pair) {
  for (int i = 0; text[i]; ++i) {
    wchar_t one[2] = {text[i], 0};
    cchar_t cc;
    setcchar(&cc, one, attr, pair, nullptr);
    mvadd_wch(row, col + i, &cc);
  }
}

void draw_static(bool colour) {
  erase();
  mvaddstr(0, 0, colour ? "FIXTURE READY COLOR" : "FIXTURE READY MONO");
  if (colour) {
    attron(COLOR_PAIR(1));
    mvaddstr(1, 0, "CYAN");
    attroff(COLOR_PAIR(1));
    attron(COLOR_PAIR(2));
    mvaddstr(1, 10, "WHITE-ON-GREEN");
    attroff(COLOR_PAIR(2));
  } else {
    attron(A_REVERSE);
    mvaddstr(1, 0, "REV");
    attroff(A_REVERSE);
    attron(A_UNDERLINE);
    mvaddstr(1, 10, "UND");
    attroff(A_UNDERLINE);
  }
  attron(A_BOLD);
  mvaddstr(2, 0, "BOLD");
  attroff(A_BOLD);
  attron(A_BLINK);
  mvaddstr(2, 10, "BLINK");
  attroff(A_BLINK);
  put_wide(3, 0, L"\u2554\u2550\u2557", A_NORMAL, 0);
  put_wide(4, 0, L"\u2551", A_NORMAL, 0);
  put_wide(4, 2, L"\u2551", A_NORMAL, 0);
  put_wide(5, 0, L"\u255a\u2550\u255d", A_NORMAL, 0);
  char cwd[512];
  mvprintw(6, 0, "CWD %s", getcwd(cwd, sizeof cwd) ? cwd : "?");
  const char* probe = getenv("KESTRANO_E2E_PROBE");
  mvprintw(7, 0, "PROBE %s", probe ? probe : "(unset)");
  mvprintw(8, 0, "LINES %s COLUMNS %s", getenv("LINES") ? "set" : "unset",
           getenv("COLUMNS") ? "set" : "unset");
  mvprintw(12, 0, "SIZE %dx%d%s", LINES, COLS, (LINES < 24 || COLS < 80) ? " TOO SMALL" : "");
}

void show_key(const char* text) {
  move(10, 0);
  clrtoeol();
  mvprintw(10, 0, "KEY %s", text);
}

}  // namespace

int main() {
  setlocale(LC_ALL, "");
  initscr();
  raw();
  noecho();
  keypad(stdscr, TRUE);
  set_escdelay(25);
  curs_set(0);
  const char* no_color = getenv("NO_COLOR");
  const bool colour = has_colors() && !(no_color && *no_color);
  if (colour) {
    start_color();
    init_pair(1, COLOR_CYAN, COLOR_BLACK);
    init_pair(2, COLORS >= 16 ? 15 : COLOR_WHITE, COLOR_GREEN);
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_term;  // no SA_RESTART: the key read returns so the loop sees the flag
  sigaction(SIGTERM, &sa, nullptr);

  draw_static(colour);
  refresh();
  int status = 0;
  for (;;) {
    wint_t ch = 0;
    const int kind = get_wch(&ch);
    if (term_requested) break;
    if (kind == ERR) continue;
    char text[64];
    if (kind == KEY_CODE_YES) {
      if (ch == KEY_RESIZE) {
        draw_static(colour);
        show_key("RESIZE");
      } else {
        show_key(keyname(static_cast<int>(ch)));
      }
    } else if (ch == 27) {
      // Esc followed at once by a key is Alt+key.
      timeout(100);
      wint_t next = 0;
      const int k2 = get_wch(&next);
      timeout(-1);
      if (k2 == OK) {
        snprintf(text, sizeof text, "ALT-%lc", static_cast<wint_t>(next));
        show_key(text);
      } else {
        show_key("ESC");
      }
    } else if (ch == 'q') {
      break;
    } else if (ch == 'x') {
      status = 3;
      break;
    } else if (ch == '\r' || ch == '\n') {
      show_key("ENTER");
    } else if (ch == '\t') {
      show_key("TAB");
    } else if (ch < 32 || ch == 127) {
      snprintf(text, sizeof text, "CTRL-%d", static_cast<int>(ch));
      show_key(text);
    } else {
      snprintf(text, sizeof text, "CHAR %lc U+%04X", ch, static_cast<unsigned>(ch));
      show_key(text);
    }
    refresh();
  }
  erase();
  refresh();
  endwin();
  return status;
}
