// Inquire's record list (F3) end to end: the window's lines and highlight after every key,
// the jump by a typed prefix on each index, choosing a record and browsing on from it, a
// second copy's add seen at the next key, a record held by a second copy's Change listed but
// refused, help, and a terminal made too small and grown again. What the list must show is
// worked out here from the data file as python3-dbf reads it, in index order (the padded key
// in byte order, equal keys by record number, deleted records left out).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e_test_util.h"
#include "kestrano_driver.h"

namespace {

constexpr int LIST_LINES = 13;
constexpr int FIRST_LIST_LINE = 10;  // screen lines 10 to 22 inside the frame (9 and 23)
constexpr int FRAME_TOP = 9;
constexpr int FRAME_BOTTOM = 23;
const char* const LIST_PROMPT = "^F1^ Help  ^Arrows^ Move  ^F4^ Find  ^Enter^ Select  ^Esc^ Exit> INQUIRE ";
const char* const BROWSE_PROMPT = "^F1^ Help  ^Enter^ Next  ^Tab^ Prev  ^Esc^ Exit > INQUIRE ";

const int key_width[5] = {0, 17, 20, 30, 30};
const char key_letter[5] = {0, 'T', 'F', 'L', 'C'};

std::string field_of(const KtRecord& r, int key) {
  switch (key) {
    case 1: return r.telephone;
    case 2: return r.firstname;
    case 3: return r.lastname;
    default: return r.company;
  }
}

std::string padded(std::string text, int width) {
  text.resize(size_t(width), ' ');
  return text;
}

std::vector<KtRecord> read_records(const std::string& dir) {
  std::vector<KtRecord> records;
  std::string error;
  EXPECT_TRUE(kt_read_dbf(dir, &records, &error)) << error;
  return records;
}

// The live records in the order of the key's index.
std::vector<KtRecord> index_order(const std::string& dir, int key) {
  std::vector<KtRecord> all = read_records(dir);
  std::vector<KtRecord> live;
  for (const KtRecord& r : all) {
    if (!r.deleted) live.push_back(r);
  }
  std::stable_sort(live.begin(), live.end(), [&](const KtRecord& a, const KtRecord& b) {
    return padded(field_of(a, key), key_width[key]) < padded(field_of(b, key), key_width[key]);
  });
  return live;
}

// The first record whose key is not below the typed text, or -1.
int first_not_below(const std::vector<KtRecord>& order, int key, const std::string& typed) {
  const std::string want = padded(typed, key_width[key]);
  for (size_t i = 0; i < order.size(); ++i) {
    if (padded(field_of(order[i], key), key_width[key]) >= want) return int(i);
  }
  return -1;
}

// One line of the list: the four columns cut to 17, 15, 22 and 21, one blank between.
std::string line_text(const KtRecord& r) {
  return padded(r.telephone.substr(0, 17), 17) + " " + padded(r.firstname.substr(0, 15), 15) + " " +
         padded(r.lastname.substr(0, 22), 22) + " " + padded(r.company.substr(0, 21), 21);
}

// Where the list stands: the index of the top line and of the highlighted record.
struct View {
  int top;
  int highlight;
};
// The view with the highlight on record h at window row `row`, as the list settles it: no
// empty line while records lie before the top.
View view_at(const std::vector<KtRecord>& order, int h, int row) {
  int n = int(order.size());
  int top = std::max(0, std::min(h - row, n - LIST_LINES));
  return View{std::max(top, 0), h};
}

std::vector<KtCell> list_cells(const std::vector<KtRecord>& order, const View& v) {
  std::vector<KtCell> cells;
  for (int i = 0; i < LIST_LINES; ++i) {
    int k = v.top + i;
    const bool used = k < int(order.size());
    const std::string text = used ? line_text(order[size_t(k)]) : std::string(78, ' ');
    const int attr = used && k == v.highlight ? 3 : 1;
    for (int c = 0; c < 78; ++c) cells.push_back({FIRST_LIST_LINE + i, 2 + c, char32_t(text[size_t(c)]), attr});
  }
  return cells;
}

// Waits until glyphs and attributes all match (a highlight move changes attributes only).
::testing::AssertionResult shows(VtSession* s, const std::vector<KtRecord>& order, const View& v,
                                 const std::string& what) {
  const std::vector<KtCell> cells = list_cells(order, v);
  std::string report;
  if (vt_wait_until(s, [&](VtSession* x) { return kt_cells_match(x, cells, KtPalette::Colour, nullptr); })) {
    return ::testing::AssertionSuccess();
  }
  kt_cells_match(s, cells, KtPalette::Colour, &report);
  return ::testing::AssertionFailure() << what << ": top " << v.top << " highlight " << v.highlight << "\n"
                                       << report << vt_dump(s);
}

// Sends the key and waits for the bell it must ring.
::testing::AssertionResult rings(VtSession* s, VTermKey key, const std::string& what) {
  const int before = vt_modes(s).bells;
  vt_send_key(s, key);
  if (vt_wait_until(s, [&](VtSession* x) { return vt_modes(x).bells > before; })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << what << ": no bell\n" << vt_dump(s);
}
::testing::AssertionResult rings_char(VtSession* s, char32_t c, const std::string& what) {
  const int before = vt_modes(s).bells;
  vt_send_char(s, c);
  if (vt_wait_until(s, [&](VtSession* x) { return vt_modes(x).bells > before; })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << what << ": no bell\n" << vt_dump(s);
}

bool prompt_is(VtSession* s, const std::string& markup) {
  const std::vector<KtCell> cells = kt_prompt_cells(markup);
  return vt_wait_until(s, [&](VtSession* x) { return kt_cells_match(x, cells, KtPalette::Colour, nullptr); });
}

bool shows_telephone(VtSession* s, const std::string& phone) {
  return vt_wait_until(s, [&](VtSession* v) { return kt_field_text(v, KtField::Telephone) == phone; });
}

// From the main menu: Inquire by the key, a partial search for the value, the record shown.
bool inquire_from(VtSession* s, int key, const std::string& value, const std::string& phone) {
  if (!kt_menu_command(s, 'I') || !kt_select_key(s, key_letter[key], 'P')) return false;
  kt_type_field(s, value);
  return shows_telephone(s, phone) && prompt_is(s, BROWSE_PROMPT);
}

bool open_list(VtSession* s) {
  vt_send_fkey(s, 3);
  return prompt_is(s, LIST_PROMPT);
}

// Esc in the list: the browse prompt is back.
bool close_list(VtSession* s) {
  return kt_esc_then(s, [](VtSession* v) { return vt_row_text(v, 23).find("Next") != std::string::npos; });
}

// From the browse prompt: Esc to the main menu, then the end of the program.
void leave(VtSession* s) {
  std::string why;
  ASSERT_TRUE(kt_esc_then(s, [](VtSession* v) { return kt_prompt_word(v) == "SELECT"; })) << vt_dump(s);
  EXPECT_TRUE(kt_quit(s, &why)) << why << vt_dump(s);
}

// The large fixture (220 records, 4 deleted, runs of equal keys across leaves) in a fresh
// directory.
std::string large_copy(const KtDataDir& dir) {
  EXPECT_TRUE(kt_copy_fixture("large", dir.path()));
  return dir.path();
}

// ---- moving -----------------------------------------------------------------------------

TEST(List, EveryMovingKeyOnTheLargeDirectory) {
  KtDataDir dir("list_keys");
  const std::vector<KtRecord> order = index_order(large_copy(dir), 3);
  const int n = int(order.size());
  ASSERT_GT(n, 3 * LIST_LINES);
  VtSessionPtr p = start_at_menu(dir.path());
  ASSERT_TRUE(p);
  VtSession* s = p.get();
  ASSERT_TRUE(inquire_from(s, 3, "", order[0].telephone)) << vt_dump(s);
  ASSERT_TRUE(open_list(s)) << vt_dump(s);
  // The frame with the column titles; the form stays above it.
  std::string titles;
  for (const auto& [title, width] : std::vector<std::pair<std::string, int>>{
           {"Telephone", 17}, {"First Name", 15}, {"Last Name", 22}, {"Company Name", 21}}) {
    titles += title;
    for (int i = int(title.size()); i < width + 1; ++i) titles += "─";
  }
  EXPECT_EQ(vt_text_at(s, FRAME_TOP - 1, 0, 80), "┌" + titles.substr(0, titles.size() - 3) + "┐");
  EXPECT_EQ(vt_text_at(s, FRAME_BOTTOM - 1, 0, 80), "└" + [] {
    std::string line;
    for (int i = 0; i < 78; ++i) line += "─";
    return line;
  }() + "┘");
  EXPECT_EQ(kt_field_text(s, KtField::Telephone), order[0].telephone);
  EXPECT_TRUE(shows(s, order, {0, 0}, "opened on the record shown"));

  EXPECT_TRUE(rings(s, VTERM_KEY_UP, "Up on the first record"));
  EXPECT_TRUE(shows(s, order, {0, 0}, "Up on the first record"));
  for (int i = 1; i < LIST_LINES; ++i) {
    vt_send_key(s, VTERM_KEY_DOWN);
    ASSERT_TRUE(shows(s, order, {0, i}, "Down " + std::to_string(i)));
  }
  vt_send_key(s, VTERM_KEY_DOWN);  // from the bottom line the window scrolls
  EXPECT_TRUE(shows(s, order, {1, LIST_LINES}, "Down from the bottom line"));
  vt_send_key(s, VTERM_KEY_PAGEDOWN);
  EXPECT_TRUE(shows(s, order, {1 + LIST_LINES, 2 * LIST_LINES}, "PgDn"));
  vt_send_key(s, VTERM_KEY_PAGEUP);
  EXPECT_TRUE(shows(s, order, {1, LIST_LINES}, "PgUp"));
  for (int i = 1; i < LIST_LINES; ++i) vt_send_key(s, VTERM_KEY_UP);
  EXPECT_TRUE(shows(s, order, {1, 1}, "Up to the top line"));
  vt_send_key(s, VTERM_KEY_UP);
  vt_send_key(s, VTERM_KEY_UP);  // from the top line the window scrolls back
  EXPECT_TRUE(shows(s, order, {0, 0}, "Up from the top line"));
  vt_send_key(s, VTERM_KEY_PAGEDOWN);
  vt_send_key(s, VTERM_KEY_PAGEDOWN);
  EXPECT_TRUE(shows(s, order, {2 * LIST_LINES, 2 * LIST_LINES}, "two PgDn from the top line"));
  vt_send_key(s, VTERM_KEY_PAGEUP);
  EXPECT_TRUE(shows(s, order, {LIST_LINES, LIST_LINES}, "PgUp"));
  vt_send_key(s, VTERM_KEY_PAGEUP);
  EXPECT_TRUE(shows(s, order, {0, 0}, "PgUp to the start"));
  EXPECT_TRUE(rings(s, VTERM_KEY_PAGEUP, "PgUp on the first record"));

  vt_send_key(s, VTERM_KEY_END);
  EXPECT_TRUE(shows(s, order, {n - LIST_LINES, n - 1}, "End"));
  EXPECT_TRUE(rings(s, VTERM_KEY_DOWN, "Down on the last record"));
  EXPECT_TRUE(rings(s, VTERM_KEY_PAGEDOWN, "PgDn on the last record"));
  EXPECT_TRUE(rings(s, VTERM_KEY_END, "End on the last record"));
  EXPECT_TRUE(shows(s, order, {n - LIST_LINES, n - 1}, "still the end"));
  vt_send_key(s, VTERM_KEY_PAGEUP);
  EXPECT_TRUE(shows(s, order, {n - 2 * LIST_LINES, n - 1 - LIST_LINES}, "PgUp from the end"));
  vt_send_key(s, VTERM_KEY_UP);
  EXPECT_TRUE(shows(s, order, {n - 2 * LIST_LINES, n - 2 - LIST_LINES}, "Up"));
  // PgDn near the end keeps the window full and stops on the last record.
  vt_send_key(s, VTERM_KEY_PAGEDOWN);
  vt_send_key(s, VTERM_KEY_DOWN);
  vt_send_key(s, VTERM_KEY_PAGEDOWN);
  EXPECT_TRUE(shows(s, order, {n - LIST_LINES, n - 1}, "PgDn onto the last record"));
  vt_send_key(s, VTERM_KEY_HOME);
  EXPECT_TRUE(shows(s, order, {0, 0}, "Home"));
  EXPECT_TRUE(rings(s, VTERM_KEY_HOME, "Home on the first record"));

  // Esc: browsing goes on from the record shown before the list.
  vt_send_key(s, VTERM_KEY_END);
  ASSERT_TRUE(shows(s, order, {n - LIST_LINES, n - 1}, "End"));
  ASSERT_TRUE(close_list(s)) << vt_dump(s);
  EXPECT_TRUE(prompt_is(s, BROWSE_PROMPT));
  EXPECT_EQ(kt_field_text(s, KtField::Telephone), order[0].telephone);
  // The start-up screen under the window is back.
  EXPECT_TRUE(vt_wait_for_text(s, "Press F1 for help.", VT_DEFAULT_TIMEOUT, 12)) << vt_dump(s);
  vt_send_key(s, VTERM_KEY_ENTER);
  EXPECT_TRUE(shows_telephone(s, order[1].telephone)) << vt_dump(s);
  leave(s);
}

// Opened near the end of the index, the list fills from above.
TEST(List, OpenedNearTheEndFillsTheWindowFromAbove) {
  KtDataDir dir("list_end");
  const std::vector<KtRecord> order = index_order(large_copy(dir), 1);
  const int n = int(order.size());
  VtSessionPtr p = start_at_menu(dir.path());
  ASSERT_TRUE(p);
  VtSession* s = p.get();
  ASSERT_TRUE(inquire_from(s, 1, order[size_t(n - 3)].telephone, order[size_t(n - 3)].telephone)) << vt_dump(s);
  ASSERT_TRUE(open_list(s));
  EXPECT_TRUE(shows(s, order, {n - LIST_LINES, n - 3}, "opened three from the end"));
  ASSERT_TRUE(close_list(s));
  leave(s);
}

// ---- typing a prefix -------------------------------------------------------------------

struct JumpCase {
  int key;
  std::vector<std::string> typed;  // what is typed, character by character, in turn
};

class ListJump : public testing::TestWithParam<JumpCase> {};

TEST_P(ListJump, TypedPrefixFindsTheFirstKeyNotBelowAndBackspaceTakesItBack) {
  const JumpCase& c = GetParam();
  KtDataDir dir("list_jump");
  const std::vector<KtRecord> order = index_order(large_copy(dir), c.key);
  VtSessionPtr p = start_at_menu(dir.path());
  ASSERT_TRUE(p);
  VtSession* s = p.get();
  ASSERT_TRUE(inquire_from(s, c.key, "", order[0].telephone)) << vt_dump(s);
  ASSERT_TRUE(open_list(s));
  ASSERT_TRUE(shows(s, order, {0, 0}, "opened"));
  // The typed text in the bottom frame, or the frame's line alone.
  auto frame_shows = [&](const std::string& typed) {
    const std::string want = typed.empty() ? "──────" : " " + typed + " ";
    return vt_wait_until(s, [&](VtSession* v) {
      return vt_text_at(v, FRAME_BOTTOM - 1, typed.empty() ? 1 : 2, typed.empty() ? 6 : int(typed.size()) + 2) ==
             want;
    });
  };
  std::string typed;
  int bells_expected = 0;
  for (const std::string& prefix : c.typed) {
    for (char ch : prefix) {
      const std::string candidate = typed + ch;
      const int h = first_not_below(order, c.key, candidate);
      if (h < 0) {
        // No key from there on: the bell, the character is not taken and nothing moves.
        ++bells_expected;
        const View before = view_at(order, first_not_below(order, c.key, typed), 0);
        EXPECT_TRUE(rings_char(s, char32_t(ch), "typed " + candidate));
        EXPECT_TRUE(shows(s, order, before, "after the bell"));
        EXPECT_TRUE(frame_shows(typed)) << vt_dump(s);
        continue;
      }
      typed = candidate;
      vt_send_char(s, char32_t(ch));
      EXPECT_TRUE(shows(s, order, view_at(order, h, 0), "typed " + typed));
      EXPECT_TRUE(frame_shows(typed)) << typed << "\n" << vt_dump(s);
    }
    // Backspace takes the last character back and finds again; with nothing typed it rings.
    if (typed.empty()) {
      EXPECT_TRUE(rings(s, VTERM_KEY_BACKSPACE, "Backspace with nothing typed"));
      continue;
    }
    vt_send_key(s, VTERM_KEY_BACKSPACE);
    typed.pop_back();
    if (!typed.empty()) {
      EXPECT_TRUE(shows(s, order, view_at(order, first_not_below(order, c.key, typed), 0), "back to " + typed));
    }
    EXPECT_TRUE(frame_shows(typed)) << vt_dump(s);
    // A moving key ends the typing; the next prefix starts afresh.
    vt_send_key(s, VTERM_KEY_HOME);
    ASSERT_TRUE(shows(s, order, {0, 0}, "Home"));
    EXPECT_TRUE(frame_shows("")) << vt_dump(s);
    typed.clear();
  }
  EXPECT_GT(bells_expected, 0) << "every case has a character after which no key is";
  ASSERT_TRUE(close_list(s));
  leave(s);
}

INSTANTIATE_TEST_SUITE_P(
    EachIndex, ListJump,
    testing::Values(JumpCase{1, {"04", "0926 36", "9"}}, JumpCase{2, {"Ste", "T", "zz"}},
                    JumpCase{3, {"Schmi", "Wag", "Zz"}}, JumpCase{4, {"Ost V", "Druck", "Zz"}}),
    [](const testing::TestParamInfo<JumpCase>& info) { return std::string(1, key_letter[info.param.key]); });

// ---- choosing a record ----------------------------------------------------------------

TEST(List, EnterShowsTheChosenRecordAmongEqualKeysAndBrowsingGoesOnFromIt) {
  KtDataDir dir("list_enter");
  const std::vector<KtRecord> order = index_order(large_copy(dir), 3);
  // A record that is not the first of its key (a find would give the first of them).
  int k = -1;
  for (size_t i = 2; i + 2 < order.size() && k < 0; ++i) {
    if (order[i].lastname == order[i - 1].lastname && order[i].lastname == order[i + 1].lastname) k = int(i);
  }
  ASSERT_GT(k, 0);
  const int first = first_not_below(order, 3, order[size_t(k)].lastname);
  ASSERT_LT(first, k);
  VtSessionPtr p = start_at_menu(dir.path());
  ASSERT_TRUE(p);
  VtSession* s = p.get();
  ASSERT_TRUE(inquire_from(s, 3, "", order[0].telephone)) << vt_dump(s);
  ASSERT_TRUE(open_list(s));
  vt_send_text(s, order[size_t(k)].lastname);
  ASSERT_TRUE(shows(s, order, view_at(order, first, 0), "typed the name"));
  for (int i = first; i < k; ++i) vt_send_key(s, VTERM_KEY_DOWN);
  ASSERT_TRUE(shows(s, order, {view_at(order, first, 0).top, k}, "down to the chosen record"));
  vt_send_key(s, VTERM_KEY_ENTER);
  ASSERT_TRUE(prompt_is(s, BROWSE_PROMPT)) << vt_dump(s);
  EXPECT_TRUE(shows_telephone(s, order[size_t(k)].telephone)) << vt_dump(s);
  EXPECT_EQ(kt_field_text(s, KtField::FirstName), order[size_t(k)].firstname);
  vt_send_key(s, VTERM_KEY_ENTER);
  EXPECT_TRUE(shows_telephone(s, order[size_t(k + 1)].telephone)) << vt_dump(s);
  vt_send_key(s, VTERM_KEY_TAB);
  EXPECT_TRUE(shows_telephone(s, order[size_t(k)].telephone)) << vt_dump(s);
  vt_send_key(s, VTERM_KEY_TAB);
  EXPECT_TRUE(shows_telephone(s, order[size_t(k - 1)].telephone)) << vt_dump(s);
  // The list opens again on the record shown now.
  ASSERT_TRUE(open_list(s));
  EXPECT_TRUE(shows(s, order, view_at(order, k - 1, 0), "opened again"));
  ASSERT_TRUE(close_list(s));
  leave(s);
}

TEST(List, AfterAnExactSearchTheListAndBrowsingCoverTheWholeIndex) {
  KtDataDir dir("list_exact");
  const std::vector<KtRecord> order = index_order(large_copy(dir), 3);
  const int k = first_not_below(order, 3, "Schmitt");
  ASSERT_GE(k, 0);
  ASSERT_EQ(order[size_t(k)].lastname, "Schmitt");
  VtSessionPtr p = start_at_menu(dir.path());
  ASSERT_TRUE(p);
  VtSession* s = p.get();
  ASSERT_TRUE(kt_menu_command(s, 'I') && kt_select_key(s, 'L', 'E'));
  kt_type_field(s, "Schmitt");
  ASSERT_TRUE(shows_telephone(s, order[size_t(k)].telephone)) << vt_dump(s);
  ASSERT_TRUE(open_list(s));
  ASSERT_TRUE(shows(s, order, view_at(order, k, 0), "opened"));
  vt_send_key(s, VTERM_KEY_UP);  // the record before the Schmitts
  ASSERT_TRUE(shows(s, order, {view_at(order, k, 0).top - 1, k - 1}, "Up"));
  vt_send_key(s, VTERM_KEY_ENTER);
  ASSERT_TRUE(shows_telephone(s, order[size_t(k - 1)].telephone)) << vt_dump(s);
  vt_send_key(s, VTERM_KEY_ENTER);
  EXPECT_TRUE(shows_telephone(s, order[size_t(k)].telephone)) << vt_dump(s);
  leave(s);
}

// ---- two copies ---------------------------------------------------------------------------

TEST(List, RecordsAddedAndDeletedByASecondCopyShowAtTheNextKey) {
  KtDataDir dir("list_add");
  std::vector<KtRecord> order = index_order(large_copy(dir), 3);
  VtSessionPtr pa = start_at_menu(dir.path());
  VtSessionPtr pb = start_at_menu(dir.path());
  ASSERT_TRUE(pa && pb);
  VtSession* a = pa.get();
  VtSession* b = pb.get();
  const int k = first_not_below(order, 3, "Schmitt");
  ASSERT_TRUE(inquire_from(a, 3, "Schmitt", order[size_t(k)].telephone)) << vt_dump(a);
  ASSERT_TRUE(open_list(a));
  ASSERT_TRUE(shows(a, order, view_at(order, k, 0), "opened"));

  // Two of our own: one inside the window (a Schmitt, after the others of that name), one
  // that sorts before every name.
  ASSERT_TRUE(kt_menu_command(b, 'A') && kt_wait_prompt_word(b, "ADD"));
  ASSERT_TRUE(kt_add_record(b, "0000 1", "Zoe", "Schmitt", "Own Records")) << vt_dump(b);
  ASSERT_TRUE(kt_add_record(b, "0000 2", "Al", "Aaberg", "Own Records")) << vt_dump(b);
  ASSERT_TRUE(kt_leave_to_menu(b));
  order = index_order(dir.path(), 3);
  ASSERT_EQ(order[0].lastname, "Aaberg");
  const int k_now = first_not_below(order, 3, "Schmitt");
  vt_send_key(a, VTERM_KEY_DOWN);
  const View v = {k_now, k_now + 1};
  EXPECT_TRUE(shows(a, order, v, "Down after the adds"));
  bool listed = false;
  for (int i = v.top; i < v.top + LIST_LINES; ++i) listed = listed || order[size_t(i)].telephone == "0000 1";
  EXPECT_TRUE(listed) << "the new Schmitt lies in the window";
  // A delete in the second copy: the record leaves the list at the next key.
  const std::string doomed = order[size_t(k_now + 3)].telephone;
  ASSERT_TRUE(kt_menu_command(b, 'D') && kt_select_key(b, 'T', 'E'));
  kt_type_field(b, doomed);
  ASSERT_TRUE(vt_wait_until(b, [](VtSession* v) {
    return vt_row_text(v, 23).find("Really Delete This Record ? ") != std::string::npos;
  })) << vt_dump(b);
  vt_send_char(b, U'Y');
  ASSERT_TRUE(kt_wait_cursor_in(b, KtField::Telephone)) << vt_dump(b);
  ASSERT_TRUE(kt_esc_then(b, [](VtSession* v) { return kt_prompt_word(v) == "SELECT"; })) << vt_dump(b);
  order = index_order(dir.path(), 3);
  for (const KtRecord& r : order) ASSERT_NE(r.telephone, doomed);
  vt_send_key(a, VTERM_KEY_DOWN);
  EXPECT_TRUE(shows(a, order, {k_now, k_now + 2}, "Down after the delete"));
  vt_send_key(a, VTERM_KEY_HOME);
  EXPECT_TRUE(shows(a, order, {0, 0}, "Home reaches the record added first in order"));
  ASSERT_TRUE(close_list(a));
  leave(a);
  std::string why;
  EXPECT_TRUE(kt_quit(b, &why)) << why;
  std::string report;
  EXPECT_TRUE(kt_check_indexes(dir.path(), &report)) << report;
}

TEST(List, ARecordInASecondCopysChangeIsListedAndRefusedOnEnter) {
  KtDataDir dir("list_locked");
  const std::vector<KtRecord> order = index_order(large_copy(dir), 3);
  const int k = first_not_below(order, 3, "Wagner");
  ASSERT_GE(k, 1);
  VtSessionPtr pa = start_at_menu(dir.path());
  VtSessionPtr pb = start_at_menu(dir.path());
  ASSERT_TRUE(pa && pb);
  VtSession* a = pa.get();
  VtSession* b = pb.get();
  // The second copy changes the first Wagner (by its telephone number: the very record).
  ASSERT_TRUE(kt_menu_command(b, 'C') && kt_select_key(b, 'T', 'E'));
  kt_type_field(b, order[size_t(k)].telephone);
  ASSERT_TRUE(kt_wait_cursor_in(b, KtField::FirstName)) << vt_dump(b);

  ASSERT_TRUE(inquire_from(a, 3, "", order[0].telephone)) << vt_dump(a);
  ASSERT_TRUE(open_list(a));
  vt_send_text(a, std::string("Wag"));
  EXPECT_TRUE(shows(a, order, view_at(order, k, 0), "the held record is listed"));
  vt_send_key(a, VTERM_KEY_ENTER);
  EXPECT_TRUE(kt_wait_message(a, "I/O ERROR")) << vt_dump(a);
  ASSERT_TRUE(kt_dismiss_message(a));
  // The list stays open on the same place.
  EXPECT_TRUE(prompt_is(a, LIST_PROMPT)) << vt_dump(a);
  EXPECT_TRUE(shows(a, order, view_at(order, k, 0), "after the refusal"));
  // Its neighbour is free.
  vt_send_key(a, VTERM_KEY_DOWN);
  ASSERT_TRUE(shows(a, order, {view_at(order, k, 0).top, k + 1}, "Down"));
  vt_send_key(a, VTERM_KEY_UP);
  ASSERT_TRUE(shows(a, order, view_at(order, k, 0), "Up"));

  // The second copy lets it go: Enter now shows it.
  ASSERT_TRUE(kt_esc_then(b, [](VtSession* v) {
    return vt_row_text(v, 23).find("Write Changes back to File ? ") != std::string::npos;
  }));
  vt_send_char(b, U'N');
  ASSERT_TRUE(kt_wait_prompt_word(b, "SEARCH"));
  vt_send_key(a, VTERM_KEY_ENTER);
  EXPECT_TRUE(prompt_is(a, BROWSE_PROMPT)) << vt_dump(a);
  EXPECT_TRUE(shows_telephone(a, order[size_t(k)].telephone)) << vt_dump(a);
  // Inquire keeps no lock: the second copy can change it again.
  kt_type_field(b, order[size_t(k)].telephone);
  EXPECT_TRUE(kt_wait_cursor_in(b, KtField::FirstName)) << vt_dump(b);
  leave(a);
}

// ---- help and the terminal's size ----------------------------------------------------------

TEST(List, HelpAndATerminalMadeTooSmallAndGrownAgain) {
  KtDataDir dir("list_resize");
  const std::vector<KtRecord> order = index_order(large_copy(dir), 2);
  for (const char* ext : {".HLP", ".NDX"}) {
    const std::string bytes = vt_read_file(std::string(KESTRANO_BINARY_DIR) + "/kestrano" + ext);
    ASSERT_FALSE(bytes.empty());
    ASSERT_TRUE(vt_write_file(dir.path() + "/kestrano" + ext, bytes));
  }
  VtSessionPtr p = start_at_menu(dir.path());
  ASSERT_TRUE(p);
  VtSession* s = p.get();
  ASSERT_TRUE(inquire_from(s, 2, "", order[0].telephone)) << vt_dump(s);
  ASSERT_TRUE(open_list(s));
  vt_send_key(s, VTERM_KEY_PAGEDOWN);
  const View v = {LIST_LINES, LIST_LINES};
  ASSERT_TRUE(shows(s, order, v, "PgDn"));

  vt_send_fkey(s, 1);
  EXPECT_TRUE(vt_wait_for_text(s, "Record List")) << vt_dump(s);
  ASSERT_TRUE(vt_wait_for_text(s, "Scroll text", VT_DEFAULT_TIMEOUT, 23)) << vt_dump(s);
  ASSERT_TRUE(kt_esc_then(s, [](VtSession* x) { return vt_screen_text(x).find("Record List") == std::string::npos; }));
  EXPECT_TRUE(shows(s, order, v, "after the help"));

  vt_resize(s, 20, 70);
  EXPECT_TRUE(vt_wait_until(s, [](VtSession* x) {
    const std::string text = vt_screen_text(x);
    return text.find("80") != std::string::npos && text.find("24") != std::string::npos &&
           text.find("Telephone") == std::string::npos;
  })) << vt_dump(s);
  vt_resize(s, 24, 80);
  EXPECT_TRUE(shows(s, order, v, "grown again"));
  EXPECT_TRUE(prompt_is(s, LIST_PROMPT));
  EXPECT_EQ(kt_field_text(s, KtField::Telephone), order[0].telephone);
  // Keys typed while it was small are not needed; the list answers keys again.
  vt_send_key(s, VTERM_KEY_DOWN);
  EXPECT_TRUE(shows(s, order, {LIST_LINES, LIST_LINES + 1}, "Down after the resize"));
  ASSERT_TRUE(close_list(s));
  leave(s);
}


// Help files copied into a directory before the entries from key first_missing on were
// shipped (the list's text is key 30, browsing's key 31): the shipped texts up to the key
// before, key 25 with a line of the directory's own. False (and a failure) when they cannot
// be made.
bool write_old_help(const KtDataDir& dir, int first_missing) {
  std::string text = vt_read_file(std::string(KESTRANO_SOURCE_DIR) + "/help/kestrano.txt");
  const size_t cut = text.find("@@ key " + std::to_string(first_missing) + "\n");
  const size_t menu_entry = text.find("@@ key 25\n");
  if (cut == std::string::npos || menu_entry == std::string::npos) {
    ADD_FAILURE() << "the help texts have no key 25 or " << first_missing;
    return false;
  }
  text.resize(cut);
  text.insert(menu_entry + 10, " Our own words on the main menu, kept.\n");
  const std::string source = dir.file("old.txt");
  std::string out;
  if (!vt_write_file(source, text) ||
      vt_run_command(std::string(KESTRANO_BINARY_DIR) + "/help_compile '" + source + "' '" + dir.file("kestrano") +
                         "'",
                     &out) != 0) {
    ADD_FAILURE() << out;
    return false;
  }
  EXPECT_EQ(vt_read_file(dir.file("kestrano.NDX")).size(), size_t(first_missing) * 6u)
      << "the entries before first_missing and the index's own record";
  return true;
}

// F1 shows the help text whose first line is `title`, and Esc closes it.
bool help_shows(VtSession* s, const std::string& title) {
  vt_send_fkey(s, 1);
  if (!vt_wait_for_text(s, title) || !vt_wait_for_text(s, "Scroll text", VT_DEFAULT_TIMEOUT, 23)) {
    ADD_FAILURE() << "no help \"" << title << "\"\n" << vt_dump(s);
    return false;
  }
  return kt_esc_then(s, [&](VtSession* x) { return vt_screen_text(x).find(title) == std::string::npos; });
}

const char* const LIST_HELP_TITLE = "Record List (F3 while Inquire shows a record)";
const char* const BROWSE_HELP_TITLE = "Browsing (Inquire shows a record)";

// The directory's help for the main menu is its own; the list's and browsing's help have
// come from the shipped files; the index now has every shipped entry.
void expect_old_help_completed(VtSession* s, const KtDataDir& dir, const std::vector<KtRecord>& order,
                               const std::string& shipped_ndx) {
  vt_send_fkey(s, 1);
  EXPECT_TRUE(vt_wait_for_text(s, "Our own words on the main menu, kept.")) << vt_dump(s);
  ASSERT_TRUE(vt_wait_for_text(s, "Scroll text", VT_DEFAULT_TIMEOUT, 23)) << vt_dump(s);
  ASSERT_TRUE(kt_esc_then(s, [](VtSession* x) {
    return kt_prompt_word(x) == "SELECT" && vt_screen_text(x).find("Our own words") == std::string::npos;
  })) << vt_dump(s);
  ASSERT_TRUE(inquire_from(s, 3, "", order[0].telephone)) << vt_dump(s);
  ASSERT_TRUE(help_shows(s, BROWSE_HELP_TITLE));
  // The browse prompt is back and browsing goes on where it stood.
  EXPECT_TRUE(prompt_is(s, BROWSE_PROMPT)) << vt_dump(s);
  vt_send_key(s, VTERM_KEY_ENTER);
  ASSERT_TRUE(shows_telephone(s, order[1].telephone)) << vt_dump(s);
  ASSERT_TRUE(open_list(s));
  ASSERT_TRUE(help_shows(s, LIST_HELP_TITLE));
  ASSERT_TRUE(close_list(s));
  leave(s);
  EXPECT_EQ(vt_read_file(dir.file("kestrano.NDX")).size(), shipped_ndx.size()) << "an index record for every shipped entry";
}

// The program in the build tree takes the shipped files beside it.
TEST(List, HelpFilesFromBeforeTheListOrBrowsingHelpGainTheirTextsAndKeepTheirOwn) {
  const std::string shipped_ndx = vt_read_file(std::string(KESTRANO_BINARY_DIR) + "/kestrano.NDX");
  ASSERT_GT(shipped_ndx.size(), 31u * 6u);
  for (int first_missing : {30, 31}) {
    SCOPED_TRACE(first_missing);
    KtDataDir dir("list_old_help");
    const std::vector<KtRecord> order = index_order(large_copy(dir), 3);
    ASSERT_TRUE(write_old_help(dir, first_missing));
    VtSessionPtr p = start_at_menu(dir.path());
    ASSERT_TRUE(p);
    expect_old_help_completed(p.get(), dir, order, shipped_ndx);
  }
}

// An installed program takes the installed help files (nothing lies beside it in bin/).
TEST(List, AnInstalledProgramCompletesOldHelpFilesFromItsInstalledOnes) {
  KtDataDir prefix("list_prefix");
  std::string out;
  ASSERT_EQ(vt_run_command("cmake --install '" + std::string(KESTRANO_BINARY_DIR) + "' --prefix '" + prefix.path() + "'",
                           &out),
            0)
      << out;
  ASSERT_TRUE(vt_file_exists(prefix.file("share/kestrano/kestrano.NDX")));
  ASSERT_FALSE(vt_file_exists(prefix.file("bin/kestrano.NDX")));
  const std::string shipped_ndx = vt_read_file(prefix.file("share/kestrano/kestrano.NDX"));
  for (int first_missing : {30, 31}) {
    SCOPED_TRACE(first_missing);
    KtDataDir dir("list_old_help_installed");
    const std::vector<KtRecord> order = index_order(large_copy(dir), 3);
    ASSERT_TRUE(write_old_help(dir, first_missing));
    VtOptions o;
    o.argv = {prefix.file("bin/kestrano")};
    o.workdir = dir.path();
    o.env = {{"TERM", "xterm-256color"}, {"LC_ALL", "C.UTF-8"}, {"LANG", "C.UTF-8"}};
    o.unset_env = {"ESCDELAY", "NO_COLOR", "TERMINFO", "TERMINFO_DIRS"};
    VtSessionPtr p = vt_spawn(o);
    ASSERT_TRUE(p);
    ASSERT_TRUE(kt_wait_main_menu(p.get())) << vt_dump(p.get());
    expect_old_help_completed(p.get(), dir, order, shipped_ndx);
  }
}

}  // namespace
