/*
 * Keeps a queue of test steps that the key, text and action functions fill at the back and
 * key_script_serve empties from the front. One serve call runs the hook, then any actions up to
 * the next key, and turns to the overrun handler if the queue runs out. Clearing drops the steps
 * but keeps both handlers, while a reset replaces the whole state.
 */
#include "term/key_script.h"

#include <unistd.h>

#include <cstdio>
#include <deque>
#include <utility>

namespace {

struct Step {
  int scan = 0;
  int ch = 0;
  std::function<void()> action;  // a key when empty
};

void default_overrun(int*, int*) {
  std::fputs("key script: the program read past the end of its key script\n", stderr);
  std::fflush(stderr);
  // Ends the process without exit handlers or static destructors.
  _exit(3);
}

struct KeyScriptState {
  std::deque<Step> steps;
  void (*hook)() = nullptr;
  void (*overrun)(int* scan, int* ch) = default_overrun;
};
KeyScriptState state;

}  // namespace

void key_script_key(int scan, int ch, int times) {
  for (int i = 0; i < times; ++i) state.steps.push_back(Step{scan, ch, {}});
}

void key_script_text(const char* text) {
  for (const char* p = text; *p; ++p) {
    // The cast keeps bytes from 0x80 up positive: 0x82 is served as 130, not -126.
    state.steps.push_back(Step{0, static_cast<unsigned char>(*p), {}});
  }
}

void key_script_action(std::function<void()> action) {
  state.steps.push_back(Step{0, 0, std::move(action)});
}

void key_script_clear() { state.steps.clear(); }
bool key_script_done() { return state.steps.empty(); }
size_t key_script_left() { return state.steps.size(); }

void key_script_set_read_hook(void (*hook)()) { state.hook = hook; }
void key_script_set_overrun(void (*overrun)(int* scan, int* ch)) {
  state.overrun = overrun ? overrun : default_overrun;
}
void key_script_reset() { state = KeyScriptState{}; }

void key_script_serve(int* scan, int* ch) {
  if (state.hook) state.hook();
  while (!state.steps.empty()) {
    // Taken off the queue before it runs: an action may add steps or clear the script.
    Step step = std::move(state.steps.front());
    state.steps.pop_front();
    // An empty function marks a key, so an empty action would be served as the key (0, 0).
    if (!step.action) {
      *scan = step.scan;
      *ch = step.ch;
      return;
    }
    step.action();
  }
  state.overrun(scan, ch);
}
