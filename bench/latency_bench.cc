// How long the real program takes to answer a key: the time from the key's bytes written to
// its pseudo-terminal until the screen, read back through libvterm, has settled (the last
// byte before a quiet period), for the keys a user presses most: moving the menu highlight,
// typing into a field, browsing in Inquire, the record list's keys, and finding anywhere in
// the list (the first screenful of matches, and a text no record holds), on directories of
// 100,000 and 1,000,000 records. A find is timed until the screen shows the lines it must
// (worked out here from the same records), so a long read between the typed text's echo and
// the lines is never mistaken for the end.
//
// The peer, from the same run on the same people: grep -i over a CSV export of the
// directory (the program's own export), as a user without the list would find them: the
// first 13 lines holding every word (one grep a word, piped), and the count for a text that
// nothing holds. Each figure is the median of its repeats.
//
//   latency_bench [--quick] [--keep DIR]
// --quick: 100,000 records only. --keep: the directories are made in DIR (when they are not
// there yet) and kept, so that a second run measures again without building them.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "dbase/dbase.h"
#include "directory/directory.h"
#include "directory_data.h"
#include "filemgr/filemgr.h"
#include "kestrano_driver.h"
#include "screen/screen.h"
#include "vt_harness.h"

namespace {

constexpr int LIST_LINES = 13;
constexpr int FIRST_LIST_ROW = 9;  // vterm row of the list's first line
constexpr int REPEATS = 7;
constexpr int LAST_NAME_KEY = 3;
// The keys a find is timed with: a piece of a name, a company's word with a piece of a
// number, and a text that no record holds.
const char* const FIND_TEXTS[] = {"mul", "acme 555", "mulq"};

void fail(const char* what) {
  fprintf(stderr, "latency_bench: %s\n", what);
  exit(1);
}

void quiet(const char*) {}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---------------------------------------------------------------- the directory

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// The directory of n generated records in dir, through the file manager (not durable while
// it is built), and its CSV export beside it for the peer.
void build(const std::string& dir, long n) {
  if (exists(dir + "/KESTRANS.DBF") && exists(dir + "/people.csv")) return;
  mkdir(dir.c_str(), 0755);
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd) || chdir(dir.c_str()) != 0) fail("cannot enter the directory");
  db_set_durable(false);
  set_message_handler(quiet);
  char base[] = "KESTRANS";
  int file = fm_open(base, DIRECTORY_RECORD_LENGTH, 1, directory_keys, FIELD_COUNT, directory_fields());
  if (file < 0) fail("fm_open");
  for (long i = 0; i < n; ++i) {
    ::DirRecord d = directory_record(i);
    DirectoryRecord r{};
    memcpy(&r, &d, sizeof r);
    if (fm_addrec(file, &r) != 0) fail("fm_addrec");
  }
  fm_close(file);
  const std::string export_command = kt_program_path() + " export --format csv -o people.csv";
  if (system(export_command.c_str()) != 0) fail("the export for the peer");
  if (chdir(cwd) != 0) fail("cannot go back");
}

// The records in the order of the last-name index (the padded key in byte order, equal keys
// by record number), as a find over it meets them.
struct Ordered {
  std::vector<long> order;  // record indexes
};
Ordered last_name_order(long n) {
  Ordered o;
  o.order.resize(size_t(n));
  for (long i = 0; i < n; ++i) o.order[size_t(i)] = i;
  std::vector<std::string> keys(static_cast<size_t>(n));
  for (long i = 0; i < n; ++i) {
    ::DirRecord d = directory_record(i);
    std::string k(d.last, strnlen(d.last, sizeof d.last));
    k.resize(30, ' ');
    keys[size_t(i)] = k;
  }
  std::stable_sort(o.order.begin(), o.order.end(),
                   [&](long a, long b) { return keys[size_t(a)] < keys[size_t(b)]; });
  return o;
}

// The telephones of the first screenful a find of text shows (none for a text no record holds).
std::vector<std::string> first_screenful(const Ordered& o, const std::string& text) {
  RecordSearch search;
  search_compile(text, &search);
  std::vector<std::string> out;
  for (long i : o.order) {
    ::DirRecord d = directory_record(i);
    DirectoryRecord r{};
    memcpy(&r, &d, sizeof r);
    if (!search_record_matches(&search, TEXT_CP437, r)) continue;
    out.push_back(field_text(d.telephone, 17));
    if (out.size() == LIST_LINES) break;
  }
  return out;
}

