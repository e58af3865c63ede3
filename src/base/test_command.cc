/*
 * Captures a shell command's merged output and picks counts out of it.
 */
#include "base/test_command.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

int run_command(const std::string& command, std::string* output) {
  output->clear();
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
  // All output is read first, so the child cannot block on a full pipe.
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long summary_count(const std::string& output, const char* name) {
  const std::string tag = std::string(name) + "=";
  size_t at = output.rfind(tag);
  if (at == std::string::npos) return -1;
  // Parsing stops at the first non-digit: "records=12 ok" gives 12.
  return strtol(output.c_str() + at + tag.size(), nullptr, 10);
}
