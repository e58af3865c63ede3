// Reading contacts from vCard files (2.1 as versit/IMC defined it, 3.0 of RFC 2426,
// 4.0 of RFC 6350; a card without VERSION is read as 3.0, as abook writes them) and from
// CSV files with a header row (our own export, Google Contacts, Outlook) or without one
// (abook's), whose columns --columns names.

#include <algorithm>
#include <cctype>
#include <cstring>

#include "cli/cli_internal.h"

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

std::string trim_right(const std::string& s) {
  size_t b = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(0, b + 1);
}

bool starts_with_ci(const std::string& s, const char* prefix) {
  size_t n = std::strlen(prefix);
  return s.size() >= n && lower(s.substr(0, n)) == lower(prefix);
}

// Splits on sep outside double quotes.
std::vector<std::string> split_outside_quotes(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  bool quoted = false;
  for (char c : s) {
    if (c == '"') quoted = !quoted;
    if (c == sep && !quoted) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  return parts;
}

// Splits a structured value on unescaped semicolons and removes the escapes.
std::vector<std::string> structured(const std::string& value) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\\' && i + 1 < value.size()) {
      char n = value[++i];
      parts.back() += (n == 'n' || n == 'N') ? '\n' : n;
    } else if (c == ';') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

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
  std::string cs = lower(charset);
  if (cs == "iso-8859-1" || cs == "latin1" || cs == "windows-1252" || cs == "cp1252" ||
      cs == "iso-8859-15")
    return text_cp1252_to_utf8(bytes);
  if (text_valid_utf8(bytes)) return bytes;
  return text_cp1252_to_utf8(bytes);
}

struct Property {
  std::string name;  // upper case, group removed
  std::vector<std::string> types;  // lower case
  std::string charset, encoding, value_type;
  int pref = 0;  // 0 none, else 1..100 (4.0) or 50 for the 2.1/3.0 PREF type
  std::string value;  // raw, escapes still in
};

bool parse_property(const std::string& line, Property* p) {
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
  std::vector<std::string> parts = split_outside_quotes(line.substr(0, colon), ';');
  std::string name = parts[0];
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name = name.substr(dot + 1);
  p->name = upper(trim(name));
  p->value = line.substr(colon + 1);
  for (size_t k = 1; k < parts.size(); ++k) {
    std::string param = parts[k];
    size_t eq = param.find('=');
    std::string key = upper(trim(eq == std::string::npos ? param : param.substr(0, eq)));
    std::string val = eq == std::string::npos ? "" : param.substr(eq + 1);
    val.erase(std::remove(val.begin(), val.end(), '"'), val.end());
    if (eq == std::string::npos) {
      // vCard 2.1 names types and the encoding bare: TEL;HOME;VOICE;QUOTED-PRINTABLE.
      if (key == "QUOTED-PRINTABLE" || key == "BASE64" || key == "8BIT" || key == "7BIT") p->encoding = key;
      else if (key == "PREF") p->pref = 50;
      else p->types.push_back(lower(key));
    } else if (key == "TYPE") {
      for (const std::string& t : split_outside_quotes(val, ',')) {
        std::string lt = lower(trim(t));
        if (lt == "pref") p->pref = 50;
        else p->types.push_back(lt);
      }
    } else if (key == "PREF") {
      int v = std::atoi(val.c_str());
      p->pref = v >= 1 && v <= 100 ? v : 50;
    } else if (key == "CHARSET") {
      p->charset = val;
    } else if (key == "ENCODING") {
      p->encoding = upper(val);
    } else if (key == "VALUE") {
      p->value_type = lower(val);
    }
  }
  return true;
}

// The text of a property's value: quoted-printable decoded, into UTF-8. Empty for binary.
std::string property_text(const Property& p, bool* binary) {
  *binary = p.encoding == "BASE64" || p.encoding == "B";
  if (*binary) return "";
  std::string bytes = p.encoding == "QUOTED-PRINTABLE" ? decode_quoted_printable(p.value) : p.value;
  return to_utf8(bytes, p.charset);
}

bool is_voice(const Property& p) {
  bool voice = false, other = false;
  for (const std::string& t : p.types) {
    if (t == "voice") voice = true;
    if (t == "fax" || t == "pager" || t == "modem" || t == "textphone" || t == "bbs" || t == "isdn")
      other = true;
  }
  return voice || !other;
}

// A tel: URI (4.0) as the number a person dials: the scheme dropped, an extension kept.
std::string telephone_value(const std::string& text, const Property& p) {
  std::string v = trim(text);
  if (p.value_type == "uri" || starts_with_ci(v, "tel:")) {
    if (starts_with_ci(v, "tel:")) v = v.substr(4);
    std::string number, ext;
    std::vector<std::string> params = split_outside_quotes(v, ';');
    number = params[0];
    for (size_t k = 1; k < params.size(); ++k)
      if (starts_with_ci(params[k], "ext=")) ext = params[k].substr(4);
    v = ext.empty() ? number : number + " ext " + ext;
  }
  return v;
}

struct CardBuilder {
  bool has_n = false;
  std::string family, given, fn, org;
  struct Tel {
    std::string number;
    bool voice;
    int pref;
  };
  std::vector<Tel> tels;

