// Editing a help text with an outside editor: the text goes into "prochelp.txt", the editor
// runs on it as a child process with the screen handed back, and the text read back is
// appended to the help text file as a new copy of the entry. The old copy stays as dead space
// until the files are compacted; waste_count sees to that.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/base.h"
#include "help/help.h"
#include "help/help_internal.h"
#include "help/record_file.h"
#include "input/input.h"
#include "screen/screen.h"

namespace {
constexpr const char* TEXT_FILE = "prochelp.txt";
constexpr const char* BACKUP_FILE = "prochelp.bak";
constexpr int EDITOR_NAME_MAX = 10;
constexpr char FORM_FEED = 12;
constexpr char DOS_EOF = 26;

struct HelpEditState {
  char editor_name[EDITOR_NAME_MAX + 1] = {};
  // Where "prochelp.txt" and "prochelp.bak" lie during an editing step: a private directory
  // of this copy, so that two copies editing help in one directory at once cannot read back
  // each other's text. Empty outside an editing step: the current directory.
  std::string work_dir;
};
HelpEditState state;

std::string text_file() { return state.work_dir.empty() ? TEXT_FILE : state.work_dir + "/" + TEXT_FILE; }
std::string backup_file() { return state.work_dir.empty() ? BACKUP_FILE : state.work_dir + "/" + BACKUP_FILE; }

void delete_text_files() {
  unlink(text_file().c_str());
  unlink(backup_file().c_str());
}

bool make_work_dir() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrano-edit-XXXXXX";
  if (!mkdtemp(pattern.data())) return false;
  state.work_dir = pattern;
  return true;
}

// The directory is this copy's alone, so whatever the editor left there besides the text and
// its backup (a "~" backup, a swap file) goes with it; otherwise the directory would stay.
void remove_work_dir() {
  if (state.work_dir.empty()) return;
  delete_text_files();
  if (DIR* dir = opendir(state.work_dir.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
      unlink((state.work_dir + "/" + entry->d_name).c_str());
    }
    closedir(dir);
  }
  rmdir(state.work_dir.c_str());
  state.work_dir.clear();
}

