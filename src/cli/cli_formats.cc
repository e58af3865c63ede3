// CSV as RFC 4180 writes it.

#include <cstring>

#include "cli/cli_internal.h"

// Quotes are added only when the value holds a comma, a quote or a line break; any other value,
// the empty one included, is returned as it is. Inner quotes are doubled, so a"b becomes "a""b",
// the form csv_parse reads back.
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

void csv_parse(const std::string& text, std::vector<CsvRow>* rows) {
  rows->clear();
  size_t i = 0, n = text.size();
  if (n >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;  // a byte-order mark
  long line = 1;
  CsvRow row;
  row.line = 1;
  std::string field;
  bool any = false;  // the row has begun
  auto end_row = [&] {
    if (any || !field.empty()) {
      row.fields.push_back(field);
      rows->push_back(row);
    }
    row = CsvRow{};
    row.line = line;
    field.clear();
    any = false;
  };
  // A row whose quoting is broken ends at the end of the line where it broke: the rest of it
  // is passed over, and the next line begins the next row.
  auto break_row = [&](const char* why) {
    if (row.broken.empty()) row.broken = why;
    while (i < n && text[i] != '\n' && text[i] != '\r') ++i;
  };
  while (i < n) {
    char c = text[i];
    if (c == '"' && field.empty()) {
      size_t opened_at = i;
      long opened = line;
      ++i;
      bool closed = false;
      while (i < n) {
        if (text[i] == '"') {
          if (i + 1 < n && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        if (text[i] == '\n') ++line;
        field += text[i++];
      }
      any = true;
      if (!closed) {
        // Never closed: the quote swallowed every line after it. Only its own line is the
        // broken row; the lines after it are read again as rows of their own.
        i = opened_at;
        line = opened;
        break_row("a quoted field is never closed");
        continue;
      }
      if (i < n && text[i] != ',' && text[i] != '\n' && text[i] != '\r')
        break_row("text after a quoted field's closing quote");
      continue;
    }
    if (c == '"') {
      break_row("a quote inside a field that is not quoted");
      continue;
    }
    if (c == ',') {
      row.fields.push_back(field);
      field.clear();
      any = true;
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
      ++i;
      ++line;
      end_row();
      continue;
    }
    field += c;
    any = true;
    ++i;
  }
  end_row();
}
