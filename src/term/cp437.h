#pragma once
// The device's stand-ins for the code page 437 glyphs (the glyph table itself, cp437_unicode,
// is the text library's: text/text.h), for terminals that cannot show Unicode:
//
//   cp437_acs:     the VT100 alternate-character-set letter of the nearest line-drawing
//                  glyph (corners, tees and lines of single and double boxes both map to the
//                  single-line forms), or 0 when the glyph has none.
//   cp437_ascii:   the nearest printable ASCII character (0x20..0x7E), the last resort.
// Fixed data; no state.

#include <cstdint>

#include "text/text.h"

extern const char cp437_acs[256];
extern const char cp437_ascii[256];
