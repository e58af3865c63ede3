// Finding anywhere end to end: the find line of Inquire's record list (F4, F2, Ctrl-F) on the
// large fixture, on a generated directory of 100,000 people and on a UTF-8 directory, every
// list cell checked against an independent match over python3-dbf's reading
// (tests/tools/find_match.py, with a fold of its own); moving over the matches, Enter and Esc,
// keys typed while a find reads, another copy's add seen when the list is read again; and
// kestrano search through the real program against the same independent match.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e_test_util.h"
#include "kestrano_driver.h"
#include "text/text.h"

namespace {

constexpr int LIST_LINES = 13;
constexpr int FIRST_LIST_LINE = 10;  // screen lines 10 to 22 inside the frame
const char* const FIND_PROMPT = "^F1^ Help  ^Arrows^ Move  ^Enter^ Select  ^Esc^ Clear> FIND ";
const char* const LIST_PROMPT = "^F1^ Help  ^Arrows^ Move  ^F4^ Find  ^Enter^ Select  ^Esc^ Exit> INQUIRE ";
const char* const BROWSE_PROMPT = "^F1^ Help  ^Enter^ Next  ^Tab^ Prev  ^Esc^ Exit > INQUIRE ";
const std::string TOOLS = std::string(KESTRANO_SOURCE_DIR) + "/tests/tools/";

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// One record as the list shows it.
struct Line {
  std::string telephone, first, last, company;
};

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

// The matches of each text in the order of index `by`, from the independent match (one run
// of it for them all: reading a large file is most of its time).
std::vector<std::vector<Line>> matches_of(const std::string& dir, const std::vector<std::string>& texts, int by,
                                          bool utf8) {
  std::string command = "/usr/bin/python3 " + quoted(TOOLS + "find_match.py") + (utf8 ? " -b" : "") + " --by " +
                        std::to_string(by) + " " + quoted(dir + "/KESTRANS.DBF");
  for (const std::string& t : texts) command += " " + quoted(t);
  std::string out;
  const int rc = vt_run_command(command + " 2>&1", &out);
  EXPECT_EQ(rc, 0) << out;
  std::vector<std::vector<Line>> lists(1);
  for (const std::string& l : split(out, '\n')) {
    if (l == "\x1e") {
      lists.emplace_back();
      continue;
    }
    const std::vector<std::string> f = split(l, '\x1f');
    lists.back().push_back({f.size() > 0 ? f[0] : "", f.size() > 1 ? f[1] : "", f.size() > 2 ? f[2] : "",
                            f.size() > 3 ? f[3] : ""});
  }
  if (texts.size() > 1) lists.pop_back();  // after the last separator
  EXPECT_EQ(lists.size(), texts.size()) << out;
  lists.resize(texts.size());
  return lists;
}

std::vector<Line> matches(const std::string& dir, const std::string& text, int by, bool utf8) {
  return matches_of(dir, {text}, by, utf8)[0];
}

std::u32string u32(const std::string& utf8) {
  std::u32string out;
  for (size_t i = 0; i < utf8.size();) {
    const long cp = text_decode(utf8, &i);
    out.push_back(cp < 0 ? U'?' : char32_t(cp));
  }
  return out;
}

// The text in width columns (every letter here takes one), cut or blank-padded.
std::u32string column(const std::string& utf8, size_t width) {
  std::u32string t = u32(utf8);
  t.resize(width, U' ');
  return t;
}

std::u32string line_text(const Line& l) {
  return column(l.telephone, 17) + U" " + column(l.first, 15) + U" " + column(l.last, 22) + U" " +
         column(l.company, 21);
}

// The cells of the list with matches[top..] on its lines and the highlight on `highlight`;
// with no match at all the line that says so.
std::vector<KtCell> list_cells(const std::vector<Line>& m, int top, int highlight) {
  std::vector<KtCell> cells;
  for (int i = 0; i < LIST_LINES; ++i) {
    const int k = top + i;
    std::u32string text(78, U' ');
    if (k < int(m.size())) text = line_text(m[size_t(k)]);
    if (m.empty() && i == 0) text.replace(1, 25, U"No record holds that text");
    const int attr = k < int(m.size()) && k == highlight ? 3 : 1;
    for (int c = 0; c < 78; ++c) cells.push_back({FIRST_LIST_LINE + i, 2 + c, text[size_t(c)], attr});
  }
  return cells;
}

::testing::AssertionResult lists(VtSession* s, const std::vector<Line>& m, int top, int highlight,
                                 const std::string& what, VtMillis timeout = VT_DEFAULT_TIMEOUT) {
  const std::vector<KtCell> cells = list_cells(m, top, highlight);
  if (vt_wait_until(s, [&](VtSession* v) { return kt_cells_match(v, cells, KtPalette::Colour, nullptr); }, timeout))
    return ::testing::AssertionSuccess();
  std::string report;
  kt_cells_match(s, cells, KtPalette::Colour, &report);
  return ::testing::AssertionFailure() << what << ": " << m.size() << " matches, top " << top << " highlight "
                                       << highlight << "\n"
                                       << report << vt_dump(s);
}

// The first screenful of a find: its matches from the first, the highlight on the first.
::testing::AssertionResult first_screenful(VtSession* s, const std::vector<Line>& m, const std::string& what,
                                           VtMillis timeout = VT_DEFAULT_TIMEOUT) {
  return lists(s, m, 0, 0, what, timeout);
}

// The bottom frame shows the find line with text, the cursor after it.
bool find_line_shows(VtSession* s, const std::string& text) {
  const std::u32string want = U" Find: " + u32(text) + U" ";
  return vt_wait_until(s, [&](VtSession* v) {
    return vt_row_chars(v, 22).substr(2, want.size()) == want && vt_cursor(v).row == 22 &&
           vt_cursor(v).col == int(2 + want.size() - 1);
  });
}

bool prompt_is(VtSession* s, const std::string& markup) {
  const std::vector<KtCell> cells = kt_prompt_cells(markup);
  return vt_wait_until(s, [&](VtSession* x) { return kt_cells_match(x, cells, KtPalette::Colour, nullptr); });
}

// From the main menu: Inquire by last name from the first record, the list, its find line.
::testing::AssertionResult open_find(VtSession* s, int fkey = 4) {
  if (!kt_menu_command(s, 'I') || !kt_select_key(s, 'L', 'P')) return ::testing::AssertionFailure() << vt_dump(s);
  vt_send_key(s, VTERM_KEY_ENTER);
  if (!prompt_is(s, BROWSE_PROMPT)) return ::testing::AssertionFailure() << "no record shown\n" << vt_dump(s);
  vt_send_fkey(s, 3);
  if (!prompt_is(s, LIST_PROMPT)) return ::testing::AssertionFailure() << "no list\n" << vt_dump(s);
  if (fkey > 0)
    vt_send_fkey(s, fkey);
  else
    vt_send_char(s, U'f', VTERM_MOD_CTRL);
  if (!prompt_is(s, FIND_PROMPT) || !find_line_shows(s, ""))
    return ::testing::AssertionFailure() << "no find line\n" << vt_dump(s);
  return ::testing::AssertionSuccess();
}

// The program in dir with the list's find line open (by F4, F2, or with fkey 0 Ctrl-F); null
// after a failure when it does not get there.
VtSessionPtr find_line_in(const std::string& dir, int fkey = 4) {
  VtSessionPtr p = start_at_menu(dir);
  if (!p) return p;
  if (::testing::AssertionResult r = open_find(p.get(), fkey); !r) {
    ADD_FAILURE() << r.message();
    return VtSessionPtr(nullptr, vt_close);
  }
  return p;
}

void type(VtSession* s, const std::string& text) { kt_type_text(s, text); }

// The whole list with the record of this telephone highlighted on window row `row`, as the
// list settles it (no empty line while records lie above); from the first with none.
::testing::AssertionResult whole_list_at(VtSession* s, const std::vector<Line>& all, const std::string& telephone,
                                         int row, const std::string& what) {
  int at = 0;
  while (at < int(all.size()) && all[size_t(at)].telephone != telephone) ++at;
  if (at == int(all.size())) at = 0;
  const int top = std::max(0, std::min(at - row, int(all.size()) - LIST_LINES));
  return lists(s, all, top, at, what);
}

// Backspace over the find text a character at a time, each shorter text's first screenful
// seen; the last one leaves the whole list standing on the record highlighted before it.
::testing::AssertionResult erase(VtSession* s, const std::string& dir, const std::string& text, bool utf8) {
  std::vector<std::string> shorter;  // the texts Backspace leaves, the empty one last
  for (std::u32string chars = u32(text); !chars.empty();) {
    chars.pop_back();
    std::string t;
    for (char32_t c : chars) text_append_utf8(&t, c);
    shorter.push_back(t);
  }
  const std::vector<std::vector<Line>> m = matches_of(dir, shorter, 3, utf8);
  std::string highlighted;
  for (size_t i = 0; i < shorter.size(); ++i) {
    vt_send_key(s, VTERM_KEY_BACKSPACE);
    if (!find_line_shows(s, shorter[i])) return ::testing::AssertionFailure() << "erased to " << shorter[i] << vt_dump(s);
    if (i + 1 == shorter.size()) break;
    if (::testing::AssertionResult r = first_screenful(s, m[i], "erased to " + shorter[i]); !r) return r;
    highlighted = m[i].empty() ? "" : m[i][0].telephone;
  }
  return whole_list_at(s, m.back(), highlighted, 0, "the whole list again");
}

// Each text typed into the empty find line: the find line and the first screenful of the
// independent match, then Backspace over it all.
void expect_texts(VtSession* s, const std::string& dir, const std::vector<std::string>& texts, bool utf8) {
  const std::vector<std::vector<Line>> m = matches_of(dir, texts, 3, utf8);
  for (size_t t = 0; t < texts.size(); ++t) {
    SCOPED_TRACE(texts[t]);
    type(s, texts[t]);
    EXPECT_TRUE(find_line_shows(s, texts[t])) << vt_dump(s);
    EXPECT_TRUE(first_screenful(s, m[t], texts[t]));
    EXPECT_TRUE(erase(s, dir, texts[t], utf8));
  }
}

// From the list (find line open or not): Esc until the main menu, then the end.
void leave(VtSession* s) {
  for (int i = 0; i < 4 && kt_prompt_word(s) != "SELECT"; ++i) {
    const std::string before = vt_row_text(s, 23);
    kt_esc_then(s, [&](VtSession* v) { return vt_row_text(v, 23) != before; });
  }
  std::string why;
  EXPECT_TRUE(kt_quit(s, &why)) << why << vt_dump(s);
}

std::string large_copy(const KtDataDir& dir) {
  EXPECT_TRUE(kt_copy_fixture("large", dir.path()));
  return dir.path();
}

// ---- the large fixture ---------------------------------------------------------------------

// Pieces of names, of companies and of numbers, capitals or not, one word or several, and a
// text that no record holds: after each the list shows exactly the independent match's first
// screenful, and Backspace over all of it gives the whole list back.
TEST(Find, EveryTextShowsTheRecordsThatHoldItsWords) {
  KtDataDir dir("find_texts");
  large_copy(dir);
  const std::vector<Line> all = matches(dir.path(), "", 3, false);
  ASSERT_GT(all.size(), size_t(3 * LIST_LINES));
  VtSessionPtr p = find_line_in(dir.path());
  ASSERT_TRUE(p);
  VtSession* s = p.get();
  EXPECT_TRUE(lists(s, all, 0, 0, "the find line open, nothing typed"));
  expect_texts(s, dir.path(),
               {"mann", "SCHAEF", "ost 2927", "0114-29", "2927489", "reiseb", "elektro gbr", "Fischer Gamma",
                "wagner klein", "zz"},
               false);
  leave(s);
}

// Moving over the matches as over the whole list: Down to the bottom line and past it, PgDn,
// End, PgUp, Home; the bell where nothing lies that way.
TEST(Find, TheMovingKeysGoOverTheMatchesOnly) {
  KtDataDir dir("find_moves");
  large_copy(dir);
  const std::string text = "mann";
  const std::vector<Line> m = matches(dir.path(), text, 3, false);
  const int n = int(m.size());
  ASSERT_GT(n, 2 * LIST_LINES) << "the fixture holds enough of them to page";
  VtSessionPtr p = find_line_in(dir.path());
  ASSERT_TRUE(p);
  VtSession* s = p.get();
  type(s, text);
  ASSERT_TRUE(first_screenful(s, m, text));
  auto bell = [&](VTermKey key, const std::string& what) {
    const int before = vt_modes(s).bells;
    vt_send_key(s, key);
    EXPECT_TRUE(vt_wait_until(s, [&](VtSession* v) { return vt_modes(v).bells > before; })) << what;
  };
  bell(VTERM_KEY_UP, "Up on the first match");
  for (int i = 1; i < LIST_LINES; ++i) vt_send_key(s, VTERM_KEY_DOWN);
  EXPECT_TRUE(lists(s, m, 0, LIST_LINES - 1, "Down to the bottom line"));
  vt_send_key(s, VTERM_KEY_DOWN);
  EXPECT_TRUE(lists(s, m, 1, LIST_LINES, "Down past it"));
  vt_send_key(s, VTERM_KEY_PAGEDOWN);
  EXPECT_TRUE(lists(s, m, std::min(1 + LIST_LINES, n - LIST_LINES), std::min(2 * LIST_LINES, n - 1), "PgDn"));
  vt_send_key(s, VTERM_KEY_END);
  EXPECT_TRUE(lists(s, m, n - LIST_LINES, n - 1, "End"));
  bell(VTERM_KEY_DOWN, "Down on the last match");
  bell(VTERM_KEY_END, "End on the last match");
  vt_send_key(s, VTERM_KEY_PAGEUP);
  EXPECT_TRUE(lists(s, m, n - 2 * LIST_LINES, n - 1 - LIST_LINES, "PgUp"));
  vt_send_key(s, VTERM_KEY_HOME);
  EXPECT_TRUE(lists(s, m, 0, 0, "Home"));
  bell(VTERM_KEY_HOME, "Home on the first match");
  leave(s);
}

// Enter takes the highlighted match as the list's Enter does and browsing goes on from it in
// the whole index; Esc on the find line clears it, the whole list standing on the record
// that was highlighted, and a second Esc closes the list.
TEST(Find, EnterTakesTheHighlightedMatchAndEscClearsTheFind) {
  KtDataDir dir("find_enter");
  large_copy(dir);
  const std::vector<Line> all = matches(dir.path(), "", 3, false);
  const std::string text = "fischer";
  const std::vector<Line> m = matches(dir.path(), text, 3, false);
  ASSERT_GE(m.size(), 3u);
  VtSessionPtr p = find_line_in(dir.path());
  ASSERT_TRUE(p);
  VtSession* s = p.get();
  type(s, text);
  ASSERT_TRUE(first_screenful(s, m, text));
  vt_send_key(s, VTERM_KEY_DOWN);
  vt_send_key(s, VTERM_KEY_DOWN);
  ASSERT_TRUE(lists(s, m, 0, 2, "two down"));
  vt_send_key(s, VTERM_KEY_ENTER);
  ASSERT_TRUE(prompt_is(s, BROWSE_PROMPT)) << vt_dump(s);
  EXPECT_TRUE(vt_wait_until(s, [&](VtSession* v) { return kt_field_text(v, KtField::Telephone) == m[2].telephone; }))
      << vt_dump(s);
  EXPECT_EQ(kt_field_text(s, KtField::LastName), m[2].last);
  // Browsing goes on in the whole index, from the record taken.
  size_t at = 0;
  while (at < all.size() && all[at].telephone != m[2].telephone) ++at;
  ASSERT_LT(at + 1, all.size());
  vt_send_key(s, VTERM_KEY_ENTER);
  EXPECT_TRUE(vt_wait_until(s, [&](VtSession* v) { return kt_field_text(v, KtField::Telephone) == all[at + 1].telephone; }))
      << vt_dump(s);

  // The list again, from the record shown; F2 opens the find line too.
  vt_send_fkey(s, 3);
  ASSERT_TRUE(prompt_is(s, LIST_PROMPT));
  vt_send_fkey(s, 2);
  ASSERT_TRUE(prompt_is(s, FIND_PROMPT)) << vt_dump(s);
  type(s, text);
  ASSERT_TRUE(first_screenful(s, m, text));
  vt_send_key(s, VTERM_KEY_DOWN);
  ASSERT_TRUE(lists(s, m, 0, 1, "one down"));
  ASSERT_TRUE(kt_esc_then(s, [](VtSession* v) { return vt_row_text(v, 23).find("FIND") == std::string::npos; }));
  EXPECT_TRUE(prompt_is(s, LIST_PROMPT)) << vt_dump(s);
  at = 0;
  while (at < all.size() && all[at].telephone != m[1].telephone) ++at;
  EXPECT_TRUE(lists(s, all, int(at) - 1, int(at), "the whole list, on the record highlighted"));
  EXPECT_TRUE(vt_wait_until(s, [](VtSession* v) { return vt_text_at(v, 22, 1, 6) == "\u2500\u2500\u2500\u2500\u2500\u2500"; }))
      << "the find line has gone\n"
      << vt_dump(s);
  ASSERT_TRUE(kt_esc_then(s, [](VtSession* v) { return vt_row_text(v, 23).find("Next") != std::string::npos; }));
  leave(s);
}

// Keys typed while a find reads are taken as they come: the whole text typed at once, a
// character taken back and typed again, and Ctrl-F's find line; what stays is the last
// text's first screenful. Keys that act on the lines wait for them: a text, Down and Enter
// typed ahead take the second record that holds the text, however fast they come.
TEST(Find, KeysTypedWhileAFindReadsEndOnTheLastText) {
  KtDataDir dir("find_typed");
  large_copy(dir);
  VtSessionPtr p = find_line_in(dir.path(), 0);  // Ctrl-F
  ASSERT_TRUE(p);
  VtSession* s = p.get();
  vt_send_bytes(s, "elektrx");
  vt_send_key(s, VTERM_KEY_BACKSPACE);
  vt_send_bytes(s, "o");
  const std::vector<Line> m = matches(dir.path(), "elektro", 3, false);
  EXPECT_TRUE(find_line_shows(s, "elektro")) << vt_dump(s);
  EXPECT_TRUE(first_screenful(s, m, "elektro"));
  for (size_t n = std::string("elektro").size(); n > 0; --n) vt_send_key(s, VTERM_KEY_BACKSPACE);
  ASSERT_TRUE(find_line_shows(s, "")) << vt_dump(s);
  const std::vector<Line> fischer = matches(dir.path(), "fischer", 3, false);
  ASSERT_GE(fischer.size(), 2u);
  vt_send_bytes(s, "fischer");
  vt_send_key(s, VTERM_KEY_DOWN);
  vt_send_key(s, VTERM_KEY_ENTER);
  EXPECT_TRUE(prompt_is(s, BROWSE_PROMPT)) << vt_dump(s);
  EXPECT_TRUE(vt_wait_until(s, [&](VtSession* v) { return kt_field_text(v, KtField::Telephone) == fischer[1].telephone; }))
      << vt_dump(s);
  leave(s);
}

// Another copy adds records: one that holds the text shows when the list is read again (at
// the next key), in its place among the matches, in a find that had none and in one that had.
TEST(Find, AnotherCopysAddAppearsInARunningFind) {
  KtDataDir dir("find_add");
  large_copy(dir);
  VtSessionPtr pa = start_at_menu(dir.path());
  VtSessionPtr pb = start_at_menu(dir.path());
  ASSERT_TRUE(pa && pb);
  VtSession* a = pa.get();
  VtSession* b = pb.get();
  ASSERT_TRUE(open_find(a));
  const std::string text = "zebra";
  type(a, text);
  ASSERT_TRUE(first_screenful(a, {}, "nothing holds it yet"));
  ASSERT_TRUE(kt_menu_command(b, 'A') && kt_wait_prompt_word(b, "ADD"));
  ASSERT_TRUE(kt_add_record(b, "0999 55501", "Zelda", "Zebraski", "Zoo Supplies")) << vt_dump(b);
  // The bell of Down over an empty list, and the list read again.
  vt_send_key(a, VTERM_KEY_DOWN);
  std::vector<Line> m = matches(dir.path(), text, 3, false);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(first_screenful(a, m, "the first added"));
  ASSERT_TRUE(kt_add_record(b, "0999 55502", "Abe", "Abbott", "Zebra Crossings")) << vt_dump(b);
  ASSERT_TRUE(kt_leave_to_menu(b));
  // Up from the first line: Abbott now stands above, to move to.
  vt_send_key(a, VTERM_KEY_UP);
  m = matches(dir.path(), text, 3, false);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].last, "Abbott");
  EXPECT_TRUE(lists(a, m, 0, 0, "the second added, above the first"));
  leave(a);
  std::string why;
  EXPECT_TRUE(kt_quit(b, &why)) << why;
  std::string report;
  EXPECT_TRUE(kt_check_indexes(dir.path(), &report)) << report;
}

