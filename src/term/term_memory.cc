// The memory device: 25 x 80 cells in memory, a script of keys, and counters a test can
// read (cells written, bells, cursor). Nothing here touches the process's terminal.

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <utility>
#include <unistd.h>

#include "term/term.h"
#include "term/term_device.h"

namespace {
// Backs the terminal interface with one heap-held state, so drawing calls change cells and
// counters that a test then reads back. The device table hands the m_ functions to the terminal
// layer, while the term_mem_ functions reach the same state from the test's side. Reads take keys
// from the front of the queue and fall to the starved handler when it is empty. Opening replaces
// the whole state, so keys, a handler or the Unicode setting must be set after it.
constexpr int ROWS = 25;
constexpr int COLS = 80;
// Reads of an empty script before the default handler gives up: enough for a caller that
// polls a few times, far fewer than a loop that would hang a test.
constexpr int STARVED_LIMIT = 1000;

void default_starved(int* scan, int* ch);

struct MemoryState {
  bool colour = true;
  TermCell cells[ROWS][COLS] = {};
  std::deque<std::pair<int, int>> keys;
  long cells_written = 0;
  int cursor_row = 0;
  int cursor_col = 0;
  int cursor_shape = 1;
  int shape_calls = 0;
  int bells = 0;
  int suspended = 0;
  int shows_unicode = 1;
  int starved_reads = 0;
  void (*starved)(int* scan, int* ch) = default_starved;
};
MemoryState* state = nullptr;

// The count runs over reads in a row that found no key, so the 1001st ends the process. _exit runs
// no exit handlers, hence the explicit flush.
void default_starved(int* scan, int* ch) {
  if (++state->starved_reads > STARVED_LIMIT) {
    fputs("memory device: the key script ran out (the code under test keeps reading keys)\n",
          stderr);
    fflush(stderr);
    _exit(3);
  }
  // Character 0 with no scan code reads as key code 0, which every dialog ignores.
  *scan = 0;
  *ch = 0;
}

// The state is made on first use, so a term_mem_ call before any opening has something to work on.
MemoryState& mem() {
  if (!state) state = new MemoryState;
  return *state;
}

int m_colour() { return mem().colour ? 1 : 0; }
int m_columns() { return COLS; }

bool wide_head(const TermCell& cell) { return text_char_width(cell.text) == 2; }

// As a terminal does: a cell written anew that held half of a two-column character leaves the
// other half blank.
void release_partner(int row, int col) {
  // Must run before the new cell is stored, since it looks at what the cell held. With a character
  // in columns 10 and 11, a write to 11 blanks 10 and a write to 10 blanks 11, the blank keeping
  // its own attribute.
  TermCell* cells = mem().cells[row];
  if (cells[col].text == TEXT_CHAR_PAD && col > 0 && wide_head(cells[col - 1]))
    cells[col - 1] = TermCell{' ', cells[col - 1].attr};
  if (wide_head(cells[col]) && col + 1 < COLS) cells[col + 1] = TermCell{' ', cells[col + 1].attr};
}

void m_put_cell(int row, int col, uint8_t attr, uint8_t ch) {
  if (row < 0 || row >= ROWS || col < 0 || col >= COLS) return;
  release_partner(row, col);
  mem().cells[row][col] = TermCell{ch, attr};
  ++mem().cells_written;
}

void m_put_text_cell(int row, int col, uint8_t attr, TextChar text) {
  if (row < 0 || row >= ROWS || col < 0 || col >= COLS) return;
  int width = text_char_width(text);
  if (width == 0) return;
  // One call counts once, even when it fills two cells or ends as a blank in the last column.
  ++mem().cells_written;
  // Column 79 has no room for a right half, so a blank in the new attribute stands there instead.
  if (width == 2 && col == COLS - 1) {
    release_partner(row, col);
    mem().cells[row][col] = TermCell{' ', attr};
    return;
  }
  release_partner(row, col);
  // The right half may land on another pair: with pairs at 10-11 and 12-13, a wide character at 11
  // blanks both 10 and 13.
  if (width == 2) release_partner(row, col + 1);
  mem().cells[row][col] = TermCell{0, attr, text};
  if (width == 2) mem().cells[row][col + 1] = TermCell{0, attr, TEXT_CHAR_PAD};
}

int m_shows_unicode() { return mem().shows_unicode; }
void m_move_cursor(int row, int col) {
  mem().cursor_row = row;
  mem().cursor_col = col;
}
void m_set_cursor_shape(int shape) {
  mem().cursor_shape = shape;
  ++mem().shape_calls;
}
void m_clear() {
  // Only the cells are reset; the cursor and the counters keep their values.
  for (auto& row : mem().cells)
    for (auto& cell : row) cell = TermCell{};
}
void m_flush() {}
void m_read_key(int* scan, int* ch) {
  MemoryState& m = mem();
  m.suspended = 0;  // reading a key takes the terminal back, as on the real device
  if (m.keys.empty()) {
    m.starved(scan, ch);
    return;
  }
  // A scripted key starts the count of empty reads afresh, so only an unbroken run reaches the
  // limit.
  m.starved_reads = 0;
  *scan = m.keys.front().first;
  *ch = m.keys.front().second;
  m.keys.pop_front();
}
int m_key_waiting() { return mem().keys.empty() ? 0 : 1; }
void m_bell() { ++mem().bells; }
void m_suspend() { mem().suspended = 1; }
void m_resume() { mem().suspended = 0; }
// Does nothing, so keys scripted ahead survive a caller that discards typed input.
void m_discard_input() {}
void m_invalidate() {}
void m_close() {}

constexpr TermDevice device = {TERM_MEMORY,     m_colour,      m_columns,
                               m_put_cell,      m_put_text_cell, m_shows_unicode,
                               m_move_cursor,   m_set_cursor_shape, m_clear,
                               m_flush,         m_read_key,    m_key_waiting, m_bell,
                               m_suspend,       m_resume,      m_discard_input,
                               m_invalidate,    m_close};
}  // namespace

