// The shipped help files, found where `cmake --install` put them, for a directory that has
// none yet: copied in, never over a file that is there (the user may have edited it).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "base/base.h"
#include "cli/cli.h"
#include "cli/cli_internal.h"

#ifndef KESTRANO_HELP_DIR
#define KESTRANO_HELP_DIR "/usr/local/share/kestrano"
#endif

namespace {

constexpr const char* help_names[] = {"kestrano.HLP", "kestrano.NDX"};

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Where the help files were installed: beside the program (PREFIX/bin/../share/kestrano,
// so a moved installation still finds its own), else the configured place.
std::string installed_help_dir() {
  char dir[PATH_MAX];
  if (program_directory(dir, sizeof dir)) {
    std::string candidate = std::string(dir) + "/../share/kestrano";
    if (exists(candidate + "/" + help_names[0]) && exists(candidate + "/" + help_names[1]))
      return candidate;
  }
  return KESTRANO_HELP_DIR;
}

bool copy_new(const std::string& from, const char* to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) {
    close(in);
    return false;
  }
  bool ok = true;
  char buffer[65536];
  for (;;) {
    ssize_t got = read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    if (write(out, buffer, size_t(got)) != got) {
      ok = false;
      break;
    }
  }
  if (close(out) != 0) ok = false;
  close(in);
  if (!ok) unlink(to);
  return ok;
}

}  // namespace

void cli_copy_shipped_help() {
  for (const char* name : help_names)
    if (exists(name)) return;  // the directory has its own (or a part of them): left alone
  std::string dir = installed_help_dir();
  if (!copy_new(dir + "/" + help_names[0], help_names[0])) return;
  if (!copy_new(dir + "/" + help_names[1], help_names[1])) unlink(help_names[0]);
}

int cli_installed_help_base(char* base, size_t size) {
  if (size == 0) return 0;
  base[0] = '\0';
  std::string dir = installed_help_dir();
  for (const char* name : help_names)
    if (!exists(dir + "/" + name)) return 0;
  std::string found = dir + "/kestrano";
  if (found.size() + 1 > size) return 0;
  found.copy(base, found.size());
  base[found.size()] = '\0';
  return 1;
}
