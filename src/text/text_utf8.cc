// UTF-8, grapheme clusters, widths, cuts, NFC and the terminal escape. Clusters, widths and
// normalisation come from utf8proc; what this file adds is the rule of what the screen can
// show (text.h: TextShow) and the cuts on cluster boundaries.

#include <utf8proc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text/text.h"

namespace {

// The most code points a cluster of TEXT_CLUSTER_MAX bytes can have, and one more so that a
// longer cluster is seen to be too long.
constexpr int CLUSTER_CODE_POINTS = int(TEXT_CLUSTER_MAX) + 1;

bool in(char32_t cp, char32_t low, char32_t high) { return cp >= low && cp <= high; }

// Code points whose width utf8proc and the terminals that follow wcwidth disagree on, or that
// terminals draw at widths of their own (text.h, TEXT_DISPUTED).
bool disputed_code_point(char32_t cp) {
  const utf8proc_property_t* p = utf8proc_get_property(utf8proc_int32_t(cp));
  // Hangul conjoining vowels and finals: one column for utf8proc, none for wcwidth.
  if (in(cp, 0x1160, 0x11FF) || in(cp, 0xD7B0, 0xD7FF)) return true;
  // Regional indicators (flags drawn as one wide glyph or two narrow letters), emoji
  // modifiers (skin tones) and the presentation selectors (text or emoji style).
  if (in(cp, 0x1F1E6, 0x1F1FF) || in(cp, 0x1F3FB, 0x1F3FF) || cp == 0xFE0E || cp == 0xFE0F)
    return true;
  // Emoji that Unicode 9 made wide: a terminal older than that draws them in one column.
  if (p->boundclass == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC && p->charwidth == 2) return true;
  // Private use and unassigned: nobody knows their width.
  return p->category == UTF8PROC_CATEGORY_CO || p->category == UTF8PROC_CATEGORY_CN;
}

bool control_category(int category) {
  return category == UTF8PROC_CATEGORY_CC || category == UTF8PROC_CATEGORY_CF ||
         category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP ||
         category == UTF8PROC_CATEGORY_CS;
}

bool mark_category(int category) {
  return category == UTF8PROC_CATEGORY_MN || category == UTF8PROC_CATEGORY_MC ||
         category == UTF8PROC_CATEGORY_ME;
}

// How the screen shows the cluster of count code points and bytes bytes; its width into
// *width (1 when it is not shown).
int show_of(const char32_t* cps, int count, size_t bytes, int* width) {
  *width = 1;
  if (bytes > TEXT_CLUSTER_MAX || count >= CLUSTER_CODE_POINTS) return TEXT_DISPUTED;
  int first = utf8proc_category(utf8proc_int32_t(cps[0]));
  if (control_category(first)) return TEXT_CONTROL;
  // A mark with no base before it: a terminal would lay it over the cell before.
  if (mark_category(first)) return TEXT_DISPUTED;
  int columns = 0;
  for (int i = 0; i < count; ++i) {
    if (disputed_code_point(cps[i])) return TEXT_DISPUTED;
    // A spacing mark takes a column of its own in every terminal (wcwidth gives it 1), though
    // utf8proc counts it as 0.
    if (utf8proc_category(utf8proc_int32_t(cps[i])) == UTF8PROC_CATEGORY_MC)
      columns += 1;
    else
      columns += utf8proc_charwidth(utf8proc_int32_t(cps[i]));
  }
  if (columns < 1 || columns > 2) return TEXT_DISPUTED;
  *width = columns;
  return TEXT_SHOWN;
}

}  // namespace

