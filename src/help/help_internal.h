#pragma once
// Pieces shared between the viewer's files of the help folder (help_view.cc, help_layout.cc,
// help_edit.cc) and their tests; not part of the contract with the application (help.h) nor of
// the store (help_store.h, which these files stand on).
//
// What one viewer works on is passed explicitly: the layout of the entry (the store's
// HelpLayout) and a HelpView that the viewer owns for as long as it runs. The help system
// handles one request at a time; every function here needs the screen runtime opened.

#include <string>

#include "help/help_store.h"

// The viewer's position in the text shown, from open_help_window to Esc.
struct HelpView {
  int help_key = 0;  // the entry shown (>= 1)
  int top_line = 1;  // 1-based text line on the first text row of the window
  int hscroll = 0;   // columns of each line scrolled off to the left, 0 .. 132 - width
  int end_flag = 0;  // nonzero: the next drawing shows "*** End of Help ***", then clears it
};

// ---------------------------------------------------------------- viewer (help_view.cc)
// One help request for help_key (0: nothing happens) on the files base.HLP / base.NDX: opens
// them, offers to create a missing entry (F10), shows it and closes the files on every way
// out. Returns HELP_DONE when the text was shown, else HELP_FAILED.
int help_view(const char* base, int help_key);
// Shows the text of current_entry in a window laid out by layout and scrolls it until Esc;
// F2 runs the options menu. view->help_key names the entry; the position starts at 1, 0.
void view_help_text(HelpLayout* layout, HelpView* view);
// Draws the visible part of help_text in the current window by layout and view; clears
// view->end_flag after showing the end marker.
void draw_help_text(const HelpLayout* layout, HelpView* view);
// Opens the framed help window of layout (it becomes the current window).
void open_help_window(const HelpLayout* layout);
// Copies the line at position (up to CR, form feed, or size - 1 bytes) into line and returns
// the start of the next one (past CR LF). position must reach a form feed.
const char* next_text_line(const char* position, char* line, int size);
// Writes text at row, col of the current window in attr over width columns, tabs expanded to
// multiples of tab_setting (below 1 counts as 1), the rest filled with blanks.
void put_expanded_line(int row, int col, int attr, int width, const char* text, int tab_setting);
// The number of lines (CRs and form feeds) among the first length bytes of text (at most
// HELP_TEXT_MAX + 1).
int count_text_lines(const char* text, int length);
// The one-line error box on screen line 24: kind 0 "Help message not found, F10 to create"
// (ends on Return or F10), kind 1 "Unable to create help file" (ends on Return). Returns the
// key that ended it.
int help_error_box(int kind);
// Installs the viewer's hooks into the store and the record file layer (messages in the
// message box, the create question, the progress box, the key wait, program_exit closing
// the record files). help_set_file calls it.
void help_install_hooks();

// ---------------------------------------------------------------- layout (help_layout.cc)
// The options menu behind F2 (resize, move, edit, set-up, save). Changes layout and view.
void help_options_menu(HelpLayout* layout, HelpView* view);
// Resize and move with the arrow keys: Return keeps the change, Esc restores the old size
// or place. The window is drawn again with view.
void resize_help_window(HelpLayout* layout, HelpView* view);
void move_help_window(HelpLayout* layout, HelpView* view);
// The set-up dialog for frame style, frame and text attributes and the tab setting; changes
// layout in memory only.
void help_setup_dialog(HelpLayout* layout);

// ---------------------------------------------------------------- editing (help_edit.cc)
// Edits the text of entry view->help_key with the outside editor and stores what comes
// back as a new copy; draws the text again. Returns HELP_DONE when a new text was stored, else
// HELP_FAILED (nothing stored, the reason shown). Files open.
int edit_help_text(const HelpLayout* layout, HelpView* view);
// The editor selection dialog: asks for the editor's name (at most 10 characters).
void select_editor();
// The length of help_text up to and including its form feed; 0 with "No FormFeed in
// buffer_size" shown when the buffer holds none.
int help_text_length();
// Writes the first count - 1 bytes of help_text (the form feed left out) to path for the
// editor, line ends as LF (and in UTF-8 under a UTF-8 locale). Returns HELP_DONE, or
// HELP_FAILED when the file could not be written whole (errno set; the file is removed).
int write_text_file(const char* path, int count);
// Reads path back into help_text (at most HELP_TEXT_MAX bytes, with a message when cut),
// decoded from UTF-8 under a UTF-8 locale (with a message counting the characters that became
// '?'), CR restored before each bare LF, control characters other than Tab, CR and LF made
// blanks (and bytes 128-255 too under other locales). Returns the bytes read; the text is
// closed with a form feed behind them.
int read_text_file(const char* path);
// Stores the text the editor left in the work directory as a new copy of entry key (>= 1),
// updating the waste count once it is in place. Returns HELP_DONE when stored, else
// HELP_FAILED with nothing changed.
int store_edited_text(int key);

// Finds the editor as execv wants it: a name holding '/' is used as given; any other name is
// looked for beside the program first (find_beside_program: the qc installed or built with
// it), then along PATH (absolute entries only). HELP_DONE and the path in out, else
// HELP_FAILED.
int find_editor(const char* name, char* out, int size);

// The help text's bytes (code page 437) as the editor gets them under a UTF-8 locale: each
// byte 128-255 as the UTF-8 of its glyph (cp437_unicode), every other byte as it is.
std::string help_text_to_utf8(const char* text, int count);
// Back again: ASCII as it is, the glyph of a byte 128-255 as that byte; any other character
// and every malformed sequence become one '?' each, counted in *replaced.
std::string help_text_from_utf8(const std::string& bytes, int* replaced);
// Removes the private edit directories (kestrano-edit-*) in tmp that copies killed while
// editing left behind: only directories (never a symbolic link, nor anything through one)
// owned by this user, whose lock file no living process holds (or, without a lock file, older
// than a minute). This copy's own directory stays.
void remove_stale_edit_dirs(const char* tmp);

void help_view_reset();
void help_edit_reset();
