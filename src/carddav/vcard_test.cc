// The card model: every byte of what it reads comes back out, the values read are those of
// each version's rules, a change rewrites only the lines it must (checked against the whole
// expected text), and python3-vobject, a reader of its own, reads what the changes write.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "base/test_command.h"
#include "base/test_dir.h"
#include "base/test_env.h"
#include "carddav/vcard.h"

namespace {

// Feeds literal card texts through vcard_read and compares what vcard_text, the value readers and
// the changes give back. read_all and read_one turn text into cards and report a failed read
// without stopping, as a function that returns a value cannot use ASSERT. The shared cards are
// first shown to come back unaltered, so later tests can build an expected text by replacing
// pieces of them. changes() makes one table of edits that two tests walk: one compares the whole
// text, the other hands it to an outside reader. Each test parses its own copy of a card, so no
// edit reaches another test.
std::vector<VcardCard> read_all(const std::string& text) {
  std::vector<VcardCard> cards;
  std::string error;
  EXPECT_EQ(vcard_read(text, "t.vcf", &cards, &error), VCARD_OK) << error;
  return cards;
}

VcardCard read_one(const std::string& text) {
  std::vector<VcardCard> cards = read_all(text);
  EXPECT_EQ(cards.size(), 1u);
  // The size check above does not stop the function, so an empty result gives a blank card here
  // instead of an index past the end.
  return cards.empty() ? VcardCard{} : cards[0];
}

// Joining the cards' texts must give the whole input again, so text before, between and after the
// cards has to be held by some card, the junk and trailing text of the 4.0 sample included.
std::string all_text(const std::vector<VcardCard>& cards) {
  std::string out;
  for (const VcardCard& c : cards) out += vcard_text(c);
  return out;
}

// text with its one occurrence of from replaced by to (the test fails when from is not there).
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Only the first match is found and replaced, so from must be long enough to be unique: callers
  // pass "N:Lovelace;Ada;" rather than a bare "Ada", which also stands in FN.
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // The check above goes on after a failure, and std::string::replace at npos would throw, so a
  // missing from leaves the text as it was and the test fails by its message.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A card a phone's address book writes: groups, labels, parameters in both cases, a folded
// note, a quoted parameter holding ':' and ';', properties no record can hold.
const std::string phone_card =
    "BEGIN:VCARD\r\n"
    "VERSION:3.0\r\n"
    "PRODID:-//Apple Inc.//iPhone OS 17.0//EN\r\n"
    "N:Lovelace;Ada;King;Countess;\r\n"
    "FN:Ada King Lovelace\r\n"
    "ORG:Analytical Engines;Research\r\n"
    "item1.TEL;type=CELL;type=VOICE;type=pref:+44 20 7946 0018\r\n"
    "item1.X-ABLabel:mobile\r\n"
    "TEL;TYPE=WORK,VOICE:555-0102\r\n"
    "EMAIL;TYPE=INTERNET:ada@example.org\r\n"
    "ADR;TYPE=HOME:;;12 St James's Square;London;;SW1Y 4JH;UK\r\n"
    "NOTE:First programmer\\, they say\\; and the\r\n"
    "  first to see it\r\n"
    "X-CUSTOM;X-PARAM=\"a:b;c\":value\r\n"
    "UID:ada-1\r\n"
    "END:VCARD\r\n";

// vCard 4.0 with LF line ends and numbers as tel: URIs.
const std::string uri_card =
    "BEGIN:VCARD\n"
    "VERSION:4.0\n"
    "FN:Grace Hopper\n"
    "TEL;VALUE=uri;PREF=1;TYPE=\"voice,cell\":tel:+1-555-0202;ext=7\n"
    "END:VCARD\n";

// A company card as Apple's Contacts writes it.
const std::string company_card =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nN:;;;;\r\nFN:Acme Support\r\nORG:Acme Support;\r\n"
    "X-ABShowAs:COMPANY\r\nTEL:555-0400\r\nEND:VCARD\r\n";

// vCard 2.1 in ISO 8859-1, quoted-printable.
const std::string latin_card =
    "BEGIN:VCARD\r\nVERSION:2.1\r\n"
    "N;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:M=FCller;J=FCrgen\r\n"
    "FN;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:J=FCrgen M=FCller\r\n"
    "TEL;HOME;VOICE:555-0101\r\nEND:VCARD\r\n";

TEST(VcardModel, WhatIsReadIsWrittenBackByteForByte) {
  const char* const texts[] = {
      // 2.1 with soft line breaks, bare types, a nested AGENT card and a line without a colon
      "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=C5=81ukasiewicz;Jan\r\n"
      "FN;ENCODING=QUOTED-PRINTABLE:Jan =C5=81uka=\r\nsiewicz\r\nTEL;WORK;FAX:555-0199\r\n"
      "AGENT:\r\nBEGIN:VCARD\r\nVERSION:2.1\r\nN:Agent;Secret\r\nTEL:555-0007\r\nEND:VCARD\r\n"
      "a line that runs on\r\nEND:VCARD\r\n",
      // 3.0 folded with a tab, LF ends, a base64 photo over several lines, blank lines inside
      "BEGIN:VCARD\nVERSION:3.0\nFN:Alan\n\tTuring\nPHOTO;ENCODING=b;TYPE=JPEG:AAAA\n BBBB\n CCCC\n\n"
      "N:Turing;Alan;;;\nEND:VCARD\n",
      // 4.0 with CR line ends, a byte order mark, text before, between and after the cards
      "\xEF\xBB\xBFjunk before\r\rBEGIN:VCARD\rVERSION:4.0\rFN:One\rEND:VCARD\r\r\nbetween\r\n"
      "BEGIN:VCARD\rVERSION:4.0\rFN:Two\rEND:VCARD\rtrailing text",
      // the last line without a line end
      "BEGIN:VCARD\r\nFN:Last\r\nEND:VCARD",
      // lower-case names, blanks around the values
      "begin:vcard\nversion:3.0\nfn: Spaced \nend: vcard \n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::vector<VcardCard> cards = read_all(text);
    // A whole-text comparison catches a changed line end, fold or letter case that a comparison of
    // values would pass over.
    EXPECT_EQ(all_text(cards), text);
    for (const VcardCard& c : cards) {
      // A card's own text reads back into the same lines.
      VcardCard again = read_one(vcard_text(c));
      // Must stop the test when it fails, since the loop below indexes again.lines by the size of
      // c.lines.
      ASSERT_EQ(again.lines.size(), c.lines.size());
      for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(again.lines[i].raw, c.lines[i].raw);
    }
  }
  // The shared cards go through the same check because the expected texts of the change tests are
  // cut from them; if reading alone altered a byte, those comparisons would fail for a reason
  // unrelated to the change.
  for (const std::string& text : {phone_card, uri_card, company_card, latin_card})
    EXPECT_EQ(all_text(read_all(text)), text);
}

TEST(VcardModel, TextThatIsNoCardIsRefusedWithItsPlace) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"BEGIN:VCARD\nVERSION:3.0\nFN:Open\n", "t.vcf: the card begun on line 1 has no END:VCARD"},
      {"FN:nothing\n", "t.vcf: no BEGIN:VCARD in it"},
      {"", "t.vcf: no BEGIN:VCARD in it"},
      {"BEGIN:VCARD\nEND:VCARD\nEND:VCARD\n", "t.vcf line 3: END:VCARD without BEGIN:VCARD"},
      // a fold turns END:VCARD into another value, so the card never ends
      {"BEGIN:VCARD\nFN:x\nEND:VCARD\n more\n", "t.vcf: the card begun on line 1 has no END:VCARD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts with one card in the output, so that a refused read which cleared it (0) or added the
    // cards found before the error (2) would show in the size.
    std::vector<VcardCard> cards(1);
    std::string error;
    EXPECT_EQ(vcard_read(c.text, "t.vcf", &cards, &error), VCARD_SYNTAX);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(cards.size(), 1u);  // unchanged
  }
}

