#include "help/help_test_util.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base.h"
#include "help/help.h"
#include "help/help_internal.h"
#include "input/input.h"
#include "screen/screen.h"
#include "term/term.h"

namespace {
// One step of a key script: a key (scan, ch), or an action when action is set.
struct Step {
  int scan = 0;
  int ch = 0;
  std::function<void()> action;
};
std::deque<Step> script;

std::pair<int, int> scan_and_char(int key) {
  switch (key) {
    case KEY_RETURN: return {28, 13};
    case KEY_TAB: return {15, 9};
    case KEY_ESC: return {1, 27};
    case KEY_BACKSPACE: return {14, 8};
    case KEY_LEFT: return {75, 0};
    case KEY_RIGHT: return {77, 0};
    case KEY_UP: return {72, 0};
    case KEY_DOWN: return {80, 0};
    case KEY_INS: return {82, 0};
    case KEY_DEL: return {83, 0};
    case KEY_HOME: return {71, 0};
    case KEY_END: return {79, 0};
    case KEY_PGUP: return {73, 0};
    case KEY_PGDN: return {81, 0};
    default: break;
  }
  if (key >= KEY_F1 && key <= KEY_F10) return {59 + key - KEY_F1, 0};
  return {0, key};
}

void starved(int* scan, int* ch) {
  while (!script.empty()) {
    Step step = std::move(script.front());
    script.pop_front();
    if (!step.action) {
      *scan = step.scan;
      *ch = step.ch;
      return;
    }
    step.action();
  }
  fputs("help test: the key script ran out\n", stderr);
  fflush(stderr);
  _exit(3);
}
}  // namespace

void script_key(int key, int times) {
  const std::pair<int, int> code = scan_and_char(key);
  for (int i = 0; i < times; ++i) script.push_back(Step{code.first, code.second, {}});
}
void script_text(const char* text) {
  for (const char* p = text; *p; ++p) script.push_back(Step{0, static_cast<unsigned char>(*p), {}});
}
void script_do(std::function<void()> step) { script.push_back(Step{0, 0, std::move(step)}); }
void script_clear() { script.clear(); }
bool script_done() { return script.empty(); }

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
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  old_cwd_ = cwd;
  char tmpl[] = "/tmp/help_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  script_clear();
  help_reset();
  input_reset();
  screen_reset();
  term_open_memory();
  term_mem_set_starved_handler(starved);
  win_open(1, 1, 24, 80);
  screen_update();
  help_set_file("", "kestrano.hlp");
  set_help_handler(help_request);
}

void HelpFixture::TearDown() {
  EXPECT_TRUE(script_done()) << "keys left in the script";
  script_clear();
  help_reset();
  set_help_handler(nullptr);
  input_reset();
  term_close();
  screen_reset();
  ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
  std::string command = "rm -rf '" + dir_ + "'";
  ASSERT_EQ(system(command.c_str()), 0);
}
