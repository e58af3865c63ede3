// The curses device: the managed 80 x 25 cells on a real terminal through ncursesw. The only
// file of the program that includes <curses.h> (its macros, such as move and clear, would
// rewrite names anywhere else).
//
// The device keeps a copy of every cell it was given, so that it can repaint the terminal
// by itself after a resize, and show a notice instead of a clipped screen while the terminal
// is smaller than the managed screen. Every character byte goes through the code page 437
// glyph table: Unicode in a UTF-8 locale, line-drawing or nearest ASCII otherwise.
//
// On a terminal of 256 or direct colours whose colour strings are ANSI SGR sequences, in a
// UTF-8 locale, the cells are sent by the device's own output (term_output.h) rather than by
// curses' refresh, which resets the attributes at the end of every update; curses keeps the
// keys, the modes, the cursor's shape and the notice. Curses then never writes the screen
// but where it is told to (the notice, a resize, handing the terminal over), and the own
// output forgets what the terminal shows each time it has.
//
// Signals: every signal whose default action ends the program (SIGTERM, SIGHUP, SIGINT,
// SIGQUIT, SIGUSR1, SIGALRM, the real-time signals ...) sets a flag (and wakes the key wait
// through a pipe); the next key read reports TERM_KEY_QUIT, and the program ends in order. A
// crash signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP) restores the
// terminal with strings and modes saved at start-up (nothing in the handler allocates or
// calls curses), then re-raises the signal.

#include "term/term.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cwchar>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/base.h"
#include "term/colour_map.h"
#include "term/cp437.h"
#include "term/term_device.h"
#include "term/term_keys.h"
#include "term/text_wrap.h"
#include "term/pc_keys.h"
#include "term/term_output.h"

#include <curses.h>  // last: its macros must not touch the headers above

static_assert(KEY_MIN >= TERM_INPUT_KEY, "curses key codes must lie above the bytes");

namespace {

constexpr int CELL_ROWS = OUTPUT_ROWS;
constexpr int CELL_COLS = OUTPUT_COLS;
constexpr int NEEDED_ROWS = 24;  // the 25th line is never written but by a clear
// Esc with nothing after it is Esc: 25 ms is enough for the rest of an escape sequence to
// arrive, and a lone Esc is then answered in about 40 ms.
constexpr int ESC_DELAY_MS = 25;

struct CursesState {
  bool open = false;
  bool suspended = false;
  bool utf8 = false;
  int charset = TERM_CHARSET_LATIN1;  // how typed characters arrive (term_keys.h)
  bool too_small = false;
  int colours = TERM_MONOCHROME;
  SCREEN* screen = nullptr;
  TermCell shadow[CELL_ROWS][CELL_COLS] = {};
  int cursor_row = 0;
  int cursor_col = 0;
  int cursor_shape = 1;
  short pair_of[16][8] = {};
  int next_pair = 1;
  int max_pairs = 0;
  bool have_ca_mode = false;
  struct termios saved_termios = {};
  bool termios_saved = false;
  char restore[512] = {};
  size_t restore_len = 0;
  int wake_pipe[2] = {-1, -1};
  struct sigaction old_actions[NSIG] = {};
  bool handlers_installed = false;
  bool atexit_registered = false;
  // The own output of the cells (null when curses draws them), and the terminal's strings it
  // goes by, made at the opening.
  TermOutput* own = nullptr;
  OutputCaps* caps = nullptr;
};
constinit CursesState state;

volatile sig_atomic_t quit_signal = 0;

// ---------------------------------------------------------------- signals

// Every signal whose default action ends the program, but the crash signals: each ends it in
// order, the data file closed and the terminal given back, as SIGTERM does. Left at their
// defaults they would leave the terminal raw and in the alternate screen. The real-time
// signals are added where the handlers are installed (SIGRTMIN is no constant).
const int QUIT_SIGNALS[] = {SIGTERM, SIGHUP,  SIGINT,    SIGQUIT, SIGUSR1, SIGUSR2,
                            SIGALRM, SIGPIPE, SIGXCPU,   SIGXFSZ, SIGVTALRM, SIGPROF,
                            SIGIO,   SIGPWR,  SIGSTKFLT};
// A crash: nothing but the terminal is safe to touch.
const int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGABRT, SIGILL, SIGSYS, SIGTRAP};