TEST(VcardModel, ValuesAreReadByEachVersionsRules) {
  VcardCard phone = read_one(phone_card);
  EXPECT_EQ(vcard_version(phone), "3.0");
  EXPECT_EQ(vcard_uid(phone), "ada-1");
  EXPECT_EQ(vcard_kind(phone), VCARD_PERSON);
  VcardNames n = vcard_names(phone);
  EXPECT_TRUE(n.has_n);
  EXPECT_EQ(n.family, "Lovelace");
  EXPECT_EQ(n.given, "Ada");
  EXPECT_EQ(n.additional, "King");
  EXPECT_EQ(n.prefixes, "Countess");
  EXPECT_EQ(n.fn, "Ada King Lovelace");
  // ORG holds "Analytical Engines;Research", and org is its first component alone. The unit after
  // the semicolon is not part of the company name.
  EXPECT_EQ(n.org, "Analytical Engines");
  std::vector<VcardTel> tels = vcard_tels(phone);
  ASSERT_EQ(tels.size(), 2u);
  EXPECT_EQ(tels[0].number, "+44 20 7946 0018");
  // In this 3.0 card the preference is written as type=pref and reads as 50, while PREF=1 in the
  // 4.0 card below reads as the number given. The types are lower-cased, and pref is not listed
  // among them.
  EXPECT_EQ(tels[0].pref, 50);
  EXPECT_EQ(tels[0].types, (std::vector<std::string>{"cell", "voice"}));
  EXPECT_EQ(tels[1].number, "555-0102");
  EXPECT_TRUE(tels[1].voice);
  // N and ORG appear here although vcard_names reads names from them: this card's N also carries
  // King and Countess, and its ORG a unit. Names are upper-cased and lose their group, so
  // item1.X-ABLabel becomes X-ABLABEL.
  EXPECT_EQ(vcard_unheld_properties(phone),
            (std::vector<std::string>{"N", "ORG", "X-ABLABEL", "EMAIL", "ADR", "NOTE", "X-CUSTOM"}));

  VcardCard uri = read_one(uri_card);
  ASSERT_EQ(vcard_tels(uri).size(), 1u);
  // The URI's scheme is dropped and its ext parameter joins the number as words:
  // tel:+1-555-0202;ext=7 becomes "+1-555-0202 ext 7".
  EXPECT_EQ(vcard_tels(uri)[0].number, "+1-555-0202 ext 7");
  EXPECT_EQ(vcard_tels(uri)[0].pref, 1);
  EXPECT_FALSE(vcard_names(uri).has_n);
  EXPECT_TRUE(vcard_unheld_properties(uri).empty());

  VcardCard latin = read_one(latin_card);
  // Two decodings in turn: =FC is the byte FC, which ISO 8859-1 reads as ü, and that character is
  // C3 BC in UTF-8. Values are handed out as UTF-8 whatever the card's own charset.
  EXPECT_EQ(vcard_names(latin).family, "M\xC3\xBCller");
  EXPECT_EQ(vcard_names(latin).fn, "J\xC3\xBCrgen M\xC3\xBCller");

  // An explicit kind decides where there is one. Without it, an FN equal to ORG makes a company
  // only if N names nobody: the same Acme card turns from company to person once N:Acme;;;; is
  // added.
  struct Kind {
    const char* text;
    VcardKind kind;
  } kinds[] = {
      {company_card.c_str(), VCARD_COMPANY},
      {"BEGIN:VCARD\nVERSION:4.0\nKIND:org\nFN:Acme\nEND:VCARD\n", VCARD_COMPANY},
      {"BEGIN:VCARD\nVERSION:4.0\nKIND:group\nFN:Friends\nEND:VCARD\n", VCARD_OTHER},
      {"BEGIN:VCARD\nVERSION:3.0\nX-ADDRESSBOOKSERVER-KIND:group\nFN:Friends\nEND:VCARD\n", VCARD_OTHER},
      {"BEGIN:VCARD\nVERSION:3.0\nFN:Acme\nORG:Acme\nEND:VCARD\n", VCARD_COMPANY},
      {"BEGIN:VCARD\nVERSION:3.0\nN:Acme;;;;\nFN:Acme\nORG:Acme\nEND:VCARD\n", VCARD_PERSON},
      {"BEGIN:VCARD\nVERSION:4.0\nKIND:individual\nFN:Ada\nEND:VCARD\n", VCARD_PERSON},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(vcard_kind(read_one(k.text)), k.kind);
  }
}

