#include "base/test_dir.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

bool TempDir::make(const char* prefix) {
  remove_tree();
  std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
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
  path_.clear();
  return left && !error;
}