// Calls f for every quit signal, the real-time ones included.
template <typename F>
void for_each_quit_signal(F f) {
  for (int sig : QUIT_SIGNALS) f(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
}

void on_quit_signal(int sig) {
  int saved_errno = errno;
  quit_signal = sig;
  if (state.wake_pipe[1] >= 0) {
    ssize_t ignored = write(state.wake_pipe[1], "q", 1);
    (void)ignored;
  }
  errno = saved_errno;
}

// Async-signal-safe: precomputed bytes and the saved terminal modes only.
void restore_terminal_raw() {
  if (state.restore_len) {
    ssize_t ignored = write(STDOUT_FILENO, state.restore, state.restore_len);
    (void)ignored;
  }
  if (state.termios_saved) tcsetattr(STDIN_FILENO, TCSANOW, &state.saved_termios);
}

void on_crash_signal(int sig) {
  if (state.open && !state.suspended) restore_terminal_raw();
  signal(sig, SIG_DFL);
  raise(sig);
}

void install_handlers() {
  if (state.handlers_installed) return;
  if (state.wake_pipe[0] < 0 && pipe2(state.wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    state.wake_pipe[0] = state.wake_pipe[1] = -1;
  }
  struct sigaction sa = {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_quit_signal;
  sa.sa_flags = SA_RESTART;
  for_each_quit_signal([&](int sig) { sigaction(sig, &sa, &state.old_actions[sig]); });
  sa.sa_handler = on_crash_signal;
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (int sig : CRASH_SIGNALS) sigaction(sig, &sa, &state.old_actions[sig]);
  state.handlers_installed = true;
}

void remove_handlers() {
  if (!state.handlers_installed) return;
  for_each_quit_signal([](int sig) { sigaction(sig, &state.old_actions[sig], nullptr); });
  for (int sig : CRASH_SIGNALS) sigaction(sig, &state.old_actions[sig], nullptr);
  state.handlers_installed = false;
}

void append_cap(const char* name) {
  char* cap = tigetstr(name);
  if (!cap || cap == reinterpret_cast<char*>(-1)) return;
  size_t len = strlen(cap);
  if (state.restore_len + len >= sizeof state.restore) return;
  memcpy(state.restore + state.restore_len, cap, len);
  state.restore_len += len;
}

void precompute_restore() {
  state.restore_len = 0;
  append_cap("sgr0");
  append_cap("cnorm");
  append_cap("rmkx");
  append_cap("rmcup");
  char* rmcup = tigetstr("rmcup");
  state.have_ca_mode = rmcup && rmcup != reinterpret_cast<char*>(-1) && *rmcup;
}

// ---------------------------------------------------------------- drawing

// The colour pair of a look, made when first needed. Pairs are kept by ANSI colours on 8 and
// 16 colours (so that the attributes that look alike there share one of the few pairs) and by
// the attribute's CGA colours otherwise.
short pair_for(uint8_t attr, const TermLook& look) {
  bool ansi = state.colours <= TERM_16_COLOURS;
  int fg_slot = ansi ? look.fg : attr & 0x0F;
  int bg_slot = ansi ? look.bg : (attr >> 4) & 0x07;
  if (fg_slot < 0 || fg_slot > 15 || bg_slot < 0 || bg_slot > 7) return 0;
  short& pair = state.pair_of[fg_slot][bg_slot];
  if (pair) return pair;
  if (state.next_pair >= state.max_pairs) return 0;  // out of pairs: the default colours
  if (init_extended_pair(state.next_pair, look.fg, look.bg) == ERR) return 0;
  pair = short(state.next_pair++);
  return pair;
}

// A Unicode character as curses draws it: the spacing characters of its cluster, each with
// the zero-width ones (marks, joiners) that follow it, one cell each (a Devanagari letter and
// its spacing vowel sign take two).
struct TextPieces {
  static constexpr int MAX = 2;
  wchar_t chars[MAX][CCHARW_MAX + 1] = {};
  int width[MAX] = {};
  int count = 0;
};

// Splits text into what curses can draw; false when the terminal cannot show it as the
// screen runtime laid it out: a character the locale's character set lacks, a width that the
// C library's wcwidth (which curses and the terminal go by) gives otherwise, more marks than a
// curses cell holds.
bool text_pieces(TextChar text, TextPieces* p) {
  char32_t cps[TEXT_CLUSTER_MAX];
  int n = text_char_code_points(text, cps, int(TEXT_CLUSTER_MAX));
  int columns = 0;
  int in_piece = 0;
  for (int i = 0; i < n; ++i) {
    wchar_t wc = wchar_t(cps[i]);
    if (!state.utf8) {
      char bytes[MB_LEN_MAX];
      mbstate_t shift = {};
      if (wcrtomb(bytes, wc, &shift) == size_t(-1)) return false;
    }
    int w = wcwidth(wc);
    if (w < 0) return false;
    if (w > 0) {
      if (p->count == TextPieces::MAX) return false;
      in_piece = 0;
      p->width[p->count++] = w;
      columns += w;
    } else if (p->count == 0) {
      return false;  // a cluster that begins with a mark: never shown as such
    }
    if (in_piece == CCHARW_MAX) return false;
    p->chars[p->count - 1][in_piece++] = wc;
  }
  return p->count > 0 && columns == text_char_width(text);
}

void draw_cell(int row, int col) {
  if (state.too_small || row >= LINES || col >= COLS) return;
  TermCell cell = state.shadow[row][col];
  TermLook look = term_look(cell.attr, state.colours);
  attr_t attrs = A_NORMAL;
  if (look.bold) attrs |= A_BOLD;
  if (look.blink) attrs |= A_BLINK;
  if (look.reverse) attrs |= A_REVERSE;
  if (look.underline) attrs |= A_UNDERLINE;
  short pair = state.colours == TERM_MONOCHROME ? 0 : pair_for(cell.attr, look);
  if (cell.text != TEXT_CHAR_NONE) {
    const TextChar text = cell.text;
    auto put_wide = [&](int at, const wchar_t* chars) {
      cchar_t cc;
      setcchar(&cc, chars, attrs, pair, nullptr);
      mvwadd_wch(stdscr, row, at, &cc);
    };
    TextPieces pieces;
    if (text == TEXT_CHAR_PAD) {
      // The right half of a two-column character: curses draws it with the left half, unless
      // that one shows as a '?' or a blank of one column.
      const TextChar head = col > 0 ? state.shadow[row][col - 1].text : TEXT_CHAR_NONE;
      if (!look.invisible && text_char_width(head) == 2 && text_pieces(head, &pieces)) return;
      put_wide(col, L" ");
      return;
    }
    const int width = text_char_width(text);
    if (look.invisible || (width == 2 && col + 1 >= CELL_COLS)) {
      put_wide(col, L" ");
      return;
    }
    if (!text_pieces(text, &pieces)) {
      put_wide(col, L"?");
      if (width == 2) put_wide(col + 1, L" ");
      return;
    }
    for (int i = 0, at = col; i < pieces.count; at += pieces.width[i++]) put_wide(at, pieces.chars[i]);
    return;
  }
  uint8_t ch = look.invisible ? ' ' : cell.ch;
  if (state.utf8) {
    wchar_t text[2] = {wchar_t(cp437_unicode[ch]), 0};
    cchar_t cc;
    setcchar(&cc, text, attrs, pair, nullptr);
    mvwadd_wch(stdscr, row, col, &cc);
    return;
  }
  chtype glyph = chtype(uint8_t(cp437_ascii[ch]));
  if (char letter = cp437_acs[ch]) {
    chtype line = NCURSES_ACS(letter);
    if (line) glyph = line;
  }
  mvwaddch(stdscr, row, col, glyph | attrs | COLOR_PAIR(pair));
}

void draw_all() {
  if (state.own) return;  // the own output sends what differs at the next refresh
  for (int r = 0; r < CELL_ROWS; ++r)
    for (int c = 0; c < CELL_COLS; ++c) draw_cell(r, c);
}

// ---------------------------------------------------------------- the own output

// Sends what the own output gathered, whole.
void own_send() {
  std::string& bytes = state.own->bytes;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the terminal is gone: the next key reports it
    done += size_t(n);
  }
  bytes.clear();
}

// Normal attributes before curses writes, which it takes for granted, and the cursor where
// curses will think it is: moved there absolutely (an old place of -1 is one curses does not
// know), so that its own moves, relative ones included, start from the truth.
void own_hand_over() {
  if (!state.own) return;
  output_normal(state.own);
  own_send();
  mvcur(-1, -1, LINES > 0 ? LINES - 1 : 0, 0);
  state.own->row = -1;
  state.own->col = -1;
}

// How a cell shows on the terminal, as draw_cell draws it through curses.
int own_glyph(const TermCell (*cells)[OUTPUT_COLS], int row, int col, std::string* utf8) {
  const TermCell& cell = cells[row][col];
  const TermLook look = term_look(cell.attr, state.colours);
  utf8->clear();
  if (cell.text == TEXT_CHAR_NONE) {
    text_append_utf8(utf8, cp437_unicode[look.invisible ? uint8_t(' ') : cell.ch]);
    return 1;
  }
  TextPieces pieces;
  if (cell.text == TEXT_CHAR_PAD) {
    const TextChar head = col > 0 ? cells[row][col - 1].text : TEXT_CHAR_NONE;
    if (!look.invisible && text_char_width(head) == 2 && text_pieces(head, &pieces)) return 0;
    *utf8 = " ";
    return 1;
  }
  const int width = text_char_width(cell.text);
  if (look.invisible || (width == 2 && col + 1 >= CELL_COLS)) {
    *utf8 = " ";
    return 1;
  }
  if (!text_pieces(cell.text, &pieces)) {
    *utf8 = width == 2 ? "? " : "?";
    return width;
  }
  *utf8 = text_char_utf8(cell.text);
  return width;
}

// The changed cells and the cursor, through the own output. A screen curses has changed
// meanwhile (a resize touches it) is curses' to finish first; then nothing on it is known.
void own_refresh() {
  if (is_wintouched(stdscr)) {
    own_hand_over();
    wrefresh(stdscr);
    output_forget(state.own);
  }
  const int rows = LINES < CELL_ROWS ? LINES : CELL_ROWS;
  output_cells(state.own, state.shadow, rows, own_glyph);
  if (state.cursor_shape != 0) {
    const int row = state.cursor_row < LINES ? state.cursor_row : LINES - 1;
    const int col = state.cursor_col < COLS ? state.cursor_col : COLS - 1;
    output_cursor(state.own, row, col);
  }
  own_send();
}

// The SGR parameters a colour string of the terminal gives: what stands between "\E[" and
// "m"; false for a string of another form, or none.
bool sgr_parameters(const char* cap, std::string* out) {
  if (!cap || cap == reinterpret_cast<char*>(-1)) return false;
  const size_t n = strlen(cap);
  if (n < 4 || cap[0] != '\033' || cap[1] != '[' || cap[n - 1] != 'm') return false;
  for (size_t i = 2; i + 1 < n; ++i)
    if (!(cap[i] >= '0' && cap[i] <= '9') && cap[i] != ';' && cap[i] != ':') return false;
  out->assign(cap + 2, n - 3);
  return true;
}

const char* capability(const char* name) {
  char* cap = tigetstr(name);
  return cap && cap != reinterpret_cast<char*>(-1) && *cap ? cap : nullptr;
}

// The own output's strings for this terminal, or null when it is not a terminal the own
// output serves (then curses draws): a UTF-8 locale, 256 or direct colours given by ANSI SGR
// sequences, the strings for a reset, a clear and a cursor address, and no scrolling when the
// last column is written (a terminal that wraps there at once would scroll at the bottom
// right).
OutputCaps* own_caps() {
  if (!state.utf8 || state.colours < TERM_256_COLOURS) return nullptr;
  const char* sgr0 = capability("sgr0");
  const char* clear = capability("clear");
  const char* cup = capability("cup");
  const char* setaf = capability("setaf");
  const char* setab = capability("setab");
  const char* hpa = capability("hpa");
  if (!sgr0 || !clear || !cup || !setaf || !setab) return nullptr;
  if (tigetflag("am") > 0 && tigetflag("xenl") <= 0) return nullptr;
  OutputCaps* caps = new OutputCaps;
  caps->sgr0 = sgr0;
  caps->clear = clear;
  for (int r = 0; r < CELL_ROWS; ++r)
    for (int c = 0; c < CELL_COLS; ++c) caps->cup[r][c] = tiparm(cup, r, c);
  if (hpa)
    for (int c = 0; c < CELL_COLS; ++c) caps->hpa[c] = tiparm(hpa, c);
  for (int a = 0; a < 256; ++a) {
    const TermLook look = term_look(uint8_t(a), state.colours);
    std::string fg, bg;
    // tiparm's result lives until its next call: each is taken at once.
    if (!sgr_parameters(tiparm(setaf, look.fg), &fg) || !sgr_parameters(tiparm(setab, look.bg), &bg)) {
      delete caps;
      return nullptr;
    }
    caps->colours[a] = fg + ";" + bg + (look.blink ? ";5" : "");
    caps->blink[a] = look.blink;
  }
  return caps;
}

void apply_cursor_shape() {
  int shape = state.too_small ? 0 : state.cursor_shape;
  // The editing cursor is shown as the terminal's normal cursor. Its "very visible" form is
  // only a blinking one on xterm-like terminals, sent as the combined "\E[?12;25h" that some
  // emulators (libvterm among them) read only half of, leaving the cursor hidden; the normal
  // form's own "\E[?25h" shows it everywhere, in fewer bytes.
  if (shape == 2) shape = 1;
  curs_set(shape);
  // With no cursor to show, curses need not move it after each refresh.
  leaveok(stdscr, shape == 0 ? TRUE : FALSE);
}

void draw_notice() {
  werase(stdscr);
  char text[160];
  snprintf(text, sizeof text, "Kestrano needs a terminal of at least %d x %d; this one is %dx%d",
           CELL_COLS, NEEDED_ROWS, COLS, LINES);
  int width = COLS > 0 ? COLS : 1;
  int row = 0;
  for (const std::string& line : wrap_words(text, width)) {
    if (row >= LINES) break;
    mvwaddnstr(stdscr, row++, 0, line.c_str(), width);
  }
}

// Reads the terminal's size and chooses between the managed screen and the notice.
void check_size() {
  bool small = LINES < NEEDED_ROWS || COLS < CELL_COLS;
  bool was_small = state.too_small;
  state.too_small = small;
  if (state.own) {
    // The notice is curses' to draw and to take away, while it knows what the screen shows;
    // the managed screen is then the own output's to paint afresh.
    if (small) {
      if (!was_small) own_hand_over();
      draw_notice();
      clearok(curscr, TRUE);
    } else if (was_small) {
      werase(stdscr);
      wrefresh(stdscr);
    }
    output_forget(state.own);
    apply_cursor_shape();
    return;
  }
  if (small) {
    draw_notice();
  } else {
    if (was_small) werase(stdscr);
    draw_all();
  }
  clearok(curscr, TRUE);
  apply_cursor_shape();
}

// Where the cursor is to stand after the next refresh (wgetch refreshes too).
void place_cursor() {
  if (!state.too_small && state.cursor_shape != 0) {
    int row = state.cursor_row < LINES ? state.cursor_row : LINES - 1;
    int col = state.cursor_col < COLS ? state.cursor_col : COLS - 1;
    if (row >= 0 && col >= 0) wmove(stdscr, row, col);
  }
}

void place_cursor_and_refresh() {
  if (state.own && !state.too_small) {
    own_refresh();
    return;
  }
  place_cursor();
  wrefresh(stdscr);
}

// ---------------------------------------------------------------- device operations

void c_resume();

// The colour mode for the terminal curses has just set up: direct colour where its
// description says colour numbers are RGB values, the PC's palette by xterm indexes where it
// has 256 colours, else ANSI colours.
int colours_of_terminal() {
  if (COLORS >= TERM_DIRECT_COLOURS && tigetflag("RGB") > 0) return TERM_DIRECT_COLOURS;
  if (COLORS >= TERM_256_COLOURS) return TERM_256_COLOURS;
  return COLORS >= 16 ? TERM_16_COLOURS : TERM_8_COLOURS;
}

int c_colour() { return state.colours == TERM_MONOCHROME ? 0 : 1; }
int c_columns() { return COLS < CELL_COLS ? COLS : CELL_COLS; }

bool wide_head(const TermCell& cell) { return text_char_width(cell.text) == 2; }

// A cell written anew that held half of a two-column character leaves the other half blank,
// as the terminal (and curses) do; the shadow says so too, so a repaint draws the same.
void release_partner(int row, int col) {
  TermCell* cells = state.shadow[row];
  if (cells[col].text == TEXT_CHAR_PAD && col > 0 && wide_head(cells[col - 1]))
    cells[col - 1] = TermCell{' ', cells[col - 1].attr};
  if (wide_head(cells[col]) && col + 1 < CELL_COLS)
    cells[col + 1] = TermCell{' ', cells[col + 1].attr};
}

void c_put_cell(int row, int col, uint8_t attr, uint8_t ch) {
  if (row < 0 || row >= CELL_ROWS || col < 0 || col >= CELL_COLS) return;
  release_partner(row, col);
  state.shadow[row][col] = TermCell{ch, attr};
  if (!state.own) draw_cell(row, col);
}

void c_put_text_cell(int row, int col, uint8_t attr, TextChar text) {
  if (row < 0 || row >= CELL_ROWS || col < 0 || col >= CELL_COLS) return;
  int width = text_char_width(text);
  if (width == 0) return;
  release_partner(row, col);
  if (width == 2 && col + 1 < CELL_COLS) {
    release_partner(row, col + 1);
    state.shadow[row][col + 1] = TermCell{0, attr, TEXT_CHAR_PAD};
  }
  state.shadow[row][col] = TermCell{0, attr, text};
  if (state.own) return;
  draw_cell(row, col);
  if (width == 2 && col + 1 < CELL_COLS) draw_cell(row, col + 1);
}

int c_shows_unicode() { return state.utf8 ? 1 : 0; }

void c_move_cursor(int row, int col) {
  state.cursor_row = row;
  state.cursor_col = col;
}

void c_set_cursor_shape(int shape) {
  state.cursor_shape = shape < 0 || shape > 2 ? 1 : shape;
  if (!state.suspended) apply_cursor_shape();
}

void c_clear() {
  for (auto& row : state.shadow)
    for (auto& cell : row) cell = TermCell{};
  if (!state.too_small) draw_all();
}

void c_flush() {
  if (state.suspended) return;
  place_cursor_and_refresh();
}

void report(int* scan, int* ch, int s, int c) {
  *scan = s;
  *ch = c;
}

// Waits until a key may be read or a quit signal came. Curses may already hold keys read
// ahead, so it is asked first, without waiting. Returns a byte or a curses key code, or -2
// for a quit. Bytes, not wide characters: wget_wch would hold on to a byte that begins no
// character and to every byte after it (see term_keys.h); term_decode_key decodes them.
int next_key() {
  for (;;) {
    if (quit_signal) return -2;
    wtimeout(stdscr, 0);
    int c = wgetch(stdscr);
    if (c != ERR) return c;
    struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {state.wake_pipe[0], POLLIN, 0}};
    int n = poll(fds, state.wake_pipe[0] >= 0 ? 2 : 1, -1);
    if (n < 0) continue;  // a signal: a resize shows up as KEY_RESIZE above
    if (fds[1].revents) {
      char drain[16];
      while (read(state.wake_pipe[0], drain, sizeof drain) > 0) {
      }
    }
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      // The terminal is gone: there will be no more keys.
      quit_signal = SIGHUP;
      return -2;
    }
    if (fds[0].revents & POLLIN) {
      wtimeout(stdscr, 100);
      c = wgetch(stdscr);
      if (c != ERR) return c;
    }
  }
}

