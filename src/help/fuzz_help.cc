// libFuzzer target for the help store: help files built from arbitrary bytes are opened, every
// entry's index record, header and text read, and the first few entries shown in the viewer
// on the memory device, scrolled to their ends and back. Everything must end in a result or
// one of the store's messages: never a crash, a hang or an ABORT.
//
// Input: the first two bytes (little-endian) give the length of the index (cut to what is
// left); the index's bytes follow, then the help text file's bytes.
//
// Run (see scripts/test.sh): build-fuzz/fuzz_help -max_total_time=30 src/help/fuzz_corpus

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "help/help.h"
#include "help/help_internal.h"
#include "help/help_store.h"
#include "help/record_file.h"
#include "input/input.h"
#include "screen/screen.h"
#include "term/term.h"

namespace {
// The keys of one viewing: End, PgUp, Right, Home, Esc.
struct ScriptedKey {
  int scan, ch;
};
constexpr ScriptedKey VIEW_KEYS[] = {{79, 0}, {73, 0}, {77, 0}, {71, 0}, {1, 27}};
constexpr int VIEW_KEY_COUNT = int(sizeof VIEW_KEYS / sizeof VIEW_KEYS[0]);

struct FuzzState {
  int next_key = 0;
  int overrun = 0;
};
FuzzState fuzz;

// Serves the viewing keys, then Return (a message box, "help not found") and Esc in turn, so
// that every window the store or the viewer opens ends.
void serve_key(int* scan, int* ch) {
  if (fuzz.next_key < VIEW_KEY_COUNT) {
    *scan = VIEW_KEYS[fuzz.next_key].scan;
    *ch = VIEW_KEYS[fuzz.next_key].ch;
    ++fuzz.next_key;
    return;
  }
  if (++fuzz.overrun % 2) {
    *scan = 28;
    *ch = 13;
  } else {
    *scan = 1;
    *ch = 27;
  }
}

void write_bytes(const char* path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path, "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
}

void enter_scratch_dir() {
  static bool entered = false;
  if (entered) return;
  char dir[] = "/tmp/kestrano_help_fuzz_XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) abort();
  entered = true;
}

void quiet_message(const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_scratch_dir();
  if (size < 2) return 0;
  size_t index_size = size_t(data[0] | (data[1] << 8));
  if (index_size > size - 2) index_size = size - 2;
  write_bytes("f.NDX", data + 2, index_size);
  write_bytes("f.HLP", data + 2 + index_size, size - 2 - index_size);
  unlink("f.ohf");
  unlink("f.onf");

  // The store alone, without a screen: every record, header and text.
  help_reset();
  const HelpStoreHooks quiet = {quiet_message, nullptr, nullptr, nullptr, nullptr};
  help_store_set_hooks(&quiet);
  if (open_help_files("f", 1)) {
    const int count = help_entry_count();
    for (int key = 0; key <= count + 1 && key < 64; ++key) {
      if (!read_index_record(key)) continue;
      HelpIndexRecord entry = current_entry();
      if (read_hdr(&entry)) read_help(&entry);
    }
    close_help_files("f");
  }

  // The viewer on the memory device: the first entries shown and scrolled.
  help_reset();
  screen_reset();
  input_reset();
  term_open_memory();
  term_mem_set_starved_handler(serve_key);
  win_open(1, 1, 24, 80);
  help_set_file("", "f");
  for (int key = 1; key <= 2; ++key) {
    fuzz = FuzzState{};
    help_request(key);
  }
  help_reset();
  term_close();
  screen_reset();
  return 0;
}
