// Unit tests of the command line's pieces: digests and UIDs against published values, text
// between UTF-8 and code page 437, CSV both ways, vCard and CSV contacts as the exporters
// write them, the mountinfo check, and recovery of an interrupted set of renames.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/test_dir.h"
#include "cli/cli_internal.h"

namespace {

// Most tests pass literal text to a parser or converter and compare the result with bytes written
// out in the test, often through a table whose failing row is printed. The small helpers hide the
// output parameters: they record a parse failure without stopping, so tests check the number of
// contacts before indexing them. The rename tests work on real files instead, inside a temporary
// directory that their fixture enters and leaves, which is why they use bare file names.
std::string hex(const unsigned char* d, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

std::string sha1_hex(const std::string& s) {
  unsigned char d[20];
  sha1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return hex(d, 20);
}

TEST(Sha1, PublishedVectors) {
  // FIPS 180 examples, and lengths around the padding's block boundary.
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // At 56 bytes the padding byte and the 8-byte length no longer fit in the first 64-byte block,
  // so a second one is needed.
  EXPECT_EQ(sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // A million bytes are exactly 15625 blocks, so the state is carried through a long run and the
  // padding forms a block of its own.
  EXPECT_EQ(sha1_hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  // 55 is the longest input that is padded within one block: 55 + 1 + 8 = 64.
  EXPECT_EQ(sha1_hex(std::string(55, 'a')), "c1c8bbdc22796e28c0e15163d20899b65621d65a");
  EXPECT_EQ(sha1_hex(std::string(64, 'a')), "0098ba824b5c16427bd7a1122a5a442a25ec644d");
}

TEST(Uuid, Version5OfPublishedExamples) {
  // RFC 4122's DNS namespace; the value Python's uuid.uuid5 gives for "python.org".
  const unsigned char dns[16] = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  // The third group starts with 5, the version, and the fourth with 9, whose top bits are the
  // variant. Both overwrite bits of the digest, so a plain truncated SHA-1 would not match.
  EXPECT_EQ(uuid_v5(dns, "python.org"), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  // The cards' own namespace, as the man page gives it.
  EXPECT_EQ(hex(telephone_namespace, 16), "bb751922834f5696b7de98ad2bdab38f");
  // Pins the UID of a known number: a change to the namespace or to the text that is hashed would
  // give existing contacts new identities.
  EXPECT_EQ(card_uid("555-0101"), "e1b3e720-243a-5fc5-9919-bf463488113e");
  EXPECT_NE(card_uid("555-0101"), card_uid("555-0102"));
}

// Fields as list, find and export print them: the glyph table's UTF-8 either way (the code
// page has a glyph for every byte), UTF-8 as stored, escaped only for a terminal.
TEST(Text, FieldsShownOnATerminalOrAsStored) {
  const std::string bytes = "\x1b\x81\xFE";  // the code page's arrow, u umlaut and square
  EXPECT_EQ(shown_field(bytes, TEXT_CP437, false), "\xE2\x86\x90\xC3\xBC\xE2\x96\xA0");
  EXPECT_EQ(shown_field(bytes, TEXT_CP437, true), shown_field(bytes, TEXT_CP437, false));
  EXPECT_EQ(text_escape_for_terminal(shown_field(bytes, TEXT_CP437, false)),
            shown_field(bytes, TEXT_CP437, false));
  // Another program's UTF-8 directory may hold a control: as stored into a pipe, written out
  // on a terminal.
  const std::string utf8 = "\xC5\x81ukasz\x1b[2J";
  EXPECT_EQ(shown_field(utf8, TEXT_UTF8, false), utf8);
  EXPECT_EQ(shown_field(utf8, TEXT_UTF8, true), "\xC5\x81ukasz\\x1b[2J");
}

TEST(Csv, FieldsQuotedOnlyWhenTheyNeedIt) {
  EXPECT_EQ(csv_field("plain"), "plain");
  EXPECT_EQ(csv_field("a,b"), "\"a,b\"");
  // An inner quote is doubled and the whole field is then wrapped in quotes.
  EXPECT_EQ(csv_field("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(csv_field("two\nlines"), "\"two\nlines\"");
}

TEST(Csv, ParsesRfc4180AndCommonVariants) {
  struct Case {
    std::string text;
    std::vector<std::vector<std::string>> rows;
  } cases[] = {
      {"a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"\xEF\xBB\xBFx,y\n", {{"x", "y"}}},
      {"\"a,1\",\"b\"\"2\"\n", {{"a,1", "b\"2"}}},
      {"\"multi\r\nline\",z\n", {{"multi\r\nline", "z"}}},
      {"a,,c\n\n\nd\n", {{"a", "", "c"}, {"d"}}},
      {"a,\n", {{"a", ""}}},
  };
  for (const Case& c : cases) {
    std::vector<CsvRow> rows;
    csv_parse(c.text, &rows);
    std::vector<std::vector<std::string>> fields;
    for (const CsvRow& r : rows) {
      EXPECT_EQ(r.broken, "") << c.text;
      fields.push_back(r.fields);
    }
    EXPECT_EQ(fields, c.rows) << c.text;
  }
  // A row whose quoting is broken is that row alone, on the line it began on: the rows after
  // it are read as they stand, a quote never closed included.
  struct Broken {
    std::string text;
    std::vector<long> lines;     // of every row
    std::vector<bool> broken;    // which
    std::vector<std::string> last;  // the last row's fields
  } broken[] = {
      {"a,b\nO'Brien,Paddy\",1\nc,d\n", {1, 2, 3}, {false, true, false}, {"c", "d"}},
      {"a,b\n\"never closed,c\nd,e\n", {1, 2, 3}, {false, true, false}, {"d", "e"}},
      {"\"ab\"c,d\n\"multi\nline\",e\nf,g\n", {1, 2, 4}, {true, false, false}, {"f", "g"}},
  };
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.text);
    std::vector<CsvRow> rows;
    csv_parse(b.text, &rows);
    ASSERT_EQ(rows.size(), b.lines.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].line, b.lines[i]) << i;
      EXPECT_EQ(!rows[i].broken.empty(), b.broken[i]) << i;
    }
    EXPECT_EQ(rows.back().fields, b.last);
  }
}

// Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
// function that returns one.
std::vector<Contact> cards(const std::string& text) {
  std::vector<Contact> out;
  std::string error;
  EXPECT_TRUE(vcard_parse(text, "t.vcf", &out, &error)) << error;
  return out;
}

TEST(VCard, Version21QuotedPrintableAndCharsets) {
  // Written by hand from versit's vCard 2.1 document: bare types, quoted-printable with soft
  // line breaks, a CHARSET parameter, a folded line.
  std::string text =
      "BEGIN:VCARD\r\n"
      "VERSION:2.1\r\n"
      "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=C5=81ukasiewicz;Jan\r\n"
      "FN;ENCODING=QUOTED-PRINTABLE:Jan =C5=81uka=\r\n"
      "siewicz\r\n"
      "ORG;CHARSET=ISO-8859-1;QUOTED-PRINTABLE:Soci=E9t=E9 G=E9n=E9rale\r\n"
      "TEL;WORK;FAX:555-0199\r\n"
      "TEL;HOME;VOICE:555-0101\r\n"
      "TEL;CELL;PREF:555-0111\r\n"
      "NOTE:a long note that goes\r\n"
      " on\r\n"
      "END:VCARD\r\n";
  std::vector<Contact> c = cards(text);
  // One contact a number: the preferred voice number first, the fax last.
  ASSERT_EQ(c.size(), 3u);
  const char* numbers[] = {"555-0111", "555-0101", "555-0199"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c[i].last, "\xC5\x81ukasiewicz");
    EXPECT_EQ(c[i].first, "Jan");
    EXPECT_EQ(c[i].company, "Soci\xC3\xA9t\xC3\xA9 G\xC3\xA9n\xC3\xA9rale");
    EXPECT_EQ(c[i].telephone, numbers[i]);
    EXPECT_EQ(c[i].number, i + 1);
    EXPECT_EQ(c[i].numbers, 3);
    EXPECT_EQ(c[i].where, "t.vcf card 1");
  }
  // What no record holds comes with the card's first contact alone.
  EXPECT_EQ(c[0].unheld, std::vector<std::string>{"NOTE"});
  EXPECT_TRUE(c[1].unheld.empty());
}

TEST(VCard, Versions3And4AndCardsWithoutVersion) {
  std::string text =
      "BEGIN:VCARD\nVERSION:3.0\nN:Lovelace;Ada;;;\nFN:Ada Lovelace\n"
      "ORG:Analytical\\, Engines;Research\nTEL;TYPE=fax:1\nTEL;TYPE=home,voice:555-0101\n"
      "TEL;TYPE=work:555-0102\nEND:VCARD\n"
      "BEGIN:VCARD\nVERSION:4.0\nFN:Grace Brewster Hopper\n"
      "TEL;VALUE=uri;PREF=2;TYPE=voice:tel:+1-555-0201\n"
      "TEL;VALUE=uri;PREF=1;TYPE=\"voice,cell\":tel:+1-555-0202;ext=7\n"
      "item1.ORG:Navy\nEND:VCARD\n"
      // abook writes no VERSION
      "BEGIN:VCARD\nFN:Alan Turing\nN:Turing;Alan\nTEL;HOME:555-0301\n"
      "PHOTO;ENCODING=b;TYPE=JPEG:AAAA\n BBBB\nEND:VCARD\n"
      "BEGIN:VCARD\nVERSION:3.0\nFN:Nobody Withoutnumber\nEND:VCARD\n";
  std::vector<Contact> c = cards(text);
  ASSERT_EQ(c.size(), 7u);
  EXPECT_EQ(c[0].first, "Ada");
  EXPECT_EQ(c[0].company, "Analytical, Engines");
  EXPECT_EQ(c[0].telephone, "555-0101");
  EXPECT_EQ(c[1].telephone, "555-0102");
  EXPECT_EQ(c[2].telephone, "1");  // the fax too: a number nonetheless
  EXPECT_EQ(c[0].unheld, std::vector<std::string>{"ORG"});  // its unit, Research
  EXPECT_EQ(c[3].first, "Grace Brewster");  // FN split when there is no N
  EXPECT_EQ(c[3].last, "Hopper");
  EXPECT_EQ(c[3].telephone, "+1-555-0202 ext 7");  // PREF=1 before PREF=2
  EXPECT_EQ(c[4].telephone, "+1-555-0201");
  EXPECT_EQ(c[3].company, "Navy");
  EXPECT_EQ(c[5].last, "Turing");
  EXPECT_EQ(c[5].telephone, "555-0301");
  EXPECT_EQ(c[5].unheld, std::vector<std::string>{"PHOTO"});
  EXPECT_EQ(c[6].telephone, "");
  EXPECT_EQ(c[6].numbers, 0);
}

TEST(VCard, ACompanyCardFillsOnlyTheCompany) {
  const char* company_cards[] = {
      "BEGIN:VCARD\nVERSION:4.0\nKIND:org\nFN:Acme Support\nORG:Acme Support\nTEL:1\nEND:VCARD\n",
      "BEGIN:VCARD\nVERSION:3.0\nN:Support;Acme;;;\nFN:Acme Support\nORG:Acme\n"
      "X-ABShowAs:COMPANY\nTEL:1\nEND:VCARD\n",
      "BEGIN:VCARD\nVERSION:3.0\nN:;;;;\nFN:Acme Support\nORG:Acme Support\nTEL:1\nEND:VCARD\n",
  };
  for (const char* text : company_cards) {
    SCOPED_TRACE(text);
    std::vector<Contact> c = cards(text);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].first, "");
    EXPECT_EQ(c[0].last, "");
    EXPECT_NE(c[0].company, "");
  }
}