// The rest of a key, for term_decode_key: what curses has read or the terminal sends within
// the wait. A code given back is pushed into curses' own queue, so the next wgetch (here or
// in next_key) returns it.
int curses_input_read(void*, int wait_ms) {
  wtimeout(stdscr, wait_ms);
  int c = wgetch(stdscr);
  return c == ERR ? -1 : c;
}

void curses_input_unread(void*, int code) { ungetch(code); }

constexpr TermInput curses_input = {curses_input_read, curses_input_unread, nullptr};

void c_read_key(int* scan, int* ch) {
  if (state.suspended) c_resume();
  place_cursor_and_refresh();
  for (;;) {
    int first = next_key();
    if (first == -2) return report(scan, ch, TERM_KEY_QUIT, 0);
    if (first == KEY_RESIZE) {
      check_size();
      place_cursor_and_refresh();
      continue;
    }
    // Decoded even while the screen is too small, so that the rest of a character or
    // sequence is not taken for keys of its own.
    int got = term_decode_key(first, &curses_input, state.charset, scan, ch);
    if (state.too_small) continue;  // nothing on the screen to act on
    if (got) return;
  }
}

// Curses may hold keys it read ahead or that the decoder gave back, which no poll of the
// terminal sees: it is asked without waiting, and what it gives goes back into its queue.
int c_key_waiting() {
  if (quit_signal) return 1;
  if (state.suspended) return 0;
  // A screen curses has changed (a resize) waits for the next read, which repaints it; a
  // wgetch now would let curses write it over the own output's cells.
  if (state.own && is_wintouched(stdscr)) return 1;
  if (!state.own) place_cursor();
  wtimeout(stdscr, 0);
  int c = wgetch(stdscr);
  if (c == ERR) return 0;
  ungetch(c);
  return 1;
}

