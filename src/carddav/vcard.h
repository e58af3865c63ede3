#pragma once
// The card model: vCards (2.1 of versit/IMC, 3.0 of RFC 2426, 4.0 of RFC 6350) read into their
// content lines with every byte kept, so that a card can be written back with only the values
// a caller chose changed (the N components, FN, ORG and TEL values) and every other property
// and component exactly as it came: folding, groups, parameters, escapes, unknown X-
// properties, line endings, even lines that are no property at all.
//
// Model. A file is a run of cards. Each VcardCard holds the bytes before its BEGIN:VCARD (a
// byte order mark, blank lines, text between cards), its content lines from BEGIN:VCARD to its
// END:VCARD, and, for the last card of a file, the bytes after it. vcard_text of every card
// of a file, in order, gives the file back byte for byte as long as nothing was changed. A
// content line keeps its physical lines exactly (raw, line ends included) beside what was read
// from them (group, name, parameters and the value with its escapes and encodings still in).
// A change writes a new raw form for the lines it changes (the card's own line end, folded at
// 75 octets in 3.0 and 4.0, quoted-printable with soft line breaks in 2.1 for text outside
// ASCII) and touches no other line.
//
// Reading rules (the same ones the command line's import has always used): physical lines end
// at CR LF, LF or CR; a line that starts with a blank or a tab continues the one before (its
// first character removed); a quoted-printable line ending in '=' goes on in the next line
// (soft line break); an empty physical line ends nothing and belongs to the line before; a
// line without a colon is no property and is kept as it stands. Property names and parameter
// names are not case-sensitive; a group ("item1.") is kept and ignored. Values are decoded by
// their ENCODING (quoted-printable; BASE64 and B are binary and give no text) and CHARSET (the
// Latin charsets as Windows-1252, else UTF-8 when the bytes are valid UTF-8, else
// Windows-1252), then their backslash escapes are removed (\n and \N a line feed, any other
// escaped character itself). Only the card's own properties count (depth 1): a card nested in
// it (2.1's AGENT) is kept and never read.
//
// Results: 0 (VCARD_OK) or one of the VCARD_ codes below; outputs are written only on success.
// A null card (or, for vcard_read, a null cards) gives VCARD_BAD_VALUE; error may be null.
// Functions taking a card read or change only that card; there is no state in this module.

#include <cstddef>
#include <string>
#include <vector>

enum VcardResult : int {
  VCARD_OK = 0,
  VCARD_SYNTAX = 1,     // the text cannot be read as cards (error says where)
  VCARD_NO_SUCH = 2,    // no TEL of that index
  VCARD_BAD_VALUE = 3,  // a value with a control character or invalid UTF-8
};

// One content line (or a line that is no property) of a card.
struct VcardLine {
  std::string raw;          // the physical lines exactly as read, line ends included
  long line_number = 0;     // of its first physical line in the text read, 1-based (0: made here)
  int depth = 0;            // 1 for the card's own lines (its BEGIN and END included), more inside
                            // a nested card
  bool property = false;    // false: a line without a colon, kept and never read
  std::string head;         // unfolded text before the value's colon: group, name, parameters
  std::string group;        // "item1" of "item1.TEL", else empty
  std::string name;         // upper case, without the group
  std::vector<std::string> params;  // each parameter as written ("TYPE=home,voice", "HOME")
  std::string value;        // unfolded, escapes and encoding still in
};

struct VcardCard {
  std::string before;              // bytes before BEGIN:VCARD since the card before it
  std::vector<VcardLine> lines;    // BEGIN:VCARD .. END:VCARD
  std::string after;               // the last card of a file: bytes after its END:VCARD
};

// Reads every card of text (a .vcf file, a card of a server). VCARD_OK with the cards appended
// to *cards (in order); VCARD_SYNTAX with *error and *cards unchanged. The messages begin with
// source when it is not empty: "SOURCE line 7: END:VCARD without BEGIN:VCARD", "SOURCE: the
// card begun on line 3 has no END:VCARD", "SOURCE: no BEGIN:VCARD in it". Any text is read
// in time linear in its length.
int vcard_read(const std::string& text, const std::string& source, std::vector<VcardCard>* cards,
               std::string* error);

// The card's bytes: before, every line's raw form, after.
std::string vcard_text(const VcardCard& card);

// ---------------------------------------------------------------- reading a card
// The VERSION value ("2.1", "3.0", "4.0"), or "" when the card names none (read as 3.0).
std::string vcard_version(const VcardCard& card);
// The decoded value of the first UID, exactly as given ("urn:uuid:..." stays so); "" when none.
std::string vcard_uid(const VcardCard& card);

// What a card stands for.
enum VcardKind : int {
  VCARD_PERSON = 0,
  VCARD_COMPANY = 1,  // KIND:org, X-ABShowAs:COMPANY, or no names in N and FN equal to ORG
  VCARD_OTHER = 2,    // KIND:group, KIND:location or another KIND, X-ADDRESSBOOKSERVER-KIND:group
};
VcardKind vcard_kind(const VcardCard& card);

