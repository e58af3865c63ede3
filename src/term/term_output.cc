// The changed cells as a terminal's bytes (term_output.h): the least moves, one SGR sequence
// per change of attribute naming both colours, and the terminal's attribute kept from one
// update to the next.

#include "term/term_output.h"

namespace {

// No cell holds this character (its width bits say six columns): what the terminal shows is
// not known there, so every cell differs from it.
constexpr TextChar UNKNOWN_TEXT = 0xFFFFFFFFu;

bool same(const TermCell& a, const TermCell& b) {
  return a.ch == b.ch && a.attr == b.attr && a.text == b.text;
}

// A run of at most this many cells that the terminal shows right already is written again
// rather than jumped over: a column address takes about as many bytes.
constexpr int REWRITE_RUN = 3;

// The cells (row, from..to-1) show already what they must, in the attribute the terminal
// draws with, each one column of one ASCII byte: writing them again moves the cursor there.
bool rewritable(const TermOutput* out, const TermCell (*shown)[OUTPUT_COLS], int row, int from, int to) {
  for (int c = from; c < to; ++c) {
    const TermCell& cell = shown[row][c];
    if (!same(cell, out->sent[row][c]) || cell.attr != out->attr || cell.text != TEXT_CHAR_NONE ||
        cell.ch < 0x20 || cell.ch > 0x7E)
      return false;
  }
  return true;
}

void move_to(TermOutput* out, const TermCell (*shown)[OUTPUT_COLS], int row, int col) {
  if (out->row == row && out->col == col) return;
  const OutputCaps& caps = *out->caps;
  if (shown && out->row == row && out->col >= 0 && col > out->col && col - out->col <= REWRITE_RUN &&
      rewritable(out, shown, row, out->col, col)) {
    for (int c = out->col; c < col; ++c) out->bytes.push_back(char(shown[row][c].ch));
  } else if (out->row == row && !caps.hpa[col].empty() && caps.hpa[col].size() < caps.cup[row][col].size()) {
    out->bytes += caps.hpa[col];
  } else {
    out->bytes += caps.cup[row][col];
  }
  out->row = row;
  out->col = col;
}

void set_attr(TermOutput* out, uint8_t attr) {
  if (out->attr == attr) return;
  const OutputCaps& caps = *out->caps;
  // Turning blinking off, or an attribute not known: from a reset, in the same sequence.
  const bool reset = out->attr < 0 || (caps.blink[out->attr] && !caps.blink[attr]);
  out->bytes += reset ? "\033[0;" : "\033[";
  out->bytes += caps.colours[attr];
  out->bytes += 'm';
  out->attr = attr;
}

}  // namespace

void output_forget(TermOutput* out) {
  out->valid = false;
  out->row = -1;
  out->col = -1;
  out->attr = -1;
}

void output_normal(TermOutput* out) {
  out->bytes += out->caps->sgr0;
  out->attr = -1;
}

void output_cells(TermOutput* out, const TermCell (*shown)[OUTPUT_COLS], int rows, OutputGlyph glyph) {
  if (rows > OUTPUT_ROWS) rows = OUTPUT_ROWS;
  if (!out->valid) {
    // Cleared in normal attributes: nothing on it is known to be any cell.
    output_normal(out);
    out->bytes += out->caps->clear;
    out->row = 0;
    out->col = 0;
    for (auto& row : out->sent)
      for (auto& cell : row) cell = TermCell{0, 0, UNKNOWN_TEXT};
    out->valid = true;
  }
  std::string utf8;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < OUTPUT_COLS; ++c) {
      if (same(shown[r][c], out->sent[r][c])) continue;
      int at = c;
      int width = glyph(shown, r, at, &utf8);
      if (width == 0) {
        // The right half of a character whose left half shows it: that half is written again.
        if (at == 0) {
          out->sent[r][c] = shown[r][c];
          continue;
        }
        --at;
        width = glyph(shown, r, at, &utf8);
        if (width == 0) continue;
      }
      move_to(out, shown, r, at);
      set_attr(out, shown[r][at].attr);
      out->bytes += utf8;
      for (int k = 0; k < width && at + k < OUTPUT_COLS; ++k) out->sent[r][at + k] = shown[r][at + k];
      out->col = at + width;
      // After the last column the cursor waits to wrap: where it stands is the terminal's
      // own affair, so the next move is absolute.
      if (out->col >= OUTPUT_COLS) {
        out->row = -1;
        out->col = -1;
      }
      c = at + width - 1;
    }
  }
}

void output_cursor(TermOutput* out, int row, int col) {
  if (row < 0 || col < 0 || row >= OUTPUT_ROWS || col >= OUTPUT_COLS) return;
  move_to(out, nullptr, row, col);
}
