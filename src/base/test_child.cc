/*
 * Turns a forked child's result into its exit status, a leak taking precedence.
 */
#include "base/test_child.h"

#include <unistd.h>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

void end_child(int result) {
#ifdef __SANITIZE_ADDRESS__
  if (__lsan_do_recoverable_leak_check() != 0) _exit(CHILD_LEAKED);
#endif
  _exit(result);
}