// The names and company of a card, decoded, nothing trimmed.
struct VcardNames {
  bool has_n = false;       // an N property with a family or a given name in it
  std::string family, given, additional, prefixes, suffixes;  // N's five components
  std::string fn;           // FN, up to an unescaped semicolon
  std::string org;          // ORG's first component (the organisation's name)
  bool has_org = false;     // an ORG property at all
};
VcardNames vcard_names(const VcardCard& card);

// One TEL of a card. index counts the card's TEL lines from 0, in order, whatever their value.
struct VcardTel {
  int index = 0;
  std::string number;  // the value decoded; a tel: URI as the number a person dials (the scheme
                       // dropped, ";ext=7" written " ext 7"); surrounding blanks removed;
                       // empty for an empty or binary value
  std::vector<std::string> types;  // lower case ("home", "voice", "cell", "fax" ...), without pref
  int pref = 0;        // 0 none, 1..100 by PREF=n, 50 for 2.1's and 3.0's PREF type
  bool voice = false;  // a voice number: voice named, or none of fax, pager, modem, textphone,
                       // bbs, isdn
};
std::vector<VcardTel> vcard_tels(const VcardCard& card);

// The names of the properties of the card that a record of four fields (first name, last name,
// telephone, company) cannot hold, one entry per property, in order, upper case without the
// group ("EMAIL", "ADR", "NOTE", "X-JABBER" ...). Not listed: BEGIN, END, VERSION, PRODID,
// REV, UID, KIND, X-ABSHOWAS, FN, TEL and lines that are no property; N only when it has
// additional names, prefixes or suffixes, ORG only when it names units beside the
// organisation.
std::vector<std::string> vcard_unheld_properties(const VcardCard& card);

// What a card gives the directory's records, as the import and the sync both read cards:
// the names and company (a company card fills the company alone, from ORG, else its FN; a
// person's takes N's given and family names, trailing blanks cut, or, without names in N,
// its FN split by split_name unless FN only repeats ORG), and every number, each once (by
// its text, blanks around it cut): the preferred voice number first, then the others in
// the card's order.
struct VcardPerson {
  std::string first, last, company;
  std::vector<VcardTel> numbers;  // their number fields cut of surrounding blanks
};
VcardPerson vcard_person(const VcardCard& card);
// "Ada King Lovelace" as first "Ada King" and last "Lovelace" (blanks around cut); one word
// is a first name. Pure.
void split_name(const std::string& name, std::string* first, std::string* last);

// ---------------------------------------------------------------- changing a card
// Values given are UTF-8 without control characters; any other gives VCARD_BAD_VALUE and
// changes nothing.
//
// Sets TEL number index to number, keeping its group and parameters (a tel: URI stays a URI when
// the number can be written as one, else the line becomes a text value). VCARD_NO_SUCH when
// the card has no such TEL.
int vcard_set_tel(VcardCard* card, int index, const std::string& number);
// Adds a TEL line with the voice type after the card's last TEL (else before END:VCARD);
// *index (may be null) is its index.
int vcard_add_tel(VcardCard* card, const std::string& number, int* index);
// Removes TEL number index, its bytes and nothing else; the later TELs' indexes move down.
int vcard_remove_tel(VcardCard* card, int index);
// Gives the card these names and company, changing only what differs from vcard_names: N's
// family and given components (the others kept as written; an N line added when there is none
// and a name is given), ORG's first component (its units kept; the line added when missing,
// removed when the company is cleared and it names no units), and FN when the names it was
// made of changed: the old names replaced where FN spells them, else FN made anew from N's
// components (or the company, for a card without names). *changed (may be null) says whether
// any line changed.
int vcard_set_names(VcardCard* card, const std::string& first, const std::string& last,
                    const std::string& company, bool* changed);

// ---------------------------------------------------------------- a new card
// The card of a record: BEGIN, VERSION (version "3.0" or "4.0"), PRODID, UID (uid as given),
// N, FN (first and last, else the company, else the first number), ORG when company is not
// empty, one voice TEL per non-empty number, END; CR LF line ends, folded at 75 octets.
// VCARD_BAD_VALUE (card unchanged) for a value with a control character or invalid UTF-8, or
// another version.
int vcard_new(const std::string& version, const std::string& uid, const std::string& first,
              const std::string& last, const std::string& company,
              const std::vector<std::string>& numbers, VcardCard* card);

// ---------------------------------------------------------------- identities
// SHA-1 (FIPS 180-4) of length bytes at data into digest: the version 5 UUIDs below, and the
// content hash that stands for a vdir card's ETag. Pure.
void sha1(const unsigned char* data, size_t length, unsigned char digest[20]);
// The version 5 UUID of name in the namespace space (16 bytes), as lower-case text with
// hyphens (RFC 4122). Pure.
std::string uuid_v5(const unsigned char space[16], const std::string& name);
// The namespace of the cards' UIDs: the version 5 UUID of the URL namespace and
// "urn:kestrano:telephone" (printed in the man page).
extern const unsigned char telephone_namespace[16];
// The UID of a record's card: the version 5 UUID of its telephone number (UTF-8) in
// telephone_namespace, the same whenever the record is exported or synced. Pure.
std::string card_uid(const std::string& telephone_utf8);