struct Change {
  const char* name;
  // Points at one of the shared cards rather than holding a copy, so a test can recognise a card
  // by its address, as the vobject test does to pass over uri_card.
  const std::string* card;
  // Edits the card in place and returns the status. Both tests that walk the table demand
  // VCARD_OK, so an edit that should be refused belongs in the test of bad values instead.
  std::function<int(VcardCard*)> change;
  std::string expected;  // the whole text after the change
};

// Built anew on each call and inside the calling test, so a failed lookup in replaced is reported
// under that test.
std::vector<Change> changes() {
  auto names = [](const char* first, const char* last, const char* company) {
    // Captures by value because the lambda outlives this call; the pointers it copies are to
    // string literals, which last as long as the program.
    return [=](VcardCard* c) { return vcard_set_names(c, first, last, company, nullptr); };
  };
  // Expected texts are the original card with only the touched pieces replaced, so an unwanted
  // rewrite anywhere else fails too. Compare the two ways of clearing a company: phone_card keeps
  // "ORG:;Research" because a unit remains, while company_card, whose ORG has only an empty second
  // component, loses the line altogether.
  return {
      {"a number, group and parameters kept", &phone_card,
       [](VcardCard* c) { return vcard_set_tel(c, 0, "+44 20 7946 0019"); },
       replaced(phone_card, ":+44 20 7946 0018\r\n", ":+44 20 7946 0019\r\n")},
      {"the second number", &phone_card, [](VcardCard* c) { return vcard_set_tel(c, 1, "555-0199"); },
       replaced(phone_card, "TEL;TYPE=WORK,VOICE:555-0102", "TEL;TYPE=WORK,VOICE:555-0199")},
      {"the same number again changes nothing", &phone_card,
       [](VcardCard* c) { return vcard_set_tel(c, 1, "555-0102"); }, phone_card},
      {"a number added after the last", &phone_card,
       [](VcardCard* c) { return vcard_add_tel(c, "555-0300", nullptr); },
       replaced(phone_card, "VOICE:555-0102\r\n", "VOICE:555-0102\r\nTEL;TYPE=VOICE:555-0300\r\n")},
      {"a number removed, its label left", &phone_card, [](VcardCard* c) { return vcard_remove_tel(c, 0); },
       replaced(phone_card, "item1.TEL;type=CELL;type=VOICE;type=pref:+44 20 7946 0018\r\n", "")},
      {"a given name: the middle name and title kept, FN follows where it spells it", &phone_card,
       names("Augusta Ada", "Lovelace", "Analytical Engines"),
       replaced(replaced(phone_card, "N:Lovelace;Ada;", "N:Lovelace;Augusta Ada;"), "FN:Ada King",
                "FN:Augusta Ada King")},
      {"a family name and the company, its unit kept", &phone_card, names("Ada", "Byron", "Difference Engines"),
       replaced(replaced(replaced(phone_card, "N:Lovelace;", "N:Byron;"), "FN:Ada King Lovelace", "FN:Ada King Byron"),
                "ORG:Analytical Engines;", "ORG:Difference Engines;")},
      {"the company cleared where a unit stays", &phone_card, names("Ada", "Lovelace", ""),
       replaced(phone_card, "ORG:Analytical Engines;Research", "ORG:;Research")},
      {"names as they are change nothing", &phone_card, names("Ada", "Lovelace", "Analytical Engines"),
       phone_card},
      {"a name with a comma and a semicolon, escaped", &phone_card, names("Ada", "Lovelace, Byron; Jr", "Analytical Engines"),
       replaced(replaced(phone_card, "N:Lovelace;", "N:Lovelace\\, Byron\\; Jr;"), "FN:Ada King Lovelace",
                "FN:Ada King Lovelace\\, Byron\\; Jr")},
      {"FN in its own order", &phone_card,
       [](VcardCard* c) {
         // Sets the names the card already has, which changes nothing, so that the edit of FN
         // below starts from the known text.
         vcard_set_names(c, "Ada", "Lovelace", "Analytical Engines", nullptr);
         *c = read_one(replaced(vcard_text(*c), "FN:Ada King Lovelace", "FN:Lovelace\\, Ada"));
         // FN must follow in the order it was found in: Augusta Byron becomes "Byron\, Augusta",
         // not "Augusta Byron". Only this last status is returned to the test.
         return vcard_set_names(c, "Augusta", "Byron", "Analytical Engines", nullptr);
       },
       replaced(replaced(phone_card, "N:Lovelace;Ada;", "N:Byron;Augusta;"), "FN:Ada King Lovelace",
                "FN:Byron\\, Augusta")},
      {"a URI number stays a URI", &uri_card, [](VcardCard* c) { return vcard_set_tel(c, 0, "+1-555-0203 ext 8"); },
       replaced(uri_card, "tel:+1-555-0202;ext=7", "tel:+1-555-0203;ext=8")},
      {"a number no URI can hold becomes text", &uri_card, [](VcardCard* c) { return vcard_set_tel(c, 0, "+1 555 0203"); },
       replaced(uri_card, "TEL;VALUE=uri;PREF=1;TYPE=\"voice,cell\":tel:+1-555-0202;ext=7",
                "TEL;PREF=1;TYPE=\"voice,cell\":+1 555 0203")},
      {"names and company added to a card without N, in its line ends", &uri_card, names("Grace", "Hopper", "Navy"),
       replaced(uri_card, "FN:Grace Hopper\n", "FN:Grace Hopper\nN:Hopper;Grace;;;\nORG:Navy\n")},
      {"a number added in 4.0", &uri_card, [](VcardCard* c) { return vcard_add_tel(c, "555-0300", nullptr); },
       replaced(uri_card, "ext=7\n", "ext=7\nTEL;TYPE=voice:555-0300\n")},
      {"a company card's company: FN follows it", &company_card, names("", "", "Acme Help"),
       replaced(replaced(company_card, "FN:Acme Support", "FN:Acme Help"), "ORG:Acme Support;", "ORG:Acme Help;")},
      {"a company card given a person", &company_card, names("Wile", "Coyote", "Acme Support"),
       replaced(replaced(company_card, "N:;;;;", "N:Coyote;Wile;;;"), "FN:Acme Support", "FN:Wile Coyote")},
      {"the company removed", &company_card,
       [](VcardCard* c) { return vcard_set_names(c, "Wile", "", "", nullptr); },
       replaced(replaced(replaced(company_card, "N:;;;;", "N:;Wile;;;"), "FN:Acme Support", "FN:Wile"),
                "ORG:Acme Support;\r\n", "")},
  };
}

