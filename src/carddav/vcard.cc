// Reading vCards into content lines that keep their bytes, and the values read from them.
// The changes and the new card are in vcard_edit.cc.

#include "carddav/vcard.h"

#include <algorithm>
#include <cstdlib>

#include "base/base_text.h"
#include "text/text.h"
#include "carddav/vcard_internal.h"

namespace {

// Looks at the half-open range from..to. An empty range counts as blank, so an empty line is
// treated like one of spaces.
bool blank_only(const std::string& s, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (s[i] != ' ' && s[i] != '\t' && s[i] != '\r' && s[i] != '\n') return false;
  return true;
}

// A physical line: its text is [begin, content_end), its line end runs to end.
struct Physical {
  // For "A" followed by CR LF at offset 0 these are 0, 1 and 3. A last line without a line end has
  // content_end equal to end.
  size_t begin, content_end, end;
};

// A logical line: the unfolded text and the physical lines it began at.
struct Logical {
  // Holds the joined text only; the original bytes are found again through first, up to where the
  // next logical line begins.
  std::string text;
  size_t first;  // physical line index
};

}  // namespace

// Only the part before the first colon is searched, so a value that merely mentions the encoding
// doesn't count. vcard_read asks this of the text joined so far, to tell a soft line break from a
// value that just ends in '='.
bool vcard_names_quoted_printable(const std::string& line) {
  size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  return ascii_upper(line.substr(0, colon)).find("QUOTED-PRINTABLE") != std::string::npos;
}

// ---------------------------------------------------------------- small text helpers
std::vector<std::string> vcard_split_components(const std::string& value) {
  // Starting with one part means an empty value gives one empty component, and "a;;b" gives three
  // with the middle one empty.
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // The backslash and the character after it are copied as a pair, so an escaped semicolon
    // doesn't split. The escapes stay in the parts: "Acme\; Ltd;Sales" gives "Acme\; Ltd" and
    // "Sales", which vcard_unescape then has to finish.
    if (c == '\\' && i + 1 < value.size()) {
      parts.back() += c;
      parts.back() += value[++i];
    } else if (c == ';') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// Must run after the splitting, or an escaped semicolon could no longer be told from a separator.
// Each pair is consumed in one pass, so an escaped backslash followed by n gives a backslash and
// an n, not a line break. A lone backslash at the end is kept.
std::string vcard_unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      char n = text[++i];
      out += (n == 'n' || n == 'N') ? '\n' : n;
    } else {
      out += c;
    }
  }
  return out;
}

// For "item1.tel;TYPE=home:+49" this gives group "item1", name "TEL", the one parameter
// "TYPE=home" and value "+49". Without a colon it returns false before writing anything to *out.
// The value is left encoded and escaped; depth, raw and line_number are the caller's to fill.
bool vcard_parse_head(const std::string& line, VcardLine* out) {
  // The name and parameters end at the first colon outside a quoted parameter value.
  bool quoted = false;
  size_t colon = std::string::npos;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ':' && !quoted) {
      colon = i;
      break;
    }
  }
  if (colon == std::string::npos) return false;
  out->head = line.substr(0, colon);
  std::vector<std::string> parts = split_outside_quotes(out->head, ';');
  std::string name = parts[0];
  // The last dot separates the group, so a name of "a.b.TEL" has the group "a.b".
  size_t dot = name.rfind('.');
  out->group = dot == std::string::npos ? "" : trim_blanks(name.substr(0, dot));
  if (dot != std::string::npos) name = name.substr(dot + 1);
  out->name = ascii_upper(trim_blanks(name));
  out->params.assign(parts.begin() + 1, parts.end());
  out->value = line.substr(colon + 1);
  out->property = true;
  return true;
}

