#pragma once
// Pieces shared between the .cc files of the help folder (and its tests and the help compile
// tool); not part of the contract with the application.
//
// The store (help_store.cc) owns the entry being shown: its index record, its decoded layout
// and its text buffer, and the waste counter. The viewer, the layout editor and the editing
// step reach them through the accessors below; the help system handles one request at a time.

#include <cstdint>

constexpr int HELP_TEXT_MAX = 8191;
constexpr int HELP_HEADER_SIZE = 40;
constexpr int HELP_INDEX_RECORD_SIZE = 6;
// waste_count above this makes close_help_files compact the files.
constexpr int HELP_WASTE_LIMIT = 40;

struct HelpIndexRecord {
  int32_t offset = 0;   // of the entry's header in the help text file
  uint16_t length = 0;  // of its text, closing form feed included
};

struct HelpLayout {
  int16_t top = 0;
  int16_t left = 0;
  int16_t width = 0;
  int16_t height = 0;
  int16_t box_style = 0;
  int16_t box_attr = 0;
  int16_t display_attr = 0;
  int16_t flag = 0;
  int16_t tab_setting = 0;
};

constexpr HelpLayout DEFAULT_HELP_LAYOUT = {12, 1, 80, 12, 0, 1, 1, 0, 4};

// ---------------------------------------------------------------- store state
HelpIndexRecord& current_entry();
HelpLayout& help_layout();
char* help_text();  // HELP_TEXT_MAX + 1 bytes
int get_waste_count();
void set_waste_count(int count);
int help_text_handle();   // -1 while closed
int help_index_handle();
// Makes two handles opened through the record file layer the store's files (the compile tool
// writes a new pair without the viewer's opening rules). The store closes them as its own.
void help_attach_files(int text_handle, int index_handle);

// ---------------------------------------------------------------- store (help_store.cc)
long fsize(int handle);
int help_entry_count();
void load_waste_count();
void save_waste_count();
int read_index_record(int key);
void write_index_record(int key);
int read_hdr(HelpIndexRecord* entry);
int write_hdr(HelpIndexRecord* entry);
int read_help(HelpIndexRecord* entry);
int write_help(HelpIndexRecord* entry);
void put_hex(int value, char* field, int width);
int get_hex(const char* field, int width);
int open_help_files(const char* base, int key);
int extend_help_file(int key);
int rebuild_help_index();
int close_help_files(const char* base);
int help_error_box(int kind);

// The short lock that guards appending to the help files and rewriting a header, so that two
// copies of the program editing help at once cannot write over each other. Nested calls
// count; only the outermost takes and drops the lock. help_lock returns 1, or 0 (with the
// message shown) when another copy holds it for longer than the retries allow.
int help_lock();
void help_unlock();

// Messages of the store go to the message box; the compile tool, which has no screen, sends
// them to the standard error stream instead.
void help_set_batch_mode(bool batch);
void help_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Test hook: when n > 0, the n-th write step of the next compaction fails as a full disk
// would (0 turns it off).
void help_fail_compaction_step(int n);

// The five paths of a base name: ".HLP", ".NDX", ".ohf", ".onf".
enum HelpPath { HELP_PATH_TEXT, HELP_PATH_INDEX, HELP_PATH_NEW_TEXT, HELP_PATH_NEW_INDEX };
void help_path(char* out, int size, const char* base, HelpPath which);

// ---------------------------------------------------------------- viewer (help_view.cc)
int current_help_key();
void set_current_help_key(int key);  // tests; help_view sets it for each request
int help_view(const char* base, int help_key);
void view_help_text(HelpLayout* layout);
void draw_help_text(HelpLayout* layout);
void open_help_window(HelpLayout* layout);
const char* next_text_line(const char* position, char* line, int size);
void put_expanded_line(int row, int col, int attr, int width, const char* text, int tab_setting);
int count_text_lines(const char* text, int length);
int& help_top_line();
int& help_hscroll();
int& help_end_flag();

// ---------------------------------------------------------------- layout (help_layout.cc)
void help_options_menu(HelpLayout* layout);
void resize_help_window(HelpLayout* layout);
void move_help_window(HelpLayout* layout);
void help_setup_dialog(HelpLayout* layout);

// ---------------------------------------------------------------- editing (help_edit.cc)
int edit_help_text();
void select_editor();
int help_text_length();
void write_text_file(const char* path, int count);
int read_text_file(const char* path);
int store_edited_text();
// Finds the editor along PATH as execv wants it: a name holding '/' is used as given; any
// other name is looked for in each PATH directory (empty entries and "." skipped, so the
// shared current directory is never searched). 1 and the path in out, else 0.
int find_editor(const char* name, char* out, int size);

void help_store_reset();
void help_view_reset();
void help_edit_reset();
