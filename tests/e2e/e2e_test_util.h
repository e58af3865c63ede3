#pragma once
// What several end-to-end test files share on top of the driver, with the test framework's
// assertions (the driver itself has none).

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kestrano_driver.h"

// What the journal's header says (docs/formats.md): its end past the header (512) means
// records since the last reset; the state 1 a record committed and maybe not applied.
struct JournalHead {
  uint32_t state = 0;
  uint64_t end = 0;
};
inline JournalHead journal_head(const std::string& dir) {
  std::string j = vt_read_file(dir + "/KESTRANS.JNL");
  JournalHead h;
  if (j.size() < 40) return h;
  std::memcpy(&h.state, j.data() + 24, 4);
  std::memcpy(&h.end, j.data() + 32, 8);
  return h;
}

// Starts kestrano in dir and waits for the main menu. Failing to start or to reach the menu
// is a failure of the test (not fatal: the session, or null, is returned for the caller to
// check).
inline VtSessionPtr start_at_menu(const std::string& dir) {
  VtSessionPtr s = kt_start(dir);
  EXPECT_TRUE(s);
  if (s) {
    EXPECT_TRUE(kt_wait_main_menu(s.get())) << vt_dump(s.get());
  }
  return s;
}

// A tmpfs of `size` mounted on a new directory (as root), unmounted when the object goes.
class SmallDisk {
 public:
  SmallDisk(const std::string& path, const char* size) : path_(path) {
    if (geteuid() != 0) {
      why_ = "not root: cannot mount a small file system";
      return;
    }
    mkdir(path.c_str(), 0755);
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0)
      why_ = std::string("cannot mount a tmpfs: ") + strerror(errno);
    else
      mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string path_, why_;
  bool mounted_ = false;
};

// True under CI (CI=true), where a test that cannot set up a part it needs fails instead of
// being skipped.
inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::strcmp(ci, "true") == 0;
}