// ---- a generated directory of 100,000 ----------------------------------------------------------

// The generator's people (tests/tools/make_people.py), their indexes built by repair.
bool make_people(const KtDataDir& dir, int count, bool utf8) {
  std::string out;
  if (vt_run_command("/usr/bin/python3 " + quoted(TOOLS + "make_people.py") + (utf8 ? " --encoding utf-8 " : " ") +
                         std::to_string(count) + " " + quoted(dir.path()) + " 2>&1",
                     &out) != 0) {
    ADD_FAILURE() << out;
    return false;
  }
  if (vt_run_command(kt_program_path() + " -C " + quoted(dir.path()) + " repair 2>&1", &out) != 0) {
    ADD_FAILURE() << out;
    return false;
  }
  return true;
}

TEST(Find, AGeneratedDirectoryOf100000People) {
  KtDataDir dir("find_100k");
  ASSERT_TRUE(make_people(dir, 100000, false));
  VtSessionPtr p = find_line_in(dir.path());
  ASSERT_TRUE(p);
  VtSession* s = p.get();
  // mul finds Müller beside Muller and Mulholland; ZOLC finds Zolc, Zólc and the Żółć the code
  // page holds as Zólc; a company's word with a piece of a number; a number written with other
  // punctuation; a piece of a number alone; a piece of a company; two names no one has
  // together.
  const std::vector<std::string> texts = {"mul", "ZOLC", "acme 2927", "0926-0973", "555-0007", "logisti",
                                          "smith wagner", ""};
  const std::vector<std::vector<Line>> m = matches_of(dir.path(), texts, 3, false);
  const std::vector<Line>& all = m.back();
  ASSERT_EQ(all.size(), 100000u - 100000u / 97u);
  for (size_t t = 0; t + 1 < texts.size(); ++t) {
    const std::string& text = texts[t];
    SCOPED_TRACE(text);
    type(s, text);
    EXPECT_TRUE(find_line_shows(s, text)) << vt_dump(s);
    EXPECT_TRUE(first_screenful(s, m[t], text, VtMillis{20000}));
    std::string highlighted = m[t].empty() ? "" : m[t][0].telephone;
    int row = 0;
    if (m[t].size() > size_t(LIST_LINES)) {
      vt_send_key(s, VTERM_KEY_END);
      const int n = int(m[t].size());
      EXPECT_TRUE(lists(s, m[t], n - LIST_LINES, n - 1, "End", VtMillis{20000}));
      highlighted = m[t].back().telephone;
      row = LIST_LINES - 1;
    }
    // Esc clears the find: the whole list, the record highlighted where it stood; F4 opens
    // the find line again.
    ASSERT_TRUE(kt_esc_then(s, [](VtSession* v) { return vt_row_text(v, 23).find("FIND") == std::string::npos; }));
    EXPECT_TRUE(whole_list_at(s, all, highlighted, row, "the whole list again"));
    vt_send_fkey(s, 4);
    ASSERT_TRUE(find_line_shows(s, "")) << vt_dump(s);
  }
  leave(s);
}

