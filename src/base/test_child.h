#pragma once
// Test support: the end of a forked child. A child leaves through _exit, so that it never runs
// the parent's test framework or its exit handlers again, but then the leak checker of a
// sanitizer build, which runs at exit, never looks at it: end_child looks first.

// Ends the calling child process with result as its exit status. In a build with
// AddressSanitizer it first checks for leaked memory, and a leak ends the child with
// CHILD_LEAKED instead (the report on stderr). May be called only in a forked child.
constexpr int CHILD_LEAKED = 97;
[[noreturn]] void end_child(int result);