const TermDevice* memory_device_open(bool colour) {
  mem() = MemoryState{};
  mem().colour = colour;
  m_clear();
  return &device;
}

void term_mem_push_key(int scan, int ch) { mem().keys.emplace_back(scan, ch); }
void term_mem_push_text(const char* text) {
  // Each byte becomes a key of its own without a scan code; the cast keeps bytes above 127
  // positive.
  for (const char* p = text; *p; ++p) mem().keys.emplace_back(0, static_cast<unsigned char>(*p));
}
size_t term_mem_keys_left() { return mem().keys.size(); }
TermCell term_mem_cell(int row, int col) {
  if (row < 0 || row >= ROWS || col < 0 || col >= COLS) return TermCell{};
  return mem().cells[row][col];
}
std::string term_mem_row_text(int row) {
  std::string text;
  for (int col = 0; col < COLS; ++col) {
    TermCell cell = term_mem_cell(row, col);
    // One character per column, so an index into the string is a column number; both halves of a
    // wide character show as '?'.
    text += cell.text == TEXT_CHAR_NONE ? char(cell.ch) : '?';
  }
  return text;
}
std::string term_mem_cell_utf8(int row, int col) {
  TermCell cell = term_mem_cell(row, col);
  if (cell.text != TEXT_CHAR_NONE) return text_char_utf8(cell.text);
  std::string glyph;
  text_append_utf8(&glyph, cp437_unicode[cell.ch]);
  return glyph;
}
std::string term_mem_row_utf8(int row) {
  std::string text;
  for (int col = 0; col < COLS; ++col) text += term_mem_cell_utf8(row, col);
  return text;
}
void term_mem_set_shows_unicode(int shows) { mem().shows_unicode = shows ? 1 : 0; }
long term_mem_cells_written() { return mem().cells_written; }
void term_mem_reset_count() { mem().cells_written = 0; }
int term_mem_cursor_row() { return mem().cursor_row; }
int term_mem_cursor_col() { return mem().cursor_col; }
int term_mem_cursor_shape() { return mem().cursor_shape; }
int term_mem_shape_calls() { return mem().shape_calls; }
int term_mem_bells() { return mem().bells; }
int term_mem_suspended() { return mem().suspended; }
void term_mem_set_starved_handler(void (*handler)(int* scan, int* ch)) {
  // Null brings back the default handler.
  mem().starved = handler ? handler : default_starved;
}
