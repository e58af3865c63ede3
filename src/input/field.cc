// The field editor and the settings every dialog of this folder shares (insert mode, the
// last exit key, the help handler), plus the fixed-width record field helpers.

#include <cstdarg>
#include <cstring>
#include <string>
#include <string_view>

#include "base/base.h"
#include "input/input.h"
#include "input/input_internal.h"
#include "screen/screen.h"

namespace {

// A field is at most 80 columns; two more bytes keep the terminator and the one-place
// move of insert mode inside the working copy.
constexpr int MAX_FIELD_WIDTH = 80;
constexpr int WORK_SIZE = 82;
constexpr int KEY_PERCENT = '%';

struct FieldState {
  int insert_mode = 1;
  int last_exit_key = 0;
  int field_fill_char = '_';
  int field_fill_attr = 1;
  void (*help_handler)(int help_key) = nullptr;
};
constinit FieldState state;

// One edit in progress: where it is drawn and what is typed so far.
struct Edit {
  int row;
  int col;
  int attr;
  int width;
  bool record_field;
  // The buffer holds UTF-8 (type flag '8'): the text is edited a grapheme cluster at a time,
  // the cursor counts clusters, width is both the capacity in bytes and the columns shown.
  bool utf8;
  const char* type;  // from the type letter on
  char* buffer;
  char work[WORK_SIZE];
  int start_length;
  int cursor;
  int length;
};

bool numeric_type(char letter) { return letter == 'I' || letter == 'F' || letter == 'L'; }

// Loads the working copy from the caller's buffer, at most width characters, so a string
// longer than the field cannot run past the working copy.
void load_work(Edit& e) {
  if (e.record_field) {
    copy_from_field(e.work, e.buffer, e.width);
  } else {
    int n = 0;
    while (n < e.width && e.buffer[n]) ++n;
    memcpy(e.work, e.buffer, size_t(n));
    e.work[n] = 0;
  }
}

void draw_fill(const Edit& e, int from) {
  if (from < e.width)
    put_repeat(e.row, e.col + from, state.field_fill_attr, e.width - from, state.field_fill_char);
}

// The columns the working text takes on the screen (its bytes in a code page field).
int shown_columns(const Edit& e) {
  return e.utf8 ? text_columns(std::string_view(e.work, size_t(e.length))) : e.length;
}

void draw_work(const Edit& e) {
  if (e.utf8) {
    int used = put_utf8(e.row, e.col, e.attr, e.width, e.work, size_t(e.length));
    draw_fill(e, used);
    return;
  }
  put_string(e.row, e.col, e.attr, e.width, e.work);
  draw_fill(e, e.length);
}

// The number of characters of the working text: bytes, or clusters in a UTF-8 field.
int char_count(const Edit& e) {
  return e.utf8 ? text_cluster_count(std::string_view(e.work, size_t(e.length))) : e.length;
}

// The cursor position after the last character, or on it when the text fills the width.
int end_position(const Edit& e) {
  if (!e.utf8) return e.length < e.width ? e.length : e.width - 1;
  int n = char_count(e);
  return shown_columns(e) < e.width || n == 0 ? n : n - 1;
}

// The screen column (0-based within the field) where the cursor stands.
int cursor_column(const Edit& e) {
  if (!e.utf8) return e.cursor;
  std::string_view text(e.work, size_t(e.length));
  return text_columns(text.substr(0, text_cluster_offset(text, e.cursor)));
}

// ---------------------------------------------------------------- UTF-8 fields
// The clusters of text the screen cannot show as themselves (text.h: TextShow: a control,
// one of disputed width, a mark without a base, a byte that is no UTF-8).
int unshown_clusters(std::string_view text) {
  int n = 0;
  for (size_t at = 0; at < text.size();) {
    TextCluster c = text_cluster_at(text, at);
    n += c.show != TEXT_SHOWN;
    at += c.length;
  }
  return n;
}

// A UTF-8 field takes the character typed only when the text fits its bytes and gains
// nothing the screen cannot show (a name imported with such a character stays editable
// around it); it is kept in NFC, so that what is typed and what is imported compare equal.
// Returns false (nothing changed) otherwise.
bool utf8_set(Edit& e, const std::string& text, int cursor) {
  const std::string nfc = text_nfc(text);
  if (nfc.size() > size_t(e.width)) return false;
  if (unshown_clusters(nfc) > unshown_clusters(std::string_view(e.work, size_t(e.length))))
    return false;
  memcpy(e.work, nfc.data(), nfc.size());
  e.length = int(nfc.size());
  e.work[e.length] = 0;
  e.cursor = cursor;
  return true;
}

void utf8_type(Edit& e, char32_t typed) {
  const std::string text(e.work, size_t(e.length));
  const size_t at = text_cluster_offset(text, e.cursor);
  std::string ch;
  text_append_utf8(&ch, typed);
  // A mark, a joiner or another character that begins no cluster of its own belongs to the
  // character before the cursor: added to it whatever the mode.
  const size_t previous = text_cluster_before(text, at);
  const bool joins =
      at > 0 && text_cluster_at(text.substr(previous, at - previous) + ch, 0).length > at - previous;
  size_t replaced = 0;
  if (!state.insert_mode && !joins && at < text.size()) replaced = text_cluster_at(text, at).length;
  const std::string before = text.substr(0, at) + ch;
  const std::string changed = before + text.substr(at + replaced);
  // The cursor goes after what was typed (clusters of the normalised text before it), but
  // never past the field's last column.
  int cursor = text_cluster_count(text_nfc(before));
  if (!utf8_set(e, changed, cursor)) {
    beep();
    return;
  }
  draw_work(e);
  if (cursor_column(e) >= e.width) e.cursor = char_count(e) - 1;
}

void utf8_remove(Edit& e, int index) {
  std::string text(e.work, size_t(e.length));
  const size_t at = text_cluster_offset(text, index);
  text.erase(at, text_cluster_at(text, at).length);
  memcpy(e.work, text.data(), text.size());
  e.length = int(text.size());
  e.work[e.length] = 0;
  draw_work(e);
}

void type_key(Edit& e, int key) {
  if (state.insert_mode && e.length >= e.width) {
    beep();
    return;
  }
  if (state.insert_mode) {
    memmove(e.work + e.cursor + 1, e.work + e.cursor, size_t(e.length - e.cursor + 1));
    e.work[e.cursor] = char(key);
    ++e.length;
  } else {
    e.work[e.cursor] = char(key);
    if (e.cursor == e.length && e.length < e.width) {
      ++e.length;
      e.work[e.length] = 0;
    }
  }
  put_string(e.row, e.col, e.attr, e.width, e.work);
  if (++e.cursor >= e.width) e.cursor = e.width - 1;
}

void remove_at(Edit& e, int at) {
  memmove(e.work + at, e.work + at + 1, size_t(e.length - at));
  --e.length;
  // Drawing from the removed place on covers the characters that moved left.
  put_string(e.row, e.col + at, e.attr, e.width - at, e.work + at);
  put_char(e.row, e.col + e.length, state.field_fill_attr, state.field_fill_char);
}

// The character a key types, or -1: the bytes 32 to 254 (code page 437 letters above 127
// included, as the keyboard reports them).
int typed_char(int key) { return key >= 32 && key <= 254 ? key : -1; }

// Acts on one key that is neither an exit key nor Return.
void edit_key(Edit& e, int key, int help_key) {
  if (e.utf8 && (key == KEY_CHARACTER || typed_char(key) >= 0)) {
    utf8_type(e, get_typed_char());
    return;
  }
  if (int ch = typed_char(key); ch >= 0) {
    type_key(e, ch);
    return;
  }
  switch (key) {
    case KEY_BACKSPACE:
      if (e.length == 0) break;
      if (e.cursor > 0) --e.cursor;
      if (e.utf8)
        utf8_remove(e, e.cursor);
      else
        remove_at(e, e.cursor);
      break;
    case KEY_DEL: {
      if (e.length == 0) break;
      int n = char_count(e);
      int at = e.cursor < n ? e.cursor : n - 1;
      if (e.utf8)
        utf8_remove(e, at);
      else
        remove_at(e, at);
      if (e.cursor >= char_count(e) && e.cursor != 0) --e.cursor;
      break;
    }
    case KEY_LEFT:
      if (e.length == 0) break;
      e.cursor = e.cursor == 0 ? end_position(e) : e.cursor - 1;
      break;
    case KEY_RIGHT:
      if (++e.cursor >= char_count(e)) e.cursor = 0;
      break;
    case KEY_HOME:
      if (e.length != 0) e.cursor = 0;
      break;
    case KEY_END:
      e.cursor = end_position(e);
      break;
    case KEY_UP:
      load_work(e);
      e.length = e.start_length;
      e.cursor = 0;
      draw_work(e);
      break;
    case KEY_DOWN:
      e.work[0] = 0;
      e.length = 0;
      e.cursor = 0;
      draw_fill(e, 0);
      break;
    case KEY_INS:
      state.insert_mode = !state.insert_mode;
      break;
    case KEY_F1:
      call_help(help_key);
      screen_update();
      break;
    case KEY_CHARACTER:
      // No byte of the field can hold it: refused aloud, as a full field refuses a
      // character, rather than lost without a word.
      beep();
      break;
    default:
      break;  // Tab, Esc, F2..F10, PgUp, PgDn, control characters, 255
  }
}

int read_field_key() {
  // '%' can never be typed into a field: it would turn a stored text into a format.
  int key;
  do key = get_key();
  while (key == KEY_PERCENT);
  return key;
}

// Runs the display cycle until Return with an accepted text (returns 0) or an exit key.
int run_edit(Edit& e, const ExitKeys& exits, int help_key) {
  const char letter = e.type[0];
  for (;;) {
    e.cursor = 0;
    e.length = int(strlen(e.work));
    if (numeric_type(letter) && strcmp(e.work, "0") == 0) {
      e.work[0] = 0;
      e.length = 0;
    }
    draw_work(e);
    set_cursor(1);
    int key;
    for (;;) {
      set_cursor_pos(e.row, e.col + cursor_column(e));
      key = read_field_key();
      if (is_exit_key(exits, key)) return key;
      if (key == KEY_RETURN) break;
      edit_key(e, key, help_key);
    }
    if (e.length == 0 && numeric_type(letter)) strcpy(e.work, "0");
    if (validate_field(e.work, e.type)) return 0;
  }
}

}  // namespace

