// The checks run on Return in a field. Each check shows exactly one message and refuses
// at the first fault, or accepts, possibly after tidying the text in place.

#include <cstring>

#include "base/base.h"
#include "input/input.h"
#include "input/input_internal.h"
#include "screen/screen.h"

namespace {

struct ValidateState {
  // The modifier of the type string last given to validate_field; the number checks
  // (and check_sign) read their sign rule from it.
  char modifier = 0;
};
constinit ValidateState state;

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void strip_leading(char* text) {
  size_t n = 0;
  while (text[n] == ' ') ++n;
  if (n) memmove(text, text + n, strlen(text + n) + 1);
}

void strip_trailing(char* text) {
  size_t n = strlen(text);
  while (n > 0 && text[n - 1] == ' ') --n;
  text[n] = 0;
}

}  // namespace

char* clean_text(char* text, int flags) {
  if (flags & 1) strip_leading(text);
  if (flags & 2) strip_trailing(text);
  if (flags & 4) str_upper(text);
  return text;
}

int validate_field(char* text, const char* type) {
  const char letter = type[0];
  state.modifier = letter ? type[1] : 0;
  switch (letter) {
    case 'A':
      if (state.modifier == 'A') return 1;
      if (state.modifier == 'N') return check_alnum(text);
      return check_alpha(text);
    case 'F':
      return check_real(text);
    case 'I':
      return check_integer(text, 32767);
    case 'L':
      return check_integer(text, 2147483647);
    case 'Y':
      if ((state.modifier == 'Y' || state.modifier == 'N') && text[0] == 0) {
        text[0] = state.modifier;
        text[1] = 0;
        return 1;
      }
      return check_yes_no(text);
    default:
      return 1;  // N and any other letter take any text
  }
}

int check_alpha(const char* text) {
  for (const char* p = text; *p; ++p) {
    if (!is_letter(*p) && *p != ' ') {
      show_message("The only characters accepted are A - Z, a - z");
      return 0;
    }
  }
  return 1;
}

int check_alnum(const char* text) {
  for (const char* p = text; *p; ++p) {
    if (!is_letter(*p) && !is_digit(*p) && *p != ' ' && *p != '.' && *p != '_') {
      show_message("The only characters accepted are A - Z, a - z, 0 - 9, . ");
      return 0;
    }
  }
  return 1;
}

int check_integer(char* text, long limit) {
  clean_text(text, 3);
  const char* p = text;
  char sign = '+';
  if (*p == '+' || *p == '-') sign = *p++;
  long value = 0;
  for (; *p; ++p) {
    if (!is_digit(*p)) {
      if (state.modifier == '+')
        show_message("Valid Characters are 0 thru 9");
      else
        show_message("Valid Characters are -, 0 thru 9");
      return 0;
    }
    const long digit = *p - '0';
    // Testing before multiplying keeps the value inside the limit, so it never overflows.
    if (value > (limit - digit) / 10) {
      show_message("Overflow ... Number Too Large");
      return 0;
    }
    value = value * 10 + digit;
  }
  return check_sign(sign);
}

int check_real(char* text) {
  clean_text(text, 3);
  char* p = text;
  char leading = '+';
  if (*p == '+' || *p == '-') leading = *p++;
  int digits = 0;
  for (; is_digit(*p); ++p) ++digits;
  if (*p) {
    if (*p != '.') {
      show_message("Unacceptable character in Real Number");
      return 0;
    }
    ++p;
  }
  for (; is_digit(*p); ++p) ++digits;
  if (digits == 0) {
    show_message("Unacceptable Real Number");
    return 0;
  }
  char* trailing = nullptr;
  if (*p == '-') trailing = p++;
  if (*p) {
    show_message("Unacceptable character in Real Number");
    return 0;
  }
  if (trailing && leading == '-') {
    show_message("Invalid Real Number ... 2 minus signs");
    return 0;
  }
  if (trailing) {
    // The minus moves to the front and the length stays as it was.
    if (text[0] == '+') {
      text[0] = '-';
      *trailing = 0;
    } else {
      memmove(text + 1, text, size_t(trailing - text));
      text[0] = '-';
    }
  }
  return check_sign(leading == '-' || trailing ? '-' : '+');
}

int check_yes_no(char* text) {
  if (text[0]) text[1] = 0;
  if (text[0] == 'y' || text[0] == 'n') text[0] = char(text[0] - 'a' + 'A');
  if (text[0] != 'Y' && text[0] != 'N') {
    show_message("The only characters accepted are Y, y, N, n");
    return 0;
  }
  return 1;
}

int check_sign(int sign) {
  if (state.modifier == '+' && sign == '-') {
    show_message("Only a positive number accepted");
    return 0;
  }
  if (state.modifier == '-' && sign == '+') {
    show_message("Only a negative number accepted");
    return 0;
  }
  return 1;
}

void validate_state_reset() { state = ValidateState{}; }
