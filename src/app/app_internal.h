#pragma once
// Pieces shared between the .cc files of the app folder only; not part of its header.

// Each file puts its own state back; app_reset() calls them all.
void startup_state_reset();
void form_state_reset();
void search_state_reset();
