// The help viewer: F1's entry, fetching the entry from the store and showing it in a framed
// window laid out by the entry's own header, with scrolling.
//
// Geometry: the window covers screen lines top .. top + height - 1 and columns
// left .. left + width - 1; the frame takes the outer cells, so the text has rows
// 2 .. height - 1 and columns 2 .. width - 1. Lines are at most 131 characters; a longer line
// continues as the next one.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "help/help.h"
#include "help/help_internal.h"
#include "help/record_file.h"
#include "screen/screen.h"

namespace {
constexpr int LINE_BUFFER_SIZE = 132;
constexpr char FORM_FEED = 12;
constexpr const char* VIEW_PROMPT = "^Arrows^,^PgUp^,^PgDn^ Scroll text   ^F2^ Options   ^Esc^ Exit";

struct HelpViewState {
  char help_file_name[62] = {};
  bool request_open = false;
  // Between the work_begins and work_ends hooks: the progress box is open.
  bool work_box_open = false;
  // Outlives the window: the window stack writes the last position into it on removal.
  WindowPlacement placement;
};
constinit HelpViewState state;

void cut_at_dot(char* name) {
  char* dot = strchr(name, '.');
  if (dot) *dot = 0;
}

// The empty text of a new entry is one line end and the form feed; a failed read leaves the
// form feed alone. Neither shows the end marker.
bool is_empty_text(const char* text) {
  return text[0] == FORM_FEED || (text[0] == '\r' && text[1] == '\n' && text[2] == FORM_FEED);
}

struct ViewMetrics {
  int page = 0;
  int line_count = 0;
  int last_top_line = 1;
  int hscroll_limit = 0;
};

void show_store_message(const char* text) { show_message("%s", text); }

int ask_create_missing() { return help_error_box(0) == KEY_F10; }

void show_cannot_create() { help_error_box(1); }

void open_work_box(const char* what) {
  win_open(9, 24, 5, 32);
  fill_rows(1, 1, 2, 5, 32);
  win_frame(3, 2);
  put_text(3, 4, 6, "%s", what);
  screen_flush();  // seen while the work runs, not only once it is done
  state.work_box_open = true;
}

void close_work_box() {
  if (!state.work_box_open) return;
  state.work_box_open = false;
  win_close();
}

void wait_for_key() { (void)get_key(); }

ViewMetrics work_out_metrics(const HelpLayout& layout) {
  ViewMetrics m;
  m.page = layout.height - 2;
  m.line_count = count_text_lines(help_text(), current_entry().length);
  m.last_top_line = m.line_count > m.page ? m.line_count - m.page + 1 : 1;
  m.hscroll_limit = LINE_BUFFER_SIZE - layout.width;
  return m;
}
}  // namespace

void help_install_hooks() {
  const HelpStoreHooks hooks = {show_store_message, ask_create_missing, show_cannot_create, open_work_box,
                                close_work_box};
  help_store_set_hooks(&hooks);
  record_file_set_key_wait(wait_for_key);
  // program_exit closes what is still open; the runtime learns of the record file layer only
  // here, so the screen library needs no link to the help system.
  set_exit_handler(close_record_files);
}

void help_set_file(const char* /*ignored*/, const char* name) {
  snprintf(state.help_file_name, sizeof state.help_file_name, "%s", name ? name : "");
  cut_at_dot(state.help_file_name);
  help_install_hooks();
}

int help_error_box(int kind) {
  static const char* const lines[] = {
      " ERROR:  Help message not found, F10 to create         Press <CR> to continue",
      " ERROR:  Unable to create help file                    Press <CR> to continue"};
  win_open(24, 1, 1, 80);
  put_text_padded(1, 1, 2, 80, "%s", lines[kind ? 1 : 0]);
  KeyCode key;
  do {
    key = get_key();
  } while (key != KEY_RETURN && !(kind == 0 && key == KEY_F10));
  win_close();
  return key;
}

void help_request(int help_key) {
  if (!state.help_file_name[0]) return;
  // One set of buffers serves one request: a second request while one is open (F1 in the
  // editor name field inside the viewer) is refused, so the open one stays intact.
  if (state.request_open) {
    if (help_key != 0) beep();
    return;
  }
  state.request_open = true;
  int cursor = set_cursor(0);
  help_view(state.help_file_name, help_key);
  set_cursor(cursor);
  state.request_open = false;
}

int help_view(const char* base, int help_key) {
  if (help_key == 0) return HELP_FAILED;
  char name[16];
  snprintf(name, sizeof name, "%s", base);
  cut_at_dot(name);
  if (!open_help_files(name, help_key)) return HELP_FAILED;
  if (!read_index_record(help_key)) {
    if (help_error_box(0) != KEY_F10 || !extend_help_file(help_key) || !read_index_record(help_key)) {
      close_help_files(name);
      return HELP_FAILED;
    }
  }
  if (!read_hdr(&current_entry()) || !read_help(&current_entry())) {
    close_help_files(name);
    return HELP_FAILED;
  }
  HelpView view;
  view.help_key = help_key;
  view_help_text(&help_layout(), &view);
  close_help_files(name);
  return HELP_DONE;
}