TEST(VcardModel, AChangeRewritesOnlyItsLines) {
  for (const Change& c : changes()) {
    SCOPED_TRACE(c.name);
    VcardCard card = read_one(*c.card);
    // A failure here ends the whole test, so the changes after it in the table are not tried.
    ASSERT_EQ(c.change(&card), VCARD_OK);
    EXPECT_EQ(vcard_text(card), c.expected);
    // What a change made reads back as what the card now says.
    VcardCard again = read_one(vcard_text(card));
    // The card in memory and the one parsed from its text are read by the same functions, so a
    // difference means that the change left the card's state and its written lines apart.
    VcardNames a = vcard_names(card), b = vcard_names(again);
    EXPECT_EQ(a.family + "|" + a.given + "|" + a.fn + "|" + a.org, b.family + "|" + b.given + "|" + b.fn + "|" + b.org);
    ASSERT_EQ(vcard_tels(card).size(), vcard_tels(again).size());
    for (size_t i = 0; i < vcard_tels(card).size(); ++i)
      EXPECT_EQ(vcard_tels(card)[i].number, vcard_tels(again)[i].number);
  }
}

TEST(VcardModel, AChangeOfAVersion21CardIsQuotedPrintableUtf8) {
  VcardCard card = read_one(latin_card);
  // The last literal is split because a hex escape takes as many hex digits as follow: without the
  // split, the d and e of "denscheidt" would be read as part of \xBC.
  const std::string first = "J\xC3\xBCrgen", last = "M\xC3\xBCller-L\xC3\xBC" "denscheidt";
  ASSERT_EQ(vcard_set_names(&card, first, last, "", nullptr), VCARD_OK);
  std::string text = vcard_text(card);
  // The leading line end keeps the search from matching the tail of the FN line. The text looked
  // for stops at L=C3=BC, since the writer may put a soft line break in the rest of the name.
  EXPECT_NE(text.find("\r\nN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:M=C3=BCller-L=C3=BC"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nFN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:J=C3=BCrgen M=C3=BCller-L=C3=BC"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\r\nTEL;HOME;VOICE:555-0101\r\n"), std::string::npos);
  // Quoted-printable allows 76 characters to a line, the '=' of a soft break included. Unbroken,
  // the FN line would be 43 characters of head and 41 of value, 84 in all, so this card does need
  // a break.
  for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
    EXPECT_LE(end - at, 76u) << text.substr(at, end - at);
  // Reading the text again undoes the soft breaks and the encoding, so the names must come back
  // whole even where a line was cut inside one.
  VcardNames n = vcard_names(read_one(text));
  EXPECT_EQ(n.given, first);
  EXPECT_EQ(n.family, last);
  EXPECT_EQ(n.fn, first + " " + last);
}

