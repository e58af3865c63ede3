// CSV as RFC 4180 writes it.

#include <cstring>

#include "cli/cli_internal.h"

std::string csv_field(const std::string& value) {
  if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

bool csv_parse(const std::string& text, std::vector<std::vector<std::string>>* rows,
               std::string* error) {
  rows->clear();
  size_t i = 0, n = text.size();
  if (n >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;  // a byte-order mark
  long line = 1;
  std::vector<std::string> row;
  std::string field;
  bool any = false;  // the row has begun
  while (i < n) {
    char c = text[i];
    if (c == '"' && field.empty()) {
      long opened = line;
      ++i;
      for (;;) {
        if (i >= n) {
          *error = "a quoted field opened on line " + std::to_string(opened) + " is never closed";
          return false;
        }
        if (text[i] == '"') {
          if (i + 1 < n && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        if (text[i] == '\n') ++line;
        field += text[i++];
      }
      any = true;
      // Anything between the closing quote and the separator is kept, as readers do.
      while (i < n && text[i] != ',' && text[i] != '\n' && text[i] != '\r') field += text[i++];
      continue;
    }
    if (c == ',') {
      row.push_back(field);
      field.clear();
      any = true;
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
      ++i;
      ++line;
      if (any || !field.empty()) {
        row.push_back(field);
        rows->push_back(row);
      }
      row.clear();
      field.clear();
      any = false;
      continue;
    }
    field += c;
    any = true;
    ++i;
  }
  if (any || !field.empty()) {
    row.push_back(field);
    rows->push_back(row);
  }
  return true;
}
