/*
 * Runs the help viewer from a prepared script and checks the screen it leaves. Each viewer test
 * writes its help files, then queues keys and callbacks; these run once help_view or help_request
 * starts waiting for keys, so a callback sees the screen as the keys before it left it. The queued
 * Esc ends the view and lets the call return. Two further tests call the line splitter and the tab
 * expander directly.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "help/help.h"
#include "help/help_internal.h"
#include "help/help_test_util.h"
#include "screen/screen.h"
#include "term/term.h"

namespace {
class HelpViewTest : public HelpFixture {};

// Each line is 9 bytes, 7 visible characters plus CR and LF, which is where the 30 * 9 in the
// count check comes from.
std::string thirty_lines() {
  std::string text;
  char line[16];
  for (int i = 1; i <= 30; ++i) {
    snprintf(line, sizeof line, "line %02d\r\n", i);
    text += line;
  }
  return text;
}

// The first text row of the default window (lines 12 to 23) is screen line 13.
void expect_top_line(int n) {
  char want[16];
  snprintf(want, sizeof want, "line %02d", n);
  EXPECT_EQ(screen_line(13).substr(1, 7), want) << "top line " << n;
}

TEST_F(HelpViewTest, ScrollingThirtyLinesInAWindowOfTwelve) {
  make_help_files({thirty_lines()});
  EXPECT_EQ(count_text_lines((thirty_lines() + "\f").c_str(), 30 * 9 + 1), 31);
  script_do([] {
    expect_top_line(1);
    EXPECT_NE(screen_line(24).find("Arrows,PgUp,PgDn Scroll text   F2 Options   Esc Exit"), std::string::npos);
  });
  // A page moves nine lines, keeping one in view: 1, 10, 19, and then 28 is cut back to 22. The
  // callback captures top by value because it runs after the loop has ended.
  for (int top : {10, 19, 22}) {
    script_key(KEY_PGDN);
    script_do([top] { expect_top_line(top); });
  }
  script_key(KEY_HOME);
  script_key(KEY_END);
  script_do([] {
    expect_top_line(22);
    EXPECT_EQ(screen_line(22).substr(1, 19), "*** End of Help ***");
  });
  script_key(KEY_UP);
  script_do([] {
    expect_top_line(21);
    EXPECT_EQ(screen_line(22).substr(1, 7), "line 30");
  });
  script_key(KEY_DOWN);
  script_do([] { EXPECT_EQ(screen_line(22).substr(1, 19), "*** End of Help ***"); });
  script_key(KEY_DOWN);  // at the last top line: the marker shows again
  script_do([] { EXPECT_EQ(screen_line(22).substr(1, 19), "*** End of Help ***"); });
  script_key(KEY_PGUP);
  script_do([] { expect_top_line(13); });
  script_key(KEY_ESC);
  EXPECT_EQ(help_view("kestrano", 1), 1);
  screen_update();
  EXPECT_EQ(screen_line(13).find("line"), std::string::npos);  // the window is gone
}

TEST_F(HelpViewTest, DownAfterTheWindowGrewComesBackToTheLastTopLine) {
  make_help_files({thirty_lines()}, "0101500c01104" + std::string(27, '0'));  // lines 1 to 12
  script_key(KEY_END);  // top line 22 of 31
  script_key(KEY_F2);
  script_text("R");
  // Growing from 12 rows to 23 leaves the top at 22, beyond the new limit of 31 - 21 + 1 = 11.
  // Down must therefore pull it back to 11 instead of going on to 23.
  script_key(KEY_DOWN, 11);  // height 23: a page of 21, the last top line is now 11
  script_key(KEY_RETURN);
  script_key(KEY_ESC);
  script_do([] { EXPECT_EQ(screen_line(2).substr(1, 7), "line 22"); });
  script_key(KEY_DOWN);
  script_do([] {
    EXPECT_EQ(screen_line(2).substr(1, 7), "line 11");
    EXPECT_EQ(screen_line(22).substr(1, 19), "*** End of Help ***");
  });
  script_key(KEY_ESC);
  EXPECT_EQ(help_view("kestrano", 1), 1);
}

TEST_F(HelpViewTest, LongLinesSplitAt131) {
  std::string text(200, 'x');
  text += "\r\nend\r\n\f";
  char line[132];
  // A buffer of 132 bytes holds 131 characters and the terminator, so 200 characters come out as
  // 131 and 69. The returned pointer is where the next call goes on.
  const char* p = next_text_line(text.c_str(), line, sizeof line);
  EXPECT_EQ(strlen(line), 131u);
  p = next_text_line(p, line, sizeof line);
  EXPECT_EQ(strlen(line), 69u);
  p = next_text_line(p, line, sizeof line);
  EXPECT_STREQ(line, "end");
  p = next_text_line(p, line, sizeof line);
  EXPECT_STREQ(line, "");
  EXPECT_EQ(*p, '\f');
  EXPECT_EQ(next_text_line(p, line, sizeof line), p);  // a form feed does not move on
}

TEST_F(HelpViewTest, TabsExpandToTheTabSetting) {
  // A tab fills to the next multiple of the setting: after "abcd" it goes from column 4 to 8.
  // Setting 0 gives one space, and three tabs of 4 are cut at the width of 10. The trailing spaces
  // matter because every case draws over the same row.
  struct Case {
    const char* text;
    int tab;
    const char* shown;
  } cases[] = {{"a\tb", 4, "a   b     "}, {"\tx", 4, "    x     "}, {"ab\tc", 0, "ab c      "},
               {"abcd\te", 4, "abcd    e "}, {"\t\t\t", 4, "          "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    put_expanded_line(3, 5, 1, 10, c.text, c.tab);
    screen_update();
    EXPECT_EQ(screen_line(3).substr(4, 10), c.shown);
  }
}

TEST_F(HelpViewTest, RightStopsAtTheHorizontalLimit) {
  std::string line;
  for (int i = 0; i < 131; ++i) line += char('0' + i % 10);
  make_help_files({line + "\r\n"});
  script_key(KEY_RIGHT, 55);
  script_do([] { EXPECT_EQ(screen_line(13)[1], '2'); });  // 132 - 80 = 52 columns skipped
  script_key(KEY_LEFT, 60);
  script_do([] { EXPECT_EQ(screen_line(13)[1], '0'); });
  script_key(KEY_ESC);
  EXPECT_EQ(help_view("kestrano", 1), 1);
}

TEST_F(HelpViewTest, IgnoredKeysChangeNothing) {
  make_help_files({thirty_lines()});
  // Reset from inside the script, so the cells drawn while opening the window are not counted.
  script_do([] { term_mem_reset_count(); });
  script_key(KEY_F3);
  script_key(KEY_RETURN);
  script_key('q');
  script_do([] {
    EXPECT_EQ(term_mem_cells_written(), 0);
    expect_top_line(1);
  });
  script_key(KEY_ESC);
  EXPECT_EQ(help_view("kestrano", 1), 1);
}

TEST_F(HelpViewTest, NoHelpWithoutAFileNameOrKey) {
  help_reset();
  set_cursor(1);
  help_request(3);
  // set_cursor returns the previous setting, so this reads what the request left behind.
  EXPECT_EQ(set_cursor(1), 1);
  EXPECT_FALSE(file_exists("kestrano.HLP"));
  EXPECT_EQ(help_view("kestrano", 0), 0);
  EXPECT_FALSE(file_exists("kestrano.HLP"));
}

TEST_F(HelpViewTest, F10OnTheNextKeyAddsOneEmptyEntry) {
  make_help_files({"one\r\n", "two\r\n"});
  script_key(KEY_F10);
  script_do([] {
    Window* w = current_window();
    EXPECT_EQ(w->screen_row, 11);
    EXPECT_EQ(w->rows, 12);
    EXPECT_EQ(w->stride, 160);
    EXPECT_EQ(help_layout().tab_setting, 4);
    EXPECT_EQ(w->buffer[1], 1 | BOX_FLAG);  // frame in box attribute 1
    EXPECT_EQ(w->buffer[0], 2);             // style 0 top left corner
    EXPECT_EQ(screen_line(22).find('*'), std::string::npos);
  });
  script_key(KEY_END);  // an empty text never shows the end marker
  script_do([] { EXPECT_EQ(screen_line(22).find('*'), std::string::npos); });
  script_key(KEY_ESC);
  EXPECT_EQ(help_view("kestrano", 3), 1);
  EXPECT_EQ(read_file("kestrano.NDX").size(), 24u);
}

TEST_F(HelpViewTest, NestedRequestIsRefusedWithTheBell) {
  make_help_files({"first help\r\n", "second help\r\n"});
  // This callback runs while help_request(1) below is still showing its window, which makes the
  // request for key 2 a nested one.
  script_do([] {
    int bells = term_mem_bells();
    help_request(2);
    EXPECT_EQ(term_mem_bells(), bells + 1);
  });
  script_do([] { EXPECT_EQ(screen_line(13).substr(1, 10), "first help"); });
  script_key(KEY_ESC);
  help_request(1);
}
}  // namespace
