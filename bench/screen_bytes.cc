// How many bytes reach the terminal for the keystrokes a user makes most: moving a menu
// highlight, typing a character into a field, opening and closing the message box, and
// moving through Inquire's record list (the real list window over a directory of 300
// records: Down within the window and scrolling it, PgDn, PgUp).
//
// Each action runs twice: on the curses device of a child process whose terminal is a
// pseudo-terminal (the parent counts every byte that arrives on the master side), and on
// the memory device here, which tells which cells changed. The least a terminal needs for
// those cells is estimated as: one cursor positioning per run of changed cells on a row,
// one colour change wherever the look changes from the previous cell sent (one sequence
// naming both colours in the terminal's own form: xterm indexes on a 256-colour terminal,
// RGB values on a direct-colour one), the glyph's UTF-8 bytes, a cursor shape change where
// it changes, and a final cursor positioning when the cursor is shown. Both terminals are
// measured, xterm-256color and xterm-direct. Target: every keystroke within 1.2 times that.

#include <dirent.h>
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

#include "app/app.h"
#include "dbase/dbase.h"
#include "filemgr/filemgr.h"
#include "help/help.h"
#include "screen/screen.h"
#include "term/key_script.h"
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
// Where the actions stand: both passes of each terminal start them afresh.
int typed = 0;
int highlighted = 0;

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
  put_text(2, menu_col(highlighted), 1, "%s", MENU[highlighted]);
  highlighted = (highlighted + 1) % MENU_COUNT;
  put_text(2, menu_col(highlighted), 3, "%s", MENU[highlighted]);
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
// The terminal measured: its name and the colours the device shows on it.
struct Terminal {
  const char* name;
  int colours;
};
const Terminal TERMINALS[] = {{"xterm-256color", TERM_256_COLOURS}, {"xterm-direct", TERM_DIRECT_COLOURS}};
const Terminal* terminal = &TERMINALS[0];

// Each attribute is a pair of the PC's palette, as xterm indexes or as RGB values, so the
// least is one combined SGR naming both in the terminal's form.
int sgr_length(uint8_t attr) {
  TermLook look = term_look(attr, terminal->colours);
  char buf[96];
  int n = terminal->colours >= TERM_DIRECT_COLOURS
              ? snprintf(buf, sizeof buf, "\033[38:2::%d:%d:%d;48:2::%d:%d:%dm", look.fg >> 16,
                         look.fg >> 8 & 0xFF, look.fg & 0xFF, look.bg >> 16, look.bg >> 8 & 0xFF,
                         look.bg & 0xFF)
              : snprintf(buf, sizeof buf, "\033[38;5;%d;48;5;%dm", look.fg, look.bg);
  return n + (look.blink ? 2 : 0);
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

// Reads what arrives until the terminal has been quiet for quiet_ms; the bytes read.
long drain_until_quiet(int master, int quiet_ms) {
  long total = 0;
  char buf[8192];
  for (;;) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, quiet_ms) <= 0) return total;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) return total;
    total += n;
  }
}
long drain(int master) { return drain_until_quiet(master, 20); }

// A child process on an 80 x 24 pseudo-terminal of the terminal measured in a UTF-8 locale, and the
// two pipes between it and the parent: the child writes a byte on `done` when it has sent a
// screen and waits for one on `go` before it goes on.
struct Child {
  pid_t pid = -1;
  int master = -1;
  int done = -1;  // the parent's end: read
  int go = -1;    // the parent's end: write
};

// Starts run(done, go) in the child, which never returns. False when a pipe or the
// pseudo-terminal cannot be made.
bool start_child(void (*run)(int done, int go), Child* c) {
  int done[2], go[2];
  if (pipe(done) != 0 || pipe(go) != 0) return false;
  struct winsize ws = {};
  ws.ws_row = 24;
  ws.ws_col = 80;
  c->pid = forkpty(&c->master, nullptr, nullptr, &ws);
  if (c->pid < 0) return false;
  if (c->pid == 0) {
    setenv("TERM", terminal->name, 1);
    setenv("LANG", "C.UTF-8", 1);
    unsetenv("LC_ALL");
    unsetenv("NO_COLOR");
    unsetenv("LINES");
    unsetenv("COLUMNS");
    close(done[0]);
    close(go[1]);
    run(done[1], go[0]);
  }
  close(done[1]);
  close(go[0]);
  c->done = done[0];
  c->go = go[1];
  return true;
}

// Counts what arrives on the terminal until the child says it is done (its byte read);
// -1 when it stops answering for 5 s.
long drain_until_done(const Child& c) {
  long total = 0;
  for (;;) {
    struct pollfd p[2] = {{c.master, POLLIN, 0}, {c.done, POLLIN, 0}};
    if (poll(p, 2, 5000) <= 0) return -1;
    if (p[0].revents & POLLIN) total += drain(c.master);
    if (p[1].revents & POLLIN) break;
  }
  char byte;
  return read(c.done, &byte, 1) == 1 ? total : -1;
}

// ---------------------------------------------------------------- the record list

