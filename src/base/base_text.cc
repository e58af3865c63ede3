/*
 * Works byte by byte with fixed ASCII ranges and blanks, so the locale has no influence and UTF-8
 * sequences pass through whole.
 */
#include "base/base_text.h"

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

std::string trim_blanks(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  // Empty or all blanks; substr would throw if given npos as its start.
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

std::string trim_right_blanks(const std::string& s) {
  size_t b = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(0, b + 1);
}

std::vector<std::string> split_outside_quotes(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  bool quoted = false;
  for (char c : s) {
    // The quote itself still goes into cur below.
    if (c == '"') quoted = !quoted;
    if (c == sep && !quoted) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // Pushed even when empty, so ",a," gives three parts.
  parts.push_back(cur);
  return parts;
}
