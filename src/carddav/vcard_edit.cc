// Changing a card's names, company and numbers, writing only the lines that change, and the
// new card of a record. Lines written here end with the card's own line end (that of its
// BEGIN line). In 3.0 and 4.0 they are folded at 75 octets, never inside a UTF-8 sequence; in
// 2.1, whose unfolding keeps the blank of a fold, they are not folded, and a value outside
// ASCII is written quoted-printable in UTF-8 with soft line breaks, as 2.1's readers expect.

#include <cstdio>

#include "base/base_text.h"
#include "text/text.h"
#include "carddav/vcard.h"
#include "carddav/vcard_internal.h"

namespace {

bool acceptable(const std::string& value) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7F) return false;
  return text_valid_utf8(value);
}

bool is_21(const VcardCard& card) { return vcard_version(card) == "2.1"; }

std::string eol_of(const VcardCard& card) {
  if (card.lines.empty()) return "\r\n";
  const std::string& raw = card.lines.front().raw;
  if (raw.size() >= 2 && raw.compare(raw.size() - 2, 2, "\r\n") == 0) return "\r\n";
  if (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) return std::string(1, raw.back());
  return "\r\n";
}

// A text value escaped: 3.0 and 4.0 escape backslash, comma, semicolon and line breaks; 2.1
// only the backslash and the semicolon that would split a compound value (its line breaks go
// quoted-printable).
std::string escape_text(const std::string& value, bool v21) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == ';' || (c == ',' && !v21)) out += '\\';
    out += c;
  }
  return out;
}

// A value for a content line of 3.0 or 4.0: a line break left in it (a component kept from a
// quoted-printable value of the card) written as the escape \n, so that it cannot end the line.
std::string breaks_escaped(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') ++i;
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// A content line folded at 75 octets, never inside a UTF-8 sequence, and never right after
// a '=': readers (ours among them) take a line that ends in '=' and whose head names
// QUOTED-PRINTABLE anywhere for a soft line break, whatever the card's version.
std::string folded(const std::string& line, const std::string& eol) {
  std::string out;
  size_t start = 0, limit = 75;
  while (line.size() - start > limit) {
    auto cut_before = [&](bool whole_characters) {
      size_t cut = start + limit;
      while (cut > start &&
             ((whole_characters && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) ||
              line[cut - 1] == '='))
        --cut;
      return cut;
    };
    // A head kept from the card may hold bytes that are no UTF-8: no sequence to keep whole.
    size_t cut = cut_before(true);
    if (cut == start) cut = cut_before(false);
    // Nothing but '=' within reach: the rest stays one long line (folding is a should,
    // reading back the same value a must).
    if (cut == start) break;
    out.append(line, start, cut - start);
    out += eol + " ";
    start = cut;
    limit = 74;  // the leading blank of the continuation counts
  }
  out.append(line, start, std::string::npos);
  return out + eol;
}

// head:value with the value quoted-printable, soft line breaks keeping each physical line at
// 76 octets or fewer, its '=' included; a line never ends in a blank (a reader may drop it),
// so such a blank is written =20.
std::string quoted_printable_line(const std::string& head, const std::string& value,
                                  const std::string& eol) {
  static const char hex[] = "0123456789ABCDEF";
  std::vector<std::string> tokens;
  for (unsigned char c : value) {
    if (c >= 0x21 && c <= 0x7E && c != '=') {
      tokens.emplace_back(1, char(c));
    } else if (c == ' ') {
      tokens.emplace_back(" ");
    } else {
      tokens.push_back(std::string("=") + hex[c >> 4] + hex[c & 15]);
    }
  }
  std::string out = head + ":";
  size_t column = out.size();
  for (size_t k = 0; k < tokens.size(); ++k) {
    std::string t = tokens[k];
    if (column + t.size() > 75) {
      if (out.back() == ' ') {
        out.pop_back();
        out += "=20";
      }
      out += "=" + eol;
      column = 0;
    }
    out += t;
    column += t.size();
  }
  if (!out.empty() && out.back() == ' ') {
    out.pop_back();
    out += "=20";
  }
  return out + eol;
}

// Whether a 2.1 value must go quoted-printable: bytes beyond ASCII, or a line break.
bool needs_quoted_printable(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80 || c == '\r' || c == '\n') return true;
  return false;
}

