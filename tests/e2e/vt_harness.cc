/*
 * Runs a program on a pseudo-terminal and keeps a libvterm screen in step with what it writes.
 * vt_spawn builds the emulator, forks the child and hands back a VtSession that vt_close tears
 * down. Output moves only when vt_pump runs: it reads the master, appends the raw bytes to the
 * session and feeds them to libvterm, whose callbacks update the modes. The reading functions
 * therefore show the screen as of the last pump, and the waiting functions pump until a condition
 * holds. Keys go the other way, through libvterm's encoder to output_cb and from there to the
 * master. The rest is colour, file and command utilities for tests.
 */
#include "vt_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "text/text.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

// The end of output and the end of the child are tracked apart, because the terminal can close
// before the child has been reaped and a grandchild can hold it open afterwards. rows and cols
// must equal the size given to libvterm, since they bound every cell lookup.
struct VtSession {
  pid_t pid = -1;
  // Stays -1 until the fork succeeds and becomes -1 again on closing; the senders test for that
  // before writing.
  int master = -1;
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  int rows = 24;
  int cols = 80;
  bool eof = false;
  // Once this is set the pid may belong to another process, so it must not be signalled or waited
  // for again.
  bool reaped = false;
  // Raw waitpid status, meaningful once reaped is set.
  int wait_status = 0;
  VtModes modes;
  std::string output;  // every byte the program wrote, as it came
};

namespace {

std::string to_utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) text_append_utf8(&out, c);
  return out;
}

// The master is non-blocking, so a full pty buffer gives EAGAIN: wait for room rather than
// dropping key bytes.
void write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, data, len);
    if (n > 0) {
      data += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    return;  // the program has gone; its keys no longer matter
  }
}

// libvterm calls this with encoded keys and also with its own replies to terminal queries, so
// feeding output in vt_pump can write back to the program.
void output_cb(const char* s, size_t len, void* user) {
  auto* session = static_cast<VtSession*>(user);
  if (session->master >= 0) write_all(session->master, s, len);
}

// Returning 1 accepts the change; libvterm does not apply a property whose callback returns 0.
int settermprop_cb(VTermProp prop, VTermValue* val, void* user) {
  auto* session = static_cast<VtSession*>(user);
  switch (prop) {
    case VTERM_PROP_ALTSCREEN:
      session->modes.altscreen = val->boolean != 0;
      // Latched: leaving the alternate screen clears altscreen but not this flag.
      if (session->modes.altscreen) session->modes.altscreen_used = true;
      break;
    case VTERM_PROP_CURSORVISIBLE:
      session->modes.cursor_visible = val->boolean != 0;
      break;
    default:
      break;
  }
  return 1;
}

int bell_cb(void* user) {
  static_cast<VtSession*>(user)->modes.bells++;
  return 1;
}

// libvterm keeps the pointer to this table, so it must outlive every session. The entries are
// positional and must follow the order of the struct. Damage and cursor moves need no callback,
// because cells and cursor are looked up on demand.
const VTermScreenCallbacks screen_callbacks = {
    nullptr,         // damage
    nullptr,         // moverect
    nullptr,         // movecursor
    settermprop_cb,  // settermprop
    bell_cb,         // bell
    nullptr,         // resize
    nullptr,         // sb_pushline
    nullptr,         // sb_popline
};

// The default test comes first because libvterm marks a default colour with a flag on top of an
// ordinary colour value; tested later, it would come out as Indexed or Rgb. A default colour keeps
// index -1.
VtColor convert_color(const VTermColor& c, bool is_fg) {
  VtColor out;
  if (is_fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return out;
  if (VTERM_COLOR_IS_INDEXED(&c)) {
    out.kind = VtColorKind::Indexed;
    out.index = c.indexed.idx;
  } else {
    out.kind = VtColorKind::Rgb;
    out.red = c.rgb.red;
    out.green = c.rgb.green;
    out.blue = c.rgb.blue;
  }
  return out;
}

// Inherited variables that are unset or replaced are filtered out first and the replacements
// appended afterwards, so a name in o.env does not appear twice. With TERM in o.env, the inherited
// TERM entry is dropped and the new one added. A name in both unset_env and o.env ends up set.
std::vector<std::string> build_environment(const VtOptions& o) {
  std::vector<std::string> drop = o.unset_env;
  // Curses programs prefer LINES and COLUMNS to the size of the terminal, so inherited values
  // would override the requested rows and cols.
  drop.push_back("LINES");
  drop.push_back("COLUMNS");
  for (const auto& kv : o.env) drop.push_back(kv.first);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool keep = true;
    for (const auto& d : drop) {
      if (d == name) keep = false;
    }
    if (keep) env.push_back(entry);
  }
  for (const auto& kv : o.env) env.push_back(kv.first + "=" + kv.second);
  return env;
}

}  // namespace

