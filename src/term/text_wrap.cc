/*
 * Fills lines greedily: a word joins the current line when it fits with one blank before it,
 * otherwise that line is stored and the word begins the next.
 */
#include "term/text_wrap.h"

std::vector<std::string> wrap_words(const std::string& text, int width) {
  // Tested before the cast, since a negative width would become a huge size_t.
  const size_t room = width < 1 ? 1 : size_t(width);
  std::vector<std::string> lines;
  std::string line;
  size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(at, end - at);
    at = end;
    if (!line.empty() && line.size() + 1 + word.size() <= room) {
      line += ' ';
      line += word;
      continue;
    }
    if (!line.empty()) lines.push_back(line);
    line.clear();
    // A word wider than the line has to be cut; every other starts a line whole.
    while (word.size() > room) {
      lines.push_back(word.substr(0, room));
      word.erase(0, room);
    }
    // What is left of a cut word, 1 to room characters, may still take further words.
    line = word;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}
