// Code page 437 and Unicode: the glyph table, the transliteration of a code page 437
// directory, Windows-1252, and the plain forms behind the transliteration and the search
// fold (one table for both, with utf8proc's decompositions for everything they cover).

#include <utf8proc.h>

#include <algorithm>
#include <cstring>

#include "text/text.h"

const char32_t cp437_unicode[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 00  ☺☻♥♦♣♠•
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 08 ◘○◙♂♀♪♫☼
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10 ►◄↕‼¶§▬↨
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 18 ↑↓→←∟↔▲▼
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,  // 20  !"#$%&'
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,  // 28 ()*+,-./
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 30 01234567
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,  // 38 89:;<=>?
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // 40 @ABCDEFG
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,  // 48 HIJKLMNO
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // 50 PQRSTUVW
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,  // 58 XYZ[\]^_
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // 60 `abcdefg
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,  // 68 hijklmno
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // 70 pqrstuvw
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,  // 78 xyz{|}~⌂
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80 Çüéâäàåç
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88 êëèïîìÄÅ
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90 ÉæÆôöòûù
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98 ÿÖÜ¢£¥₧ƒ
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0 áíóúñÑªº
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8 ¿⌐¬½¼¡«»
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0 ░▒▓│┤╡╢╖
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8 ╕╣║╗╝╜╛┐
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0 └┴┬├─┼╞╟
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8 ╚╔╩╦╠═╬╧
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0 ╨╤╥╙╘╒╓╫
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8 ╪┘┌█▄▌▐▀
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0 αßΓπΣσµτ
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8 ΦΘΩδ∞φε∩
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0 ≡±≥≤⌠⌡÷≈
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8 °∙·√ⁿ²■ 
};

int cp437_from_unicode(char32_t code_point) {
  if (code_point >= 0x20 && code_point < 0x7F) return int(code_point);
  // From 0x80 upwards first, so a blank or other ASCII glyph never reads back as a control
  // byte that happens to share it.
  for (int b = 0x80; b < 0x100; ++b)
    if (cp437_unicode[b] == code_point) return b;
  for (int b = 0x01; b < 0x20; ++b)
    if (cp437_unicode[b] == code_point) return b;
  if (cp437_unicode[0x7F] == code_point) return 0x7F;
  return -1;
}

namespace {

struct Plain {
  char32_t cp;
  const char* text;
};
// The plain forms that Unicode's decompositions do not give: letters with no decomposition
// (ł, đ, ø, þ, the ligatures æ and œ), ß, signs whose compatibility form is no plainer, and the
// typographic quotes and dashes word processors put into names. Sorted by code point.
constexpr Plain plain_forms[] = {
    {0x00A9, "(C)"},  // ©
    {0x00AD, ""},  // soft hyphen
    {0x00AE, "(R)"},  // ®
    {0x00C6, "AE"},  // Æ
    {0x00D0, "D"},  // Ð
    {0x00D7, "x"},  // ×
    {0x00D8, "O"},  // Ø
    {0x00DE, "TH"},  // Þ
    {0x00DF, "ss"},  // ß
    {0x00E6, "ae"},  // æ
    {0x00F0, "d"},  // ð
    {0x00F8, "o"},  // ø
    {0x00FE, "th"},  // þ
    {0x0110, "D"},  // Đ
    {0x0111, "d"},  // đ
    {0x0126, "H"},  // Ħ
    {0x0127, "h"},  // ħ
    {0x0131, "i"},  // ı
    {0x0138, "q"},  // ĸ
    {0x013F, "L"},  // Ŀ
    {0x0140, "l"},  // ŀ
    {0x0141, "L"},  // Ł
    {0x0142, "l"},  // ł
    {0x0149, "'n"},  // ŉ
    {0x014A, "N"},  // Ŋ
    {0x014B, "n"},  // ŋ
    {0x0152, "OE"},  // Œ
    {0x0153, "oe"},  // œ
    {0x0166, "T"},  // Ŧ
    {0x0167, "t"},  // ŧ
    {0x1E9E, "SS"},  // ẞ
    {0x200B, ""},  // zero width space
    {0x2010, "-"},  // ‐
    {0x2011, "-"},  // ‑
    {0x2012, "-"},  // ‒
    {0x2013, "-"},  // –
    {0x2014, "-"},  // —
    {0x2015, "-"},  // ―
    {0x2018, "'"},  // ‘
    {0x2019, "'"},  // ’
    {0x201A, "'"},  // ‚
    {0x201B, "'"},  // ‛
    {0x201C, "\""},  // “
    {0x201D, "\""},  // ”
    {0x201E, "\""},  // „
    {0x2022, "*"},  // •
    {0x2032, "'"},  // ′
    {0x2033, "\""},  // ″
    {0x2044, "/"},  // ⁄
    {0x20AC, "EUR"},  // €
    {0x2212, "-"},  // −
};

// Windows-1252's 0x80..0x9F (0 where the code page leaves the byte undefined).
constexpr char32_t cp1252_high[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

const char* table_form(char32_t cp) {
  const Plain* end = plain_forms + sizeof plain_forms / sizeof plain_forms[0];
  const Plain* p = std::lower_bound(plain_forms, end, cp,
                                    [](const Plain& e, char32_t c) { return e.cp < c; });
  return p != end && p->cp == cp ? p->text : nullptr;
}

// The code points of cp's decomposition, compatibility forms included, without its marks;
// the count (0 when it is all marks), or -1 when utf8proc cannot decompose it.
int decomposed(char32_t cp, utf8proc_int32_t* out, int max) {
  int last_boundclass = 0;
  utf8proc_ssize_t n = utf8proc_decompose_char(
      utf8proc_int32_t(cp), out, max,
      utf8proc_option_t(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT | UTF8PROC_STRIPMARK),
      &last_boundclass);
  return n < 0 || n > max ? -1 : int(n);
}

bool control(long cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0); }

}  // namespace