void read_exit_keys(ExitKeys& exits, va_list args) {
  exits.count = 0;
  for (int key; exits.count < MAX_EXIT_KEYS && (key = va_arg(args, int)) != 0;)
    exits.keys[exits.count++] = key;
}

bool is_exit_key(const ExitKeys& exits, int key) {
  for (int i = 0; i < exits.count; ++i)
    if (exits.keys[i] == key) return true;
  return false;
}

int get_insert_mode() { return state.insert_mode; }
void set_insert_mode(int mode) { state.insert_mode = mode ? 1 : 0; }
int get_last_exit_key() { return state.last_exit_key; }
void set_last_exit_key(int key) { state.last_exit_key = key; }

void set_help_handler(void (*handler)(int help_key)) { state.help_handler = handler; }
void call_help(int help_key) {
  if (state.help_handler) state.help_handler(help_key);
}

int edit_field(int row, int col, int attr, int width, int help_key, char* type, char* buffer, ...) {
  ExitKeys exits;
  va_list args;
  va_start(args, buffer);
  read_exit_keys(exits, args);
  va_end(args);

  // A width outside 1..80 would run the working copy out of its storage.
  if (width > MAX_FIELD_WIDTH) width = MAX_FIELD_WIDTH;
  if (width < 1) width = 1;

  str_upper(type);
  const bool record_field = strchr(type, 'R') != nullptr;
  const bool utf8 = strchr(type, '8') != nullptr;
  char default_answer = 0;
  if (const char* y = strchr(type, 'Y'); y && (y[1] == 'Y' || y[1] == 'N')) default_answer = y[1];
  if (strchr(type, '0')) buffer[0] = 0;

  Edit e{};
  e.row = row;
  e.col = col;
  e.attr = attr;
  e.width = width;
  e.record_field = record_field;
  e.utf8 = utf8;
  e.buffer = buffer;
  load_work(e);
  const char* letter = type;
  while (*letter == '0' || *letter == 'R' || *letter == '8') ++letter;
  e.type = letter;
  e.start_length = int(strlen(e.work));

  const int saved_cursor = set_cursor(0);
  const int result = run_edit(e, exits, help_key);
  state.last_exit_key = result;
  if (result == 0) {
    if (record_field)
      copy_to_field(buffer, e.work, width);
    else
      strcpy(buffer, e.work);
  }

  if (buffer[0] == 0 && default_answer) {
    buffer[0] = default_answer;
    if (!record_field) buffer[1] = 0;
  }
  int shown;
  if (utf8)
    shown = put_utf8(row, col, attr, width, buffer, size_t(field_length(buffer, width)));
  else
    shown = put_string(row, col, attr, width, buffer);
  put_repeat(row, col + shown, 1, width - shown, ' ');
  set_cursor(saved_cursor);
  return state.last_exit_key;
}

void copy_to_field(char* field, const char* text, int width) {
  int n = 0;
  if (text)
    for (; n < width && text[n]; ++n) field[n] = text[n];
  for (; n < width; ++n) field[n] = 0;
}

void copy_from_field(char* text, const char* field, int width) {
  const int n = field_length(field, width);
  if (n) memcpy(text, field, size_t(n));
  text[n] = 0;
}

int field_length(const char* field, int width) {
  if (!field) return 0;
  int n = 0;
  while (n < width && field[n]) ++n;
  return n;
}

void field_state_reset() { state = FieldState{}; }

void input_reset() {
  field_state_reset();
  validate_state_reset();
  menu_state_reset();
  key_select_state_reset();
}
