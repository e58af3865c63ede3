// One changed byte in the company index of a directory ("Umbrella" becomes "Embrella" in the
// middle of a leaf): Tab in Inquire from the record after that leaf must end with the two
// error boxes and "I/O ERROR", and the program must go on answering Esc, where it used to
// spin for ever in the walk over deleted records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "dbase/dbase.h"
#include "kestrano_driver.h"

namespace {

const DbfField FIELDS[4] = {
    {"FIRSTNAME", 'C', 20, 0}, {"LASTNAME", 'C', 30, 0}, {"TELEPHONE", 'C', 17, 0}, {"COMPANY", 'C', 30, 0}};
struct Index {
  const char* expression;
  int offset, width;  // in the record after the deletion byte
};
const Index INDEXES[4] = {{"TELEPHONE", 50, 17}, {"FIRSTNAME", 0, 20}, {"LASTNAME", 20, 30}, {"COMPANY", 67, 30}};

std::string pad(const std::string& text, size_t width) {
  std::string s = text.substr(0, width);
  s.resize(width, ' ');
  return s;
}

// 60 records, each company "Umbrella NN" (the numbers in record order), every third record
// deleted, as the program writes them: the data file and its four indexes.
bool make_directory(const std::string& dir) {
  db_set_durable(false);
  std::string dbf = dir + "/KESTRANS.DBF";
  if (dbf_create(dbf.c_str(), 4, FIELDS) != DB_OK) return false;
  DbfFile* f = nullptr;
  if (dbf_open(dbf.c_str(), &f) != DB_OK) return false;
  NdxFile* ix[4] = {};
  bool ok = true;
  for (int i = 0; i < 4 && ok; ++i) {
    std::string p = dir + "/KESTRAN" + std::to_string(i + 1) + ".NDX";
    ok = ndx_create(p.c_str(), INDEXES[i].expression, INDEXES[i].width, 'C') == DB_OK &&
         ndx_open(p.c_str(), &ix[i]) == DB_OK;
  }
  for (long n = 1; n <= 60 && ok; ++n) {
    char number[8];
    std::snprintf(number, sizeof number, "%02ld", n);
    std::string rec = pad("Ann", 20) + pad("Miller " + std::string(number), 30) +
                      pad("0301 5550" + std::string(number), 17) + pad("Umbrella " + std::string(number), 30);
    const auto* bytes = reinterpret_cast<const unsigned char*>(rec.data());
    ok = dbf_write(f, DB_APPEND_RECNO, bytes) == DB_OK;
    for (int i = 0; i < 4 && ok; ++i) ok = ndx_add(ix[i], bytes + INDEXES[i].offset, n) == DB_OK;
    if (ok && n % 3 == 0) ok = dbf_mark_deleted(f, n) == DB_OK;
  }
  for (NdxFile* x : ix)
    if (x && ndx_close(x) != DB_OK) ok = false;
  if (dbf_close(f) != DB_OK) ok = false;
  return ok;
}

uint32_t get32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}

// In KESTRAN4.NDX: the first two leaves in key order. The middle entry of the first gets
// "Embrella"; *landing is the company of the second leaf's first entry (a live record), the
// place Inquire lands on before the Tab. False when the file has no such shape.
bool corrupt_first_leaf(const std::string& dir, std::string* landing) {
  const std::string path = dir + "/KESTRAN4.NDX";
  std::string f = vt_read_file(path);
  if (f.size() < 1024) return false;
  const int group = int(uint8_t(f[18]) | uint8_t(f[19]) << 8);
  struct Leaf {
    uint32_t page;
    std::string first;
  };
  std::vector<Leaf> leaves;
  for (uint32_t p = 1; p < f.size() / 512; ++p) {
    size_t base = size_t(p) * 512;
    if (get32(f, base + 4) != 0 || get32(f, base) == 0) continue;
    leaves.push_back({p, f.substr(base + 12, 30)});
  }
  std::sort(leaves.begin(), leaves.end(), [](const Leaf& a, const Leaf& b) { return a.first < b.first; });
  if (leaves.size() < 2) return false;
  size_t first = size_t(leaves[0].page) * 512, second = size_t(leaves[1].page) * 512;
  uint32_t n = get32(f, first);
  if (n < 3) return false;
  uint32_t recno = get32(f, second + 8);
  if (recno % 3 == 0) return false;  // a deleted record: Inquire would not land on it
  size_t middle = first + 4 + size_t(n / 2) * size_t(group) + 8;
  if (f[middle] != 'U') return false;
  f[middle] = 'E';
  *landing = leaves[1].first;
  while (!landing->empty() && landing->back() == ' ') landing->pop_back();
  return vt_write_file(path, f);
}

TEST(CorruptIndex, TabInInquireGivesTheBoxesAndIOErrorAndEscStillWorks) {
  KtDataDir dir("corrupt_tab");
  ASSERT_TRUE(make_directory(dir.path()));
  std::string landing;
  ASSERT_TRUE(corrupt_first_leaf(dir.path(), &landing));
  VtSessionPtr s = kt_start(dir.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(kt_wait_main_menu(s.get())) << vt_dump(s.get());
  ASSERT_TRUE(kt_menu_command(s.get(), 'I') && kt_select_key(s.get(), 'C', 'P')) << vt_dump(s.get());
  kt_type_field(s.get(), landing);
  ASSERT_TRUE(kt_wait_field_text(s.get(), KtField::Company, landing)) << vt_dump(s.get());
  ASSERT_TRUE(vt_wait_until(s.get(), [](VtSession* v) {
    return kt_message(v).empty() && vt_row_text(v, 23).find("Enter Next  Tab Prev  Esc Exit") != std::string::npos;
  })) << vt_dump(s.get());
  // Back into the leaf with the changed key.
  vt_send_key(s.get(), VTERM_KEY_TAB);
  ASSERT_TRUE(vt_wait_until(s.get(), [](VtSession* v) {
    return kt_message(v) == "dBC III ERROR 3, FILE KESTRANS, RTN PREV 1";
  }))
      << vt_dump(s.get());
  // Each box takes Return; the next follows at once.
  vt_send_key(s.get(), VTERM_KEY_ENTER);
  ASSERT_TRUE(vt_wait_until(s.get(), [](VtSession* v) {
    return kt_message(v) == "dBC III Error Code 2307, KESTRANS, PREV 1";
  })) << vt_dump(s.get());
  vt_send_key(s.get(), VTERM_KEY_ENTER);
  ASSERT_TRUE(kt_wait_message(s.get(), "I/O ERROR")) << vt_dump(s.get());
  ASSERT_TRUE(kt_dismiss_message(s.get())) << vt_dump(s.get());
  // The program still answers: Esc leaves the command, and the program ends.
  // (Out of the browse, then out of the search field: at most two.)
  bool at_menu = false;
  for (int k = 0; k < 2 && !at_menu; ++k) {
    vt_send_key(s.get(), VTERM_KEY_ESCAPE);
    at_menu = kt_wait_main_menu(s.get(), VtMillis{1500});
  }
  ASSERT_TRUE(at_menu) << vt_dump(s.get());
  std::string why;
  EXPECT_TRUE(kt_quit(s.get(), &why)) << why << "\n" << vt_dump(s.get());
}

}  // namespace
