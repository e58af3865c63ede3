#pragma once
// UTF-8 and Windows-1252 text, the one home of both codecs for the layers above (the command
// line's files, the card model): decoding and validating UTF-8, encoding a code point, and
// Windows-1252 (which holds ISO 8859-1's printable characters) into UTF-8.
//
// No state: every function works on what it is given.

#include <cstddef>
#include <string>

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