void c_bell() {
  if (!state.suspended) ::beep();
}

void c_suspend() {
  if (state.suspended) return;
  if (state.own) {
    // The screen cleared here: curses, which thinks it blank already, would not.
    output_normal(state.own);
    state.own->bytes += state.caps->clear;
    own_send();
    output_forget(state.own);
  }
  for (auto& row : state.shadow)
    for (auto& cell : row) cell = TermCell{};
  werase(stdscr);
  wrefresh(stdscr);
  endwin();
  // Without an alternate screen the cleared screen stays: leave the cursor on the second
  // line, as the runtime asks, rather than where endwin put it (the bottom line).
  if (!state.have_ca_mode) {
    char* cup = tigetstr("cup");
    if (cup && cup != reinterpret_cast<char*>(-1)) putp(tiparm(cup, 1, 1));
  }
  fflush(stdout);
  state.suspended = true;
}

void c_resume() {
  if (!state.suspended) return;
  state.suspended = false;
  // The terminal may have changed size while another program had it.
  struct winsize ws = {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0 &&
      (ws.ws_row != LINES || ws.ws_col != COLS))
    resizeterm(ws.ws_row, ws.ws_col);
  check_size();
  wrefresh(stdscr);
  if (state.own) output_forget(state.own);
}

void c_discard_input() {
  // Curses reads the terminal itself; only what stdio may hold is dropped, so keys typed
  // ahead reach the next reader.
  __fpurge(stdin);
}

