// Decoding what the terminal sends into keys: the bytes of a typed character in the locale's
// character set, Esc with the key after it, and escape sequences the terminal's description
// does not list. Curses only reports the bytes and the keys it knows from terminfo; the rest
// is done here, apart from the terminal, so that it can be tested on runs of codes.
//
// The rule throughout: a code read ahead that is not part of the key being decoded is given
// back to the input, so whatever follows a broken or unknown sequence still arrives.

#include <cwchar>
#include <strings.h>

#include <climits>
#include <cstring>

#include "term/pc_keys.h"
#include "term/term_keys.h"

// Decoded characters are taken as Unicode code points.
#ifndef __STDC_ISO_10646__
#error "wchar_t must hold Unicode code points"
#endif

namespace {

// The other bytes of a character normally arrive with its first one; the wait only covers a
// slow line that splits them.
constexpr int CONTINUATION_WAIT_MS = 25;

int read_code(const TermInput* input, int wait_ms) { return input->read(input->ctx, wait_ms); }
void give_back(const TermInput* input, int code) {
  if (code >= 0) input->unread(input->ctx, code);
}

// ---------------------------------------------------------------- characters

// The number of bytes a UTF-8 sequence with this first byte has; 0 for a byte that cannot
// start one (a continuation byte, the overlong leads C0 and C1, F5 to FF).
int utf8_length(int lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether byte may stand at position index (1..3) after lead. The second byte is narrowed
// after E0, ED, F0 and F4 so that overlong forms, surrogates and values above U+10FFFF are
// refused as soon as they show, before any byte of the next key is read.
bool utf8_continues(int lead, int index, int byte) {
  int low = 0x80;
  int high = 0xBF;
  if (index == 1) {
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  return byte >= low && byte <= high;
}

// A UTF-8 character from its first byte (0x80 and up). A byte that does not continue the
// sequence, a curses key or nothing arriving ends it: the bytes so far are dropped and the
// code that broke it is given back.
int decode_utf8(int lead, const TermInput* input, char32_t* code_point) {
  int length = utf8_length(lead);
  if (length == 0) return 0;
  char32_t value = char32_t(lead & (0x7F >> length));
  for (int i = 1; i < length; ++i) {
    int c = read_code(input, CONTINUATION_WAIT_MS);
    if (c < 0) return 0;
    if (!utf8_continues(lead, i, c)) {
      give_back(input, c);
      return 0;
    }
    value = (value << 6) | char32_t(c & 0x3F);
  }
  *code_point = value;
  return 1;
}

// A character in the locale's own character set, through the C library. On a sequence the
// library refuses, only the bytes before the one that made it invalid are dropped.
int decode_locale(int first, const TermInput* input, char32_t* code_point) {
  char bytes[MB_LEN_MAX];
  size_t count = 0;
  bytes[count++] = char(first);
  for (;;) {
    mbstate_t shift = {};
    wchar_t wc = 0;
    size_t r = mbrtowc(&wc, bytes, count, &shift);
    if (r == size_t(-2) && count < sizeof bytes) {
      int c = read_code(input, CONTINUATION_WAIT_MS);
      if (c < 0) return 0;
      if (c >= TERM_INPUT_KEY) {
        give_back(input, c);
        return 0;
      }
      bytes[count++] = char(c);
      continue;
    }
    if (r == size_t(-1) || r == size_t(-2)) {
      if (r == size_t(-1) && count > 1)
        give_back(input, static_cast<unsigned char>(bytes[count - 1]));
      return 0;
    }
    *code_point = char32_t(wc);
    return 1;
  }
}

// ---------------------------------------------------------------- Esc and sequences

// Reads the rest of a CSI sequence (parameter and intermediate bytes, then a final byte; the
// Linux console's "[[" form takes one letter more) or of an SS3 one (one final byte), as far
// as it has arrived, and decodes it. A code that cannot be part of it is given back.
void decode_sequence(int introducer, const TermInput* input, int* scan, int* ch) {
  char seq[40] = {char(introducer)};
  size_t len = 1;
  while (len < sizeof seq - 1) {
    int c = read_code(input, 0);
    if (c < 0) break;
    if (c < 0x20 || c > 0x7E) {
      give_back(input, c);
      break;
    }
    seq[len++] = char(c);
    if (introducer == 'O') break;
    if (len == 2 && c == '[') continue;
    if (c >= 0x40 && c <= 0x7E) break;
  }
  seq[len] = '\0';
  // A sequence that is no key still stands for a key, one the PC does not have (0, 0): its
  // bytes never arrive as typed characters.
  term_key_from_sequence(seq, scan, ch);
}

int decode_after_esc(const TermInput* input, int* scan, int* ch) {
  // Only what has already arrived: curses has waited its escape delay before reporting Esc.
  int next = read_code(input, 0);
  if (next == '[' || next == 'O') {
    decode_sequence(next, input, scan, ch);
    return 1;
  }
  if (next >= 0 && next < TERM_INPUT_KEY && term_key_after_esc(next, scan, ch)) return 1;
  give_back(input, next);
  return term_key_from_curses(CHAR_ESC, false, scan, ch);
}

// ---------------------------------------------------------------- a run of codes

struct CodeRun {
  const std::vector<int>* codes;
  size_t next;
  std::vector<int> given_back;
};

int run_read(void* ctx, int) {
  CodeRun* run = static_cast<CodeRun*>(ctx);
  if (!run->given_back.empty()) {
    int c = run->given_back.back();
    run->given_back.pop_back();
    return c;
  }
  if (run->next < run->codes->size()) return (*run->codes)[run->next++];
  return -1;
}

void run_unread(void* ctx, int code) { static_cast<CodeRun*>(ctx)->given_back.push_back(code); }

}  // namespace

int term_charset_of(const char* codeset) {
  if (!codeset || !*codeset) return TERM_CHARSET_LATIN1;
  if (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0)
    return TERM_CHARSET_UTF8;
  static const char* const LATIN1_NAMES[] = {
      "ANSI_X3.4-1968", "ASCII", "US-ASCII", "ISO-8859-1", "ISO8859-1", "ISO_8859-1", "LATIN1",
  };
  for (const char* name : LATIN1_NAMES)
    if (strcasecmp(codeset, name) == 0) return TERM_CHARSET_LATIN1;
  return TERM_CHARSET_LOCALE;
}

int term_decode_key(int first, const TermInput* input, int charset, int* scan, int* ch) {
  *scan = 0;
  *ch = 0;
  if (first < 0) return 0;
  if (first >= TERM_INPUT_KEY) return term_key_from_curses(first, true, scan, ch);
  if (first == CHAR_ESC) return decode_after_esc(input, scan, ch);
  // ASCII is ASCII in every character set a terminal uses; only bytes above it are decoded.
  if (first < 0x80) return term_key_from_curses(first, false, scan, ch);
  char32_t code_point = 0;
  int got = 0;
  switch (charset) {
    case TERM_CHARSET_UTF8: got = decode_utf8(first, input, &code_point); break;
    case TERM_CHARSET_LOCALE: got = decode_locale(first, input, &code_point); break;
    default: code_point = char32_t(first); got = 1; break;
  }
  if (!got) return 0;
  return term_key_from_curses(int(code_point), false, scan, ch);
}

std::vector<TermTypedKey> term_keys_from_codes(const std::vector<int>& codes, int charset) {
  CodeRun run = {&codes, 0, {}};
  TermInput input = {run_read, run_unread, &run};
  std::vector<TermTypedKey> keys;
  for (int first = run_read(&run, 0); first >= 0; first = run_read(&run, 0)) {
    int scan = 0;
    int ch = 0;
    if (term_decode_key(first, &input, charset, &scan, &ch)) keys.push_back({scan, ch});
  }
  return keys;
}
