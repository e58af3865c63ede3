/*
 * Turns a logical key code back into a scan code and character pair: typed characters are split
 * off by their offset, named keys come from a table, and the rest pass through as plain
 * characters.
 */
#include "screen/key_codes_testing.h"

#include "term/pc_keys.h"
#include "term/term.h"

namespace {
struct KeyOfCode {
  KeyCode code;
  PcKey key;
};
// Several keys can translate to one code (Ctrl-Return also gives KEY_RETURN); this table settles
// on one of them.
constexpr KeyOfCode KEYS[] = {
    {KEY_RETURN, {SCAN_RETURN, CHAR_RETURN}},
    {KEY_TAB, {SCAN_TAB, CHAR_TAB}},
    {KEY_ESC, {SCAN_ESC, CHAR_ESC}},
    {KEY_BACKSPACE, {SCAN_BACKSPACE, CHAR_BACKSPACE}},
    {KEY_F1, {SCAN_F1, CHAR_NONE}},
    {KEY_F2, {SCAN_F2, CHAR_NONE}},
    {KEY_F3, {SCAN_F3, CHAR_NONE}},
    {KEY_F4, {SCAN_F4, CHAR_NONE}},
    {KEY_F5, {SCAN_F5, CHAR_NONE}},
    {KEY_F6, {SCAN_F6, CHAR_NONE}},
    {KEY_F7, {SCAN_F7, CHAR_NONE}},
    {KEY_F8, {SCAN_F8, CHAR_NONE}},
    {KEY_F9, {SCAN_F9, CHAR_NONE}},
    {KEY_F10, {SCAN_F10, CHAR_NONE}},
    {KEY_LEFT, {SCAN_LEFT, CHAR_NONE}},
    {KEY_RIGHT, {SCAN_RIGHT, CHAR_NONE}},
    {KEY_UP, {SCAN_UP, CHAR_NONE}},
    {KEY_DOWN, {SCAN_DOWN, CHAR_NONE}},
    {KEY_INS, {SCAN_INS, CHAR_NONE}},
    {KEY_DEL, {SCAN_DEL, CHAR_NONE}},
    {KEY_HOME, {SCAN_HOME, CHAR_NONE}},
    {KEY_END, {SCAN_END, CHAR_NONE}},
    {KEY_PGUP, {SCAN_PGUP, CHAR_NONE}},
    {KEY_PGDN, {SCAN_PGDN, CHAR_NONE}},
    {KEY_CHARACTER, {TERM_KEY_CHARACTER, CHAR_NONE}},
};
}  // namespace

// Typed characters are taken off first by subtracting the base: typed_key(0x20AC) is 0x10020AC and
// gives back 0x20AC.
PcKey pc_key_of(KeyCode key) {
  if (key >= TYPED_KEY_BASE) return {TERM_KEY_CHARACTER, key - TYPED_KEY_BASE};
  for (const KeyOfCode& k : KEYS)
    if (k.code == key) return k.key;
  // 'a' becomes character 97 without a scan code, which get_key returns unchanged.
  return {SCAN_NONE, key};
}