// Types add up over repeated parameters, while for the charset, encoding, value type and
// preference the last one wins. Parameters of other names are passed over.
VcardParams vcard_params(const VcardLine& line) {
  VcardParams p;
  for (const std::string& param : line.params) {
    size_t eq = param.find('=');
    std::string key =
        ascii_upper(trim_blanks(eq == std::string::npos ? param : param.substr(0, eq)));
    std::string val = eq == std::string::npos ? "" : param.substr(eq + 1);
    // The quotes go before the list is split at commas, so TYPE="voice,home" gives two types
    // rather than one.
    std::string unquoted;
    for (char c : val)
      if (c != '"') unquoted += c;
    if (eq == std::string::npos) {
      // vCard 2.1 names types and the encoding bare: TEL;HOME;VOICE;QUOTED-PRINTABLE.
      if (key == "QUOTED-PRINTABLE" || key == "BASE64" || key == "8BIT" || key == "7BIT")
        p.encoding = key;
      else if (key == "PREF")
        p.pref = 50;
      else
        p.types.push_back(ascii_lower(key));
    } else if (key == "TYPE") {
      for (const std::string& t : split_outside_quotes(unquoted, ',')) {
        std::string lt = ascii_lower(trim_blanks(t));
        if (lt == "pref") p.pref = 50;
        else p.types.push_back(lt);
      }
    } else if (key == "PREF") {
      int v = std::atoi(unquoted.c_str());
      // A number outside 1 to 100, or text that atoi reads as 0, still marks the line as
      // preferred, with the same 50 as a bare PREF.
      p.pref = v >= 1 && v <= 100 ? v : 50;
    } else if (key == "CHARSET") {
      p.charset = unquoted;
    } else if (key == "ENCODING") {
      p.encoding = ascii_upper(unquoted);
    } else if (key == "VALUE") {
      p.value_type = ascii_lower(unquoted);
    }
  }
  return p;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// An '=' not followed by two hex digits is kept as it stands, so damaged input loses nothing. The
// result is raw bytes: "=C3=BC" becomes the two bytes C3 BC, and to_utf8 settles their charset
// afterwards.
std::string decode_quoted_printable(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '=' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 &&
        hex_value(value[i + 2]) >= 0) {
      out += char(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}

// Bytes of a value as UTF-8, by its CHARSET (none: UTF-8 when it is valid UTF-8).
std::string to_utf8(const std::string& bytes, const std::string& charset) {
  std::string cs = ascii_lower(charset);
  if (cs == "iso-8859-1" || cs == "latin1" || cs == "windows-1252" || cs == "cp1252" ||
      cs == "iso-8859-15")
    return text_cp1252_to_utf8(bytes);
  // Any other charset name, or none, comes down to the bytes themselves. A single byte FC is not
  // valid UTF-8, so it is read as Windows-1252 and becomes "ü", even under CHARSET=UTF-8.
  if (text_valid_utf8(bytes)) return bytes;
  return text_cp1252_to_utf8(bytes);
}

}  // namespace

// Undoes the transfer encoding and the charset but not the backslash escapes, so callers can still
// split at semicolons. For base64 it sets *binary and returns an empty string; nothing is decoded.
std::string vcard_decoded_value(const VcardLine& line, bool* binary) {
  VcardParams p = vcard_params(line);
  *binary = p.encoding == "BASE64" || p.encoding == "B";
  if (*binary) return "";
  std::string bytes =
      p.encoding == "QUOTED-PRINTABLE" ? decode_quoted_printable(line.value) : line.value;
  return to_utf8(bytes, p.charset);
}

// Lines of a nested card have a greater depth and are skipped. The name must be given in upper
// case, as vcard_parse_head stores it. The pointer leads into card.lines and lasts only as long as
// that vector isn't changed.
const VcardLine* vcard_first(const VcardCard& card, const char* name) {
  for (const VcardLine& l : card.lines)
    if (l.depth == 1 && l.property && l.name == name) return &l;
  return nullptr;
}

// The order is decode, split, then unescape. A null line or a binary value gives no components at
// all, so callers check for empty or resize before they index.
std::vector<std::string> vcard_components(const VcardLine* line) {
  if (!line) return {};
  bool binary = false;
  std::string text = vcard_decoded_value(*line, &binary);
  if (binary) return {};
  std::vector<std::string> parts = vcard_split_components(text);
  for (std::string& p : parts) p = vcard_unescape(p);
  return parts;
}

// ---------------------------------------------------------------- reading
int vcard_read(const std::string& text, const std::string& source, std::vector<VcardCard>* cards,
               std::string* error) {
  std::string scratch;
  // From here on error can be written without a check, even when the caller passed null.
  if (!error) error = &scratch;
  if (!cards) {
    *error = "vcard_read without a place for the cards";
    return VCARD_BAD_VALUE;
  }
  const std::string at = source.empty() ? "" : source + " ";
  const std::string in = source.empty() ? "" : source + ": ";
  // Physical lines, whatever the line ends.
  std::vector<Physical> phys;
  // A UTF-8 byte order mark is kept out of the first line, where it would spoil the name BEGIN. It
  // isn't lost: outside_from starts at 0, so the mark ends up in the first card's before.
  size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      size_t end = i + 1;
      // CR LF counts as one line end; a CR or an LF alone is one too.
      if (c == '\r' && end < text.size() && text[end] == '\n') ++end;
      phys.push_back({start, i, end});
      i = end - 1;
      start = end;
    }
  }
  if (start < text.size()) phys.push_back({start, text.size(), text.size()});

  // Logical lines: a quoted-printable value ending in '=' goes on in the next line (a soft
  // line break); a line beginning with a blank or tab continues the one before (folding);
  // empty lines belong to the line before them.
  std::vector<Logical> logical;
  for (size_t k = 0; k < phys.size(); ++k) {
    const Physical& p = phys[k];
    if (!logical.empty()) {
      std::string& last = logical.back().text;
      // Checked before folding, because after a soft break a leading blank belongs to the value.
      // With a quoted-printable head, "M=C3=" and then "=BCller" join to "M=C3=BCller".
      if (!last.empty() && last.back() == '=' && vcard_names_quoted_printable(last)) {
        last.pop_back();
        last.append(text, p.begin, p.content_end - p.begin);
        continue;
      }
      // Only the first blank marks the fold and is dropped; further ones are part of the text.
      if (p.content_end > p.begin && (text[p.begin] == ' ' || text[p.begin] == '\t')) {
        last.append(text, p.begin + 1, p.content_end - p.begin - 1);
        continue;
      }
    }
    if (blank_only(text, p.begin, p.content_end)) continue;
    logical.push_back({text.substr(p.begin, p.content_end - p.begin), k});
  }
  auto raw_begin = [&](size_t n) { return phys[logical[n].first].begin; };
  // Raw bytes run up to the next logical line, so folds, line ends and skipped blank lines are all
  // included and the pieces join without a gap.
  auto raw_end = [&](size_t n) { return n + 1 < logical.size() ? raw_begin(n + 1) : text.size(); };

  std::vector<VcardCard> found;
  int depth = 0;
  size_t outside_from = 0;  // where the bytes before the next card begin
  long opened_at = 0;
  VcardCard card;
  for (size_t n = 0; n < logical.size(); ++n) {
    VcardLine line;
    // Counts physical lines from 1, so the number in a message matches what an editor shows.
    line.line_number = long(logical[n].first) + 1;
    bool property = vcard_parse_head(logical[n].text, &line);
    std::string value = property ? ascii_upper(trim_blanks(line.value)) : "";
    bool begin = property && line.name == "BEGIN" && value == "VCARD";
    bool end = property && line.name == "END" && value == "VCARD";
    if (depth == 0 && !begin) {
      if (end) {
        *error =
            at + "line " + std::to_string(line.line_number) + ": END:VCARD without BEGIN:VCARD";
        return VCARD_SYNTAX;
      }
      continue;  // text between cards stays with the bytes around the cards
    }
    // Only a BEGIN raises the depth, and only the step from 0 to 1 starts a card. A BEGIN inside a
    // card takes the depth to 2 and its lines stay with the outer card.
    if (begin && ++depth == 1) {
      card = VcardCard{};
      card.before = text.substr(outside_from, raw_begin(n) - outside_from);
      opened_at = line.line_number;
    }
    // Set after a BEGIN has raised the depth and before an END lowers it, so both ends of a card
    // carry the same depth as its properties.
    line.depth = depth;
    line.raw = text.substr(raw_begin(n), raw_end(n) - raw_begin(n));
    card.lines.push_back(std::move(line));
    if (end && --depth == 0) {
      outside_from = raw_end(n);
      found.push_back(std::move(card));
    }
  }
  if (depth != 0) {
    *error = in + "the card begun on line " + std::to_string(opened_at) + " has no END:VCARD";
    return VCARD_SYNTAX;
  }
  if (found.empty()) {
    *error = in + "no BEGIN:VCARD in it";
    return VCARD_SYNTAX;
  }
  // The bytes after the last END go to the last card. With before holding what precedes each card,
  // the texts of all the cards in order give back the input byte for byte.
  found.back().after = text.substr(outside_from);
  // The cards are handed over only once the whole text has been read, so an error leaves *cards as
  // it was. They are added behind any cards already there.
  for (VcardCard& c : found) cards->push_back(std::move(c));
  return VCARD_OK;
}

