#pragma once
// How a CGA video attribute byte looks on a terminal, whatever colours the terminal has.
// The byte is low nibble foreground (bit 3 intensity), bits 4-6 background, bit 7 blink.
//   direct colour: the PC's own sixteen colours (cga_rgb) as RGB values, for terminals whose
//               description has the RGB capability (xterm-direct), black as #010101 (colour
//               numbers below 8 are the user's ANSI colours there);
//   256 colours: the PC's colours by the xterm 256-colour indexes 16-255 nearest to them
//               (cga_to_xterm256), a palette terminals fix, never indexes 0-15, which are the
//               user's own; the program never redefines a colour;
//   16 colours: ANSI colours, foreground 0-15 (intensity uses the bright colours 8-15),
//               background 0-7;
//   8 colours:  foreground 0-7 with bold for intensity, background 0-7;
//   monochrome: the monochrome adapter's reading of the byte: 0x70 reverse, foreground 1
//               on black underline, 0x00 invisible, bit 3 bold, anything else normal.
// ANSI colour numbers swap blue and red against CGA's, so colours go through cga_to_ansi.
// Blink is bit 7 in every mode (there is no bright background). Pure functions, fixed data.

#include <cstdint>

constexpr int TERM_MONOCHROME = 0;
constexpr int TERM_8_COLOURS = 8;
constexpr int TERM_16_COLOURS = 16;
constexpr int TERM_256_COLOURS = 256;
constexpr int TERM_DIRECT_COLOURS = 0x1000000;

struct TermLook {
  // The colour as the terminal's colour number: an ANSI colour (8 and 16 colours), an xterm
  // index (256 colours) or 0xRRGGBB (direct colour); unused in monochrome.
  int fg = 7;
  int bg = 0;
  bool bold = false;
  bool blink = false;
  bool reverse = false;
  bool underline = false;
  bool invisible = false;  // shown as a blank
};

extern const uint8_t cga_to_ansi[8];
// The PC's sixteen colours as 0xRRGGBB, in CGA order (blue 1, brown 6, light grey 7 ...).
extern const uint32_t cga_rgb[16];
// The xterm 256-colour index shown for each CGA colour.
extern const uint8_t cga_to_xterm256[16];
// The RGB value of an xterm 256-colour index 16-255 as xterm and its kin define it (a 6 x 6 x
// 6 cube, then 24 greys); indexes 0-15 are the user's palette and have none (0 is returned).
uint32_t xterm256_rgb(int index);

// colours: one of the TERM_ modes above.
TermLook term_look(uint8_t video_attr, int colours);
