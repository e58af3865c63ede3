#pragma once
// Test support: a key script for the memory device, served from its starved handler, so the
// program under test reads the script's keys one by one as it asks for them and the screen
// can be looked at between keys (get_key brings it up to date before it reads).
//
// The script is a queue of steps: a key (scan code and character, as term_read_key reports
// them) or an action, which runs when the program asks for the key after it (another copy of
// the program taking a lock, a look at the screen). A hook, when set, runs first at every
// read. When the script has no key left, the overrun handler gives one; the default one ends
// the test binary with a message, since a program reading past its script would hang.
//
// The state is file-local to key_script.cc, one script per test binary; key_script_reset
// starts clean. Install it after each term_open_memory, which puts back the default handler:
//   term_mem_set_starved_handler(key_script_serve);

#include <cstddef>
#include <functional>

void key_script_key(int scan, int ch, int times = 1);
// Each byte of text as a typed character (scan code 0).
void key_script_text(const char* text);
void key_script_action(std::function<void()> action);

void key_script_clear();
bool key_script_done();     // no key or action left
size_t key_script_left();   // keys and actions left

// Runs at the start of every read, before the actions due then; nullptr for none.
void key_script_set_read_hook(void (*hook)());
// Gives the key when the script has none left; nullptr for the default (message, exit 3).
void key_script_set_overrun(void (*overrun)(int* scan, int* ch));
// Empties the script and puts back no hook and the default overrun handler.
void key_script_reset();

// The starved handler for term_mem_set_starved_handler.
void key_script_serve(int* scan, int* ch);
