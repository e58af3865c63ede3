#pragma once
// The help file store: the help text file (".HLP": a 40-byte header and the text of each
// entry) and the help index (".NDX": 6-byte records, record key for help key key), opened for
// one help request at a time. help_store.cc describes the formats and the locks between copies.
//
// Library khelp_store (help_store.cc and the record file layer, record_file.h); it links the
// base library alone, so the build-time tool help_compile and the fuzz target use it without a
// screen. Everything the store has to say goes through the hooks its user installs
// (help_store_set_hooks): the viewer shows messages in the message box, the tool writes them
// to the standard error stream.
//
// State (file-local to help_store.cc): the two handles (-1 while closed), the entry being
// shown (current_entry, its HelpLayout and help_text), waste_count, the depth of the append
// lock, the hooks and the shipped files' base name. The entry, layout, text and waste count
// keep their values between requests; help_store_reset restores every initial value. One
// request at a time; the program is single-threaded.
//
// Results: a function returning int gives HELP_DONE or HELP_FAILED unless it says otherwise;
// after HELP_FAILED the reason has been reported through the message hook.

#include <cstdint>

// The results of the store's operations (and of the viewer's, help_internal.h).
constexpr int HELP_FAILED = 0;
constexpr int HELP_DONE = 1;

constexpr int HELP_TEXT_MAX = 8191;        // bytes of text a request holds, form feed excluded
constexpr int HELP_HEADER_SIZE = 40;       // bytes of each entry's header
constexpr int HELP_INDEX_RECORD_SIZE = 6;  // bytes of each index record
// waste_count above this makes close_help_files compact the files.
constexpr int HELP_WASTE_LIMIT = 40;

// One record of the help index.
struct HelpIndexRecord {
  int32_t offset = 0;   // of the entry's header in the help text file
  uint16_t length = 0;  // of its text, closing form feed included
};

// An entry's header, decoded: where its window stands and how it looks.
struct HelpLayout {
  int16_t top = 0;           // screen line of the window's top frame row, 1-based
  int16_t left = 0;          // screen column of its left frame column, 1-based
  int16_t width = 0;         // columns, frame included
  int16_t height = 0;        // lines, frame included
  int16_t box_style = 0;     // frame style, 0 .. BOX_STYLE_COUNT - 1 of the screen library
  int16_t box_attr = 0;      // attribute (0 .. 15) of the frame
  int16_t display_attr = 0;  // attribute (0 .. 15) of the text
  int16_t flag = 0;          // kept as read; no meaning to the viewer
  int16_t tab_setting = 0;   // tab stops every tab_setting columns, 1 .. 8
};

constexpr HelpLayout DEFAULT_HELP_LAYOUT = {12, 1, 80, 12, 0, 1, 1, 0, 4};

// What a refused change of read-only help files says (help_lock, the editing step).
constexpr const char* HELP_READ_ONLY_MESSAGE = "Help files cannot be written (read-only)";

// ---------------------------------------------------------------- hooks
// How the store reports to its user. Any member may be null: its default is used.
struct HelpStoreHooks {
  // A message of the store ("read_hdr() : Read failed (5)"), at most 95 characters, to be
  // shown and acknowledged before the store goes on. Default: the text and a line end on
  // the standard error stream.
  void (*message)(const char* text);
  // open_help_files found no help text file: nonzero to create the files, 0 to give up.
  // Default: 0 (nothing is created).
  int (*create_missing)();
  // open_help_files could not open or create a file it needed. Default: a message.
  void (*cannot_create)();
  // Slow work starts (what: "Building help index . . . ") and ends. Default: nothing.
  void (*work_begins)(const char* what);
  void (*work_ends)();
};

// Installs hooks (copied; null restores the defaults). Callable at any time.
void help_store_set_hooks(const HelpStoreHooks* hooks);

// Sends the formatted text to the message hook. Callable at any time.
void help_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------- the entry being shown
// References to the store's own entry, layout and text (HELP_TEXT_MAX + 1 bytes; the text
// ends with a form feed within that buffer after every successful read_help). Valid for the
// program's life; the help system works on one entry at a time.
HelpIndexRecord& current_entry();
HelpLayout& help_layout();
char* help_text();
// The waste count in memory: bytes of dead copies since the last compaction, as last loaded
// or set. set_waste_count changes memory only; save_waste_count writes it.
int get_waste_count();
void set_waste_count(int count);

// ---------------------------------------------------------------- opening and closing
// The four paths of a base name: ".HLP", ".NDX" and the compaction's temporaries ".ohf",
// ".onf". Writes base + extension into out (size bytes, cut to fit).
enum HelpPath { HELP_PATH_TEXT, HELP_PATH_INDEX, HELP_PATH_NEW_TEXT, HELP_PATH_NEW_INDEX };
void help_path(char* out, int size, const char* base, HelpPath which);