bool encoding_param(const std::string& param) {
  size_t eq = param.find('=');
  std::string key = ascii_upper(trim_blanks(eq == std::string::npos ? param : param.substr(0, eq)));
  if (eq == std::string::npos)
    return key == "QUOTED-PRINTABLE" || key == "BASE64" || key == "8BIT" || key == "7BIT";
  return key == "CHARSET" || key == "ENCODING";
}

bool value_param(const std::string& param) {
  size_t eq = param.find('=');
  return eq != std::string::npos && ascii_upper(trim_blanks(param.substr(0, eq))) == "VALUE";
}

// A line of the card with the given name part ("item1.TEL"), parameters and an escaped UTF-8
// value, in the card's rules. keep_head, when set, is the head to write unchanged. In 2.1 a
// value outside ASCII (or with a line break) gets CHARSET and ENCODING right after the name,
// before any parameter whose quoted value might hold a colon, so that a reader looking for the
// encoding before the first colon finds it.
VcardLine make_line(const VcardCard& card, const std::string& name_part,
                    const std::vector<std::string>& params, const std::string& value,
                    const std::string* keep_head) {
  std::string eol = eol_of(card);
  bool qp = is_21(card) && needs_quoted_printable(value);
  std::string head;
  auto build_head = [&]() {
    std::string h = name_part;
    if (qp) h += ";CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE";
    for (const std::string& p : params) h += ";" + p;
    return h;
  };
  head = keep_head && !qp ? *keep_head : build_head();
  // A value ending in '=' under a head that names QUOTED-PRINTABLE anywhere would read as a
  // soft line break, the next line joined to it: such a value goes quoted-printable, where
  // its '=' is written =3D.
  if (!qp && !value.empty() && value.back() == '=' &&
      vcard_names_quoted_printable(head + ":" + value)) {
    qp = true;
    head = build_head();
  }
  VcardLine line;
  std::string unfolded;
  if (qp) {
    line.raw = quoted_printable_line(head, value, eol);
    // Unfolded as a reader does: each soft line break ("=" and the line end) goes.
    std::string body = line.raw.substr(0, line.raw.size() - eol.size());
    const std::string soft = "=" + eol;
    for (size_t pos = 0;;) {
      size_t f = body.find(soft, pos);
      unfolded.append(body, pos, f == std::string::npos ? std::string::npos : f - pos);
      if (f == std::string::npos) break;
      pos = f + soft.size();
    }
  } else {
    unfolded = head + ":" + (is_21(card) ? value : breaks_escaped(value));
    line.raw = is_21(card) ? unfolded + eol : folded(unfolded, eol);
  }
  vcard_parse_head(unfolded, &line);
  line.depth = 1;
  return line;
}

// Writes line *line of the card anew with an escaped UTF-8 value, its name and group kept,
// its encoding parameters dropped (the value is UTF-8 now) and, when drop_value_type, its
// VALUE parameter too. The head stays as written when no parameter goes.
void rewrite(VcardCard* card, size_t at, const std::string& value, bool drop_value_type) {
  const VcardLine& old = card->lines[at];
  std::vector<std::string> kept;
  for (const std::string& p : old.params)
    if (!encoding_param(p) && !(drop_value_type && value_param(p))) kept.push_back(p);
  std::string name_part = split_outside_quotes(old.head, ';')[0];
  bool same = kept.size() == old.params.size();
  VcardLine line = make_line(*card, name_part, kept, value, same ? &old.head : nullptr);
  line.line_number = old.line_number;
  line.depth = old.depth;
  card->lines[at] = std::move(line);
}

