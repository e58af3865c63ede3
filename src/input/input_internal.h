#pragma once
// Pieces shared between the .cc files of the input folder only; not part of the contract.

#include <cstdarg>

// Each file puts its own state back; input_reset() calls them all.
void field_state_reset();
void validate_state_reset();
void menu_state_reset();
void key_select_state_reset();

// The exit key list (ints ended by 0) of edit_field and edit_yes_no, kept in fixed storage:
// a longer list is cut after MAX_EXIT_KEYS keys (the rest is not read) rather than written
// past the storage. The program's callers pass one or two keys.
constexpr int MAX_EXIT_KEYS = 32;
struct ExitKeys {
  int keys[MAX_EXIT_KEYS];
  int count = 0;
};
// Fills exits from args; the caller owns va_start and va_end.
void read_exit_keys(ExitKeys& exits, va_list args);
bool is_exit_key(const ExitKeys& exits, int key);
