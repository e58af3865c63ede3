#pragma once
// Test support: running a command of the shell and reading the summary lines the independent
// readers under tests/tools print ("records=N", "entries=N").
//
// No test framework here: each caller turns the results into its own assertions.

#include <string>

// Runs command through /bin/sh with its standard error joined to its output, and waits for
// it. Returns its exit status, or -1 when it could not be started or did not end normally;
// *output holds what it printed (emptied first).
int run_command(const std::string& command, std::string* output);

// The number after the last "name=" in output, or -1 when there is none.
long summary_count(const std::string& output, const char* name);