long text_decode(std::string_view text, size_t* pos) {
  const size_t at = *pos;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    *pos = at + 1;
    return lead;
  }
  int length;
  char32_t cp;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
  } else {
    *pos = at + 1;
    return -1;
  }
  if (text.size() - at < size_t(length)) {
    *pos = at + 1;
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    const unsigned char next = byte(at + size_t(i));
    if ((next & 0xC0) != 0x80) {
      *pos = at + 1;
      return -1;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  static constexpr char32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[length] || in(cp, 0xD800, 0xDFFF) || cp > 0x10FFFF) {
    *pos = at + 1;
    return -1;
  }
  *pos = at + size_t(length);
  return long(cp);
}

void text_append_utf8(std::string* out, char32_t cp) {
  if (in(cp, 0xD800, 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out->push_back(char(cp));
  } else if (cp < 0x800) {
    out->push_back(char(0xC0 | (cp >> 6)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(char(0xE0 | (cp >> 12)));
    out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(char(0xF0 | (cp >> 18)));
    out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  }
}

bool text_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    if (text_decode(text, &i) < 0) return false;
  }
  return true;
}

TextCluster text_cluster_at(std::string_view text, size_t pos) {
  TextCluster c;
  if (pos >= text.size()) return c;
  size_t at = pos;
  long first = text_decode(text, &at);
  if (first < 0) {
    c.length = 1;
    c.width = 1;
    c.show = TEXT_INVALID;
    return c;
  }
  char32_t cps[CLUSTER_CODE_POINTS];
  int count = 0;
  cps[count++] = char32_t(first);
  utf8proc_int32_t state = 0;
  char32_t previous = char32_t(first);
  while (at < text.size()) {
    size_t next_at = at;
    long next = text_decode(text, &next_at);
    if (next < 0) break;  // a byte that is no character starts a cluster of its own
    if (utf8proc_grapheme_break_stateful(utf8proc_int32_t(previous), utf8proc_int32_t(next),
                                         &state))
      break;
    // A cluster longer than a cell holds is counted up to that: show_of refuses it.
    if (count < CLUSTER_CODE_POINTS) cps[count++] = char32_t(next);
    previous = char32_t(next);
    at = next_at;
  }
  c.length = at - pos;
  c.show = show_of(cps, count, c.length, &c.width);
  return c;
}

size_t text_cluster_before(std::string_view text, size_t pos) {
  if (pos > text.size()) pos = text.size();
  size_t start = 0;
  for (size_t at = 0; at < pos;) {
    start = at;
    at += text_cluster_at(text, at).length;
  }
  return start;
}

int text_cluster_count(std::string_view text) {
  int n = 0;
  for (size_t at = 0; at < text.size(); at += text_cluster_at(text, at).length) ++n;
  return n;
}

size_t text_cluster_offset(std::string_view text, int n) {
  size_t at = 0;
  for (int i = 0; i < n && at < text.size(); ++i) at += text_cluster_at(text, at).length;
  return at;
}

int text_columns(std::string_view text) {
  int columns = 0;
  for (size_t at = 0; at < text.size();) {
    TextCluster c = text_cluster_at(text, at);
    columns += c.width;
    at += c.length;
  }
  return columns;
}

size_t text_cut_bytes(std::string_view text, size_t capacity) {
  if (text.size() <= capacity) return text.size();
  size_t at = 0;
  while (at < text.size()) {
    size_t end = at + text_cluster_at(text, at).length;
    if (end > capacity) break;
    at = end;
  }
  return at;
}

size_t text_cut_columns(std::string_view text, int columns, int* used) {
  size_t at = 0;
  int taken = 0;
  while (at < text.size()) {
    TextCluster c = text_cluster_at(text, at);
    if (taken + c.width > columns) break;
    taken += c.width;
    at += c.length;
  }
  if (used) *used = taken;
  return at;
}

namespace {

// Whether NFC leaves the character alone as it stands (not a composition exclusion, not a
// singleton such as the Angstrom sign): asked of utf8proc once per character of the Basic
// Multilingual Plane and kept, every time beyond it.
struct NfcCache {
  uint8_t known[0x10000 / 8] = {};
  uint8_t stable[0x10000 / 8] = {};
};
NfcCache nfc_cache;

bool nfc_stable_alone(char32_t cp) {
  const bool cached = cp < 0x10000;
  const size_t byte = cp / 8;
  const uint8_t bit = uint8_t(1u << (cp % 8));
  if (cached && (nfc_cache.known[byte] & bit)) return nfc_cache.stable[byte] & bit;
  std::string one;
  text_append_utf8(&one, cp);
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(one.data()),
                                    utf8proc_ssize_t(one.size()), &out,
                                    utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  const bool stable = n == utf8proc_ssize_t(one.size()) && memcmp(out, one.data(), one.size()) == 0;
  free(out);
  if (cached) {
    nfc_cache.known[byte] |= bit;
    if (stable) nfc_cache.stable[byte] |= bit;
  }
  return stable;
}

// Whether NFC leaves text as it is because no character of it can change: NFC reorders and
// composes only marks and the few other characters that follow one they combine with (Hangul
// vowels and finals; Indic vowel signs, marks all of them), and rewrites a character alone
// only where it is a composition exclusion or a singleton. Text of precomposed and unmarked
// letters, names in nearly every script as people type them, is answered here without the
// allocation and the passes of a whole normalisation.
// no_controls: false too for a text with a control character (C0, DEL, C1).
bool nfc_already(std::string_view text, bool no_controls = false) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (no_controls && (b < 0x20 || b == 0x7F)) return false;
      ++i;
      continue;
    }
    long cp = text_decode(text, &i);
    if (cp < 0 || (no_controls && cp < 0xA0)) return false;
    const utf8proc_property_t* p = utf8proc_get_property(utf8proc_int32_t(cp));
    if (p->combining_class != 0 || mark_category(p->category) || in(char32_t(cp), 0x1100, 0x11FF) ||
        in(char32_t(cp), 0xD7B0, 0xD7FF) || !nfc_stable_alone(char32_t(cp)))
      return false;
  }
  return true;
}

}  // namespace

