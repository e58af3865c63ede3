// The list window of Inquire (F3 while a record is shown): one line a record in the chosen
// index's order over the lower part of the screen, the form staying visible above it; F4
// (or F2, which Ctrl-F gives) opens the find line in its bottom frame, and the list then
// shows only the records that hold every word typed (finding anywhere, directory.h).
//
// Nothing is kept between keys but the lines shown, the highlight and what has been typed:
// every key reads the lines again through the file manager's peeks, which find their place
// again in the index, so what other copies added, changed or deleted shows at the next key.
// Reading takes no lock, so records held by another copy are listed; only Enter takes the
// chosen record's lock, as a step onto it does.
//
// A find may have to read far for a screen of matches (all the index, for a text that no
// record holds), so the lines are read by a job done in batches between keys: each batch is
// one short read section of the directory, nothing is drawn while one is held, and a key
// typed meanwhile is taken at once when it changes the text (the find starts again) or
// clears it; any other key waits until the lines it acts on are there.

#include <time.h>

#include <cstring>
#include <string>
#include <string_view>

#include "app/app.h"
#include "directory/directory.h"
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
// The find line: " Find: " and at most MAX_FIND bytes of text in the bottom frame.
constexpr const char* FIND_LABEL = " Find: ";
constexpr int FIND_LABEL_WIDTH = 7;
constexpr int FIND_COL = 3;
constexpr int MAX_FIND = 40;
constexpr const char* NO_MATCH = "No record holds that text";
// A job that reads far shows what it has found every so often.
constexpr long long DRAW_EVERY_MS = 100;
// The first batch of a reading takes what a screen needs; later ones grow to the largest,
// so that a find over a sparse match takes few read sections.
constexpr int FIRST_BATCH = 16;

constexpr const char* LIST_PROMPT =
    "^F1^ Help  ^Arrows^ Move  ^F4^ Find  ^Enter^ Select  ^Esc^ Exit> INQUIRE ";
constexpr const char* FIND_PROMPT =
    "^F1^ Help  ^Arrows^ Move  ^Enter^ Select  ^Esc^ Clear> FIND ";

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

// A window of lines: the entries and records, top first, and the highlighted row.
struct Lines {
  FmEntry entries[LIST_LINES] = {};
  DirectoryRecord records[LIST_LINES] = {};
  int count = 0;
  int row = 0;
};

// One reading of the index in batches: from an edge or strictly beyond an entry, in one
// direction, until `want` records that the find takes have been met or the index ends.
struct Seek {
  bool from_edge = true;  // from the first entry (forward) or the last (back)
  FmEntry from = {};      // else from beyond this one, the last entry looked at
  int direction = 1;
  int want = 0;
  int found = 0;
  int batch = FIRST_BATCH;
  FmEntry last = {};  // the last record taken
};

// What a job is doing: moving the highlight over `want` records (AWAY), finding the top
// above a target (UP), reading the lines down from the top (DOWN), and filling the window
// from above where the index ends sooner (FILL).
enum Phase { IDLE, AWAY, UP, DOWN, FILL };

struct Job {
  int phase = IDLE;
  Seek seek;
  Lines lines;
  // The record the highlight goes to, and the window row it is to stand on.
  bool have_target = false;
  FmEntry target = {};
  int row = 0;
  // DOWN read from this entry on (from the first record of all when down_from_edge): FILL
  // goes up from there.
  bool down_from_edge = false;
  FmEntry down_top = {};
  // AWAY: the bell when no record lies that way; from an edge (Home, End), the bell also
  // when the record found is the one highlighted already.
  bool edge = false;
  FmEntry highlighted = {};
  long long drawn_ms = 0;
};

