#include <cstring>

#include "input/input_test_util.h"

namespace {

struct ValidateCase {
  const char* type;   // from the type letter on
  const char* input;
  int accepted;
  // Compared on refusals too, since a check may have changed the text before it refuses.
  const char* stored;
  const char* message;  // "" when no message may be shown
};

// With limit 32767, the text 32768 reaches value 3276 and digit 8; (32767 - 8) / 10 is 3275, so it
// is refused. Digit 7 gives 3276 and passes. The sign plays no part, so -32768 is refused as well.
constexpr const char* OVERFLOW_MSG = "Overflow ... Number Too Large";
constexpr const char* INT_CHARS = "Valid Characters are -, 0 thru 9";
constexpr const char* INT_CHARS_PLUS = "Valid Characters are 0 thru 9";
// A number without a sign counts as positive, and so does a blank integer, which is why blanks
// fail under "I-" but pass under "I+".
constexpr const char* NEG_ONLY = "Only a negative number accepted";
constexpr const char* POS_ONLY = "Only a positive number accepted";
// Comes from two places: a character other than a point after the first digits, as in "5-", and
// anything left over after the fraction and one trailing minus, as in "5.0--".
constexpr const char* REAL_CHAR = "Unacceptable character in Real Number";
// Digits on both sides of the point are counted together, so ".5" and "5." pass while "." has
// none.
constexpr const char* REAL_NONE = "Unacceptable Real Number";
constexpr const char* REAL_TWO = "Invalid Real Number ... 2 minus signs";
constexpr const char* ALPHA = "The only characters accepted are A - Z, a - z";
constexpr const char* ALNUM = "The only characters accepted are A - Z, a - z, 0 - 9, . ";
constexpr const char* YES_NO = "The only characters accepted are Y, y, N, n";

// Rows may stand in any order, because each validate_field call sets the modifier anew.
const ValidateCase validate_cases[] = {
    // integers
    {"I", "  42  ", 1, "42", ""},
    {"I", "+42", 1, "+42", ""},
    {"I", "32767", 1, "32767", ""},
    {"I", "-32767", 1, "-32767", ""},
    {"I", "32768", 0, "32768", OVERFLOW_MSG},
    {"I", "-32768", 0, "-32768", OVERFLOW_MSG},
    {"I", "0000032767", 1, "0000032767", ""},
    {"L", "2147483647", 1, "2147483647", ""},
    {"L", "-2147483647", 1, "-2147483647", ""},
    {"L", "2147483648", 0, "2147483648", OVERFLOW_MSG},
    {"L", "-2147483648", 0, "-2147483648", OVERFLOW_MSG},
    {"L", "99999999999999999999", 0, "99999999999999999999", OVERFLOW_MSG},
    {"I", "4a", 0, "4a", INT_CHARS},
    {"I+", "4a", 0, "4a", INT_CHARS_PLUS},
    {"I-", "4a", 0, "4a", INT_CHARS},
    {"I", " 4 2 ", 0, "4 2", INT_CHARS},  // the blanks around it are gone already
    {"I-", "5", 0, "5", NEG_ONLY},
    {"I-", "-5", 1, "-5", ""},
    {"I+", "-5", 0, "-5", POS_ONLY},
    {"I+", "5", 1, "5", ""},
    {"L-", "+7", 0, "+7", NEG_ONLY},
    {"I", "    ", 1, "", ""},
    {"I+", "   ", 1, "", ""},
    {"I-", "   ", 0, "", NEG_ONLY},
    // real numbers
    {"F", ".5", 1, ".5", ""},
    {"F", "5.", 1, "5.", ""},
    {"F", "-5.25", 1, "-5.25", ""},
    {"F", "5.25-", 1, "-5.25", ""},
    {"F", "+12.5-", 1, "-12.5", ""},
    {"F", "  3.5 ", 1, "3.5", ""},
    {"F", "123456789012345678901234567890", 1, "123456789012345678901234567890", ""},
    {"F", ".", 0, ".", REAL_NONE},
    {"F", "-", 0, "-", REAL_NONE},
    {"F", "", 0, "", REAL_NONE},
    {"F", "1.2.3", 0, "1.2.3", REAL_CHAR},
    {"F", "1e5", 0, "1e5", REAL_CHAR},
    {"F", "5-", 0, "5-", REAL_CHAR},
    {"F", "5.-", 1, "-5.", ""},
    {"F", "-5.0-", 0, "-5.0-", REAL_TWO},
    {"F", "5.0--", 0, "5.0--", REAL_CHAR},
    {"F-", "5.25-", 1, "-5.25", ""},
    {"F-", "5.25", 0, "5.25", NEG_ONLY},
    {"F+", "-1.5", 0, "-1.5", POS_ONLY},
    {"F+", "1.5-", 0, "-1.5", POS_ONLY},  // rewritten before the sign check refuses
    // letters; letters and digits; anything
    {"A", "Mary Ann", 1, "Mary Ann", ""},
    {"AX", "O'Brien", 0, "O'Brien", ALPHA},
    {"A", "Route 66", 0, "Route 66", ALPHA},
    {"A", "", 1, "", ""},
    {"AN", "A_1. x", 1, "A_1. x", ""},
    {"AN", "A-1", 0, "A-1", ALNUM},
    {"AA", "50% off, 1-2!", 1, "50% off, 1-2!", ""},
    {"N", "#+-", 1, "#+-", ""},
    {"Z", "anything", 1, "anything", ""},
    // yes/no
    {"Y", "n", 1, "N", ""},
    {"Y", "yes", 1, "Y", ""},
    {"Y", "No way", 1, "N", ""},
    {"Y", "x", 0, "x", YES_NO},
    {"Y", "", 0, "", YES_NO},
    {"YN", "", 1, "N", ""},
    {"YY", "", 1, "Y", ""},
    {"YN", "y", 1, "Y", ""},
    {"YN", "q", 0, "q", YES_NO},
};

class ValidateTest : public InputTest {};

TEST_F(ValidateTest, EveryCheckStoresAndTellsAsItShould) {
  for (const ValidateCase& c : validate_cases) {
    SCOPED_TRACE(std::string(c.type) + " '" + c.input + "'");
    // Has to be writable: the checks edit in place, and the "YN" row even puts a letter and a
    // terminator into an empty text.
    char text[82];
    strcpy(text, c.input);
    const bool message_expected = c.message[0] != 0;
    if (message_expected) push_key(KEY_RETURN);  // closes the message box
    EXPECT_EQ(validate_field(text, c.type), c.accepted);
    EXPECT_STREQ(text, c.stored);
    // Without a message box the queued Return would still be here, so this also proves that a box
    // took it.
    EXPECT_EQ(term_mem_keys_left(), 0u);
    if (message_expected) {
      // The box is still on the device until the next update brings the line back.
      EXPECT_EQ(screen_text(24, 2, int(strlen(c.message))), c.message);
      EXPECT_EQ(screen_text(24, 66, 15), "CR to Continue ");
    }
    screen_update();
  }
}

TEST_F(ValidateTest, AcceptedTextShowsNoMessage) {
  // The starved handler fails the test when a message box waits for a key.
  char text[82] = "12";
  EXPECT_EQ(validate_field(text, "I"), 1);
  EXPECT_EQ(screen_text(24, 66, 15), std::string(15, ' '));
}

TEST_F(ValidateTest, SignCheckReadsTheLastModifier) {
  char text[82] = "-3";
  push_key(KEY_RETURN);
  // The refused call still leaves '+' as the modifier, and the direct check_sign calls below
  // depend on it.
  ASSERT_EQ(validate_field(text, "I+"), 0);
  EXPECT_EQ(check_sign('+'), 1);
  push_key(KEY_RETURN);
  EXPECT_EQ(check_sign('-'), 0);
  EXPECT_EQ(screen_text(24, 2, int(strlen(POS_ONLY))), POS_ONLY);
  strcpy(text, "1");
  // The type "I" has no second character, so the modifier becomes 0 and check_sign accepts either
  // sign.
  EXPECT_EQ(validate_field(text, "I"), 1);
  EXPECT_EQ(check_sign('-'), 1);
}

// Bit 1 strips leading blanks, 2 trailing ones and 4 makes capitals; 8 matches no bit and changes
// nothing. Only spaces are stripped, so the tab in the fourth case stays.
TEST_F(ValidateTest, CleanTextFlags) {
  struct Case {
    const char* in;
    int flags;
    const char* out;
  } cases[] = {
      {"  ab c  ", 1, "ab c  "}, {"  ab c  ", 2, "  ab c"}, {"  ab c  ", 3, "ab c"},
      {" ab\t ", 3, "ab\t"},     {" aZ1-b ", 4, " AZ1-B "}, {" aZ1-b ", 7, "AZ1-B"},
      {"    ", 3, ""},           {" x ", 8, " x "},        {"", 7, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.in + "' flags " + std::to_string(c.flags));
    char text[32];
    strcpy(text, c.in);
    EXPECT_EQ(clean_text(text, c.flags), text);
    EXPECT_STREQ(text, c.out);
  }
}

}  // namespace