// Opens base.HLP and base.NDX for one request (both files closed before). When the text file
// is missing, asks the create_missing hook; if it answers yes, creates both files with empty
// entries for keys 1 .. key. An empty or missing index is rebuilt from the text file; an index
// whose length is not a multiple of 6 is read up to its last whole record. Finishes a
// compaction another copy left half done. Takes the shared open lock for as long as the
// files are open. Returns HELP_DONE with both files open, else HELP_FAILED with both closed (the reason
// reported: no file and no wish to create, cannot create, or the files busy in another copy).
int open_help_files(const char* base, int key);

// Closes both files (a no-op when closed). When waste_count on file is above
// HELP_WASTE_LIMIT and no other copy has the files open, first compacts them into new files
// that replace the old ones by rename; a failed compaction leaves the old files as they were.
// Returns HELP_DONE.
int close_help_files(const char* base);

// Makes two handles opened through the record file layer the store's files, as
// open_help_files would, without its opening rules (the compile tool writes a new pair).
// The store closes them as its own.
void help_attach_files(int text_handle, int index_handle);

// Names the shipped help files (a base name as for open_help_files; null or "" for none; at
// most 255 characters). From then on, each open_help_files that opens the directory's files
// for writing and finds the shipped index longer than the directory's adds the shipped
// entries beyond the directory's last key (the keys it lacks) to the directory's files, each
// a copy of the shipped header and text; an entry the directory has is never replaced.
// Shipped files that are missing, unreadable, damaged from some key on (only the entries
// before it are added), or the directory's own files add nothing. The name is kept until
// changed or help_store_reset. Callable at any time.
void help_set_shipped_files(const char* base);

// ---------------------------------------------------------------- the index
// The number of entries (whole index records after record 0), or -1 when the index cannot be
// examined. Files open.
int help_entry_count();
// Reads waste_count from, or writes it to, record 0 of the index. Files open.
void load_waste_count();
void save_waste_count();
// Reads record key into current_entry and returns HELP_DONE when the index holds that record
// whole; else HELP_FAILED (nothing reported: no such entry) with current_entry unchanged.
// Files open.
int read_index_record(int key);
// Writes current_entry as record key (key >= 1, the files open).
void write_index_record(int key);

// ---------------------------------------------------------------- headers and texts
// Reads the 40-byte header at entry->offset into the HelpLayout (zeroed first). Files open.
int read_hdr(HelpIndexRecord* entry);
// Writes the HelpLayout as the header at entry->offset, under the append lock. Files open.
int write_hdr(HelpIndexRecord* entry);
// Reads entry->length bytes of text behind the header into help_text (at most HELP_TEXT_MAX,
// with a message when cut) and closes it with a form feed; sets entry->length to the bytes
// held, form feed included. A text shorter on file than its length is what the file holds.
int read_help(HelpIndexRecord* entry);
// Writes entry->length bytes of help_text behind the header at entry->offset, under the
// append lock. Fails, with "write_help() : Write failed (%d)", unless every byte is written.
int write_help(HelpIndexRecord* entry);

// Adds empty entries (default layout, text CR LF form feed) behind the last one until the
// index holds key entries, under the append lock. Files open.
int extend_help_file(int key);

// Stores the HelpLayout and the first length bytes of help_text (form feed included) as a new
// copy of entry key (>= 1) at the end of the help text file, then points index record key and
// current_entry at it. Header and text are written first and the index record last, so
// until the copy is complete every reader finds the old one; on any failure (a short write
// on a full disk included) the text file is cut back to its old end, the index is unchanged
// and HELP_FAILED is returned with the write error reported. Files open and writable.
int append_help_entry(int key, int length);

// Rebuilds the index from the text file: one entry per form-feed-closed text, in file order,
// waste_count 0. Files open; the caller holds the append lock.
int rebuild_help_index();

// True when the text file was opened read-only (readable but not writable): the help can be
// shown, and a write is refused with a message. Files open.
bool help_files_read_only();

// ---------------------------------------------------------------- locking
// The short lock that guards appending to the help files and rewriting a header, so that two
// copies of the program editing help at once cannot write over each other. Nested calls
// count; only the outermost takes and drops the lock. help_lock returns HELP_DONE, or
// HELP_FAILED (with the message reported) when another copy holds it for longer than the
// retries allow or the files are read-only. Files open.
int help_lock();
void help_unlock();

// ---------------------------------------------------------------- tests
// When n > 0, the n-th write step of the next compaction fails as a full disk would (0 turns
// it off).
void help_fail_compaction_step(int n);
// When n > 0, the n-th write of help texts and headers from now on (write_help, write_hdr)
// writes only half its bytes, as a full disk would, and fails with ENOSPC (0 turns it off).
void help_fail_write_step(int n);
// Closes the files and restores every initial value (hooks and shipped name included).
void help_store_reset();
