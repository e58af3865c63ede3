// Editing a help text with an outside editor: the text goes into "prochelp.txt" in a private
// directory of this copy, the editor runs on it as a child process with the screen handed
// back, and the text read back is appended to the help text file as a new copy of the entry.
// The old copy stays as dead space until the files are compacted; waste_count sees to that.
//
// The help texts are code page 437 bytes. Under a UTF-8 locale the editor gets and gives
// UTF-8: bytes 128-255 go out as their glyphs (the table the screen draws with) and come back
// as the same bytes; a character the code page cannot hold comes back as '?', counted and
// reported. Under other locales the bytes go out as they are, as they always did.
//
// Private directories: $TMPDIR/kestrano-edit-XXXXXX, each holding a lock file this copy keeps
// locked for as long as the directory exists. A copy killed while its editor ran leaves its
// directory behind; the next editing step of any copy removes such directories when no
// living process holds the lock inside them (process ids are reused, so no pid is looked at).

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/base.h"
#include "base/base_lock.h"
#include "help/help.h"
#include "help/help_internal.h"
#include "help/record_file.h"
#include "input/input.h"
#include "screen/screen.h"
#include "text/text.h"

namespace {
constexpr const char* TEXT_FILE = "prochelp.txt";
constexpr const char* BACKUP_FILE = "prochelp.bak";
constexpr const char* LOCK_FILE = ".kestrano-lock";
// qc writes the reason it could not start the editor here (see scripts/qc).
constexpr const char* REASON_FILE = ".editor-error";
constexpr const char* REASON_VARIABLE = "KESTRANO_EDIT_ERROR_FILE";
constexpr const char* WORK_DIR_PREFIX = "kestrano-edit-";
// A directory without a lock file may belong to a copy between its mkdtemp and its lock: it
// is left alone until it is older than this.
constexpr time_t UNLOCKED_DIR_GRACE_SECONDS = 60;
constexpr int EDITOR_NAME_MAX = 10;
constexpr char FORM_FEED = 12;
constexpr char DOS_EOF = 26;
// qc's statuses when it cannot start the editor, the shell's own: not found, not executable.
constexpr int STATUS_NOT_FOUND = 127;
constexpr int STATUS_NOT_EXECUTABLE = 126;

struct HelpEditState {
  char editor_name[EDITOR_NAME_MAX + 1] = {};
  // Where "prochelp.txt" and "prochelp.bak" lie during an editing step: a private directory
  // of this copy, so that two copies editing help in one directory at once cannot read back
  // each other's text. Empty outside an editing step: the current directory.
  std::string work_dir;
  int lock_fd = -1;  // the lock file of work_dir, locked while it exists
};
HelpEditState state;

std::string text_file() { return state.work_dir.empty() ? TEXT_FILE : state.work_dir + "/" + TEXT_FILE; }
std::string backup_file() { return state.work_dir.empty() ? BACKUP_FILE : state.work_dir + "/" + BACKUP_FILE; }
std::string reason_file() { return state.work_dir + "/" + REASON_FILE; }

void delete_text_files() {
  unlink(text_file().c_str());
  unlink(backup_file().c_str());
}

bool locale_is_utf8() { return strcmp(nl_langinfo(CODESET), "UTF-8") == 0; }

std::string tmp_dir() {
  const char* tmp = getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// Removes everything inside the open directory dir_fd, never following a symbolic link: a
// link is removed as a name, its target stays. Closes dir_fd.
void empty_dir_at(int dir_fd) {
  DIR* dir = fdopendir(dir_fd);
  if (!dir) {
    close(dir_fd);
    return;
  }
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int sub = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) empty_dir_at(sub);
      unlinkat(dir_fd, name, AT_REMOVEDIR);
    } else {
      unlinkat(dir_fd, name, 0);
    }
  }
  closedir(dir);
}

// Length 0: the whole file, however long it grows.
bool lock_whole_file(int fd) { return base_region_lock(fd, 0, 0, F_WRLCK) == BASE_LOCK_OK; }

