#pragma once
// The code page 437 glyph table: what each of the 256 character bytes of a cell looks like,
// as the IBM PC's character generator drew it. Every byte has a printable glyph, control
// bytes included (0x01 is a smiling face, 0x1B a left arrow, 0x7F a house), so no byte from
// a file or from the user ever reaches a terminal as a control character.
//
//   cp437_unicode: the glyph as a Unicode code point (for UTF-8 terminals). Byte 0x00 shows
//                  as a blank, 0xFF (a no-break space on the PC) as U+00A0.
//   cp437_acs:     the VT100 alternate-character-set letter of the nearest line-drawing
//                  glyph (corners, tees and lines of single and double boxes both map to the
//                  single-line forms), or 0 when the glyph has none. For terminals that
//                  cannot show Unicode.
//   cp437_ascii:   the nearest printable ASCII character (0x20..0x7E), the last resort.
// Fixed data; no state.

#include <cstdint>

extern const char32_t cp437_unicode[256];
extern const char cp437_acs[256];
extern const char cp437_ascii[256];

// The byte whose glyph is the code point, for reading typed characters back into the code
// page; -1 when the code page has no such glyph. Printable ASCII maps to itself.
int cp437_from_unicode(char32_t code_point);