// The index in card->lines of the first own property of that name, or -1.
long line_of(const VcardCard& card, const char* name) {
  for (size_t i = 0; i < card.lines.size(); ++i)
    if (card.lines[i].depth == 1 && card.lines[i].property && card.lines[i].name == name)
      return long(i);
  return -1;
}

long tel_line(const VcardCard& card, int index) {
  int seen = 0;
  for (size_t i = 0; i < card.lines.size(); ++i) {
    const VcardLine& l = card.lines[i];
    if (l.depth == 1 && l.property && l.name == "TEL" && seen++ == index) return long(i);
  }
  return -1;
}

// Where a new line of the card's names goes: after the first of these lines there is, else
// after BEGIN.
size_t insert_point(const VcardCard& card, std::initializer_list<const char*> after) {
  for (const char* name : after) {
    long at = line_of(card, name);
    if (at >= 0) return size_t(at) + 1;
  }
  return card.lines.empty() ? 0 : 1;
}

void insert_line(VcardCard* card, size_t at, const std::string& name, const std::string& value) {
  VcardLine line = make_line(*card, name, {}, value, nullptr);
  card->lines.insert(card->lines.begin() + long(at), std::move(line));
}

// The structured value of line at with the components given set (escaped anew) and the
// others as written; at least minimum components.
std::string with_components(const VcardCard& card, size_t at,
                            const std::vector<std::pair<size_t, std::string>>& set,
                            size_t minimum) {
  bool binary = false;
  std::vector<std::string> parts =
      vcard_split_components(vcard_decoded_value(card.lines[at], &binary));
  if (binary) parts.assign(1, "");
  if (parts.size() < minimum) parts.resize(minimum);
  for (const auto& [k, v] : set) parts[k] = escape_text(v, is_21(card));
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? ";" : "") + parts[k];
  return out;
}

bool word_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80;
}

// Where word stands in text as a whole word, or npos.
size_t find_word(const std::string& text, const std::string& word) {
  if (word.empty()) return std::string::npos;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    bool left = at == 0 || !word_char(static_cast<unsigned char>(text[at - 1]));
    size_t end = at + word.size();
    bool right = end == text.size() || !word_char(static_cast<unsigned char>(text[end]));
    if (left && right) return at;
  }
  return std::string::npos;
}