void c_invalidate() {
  if (state.own)
    output_forget(state.own);
  else
    clearok(curscr, TRUE);
}

void fatal_restore() {
  if (!state.open) return;
  own_hand_over();
  if (!state.suspended) {
    wrefresh(stdscr);
    endwin();
    state.suspended = true;
  }
  fflush(stdout);
}

void c_close() {
  if (!state.open) return;
  if (!state.suspended) own_hand_over();
  delete state.own;
  delete state.caps;
  state.own = nullptr;
  state.caps = nullptr;
  if (!state.suspended) endwin();
  fflush(stdout);
  delscreen(state.screen);
  state.screen = nullptr;
  remove_handlers();
  set_fatal_hook(nullptr);
  state.open = false;
  state.suspended = false;
}

void close_at_exit() { term_close(); }

constexpr TermDevice device = {TERM_CURSES,       c_colour,         c_columns,
                               c_put_cell,        c_put_text_cell,  c_shows_unicode,
                               c_move_cursor,     c_set_cursor_shape,  c_clear,
                               c_flush,           c_read_key,          c_key_waiting,
                               c_bell,
                               c_suspend,         c_resume,            c_discard_input,
                               c_invalidate,      c_close};

}  // namespace

const TermDevice* curses_device_open() {
  if (state.open) return &device;
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return nullptr;
  state.termios_saved = tcgetattr(STDIN_FILENO, &state.saved_termios) == 0;
  setlocale(LC_ALL, "");
  const char* codeset = nl_langinfo(CODESET);
  state.utf8 = codeset && strcmp(codeset, "UTF-8") == 0;
  state.charset = term_charset_of(codeset);
  SCREEN* screen = newterm(nullptr, stdout, stdin);
  if (!screen) return nullptr;
  set_term(screen);
  state.screen = screen;
  raw();
  noecho();
  nonl();
  intrflush(stdscr, FALSE);
  keypad(stdscr, TRUE);
  meta(stdscr, TRUE);
  scrollok(stdscr, FALSE);
  set_escdelay(ESC_DELAY_MS);  // after newterm, so a user's ESCDELAY does not override it
  const char* no_colour = getenv("NO_COLOR");
  state.colours = TERM_MONOCHROME;
  if (has_colors() && !(no_colour && *no_colour) && start_color() == OK && COLORS >= 8) {
    state.colours = colours_of_terminal();
    state.max_pairs = COLOR_PAIRS;
    // chtype output (the non-UTF-8 path) holds at most 256 pairs.
    if (!state.utf8 && state.max_pairs > 256) state.max_pairs = 256;
    memset(state.pair_of, 0, sizeof state.pair_of);
    state.next_pair = 1;
  }
  precompute_restore();
  delete state.own;
  delete state.caps;
  state.own = nullptr;
  state.caps = own_caps();
  if (state.caps) {
    state.own = new TermOutput;
    state.own->caps = state.caps;
  }
  state.open = true;
  state.suspended = false;
  state.too_small = false;
  state.cursor_shape = 1;
  quit_signal = 0;
  for (auto& row : state.shadow)
    for (auto& cell : row) cell = TermCell{};
  install_handlers();
  set_fatal_hook(fatal_restore);
  if (!state.atexit_registered) {
    atexit(close_at_exit);
    state.atexit_registered = true;
  }
  check_size();
  return &device;
}

