/*
 * Plays scripted keys into edit_yes_no and ask_yes_no, then compares the drawn cells, the returned
 * answer and the last exit key. A capture runs between two key groups, once get_key has brought
 * the screen up to date, so an empty first group shows the field before any key. The last group
 * ends the call and is not captured. The captures write to file-level variables, because KeyScript
 * takes a plain function pointer that can carry no state.
 */
#include <cstring>

#include "input/input_test_util.h"

namespace {

constexpr int ROW = 7;
constexpr int COL = 20;
constexpr int ATTR = 3;

std::vector<std::string> shown;
void capture_answer(size_t) { shown.push_back(screen_text(ROW, COL, 3) + "/" + screen_attrs(ROW, COL, 3)); }

struct YesNoCase {
  const char* name;
  int value;
  // Passed ahead of the closing 0, so a 0 here ends the list at once and leaves it empty.
  int exit_key;  // 0: none
  std::vector<std::vector<int>> steps;
  std::vector<std::string> shown;  // after each step but the last
  int result;
  int last_exit_key;
};

class YesNoTest : public InputTest {};

TEST_F(YesNoTest, EditYesNo) {
  // The field tests its own keys before the exit list. Listing 'y' therefore still turns 0 into 1,
  // and a listed space or F1 does not leave the field.
  const YesNoCase cases[] = {
      {"y answers yes", 0, 0, {{}, {'y'}}, {"NO /333"}, 1, 'y'},
      {"Y answers yes", 0, 0, {{'Y'}}, {}, 1, 'Y'},
      {"n answers no", 1, 0, {{}, {'n'}}, {"YES/333"}, 0, 'n'},
      {"N answers no", 1, 0, {{'N'}}, {}, 0, 'N'},
      {"Return keeps the answer shown", 1, 0, {{KEY_RETURN}}, {}, 1, KEY_RETURN},
      {"space toggles and twice goes back", 1, 0, {{}, {' '}, {' '}, {KEY_RETURN}},
       {"YES/333", "NO /333", "YES/333"}, 1, KEY_RETURN},
      {"nonzero value counts as yes", 7, 0, {{}, {' '}, {KEY_RETURN}}, {"YES/333", "NO /333"}, 0, KEY_RETURN},
      {"an exit key keeps the answer", 0, KEY_ESC, {{KEY_ESC}}, {}, 0, KEY_ESC},
      {"keys outside the list are ignored", 0, KEY_TAB,
       {{}, {KEY_ESC, 'x', KEY_LEFT, KEY_CHARACTER}, {KEY_TAB}},
       {"NO /333", "NO /333"}, 0, KEY_TAB},
      {"y cannot be an exit key", 0, 'y', {{'y'}}, {}, 1, 'y'},
      {"space cannot be an exit key", 0, ' ', {{}, {' '}, {KEY_RETURN}}, {"NO /333", "YES/333"}, 1,
       KEY_RETURN},
      {"F1 cannot be an exit key", 0, KEY_F1, {{}, {KEY_F1}, {KEY_RETURN}}, {"NO /333", "NO /333"}, 0,
       KEY_RETURN},
  };
  for (const YesNoCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture runs once per test, so each case renews it by hand.
    TearDown();
    SetUp();
    shown.clear();
    KeyScript script{c.steps, capture_answer};
    play_script(script);
    const int result = edit_yes_no(ROW, COL, ATTR, 4, c.value, c.exit_key, 0);
    EXPECT_FALSE(script_overrun());
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(get_last_exit_key(), c.last_exit_key);
    EXPECT_EQ(shown, c.shown);
    // The final answer is drawn after the last get_key, so the cells need an explicit update
    // before they are read.
    screen_update();
    EXPECT_EQ(screen_text(ROW, COL, 3), c.result ? "YES" : "NO ");
    EXPECT_EQ(screen_attrs(ROW, COL, 3), "333");
  }
}

TEST_F(YesNoTest, F1CallsTheHelpHandler) {
  set_help_handler(record_help);
  push_keys({KEY_F1, 'n'});
  EXPECT_EQ(edit_yes_no(ROW, COL, ATTR, 4, 1, 0), 0);
  EXPECT_EQ(help_calls, std::vector<int>{4});
  set_help_handler(record_help);
  push_keys({KEY_F1, KEY_RETURN});
  EXPECT_EQ(ask_yes_no(5, "Write Changes back to File ? "), 1);
  EXPECT_EQ(help_calls, (std::vector<int>{4, 5}));
}

std::string line24_during;
void capture_line24(size_t) { line24_during = screen_text(24, 1, 80) + screen_attrs(24, 1, 80); }

TEST_F(YesNoTest, AskYesNoShowsTheQuestionOnTheBottomLine) {
  show_prompt("^F1^ Help> ADD ");
  screen_update();
  const std::string before = screen_text(24, 1, 80) + screen_attrs(24, 1, 80);

  KeyScript script{{{}, {KEY_ESC}, {KEY_RETURN}}, [](size_t step) {
                     // Esc is not in the empty exit list of ask_yes_no, so the question stays open
                     // and a second capture follows; only the first is kept.
                     if (step == 0) capture_line24(step);
                   }};
  play_script(script);
  EXPECT_EQ(ask_yes_no(4, "Really Delete This Record ? "), 1);
  EXPECT_FALSE(script_overrun());
  const std::string question = "Really Delete This Record ? ";
  // Two blanks, 28 characters of question, then YES in columns 31 to 33, leaving 47 blanks.
  const std::string expected_text = "  " + question + "YES" + std::string(80 - 2 - question.size() - 3, ' ');
  EXPECT_EQ(line24_during.substr(0, 80), expected_text);
  EXPECT_EQ(line24_during.substr(80), std::string(80, '2'));
  screen_update();
  EXPECT_EQ(screen_text(24, 1, 80) + screen_attrs(24, 1, 80), before);
}

TEST_F(YesNoTest, AskYesNoFormatsItsQuestion) {
  KeyScript script{{{}, {'n'}}, capture_line24};
  play_script(script);
  EXPECT_EQ(ask_yes_no(0, "Delete %d of %s ? ", 3, "Smith"), 0);
  EXPECT_EQ(line24_during.substr(2, 23), "Delete 3 of Smith ? YES");
}

TEST_F(YesNoTest, LongQuestionLeavesRoomForTheAnswer) {
  const std::string question(90, 'q');
  KeyScript script{{{}, {'y'}}, capture_line24};
  play_script(script);
  EXPECT_EQ(ask_yes_no(0, "%s", question.c_str()), 1);
  // The 90 characters are cut to 75, so 2 + 75 + 3 fills the 80 columns exactly.
  EXPECT_EQ(line24_during.substr(0, 80), "  " + std::string(75, 'q') + "YES");
}

}  // namespace
