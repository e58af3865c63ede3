#pragma once
// Pieces shared between the .cc files of the input folder only; not part of the contract.

// Each file puts its own state back; input_reset() calls them all.
void field_state_reset();
void validate_state_reset();
void menu_state_reset();
void key_select_state_reset();

// Reads the exit key list (ints ended by 0) of edit_field and edit_yes_no. At most
// MAX_EXIT_KEYS are kept; the rest of a longer list is not read.
constexpr int MAX_EXIT_KEYS = 32;
struct ExitKeys {
  int keys[MAX_EXIT_KEYS];
  int count = 0;
};
bool is_exit_key(const ExitKeys& exits, int key);
