#include "term/colour_map.h"

// CGA: black blue green cyan red magenta brown grey; ANSI: black red green yellow blue
// magenta cyan white.
const uint8_t cga_to_ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

const uint32_t cga_rgb[16] = {
    0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
    0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF,
};

// The nearest index by RGB distance for each colour but brown: its nearest, 130 (#AF5F00), is
// lighter than the PC's brown by 15 % in luminance, which takes the contrast of the white and
// yellow text on it (fields, the message box) 10 % below the PC's; 94 (#875F00) is the
// nearest brown that keeps it.
const uint8_t cga_to_xterm256[16] = {16, 19, 34, 37, 124, 127, 94, 248,
                                     240, 63, 83, 87, 203, 207, 227, 231};

uint32_t xterm256_rgb(int index) {
  if (index >= 232 && index <= 255) {
    uint32_t v = uint32_t(8 + 10 * (index - 232));
    return v << 16 | v << 8 | v;
  }
  if (index < 16 || index > 231) return 0;
  static const uint32_t LEVELS[6] = {0, 95, 135, 175, 215, 255};
  int i = index - 16;
  return LEVELS[i / 36] << 16 | LEVELS[i / 6 % 6] << 8 | LEVELS[i % 6];
}

namespace {
// Direct colour numbers below 8 are the terminal's ANSI colours in the descriptions of
// direct-colour terminals, so black, 0, would be the user's black: #010101 stands for it, a
// difference no eye can see.
int direct_colour(int cga) {
  uint32_t rgb = cga_rgb[cga];
  return rgb < 8 ? 0x010101 : int(rgb);
}
}  // namespace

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
  if (colours >= TERM_DIRECT_COLOURS) {
    look.fg = direct_colour(video_attr & 0x0F);
    look.bg = direct_colour(bg);
    return look;
  }
  if (colours >= TERM_256_COLOURS) {
    look.fg = cga_to_xterm256[video_attr & 0x0F];
    look.bg = cga_to_xterm256[bg];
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
