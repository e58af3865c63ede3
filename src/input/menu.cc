// Menu bars and selection lists: a table of items placed in the current window, one of them
// highlighted, chosen with the arrows and Return or at once by its hot letter.

#include <cstring>

#include "input/input.h"
#include "input/input_internal.h"
#include "screen/screen.h"

namespace {

constexpr int NORMAL_ATTR = 1;
constexpr int HOT_LETTER_ATTR = 5;
constexpr int MAX_ITEM_TEXT = 79;

struct MenuState {
  // The drawing memory: moving the highlight over the table drawn last redraws only the
  // item it leaves and the item it reaches, as long as the screen below is undisturbed.
  const MenuItem* last_table = nullptr;
  int last_index = 0;
  bool choosing = false;
  char upper[MAX_ITEM_TEXT + 1] = {};
};
constinit MenuState state;

bool is_menu_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

struct HotLetter {
  // 0 when the text holds nothing but whitespace. The fallback rule would otherwise pick
  // the terminator: key code 0 (an unknown key) would choose the item, and drawing the
  // letter would put a 0 byte in the cell after the text.
  char letter;
  int offset;
};

HotLetter hot_letter(const char* text) {
  int start = 0;
  while (is_menu_space(text[start])) ++start;
  for (int i = start; text[i]; ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!') return {c, i};
  }
  char c = text[start];
  if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return {c, start};
}

int item_count(const MenuItem* table) {
  int n = 0;
  while (table[n].text) ++n;
  return n;
}

void draw_normal(const MenuItem& item) {
  put_string(item.row, item.col, NORMAL_ATTR, MAX_ITEM_TEXT, item.text);
  const HotLetter hot = hot_letter(item.text);
  if (hot.letter) put_char(item.row, item.col + hot.offset, HOT_LETTER_ATTR, (unsigned char)hot.letter);
}

void draw_highlighted(const MenuItem& item, int attr) {
  size_t n = 0;
  for (; n < MAX_ITEM_TEXT && item.text[n]; ++n) {
    const char c = item.text[n];
    state.upper[n] = c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
  }
  state.upper[n] = 0;
  put_string(item.row, item.col, attr, MAX_ITEM_TEXT, state.upper);
}

// Draws the chosen item in the chosen attribute and returns its index.
int choose(const MenuItem* table, int index) {
  state.choosing = true;
  menu_draw(table, &index);
  state.choosing = false;
  return index;
}

}  // namespace

void menu_draw(const MenuItem* table, int* current) {
  const int count = item_count(table);
  if (count == 0) return;  // no item to highlight: the index would end up at -1
  const int last = count - 1;
  if (*current < 0)
    *current = last;
  else if (*current > last)
    *current = 0;
  const MenuItem& end = table[count];
  const int attr = state.choosing ? end.col : end.row;

  // The flags must be read before anything is drawn: the first cell written after a
  // window closed brings the screen up to date and clears them. A table rebuilt in place
  // with fewer items (the key list of the key selection dialog) is the same table by
  // identity, yet the index remembered from it may lie past its new end: draw it whole.
  if (table == state.last_table && state.last_index <= last && !update_all_pending() &&
      !close_pending()) {
    draw_normal(table[state.last_index]);
    draw_highlighted(table[*current], attr);
  } else {
    state.last_table = table;
    for (int i = 0; i < count; ++i) {
      if (i == *current)
        draw_highlighted(table[i], attr);
      else
        draw_normal(table[i]);
    }
  }
  state.last_index = *current;
}

int menu_select(const MenuItem* table, int current, int help_key) {
  set_last_exit_key(0);
  menu_draw(table, &current);
  const int count = item_count(table);
  for (;;) {
    show_prompt("^F1^ Help  ^Arrows^ Select  ^Enter^ Accept  ^Esc^ Exit > SELECT ");
    int key = get_key();
    if (key >= 'a' && key <= 'z') key = key - 'a' + 'A';
    for (int i = 0; i < count; ++i) {
      const HotLetter hot = hot_letter(table[i].text);
      if (hot.letter && static_cast<unsigned char>(hot.letter) == key) return choose(table, i);
    }
    switch (key) {
      case KEY_LEFT:
      case KEY_UP:
      case KEY_TAB:
        --current;
        menu_draw(table, &current);
        break;
      case KEY_RIGHT:
      case KEY_DOWN:
      case ' ':
        ++current;
        menu_draw(table, &current);
        break;
      case KEY_F1:
      case '?':
        call_help(help_key);
        break;
      case KEY_ESC:
        set_last_exit_key(KEY_ESC);
        return -1;
      case KEY_RETURN:
        return choose(table, current);
      default:
        break;
    }
  }
}

void menu_state_reset() { state = MenuState{}; }
