#include "input/input_test_util.h"

#include <cstdlib>

namespace {

const KeyScript* active_script = nullptr;
size_t script_step = 0;
size_t script_pos = 0;
bool overrun = false;

struct ScanKey {
  int code;
  int scan;
};
constexpr ScanKey scan_keys[] = {
    {KEY_F1, 59},   {KEY_F2, 60},    {KEY_F3, 61},   {KEY_F4, 62},   {KEY_F5, 63},
    {KEY_F6, 64},   {KEY_F7, 65},    {KEY_F8, 66},   {KEY_F9, 67},   {KEY_F10, 68},
    {KEY_LEFT, 75}, {KEY_RIGHT, 77}, {KEY_UP, 72},   {KEY_DOWN, 80}, {KEY_INS, 82},
    {KEY_DEL, 83},  {KEY_HOME, 71},  {KEY_END, 79},  {KEY_PGUP, 73}, {KEY_PGDN, 81},
};

void to_scan(int key, int* scan, int* ch) {
  *scan = 0;
  *ch = key;
  switch (key) {
    case KEY_RETURN: *ch = 13; return;
    case KEY_TAB: *ch = 9; return;
    case KEY_ESC: *ch = 27; return;
    case KEY_BACKSPACE: *ch = 8; return;
    default: break;
  }
  for (const ScanKey& k : scan_keys) {
    if (k.code == key) {
      *scan = k.scan;
      *ch = 0;
      return;
    }
  }
}

void script_handler(int* scan, int* ch) {
  if (!active_script) {
    // A test without a script ran out of keys: report it and do not hang.
    static int starved = 0;
    ADD_FAILURE() << "key queue ran empty";
    if (++starved > 50) std::abort();
    to_scan(KEY_RETURN, scan, ch);
    return;
  }
  const KeyScript& s = *active_script;
  while (script_step < s.steps.size() && script_pos == s.steps[script_step].size()) {
    if (s.capture) s.capture(script_step);
    ++script_step;
    script_pos = 0;
  }
  if (script_step >= s.steps.size()) {
    overrun = true;
    to_scan(KEY_ESC, scan, ch);
    return;
  }
  to_scan(s.steps[script_step][script_pos++], scan, ch);
}

}  // namespace

std::vector<int> help_calls;
void record_help(int help_key) { help_calls.push_back(help_key); }

void push_key(int key) {
  int scan, ch;
  to_scan(key, &scan, &ch);
  term_mem_push_key(scan, ch);
}

void push_keys(const std::vector<int>& keys) {
  for (int k : keys) push_key(k);
}

std::string screen_text(int line, int col, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += char(term_mem_cell(line - 1, col - 1 + i).ch);
  return s;
}

std::string screen_attrs(int line, int col, int n) {
  static const char hex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) s += hex[term_mem_cell(line - 1, col - 1 + i).attr & 0x0f];
  return s;
}

void play_script(const KeyScript& script) {
  active_script = &script;
  script_step = 0;
  script_pos = 0;
  overrun = false;
  term_mem_set_starved_handler(script_handler);
}
bool script_overrun() { return overrun; }
size_t script_steps_done() { return script_step; }

void InputTest::SetUp() {
  term_close();
  screen_reset();
  input_reset();
  term_open_memory();
  win_open(1, 1, 24, 80);
  uint8_t identity[16];
  for (int i = 0; i < 16; ++i) identity[i] = uint8_t(i);
  set_attribute_table(identity);
  help_calls.clear();
  active_script = nullptr;
  term_mem_set_starved_handler(script_handler);
}

void InputTest::TearDown() {
  term_close();
  screen_reset();
  input_reset();
  active_script = nullptr;
}
