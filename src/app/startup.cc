// Start-up and shut-down of the directory: the fixed settings the runtime and the help system
// read, the start-up screen with the frame and labels of the entry form, the tables that
// describe the record to the file manager, and opening and closing the data file.

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "app/app.h"
#include "cli/cli.h"
#include "filemgr/filemgr.h"
#include "help/help.h"
#include "help/help_store.h"
#include "input/input.h"
#include "phone/phone.h"
#include "screen/screen.h"

const uint8_t app_colour_attributes[16] = {0x00, 0x03, 0x6F, 0x2F, 0x13, 0x0F, 0x6E, 0x0C,
                                           0x1F, 0x0E, 0x1F, 0x2F, 0x3F, 0x4F, 0x5F, 0x6F};
const uint8_t app_mono_attributes[16] = {0x00, 0x07, 0x70, 0x01, 0x87, 0x0F, 0xF0, 0x09,
                                         0x8F, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07};

namespace {

// The field table is the directory's one table (directory_fields); app_startup writes each
// field's record offset into it, as the file manager reads them.
FieldDef* const field_table = directory_fields();

struct StartupState {
  int data_file = -1;
  int16_t key_table[DIRECTORY_KEY_WORDS] = {};
};
StartupState state;

// Box element codes are style * 11 + element: style 0 single lines, style 3 double lines.
constexpr int BOX_ATTR = 1 | BOX_FLAG;
constexpr int SINGLE = 0 * 11;
constexpr int DOUBLE = 3 * 11;
enum : int {
  TOP_RIGHT = 1,
  TOP_LEFT = 2,
  BOTTOM_LEFT = 3,
  BOTTOM_RIGHT = 4,
  HORIZONTAL = 7,
  VERTICAL = 8,
};

// One run of box elements: count cells from (row, col), across or (down) below each other.
struct BoxRun {
  int16_t row, col, count, code;
  bool down;
};
// The title box's lower edge lies on the top line of the form frame (rows 4 to 8).
constexpr BoxRun startup_boxes[] = {
    {2, 35, 1, DOUBLE + TOP_LEFT, false},     {2, 36, 8, DOUBLE + HORIZONTAL, false},
    {2, 44, 1, DOUBLE + TOP_RIGHT, false},    {3, 35, 1, DOUBLE + VERTICAL, false},
    {3, 44, 1, DOUBLE + VERTICAL, false},     {4, 3, 1, SINGLE + TOP_LEFT, false},
    {4, 4, 31, SINGLE + HORIZONTAL, false},   {4, 35, 1, DOUBLE + BOTTOM_LEFT, false},
    {4, 36, 8, DOUBLE + HORIZONTAL, false},   {4, 44, 1, DOUBLE + BOTTOM_RIGHT, false},
    {4, 45, 33, SINGLE + HORIZONTAL, false},  {4, 78, 1, SINGLE + TOP_RIGHT, false},
    {5, 3, 3, SINGLE + VERTICAL, true},       {5, 78, 3, SINGLE + VERTICAL, true},
    {8, 3, 1, SINGLE + BOTTOM_LEFT, false},   {8, 4, 74, SINGLE + HORIZONTAL, false},
    {8, 78, 1, SINGLE + BOTTOM_RIGHT, false},
};

struct TextAt {
  int16_t row, col;
  const char* text;
};
constexpr TextAt startup_texts[] = {
    {3, 36, "KESTRANO"},
    {13, 2, "'KESTRANO'--"},
    {13, 14, "Name and telephone number cross-referenc"},
    {13, 54, "e.  Press F1 for help."},
    {15, 28, "Kestrano 1.0"},
    {17, 28, "Written by the Kestrano developers"},
};
constexpr TextAt form_labels[] = {
    {5, 4, "First Name"},
    {5, 37, "Last Name"},
    {7, 5, "Telephone"},
    {7, 35, "Company Name"},
};

void put_texts(const TextAt* texts, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    put_string(texts[i].row, texts[i].col, 1, 80, texts[i].text);
  }
}

// The longest base name the help store keeps for the shipped files.
constexpr size_t SHIPPED_PATH_MAX = 255;

bool file_exists(const char* path) { return access(path, F_OK) == 0; }