VtSessionPtr vt_spawn(const VtOptions& options, std::string* error) {
  VtSessionPtr none(nullptr, vt_close);
  if (options.argv.empty()) {
    if (error) *error = "vt_spawn: empty argv";
    return none;
  }
  // The session is owned from here on, so a failed fork frees the emulator through vt_close; pid
  // is still -1 then and nothing is killed.
  VtSessionPtr s(new VtSession, vt_close);
  s->rows = options.rows;
  s->cols = options.cols;

  s->vt = vterm_new(s->rows, s->cols);
  vterm_set_utf8(s->vt, 1);
  // The callbacks receive the raw session pointer, which stays valid when the owning VtSessionPtr
  // is moved.
  vterm_output_set_callback(s->vt, output_cb, s.get());
  s->screen = vterm_obtain_screen(s->vt);
  vterm_screen_set_callbacks(s->screen, &screen_callbacks, s.get());
  // Without this libvterm refuses the switch to the alternate screen and modes.altscreen would
  // stay false.
  vterm_screen_enable_altscreen(s->screen, 1);
  vterm_screen_reset(s->screen, 1);

  // Everything the child needs is built before the fork: after it only async-signal-safe calls.
  std::vector<std::string> env = build_environment(options);
  // envp and argv point into the strings of env and args, so those vectors must not change before
  // execve. Both arrays need a closing null pointer.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string workdir = options.workdir;

  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(s->rows);
  ws.ws_col = static_cast<unsigned short>(s->cols);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    if (error) *error = std::string("vt_spawn: forkpty: ") + strerror(errno);
    return none;
  }
  if (pid == 0) {
    // The test runner may have changed dispositions or the mask; the program must start as
    // it would from a shell.
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    // Ignored signals and the blocked mask both survive execve, hence the explicit reset. The call
    // fails without effect for signals that cannot be changed, such as SIGKILL.
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    if (!workdir.empty() && chdir(workdir.c_str()) != 0) {
      const char msg[] = "vt_spawn: chdir failed\r\n";
      (void)!write(2, msg, sizeof msg - 1);
      _exit(126);
    }
    // execve does no PATH search, and a relative argv[0] is resolved after the chdir, against
    // workdir.
    execve(argv[0], argv.data(), envp.data());
    const char msg[] = "vt_spawn: exec failed\r\n";
    (void)!write(2, msg, sizeof msg - 1);
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be flushed twice.
    _exit(127);
  }
  s->pid = pid;
  s->master = master;
  // vt_pump relies on non-blocking reads: it reads until EAGAIN, and a blocking master would hang
  // it once the output ran dry.
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  // Keeps programs started later from inheriting this master.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  return s;
}

void vt_close(VtSession* s) {
  if (!s) return;
  // A child already reaped by vt_wait_exit is skipped, as its pid may have been reused. Otherwise
  // waitpid follows the kill so that no zombie remains.
  if (s->pid > 0 && !s->reaped) {
    kill(s->pid, SIGKILL);
    waitpid(s->pid, &s->wait_status, 0);
    s->reaped = true;
  }
  if (s->master >= 0) close(s->master);
  s->master = -1;
  if (s->vt) vterm_free(s->vt);
  delete s;
}

