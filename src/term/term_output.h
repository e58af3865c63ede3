#pragma once
// Internal to the term folder: the cells the curses device sends itself, rather than through
// curses' refresh, on a terminal whose colours are ANSI SGR sequences (256 and direct colours
// in a UTF-8 locale). Curses ends every refresh by setting the terminal back to its normal
// attributes, so each keystroke's few cells came with a reset and the colour sequences again,
// two of them where one names both colours: typing a character sent twice the least it needs.
// Here the terminal's attribute is kept from one update to the next, a colour change is one
// sequence naming both colours, and only the cells that differ from what the terminal shows
// are sent, with the shortest cursor move there.
//
// Model: `sent` is what the terminal shows (valid once the screen was cleared or painted by
// this output), with where its cursor stands and which attribute it draws with (-1: not
// known, as after another writer: the next move is absolute, the next attribute starts from a
// reset). The caller supplies the terminal's own strings, formatted (OutputCaps), and how a
// cell shows (OutputGlyph). Nothing here writes to the terminal: the bytes gather in
// TermOutput::bytes for the caller to send. No curses; state in the caller's TermOutput.

#include <cstdint>
#include <string>

#include "term/term.h"

constexpr int OUTPUT_ROWS = 25;
constexpr int OUTPUT_COLS = 80;

struct OutputCaps {
  std::string sgr0;   // exit_attribute_mode: normal attributes
  std::string clear;  // clear_screen: blank screen, cursor at the top left
  std::string cup[OUTPUT_ROWS][OUTPUT_COLS];  // cursor_address of each cell
  std::string hpa[OUTPUT_COLS];               // column_address; empty when the terminal has none
  // Each attribute byte's SGR parameters ("38;5;231;48;5;94", blink adds ";5"), and whether
  // it blinks (turning blinking off takes a reset).
  std::string colours[256];
  bool blink[256] = {};
};

// How the cell at (row, col) shows: its UTF-8 into *utf8 and the columns it takes (1 or 2);
// 0 for the right half of a two-column character drawn with its left half.
using OutputGlyph = int (*)(const TermCell (*cells)[OUTPUT_COLS], int row, int col, std::string* utf8);

struct TermOutput {
  const OutputCaps* caps = nullptr;
  TermCell sent[OUTPUT_ROWS][OUTPUT_COLS] = {};
  bool valid = false;
  int row = -1;
  int col = -1;
  int attr = -1;
  std::string bytes;
};

// What the terminal shows, where its cursor stands and its attribute are not known (another
// writer has been at it): the next output_cells clears the screen first.
void output_forget(TermOutput* out);
// Normal attributes for the next writer (sgr0), the attribute then not known to this output.
void output_normal(TermOutput* out);
// The cells of shown (rows of them, the rest not on the terminal) that differ from what the
// terminal shows, with the moves and attributes they need, into out->bytes; afterwards
// `sent` holds them.
void output_cells(TermOutput* out, const TermCell (*shown)[OUTPUT_COLS], int rows, OutputGlyph glyph);
// The cursor to (row, col), when it is not there.
void output_cursor(TermOutput* out, int row, int col);