std::string text_cp437_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  for (char ch : bytes) {
    unsigned char b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b < 0x7F)
      out.push_back(char(b));
    else
      text_append_utf8(&out, cp437_unicode[b]);
  }
  return out;
}

bool text_plain_form(char32_t cp, std::string* out) {
  if (const char* text = table_form(cp)) {
    *out = text;
    return true;
  }
  // A Hangul syllable decomposes into its jamo, which are no plainer letters.
  if (cp >= 0xAC00 && cp <= 0xD7A3) return false;
  utf8proc_int32_t parts[18];
  int n = decomposed(cp, parts, 18);
  if (n < 0 || (n == 1 && char32_t(parts[0]) == cp)) return false;
  std::string plain;
  for (int i = 0; i < n; ++i) {
    // A part may be a letter of the table itself (Ǿ decomposes to Ø and an accent).
    if (const char* text = table_form(char32_t(parts[i])))
      plain += text;
    else
      text_append_utf8(&plain, char32_t(parts[i]));
  }
  *out = plain;
  return true;
}

TextConversion text_utf8_to_cp437(std::string_view utf8) {
  TextConversion c;
  const std::string text = text_nfc(utf8);
  for (size_t i = 0; i < text.size();) {
    long cp = text_decode(text, &i);
    if (cp < 0) {
      c.bytes.push_back('?');
      c.replaced = true;
      continue;
    }
    if (control(cp)) {
      // A tab or line break inside a value (a note field's habit) stands for a blank; the
      // PC glyphs of the control bytes are never what another program meant by them.
      c.bytes.push_back(' ');
      c.transliterated = true;
      continue;
    }
    int b = cp437_from_unicode(char32_t(cp));
    if (b > 0) {
      c.bytes.push_back(char(b));
      continue;
    }
    std::string plain;
    std::string bytes;
    bool fits = text_plain_form(char32_t(cp), &plain);
    for (size_t k = 0; fits && k < plain.size();) {
      long part = text_decode(plain, &k);
      int pb = part < 0 || control(part) ? -1 : cp437_from_unicode(char32_t(part));
      if (pb > 0)
        bytes.push_back(char(pb));
      else
        fits = false;
    }
    if (fits) {
      c.bytes += bytes;
      c.transliterated = true;
    } else {
      c.bytes.push_back('?');
      c.replaced = true;
    }
  }
  return c;
}

std::string text_cp1252_to_utf8(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    unsigned char b = static_cast<unsigned char>(ch);
    char32_t cp = b;
    if (b >= 0x80 && b < 0xA0) cp = cp1252_high[b - 0x80] ? cp1252_high[b - 0x80] : U'?';
    text_append_utf8(&out, cp);
  }
  return out;
}