// ---------------------------------------------------------------- key translation

namespace {
struct CursesKey {
  int code;
  int scan;
  int ch;
};

// Terminfo numbers function keys with Shift as F13-F24, with Ctrl as F25-F36, with
// Ctrl-Shift as F37-F48 and with Alt as F49-F60 (xterm's scheme); the PC has its own scan
// codes for Shift, Ctrl and Alt with F1 to F12 and none for Ctrl-Shift.
int function_key_scan(int n) {
  if (n >= 1 && n <= 10) return scan_of_function_key(n);
  if (n == 11 || n == 12) return SCAN_F11 + (n - 11);
  if (n >= 13 && n <= 22) return SCAN_SHIFT_F1 + (n - 13);
  if (n == 23 || n == 24) return SCAN_SHIFT_F11 + (n - 23);
  if (n >= 25 && n <= 34) return SCAN_CTRL_F1 + (n - 25);
  if (n == 35 || n == 36) return SCAN_CTRL_F11 + (n - 35);
  if (n >= 49 && n <= 58) return SCAN_ALT_F1 + (n - 49);
  if (n == 59 || n == 60) return SCAN_ALT_F11 + (n - 59);
  return SCAN_NONE;
}

const CursesKey CURSES_KEYS[] = {
    {KEY_UP, SCAN_UP, CHAR_NONE},
    {KEY_DOWN, SCAN_DOWN, CHAR_NONE},
    {KEY_LEFT, SCAN_LEFT, CHAR_NONE},
    {KEY_RIGHT, SCAN_RIGHT, CHAR_NONE},
    {KEY_HOME, SCAN_HOME, CHAR_NONE},
    {KEY_END, SCAN_END, CHAR_NONE},
    {KEY_PPAGE, SCAN_PGUP, CHAR_NONE},
    {KEY_NPAGE, SCAN_PGDN, CHAR_NONE},
    {KEY_IC, SCAN_INS, CHAR_NONE},
    {KEY_DC, SCAN_DEL, CHAR_NONE},
    {KEY_BACKSPACE, SCAN_BACKSPACE, CHAR_BACKSPACE},
    {KEY_ENTER, SCAN_RETURN, CHAR_RETURN},
    {KEY_BTAB, SCAN_TAB, CHAR_NONE},
    // The keypad with NumLock off.
    {KEY_A1, SCAN_HOME, CHAR_NONE},
    {KEY_A3, SCAN_PGUP, CHAR_NONE},
    {KEY_B2, SCAN_PAD_5, '5'},
    {KEY_C1, SCAN_END, CHAR_NONE},
    {KEY_C3, SCAN_PGDN, CHAR_NONE},
    // Shift with the grey keys gives the PC the same as the key alone.
    {KEY_SR, SCAN_UP, CHAR_NONE},
    {KEY_SF, SCAN_DOWN, CHAR_NONE},
    {KEY_SLEFT, SCAN_LEFT, CHAR_NONE},
    {KEY_SRIGHT, SCAN_RIGHT, CHAR_NONE},
    {KEY_SHOME, SCAN_HOME, CHAR_NONE},
    {KEY_SEND, SCAN_END, CHAR_NONE},
    {KEY_SPREVIOUS, SCAN_PGUP, CHAR_NONE},
    {KEY_SNEXT, SCAN_PGDN, CHAR_NONE},
    {KEY_SIC, SCAN_INS, CHAR_NONE},
    {KEY_SDC, SCAN_DEL, CHAR_NONE},
};

// Sets the key's scan code and character; 1, for the caller to return.
int report_key(int* scan, int* ch, int s, int c) {
  *scan = s;
  *ch = c;
  return 1;
}
}  // namespace

