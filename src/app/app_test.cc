// The directory application driven on the memory device, with real data files in a
// temporary directory: start-up screen and files, the form's field sequence, Add, the
// duplicate check, the three search commands, the main menu and the two ways out.

#include <gtest/gtest.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "app/app.h"
#include "cli/cli_internal.h"
#include "base/base.h"
#include "base/test_dir.h"
#include "filemgr/filemgr.h"
#include "help/help.h"
#include "input/input.h"
#include "screen/screen.h"
#include "term/key_script.h"
#include "term/pc_keys.h"
#include "term/term.h"

namespace {

// ---------------------------------------------------------------- the key script
// Keys are served from the device's starved handler, so every key read first captures the
// screen as get_key has just brought it up to date; actions in the script run between keys
// (another copy of the program taking a lock, for example).
std::vector<std::vector<std::string>> screens;  // 24 rows at each key read
int starved = 0;

void capture_screen() {
  std::vector<std::string> rows;
  for (int r = 0; r < 24; ++r) rows.push_back(term_mem_row_text(r));
  screens.push_back(rows);
}

// Overrun: Esc and Return in turn get out of any field, menu or message box.
void leave_everything(int* scan, int* ch) {
  if (++starved > 300) {
    std::fputs("app_test: the key script ran out and the program kept reading\n", stderr);
    std::abort();
  }
  *scan = 0;
  *ch = (starved % 2) ? CHAR_ESC : CHAR_RETURN;
}

struct Keys {
  Keys& type(const char* text) {
    key_script_text(text);
    return *this;
  }
  Keys& enter() { return raw(SCAN_RETURN, CHAR_RETURN); }
  Keys& tab() { return raw(SCAN_TAB, CHAR_TAB); }
  Keys& esc() { return raw(SCAN_ESC, CHAR_ESC); }
  Keys& down() { return raw(SCAN_DOWN, CHAR_NONE); }  // clears the field being edited
  Keys& quit() { return raw(TERM_KEY_QUIT, 0); }
  Keys& raw(int scan, int ch) {
    key_script_key(scan, ch);
    return *this;
  }
  Keys& then(std::function<void()> action) {
    key_script_action(std::move(action));
    return *this;
  }
};

// The message line (screen line 24) as it stood at any key read.
bool message_shown(const std::string& text) {
  for (const auto& rows : screens) {
    if (rows[23].find(text) != std::string::npos) return true;
  }
  return false;
}
int times_shown(const std::string& text) {
  int n = 0;
  for (const auto& rows : screens) n += rows[23].find(text) != std::string::npos;
  return n;
}

// ---------------------------------------------------------------- the data file
std::string read_file(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// dBASE III: record count at 4, header length at 8, record length at 10 (little-endian).
struct Dbf {
  std::string bytes;
  long count() const { return get_le32(u(4)); }
  int header() const { return get_le16(u(8)); }
  int record_length() const { return get_le16(u(10)); }
  std::string record(int n) const {  // n from 1, deletion byte first
    return bytes.substr(header() + size_t(n - 1) * record_length(), record_length());
  }
  const unsigned char* u(size_t at) const {
    return reinterpret_cast<const unsigned char*>(bytes.data()) + at;
  }
};
Dbf read_dbf() { return Dbf{read_file("KESTRANS.DBF")}; }

std::string padded(const char* text, size_t width) {
  std::string s(text);
  s.resize(width, ' ');
  return s;
}
// The stored image of a live record: the blank deletion byte, then the four fields.
std::string image(const char* first, const char* last, const char* phone, const char* company) {
  return " " + padded(first, 20) + padded(last, 30) + padded(phone, 17) + padded(company, 30);
}

DirectoryRecord make_record(const char* first, const char* last, const char* phone,
                            const char* company) {
  DirectoryRecord r{};
  copy_to_field(r.firstname, first, 20);
  copy_to_field(r.lastname, last, 30);
  copy_to_field(r.telephone, phone, 17);
  copy_to_field(r.company, company, 30);
  return r;
}
std::string field_text(const char* field, int width) {
  char text[32];
  copy_from_field(text, field, width);
  return text;
}

// Another copy of the program on the same files: a second open, whose locks conflict with
// this copy's as another process's would.
int open_second_copy() {
  char base[] = "KESTRANS";
  int other = fm_open(base, DIRECTORY_RECORD_LENGTH, 2, directory_key_table(),
                      DIRECTORY_KEY_COUNT, directory_field_table());
  EXPECT_GT(other, 0);
  return other;
}
// The status a second copy gets looking the probe up exactly by key number: 0 when it can
// land on the record, -1 when this copy holds it locked.
int second_copy_finds(int key_number, const DirectoryRecord& probe) {
  int other = open_second_copy();
  if (other < 0) return other;
  fm_select_index(other, key_number);
  DirectoryRecord seek = probe;
  int result = fm_find_exact(other, &seek);
  fm_close(other);
  return result;
}

// Line 24 as show_prompt draws a prompt: the left part without its '^' marks from column 2,
// the part after '>' ending at column 79.
std::string prompt_line(const std::string& markup) {
  const size_t gt = markup.find('>');
  std::string left = markup.substr(0, gt);
  const std::string right = markup.substr(gt + 1);
  left.erase(std::remove(left.begin(), left.end(), '^'), left.end());
  std::string line(80, ' ');
  line.replace(1, left.size(), left);
  line.replace(79 - right.size(), right.size(), right);
  return line;
}

std::vector<int> help_keys;
void record_help(int help_key) { help_keys.push_back(help_key); }

void reset_everything() {
  term_close();
  screen_reset();
  input_reset();
  fm_reset();
  help_reset();
  app_reset();
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    ASSERT_TRUE(dir_.enter()) << dir_.path();
    key_script_reset();
    key_script_set_read_hook(capture_screen);
    key_script_set_overrun(leave_everything);
    screens.clear();
    starved = 0;
    reset_everything();
    open_device(true);
  }
  void TearDown() override {
    close_data_files();
    reset_everything();
    EXPECT_TRUE(dir_.remove_tree()) << dir_.path();
    EXPECT_EQ(starved, 0) << "the key script ran out";
    EXPECT_TRUE(key_script_done()) << key_script_left() << " scripted keys were not read";
  }
  static void open_device(bool colour) {
    term_open_memory(colour);
    term_mem_set_starved_handler(key_script_serve);
  }
  // Start-up as the program does it, with the files opened (created) in the temporary folder.
  static void start() {
    app_startup();
    ASSERT_EQ(open_data_files(), 0);
    ASSERT_EQ(data_file(), 0);
  }
  static void add(const char* first, const char* last, const char* phone, const char* company) {
    DirectoryRecord r = make_record(first, last, phone, company);
    ASSERT_EQ(fm_addrec(data_file(), &r), 0);
  }
  // The text of a field area on the form as it was at screen capture i (rows and columns of
  // the base window, which starts at screen line 1).
  static std::string form_text(size_t i, int row, int col, int width) {
    return screens.at(i)[row - 1].substr(col - 1, width);
  }

  TempDir dir_{"kestrano_app_"};
};

// ---------------------------------------------------------------- start-up

TEST_F(AppTest, StartupCreatesTheFilesAndMakesTheSettings) {
  start();
  for (const char* name :
       {"KESTRANS.DBF", "KESTRAN1.NDX", "KESTRAN2.NDX", "KESTRAN3.NDX", "KESTRAN4.NDX"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::filesystem::exists(name));
  }
  Dbf dbf = read_dbf();
  EXPECT_EQ(dbf.count(), 0);
  EXPECT_EQ(dbf.record_length(), 98);
  EXPECT_EQ(dbf.header(), 32 + 4 * 32 + 1);
  EXPECT_EQ(dbf.bytes.substr(32, 9), std::string("FIRSTNAME"));

  EXPECT_EQ(get_insert_mode(), 0);
  EXPECT_STREQ(get_editor_name(), "qc");
  EXPECT_EQ(std::memcmp(attribute_table(), app_colour_attributes, 16), 0);
  EXPECT_EQ(std::memcmp(app_colour_attributes, colour_attribute_table, 16), 0);
  EXPECT_EQ(std::memcmp(app_mono_attributes, mono_attribute_table, 16), 0);

  const int16_t expected_keys[21] = {50, 17, 0, 0, 0, 0, 20, 1, 0, 0, 20, 30, 1, 0, 0,
                                     67, 30, 1, 0, 0, -1};
  EXPECT_EQ(std::memcmp(directory_key_table(), expected_keys, sizeof expected_keys), 0);
  const int16_t offsets[4] = {0, 20, 50, 67};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(directory_field_table()[i].offset, offsets[i]) << i;
}

TEST_F(AppTest, MonochromeInstallsTheMonochromeTable) {
  term_close();
  screen_reset();
  open_device(false);
  app_startup();
  EXPECT_EQ(colour_mode(), 0);
  EXPECT_EQ(std::memcmp(attribute_table(), app_mono_attributes, 16), 0);
}

TEST_F(AppTest, StartupScreenLayout) {
  start();
  // The box reached the screen before the files were opened, so it was seen while they
  // opened; its closing shows only at the next update.
  EXPECT_EQ(term_mem_row_text(22).substr(24, 29), "Opening Files ... Please Wait");
  screen_update();
  // Row 13 from column 2: the two pieces of the sentence meet without a gap.
  EXPECT_EQ(term_mem_row_text(12).substr(1, 74),
            "'KESTRANO'--Name and telephone number cross-reference.  Press F1 for help.");
  EXPECT_EQ(term_mem_row_text(2).substr(35, 8), "KESTRANO");
  EXPECT_EQ(term_mem_row_text(4).substr(3, 10), "First Name");
  EXPECT_EQ(term_mem_row_text(4).substr(36, 9), "Last Name");
  EXPECT_EQ(term_mem_row_text(6).substr(4, 9), "Telephone");
  EXPECT_EQ(term_mem_row_text(6).substr(34, 12), "Company Name");
  EXPECT_NE(term_mem_row_text(14).find("Kestrano 1.0"), std::string::npos);
  // The "Please Wait" box over lines 22 to 24 is gone again.
  EXPECT_EQ(term_mem_row_text(21).find("Please Wait"), std::string::npos);

  struct BoxCell {
    int row, col, code;
  };
  const BoxCell cells[] = {
      {2, 35, 35}, {2, 36, 40}, {2, 43, 40}, {2, 44, 34}, {3, 35, 41}, {3, 44, 41},
      {4, 3, 2},   {4, 4, 7},   {4, 34, 7},  {4, 35, 36}, {4, 36, 40}, {4, 43, 40},
      {4, 44, 37}, {4, 45, 7},  {4, 77, 7},  {4, 78, 1},  {5, 3, 8},   {6, 3, 8},
      {7, 3, 8},   {5, 78, 8},  {7, 78, 8},  {8, 3, 3},   {8, 4, 7},   {8, 77, 7},
      {8, 78, 4},
  };
  for (const BoxCell& c : cells) {
    SCOPED_TRACE(testing::Message() << "row " << c.row << " col " << c.col);
    TermCell cell = term_mem_cell(c.row - 1, c.col - 1);
    EXPECT_EQ(cell.ch, box_chars[c.code - 1]);
    EXPECT_EQ(cell.attr, app_colour_attributes[1]);
  }
  // A double line joins the single line of the frame at the title box's lower corners.
  EXPECT_EQ(term_mem_cell(3, 34).ch, 0xC8);
  EXPECT_EQ(term_mem_cell(3, 43).ch, 0xBC);

  // The empty form: '_' over each field area in the field colour.
  struct Area {
    int row, col, width;
  };
  for (const Area& a : {Area{7, 15, 17}, Area{5, 15, 20}, Area{5, 48, 30}, Area{7, 48, 30}}) {
    SCOPED_TRACE(testing::Message() << "area " << a.row << "," << a.col);
    EXPECT_EQ(term_mem_row_text(a.row - 1).substr(a.col - 1, a.width), std::string(a.width, '_'));
    EXPECT_EQ(term_mem_cell(a.row - 1, a.col - 1).attr, app_colour_attributes[2]);
    EXPECT_NE(term_mem_row_text(a.row - 1)[a.col - 1 + a.width], '_');
  }
}

TEST_F(AppTest, FailedOpenEndsWithoutTheMenuAndLeavesTheBoxUp) {
  std::ofstream("KESTRANS.DBF") << "not a data file";
  for (int i = 0; i < 8; ++i) Keys().enter();  // for the file manager's message boxes
  EXPECT_EXIT(
      {
        app_startup();
        // Runs inside program_exit, before the screen is cleared.
        set_exit_handler([] {
          // A message box closed just before is taken off the stack at the next update.
          int windows = 0;
          for (Window* w = window_stack(); w; w = w->next_up) {
            windows += !(w->win_state & WIN_CLOSING);
          }
          screen_update();
          const bool frame = term_mem_cell(21, 0).ch == 0xDA && term_mem_cell(21, 79).ch == 0xBF &&
                             term_mem_cell(22, 0).ch == 0xB3 && term_mem_cell(23, 0).ch == 0xC0 &&
                             term_mem_cell(23, 79).ch == 0xD9 &&
                             term_mem_cell(21, 0).attr == app_colour_attributes[1];
          std::fprintf(stderr, "%d windows, frame %s, text [%s], menu %s, messages %zu\n", windows,
                       frame ? "single" : "wrong", term_mem_row_text(22).substr(24, 29).c_str(),
                       term_mem_row_text(0).find("Add") == std::string::npos ? "absent" : "shown",
                       screens.size());
        });
        open_data_files();
        std::fputs("open_data_files returned\n", stderr);
      },
      testing::ExitedWithCode(0),
      "2 windows, frame single, text \\[Opening Files ... Please Wait\\], menu absent, "
      "messages [1-8]\n");
  key_script_clear();  // the keys were read in the child
}

// ---------------------------------------------------------------- the form

TEST(NextField, Table) {
  struct Case {
    int exit_code, field, next;
  } cases[] = {{0, 1, 2}, {0, 4, 5}, {1, 0, 1}, {2, 1, 0}, {2, 3, 2}, {3, 2, -1}, {3, 4, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.exit_code << "," << c.field);
    EXPECT_EQ(next_field(c.exit_code, c.field), c.next);
  }
}

TEST_F(AppTest, AddFormSequence) {
  start();
  struct Case {
    const char* name;
    std::function<void(Keys&)> keys;
    int result;
    const char *phone, *first, *last, *company;
  } cases[] = {
      {"Tab on Telephone stays there",
       [](Keys& k) { k.type("555").tab().type("777").enter().esc(); }, KEY_ESC, "777", "", "",
       ""},
      {"Tab from Last Name goes to First Name and drops the typing",
       [](Keys& k) {
         k.type("111").enter().type("Ann").enter().type("Smith").tab().type("Bob").enter().esc();
       },
       KEY_ESC, "111", "Bob", "", ""},
      {"Esc leaves at once", [](Keys& k) { k.type("222").enter().type("Al").esc(); }, KEY_ESC,
       "222", "", "", ""},
      {"Enter through all four completes the form",
       [](Keys& k) { k.type("333").enter().type("Ann").enter().type("Lee").enter().type("Acme").enter(); },
       0, "333", "Ann", "Lee", "Acme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_current_record();
    set_current_field(1);
    Keys k;
    c.keys(k);
    EXPECT_EQ(edit_form(1), c.result);
    EXPECT_TRUE(key_script_done());
    key_script_clear();
    const DirectoryRecord& r = current_record();
    EXPECT_EQ(field_text(r.telephone, 17), c.phone);
    EXPECT_EQ(field_text(r.firstname, 20), c.first);
    EXPECT_EQ(field_text(r.lastname, 30), c.last);
    EXPECT_EQ(field_text(r.company, 30), c.company);
    EXPECT_EQ(current_field(), c.result == 0 ? 5 : 0);
  }
}

TEST_F(AppTest, ChangeFormSkipsTelephoneAndGoesRound) {
  start();
  current_record() = make_record("Ann", "", "555", "");
  set_current_field(0);
  // First Name accepted unchanged, Last Name typed, then Tab back three times: from Company
  // to Last Name, to First Name, and from First Name it stays on First Name.
  Keys().enter().type("Lee").enter().tab().tab().tab().type("Bob").enter().enter().type("Co").enter();
  EXPECT_EQ(edit_form(2), 0);
  const DirectoryRecord& r = current_record();
  EXPECT_EQ(field_text(r.telephone, 17), "555");
  EXPECT_EQ(field_text(r.firstname, 20), "Bob");
  EXPECT_EQ(field_text(r.lastname, 30), "Lee");
  EXPECT_EQ(field_text(r.company, 30), "Co");
}

TEST_F(AppTest, CheckTelephoneRefusesALiveDuplicateOnly) {
  start();
  add("Ann", "Lee", "555", "Acme");
  add("Bob", "Old", "666", "Gone");
  // Delete the record of 666: a number of a deleted record counts as new.
  fm_select_index(data_file(), 1);
  DirectoryRecord probe = make_record("", "", "666", "");
  ASSERT_EQ(fm_find_exact(data_file(), &probe), 0);
  ASSERT_EQ(fm_delrec(data_file()), 0);

  struct Case {
    const char* phone;
    int exit_code, next;
    bool message;
  } cases[] = {{"555", 0, 1, true}, {"555", KEY_TAB, 0, false}, {"556", 0, 2, false},
               {"666", 0, 2, false}, {"555", KEY_ESC, -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.phone << " exit " << c.exit_code);
    screens.clear();
    current_record() = make_record("", "", c.phone, "");
    if (c.message) Keys().enter();  // dismisses the message box
    EXPECT_EQ(check_telephone(c.exit_code, 1, 1), c.next);
    EXPECT_EQ(message_shown("Record Exists - Duplicate Key Value"), c.message);
    // The check leaves no record locked: a second copy can land on 555.
    EXPECT_EQ(second_copy_finds(1, make_record("", "", "555", "")), 0);
  }
}

// ---------------------------------------------------------------- Add

TEST_F(AppTest, AddWritesTheRecordAndStartsAnewForm) {
  start();
  Keys()
      .type("555-1234").enter().type("John").enter().type("Smith").enter().type("Acme").enter()
      .type("555-9999").enter().esc();
  cmd_add();
  close_data_files();
  Dbf dbf = read_dbf();
  ASSERT_EQ(dbf.count(), 1);
  EXPECT_EQ(dbf.record(1), image("John", "Smith", "555-1234", "Acme"));
  EXPECT_EQ(form_state(), -1);
  // The prompt line of Add was shown, and the second pass started with a blank form.
  ASSERT_FALSE(screens.empty());
  EXPECT_NE(screens[0][23].find("Help  Tab Back  Enter Accept  Esc Exit"), std::string::npos);
  EXPECT_NE(screens[0][23].find(" ADD "), std::string::npos);
  // 25 keys complete the first form; the 26th read is the second form's first key.
  ASSERT_GT(screens.size(), 25u);
  EXPECT_EQ(form_text(25, 5, 15, 20), std::string(20, '_'));
  EXPECT_EQ(form_text(25, 5, 48, 30), std::string(30, '_'));
  EXPECT_EQ(form_text(25, 7, 48, 30), std::string(30, '_'));
  // Esc left the form: it is blank again and nothing more was added.
  screen_update();
  EXPECT_EQ(term_mem_row_text(6).substr(14, 17), std::string(17, '_'));
}

TEST_F(AppTest, AddRefusesADuplicateTelephoneUntilItIsChanged) {
  start();
  add("Ann", "Lee", "555", "Acme");
  // 555 Enter: refused, box dismissed; the cursor stays on Telephone, where 556 is typed.
  Keys().type("555").enter().enter().down().type("556").enter().type("Bo").enter().enter().enter().esc();
  cmd_add();
  EXPECT_EQ(times_shown("Record Exists - Duplicate Key Value"), 1);
  close_data_files();
  Dbf dbf = read_dbf();
  ASSERT_EQ(dbf.count(), 2);
  EXPECT_EQ(dbf.record(2), image("Bo", "", "556", ""));
}

// The telephone was free when the field was left, and another copy stored it before the
// form was completed: the add looks again under the write lock and refuses, keeping the form.
TEST_F(AppTest, AddRefusesANumberAnotherCopyStoredAfterTheFieldWasLeft) {
  start();
  Keys()
      .type("555").enter().type("Ann").enter().type("Lee").enter()
      .then([&] {
        int other = open_second_copy();
        DirectoryRecord r = make_record("Bob", "Baker", "555", "Bolt");
        ASSERT_EQ(fm_addrec(other, &r), 0);
        fm_close(other);
      })
      .type("Acme").enter()
      .enter()  // dismisses the box
      .esc();
  cmd_add();
  EXPECT_EQ(times_shown("Record Exists - Duplicate Key Value"), 1);
  size_t at = 0;
  while (screens[at][23].find("Record Exists") == std::string::npos) ++at;
  ASSERT_GT(screens.size(), at + 1);
  // The next pass edits the telephone again, with the value typed.
  EXPECT_EQ(form_text(at + 1, 7, 15, 17), "555" + std::string(14, '_'));
  close_data_files();
  Dbf dbf = read_dbf();
  ASSERT_EQ(dbf.count(), 1);
  EXPECT_EQ(dbf.record(1), image("Bob", "Baker", "555", "Bolt"));
}

TEST_F(AppTest, FailedAddKeepsTheTypedValuesForTheNextPass) {
  start();
  int other = -1;
  Keys()
      .type("555").enter().type("Ann").enter().type("Lee").enter()
      // Another copy holds the directory's write lock (a batch of adds under way) while the
      // form is completed: the add fails once its wait is over.
      .then([&] {
        other = open_second_copy();
        ASSERT_EQ(fm_batch_begin(other), 0);
      })
      .type("Acme").enter()
      .enter()  // dismisses the status box
      .then([&] {
        fm_batch_abort(other);
        fm_close(other);
      })
      .enter().enter().enter().enter()  // each typed value is back in its field: accept them
      .esc();
  cmd_add();
  ASSERT_TRUE(message_shown("I/O ERROR"));
  size_t at = 0;
  while (screens[at][23].find("I/O ERROR") == std::string::npos) ++at;
  ASSERT_GT(screens.size(), at + 2);
  // The next pass starts on a blanked form; the field being edited shows its kept value.
  EXPECT_EQ(form_text(at + 1, 7, 15, 17), "555" + std::string(14, '_'));
  EXPECT_EQ(form_text(at + 1, 5, 15, 20), std::string(20, '_'));
  EXPECT_EQ(form_text(at + 1, 5, 48, 30), std::string(30, '_'));
  EXPECT_EQ(form_text(at + 1, 7, 48, 30), std::string(30, '_'));
  EXPECT_EQ(form_text(at + 2, 5, 15, 20), "Ann" + std::string(17, '_'));
  close_data_files();
  Dbf dbf = read_dbf();
  ASSERT_EQ(dbf.count(), 1);
  EXPECT_EQ(dbf.record(1), image("Ann", "Lee", "555", "Acme"));
}

// ---------------------------------------------------------------- Inquire

TEST_F(AppTest, InquireBrowsingMessages) {
  start();
  add("Al", "Adams", "100", "A");
  add("Sam", "Smith", "200", "B");
  add("Sid", "Smithers", "300", "C");
  struct Case {
    const char* name;
    const char* match;  // hot letter in the match window
    const char* value;
    std::vector<int> browse;  // keys at the browse prompt: 1 Enter, 2 Tab
    const char* message;
    const char* last_shown;  // last name on the form when the message came
  } cases[] = {
      {"partial runs to the end", "P", "Smi", {1, 1}, "End of File", "Smithers"},
      {"exact stops at the next key", "E", "Smith", {1}, "No More Matching Records", "Smith"},
      {"back from the first entry", "P", "Adams", {2}, "Top of File", "Adams"},
      {"exact value not in the index", "E", "Zed", {}, "Record Does Not Exist", "Zed"},
      {"partial beyond every key", "P", "Zz", {}, "Record Does Not Exist", "Zz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screens.clear();
    Keys k;
    k.type("L").type(c.match).type(c.value).enter();
    for (int key : c.browse) key == 1 ? k.enter() : k.tab();
    k.enter();  // dismisses the message box
    k.esc();    // the search field again: leave the command
    cmd_inquire();
    ASSERT_TRUE(message_shown(c.message));
    // The capture taken while the message box waited: the form shows the record reached.
    size_t at = 0;
    while (screens[at][23].find(c.message) == std::string::npos) ++at;
    EXPECT_EQ(form_text(at, 5, 48, 30), padded(c.last_shown, 30));
    // The browse prompt was up after each record shown.
    EXPECT_EQ(at >= 1 && !c.browse.empty(),
              screens[at - 1][23].find("Next  Tab Prev  Esc Exit") != std::string::npos);
    // The search field comes back offering the record buffer as it stood: it is cleared
    // only when the command starts.
    ASSERT_GT(screens.size(), at + 1);
    EXPECT_EQ(form_text(at + 1, 5, 48, 30),
              c.last_shown + std::string(30 - std::strlen(c.last_shown), '_'));
    EXPECT_TRUE(key_script_done());
  }
}

TEST_F(AppTest, InquireStepsBothWaysAndNeverKeepsALock) {
  start();
  add("Al", "Adams", "100", "A");
  add("Sam", "Smith", "200", "B");
  add("Sid", "Smithers", "300", "C");
  // While Inquire shows Smith, a second copy can land on Smith: Inquire holds no lock.
  int other_result = -99;
  Keys()
      .type("L").type("P").type("Smith").enter()
      .then([&] { other_result = second_copy_finds(3, make_record("", "Smith", "", "")); })
      .enter().tab().tab().esc();
  cmd_inquire();
  EXPECT_EQ(other_result, 0);
  // Smith, Smithers (Enter), Smith (Tab), Adams (Tab), then Esc at the browse prompt.
  std::vector<std::string> shown;
  for (size_t i = 8; i < screens.size(); ++i) shown.push_back(form_text(i, 5, 48, 8));
  EXPECT_EQ(shown, (std::vector<std::string>{"Smith   ", "Smithers", "Smith   ", "Adams   "}));
  EXPECT_FALSE(message_shown("Top of File"));
}

TEST_F(AppTest, BrowseKeyPassesOverEveryOtherKey) {
  start();
  help_keys.clear();
  set_help_handler(record_help);
  struct Case {
    const char* name;
    int scan, ch, result;
  } cases[] = {{"Enter", SCAN_RETURN, CHAR_RETURN, KEY_RETURN},
               {"Tab", SCAN_TAB, CHAR_TAB, KEY_TAB},
               {"Esc", SCAN_ESC, CHAR_ESC, KEY_ESC}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screens.clear();
    // A letter, F1, Down and Backspace first: none of them ends the wait; F1 asks for the
    // help on browsing.
    Keys().type("x").raw(SCAN_F1, CHAR_NONE).down().raw(SCAN_BACKSPACE, CHAR_BACKSPACE);
    Keys().raw(c.scan, c.ch);
    help_keys.clear();
    EXPECT_EQ(browse_key(), c.result);
    EXPECT_TRUE(key_script_done());
    ASSERT_EQ(screens.size(), 5u);
    EXPECT_EQ(screens[0][23],
              prompt_line("^F1^ Help  ^Enter^ Next  ^Tab^ Prev  ^Esc^ Exit > INQUIRE "));
    EXPECT_EQ(help_keys, std::vector<int>{31});
  }
}

// ---------------------------------------------------------------- Change and Delete

TEST_F(AppTest, ChangeNoLeavesTheFileByteForByteAndReleasesTheLock) {
  start();
  add("John", "Smith", "555", "Acme");
  close_data_files();
  std::string before = read_file("KESTRANS.DBF");
  fm_reset();
  ASSERT_EQ(open_data_files(), 0);

  Keys().type("T").type("E").type("555").enter().type("Jack").enter().esc().type("N").esc();
  cmd_change();
  EXPECT_TRUE(message_shown("Write Changes back to File ? YES"));
  // The record is free again: a second copy lands on it.
  EXPECT_EQ(second_copy_finds(1, make_record("", "", "555", "")), 0);
  close_data_files();
  EXPECT_EQ(read_file("KESTRANS.DBF"), before);
}

TEST_F(AppTest, ChangeYesWritesFieldsLeftWithEnterOnly) {
  start();
  add("John", "Smith", "555", "Acme");
  add("Eve", "Young", "777", "Beta");
  int locked_elsewhere = -99;
  Keys()
      .type("L").type("P").type("Smi").enter()
      // Shown and locked: a second copy cannot land on it.
      .then([&] { locked_elsewhere = second_copy_finds(1, make_record("", "", "555", "")); })
      .type("Jack").enter().down().type("Jones").enter().type("Typed").esc()
      .type("Y")
      .esc();  // the SEARCH field of the next search
  cmd_change();
  EXPECT_EQ(locked_elsewhere, -1);
  EXPECT_TRUE(message_shown("Write Changes back to File ? "));
  EXPECT_NE(screens.back()[23].find("SEARCH"), std::string::npos);
  // Each search of Change starts from an empty record.
  EXPECT_EQ(form_text(screens.size() - 1, 5, 48, 30), std::string(30, '_'));
  close_data_files();
  Dbf dbf = read_dbf();
  ASSERT_EQ(dbf.count(), 2);
  EXPECT_EQ(dbf.record(1), image("Jack", "Jones", "555", "Acme"));
  EXPECT_EQ(dbf.record(2), image("Eve", "Young", "777", "Beta"));
}

TEST_F(AppTest, ChangeGoesOnFromCompanyNameToFirstName) {
  start();
  add("John", "Smith", "555", "Acme");
  Keys()
      .type("T").type("E").type("555").enter()
      .enter().enter().enter()     // First Name, Last Name and Company Name accepted as they are
      .down().type("Jim").enter()  // First Name again
      .esc().type("Y")
      .esc();
  cmd_change();
  close_data_files();
  EXPECT_EQ(read_dbf().record(1), image("Jim", "Smith", "555", "Acme"));
}

TEST_F(AppTest, ChangeShowsAWriteThatAnotherCopyBlocked) {
  start();
  add("John", "Smith", "555", "Acme");
  int other = -1;
  Keys()
      .type("T").type("E").type("555").enter().type("Jack").enter().esc()
      // Another copy holds the directory's write lock (a batch of adds) while the question
      // is up.
      .then([&] {
        other = open_second_copy();
        ASSERT_EQ(fm_batch_begin(other), 0);
      })
      .type("Y")
      .enter()  // dismisses the status box
      .then([&] {
        fm_batch_abort(other);
        fm_close(other);
      })
      .esc();
  cmd_change();
  EXPECT_TRUE(message_shown("I/O ERROR"));
  close_data_files();
  EXPECT_EQ(read_dbf().record(1), image("John", "Smith", "555", "Acme"));
}

TEST_F(AppTest, DeleteYesMarksTheRecordAndNoKeepsIt) {
  start();
  add("John", "Smith", "555", "Acme");
  add("Eve", "Young", "777", "Beta");
  Keys()
      .type("T").type("E").type("777").enter().type("N")  // declined
      .enter().type("Y")  // the search field offers 777 again: Enter finds it, Yes deletes
      .enter().enter()    // searching again: Record Does Not Exist, dismissed
      .esc();
  cmd_delete();
  EXPECT_TRUE(message_shown("Really Delete This Record ? "));
  EXPECT_TRUE(message_shown("Record Does Not Exist"));
  close_data_files();
  Dbf dbf = read_dbf();
  ASSERT_EQ(dbf.count(), 2);
  EXPECT_EQ(dbf.record(1), image("John", "Smith", "555", "Acme"));
  EXPECT_EQ(dbf.record(2).substr(1), image("Eve", "Young", "777", "Beta").substr(1));
  EXPECT_EQ(dbf.record(2)[0], '*');
}

TEST_F(AppTest, EscInKeySelectionReturnsAtOnce) {
  start();
  Keys().esc().esc().esc();
  cmd_change();
  cmd_delete();
  cmd_inquire();
  EXPECT_EQ(screens.size(), 3u);
}

// ---------------------------------------------------------------- prompt lines

TEST_F(AppTest, PromptLinesOfEachCommand) {
  start();
  add("Ann", "Lee", "555", "Acme");
  const std::string add_prompt =
      prompt_line("^F1^ Help  ^Tab^ Back  ^Enter^ Accept  ^Esc^ Exit> ADD ");
  const std::string search = prompt_line("^F1^ Help  ^Enter^ Select  ^Esc^ Exit> SEARCH ");
  const std::string change =
      prompt_line("^F1^ Help  ^Enter^ Next  ^Tab^ Prev  ^Esc^ Write> CHANGE ");
  const std::string del = prompt_line("^F1^ Help  ^Enter^ Select  ^Esc^ Exit> DELETE ");
  const std::string inquire = prompt_line("^F1^ Help  ^Enter^ Select  ^Esc^ Exit> INQUIRE ");
  const std::string browse =
      prompt_line("^F1^ Help  ^Enter^ Next  ^Tab^ Prev  ^Esc^ Exit > INQUIRE ");
  const std::vector<std::string> known = {add_prompt, search, change, del, inquire, browse};
  struct Case {
    const char* name;
    std::function<void(Keys&)> keys;
    void (*command)();
    std::vector<std::string> seen;  // the prompt lines at the key reads, in turn
  } cases[] = {
      {"Add", [](Keys& k) { k.esc(); }, cmd_add, {add_prompt}},
      {"Change: SEARCH for each search, CHANGE while editing",
       [](Keys& k) { k.type("T").type("E").type("555").enter().esc().type("N").esc(); }, cmd_change,
       {search, change, search}},
      {"Delete: drawn once",
       [](Keys& k) { k.type("T").type("E").type("555").enter().type("N").esc(); }, cmd_delete,
       {del}},
      {"Inquire: the browse prompt stays up for the next search after a failure",
       [](Keys& k) { k.type("T").type("P").type("555").enter().enter().enter().esc(); },
       cmd_inquire, {inquire, browse}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screens.clear();
    Keys k;
    c.keys(k);
    c.command();
    EXPECT_TRUE(key_script_done());
    // Line 24 also carries the questions, messages and the key selection's own prompt.
    std::vector<std::string> seen;
    for (const auto& rows : screens) {
      if (std::find(known.begin(), known.end(), rows[23]) == known.end()) continue;
      if (seen.empty() || seen.back() != rows[23]) seen.push_back(rows[23]);
    }
    EXPECT_EQ(seen, c.seen);
  }
}

// ---------------------------------------------------------------- help keys

TEST_F(AppTest, F1AsksForTheHelpKeyOfEachFieldQuestionAndMenu) {
  start();
  add("Ann", "Lee", "555", "Acme");
  help_keys.clear();
  set_help_handler(record_help);
  const int f1 = SCAN_F1;
  // Add: F1 in each of the four fields in editing order.
  Keys().raw(f1, 0).type("1").enter().raw(f1, 0).enter().raw(f1, 0).enter().raw(f1, 0).esc();
  cmd_add();
  // Change and Delete: F1 at their questions.
  Keys().type("T").type("E").type("555").enter().esc().raw(f1, 0).type("N").esc();
  cmd_change();
  Keys().type("T").type("E").type("555").enter().raw(f1, 0).type("N").esc();
  cmd_delete();
  // The main menu.
  Keys().raw(f1, 0).esc();
  main_menu_loop();
  EXPECT_EQ(help_keys, (std::vector<int>{26, 27, 28, 29, 5, 4, 25}));
}

// ---------------------------------------------------------------- main menu and exit

TEST_F(AppTest, MainMenuDispatchAndExit) {
  start();
  struct Case {
    const char* name;
    std::function<void(Keys&)> keys;
    int result;
  } cases[] = {
      {"Esc ends", [](Keys& k) { k.esc(); }, -1},
      {"x chooses eXit", [](Keys& k) { k.type("x"); }, 4},
      {"Inquire, then Enter runs it again", [](Keys& k) { k.type("I").esc().enter().esc().esc(); },
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screens.clear();
    Keys k;
    c.keys(k);
    EXPECT_EQ(main_menu_loop(), c.result);
    EXPECT_TRUE(key_script_done());
  }
  // After Inquire returned, the menu came back with INQUIRE highlighted (its upper-case form).
  ASSERT_GE(screens.size(), 3u);
  EXPECT_EQ(screens[2][0].substr(43, 7), "INQUIRE");
  EXPECT_EQ(screens[2][0].substr(22, 3), "Add");
}

TEST_F(AppTest, TerminateSignalClosesTheFilesAndExits) {
  start();
  add("Ann", "Lee", "555", "Acme");
  // The exit handler runs inside program_exit, after the terminate handler's own work.
  EXPECT_EXIT(
      {
        set_exit_handler([] {
          std::fputs(data_file() < 0 ? "data file closed\n" : "data file open\n", stderr);
        });
        Keys().type("666").enter().quit();
        cmd_add();
      },
      testing::ExitedWithCode(0), "data file closed");
  // The files were closed in order: a fresh open finds the record through its index.
  close_data_files();
  fm_reset();
  ASSERT_EQ(open_data_files(), 0);
  fm_select_index(data_file(), 3);
  DirectoryRecord seek = make_record("", "Lee", "", "");
  EXPECT_EQ(fm_find_exact(data_file(), &seek), 0);
  EXPECT_EQ(field_text(seek.telephone, 17), "555");
}

TEST(ProgramEntry, RefusesToRunWithoutATerminal) {
  std::string program = std::string(KESTRANO_BINARY_DIR) + "/kestrano";
  ASSERT_TRUE(std::filesystem::exists(program)) << program;
  TempDir dir("kestrano_noterm_");
  ASSERT_TRUE(dir.made());
  std::string err = dir.file("err");
  std::string cmd = "cd " + dir.path() + " && " + program + " </dev/null >/dev/null 2>" + err;
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(read_file(err.c_str()).find("terminal"), std::string::npos);
  // Nothing was created where it was started.
  EXPECT_FALSE(std::filesystem::exists(dir.file("KESTRANS.DBF")));
}

}  // namespace