TEST(VcardModel, LongValuesFoldAt75OctetsNeverInsideACharacter) {
  VcardCard card = read_one(phone_card);
  std::string company;
  // With "ORG:" taking 4 octets, a full 75-octet line leaves 71 for the value, an odd number among
  // two-octet characters. A fold there would cut an é in half; 70 octets is the most that ends on
  // a whole one.
  for (int i = 0; i < 40; ++i) company += "\xC3\xA9";  // 80 octets of é
  company += " Analytical";
  ASSERT_EQ(vcard_set_names(&card, "Ada", "Lovelace", company, nullptr), VCARD_OK);
  std::string text = vcard_text(card);
  size_t org = text.find("ORG:");
  ASSERT_NE(org, std::string::npos);
  size_t first_end = text.find("\r\n", org);
  EXPECT_LE(first_end - org, 75u);
  // A folded line goes on after the line end with one space, which the reader removes again; the
  // comparison of org below would fail if that space stayed in the value.
  EXPECT_EQ(text.compare(first_end, 3, "\r\n "), 0);
  EXPECT_EQ(vcard_names(read_one(text)).org, company);
}

// Found by fuzz_vcard: what a change keeps of a card can be odd, and must still make lines
// that read back.
TEST(VcardModel, KeptPartsThatAreOddStillMakeLinesThatReadBack) {
  // A line break inside a component of a quoted-printable value, kept in 3.0 as \n.
  VcardCard qp = read_one(
      "BEGIN:VCARD\r\nVERSION:3.0\r\nN;ENCODING=QUOTED-PRINTABLE:Lovelace;Ada;Line=0D=0ABreak;;\r\n"
      "FN:Ada Lovelace\r\nEND:VCARD\r\n");
  // Only the given name changes, but N is one line and is written whole, so the kept middle name
  // is encoded anew. Its decoded line break has to become the two characters \n, as a real one
  // would split the line.
  ASSERT_EQ(vcard_set_names(&qp, "Augusta", "Lovelace", "", nullptr), VCARD_OK);
  EXPECT_EQ(vcard_text(qp), "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Lovelace;Augusta;Line\\nBreak;;\r\n"
                            "FN:Augusta Lovelace\r\nEND:VCARD\r\n");
  // A head of bytes that are no UTF-8, longer than a line: folded all the same.
  VcardCard odd = read_one("BEGIN:VCARD\nVERSION:3.0\nTEL;X-A=" + std::string(100, '\xAC') + ":555\nEND:VCARD\n");
  // The changed line is 112 octets: 8 of name and parameter start, 100 of value and ":556". AC is
  // a UTF-8 continuation byte, so looking back for the start of a character finds none in that
  // run, and the fold must still be made within 75.
  ASSERT_EQ(vcard_set_tel(&odd, 0, "556"), VCARD_OK);
  std::string text = vcard_text(odd);
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    EXPECT_LE(end - at, 75u);
  ASSERT_EQ(vcard_tels(read_one(text)).size(), 1u);
  EXPECT_EQ(vcard_tels(read_one(text))[0].number, "556");
  // A 3.0 head that names QUOTED-PRINTABLE in a parameter of another name, whose new value
  // would fold right after a '=': a reader takes such a line end for a soft line break, so
  // the fold goes elsewhere and the value reads back as set.
  for (size_t pad = 0; pad < 8; ++pad) {
    // Each added '!' moves the value one octet to the right. As the name has a '=' in each second
    // place, the paddings put the 75-octet limit now after a '=' and now after a letter.
    SCOPED_TRACE(pad);
    VcardCard loose = read_one("BEGIN:VCARD\r\nVERSION:3.0\r\nN:Lovelace;Ada;;;\r\n"
                               "FN;X-ENC" + std::string(pad, '!') + "=QUOTED-PRINTABLE:Ada Lovelace\r\n"
                               "END:VCARD\r\n");
    std::string long_name;
    while (long_name.size() < 120) long_name += "a=b=c=";
    // FN read "Ada Lovelace" and follows the new given name, so the long run of '=' lands under
    // the odd head as well as in N.
    ASSERT_EQ(vcard_set_names(&loose, long_name, "Lovelace", "", nullptr), VCARD_OK);
    EXPECT_EQ(vcard_names(read_one(vcard_text(loose))).fn, vcard_names(loose).fn);
    EXPECT_EQ(vcard_names(read_one(vcard_text(loose))).given, long_name);
  }
  // The same head whose new value itself ends in '=' (a name set so, in 2.1 and 3.0), with a
  // card after it nested as 2.1 allows: the value goes quoted-printable and the next line
  // stays a line of its own.
  for (const char* version : {"2.1", "3.0"}) {
    SCOPED_TRACE(version);
    VcardCard ends = read_one(std::string("BEGIN:VCARD\r\nVERSION:") + version +
                              "\r\nN:Lovelace;Ada;;;\r\nFN;X-ENC=QUOTED-PRINTABLE:Ada\r\n"
                              "BEGIN:VCARD\r\nTEL:0\r\nEND:VCARD\r\nEND:VCARD\r\n");
    ASSERT_EQ(vcard_set_names(&ends, "Ada", "Lovelace=", "", nullptr), VCARD_OK);
    std::vector<VcardCard> again;
    std::string error;
    // If the '=' at the end of FN joined the next line to it, the nested BEGIN:VCARD would vanish,
    // its END would close the outer card, and the last END:VCARD would have no card to end. The
    // read would then fail here.
    ASSERT_EQ(vcard_read(vcard_text(ends), "", &again, &error), VCARD_OK)
        << error << vcard_text(ends);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(vcard_names(again[0]).fn, "Ada Lovelace=");
    EXPECT_EQ(vcard_names(again[0]).family, "Lovelace=");
  }
}

