#pragma once
// How a CGA video attribute byte looks on a terminal, whatever colours the terminal has.
// The byte is low nibble foreground (bit 3 intensity), bits 4-6 background, bit 7 blink.
// ANSI colour numbers swap blue and red against CGA's, so colours go through cga_to_ansi.
//   16 colours: foreground 0-15 (intensity uses the bright colours 8-15), background 0-7.
//   8 colours:  foreground 0-7 with bold for intensity, background 0-7.
//   monochrome: the monochrome adapter's reading of the byte: 0x70 reverse, foreground 1
//               on black underline, 0x00 invisible, bit 3 bold, anything else normal.
// Blink is bit 7 in every mode (there is no bright background). Pure functions, no state.

#include <cstdint>

constexpr int TERM_MONOCHROME = 0;
constexpr int TERM_8_COLOURS = 8;
constexpr int TERM_16_COLOURS = 16;

struct TermLook {
  int fg = 7;  // ANSI colour number; unused in monochrome
  int bg = 0;
  bool bold = false;
  bool blink = false;
  bool reverse = false;
  bool underline = false;
  bool invisible = false;  // shown as a blank
};

extern const uint8_t cga_to_ansi[8];

TermLook term_look(uint8_t video_attr, int colours);