TEST(VCard, MalformedFilesAreRefused) {
  const char* bad[] = {
      "BEGIN:VCARD\nVERSION:3.0\nFN:Open\n",  // never closed
      "FN:nothing\n",                          // no card at all
      "END:VCARD\n",
  };
  for (const char* text : bad) {
    std::vector<Contact> out;
    std::string error;
    // Text with no card at all is an error, not an empty success, and so is an END without a
    // BEGIN.
    EXPECT_FALSE(vcard_parse(text, "t.vcf", &out, &error)) << text;
    EXPECT_FALSE(error.empty());
  }
}

// Without columns the first row is read as a header. With them, they name the fields and the first
// row is already data.
std::vector<Contact> csv(const std::string& text, const char* columns = nullptr) {
  std::vector<Contact> out;
  std::string error;
  std::vector<std::string> cols;
  if (columns) {
    EXPECT_TRUE(columns_parse(columns, &cols, &error)) << error;
  }
  EXPECT_TRUE(csv_contacts(text, "t.csv", columns ? &cols : nullptr, &out, &error)) << error;
  return out;
}

TEST(CsvContacts, HeadersOfTheBigExporters) {
  // Google Contacts, the older export
  std::vector<Contact> g = csv(
      "Name,Given Name,Additional Name,Family Name,Organization 1 - Name,Phone 1 - Type,"
      "Phone 1 - Value,Phone 2 - Type,Phone 2 - Value\n"
      "Ada Lovelace,Ada,,Lovelace,Engines,Mobile,555-0101 ::: 555-0109,Work,555-0102\n");
  // Every number of the row, the first column's first: three records.
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0].first, "Ada");
  EXPECT_EQ(g[0].last, "Lovelace");
  EXPECT_EQ(g[0].company, "Engines");
  EXPECT_EQ(g[0].telephone, "555-0101");
  EXPECT_EQ(g[1].telephone, "555-0109");
  EXPECT_EQ(g[2].telephone, "555-0102");
  EXPECT_EQ(g[2].last, "Lovelace");
  EXPECT_EQ(g[0].unheld, (std::vector<std::string>{"Phone 1 - Type", "Phone 2 - Type"}));
  EXPECT_EQ(g[0].where, "t.csv line 2");
  // Outlook: the primary phone before the others, whatever the column order
  std::vector<Contact> o = csv(
      "\"First Name\",\"Middle Name\",\"Last Name\",\"Company\",\"Business Phone\","
      "\"Home Phone\",\"Primary Phone\"\r\n"
      "\"Grace\",\"B\",\"Hopper\",\"Navy\",\"555-0202\",\"555-0203\",\"555-0201\"\r\n"
      "\"Alan\",\"\",\"Turing\",\"\",\"\",\"555-0303\",\"\"\r\n");
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o[0].telephone, "555-0201");
  EXPECT_EQ(o[1].telephone, "555-0202");
  EXPECT_EQ(o[2].telephone, "555-0203");
  EXPECT_EQ(o[0].unheld, std::vector<std::string>{"Middle Name"});
  EXPECT_EQ(o[3].telephone, "555-0303");
  // A file without a header row (abook's) with --columns
  std::vector<Contact> a = csv("\"Ada King Lovelace\",\"ada@example.org\",\"555-0101\",\"\",\"ada\"\n",
                               "name,-,telephone,-,-");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].first, "Ada King");
  EXPECT_EQ(a[0].last, "Lovelace");
  EXPECT_EQ(a[0].telephone, "555-0101");
  EXPECT_EQ(a[0].unheld, (std::vector<std::string>{"column 2", "column 5"}));
}

