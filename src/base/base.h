#pragma once
// Tiny helpers every subsystem leans on: upper-casing, little-endian codecs for file
// formats, the fatal-error exit, the zero-filling allocator, the one PATH search and the one
// way a file is written whole before it is renamed into place.
//
// State: the hook that restores the terminal before a fatal message (file-local in base.cc).
// The program is single-threaded; nothing here is guarded against concurrent use.

#include <cstddef>
#include <cstdint>

// Turns every small letter a to z of the terminated text into its capital, in place;
// no other byte changes. Returns text. A null text is returned as it is.
char* str_upper(char* text);

// Little-endian codecs for on-disk formats: decode and encode byte by byte, never by
// copying a struct, so the layout does not depend on the host.
inline uint16_t get_le16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t get_le32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void put_le16(unsigned char* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void put_le32(unsigned char* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Formats the message (at most 79 characters) and writes it unchanged to the standard
// error stream, flushes stdout and stderr and exits with status 1. Before writing, the
// fatal hook (if any) puts the terminal back into its normal modes without clearing it.
[[noreturn]] void fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The curses terminal device (term layer) installs a hook when it opens that leaves curses
// mode without clearing the screen, so the fatal message shows where the cursor stands, and
// removes it when it closes. Null removes it.
void set_fatal_hook(void (*hook)());

// Returns size zero bytes (the heap is asked for size + 4). Never null: when the heap
// refuses, writes "\nOut of memory" to stderr, waits for one character on stdin and exits
// with status 1 (through the fatal hook, so the terminal is usable again).
void* alloc_or_die(size_t size);

// ---------------------------------------------------------------- PATH search
// The one rule for finding a program along PATH: only absolute entries are searched. An
// empty entry and every relative one ("." "./" "./." "bin") name the current directory or a
// place below it, which on a shared data directory may hold a program planted by someone
// else, so they are skipped.
//
// Takes a program name without '/' (a name with one is the caller's to use as given) and a
// visitor. Calls visit(candidate, context) with "entry/name" for each absolute entry of the
// PATH environment variable, in order, until visit returns nonzero. Returns that value, or 0
// when PATH is unset or empty, name is null or empty, or no visit returned nonzero. Reads the
// environment only; callable at any time.
int search_path(const char* name, int (*visit)(const char* candidate, void* context), void* context);

// Copies into out (size bytes) the first candidate of search_path that is a regular file this
// process may execute. Returns 1 with out set, or 0 (out unchanged) when none is found or the
// path would not fit in out.
int find_on_path(const char* name, char* out, int size);

// ---------------------------------------------------------------- the program's own place
// Copies into out (size bytes) the directory the running program lies in: that of
// /proc/self/exe, links resolved (the build directory, or PREFIX/bin once installed).
// Returns 1 with out set, or 0 (out unchanged) when it cannot be read or would not fit.
// Reads /proc only; callable at any time.
int program_directory(char* out, int size);

// The companion programs installed with this one (the help editor command qc) before the
// user's: copies into out (size bytes) the first regular file this process may execute named
// name (without '/') in the program's own directory, then in the bin directory of its
// installed layout (the program's directory/../bin, for a program run from elsewhere in its
// prefix), then along PATH as find_on_path. Returns 1 with out set, or 0 (out unchanged)
// when none is found or the path would not fit.
int find_beside_program(const char* name, char* out, int size);

// ---------------------------------------------------------------- a file written whole
// Writes size bytes of data as the new file path: whatever path held is removed first, the
// file is created afresh (mode 0644 before the umask, never through a symbolic link), written
// to the end, flushed to the disk (fsync) and closed. Returns 0, or the errno of the step that
// failed (then path is removed again). The callers write a temporary this way and rename it
// over the file they mean, so that a reader sees the old content or the new, whole.
int write_new_file(const char* path, const char* data, size_t size);

// Flushes the folder at path to the disk (fsync of the folder itself), so that the names
// made, renamed or removed in it outlast a crash: 0, or the errno of the step that failed.
int flush_folder(const char* path);
