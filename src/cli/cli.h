#pragma once
// The directory on the command line: `kestrano COMMAND ...` lists, finds, exports, imports,
// checks, repairs and packs the directory in the current directory (or the one -C names)
// without a terminal, on the same files and under the same locks as every running copy.
// It also holds the pieces the full-screen program shares with the commands: the shipped
// help files found where they are installed, and the check of the directory's mount for
// file sharing between machines. (Holding the directory open, finishing an interrupted
// repair or pack and recovering the journal are the storage library's directory's.)
//
// Output is UTF-8 (the files' code page 437 through the glyph table); errors go to stderr.
// Exit statuses: 0 success, 1 the answer is "no" (no match, damage found), 2 an error (and an
// error changes nothing).
// State: the index names' table of cli_directory.cc; everything else is passed to the
// functions that use it.

#include <cstddef>

// cli_main's result when no command was given: the caller runs the full-screen program
// (in the directory -C named, already made the current directory).
constexpr int CLI_FULL_SCREEN = -1;

// Parses the arguments as main receives them. With a command (or --help, --version) runs it
// and returns its exit status; a bad option gives 2 with a message. With no command, after
// changing to the -C directory when one is given, returns CLI_FULL_SCREEN.
int cli_main(int argc, char** argv);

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