TEST(VcardModel, ValuesWithControlsOrBadUtf8OrNoCardChangeNothing) {
  // Control characters, line breaks and DEL are tried along with FF, which UTF-8 never uses, and
  // C3, which opens a two-octet character and lacks its second. Each setter gets at least one such
  // value.
  std::vector<std::function<int(VcardCard*)>> bad = {
      [](VcardCard* c) { return vcard_set_tel(c, 0, "555\x01"); },
      [](VcardCard* c) { return vcard_set_tel(c, 0, "555\xFF"); },
      [](VcardCard* c) { return vcard_add_tel(c, "555\n0101", nullptr); },
      [](VcardCard* c) { return vcard_set_names(c, "A\rB", "Lovelace", "", nullptr); },
      [](VcardCard* c) { return vcard_set_names(c, "Ada", "\xC3", "", nullptr); },
      [](VcardCard* c) { return vcard_set_names(c, "Ada", "Lovelace", "Acme\x7F", nullptr); },
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    // A fresh card for each value, so that the comparison with phone_card shows what this one call
    // did.
    VcardCard card = read_one(phone_card);
    EXPECT_EQ(bad[i](&card), VCARD_BAD_VALUE);
    EXPECT_EQ(vcard_text(card), phone_card);
  }
  EXPECT_EQ(vcard_read(phone_card, "", nullptr, nullptr), VCARD_BAD_VALUE);
  EXPECT_EQ(vcard_set_tel(nullptr, 0, "555"), VCARD_BAD_VALUE);
  EXPECT_EQ(vcard_add_tel(nullptr, "555", nullptr), VCARD_BAD_VALUE);
  EXPECT_EQ(vcard_remove_tel(nullptr, 0), VCARD_BAD_VALUE);
  EXPECT_EQ(vcard_set_names(nullptr, "A", "B", "", nullptr), VCARD_BAD_VALUE);
  EXPECT_EQ(vcard_new("3.0", "u", "A", "B", "", {}, nullptr), VCARD_BAD_VALUE);
  VcardCard card = read_one(phone_card);
  // The card has two numbers, at 0 and 1, so 2 is the first place past the end. A place that does
  // not exist has its own status, apart from that of a bad value.
  EXPECT_EQ(vcard_set_tel(&card, 2, "555"), VCARD_NO_SUCH);
  EXPECT_EQ(vcard_remove_tel(&card, -1), VCARD_NO_SUCH);
  EXPECT_EQ(vcard_text(card), phone_card);
}

