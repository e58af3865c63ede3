/*
 * Plays scripted keys through select_key and select_match_type and checks the returned key number,
 * the match value and what the screen showed on the way. A script calls its capture function
 * between key groups, so three groups give two pictures, and an empty first group shows the dialog
 * before it has read a key. The pictures collect in one shared vector, which a test clears before
 * it plays a script. The dialog remembers its choices and window positions between calls, so the
 * order of calls within a test matters.
 */
#include <cstring>

#include "input/input_test_util.h"

namespace {

// Writable labels, as select_key may cut them.
struct Labels {
  std::vector<std::vector<char>> storage;
  std::vector<KeyChoice> keys;
  // An empty active list makes every entry active; otherwise it needs one value for each name.
  explicit Labels(const std::vector<std::string>& names, const std::vector<int>& active = {}) {
    for (const std::string& n : names) {
      storage.emplace_back(n.begin(), n.end());
      storage.back().push_back(0);
    }
    // Pointers are taken only after the buffers are complete, since adding the terminator may move
    // a buffer. Later growth of storage is no concern here: nothing is added to it after this loop
    // starts.
    for (size_t i = 0; i < names.size(); ++i)
      keys.push_back({storage[i].data(), int16_t(active.empty() ? 1 : active[i])});
  }
  int count() const { return int(keys.size()); }
};

// The result is built directly in the caller's object. A copy of a Labels would not do: its keys
// would still point into the buffers of the original.
Labels directory_keys() { return Labels({"Telephone", "First Name", "Last Name", "Company Name"}); }

// Screen pictures taken between key groups: the whole managed screen, line by line.
std::vector<std::vector<std::string>> pictures;
void capture_picture(size_t) {
  std::vector<std::string> lines;
  for (int line = 1; line <= 24; ++line) lines.push_back(screen_text(line, 1, 80));
  pictures.push_back(lines);
}

// The box characters of the default style as the device shows them (code page 437).
constexpr char TOP_LEFT = char(0xDA);
// The casts matter where char is signed: a picture cell holding 0xBF then compares as -65, not as
// 191.
constexpr char TOP_RIGHT = char(0xBF);
constexpr char BOTTOM_LEFT = char(0xC0);
constexpr char LEFT_TEE = char(0xC3);
constexpr char HORIZONTAL = char(0xC4);
constexpr char VERTICAL = char(0xB3);

// The frame of a window of rows x cols whose top left corner is at (line, col).
void expect_window(const std::vector<std::string>& pic, int line, int col, int rows, int cols) {
  SCOPED_TRACE("window at " + std::to_string(line) + "," + std::to_string(col));
  // Stops before the indexing below can run past the 24 lines of a picture. A failed ASSERT leaves
  // only this function; the calling test goes on.
  ASSERT_LE(line + rows - 1, 24);
  EXPECT_EQ(pic[line - 1][col - 1], TOP_LEFT);
  EXPECT_EQ(pic[line - 1][col], HORIZONTAL);
  // Screen positions count from 1 and the strings from 0. A window at column 32 that is 17 wide
  // ends at column 48, which is index 32 + 17 - 2 = 47.
  EXPECT_EQ(pic[line - 1][col + cols - 2], TOP_RIGHT);
  EXPECT_EQ(pic[line][col - 1], VERTICAL);
  EXPECT_EQ(pic[line + 1][col - 1], LEFT_TEE);  // the divider on the window's third row
  // The row just above the bottom frame, so a window that is too short fails here or on the next
  // check.
  EXPECT_EQ(pic[line + rows - 3][col - 1], VERTICAL);
  EXPECT_EQ(pic[line + rows - 2][col - 1], BOTTOM_LEFT);
  if (line + rows <= 24) {
    EXPECT_NE(pic[line + rows - 1][col - 1], VERTICAL);  // nothing of it below
  }
  if (col > 1) {
    EXPECT_NE(pic[line - 1][col - 2], HORIZONTAL);  // nothing of it left of col
  }
  // A wider window would continue its top edge into this cell.
  EXPECT_NE(pic[line - 1][col + cols - 1], HORIZONTAL);
}

std::string at(const std::vector<std::string>& pic, int line, int col, int n) {
  return pic[line - 1].substr(size_t(col - 1), size_t(n));
}

// Texts expected on a picture, each at a 1-based screen line and column.
struct TextAt {
  int line;
  int col;
  std::string text;
};
// The trace names the text, as a failure inside the loop would otherwise not tell which entry it
// was.
void expect_texts(const std::vector<std::string>& pic, const std::vector<TextAt>& texts) {
  for (const TextAt& t : texts) {
    SCOPED_TRACE(t.text);
    EXPECT_EQ(at(pic, t.line, t.col, int(t.text.size())), t.text);
  }
}

class KeySelectTest : public InputTest {};

TEST_F(KeySelectTest, DirectoryKeys) {
  Labels keys = directory_keys();
  pictures.clear();
  KeyScript script{{{}, {'l'}, {'e'}}, capture_picture};
  play_script(script);
  // The 9 is no valid match value, so the 1 expected below must have been written by the call.
  int key_number = 0, match = 9;
  select_key(keys.keys.data(), keys.count(), &key_number, &match);
  EXPECT_FALSE(script_overrun());
  EXPECT_EQ(key_number, 3);
  EXPECT_EQ(match, 1);
  ASSERT_EQ(pictures.size(), 2u);

  // The longest label has 12 characters, giving 13 + 1 = 14 columns, which is raised to the
  // title's 15 + 2 = 17. The window starts at 40 - 17 / 2 = 32 and has 4 + 4 = 8 rows.
  expect_window(pictures[0], 8, 32, 8, 17);
  expect_texts(pictures[0], {{9, 33, " Key Selection "},
                             {11, 33, "TELEPHONE"},
                             {12, 33, "First Name"},
                             {13, 33, "Last Name"},
                             {14, 33, "Company Name"}});
  expect_window(pictures[1], 10, 30, 6, 21);
  expect_texts(pictures[1], {{11, 31, " Type of Key Match "},
                             {13, 31, "PARTIAL KEY MATCH"},
                             {14, 31, "Exact Key Match"},
                             {24, 2, "F1 Help"}});

  // Both windows are gone once the screen is brought up to date.
  screen_update();
  EXPECT_EQ(screen_text(8, 32, 17), std::string(17, ' '));
  EXPECT_EQ(screen_text(10, 30, 21), std::string(21, ' '));
}

TEST_F(KeySelectTest, ListAttributes) {
  Labels keys = directory_keys();
  std::vector<std::string> attrs;
  // The capture function is a lambda without captures, so it reaches the local vector through a
  // static pointer.
  static std::vector<std::string>* out;
  out = &attrs;
  KeyScript script{{{}, {KEY_ESC}},
                   [](size_t) {
                     out->push_back(screen_attrs(8, 32, 17));   // frame
                     out->push_back(screen_attrs(9, 33, 15));   // title
                     out->push_back(screen_attrs(10, 32, 17));  // divider
                     out->push_back(screen_attrs(11, 33, 9));   // highlighted
                     out->push_back(screen_attrs(12, 33, 10));  // normal, hot letter F
                   }};
  play_script(script);
  int key_number = 0, match = 0;
  select_key(keys.keys.data(), keys.count(), &key_number, &match);
  EXPECT_EQ(key_number, -1);
  // Frame and divider show attribute 5 and the title 2. The highlighted item shows 3, taken from
  // the end item's row. First Name is its hot letter in 5 followed by nine cells in 1.
  EXPECT_EQ(attrs, (std::vector<std::string>{std::string(17, '5'), std::string(15, '2'),
                                             std::string(17, '5'), std::string(9, '3'),
                                             "5111111111"}));
}

TEST_F(KeySelectTest, OneActiveKeyGoesStraightToTheMatchWindow) {
  Labels keys({"Telephone", "First Name", "Last Name", "Company Name"}, {0, 0, 1, 0});
  pictures.clear();
  KeyScript script{{{}, {KEY_RETURN}}, capture_picture};
  play_script(script);
  int key_number = 0, match = 7;
  select_key(keys.keys.data(), keys.count(), &key_number, &match);
  EXPECT_EQ(key_number, 3);
  EXPECT_EQ(match, 0);
  ASSERT_EQ(pictures.size(), 1u);
  expect_window(pictures[0], 8, 28, 6, 21);
  // The match window's own title does not contain this text, so finding it would mean that the key
  // list had been opened.
  for (const std::string& line : pictures[0]) EXPECT_EQ(line.find("Key Selection"), std::string::npos);

  // With one active key the number is set before the match window opens; Esc there has to turn it
  // back into -1.
  push_keys({KEY_ESC});
  key_number = 0;
  match = 7;
  select_key(keys.keys.data(), keys.count(), &key_number, &match);
  EXPECT_EQ(key_number, -1);
  EXPECT_EQ(match, 7);
}

TEST_F(KeySelectTest, NoActiveKey) {
  Labels keys({"Telephone", "First Name"}, {0, 0});
  push_keys({KEY_RETURN});
  int key_number = 0, match = 5;
  select_key(keys.keys.data(), keys.count(), &key_number, &match);
  EXPECT_EQ(key_number, -1);
  // The call returns before a match window is opened, so the caller's value stays.
  EXPECT_EQ(match, 5);
  EXPECT_EQ(screen_text(24, 2, 49), "There are no ACTIVE KEYED FIELDS for this Program");
}

TEST_F(KeySelectTest, InactiveEntriesCountInTheKeyNumber) {
  Labels keys({"Telephone", "First Name", "Last Name", "Company Name"}, {0, 0, 1, 1});
  pictures.clear();
  KeyScript script{{{}, {KEY_RETURN}, {KEY_RETURN}}, capture_picture};
  play_script(script);
  int key_number = 0, match = 0;
  select_key(keys.keys.data(), keys.count(), &key_number, &match);
  // The first key shown is the third entry of the array. A number counted over the shown keys
  // would be 1.
  EXPECT_EQ(key_number, 3);
  // Two keys: 6 rows, still 17 columns wide.
  expect_window(pictures[0], 8, 32, 6, 17);
  EXPECT_EQ(at(pictures[0], 11, 33, 9), "LAST NAME");
  EXPECT_EQ(at(pictures[0], 12, 33, 12), "Company Name");
}

// Two digits keep the labels equally long up to 99, so the column widths in the tests can be
// worked out from the stem.
std::vector<std::string> numbered(int n, const char* stem) {
  std::vector<std::string> names;
  for (int i = 1; i <= n; ++i) {
    char name[32];
    snprintf(name, sizeof name, "%s%02d", stem, i);
    names.push_back(name);
  }
  return names;
}

TEST_F(KeySelectTest, ElevenToTwentyKeysFillTwoColumns) {
  struct Case {
    int n;
  } cases[] = {{11}, {20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    // A fresh start is needed for each case. The index remembered from the first one would be 10,
    // and Left would then move to 9 instead of wrapping from the first key to the last.
    TearDown();
    SetUp();
    // Labels of 12 characters: columns of 13, window 2 x 13 + 1 = 27 wide at 40 - 13 = 27.
    Labels keys(numbered(c.n, "Key Field "));
    pictures.clear();
    KeyScript script{{{}, {KEY_LEFT}, {KEY_RETURN}, {KEY_RETURN}}, capture_picture};
    play_script(script);
    int key_number = 0, match = 0;
    select_key(keys.keys.data(), keys.count(), &key_number, &match);
    EXPECT_EQ(key_number, c.n);
    ASSERT_EQ(pictures.size(), 3u);
    expect_window(pictures[0], 8, 27, 14, 27);
    EXPECT_EQ(at(pictures[0], 11, 28, 12), "KEY FIELD 01");
    EXPECT_EQ(at(pictures[0], 20, 28, 12), "Key Field 10");
    // The second column starts at window column 2 + 13 = 15, which is screen column 27 + 14 = 41.
    EXPECT_EQ(at(pictures[0], 11, 41, 12), "Key Field 11");
    const int last_line = 11 + (c.n - 1) % 10;
    EXPECT_EQ(at(pictures[1], last_line, 41, 12), "KEY FIELD " + std::to_string(c.n));
  }
}

TEST_F(KeySelectTest, MoreThanTwentyKeysAreCutToTenCharacters) {
  Labels keys(numbered(25, "Long Label "));  // 13 characters each
  keys.keys[24].active = 0;                   // 24 shown: three columns of eleven
  pictures.clear();
  KeyScript script{{{}, {KEY_LEFT}, {KEY_RETURN}, {KEY_RETURN}}, capture_picture};
  play_script(script);
  int key_number = 0, match = 0;
  select_key(keys.keys.data(), keys.count(), &key_number, &match);
  EXPECT_EQ(key_number, 24);
  // The cut is made in the caller's buffers, so it can be seen here after the call.
  for (int i = 0; i < 24; ++i) EXPECT_STREQ(keys.keys[size_t(i)].label, "Long Label");
  EXPECT_STREQ(keys.keys[24].label, "Long Label 25");  // inactive: left alone
  // W = 3 x 11 + 1 = 34, at column 40 - 17 = 23.
  expect_window(pictures[0], 8, 23, 14, 34);
  EXPECT_EQ(at(pictures[0], 11, 24, 10), "LONG LABEL");
  EXPECT_EQ(at(pictures[0], 11, 35, 11), "Long Label ");
  // The third label fills columns 46 to 55. The cell that would separate it from a next column is
  // the right frame, at 23 + 34 - 1 = 56.
  EXPECT_EQ(at(pictures[0], 11, 46, 11), "Long Label" + std::string(1, VERTICAL));
  EXPECT_EQ(at(pictures[1], 14, 46, 10), "LONG LABEL");
}

TEST_F(KeySelectTest, MoreThanTwentyShortKeysKeepTheirLayout) {
  // No label is cut: the keys stay in columns of 6, yet the window is sized for 10.
  Labels keys(numbered(21, "Key "));
  pictures.clear();
  KeyScript script{{{}, {KEY_LEFT, KEY_RETURN, KEY_RETURN}}, capture_picture};
  play_script(script);
  int key_number = 0, match = 0;
  select_key(keys.keys.data(), keys.count(), &key_number, &match);
  EXPECT_EQ(key_number, 21);
  EXPECT_STREQ(keys.keys[0].label, "Key 01");
  // W = 3 x 11 + 1 = 34, at column 40 - 17 = 23.
  expect_window(pictures[0], 8, 23, 14, 34);
  // Columns are 6 + 1 = 7 apart, from 24 to 31 to 38, and not the 11 that the window width is
  // based on.
  expect_texts(pictures[0], {{11, 24, "KEY 01"}, {11, 31, "Key 11"}, {11, 38, "Key 21"}});
}

// Moves the window of the list that asks for help: 2 for the key list, 3 for the match list.
void move_on_help(int help_key) {
  // One line down and two columns right: the key list goes from 8,32 to 9,34.
  if (help_key == 2) win_move(1, 2);
  // Two lines down and three columns left: the match list goes from 10,30 to 12,27.
  if (help_key == 3) win_move(2, -3);
}

TEST_F(KeySelectTest, WindowsOpenWhereTheyStoodLast) {
  set_help_handler(move_on_help);
  Labels keys = directory_keys();
  int key_number = 0, match = 0;
  // Each F1 moves the window whose list is reading keys at that moment, then the hot letter makes
  // the choice there.
  push_keys({KEY_F1, 'l', KEY_F1, 'e'});
  select_key(keys.keys.data(), keys.count(), &key_number, &match);
  EXPECT_EQ(key_number, 3);
  EXPECT_EQ(match, 1);
  // A window's last position is written when the update takes it off the screen; in the
  // program the search that follows reads keys, which brings the screen up to date.
  screen_update();

  pictures.clear();
  KeyScript script{{{}, {KEY_RETURN}, {KEY_RETURN}}, capture_picture};
  play_script(script);
  select_key(keys.keys.data(), keys.count(), &key_number, &match);
  EXPECT_FALSE(script_overrun());
  ASSERT_EQ(pictures.size(), 2u);
  expect_window(pictures[0], 9, 34, 8, 17);
  expect_texts(pictures[0], {{10, 35, " Key Selection "}, {14, 35, "LAST NAME"}});
  expect_window(pictures[1], 12, 27, 6, 21);
  expect_texts(pictures[1], {{16, 28, "EXACT KEY MATCH"}});

  // With one active key the match window shares the same placement.
  screen_update();
  Labels one({"Telephone", "First Name"}, {0, 1});
  pictures.clear();
  KeyScript single{{{}, {KEY_RETURN}}, capture_picture};
  play_script(single);
  select_key(one.keys.data(), one.count(), &key_number, &match);
  EXPECT_EQ(key_number, 2);
  ASSERT_EQ(pictures.size(), 1u);
  // select_key asks for 8,28 in this case, but the remembered position wins.
  expect_window(pictures[0], 12, 27, 6, 21);
}

TEST_F(KeySelectTest, EscInTheMatchWindowGoesBackToTheList) {
  Labels keys = directory_keys();
  pictures.clear();
  // The first Esc closes the match window only; the second one leaves the key list and ends the
  // call.
  KeyScript script{{{'l'}, {KEY_ESC}, {KEY_ESC}}, capture_picture};
  play_script(script);
  int key_number = 0, match = 6;
  select_key(keys.keys.data(), keys.count(), &key_number, &match);
  EXPECT_EQ(key_number, -1);
  EXPECT_EQ(match, 6);
  ASSERT_EQ(pictures.size(), 2u);
  expect_window(pictures[0], 10, 30, 6, 21);
  // Back in the list with Last Name highlighted, the match window gone.
  EXPECT_EQ(at(pictures[1], 13, 33, 9), "LAST NAME");
  EXPECT_EQ(at(pictures[1], 11, 33, 9), "Telephone");
  // The match window began at column 30 and the key list begins at 32, so these two cells lie
  // outside the list and show whether the match window was removed.
  EXPECT_EQ(at(pictures[1], 10, 30, 2), "  ");
}

TEST_F(KeySelectTest, ChoicesAreRememberedAndResetAfterEsc) {
  Labels keys = directory_keys();
  int key_number = 0, match = 0;
  auto run = [&](const std::vector<int>& k) {
    push_keys(k);
    select_key(keys.keys.data(), keys.count(), &key_number, &match);
    // No key may be left over: it would be read by the next run and shift all its choices.
    EXPECT_EQ(term_mem_keys_left(), 0u);
  };
  {
    SCOPED_TRACE("first choice");
    run({'c', 'e'});
    EXPECT_EQ(key_number, 4);
    EXPECT_EQ(match, 1);
  }
  {
    SCOPED_TRACE("both lists open on the last choice");
    // Cleared so that the 1 expected below has to come from this run.
    match = 0;
    run({KEY_RETURN, KEY_RETURN});
    EXPECT_EQ(key_number, 4);
    EXPECT_EQ(match, 1);
  }
  {
    SCOPED_TRACE("Esc in the key list resets it, not the match list");
    run({KEY_ESC});
    EXPECT_EQ(key_number, -1);
    run({KEY_RETURN, KEY_RETURN});
    EXPECT_EQ(key_number, 1);
    EXPECT_EQ(match, 1);
  }
  {
    SCOPED_TRACE("Esc in the match list resets it");
    // Down moves from Telephone to First Name and Return opens the match list, where Esc resets
    // its index. The next Return takes First Name again, and the last one takes the first match
    // type.
    run({KEY_DOWN, KEY_RETURN, KEY_ESC, KEY_RETURN, KEY_RETURN});
    EXPECT_EQ(key_number, 2);  // back in the list on First Name; the match list on Partial
    EXPECT_EQ(match, 0);
  }
  {
    SCOPED_TRACE("input_reset forgets both");
    run({'c', 'e'});
    // Without the reset the two Returns below would repeat the choices just made and give 4 and 1.
    input_reset();
    run({KEY_RETURN, KEY_RETURN});
    EXPECT_EQ(key_number, 1);
    EXPECT_EQ(match, 0);
  }
}

TEST_F(KeySelectTest, SelectMatchTypeAlone) {
  int match = 4;
  push_keys({'p'});
  // The return value tells a choice from Esc; *match cannot, because 0 is itself a valid choice.
  EXPECT_EQ(select_match_type(3, 5, &match), 1);
  EXPECT_EQ(match, 0);
  push_keys({KEY_ESC});
  EXPECT_EQ(select_match_type(3, 5, &match), 0);
  EXPECT_EQ(match, 0);
}

TEST_F(KeySelectTest, HelpKeysOfTheTwoLists) {
  set_help_handler(record_help);
  Labels keys = directory_keys();
  // F1 and '?' both ask for help, since no item here has '?' as its hot letter. Neither ends the
  // list, so the Return after each still chooses.
  push_keys({KEY_F1, KEY_RETURN, '?', KEY_RETURN});
  int key_number = 0, match = 0;
  select_key(keys.keys.data(), keys.count(), &key_number, &match);
  EXPECT_EQ(help_calls, (std::vector<int>{2, 3}));
  EXPECT_EQ(key_number, 1);
}

}  // namespace