  void take(const Property& p) {
    bool binary = false;
    std::string text = property_text(p, &binary);
    if (binary) return;
    if (p.name == "N") {
      std::vector<std::string> n = structured(text);
      family = trim_right(n[0]);
      given = n.size() > 1 ? trim_right(n[1]) : "";
      has_n = !family.empty() || !given.empty();
    } else if (p.name == "FN") {
      fn = trim(structured(text)[0]);
    } else if (p.name == "ORG") {
      org = trim_right(structured(text)[0]);
    } else if (p.name == "TEL") {
      // Not a structured value (a tel: URI's parameters follow semicolons): only the
      // escapes go.
      std::string plain;
      for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        plain += text[i];
      }
      std::string number = telephone_value(plain, p);
      if (!number.empty()) tels.push_back({number, is_voice(p), p.pref});
    }
  }

  Contact contact() const {
    Contact c;
    if (has_n) {
      c.first = given;
      c.last = family;
    } else if (fn != org) {
      // No names in N (or no N): the formatted name split, unless it only repeats the
      // company, as a card of a company without a person gives it.
      split_name(fn, &c.first, &c.last);
    }
    c.company = org;
    // The preferred voice number, else the first voice number, else the first number.
    const Tel* best = nullptr;
    for (const Tel& t : tels) {
      if (!t.voice) continue;
      int rank = t.pref ? t.pref : 1000;
      if (!best || rank < (best->pref ? best->pref : 1000)) best = &t;
    }
    if (!best && !tels.empty()) best = &tels[0];
    if (best) c.telephone = best->number;
    return c;
  }
};

}  // namespace

void split_name(const std::string& name, std::string* first, std::string* last) {
  std::string n = trim(name);
  size_t space = n.find_last_of(' ');
  if (space == std::string::npos) {
    *first = n;
    last->clear();
    return;
  }
  *first = trim(n.substr(0, space));
  *last = n.substr(space + 1);
}

