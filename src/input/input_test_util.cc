/*
 * Gives the input tests a terminal in memory whose keys they supply and whose cells they read back
 * as strings. Keys become scan and character pairs, either pushed onto the device queue or laid
 * out as a script. A script puts an action behind each group of keys, which calls the capture
 * function when the next key is wanted. SetUp resets the script state, so a script is played after
 * it.
 */
#include "input/input_test_util.h"

#include <cstdlib>

#include "screen/key_codes_testing.h"
#include "term/key_script.h"

namespace {

bool playing = false;  // a script was played since SetUp
size_t steps_done = 0;
bool overrun = false;

void to_scan(int key, int* scan, int* ch) {
  const PcKey pc = pc_key_of(key);
  *scan = pc.scan;
  *ch = pc.ch;
}

// Without a script this records a failure and answers Return; with one it marks the overrun and
// answers Esc, leaving the verdict to the test.
void out_of_keys(int* scan, int* ch) {
  if (!playing) {
    // A test without a script ran out of keys: report it and do not hang.
    static int starved = 0;
    ADD_FAILURE() << "key queue ran empty";
    // The counter is static and never reset, so the 51st such request in the program aborts it.
    if (++starved > 50) std::abort();
    to_scan(KEY_RETURN, scan, ch);
    return;
  }
  overrun = true;
  to_scan(KEY_ESC, scan, ch);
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
  // Only the low four bits are kept, giving one digit per cell.
  for (int i = 0; i < n; ++i) s += hex[term_mem_cell(line - 1, col - 1 + i).attr & 0x0f];
  return s;
}

void play_script(const KeyScript& script) {
  key_script_clear();
  for (size_t i = 0; i < script.steps.size(); ++i) {
    for (int key : script.steps[i]) {
      int scan, ch;
      to_scan(key, &scan, &ch);
      key_script_key(scan, ch);
    }
    // Runs when the key after the group is asked for: the screen shows the group's effect.
    key_script_action([capture = script.capture, i] {
      if (capture) capture(i);
      steps_done = i + 1;
    });
  }
  playing = true;
  steps_done = 0;
  overrun = false;
  term_mem_set_starved_handler(key_script_serve);
}
bool script_overrun() { return overrun; }
size_t script_steps_done() { return steps_done; }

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
  playing = false;
  key_script_reset();
  key_script_set_overrun(out_of_keys);
  term_mem_set_starved_handler(key_script_serve);
}

void InputTest::TearDown() {
  term_close();
  screen_reset();
  input_reset();
  playing = false;
  key_script_reset();
}
