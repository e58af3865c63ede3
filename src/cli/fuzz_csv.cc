// libFuzzer target for the CSV reader the import reads rows with: any bytes are rows. Every
// row must name a line of the text, the lines must not go back, and a sound row written
// again as CSV (behind a field of its own) must read back as the same fields. Everything must end in a result, never a
// crash, a hang or an abort other than these checks' own.
//
// Run (see scripts/test.sh):
//   build-fuzz-cli/fuzz_csv -max_total_time=30 src/cli/fuzz_csv_corpus

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli_internal.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<CsvRow> rows;
  csv_parse(text, &rows);
  const long lines = long(std::count(text.begin(), text.end(), '\n') + std::count(text.begin(), text.end(), '\r')) + 1;
  long last = 1;
  for (const CsvRow& row : rows) {
    check(row.line >= last && row.line <= lines);
    last = row.line;
    check(!row.fields.empty());
    if (!row.broken.empty() || (row.fields.size() == 1 && row.fields[0].empty())) continue;
    // Behind a first field of its own: a byte-order mark is a mark only at the text's start.
    std::string again = "q";
    for (const std::string& field : row.fields) again += "," + csv_field(field);
    std::vector<CsvRow> back;
    csv_parse(again + "\n", &back);
    check(back.size() == 1 && back[0].broken.empty() && back[0].fields.size() == row.fields.size() + 1);
    check(std::equal(row.fields.begin(), row.fields.end(), back[0].fields.begin() + 1));
  }
  return 0;
}