int term_key_from_curses(int code, bool is_key, int* scan, int* ch) {
  *scan = 0;
  *ch = 0;
  if (is_key) {
    if (code == KEY_RESIZE || code == KEY_MOUSE) return 0;
    if (code >= KEY_F(1) && code <= KEY_F(63)) {
      *scan = function_key_scan(code - KEY_F0);
      return 1;
    }
    for (const CursesKey& key : CURSES_KEYS)
      if (key.code == code) {
        *scan = key.scan;
        *ch = key.ch;
        return 1;
      }
    return 1;  // a key the PC does not have: character 0, no scan code
  }
  switch (code) {
    case CHAR_BACKSPACE:
    case CHAR_DELETE:  // Backspace, whichever the terminal sends
      return report_key(scan, ch, SCAN_BACKSPACE, CHAR_BACKSPACE);
    case CHAR_TAB: return report_key(scan, ch, SCAN_TAB, CHAR_TAB);
    case CHAR_LINE_FEED:
    case CHAR_RETURN: return report_key(scan, ch, SCAN_RETURN, code);
    case CHAR_ESC: return report_key(scan, ch, SCAN_ESC, CHAR_ESC);
    case 0: return report_key(scan, ch, SCAN_2, CHAR_NONE);  // Ctrl-@ (Ctrl-Space)
    default: break;
  }
  if (code > 0 && code < 32) return report_key(scan, ch, scan_of_letter('a' + code - 1), code);
  if (code >= 32 && code < 127) return report_key(scan, ch, scan_of_letter(code), code);
  // C1 controls are no characters anyone typed: a terminal sends them for nothing we read.
  if (code >= 0x80 && code < 0xA0) return 0;
  int byte = cp437_from_unicode(char32_t(code));
  if (byte < 0) return report_key(scan, ch, TERM_KEY_CHARACTER, code);
  *ch = byte;
  return 1;
}

int term_key_after_esc(int c, int* scan, int* ch) {
  *scan = 0;
  *ch = 0;
  if (c >= '1' && c <= '9') {
    *scan = scan_of_function_key(c - '0');
    return 1;
  }
  if (c == '0') {
    *scan = SCAN_F10;
    return 1;
  }
  if (c >= 32 && c < 127) {
    *scan = scan_of_letter(c);  // Alt with a letter; other characters have no scan code here
    return 1;
  }
  return 0;
}