// The help files beside the program (a build tree): their base name into base when both are
// there and the name fits.
bool help_beside_program(char* base, size_t size) {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = 0;
  char* slash = std::strrchr(path, '/');
  if (!slash) return false;
  *slash = 0;
  char text[PATH_MAX + 16], index[PATH_MAX + 16];
  std::snprintf(text, sizeof text, "%s/kestrano.HLP", path);
  std::snprintf(index, sizeof index, "%s/kestrano.NDX", path);
  if (!file_exists(text) || !file_exists(index)) return false;
  int written = std::snprintf(base, size, "%s/kestrano", path);
  return written > 0 && size_t(written) < size;
}

// A directory whose help files were copied before an entry was shipped gets that entry when
// its files open, and keeps every entry it has. The shipped files are those beside the
// program when it runs from its build tree, else the installed ones; a name the help store
// cannot hold names nothing, rather than other files.
void name_shipped_help() {
  char base[SHIPPED_PATH_MAX + 1];
  if (help_beside_program(base, sizeof base) || cli_installed_help_base(base, sizeof base)) {
    help_set_shipped_files(base);
  }
}

// SIGTERM or SIGHUP while waiting for a key: write out and close the data file so that no
// index is left half written, then end as the normal exit does.
void terminate_run() {
  close_data_files();
  char no_env[] = "";
  program_exit(no_env, "");
}

}  // namespace

int data_file() { return state.data_file; }
FieldDef* directory_field_table() { return field_table; }
const int16_t* directory_key_table() { return state.key_table; }

void draw_startup_screen() {
  for (const BoxRun& run : startup_boxes) {
    if (run.down) {
      put_repeat_down(run.row, run.col, BOX_ATTR, run.count, run.code);
    } else {
      put_repeat(run.row, run.col, BOX_ATTR, run.count, run.code);
    }
  }
  put_texts(startup_texts, sizeof startup_texts / sizeof startup_texts[0]);
}

void draw_form_labels() {
  draw_startup_screen();
  put_texts(form_labels, sizeof form_labels / sizeof form_labels[0]);
}

void app_startup() {
  set_insert_mode(0);
  help_set_file("", "kestrano.hlp");
  name_shipped_help();
  // The first window initialises the video state, which decides colour or monochrome.
  win_open(1, 1, 24, 80);
  set_editor_name("qc");
  set_attribute_table(colour_mode() ? app_colour_attributes : app_mono_attributes);
  draw_form_labels();
  clear_form();
  std::memcpy(state.key_table, directory_keys, sizeof directory_keys);
  for (int i = 0; i < DIRECTORY_KEY_COUNT; ++i) {
    field_table[i].offset = int16_t(field_specs[i].offset);
  }
  set_help_handler(help_request);
  set_terminate_handler(terminate_run);
}

int open_data_files() {
  win_open(22, 1, 3, 80);
  win_frame(0, 1);
  put_text(2, 25, 1, "%s", "Opening Files ... Please Wait");
  screen_flush();
  char base_name[] = "KESTRANS";
  // Files made by a first run store code page 437 unless KESTRANO_ENCODING says UTF-8.
  fm_set_create_encoding(creation_encoding());
  // The number index keeps every telephone number findable as a number (by import, sync
  // and kestrano who); a directory made before it gets it now when this copy has it alone,
  // under the region KESTRANO_REGION gives (none for a value that names none).
  char region[PHONE_REGION_SIZE];
  if (environment_region(region) < 0) region[0] = '\0';
  use_number_index(region);
  int made_result = 0;
  number_index_make(region, &made_result);
  state.data_file = fm_open(base_name, DIRECTORY_RECORD_LENGTH, 1, state.key_table,
                            DIRECTORY_KEY_COUNT, field_table);
  if (state.data_file < 0) {
    // fm_open has shown why; the screen is cleared on the way out.
    state.data_file = -1;
    char no_env[] = "";
    program_exit(no_env, "");
  }
  win_close();
  return 0;
}

void show_journal_notice() {
  const char* kept = fm_journal_set_aside(state.data_file);
  if (!kept[0]) return;
  // A box holds 64 columns: what happened, the kept file, what to run.
  show_message("The journal did not fit the files and was not replayed");
  show_message("Kept as %.56s", kept);
  show_message("kestrano check tells whether the files are sound");
}

void close_data_files() {
  if (state.data_file < 0) {
    return;
  }
  int file = state.data_file;
  state.data_file = -1;
  fm_close(file);
}

void startup_state_reset() {
  state = StartupState{};
}