// ---- a directory that stores UTF-8 ---------------------------------------------------------

TEST(Find, AUtf8DirectoryFoldsEveryLetter) {
  KtDataDir dir("find_utf8");
  ASSERT_TRUE(make_people(dir, 3000, true));
  VtSessionPtr p = find_line_in(dir.path());
  ASSERT_TRUE(p);
  VtSession* s = p.get();
  // The plain forms Unicode's decompositions miss (ł, ø, đ, ß, þ), and letters typed as they
  // are written: Żółć finds what zolc finds.
  expect_texts(s, dir.path(),
               {"zolc", "Żółć", "MULLER", "orsted", "lukasz", "dorde", "strauss", "thora", "núñez söhne", "2927"},
               true);
  const std::vector<std::vector<Line>> zolc = matches_of(dir.path(), {"zolc", "Żółć"}, 3, true);
  EXPECT_GT(zolc[0].size(), size_t(LIST_LINES));
  EXPECT_EQ(zolc[0].size(), zolc[1].size()) << "zolc and Żółć find the same";
  leave(s);
}

// ---- kestrano search ---------------------------------------------------------------------

// The independent match as search's tsv prints it: first name, last name, telephone, company.
std::string as_tsv(const std::vector<Line>& m) {
  std::string out;
  for (const Line& l : m) out += l.first + "\t" + l.last + "\t" + l.telephone + "\t" + l.company + "\n";
  return out;
}

