// Finding anywhere: the words of a text against the four fields of a record, through the
// search fold of the text library, so that the record list's find line and kestrano search
// take the same records.

#include <cstring>

#include "directory/directory.h"
#include "text/text.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// After the fold, a letter is a small ASCII letter or any character outside ASCII (the
// letters of other scripts keep their letters).
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || static_cast<unsigned char>(c) >= 0x80; }

// A word's digits when it holds at least one digit and no letter, else "".
std::string number_of(const std::string& folded) {
  std::string digits;
  for (char c : folded) {
    if (is_letter(c)) return "";
    if (is_digit(c)) digits.push_back(c);
  }
  return digits;
}

// The folded fields without their spaces and punctuation: letters, digits and the field ends.
void squeeze(const std::string& folded, std::string* out) {
  out->clear();
  for (char c : folded) {
    if (is_letter(c) || is_digit(c) || c == '\n') out->push_back(c);
  }
}

}  // namespace

int search_compile(std::string_view text, RecordSearch* search) {
  search->words.clear();
  search->numbers.clear();
  search->any_number = false;
  for (size_t i = 0; i < text.size();) {
    while (i < text.size() && is_blank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i == start) continue;
    std::string word = text_fold(text.substr(start, i - start));
    if (word.empty()) continue;  // a word of marks alone folds to nothing
    search->numbers.push_back(number_of(word));
    if (!search->numbers.back().empty()) search->any_number = true;
    search->words.push_back(std::move(word));
  }
  return int(search->words.size());
}

bool search_matches(RecordSearch* search, int encoding, const std::string_view fields[FIELD_COUNT]) {
  if (search->words.empty()) return true;
  std::string& folded = search->folded;
  folded.clear();
  for (int f = 0; f < FIELD_COUNT; ++f) {
    text_fold_stored(encoding, fields[f], &folded);
    folded.push_back('\n');
  }
  bool squeezed = false;
  for (size_t w = 0; w < search->words.size(); ++w) {
    if (folded.find(search->words[w]) != std::string::npos) continue;
    const std::string& number = search->numbers[w];
    if (number.empty()) return false;
    if (!squeezed) {
      squeeze(folded, &search->squeezed);
      squeezed = true;
    }
    if (search->squeezed.find(number) == std::string::npos) return false;
  }
  return true;
}

bool search_record_matches(RecordSearch* search, int encoding, const DirectoryRecord& record) {
  const char* bytes = reinterpret_cast<const char*>(&record);
  std::string_view fields[FIELD_COUNT];
  for (int f = 0; f < FIELD_COUNT; ++f) {
    const char* field = bytes + field_specs[f].offset;
    fields[f] = std::string_view(field, strnlen(field, size_t(field_specs[f].width)));
  }
  return search_matches(search, encoding, fields);
}