constexpr int LIST_RECORDS = 300;
constexpr double TARGET = 1.2;
constexpr int LIST_KEY = 3;  // by last name

// One key in the list: its PC scan code for the memory device and the bytes an xterm sends
// for it once the keypad is in application mode (what the curses device switches on).
struct ListKey {
  const char* name;
  int scan;
  const char* bytes;
};
const ListKey LIST_KEYS[] = {
    {"list: Down, highlight moves", 80, "\033OB"}, {"list: Down, highlight moves", 80, "\033OB"},
    {"list: Down, highlight moves", 80, "\033OB"}, {"list: Down, highlight moves", 80, "\033OB"},
    {"list: Down, highlight moves", 80, "\033OB"}, {"list: Down, highlight moves", 80, "\033OB"},
    {"list: Down, highlight moves", 80, "\033OB"}, {"list: Down, highlight moves", 80, "\033OB"},
    {"list: Down, highlight moves", 80, "\033OB"}, {"list: Down, highlight moves", 80, "\033OB"},
    {"list: Down, highlight moves", 80, "\033OB"}, {"list: Down, highlight moves", 80, "\033OB"},
    {"list: Down, window scrolls", 80, "\033OB"},  {"list: Down, window scrolls", 80, "\033OB"},
    {"list: PgDn", 81, "\033[6~"},                  {"list: PgDn", 81, "\033[6~"},
    {"list: PgUp", 73, "\033[5~"},                  {"list: Up, highlight moves", 72, "\033OA"},
};
constexpr int LIST_KEY_COUNT = int(sizeof LIST_KEYS / sizeof LIST_KEYS[0]);

const char* const FIRST_NAMES[] = {"Anna", "Bob", "Clara", "Dieter", "Erin", "Fiona", "Hans"};
const char* const LAST_NAMES[] = {"Adler", "Bauer", "Fischer", "Schmidt", "Schmitt", "Smith",
                                  "Wagner", "Young", "Zimmermann", "Jackson", "Garcia"};
const char* const COMPANIES[] = {"Apotheke Lang OHG", "Beta Hall Ltd", "", "Ost Vogel GbR",
                                 "Druckerei Young Ltd"};

void fill_field(char* field, int width, const char* text) {
  memset(field, 0, size_t(width));
  memcpy(field, text, strnlen(text, size_t(width)));
}

// The directory for the list: LIST_RECORDS records with runs of equal last names.
bool make_directory() {
  app_startup();
  open_data_files();
  db_set_durable(false);  // set-up only: the benchmark counts bytes, not time
  for (int i = 0; i < LIST_RECORDS; ++i) {
    DirectoryRecord r;
    char phone[18];
    snprintf(phone, sizeof phone, "0%03d %07d", i % 997, i * 7919 % 10000000);
    fill_field(r.telephone, 17, phone);
    fill_field(r.firstname, 20, FIRST_NAMES[i % 7]);
    fill_field(r.lastname, 30, LAST_NAMES[i * 5 % 11]);
    fill_field(r.company, 30, COMPANIES[i % 5]);
    if (fm_addrec(data_file(), &r) != 0) return false;
  }
  close_data_files();
  return true;
}

// Inquire by last name from the first record, as the list window finds it when F3 is
// pressed. False when the directory cannot be read.
bool show_first_record() {
  app_startup();
  open_data_files();
  fm_select_index(data_file(), LIST_KEY);
  clear_current_record();
  int status = fm_find_partial(data_file(), &current_record());
  fm_ulckrec(data_file());
  show_record();
  show_prompt("^F1^ Help  ^Enter^ Next  ^Tab^ Prev  ^Esc^ Exit > INQUIRE ");
  screen_update();
  return status == 0;
}

// The memory device's pass: a snapshot at every key the list reads tells the cells each
// key changed. The script ends with Esc, which closes the list.
std::vector<Snapshot> list_snapshots;
void snapshot_at_read() { list_snapshots.push_back(snap()); }

bool list_least(std::vector<Least>* least) {
  term_open_memory(true);
  term_mem_set_starved_handler(key_script_serve);
  key_script_reset();
  if (!show_first_record()) return false;
  Snapshot before = snap();
  for (const ListKey& k : LIST_KEYS) key_script_key(k.scan, 0);
  key_script_key(1, 27);  // Esc
  list_snapshots.clear();
  key_script_set_read_hook(snapshot_at_read);
  list_window(LIST_KEY);
  key_script_set_read_hook(nullptr);
  screen_update();
  list_snapshots.push_back(snap());
  close_data_files();
  // Snapshot 0: the list just opened; k: after key k; the last one: after Esc.
  least->push_back(least_between(before, list_snapshots[0]));
  for (size_t i = 1; i < list_snapshots.size(); ++i)
    least->push_back(least_between(list_snapshots[i - 1], list_snapshots[i]));
  key_script_reset();
  screen_reset();
  term_close();
  app_reset();
  help_reset();
  fm_reset();
  return least->size() == size_t(LIST_KEY_COUNT) + 2;
}

