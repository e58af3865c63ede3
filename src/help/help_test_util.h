#pragma once
// Test support for the help system: a temporary working directory, the memory device with a
// base window, and a key script whose steps may look at the screen between keys.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_dir.h"

// Adds a key (a KeyCode, or a printable character) to the script.
void script_key(int key, int times = 1);
void script_text(const char* text);
// Adds a step that runs when the program reads its next key: the screen is up to date then.
void script_do(std::function<void()> step);
void script_clear();
bool script_done();

// Screen line 1..25 as text, from the memory device.
std::string screen_line(int line);
// Writes a whole file (bytes as given) and reads one back.
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
// Builds help files with the given texts (each closed with a form feed here) for keys 1..n,
// all with the default layout unless a header is given.
void make_help_files(const std::vector<std::string>& texts, const std::string& header = "");
std::string default_header();

class HelpFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  TempDir temp_{"help_test_"};
  std::string dir_;  // temp_'s path, the tests' working directory
};
