#include <cstring>

#include "input/input_test_util.h"

namespace {

const MenuItem main_menu[] = {
    {1, 23, "Add"}, {1, 28, "Change"}, {1, 36, "Delete"}, {1, 44, "Inquire"}, {1, 53, "eXit"},
    {3, 5, nullptr},
};

// The main menu bar as it shows with one item highlighted (attribute 3) or chosen (5).
std::string bar_text() { return screen_text(1, 23, 34); }
std::string bar_attrs() { return screen_attrs(1, 23, 34); }

struct BarLook {
  std::string text;
  std::string attrs;
};
// One item of the bar in normal form ('n'), highlighted ('h', attribute 3) or chosen ('c', 5);
// the items are separated by two blanks in attribute 1.
BarLook bar_look(const char* forms) {
  static const char* const texts[] = {"Add", "Change", "Delete", "Inquire", "eXit"};
  static const int hot[] = {0, 0, 0, 0, 1};
  BarLook look;
  for (int i = 0; i < 5; ++i) {
    if (i) {
      look.text += "  ";
      look.attrs += "11";
    }
    std::string t = texts[i];
    if (forms[i] == 'n') {
      std::string a(t.size(), '1');
      a[size_t(hot[i])] = '5';
      look.text += t;
      look.attrs += a;
    } else {
      for (char& ch : t) ch = char(toupper(ch));
      look.text += t;
      look.attrs += std::string(t.size(), forms[i] == 'h' ? '3' : '5');
    }
  }
  return look;
}
const BarLook bar_add = bar_look("hnnnn");
const BarLook bar_exit = bar_look("nnnnh");
const BarLook bar_exit_chosen = bar_look("nnnnc");
const BarLook bar_change = bar_look("nhnnn");

void expect_bar(const BarLook& look) {
  EXPECT_EQ(bar_text(), look.text);
  EXPECT_EQ(bar_attrs(), look.attrs);
}

std::vector<std::string> bars;
void capture_bar(size_t) { bars.push_back(bar_text() + "|" + bar_attrs()); }
std::string bar(const BarLook& look) { return look.text + "|" + look.attrs; }

class MenuTest : public InputTest {};

TEST_F(MenuTest, StartingIndexIsBroughtIntoRange) {
  struct Case {
    int start;
    BarLook look;
  } cases[] = {{-1, bar_exit}, {5, bar_add}, {99, bar_add}, {0, bar_add}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    TearDown();
    SetUp();
    bars.clear();
    KeyScript script{{{}, {KEY_ESC}}, capture_bar};
    play_script(script);
    EXPECT_EQ(menu_select(main_menu, c.start, 25), -1);
    EXPECT_EQ(bars, std::vector<std::string>{bar(c.look)});
    int current = c.start;
    menu_draw(main_menu, &current);
    EXPECT_EQ(current, c.start == -1 ? 4 : 0);
  }
}

TEST_F(MenuTest, KeysMoveAndChoose) {
  struct Case {
    const char* name;
    int start;
    std::vector<int> keys;
    int result;
  } cases[] = {
      {"x chooses eXit", 0, {'x'}, 4},
      {"X chooses eXit", 0, {'X'}, 4},
      {"c chooses Change", 4, {'c'}, 1},
      {"digit or other letter does nothing", 0, {'z', '7', KEY_F2, KEY_RETURN}, 0},
      {"right moves on", 0, {KEY_RIGHT, KEY_RETURN}, 1},
      {"down and space move on", 0, {KEY_DOWN, ' ', KEY_RETURN}, 2},
      {"left from the first wraps to the last", 0, {KEY_LEFT, KEY_RETURN}, 4},
      {"up and tab move back", 3, {KEY_UP, KEY_TAB, KEY_RETURN}, 1},
      {"right from the last wraps to the first", 4, {KEY_RIGHT, KEY_RETURN}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    push_keys(c.keys);
    EXPECT_EQ(menu_select(main_menu, c.start, 25), c.result);
    EXPECT_EQ(get_last_exit_key(), 0);
    EXPECT_EQ(term_mem_keys_left(), 0u);
  }
}

TEST_F(MenuTest, ChosenItemStaysInTheChosenAttribute) {
  push_keys({'x'});
  ASSERT_EQ(menu_select(main_menu, 0, 25), 4);
  screen_update();
  expect_bar(bar_exit_chosen);
}

TEST_F(MenuTest, PromptLineShowsTheSelectKeys) {
  std::string prompt;
  static std::string* out;
  out = &prompt;
  KeyScript script{{{}, {KEY_RETURN}}, [](size_t) { *out = screen_text(24, 1, 80); }};
  play_script(script);
  menu_select(main_menu, 0, 25);
  EXPECT_EQ(prompt, " F1 Help  Arrows Select  Enter Accept  Esc Exit " + std::string(23, ' ') + " SELECT  ");
}

TEST_F(MenuTest, SingleItem) {
  const MenuItem one[] = {{2, 2, "Only"}, {3, 5, nullptr}};
  push_keys({KEY_RIGHT, KEY_LEFT, KEY_DOWN, KEY_UP, KEY_RETURN});
  EXPECT_EQ(menu_select(one, 0, 0), 0);
  screen_update();
  EXPECT_EQ(screen_text(2, 2, 4), "ONLY");
  EXPECT_EQ(screen_attrs(2, 2, 4), "5555");
  push_keys({'o'});
  EXPECT_EQ(menu_select(one, 3, 0), 0);
}

TEST_F(MenuTest, SharedHotLetterChoosesTheEarlierItem) {
  const MenuItem menu[] = {{2, 2, "Alpha"}, {2, 10, "Again"}, {3, 5, nullptr}};
  push_keys({'a'});
  EXPECT_EQ(menu_select(menu, 1, 0), 0);
  push_keys({'A'});
  EXPECT_EQ(menu_select(menu, 1, 0), 0);
  push_keys({KEY_RIGHT, KEY_RETURN});
  EXPECT_EQ(menu_select(menu, 0, 0), 1);
}

TEST_F(MenuTest, HotLetterFallbacks) {
  const MenuItem menu[] = {{2, 2, "quit"}, {3, 2, " \t?help"}, {4, 2, "go 2!"}, {5, 2, "x!"},
                           {3, 5, nullptr}};
  push_keys({KEY_ESC});
  ASSERT_EQ(menu_select(menu, 3, 0), -1);
  screen_update();
  // Normal form: the text itself, then its hot letter once more in attribute 5.
  EXPECT_EQ(screen_text(2, 2, 4), "Quit");
  EXPECT_EQ(screen_attrs(2, 2, 4), "5111");
  EXPECT_EQ(screen_text(3, 4, 5), "?help");
  EXPECT_EQ(screen_attrs(3, 4, 5), "51111");
  EXPECT_EQ(screen_attrs(4, 2, 5), "11151");  // the digit comes before '!'
  EXPECT_EQ(screen_text(5, 2, 2), "X!");    // highlighted form
  EXPECT_EQ(screen_attrs(5, 2, 2), "33");

  set_help_handler(record_help);
  struct Case {
    int key;
    int result;
  } cases[] = {{'q', 0}, {'Q', 0}, {'?', 1}, {'2', 2}, {'!', 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    push_keys({c.key});
    EXPECT_EQ(menu_select(menu, 0, 9), c.result);
  }
  EXPECT_TRUE(help_calls.empty());  // '?' chose the item instead of asking for help
}

TEST_F(MenuTest, HotLetterAboveAsciiIsChosenByItsByte) {
  // "Übersicht" in code page 437: no capital but its first letter, byte 0x9A.
  const MenuItem menu[] = {{2, 2, "Liste"}, {2, 10, "\x9A" "bersicht"}, {3, 5, nullptr}};
  push_keys({0x9A});
  EXPECT_EQ(menu_select(menu, 0, 0), 1);
  // A character the code page cannot hold chooses nothing and moves nothing.
  push_keys({KEY_CHARACTER, KEY_RETURN});
  EXPECT_EQ(menu_select(menu, 0, 0), 0);
  EXPECT_EQ(term_mem_bells(), 0);
}

TEST_F(MenuTest, WhitespaceItemHasNoHotLetter) {
  const MenuItem menu[] = {{2, 2, "Go"}, {2, 6, "   "}, {3, 5, nullptr}};
  // Key code 0 (a key the keyboard does not know) must not choose the blank item.
  push_keys({0, KEY_RETURN});
  EXPECT_EQ(menu_select(menu, 0, 0), 0);
  screen_update();
  EXPECT_EQ(screen_text(2, 6, 4), "    ");
  EXPECT_EQ(screen_attrs(2, 6, 4), "1111");
  push_keys({KEY_RIGHT, KEY_RETURN});
  EXPECT_EQ(menu_select(menu, 0, 0), 1);  // reachable with the highlight
}

TEST_F(MenuTest, TableShrunkInPlaceIsDrawnWhole) {
  MenuItem menu[] = {{2, 2, "One"}, {2, 8, "Two"}, {2, 14, "Three"}, {2, 22, "Four"}, {3, 5, nullptr}};
  int current = 3;
  menu_draw(menu, &current);
  screen_update();
  EXPECT_EQ(screen_text(2, 22, 4), "FOUR");
  // The same table rebuilt with two items; the old screen is cleared by hand, so no
  // window change tells the drawing that anything happened.
  menu[2] = {3, 5, nullptr};
  put_string(2, 1, 1, 30, std::string(30, ' ').c_str());
  screen_update();
  current = 1;
  menu_draw(menu, &current);
  screen_update();
  EXPECT_EQ(screen_text(2, 1, 30), " One   TWO" + std::string(20, ' '));
}

TEST_F(MenuTest, HelpLeavesTheMenuAsItWas) {
  set_help_handler(record_help);
  bars.clear();
  KeyScript script{{{KEY_RIGHT}, {KEY_F1}, {'?'}, {KEY_RETURN}}, capture_bar};
  play_script(script);
  EXPECT_EQ(menu_select(main_menu, 0, 25), 1);
  EXPECT_EQ(help_calls, (std::vector<int>{25, 25}));
  EXPECT_EQ(bars, (std::vector<std::string>{bar(bar_change), bar(bar_change), bar(bar_change)}));
}

std::vector<std::string> full_screens;
void capture_screen(size_t) {
  std::string s;
  for (int line = 1; line <= 24; ++line) s += screen_text(line, 1, 80) + screen_attrs(line, 1, 80);
  full_screens.push_back(s);
}

TEST_F(MenuTest, EscLeavesTheScreenAsItWas) {
  full_screens.clear();
  KeyScript script{{{KEY_RIGHT, KEY_RIGHT}, {KEY_ESC}}, capture_screen};
  play_script(script);
  EXPECT_EQ(menu_select(main_menu, 0, 25), -1);
  EXPECT_EQ(get_last_exit_key(), KEY_ESC);
  screen_update();
  capture_screen(0);
  ASSERT_EQ(full_screens.size(), 2u);
  EXPECT_EQ(full_screens[1], full_screens[0]);
  EXPECT_EQ(bar_text(), "Add  Change  DELETE  Inquire  eXit");
}

TEST_F(MenuTest, MovingTheHighlightRedrawsTwoItems) {
  int current = 0;
  menu_draw(main_menu, &current);
  screen_update();
  expect_bar(bar_add);

  // Writing over an item that the move does not touch shows which items are drawn again.
  put_string(1, 44, 1, 7, "#######");
  screen_update();
  term_mem_reset_count();
  current = 1;
  menu_draw(main_menu, &current);
  screen_update();
  // Add loses the highlight (3 cells change), CHANGE gains it (6 cells).
  EXPECT_EQ(term_mem_cells_written(), 9);
  EXPECT_EQ(bar_text(), "Add  CHANGE  Delete  #######  eXit");

  // A window opened and closed over the menu: the next drawing redraws every item.
  win_open(1, 40, 3, 20);
  put_string(1, 1, 4, 5, "cover");
  screen_update();
  win_close();
  current = 2;
  menu_draw(main_menu, &current);
  screen_update();
  EXPECT_EQ(bar_text(), "Add  Change  DELETE  Inquire  eXit");

  // A different table is drawn in full as well.
  const MenuItem other[] = {{3, 2, "One"}, {3, 8, "Two"}, {3, 5, nullptr}};
  current = 1;
  menu_draw(other, &current);
  screen_update();
  put_string(1, 44, 1, 7, "#######");
  current = 3;
  menu_draw(main_menu, &current);
  screen_update();
  EXPECT_EQ(bar_text(), "Add  Change  Delete  INQUIRE  eXit");
}

TEST_F(MenuTest, LongItemIsDrawnWhole) {
  const std::string text(79, 'w');
  const MenuItem menu[] = {{2, 1, text.c_str()}, {3, 5, nullptr}};
  int current = 0;
  menu_draw(menu, &current);
  screen_update();
  EXPECT_EQ(screen_text(2, 1, 80), std::string(79, 'W') + " ");
}

}  // namespace
