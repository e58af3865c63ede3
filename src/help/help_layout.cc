// The help window's layout: the options menu behind F2 in the viewer, resizing and moving the
// window with the arrow keys, and the set-up dialog for frame, colours and tab setting.
// Changes apply to the HelpLayout in memory; only "Save setup   " writes them to the header.

#include <algorithm>

#include "help/help_internal.h"
#include "input/input.h"
#include "screen/screen.h"

namespace {
const MenuItem options_menu[] = {
    {2, 2, "Resize window"}, {3, 2, "Move window  "}, {4, 2, "Edit text    "},
    {5, 2, "Change setup "}, {6, 2, "Save setup   "}, {3, 5, nullptr},
};

const MenuItem setup_menu[] = {
    {3, 3, "Style of box     "}, {4, 3, "Attribute of box "}, {7, 3, "Display Attribute"},
    {8, 3, "Tab setting      "}, {3, 5, nullptr},
};

constexpr const char* RESIZE_PROMPT = "^Arrows^ Resize  ^Enter^ Accept  ^Esc^ Abort";
constexpr const char* MOVE_PROMPT = "^Arrows^ Move  ^Enter^ Accept  ^Esc^ Abort";
constexpr const char* SETUP_PROMPT = "^Arrows^ Select  ^Space^ Toggle  ^Esc^ Exit";

enum OptionsItem { RESIZE_ITEM = 0, MOVE_ITEM, EDIT_ITEM, SETUP_ITEM, SAVE_ITEM };

void reopen_help_window(const HelpLayout* layout) {
  win_close();
  open_help_window(layout);
}

// The row and column step of an arrow key; false for any other key.
bool arrow_step(KeyCode key, int* drow, int* dcol) {
  *drow = key == KEY_UP ? -1 : key == KEY_DOWN ? 1 : 0;
  *dcol = key == KEY_LEFT ? -1 : key == KEY_RIGHT ? 1 : 0;
  return *drow != 0 || *dcol != 0;
}

// Steps a layout field by delta (-1, 0 or 1): down only while it is above lo, up only while it
// is below hi. Returns the step taken, 0 at the limit.
int step_within(int16_t* value, int delta, int lo, int hi) {
  if (delta == 0 || (delta < 0 && *value <= lo) || (delta > 0 && *value >= hi)) return 0;
  *value = int16_t(*value + delta);
  return delta;
}

void draw_sample_box(const HelpLayout& layout) { draw_box(2, 22, layout.box_attr, 4, 8); }
void draw_tab_digit(const HelpLayout& layout, int attr, int width) {
  put_text_padded(8, 22, attr, width, "%d", layout.tab_setting);
}
}  // namespace

void help_options_menu(HelpLayout* layout, HelpView* view) {
  int selection = EDIT_ITEM;
  bool window_open = false;
  for (;;) {
    if (!window_open) {
      win_open(std::min(layout->top + 1, 17), std::min(layout->left + 2, 65), 7, 15);
      win_frame(0, 1);
      window_open = true;
    }
    int r = menu_select(options_menu, selection, 0);
    if (r >= 0) selection = r;
    switch (r) {
      case RESIZE_ITEM:
        win_close();
        window_open = false;
        resize_help_window(layout, view);
        selection = MOVE_ITEM;
        continue;
      case MOVE_ITEM:
        win_close();
        window_open = false;
        move_help_window(layout, view);
        selection = RESIZE_ITEM;
        continue;
      case EDIT_ITEM:
        win_close();
        edit_help_text(layout, view);
        return;
      case SETUP_ITEM:
        help_setup_dialog(layout);
        selection = SAVE_ITEM;
        continue;
      case SAVE_ITEM:
        write_hdr(&current_entry());
        break;
      default:
        break;
    }
    break;
  }
  if (window_open) win_close();
}

void resize_help_window(HelpLayout* layout, HelpView* view) {
  const int old_height = layout->height;
  const int old_width = layout->width;
  bool resized = false;
  show_prompt(RESIZE_PROMPT);
  for (;;) {
    KeyCode key = get_key();
    if (key == KEY_RETURN) return;
    if (key == KEY_ESC) {
      if (!resized) return;
      layout->height = int16_t(old_height);
      layout->width = int16_t(old_width);
      reopen_help_window(layout);
      draw_help_text(layout, view);
      return;
    }
    int drow, dcol;
    if (!arrow_step(key, &drow, &dcol)) continue;
    // Up and Down change the height, Left and Right the width; the top left corner stays.
    step_within(&layout->height, drow, 4, 24 - layout->top);
    step_within(&layout->width, dcol, 10, 81 - layout->left);
    // Also at a limit: the window is opened again all the same.
    resized = true;
    reopen_help_window(layout);
    show_prompt(RESIZE_PROMPT);
    draw_help_text(layout, view);
  }
}

void move_help_window(HelpLayout* layout, HelpView* view) {
  const int old_top = layout->top;
  const int old_left = layout->left;
  show_prompt(MOVE_PROMPT);
  for (;;) {
    KeyCode key = get_key();
    if (key == KEY_RETURN) return;
    if (key == KEY_ESC) {
      win_move(old_top - layout->top, old_left - layout->left);
      layout->top = int16_t(old_top);
      layout->left = int16_t(old_left);
      draw_help_text(layout, view);
      return;
    }
    int drow, dcol;
    if (!arrow_step(key, &drow, &dcol)) continue;
    drow = step_within(&layout->top, drow, 1, 24 - layout->height);
    dcol = step_within(&layout->left, dcol, 1, 81 - layout->width);
    // At a limit nothing moves and nothing is redrawn.
    if (drow == 0 && dcol == 0) continue;
    win_move(drow, dcol);
    draw_help_text(layout, view);
  }
}

void help_setup_dialog(HelpLayout* layout) {
  show_prompt(SETUP_PROMPT);
  const int saved_style = get_box_style();
  win_open(std::min(layout->top + 2, 14), std::min(layout->left + 4, 49), 10, 31);
  win_frame(1, 1);
  set_box_style(layout->box_style);
  draw_sample_box(*layout);
  put_char(7, 22, layout->display_attr, '*');
  draw_tab_digit(*layout, 1, 1);
  int selection = 0;
  for (;;) {
    menu_draw(setup_menu, &selection);
    KeyCode key = get_key();
    if (key != ' ' && key != KEY_ESC && selection == 3) draw_tab_digit(*layout, 1, 1);
    switch (key) {
      case KEY_RETURN:
      case KEY_DOWN:
        ++selection;
        break;
      case KEY_UP:
        --selection;
        break;
      case KEY_HOME:
        selection = 0;
        break;
      case KEY_END:
        selection = 3;
        break;
      case KEY_ESC:
        win_close();
        set_box_style(saved_style);
        return;
      case ' ':
        switch (selection) {
          case 0: {
            int style = get_box_style() + 1;
            if (style >= BOX_STYLE_COUNT) style = 0;
            set_box_style(style);
            layout->box_style = int16_t(style);
            draw_sample_box(*layout);
            break;
          }
          case 1:
            layout->box_attr = int16_t((layout->box_attr + 1) % 16);
            draw_sample_box(*layout);
            break;
          case 2:
            layout->display_attr = int16_t((layout->display_attr + 1) % 16);
            put_char(7, 22, layout->display_attr, '*');
            break;
          case 3:
            layout->tab_setting = int16_t(layout->tab_setting % 8 + 1);
            draw_tab_digit(*layout, 2, 8);
            break;
          default:
            break;
        }
        break;
      default:
        break;
    }
    if (selection == 3 || selection == -1) draw_tab_digit(*layout, 2, 1);
  }
}
