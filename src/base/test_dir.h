#pragma once
// Test support: a temporary directory of a test's own, made with mkdtemp under /tmp and
// removed with everything in it when the TempDir goes (or earlier, through remove_tree).
// A test whose files live in the current directory enters it, and leaves it again before it
// is removed, so the process never stands in a directory that no longer exists.
//
// No test framework here: each caller turns the results into its own assertions.

#include <string>

class TempDir {
 public:
  // Makes the directory at once (see make); a fixture declares it as a member, so each test
  // gets a new one, and checks made() in SetUp.
  explicit TempDir(const char* prefix = "kestrano_test_") { make(prefix); }
  ~TempDir() { remove_tree(); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Makes /tmp/<prefix>XXXXXX (removing one made before). False when mkdtemp fails; path()
  // is empty then.
  bool make(const char* prefix);
  bool made() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Makes it the working directory, remembering the one before; false when the current
  // directory cannot be read or the change fails (nothing changes then).
  bool enter();
  // Back to the directory enter() left; true when it was not entered.
  bool leave();
  // Leaves it if entered, then removes it and everything in it; false when either step
  // fails. True when nothing was made.
  bool remove_tree();

 private:
  std::string path_;
  std::string old_cwd_;
  bool entered_ = false;
};

// Whether a lock of type (F_RDLCK, F_WRLCK) on the byte at `at` of the file at path would be
// refused now to an open of its own (open-file-description locks: the caller's own handles
// count as another copy's). False when the file cannot be opened or the test fails.
bool test_lock_refused(const std::string& path, long long at, short type);
