#pragma once
// The curses device's key translation, apart from the terminal so it can be tested without
// one: each key curses reports becomes the scan code and character the PC keyboard gives
// for it, which the screen runtime's translate_key then turns into a key code.
//
// The curses key numbers (KEY_F(1), KEY_UP ...) exist only in term_curses.cc, which holds
// this table; tests find them by their terminfo names through term_curses_key_code.
//
// Typed characters are decoded here from the terminal's bytes, not by curses: its wget_wch
// keeps appending bytes until they form a character, so a byte that never does (anything
// above 127 in the C locale, a broken UTF-8 sequence) swallowed every key typed after it.

#include <vector>

#include "term/term.h"

// code is a curses key code when is_key, else a character (a Unicode code point, as
// wget_wch reports it). Returns 1 with *scan and *ch set, or 0 when the key stands for
// nothing here (a resize, the mouse, a C1 control character); the outputs are then 0. A
// character the code page has no glyph for is reported as scan TERM_KEY_CHARACTER,
// character 0 (term/term.h).
int term_key_from_curses(int code, bool is_key, int* scan, int* ch);

// Esc followed at once by the character c, the way terminals send Alt+c: a digit 1..9 or 0
// is F1..F10 (for terminals that keep the function keys to themselves); a letter is Alt
// with that letter (its scan code, character 0). Returns 0 when c does not combine with Esc
// (another Esc, a control character): the caller then reports Esc and keeps c.
int term_key_after_esc(int c, int* scan, int* ch);

// The curses code whose name (as keyname spells it, "KEY_F(1)", "KEY_BACKSPACE") is given;
// -1 when there is none. For tests.
int term_curses_key_code(const char* name);

// An escape sequence that the terminal's description does not list, given as the bytes
// after Esc ("[1~", "OH", "[1;2P", "[[A"): decoded from the forms xterm, the Linux console,
// rxvt, tmux and PuTTY send, so that a terminal described under another name still has its
// keys. Shift with a grey key is the key itself (as on the PC); Shift, Ctrl and Alt with a
// function key give the PC's scan codes for them; other combinations give no scan code.
// Returns 1 with *scan and *ch set, 0 for a sequence that is no key (outputs 0 then).
int term_key_from_sequence(const char* seq, int* scan, int* ch);

// ---- typed characters

// How the terminal encodes typed characters, chosen from the locale's character set.
enum TermCharset {
  TERM_CHARSET_UTF8 = 0,
  // One byte a character, the byte being its code point: ISO 8859-1, and also the C
  // locale's ASCII ("ANSI_X3.4-1968"), whose terminal sends Latin-1 for the keys above 127.
  TERM_CHARSET_LATIN1 = 1,
  // Any other character set: decoded by the C library in the current locale (mbrtowc).
  TERM_CHARSET_LOCALE = 2,
};
// The charset for a name as nl_langinfo(CODESET) gives it; a null or empty name is Latin-1.
int term_charset_of(const char* codeset);

// Codes from this value up are curses key codes (KEY_F(1) ...); below it, bytes 0..255.
constexpr int TERM_INPUT_KEY = 256;

// Where the decoder takes the rest of a key from.
struct TermInput {
  // The next code, waiting at most wait_ms for it to arrive; -1 when none came.
  int (*read)(void* ctx, int wait_ms);
  // Gives a code back: the next read returns it first.
  void (*unread)(void* ctx, int code);
  void* ctx;
};

// The key that starts with the code first (already read), with the rest of it read from
// input: the other bytes of a character, the character after an Esc, an escape sequence.
// A code that belongs to the next key is given back, so no key typed after this one is
// lost; bytes that form no character are dropped one sequence at a time (a UTF-8 sequence
// loses only its own bytes). Returns 1 with *scan and *ch set as term_key_from_curses sets
// them, 0 when the codes stand for nothing (bytes that are no character, a C1 control, a
// resize): the outputs are then 0.
int term_decode_key(int first, const TermInput* input, int charset, int* scan, int* ch);

// Every key of a run of codes that had all arrived together, in order, as the curses device
// decodes them (through term_decode_key); codes that stand for nothing give no key.
struct TermTypedKey {
  int scan;
  int ch;
};
std::vector<TermTypedKey> term_keys_from_codes(const std::vector<int>& codes, int charset);