std::string joined(std::initializer_list<const std::string*> parts) {
  std::string out;
  for (const std::string* p : parts) {
    std::string t = trim_blanks(*p);
    if (t.empty()) continue;
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

// FN for new names: the old FN with the changed names replaced where it spells them as whole
// words ("Lovelace, Ada" stays in that order), else the names in N's order.
std::string new_fn(const VcardNames& old, const std::string& first, const std::string& last) {
  struct Change {
    const std::string* from;
    const std::string* to;
    size_t at;
  };
  std::vector<Change> changes;
  if (old.given != first) changes.push_back({&old.given, &first, 0});
  if (old.family != last) changes.push_back({&old.family, &last, 0});
  bool in_place = !changes.empty();
  for (Change& c : changes) {
    c.at = find_word(old.fn, *c.from);
    if (c.at == std::string::npos || trim_blanks(*c.to).empty()) in_place = false;
  }
  if (in_place && changes.size() == 2) {
    size_t a = changes[0].at, b = changes[1].at;
    bool overlap = a < b ? a + changes[0].from->size() > b : b + changes[1].from->size() > a;
    if (overlap) in_place = false;
    if (a < b) std::swap(changes[0], changes[1]);  // replace from the end first
  }
  if (in_place) {
    std::string fn = old.fn;
    for (const Change& c : changes) fn.replace(c.at, c.from->size(), *c.to);
    return fn;
  }
  return joined({&old.prefixes, &first, &old.additional, &last, &old.suffixes});
}

}  // namespace

int vcard_set_tel(VcardCard* card, int index, const std::string& number) {
  if (!card) return VCARD_BAD_VALUE;
  if (!acceptable(number)) return VCARD_BAD_VALUE;
  long at = tel_line(*card, index);
  if (at < 0) return VCARD_NO_SUCH;
  std::vector<VcardTel> tels = vcard_tels(*card);
  if (tels[size_t(index)].number == number) return VCARD_OK;
  const VcardLine& line = card->lines[size_t(at)];
  bool binary = false;
  std::string text = vcard_decoded_value(line, &binary);
  if (!binary && vcard_tel_is_uri(line, text)) {
    // A URI again when the number can be one (digits and the visual separators of RFC 3966,
    // an extension after " ext "), so that it reads back as given; else a text value.
    size_t ext_at = number.find(" ext ");
    std::string main = number.substr(0, ext_at);
    std::string ext = ext_at == std::string::npos ? "" : number.substr(ext_at + 5);
    auto uri_chars = [](const std::string& s, bool plus) {
      if (s.empty()) return false;
      for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool ok = (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '(' || c == ')' ||
                  c == '*' || c == '#' || (plus && i == 0 && c == '+');
        if (!ok) return false;
      }
      return true;
    };
    if (uri_chars(main, true) && (ext_at == std::string::npos || uri_chars(ext, false))) {
      rewrite(card, size_t(at), "tel:" + main + (ext.empty() ? "" : ";ext=" + ext), false);
      return VCARD_OK;
    }
    rewrite(card, size_t(at), escape_text(number, is_21(*card)), true);
    return VCARD_OK;
  }
  rewrite(card, size_t(at), escape_text(number, is_21(*card)), false);
  return VCARD_OK;
}

int vcard_add_tel(VcardCard* card, const std::string& number, int* index) {
  if (!card) return VCARD_BAD_VALUE;
  if (!acceptable(number) || card->lines.empty()) return VCARD_BAD_VALUE;
  std::string version = vcard_version(*card);
  const char* name = version == "2.1"   ? "TEL;VOICE"
                     : version == "4.0" ? "TEL;TYPE=voice"
                                        : "TEL;TYPE=VOICE";
  size_t at = card->lines.size() - 1;  // before END:VCARD
  int count = 0;
  for (size_t i = 0; i < card->lines.size(); ++i) {
    const VcardLine& l = card->lines[i];
    if (l.depth == 1 && l.property && l.name == "TEL") {
      at = i + 1;
      ++count;
    }
  }
  insert_line(card, at, name, escape_text(number, version == "2.1"));
  if (index) *index = count;
  return VCARD_OK;
}

int vcard_remove_tel(VcardCard* card, int index) {
  if (!card) return VCARD_BAD_VALUE;
  long at = tel_line(*card, index);
  if (at < 0) return VCARD_NO_SUCH;
  card->lines.erase(card->lines.begin() + at);
  return VCARD_OK;
}

int vcard_set_names(VcardCard* card, const std::string& first, const std::string& last,
                    const std::string& company, bool* changed) {
  if (!card) return VCARD_BAD_VALUE;
  if (!acceptable(first) || !acceptable(last) || !acceptable(company) || card->lines.empty())
    return VCARD_BAD_VALUE;
  const VcardNames old = vcard_names(*card);
  const bool v21 = is_21(*card);
  const size_t components = v21 ? 2 : 5;
  bool any = false;
  bool names_changed = old.given != first || old.family != last;
  long n_at = line_of(*card, "N");
  if (names_changed) {
    if (n_at >= 0) {
      rewrite(card, size_t(n_at),
              with_components(*card, size_t(n_at), {{0, last}, {1, first}}, components), false);
      any = true;
    } else if (!first.empty() || !last.empty()) {
      std::string value =
          escape_text(last, v21) + ";" + escape_text(first, v21) + (v21 ? "" : ";;;");
      insert_line(card, insert_point(*card, {"FN", "VERSION"}), "N", value);
      any = true;
    } else {
      names_changed = false;  // no N, and none wanted
    }
  }
  if (old.org != company) {
    long org_at = line_of(*card, "ORG");
    if (org_at >= 0) {
      std::vector<std::string> parts = vcard_components(&card->lines[size_t(org_at)]);
      bool units = false;
      for (size_t k = 1; k < parts.size(); ++k) units = units || !parts[k].empty();
      if (company.empty() && !units)
        card->lines.erase(card->lines.begin() + org_at);
      else
        rewrite(card, size_t(org_at), with_components(*card, size_t(org_at), {{0, company}}, 1),
                false);
      any = true;
    } else if (!company.empty()) {
      insert_line(card, insert_point(*card, {"N", "FN", "VERSION"}), "ORG",
                  escape_text(company, v21));
      any = true;
    }
  }
  // FN follows the names; a card without names shows its company there.
  bool no_names = trim_blanks(first).empty() && trim_blanks(last).empty();
  std::string fn = old.fn;
  if (names_changed)
    fn = no_names      ? company
         : old.has_n   ? new_fn(old, first, last)
                       : joined({&old.prefixes, &first, &old.additional, &last, &old.suffixes});
  else if (old.org != company && no_names && trim_blanks(old.fn) == trim_blanks(old.org))
    fn = company;
  if (trim_blanks(fn).empty()) {
    std::vector<VcardTel> tels = vcard_tels(*card);
    for (const VcardTel& t : tels)
      if (!t.number.empty()) {
        fn = t.number;
        break;
      }
  }
  if (trim_blanks(fn).empty()) fn = old.fn;
  if (fn != old.fn) {
    long fn_at = line_of(*card, "FN");
    if (fn_at >= 0)
      rewrite(card, size_t(fn_at), escape_text(fn, v21), false);
    else
      insert_line(card, insert_point(*card, {"VERSION"}), "FN", escape_text(fn, v21));
    any = true;
  }
  if (changed) *changed = any;
  return VCARD_OK;
}

int vcard_new(const std::string& version, const std::string& uid, const std::string& first,
              const std::string& last, const std::string& company,
              const std::vector<std::string>& numbers, VcardCard* card) {
  if (!card || (version != "3.0" && version != "4.0")) return VCARD_BAD_VALUE;
  for (const std::string* v : {&uid, &first, &last, &company})
    if (!acceptable(*v)) return VCARD_BAD_VALUE;
  for (const std::string& n : numbers)
    if (!acceptable(n)) return VCARD_BAD_VALUE;
  const std::string eol = "\r\n";
  std::string fn = first + (!first.empty() && !last.empty() ? " " : "") + last;
  if (fn.empty()) fn = company;
  for (const std::string& n : numbers)
    if (fn.empty()) fn = n;
  std::string text;
  text += folded("BEGIN:VCARD", eol);
  text += folded("VERSION:" + version, eol);
  text += folded("PRODID:-//Kestrano//Kestrano 1.0//EN", eol);
  text += folded("UID:" + uid, eol);
  text += folded("N:" + escape_text(last, false) + ";" + escape_text(first, false) + ";;;", eol);
  text += folded("FN:" + escape_text(fn, false), eol);
  if (!company.empty()) text += folded("ORG:" + escape_text(company, false), eol);
  const char* tel = version == "3.0" ? "TEL;TYPE=VOICE:" : "TEL;TYPE=voice:";
  for (const std::string& n : numbers)
    if (!n.empty()) text += folded(tel + escape_text(n, false), eol);
  text += folded("END:VCARD", eol);
  std::vector<VcardCard> cards;
  std::string error;
  if (vcard_read(text, "", &cards, &error) != VCARD_OK || cards.size() != 1) return VCARD_BAD_VALUE;
  *card = std::move(cards[0]);
  return VCARD_OK;
}
