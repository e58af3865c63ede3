// The key selection dialog: which keyed field to search by, then the kind of match.

#include <cstring>

#include "input/input.h"
#include "input/input_internal.h"
#include "screen/screen.h"

namespace {

// Also sizes the position array; active keys after the 64th are not offered.
constexpr int MAX_KEYS = 64;
constexpr int KEYS_PER_COLUMN = 10;
constexpr int CUT_LABEL = 10;  // label length when more than two columns of keys show
constexpr int LIST_TOP = 8;
constexpr int LIST_CENTRE = 40;
constexpr int KEY_LIST_HELP = 2;
constexpr int MATCH_HELP = 3;
constexpr const char* KEY_LIST_TITLE = " Key Selection ";
constexpr const char* MATCH_TITLE = " Type of Key Match ";
constexpr int MATCH_ROWS = 6;
constexpr int MATCH_COLS = 21;

// An item's index is the value stored in *match: 0 partial, 1 exact. In the end item, row and col
// hold the highlighted and chosen attributes; both are 3, so a chosen item keeps its look.
constexpr MenuItem match_menu[] = {
    {4, 2, "Partial Key Match"},
    {5, 2, "Exact Key Match"},
    {3, 3, nullptr},
};

struct KeySelectState {
  int key_list_index = 0;
  int match_index = 0;
  WindowPlacement key_list_placement{};
  WindowPlacement match_placement{};
  MenuItem key_list_menu[MAX_KEYS + 1] = {};
};
constinit KeySelectState state;

// Fills columns from the top, ten keys each: with labels of 12, i = 13 lands on row 4 + 3 = 7 and
// column 2 + 13 = 15. The items point at the caller's labels and copy nothing.
void lay_out(KeyChoice* keys, const int* positions, int n, int label_length) {
  for (int i = 0; i < n; ++i) {
    MenuItem& item = state.key_list_menu[i];
    item.row = int16_t(4 + i % KEYS_PER_COLUMN);
    item.col = int16_t(2 + (label_length + 1) * (i / KEYS_PER_COLUMN));
    item.text = keys[positions[i]].label;
  }
  state.key_list_menu[n] = {3, 5, nullptr};
}

}  // namespace

// *key_number counts from 1 over the whole array, inactive entries included, and is -1 when
// nothing is chosen. *match is written only when a match type is chosen.
void select_key(KeyChoice* keys, int count, int* key_number, int* match) {
  int positions[MAX_KEYS];
  int n = 0;
  int label_length = 0;
  for (int i = 0; i < count && n < MAX_KEYS; ++i) {
    if (!keys[i].active) continue;
    positions[n++] = i;
    const int length = int(strlen(keys[i].label));
    if (length > label_length) label_length = length;
  }

  if (n == 0) {
    show_message("There are no ACTIVE KEYED FIELDS for this Program");
    *key_number = -1;
    return;
  }
  if (n == 1) {
    *key_number = positions[0] + 1;
    if (select_match_type(8, 28, match) == 0) *key_number = -1;
    return;
  }

  lay_out(keys, positions, n, label_length);
  if (n > 2 * KEYS_PER_COLUMN) {
    bool cut = false;
    for (int i = 0; i < n; ++i) {
      char* label = keys[positions[i]].label;
      if (strlen(label) > size_t(CUT_LABEL)) {
        // This writes into the caller's string, which stays cut after the call.
        label[CUT_LABEL] = 0;
        cut = true;
      }
    }
    label_length = CUT_LABEL;
    // Without a cut the first layout stands, and only the window width uses 10.
    if (cut) lay_out(keys, positions, n, label_length);
  }

  const int columns = (n - 1) / KEYS_PER_COLUMN + 1;
  // Each column is a label plus one cell, and the last such cell is the right frame; the extra 1
  // is the left frame.
  int width = columns * (label_length + 1) + 1;
  const int min_width = int(strlen(KEY_LIST_TITLE)) + 2;
  if (width < min_width) width = min_width;
  const int height = n <= KEYS_PER_COLUMN ? n + 4 : KEYS_PER_COLUMN + 4;

  win_open_placed(LIST_TOP, LIST_CENTRE - width / 2, height, width, &state.key_list_placement);
  win_frame(get_box_style(), 5);
  put_centred(2, 2, 2, width - 2, "%s", KEY_LIST_TITLE);
  draw_divider(3, 1, 5, width);

  for (;;) {
    // An index remembered from a longer list is brought back to 0 by menu_draw.
    const int chosen = menu_select(state.key_list_menu, state.key_list_index, KEY_LIST_HELP);
    if (chosen < 0) {
      *key_number = -1;
      state.key_list_index = 0;
      win_close();
      return;
    }
    // Stored before the match window opens, so Esc there returns to this key.
    state.key_list_index = chosen;
    if (select_match_type(10, 30, match)) {
      *key_number = positions[chosen] + 1;
      win_close();
      return;
    }
  }
}

int select_match_type(int row, int col, int* match) {
  win_open_placed(row, col, MATCH_ROWS, MATCH_COLS, &state.match_placement);
  win_frame(get_box_style(), 5);
  draw_divider(3, 1, 5, MATCH_COLS);
  put_string(2, 2, 2, MATCH_COLS - 2, MATCH_TITLE);
  const int chosen = menu_select(match_menu, state.match_index, MATCH_HELP);
  state.match_index = chosen;
  win_close();
  if (chosen < 0) {
    state.match_index = 0;
    return 0;
  }
  *match = chosen;
  return 1;
}

void key_select_state_reset() { state = KeySelectState{}; }