// ---------------------------------------------------------------- timing a key

double ms_since(std::chrono::steady_clock::time_point t0, std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t - t0).count();
}

// Reads what the program sends until it has been quiet for quiet_ms.
void drain(VtSession* s, int quiet_ms) {
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    const size_t before = vt_output(s).size();
    if (!vt_pump(s, VtMillis{5})) return;
    const auto now = std::chrono::steady_clock::now();
    if (vt_output(s).size() != before) last = now;
    if (ms_since(last, now) >= quiet_ms) return;
  }
}

// Sends the key and times it: until shown(s) holds (when given), then until the terminal has
// been quiet for quiet_ms; the time of the last byte after the key, in milliseconds.
double time_key(VtSession* s, const std::function<void()>& send,
                const std::function<bool(VtSession*)>& shown = nullptr, int quiet_ms = 60) {
  drain(s, 30);
  const auto t0 = std::chrono::steady_clock::now();
  auto last = t0;
  send();
  bool seen = !shown;
  for (;;) {
    const size_t before = vt_output(s).size();
    if (!vt_pump(s, VtMillis{2})) break;
    const auto now = std::chrono::steady_clock::now();
    if (vt_output(s).size() != before) last = now;
    if (!seen && shown(s)) seen = true;
    if (seen && ms_since(last, now) >= quiet_ms) break;
    if (ms_since(t0, now) > 30000) fail("the program did not show what it must within 30 s");
  }
  return ms_since(t0, last);
}

