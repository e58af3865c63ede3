/*
 * Gathers small services that lean on the operating system: fatal exits, zeroed allocation,
 * finding programs and writing files durably. Both paths that end the process first run one shared
 * hook, which its first run uses up. Program lookups share a walker that hands candidates to a
 * visitor, whose result decides when the walk stops. File writers return 0 for success, lookups 0
 * for failure.
 */
#include "base/base.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {
struct BaseState {
  void (*fatal_hook)() = nullptr;
};
constinit BaseState state;

void run_fatal_hook() {
  void (*hook)() = state.fatal_hook;
  state.fatal_hook = nullptr;  // a fault inside the hook must not loop back here
  if (hook) hook();
}
}  // namespace

char* str_upper(char* text) {
  if (!text) return text;
  for (char* p = text; *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = char(*p - 'a' + 'A');
  return text;
}

void set_fatal_hook(void (*hook)()) { state.fatal_hook = hook; }

void fatal_error(const char* format, ...) {
  char message[80];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  run_fatal_hook();
  // fputs, not fprintf: the formatted text is never read as a format a second time.
  fputs(message, stderr);
  // _exit does not flush stdio buffers, so pending output would be lost without these calls.
  fflush(stdout);
  fflush(stderr);
  _exit(1);
}

void* alloc_or_die(size_t size) {
  // The extra four bytes keep a request for zero bytes from reaching malloc as zero, which may
  // return null without any shortage. They are not cleared.
  void* block = malloc(size + 4);
  if (block) {
    memset(block, 0, size);
    return block;
  }
  run_fatal_hook();
  fputs("\nOut of memory", stderr);
  fflush(stderr);
  (void)getchar();
  fflush(stdout);
  _exit(1);
}

int search_path(const char* name, int (*visit)(const char* candidate, void* context), void* context) {
  if (!name || !*name) return 0;
  const char* search = getenv("PATH");
  if (!search) return 0;
  const std::string dirs = search;
  size_t start = 0;
  // Equality lets the entry after a trailing colon be seen too. For /a:/b the ends are 2 and 5,
  // and start moves to 3, then 6, which ends the loop.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    const std::string candidate = dir + "/" + name;
    if (int result = visit(candidate.c_str(), context)) return result;
  }
  return 0;
}

namespace {
struct FoundPath {
  char* out;
  int size;
};

int take_if_executable(const char* candidate, void* context) {
  FoundPath* found = static_cast<FoundPath*>(context);
  struct stat st;
  if (stat(candidate, &st) != 0 || !S_ISREG(st.st_mode) || access(candidate, X_OK) != 0) return 0;
  // The terminator needs room: size 10 takes at most 9 characters. Refusing here lets the walk go
  // on to a later, shorter candidate.
  if (strlen(candidate) >= size_t(found->size)) return 0;
  snprintf(found->out, size_t(found->size), "%s", candidate);
  return 1;
}
}  // namespace

int find_on_path(const char* name, char* out, int size) {
  if (!out || size <= 0) return 0;
  FoundPath found{out, size};
  return search_path(name, take_if_executable, &found);
}

int program_directory(char* out, int size) {
  if (!out || size <= 0) return 0;
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return 0;
  // readlink adds no terminator, which is why one byte of the buffer was held back.
  exe[n] = '\0';
  char* slash = strrchr(exe, '/');
  if (!slash) return 0;
  *(slash == exe ? slash + 1 : slash) = '\0';  // the root keeps its '/'
  if (strlen(exe) >= size_t(size)) return 0;
  snprintf(out, size_t(size), "%s", exe);
  return 1;
}

int find_beside_program(const char* name, char* out, int size) {
  if (!name || !*name || strchr(name, '/') || !out || size <= 0) return 0;
  char dir[4096];
  if (program_directory(dir, sizeof dir)) {
    FoundPath found{out, size};
    const std::string here = dir;
    for (const std::string& place : {here, here + "/../bin"}) {
      if (take_if_executable((place + "/" + name).c_str(), &found)) return 1;
    }
  }
  return find_on_path(name, out, size);
}

int write_new_file(const char* path, const char* data, size_t size) {
  unlink(path);
  // If the unlink could not remove the old name, O_EXCL makes this open fail instead of reusing
  // that file.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno;
  size_t done = 0;
  int err = 0;
  while (done < size && err == 0) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    else if (n == 0) err = EIO;
    else done += size_t(n);
  }
  if (err == 0 && fsync(fd) != 0) err = errno;
  // A close failure counts only when nothing failed earlier, so the first error is the one
  // returned.
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) unlink(path);
  return err;
}

int flush_folder(const char* path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // Saved before close, which could overwrite errno.
  int err = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return err;
}