TEST(VcardModel, ANewCardIsTheRecordsCard) {
  VcardCard card;
  // The empty second number makes no TEL line, so three numbers give two lines. The comma in the
  // company is escaped, since a bare one would separate values.
  ASSERT_EQ(vcard_new("3.0", "e1b3e720-243a-5fc5-9919-bf463488113e", "Ada", "Lovelace",
                      "Analytical, Engines", {"555-0101", "", "555-0102"}, &card),
            VCARD_OK);
  EXPECT_EQ(vcard_text(card),
            "BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//Kestrano//Kestrano 1.0//EN\r\n"
            "UID:e1b3e720-243a-5fc5-9919-bf463488113e\r\nN:Lovelace;Ada;;;\r\nFN:Ada Lovelace\r\n"
            "ORG:Analytical\\, Engines\r\nTEL;TYPE=VOICE:555-0101\r\nTEL;TYPE=VOICE:555-0102\r\nEND:VCARD\r\n");
  // The same card is passed again and comes out holding only the new one. With no person, FN takes
  // the company's name and N is written with its five components empty.
  ASSERT_EQ(vcard_new("4.0", "urn:uuid:x", "", "", "Acme", {"555-0400"}, &card), VCARD_OK);
  EXPECT_EQ(vcard_text(card),
            "BEGIN:VCARD\r\nVERSION:4.0\r\nPRODID:-//Kestrano//Kestrano 1.0//EN\r\nUID:urn:uuid:x\r\n"
            "N:;;;;\r\nFN:Acme\r\nORG:Acme\r\nTEL;TYPE=voice:555-0400\r\nEND:VCARD\r\n");
  EXPECT_EQ(vcard_kind(card), VCARD_COMPANY);
  // With neither names nor a company, FN falls back to the first number, so the card still has a
  // name to show.
  ASSERT_EQ(vcard_new("3.0", "u", "", "", "", {"555-0500"}, &card), VCARD_OK);
  EXPECT_EQ(vcard_names(card).fn, "555-0500");
  VcardCard kept = card;
  // Version 2.1 cards can be changed but not made new. The line break in the next call's UID would
  // otherwise start a property line of its own.
  EXPECT_EQ(vcard_new("2.1", "u", "A", "B", "", {}, &card), VCARD_BAD_VALUE);
  EXPECT_EQ(vcard_new("3.0", "u\r\nX-EVIL:1", "A", "B", "", {}, &card), VCARD_BAD_VALUE);
  // The card still holds the one made before the two refused calls.
  EXPECT_EQ(vcard_text(card), vcard_text(kept));
}

