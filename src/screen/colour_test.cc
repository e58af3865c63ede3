// The runtime's colour attribute table as terminals with 256 colours and with direct colour
// show it: the contrast of each attribute's text on its background, measured the way WCAG
// 2 measures it, stays within 10 % of what the PC's own palette gave.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "screen/screen.h"
#include "term/colour_map.h"

namespace {

double linear(int channel) {
  const double c = channel / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(uint32_t rgb) {
  return 0.2126 * linear(int(rgb >> 16 & 0xFF)) + 0.7152 * linear(int(rgb >> 8 & 0xFF)) +
         0.0722 * linear(int(rgb & 0xFF));
}

double contrast(uint32_t a, uint32_t b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::fmax(la, lb) + 0.05) / (std::fmin(la, lb) + 0.05);
}

struct Pair {
  uint32_t fg, bg;
};

// The colours the PC showed for an attribute byte.
Pair pc_colours(uint8_t attr) { return {cga_rgb[attr & 0x0F], cga_rgb[attr >> 4 & 0x07]}; }

Pair shown_colours(uint8_t attr, int colours) {
  const TermLook look = term_look(attr, colours);
  if (colours == TERM_256_COLOURS) return {xterm256_rgb(look.fg), xterm256_rgb(look.bg)};
  return {uint32_t(look.fg), uint32_t(look.bg)};
}

void expect_contrast_kept(int colours, double least) {
  for (int i = 0; i < 16; ++i) {
    const uint8_t attr = colour_attribute_table[i];
    const Pair pc = pc_colours(attr);
    const Pair shown = shown_colours(attr, colours);
    const double want = contrast(pc.fg, pc.bg);
    const double got = contrast(shown.fg, shown.bg);
    char what[120];
    std::snprintf(what, sizeof what, "index %d, attribute 0x%02X: PC %.2f:1, shown %.2f:1", i, attr,
                  want, got);
    SCOPED_TRACE(what);
    EXPECT_GE(got, least * want);
  }
}

TEST(Colours, On256ColoursNoAttributeLosesMoreThanATenthOfItsContrast) {
  expect_contrast_kept(TERM_256_COLOURS, 0.9);
}

TEST(Colours, DirectColourKeepsThePcsContrast) { expect_contrast_kept(TERM_DIRECT_COLOURS, 0.99); }

// The faults the PC's palette mends: under the ANSI colours of xterm-256color's own palette
// the message box (index 6) was bright yellow on yellow, about 1.6:1.
TEST(Colours, TheMessageBoxAndTheFieldsReadWell) {
  for (int index : {2, 6}) {
    SCOPED_TRACE(index);
    const Pair shown = shown_colours(colour_attribute_table[index], TERM_256_COLOURS);
    EXPECT_GT(contrast(shown.fg, shown.bg), 4.5);
  }
}

}  // namespace
