// The sync's local operation stopped at each of its writes and flushes, as the file manager's
// crash matrix stops the directory's own operations: a child runs a real sync with a vdir
// through the crash-test I/O layer (crash_io.h), which kills it, fails a step, or simulates a
// power loss at event k; then a new copy opens the directory and finds the records and the
// sync state both as they were or both as the sync leaves them, never one without the
// other; and the next sync converges with no card or record twice.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dbase/crash_io.h"
#include "filemgr/filemgr_test_util.h"
#include "screen/screen.h"
#include "sync/sync_internal.h"
#include "text/text.h"

namespace {

void quiet(const char*) {}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What a copy opening the directory now finds: the live records' numbers and the numbers
// the sync state holds, each for the vdir's cards.
struct Seen {
  std::set<std::string> records, held;
  long rows = 0;
};

::testing::AssertionResult seen_now(Seen* seen) {
  *seen = Seen{};
  set_message_handler(quiet);
  LocalStore local;
  std::string error;
  if (!local_open(&local, false, &error)) return ::testing::AssertionFailure() << error;
  std::vector<LocalRecord> records;
  bool read = local_read_all(&local, &records, &error);
  StateTable table;
  bool state = read && state_open(local.dir, &table, &error);
  for (const LocalRecord& r : records) seen->records.insert(r.v.f[F_TELEPHONE]);
  for (const StateRow& r : table.rows) {
    ++seen->rows;
    if (r.kind == 'C' && !r.telephone.empty()) seen->held.insert(r.telephone);
  }
  state_close(&table);
  local_close(&local);
  set_message_handler(nullptr);
  if (!read || !state) return ::testing::AssertionFailure() << error;
  return ::testing::AssertionSuccess();
}

std::vector<std::string> vdir_numbers(const std::string& vdir) {
  std::vector<std::string> out;
  DIR* d = opendir(vdir.c_str());
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".vcf") != 0) continue;
    VcardCard card;
    CardView view;
    std::string why;
    if (card_read(slurp(vdir + "/" + name), &card, &view, &why))
      for (const CardTel& t : view.tels) out.push_back(t.number);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

class SyncCrash : public FileManagerTest {
 protected:
  void SetUp() override {
    FileManagerTest::SetUp();
    ASSERT_EQ(mkdir("vdir", 0755), 0);
    vdir_ = std::string(dir_path()) + "/vdir";
  }
  static std::string dir_path() {
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) ? cwd : ".";
  }
  // The directory with Ada (555-0100) and Alan (555-0200), the vdir with Grace's card
  // (555-0300), and nothing synced: the sync adds Grace here and makes two cards there, and
  // its local part is one operation (records and state rows together).
  void fresh() {
    for (const char* name : {"KESTRANS.DBF", "KESTRANS.JNL", "KESTRANS.SYN", "KESTRANS.SYN.new",
                             "KESTRAN1.NDX", "KESTRAN2.NDX", "KESTRAN3.NDX", "KESTRAN4.NDX",
                             "KESTRAN5.NDX"})
      unlink(name);
    DIR* d = opendir(vdir_.c_str());
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') unlink((vdir_ + "/" + e->d_name).c_str());
    closedir(d);
    ASSERT_EQ(open_directory(1), 0);
    DirRecord ada = make_record("Ada", "Lovelace", "555-0100", "Engines");
    DirRecord alan = make_record("Alan", "Turing", "555-0200", "");
    ASSERT_EQ(fm_addrec(0, &ada), 0);
    ASSERT_EQ(fm_addrec(0, &alan), 0);
    ASSERT_EQ(fm_close(0), 0);
    std::ofstream(vdir_ + "/grace.vcf", std::ios::binary)
        << "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:grace\r\nN:Hopper;Grace;;;\r\nFN:Grace Hopper\r\n"
           "TEL:555-0300\r\nEND:VCARD\r\n";
  }
  int sync_in_child(const CrashPlan* plan, bool durable) {
    return run_child([&] {
      db_set_durable(durable);
      set_message_handler(quiet);
      SyncOptions o;
      o.vdir = vdir_;
      if (plan) crash_io_install(*plan);
      SyncReport report;
      int status = sync_run(o, &report);
      if (plan && plan->action == CRASH_NONE) return int(crash_io_events());
      return status;
    });
  }
  std::string vdir_;
};

const std::set<std::string> BEFORE = {"555-0100", "555-0200"};
const std::set<std::string> AFTER = {"555-0100", "555-0200", "555-0300"};

TEST_F(SyncCrash, EachWriteAndFlushOfTheSyncsOperationLeavesRecordsAndStateInStep) {
  struct Way {
    CrashAction action;
    const char* name;
    bool durable;
  };
  const Way ways[] = {{CRASH_KILL, "kill", true},       {CRASH_EIO, "EIO", true},
                      {CRASH_ENOSPC, "ENOSPC", true},   {CRASH_SHORT, "short write", true},
                      {CRASH_POWER, "power loss", true}, {CRASH_KILL, "kill, not durable", false}};
  fresh();
  CrashPlan count;
  count.action = CRASH_NONE;
  int events = wait_child(sync_in_child(&count, true));
  ASSERT_GT(events, 5);
  long in_between = 0;
  for (const Way& way : ways) {
    for (int k = 1; k <= events + 1; ++k) {
      SCOPED_TRACE(std::string(way.name) + " at event " + std::to_string(k) + " of " +
                   std::to_string(events));
      fresh();
      CrashPlan plan;
      plan.action = way.action;
      plan.at_event = k;
      plan.remember = way.action == CRASH_POWER;
      plan.names = way.action == CRASH_POWER;
      plan.seed = uint64_t(k);
      int status = wait_child(sync_in_child(&plan, way.durable));
      Seen seen;
      ASSERT_TRUE(seen_now(&seen));
      // Grace's record and the state that pairs it come together or not at all.
      bool after = seen.records == AFTER;
      ASSERT_TRUE(after || seen.records == BEFORE) << "records: " << ::testing::PrintToString(seen.records);
      if (after) {
        EXPECT_EQ(seen.held, AFTER) << "the records went in without their state";
      } else {
        EXPECT_TRUE(seen.held.empty()) << "the state went in without its records";
      }
      // A power loss ends the child with 0 whatever it had done; a sync that ended with 0
      // otherwise had its operation committed and flushed.
      if (status == 0 && way.action != CRASH_POWER) {
        EXPECT_TRUE(after) << "a sync that succeeded is not there";
      }
      if (!after) ++in_between;
      // The outside readers on a sample of the stops.
      if (k % 5 == 1) {
        EXPECT_TRUE(checkers_pass("KESTRANS", 5));
      }
      // The next sync completes the work: every number once on each side.
      ASSERT_EQ(wait_child(sync_in_child(nullptr, true)), 0);
      ASSERT_TRUE(seen_now(&seen));
      EXPECT_EQ(seen.records, AFTER);
      EXPECT_EQ(seen.held, AFTER);
      EXPECT_EQ(vdir_numbers(vdir_), (std::vector<std::string>{"555-0100", "555-0200", "555-0300"}));
    }
  }
  EXPECT_GT(in_between, 5) << "no stop fell before the commit point";
}

}  // namespace