// python3-vobject reads every card a change wrote: the changed values as set, every other
// property as it read them from the card before the change.
TEST(VcardModel, Python3VobjectReadsTheChangedCards) {
  std::string probe;
  TEST_NEEDS(run_command("/usr/bin/python3 -c 'import vobject' 2>&1", &probe) == 0,
             "python3-vobject is missing for /usr/bin/python3 (scripts/deps.sh installs it): " + probe);
  TempDir dir;
  ASSERT_TRUE(dir.made());
  // Writes the text to one file that each call overwrites, runs the reader script on it and
  // returns its output by lines. Piping through a file keeps the bytes as they are, hence the
  // binary mode.
  auto vobject_lines = [&](const std::string& text) {
    // The stream is a temporary, closed at the end of this statement, so the whole text is in the
    // file before the script opens it.
    std::ofstream(dir.file("c.vcf"), std::ios::binary) << text;
    std::string out;
    EXPECT_EQ(run_command("/usr/bin/python3 " KESTRANO_SOURCE_DIR "/tests/tools/vcard_read.py " + dir.file("c.vcf"), &out), 0)
        << out;
    EXPECT_NE(out.find("=> OK"), std::string::npos) << out;
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(out.substr(at, end - at));
    return lines;
  };
  // Leaves out the properties a change may rewrite. compare gives zero on a match, so a line
  // passes only when it starts with none of the four; "NOTE=" passes, as its first two characters
  // are not "N=".
  auto kept = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
      if (l.compare(0, 2, "N=") && l.compare(0, 3, "FN=") && l.compare(0, 4, "ORG=") && l.compare(0, 4, "TEL="))
        out.push_back(l);
    return out;
  };
  for (const Change& c : changes()) {
    // Compares addresses, not texts: the table's entries point at the shared card itself.
    if (c.card == &uri_card) continue;  // vobject 0.9 reads no tel: URI parameters
    SCOPED_TRACE(c.name);
    VcardCard card = read_one(*c.card);
    ASSERT_EQ(c.change(&card), VCARD_OK);
    std::vector<std::string> before = vobject_lines(*c.card), after = vobject_lines(vcard_text(card));
    EXPECT_EQ(kept(after), kept(before));
    VcardNames n = vcard_names(card);
    std::vector<std::string> want;
    for (const std::string& l : after) {
      if (l.compare(0, 3, "FN=") == 0) {
        EXPECT_EQ(l, "FN=" + n.fn);
      } else if (l.compare(0, 4, "ORG=") == 0) {
        // Takes the part before the first '|': "ORG=Analytical Engines|Research" has it at 22,
        // giving 18 characters from 4. Without a '|', find returns npos and the count is so large
        // that substr runs to the end.
        EXPECT_EQ(l.substr(4, l.find('|') - 4), n.org);
      } else if (l.compare(0, 2, "N=") == 0) {
        EXPECT_EQ(l, "N=" + n.family + "|" + n.given + "|" + n.additional + "|" + n.prefixes + "|" + n.suffixes);
      } else if (l.compare(0, 4, "TEL=") == 0) {
        want.push_back(l.substr(4));
      }
    }
    std::vector<std::string> numbers;
    for (const VcardTel& t : vcard_tels(card)) numbers.push_back(t.number);
    // Compared as whole lists, so a number lost, added or out of order fails as well as a wrong
    // one.
    EXPECT_EQ(want, numbers);
  }
  VcardCard fresh;
  ASSERT_EQ(vcard_new("3.0", "u-1", "Ada", "Lovelace", "Analytical, Engines", {"555-0101"}, &fresh), VCARD_OK);
  std::vector<std::string> lines = vobject_lines(vcard_text(fresh));
  // The comma that is escaped in the card's text must come back bare, which shows that the escape
  // means the same to another reader.
  EXPECT_EQ(lines, (std::vector<std::string>{"card", "VERSION=3.0", "PRODID=-//Kestrano//Kestrano 1.0//EN", "UID=u-1",
                                              "N=Lovelace|Ada|||", "FN=Ada Lovelace", "ORG=Analytical, Engines",
                                              "TEL=555-0101", "# cards=1 => OK"}));
}

}  // namespace