namespace {

// The fold of one character outside ASCII.
void fold_character(char32_t cp, std::string* out) {
  // Lower case first: the capital's plain form is the small letter's in capitals, and
  // casefolding turns ß and the like into their letters (ß ss, ﬀ ff).
  utf8proc_int32_t folded[8];
  int last_boundclass = 0;
  utf8proc_ssize_t n = utf8proc_decompose_char(utf8proc_int32_t(cp), folded, 8,
                                               utf8proc_option_t(UTF8PROC_CASEFOLD),
                                               &last_boundclass);
  if (n < 0 || n > 8) {
    n = 1;
    folded[0] = utf8proc_int32_t(cp);
  }
  for (int k = 0; k < int(n); ++k) {
    std::string plain;
    if (!text_plain_form(char32_t(folded[k]), &plain)) {
      text_append_utf8(out, char32_t(folded[k]));
      continue;
    }
    // The plain form of a small letter can still hold a capital (the table's "TH" is for
    // both); and a mark on its own folds to nothing.
    for (size_t p = 0; p < plain.size();) {
      long part = text_decode(plain, &p);
      if (part >= 'A' && part <= 'Z') part += 'a' - 'A';
      if (part >= 0) text_append_utf8(out, char32_t(utf8proc_tolower(utf8proc_int32_t(part))));
    }
  }
}

// The folds of the Basic Multilingual Plane's characters, learnt as they come: a pass over a
// directory folds millions of names, most of them of a few hundred letters. `known` is the
// fold's length + 1 (0: not learnt yet; LONG: longer than a slot, folded each time).
struct CharFold {
  unsigned char known = 0;
  char bytes[7] = {};
};
constexpr unsigned char LONG_FOLD = 0xFF;
CharFold bmp_folds[0x10000];

void fold_learnt(char32_t cp, std::string* out) {
  if (cp >= 0x10000) {
    fold_character(cp, out);
    return;
  }
  CharFold& f = bmp_folds[cp];
  if (f.known == 0) {
    std::string folded;
    fold_character(cp, &folded);
    if (folded.size() <= sizeof f.bytes) {
      std::copy_n(folded.data(), folded.size(), f.bytes);
      f.known = static_cast<unsigned char>(folded.size() + 1);
    } else {
      f.known = LONG_FOLD;
    }
  }
  if (f.known == LONG_FOLD)
    fold_character(cp, out);
  else
    out->append(f.bytes, size_t(f.known - 1));
}

}  // namespace

void text_fold_append(std::string_view utf8, std::string* out) {
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out->push_back(char(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
      ++i;
      continue;
    }
    size_t start = i;
    long cp = text_decode(utf8, &i);
    if (cp < 0) {
      out->append(utf8.substr(start, i - start));
      continue;
    }
    fold_learnt(char32_t(cp), out);
  }
}

std::string text_fold(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  text_fold_append(utf8, &out);
  return out;
}

namespace {

// The fold of each code page 437 byte's glyph: a pass over a directory folds millions of
// fields, and the fold takes one character at a time, so a byte's fold never depends on its
// neighbours.
struct ByteFold {
  unsigned char length = 0;
  char bytes[7] = {};
};
struct Cp437Folds {
  ByteFold of[256];
  Cp437Folds() {
    for (int b = 0; b < 256; ++b) {
      const char byte = char(b);
      const std::string folded = text_fold(text_cp437_to_utf8(std::string_view(&byte, 1)));
      // Every glyph folds to at most three characters of three bytes (the longest plain
      // forms are "(C)" and "EUR"); a longer one would be cut, which the tests would see.
      ByteFold& f = of[b];
      f.length = static_cast<unsigned char>(std::min(folded.size(), sizeof f.bytes));
      std::copy_n(folded.data(), f.length, f.bytes);
    }
  }
};

const Cp437Folds& cp437_folds() {
  static const Cp437Folds folds;
  return folds;
}

}  // namespace

void text_fold_stored(int encoding, std::string_view stored, std::string* out) {
  if (encoding == TEXT_UTF8) {
    text_fold_append(stored, out);
    return;
  }
  const Cp437Folds& folds = cp437_folds();
  // Room for the longest fold of every byte, cut to what was written: no check per byte.
  const size_t start = out->size();
  out->resize(start + stored.size() * sizeof folds.of[0].bytes);
  char* w = out->data() + start;
  for (char ch : stored) {
    const ByteFold& f = folds.of[static_cast<unsigned char>(ch)];
    std::memcpy(w, f.bytes, sizeof f.bytes);
    w += f.length;
  }
  out->resize(size_t(w - out->data()));
}
