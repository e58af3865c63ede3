/*
 * Gives the help tests a scripted keyboard, a screen held in memory and help files built byte by
 * byte in the working directory. SetUp moves into a temporary directory, resets the modules'
 * global state and opens the memory device; queued keys are then served as the program asks for
 * them, and TearDown fails a test that left some unread.
 */
#include "help/help_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base.h"
#include "help/help.h"
#include "help/help_internal.h"
#include "input/input.h"
#include "screen/key_codes_testing.h"
#include "screen/screen.h"
#include "term/key_script.h"
#include "term/term.h"


void script_key(int key, int times) {
  const PcKey code = pc_key_of(key);
  key_script_key(code.scan, code.ch, times);
}
void script_text(const char* text) { key_script_text(text); }
void script_do(std::function<void()> step) { key_script_action(std::move(step)); }
void script_clear() { key_script_clear(); }
bool script_done() { return key_script_done(); }

std::string screen_line(int line) { return term_mem_row_text(line - 1); }

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string default_header() { return "0c01500c01104" + std::string(27, '0'); }

// Each offset is taken before the entry is appended: "one\r\n" with its form feed is 6 bytes, so
// the next entry starts at 46. The length leaves out the header, and the six leading zero bytes
// are record 0.
void make_help_files(const std::vector<std::string>& texts, const std::string& header) {
  std::string hlp;
  std::string ndx(6, '\0');
  for (const std::string& t : texts) {
    std::string text = t + "\f";
    unsigned char rec[6];
    put_le32(rec, uint32_t(hlp.size()));
    put_le16(rec + 4, uint16_t(text.size()));
    ndx.append(reinterpret_cast<char*>(rec), 6);
    hlp += (header.empty() ? default_header() : header) + text;
  }
  write_file("kestrano.HLP", hlp);
  write_file("kestrano.NDX", ndx);
}

void HelpFixture::SetUp() {
  ASSERT_TRUE(temp_.made());
  dir_ = temp_.path();
  ASSERT_TRUE(temp_.enter()) << dir_;
  key_script_reset();
  help_reset();
  input_reset();
  screen_reset();
  term_open_memory();
  term_mem_set_starved_handler(key_script_serve);
  win_open(1, 1, 24, 80);
  screen_update();
  // Comes after help_reset, which clears the stored file name; the call drops the extension.
  help_set_file("", "kestrano.hlp");
  set_help_handler(help_request);
}

void HelpFixture::TearDown() {
  // Checked before script_clear, which would hide unread keys.
  EXPECT_TRUE(script_done()) << "keys left in the script";
  script_clear();
  help_reset();
  set_help_handler(nullptr);
  input_reset();
  term_close();
  screen_reset();
  ASSERT_TRUE(temp_.leave());
  ASSERT_TRUE(temp_.remove_tree()) << dir_;
}