std::string trim(std::string t) {
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

// The list shows these telephones from its first line on (the "no record" line when none).
bool list_shows(VtSession* s, const std::vector<std::string>& telephones) {
  if (telephones.empty()) return vt_row_text(s, FIRST_LIST_ROW).find("No record holds that text") != std::string::npos;
  for (size_t i = 0; i < telephones.size(); ++i)
    if (trim(vt_text_at(s, FIRST_LIST_ROW + int(i), 1, 17)) != telephones[i]) return false;
  return true;
}

// ---------------------------------------------------------------- the peer

double timed_command(const std::string& command) {
  const double t0 = now_seconds();
  FILE* p = popen(command.c_str(), "r");
  if (!p) fail("popen");
  char buffer[4096];
  while (fread(buffer, 1, sizeof buffer, p) > 0) {
  }
  pclose(p);
  return (now_seconds() - t0) * 1000;
}

// grep over the export: the first 13 lines holding every word, or the count of a text
// nothing holds (which reads the whole file).
double grep_ms(const std::string& csv, const std::string& text, bool none) {
  std::string command;
  std::vector<std::string> words;
  for (size_t i = 0; i < text.size();) {
    size_t j = text.find(' ', i);
    if (j == std::string::npos) j = text.size();
    if (j > i) words.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  for (size_t k = 0; k < words.size(); ++k) {
    command += (k ? " | grep -i -F -e '" : "grep -i -F -e '") + words[k] + "'" + (k ? "" : " '" + csv + "'");
  }
  command += none ? " | wc -l" : " | head -13";
  std::vector<double> t;
  for (int r = 0; r < REPEATS; ++r) t.push_back(timed_command(command + " >/dev/null"));
  return median(t);
}

// ---------------------------------------------------------------- one directory

struct Row {
  std::string action;
  double ms;
  double peer_ms;  // < 0: no peer
  double target_ms;  // < 0: no target
};

void measure(const std::string& dir, long n, std::vector<Row>* rows) {
  const Ordered order = last_name_order(n);
  VtSessionPtr p = kt_start(dir);
  if (!p) fail("the program did not start");
  VtSession* s = p.get();
  if (!kt_wait_main_menu(s, VtMillis{60000})) fail("no main menu");
  const std::string size = n >= 1000000 ? "1M" : std::to_string(n / 1000) + "k";
  auto add = [&](const std::string& action, const std::vector<double>& t, double peer = -1, double target = -1) {
    rows->push_back({action + " (" + size + ")", median(t), peer, target});
  };

  // The menu: the highlight moves right.
  std::vector<double> t;
  for (int r = 0; r < REPEATS; ++r) t.push_back(time_key(s, [&] { vt_send_key(s, VTERM_KEY_RIGHT); }));
  add("menu: Right, highlight moves", t);
  for (int r = 0; r < REPEATS; ++r) vt_send_key(s, VTERM_KEY_LEFT);
  drain(s, 50);

  // Typing into Add's telephone field.
  if (!kt_menu_command(s, 'A') || !kt_wait_prompt_word(s, "ADD")) fail("no Add");
  drain(s, 50);
  t.clear();
  for (int r = 0; r < REPEATS; ++r) t.push_back(time_key(s, [&] { vt_send_char(s, U'1' + char32_t(r)); }));
  add("form: type a character", t);
  if (!kt_leave_to_menu(s)) fail("Add did not end");

  // Browsing: Inquire by last name from the first record, Enter for the next.
  if (!kt_menu_command(s, 'I') || !kt_select_key(s, 'L', 'P')) fail("no Inquire");
  vt_send_key(s, VTERM_KEY_ENTER);
  if (!vt_wait_until(s, [](VtSession* v) { return vt_row_text(v, 23).find("Next") != std::string::npos; }))
    fail("no record shown");
  t.clear();
  for (int r = 0; r < REPEATS; ++r) t.push_back(time_key(s, [&] { vt_send_key(s, VTERM_KEY_ENTER); }));
  add("browse: Enter, next record", t);

  // The list: opened, then its moving keys.
  struct ListKey {
    const char* name;
    VTermKey key;
    int fkey;
  };
  const ListKey keys[] = {{"list: F3, open", VTERM_KEY_NONE, 3},   {"list: Down", VTERM_KEY_DOWN, 0},
                          {"list: PgDn", VTERM_KEY_PAGEDOWN, 0},   {"list: PgUp", VTERM_KEY_PAGEUP, 0},
                          {"list: End", VTERM_KEY_END, 0},         {"list: Home", VTERM_KEY_HOME, 0}};
  std::vector<std::vector<double>> list_times(std::size(keys));
  for (int r = 0; r < REPEATS; ++r) {
    for (size_t k = 0; k < std::size(keys); ++k) {
      const ListKey& key = keys[k];
      list_times[k].push_back(time_key(s, [&] {
        if (key.fkey) vt_send_fkey(s, key.fkey);
        else vt_send_key(s, key.key);
      }));
    }
    if (!kt_esc_then(s, [](VtSession* v) { return vt_row_text(v, 23).find("Next") != std::string::npos; }))
      fail("the list did not close");
  }
  for (size_t k = 0; k < std::size(keys); ++k) add(keys[k].name, list_times[k]);

  // Find anywhere: the find line opened, then each text typed; the last key is timed until
  // the first screenful of its matches stands in the list.
  vt_send_fkey(s, 3);
  if (!vt_wait_for_text(s, "Find", VT_DEFAULT_TIMEOUT, 23)) fail("no list");
  t.clear();
  std::vector<std::vector<double>> find_times(std::size(FIND_TEXTS));
  for (int r = 0; r < REPEATS; ++r) {
    t.push_back(time_key(s, [&] { vt_send_fkey(s, 4); }));
    for (size_t k = 0; k < std::size(FIND_TEXTS); ++k) {
      const std::string text = FIND_TEXTS[k];
      const std::vector<std::string> want = first_screenful(order, text);
      for (size_t c = 0; c + 1 < text.size(); ++c) {
        vt_send_char(s, char32_t(text[c]));
        const std::vector<std::string> partial = first_screenful(order, text.substr(0, c + 1));
        if (!vt_wait_until(s, [&](VtSession* v) { return list_shows(v, partial); }, VtMillis{30000})) {
          fprintf(stderr, "%s\nwanted from %s\n", vt_dump(s).c_str(), partial.empty() ? "(none)" : partial[0].c_str());
          fail("a find did not show its matches");
        }
      }
      find_times[k].push_back(time_key(
          s, [&] { vt_send_char(s, char32_t(text.back())); },
          [&](VtSession* v) { return list_shows(v, want); }));
      // Backspace to an empty find line: the whole list again.
      for (size_t c = 0; c < text.size(); ++c) vt_send_key(s, VTERM_KEY_BACKSPACE);
      if (!vt_wait_until(s, [](VtSession* v) {
            return vt_text_at(v, 22, 2, 8) == " Find:  ";
          }, VtMillis{30000}))
        fail("the find line did not empty");
      drain(s, 100);
    }
    if (!kt_esc_then(s, [](VtSession* v) { return vt_row_text(v, 23).find("FIND") == std::string::npos; }))
      fail("the find did not close");
  }
  add("find: F4, open the find line", t);
  const std::string csv = dir + "/people.csv";
  for (size_t k = 0; k < std::size(FIND_TEXTS); ++k) {
    const bool none = first_screenful(order, FIND_TEXTS[k]).empty();
    const double target = none ? (n >= 1000000 ? 500 : -1) : (n >= 1000000 ? 300 : 50);
    add(std::string("find: \"") + FIND_TEXTS[k] + (none ? "\", nothing holds it" : "\", first screenful"),
        find_times[k], grep_ms(csv, FIND_TEXTS[k], none), target);
  }
  if (!kt_esc_then(s, [](VtSession* v) { return vt_row_text(v, 23).find("Next") != std::string::npos; }))
    fail("the list did not close");
  kt_esc_then(s, [](VtSession* v) { return kt_prompt_word(v) == "SELECT"; });
  std::string why;
  if (!kt_quit(s, &why)) fail(why.c_str());
}

std::string load() {
  FILE* f = fopen("/proc/loadavg", "r");
  char buffer[128] = {};
  if (f) {
    if (!fgets(buffer, sizeof buffer, f)) buffer[0] = 0;
    fclose(f);
  }
  std::string s(buffer);
  size_t cut = 0;
  for (int fields = 0; cut < s.size() && fields < 3; ++cut)
    if (s[cut] == ' ') ++fields;
  return s.substr(0, cut);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--quick") == 0) quick = true;
    else if (strcmp(argv[i], "--keep") == 0 && i + 1 < argc) keep = argv[++i];
    else {
      fprintf(stderr, "usage: latency_bench [--quick] [--keep DIR]\n");
      return 2;
    }
  }
  std::vector<long> sizes = {100000};
  if (!quick) sizes.push_back(1000000);
  const std::string scratch = keep.empty() ? enter_scratch("latency_bench") : keep;
  if (!keep.empty()) mkdir(keep.c_str(), 0755);
  std::vector<Row> rows;
  for (long n : sizes) {
    directory_prepare(n);
    const std::string dir = scratch + "/" + std::to_string(n);
    build(dir, n);
    measure(dir, n, &rows);
  }
  printf("Latency of a key on an 80 x 24 xterm-256color terminal: from the key written to the\n"
         "pseudo-terminal to the last byte of the screen's answer (libvterm), median of %d\n"
         "(machine load: %s)\n\n", REPEATS, load().c_str());
  printf("%-48s %9s %14s %9s %s\n", "action", "ours ms", "grep -i ms", "target", "");
  bool met = true;
  for (const Row& r : rows) {
    char peer[32] = "";
    char target[32] = "";
    if (r.peer_ms >= 0) snprintf(peer, sizeof peer, "%.1f", r.peer_ms);
    if (r.target_ms >= 0) snprintf(target, sizeof target, "%.0f", r.target_ms);
    const bool within = r.target_ms < 0 || r.ms <= r.target_ms;
    met = met && within;
    printf("%-48s %9.1f %14s %9s %s\n", r.action.c_str(), r.ms, peer, target,
           r.target_ms < 0 ? "" : within ? "met" : "NOT met");
  }
  printf("\nThe peer: grep -i -F over the directory's CSV export, one grep a word piped, the "
         "first 13 lines (head) or the count of a text nothing holds, each a process of its own.\n");
  printf("Targets (the first screenful within 50 ms at 100k and 300 ms at 1M, a text nothing "
         "holds within 500 ms at 1M): %s\n", met ? "met" : "NOT met");
  if (keep.empty()) remove_scratch(scratch);
  return 0;
}
