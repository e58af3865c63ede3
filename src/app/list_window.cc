// The list window of Inquire (F3 while a record is shown): one line a record in the chosen
// index's order over the lower part of the screen, the form staying visible above it.
//
// Nothing is kept between keys but the entry of the top line, the row of the highlight and
// what has been typed: every key reads the lines again from the top entry through the file
// manager's peeks, which find their place again in the index, so what other copies added,
// changed or deleted shows at the next key. Reading takes no lock, so records held by
// another copy are listed; only Enter takes the chosen record's lock, as a step onto it does.

#include <cstring>
#include <string>
#include <string_view>

#include "app/app.h"
#include "filemgr/filemgr.h"
#include "help/help.h"
#include "input/input.h"
#include "screen/screen.h"

namespace {

// Screen lines 9 to 23: a frame round LIST_LINES lines of 78 columns.
constexpr int WINDOW_TOP = 9;
constexpr int WINDOW_ROWS = 15;
constexpr int LIST_LINES = WINDOW_ROWS - 2;
constexpr int LINE_WIDTH = 78;
constexpr int LIST_HELP = 30;
constexpr int NORMAL_ATTR = 1;
constexpr int HIGHLIGHT_ATTR = 3;  // the menu bar's highlight
constexpr int FRAME_ATTR = 5;
constexpr int HORIZONTAL = 7;  // box element, style 0
constexpr int MAX_TYPED = 30;

constexpr const char* LIST_PROMPT =
    "^F1^ Help  ^Arrows^ Move  ^Enter^ Select  ^Esc^ Exit> INQUIRE ";

// The columns of a line: telephone, first, last and company name, one blank between them.
struct Column {
  const char* title;
  int width;
  size_t offset;
  int field_width;
};
constexpr Column columns[] = {
    {"Telephone", 17, offsetof(DirectoryRecord, telephone), 17},
    {"First Name", 15, offsetof(DirectoryRecord, firstname), 20},
    {"Last Name", 22, offsetof(DirectoryRecord, lastname), 30},
    {"Company Name", 21, offsetof(DirectoryRecord, company), 30},
};

// The record field each key number searches, and its width (the most that can be typed).
struct KeyField {
  size_t offset;
  int width;
};
constexpr KeyField key_fields[DIRECTORY_KEY_COUNT] = {
    {offsetof(DirectoryRecord, telephone), 17},
    {offsetof(DirectoryRecord, firstname), 20},
    {offsetof(DirectoryRecord, lastname), 30},
    {offsetof(DirectoryRecord, company), 30},
};

struct ListState {
  int key_number = 1;
  int encoding = TEXT_CP437;  // the directory's (what is typed is stored so too)
  FmEntry top = {};
  int row = 0;  // the highlight, 0-based among the lines
  char typed[MAX_TYPED + 1] = {};
  int typed_length = 0;
  // Read again at every key (never carried from one key to the next).
  FmEntry entries[LIST_LINES] = {};
  DirectoryRecord records[LIST_LINES] = {};
  int count = 0;
};

// Reads the lines from the top entry on. When the index ends before the window is full,
// the top moves back so that the window fills (the highlight stays on its record); when
// nothing is left from the top on, the list ends with the index's last record.
int read_lines_in_section(ListState& ls);

// A screen of lines is read under one read section: every line from one state of the
// files, and each step on from the path of the one before.
int read_lines(ListState& ls) {
  int file = data_file();
  int status = fm_read_begin(file);
  if (status != 0) return status;
  status = read_lines_in_section(ls);
  fm_read_end(file);
  return status;
}

int read_lines_in_section(ListState& ls) {
  int file = data_file();
  ls.count = 0;
  int status = fm_peek_from(file, &ls.top, &ls.entries[0], &ls.records[0]);
  if (status == FM_END_OF_FILE) {
    status = fm_peek_step(file, nullptr, -1, &ls.entries[0], &ls.records[0]);
  }
  if (status == FM_TOP_OF_FILE || status == FM_END_OF_FILE) return 0;  // no live record at all
  if (status != 0) return status;
  ls.count = 1;
  while (ls.count < LIST_LINES) {
    status = fm_peek_step(file, &ls.entries[ls.count - 1], 1, &ls.entries[ls.count],
                          &ls.records[ls.count]);
    if (status == FM_END_OF_FILE) break;
    if (status != 0) return status;
    ++ls.count;
  }
  while (ls.count < LIST_LINES) {
    FmEntry before;
    DirectoryRecord record;
    status = fm_peek_step(file, &ls.entries[0], -1, &before, &record);
    if (status == FM_TOP_OF_FILE) break;
    if (status != 0) return status;
    std::memmove(&ls.entries[1], &ls.entries[0], sizeof ls.entries[0] * size_t(ls.count));
    std::memmove(&ls.records[1], &ls.records[0], sizeof ls.records[0] * size_t(ls.count));
    ls.entries[0] = before;
    ls.records[0] = record;
    ++ls.count;
    ++ls.row;
  }
  ls.top = ls.entries[0];
  if (ls.row >= ls.count) ls.row = ls.count - 1;
  if (ls.row < 0) ls.row = 0;
  return 0;
}

bool same_entry(const FmEntry& a, const FmEntry& b) {
  return a.recno == b.recno && std::memcmp(a.key, b.key, sizeof a.key) == 0;
}

// Puts the highlight on the entry at window row `row` (fewer rows when the index starts
// sooner), then reads the lines; the highlight follows the entry wherever the filling
// puts it.
int show_entry_at(ListState& ls, const FmEntry& entry, int row) {
  int file = data_file();
  ls.top = entry;
  int r = 0;
  for (; r < row; ++r) {
    FmEntry before;
    DirectoryRecord record;
    int status = fm_peek_step(file, &ls.top, -1, &before, &record);
    if (status == FM_TOP_OF_FILE) break;
    if (status != 0) return status;
    ls.top = before;
  }
  ls.row = r;
  int status = read_lines(ls);
  if (status != 0) return status;
  for (int i = 0; i < ls.count; ++i) {
    if (same_entry(ls.entries[i], entry)) ls.row = i;
  }
  return 0;
}

// The entry `steps` live records away from the highlighted one (negative: back), stopping
// at either end; *moved says how far it went.
// The steps are read under one read section, as a screen of lines is.
int entry_away(const ListState& ls, int steps, FmEntry* entry, int* moved) {
  int file = data_file();
  *entry = ls.entries[ls.row];
  *moved = 0;
  int direction = steps < 0 ? -1 : 1;
  int status = fm_read_begin(file);
  if (status != 0) return status;
  for (int n = steps < 0 ? -steps : steps; *moved < n; ++*moved) {
    FmEntry next;
    DirectoryRecord record;
    status = fm_peek_step(file, entry, direction, &next, &record);
    if (status == FM_TOP_OF_FILE || status == FM_END_OF_FILE) {
      status = 0;
      break;
    }
    if (status != 0) break;
    *entry = next;
  }
  fm_read_end(file);
  return status;
}

void draw_frame() {
  win_frame(0, FRAME_ATTR);
  int col = 2;
  for (const Column& c : columns) {
    put_string(1, col, FRAME_ATTR, c.width, c.title);
    col += c.width + 1;
  }
}

// The typed text in the bottom frame, the frame's line where nothing is typed.
void draw_typed(const ListState& ls) {
  put_repeat(WINDOW_ROWS, 2, FRAME_ATTR | BOX_FLAG, LINE_WIDTH, HORIZONTAL);
  if (ls.typed_length > 0) {
    put_char(WINDOW_ROWS, 3, FRAME_ATTR, ' ');
    int shown = ls.encoding == TEXT_UTF8
                    ? put_utf8(WINDOW_ROWS, 4, FRAME_ATTR, MAX_TYPED, ls.typed, size_t(ls.typed_length))
                    : put_string(WINDOW_ROWS, 4, FRAME_ATTR, ls.typed_length, ls.typed);
    put_char(WINDOW_ROWS, 4 + shown, FRAME_ATTR, ' ');
  }
}

void draw_lines(const ListState& ls) {
  for (int i = 0; i < LIST_LINES; ++i) {
    int row = i + 2;
    if (i >= ls.count) {
      put_repeat(row, 2, NORMAL_ATTR, LINE_WIDTH, ' ');
      continue;
    }
    int attr = i == ls.row ? HIGHLIGHT_ATTR : NORMAL_ATTR;
    const char* record = reinterpret_cast<const char*>(&ls.records[i]);
    int col = 2;
    for (const Column& c : columns) {
      char text[31];
      copy_from_field(text, record + c.offset, c.field_width);
      // Each column as wide on the screen whatever its characters take (a CJK name two
      // columns a character, a Polish one one), cut on a character's boundary.
      put_stored_padded(row, col, attr, c.width, text, ls.encoding);
      col += c.width;
      if (col < 2 + LINE_WIDTH) put_char(row, col++, attr, ' ');
    }
  }
  draw_typed(ls);
}

// Typed text: the first record whose key is not below it. False (nothing changes) when no
// key is.
bool jump_to_typed(ListState& ls, int* status) {
  DirectoryRecord key = {};
  const KeyField& f = key_fields[ls.key_number - 1];
  copy_to_field(reinterpret_cast<char*>(&key) + f.offset, ls.typed, f.width);
  FmEntry found;
  DirectoryRecord record;
  *status = fm_peek_find(data_file(), &key, &found, &record);
  if (*status == FM_NO_RECORD) {
    *status = 0;
    return false;
  }
  if (*status != 0) return false;
  *status = show_entry_at(ls, found, 0);
  return *status == 0;
}

// One key of the list other than Enter, Esc and F1. Returns a status; a key that cannot
// move rings the bell.
int apply_key(ListState& ls, KeyCode key) {
  int file = data_file();
  FmEntry entry;
  DirectoryRecord record;
  int moved = 0;
  int status = 0;
  bool moving = key == KEY_DOWN || key == KEY_UP || key == KEY_PGDN || key == KEY_PGUP ||
                key == KEY_HOME || key == KEY_END;
  if (moving && ls.count == 0) {
    beep();  // every record has gone: nothing to move over
    return 0;
  }
  switch (key) {
    case KEY_DOWN:
    case KEY_UP:
    case KEY_PGDN:
    case KEY_PGUP: {
      int steps = key == KEY_DOWN ? 1 : key == KEY_UP ? -1 : key == KEY_PGDN ? LIST_LINES
                                                                             : -LIST_LINES;
      status = entry_away(ls, steps, &entry, &moved);
      if (status != 0) return status;
      if (moved == 0) break;
      int row = key == KEY_DOWN ? ls.row + 1 : key == KEY_UP ? ls.row - 1 : ls.row;
      if (row < 0) row = 0;
      if (row >= LIST_LINES) row = LIST_LINES - 1;
      status = show_entry_at(ls, entry, row);
      break;
    }
    case KEY_HOME:
    case KEY_END: {
      int direction = key == KEY_HOME ? 1 : -1;
      status = fm_peek_step(file, nullptr, direction, &entry, &record);
      if (status == FM_TOP_OF_FILE || status == FM_END_OF_FILE) return 0;
      if (status != 0) return status;
      if (same_entry(entry, ls.entries[ls.row])) break;
      moved = 1;
      status = show_entry_at(ls, entry, key == KEY_HOME ? 0 : LIST_LINES - 1);
      break;
    }
    case KEY_BACKSPACE:
      if (ls.typed_length == 0) {
        beep();
        return 0;
      }
      // The last character typed goes, all of it (its bytes in a UTF-8 directory).
      ls.typed_length = ls.encoding == TEXT_UTF8
                            ? int(text_cluster_before(std::string_view(ls.typed, size_t(ls.typed_length)),
                                                      size_t(ls.typed_length)))
                            : ls.typed_length - 1;
      ls.typed[ls.typed_length] = 0;
      if (ls.typed_length > 0) jump_to_typed(ls, &status);
      return status;
    default: {
      // A character typed as the directory stores it: ASCII, or in a UTF-8 directory any
      // character it can show (one of the code page's keys or KEY_CHARACTER).
      std::string bytes;
      if (key >= 32 && key <= 126) {
        bytes = char(key);
      } else if (ls.encoding == TEXT_UTF8 && (key == KEY_CHARACTER || (key >= 128 && key <= 254))) {
        text_append_utf8(&bytes, get_typed_char());
      } else {
        return 0;  // other keys are not the list's
      }
      const std::string typed = text_nfc(std::string(ls.typed, size_t(ls.typed_length)) + bytes);
      const TextCluster last = text_cluster_at(typed, text_cluster_before(typed, typed.size()));
      if (int(typed.size()) > key_fields[ls.key_number - 1].width || typed.size() > MAX_TYPED ||
          (ls.encoding == TEXT_UTF8 && last.show != TEXT_SHOWN)) {
        beep();
        return 0;
      }
      const int before = ls.typed_length;
      std::memcpy(ls.typed, typed.data(), typed.size());
      ls.typed_length = int(typed.size());
      ls.typed[ls.typed_length] = 0;
      if (!jump_to_typed(ls, &status)) {
        ls.typed_length = before;
        ls.typed[ls.typed_length] = 0;
        if (status == 0) beep();
      }
      return status;
    }
  }
  // Moving ends the typing: the next character starts a new prefix.
  ls.typed_length = 0;
  ls.typed[0] = 0;
  if (status == 0 && moved == 0) beep();
  return status;
}

// A failure of the file manager's reading: its box has been shown or is shown here.
void report(int status) {
  if (status != 0) show_status(status);
}

}  // namespace

