#pragma once
// Shared by the screen tests: every test starts with a fresh memory device and runtime.

#include <gtest/gtest.h>

#include <string>

#include "screen/screen.h"
#include "term/term.h"

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override { start(true); }
  void TearDown() override {
    screen_reset();
    term_close();
  }
  static void start(bool colour) {
    screen_reset();
    term_close();
    term_open_memory(colour);
  }
  // The video attribute that attribute index i shows with under the colour table.
  static uint8_t colour(int i) { return colour_attribute_table[i]; }
  // The full-screen window with text at its top left and the editing cursor, on the
  // screen: the state a suspend, a redraw or a Ctrl-C starts from.
  static void show_text_with_editing_cursor(int attr, const char* text) {
    win_open(1, 1, 24, 80);
    put_text(1, 1, attr, "%s", text);
    set_cursor(1);
    screen_update();
  }
  static std::string screen_text(int row, int col, int len) {
    return term_mem_row_text(row).substr(size_t(col), size_t(len));
  }
};
