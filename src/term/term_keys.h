#pragma once
// The curses device's key translation, apart from the terminal so it can be tested without
// one: each key curses reports becomes the scan code and character the PC keyboard gives
// for it, which the screen runtime's translate_key then turns into a key code.
//
// The curses key numbers (KEY_F(1), KEY_UP ...) exist only in term_curses.cc, which holds
// this table; tests find them by their terminfo names through term_curses_key_code.

// code is a curses key code when is_key, else a character (a Unicode code point, as
// wget_wch reports it). Returns 1 with *scan and *ch set, or 0 when the key stands for
// nothing here (a resize, the mouse, a character the code page does not have); the
// outputs are then 0.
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
