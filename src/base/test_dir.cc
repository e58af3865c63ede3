/*
 * Tracks a temporary directory through path_, empty when there is none, and entered_, which tells
 * removal to restore old_cwd_ first; a separate probe tests file locks.
 */
#include "base/test_dir.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

bool TempDir::make(const char* prefix) {
  remove_tree();
  std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
  // Fills in the XXXXXX within pattern itself, which then holds the real name.
  if (!mkdtemp(pattern.data())) return false;
  path_ = pattern;
  return true;
}

bool TempDir::enter() {
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return false;
  if (chdir(path_.c_str()) != 0) return false;
  old_cwd_ = cwd;
  entered_ = true;
  return true;
}

bool TempDir::leave() {
  if (!entered_) return true;
  if (chdir(old_cwd_.c_str()) != 0) return false;
  entered_ = false;
  return true;
}

bool TempDir::remove_tree() {
  if (!made()) return true;
  bool left = leave();
  // The error_code form: a destructor must not throw, and a file that cannot be removed is
  // reported, not fatal.
  std::error_code error;
  std::filesystem::remove_all(path_, error);
  // Cleared even after a failed removal, so the destructor does not try again.
  path_.clear();
  return left && !error;
}

bool test_lock_refused(const std::string& path, long long at, short type) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Zeroed because the F_OFD commands require l_pid to be 0.
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = off_t(at);
  fl.l_len = 1;
  // The query takes no lock: l_type becomes F_UNLCK when nothing conflicts.
  bool refused = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  close(fd);
  return refused;
}