struct ListState {
  int key_number = 1;
  int encoding = TEXT_CP437;  // the directory's (what is typed is stored so too)
  char typed[MAX_TYPED + 1] = {};
  int typed_length = 0;
  // The find line: open or not, its text (UTF-8 in NFC, whatever the directory stores) and
  // the search made of it.
  bool find_open = false;
  std::string find_text;
  RecordSearch search;
  int words = 0;
  int cursor_before_find = 0;  // the cursor code to select again when the find line closes
  Lines shown;  // what the window shows: the keys act on it
  Job job;
  // A key that waits for the job (any but the text's and Esc).
  KeyCode pending = 0;
  // Room for one batch of peeks.
  FmEntry batch_entries[FM_PEEK_BATCH_MAX] = {};
  DirectoryRecord batch_records[FM_PEEK_BATCH_MAX] = {};
};

long long milliseconds_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

bool same_entry(const FmEntry& a, const FmEntry& b) {
  return a.recno == b.recno && std::memcmp(a.key, b.key, sizeof a.key) == 0;
}

Seek seek_from(const FmEntry* from, int direction, int want) {
  Seek s;
  s.from_edge = from == nullptr;
  if (from) s.from = *from;
  s.direction = direction;
  s.want = want;
  return s;
}

// ---------------------------------------------------------------- the job's steps

void start_down(Job& job, const FmEntry* top);

// Sets the job to read the window with the highlight on target at window row `row` (fewer
// rows when fewer records lie above it): first the records above it, then the lines down.
void start_show(Job& job, const FmEntry& target, int row) {
  job.have_target = true;
  job.target = target;
  job.row = row;
  job.lines.count = 0;
  if (row > 0) {
    job.phase = UP;
    job.seek = seek_from(&target, -1, row);
    return;
  }
  job.lines.row = 0;
  start_down(job, &target);
}

// The lines down from top itself (from the first record with top null).
void start_down(Job& job, const FmEntry* top) {
  job.phase = DOWN;
  job.lines.count = 0;
  job.down_from_edge = top == nullptr;
  if (top) {
    job.down_top = *top;
    const FmEntry before = fm_place_before(*top);
    job.seek = seek_from(&before, 1, LIST_LINES);
  } else {
    job.seek = seek_from(nullptr, 1, LIST_LINES);
  }
}

// The highlight moved `steps` records that the find takes (negative: back) from the entry
// given, or from an edge with from null (1: the first, -1: the last), then shown at `row`.
void start_away(Job& job, const FmEntry* from, int steps, int row, bool edge) {
  job.phase = AWAY;
  job.seek = seek_from(from, steps < 0 ? -1 : 1, steps < 0 ? -steps : steps);
  job.row = row;
  job.edge = edge;
}

// Takes one record the seek met. Returns true when the seek has what it wants.
bool take(Job& job, const FmEntry& entry, const DirectoryRecord& record) {
  Seek& s = job.seek;
  s.last = entry;
  ++s.found;
  Lines& l = job.lines;
  if (job.phase == DOWN) {
    l.entries[l.count] = entry;
    l.records[l.count] = record;
    ++l.count;
  } else if (job.phase == FILL) {
    std::memmove(&l.entries[1], &l.entries[0], sizeof l.entries[0] * size_t(l.count));
    std::memmove(&l.records[1], &l.records[0], sizeof l.records[0] * size_t(l.count));
    l.entries[0] = entry;
    l.records[0] = record;
    ++l.count;
    ++l.row;  // the highlight stays on its record
  }
  return s.found >= s.want;
}

// The highlight of finished lines: on the target when they hold it, else near its row.
void settle_highlight(Job& job) {
  Lines& l = job.lines;
  if (job.have_target) {
    for (int i = 0; i < l.count; ++i)
      if (same_entry(l.entries[i], job.target)) l.row = i;
  }
  if (l.row >= l.count) l.row = l.count - 1;
  if (l.row < 0) l.row = 0;
}