namespace {
// Function key n (1..12) with the xterm modifier parameter (1 none, 2 Shift, 3 Alt,
// 5 Ctrl; combinations of them have no PC code).
int modified_function_scan(int n, int modifier) {
  switch (modifier) {
    case 1: return function_key_scan(n);
    case 2: return function_key_scan(n + 12);
    case 5: return function_key_scan(n + 24);
    case 3: return function_key_scan(n + 48);
    default: return 0;
  }
}

// A grey key's scan code with the modifier: alone or with Shift the key itself; with Ctrl
// or Alt nothing the program reads.
int modified_grey_scan(int scan, int modifier) { return modifier <= 2 ? scan : 0; }
}  // namespace

int term_key_from_sequence(const char* seq, int* scan, int* ch) {
  *scan = 0;
  *ch = 0;
  if (!seq || !seq[0]) return 0;
  if (seq[0] == 'O' && seq[1] && !seq[2]) {
    char f = seq[1];
    switch (f) {
      case 'A': *scan = SCAN_UP; return 1;
      case 'B': *scan = SCAN_DOWN; return 1;
      case 'C': *scan = SCAN_RIGHT; return 1;
      case 'D': *scan = SCAN_LEFT; return 1;
      case 'H': *scan = SCAN_HOME; return 1;
      case 'F': *scan = SCAN_END; return 1;
      case 'E': *scan = SCAN_PAD_5; *ch = '5'; return 1;
      case 'M': *scan = SCAN_RETURN; *ch = CHAR_RETURN; return 1;  // keypad Enter
      case 'P': case 'Q': case 'R': case 'S': *scan = function_key_scan(f - 'P' + 1); return 1;
      default: break;
    }
    // The keypad in application mode: its digits and operators as characters.
    static const char KEYPAD[] = "pqrstuvwxynkmjo";
    static const char KEYPAD_CHARS[] = "0123456789.+-*/";
    for (int i = 0; KEYPAD[i]; ++i)
      if (KEYPAD[i] == f) {
        *ch = KEYPAD_CHARS[i];
        return 1;
      }
    return 0;
  }
  if (seq[0] != '[') return 0;
  if (seq[1] == '[' && seq[2] >= 'A' && seq[2] <= 'E' && !seq[3]) {
    *scan = function_key_scan(seq[2] - 'A' + 1);  // the Linux console's F1 to F5
    return 1;
  }
  int params[2] = {0, 1};
  int count = 0;
  const char* p = seq + 1;
  for (; *p >= '0' && *p <= ';'; ++p) {
    if (*p == ';') {
      if (++count > 1) return 0;
      params[count] = 0;
    } else if (*p >= '0' && *p <= '9') {
      params[count] = params[count] * 10 + (*p - '0');
      if (params[count] > 1000) return 0;
    } else {
      return 0;
    }
  }
  char final = *p;
  if (!final || p[1]) return 0;
  int modifier = count ? params[1] : 1;
  switch (final) {
    case 'A': *scan = modified_grey_scan(SCAN_UP, modifier); return 1;
    case 'B': *scan = modified_grey_scan(SCAN_DOWN, modifier); return 1;
    case 'C': *scan = modified_grey_scan(SCAN_RIGHT, modifier); return 1;
    case 'D': *scan = modified_grey_scan(SCAN_LEFT, modifier); return 1;
    case 'H': *scan = modified_grey_scan(SCAN_HOME, modifier); return 1;
    case 'F': *scan = modified_grey_scan(SCAN_END, modifier); return 1;
    case 'E': *scan = SCAN_PAD_5; *ch = '5'; return 1;
    case 'Z': *scan = SCAN_TAB; return 1;  // Shift-Tab
    case 'P': case 'Q': case 'R': case 'S':
      *scan = modified_function_scan(final - 'P' + 1, modifier);
      return 1;
    case '~': break;
    default: return 0;
  }
  switch (params[0]) {
    case 1: case 7: *scan = modified_grey_scan(SCAN_HOME, modifier); return 1;
    case 2: *scan = modified_grey_scan(SCAN_INS, modifier); return 1;
    case 3: *scan = modified_grey_scan(SCAN_DEL, modifier); return 1;
    case 4: case 8: *scan = modified_grey_scan(SCAN_END, modifier); return 1;
    case 5: *scan = modified_grey_scan(SCAN_PGUP, modifier); return 1;
    case 6: *scan = modified_grey_scan(SCAN_PGDN, modifier); return 1;
    case 11: case 12: case 13: case 14: case 15:
      *scan = modified_function_scan(params[0] - 10, modifier);
      return 1;
    case 17: case 18: case 19: case 20: case 21:
      *scan = modified_function_scan(params[0] - 11, modifier);
      return 1;
    case 23: case 24:
      *scan = modified_function_scan(params[0] - 12, modifier);
      return 1;
    default: return 0;
  }
}

int term_curses_key_code(const char* name) {
  if (!name) return -1;
  for (int code = 0; code <= KEY_MAX; ++code) {
    const char* k = keyname(code);
    if (k && strcmp(k, name) == 0) return code;
  }
  return -1;
}