// Only raw is written, so a change to a line's value or parameters doesn't show here until its raw
// is rewritten too.
std::string vcard_text(const VcardCard& card) {
  std::string out = card.before;
  for (const VcardLine& l : card.lines) out += l.raw;
  out += card.after;
  return out;
}

// ---------------------------------------------------------------- reading a card
std::string vcard_version(const VcardCard& card) {
  const VcardLine* v = vcard_first(card, "VERSION");
  return v ? trim_blanks(v->value) : "";
}

// A card without a UID and one whose UID is base64 both give an empty string.
std::string vcard_uid(const VcardCard& card) {
  const VcardLine* u = vcard_first(card, "UID");
  if (!u) return "";
  bool binary = false;
  return vcard_unescape(vcard_decoded_value(*u, &binary));
}

VcardNames vcard_names(const VcardCard& card) {
  VcardNames names;
  std::vector<std::string> n = vcard_components(vcard_first(card, "N"));
  // Pads a missing or short N with empty strings so the five reads below stay in range; components
  // beyond the fifth are dropped.
  n.resize(5);
  names.family = n[0];
  names.given = n[1];
  names.additional = n[2];
  names.prefixes = n[3];
  names.suffixes = n[4];
  // An N that holds only a prefix or an additional name doesn't count, so vcard_person then falls
  // back on the FN.
  names.has_n = !trim_blanks(names.family).empty() || !trim_blanks(names.given).empty();
  // FN up to an unescaped semicolon, as the import has always read it (one is no part of a
  // text value, and 2.1 writers put a second name there).
  std::vector<std::string> fn = vcard_components(vcard_first(card, "FN"));
  if (!fn.empty()) names.fn = fn[0];
  const VcardLine* org = vcard_first(card, "ORG");
  // True even for an ORG line with an empty value: it tells that the line exists, not that a
  // company is named.
  names.has_org = org != nullptr;
  std::vector<std::string> o = vcard_components(org);
  if (!o.empty()) names.org = o[0];
  return names;
}

