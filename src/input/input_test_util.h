#pragma once
// Test helpers for the input folder: a clean memory device with a base window, key codes
// turned into the scan/character pairs the keyboard reports, and reading cells back by
// 1-based screen line and column.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/input.h"
#include "screen/screen.h"
#include "term/term.h"

// Pushes one KeyCode (or printable character) onto the memory device's key queue.
void push_key(int key);
void push_keys(const std::vector<int>& keys);

// Characters of n cells from (line, col), 1-based screen positions.
std::string screen_text(int line, int col, int n);
// Attribute index of each of n cells as one hex digit per cell. The tests install an
// identity attribute table, so a cell's video attribute is its attribute index.
std::string screen_attrs(int line, int col, int n);

// A key script that is played from the device's starved handler (through term/key_script.h),
// so the test can look at the screen between groups of keys: after each group the screen
// (brought up to date by get_key) is captured by the capture function before the next
// group's first key is given.
struct KeyScript {
  std::vector<std::vector<int>> steps;
  // Called after each group; the test stores what it wants to look at.
  void (*capture)(size_t step) = nullptr;
};
// Installs the script; keys beyond the script come back as Esc and mark the script overrun.
void play_script(const KeyScript& script);
bool script_overrun();
size_t script_steps_done();

// Records every help request.
extern std::vector<int> help_calls;
void record_help(int help_key);

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};