// Removes one leftover directory name in tmp_fd when it is a directory (not a link to one)
// of this user that no living copy holds.
void remove_if_abandoned(int tmp_fd, const char* name) {
  struct stat st;
  if (fstatat(tmp_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
    return;
  int dir_fd = openat(tmp_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return;
  // The name may have been replaced between the two looks: only the directory examined goes.
  struct stat opened;
  if (fstat(dir_fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    close(dir_fd);
    return;
  }
  int lock_fd = openat(dir_fd, LOCK_FILE, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (lock_fd >= 0) {
    if (!lock_whole_file(lock_fd)) {  // a living copy holds it
      close(lock_fd);
      close(dir_fd);
      return;
    }
  } else if (errno != ENOENT || time(nullptr) - st.st_mtime < UNLOCKED_DIR_GRACE_SECONDS) {
    close(dir_fd);
    return;
  }
  empty_dir_at(dir_fd);
  unlinkat(tmp_fd, name, AT_REMOVEDIR);
  if (lock_fd >= 0) close(lock_fd);
}

bool make_work_dir() {
  const std::string tmp = tmp_dir();
  remove_stale_edit_dirs(tmp.c_str());
  std::string pattern = tmp + "/" + WORK_DIR_PREFIX + "XXXXXX";
  if (!mkdtemp(pattern.data())) return false;
  // The lock file is made and locked under another name and only then given its own: another
  // copy must never find it unlocked, or it would take the new directory for abandoned.
  const std::string lock_path = pattern + "/" + LOCK_FILE;
  const std::string new_lock_path = lock_path + ".new";
  int fd = open(new_lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || !lock_whole_file(fd) || rename(new_lock_path.c_str(), lock_path.c_str()) != 0) {
    int err = errno;
    if (fd >= 0) close(fd);
    unlink(new_lock_path.c_str());
    rmdir(pattern.c_str());
    errno = err;
    return false;
  }
  state.work_dir = pattern;
  state.lock_fd = fd;
  return true;
}

// The directory is this copy's alone, so whatever the editor left there besides the text and
// its backup (a "~" backup, a swap file) goes with it; otherwise the directory would stay.
// The lock goes last, so that no other copy takes the directory for abandoned while it is
// being emptied.
void remove_work_dir() {
  if (state.work_dir.empty()) return;
  delete_text_files();
  int dir_fd = open(state.work_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd >= 0) empty_dir_at(dir_fd);
  rmdir(state.work_dir.c_str());
  if (state.lock_fd >= 0) close(state.lock_fd);
  state.lock_fd = -1;
  state.work_dir.clear();
}

// Why the editor did not run: the errno of a failed start, or the reason qc gave when it
// could not start the editor itself. Empty reason and 0: the editor ran.
struct EditorOutcome {
  int start_errno = 0;
  std::string reason;
};

std::string first_line_of(const std::string& path) {
  std::string text;
  if (FILE* f = fopen(path.c_str(), "re")) {
    char buffer[256];
    if (fgets(buffer, sizeof buffer, f)) text = buffer;
    fclose(f);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Runs the editor and waits for it. A close-on-exec pipe carries a failed execv's errno back
// from the child, so "could not start" is told apart from "ran and failed". The editor's own
// exit status is not looked at (editors exit nonzero after ordinary sessions), except that
// 127 or 126 together with a reason written to the reason file means qc could not start the
// editor it was asked for.
EditorOutcome run_editor(const char* name) {
  EditorOutcome outcome;
  char path[4096];
  if (!find_editor(name, path, sizeof path)) {
    outcome.start_errno = ENOENT;
    return outcome;
  }
  // The editor runs in the private directory: a relative path must still name the same file.
  if (path[0] != '/') {
    char cwd[2048];
    if (!getcwd(cwd, sizeof cwd)) {
      outcome.start_errno = errno;
      return outcome;
    }
    std::string absolute = std::string(cwd) + "/" + path;
    snprintf(path, sizeof path, "%s", absolute.c_str());
  }
  const std::string reason_path = state.work_dir.empty() ? std::string() : reason_file();
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    outcome.start_errno = errno;
    return outcome;
  }
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    outcome.start_errno = errno;
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return outcome;
  }
  if (pid == 0) {
    char* argv[] = {const_cast<char*>(name), const_cast<char*>(TEXT_FILE), nullptr};
    if (!reason_path.empty()) setenv(REASON_VARIABLE, reason_path.c_str(), 1);
    if (state.work_dir.empty() || chdir(state.work_dir.c_str()) == 0) execv(path, argv);
    int err = errno;
    ssize_t ignored = write(pipe_fds[1], &err, sizeof err);
    (void)ignored;
    _exit(STATUS_NOT_FOUND);
  }
  close(pipe_fds[1]);
  int exec_errno = 0;
  ssize_t got;
  do {
    got = read(pipe_fds[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got == ssize_t(sizeof exec_errno)) {
    outcome.start_errno = exec_errno;
    return outcome;
  }
  if (!reason_path.empty() && WIFEXITED(status) &&
      (WEXITSTATUS(status) == STATUS_NOT_FOUND || WEXITSTATUS(status) == STATUS_NOT_EXECUTABLE)) {
    outcome.reason = first_line_of(reason_path);
    if (outcome.reason.empty() && access(reason_path.c_str(), F_OK) == 0) outcome.reason = "cannot start the editor";
  }
  return outcome;
}

}  // namespace

std::string help_text_to_utf8(const char* text, int count) {
  std::string out;
  out.reserve(size_t(count > 0 ? count : 0) * 2);
  for (int i = 0; i < count; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80)
      out += char(c);
    else
      text_append_utf8(&out, cp437_unicode[c]);
  }
  return out;
}

std::string help_text_from_utf8(const std::string& bytes, int* replaced) {
  std::string out;
  out.reserve(bytes.size());
  size_t at = 0;
  while (at < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[at]);
    if (c < 0x80) {
      out += char(c);
      ++at;
      continue;
    }
    const long code_point = text_decode(bytes, &at);
    // Only the glyphs of bytes 128-255 come back as bytes: a code point whose glyph stands
    // for a control byte (a smiling face, a house) would turn into a control character.
    const int byte = code_point >= 0 ? cp437_from_unicode(char32_t(code_point)) : -1;
    if (byte >= 0x80) {
      out += char(byte);
    } else {
      out += '?';
      ++*replaced;
    }
  }
  return out;
}

void remove_stale_edit_dirs(const char* tmp) {
  int tmp_fd = open(tmp, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tmp_fd < 0) return;
  DIR* dir = fdopendir(tmp_fd);
  if (!dir) {
    close(tmp_fd);
    return;
  }
  const size_t prefix_length = strlen(WORK_DIR_PREFIX);
  while (const dirent* entry = readdir(dir)) {
    if (strncmp(entry->d_name, WORK_DIR_PREFIX, prefix_length) != 0) continue;
    if (state.work_dir.size() > 0 && state.work_dir == std::string(tmp) + "/" + entry->d_name) continue;
    remove_if_abandoned(tmp_fd, entry->d_name);
  }
  closedir(dir);
}

void set_editor_name(const char* name) {
  snprintf(state.editor_name, sizeof state.editor_name, "%s", name ? name : "");
}
const char* get_editor_name() { return state.editor_name; }

int find_editor(const char* name, char* out, int size) {
  if (!name || !*name) return HELP_FAILED;
  if (strchr(name, '/')) {
    snprintf(out, size_t(size), "%s", name);
    return HELP_DONE;
  }
  // The editor command installed with the program before any of the user's, then only
  // absolute PATH entries: the current directory is shared with other users, so a program
  // dropped there must never run in place of the editor.
  return find_beside_program(name, out, size);
}

int edit_help_text(const HelpLayout* layout, HelpView* view) {
  // Files that may only be read are said to be so before anything is typed into an editor.
  if (help_files_read_only()) {
    show_message("%s", HELP_READ_ONLY_MESSAGE);
    return HELP_FAILED;
  }
  // The text goes through a new private directory, never through the current directory: a
  // "prochelp.txt" or "prochelp.bak" found there is not this program's and stays untouched.
  if (!state.editor_name[0]) select_editor();
  if (!state.editor_name[0]) return HELP_FAILED;
  int length = help_text_length();
  screen_suspend();
  EditorOutcome outcome;
  if (!make_work_dir() || !write_text_file(text_file().c_str(), length))
    outcome.start_errno = errno ? errno : EIO;
  else
    outcome = run_editor(state.editor_name);
  if (outcome.start_errno != 0 || !outcome.reason.empty()) {
    const std::string reason = outcome.reason.empty() ? strerror(outcome.start_errno) : outcome.reason;
    fputs("Error from editor call: ", stderr);
    fputs(reason.c_str(), stderr);
    fputs("\n", stderr);
    fflush(stderr);
    (void)getchar();
    screen_redraw();
    remove_work_dir();
    return HELP_FAILED;
  }
  // The screen comes back before the text is read and stored: what those steps have to say (a
  // text cut, characters replaced, a write that failed) is shown over it.
  screen_redraw();
  int stored = store_edited_text(view->help_key);
  remove_work_dir();
  draw_help_text(layout, view);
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
  if (handle < 0) return HELP_FAILED;
  bool ok = ftruncate(handle, 0) == 0;
  if (ok && count > 1) {
    const char* text = help_text();
    std::string out;
    out.reserve(size_t(count));
    for (int i = 0; i < count - 1; ++i)
      if (!(text[i] == '\r' && i + 1 < count - 1 && text[i + 1] == '\n')) out += text[i];
    if (locale_is_utf8()) out = help_text_to_utf8(out.data(), int(out.size()));
    ok = write(handle, out.data(), out.size()) == ssize_t(out.size());
    if (!ok && errno == 0) errno = ENOSPC;
  }
  int saved = errno;
  close_record_file(handle);
  if (!ok) unlink(path);
  errno = saved;
  return ok ? HELP_DONE : HELP_FAILED;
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
  open_record_file(path, RECORD_FILE_EXISTING_3, 10, &handle);
  struct stat st;
  const long size = handle >= 0 && fstat(handle, &st) == 0 ? long(st.st_size) : -1;
  const bool utf8 = locale_is_utf8();
  // Under UTF-8 one byte of the text takes up to three in the file (every glyph of the table
  // lies below U+10000), and a closing Ctrl-Z one more: read enough for a whole text.
  const long limit = utf8 ? 3L * HELP_TEXT_MAX + 1 : HELP_TEXT_MAX;
  std::string raw;
  if (size > 0 && lseek(handle, 0, SEEK_SET) == 0) {
    raw.resize(size_t(size > limit ? limit : size));
    ssize_t got = read(handle, raw.data(), raw.size());
    raw.resize(got > 0 ? size_t(got) : 0);
  }
  close_record_file(handle);
  if (!raw.empty() && raw.back() == DOS_EOF) raw.pop_back();
  int replaced = 0;
  std::string bytes = utf8 ? help_text_from_utf8(raw, &replaced) : raw;
  const bool cut = utf8 ? long(bytes.size()) > HELP_TEXT_MAX || size > limit : size > HELP_TEXT_MAX;
  if (cut) show_message("cannot read more than %d bytes, read truncated", HELP_TEXT_MAX);
  if (bytes.size() > size_t(HELP_TEXT_MAX)) bytes.resize(size_t(HELP_TEXT_MAX));
  memcpy(text, bytes.data(), bytes.size());
  int n = restore_line_ends(text, int(bytes.size()), HELP_TEXT_MAX);
  text[n] = FORM_FEED;
  // Under UTF-8, bytes 128-255 are the glyphs the user typed and stay; otherwise they are
  // whatever the editor's character set made of them, and become blanks.
  for (int i = 0; text[i] != FORM_FEED; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool control = c < 32 || c == 127;
    if ((c > 127 && !utf8) || (control && c != 9 && c != 10 && c != 13)) text[i] = ' ';
  }
  if (replaced > 0)
    show_message("%d %s the code page cannot hold became \"?\"", replaced, replaced == 1 ? "character" : "characters");
  return n;
}

int store_edited_text(int key) {
  // An editor that removed or moved the file away leaves nothing to store: the old text stays.
  // Record 0 is the index header: no entry may be stored there.
  struct stat st;
  if (key < 1 || stat(text_file().c_str(), &st) != 0) {
    delete_text_files();
    return HELP_FAILED;
  }
  if (!help_lock()) {
    delete_text_files();
    return HELP_FAILED;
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
  // Not the stale directories of other copies: only this copy's own.
  remove_work_dir();
  state = HelpEditState{};
}
