#pragma once
// Unicode text: the one home for it in the program. UTF-8 decoding, encoding and validation;
// grapheme clusters, display width and NFC (from utf8proc, the library tmux uses: small, no
// data files of its own); cutting a text on a cluster boundary; code page 437 and Unicode
// (the glyph table, the transliteration a code page 437 directory applies, the plain forms
// behind it and behind the search fold); the escape that keeps text from reaching a terminal
// raw; and the packed characters the screen's cells hold (TextChar).
//
// Texts are taken as std::string_view of bytes that need not be valid UTF-8: a byte that
// begins no valid sequence is one character of its own, reported as such, never read past.
// Nothing here allocates but the std::string results and the table of long clusters
// (text_char_of); nothing throws but std::bad_alloc.
//
// State: the table of clusters too long to pack into a TextChar (text_char.cc, append-only
// for the process's life), what NFC does to each character alone, learnt as characters
// come (text_utf8.cc), and the fold of each code page 437 byte, made at its first use, and
// of each character of the Basic Multilingual Plane, learnt as characters come
// (text_cp437.cc). Everything else is fixed data. One thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// ---------------------------------------------------------------- encodings
// How a directory stores its text: code page 437 bytes (the files every dBASE III reader
// expects, and the default) or UTF-8.
enum TextEncoding : int { TEXT_CP437 = 0, TEXT_UTF8 = 1 };

// ---------------------------------------------------------------- UTF-8
// The character at text[*pos] (*pos < text.size()): returns its code point and moves *pos
// past it, or returns -1 and moves *pos one byte for a byte that begins no valid sequence (a
// stray continuation byte, a sequence cut short, an overlong form, a surrogate, a value above
// U+10FFFF).
long text_decode(std::string_view text, size_t* pos);
// Appends the UTF-8 of cp; a surrogate or a value above U+10FFFF appends U+FFFD.
void text_append_utf8(std::string* out, char32_t cp);
// True when every byte of text belongs to a valid UTF-8 sequence.
bool text_valid_utf8(std::string_view text);

// ---------------------------------------------------------------- grapheme clusters
// A grapheme cluster is what a reader takes for one character: a base with its combining
// marks and joiners (UAX #29's extended clusters: "é" written as e and U+0301, a Devanagari
// syllable with its vowel sign, a Persian letter with its ZWNJ). Every cut, cursor move and
// cell of the program falls on a cluster boundary.
//
// How the screen shows a cluster:
//   TEXT_SHOWN     as itself, in `width` columns (1, or 2 for East Asian wide letters and for
//                  a base with a spacing mark such as Devanagari's ि: terminals advance a
//                  column for each spacing character, which utf8proc counts as 0);
//   TEXT_CONTROL   a control or format character (C0, DEL, C1, line and paragraph
//                  separators, bidirectional overrides and isolates, soft hyphen, zero-width
//                  space ...): never sent to a terminal;
//   TEXT_DISPUTED  a cluster whose width utf8proc and common terminals (xterm, VTE, libvterm,
//                  whose widths follow wcwidth) disagree on: emoji drawn two columns wide
//                  since Unicode 9 but one in older terminals, regional indicators (flags),
//                  emoji modifiers and presentation selectors, Hangul conjoining vowels and
//                  finals (utf8proc 1, terminals 0), a mark with no base before it, private
//                  use and unassigned code points, and clusters wider than two columns or
//                  longer than TEXT_CLUSTER_MAX bytes. Drawn as it is they would misalign
//                  every column after them;
//   TEXT_INVALID   one byte that begins no valid UTF-8 sequence.
// Anything but TEXT_SHOWN takes one column on the screen and shows as '?'; typed, the field
// editor refuses it with the bell.
enum TextShow : int { TEXT_SHOWN = 0, TEXT_CONTROL = 1, TEXT_DISPUTED = 2, TEXT_INVALID = 3 };
// The longest cluster a cell holds, in bytes (a TextChar packs its length in five bits).
constexpr size_t TEXT_CLUSTER_MAX = 31;
struct TextCluster {
  size_t length = 0;  // bytes; at least 1 at any position before the end, 0 at the end
  int width = 0;      // columns on the screen: 1 or 2 when shown, 1 otherwise ('?')
  int show = TEXT_SHOWN;  // a TextShow
};
// The cluster that starts at text[pos] (pos on a cluster boundary; at or past the end: length
// 0). Pure.
TextCluster text_cluster_at(std::string_view text, size_t pos);
// The start of the cluster that ends at pos (a boundary), 0 at the start. Pure.
size_t text_cluster_before(std::string_view text, size_t pos);
// The number of clusters of text. Pure.
int text_cluster_count(std::string_view text);
// The byte offset of cluster n (0-based; the text's length for n at or past the count). Pure.
size_t text_cluster_offset(std::string_view text, int n);
// The columns the screen gives text (the sum of its clusters' widths). Pure.
int text_columns(std::string_view text);
// The length of the longest start of text that holds whole clusters only and is at most
// capacity bytes long: where a field of capacity bytes cuts the text. Pure.
size_t text_cut_bytes(std::string_view text, size_t capacity);
// The length of the longest start of text of whole clusters that fits in columns; *used (may
// be null) receives the columns it takes. Pure.
size_t text_cut_columns(std::string_view text, int columns, int* used);

// ---------------------------------------------------------------- normalisation
// text in Unicode Normalization Form C, so a name typed and the same name imported from a
// phone (which may send e and U+0301 for é) are the same bytes. Text that is not valid UTF-8
// comes back as it is. Pure.
std::string text_nfc(std::string_view text);