// Explicit marks decide before the guess at the end. A KIND of "individual" doesn't settle it, so
// X-ABSHOWAS can still make such a card a company.
VcardKind vcard_kind(const VcardCard& card) {
  auto value_of = [&](const char* name) {
    const VcardLine* l = vcard_first(card, name);
    bool binary = false;
    return l ? ascii_lower(trim_blanks(vcard_unescape(vcard_decoded_value(*l, &binary)))) : "";
  };
  std::string kind = value_of("KIND");
  if (kind == "org" || kind == "organization") return VCARD_COMPANY;
  if (!kind.empty() && kind != "individual") return VCARD_OTHER;
  if (value_of("X-ADDRESSBOOKSERVER-KIND") == "group") return VCARD_OTHER;
  if (value_of("X-ABSHOWAS") == "company") return VCARD_COMPANY;
  VcardNames n = vcard_names(card);
  std::string org = trim_blanks(n.org);
  // Without any mark, a card with no usable N whose FN equals its ORG, such as "Acme" in both, is
  // taken for a company.
  if (!n.has_n && !org.empty() && trim_blanks(n.fn) == org) return VCARD_COMPANY;
  return VCARD_PERSON;
}

bool vcard_tel_is_uri(const VcardLine& line, const std::string& text) {
  return vcard_params(line).value_type == "uri" ||
         ascii_lower(trim_blanks(text).substr(0, 4)) == "tel:";
}

std::vector<VcardTel> vcard_tels(const VcardCard& card) {
  std::vector<VcardTel> tels;
  for (const VcardLine& l : card.lines) {
    if (l.depth != 1 || !l.property || l.name != "TEL") continue;
    VcardTel t;
    // Counts every TEL at the card's own level, even one whose number stays empty, so the index is
    // the line's place among them.
    t.index = int(tels.size());
    VcardParams p = vcard_params(l);
    t.types = p.types;
    t.pref = p.pref;
    bool other = false, voice = false;
    for (const std::string& type : p.types) {
      if (type == "voice") voice = true;
      if (type == "fax" || type == "pager" || type == "modem" || type == "textphone" ||
          type == "bbs" || type == "isdn")
        other = true;
    }
    // A number is for voice unless its types only point elsewhere: no types or "home" count as
    // voice, "fax" alone doesn't, and "fax" with "voice" does.
    t.voice = voice || !other;
    bool binary = false;
    // Not a structured value (a tel: URI's parameters follow semicolons): only the escapes go.
    std::string text = vcard_unescape(vcard_decoded_value(l, &binary));
    if (!binary) {
      std::string v = trim_blanks(text);
      if (vcard_tel_is_uri(l, text)) {
        if (ascii_lower(v.substr(0, 4)) == "tel:") v = v.substr(4);
        // The number is the part before the first semicolon, and of the URI's parameters only ext
        // is kept: "tel:+49-30-123;ext=7" gives "+49-30-123 ext 7".
        std::vector<std::string> parts = split_outside_quotes(v, ';');
        std::string ext;
        for (size_t k = 1; k < parts.size(); ++k)
          if (ascii_lower(parts[k].substr(0, 4)) == "ext=") ext = parts[k].substr(4);
        v = ext.empty() ? parts[0] : parts[0] + " ext " + ext;
      }
      t.number = v;
    }
    tels.push_back(t);
  }
  return tels;
}

