/*
 * Drives the program under test in a virtual terminal, says what its screen should hold, and
 * checks its data files with outside tools. Builders return lists of expected cells, with lines
 * and columns counted from 1, and the matcher compares them with the terminal's cells, counted
 * from 0. Nearly all interaction follows one pattern: wait until the screen shows a state, then
 * send keys, since keys sent early could reach the wrong screen. A message on the bottom line
 * counts as a state of its own, so most waits also require that none is showing.
 */
#include "kestrano_driver.h"

#include "text/text.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <utility>

namespace {

// The program's two attribute tables (the PC attribute byte of each index).
constexpr int colour_table[16] = {0x00, 0x03, 0x6F, 0x2F, 0x13, 0x0F, 0x6E, 0x0C,
                                  0x1F, 0x0E, 0x1F, 0x2F, 0x3F, 0x4F, 0x5F, 0x6F};
// Same index as colour_table, read as monochrome bits by kt_attr_matches. Index 2 (0x70) is plain
// reverse, index 7 (0x09) is underline with bold, and indexes 9 to 15 carry no attributes.
constexpr int mono_table[16] = {0x00, 0x07, 0x70, 0x01, 0x87, 0x0F, 0xF0, 0x09,
                                0x8F, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07};

// PC colour numbers put blue at 1 and red at 4; ANSI the other way round.
int pc_to_ansi(int pc) {
  // Swaps bits 0 and 2 of the colour and keeps bit 3, the bright bit: PC 1 gives 4, and PC 9 gives
  // 4 + 8 = 12.
  constexpr int low[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  return low[pc & 7] + (pc & 8);
}

// The PC's sixteen colours, and the xterm 256-colour index that shows each (brown by a darker
// one than the nearest, which keeps the contrast of the text on it).
constexpr int pc_rgb[16] = {0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA,
                            0xAA5500, 0xAAAAAA, 0x555555, 0x5555FF, 0x55FF55, 0x55FFFF,
                            0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF};
constexpr int pc_xterm256[16] = {16, 19, 34, 37, 124, 127, 94, 248,
                                 240, 63, 83, 87, 203, 207, 227, 231};

// The colour a PC colour number shows as on the palette; *bold for eight colours' intensity.
VtColor pc_colour(int pc, KtPalette palette, bool* bold) {
  *bold = false;
  // pc indexes sixteen-entry tables unchecked, so it must lie in 0 to 15; kt_attr_matches masks it
  // first.
  switch (palette) {
    case KtPalette::Colour:
      return vt_indexed(pc_xterm256[pc]);
    case KtPalette::Direct: {
      // Black is sent as #010101: direct colour numbers below 8 are ANSI colours.
      const int rgb = pc_rgb[pc] ? pc_rgb[pc] : 0x010101;
      // Shifts bind tighter than the mask, so 0xAA5500 splits into 170, 85 and 0.
      return VtColor{VtColorKind::Rgb, -1, rgb >> 16 & 0xFF, rgb >> 8 & 0xFF, rgb & 0xFF};
    }
    // Only eight colours exist here, so brightness moves into bold: PC 14 becomes ANSI 3 with bold
    // set, where the sixteen-colour case gives ANSI 11 without it.
    case KtPalette::Ansi8:
      *bold = (pc & 8) != 0;
      return vt_indexed(pc_to_ansi(pc & 7));
    default:
      return vt_indexed(pc_to_ansi(pc));
  }
}

std::string trim_right(std::string s, const char* blanks = " ") {
  // A string made only of blanks has no last character to keep and comes back empty.
  const size_t end = s.find_last_not_of(blanks);
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

// Makes one shell word of any path, as the commands below are joined into a single string. A quote
// inside closes the word, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// Gives each code point one column, so the text must hold no wide or combining characters.
void add_text(std::vector<KtCell>& cells, int line, int column, const std::u32string& text, int attr) {
  for (size_t i = 0; i < text.size(); ++i) cells.push_back({line, column + static_cast<int>(i), text[i], attr});
}

void add_repeat(std::vector<KtCell>& cells, int line, int column, int count, char32_t ch, int attr) {
  for (int i = 0; i < count; ++i) cells.push_back({line, column + i, ch, attr});
}


// For failure messages: plain ASCII as itself, anything else as its code point.
std::string narrow(char32_t c) {
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  char buf[16];
  snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

// Changes ASCII letters only and never the length, so offsets into the row stay valid for the menu
// check.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

std::string kt_program_path() { return std::string(KESTRANO_BINARY_DIR) + "/kestrano"; }
std::string kt_fixture_dir() { return KESTRANO_FIXTURE_DIR; }

// The terminal type and a UTF-8 locale come first in the environment list, and the caller's
// variables go in last.
VtSessionPtr kt_start(const std::string& dir, const KtTerminal& terminal,
                      const std::vector<std::pair<std::string, std::string>>& env) {
  VtOptions o;
  o.argv = {kt_program_path()};
  o.workdir = dir;
  o.rows = terminal.rows;
  o.cols = terminal.cols;
  o.env = {{"TERM", terminal.term}, {"LC_ALL", "C.UTF-8"}, {"LANG", "C.UTF-8"}};
  o.unset_env = {"ESCDELAY", "NO_COLOR", "TERMINFO", "TERMINFO_DIRS"};
  if (terminal.no_color) o.env.push_back({"NO_COLOR", "1"});
  for (const auto& variable : env) o.env.push_back(variable);
  return vt_spawn(o);
}

// Expected first screen, except for the menu and the prompt line, which have builders of their
// own. No position is listed twice, because the matcher tests every entry and two different glyphs
// for one cell could not both match.
std::vector<KtCell> kt_startup_cells() {
  std::vector<KtCell> c;
  // Title in a double-line box whose lower edge lies on the form frame's top line.
  c.push_back({2, 35, U'╔', 1});
  add_repeat(c, 2, 36, 8, U'═', 1);
  c.push_back({2, 44, U'╗', 1});
  c.push_back({3, 35, U'║', 1});
  add_text(c, 3, 36, U"KESTRANO", 1);
  c.push_back({3, 44, U'║', 1});
  c.push_back({4, 3, U'┌', 1});
  add_repeat(c, 4, 4, 31, U'─', 1);
  // The title box interrupts the form's top edge. The edge covers columns 4 to 34, the box 35 to
  // 44, and the edge goes on from 45 to 77 before its corner at 78.
  c.push_back({4, 35, U'╚', 1});
  add_repeat(c, 4, 36, 8, U'═', 1);
  c.push_back({4, 44, U'╝', 1});
  add_repeat(c, 4, 45, 33, U'─', 1);
  c.push_back({4, 78, U'┐', 1});
  for (int line = 5; line <= 7; ++line) {
    c.push_back({line, 3, U'│', 1});
    c.push_back({line, 78, U'│', 1});
  }
  c.push_back({8, 3, U'└', 1});
  add_repeat(c, 8, 4, 74, U'─', 1);
  c.push_back({8, 78, U'┘', 1});
  add_text(c, 5, 4, U"First Name", 1);
  add_text(c, 5, 37, U"Last Name", 1);
  add_text(c, 7, 5, U"Telephone", 1);
  add_text(c, 7, 35, U"Company Name", 1);
  // Empty fields show as underscores in attribute 2. The positions come from kt_field_area, so the
  // form and the cursor checks share one set of numbers.
  for (KtField f : {KtField::Telephone, KtField::FirstName, KtField::LastName, KtField::Company}) {
    const KtFieldArea a = kt_field_area(f);
    add_repeat(c, a.line, a.column, a.width, U'_', 2);
  }
  add_text(c, 13, 2,
           U"'KESTRANO'--Name and telephone number cross-reference.  Press F1 for help.", 1);
  return c;
}

// The highlighted item is expected in capitals and attribute 3 throughout, its hot letter
// included. Other items show the hot letter in attribute 5; for eXit that is offset 1, column 54.
// An index outside 0 to 4 highlights nothing.
std::vector<KtCell> kt_menu_cells(int highlighted) {
  struct Item {
    int column;
    const char* text;
    int hot;
  };
  const Item items[] = {{23, "Add", 0}, {28, "Change", 0}, {36, "Delete", 0}, {44, "Inquire", 0}, {53, "eXit", 1}};
  std::vector<KtCell> c;
  for (int i = 0; i < 5; ++i) {
    const std::string text = items[i].text;
    for (size_t k = 0; k < text.size(); ++k) {
      char ch = text[k];
      int attr = 1;
      if (i == highlighted) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        attr = 3;
      } else if (static_cast<int>(k) == items[i].hot) {
        attr = 5;
      }
      c.push_back({1, items[i].column + static_cast<int>(k), static_cast<char32_t>(ch), attr});
    }
  }
  return c;
}

// Builds the bottom line from a small markup: ^ switches highlighting on or off, and > sends all
// that follows to the right edge in attribute 2. Text on the left starts at column 2. After > the
// markup is no longer read, so a later ^ is taken literally.
std::vector<KtCell> kt_prompt_cells(const std::string& markup) {
  std::vector<KtCell> c;
  // 81 slots let the index be the column itself; slot 0 is never emitted.
  std::vector<char32_t> chars(81, U' ');
  std::vector<int> attrs(81, 5);
  int col = 2;
  bool highlight = false;
  for (size_t i = 0; i < markup.size() && col <= 80; ++i) {
    const char ch = markup[i];
    if (ch == '^') {
      highlight = !highlight;
      continue;
    }
    if (ch == '>') {
      const std::string right = markup.substr(i + 1);
      // Leaves column 80 blank: a six-letter word starts at 74 and ends at 79. The right part must
      // be shorter than 80 characters to stay within the line.
      const int start = 80 - static_cast<int>(right.size());
      for (size_t k = 0; k < right.size(); ++k) {
        chars[start + k] = static_cast<char32_t>(right[k]);
        attrs[start + k] = 2;
      }
      break;
    }
    chars[col] = static_cast<char32_t>(ch);
    attrs[col] = highlight ? 2 : 5;
    ++col;
  }
  for (int k = 1; k <= 80; ++k) {
    // A blank in attribute 5 shows nothing to tell from index 1 in monochrome except bold,
    // which blanks do not show either: compare blanks by glyph only (-1).
    const bool blank = chars[k] == U' ';
    c.push_back({24, k, chars[k], blank && attrs[k] == 5 ? -1 : attrs[k]});
  }
  return c;
}

// The question starts at column 3 and the answer follows directly in a slot of three cells. A
// question of 20 characters fills columns 3 to 22, the answer 23 to 25.
std::vector<KtCell> kt_question_cells(const std::string& question, const std::string& answer) {
  std::string line(80, ' ');
  std::string padded = answer;
  // Pads a short answer and also cuts a longer one to three characters.
  padded.resize(3, ' ');
  line.replace(2, question.size(), question);
  line.replace(2 + question.size(), padded.size(), padded);
  // Replacing text past the end makes the line grow, so this cuts it back to the width of the
  // screen.
  line.resize(80);
  std::vector<KtCell> c;
  // Blanks in attribute 2 still show its background in colour, so every cell is compared.
  for (int k = 0; k < 80; ++k) c.push_back({24, k + 1, static_cast<char32_t>(static_cast<unsigned char>(line[k])), 2});
  return c;
}

// attr is an index into the tables, 0 to 15; a negative one means that only the glyph matters. In
// colour, index 2 is 0x6F: foreground 15 on background 6.
bool kt_attr_matches(const VtCell& cell, int attr, KtPalette palette, std::string* why) {
  if (attr < 0) return true;
  const int byte = palette == KtPalette::Mono ? mono_table[attr] : colour_table[attr];
  bool ok = true;
  std::string expected;
  if (palette != KtPalette::Mono) {
    bool bold = false;
    bool no_bold = false;
    const VtColor fg = pc_colour(byte & 0x0F, palette, &bold);
    // The mask leaves out bit 3, so a background never asks for bold and no_bold stays false.
    const VtColor bg = pc_colour((byte >> 4) & 0x07, palette, &no_bold);
    ok = cell.fg == fg && cell.bg == bg && cell.bold == bold;
    expected = "fg=" + vt_color_name(fg) + " bg=" + vt_color_name(bg) + (bold ? " bold" : "");
  } else {
    // Monochrome attribute bytes: 0x70 reverse, low nibble 1 underline, bit 3 intense, bit 7
    // blink.
    const bool reverse = (byte & 0x70) == 0x70;
    // Tests all three low bits, so 0x0F is bold without underline while 0x09 is both.
    const bool underline = (byte & 0x07) == 0x01;
    const bool bold = (byte & 0x08) != 0;
    const bool blink = (byte & 0x80) != 0;
    // Each attribute must agree both ways: one that is shown but not wanted fails as well.
    ok = cell.reverse == reverse && cell.underline == underline && cell.bold == bold && cell.blink == blink;
    expected = std::string(reverse ? "reverse " : "") + (underline ? "underline " : "") + (bold ? "bold " : "") +
               (blink ? "blink" : "");
    if (expected.empty()) expected = "no attributes";
  }
  if (!ok && why) *why = "attr index " + std::to_string(attr) + " wants " + expected;
  return ok;
}

// Goes through all cells even after a mismatch, so the report shows the extent of the damage and
// not just its first cell.
bool kt_cells_match(VtSession* s, const std::vector<KtCell>& cells, KtPalette palette, std::string* report) {
  int bad = 0;
  std::ostringstream out;
  for (const KtCell& e : cells) {
    const VtCell cell = vt_cell(s, e.line - 1, e.column - 1);
    // A cell never written to holds no characters and counts as a space.
    const char32_t shown = cell.chars.empty() ? U' ' : cell.chars[0];
    std::string why;
    bool ok = shown == e.ch;
    if (!ok) why = "glyph " + narrow(e.ch) + " expected";
    // Attributes are looked at only when the glyph is right, so a bad cell is reported with one
    // reason.
    if (ok && !kt_attr_matches(cell, e.attr, palette, &why)) ok = false;
    if (!ok) {
      // Counting continues past the 20 lines that are printed: 23 bad cells give 20 lines and "...
      // 3 more".
      if (++bad <= 20) out << "line " << e.line << " col " << e.column << ": " << vt_cell_describe(cell) << ", " << why << "\n";
    }
  }
  if (bad > 20) out << "... " << bad - 20 << " more\n";
  if (report) *report = out.str();
  return bad == 0;
}

// Waits for the glyphs alone, then compares once with attributes. The wait's own result is not
// needed: after a timeout the final comparison fails on the same cells and fills the report, while
// wrong colours fail without using up the timeout.
bool kt_wait_cells(VtSession* s, const std::vector<KtCell>& cells, KtPalette palette, std::string* report,
                   VtMillis timeout) {
  vt_wait_until(
      s,
      [&](VtSession* v) {
        for (const KtCell& e : cells) {
          const VtCell cell = vt_cell(v, e.line - 1, e.column - 1);
          const char32_t shown = cell.chars.empty() ? U' ' : cell.chars[0];
          if (shown != e.ch) return false;
        }
        return true;
      },
      timeout);
  return kt_cells_match(s, cells, palette, report);
}

// Returns the last word at the right of the bottom line, the part that kt_prompt_cells places
// after >. It reads columns 61 to 79, counted from 1.
std::string kt_prompt_word(VtSession* s) {
  std::string tail = vt_text_at(s, 23, 60, 19);
  tail = trim_right(tail);
  const size_t space = tail.find_last_of(' ');
  return space == std::string::npos ? tail : tail.substr(space + 1);
}

// The message check matters because a message uses the same line as the prompt.
bool kt_wait_prompt_word(VtSession* s, const std::string& word, VtMillis timeout) {
  return vt_wait_until(s, [&](VtSession* v) { return kt_prompt_word(v) == word && kt_message(v).empty(); },
                       timeout);
}

bool kt_wait_main_menu(VtSession* s, VtMillis timeout) {
  return vt_wait_until(
      s,
      [](VtSession* v) {
        // Any item may carry the highlight (the last command's), so compare in capitals.
        const std::string bar = upper(vt_row_text(v, 0));
        // compare throws when its start lies past the end of the string, so a short row has to be
        // turned away first.
        if (bar.size() < 80) return false;
        // Offsets are one less than the columns in kt_menu_cells: Add at column 23 is offset 22.
        // The key selection window must also be gone, or the next letter would go to it.
        return kt_prompt_word(v) == "SELECT" && kt_message(v).empty() && bar.compare(22, 3, "ADD") == 0 &&
               bar.compare(27, 6, "CHANGE") == 0 && bar.compare(35, 6, "DELETE") == 0 &&
               bar.compare(43, 7, "INQUIRE") == 0 && bar.compare(52, 4, "EXIT") == 0 &&
               vt_screen_text(v).find("Key Selection") == std::string::npos;
      },
      timeout);
}

std::string kt_message(VtSession* s) {
  // These 15 columns at the right edge mark a message; without an exact match, final blank
  // included, the line is taken for a prompt and the result is empty.
  if (vt_text_at(s, 23, 65, 15) != "CR to Continue ") return {};
  return trim_right(vt_text_at(s, 23, 1, 64));
}

// Matches any part of the message. An empty text is found at once, even when no message is
// showing.
bool kt_wait_message(VtSession* s, const std::string& text, VtMillis timeout) {
  return vt_wait_until(s, [&](VtSession* v) { return kt_message(v).find(text) != std::string::npos; }, timeout);
}

// The end of the program also counts as success, so a caller that needs it running must check that
// separately.
bool kt_dismiss_message(VtSession* s) {
  vt_send_key(s, VTERM_KEY_ENTER);
  return vt_wait_until(s, [](VtSession* v) { return kt_message(v).empty() || vt_ended(v); });
}

// Line, column and width of each field, counted from 1. Screen reads take one off the first two.
KtFieldArea kt_field_area(KtField f) {
  switch (f) {
    case KtField::Telephone:
      return {7, 15, 17};
    case KtField::FirstName:
      return {5, 15, 20};
    case KtField::LastName:
      return {5, 48, 30};
    case KtField::Company:
      return {7, 48, 30};
  }
  return {0, 0, 0};
}

// Unfilled positions hold underscores, so both they and blanks are trimmed. An untouched field
// reads as empty, and a value's own trailing underscores are lost.
std::string kt_field_text(VtSession* s, KtField f) {
  const KtFieldArea a = kt_field_area(f);
  return trim_right(vt_text_at(s, a.line - 1, a.column - 1, a.width), " _");
}

// The text must be given without trailing blanks or underscores, since the value read back never
// has them.
bool kt_wait_field_text(VtSession* s, KtField f, const std::string& text, VtMillis timeout) {
  return vt_wait_until(s, [&](VtSession* v) { return kt_field_text(v, f) == text; }, timeout);
}

bool kt_wait_cursor_in(VtSession* s, KtField f, VtMillis timeout) {
  const KtFieldArea a = kt_field_area(f);
  return vt_wait_until(
      s,
      [&](VtSession* v) {
        const VTermPos p = vt_cursor(v);
        // The right end is exclusive: Telephone accepts columns 14 to 30, counted from 0, and a
        // cursor just after the field does not count.
        return p.row == a.line - 1 && p.col >= a.column - 1 &&
               p.col < a.column - 1 + a.width && kt_message(v).empty();
      },
      timeout);
}

// True means the letter was sent from a ready menu, not that the command has opened; the caller
// waits for that.
bool kt_menu_command(VtSession* s, char letter) {
  if (!kt_wait_main_menu(s)) return false;
  vt_send_char(s, static_cast<char32_t>(letter));
  return true;
}

// Answers the two windows in turn, waiting for each title before its letter. F, L and C lead to
// their own fields, and any other key is expected to end on Telephone.
bool kt_select_key(VtSession* s, char key, char match) {
  if (!vt_wait_for_text(s, " Key Selection ")) return false;
  vt_send_char(s, static_cast<char32_t>(key));
  if (!vt_wait_for_text(s, " Type of Key Match ")) return false;
  vt_send_char(s, static_cast<char32_t>(match));
  KtField f = KtField::Telephone;
  switch (key) {
    case 'F': f = KtField::FirstName; break;
    case 'L': f = KtField::LastName; break;
    case 'C': f = KtField::Company; break;
    default: break;
  }
  return vt_wait_for_no_text(s, " Key Selection ") && kt_wait_cursor_in(s, f);
}

void kt_type_text(VtSession* s, const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    // text_decode moves i forward; the loop has no step of its own. A negative result, for bytes
    // that do not decode, is typed as a question mark.
    long cp = text_decode(text, &i);
    vt_send_char(s, cp < 0 ? U'?' : char32_t(cp));
  }
}

// Waits for nothing, so the cursor must already be in the field.
void kt_type_field(VtSession* s, const std::string& text) {
  vt_send_key(s, VTERM_KEY_DOWN);
  kt_type_text(s, text);
  vt_send_key(s, VTERM_KEY_ENTER);
}

bool kt_add_record(VtSession* s, const std::string& telephone, const std::string& first, const std::string& last,
                   const std::string& company) {
  // Entry order, which differs from the order on the screen: Telephone comes first although it
  // stands on the second row. The pointers refer to the arguments and last only for this call.
  const std::pair<KtField, const std::string*> fields[] = {
      {KtField::Telephone, &telephone}, {KtField::FirstName, &first}, {KtField::LastName, &last},
      {KtField::Company, &company}};
  for (const auto& [field, text] : fields) {
    if (!kt_wait_cursor_in(s, field)) return false;
    kt_type_field(s, *text);
  }
  // The next pass starts on a blank form with the cursor on Telephone.
  return vt_wait_until(s, [](VtSession* v) {
    const VTermPos p = vt_cursor(v);
    return p.row == 6 && p.col == 14 && kt_field_text(v, KtField::Company).empty() &&
           kt_field_text(v, KtField::FirstName).empty() && kt_message(v).empty();
  });
}

bool kt_leave_to_menu(VtSession* s) {
  // The prompt word alone is not enough, so the full menu check follows before the next command
  // may be sent.
  return kt_esc_then(s, [](VtSession* v) { return kt_prompt_word(v) == "SELECT"; }) && kt_wait_main_menu(s);
}

// Leaves by Esc from the main menu and requires a normal exit with status 0. On failure why, if
// given, says which step went wrong.
bool kt_quit(VtSession* s, std::string* why) {
  if (!kt_wait_main_menu(s)) {
    if (why) *why = "main menu not shown";
    return false;
  }
  vt_send_key(s, VTERM_KEY_ESCAPE);
  const VtExit e = vt_wait_exit(s);
  if (!e.exited || e.code != 0) {
    if (why) *why = "program did not end with status 0";
    return false;
  }
  return true;
}

// Each output line is one record: deletion mark, first name, last name, telephone and company,
// split by the 0x1F byte. records must not be null. It keeps its old content if the reader fails,
// but holds the records read so far if a line is malformed.
bool kt_read_dbf(const std::string& dir, std::vector<KtRecord>* records, std::string* error,
                 bool by_language_byte) {
  // The system's python3 carries python3-dbf; a python3 earlier on PATH may not.
  const std::string tools = std::string(KESTRANO_SOURCE_DIR) + "/tests/tools/";
  std::string out;
  const int rc = vt_run_command("/usr/bin/python3 " + shell_quote(tools + "dbf_read.py") +
                                    (by_language_byte ? " -b " : " ") +
                                    shell_quote(dir + "/KESTRANS.DBF"),
                                &out);
  if (rc != 0) {
    if (error) *error = "python3-dbf: " + out;
    return false;
  }
  records->clear();
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, 2, "# ") == 0) continue;  // the reader's summary
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      // Keeps empty fields: two separators side by side give an empty part, and one at the end
      // gives a last empty part. Four separators therefore always make five parts.
      const size_t sep = line.find('\x1f', start);
      parts.push_back(line.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
      if (sep == std::string::npos) break;
      start = sep + 1;
    }
    if (parts.size() != 5) {
      if (error) *error = "python3-dbf: odd line: " + line;
      return false;
    }
    KtRecord r;
    r.deleted = parts[0] == "*";
    r.firstname = parts[1];
    r.lastname = parts[2];
    r.telephone = parts[3];
    r.company = parts[4];
    records->push_back(r);
  }
  return true;
}