// The curses pass: the real list on a pseudo-terminal, fed the keys' bytes one key at a
// time; each key's bytes are what arrives before the terminal goes quiet.
[[noreturn]] void list_child(int done, int go) {
  if (!term_open_curses()) _exit(2);
  if (!show_first_record()) _exit(4);
  term_flush();
  char byte = 'd';
  if (write(done, &byte, 1) != 1 || read(go, &byte, 1) != 1) _exit(3);
  list_window(LIST_KEY);
  screen_update();
  term_flush();
  if (write(done, &byte, 1) != 1) _exit(3);
  close_data_files();
  term_close();
  _exit(0);
}

bool list_sent(std::vector<long>* sent) {
  Child c;
  if (!start_child(list_child, &c)) return false;
  // The screen before the list, then the list opening.
  if (drain_until_done(c) < 0) return false;
  drain(c.master);
  if (write(c.go, "g", 1) != 1) return false;
  sent->push_back(drain_until_quiet(c.master, 300));
  for (const ListKey& k : LIST_KEYS) {
    if (write(c.master, k.bytes, strlen(k.bytes)) != ssize_t(strlen(k.bytes))) return false;
    sent->push_back(drain_until_quiet(c.master, 300));
  }
  // Esc on its own: the device waits briefly for a key it might begin; the child says when
  // the list has closed and the screen is sent.
  if (write(c.master, "\033", 1) != 1) return false;
  long closing = drain_until_done(c);
  if (closing < 0) return false;
  closing += drain_until_quiet(c.master, 100);
  sent->push_back(closing);
  int status = 0;
  waitpid(c.pid, &status, 0);
  close(c.master);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The benchmark's directory holds only the files the program made there.
void remove_directory(const char* dir) {
  if (chdir("/") != 0) return;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        unlink((std::string(dir) + "/" + e->d_name).c_str());
    }
    closedir(d);
  }
  if (rmdir(dir) != 0) fprintf(stderr, "cannot remove %s\n", dir);
}

// The keystrokes of one terminal: the actions and the record list, least against sent. False
// when something could not be measured.
bool measure(bool* within) {
  // The least bytes, from the memory device.
  typed = 0;
  highlighted = 0;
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
  highlighted = 0;

  Child c;
  if (!start_child(child, &c)) {
    perror("forkpty");
    return false;
  }
  std::vector<long> sent;
  for (int i = 0; i < ACTION_COUNT; ++i) {
    long bytes = drain_until_done(c);
    if (bytes < 0) {
      fprintf(stderr, "the child stopped answering\n");
      kill(c.pid, SIGKILL);
      return false;
    }
    bytes += drain(c.master);
    sent.push_back(bytes);
    if (write(c.go, "g", 1) != 1) return false;
  }
  drain(c.master);
  int status = 0;
  waitpid(c.pid, &status, 0);

  printf("Bytes sent to an 80 x 24 %s terminal (UTF-8) per action\n\n", terminal->name);
  printf("%-30s %8s %12s %12s %7s\n", "action", "cells", "least bytes", "curses bytes", "ratio");
  for (int i = 0; i < ACTION_COUNT; ++i) {
    double ratio = least[i].bytes ? double(sent[i]) / least[i].bytes : 0.0;
    printf("%-30s %8d %12d %12ld %6.2fx\n", ACTIONS[i].name, least[i].cells, least[i].bytes,
           sent[i], ratio);
    if (i > 0 && ratio > TARGET) *within = false;
  }

  // The record list over a directory of its own, in a temporary directory.
  char dir[] = "/tmp/screen_bytes.XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) {
    perror("temporary directory");
    return false;
  }
  term_open_memory(true);
  bool made = make_directory();
  screen_reset();
  term_close();
  app_reset();
  help_reset();
  fm_reset();
  std::vector<Least> list_least_bytes;
  std::vector<long> list_bytes;
  bool measured = made && list_least(&list_least_bytes) && list_sent(&list_bytes) &&
                  list_bytes.size() == list_least_bytes.size();
  remove_directory(dir);
  if (!measured) {
    fprintf(stderr, "the record list could not be measured\n");
    return false;
  }
  for (size_t i = 0; i < list_bytes.size(); ++i) {
    const char* name = i == 0 ? "open the record list (F3)"
                       : i == list_bytes.size() - 1 ? "close the record list (Esc)"
                                                    : LIST_KEYS[i - 1].name;
    const Least& l = list_least_bytes[i];
    double ratio = l.bytes ? double(list_bytes[i]) / l.bytes : 0.0;
    printf("%-30s %8d %12d %12ld %6.2fx\n", name, l.cells, l.bytes, list_bytes[i], ratio);
    if (ratio > TARGET) *within = false;
  }
  printf("\n");
  return true;
}

}  // namespace

int main() {
  bool within = true;
  for (const Terminal& t : TERMINALS) {
    terminal = &t;
    if (!measure(&within)) return 1;
  }
  printf("Target: every keystroke within %.1fx of the least on both terminals (the first paint "
         "also sets the terminal up): %s\n",
         TARGET, within ? "met" : "NOT met");
  return 0;
}