TEST(Search, TheCommandPrintsTheSameMatchInEachOrderAndFormat) {
  KtDataDir cp437("search_cp437");
  large_copy(cp437);
  KtDataDir utf8("search_utf8");
  ASSERT_TRUE(make_people(utf8, 3000, true));
  struct Case {
    const KtDataDir* dir;
    bool utf8;
    std::string args;  // after "search", before the text
    std::vector<std::string> words;
    int by;
  };
  const Case cases[] = {
      {&cp437, false, "--format tsv", {"mann"}, 1},
      {&cp437, false, "--by last --format tsv", {"SCHAEF"}, 3},
      {&cp437, false, "--by company --format tsv", {"ost", "2927"}, 4},
      {&cp437, false, "--format tsv", {"0114-29"}, 1},
      {&cp437, false, "--by first --format tsv", {"reiseb fischer"}, 2},
      {&utf8, true, "--by last --format tsv", {"zolc"}, 3},
      {&utf8, true, "--by last --format tsv", {"Żółć", "acme"}, 3},
      {&utf8, true, "--format tsv", {"ØRSTED"}, 1},
      {&utf8, true, "--format tsv", {"0926", "0973"}, 1},
  };
  for (const Case& c : cases) {
    std::string text;
    std::string operands;
    for (const std::string& w : c.words) {
      text += (text.empty() ? "" : " ") + w;
      operands += " " + quoted(w);
    }
    SCOPED_TRACE(c.args + " " + text);
    const std::vector<Line> m = matches(c.dir->path(), text, c.by, c.utf8);
    ASSERT_FALSE(m.empty()) << "every case finds something";
    std::string out;
    EXPECT_EQ(vt_run_command(kt_program_path() + " -C " + quoted(c.dir->path()) + " search " + c.args + operands, &out),
              0);
    EXPECT_EQ(out, as_tsv(m));
  }
  // Nothing holds it: exit 1 and nothing printed, header included; no words at all: exit 2.
  std::string out;
  EXPECT_EQ(vt_run_command(kt_program_path() + " -C " + quoted(cp437.path()) + " search wagner klein", &out), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(vt_run_command(kt_program_path() + " -C " + quoted(cp437.path()) + " search ' ' 2>&1", &out), 2);
  EXPECT_NE(out.find("search takes the words"), std::string::npos) << out;
  // csv and the table as list prints them, the header first.
  EXPECT_EQ(vt_run_command(kt_program_path() + " -C " + quoted(cp437.path()) + " search --format csv 0114-29", &out), 0);
  const std::vector<Line> one = matches(cp437.path(), "0114-29", 1, false);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(out, "First Name,Last Name,Telephone,Company\r\n" + one[0].first + "," + one[0].last + "," +
                     one[0].telephone + "," + one[0].company + "\r\n");
  EXPECT_EQ(vt_run_command(kt_program_path() + " -C " + quoted(cp437.path()) + " search 0114-29", &out), 0);
  EXPECT_EQ(out.substr(0, 10), "First Name");
  EXPECT_NE(out.find(one[0].telephone), std::string::npos);
  // find keeps its prefix: keys from the start of the field, case kept.
  EXPECT_EQ(vt_run_command(kt_program_path() + " -C " + quoted(cp437.path()) + " find --by last schae", &out), 1);
  EXPECT_EQ(vt_run_command(kt_program_path() + " -C " + quoted(cp437.path()) + " find --by last --format tsv mann", &out), 1);
  EXPECT_EQ(vt_run_command(kt_program_path() + " -C " + quoted(cp437.path()) + " search --by last --format tsv mann", &out), 0);
}

}  // namespace
