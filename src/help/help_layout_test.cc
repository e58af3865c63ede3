/*
 * Drives the F2 options menu, the resize and move modes and the set-up dialog through whole help
 * requests instead of calling their functions directly. Each test makes a help file pair and
 * queues keys with checks between them; help_view then works through that script, so a check sees
 * the layout and windows as they stand after the keys queued before it. The script has to close
 * every open dialog and menu and then the viewer with Esc, or the request would not end.
 */
#include <string>

#include <gtest/gtest.h>

#include "help/help.h"
#include "help/help_internal.h"
#include "help/help_test_util.h"
#include "screen/screen.h"

namespace {
class HelpLayoutTest : public HelpFixture {};

// Checks the layout and the open window together, since resizing changes the fields first and then
// opens the window again. The stride is twice the width because a cell is a character and an
// attribute byte.
void expect_size(int height, int width) {
  EXPECT_EQ(help_layout().height, height);
  EXPECT_EQ(help_layout().width, width);
  EXPECT_EQ(current_window()->rows, height);
  EXPECT_EQ(current_window()->stride, width * 2);
}

TEST_F(HelpLayoutTest, ResizeKeepsItsLimitsAndEscRestores) {
  make_help_files({"text\r\n"});
  script_key(KEY_F2);
  script_text("R");
  script_do([] { EXPECT_NE(screen_line(24).find("Arrows Resize  Enter Accept  Esc Abort"), std::string::npos); });
  script_key(KEY_DOWN);  // top 12: height stops at 12, the window is opened again all the same
  script_do([] { expect_size(12, 80); });
  script_key(KEY_RIGHT);
  script_do([] { expect_size(12, 80); });
  // Each count overshoots its limit: height goes from 12 to 4 in eight steps, width from 80 to 10
  // in seventy.
  script_key(KEY_UP, 9);
  script_key(KEY_LEFT, 75);
  script_do([] { expect_size(4, 10); });
  script_key(KEY_ESC);
  script_do([] {
    EXPECT_EQ(help_layout().height, 12);
    EXPECT_EQ(help_layout().width, 80);
    // Back in the options menu, the highlight on the item after "Resize window".
    EXPECT_NE(screen_line(15).find("MOVE WINDOW"), std::string::npos);
  });
  // One Esc closes the options menu, the next leaves the viewer.
  script_key(KEY_ESC);
  script_key(KEY_ESC);
  EXPECT_EQ(help_view("kestrano", 1), 1);
}

TEST_F(HelpLayoutTest, MoveKeepsItsLimitsAndEscPutsItBack) {
  make_help_files({"text\r\n"});
  script_key(KEY_F2);
  script_text("R");
  // The smaller window makes room to move: at full width the left edge could not leave column 1.
  script_key(KEY_UP, 4);   // height 8
  script_key(KEY_LEFT, 40);  // width 40
  script_key(KEY_RETURN);
  script_text("M");
  script_key(KEY_UP, 20);
  script_do([] {
    EXPECT_EQ(help_layout().top, 1);
    EXPECT_EQ(current_window()->screen_row, 0);
  });
  // Top stops at 16 after 15 steps and left at 41 after 40; the window's own position counts from
  // 0, hence 15 and 40 below.
  script_key(KEY_DOWN, 30);
  script_key(KEY_RIGHT, 60);
  script_do([] {
    EXPECT_EQ(help_layout().top, 24 - 8);
    EXPECT_EQ(help_layout().left, 81 - 40);
    EXPECT_EQ(current_window()->screen_row, 15);
    EXPECT_EQ(current_window()->screen_col, 40);
  });
  script_key(KEY_ESC);
  script_do([] {
    EXPECT_EQ(help_layout().top, 12);
    EXPECT_EQ(help_layout().left, 1);
    EXPECT_EQ(screen_line(14).find("RESIZE WINDOW"), 3u);  // highlight after "Move window  "
  });
  script_key(KEY_ESC);
  script_key(KEY_ESC);
  EXPECT_EQ(help_view("kestrano", 1), 1);
}

TEST_F(HelpLayoutTest, SetupTogglesComeBackAndSaveIsRemembered) {
  make_help_files({"text\r\n"});
  script_key(KEY_F2);
  script_text("C");
  script_do([] { EXPECT_NE(screen_line(24).find("Arrows Select  Space Toggle  Esc Exit"), std::string::npos); });
  // Starting from style 0, seven steps come round to 0 again.
  script_text("       ");  // seven Spaces on the box style
  script_do([] { EXPECT_EQ(help_layout().box_style, 0); });
  script_key(KEY_END);
  // The tab setting cycles through 1 to 8, so eight steps from 4 pass 8, go on at 1 and end at 4.
  script_text("        ");  // eight on the tab setting
  script_do([] { EXPECT_EQ(help_layout().tab_setting, 4); });
  script_key(KEY_HOME);
  script_text(" ");  // box style 1
  script_key(KEY_DOWN);
  script_text("  ");  // box attribute 3
  script_key(KEY_DOWN);
  script_text(" ");  // display attribute 2
  script_key(KEY_ESC);
  script_do([] {
    EXPECT_EQ(get_box_style(), 0);  // the runtime's style is put back
    EXPECT_NE(screen_line(18).find("SAVE SETUP"), std::string::npos);
  });
  script_text("S");
  script_do([] {
    EXPECT_EQ(current_window()->buffer[0], 13);  // style 1 top left corner
    EXPECT_EQ(current_window()->buffer[1], 3 | BOX_FLAG);
  });
  script_key(KEY_ESC);
  EXPECT_EQ(help_view("kestrano", 1), 1);
  // After position and size come style 1, box attribute 3, display attribute 2, flag 0 and tab 4.
  EXPECT_EQ(read_file("kestrano.HLP").substr(0, 13), "0c01500c13204");

  // Overwrites the layout in memory, so the values checked next can only come from the saved
  // header.
  help_layout() = DEFAULT_HELP_LAYOUT;
  script_do([] {
    EXPECT_EQ(help_layout().box_style, 1);
    EXPECT_EQ(help_layout().display_attr, 2);
    EXPECT_EQ(current_window()->buffer[0], 13);
  });
  script_key(KEY_ESC);
  EXPECT_EQ(help_view("kestrano", 1), 1);
}

// The options window and the set-up dialog follow the help window, up to where they still fit.
TEST_F(HelpLayoutTest, OptionsAndSetupWindowsFollowTheHelpWindow) {
  struct Case {
    const char* name;
    const char* header;  // top, left, width, height, then style, attributes, flag, tab
    // Expected 1-based positions. In "bottom right", top 20 and left 71 would put the options
    // window at 21, 73, but the caps hold it at 17, 65.
    int options_line, options_col, setup_line, setup_col;
  } cases[] = {
      {"default", "0c01500c01104", 13, 3, 14, 5},
      {"top left", "0101500c01104", 2, 3, 3, 5},
      {"bottom right", "14470a0401104", 17, 65, 14, 49},
      {"middle", "0b2c140801104", 12, 46, 13, 48},
      {"at the caps", "103f100401104", 17, 65, 14, 49},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 13 digits and 27 zeros make up the 40-byte header.
    make_help_files({"text\r\n"}, c.header + std::string(27, '0'));
    script_key(KEY_F2);
    script_do([&c] {
      const Window* w = current_window();
      EXPECT_EQ(w->screen_row + 1, c.options_line);
      EXPECT_EQ(w->screen_col + 1, c.options_col);
      EXPECT_EQ(w->rows, 7);
      EXPECT_EQ(w->stride, 15 * 2);
    });
    script_text("C");
    script_do([&c] {
      const Window* w = current_window();
      EXPECT_EQ(w->screen_row + 1, c.setup_line);
      EXPECT_EQ(w->screen_col + 1, c.setup_col);
      EXPECT_EQ(w->rows, 10);
      EXPECT_EQ(w->stride, 31 * 2);
    });
    script_key(KEY_ESC);
    script_key(KEY_ESC);
    script_key(KEY_ESC);
    EXPECT_EQ(help_view("kestrano", 1), 1);
  }
}

TEST_F(HelpLayoutTest, UnsavedChangesAreLostAtTheNextRequest) {
  make_help_files({"text\r\n"});
  script_key(KEY_F2);
  script_text("C ");
  script_key(KEY_ESC);
  script_key(KEY_ESC);
  script_key(KEY_ESC);
  EXPECT_EQ(help_view("kestrano", 1), 1);
  // Reading the entry's header replaces the whole layout, so the style 1 set before is gone.
  script_do([] { EXPECT_EQ(help_layout().box_style, 0); });
  script_key(KEY_ESC);
  EXPECT_EQ(help_view("kestrano", 1), 1);
}
}  // namespace