std::vector<std::string> vcard_unheld_properties(const VcardCard& card) {
  static const char* const bookkeeping[] = {"BEGIN", "END",  "VERSION",    "PRODID", "REV",
                                            "UID",   "KIND", "X-ABSHOWAS", "FN",     "TEL"};
  std::vector<std::string> names;
  for (const VcardLine& l : card.lines) {
    if (l.depth != 1 || !l.property) continue;
    bool skip = false;
    for (const char* b : bookkeeping) skip = skip || l.name == b;
    if (skip) continue;
    // Family and given name are the first two components, so N is named only when a later one has
    // text: "Byron;Ada;;;" is left out, "Byron;Ada;;Dr.;" is listed.
    if (l.name == "N") {
      std::vector<std::string> n = vcard_components(&l);
      bool more = false;
      for (size_t k = 2; k < n.size(); ++k) more = more || !trim_blanks(n[k]).empty();
      if (!more) continue;
    } else if (l.name == "ORG") {
      // The first component is the company; ORG is listed only when a unit follows, as in
      // "Acme;Sales".
      std::vector<std::string> o = vcard_components(&l);
      bool units = false;
      for (size_t k = 1; k < o.size(); ++k) units = units || !trim_blanks(o[k]).empty();
      if (!units) continue;
    }
    names.push_back(l.name);
  }
  return names;
}

// Splits at the last space: "Ada Maria Byron" gives "Ada Maria" and "Byron". A single word becomes
// the first name, and the last name is cleared.
void split_name(const std::string& name, std::string* first, std::string* last) {
  std::string n = trim_blanks(name);
  size_t space = n.find_last_of(' ');
  if (space == std::string::npos) {
    *first = n;
    last->clear();
    return;
  }
  *first = trim_blanks(n.substr(0, space));
  *last = n.substr(space + 1);
}

VcardPerson vcard_person(const VcardCard& card) {
  VcardPerson p;
  VcardNames names = vcard_names(card);
  std::string fn = trim_blanks(names.fn), org = trim_right_blanks(names.org);
  if (vcard_kind(card) == VCARD_COMPANY) {
    // A company's card fills the company alone: its FN is the company's name, not a person's.
    p.company = org.empty() ? fn : org;
  } else {
    if (names.has_n) {
      p.first = trim_right_blanks(names.given);
      p.last = trim_right_blanks(names.family);
    } else if (fn != org) {
      split_name(fn, &p.first, &p.last);
    }
    p.company = org;
  }
  std::vector<VcardTel> tels = vcard_tels(card);
  std::stable_sort(tels.begin(), tels.end(), [](const VcardTel& a, const VcardTel& b) {
    // A lower rank comes first. A voice number without a preference has 500, behind any preferred
    // one (1 to 100) but ahead of a fax with PREF=1, which has 1001. The stable sort keeps the
    // card's order among equals.
    auto rank = [](const VcardTel& t) { return (t.voice ? 0 : 1000) + (t.pref ? t.pref : 500); };
    return rank(a) < rank(b);
  });
  for (VcardTel& t : tels) {
    t.number = trim_blanks(t.number);
    if (t.number.empty()) continue;
    bool seen = false;
    // Runs after the sort, so the best-ranked of equal numbers is the one kept. The comparison is
    // of the exact text: "+49 30 1" and "+49301" both stay.
    for (const VcardTel& kept : p.numbers) seen = seen || kept.number == t.number;
    if (!seen) p.numbers.push_back(t);
  }
  return p;
}
