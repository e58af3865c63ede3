#pragma once
// Small helpers shared by the benchmarks: a clock, a seeded generator, a scratch directory,
// peak memory and file sizes.

#include <cstdint>
#include <string>
#include <vector>

double now_seconds();
// xorshift64*: the same sequence on every run.
struct Rng {
  uint64_t state;
  explicit Rng(uint64_t seed) : state(seed ? seed : 1) {}
  uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 2685821657736338717ULL;
  }
  uint64_t below(uint64_t n) { return next() % n; }
};
// A new directory under TMPDIR (or /tmp), made the current directory; remove_scratch goes
// back and deletes it.
std::string enter_scratch(const char* tag);
void remove_scratch(const std::string& dir);
long peak_rss_kb();
// Resident memory of the process's own (anonymous) pages now: heap and stacks, without file
// pages mapped from the page cache, which the kernel shares and reclaims.
long anon_rss_kb();
long long file_size(const char* path);
// The system calls this program makes when run again with the given arguments (a probe mode
// of its own), counted by strace -c over the process and its children: the total of the
// report's calls column, or -1 when strace cannot run. arguments are the benchmark's own
// (a path it made, numbers), put on a shell command line as they stand.
long strace_self(const std::string& arguments);
// Whether strace can be run here.
bool strace_available();
// The middle of the values (the upper middle of an even count).
double median_of(std::vector<double> values);
// The program a benchmark runs: given (--kestrano PATH) when not empty, else the kestrano
// beside the benchmark's own file argv0, as an absolute path; "" when there is none.
std::string program_path(const char* argv0, const std::string& given);
// The machine's load as /proc/loadavg gives it (the first line, "?" when unreadable): the
// tables print it before and after a run.
std::string load_average();
