// Text between the files' code page 437 and the UTF-8 of terminals, pipes and other
// programs' files: the glyph table one way, and the other way the code page's own letter,
// else the plain form of a letter (ł as l, č as c), else '?', with a note of which. And text
// from files, servers and other programs made safe to show on a terminal.

#include <algorithm>
#include <cstring>

#include "cli/cli_internal.h"
#include "term/cp437.h"

namespace {

// Conversion runs through one decoder and one encoder: decode_utf8 turns bytes into a code point
// and moves the caller's index, and append_utf8 writes a code point back as bytes. Text going out
// takes each byte through a table to append_utf8; text coming in is decoded, offered to the code
// page and then looked up in the table of these pairs. A sequence that does not decode costs one
// byte, so each loop moves on and the bytes after it are tried afresh. The functions keep no state
// between calls, and the tables are constant. For display the order matters: shown_field converts
// to UTF-8 first and escapes afterwards.
struct Plain {
  // The search key of the table: it must be unique and ascending, as transliteration_of finds it
  // by binary search.
  char32_t cp;
  // Plain ASCII of up to three characters, so it can be appended to code page text as it stands.
  // An empty string is an answer too: the character is dropped, as the soft hyphen U+00AD is.
  const char* text;
};
// Letters and signs the code page lacks, with their plain forms: the letter without its
// marks (from the Unicode decompositions of Latin-1, Latin Extended-A and -B and Latin
// Extended Additional), letters that have no decomposition (ł, đ, ø, œ, þ) and the
// typographic quotes and dashes word processors put into names. Sorted by code point.
constexpr Plain plain_forms[] = {
    {0x00A9, "(C)"},
    {0x00AD, ""},
    {0x00AE, "(R)"},
    {0x00C0, "A"},
    {0x00C1, "A"},
    {0x00C2, "A"},
    {0x00C3, "A"},
    {0x00C8, "E"},
    {0x00CA, "E"},
    {0x00CB, "E"},
    {0x00CC, "I"},
    {0x00CD, "I"},
    {0x00CE, "I"},
    {0x00CF, "I"},
    {0x00D0, "D"},
    {0x00D2, "O"},
    {0x00D3, "O"},
    {0x00D4, "O"},
    {0x00D5, "O"},
    {0x00D7, "x"},
    {0x00D8, "O"},
    {0x00D9, "U"},
    {0x00DA, "U"},
    {0x00DB, "U"},
    {0x00DD, "Y"},
    {0x00DE, "TH"},
    {0x00E3, "a"},
    {0x00F0, "d"},
    {0x00F5, "o"},
    {0x00F8, "o"},
    {0x00FD, "y"},
    {0x00FE, "th"},
    {0x0100, "A"},
    {0x0101, "a"},
    {0x0102, "A"},
    {0x0103, "a"},
    {0x0104, "A"},
    {0x0105, "a"},
    {0x0106, "C"},
    {0x0107, "c"},
    {0x0108, "C"},
    {0x0109, "c"},
    {0x010A, "C"},
    {0x010B, "c"},
    {0x010C, "C"},
    {0x010D, "c"},
    {0x010E, "D"},
    {0x010F, "d"},
    {0x0110, "D"},
    {0x0111, "d"},
    {0x0112, "E"},
    {0x0113, "e"},
    {0x0114, "E"},
    {0x0115, "e"},
    {0x0116, "E"},
    {0x0117, "e"},
    {0x0118, "E"},
    {0x0119, "e"},
    {0x011A, "E"},
    {0x011B, "e"},
    {0x011C, "G"},
    {0x011D, "g"},
    {0x011E, "G"},
    {0x011F, "g"},
    {0x0120, "G"},
    {0x0121, "g"},
    {0x0122, "G"},
    {0x0123, "g"},
    {0x0124, "H"},
    {0x0125, "h"},
    {0x0126, "H"},
    {0x0127, "h"},
    {0x0128, "I"},
    {0x0129, "i"},
    {0x012A, "I"},
    {0x012B, "i"},
    {0x012C, "I"},
    {0x012D, "i"},
    {0x012E, "I"},
    {0x012F, "i"},
    {0x0130, "I"},
    {0x0131, "i"},
    {0x0132, "IJ"},
    {0x0133, "ij"},
    {0x0134, "J"},
    {0x0135, "j"},
    {0x0136, "K"},
    {0x0137, "k"},
    {0x0138, "q"},
    {0x0139, "L"},
    {0x013A, "l"},
    {0x013B, "L"},
    {0x013C, "l"},
    {0x013D, "L"},
    {0x013E, "l"},
    {0x013F, "L"},
    {0x0140, "l"},
    {0x0141, "L"},
    {0x0142, "l"},
    {0x0143, "N"},
    {0x0144, "n"},
    {0x0145, "N"},
    {0x0146, "n"},
    {0x0147, "N"},
    {0x0148, "n"},
    {0x0149, "'n"},
    {0x014A, "N"},
    {0x014B, "n"},
    {0x014C, "O"},
    {0x014D, "o"},
    {0x014E, "O"},
    {0x014F, "o"},
    {0x0150, "O"},
    {0x0151, "o"},
    {0x0152, "OE"},
    {0x0153, "oe"},
    {0x0154, "R"},
    {0x0155, "r"},
    {0x0156, "R"},
    {0x0157, "r"},
    {0x0158, "R"},
    {0x0159, "r"},
    {0x015A, "S"},
    {0x015B, "s"},
    {0x015C, "S"},
    {0x015D, "s"},
    {0x015E, "S"},
    {0x015F, "s"},
    {0x0160, "S"},
    {0x0161, "s"},
    {0x0162, "T"},
    {0x0163, "t"},
    {0x0164, "T"},
    {0x0165, "t"},
    {0x0166, "T"},
    {0x0167, "t"},
    {0x0168, "U"},
    {0x0169, "u"},
    {0x016A, "U"},
    {0x016B, "u"},
    {0x016C, "U"},
    {0x016D, "u"},
    {0x016E, "U"},
    {0x016F, "u"},
    {0x0170, "U"},
    {0x0171, "u"},
    {0x0172, "U"},
    {0x0173, "u"},
    {0x0174, "W"},
    {0x0175, "w"},
    {0x0176, "Y"},
    {0x0177, "y"},
    {0x0178, "Y"},
    {0x0179, "Z"},
    {0x017A, "z"},
    {0x017B, "Z"},
    {0x017C, "z"},
    {0x017D, "Z"},
    {0x017E, "z"},
    {0x017F, "s"},
    {0x01A0, "O"},
    {0x01A1, "o"},
    {0x01AF, "U"},
    {0x01B0, "u"},
    {0x01CD, "A"},
    {0x01CE, "a"},
    {0x01CF, "I"},
    {0x01D0, "i"},
    {0x01D1, "O"},
    {0x01D2, "o"},
    {0x01D3, "U"},
    {0x01D4, "u"},
    {0x01D5, "U"},
    {0x01D6, "u"},
    {0x01D7, "U"},
    {0x01D8, "u"},
    {0x01D9, "U"},
    {0x01DA, "u"},
    {0x01DB, "U"},
    {0x01DC, "u"},
    {0x01DE, "A"},
    {0x01DF, "a"},
    {0x01E0, "A"},
    {0x01E1, "a"},
    {0x01E6, "G"},
    {0x01E7, "g"},
    {0x01E8, "K"},
    {0x01E9, "k"},
    {0x01EA, "O"},
    {0x01EB, "o"},
    {0x01EC, "O"},
    {0x01ED, "o"},
    {0x01F0, "j"},
    {0x01F4, "G"},
    {0x01F5, "g"},
    {0x01F8, "N"},
    {0x01F9, "n"},
    {0x01FA, "A"},
    {0x01FB, "a"},
    {0x0200, "A"},
    {0x0201, "a"},
    {0x0202, "A"},
    {0x0203, "a"},
    {0x0204, "E"},
    {0x0205, "e"},
    {0x0206, "E"},
    {0x0207, "e"},
    {0x0208, "I"},
    {0x0209, "i"},
    {0x020A, "I"},
    {0x020B, "i"},
    {0x020C, "O"},
    {0x020D, "o"},
    {0x020E, "O"},
    {0x020F, "o"},
    {0x0210, "R"},
    {0x0211, "r"},
    {0x0212, "R"},
    {0x0213, "r"},
    {0x0214, "U"},
    {0x0215, "u"},
    {0x0216, "U"},
    {0x0217, "u"},
    {0x0218, "S"},
    {0x0219, "s"},
    {0x021A, "T"},
    {0x021B, "t"},
    {0x021E, "H"},
    {0x021F, "h"},
    {0x0226, "A"},
    {0x0227, "a"},
    {0x0228, "E"},
    {0x0229, "e"},
    {0x022A, "O"},
    {0x022B, "o"},
    {0x022C, "O"},
    {0x022D, "o"},
    {0x022E, "O"},
    {0x022F, "o"},
    {0x0230, "O"},
    {0x0231, "o"},
    {0x0232, "Y"},
    {0x0233, "y"},
    {0x1E00, "A"},
    {0x1E01, "a"},
    {0x1E02, "B"},
    {0x1E03, "b"},
    {0x1E04, "B"},
    {0x1E05, "b"},
    {0x1E06, "B"},
    {0x1E07, "b"},
    {0x1E08, "C"},
    {0x1E09, "c"},
    {0x1E0A, "D"},
    {0x1E0B, "d"},
    {0x1E0C, "D"},
    {0x1E0D, "d"},
    {0x1E0E, "D"},
    {0x1E0F, "d"},
    {0x1E10, "D"},
    {0x1E11, "d"},
    {0x1E12, "D"},
    {0x1E13, "d"},
    {0x1E14, "E"},
    {0x1E15, "e"},
    {0x1E16, "E"},
    {0x1E17, "e"},
    {0x1E18, "E"},
    {0x1E19, "e"},
    {0x1E1A, "E"},
    {0x1E1B, "e"},
    {0x1E1C, "E"},
    {0x1E1D, "e"},
    {0x1E1E, "F"},
    {0x1E1F, "f"},
    {0x1E20, "G"},
    {0x1E21, "g"},
    {0x1E22, "H"},
    {0x1E23, "h"},
    {0x1E24, "H"},
    {0x1E25, "h"},
    {0x1E26, "H"},
    {0x1E27, "h"},
    {0x1E28, "H"},
    {0x1E29, "h"},
    {0x1E2A, "H"},
    {0x1E2B, "h"},
    {0x1E2C, "I"},
    {0x1E2D, "i"},
    {0x1E2E, "I"},
    {0x1E2F, "i"},
    {0x1E30, "K"},
    {0x1E31, "k"},
    {0x1E32, "K"},
    {0x1E33, "k"},
    {0x1E34, "K"},
    {0x1E35, "k"},
    {0x1E36, "L"},
    {0x1E37, "l"},
    {0x1E38, "L"},
    {0x1E39, "l"},
    {0x1E3A, "L"},
    {0x1E3B, "l"},
    {0x1E3C, "L"},
    {0x1E3D, "l"},
    {0x1E3E, "M"},
    {0x1E3F, "m"},
    {0x1E40, "M"},
    {0x1E41, "m"},
    {0x1E42, "M"},
    {0x1E43, "m"},
    {0x1E44, "N"},
    {0x1E45, "n"},
    {0x1E46, "N"},
    {0x1E47, "n"},
    {0x1E48, "N"},
    {0x1E49, "n"},
    {0x1E4A, "N"},
    {0x1E4B, "n"},
    {0x1E4C, "O"},
    {0x1E4D, "o"},
    {0x1E4E, "O"},
    {0x1E4F, "o"},
    {0x1E50, "O"},
    {0x1E51, "o"},
    {0x1E52, "O"},
    {0x1E53, "o"},
    {0x1E54, "P"},
    {0x1E55, "p"},
    {0x1E56, "P"},
    {0x1E57, "p"},
    {0x1E58, "R"},
    {0x1E59, "r"},
    {0x1E5A, "R"},
    {0x1E5B, "r"},
    {0x1E5C, "R"},
    {0x1E5D, "r"},
    {0x1E5E, "R"},
    {0x1E5F, "r"},
    {0x1E60, "S"},
    {0x1E61, "s"},
    {0x1E62, "S"},
    {0x1E63, "s"},
    {0x1E64, "S"},
    {0x1E65, "s"},
    {0x1E66, "S"},
    {0x1E67, "s"},
    {0x1E68, "S"},
    {0x1E69, "s"},
    {0x1E6A, "T"},
    {0x1E6B, "t"},
    {0x1E6C, "T"},
    {0x1E6D, "t"},
    {0x1E6E, "T"},
    {0x1E6F, "t"},
    {0x1E70, "T"},
    {0x1E71, "t"},
    {0x1E72, "U"},
    {0x1E73, "u"},
    {0x1E74, "U"},
    {0x1E75, "u"},
    {0x1E76, "U"},
    {0x1E77, "u"},
    {0x1E78, "U"},
    {0x1E79, "u"},
    {0x1E7A, "U"},
    {0x1E7B, "u"},
    {0x1E7C, "V"},
    {0x1E7D, "v"},
    {0x1E7E, "V"},
    {0x1E7F, "v"},
    {0x1E80, "W"},
    {0x1E81, "w"},
    {0x1E82, "W"},
    {0x1E83, "w"},
    {0x1E84, "W"},
    {0x1E85, "w"},
    {0x1E86, "W"},
    {0x1E87, "w"},
    {0x1E88, "W"},
    {0x1E89, "w"},
    {0x1E8A, "X"},
    {0x1E8B, "x"},
    {0x1E8C, "X"},
    {0x1E8D, "x"},
    {0x1E8E, "Y"},
    {0x1E8F, "y"},
    {0x1E90, "Z"},
    {0x1E91, "z"},
    {0x1E92, "Z"},
    {0x1E93, "z"},
    {0x1E94, "Z"},
    {0x1E95, "z"},
    {0x1E96, "h"},
    {0x1E97, "t"},
    {0x1E98, "w"},
    {0x1E99, "y"},
    {0x1E9E, "SS"},
    {0x1EA0, "A"},
    {0x1EA1, "a"},
    {0x1EA2, "A"},
    {0x1EA3, "a"},
    {0x1EA4, "A"},
    {0x1EA5, "a"},
    {0x1EA6, "A"},
    {0x1EA7, "a"},
    {0x1EA8, "A"},
    {0x1EA9, "a"},
    {0x1EAA, "A"},
    {0x1EAB, "a"},
    {0x1EAC, "A"},
    {0x1EAD, "a"},
    {0x1EAE, "A"},
    {0x1EAF, "a"},
    {0x1EB0, "A"},
    {0x1EB1, "a"},
    {0x1EB2, "A"},
    {0x1EB3, "a"},
    {0x1EB4, "A"},
    {0x1EB5, "a"},
    {0x1EB6, "A"},
    {0x1EB7, "a"},
    {0x1EB8, "E"},
    {0x1EB9, "e"},
    {0x1EBA, "E"},
    {0x1EBB, "e"},
    {0x1EBC, "E"},
    {0x1EBD, "e"},
    {0x1EBE, "E"},
    {0x1EBF, "e"},
    {0x1EC0, "E"},
    {0x1EC1, "e"},
    {0x1EC2, "E"},
    {0x1EC3, "e"},
    {0x1EC4, "E"},
    {0x1EC5, "e"},
    {0x1EC6, "E"},
    {0x1EC7, "e"},
    {0x1EC8, "I"},
    {0x1EC9, "i"},
    {0x1ECA, "I"},
    {0x1ECB, "i"},
    {0x1ECC, "O"},
    {0x1ECD, "o"},
    {0x1ECE, "O"},
    {0x1ECF, "o"},
    {0x1ED0, "O"},
    {0x1ED1, "o"},
    {0x1ED2, "O"},
    {0x1ED3, "o"},
    {0x1ED4, "O"},
    {0x1ED5, "o"},
    {0x1ED6, "O"},
    {0x1ED7, "o"},
    {0x1ED8, "O"},
    {0x1ED9, "o"},
    {0x1EDA, "O"},
    {0x1EDB, "o"},
    {0x1EDC, "O"},
    {0x1EDD, "o"},
    {0x1EDE, "O"},
    {0x1EDF, "o"},
    {0x1EE0, "O"},
    {0x1EE1, "o"},
    {0x1EE2, "O"},
    {0x1EE3, "o"},
    {0x1EE4, "U"},
    {0x1EE5, "u"},
    {0x1EE6, "U"},
    {0x1EE7, "u"},
    {0x1EE8, "U"},
    {0x1EE9, "u"},
    {0x1EEA, "U"},
    {0x1EEB, "u"},
    {0x1EEC, "U"},
    {0x1EED, "u"},
    {0x1EEE, "U"},
    {0x1EEF, "u"},
    {0x1EF0, "U"},
    {0x1EF1, "u"},
    {0x1EF2, "Y"},
    {0x1EF3, "y"},
    {0x1EF4, "Y"},
    {0x1EF5, "y"},
    {0x1EF6, "Y"},
    {0x1EF7, "y"},
    {0x1EF8, "Y"},
    {0x1EF9, "y"},
    {0x2009, " "},
    {0x200B, ""},
    {0x2010, "-"},
    {0x2011, "-"},
    {0x2012, "-"},
    {0x2013, "-"},
    {0x2014, "-"},
    {0x2015, "-"},
    {0x2018, "'"},
    {0x2019, "'"},
    {0x201A, "'"},
    {0x201B, "'"},
    {0x201C, "\""},
    {0x201D, "\""},
    {0x201E, "\""},
    {0x2022, "*"},
    {0x2026, "..."},
    {0x202F, " "},
    {0x2032, "'"},
    {0x2033, "\""},
    {0x2044, "/"},
    {0x20AC, "EUR"},
    {0x2122, "TM"},
    {0x2212, "-"},
};

// Windows-1252's 0x80..0x9F (0 where the code page leaves the byte undefined).
constexpr char32_t cp1252_high[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Decodes one UTF-8 sequence at text[*i]; -1 (and one byte consumed) when it is not valid.
long decode_utf8(const std::string& text, size_t* i) {
  // Plain char may be signed; without the cast a byte such as 0xE2 would be negative and the
  // shifts and comparisons below would go wrong. The caller must keep *i below text.size(), since
  // the first byte is read without a check.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b = byte(*i);
  if (b < 0x80) {
    ++*i;
    return b;
  }
  // The number of continuation bytes, read from the lead byte's top bits: 110 means one, 1110 two,
  // 11110 three. A continuation byte standing alone, or 0xF8 and above, matches none and gives -1.
  int extra = (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
  // The last byte needed is at *i + extra, so a sequence cut off by the end of the text is refused
  // here and the loop below can read without a bounds check.
  if (extra < 0 || *i + size_t(extra) >= text.size()) {
    ++*i;
    return -1;
  }
  // Keeps only the lead byte's payload: the mask is 0x1F, 0x0F or 0x07 for one, two or three
  // continuation bytes.
  long cp = b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    unsigned char c = byte(*i + size_t(k));
    if ((c >> 6) != 2) {
      // Only the lead byte is given up, not the bytes already looked at: the byte that broke the
      // sequence may be a good character of its own. In C3 41 the C3 fails and the 41 is still
      // read as "A".
      ++*i;
      return -1;
    }
    // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 to
    // 0x20AC, the euro sign.
    cp = (cp << 6) | (c & 0x3F);
  }
  // The smallest code point that needs this many continuation bytes, indexed by extra. It catches
  // overlong forms: C0 80 decodes to 0, which is below 0x80, and so cannot pass for a NUL byte.
  static constexpr long least[4] = {0, 0x80, 0x800, 0x10000};
  // The surrogates 0xD800 to 0xDFFF belong to UTF-16 and, like values above 0x10FFFF, are not
  // valid in UTF-8 even when the bit patterns fit.
  if (cp < least[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++*i;
    return -1;
  }
  *i += size_t(extra) + 1;
  // Not negative from here, so callers can test for failure with cp < 0; a NUL byte in the text is
  // a valid 0, not an error.
  return cp;
}

}  // namespace

// Appends to what *out already holds. The code point is not checked: a surrogate or a value above
// 0x10FFFF must be kept out by the caller, as decode_utf8 would refuse the bytes written for it.
void append_utf8(std::string* out, char32_t cp) {
  if (cp < 0x80) {
    out->push_back(char(cp));
  } else if (cp < 0x800) {
    // Two bytes hold eleven bits: 0xE9 (é) splits into 3 and 0x29 and becomes C3 A9.
    out->push_back(char(0xC0 | (cp >> 6)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Three bytes hold sixteen bits, four and then six and six: 0x20AC becomes E2 82 AC.
    out->push_back(char(0xE0 | (cp >> 12)));
    out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  } else {
    // Four bytes, for code points beyond 0xFFFF: 0x1F600 becomes F0 9F 98 80.
    out->push_back(char(0xF0 | (cp >> 18)));
    out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  }
}

std::string cp437_to_utf8(const std::string& bytes) {
  std::string out;
  // Only a first guess that suits mostly ASCII text; a byte from the glyph table can take two or
  // three bytes in UTF-8, and the string grows as needed.
  out.reserve(bytes.size() + 8);
  // The loop variable is unsigned so that bytes from 0x80 up index the glyph table at 128 to 255
  // and not at a negative place.
  for (unsigned char b : bytes) {
    // Printable ASCII is the same in both encodings and is copied. The control bytes and 0x7F go
    // through the table with the upper half, because the code page has glyphs for them; a line
    // feed in a field is therefore not passed on as a line break.
    if (b >= 0x20 && b < 0x7F) out.push_back(char(b));
    else append_utf8(&out, cp437_unicode[b]);
  }
  return out;
}

// Returns nullptr when the table has no entry, which is different from the empty string of a
// character to be dropped; callers must test the pointer, not the length. The text is a literal,
// so nobody frees it and it stays valid.
const char* transliteration_of(char32_t cp) {
  const Plain* end = plain_forms + sizeof plain_forms / sizeof plain_forms[0];
  // Finds the first entry not below cp. An entry put in out of order would make this miss it or
  // its neighbours without any error.
  const Plain* p = std::lower_bound(plain_forms, end, cp,
                                    [](const Plain& e, char32_t c) { return e.cp < c; });
  // The search also stops at the next higher entry when cp is absent: 0x01A2 lands on 0x01AF, so
  // the key has to be compared again. Past the last entry there is nothing to compare, hence the
  // test against end first.
  return p != end && p->cp == cp ? p->text : nullptr;
}

// Stops at the first sequence that does not decode. Empty text is valid, and so is plain ASCII,
// control characters included.
bool valid_utf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    if (decode_utf8(text, &i) < 0) return false;
  }
  return true;
}

// Works one code point at a time and tries the code page before the plain form, so "Łódź" keeps
// its ó while the other letters become L, d and z. The two flags are separate and both can be set
// by one text: transliterated for a changed but readable character, replaced for one lost to '?'.
Conversion utf8_to_cp437(const std::string& utf8) {
  Conversion c;
  for (size_t i = 0; i < utf8.size();) {
    long cp = decode_utf8(utf8, &i);
    if (cp < 0) {
      // One '?' for each byte given up, not for each broken character: the euro sign cut short to
      // E2 82 gives two.
      c.bytes.push_back('?');
      c.replaced = true;
      continue;
    }
    if (cp < 0x20 || cp == 0x7F) {
      // A tab or line break inside a value (a note field's habit) stands for a blank; the
      // PC glyphs of the control bytes are never what another program meant by them.
      c.bytes.push_back(' ');
      // Counted as a change of form and not as a loss. CR and LF are handled one by one, so a
      // Windows line break becomes two blanks.
      c.transliterated = true;
      continue;
    }
    // The NUL character has been dealt with above, so no code point that gets here needs byte 0
    // and a result of 0 or less can be taken as "not in the code page".
    int b = cp437_from_unicode(char32_t(cp));
    if (b > 0) {
      c.bytes.push_back(char(b));
    } else if (const char* plain = transliteration_of(char32_t(cp))) {
      // The length can change here: "…" becomes three bytes, œ two and a zero-width space none. A
      // caller with a field limit has to measure the converted bytes, not the input.
      c.bytes += plain;
      c.transliterated = true;
    } else {
      // Neither a code page byte nor a plain form, as for a Chinese character. Again one '?'
      // stands for the whole code point, however many bytes it took.
      c.bytes.push_back('?');
      c.replaced = true;
    }
  }
  return c;
}

// No input fails: each byte yields one valid code point, so the result is always valid UTF-8.
// Nothing tells the caller that an undefined byte became '?'.
std::string cp1252_to_utf8(const std::string& bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    char32_t cp = b;
    // Outside 0x80 to 0x9F the byte's value is already its code point, as in Latin-1. Inside, 0x80
    // becomes 0x20AC, while 0x81 has a 0 in the table and becomes '?'; 0 can serve as the mark
    // because no byte in this range stands for U+0000.
    if (b >= 0x80 && b < 0xA0) cp = cp1252_high[b - 0x80] ? cp1252_high[b - 0x80] : U'?';
    append_utf8(&out, cp);
  }
  return out;
}

// The result is meant for reading, not for turning back: a backslash already in the text passes
// unchanged, so a typed "\x1b" looks the same as an escaped ESC.
std::string escape_for_terminal(const std::string& text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // decode_utf8 moves i, so the start is kept to find the bad byte again or to copy the whole
    // sequence.
    const size_t start = i;
    long cp = decode_utf8(text, &i);
    if (cp < 0) {
      // Not UTF-8: the byte itself, which a terminal could take for part of a sequence.
      const unsigned char b = static_cast<unsigned char>(text[start]);
      // Always two hex digits, from the high and low four bits: a stray 0x9B shows as \x9b. Only
      // this byte was consumed, so those after it are judged by themselves.
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
    } else if (cp < 0x20 || cp == 0x7F) {
      // Line feed and tab are escaped too, so a value cannot start a new line or shift the
      // columns: a line feed shows as \x0a, ESC as \x1b.
      out += "\\x";
      out += hex[cp >> 4];
      out += hex[cp & 15];
    } else if (cp >= 0x80 && cp <= 0x9F) {
      // A C1 control (CSI, OSC ... as one character): named by its code point, so that it
      // is told apart from a stray byte of the same value.
      out += "\\u00";
      out += hex[cp >> 4];
      out += hex[cp & 15];
    } else {
      // The original bytes are copied, not encoded again; the decoder has accepted them as one
      // complete sequence.
      out.append(text, start, i - start);
    }
  }
  return out;
}

std::string shown_field(const std::string& bytes, bool terminal) {
  // Must come before the escaping: code page bytes are not UTF-8, and escaping them first would
  // show é (0x82) as \x82 instead of the letter.
  std::string utf8 = cp437_to_utf8(bytes);
  // Only a terminal acts on control sequences, so a pipe or file gets the text unescaped and
  // another program reads the characters themselves.
  return terminal ? escape_for_terminal(utf8) : utf8;
}
