#pragma once
// End-to-end harness: runs a program in a pseudo-terminal and reads its screen back through
// libvterm, the way a user's terminal emulator would show it.
//
// Model: one VtSession owns one child process (forkpty), the master side of its terminal and a
// libvterm screen of the same size. Rows and columns are 0-based vterm positions (screen line 1
// is row 0). Nothing is read from the program unless the caller pumps: every wait_* function
// pumps while it waits, so tests synchronise on what the screen shows, never on sleeps; the
// timeouts are upper bounds only. Keys go out through libvterm's keyboard encoder, so they
// follow the modes the program switched on (DECCKM for arrows once keypad() is on).
//
// State lives in the session (an opaque struct in vt_harness.cc); sessions are independent, so
// several may run at once in one test or in parallel test processes.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <vterm.h>

struct VtSession;

struct VtOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  // Variables set (or replaced) on top of the test's own environment.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> unset_env;  // LINES and COLUMNS are always unset as well
  std::string workdir;                 // empty: the test's own working directory
  int rows = 24;
  int cols = 80;
};

enum class VtColorKind { Default, Indexed, Rgb };

struct VtColor {
  VtColorKind kind = VtColorKind::Default;
  int index = -1;  // Indexed only
  int red = 0, green = 0, blue = 0;  // Rgb only
};

struct VtCell {
  std::u32string chars;  // empty for a cell never written (reads as a blank in row_text)
                         // and for the right half of a two-column character
  std::string utf8;      // chars as UTF-8; " " for an empty cell, "" for a right half
  int width = 1;         // columns the character takes: 2 for a CJK one, 1 for its right half
  bool right_half = false;  // the second column of a two-column character
  VtColor fg, bg;
  bool bold = false;
  bool underline = false;
  bool reverse = false;
  bool blink = false;
};

// How the child ended, from waitpid.
struct VtExit {
  bool exited = false;    // ended by exit(): code is valid
  int code = -1;
  bool signaled = false;  // ended by a signal: signal is valid
  int signal = 0;
  bool timed_out = false; // still running when the wait gave up
};

// Terminal modes seen through the escape sequences the program sent (libvterm's termprops).
struct VtModes {
  bool altscreen = false;       // alternate screen active now
  bool altscreen_used = false;  // the program switched to the alternate screen at some time
  bool cursor_visible = true;
  int bells = 0;                // BEL characters received
};

using VtMillis = std::chrono::milliseconds;
inline constexpr VtMillis VT_DEFAULT_TIMEOUT{5000};

// Starts the program. Returns null (and writes why into *error when given) when the pty or the
// fork fails; a program that cannot be executed exits with status 127 and writes its error to
// the terminal ("vt_spawn: exec ...").
std::unique_ptr<VtSession, void (*)(VtSession*)> vt_spawn(const VtOptions& options,
                                                          std::string* error = nullptr);
using VtSessionPtr = std::unique_ptr<VtSession, void (*)(VtSession*)>;

// Kills the child if it still runs (SIGKILL), reaps it and frees everything.
void vt_close(VtSession* s);

// Reads what the program wrote, waiting at most timeout for the first bytes, and feeds it to
// the screen. Returns false once the program closed its terminal (end of output).
bool vt_pump(VtSession* s, VtMillis timeout = VtMillis{0});

// Pumps until text appears anywhere on the screen (row < 0) or on the given row; true when it
// did. Text is UTF-8.
bool vt_wait_for_text(VtSession* s, const std::string& text, VtMillis timeout = VT_DEFAULT_TIMEOUT,
                      int row = -1);
// Pumps until the text has gone from the screen (row < 0) or from the row.
bool vt_wait_for_no_text(VtSession* s, const std::string& text,
                         VtMillis timeout = VT_DEFAULT_TIMEOUT, int row = -1);
// Pumps until predicate(s) holds; true when it did.
template <typename Pred>
bool vt_wait_until(VtSession* s, Pred predicate, VtMillis timeout = VT_DEFAULT_TIMEOUT);