// What follows a seek that has ended (wanted records found, or the index ended).
void next_phase(ListState& ls, Job& job) {
  Seek& s = job.seek;
  switch (job.phase) {
    case AWAY:
      if (s.found == 0 || (job.edge && ls.shown.count > 0 && same_entry(s.last, job.highlighted))) {
        beep();  // nothing to move to: the lines are read again where they stand
        if (ls.shown.count > 0) {
          start_show(job, ls.shown.entries[ls.shown.row], ls.shown.row);
        } else {
          start_down(job, nullptr);
        }
        return;
      }
      start_show(job, s.last, job.row);
      return;
    case UP: {
      // The top: as far up as the records above went.
      const FmEntry top = s.found > 0 ? s.last : job.target;
      job.lines.row = s.found;
      start_down(job, &top);
      return;
    }
    case DOWN:
      if (job.lines.count < LIST_LINES && !job.down_from_edge) {
        // The index ended below: the window fills from above the entry the lines were read
        // from (everything from it down has been looked at), unless that was the first
        // record of all.
        const FmEntry from = job.down_top;
        job.phase = FILL;
        job.seek = seek_from(&from, -1, LIST_LINES - job.lines.count);
        return;
      }
      break;
    default:
      break;
  }
  settle_highlight(job);
  job.phase = IDLE;
}

// One batch of the job. Returns a status of the file manager (0 while all is well).
int job_step(ListState& ls) {
  Job& job = ls.job;
  Seek& s = job.seek;
  int got = 0;
  FmEntry last = s.from;
  const FmEntry from = s.from;
  int status = fm_peek_batch(data_file(), s.from_edge ? nullptr : &from, s.direction, s.batch,
                             ls.batch_entries, ls.batch_records, &got, &last);
  if (status != 0 && status != FM_END_OF_FILE && status != FM_TOP_OF_FILE) return status;
  if (s.batch < FM_PEEK_BATCH_MAX) s.batch = s.batch * 2 < FM_PEEK_BATCH_MAX ? s.batch * 2 : FM_PEEK_BATCH_MAX;
  bool done = false;
  for (int i = 0; i < got && !done; ++i) {
    if (!search_record_matches(&ls.search, ls.encoding, ls.batch_records[i])) continue;
    done = take(job, ls.batch_entries[i], ls.batch_records[i]);
    if (done) last = ls.batch_entries[i];
  }
  s.from = last;
  if (got > 0 || status == 0) s.from_edge = false;
  if (status != 0) done = true;  // the index ended
  if (done) next_phase(ls, job);
  return 0;
}

// ---------------------------------------------------------------- drawing

void draw_frame() {
  win_frame(0, FRAME_ATTR);
  int col = 2;
  for (const Column& c : columns) {
    put_string(1, col, FRAME_ATTR, c.width, c.title);
    col += c.width + 1;
  }
}

// The bottom frame: the find line when it is open (the cursor after its text), else the
// prefix typed, else the frame's line alone.
void draw_typed(const ListState& ls) {
  put_repeat(WINDOW_ROWS, 2, FRAME_ATTR | BOX_FLAG, LINE_WIDTH, HORIZONTAL);
  if (ls.find_open) {
    put_string(WINDOW_ROWS, FIND_COL, FRAME_ATTR, FIND_LABEL_WIDTH, FIND_LABEL);
    const int col = FIND_COL + FIND_LABEL_WIDTH;
    const int shown = put_utf8(WINDOW_ROWS, col, FRAME_ATTR, MAX_FIND, ls.find_text.data(),
                               ls.find_text.size());
    put_char(WINDOW_ROWS, col + shown, FRAME_ATTR, ' ');
    set_cursor_pos(WINDOW_ROWS, col + shown);
    return;
  }
  if (ls.typed_length > 0) {
    put_char(WINDOW_ROWS, 3, FRAME_ATTR, ' ');
    int shown = ls.encoding == TEXT_UTF8
                    ? put_utf8(WINDOW_ROWS, 4, FRAME_ATTR, MAX_TYPED, ls.typed, size_t(ls.typed_length))
                    : put_string(WINDOW_ROWS, 4, FRAME_ATTR, ls.typed_length, ls.typed);
    put_char(WINDOW_ROWS, 4 + shown, FRAME_ATTR, ' ');
  }
}

