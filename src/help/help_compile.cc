// help_compile SOURCE OUTBASE: compiles the readable help source into the help store's two
// files, OUTBASE.HLP and OUTBASE.NDX, with the store's own functions.
//
// Source format:
//   @@ key N [top T] [left L] [width W] [height H] [box B] [boxattr A] [attr D] [tab S]
//   text lines ...
// Each "@@ key" line starts the entry of help key N; the lines up to the next "@@" line are
// its text (trailing empty lines dropped). Lines starting with "@@#" are comments. Keys
// without an entry, up to the highest key given, get empty entries. Layout fields not given
// are worked out from the text: height = counted lines + 2 (up to the screen), width = the
// longest line + 3, the window at the bottom of the screen, so that the entry form above it
// stays in view where the text allows, centred across.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "help/help_store.h"
#include "help/record_file.h"

namespace {
struct SourceEntry {
  std::vector<std::string> lines;
  std::map<std::string, int> fields;
};

int text_width(const std::string& line, int tab) {
  int i = 0;
  for (char c : line) {
    if (c == '\t') {
      do ++i;
      while (i % tab != 0);
    } else {
      ++i;
    }
  }
  return i;
}

// Lines as the viewer counts them: each CR and the closing form feed end one.
int count_lines(const std::string& text) {
  int count = 0;
  for (char c : text)
    if (c == '\r' || c == '\f') ++count;
  return count;
}

int field_or(const SourceEntry& e, const char* name, int fallback) {
  auto it = e.fields.find(name);
  return it == e.fields.end() ? fallback : it->second;
}

HelpLayout layout_for(const SourceEntry& e, const std::string& text) {
  HelpLayout l = DEFAULT_HELP_LAYOUT;
  l.tab_setting = int16_t(field_or(e, "tab", 4));
  int longest = 0;
  for (const std::string& line : e.lines) longest = std::max(longest, text_width(line, l.tab_setting));
  int lines = count_lines(text);
  int height = std::min(std::max(lines + 2, 4), 23);
  int width = std::min(std::max(longest + 3, 24), 80);
  l.height = int16_t(field_or(e, "height", height));
  l.width = int16_t(field_or(e, "width", width));
  l.top = int16_t(field_or(e, "top", 24 - l.height));
  l.left = int16_t(field_or(e, "left", (80 - l.width) / 2 + 1));
  l.box_style = int16_t(field_or(e, "box", 0));
  l.box_attr = int16_t(field_or(e, "boxattr", 1));
  l.display_attr = int16_t(field_or(e, "attr", 1));
  return l;
}

bool layout_fits(const HelpLayout& l) {
  return l.top >= 1 && l.left >= 1 && l.height >= 4 && l.width >= 10 && l.top + l.height <= 24 &&
         l.left + l.width <= 81 && l.tab_setting >= 1 && l.tab_setting <= 8;
}

bool parse_source(const char* path, std::map<int, SourceEntry>* entries) {
  FILE* f = fopen(path, "r");
  if (!f) {
    fprintf(stderr, "help_compile: cannot open %s: %s\n", path, strerror(errno));
    return false;
  }
  SourceEntry* current = nullptr;
  char buffer[1024];
  int line_number = 0;
  bool ok = true;
  while (fgets(buffer, sizeof buffer, f)) {
    ++line_number;
    std::string line = buffer;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("@@#", 0) == 0) continue;
    if (line.rfind("@@", 0) == 0) {
      std::istringstream words(line.substr(2));
      std::string word;
      int key = -1;
      SourceEntry entry;
      while (words >> word) {
        int value;
        if (!(words >> value)) {
          ok = false;
          break;
        }
        if (word == "key")
          key = value;
        else
          entry.fields[word] = value;
      }
      if (!ok || key < 1 || key > 1000 || entries->count(key)) {
        fprintf(stderr, "%s:%d: bad or repeated \"@@ key N\" line\n", path, line_number);
        ok = false;
        break;
      }
      current = &(*entries)[key];
      *current = entry;
      continue;
    }
    if (!current) continue;
    for (char c : line) {
      unsigned char u = static_cast<unsigned char>(c);
      if ((u < 32 && u != '\t') || u == 127) {
        fprintf(stderr, "%s:%d: control character in help text\n", path, line_number);
        ok = false;
      }
    }
    current->lines.push_back(line);
  }
  fclose(f);
  for (auto& [key, entry] : *entries)
    while (!entry.lines.empty() && entry.lines.back().empty()) entry.lines.pop_back();
  return ok;
}

std::string text_of(const SourceEntry& e) {
  std::string text;
  for (const std::string& line : e.lines) text += line + "\r\n";
  if (e.lines.empty()) text = "\r\n";
  text += '\f';
  return text;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: help_compile SOURCE OUTBASE\n");
    return 2;
  }
  std::map<int, SourceEntry> entries;
  if (!parse_source(argv[1], &entries) || entries.empty()) return 1;

  char text_path[4096], index_path[4096];
  help_path(text_path, sizeof text_path, argv[2], HELP_PATH_TEXT);
  help_path(index_path, sizeof index_path, argv[2], HELP_PATH_INDEX);
  unlink(text_path);
  unlink(index_path);
  int text_handle = -1, index_handle = -1;
  open_record_file(text_path, 2, HELP_HEADER_SIZE, &text_handle);
  open_record_file(index_path, 2, HELP_INDEX_RECORD_SIZE, &index_handle);
  if (text_handle < 0 || index_handle < 0) {
    fprintf(stderr, "help_compile: cannot create %s / %s\n", text_path, index_path);
    return 1;
  }
  help_attach_files(text_handle, index_handle);
  set_waste_count(0);
  save_waste_count();

  int last_key = entries.rbegin()->first;
  long offset = 0;
  for (int key = 1; key <= last_key; ++key) {
    SourceEntry empty;
    auto it = entries.find(key);
    const SourceEntry& e = it == entries.end() ? empty : it->second;
    std::string text = text_of(e);
    if (text.size() > size_t(HELP_TEXT_MAX + 1)) {
      fprintf(stderr, "help_compile: text of key %d is longer than %d bytes\n", key, HELP_TEXT_MAX);
      return 1;
    }
    help_layout() = layout_for(e, text);
    if (!layout_fits(help_layout())) {
      fprintf(stderr, "help_compile: layout of key %d does not fit the screen\n", key);
      return 1;
    }
    memcpy(help_text(), text.data(), text.size());
    HelpIndexRecord& entry = current_entry();
    entry.offset = int32_t(offset);
    entry.length = uint16_t(text.size());
    write_index_record(key);
    if (!write_hdr(&entry) || !write_help(&entry)) return 1;
    offset += HELP_HEADER_SIZE + long(text.size());
  }
  help_store_reset();
  return 0;
}