// The timeout covers just the wait for the first bytes; after that everything available is read.
// The call that meets the end returns false even if it also fed new bytes, so callers must look at
// the screen once more, as vt_wait_until does.
bool vt_pump(VtSession* s, VtMillis timeout) {
  if (s->eof) return false;
  pollfd p{s->master, POLLIN, 0};
  const int ready = poll(&p, 1, static_cast<int>(timeout.count()));
  // A timeout, or a poll interrupted by a signal, is not the end of output. A hang-up makes poll
  // return a positive count, and the read below then detects it.
  if (ready <= 0) return true;
  bool fed = false;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(s->master, buf, sizeof buf);
    if (n > 0) {
      s->output.append(buf, static_cast<size_t>(n));
      vterm_input_write(s->vt, buf, static_cast<size_t>(n));
      fed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    // 0 or EIO: the last holder of the terminal's slave side closed it.
    s->eof = true;
    break;
  }
  if (fed) vterm_screen_flush_damage(s->screen);
  return !s->eof;
}

// The reference stays valid until vt_close, and the string behind it grows with later pumps.
const std::string& vt_output(VtSession* s) { return s->output; }

VtCell vt_cell(VtSession* s, int row, int col) {
  VtCell out;
  if (row < 0 || row >= s->rows || col < 0 || col >= s->cols) {
    out.utf8 = " ";
    return out;
  }
  VTermScreenCell cell;
  VTermPos pos{row, col};
  vterm_screen_get_cell(s->screen, pos, &cell);
  // A cell holds a base character and perhaps combining marks, ended by 0 when not full. The value
  // -1 marks the right half of a wide character, which leaves chars empty.
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
    if (cell.chars[i] == static_cast<uint32_t>(-1)) break;
    out.chars.push_back(static_cast<char32_t>(cell.chars[i]));
  }
  out.right_half = cell.chars[0] == static_cast<uint32_t>(-1);
  out.width = cell.width;
  out.utf8 = out.right_half ? std::string() : out.chars.empty() ? std::string(" ") : to_utf8(out.chars);
  out.fg = convert_color(cell.fg, true);
  out.bg = convert_color(cell.bg, false);
  out.bold = cell.attrs.bold != 0;
  out.underline = cell.attrs.underline != 0;
  out.reverse = cell.attrs.reverse != 0;
  out.blink = cell.attrs.blink != 0;
  return out;
}

std::u32string vt_row_chars(VtSession* s, int row) {
  std::u32string out;
  if (row < 0 || row >= s->rows) return out;
  for (int col = 0; col < s->cols; ++col) {
    VTermScreenCell cell;
    VTermPos pos{row, col};
    vterm_screen_get_cell(s->screen, pos, &cell);
    // The second column of a wide character holds -1: it adds nothing of its own.
    if (cell.chars[0] == static_cast<uint32_t>(-1)) continue;
    // Just the base character is taken: an "e" with a combining accent reads as "e" here, while
    // vt_cell returns both.
    out.push_back(cell.chars[0] == 0 ? U' ' : static_cast<char32_t>(cell.chars[0]));
  }
  return out;
}

std::string vt_row_text(VtSession* s, int row) { return to_utf8(vt_row_chars(s, row)); }

std::string vt_text_at(VtSession* s, int row, int col, int count) {
  const std::u32string chars = vt_row_chars(s, row);
  if (col < 0 || count <= 0 || static_cast<size_t>(col) >= chars.size()) return {};
  // substr cuts count off at the end of the row, so asking for too many columns is harmless.
  return to_utf8(chars.substr(static_cast<size_t>(col), static_cast<size_t>(count)));
}

std::string vt_screen_text(VtSession* s) {
  std::string out;
  for (int r = 0; r < s->rows; ++r) {
    if (r) out.push_back('\n');
    out += vt_row_text(s, r);
  }
  return out;
}

// Looks at characters alone: a blank with a coloured background still counts as blank.
bool vt_screen_blank(VtSession* s) {
  for (int r = 0; r < s->rows; ++r) {
    for (char32_t c : vt_row_chars(s, r)) {
      if (c != U' ') return false;
    }
  }
  return true;
}

// The search goes row by row, so text that wraps onto the next row is not found. Text already on
// the screen succeeds without pumping.
bool vt_wait_for_text(VtSession* s, const std::string& text, VtMillis timeout, int row) {
  return vt_wait_until(
      s,
      [&](VtSession* v) {
        if (row >= 0) return vt_row_text(v, row).find(text) != std::string::npos;
        for (int r = 0; r < v->rows; ++r) {
          if (vt_row_text(v, r).find(text) != std::string::npos) return true;
        }
        return false;
      },
      timeout);
}

