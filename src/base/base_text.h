#pragma once
// Text helpers for the layers above (the command line's files, the card model, the CardDAV
// client), one home each: UTF-8 decoded, validated and encoded, Windows-1252 (which holds
// ISO 8859-1's printable characters) into UTF-8, text escaped for a terminal, ASCII case,
// trimming blanks and splitting outside double quotes.
//
// No state: every function works on what it is given.

#include <cstddef>
#include <string>
#include <vector>

// Decodes the UTF-8 sequence at text[*i] and moves *i past it. Returns its code point, or -1
// when the bytes there are no valid sequence (an overlong form, a surrogate, beyond U+10FFFF,
// cut short); *i then moves one byte. *i must be below text.size().
long decode_utf8(const std::string& text, size_t* i);

// True when text is valid UTF-8 throughout (the empty text is).
bool valid_utf8(const std::string& text);

// Appends the UTF-8 form of cp (at most U+10FFFF) to *out.
void append_utf8(std::string* out, char32_t cp);

// Windows-1252 bytes as UTF-8; the five bytes that code page leaves undefined become '?'.
std::string cp1252_to_utf8(const std::string& bytes);

// Text from files, servers or other programs as it may reach a terminal: valid UTF-8 as it
// is, except the C0 controls and DEL, written \xNN (\x1b for ESC), the C1 controls
// U+0080..U+009F, written \u00NN, and each byte that is not part of valid UTF-8, written \xNN.
std::string escape_for_terminal(const std::string& text);

// s with A..Z (ascii_lower) or a..z (ascii_upper) changed case; no other byte changes.
std::string ascii_lower(std::string s);
std::string ascii_upper(std::string s);

// s without the blanks, tabs, CRs and LFs at both ends (trim_blanks) or at its end
// (trim_right_blanks).
std::string trim_blanks(const std::string& s);
std::string trim_right_blanks(const std::string& s);

// The parts of s between the separators sep that stand outside double quotes (the quotes
// kept in the parts); one part for a text without sep, "" giving one empty part.
std::vector<std::string> split_outside_quotes(const std::string& s, char sep);