// Carries on after a failure, so one report collects what every tool says about every index.
bool kt_check_indexes(const std::string& dir, std::string* report) {
  bool ok = true;
  std::string all;
  const std::string tools = std::string(KESTRANO_SOURCE_DIR) + "/tests/tools/";
  const std::string dbf = shell_quote(dir + "/KESTRANS.DBF");
  std::string read;
  if (vt_run_command("/usr/bin/python3 " + shell_quote(tools + "dbf_read.py") + " -q " + dbf, &read) != 0) {
    ok = false;
    all += "python3-dbf: " + read;
  }
  const size_t records_at = read.rfind("records=");
  // The 8 skips "records=". Without that summary the count is -1, which no real entry count
  // equals, so the indexes cannot pass by accident.
  const long records = records_at == std::string::npos ? -1 : strtol(read.c_str() + records_at + 8, nullptr, 10);
  for (int i = 1; i <= 4; ++i) {
    const std::string name = "KESTRAN" + std::to_string(i);
    const std::string ndx = shell_quote(dir + "/" + name + ".NDX");
    std::string out;
    if (vt_run_command("/usr/bin/perl " + shell_quote(tools + "ndx_walk.pl") + " -q -c " + dbf + " " + ndx, &out) != 0) {
      ok = false;
      all += "DBD-XBase " + name + ": " + out;
    } else {
      // Every record once in every index: as many entries as python3-dbf reads records.
      const size_t at = out.rfind("entries=");
      if (at == std::string::npos || strtol(out.c_str() + at + 8, nullptr, 10) != records) {
        ok = false;
        all += name + ": " + out + "python3-dbf: " + read;
      }
    }
    // Runs whatever the walk above found, as a second opinion on the same file.
    if (vt_run_command(shell_quote(KESTRANO_NDXCHECK_TOOL) + " " + ndx, &out) != 0) {
      ok = false;
      all += "ndxcheck_tool " + name + ": " + out;
    }
  }
  // The number index, when the directory has one: walked by DBD-XBase (its order, every
  // record once) and its keys, entry by entry, those python3-phonenumbers computes.
  if (access((dir + "/KESTRAN5.NDX").c_str(), F_OK) == 0) {
    const std::string ndx = shell_quote(dir + "/KESTRAN5.NDX");
    std::string walked, expected;
    if (vt_run_command("/usr/bin/perl " + shell_quote(tools + "ndx_walk.pl") + " -c " + dbf + " " + ndx, &walked) != 0) {
      ok = false;
      all += "DBD-XBase KESTRAN5: " + walked.substr(walked.rfind('#'));
    } else if (vt_run_command("/usr/bin/python3 " + shell_quote(tools + "number_keys.py") + " " + dbf + " " + ndx,
                              &expected) != 0) {
      ok = false;
      all += "python3-phonenumbers KESTRAN5: " + expected;
    } else {
      // Drops comment and blank lines but keeps the order, so the same keys in another order also
      // count as a difference.
      auto entries = [](const std::string& text) {
        std::string kept;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
          if (!line.empty() && line[0] != '#') kept += line + "\n";
        return kept;
      };
      if (entries(walked) != entries(expected)) {
        ok = false;
        all += "KESTRAN5.NDX holds other keys than python3-phonenumbers computes:\n" + walked +
               "expected:\n" + expected;
      }
    }
    // Reuses walked, which is possible only because the report above has already taken its text.
    if (vt_run_command(shell_quote(KESTRANO_NDXCHECK_TOOL) + " " + ndx, &walked) != 0) {
      ok = false;
      all += "ndxcheck_tool KESTRAN5: " + walked;
    }
  }
  // Written on success too, when it is empty, so a caller's old text does not linger.
  if (report) *report = all;
  return ok;
}

bool kt_copy_fixture(const std::string& set, const std::string& dir) {
  const std::string from = kt_fixture_dir() + "/dbase/" + set;
  for (const char* name : {"KESTRANS.DBF", "KESTRAN1.NDX", "KESTRAN2.NDX", "KESTRAN3.NDX", "KESTRAN4.NDX"}) {
    const std::string bytes = vt_read_file(from + "/" + name);
    // An empty file is treated like an unreadable one. The copy stops there, and files already
    // written stay in the directory.
    if (bytes.empty() || !vt_write_file(dir + "/" + name, bytes)) return false;
  }
  return true;
}