std::string text_nfc(std::string_view text) {
  if (nfc_already(text) || !text_valid_utf8(text)) return std::string(text);
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   utf8proc_ssize_t(text.size()), &out,
                   utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return std::string(text);
  std::string result(reinterpret_cast<const char*>(out), size_t(n));
  free(out);
  return result;
}

std::string text_escape_for_terminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char hex[8];
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    long cp = text_decode(text, &i);
    if (cp < 0 || cp < 0x20 || cp == 0x7F) {
      // A control, or a byte that is no UTF-8 (which a terminal could take for part of a
      // sequence): the byte itself.
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[start]));
      out += hex;
    } else if (in(char32_t(cp), 0x80, 0x9F)) {
      // A C1 control (CSI, OSC ... as one character): named by its code point, so that it is
      // told apart from a stray byte of the same value.
      std::snprintf(hex, sizeof hex, "\\u%04x", unsigned(cp) & 0xFFFFu);
      out += hex;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::string text_stored_to_utf8(int encoding, std::string_view stored) {
  return encoding == TEXT_UTF8 ? std::string(stored) : text_cp437_to_utf8(stored);
}

TextConversion text_utf8_to_stored(int encoding, std::string_view utf8) {
  if (encoding != TEXT_UTF8) return text_utf8_to_cp437(utf8);
  TextConversion c;
  // The common case in one pass: valid, no control, its own normal form.
  if (nfc_already(utf8, true)) {
    c.bytes.assign(utf8);
    return c;
  }
  const std::string text = text_nfc(utf8);
  c.bytes.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    long cp = text_decode(text, &i);
    if (cp < 0) {
      c.bytes.push_back('?');
      c.replaced = true;
    } else if (cp < 0x20 || cp == 0x7F || in(char32_t(cp), 0x80, 0x9F)) {
      c.bytes.push_back(' ');
      c.transliterated = true;
    } else {
      c.bytes.append(text, start, i - start);
    }
  }
  return c;
}

