#pragma once
// The help system as the application sees it: F1's handler and the names it needs. Behind it
// lie the help file store (help_store.h, with the record file layer record_file.h; a library
// of its own without a screen) and the viewer, layout and outside-editor steps of this folder.
//
// State: file-local to each .cc of the folder: the help file's base name (help_view.cc), the
// editor's name (help_edit.cc), the store's entry and handles (help_store.cc), the record file
// table (record_file.cc). help_reset restores every initial value. Single-threaded; one help
// request at a time.

// Names the help files: the base name is name cut at its first '.' (at most 61 characters;
// null or "" turns help off); the first argument is ignored. Installs the viewer's hooks into
// the store and the record file layer, and registers close_record_files with program_exit.
// Call once the screen runtime is open, before the first help_request.
void help_set_file(const char* ignored, const char* name);

// F1's entry, installed as the input layer's help handler: shows the help text of help_key
// (0: nothing) from the named files in its window and runs the viewer until Esc. While no
// name is set, does nothing. A request made while one is open (F1 inside the viewer's own
// dialogs) is refused with the bell. Returns when the viewer is closed; the screen is as
// before.
void help_request(int help_key);

// Shipped help texts for directories whose help files were copied before those texts
// existed: help_set_shipped_files (help_store.h) names the shipped files, and each request
// then adds the shipped entries the directory's files lack (keys beyond their index), never
// replacing one they have. Where the shipped files lie is the application's to say.

// The outside editor's name (at most 10 characters; longer names are cut; null counts as "").
// Empty: the editor selection dialog asks for one on the first "Edit text". The application
// sets "qc" at start-up.
void set_editor_name(const char* name);
// The name set, "" before any.
const char* get_editor_name();

// Closes the help files and the record files and restores every initial value (tests).
void help_reset();
