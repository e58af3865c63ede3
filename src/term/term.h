#pragma once
// The video and keyboard device: what stands in place of the PC's text-mode video memory,
// BIOS video service and BIOS keyboard. Two implementations share this interface:
//   - the curses device (term_curses.cc, the only file that includes <curses.h>) for real
//     terminals, and
//   - the memory device (term_memory.cc) for tests: it records every cell written and
//     hands out scripted keys.
// Exactly one device is open at a time; its state is file-local to its .cc.
//
// Coordinates are 0-based screen rows 0..24 and columns 0..79. Cells carry a code page 437
// character byte, or a Unicode character (a grapheme cluster packed as a TextChar,
// text/text.h), and a CGA video attribute byte (low nibble foreground, high nibble background
// with bit 7 = blink); the device maps both to what the terminal can show, so no byte ever
// reaches the terminal raw. A character two columns wide covers the cell after it as well,
// as on a terminal: writing either cell of it anew leaves the other one blank.

#include <cstdint>
#include <string>
#include <vector>

#include "text/text.h"

enum TermKind { TERM_NONE = 0, TERM_CURSES = 1, TERM_MEMORY = 2 };

// Opens the curses device on the controlling terminal. Returns 1 on success, 0 when the
// terminal cannot be used (not a terminal, unknown TERM).
int term_open_curses();
// Opens the memory device (80 x 25 cells, colour unless told otherwise). Always 1. Every
// opening starts clean: blank cells, no keys, counters 0, the default starved handler.
int term_open_memory(bool colour = true);
// Leaves the device: the curses device ends curses mode; a no-op when none is open.
void term_close();
TermKind term_kind();

// 1 when the device shows colours (the colour attribute table applies), else 0.
int term_colour();
// Columns the device reports (80 for the managed screen when it fits).
int term_columns();

// One cell: the character byte and the video attribute byte.
void term_put_cell(int row, int col, uint8_t video_attr, uint8_t ch);
// One cell holding a Unicode character, which covers the next cell too when it is two columns
// wide (col must then be 78 at most; at 79 it is drawn as a blank). The device shows a
// character the terminal cannot show, or whose width the terminal's character library gives
// otherwise, as '?' (and the cell after it blank). TEXT_CHAR_PAD and TEXT_CHAR_NONE write
// nothing.
void term_put_text_cell(int row, int col, uint8_t video_attr, TextChar text);
// 1 when the terminal shows Unicode (the locale's character set is UTF-8), else 0: then most
// characters outside the code page show as '?'. The memory device says 1 unless told.
int term_shows_unicode();
// Places the hardware cursor.
void term_move_cursor(int row, int col);
// Cursor shape, as curs_set takes it: 0 hidden, 1 normal (the terminal's own cursor, which
// the screen runtime uses as the start-up shape), 2 the editing cursor (the memory
// device records it as 2; the curses device shows it as the normal cursor, see
// apply_cursor_shape).
void term_set_cursor_shape(int shape);
// Clears the whole 25-line screen to blanks with attribute 0x07.
void term_clear();
// Sends what was written to the terminal (the curses device refreshes).
void term_flush();
// Waits for one key and reports it as the PC keyboard would: scan code and character, named
// in term/pc_keys.h (a code page 437 byte as it is: 0..255).
// A signal asking the program to end (SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, a real-time
// signal: every signal whose default action ends the program, but the crash signals) that
// arrives before or while waiting is reported as scan = TERM_KEY_QUIT. A
// character typed that code page 437 has no glyph for (a letter such as Ł, €, an emoji) is
// reported as scan = TERM_KEY_CHARACTER with its Unicode code point as the character: it is
// no byte a code page cell could hold, so a reader of code page text refuses it aloud instead
// of losing it silently, and a reader of Unicode text takes it.
constexpr int TERM_KEY_QUIT = -1;
constexpr int TERM_KEY_CHARACTER = -2;
void term_read_key(int* scan, int* ch);
// 1 when term_read_key would return at once: a key has been typed (or read ahead) and not
// read yet, or a quit signal came; else 0. Reads nothing the next term_read_key would miss.
// The memory device says 1 while keys pushed with term_mem_push_key are left (the keys a
// starved handler gives are not waiting: it gives them when asked).
int term_key_waiting();
// The bell.
void term_bell();
// Hands the terminal to another program (curses mode left, screen cleared) and takes it back.
void term_suspend();
void term_resume();
// Drops what the standard input stream has buffered (not keys already read into the queue).
void term_discard_input();
// The terminal's contents are unknown (another program or a line noise may have written
// there): the next flush rewrites every cell instead of only the changed ones.
void term_invalidate();

// ---- memory device only (tests) ----
struct TermCell {
  uint8_t ch = ' ';
  uint8_t attr = 0x07;
  TextChar text = TEXT_CHAR_NONE;  // a Unicode character (ch then 0), or TEXT_CHAR_PAD for the
                                   // right half of a two-column one; none: ch is the character
};
// Keys are given as (scan, ch) pairs, as term_read_key reports them.
void term_mem_push_key(int scan, int ch);
// Convenience: printable text as characters with scan code 0.
void term_mem_push_text(const char* text);
size_t term_mem_keys_left();
TermCell term_mem_cell(int row, int col);
// Row as text (characters only), columns 0..79: code page 437 bytes (a Unicode cell as '?').
std::string term_mem_row_text(int row);
// A cell's character as UTF-8: a code page byte's glyph, a Unicode character's cluster, "" for
// the right half of a two-column character. And a whole row so, columns 0..79.
std::string term_mem_cell_utf8(int row, int col);
std::string term_mem_row_utf8(int row);
// What term_shows_unicode says from now on (the memory device; 1 when opened).
void term_mem_set_shows_unicode(int shows);
// Number of term_put_cell and term_put_text_cell calls since the last reset.
long term_mem_cells_written();
void term_mem_reset_count();
int term_mem_cursor_row();
int term_mem_cursor_col();
int term_mem_cursor_shape();
int term_mem_shape_calls();  // term_set_cursor_shape calls since the device opened
int term_mem_bells();
int term_mem_suspended();  // 1 between term_suspend and term_resume
// Called by term_read_key when the script has no keys left; the default handler ends the
// test binary with a message after too many reads of an empty script (a hang otherwise).
// A test may install its own (for example one that returns Esc).
void term_mem_set_starved_handler(void (*handler)(int* scan, int* ch));