TEST(CsvContacts, BadFilesAreRefused) {
  struct Case {
    const char* text;
    const char* columns;
    const char* says;
  } cases[] = {
      {"email,notes\nx,y\n", nullptr, "names no column"},
      {"First Name,Telephone\nAda,1,extra\n", nullptr, "line 2"},
      {"Ada,1,2\n", "first,telephone", "line 1"},
      {"First \"Name,Telephone\nAda,1\n", nullptr, "header row's quoting is broken"},
  };
  for (const Case& c : cases) {
    std::vector<Contact> out;
    std::string error;
    std::vector<std::string> cols;
    if (c.columns) {
      ASSERT_TRUE(columns_parse(c.columns, &cols, &error));
    }
    EXPECT_FALSE(csv_contacts(c.text, "t.csv", c.columns ? &cols : nullptr, &out, &error)) << c.text;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  std::vector<std::string> cols;
  std::string error;
  EXPECT_FALSE(columns_parse("name,email", &cols, &error));
  // A row whose quoting is broken refuses that row, by its line, and the file is read on.
  struct Broken {
    const char* text;
    const char* says;
  } broken[] = {{"First Name,Telephone\nBob,2\n\"Ada,1\nCy,3\n", "never closed"},
                {"First Name,Telephone\nBob,2\nPaddy\",1\nCy,3\n", "a quote inside"}};
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.text);
    std::vector<Contact> out;
    ASSERT_TRUE(csv_contacts(b.text, "t.csv", nullptr, &out, &error));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].telephone, "2");
    EXPECT_NE(out[1].refused.find(b.says), std::string::npos) << out[1].refused;
    EXPECT_EQ(out[1].where, "t.csv line 3");
    EXPECT_EQ(out[2].telephone, "3");
    EXPECT_EQ(out[2].refused, "");
  }
}