void draw_lines(const ListState& ls) {
  const Lines& l = ls.shown;
  for (int i = 0; i < LIST_LINES; ++i) {
    int row = i + 2;
    if (i >= l.count) {
      put_repeat(row, 2, NORMAL_ATTR, LINE_WIDTH, ' ');
      if (i == 0 && ls.words > 0 && ls.job.phase == IDLE) put_string(row, 3, NORMAL_ATTR, LINE_WIDTH - 1, NO_MATCH);
      continue;
    }
    int attr = i == l.row ? HIGHLIGHT_ATTR : NORMAL_ATTR;
    const char* record = reinterpret_cast<const char*>(&l.records[i]);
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

// The job's lines become the window's.
void adopt(ListState& ls) {
  ls.shown = ls.job.lines;
  if (ls.job.phase != IDLE) {
    // Lines still being read: the highlight where it will be when they hold it.
    Lines& l = ls.shown;
    if (l.row >= l.count) l.row = l.count > 0 ? l.count - 1 : 0;
  }
  draw_lines(ls);
  ls.job.drawn_ms = milliseconds_now();
}

// ---------------------------------------------------------------- keys

// Reads the window again around the highlight as it stands (from the first record when
// nothing is shown).
void show_again(ListState& ls) {
  if (ls.shown.count > 0) {
    start_show(ls.job, ls.shown.entries[ls.shown.row], ls.shown.row);
  } else {
    start_down(ls.job, nullptr);
  }
  ls.job.drawn_ms = milliseconds_now();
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
  start_show(ls.job, found, 0);
  return true;
}

// The character a key types, as UTF-8; empty for a key that types none. In a code page 437
// directory the prefix takes ASCII only (a key holds what the code page stores); the find
// line takes any character, since it is compared through the fold.
std::string typed_character(KeyCode key, bool any) {
  std::string bytes;
  if (key >= 32 && key <= 126) {
    bytes = char(key);
  } else if (any && (key == KEY_CHARACTER || (key >= 128 && key <= 254))) {
    text_append_utf8(&bytes, get_typed_char());
  }
  return bytes;
}

// The text with a character added, in NFC; empty when it would not fit or the character is
// not one the screen shows (the bell then).
std::string with_character(std::string_view text, const std::string& bytes, size_t limit) {
  const std::string grown = text_nfc(std::string(text) + bytes);
  const TextCluster last = text_cluster_at(grown, text_cluster_before(grown, grown.size()));
  if (grown.size() > limit || last.show != TEXT_SHOWN) return "";
  return grown;
}

// The find text has changed: the search made again and, when its words changed, the find
// started again from the first record of the index.
void find_changed(ListState& ls) {
  RecordSearch search;
  const int words = search_compile(ls.find_text, &search);
  if (search.words == ls.search.words) return;
  ls.search = std::move(search);
  ls.words = words;
  if (words > 0) {
    ls.job.have_target = false;
    ls.job.lines.row = 0;
    start_down(ls.job, nullptr);
    ls.job.drawn_ms = milliseconds_now();
  } else {
    show_again(ls);  // the whole list again, where the highlight stands
  }
}

void open_find(ListState& ls) {
  ls.find_open = true;
  ls.typed_length = 0;
  ls.typed[0] = 0;
  show_prompt(FIND_PROMPT);
  ls.cursor_before_find = set_cursor(1);
  draw_typed(ls);
}

// Esc on the find line: the find goes, the whole list comes back around the highlight.
void close_find(ListState& ls) {
  ls.find_open = false;
  ls.find_text.clear();
  search_compile("", &ls.search);
  ls.words = 0;
  show_prompt(LIST_PROMPT);
  set_cursor(ls.cursor_before_find);
  show_again(ls);
  draw_typed(ls);
}

// A key that changes the find text (a character, Backspace). True when it was one.
bool find_key(ListState& ls, KeyCode key) {
  if (key == KEY_BACKSPACE) {
    if (ls.find_text.empty()) {
      beep();
      return true;
    }
    ls.find_text.resize(text_cluster_before(ls.find_text, ls.find_text.size()));
  } else {
    const std::string bytes = typed_character(key, true);
    if (bytes.empty()) return false;
    const std::string grown = with_character(ls.find_text, bytes, MAX_FIND);
    if (grown.empty()) {
      beep();
      return true;
    }
    ls.find_text = grown;
  }
  draw_typed(ls);
  // The text typed shows at once, whatever the find then reads.
  screen_flush();
  find_changed(ls);
  return true;
}

bool moving_key(KeyCode key) {
  return key == KEY_DOWN || key == KEY_UP || key == KEY_PGDN || key == KEY_PGUP || key == KEY_HOME ||
         key == KEY_END;
}

// A moving key: the job that moves the highlight.
void move_key(ListState& ls, KeyCode key) {
  Lines& l = ls.shown;
  if (l.count == 0) {
    beep();  // every record has gone, or none holds the text: nothing to move over
    show_again(ls);
    return;
  }
  const FmEntry& at = l.entries[l.row];
  ls.job.highlighted = at;
  switch (key) {
    case KEY_DOWN:
      if (l.row + 1 < l.count) {
        // Within the lines: the top stays.
        ls.job.have_target = true;
        ls.job.target = l.entries[l.row + 1];
        const FmEntry top = l.entries[0];
        ls.job.lines.row = l.row + 1;
        start_down(ls.job, &top);
      } else {
        // From the bottom line the window scrolls.
        start_away(ls.job, &at, 1, LIST_LINES - 1, false);
      }
      break;
    case KEY_UP:
      if (l.row > 0) {
        ls.job.have_target = true;
        ls.job.target = l.entries[l.row - 1];
        const FmEntry top = l.entries[0];
        ls.job.lines.row = l.row - 1;
        start_down(ls.job, &top);
      } else {
        start_away(ls.job, &at, -1, 0, false);
      }
      break;
    case KEY_PGDN:
      start_away(ls.job, &at, LIST_LINES, l.row, false);
      break;
    case KEY_PGUP:
      start_away(ls.job, &at, -LIST_LINES, l.row, false);
      break;
    case KEY_HOME:
      start_away(ls.job, nullptr, 1, 0, true);
      break;
    default:  // KEY_END
      start_away(ls.job, nullptr, -1, LIST_LINES - 1, true);
      break;
  }
  ls.job.drawn_ms = milliseconds_now();
  // Moving ends the typing: the next character starts a new prefix.
  ls.typed_length = 0;
  ls.typed[0] = 0;
}

// A character or Backspace while the find line is closed: the jump by the prefix typed.
void prefix_key(ListState& ls, KeyCode key, int* status) {
  if (key == KEY_BACKSPACE) {
    if (ls.typed_length == 0) {
      beep();
      show_again(ls);
      return;
    }
    // The last character typed goes, all of it (its bytes in a UTF-8 directory).
    ls.typed_length = ls.encoding == TEXT_UTF8
                          ? int(text_cluster_before(std::string_view(ls.typed, size_t(ls.typed_length)),
                                                    size_t(ls.typed_length)))
                          : ls.typed_length - 1;
    ls.typed[ls.typed_length] = 0;
    if (ls.typed_length == 0 || !jump_to_typed(ls, status)) show_again(ls);
    return;
  }
  // A character typed as the directory stores it: ASCII, or in a UTF-8 directory any
  // character it can show (one of the code page's keys or KEY_CHARACTER).
  const std::string bytes = typed_character(key, ls.encoding == TEXT_UTF8);
  if (bytes.empty()) {
    show_again(ls);  // other keys are not the list's
    return;
  }
  const size_t limit = size_t(key_fields[ls.key_number - 1].width) < size_t(MAX_TYPED)
                           ? size_t(key_fields[ls.key_number - 1].width)
                           : size_t(MAX_TYPED);
  const std::string typed = with_character(std::string_view(ls.typed, size_t(ls.typed_length)), bytes, limit);
  if (typed.empty()) {
    beep();
    show_again(ls);
    return;
  }
  const int before = ls.typed_length;
  std::memcpy(ls.typed, typed.data(), typed.size());
  ls.typed_length = int(typed.size());
  ls.typed[ls.typed_length] = 0;
  if (!jump_to_typed(ls, status)) {
    ls.typed_length = before;
    ls.typed[ls.typed_length] = 0;
    if (*status == 0) beep();
    show_again(ls);
  }
}

// A failure of the file manager's reading: its box has been shown or is shown here.
void report(int status) {
  if (status != 0) show_status(status);
}

// Keys taken while a job runs: those that change the find text, and Esc.
bool live_key(const ListState& ls, KeyCode key) {
  if (!ls.find_open) return false;
  return key == KEY_ESC || key == KEY_BACKSPACE || !typed_character(key, true).empty();
}

// Runs the job until it is done or a key waits; draws its lines when done, or now and then
// while it reads far. Returns a status.
int run_job(ListState& ls) {
  while (ls.job.phase != IDLE) {
    if (ls.pending == 0 && key_waiting()) return 0;
    const int status = job_step(ls);
    if (status != 0) {
      ls.job.phase = IDLE;
      return status;
    }
    if (ls.job.phase == IDLE) {
      adopt(ls);
      return 0;
    }
    if ((ls.job.phase == DOWN || ls.job.phase == FILL) &&
        milliseconds_now() - ls.job.drawn_ms >= DRAW_EVERY_MS) {
      adopt(ls);
      screen_flush();
    }
  }
  return 0;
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
  search_compile("", &ls.search);
  win_open(WINDOW_TOP, 1, WINDOW_ROWS, 80);
  draw_frame();
  show_prompt(LIST_PROMPT);
  start_show(ls.job, shown, 0);
  int chosen = 0;
  for (;;) {
    report(run_job(ls));
    if (ls.job.phase != IDLE && ls.pending != 0) continue;
    KeyCode key = ls.pending != 0 ? ls.pending : get_key();
    ls.pending = 0;
    if (ls.job.phase != IDLE && !live_key(ls, key)) {
      ls.pending = key;  // it acts on the lines the job is reading
      continue;
    }
    if (key == KEY_ESC) {
      if (!ls.find_open) break;
      close_find(ls);
      continue;
    }
    if (ls.find_open && find_key(ls, key)) continue;
    int status = 0;
    if (key == KEY_F1) {
      help_request(LIST_HELP);
      if (ls.find_open) set_cursor(1);
      show_again(ls);
    } else if (key == KEY_F4 || key == KEY_F2) {
      if (!ls.find_open) open_find(ls);
      show_again(ls);
    } else if (key == KEY_RETURN) {
      if (ls.shown.count == 0) {
        beep();
        show_again(ls);
      } else {
        // The chosen entry itself (not the first of its key), landed on and released as
        // Inquire does with every record it shows.
        status = fm_find_entry(file, &ls.shown.entries[ls.shown.row], &current_record());
        fm_ulckrec(file);
        if (status == 0) {
          chosen = 1;
          break;
        }
        show_status(status);
        status = 0;
        show_again(ls);
      }
    } else if (moving_key(key)) {
      move_key(ls, key);
    } else if (!ls.find_open) {
      prefix_key(ls, key, &status);
    } else {
      show_again(ls);  // other keys are not the list's: the lines are read again
    }
    report(status);
    draw_typed(ls);
  }
  win_close();
  if (ls.find_open) set_cursor(ls.cursor_before_find);
  if (chosen) {
    show_record();
  } else {
    fm_entry_place(file, &shown);
  }
  return chosen;
}