bool vcard_parse(const std::string& text, const std::string& file, std::vector<Contact>* out,
                 std::string* error) {
  // Physical lines, whatever the line ends.
  std::vector<std::string> lines;
  {
    size_t i = 0;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;
    std::string cur;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (c == '\r' || c == '\n') {
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        lines.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) lines.push_back(cur);
  }
  // Logical lines: a quoted-printable value ending in '=' goes on in the next line (a soft
  // line break); a line beginning with a blank or tab continues the one before (folding).
  std::vector<std::pair<std::string, size_t>> logical;  // text, first line number
  auto quoted_printable = [](const std::string& l) {
    size_t colon = l.find(':');
    return colon != std::string::npos && upper(l.substr(0, colon)).find("QUOTED-PRINTABLE") != std::string::npos;
  };
  for (size_t k = 0; k < lines.size(); ++k) {
    const std::string& l = lines[k];
    if (!logical.empty()) {
      std::string& last = logical.back().first;
      if (quoted_printable(last) && !last.empty() && last.back() == '=') {
        last.pop_back();
        last += l;
        continue;
      }
      if (!l.empty() && (l[0] == ' ' || l[0] == '\t')) {
        last += l.substr(1);
        continue;
      }
    }
    if (trim(l).empty()) continue;
    logical.push_back({l, k + 1});
  }
  int depth = 0;
  long cards = 0;
  CardBuilder card;
  size_t opened_at = 0;
  for (const auto& [line, number] : logical) {
    Property p;
    if (!parse_property(line, &p)) {
      if (depth == 0) continue;
      // vCard 2.1 lets a value run on without folding; such a line belongs to the one before.
      continue;
    }
    std::string value = upper(trim(p.value));
    if (p.name == "BEGIN" && value == "VCARD") {
      if (++depth == 1) {
        card = CardBuilder{};
        opened_at = number;
      }
      continue;
    }
    if (p.name == "END" && value == "VCARD") {
      if (depth == 0) {
        *error = file + " line " + std::to_string(number) + ": END:VCARD without BEGIN:VCARD";
        return false;
      }
      if (--depth == 0) {
        ++cards;
        Contact c = card.contact();
        c.where = file + " card " + std::to_string(cards);
        out->push_back(c);
      }
      continue;
    }
    if (depth == 1) card.take(p);  // a card inside a card (2.1's AGENT) is not a contact
  }
  if (depth != 0) {
    *error = file + ": the card begun on line " + std::to_string(opened_at) + " has no END:VCARD";
    return false;
  }
  if (cards == 0) {
    *error = file + ": no BEGIN:VCARD in it";
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- CSV
namespace {

// What a column holds. Telephone columns carry a rank: the lowest non-empty one wins.
enum Role { SKIP, FIRST, LAST, NAME, COMPANY, TELEPHONE };
struct ColumnName {
  const char* name;  // lower case, as the exporters write them
  Role role;
  int rank;
};
constexpr ColumnName column_names[] = {
    // ours, and plain names anyone might use
    {"first name", FIRST, 0}, {"last name", LAST, 0}, {"telephone", TELEPHONE, 0},
    {"company", COMPANY, 0}, {"first", FIRST, 0}, {"last", LAST, 0}, {"phone", TELEPHONE, 1},
    {"name", NAME, 0}, {"full name", NAME, 0}, {"surname", LAST, 0}, {"firstname", FIRST, 0},
    {"lastname", LAST, 0}, {"phone number", TELEPHONE, 1},
    // Google Contacts (both the older and the 2023 export)
    {"given name", FIRST, 0}, {"family name", LAST, 0}, {"organization 1 - name", COMPANY, 0},
    {"organization name", COMPANY, 0}, {"phone 1 - value", TELEPHONE, 3},
    {"phone 2 - value", TELEPHONE, 8}, {"phone 3 - value", TELEPHONE, 9},
    // Outlook
    {"primary phone", TELEPHONE, 2}, {"business phone", TELEPHONE, 4},
    {"company main phone", TELEPHONE, 5}, {"home phone", TELEPHONE, 6},
    {"mobile phone", TELEPHONE, 7}, {"business phone 2", TELEPHONE, 10},
    {"home phone 2", TELEPHONE, 11}, {"other phone", TELEPHONE, 12},
    {"display name", NAME, 1}, {"organization", COMPANY, 0},
};

struct Column {
  Role role = SKIP;
  int rank = 0;
};

Column column_of(const std::string& header) {
  std::string h = lower(trim(header));
  for (const ColumnName& c : column_names)
    if (h == c.name) return {c.role, c.rank};
  return {};
}

}  // namespace

bool columns_parse(const std::string& list, std::vector<std::string>* columns, std::string* error) {
  columns->clear();
  for (const std::string& raw : split_outside_quotes(list, ',')) {
    std::string c = lower(trim(raw));
    bool known = c.empty() || c == "-" || c == "name";
    for (const FieldSpec& s : field_specs) known = known || c == s.option;
    if (!known) {
      *error = "--columns: \"" + c + "\" is none of telephone, first, last, company, name, -";
      return false;
    }
    columns->push_back(c);
  }
  return true;
}

bool csv_contacts(const std::string& raw, const std::string& file,
                  const std::vector<std::string>* columns, std::vector<Contact>* out,
                  std::string* error) {
  std::string text = text_valid_utf8(raw) ? raw : text_cp1252_to_utf8(raw);
  std::vector<std::vector<std::string>> rows;
  std::string parse_error;
  if (!csv_parse(text, &rows, &parse_error)) {
    *error = file + ": " + parse_error;
    return false;
  }
  std::vector<Column> roles;
  size_t first_row = 0;
  if (columns) {
    for (const std::string& c : *columns) {
      Column col;
      if (c == "first") col.role = FIRST;
      else if (c == "last") col.role = LAST;
      else if (c == "name") col.role = NAME;
      else if (c == "company") col.role = COMPANY;
      else if (c == "telephone") col.role = TELEPHONE;
      roles.push_back(col);
    }
  } else {
    if (rows.empty()) {
      *error = file + ": no rows";
      return false;
    }
    bool any = false;
    for (const std::string& h : rows[0]) {
      roles.push_back(column_of(h));
      any = any || roles.back().role != SKIP;
    }
    if (!any) {
      *error = file + ": the first row names no column this program knows (First Name, Last "
                      "Name, Telephone, Company, Name, Given Name, Phone 1 - Value ...); for a "
                      "file without a header row, --columns names its columns";
      return false;
    }
    first_row = 1;
  }
  for (size_t r = first_row; r < rows.size(); ++r) {
    const std::vector<std::string>& row = rows[r];
    if (row.size() > roles.size()) {
      bool extra = false;
      for (size_t k = roles.size(); k < row.size(); ++k) extra = extra || !trim(row[k]).empty();
      if (extra) {
        *error = file + " row " + std::to_string(r + 1) + ": " + std::to_string(row.size()) +
                 " fields, but " + (columns ? "--columns names " : "the header has ") +
                 std::to_string(roles.size());
        return false;
      }
    }
    Contact c;
    std::string name;
    int best_rank = 1 << 30;
    for (size_t k = 0; k < row.size() && k < roles.size(); ++k) {
      std::string v = trim_right(row[k]);
      switch (roles[k].role) {
        case FIRST: if (c.first.empty()) c.first = v; break;
        case LAST: if (c.last.empty()) c.last = v; break;
        case NAME: if (name.empty()) name = trim(v); break;
        case COMPANY: if (c.company.empty()) c.company = v; break;
        case TELEPHONE: {
          // Google puts several numbers of one label in one field: "a ::: b".
          size_t sep = v.find(" ::: ");
          if (sep != std::string::npos) v = v.substr(0, sep);
          v = trim(v);
          if (!v.empty() && roles[k].rank < best_rank) {
            c.telephone = v;
            best_rank = roles[k].rank;
          }
          break;
        }
        case SKIP: break;
      }
    }
    if (c.first.empty() && c.last.empty() && !name.empty()) split_name(name, &c.first, &c.last);
    c.where = file + " row " + std::to_string(r + 1);
    out->push_back(c);
  }
  return true;
}