void open_help_window(const HelpLayout* layout) {
  state.placement = WindowPlacement{};
  win_open_placed(layout->top, layout->left, layout->height, layout->width, &state.placement);
  win_frame(layout->box_style, layout->box_attr);
}

void view_help_text(HelpLayout* layout, HelpView* view) {
  ViewMetrics m = work_out_metrics(*layout);
  open_help_window(layout);
  view->top_line = 1;
  view->hscroll = 0;
  show_prompt(VIEW_PROMPT);
  draw_help_text(layout, view);
  for (;;) {
    KeyCode key = get_key();
    int& top = view->top_line;
    int& hscroll = view->hscroll;
    switch (key) {
      case KEY_ESC:
        win_close();
        return;
      case KEY_F2:
        help_options_menu(layout, view);
        show_prompt(VIEW_PROMPT);
        m = work_out_metrics(*layout);
        win_frame(layout->box_style, layout->box_attr);
        break;
      // The line steps are bounded on the side they move towards only: after the options
      // menu made the window taller, the top line may stand beyond the new last top line,
      // and Down or PgDn then brings it back to it.
      case KEY_LEFT:
        if (hscroll > 0) --hscroll;
        break;
      case KEY_RIGHT:
        if (hscroll < m.hscroll_limit) ++hscroll;
        break;
      case KEY_UP:
        top = std::max(top - 1, 1);
        break;
      case KEY_DOWN:
        top = std::min(top + 1, m.last_top_line);
        break;
      case KEY_PGUP:
        top = std::max(top - (m.page - 1), 1);
        break;
      case KEY_PGDN:
        top = std::min(top + (m.page - 1), m.last_top_line);
        break;
      case KEY_HOME:
        top = 1;
        hscroll = 0;
        break;
      case KEY_END:
        top = m.last_top_line;
        hscroll = 0;
        break;
      default:
        continue;
    }
    if (top == m.last_top_line && !is_empty_text(help_text())) view->end_flag = 1;
    draw_help_text(layout, view);
  }
}

void draw_help_text(const HelpLayout* layout, HelpView* view) {
  char line[LINE_BUFFER_SIZE];
  const char* position = help_text();
  for (int i = 0; i < view->top_line; ++i) position = next_text_line(position, line, sizeof line);
  int text_width = layout->width - 2;
  for (int row = 2; row <= layout->height - 1; ++row) {
    int length = int(strlen(line));
    const char* shown = line + (view->hscroll < length ? view->hscroll : length);
    char cut[LINE_BUFFER_SIZE];
    snprintf(cut, sizeof cut, "%.*s", text_width > 0 ? text_width : 0, shown);
    put_expanded_line(row, 2, layout->display_attr, text_width, cut, layout->tab_setting);
    position = next_text_line(position, line, sizeof line);
  }
  if (view->end_flag) {
    put_expanded_line(layout->height - 1, 2, layout->display_attr, text_width, "*** End of Help ***",
                      layout->tab_setting);
    view->end_flag = 0;
  }
}

const char* next_text_line(const char* position, char* line, int size) {
  int n = 0;
  while (n < size - 1 && *position != '\r' && *position != FORM_FEED) line[n++] = *position++;
  line[n] = 0;
  if (*position == '\r') {
    ++position;
    if (*position == '\n') ++position;
  }
  return position;
}

void put_expanded_line(int row, int col, int attr, int width, const char* text, int tab_setting) {
  // A tab setting of 0 (a header written by other means) would divide by zero: it counts as 1.
  if (tab_setting < 1) tab_setting = 1;
  int i = 0;
  for (const char* p = text; *p && i < width; ++p) {
    if (*p == '\t') {
      do {
        put_char(row, col + i, attr, ' ');
        ++i;
      } while (i < width && i % tab_setting != 0);
      continue;
    }
    put_char(row, col + i, attr, static_cast<unsigned char>(*p));
    ++i;
  }
  if (i < width) put_repeat(row, col + i, attr, width - i, ' ');
}

int count_text_lines(const char* text, int length) {
  int count = 0;
  if (length > HELP_TEXT_MAX + 1) length = HELP_TEXT_MAX + 1;
  for (int i = 0; i < length; ++i)
    if (text[i] == '\r' || text[i] == FORM_FEED) ++count;
  return count;
}

void help_view_reset() { state = HelpViewState{}; }

void help_reset() {
  help_store_reset();
  help_view_reset();
  help_edit_reset();
  record_file_reset();
}
