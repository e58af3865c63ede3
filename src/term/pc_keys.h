#pragma once
// The PC keyboard's codes, named once: the scan codes and characters the BIOS keyboard
// service reports for each key, which every device (term/term.h) reports in their place and
// which the screen runtime's translate_key turns into the program's key codes.
//
// The names start with SCAN_ and CHAR_ so that curses' own KEY_* macros (which term_curses.cc
// sees) and the runtime's logical key codes (screen/screen.h) never meet them. A key reports
// a pair (scan, character): a character key has its character and usually its key's scan
// code; a key without a character (the function keys, the grey keys) has character 0.
//
// Fixed values; no state.

// ---------------------------------------------------------------- scan codes
constexpr int SCAN_NONE = 0;  // a character without a key of its own (typed or pasted text)
constexpr int SCAN_ESC = 1;
constexpr int SCAN_2 = 3;  // the key Ctrl-@ (Ctrl-Space) is typed on
constexpr int SCAN_BACKSPACE = 14;
constexpr int SCAN_TAB = 15;  // also Shift-Tab, with character 0
constexpr int SCAN_RETURN = 28;  // also the keypad's Enter

constexpr int SCAN_F1 = 59;  // F1 to F10: 59 to 68
constexpr int SCAN_F2 = 60;
constexpr int SCAN_F3 = 61;
constexpr int SCAN_F4 = 62;
constexpr int SCAN_F5 = 63;
constexpr int SCAN_F6 = 64;
constexpr int SCAN_F7 = 65;
constexpr int SCAN_F8 = 66;
constexpr int SCAN_F9 = 67;
constexpr int SCAN_F10 = 68;

// The grey keys, and the keypad's with NumLock off.
constexpr int SCAN_HOME = 71;
constexpr int SCAN_UP = 72;
constexpr int SCAN_PGUP = 73;
constexpr int SCAN_LEFT = 75;
constexpr int SCAN_PAD_5 = 76;  // the keypad's 5, with character '5'
constexpr int SCAN_RIGHT = 77;
constexpr int SCAN_END = 79;
constexpr int SCAN_DOWN = 80;
constexpr int SCAN_PGDN = 81;
constexpr int SCAN_INS = 82;
constexpr int SCAN_DEL = 83;

// Function keys with a shift key: F1 to F10 each a run of ten, F11 and F12 in pairs.
constexpr int SCAN_SHIFT_F1 = 84;  // to 93
constexpr int SCAN_CTRL_F1 = 94;   // to 103
constexpr int SCAN_ALT_F1 = 104;   // to 113
constexpr int SCAN_F11 = 133;
constexpr int SCAN_F12 = 134;
constexpr int SCAN_SHIFT_F11 = 135;  // and 136 for F12
constexpr int SCAN_CTRL_F11 = 137;   // and 138
constexpr int SCAN_ALT_F11 = 139;    // and 140

// Function key n (1..10) alone.
constexpr int scan_of_function_key(int n) { return SCAN_F1 + n - 1; }

// The scan code of a letter key (US layout), either case; 0 for anything but a letter. Ctrl
// and Alt with a letter report its key's scan code.
constexpr int scan_of_letter(int c) {
  // The three letter rows, from Q (16), A (30) and Z (44).
  constexpr char rows[] = "qwertyuiop\0\0\0\0asdfghjkl\0\0\0\0\0zxcvbnm";
  if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  if (c < 'a' || c > 'z') return 0;
  for (int i = 0; i < int(sizeof rows); ++i)
    if (rows[i] == c) return 16 + i;
  return 0;
}

// ---------------------------------------------------------------- characters
// Characters the keyboard reports with special meaning; every other character is its code
// page 437 byte (0 to 255) as it is.
constexpr int CHAR_NONE = 0;  // a key without a character
constexpr int CHAR_CTRL_C = 3;
constexpr int CHAR_BACKSPACE = 8;
constexpr int CHAR_TAB = 9;
constexpr int CHAR_LINE_FEED = 10;  // Ctrl-Return
constexpr int CHAR_RETURN = 13;
constexpr int CHAR_ESC = 27;
constexpr int CHAR_DELETE = 127;  // Ctrl-Backspace

// Ctrl with a letter gives the control character 1 (A) to 26 (Z).
constexpr int char_of_ctrl_letter(int c) {
  if (c >= 'a' && c <= 'z') return c - 'a' + 1;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 1;
  return 0;
}
