#pragma once
// Test support: the key the PC keyboard reports for a logical key code, so that a test can
// script keys by the codes the program reads. The inverse of translate_key over its table.

#include "screen/screen.h"

struct PcKey {
  int scan;
  int ch;
};

// KEY_RETURN..KEY_PGDN give their key (Return as scan and character 13, F1 as scan code 59
// and character 0 ...), KEY_CHARACTER the device's report of such a character (character
// 0), typed_key(cp) the device's report of the character cp typed (for one the code page
// lacks); any other value is taken for a character and given with scan code 0.
PcKey pc_key_of(KeyCode key);
// A value for scripts of key codes that stands for the Unicode character cp typed: the
// device reports it as TERM_KEY_CHARACTER with cp, get_key returns KEY_CHARACTER.
constexpr int TYPED_KEY_BASE = 0x1000000;
constexpr int typed_key(char32_t cp) { return TYPED_KEY_BASE + int(cp); }
