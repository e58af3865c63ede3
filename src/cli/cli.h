#pragma once
// The directory on the command line: `kestrano COMMAND ...` lists, finds, exports, imports,
// checks, repairs and packs the directory in the current directory (or the one -C names)
// without a terminal, on the same files and under the same locks as every running copy.
// It also holds the pieces the full-screen program shares with the commands: the
// "directory open" lock every copy holds while it has the directory open, recovery of an
// interrupted repair or pack, the shipped help files found where they are installed, and the
// check of the directory's mount for file sharing between machines.
//
// Output is UTF-8 (the files' code page 437 through the glyph table); errors go to stderr.
// Exit statuses: 0 success, 1 the answer is "no" (no match, damage found), 2 an error (and an
// error changes nothing).
// State: the directory-open lock's descriptor of the full-screen program, file-local to
// cli_directory.cc; everything else is passed to the functions that use it.

#include <cstddef>

// cli_main's result when no command was given: the caller runs the full-screen program
// (in the directory -C named, already made the current directory).
constexpr int CLI_FULL_SCREEN = -1;

// Parses the arguments as main receives them. With a command (or --help, --version) runs it
// and returns its exit status; a bad option gives 2 with a message. With no command, after
// changing to the -C directory when one is given, returns CLI_FULL_SCREEN.
int cli_main(int argc, char** argv);

// For the full-screen program before it opens the files: finishes a repair or pack that was
// interrupted (a kill leaves the old set or the new set, never a mixture) and takes the
// "directory open" lock shared for the rest of the process. Returns 0 (also when there is no
// data file yet: call it again after the files are created), or 2 with the reason in message
// (the directory is being repaired or packed by another copy, or recovery failed).
int cli_hold_directory(char* message, size_t size);
// Gives back what cli_hold_directory took. Call it just before the data files are closed:
// their own handles keep the directory open until then (no repair or pack can start), and
// the last copy's close can only make its checkpoint (files flushed, journal emptied) when
// this process holds the directory through those handles alone.
void cli_release_directory();

// For the full-screen program: when the current directory has neither kestrano.HLP nor
// kestrano.NDX, copies the installed ones in (never over an existing file). Silent; a copy
// that fails leaves nothing behind and the program runs without help as before.
void cli_copy_shipped_help();

// The installed help files' base name (their directory and "/kestrano", no extension) into
// base when both files are there: returns 1; else 0 with base empty (also when the name does
// not fit in size bytes with its terminator).
int cli_installed_help_base(char* base, size_t size);

// The warning for a directory on a mount whose byte-range locks stay on this machine (NFS
// with nolock or local_lock=posix/all, SMB with nobrl), or an empty text when sharing works
// or the mount cannot be told; brief gives the one line of a message box. text receives at
// most size bytes, terminated.
void cli_mount_warning(const char* directory, bool brief, char* text, size_t size);
