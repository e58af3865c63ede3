/*
 * Exercises the small base helpers one by one: upper-casing, little-endian integers, allocation,
 * the fatal exit, PATH searches, text splitting and whole-file writes. The search tests share a
 * fixture that plants copies of a program in a temporary directory, enters it, and puts PATH back
 * afterwards. Each of those tests sets PATH itself before it calls a search. Output buffers start
 * with a marker text, so that a failed call can be seen to leave them alone.
 */
#include "base/base.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/base_text.h"
#include "base/test_dir.h"

TEST(StrUpper, ChangesOnlySmallLetters) {
  // The characters { and ` stand just after z and just before a, so a range one too wide at either
  // end would show here.
  char text[] = "abc XYZ 09 \x81\xe4 z{`a";
  EXPECT_STREQ(str_upper(text), "ABC XYZ 09 \x81\xe4 Z{`A");
  EXPECT_EQ(str_upper(nullptr), nullptr);
}

TEST(LittleEndian, RoundTrips) {
  unsigned char b[4];
  // Stored lowest byte first, as 78 56 34 12; checking the two end bytes settles the order.
  put_le32(b, 0x12345678u);
  EXPECT_EQ(b[0], 0x78);
  EXPECT_EQ(b[3], 0x12);
  EXPECT_EQ(get_le32(b), 0x12345678u);
  put_le16(b, 0xBEEF);
  EXPECT_EQ(b[0], 0xEF);
  EXPECT_EQ(get_le16(b), 0xBEEF);
}

TEST(AllocOrDie, ZeroFillsAndNeverNull) {
  // Size 0 is included because malloc(0) may return null, which a caller would take for a failure.
  for (size_t size : {size_t(0), size_t(1), size_t(160), size_t(4000)}) {
    unsigned char* p = static_cast<unsigned char*>(alloc_or_die(size));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << i;
    free(p);
  }
}

TEST(FatalErrorDeathTest, WritesPercentUnchangedAndExitsOne) {
  // In this style the child runs the test program anew up to the statement, instead of going on
  // from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The %d sits in the argument, not in the format, so it must come out as written.
  EXPECT_EXIT(fatal_error("%s", "file 100%d.txt gone"), testing::ExitedWithCode(1),
              "^file 100%d\\.txt gone$");
}

namespace {
void hook_writes_marker() { fputs("[restored]", stderr); }
}  // namespace

TEST(FatalErrorDeathTest, RunsHookBeforeMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The hook is set inside the statement, which runs in the child, so this process keeps its own.
  EXPECT_EXIT(
      {
        set_fatal_hook(hook_writes_marker);
        fatal_error("Window Stack Underflow");
      },
      testing::ExitedWithCode(1), "^\\[restored\\]Window Stack Underflow$");
}

