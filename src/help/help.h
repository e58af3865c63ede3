#pragma once
// The help system: the help file store (help text file and help index), the viewer behind
// F1, the help window's layout and set-up, and editing a text with an outside editor.
// The record file layer it stands on is record_file.h.
// State: file-local to each .cc of this folder; help_reset() restores the initial values.

// Names the help file: the base name is name cut at its first '.'; the first argument is
// ignored. While no name is set, help is off.
void help_set_file(const char* ignored, const char* name);
// The F1 entry installed as the input layer's help handler.
void help_request(int help_key);
// The outside editor's name, at most 10 characters ("qc" at start-up).
void set_editor_name(const char* name);
const char* get_editor_name();

void help_reset();