// Screen reading. Out-of-range positions give an empty cell / empty text.
VtCell vt_cell(VtSession* s, int row, int col);
std::string vt_row_text(VtSession* s, int row);          // all columns, blanks kept, UTF-8
std::u32string vt_row_chars(VtSession* s, int row);      // one char32 per column
std::string vt_text_at(VtSession* s, int row, int col, int count);  // count columns from col
std::string vt_screen_text(VtSession* s);                // every row, joined by '\n'
bool vt_screen_blank(VtSession* s);                      // every cell empty or a blank
VtModes vt_modes(VtSession* s);
// Every byte the program wrote to its terminal so far, escape sequences included.
const std::string& vt_output(VtSession* s);
VTermPos vt_cursor(VtSession* s);  // where the terminal's cursor stands (0-based)
bool vt_ended(VtSession* s);       // the program closed its terminal: no more output will come
int vt_rows(VtSession* s);
int vt_cols(VtSession* s);
pid_t vt_pid(VtSession* s);
int vt_master_fd(VtSession* s);

// Keys. Each writes at once to the program.
void vt_send_bytes(VtSession* s, const std::string& bytes);
void vt_send_key(VtSession* s, VTermKey key, VTermModifier mod = VTERM_MOD_NONE);
void vt_send_fkey(VtSession* s, int n, VTermModifier mod = VTERM_MOD_NONE);  // F1..F12
void vt_send_char(VtSession* s, char32_t c, VTermModifier mod = VTERM_MOD_NONE);
void vt_send_text(VtSession* s, const std::u32string& text);  // vt_send_char for each
void vt_send_text(VtSession* s, const std::string& ascii);    // plain characters, one by one

// Changes the terminal size: the emulator's and the pty's (the child gets SIGWINCH).
void vt_resize(VtSession* s, int rows, int cols);

// Sends a signal to the child.
void vt_kill(VtSession* s, int signal);

// Waits for the child to end while draining its output; timed_out when it did not.
VtExit vt_wait_exit(VtSession* s, VtMillis timeout = VT_DEFAULT_TIMEOUT);

// True when the terminal was handed back in order: the alternate screen left (if it was
// used), the cursor visible, the line discipline back in canonical mode with echo, and (when
// require_blank) nothing left on the screen the program drew. Writes what is wrong into *why.
bool vt_terminal_restored(VtSession* s, bool require_blank = true, std::string* why = nullptr);

// Readable dump of the screen with a row ruler, for failure messages.
std::string vt_dump(VtSession* s);

// Colour helpers for expectations.
inline VtColor vt_indexed(int index) { return VtColor{VtColorKind::Indexed, index, 0, 0, 0}; }
inline VtColor vt_default_color() { return VtColor{}; }
bool operator==(const VtColor& a, const VtColor& b);
std::string vt_color_name(const VtColor& c);
std::string vt_cell_describe(const VtCell& c);  // e.g. "'A' fg=6 bg=0 bold"
// GoogleTest prints expectations through these.
inline void PrintTo(const VtColor& c, std::ostream* os) { *os << vt_color_name(c); }
inline void PrintTo(const VtCell& c, std::ostream* os) { *os << vt_cell_describe(c); }

// Small utilities for tests.
std::string vt_make_temp_dir(const std::string& tag);  // mkdtemp under TMPDIR or /tmp
void vt_remove_tree(const std::string& path);
std::string vt_read_file(const std::string& path);     // whole file; empty when missing
bool vt_write_file(const std::string& path, const std::string& bytes);
bool vt_file_exists(const std::string& path);
// Runs a command line through /bin/sh, collects stdout+stderr; returns the exit status
// (-1 when it could not run or was killed).
int vt_run_command(const std::string& command, std::string* output);

template <typename Pred>
bool vt_wait_until(VtSession* s, Pred predicate, VtMillis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (predicate(s)) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<VtMillis>(deadline - now);
    if (!vt_pump(s, left < VtMillis{50} ? left : VtMillis{50})) {
      // End of output: what is on the screen now is final.
      return predicate(s);
    }
  }
}