namespace {
// A directory with an executable "prog" in bin/ and in the directory itself, entered, so
// that every relative PATH entry would find the planted copy if it were searched.
class PathSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    ASSERT_EQ(mkdir(dir_.file("bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir_.file("notexec").c_str(), 0755), 0);
    plant(dir_.file("bin/prog"), 0755);
    plant(dir_.file("prog"), 0755);
    // Present but without execute permission: a search that checked only for existence would stop
    // here.
    plant(dir_.file("notexec/prog"), 0644);
    ASSERT_TRUE(dir_.enter());
    const char* path = getenv("PATH");
    // Copied, because a later setenv may invalidate the pointer getenv gave.
    old_path_ = path ? path : "";
  }
  void TearDown() override {
    // The environment belongs to the whole process, so a changed PATH would reach the tests that
    // run next.
    setenv("PATH", old_path_.c_str(), 1);
    ASSERT_TRUE(dir_.leave());
  }
  static void plant(const std::string& path, mode_t mode) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("#!/bin/sh\n", f);
    fclose(f);
    // fopen creates files without execute bits and subject to the umask, so the mode is set
    // explicitly.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  TempDir dir_{"base_path_"};
  std::string old_path_;
};

// An empty PATH entry traditionally means the current directory, where SetUp planted an executable
// prog; a search that honoured it would find that copy.
TEST_F(PathSearch, RelativeAndEmptyEntriesAreNeverSearched) {
  const std::string bin = dir_.file("bin"), notexec = dir_.file("notexec");
  struct Case {
    std::string path;
    std::string found;  // empty: nothing found
  } cases[] = {
      {"", ""},
      {":", ""},
      {".", ""},
      {"./", ""},
      {"./.", ""},
      {"bin", ""},
      {"./bin", ""},
      {"::.:./:./.:bin", ""},
      {".:" + bin, bin + "/prog"},
      {"./.:" + notexec + ":" + bin, bin + "/prog"},
      {":" + bin + ":.", bin + "/prog"},
      {notexec, ""},
  };
  // For "./.:" + notexec + ":" + bin, the first entry is relative and skipped, the second holds a
  // prog that may not be run, and the third answers.
  for (const Case& c : cases) {
    SCOPED_TRACE("PATH=" + c.path);
    setenv("PATH", c.path.c_str(), 1);
    char out[256] = "unchanged";
    int found = find_on_path("prog", out, sizeof out);
    EXPECT_EQ(found, c.found.empty() ? 0 : 1);
    EXPECT_EQ(std::string(out), c.found.empty() ? "unchanged" : c.found);
  }
}

TEST_F(PathSearch, VisitsAbsoluteEntriesInOrderUntilOneAnswers) {
  setenv("PATH", "/a:.:/b:rel:/c", 1);
  std::vector<std::string> seen;
  // Returning 0 asks for the next candidate; another value ends the search and becomes its result.
  // Here /a/x gives 0, "." is skipped, /b/x gives 7, and /c is not reached.
  auto visit = [](const char* candidate, void* context) {
    auto* list = static_cast<std::vector<std::string>*>(context);
    list->push_back(candidate);
    return list->size() == 2 ? 7 : 0;
  };
  EXPECT_EQ(search_path("x", visit, &seen), 7);
  EXPECT_EQ(seen, (std::vector<std::string>{"/a/x", "/b/x"}));
  seen.clear();
  // An empty name has no candidates, and neither has an unset PATH below: the visitor is not
  // called.
  EXPECT_EQ(search_path("", visit, &seen), 0);
  EXPECT_TRUE(seen.empty());
  unsetenv("PATH");
  EXPECT_EQ(search_path("x", visit, &seen), 0);
  EXPECT_TRUE(seen.empty());
}

// A program installed beside this one (the test's own directory stands for the program's)
// comes before one of the same name on PATH; one that may not be run there does not.
TEST_F(PathSearch, TheProgramsOwnDirectoryComesBeforePath) {
  char here[4096] = "";
  ASSERT_EQ(program_directory(here, sizeof here), 1);
  struct stat st {};
  // Finding base_test there shows that the directory is the running program's, not the working
  // directory the fixture entered.
  EXPECT_EQ(stat((std::string(here) + "/base_test").c_str(), &st), 0) << here;
  char tiny[4] = "abc";
  EXPECT_EQ(program_directory(tiny, sizeof tiny), 0);
  EXPECT_STREQ(tiny, "abc");

  // The process id keeps two runs at the same time from sharing a file in the program's directory.
  const std::string name = "kestrano-beside-" + std::to_string(getpid());
  const std::string beside = std::string(here) + "/" + name;
  // The copy lies outside the temporary directory, so nothing else removes it; the destructor also
  // runs when an ASSERT leaves the test early.
  struct Remove {
    std::string path;
    ~Remove() { unlink(path.c_str()); }
  } remove{beside};
  plant(dir_.file("bin/" + name), 0755);
  setenv("PATH", dir_.file("bin").c_str(), 1);
  const struct {
    const char* name;
    int mode;  // of the copy beside the program; 0: none there
    std::string found;
  } cases[] = {
      {"beside and on PATH", 0755, beside},
      {"not executable beside", 0644, dir_.file("bin/" + name)},
      {"on PATH only", 0, dir_.file("bin/" + name)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts without a copy beside the program, or the 0 row would still see the one
    // before.
    unlink(beside.c_str());
    if (c.mode) plant(beside, mode_t(c.mode));
    char out[4096] = "";
    EXPECT_EQ(find_beside_program(name.c_str(), out, sizeof out), 1);
    EXPECT_EQ(std::string(out), c.found);
  }
  char out[64] = "same";
  // A name with a slash finds nothing, even though a copy is on PATH.
  EXPECT_EQ(find_beside_program(("./" + name).c_str(), out, sizeof out), 0);
  EXPECT_EQ(find_beside_program("kestrano-nowhere-at-all", out, sizeof out), 0);
  EXPECT_STREQ(out, "same");
}

TEST_F(PathSearch, TooLongAPathIsNotFound) {
  setenv("PATH", dir_.file("bin").c_str(), 1);
  // Too small for any path under /tmp/base_path_, so the match exists but cannot be returned
  // whole.
  char out[8] = "same";
  EXPECT_EQ(find_on_path("prog", out, sizeof out), 0);
  EXPECT_STREQ(out, "same");
}

TEST(Text, CaseTrimAndQuotedSplits) {
  EXPECT_EQ(ascii_lower("TEL;Type=HOME \xC3\x89"), "tel;type=home \xC3\x89");
  EXPECT_EQ(ascii_upper("item1.tel \xC3\xA9"), "ITEM1.TEL \xC3\xA9");
  struct Trim {
    const char* in;
    const char* both;
    const char* right;
  } trims[] = {{"", "", ""}, {" \t\r\n", "", ""}, {"  a b \r\n", "a b", "  a b"}, {"x", "x", "x"},
               {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"}};
  // The bytes C2 A0 are a no-break space in UTF-8; they do not count as a blank and stay.
  for (const Trim& t : trims) {
    EXPECT_EQ(trim_blanks(t.in), t.both) << t.in;
    EXPECT_EQ(trim_right_blanks(t.in), t.right) << t.in;
  }
  EXPECT_EQ(split_outside_quotes("TEL;TYPE=\"a;b\";X=\"c:d\"", ';'),
            (std::vector<std::string>{"TEL", "TYPE=\"a;b\"", "X=\"c:d\""}));
  EXPECT_EQ(split_outside_quotes("", ','), std::vector<std::string>{""});
  EXPECT_EQ(split_outside_quotes(",a,", ','), (std::vector<std::string>{"", "a", ""}));
  // A quote left open shields every separator after it, so the rest stays one part.
  EXPECT_EQ(split_outside_quotes("\"never closed,x", ','), std::vector<std::string>{"\"never closed,x"});
}

}  // namespace

TEST(WholeFile, WrittenAfreshFlushedAndRemovedWhenItFails) {
  TempDir dir("base_whole_");
  ASSERT_TRUE(dir.made());
  const std::string path = dir.file("card.tmp");
  FILE* old = fopen(path.c_str(), "w");
  ASSERT_NE(old, nullptr);
  // These 27 bytes exceed the 24 written next, so overwriting without truncation would leave three
  // old ones at the end.
  fputs("an older and longer content", old);
  fclose(old);
  const std::string text = "BEGIN:VCARD\r\nEND:VCARD\r\n";
  ASSERT_EQ(write_new_file(path.c_str(), text.data(), text.size()), 0);
  // Larger than the expected text, so surplus bytes would be read too and fail the comparison.
  std::string back(64, '\0');
  FILE* in = fopen(path.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  back.resize(fread(&back[0], 1, back.size(), in));
  fclose(in);
  EXPECT_EQ(back, text);
  EXPECT_EQ(flush_folder(dir.path().c_str()), 0);
  // Never through a link, and nothing left behind when it fails.
  const std::string link = dir.file("link.tmp");
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(write_new_file(link.c_str(), "x", 1), 0);
  struct stat st {};
  // lstat looks at the name itself: a regular file there means the link was replaced, not
  // followed.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(size_t(st.st_size), text.size());  // the file the link named is as it was
  // Failures come back as errno values, here for a parent folder that does not exist.
  EXPECT_EQ(write_new_file(dir.file("no/such/folder").c_str(), "x", 1), ENOENT);
  EXPECT_EQ(flush_folder(path.c_str()), ENOTDIR);
}
