#include "base/base.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  fflush(stdout);
  fflush(stderr);
  _exit(1);
}

void* alloc_or_die(size_t size) {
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