// Runs the editor and waits for it. Returns 0 when it ran (whatever its exit status), else
// the errno that kept it from starting. A close-on-exec pipe carries a failed execv's errno
// back from the child, so "could not start" is told apart from "ran and failed".
int run_editor(const char* name) {
  char path[4096];
  if (!find_editor(name, path, sizeof path)) return ENOENT;
  // The editor runs in the private directory: a relative path must still name the same file.
  if (path[0] != '/') {
    char cwd[2048];
    if (!getcwd(cwd, sizeof cwd)) return errno;
    std::string absolute = std::string(cwd) + "/" + path;
    snprintf(path, sizeof path, "%s", absolute.c_str());
  }
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return errno;
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return err;
  }
  if (pid == 0) {
    char* argv[] = {const_cast<char*>(name), const_cast<char*>(TEXT_FILE), nullptr};
    if (state.work_dir.empty() || chdir(state.work_dir.c_str()) == 0) execv(path, argv);
    int err = errno;
    ssize_t ignored = write(pipe_fds[1], &err, sizeof err);
    (void)ignored;
    _exit(127);
  }
  close(pipe_fds[1]);
  int exec_errno = 0;
  ssize_t got;
  do {
    got = read(pipe_fds[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  close(pipe_fds[0]);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return got == ssize_t(sizeof exec_errno) ? exec_errno : 0;
}
}  // namespace

void set_editor_name(const char* name) {
  snprintf(state.editor_name, sizeof state.editor_name, "%s", name ? name : "");
}
const char* get_editor_name() { return state.editor_name; }

int find_editor(const char* name, char* out, int size) {
  if (!name || !*name) return 0;
  if (strchr(name, '/')) {
    snprintf(out, size_t(size), "%s", name);
    return 1;
  }
  // Only absolute PATH entries: the current directory is shared with other users, so a
  // program dropped there must never run in place of the editor.
  return find_on_path(name, out, size);
}

int edit_help_text(const HelpLayout* layout, HelpView* view) {
  // The text goes through a new private directory, never through the current directory: a
  // "prochelp.txt" or "prochelp.bak" found there is not this program's and stays untouched.
  if (!state.editor_name[0]) select_editor();
  if (!state.editor_name[0]) return 0;
  int length = help_text_length();
  screen_suspend();
  int err = make_work_dir() ? 0 : errno;
  if (err == 0) {
    err = write_text_file(text_file().c_str(), length) ? run_editor(state.editor_name) : errno;
  }
  if (err != 0) {
    fputs("Error from editor call: ", stderr);
    fputs(strerror(err), stderr);
    fputs("\n", stderr);
    fflush(stderr);
    (void)getchar();
    screen_redraw();
    remove_work_dir();
    return 0;
  }
  int stored = store_edited_text(view->help_key);
  remove_work_dir();
  draw_help_text(layout, view);
  screen_redraw();
  return stored;
}

void select_editor() {
  win_open(9, 30, 7, 20);
  win_frame(get_box_style(), 5);
  draw_divider(3, 1, 5, 20);
  put_text(2, 2, 2, " Editor Selection ");
  put_text(5, 3, 1, "Name: ");
  char type[] = "AA";
  edit_field(5, 9, 2, EDITOR_NAME_MAX, 14, type, state.editor_name, KEY_ESC, 0);
  win_close();
}

int help_text_length() {
  const char* text = help_text();
  // The whole buffer: a text cut at 8191 bytes has its closing form feed in the last byte.
  for (int i = 0; i <= HELP_TEXT_MAX; ++i)
    if (text[i] == FORM_FEED) return i + 1;
  show_message("No FormFeed in buffer_size");
  return 0;
}

// The help file ends its lines with CR LF, as its viewer reads them; editors here end theirs
// with LF alone. The text goes to the editor with LF line ends and comes back with every bare
// LF given its CR again, so a line the user adds is a line, not a LF glyph inside the line
// before it.
int write_text_file(const char* path, int count) {
  int handle = -1;
  open_record_file(path, RECORD_FILE_CREATE, 10, &handle);
  if (handle < 0) return 0;
  bool ok = ftruncate(handle, 0) == 0;
  if (ok && count > 1) {
    const char* text = help_text();
    std::string out;
    out.reserve(size_t(count));
    for (int i = 0; i < count - 1; ++i)
      if (!(text[i] == '\r' && i + 1 < count - 1 && text[i + 1] == '\n')) out += text[i];
    ok = write(handle, out.data(), out.size()) == ssize_t(out.size());
    if (!ok && errno == 0) errno = ENOSPC;
  }
  int saved = errno;
  close_record_file(handle);
  if (!ok) unlink(path);
  errno = saved;
  return ok ? 1 : 0;
}

namespace {
// Gives each bare LF among the first n bytes of text its CR; what no longer fits in max
// bytes is cut, as an over-long file is. Returns the new length.
int restore_line_ends(char* text, int n, int max) {
  std::string out;
  out.reserve(size_t(n) + size_t(n) / 8);
  for (int i = 0; i < n; ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  int m = int(out.size()) < max ? int(out.size()) : max;
  memcpy(text, out.data(), size_t(m));
  return m;
}
}  // namespace

int read_text_file(const char* path) {
  char* text = help_text();
  int handle = -1;
  open_record_file(path, 3, 10, &handle);
  struct stat st;
  long size = handle >= 0 && fstat(handle, &st) == 0 ? long(st.st_size) : -1;
  if (size > HELP_TEXT_MAX) show_message("cannot read more than %d bytes, read truncated", HELP_TEXT_MAX);
  int n = 0;
  if (size != -1 && lseek(handle, 0, SEEK_SET) == 0) {
    ssize_t got = read(handle, text, size_t(size > HELP_TEXT_MAX ? HELP_TEXT_MAX : size));
    if (got > 0) n = int(got);
  }
  close_record_file(handle);
  if (n > 0 && text[n - 1] == DOS_EOF) --n;
  n = restore_line_ends(text, n, HELP_TEXT_MAX);
  text[n] = FORM_FEED;
  for (int i = 0; text[i] != FORM_FEED; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool control = c < 32 || c == 127;
    if (c > 127 || (control && c != 9 && c != 10 && c != 13)) text[i] = ' ';
  }
  return n;
}

int store_edited_text(int key) {
  // An editor that removed or moved the file away leaves nothing to store: the old text stays.
  // Record 0 is the index header: no entry may be stored there.
  struct stat st;
  if (key < 1 || stat(text_file().c_str(), &st) != 0) {
    delete_text_files();
    return 0;
  }
  if (!help_lock()) {
    delete_text_files();
    return 0;
  }
  const int old_length = current_entry().length;
  int n = read_text_file(text_file().c_str());
  delete_text_files();
  help_text()[n] = FORM_FEED;
  int result = append_help_entry(key, n + 1);
  // The old copy became dead space only when the new one is in place. Re-read under the
  // lock: another copy may have raised the counter, or compacted the files and reset it,
  // since this copy last looked.
  if (result) {
    load_waste_count();
    int waste = get_waste_count();
    if (waste < HELP_WASTE_LIMIT) {
      waste = old_length < HELP_WASTE_LIMIT ? waste + old_length : HELP_WASTE_LIMIT + 1;
      if (waste < HELP_WASTE_LIMIT) waste += HELP_WASTE_LIMIT;
      set_waste_count(waste);
      save_waste_count();
    }
  }
  help_unlock();
  return result;
}

void help_edit_reset() {
  remove_work_dir();
  state = HelpEditState{};
}
