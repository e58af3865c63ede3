// Reading contacts from vCard files (2.1 as versit/IMC defined it, 3.0 of RFC 2426,
// 4.0 of RFC 6350; a card without VERSION is read as 3.0, as abook writes them), read by the
// card model (carddav/vcard.h), and from CSV files with a header row (our own export, Google
// Contacts, Outlook) or without one (abook's), whose columns --columns names.

#include <algorithm>
#include <cstring>

#include "carddav/vcard.h"
#include "cli/cli_internal.h"

namespace {

// The contacts of one card or row: one a number (the same names and company), or one
// without a number; the unheld properties with the first.
void push_numbers(const Contact& base, const std::vector<std::string>& numbers,
                  const std::vector<std::string>& unheld, std::vector<Contact>* out) {
  Contact c = base;
  c.unheld = unheld;
  c.numbers = int(numbers.size());
  if (numbers.empty()) {
    out->push_back(c);
    return;
  }
  for (size_t k = 0; k < numbers.size(); ++k) {
    c.telephone = numbers[k];
    c.number = int(k + 1);
    out->push_back(c);
    c.unheld.clear();
  }
}

}  // namespace

bool vcard_parse(const std::string& text, const std::string& file, std::vector<Contact>* out,
                 std::string* error) {
  std::vector<VcardCard> cards;
  if (vcard_read(text, file, &cards, error) != VCARD_OK) return false;
  long count = 0;
  for (const VcardCard& card : cards) {
    VcardPerson person = vcard_person(card);
    Contact c;
    c.first = person.first;
    c.last = person.last;
    c.company = person.company;
    std::vector<std::string> numbers;
    for (const VcardTel& t : person.numbers) numbers.push_back(t.number);
    c.where = file + " card " + std::to_string(++count);
    push_numbers(c, numbers, vcard_unheld_properties(card), out);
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
  std::string name;  // the header's text, or "column N" without a header row
};

Column column_of(const std::string& header) {
  std::string h = ascii_lower(trim_blanks(header));
  for (const ColumnName& c : column_names)
    if (h == c.name) return {c.role, c.rank, trim_blanks(header)};
  return {SKIP, 0, trim_blanks(header)};
}

}  // namespace

bool columns_parse(const std::string& list, std::vector<std::string>* columns, std::string* error) {
  columns->clear();
  for (const std::string& raw : split_outside_quotes(list, ',')) {
    std::string c = ascii_lower(trim_blanks(raw));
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
  std::vector<CsvRow> rows;
  csv_parse(text, &rows);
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
      col.name = "column " + std::to_string(roles.size() + 1);
      roles.push_back(col);
    }
  } else {
    if (rows.empty()) {
      *error = file + ": no rows";
      return false;
    }
    if (!rows[0].broken.empty()) {
      *error = file + " line " + std::to_string(rows[0].line) + ": the header row's quoting is broken (" +
               rows[0].broken + ")";
      return false;
    }
    bool any = false;
    for (const std::string& h : rows[0].fields) {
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
    const CsvRow& row = rows[r];
    Contact c;
    c.where = file + " line " + std::to_string(row.line);
    if (!row.broken.empty()) {
      // Not guessed at: a row read wrongly would store names in the wrong fields.
      c.refused = "its quoting is broken (" + row.broken + ")";
      out->push_back(c);
      continue;
    }
    if (row.fields.size() > roles.size()) {
      bool extra = false;
      for (size_t k = roles.size(); k < row.fields.size(); ++k)
        extra = extra || !trim_blanks(row.fields[k]).empty();
      if (extra) {
        *error = c.where + ": " + std::to_string(row.fields.size()) + " fields, but " +
                 (columns ? "--columns names " : "the header has ") + std::to_string(roles.size());
        return false;
      }
    }
    std::string name;
    // The numbers, best-ranked column first, each once.
    std::vector<std::pair<int, std::string>> ranked;
    std::vector<std::string> unheld;
    for (size_t k = 0; k < row.fields.size() && k < roles.size(); ++k) {
      std::string v = trim_right_blanks(row.fields[k]);
      switch (roles[k].role) {
        case FIRST: if (c.first.empty()) c.first = v; break;
        case LAST: if (c.last.empty()) c.last = v; break;
        case NAME: if (name.empty()) name = trim_blanks(v); break;
        case COMPANY: if (c.company.empty()) c.company = v; break;
        case TELEPHONE: {
          // Google puts several numbers of one label in one field: "a ::: b".
          size_t from = 0;
          for (;;) {
            size_t sep = v.find(" ::: ", from);
            std::string one = trim_blanks(v.substr(from, sep == std::string::npos ? sep : sep - from));
            if (!one.empty()) ranked.push_back({roles[k].rank, one});
            if (sep == std::string::npos) break;
            from = sep + 5;
          }
          break;
        }
        case SKIP:
          if (!trim_blanks(v).empty()) unheld.push_back(roles[k].name);
          break;
      }
    }
    if (c.first.empty() && c.last.empty() && !name.empty()) split_name(name, &c.first, &c.last);
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> numbers;
    for (const auto& [rank, number] : ranked)
      if (std::find(numbers.begin(), numbers.end(), number) == numbers.end()) numbers.push_back(number);
    push_numbers(c, numbers, unheld, out);
  }
  return true;
}