// ---------------------------------------------------------------- code page 437
// The glyph of each byte of code page 437 as the IBM PC drew it, as a Unicode code point:
// every byte has one, control bytes included (0x01 a smiling face, 0x1B a left arrow, 0x7F a
// house); 0x00 shows as a blank, 0xFF (the PC's no-break space) as U+00A0. Bytes 0x80..0xFF
// follow the standard mapping (glibc's iconv -f CP437). The one table of the code page's
// glyphs: the terminal device draws through it, the command line converts through it.
extern const char32_t cp437_unicode[256];
// The byte whose glyph is code_point, -1 when the code page has none. Printable ASCII maps to
// itself; a control character is no glyph (-1). Pure.
int cp437_from_unicode(char32_t code_point);
// Code page 437 bytes as UTF-8 through the glyph table (printable ASCII as it is).
std::string text_cp437_to_utf8(std::string_view bytes);
// What became of a text taken into the code page.
struct TextConversion {
  std::string bytes;            // code page 437
  bool transliterated = false;  // a letter written in its plain form (l for ł), or a tab or
                                // line break written as a blank
  bool replaced = false;        // a character with no plain form, or a byte that is not
                                // UTF-8, written as '?'
};
// UTF-8 (normalised to NFC first) into code page 437: each character as its glyph's byte when
// the code page has it, else as its plain form when every character of that has a glyph,
// else '?'. Pure.
TextConversion text_utf8_to_cp437(std::string_view utf8);
// Windows-1252 (a superset of ISO 8859-1 for printable text) as UTF-8; its five undefined
// bytes become '?'. Pure.
std::string text_cp1252_to_utf8(std::string_view bytes);

// ---------------------------------------------------------------- a directory's text
// What a directory of encoding stores, as UTF-8 for files, pipes and other programs: code page
// 437 bytes through the glyph table, UTF-8 as it is. Pure.
std::string text_stored_to_utf8(int encoding, std::string_view stored);
// UTF-8 as a directory of encoding stores it: in a code page 437 one text_utf8_to_cp437; in a
// UTF-8 one every character as given, in NFC, but for controls (each a blank, counted as
// transliterated, as in the code page) and bytes that are not UTF-8 ('?', replaced). Pure.
TextConversion text_utf8_to_stored(int encoding, std::string_view utf8);

// ---------------------------------------------------------------- plain forms
// The plain form of a character: the letter without its accents and marks (from Unicode's
// decompositions, compatibility forms included: č gives c, ǆ dž, ﬁ fi), or, for the letters and
// signs that have none, the one table of this library (ł l, ø o, đ d, ß ss, þ th, æ ae, œ oe,
// typographic quotes and dashes as ASCII, € EUR; a soft hyphen and a zero-width space as
// nothing): true with it in *out, false (*out untouched) when the character has no other form
// (it is plain already). The transliteration of text_utf8_to_cp437 and the fold below both
// stand on it. Pure.
bool text_plain_form(char32_t cp, std::string* out);
// The search fold: lower case, accents and marks removed, every character in its plain form,
// so that "Żółć" and "Zólc" both give "zolc", "Müller" "muller" and "Ørsted" "orsted". Letters
// of other scripts keep their letters (Greek loses its tonos: "Ελένη" gives "ελενη"). Bytes
// that are not UTF-8 stay as they are. Pure.
std::string text_fold(std::string_view utf8);
// The same, appended to *out (a pass over many records folds into one buffer).
void text_fold_append(std::string_view utf8, std::string* out);
// A directory's stored text folded: text_fold(text_stored_to_utf8(encoding, stored))
// appended to *out. Code page 437 goes a byte at a time through the fold of each byte's
// glyph (made at the first call: the fold takes one character at a time, so it gives the
// same).
void text_fold_stored(int encoding, std::string_view stored, std::string* out);

// ---------------------------------------------------------------- terminals
// Text from files, servers or other programs as it may reach a terminal: valid UTF-8 as it
// is, except the C0 controls and DEL, written \xNN (\x1b for ESC), the C1 controls
// U+0080..U+009F, written \u00NN, and each byte that is not part of valid UTF-8, written
// \xNN. Pure.
std::string text_escape_for_terminal(std::string_view text);

// ---------------------------------------------------------------- cells' characters
// TextChar: one grapheme cluster with its width, packed into 32 bits for a screen cell, as
// tmux packs its cells' characters: bits 29..31 the width + 1, bits 24..28 the length in
// bytes, bits 0..23 the cluster's bytes themselves when it has at most three, else its number
// in a table of longer clusters kept for the process's life. Two clusters are the same
// character exactly when their TextChars are equal.
using TextChar = uint32_t;
constexpr TextChar TEXT_CHAR_NONE = 0;             // no character (never a cell's)
constexpr TextChar TEXT_CHAR_PAD = 1u << 29;       // the right half of a two-column character
// The TextChar of a shown cluster of width 1 or 2 (text_cluster_at's length and width);
// TEXT_CHAR_NONE for an empty or too long cluster, a width outside 1..2, or a full table.
// Changes the table of long clusters (adds cluster when new).
TextChar text_char_of(std::string_view cluster, int width);
// The columns of a TextChar (2 or 1; 0 for TEXT_CHAR_PAD and TEXT_CHAR_NONE). Pure.
int text_char_width(TextChar c);
// The cluster's bytes into out (TEXT_CLUSTER_MAX bytes); returns their number (0 for
// TEXT_CHAR_PAD and TEXT_CHAR_NONE). Reads the table of long clusters.
size_t text_char_bytes(TextChar c, char* out);
// The same as UTF-8 text.
std::string text_char_utf8(TextChar c);
// The code points of the cluster into out (at most max); returns their number. Reads the
// table of long clusters.
int text_char_code_points(TextChar c, char32_t* out, int max);
