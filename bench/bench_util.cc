/*
 * Measures time, memory, file sizes, load and system calls for the benchmarks, and manages the
 * directory they work in. System calls are counted by running this same executable again under
 * strace and parsing its report. enter_scratch moves the whole process into a new directory and
 * saves the old one in previous_dir, which remove_scratch needs to get back, so the two are called
 * in that order.
 */
#include "bench_util.h"

#include <algorithm>
#include <cstdio>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Holds one directory only: a second enter_scratch overwrites the first one's way back.
std::string previous_dir;
}

double now_seconds() {
  // The steady clock's epoch is arbitrary, so only differences between two calls mean anything.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string enter_scratch(const char* tag) {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) previous_dir = cwd;
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + tag + ".XXXXXX";
  // mkdtemp writes the unique suffix over the X's in place, so pattern then holds the real name.
  if (!mkdtemp(pattern.data()) || chdir(pattern.c_str()) != 0) {
    fprintf(stderr, "cannot make a scratch directory %s\n", pattern.c_str());
    exit(1);
  }
  return pattern;
}

void remove_scratch(const std::string& dir) {
  if (!previous_dir.empty() && chdir(previous_dir.c_str()) != 0) return;
  std::string command = "rm -rf '" + dir + "'";
  if (system(command.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir.c_str());
}

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // A high-water mark, in kilobytes on Linux: it does not fall when memory is freed.
  return usage.ru_maxrss;
}

long anon_rss_kb() {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "RssAnon: %ld kB", &kb) == 1) break;
  fclose(f);
  return kb;
}

long long file_size(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 ? (long long)st.st_size : -1;
}

namespace {

// The totals line of an strace -c report: its "calls" column.
long strace_total(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return -1;
  char line[512];
  long total = -1;
  while (fgets(line, sizeof line, f)) {
    if (strstr(line, " total")) {
      double pct, secs;
      long usecs, calls;
      // From "100.00 0.001200 4 300 12 total" the fourth number, 300, is taken.
      if (sscanf(line, "%lf %lf %ld %ld", &pct, &secs, &usecs, &calls) == 4) total = calls;
    }
  }
  fclose(f);
  return total;
}

}  // namespace

long strace_self(const std::string& arguments) {
  std::string out = "probe.strace." + std::to_string(getpid());
  // The pid is spelled out because /proc/self would name strace's process, not this one.
  std::string command = "strace -c -f -o '" + out + "' /proc/" + std::to_string(getpid()) +
                        "/exe " + arguments + " >/dev/null 2>&1";
  if (system(command.c_str()) != 0) {
    unlink(out.c_str());
    return -1;
  }
  long calls = strace_total(out);
  unlink(out.c_str());
  return calls;
}

bool strace_available() { return system("strace -V >/dev/null 2>&1") == 0; }

double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Four sorted values give index 2, the third smallest.
  return values[values.size() / 2];
}

std::string program_path(const char* argv0, const std::string& given) {
  std::string path = given;
  if (path.empty()) {
    std::string self = argv0 ? argv0 : "";
    size_t slash = self.rfind('/');
    path = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/kestrano";
  }
  char resolved[4096];
  // realpath fails when the file does not exist, which yields the empty string.
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

std::string load_average() {
  FILE* f = fopen("/proc/loadavg", "r");
  char text[128] = "?";
  if (f) {
    if (!fgets(text, sizeof text, f)) text[0] = '\0';
    fclose(f);
  }
  std::string s = text;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}
