// The packed characters of screen cells (TextChar, text.h): short clusters carry their bytes,
// longer ones their number in a table kept for the process's life, as tmux keeps its cells'
// long characters (utf8.c).
//
// State: the table of long clusters (file-local, append-only: a number once given always
// names the same cluster, so cells may hold it for as long as they like).

#include <string>
#include <unordered_map>
#include <vector>

#include "text/text.h"

namespace {

constexpr int SIZE_SHIFT = 24;
constexpr int WIDTH_SHIFT = 29;
constexpr uint32_t LOW_MASK = 0xFFFFFF;
constexpr uint32_t TABLE_LIMIT = LOW_MASK + 1;

struct LongClusters {
  std::vector<std::string> by_number;
  std::unordered_map<std::string, uint32_t> numbers;
};
LongClusters& long_clusters() {
  static LongClusters table;
  return table;
}

size_t size_of(TextChar c) { return (c >> SIZE_SHIFT) & 0x1F; }

}  // namespace

TextChar text_char_of(std::string_view cluster, int width) {
  if (cluster.empty() || cluster.size() > TEXT_CLUSTER_MAX || width < 1 || width > 2)
    return TEXT_CHAR_NONE;
  TextChar head = (TextChar(width + 1) << WIDTH_SHIFT) | (TextChar(cluster.size()) << SIZE_SHIFT);
  if (cluster.size() <= 3) {
    TextChar low = 0;
    for (size_t i = 0; i < cluster.size(); ++i)
      low |= TextChar(static_cast<unsigned char>(cluster[i])) << (8 * i);
    return head | low;
  }
  LongClusters& table = long_clusters();
  std::string key(cluster);
  auto found = table.numbers.find(key);
  if (found != table.numbers.end()) return head | found->second;
  if (table.by_number.size() >= TABLE_LIMIT) return TEXT_CHAR_NONE;
  uint32_t number = uint32_t(table.by_number.size());
  table.by_number.push_back(key);
  table.numbers.emplace(std::move(key), number);
  return head | number;
}

int text_char_width(TextChar c) {
  int width = int(c >> WIDTH_SHIFT) - 1;
  return width < 0 || size_of(c) == 0 ? 0 : width;
}

size_t text_char_bytes(TextChar c, char* out) {
  size_t size = size_of(c);
  if (size == 0) return 0;
  uint32_t low = c & LOW_MASK;
  if (size <= 3) {
    for (size_t i = 0; i < size; ++i) out[i] = char((low >> (8 * i)) & 0xFF);
    return size;
  }
  const LongClusters& table = long_clusters();
  if (low >= table.by_number.size() || table.by_number[low].size() != size) return 0;
  table.by_number[low].copy(out, size);
  return size;
}

std::string text_char_utf8(TextChar c) {
  char bytes[TEXT_CLUSTER_MAX];
  return std::string(bytes, text_char_bytes(c, bytes));
}

int text_char_code_points(TextChar c, char32_t* out, int max) {
  char bytes[TEXT_CLUSTER_MAX];
  std::string_view text(bytes, text_char_bytes(c, bytes));
  int n = 0;
  for (size_t i = 0; i < text.size() && n < max;) {
    long cp = text_decode(text, &i);
    if (cp >= 0) out[n++] = char32_t(cp);
  }
  return n;
}
