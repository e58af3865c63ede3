#pragma once
// Internals of the card model shared by vcard.cc (reading) and vcard_edit.cc (changes), and
// their tests; not part of the contract in vcard.h. No state.

#include <string>
#include <vector>

#include "base/base_text.h"
#include "carddav/vcard.h"

// ASCII case, trimming and splitting outside quotes (a parameter's quoted value may hold ';'
// ',' ':') are base's (base/base_text.h).
// Splits a structured value on its unescaped semicolons, each part still escaped.
std::vector<std::string> vcard_split_components(const std::string& value);
// Removes backslash escapes: \n and \N a line feed, any other escaped character itself.
std::string vcard_unescape(const std::string& text);

// Whether a line ending in '=' goes on in the next one (a quoted-printable soft line break):
// the old import's test, kept as it was, that the text before the first colon names
// QUOTED-PRINTABLE anywhere, whatever the card's version. The reader joins such lines, so a
// writer never ends one that passes it with a '=' that is not a soft break.
bool vcard_names_quoted_printable(const std::string& line);

// Fills head, group, name, params, value and property of *out from an unfolded line; false
// (nothing set) for a line without a colon outside double quotes.
bool vcard_parse_head(const std::string& line, VcardLine* out);

// What a line's parameters say.
struct VcardParams {
  std::vector<std::string> types;  // lower case, pref taken out
  std::string charset, encoding, value_type;  // encoding upper case, value type lower case
  int pref = 0;
};
VcardParams vcard_params(const VcardLine& line);

// The value's bytes as UTF-8: quoted-printable decoded, the charset converted, escapes still
// in. Empty with *binary set for BASE64 and B.
std::string vcard_decoded_value(const VcardLine& line, bool* binary);
// The card's first own (depth 1) property of that upper-case name, or null.
const VcardLine* vcard_first(const VcardCard& card, const char* name);
// The decoded, unescaped components of a structured value; empty for a null or binary line.
std::vector<std::string> vcard_components(const VcardLine* line);
// Whether a TEL line holds a URI (VALUE=uri, or a value that begins with tel:).
bool vcard_tel_is_uri(const VcardLine& line, const std::string& text);