// Succeeds at once if the text has not appeared yet, so wait for it to appear before waiting for
// it to go.
bool vt_wait_for_no_text(VtSession* s, const std::string& text, VtMillis timeout, int row) {
  return vt_wait_until(
      s,
      [&](VtSession* v) {
        if (row >= 0) return vt_row_text(v, row).find(text) == std::string::npos;
        for (int r = 0; r < v->rows; ++r) {
          if (vt_row_text(v, r).find(text) != std::string::npos) return false;
        }
        return true;
      },
      timeout);
}

VtModes vt_modes(VtSession* s) { return s->modes; }

VTermPos vt_cursor(VtSession* s) {
  VTermPos pos{0, 0};
  vterm_state_get_cursorpos(vterm_obtain_state(s->vt), &pos);
  return pos;
}

// Becomes true through a pump that meets the end, not by itself when the program exits.
bool vt_ended(VtSession* s) { return s->eof; }
int vt_rows(VtSession* s) { return s->rows; }
int vt_cols(VtSession* s) { return s->cols; }
pid_t vt_pid(VtSession* s) { return s->pid; }
int vt_master_fd(VtSession* s) { return s->master; }

// Bypasses the key encoder: the bytes arrive exactly as given, whatever modes are on.
void vt_send_bytes(VtSession* s, const std::string& bytes) {
  if (s->master >= 0) write_all(s->master, bytes.data(), bytes.size());
}

// The encoding follows the modes libvterm has seen so far, so output that switches a mode must be
// pumped before the key is sent. Up, for example, goes out as ESC [ A normally and as ESC O A in
// application cursor mode.
void vt_send_key(VtSession* s, VTermKey key, VTermModifier mod) {
  vterm_keyboard_key(s->vt, key, mod);
}

void vt_send_fkey(VtSession* s, int n, VTermModifier mod) {
  vterm_keyboard_key(s->vt, static_cast<VTermKey>(VTERM_KEY_FUNCTION(n)), mod);
}

void vt_send_char(VtSession* s, char32_t c, VTermModifier mod) {
  vterm_keyboard_unichar(s->vt, static_cast<uint32_t>(c), mod);
}

void vt_send_text(VtSession* s, const std::u32string& text) {
  for (char32_t c : text) vt_send_char(s, c);
}

void vt_send_text(VtSession* s, const std::string& ascii) {
  // Each byte becomes one character, so UTF-8 beyond ASCII must go through the u32string overload.
  // unsigned char keeps high bytes from turning into huge code points by sign extension.
  for (unsigned char c : ascii) vt_send_char(s, c);
}

// Session, emulator and pty change together, before the next pump, so what the program redraws
// after the resize lands on a screen of the new size.
void vt_resize(VtSession* s, int rows, int cols) {
  s->rows = rows;
  s->cols = cols;
  vterm_set_size(s->vt, rows, cols);
  vterm_screen_flush_damage(s->screen);
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  ioctl(s->master, TIOCSWINSZ, &ws);
}

void vt_kill(VtSession* s, int signal) {
  // The pid is kept after reaping, so the reaped flag is what stops a signal from reaching an
  // unrelated process.
  if (s->pid > 0 && !s->reaped) kill(s->pid, signal);
}

// The status stays in the session, so a second call after the end returns the same result without
// waiting for the child again. Because the remaining output is drained before returning, the
// screen and modes can be checked straight afterwards.
VtExit vt_wait_exit(VtSession* s, VtMillis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!s->reaped) {
    const pid_t r = waitpid(s->pid, &s->wait_status, WNOHANG);
    if (r == s->pid) {
      s->reaped = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      VtExit out;
      out.timed_out = true;
      return out;
    }
    // Keep draining: a program blocked on a full terminal buffer would never end.
    if (!vt_pump(s, VtMillis{20})) {
      waitpid(s->pid, &s->wait_status, 0);
      s->reaped = true;
    }
  }
  // Take what was still in the terminal; a grandchild holding the terminal open must not make
  // the wait unbounded.
  const auto drain_deadline = std::chrono::steady_clock::now() + VtMillis{500};
  while (!s->eof && std::chrono::steady_clock::now() < drain_deadline) vt_pump(s, VtMillis{20});
  VtExit out;
  if (WIFEXITED(s->wait_status)) {
    out.exited = true;
    out.code = WEXITSTATUS(s->wait_status);
  } else if (WIFSIGNALED(s->wait_status)) {
    out.signaled = true;
    out.signal = WTERMSIG(s->wait_status);
  }
  return out;
}

