#pragma once
// What several end-to-end test files share on top of the driver, with the test framework's
// assertions (the driver itself has none).

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_env.h"
#include "kestrano_driver.h"

// The program run as a command: its exit status and what it printed.
struct Outcome {
  int status = -1;
  std::string out, err;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The program started as a command in dir with args, input on its standard input, and the
// environment's variables of env ("NAME=value" lines) added, as the user (and group) uid when
// uid is not 0: kestrano_wait ends it (after a signal the test sent, if it likes) and collects
// what it printed; kestrano does both.
struct KtRunning {
  pid_t pid = -1;
  std::string scratch;
};
inline KtRunning kestrano_start(const std::string& dir, const std::vector<std::string>& args,
                                const std::string& input = "", const std::string& env = "",
                                uid_t uid = 0) {
  KtRunning run;
  run.scratch = vt_make_temp_dir("cli_run");
  spit(run.scratch + "/in", input);
  std::vector<std::string> assignments;
  for (size_t pos = 0; pos < env.size();) {
    size_t eol = env.find('\n', pos);
    if (eol == std::string::npos) eol = env.size();
    if (eol > pos) assignments.push_back(env.substr(pos, eol - pos));
    pos = eol + 1;
  }
  run.pid = fork();
  if (run.pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int in = open((run.scratch + "/in").c_str(), O_RDONLY);
    int out = open((run.scratch + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open((run.scratch + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(125);
    for (std::string& a : assignments) putenv(const_cast<char*>(a.c_str()));
    std::vector<char*> argv;
    std::string program = kt_program_path();
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return run;
}
inline Outcome kestrano_wait(const KtRunning& run) {
  Outcome r;
  int wstatus = 0;
  waitpid(run.pid, &wstatus, 0);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = slurp(run.scratch + "/out");
  r.err = slurp(run.scratch + "/err");
  vt_remove_tree(run.scratch);
  return r;
}
inline Outcome kestrano(const std::string& dir, const std::vector<std::string>& args,
                        const std::string& input = "", const std::string& env = "") {
  return kestrano_wait(kestrano_start(dir, args, input, env));
}

// Every file of a directory with its bytes (subdirectories aside).
inline std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  DIR* d = opendir(dir.c_str());
  if (!d) return files;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    struct stat st {};
    if (stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      files[name] = slurp(dir + "/" + name);
  }
  closedir(d);
  return files;
}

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

// A tmpfs of `size` (as mount takes it: "1m") mounted on a new directory at path, unmounted
// when the object goes. Only root can mount: mounted() is false otherwise, why() says why.
class KtSmallDisk {
 public:
  KtSmallDisk(const std::string& path, const char* size) : path_(path) {
    if (geteuid() != 0) {
      why_ = "not root: cannot mount a small file system";
      return;
    }
    mkdir(path.c_str(), 0755);
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0)
      why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    else
      mounted_ = true;
  }
  ~KtSmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  KtSmallDisk(const KtSmallDisk&) = delete;
  KtSmallDisk& operator=(const KtSmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_, why_;
  bool mounted_ = false;
};

// Fills the file system that holds dir until a write fails: "filler" in blocks, then
// "filler2" byte by byte. Removing the two gives the space back.
inline void kt_fill_disk(const std::string& dir) {
  FILE* f = std::fopen((dir + "/filler").c_str(), "wb");
  if (!f) return;
  const std::string block(4096, 'f');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
  }
  std::fclose(f);
  f = std::fopen((dir + "/filler2").c_str(), "wb");
  if (!f) return;
  while (std::fputc('f', f) != EOF && std::fflush(f) == 0) {
  }
  std::fclose(f);
}
inline void kt_free_disk(const std::string& dir) {
  unlink((dir + "/filler").c_str());
  unlink((dir + "/filler2").c_str());
}
