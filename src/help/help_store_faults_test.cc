// The help store's faults mended: an index cut inside a record, a short write on a full disk,
// help files that may only be read, and shipped entries a directory's files lack.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_env.h"
#include "base/base.h"
#include "help/help.h"
#include "help/help_internal.h"
#include "help/help_store.h"
#include "help/help_test_util.h"
#include "screen/screen.h"
#include "term/term.h"

namespace {
class HelpStoreFaultsTest : public HelpFixture {};

HelpIndexRecord index_record(const std::string& ndx, int key) {
  auto* p = reinterpret_cast<const unsigned char*>(ndx.data()) + 6 * key;
  return {int32_t(get_le32(p)), get_le16(p + 4)};
}

std::string text_of(int key) {
  EXPECT_EQ(read_index_record(key), 1);
  EXPECT_EQ(read_hdr(&current_entry()), 1);
  EXPECT_EQ(read_help(&current_entry()), 1);
  return std::string(help_text(), current_entry().length);
}

// An index whose length is no multiple of 6 (cut by a full disk or another program) is read
// up to its last whole record: the entries before the cut are shown, a new entry goes where
// the cut record stood, and compaction neither ends the program nor leaves temporaries.
TEST_F(HelpStoreFaultsTest, IndexCutInsideARecordIsReadUpToItsLastWholeRecord) {
  for (int extra = 1; extra <= 5; ++extra) {
    SCOPED_TRACE(extra);
    make_help_files({"one\r\n", "two\r\n", "three\r\n"});
    std::string ndx = read_file("kestrano.NDX");
    write_file("kestrano.NDX", ndx + std::string(size_t(extra), '\x7f'));
    ASSERT_EQ(open_help_files("kestrano", 1), 1);
    EXPECT_EQ(help_entry_count(), 3);
    EXPECT_EQ(text_of(3), "three\r\n\f");
    EXPECT_EQ(read_index_record(4), 0);
    // Compaction at close walks every record: it stops at the last whole one.
    set_waste_count(41);
    save_waste_count();
    close_help_files("kestrano");
    EXPECT_FALSE(file_exists("kestrano.ohf"));
    EXPECT_FALSE(file_exists("kestrano.onf"));
    const std::string compacted = read_file("kestrano.NDX");
    EXPECT_EQ(compacted.size(), 24u);
    // And through the viewer, with a new entry behind the cut (F10).
    write_file("kestrano.NDX", compacted + std::string(size_t(extra), '\x7f'));
    script_key(KEY_ESC);
    EXPECT_EQ(help_view("kestrano", 2), 1);
    script_key(KEY_F10);
    script_key(KEY_ESC);
    EXPECT_EQ(help_view("kestrano", 4), 1);
    const std::string grown = read_file("kestrano.NDX");
    ASSERT_EQ(grown.size(), 30u);
    EXPECT_EQ(index_record(grown, 4).length, 3);
  }
}

// A short or failed write of a new copy stores nothing: the old text stays where the index
// points, the text file is cut back, the error is shown.
TEST_F(HelpStoreFaultsTest, ShortWriteOfANewCopyStoresNothing) {
  struct Case {
    int failing_write;  // 1: the header, 2: the text
    const char* message;
  } cases[] = {{1, "write_hdr() : Write failed (28)"}, {2, "write_help() : Write failed (28)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    make_help_files({"old text\r\n", "two\r\n"});
    const std::string hlp = read_file("kestrano.HLP"), ndx = read_file("kestrano.NDX");
    ASSERT_EQ(open_help_files("kestrano", 1), 1);
    ASSERT_EQ(read_index_record(1), 1);
    write_file("prochelp.txt", std::string(200, 'n') + "\n");
    help_fail_write_step(c.failing_write);
    script_do([&c] { EXPECT_EQ(screen_line(24).substr(1, strlen(c.message)), c.message); });
    script_key(KEY_RETURN);
    EXPECT_EQ(store_edited_text(1), 0);
    help_fail_write_step(0);
    EXPECT_EQ(text_of(1), "old text\r\n\f");
    close_help_files("kestrano");
    EXPECT_EQ(read_file("kestrano.HLP"), hlp);
    EXPECT_EQ(read_file("kestrano.NDX"), ndx);  // the waste counter too
  }
}

// Help files on a file system mounted read-only (as root, permissions alone would not stop a
// write), or without write permission otherwise.
class ReadOnlyHelpFiles : public HelpStoreFaultsTest {
 protected:
  void SetUp() override {
    HelpStoreFaultsTest::SetUp();
    make_help_files({"read me\r\n", "two\r\n"});
    hlp_ = read_file("kestrano.HLP");
    ndx_ = read_file("kestrano.NDX");
    if (geteuid() != 0) {
      ASSERT_EQ(chmod("kestrano.HLP", 0444), 0);
      ASSERT_EQ(chmod("kestrano.NDX", 0444), 0);
      return;
    }
    mkdir("ro", 0755);
    if (mount("tmpfs", "ro", "tmpfs", 0, "size=64k") != 0) {
      skip_ = "cannot mount a tmpfs";
      return;
    }
    mounted_ = true;
    write_file("ro/kestrano.HLP", hlp_);
    write_file("ro/kestrano.NDX", ndx_);
    if (mount("tmpfs", "ro", "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k") != 0) skip_ = "cannot remount read-only";
    ASSERT_EQ(chdir("ro"), 0);
  }
  void TearDown() override {
    if (mounted_) {
      EXPECT_EQ(chdir(dir_.c_str()), 0);
      EXPECT_EQ(umount("ro"), 0);
    } else {
      chmod("kestrano.HLP", 0644);
      chmod("kestrano.NDX", 0644);
    }
    HelpStoreFaultsTest::TearDown();
  }
  std::string hlp_, ndx_, skip_;
  bool mounted_ = false;
};

TEST_F(ReadOnlyHelpFiles, AreShownAndOnlyAChangeSaysTheyCannotBeWritten) {
  if (!skip_.empty()) TEST_NEEDS(false, skip_);
  ASSERT_EQ(open_help_files("kestrano", 1), 1);
  EXPECT_TRUE(help_files_read_only());
  EXPECT_EQ(text_of(1), "read me\r\n\f");
  close_help_files("kestrano");

  // The viewer shows the text; "Edit text" and "Save setup" say the files cannot be written,
  // and no editor runs.
  set_editor_name("/nonexistent/must-not-run");
  script_do([] { EXPECT_EQ(screen_line(13).substr(1, 7), "read me"); });
  script_key(KEY_F2);
  script_key(KEY_RETURN);  // "Edit text    "
  script_do([] { EXPECT_EQ(screen_line(24).substr(1, 40), HELP_READ_ONLY_MESSAGE); });
  script_key(KEY_RETURN);
  script_key(KEY_F2);
  script_key(KEY_DOWN, 2);  // from "Edit text    " to "Save setup   "
  script_key(KEY_RETURN);
  script_do([] { EXPECT_EQ(screen_line(24).substr(1, 40), HELP_READ_ONLY_MESSAGE); });
  script_key(KEY_RETURN);
  script_key(KEY_ESC);
  EXPECT_EQ(help_view("kestrano", 1), 1);
  EXPECT_EQ(read_file("kestrano.HLP"), hlp_);
  EXPECT_EQ(read_file("kestrano.NDX"), ndx_);
}

// Shipped files with keys 1 to 4; the directory's files know keys 1 and 2, key 1 edited.
TEST_F(HelpStoreFaultsTest, ShippedEntriesTheDirectoryLacksAreAddedAndNoneReplaced) {
  mkdir("shipped", 0755);
  const std::string other_header = "0203200a01104" + std::string(27, '0');
  make_help_files({"one\r\n", "two\r\n", "three\r\n", "four\r\n"}, other_header);
  ASSERT_EQ(rename("kestrano.HLP", "shipped/kestrano.HLP"), 0);
  ASSERT_EQ(rename("kestrano.NDX", "shipped/kestrano.NDX"), 0);
  struct Case {
    const char* name;
    std::vector<std::string> own;
    std::vector<std::string> after;  // texts of every key after the open
    bool shipped_there;
  } cases[] = {
      {"two keys", {"edited one\r\n", "two\r\n"}, {"edited one\r\n", "two\r\n", "three\r\n", "four\r\n"}, true},
      {"as many keys", {"a\r\n", "b\r\n", "c\r\n", "d\r\n"}, {"a\r\n", "b\r\n", "c\r\n", "d\r\n"}, true},
      {"more keys", {"a\r\n", "b\r\n", "c\r\n", "d\r\n", "e\r\n"}, {"a\r\n", "b\r\n", "c\r\n", "d\r\n", "e\r\n"}, true},
      {"no shipped files", {"a\r\n"}, {"a\r\n"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_help_files(c.own);
    help_set_shipped_files(c.shipped_there ? "shipped/kestrano" : "nowhere/kestrano");
    ASSERT_EQ(open_help_files("kestrano", 1), 1);
    ASSERT_EQ(help_entry_count(), int(c.after.size()));
    for (size_t k = 1; k <= c.after.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(text_of(int(k)), c.after[k - 1] + "\f");
      const bool added = k > c.own.size();
      EXPECT_EQ(help_layout().top, added ? 2 : 12);
      EXPECT_EQ(help_layout().width, added ? 32 : 80);
    }
    close_help_files("kestrano");
    // A second open adds nothing more.
    const std::string hlp = read_file("kestrano.HLP");
    ASSERT_EQ(open_help_files("kestrano", 1), 1);
    close_help_files("kestrano");
    EXPECT_EQ(read_file("kestrano.HLP"), hlp);
  }
  // The directory's own files named as the shipped ones add nothing.
  make_help_files({"a\r\n"});
  const std::string hlp = read_file("kestrano.HLP");
  help_set_shipped_files("kestrano");
  ASSERT_EQ(open_help_files("kestrano", 1), 1);
  close_help_files("kestrano");
  EXPECT_EQ(read_file("kestrano.HLP"), hlp);
  help_set_shipped_files(nullptr);
}

// Shipped files damaged from some key on give the entries before it only.
TEST_F(HelpStoreFaultsTest, DamagedShippedFilesAddTheWholeEntriesBeforeTheDamage) {
  mkdir("shipped", 0755);
  make_help_files({"one\r\n", "two\r\n", "three\r\n", "four\r\n"});
  std::string ndx = read_file("kestrano.NDX");
  // Key 4 points beyond the text file.
  ndx[6 * 4] = '\x70';
  ndx[6 * 4 + 1] = '\x70';
  write_file("shipped/kestrano.NDX", ndx);
  ASSERT_EQ(rename("kestrano.HLP", "shipped/kestrano.HLP"), 0);
  make_help_files({"own\r\n"});
  help_set_shipped_files("shipped/kestrano");
  ASSERT_EQ(open_help_files("kestrano", 1), 1);
  EXPECT_EQ(help_entry_count(), 3);
  EXPECT_EQ(text_of(3), "three\r\n\f");
  close_help_files("kestrano");
  help_set_shipped_files(nullptr);
}
}  // namespace