TEST(Mount, LocksKeptLocallyAreFound) {
  // The optional fields before the lone "-" vary in number: with "shared:1" the dash is field 7
  // counting from 0, without it field 6. The parser has to search for the dash to find the file
  // system type. local_lock=flock is no problem, since it leaves byte-range locks with the server.
  struct Case {
    const char* line;
    const char* option;  // "" when sharing works
  } cases[] = {
      {"36 25 0:45 / /srv/dir rw,relatime shared:1 - nfs4 server:/export rw,vers=4.2,sec=sys", ""},
      {"36 25 0:45 / /srv/dir rw,relatime - nfs server:/export rw,vers=3,nolock,proto=tcp", "nolock"},
      {"36 25 0:45 / /srv/dir rw - nfs server:/e rw,vers=3,local_lock=posix", "local_lock=posix"},
      {"36 25 0:45 / /srv/dir rw - nfs4 server:/e rw,vers=4.1,local_lock=all", "local_lock=all"},
      {"36 25 0:45 / /srv/dir rw - nfs server:/e rw,vers=3,local_lock=flock", ""},
      {"36 25 0:45 / /srv/dir rw - nfs server:/e rw,vers=3,local_lock=none", ""},
      {"36 25 0:45 / /mnt/share rw - cifs //srv/share rw,vers=3.1.1,nobrl,cache=strict", "nobrl"},
      {"36 25 0:45 / /mnt/share rw - smb3 //srv/share rw,vers=3.0,nobrl", "nobrl"},
      {"36 25 0:45 / /mnt/share rw - cifs //srv/share rw,vers=3.1.1,cache=strict", ""},
      {"36 25 0:45 / /home rw,nolock - ext4 /dev/sda1 rw", ""},  // not a network mount
      {"36 25 0:46 / /other rw - nfs server:/e rw,nolock", ""},  // another device
      {"36 25 0:45 / /srv/my\\040dir rw master:3 - nfs server:/e rw,nolock", "nolock"},
  };
  for (const Case& c : cases) {
    MountProblem p = mount_problem_from(std::string(c.line) + "\n", 0, 45);
    EXPECT_EQ(p.option, c.option) << c.line;
    // The warning text must be empty exactly when no option was found, because callers use
    // emptiness to decide whether to warn.
    EXPECT_EQ(mount_warning_text(p, true).empty(), *c.option == '\0');
  }
  // Index 11 is the row with the escaped path, so a row inserted before it shifts this number. The
  // escape \040 is 4 * 8 = 32, a blank.
  MountProblem spaced = mount_problem_from(std::string(cases[11].line) + "\n", 0, 45);
  EXPECT_EQ(spaced.mount_point, "/srv/my dir");
  EXPECT_NE(mount_warning_text(spaced, false).find("/srv/my dir"), std::string::npos);
}

TEST(Names, SplitIntoFirstAndLast) {
  std::string first, last;
  // Outer blanks are dropped and only the last word becomes the last name.
  split_name("  Ada King Lovelace ", &first, &last);
  EXPECT_EQ(first, "Ada King");
  EXPECT_EQ(last, "Lovelace");
  split_name("Cher", &first, &last);
  EXPECT_EQ(first, "Cher");
  // last still held "Lovelace" from the call before, so a single word must clear it and not just
  // leave it alone.
  EXPECT_EQ(last, "");
}

// ---------------------------------------------------------------- renames
}  // namespace