int list_window(int key_number) {
  int file = data_file();
  // Where browsing stands now, to come back to on Esc (the list moves the index).
  FmEntry shown;
  if (fm_entry_current(file, &shown) != 0) {
    beep();
    return 0;
  }
  ListState ls;
  ls.key_number = key_number >= 1 && key_number <= DIRECTORY_KEY_COUNT ? key_number : 1;
  ls.encoding = fm_text_encoding(file);
  win_open(WINDOW_TOP, 1, WINDOW_ROWS, 80);
  draw_frame();
  show_prompt(LIST_PROMPT);
  report(show_entry_at(ls, shown, 0));
  draw_lines(ls);
  int chosen = 0;
  for (;;) {
    KeyCode key = get_key();
    if (key == KEY_ESC) break;
    // Every key starts from what the file holds now.
    int status = read_lines(ls);
    if (status == 0 && key == KEY_F1) {
      help_request(LIST_HELP);
    } else if (status == 0 && key == KEY_RETURN) {
      if (ls.count == 0) {
        beep();
      } else {
        // The chosen entry itself (not the first of its key), landed on and released as
        // Inquire does with every record it shows.
        status = fm_find_entry(file, &ls.entries[ls.row], &current_record());
        fm_ulckrec(file);
        if (status == 0) {
          chosen = 1;
          break;
        }
        show_status(status);
        status = read_lines(ls);
      }
    } else if (status == 0) {
      status = apply_key(ls, key);
    }
    report(status);
    draw_lines(ls);
  }
  win_close();
  if (chosen) {
    show_record();
  } else {
    fm_entry_place(file, &shown);
  }
  return chosen;
}
