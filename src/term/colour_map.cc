#include "term/colour_map.h"

// CGA: black blue green cyan red magenta brown grey; ANSI: black red green yellow blue
// magenta cyan white.
const uint8_t cga_to_ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

TermLook term_look(uint8_t video_attr, int colours) {
  TermLook look;
  int fg = video_attr & 0x07;
  int bg = (video_attr >> 4) & 0x07;
  bool intense = (video_attr & 0x08) != 0;
  look.blink = (video_attr & 0x80) != 0;
  if (colours == TERM_MONOCHROME) {
    if (bg == 7 && fg == 0) {
      look.reverse = true;
    } else if (fg == 0 && bg == 0) {
      look.invisible = true;
      look.blink = false;
      return look;
    } else if (fg == 1 && bg == 0) {
      look.underline = true;
    }
    look.bold = intense;
    return look;
  }
  look.bg = cga_to_ansi[bg];
  look.fg = cga_to_ansi[fg];
  if (intense) {
    if (colours >= TERM_16_COLOURS)
      look.fg += 8;
    else
      look.bold = true;
  }
  return look;
}