// Judges the modes and screen as of the last pump, so drain the output first, for instance with
// vt_wait_exit. *why is overwritten on success too, with an empty string.
bool vt_terminal_restored(VtSession* s, bool require_blank, std::string* why) {
  std::string problems;
  if (s->modes.altscreen) problems += "still on the alternate screen; ";
  if (!s->modes.cursor_visible) problems += "cursor still hidden; ";
  termios t{};
  // The master gives access to the same line settings the program changed. If they cannot be read,
  // the two line checks are skipped.
  if (tcgetattr(s->master, &t) == 0) {
    if ((t.c_lflag & ICANON) == 0) problems += "terminal left out of canonical mode; ";
    if ((t.c_lflag & ECHO) == 0) problems += "terminal left without echo; ";
  }
  if (require_blank && !vt_screen_blank(s)) problems += "screen not cleared; ";
  if (why) *why = problems;
  return problems.empty();
}

std::string vt_dump(VtSession* s) {
  std::ostringstream out;
  out << "    ";
  // Tens digits stand over every tenth column and units below: column 40 shows 4 above 0. The four
  // leading blanks match the width of the row label, such as " 7 |".
  for (int c = 0; c < s->cols; ++c) out << (c % 10 == 0 ? static_cast<char>('0' + (c / 10) % 10) : ' ');
  out << "\n    ";
  for (int c = 0; c < s->cols; ++c) out << static_cast<char>('0' + c % 10);
  out << "\n";
  for (int r = 0; r < s->rows; ++r) {
    char label[16];
    snprintf(label, sizeof label, "%2d |", r);
    out << label << vt_row_text(s, r) << "|\n";
  }
  const VTermPos cursor = vt_cursor(s);
  out << "cursor at row " << cursor.row << " col " << cursor.col
      << (s->modes.cursor_visible ? " (visible)" : " (hidden)") << "\n";
  return out.str();
}

// Compares just the fields that belong to the kind, so leftover values in the others do not
// matter.
bool operator==(const VtColor& a, const VtColor& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case VtColorKind::Default:
      return true;
    case VtColorKind::Indexed:
      return a.index == b.index;
    case VtColorKind::Rgb:
      return a.red == b.red && a.green == b.green && a.blue == b.blue;
  }
  return false;
}

std::string vt_color_name(const VtColor& c) {
  char buf[32];
  switch (c.kind) {
    case VtColorKind::Default:
      return "default";
    case VtColorKind::Indexed:
      snprintf(buf, sizeof buf, "%d", c.index);
      return buf;
    case VtColorKind::Rgb:
      // Red 170, green 85 and blue 0 give "#aa5500".
      snprintf(buf, sizeof buf, "#%02x%02x%02x", c.red, c.green, c.blue);
      return buf;
  }
  return "?";
}

std::string vt_cell_describe(const VtCell& c) {
  std::string out = "'" + c.utf8 + "' fg=" + vt_color_name(c.fg) + " bg=" + vt_color_name(c.bg);
  if (c.bold) out += " bold";
  if (c.underline) out += " underline";
  if (c.reverse) out += " reverse";
  if (c.blink) out += " blink";
  return out;
}

std::string vt_make_temp_dir(const std::string& tag) {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/kestrano-e2e-" + tag + "-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy. On
  // failure the result is an empty path, which vt_remove_tree ignores.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return {};
  return buf.data();
}

void vt_remove_tree(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  // The error_code overload reports file system errors without throwing, which matters because
  // KtDataDir calls this from its destructor.
  std::filesystem::remove_all(path, ec);
}

// A missing file and an empty one both give an empty string; vt_file_exists tells them apart.
std::string vt_read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool vt_write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool vt_file_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

int vt_run_command(const std::string& command, std::string* output) {
  const std::string full = command + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  // The output has been read to its end before this, so the command cannot be stuck on a full pipe
  // while pclose waits for it.
  const int status = pclose(p);
  if (output) *output = text;
  // pclose returns a wait status, not an exit code. A command the shell cannot find still exits
  // normally, with 127, so that is returned rather than -1.
  if (status < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
