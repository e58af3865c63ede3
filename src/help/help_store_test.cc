/*
 * Runs the help store against real files in a temporary directory and checks the bytes, return
 * values and screen lines that result. kestrano.HLP holds, for each entry, a 40-byte header and a
 * text closed by a form feed; kestrano.NDX holds 6-byte records, with the waste count in record 0
 * and key n at byte 6 * n. After the open, read_index_record sets current_entry, which read_hdr
 * and read_help then work on. Compaction happens at the close, through the temporaries
 * kestrano.ohf (text) and kestrano.onf (index). Scripted keys and screen checks are queued before
 * the call that consumes them.
 */
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/base.h"
#include "help/help_internal.h"
#include "help/help_store.h"
#include "help/help_test_util.h"
#include "screen/screen.h"

namespace {
class HelpStoreTest : public HelpFixture {};

// Decodes one little-endian record: four bytes of offset into the text file, then two of length,
// so key 3 is read from bytes 18 to 23. The string must reach that far, which is why the callers
// compare its size first.
HelpIndexRecord index_record(const std::string& ndx, int key) {
  auto* p = reinterpret_cast<const unsigned char*>(ndx.data()) + 6 * key;
  return {int32_t(get_le32(p)), get_le16(p + 4)};
}

TEST_F(HelpStoreTest, NewFilesForKeyFiveHoldFiveEmptyEntries) {
  script_do([] { EXPECT_NE(screen_line(24).find("Help message not found, F10 to create"), std::string::npos); });
  script_key(KEY_F10);
  // The store keeps the count in memory and creating the files does not reset it: the 7 turns up
  // below as the length in record 0.
  set_waste_count(7);
  ASSERT_EQ(open_help_files("kestrano", 5), 1);
  EXPECT_EQ(help_entry_count(), 5);
  close_help_files("kestrano");
  std::string hlp = read_file("kestrano.HLP"), ndx = read_file("kestrano.NDX");
  // One header record and five keys make 6 * 6 = 36 bytes; five entries of 40 header bytes plus
  // CR, LF and form feed make 5 * 43 = 215.
  ASSERT_EQ(ndx.size(), 36u);
  ASSERT_EQ(hlp.size(), 215u);
  EXPECT_EQ(index_record(ndx, 0).offset, 0);
  EXPECT_EQ(index_record(ndx, 0).length, 7);
  for (int key = 1; key <= 5; ++key) {
    SCOPED_TRACE(key);
    EXPECT_EQ(index_record(ndx, key).offset, 43 * (key - 1));
    EXPECT_EQ(index_record(ndx, key).length, 3);
    EXPECT_EQ(hlp.substr(43 * (key - 1), 43), "0c01500c01104" + std::string(27, '0') + "\r\n\f");
  }
}

TEST_F(HelpStoreTest, MissingFileAnsweredWithReturnGivesUp) {
  script_key('x');
  script_key(KEY_RETURN);
  EXPECT_EQ(open_help_files("kestrano", 5), 0);
  EXPECT_FALSE(file_exists("kestrano.HLP"));
}

TEST_F(HelpStoreTest, ErrorBoxLinesAndTheKeysThatEndThem) {
  struct Case {
    int kind;
    const char* line;
    std::vector<int> keys;  // the last one ends the box
    int result;
  } cases[] = {
      {0, " ERROR:  Help message not found, F10 to create         Press <CR> to continue",
       {'x', KEY_ESC, KEY_F10}, KEY_F10},
      {0, " ERROR:  Help message not found, F10 to create         Press <CR> to continue",
       {KEY_F2, KEY_RETURN}, KEY_RETURN},
      {1, " ERROR:  Unable to create help file                    Press <CR> to continue",
       {KEY_F10, KEY_ESC, KEY_RETURN}, KEY_RETURN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind * 10 + c.result);
    const std::string below = screen_line(24);
    for (int key : c.keys) {
      // A check goes in front of each key, so it also proves that the previous key left the box
      // open. The reference to c stays valid because help_error_box uses up the steps within this
      // pass.
      script_do([&c] {
        EXPECT_EQ(screen_line(24), c.line + std::string(80 - strlen(c.line), ' '));
        EXPECT_EQ(current_window()->screen_row, 23);
        EXPECT_EQ(current_window()->rows, 1);
      });
      script_key(key);
    }
    EXPECT_EQ(help_error_box(c.kind), c.result);
    EXPECT_TRUE(script_done());
    screen_update();
    EXPECT_EQ(screen_line(24), below);
  }
}

// The header's hex fields, read and written through the store's own header functions: a
// two-digit field at the top (bytes 0-1), a one-digit field at the tab setting (byte 12).
TEST_F(HelpStoreTest, HexFields) {
  // The upper-case rows pin down how digits are converted: a letter such as 'C' counts as its
  // character code less that of '0', 67 - 48 = 19, so "0C" gives 19 and not 12.
  struct Case {
    const char* field;
    int width;
    int value;
  } cases[] = {{"0c", 2, 12}, {"0C", 2, 19}, {"50", 2, 80}, {"ff", 2, 255}, {"4", 1, 4}, {"A", 1, 17}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    std::string header = default_header();
    header.replace(c.width == 2 ? 0 : 12, size_t(c.width), c.field);
    make_help_files({"text\r\n"}, header);
    ASSERT_EQ(open_help_files("kestrano", 1), 1);
    ASSERT_EQ(read_index_record(1), 1);
    ASSERT_EQ(read_hdr(&current_entry()), 1);
    EXPECT_EQ(c.width == 2 ? help_layout().top : help_layout().tab_setting, c.value);
    close_help_files("kestrano");
  }
  struct Written {
    int value;
    const char* field;
  } written[] = {{0, "00"}, {0x4f, "4f"}, {7, "07"}};
  for (const Written& w : written) {
    SCOPED_TRACE(w.field);
    make_help_files({"text\r\n"});
    ASSERT_EQ(open_help_files("kestrano", 1), 1);
    ASSERT_EQ(read_index_record(1), 1);
    ASSERT_EQ(read_hdr(&current_entry()), 1);
    // write_hdr takes its values from the shared layout, so read_hdr has to fill that first;
    // otherwise the other fields would be written from whatever the layout held before.
    help_layout().top = int16_t(w.value);
    ASSERT_EQ(write_hdr(&current_entry()), 1);
    close_help_files("kestrano");
    EXPECT_EQ(read_file("kestrano.HLP").substr(0, 2), w.field);
  }
}

TEST_F(HelpStoreTest, KeyEqualToTheCountIsFoundAndOneMoreIsNot) {
  make_help_files({"one\r\n", "two\r\n", "three\r\n"});
  ASSERT_EQ(open_help_files("kestrano", 1), 1);
  EXPECT_EQ(help_entry_count(), 3);
  EXPECT_EQ(read_index_record(3), 1);
  EXPECT_EQ(current_entry().length, 8);
  // A key past the end fails without touching current_entry, which still describes key 3; the
  // header and text reads below rely on that.
  EXPECT_EQ(read_index_record(4), 0);
  EXPECT_EQ(current_entry().length, 8);
  ASSERT_EQ(read_hdr(&current_entry()), 1);
  EXPECT_EQ(help_layout().top, 12);
  EXPECT_EQ(help_layout().tab_setting, 4);
  ASSERT_EQ(read_help(&current_entry()), 1);
  EXPECT_EQ(std::string(help_text(), 8), "three\r\n\f");
  close_help_files("kestrano");
}

// An index shorter than its header record is rebuilt as a missing one is: reading its header
// when the files close would otherwise end the program.
TEST_F(HelpStoreTest, DeletedOrEmptiedIndexIsRebuiltInFileOrder) {
  struct Case {
    const char* name;
    bool deleted;
    std::string index;
  } cases[] = {{"deleted", true, ""}, {"empty", false, ""}, {"shorter than a record", false, "abc"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_help_files({"alpha\r\n", "b\r\n", "\r\n", "gamma delta\r\n"});
    std::string expected = read_file("kestrano.NDX");
    // An entry that is not closed with a form feed is put at the end; the rebuilt index must leave
    // it out and match the index of the four whole entries.
    write_file("kestrano.HLP", read_file("kestrano.HLP") + default_header() + "no form feed");
    if (c.deleted) unlink("kestrano.NDX");
    else write_file("kestrano.NDX", c.index);
    set_waste_count(33);
    ASSERT_EQ(open_help_files("kestrano", 1), 1);
    // The box was on the screen while the index was built.
    EXPECT_NE(screen_line(11).find("Building help index . . . "), std::string::npos);
    EXPECT_EQ(get_waste_count(), 0);
    close_help_files("kestrano");
    EXPECT_EQ(read_file("kestrano.NDX"), expected);
    screen_update();  // the box is gone again, so the next case shows its own
    EXPECT_EQ(screen_line(11).find("Building"), std::string::npos);
  }
}

TEST_F(HelpStoreTest, LongTextsAreCutAndClosed) {
  std::string exact(HELP_TEXT_MAX - 1, 'x');
  // With its form feed this text is 201 bytes over the limit. The read keeps the first
  // HELP_TEXT_MAX characters and puts a form feed behind them, so the buffer needs HELP_TEXT_MAX +
  // 1 bytes and the length in current_entry is no longer the one in the index.
  std::string longer(HELP_TEXT_MAX + 200, 'y');
  make_help_files({exact, longer});
  ASSERT_EQ(open_help_files("kestrano", 1), 1);
  ASSERT_EQ(read_index_record(1), 1);
  ASSERT_EQ(read_help(&current_entry()), 1);
  EXPECT_EQ(current_entry().length, HELP_TEXT_MAX);
  EXPECT_EQ(help_text()[HELP_TEXT_MAX - 1], '\f');
  ASSERT_EQ(read_index_record(2), 1);
  script_do([] {
    EXPECT_NE(screen_line(24).find("cannot read more than 8191 bytes, read truncated"), std::string::npos);
  });
  script_key(KEY_RETURN);
  ASSERT_EQ(read_help(&current_entry()), 1);
  EXPECT_EQ(current_entry().length, HELP_TEXT_MAX + 1);
  EXPECT_EQ(help_text()[HELP_TEXT_MAX - 1], 'y');
  EXPECT_EQ(help_text()[HELP_TEXT_MAX], '\f');
  close_help_files("kestrano");
}

// Three entries, the second replaced twice: two dead copies lie in the file.
void make_files_with_dead_copies(int waste) {
  make_help_files({"first\r\n", "old second\r\n", "third\r\n"});
  std::string hlp = read_file("kestrano.HLP"), ndx = read_file("kestrano.NDX");
  // No index record points at this copy. It starts at 48 + 53 + 48 = 149 and is 55 bytes long,
  // which puts the live second entry at 204.
  hlp += default_header() + "older second\r\n\f";
  unsigned char rec[6];
  put_le32(rec, uint32_t(hlp.size()));
  put_le16(rec + 4, 14);
  hlp += "0a05300801104" + std::string(27, '0') + "new second\r\n\f";
  ndx.replace(12, 6, reinterpret_cast<char*>(rec), 6);
  put_le32(rec, 0);
  put_le16(rec + 4, uint16_t(waste));
  ndx.replace(0, 6, reinterpret_cast<char*>(rec), 6);
  write_file("kestrano.HLP", hlp);
  write_file("kestrano.NDX", ndx);
}

TEST_F(HelpStoreTest, CompactionAboveFortyOnly) {
  // The limit itself does not trigger compaction: at 40 both files must come back byte for byte,
  // at 41 they are rewritten.
  for (int waste : {40, 41}) {
    SCOPED_TRACE(waste);
    make_files_with_dead_copies(waste);
    std::string hlp = read_file("kestrano.HLP"), ndx = read_file("kestrano.NDX");
    ASSERT_EQ(open_help_files("kestrano", 1), 1);
    close_help_files("kestrano");
    if (waste == 40) {
      EXPECT_EQ(read_file("kestrano.HLP"), hlp);
      EXPECT_EQ(read_file("kestrano.NDX"), ndx);
      continue;
    }
    std::string expected = default_header() + "first\r\n\f" + "0a05300801104" + std::string(27, '0') +
                           "new second\r\n\f" + default_header() + "third\r\n\f";
    EXPECT_EQ(read_file("kestrano.HLP"), expected);
    std::string new_ndx = read_file("kestrano.NDX");
    ASSERT_EQ(new_ndx.size(), 24u);
    EXPECT_EQ(index_record(new_ndx, 0).length, 0);
    // The first entry takes 40 + 8 = 48 bytes and the second 40 + 13 = 53, so the third begins at
    // 101.
    EXPECT_EQ(index_record(new_ndx, 2).offset, 48);
    EXPECT_EQ(index_record(new_ndx, 3).offset, 48 + 53);
    EXPECT_FALSE(file_exists("kestrano.onf"));
    EXPECT_FALSE(file_exists("kestrano.ohf"));
    // Only the new index starts again at 0; the count in memory keeps the value read at the open.
    EXPECT_EQ(get_waste_count(), 41);
  }
}

TEST_F(HelpStoreTest, LeftoverTemporariesDoNotReachTheNewFiles) {
  make_files_with_dead_copies(41);
  // Both leftovers are longer than the files that replace them, 149 and 24 bytes, so reusing one
  // without emptying it would leave a tail of z behind. No entry text or header contains that
  // letter.
  write_file("kestrano.ohf", std::string(500, 'z'));
  write_file("kestrano.onf", std::string(60, 'z'));
  ASSERT_EQ(open_help_files("kestrano", 1), 1);
  close_help_files("kestrano");
  EXPECT_EQ(read_file("kestrano.HLP").find('z'), std::string::npos);
  EXPECT_EQ(read_file("kestrano.NDX").size(), 24u);
}

// Symbolic links planted at the temporaries' names are not followed: the compaction
// removes them and makes its temporaries anew, and the files they point to stay untouched.
TEST_F(HelpStoreTest, LinksPlantedAtTheTemporariesAreNeverWrittenThrough) {
  make_files_with_dead_copies(41);
  const std::string outside = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") +
                              "/kestrano_planted_" + std::to_string(getpid());
  write_file(outside + ".text", "keep me");
  ASSERT_EQ(symlink((outside + ".text").c_str(), "kestrano.ohf"), 0);
  // Opening a dangling link with plain O_CREAT would create its target, so the target's absence
  // afterwards shows that the link was not followed.
  ASSERT_EQ(symlink((outside + ".none").c_str(), "kestrano.onf"), 0);  // dangling
  ASSERT_EQ(open_help_files("kestrano", 1), 1);
  close_help_files("kestrano");
  EXPECT_EQ(read_file(outside + ".text"), "keep me");
  EXPECT_FALSE(file_exists(outside + ".none"));
  EXPECT_EQ(read_file("kestrano.NDX").size(), 24u);  // compacted all the same
  unlink((outside + ".text").c_str());
  unlink((outside + ".none").c_str());
}

// Fails each write of a compaction in turn. With three entries there are 1 + 3 * 3 = 10 of them,
// so the loop bound has to change with the number of entries in make_files_with_dead_copies.
TEST_F(HelpStoreTest, FailedCompactionStepKeepsTheOldFiles) {
  // Step 1 the new index header, then three writes per entry, then done.
  for (int step = 1; step <= 10; ++step) {
    SCOPED_TRACE(step);
    make_files_with_dead_copies(41);
    std::string hlp = read_file("kestrano.HLP"), ndx = read_file("kestrano.NDX");
    ASSERT_EQ(open_help_files("kestrano", 1), 1);
    // Set after the open and before the close, since the close is what compacts and reports the
    // failure. The Return below dismisses that message.
    help_fail_compaction_step(step);
    script_do([] { EXPECT_NE(screen_line(24).find("Write failed (28)"), std::string::npos); });
    script_key(KEY_RETURN);
    close_help_files("kestrano");
    EXPECT_EQ(read_file("kestrano.HLP"), hlp);
    EXPECT_EQ(read_file("kestrano.NDX"), ndx);
    EXPECT_FALSE(file_exists("kestrano.onf"));
    EXPECT_FALSE(file_exists("kestrano.ohf"));
  }
  help_fail_compaction_step(0);
}

TEST_F(HelpStoreTest, NoCompactionWhileAnotherCopyHasTheFilesOpen) {
  make_files_with_dead_copies(41);
  std::string hlp = read_file("kestrano.HLP");
  int other = open("kestrano.NDX", O_RDWR);  // another copy's open: its own lock owner
  struct flock fl = {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = off_t(1) << 30;
  fl.l_len = 1;
  // A lock owned by the open file description conflicts with the store's even inside this process;
  // a plain F_SETLK lock would not, as those belong to the process.
  ASSERT_EQ(fcntl(other, F_OFD_SETLK, &fl), 0);
  ASSERT_EQ(open_help_files("kestrano", 1), 1);
  close_help_files("kestrano");
  EXPECT_EQ(read_file("kestrano.HLP"), hlp);
  // Closing the last descriptor releases the lock. The skipped compaction left the waste count
  // above 40 in the index, so the next close makes up for it.
  close(other);
  ASSERT_EQ(open_help_files("kestrano", 1), 1);
  close_help_files("kestrano");
  EXPECT_LT(read_file("kestrano.HLP").size(), hlp.size());
}

TEST_F(HelpStoreTest, InterruptedRenameIsFinishedAtTheNextOpen) {
  make_files_with_dead_copies(41);
  ASSERT_EQ(open_help_files("kestrano", 1), 1);
  close_help_files("kestrano");
  std::string ndx = read_file("kestrano.NDX");
  // As if the program died between the two renames: new text file in place, old index.
  ASSERT_EQ(rename("kestrano.NDX", "kestrano.onf"), 0);
  // These 12 bytes have room for record 0 and key 1 only, so key 3 can be read below only if the
  // open moved kestrano.onf into place.
  write_file("kestrano.NDX", "stale index!");
  ASSERT_EQ(open_help_files("kestrano", 1), 1);
  ASSERT_EQ(read_index_record(3), 1);
  ASSERT_EQ(read_help(&current_entry()), 1);
  EXPECT_EQ(std::string(help_text(), 8), "third\r\n\f");
  close_help_files("kestrano");
  EXPECT_EQ(read_file("kestrano.NDX"), ndx);
}

TEST_F(HelpStoreTest, HeadersRoundTrip) {
  make_help_files({"x\r\n"});
  ASSERT_EQ(open_help_files("kestrano", 1), 1);
  ASSERT_EQ(read_index_record(1), 1);
  help_layout() = HelpLayout{3, 10, 60, 14, 6, 15, 14, 1, 8};
  ASSERT_EQ(write_hdr(&current_entry()), 1);
  ASSERT_EQ(read_hdr(&current_entry()), 1);
  EXPECT_EQ(help_layout().left, 10);
  EXPECT_EQ(help_layout().box_attr, 15);
  EXPECT_EQ(help_layout().flag, 1);
  close_help_files("kestrano");
  EXPECT_EQ(read_file("kestrano.HLP").substr(0, 40), "030a3c0e6fe18" + std::string(27, '0'));
}
}  // namespace

namespace {

// Symlinks planted at the compaction's temporaries, pointing at files outside the
// directory: the compaction removes them and makes its own, and the files they point at
// are never written.
TEST_F(HelpStoreTest, PlantedSymlinksAtTheTemporariesNeverReachTheirTargets) {
  TempDir outside("help_outside_");
  ASSERT_TRUE(outside.made());
  const std::string text_target = outside.file("victim.txt"), index_target = outside.file("victim.idx");
  write_file(text_target, "keep me, text");
  write_file(index_target, "keep me, index");
  struct Plant {
    const char* name;
    bool text, index;
  } plants[] = {{"text temporary", true, false}, {"index temporary", false, true}, {"both", true, true}};
  for (const Plant& p : plants) {
    SCOPED_TRACE(p.name);
    make_files_with_dead_copies(41);
    unlink("kestrano.ohf");
    unlink("kestrano.onf");
    if (p.text) {
      ASSERT_EQ(symlink(text_target.c_str(), "kestrano.ohf"), 0);
    }
    if (p.index) {
      ASSERT_EQ(symlink(index_target.c_str(), "kestrano.onf"), 0);
    }
    ASSERT_EQ(open_help_files("kestrano", 1), 1);
    close_help_files("kestrano");
    EXPECT_EQ(read_file(text_target), "keep me, text");
    EXPECT_EQ(read_file(index_target), "keep me, index");
    // The compaction was done, into files of its own.
    EXPECT_EQ(read_file("kestrano.NDX").size(), 24u);
    struct stat st;
    // lstat looks at the name itself: had a planted link been renamed into place, stat would
    // follow it and report a regular file.
    ASSERT_EQ(lstat("kestrano.NDX", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(lstat("kestrano.HLP", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_FALSE(file_exists("kestrano.onf"));
    EXPECT_FALSE(file_exists("kestrano.ohf"));
  }
}

// A lone symlink at the new index's name looks like a compaction stopped between its
// renames; it is not put in place of the help index.
TEST_F(HelpStoreTest, ALoneSymlinkAtTheNewIndexIsNotTakenForAnInterruptedCompaction) {
  TempDir outside("help_outside_");
  ASSERT_TRUE(outside.made());
  const std::string target = outside.file("victim.idx");
  write_file(target, std::string(24, '\0'));
  // A count of 10 stays under the limit, so the close does not compact and a replaced index would
  // point to the open.
  make_files_with_dead_copies(10);
  std::string ndx = read_file("kestrano.NDX");
  ASSERT_EQ(symlink(target.c_str(), "kestrano.onf"), 0);
  ASSERT_EQ(open_help_files("kestrano", 1), 1);
  close_help_files("kestrano");
  struct stat st;
  ASSERT_EQ(lstat("kestrano.NDX", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file("kestrano.NDX"), ndx);
  EXPECT_EQ(read_file(target), std::string(24, '\0'));
}

}  // namespace
