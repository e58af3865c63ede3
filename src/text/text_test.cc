// The text library: decoding, clusters and what the screen makes of them, cuts, NFC, code
// page 437 both ways, plain forms and the fold, the terminal escape, the cells' characters.

#include "text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A refused sequence costs one step per byte, not one for the whole. For ED A0 80 the three bytes
// together give U+D800, which is refused, and the position moves by one; A0 and 80 are then
// refused in turn because neither can lead a sequence. That makes three -1 entries for three
// bytes.
TEST(Utf8, DecodesValidSequencesAndStepsOverEveryInvalidByteAlone) {
  struct Case {
    std::string bytes;
    std::vector<long> code_points;  // -1 for each byte refused
  };
  const Case cases[] = {
      {"A\xC5\x81\xE7\x8E\x8B\xF0\x9F\x98\x80", {'A', 0x141, 0x738B, 0x1F600}},
      {"\xC0\x80", {-1, -1}},                  // overlong NUL
      {"\xE0\x80\xAF", {-1, -1, -1}},          // overlong '/'
      {"\xED\xA0\x80", {-1, -1, -1}},          // a surrogate
      {"\xF4\x90\x80\x80", {-1, -1, -1, -1}},  // above U+10FFFF
      {"\xE2\x82", {-1, -1}},                  // cut short at the end
      {"\xE2\x82x", {-1, -1, 'x'}},            // cut short by the next character
      {"\x80x", {-1, 'x'}},                    // a stray continuation byte
      {"\xFF", {-1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::vector<long> got;
    // The loop header has no increment because text_decode moves i itself, by the sequence's
    // length or by one on a refusal. A decoder that left i in place after a bad byte would make
    // this loop endless.
    for (size_t i = 0; i < c.bytes.size();) got.push_back(text_decode(c.bytes, &i));
    EXPECT_EQ(got, c.code_points);
    // The expected validity is worked out from the table, not from what was just decoded, so an
    // error in text_decode cannot hide one in text_valid_utf8, which relies on it beyond ASCII.
    bool valid = true;
    for (long cp : c.code_points) valid = valid && cp >= 0;
    EXPECT_EQ(text_valid_utf8(c.bytes), valid);
  }
  std::string out;
  // The four code points take one, two, three and four bytes, so each branch of the encoder runs
  // once, and the ten bytes together must equal the first row of the table.
  for (char32_t cp : {U'A', U'\u0141', U'\u738B', U'\U0001F600'}) text_append_utf8(&out, cp);
  EXPECT_EQ(out, cases[0].bytes);
  out.clear();
  text_append_utf8(&out, 0xD800);
  EXPECT_EQ(out, "\xEF\xBF\xBD") << "a surrogate is written as U+FFFD";
}

// Rows with a further character after the cluster, such as "ab" or the accented e before x, also
// prove that the cluster ends where it should. Widths other than 1 occur only on rows marked
// TEXT_SHOWN, because show_of reports 1 whenever it refuses a cluster.
TEST(Clusters, WhatTheScreenMakesOfEachCluster) {
  struct Case {
    const char* what;
    std::string text;
    // In bytes, not code points: the flag is two code points of four bytes each, hence 8.
    size_t length;
    int width;
    int show;
  };
  const Case cases[] = {
      {"ASCII", "ab", 1, 1, TEXT_SHOWN},
      {"a letter with its accent apart", "e\xCC\x81x", 3, 1, TEXT_SHOWN},
      {"a CJK character", "\xE7\x8E\x8B", 3, 2, TEXT_SHOWN},
      {"Greek", "\xCE\xB5", 2, 1, TEXT_SHOWN},
      {"Devanagari with a spacing vowel sign", "\xE0\xA4\x95\xE0\xA4\xBF", 6, 2, TEXT_SHOWN},
      {"Thai with a mark above", "\xE0\xB8\x81\xE0\xB8\xB1", 6, 1, TEXT_SHOWN},
      {"Persian letter with its ZWNJ", "\xDB\x8C\xE2\x80\x8C", 5, 1, TEXT_SHOWN},
      {"a tab", "\t", 1, 1, TEXT_CONTROL},
      {"ESC", "\x1B[", 1, 1, TEXT_CONTROL},
      {"a C1 control", "\xC2\x9B", 2, 1, TEXT_CONTROL},
      {"a right-to-left override", "\xE2\x80\xAE", 3, 1, TEXT_CONTROL},
      {"a zero-width space", "\xE2\x80\x8B", 3, 1, TEXT_CONTROL},
      {"a soft hyphen", "\xC2\xAD", 2, 1, TEXT_CONTROL},
      {"an emoji", "\xF0\x9F\x98\x80", 4, 1, TEXT_DISPUTED},
      {"a flag", "\xF0\x9F\x87\xB5\xF0\x9F\x87\xB1", 8, 1, TEXT_DISPUTED},
      {"a heart in emoji style", "\xE2\x9D\xA4\xEF\xB8\x8F", 6, 1, TEXT_DISPUTED},
      {"a mark with no base", "\xCC\x81", 2, 1, TEXT_DISPUTED},
      {"Hangul conjoining jamo", "\xE1\x84\x80\xE1\x85\xA1", 6, 1, TEXT_DISPUTED},
      {"private use", "\xEE\x80\x80", 3, 1, TEXT_DISPUTED},
      {"a byte that is no UTF-8", "\xFF" "a", 1, 1, TEXT_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TextCluster got = text_cluster_at(c.text, 0);
    EXPECT_EQ(got.length, c.length);
    EXPECT_EQ(got.width, c.width);
    EXPECT_EQ(got.show, c.show);
  }
  // One letter and twenty two-byte accents make 41 bytes and 21 code points. text_cluster_at stops
  // storing code points once its array is full but goes on advancing, so the length still covers
  // the whole run while show_of turns it down.
  std::string zalgo = "a";
  for (int i = 0; i < 20; ++i) zalgo += "\xCC\x81";
  EXPECT_EQ(text_cluster_at(zalgo, 0).show, TEXT_DISPUTED) << "longer than a cell holds";
  EXPECT_EQ(text_cluster_at(zalgo, 0).length, zalgo.size()) << "still one cluster";
  // At the end of the text the length is 0. A loop that adds the length to its position must
  // therefore test for the end first, or it would never move on.
  EXPECT_EQ(text_cluster_at("ab", 2).length, 0u);
}

// Bytes, clusters and columns differ on purpose in these strings: the Polish one has 16 bytes and
// 11 clusters, the Chinese one 9 bytes, 3 clusters and 6 columns, the accented one 6 bytes and 2
// clusters.
TEST(Clusters, CountsOffsetsColumnsAndCuts) {
  const std::string polish = "\xC5\x81ukasz \xC5\xBB\xC3\xB3\xC5\x82\xC4\x87";  // Łukasz Żółć
  const std::string chinese = "\xE7\x8E\x8B\xE5\xB0\x8F\xE6\x98\x8E";              // 王小明
  // The literal is split because a hex escape takes in every hex digit that follows it, and the
  // letter e is one. Other literals here are split for the same reason.
  const std::string accented = "e\xCC\x81" "e\xCC\x81";                              // éé apart
  EXPECT_EQ(text_cluster_count(polish), 11);
  EXPECT_EQ(text_columns(polish), 11);
  EXPECT_EQ(text_columns(chinese), 6);
  EXPECT_EQ(text_cluster_count(accented), 2);
  EXPECT_EQ(text_cluster_offset(chinese, 2), 6u);
  // Asking for more clusters than there are stops at the end of the text instead of running past
  // it.
  EXPECT_EQ(text_cluster_offset(chinese, 9), chinese.size());
  // text_cluster_before walks from the start of the text, since a boundary cannot be told by
  // looking backwards: it passes 0 and 3, reaches 6, and returns the last start, 3.
  EXPECT_EQ(text_cluster_before(chinese, 6), 3u);
  EXPECT_EQ(text_cluster_before(accented, 6), 3u);
  EXPECT_EQ(text_cluster_before(accented, 0), 0u);

  struct Cut {
    const std::string* text;
    size_t capacity;
    size_t bytes;
  };
  // A cut falls back to the last cluster boundary that fits. With room for 9 bytes the Polish text
  // keeps 8: the first word takes 7, the space 1, and the next letter would end at 10. With 5
  // bytes the accented text keeps 3, so the second e is not left without its accent.
  const Cut cuts[] = {
      {&polish, 100, polish.size()}, {&polish, 2, 2},  {&polish, 1, 0},
      {&polish, 9, 8},               {&chinese, 8, 6}, {&chinese, 2, 0},
      {&accented, 5, 3},             {&accented, 2, 0},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(*c.text + " at " + std::to_string(c.capacity));
    EXPECT_EQ(text_cut_bytes(*c.text, c.capacity), c.bytes);
  }
  // Starts at a value no cut can report, so a call that failed to write it would show up.
  int used = -1;
  // Two wide characters take 4 columns and a third would need 6, so the cut is at byte 6 with one
  // column unused. The caller needs the used count to know about that gap.
  EXPECT_EQ(text_cut_columns(chinese, 5, &used), 6u);
  EXPECT_EQ(used, 4) << "a wide character that would stand across the end is left out";
  // Three columns hold three letters but four bytes, as the first letter takes two.
  EXPECT_EQ(text_cut_columns(polish, 3, &used), 4u);
  EXPECT_EQ(used, 3);
}

TEST(Normalisation, TypedAndImportedFormsBecomeTheSameBytes) {
  // The combining accent makes nfc_already answer false, so this goes through the full utf8proc
  // pass; the plain and precomposed texts below are answered by the shortcut.
  EXPECT_EQ(text_nfc("e\xCC\x81"), "\xC3\xA9");
  EXPECT_EQ(text_nfc("A\xCC\x8A" "ngstr\xC3\xB6m"), "\xC3\x85ngstr\xC3\xB6m");
  EXPECT_EQ(text_nfc("Z\xCC\x87o\xCC\x81"), "\xC5\xBB\xC3\xB3");
  EXPECT_EQ(text_nfc("\xC5\x81ukasz"), "\xC5\x81ukasz") << "already composed";
  EXPECT_EQ(text_nfc("plain"), "plain");
  // text_nfc has no way to report an error, so a caller that needs valid UTF-8 must check for
  // itself.
  EXPECT_EQ(text_nfc("bad\xFF"), "bad\xFF") << "not UTF-8: left as it is";
  // What NFC rewrites though no mark is there: a singleton (the Angstrom sign, Greek with
  // oxia), a composition exclusion (Devanagari qa), Hangul jamo, a sign that reorders.
  EXPECT_EQ(text_nfc("\xE2\x84\xAB"), "\xC3\x85");
  EXPECT_EQ(text_nfc("\xE1\xBD\xB1"), "\xCE\xAC");
  // Normalising can lengthen text: three bytes become six here, so room measured before the call
  // may not be enough after it.
  EXPECT_EQ(text_nfc("\xE0\xA5\x98"), "\xE0\xA4\x95\xE0\xA4\xBC");
  EXPECT_EQ(text_nfc("\xE1\x84\x80\xE1\x85\xA1"), "\xEA\xB0\x80");
  // The dot below and the acute belong to different combining classes, and NFC sorts marks by
  // class, so either typing order must end as the same bytes. The two results are compared with
  // each other, not with a fixed string.
  EXPECT_EQ(text_nfc("a\xCC\xA3\xCC\x81" "b"), text_nfc("a\xCC\x81\xCC\xA3" "b"));
  // Precomposed letters of many scripts are their own normal form.
  for (const char* already : {"\xC5\xBB\xC3\xB3\xC5\x82\xC4\x87", "\xCE\x95\xCE\xBB\xCE\xAD\xCE\xBD\xCE\xB7",
                              "\xD0\x99\xD0\xBE\xD1\x88\xD0\xBA\xD0\xB0", "\xE7\x8E\x8B\xE5\xB0\x8F",
                              "\xEA\xB0\x80\xEB\x82\x98"}) {
    // These pass the shortcut of nfc_already, which asks about each character alone. The Hangul
    // syllables qualify because they lie outside the jamo ranges it rejects.
    EXPECT_EQ(text_nfc(already), already);
  }
}

TEST(Cp437, EveryByteRoundTripsThroughUtf8) {
  std::string all;
  // Counting starts at 1 because byte 0 cannot come back: the blank is expected to return as 0x20.
  for (int b = 1; b < 256; ++b) all += char(b);
  std::string utf8 = text_cp437_to_utf8(all);
  EXPECT_TRUE(text_valid_utf8(utf8));
  TextConversion back = text_utf8_to_cp437(utf8);
  EXPECT_EQ(back.bytes, all);
  // Both flags must stay false, since an exact conversion is neither an approximation nor a loss.
  EXPECT_FALSE(back.transliterated);
  EXPECT_FALSE(back.replaced);
  for (int b = 1; b < 256; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(cp437_from_unicode(cp437_unicode[b]), b);
  }
  EXPECT_EQ(cp437_from_unicode(U' '), 0x20) << "the blank reads back as a space, not 0x00";
  EXPECT_EQ(cp437_from_unicode(U'€'), -1);
  // Byte and code point are different things here: byte 0x1B has a glyph that returns to 0x1B in
  // the loop above, yet the code point U+001B has no place in the code page.
  EXPECT_EQ(cp437_from_unicode(0x1B), -1) << "a control character is no glyph";
}

TEST(Cp437, LettersOutsideTheCodePage) {
  struct Case {
    const char* utf8;
    const char* cp437;
    // The first flag marks text that was approximated by something readable, the second text that
    // was lost to a question mark. A conversion with both false kept the text as it was.
    bool transliterated, replaced;
  } cases[] = {
      {"M\xC3\xBCller", "M\x81ller", false, false},      // ü is in the code page
      {"\xC5\x81ukasz", "Lukasz", true, false},          // Ł
      {"Ko\xC4\x8D" "evar", "Kocevar", true, false},     // č
      {"\xC3\x98rsted", "Orsted", true, false},          // Ø has no decomposition
      {"O\xE2\x80\x99" "Brien", "O'Brien", true, false},  // a typographic apostrophe
      {"\xC5\x92uvre", "OEuvre", true, false},           // Œ becomes two letters
      {"\xC3\x9E\xC3\xB3ra", "TH\xA2ra", true, false},   // Þóra: ó is in the code page
      {"Z\xCC\x87" "o\xCC\x81\xC5\x82\xC4\x87", "Z\xA2lc", true, false},  // Żółć, decomposed
      {"\xEF\xAC\x81" "sh", "fish", true, false},        // the ligature ﬁ
      {"\xC7\xBC", "AE", true, false},                   // Ǽ: Æ with an accent, plain
      {"\xE6\x9D\xB1\xE4\xBA\xAC", "??", false, true},   // 東京
      {"bad\xFF", "bad?", false, true},                  // not UTF-8
      {"tab\there", "tab here", true, false},            // a control character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    TextConversion conv = text_utf8_to_cp437(c.utf8);
    EXPECT_EQ(conv.bytes, c.cp437);
    EXPECT_EQ(conv.transliterated, c.transliterated);
    EXPECT_EQ(conv.replaced, c.replaced);
  }
  // Byte 0x80 is the euro sign in code page 1252, while 0x81 has no character there and comes out
  // as a question mark.
  EXPECT_EQ(text_cp1252_to_utf8("caf\xE9" " \x80 \x81"), "caf\xC3\xA9 \xE2\x82\xAC ?");
}

// Under TEXT_UTF8 the text is normalised first, and composing letters sets neither flag. Only then
// are controls turned into spaces, which counts as transliterated, and bad bytes into question
// marks, which counts as replaced.
TEST(StoredText, EachEncodingStoresAndGivesBackItsOwnWay) {
  struct Case {
    int encoding;
    const char* utf8;
    const char* stored;
    bool transliterated, replaced;
  } cases[] = {
      {TEXT_UTF8, "\xC5\x81ukasz \xC5\xBB\xC3\xB3\xC5\x82\xC4\x87", "\xC5\x81ukasz \xC5\xBB\xC3\xB3\xC5\x82\xC4\x87",
       false, false},
      {TEXT_UTF8, "\xE7\x8E\x8B\xE5\xB0\x8F\xE6\x98\x8E", "\xE7\x8E\x8B\xE5\xB0\x8F\xE6\x98\x8E", false, false},
      {TEXT_UTF8, "Z\xCC\x87" "o\xCC\x81", "\xC5\xBB\xC3\xB3", false, false},  // NFC
      {TEXT_UTF8, "a\tb\x1B", "a b ", true, false},
      {TEXT_UTF8, "bad\xFF", "bad?", false, true},
      {TEXT_CP437, "\xC5\x81ukasz", "Lukasz", true, false},
      {TEXT_CP437, "M\xC3\xBCller", "M\x81ller", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    TextConversion got = text_utf8_to_stored(c.encoding, c.utf8);
    EXPECT_EQ(got.bytes, c.stored);
    EXPECT_EQ(got.transliterated, c.transliterated);
    EXPECT_EQ(got.replaced, c.replaced);
  }
  // Reading UTF-8 back is a plain copy with no check or normalising; that work is done when the
  // text is stored.
  EXPECT_EQ(text_stored_to_utf8(TEXT_UTF8, "\xC5\x81"), "\xC5\x81");
  EXPECT_EQ(text_stored_to_utf8(TEXT_CP437, "M\x81ller"), "M\xC3\xBCller");
}

TEST(PlainForms, TheFoldOfSearchesIgnoresCaseAccentsAndMarks) {
  struct Case {
    const char* text;
    const char* folded;
  } cases[] = {
      {"\xC5\xBB\xC3\xB3\xC5\x82\xC4\x87", "zolc"},  // Żółć
      {"Z\xC3\xB3lc", "zolc"},                       // as a code page 437 import left it
      {"M\xC3\xBCller", "muller"},
      {"\xC3\x98rsted", "orsted"},
      {"\xC3\x9E\xC3\xB3ra", "thora"},               // Þóra
      {"Stra\xC3\x9F" "e", "strasse"},
      {"Tr\xC3\xA6" "dal", "traedal"},               // æ
      {"\xC5\x92uvre", "oeuvre"},
      {"\xC4\x90or\xC4\x91" "e", "dorde"},           // Đorđe
      {"\xC5\x81ukasz", "lukasz"},
      {"e\xCC\x81" "cole", "ecole"},                 // an accent apart
      {"\xCE\x95\xCE\xBB\xCE\xAD\xCE\xBD\xCE\xB7", "\xCE\xB5\xCE\xBB\xCE\xB5\xCE\xBD\xCE\xB7"},
      {"\xD0\xA1\xD0\xBC\xD0\xB8\xD1\x80\xD0\xBD\xD0\xBE\xD0\xB2",
       "\xD1\x81\xD0\xBC\xD0\xB8\xD1\x80\xD0\xBD\xD0\xBE\xD0\xB2"},  // Смирнов
      {"\xE7\x8E\x8B\xE5\xB0\x8F\xE6\x98\x8E", "\xE7\x8E\x8B\xE5\xB0\x8F\xE6\x98\x8E"},
      {"ACME 555-0018", "acme 555-0018"},
      {"bad\xFF", "bad\xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_fold(c.text), c.folded);
  }
  std::string plain;
  // False covers two cases, a character that is plain already and one that has no plain form, so a
  // caller keeps the character itself in both.
  EXPECT_FALSE(text_plain_form(U'a', &plain)) << "plain already";
  EXPECT_FALSE(text_plain_form(U'\u738B', &plain));
  EXPECT_TRUE(text_plain_form(U'\u0142', &plain));
  EXPECT_EQ(plain, "l");
  // True with an empty string means the character vanishes, which is not the same as false. A
  // caller that tested the string instead of the result would keep the hyphen.
  EXPECT_TRUE(text_plain_form(U'\u00AD', &plain));
  EXPECT_EQ(plain, "") << "a soft hyphen is nothing";
}

// The fold of a directory's stored text is the fold of that text as UTF-8: every code page
// 437 byte's glyph (the table made at the first use), runs of them, and UTF-8 as it is.
TEST(PlainForms, TheFoldOfStoredTextIsTheFoldOfItsUtf8) {
  for (int b = 0; b < 256; ++b) {
    // Built with a count because byte 0 would end a C string, leaving it empty.
    const std::string byte(1, char(b));
    // The text put in beforehand shows that text_fold_stored appends to its output and does not
    // overwrite it.
    std::string folded = "kept ";
    text_fold_stored(TEXT_CP437, byte, &folded);
    EXPECT_EQ(folded, "kept " + text_fold(text_stored_to_utf8(TEXT_CP437, byte))) << "byte " << b;
  }
  const std::string cp437_name = "M\x81LLER \x9A" "ber \xE1 \x9B" "rsted \xC9\xCD";  // MüLLER Über ß ¢rsted ╔═
  std::string folded;
  text_fold_stored(TEXT_CP437, cp437_name, &folded);
  EXPECT_EQ(folded, text_fold(text_stored_to_utf8(TEXT_CP437, cp437_name)));
  // A fixed expectation beside the comparison, in case both ways of folding went wrong alike. The
  // sharp s grows to two letters, so the prefix is 6 + 1 + 4 + 1 + 2 + 1 = 15 bytes.
  EXPECT_EQ(folded.substr(0, 15), "muller uber ss ");
  // Needed because the call appends; without it the earlier result would stand in front.
  folded.clear();
  text_fold_stored(TEXT_UTF8, "\xC5\xBB\xC3\xB3\xC5\x82\xC4\x87 \xC3\x98rsted", &folded);
  EXPECT_EQ(folded, "zolc orsted");
}

// What reaches a terminal: printable UTF-8 untouched (accents, box glyphs, a four-byte
// character, a backslash), every control and every byte outside UTF-8 written out.
TEST(Terminal, ControlsAndBrokenBytesAreEscapedEverythingElseKept) {
  const struct {
    const char* name;
    // std::string and not a C string, so that the row with a NUL can give its length and keep the
    // bytes after it.
    std::string in, out;
  } cases[] = {
      {"printable", "M\xC3\xBCller \xE2\x95\x94 \xF0\x9F\x93\x9E a\\b", "M\xC3\xBCller \xE2\x95\x94 \xF0\x9F\x93\x9E a\\b"},
      {"other scripts", "\xC5\xBB\xC3\xB3\xC5\x82\xC4\x87 \xE7\x8E\x8B", "\xC5\xBB\xC3\xB3\xC5\x82\xC4\x87 \xE7\x8E\x8B"},
      {"empty", "", ""},
      {"clear screen", "\x1b[2JAda", "\\x1b[2JAda"},
      {"title sequence", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"backspaces and line ends", "ab\b\bcd\r\n\t", "ab\\x08\\x08cd\\x0d\\x0a\\x09"},
      {"nul and del", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 controls", "\xC2\x80x\xC2\x9B" "31m\xC2\x9F", "\\u0080x\\u009b31m\\u009f"},
      {"just past C1", "\xC2\xA0\xC2\xBF", "\xC2\xA0\xC2\xBF"},
      {"stray bytes", "\x9B" "31m\xFF", "\\x9b31m\\xff"},
      {"cut sequence at the end", "ok\xE2\x95", "ok\\xe2\\x95"},
      {"overlong slash", "\xC0\xAF", "\\xc0\\xaf"},
      {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each refused byte gets its own escape because text_decode steps one byte at a time: E2 95 at
    // the end of the text becomes two escapes, not one.
    EXPECT_EQ(text_escape_for_terminal(c.in), c.out);
  }
}

TEST(TextChars, PackShortClustersAndNumberLongOnesForGood) {
  struct Case {
    std::string cluster;
    int width;
  } cases[] = {
      {"a", 1}, {"\xC5\x81", 1}, {"\xE7\x8E\x8B", 2}, {"e\xCC\x81", 1},
      {"\xE0\xA4\x95\xE0\xA4\xBF", 2}, {"\xDB\x8C\xE2\x80\x8C", 1},
  };
  // Holds every character made so far, so that each new one can be checked against all the earlier
  // ones.
  std::vector<TextChar> made;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cluster);
    TextChar t = text_char_of(c.cluster, c.width);
    // An ASSERT leaves the test at once, so the code after the loop can count on made holding all
    // the rows.
    ASSERT_NE(t, TEXT_CHAR_NONE);
    EXPECT_EQ(text_char_width(t), c.width);
    EXPECT_EQ(text_char_utf8(t), c.cluster);
    EXPECT_EQ(text_char_of(c.cluster, c.width), t) << "the same cluster, the same character";
    for (TextChar other : made) EXPECT_NE(other, t);
    made.push_back(t);
  }
  char32_t cps[4];
  // Index 4 is the Devanagari row, so the order of the table matters here. The ASSERT on the count
  // also keeps the next lines from reading entries of cps that were never filled.
  ASSERT_EQ(text_char_code_points(made[4], cps, 4), 2);
  EXPECT_EQ(cps[0], U'\u0915');
  EXPECT_EQ(cps[1], U'\u093F');
  // TEXT_CHAR_NONE is the answer to a cluster that cannot stand in a cell: an empty one, one three
  // columns wide, or one a single byte over TEXT_CLUSTER_MAX.
  EXPECT_EQ(text_char_of("", 1), TEXT_CHAR_NONE);
  EXPECT_EQ(text_char_of("a", 3), TEXT_CHAR_NONE);
  EXPECT_EQ(text_char_of(std::string(TEXT_CLUSTER_MAX + 1, 'a'), 1), TEXT_CHAR_NONE);
  // The pad adds neither columns nor bytes, so summing widths or joining text across cells is not
  // upset by it.
  EXPECT_EQ(text_char_width(TEXT_CHAR_PAD), 0);
  EXPECT_EQ(text_char_utf8(TEXT_CHAR_PAD), "");
}

}  // namespace
