// Crash tests: every add, change and delete is all there or not there at all, whatever
// instant it is stopped at. A child process runs the operation through the crash-test I/O
// layer, which kills it or fails at each of the operation's writes and flushes in turn (or
// simulates a power loss that loses any unflushed write); then the directory is opened as a
// new copy (or read by a copy that had it open all along) and checked: each index valid by
// the library's own checker, every record indexed exactly once in each index under its
// current key, the records as they were before the operation or as it leaves them, and the
// outside readers agreeing.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/test_env.h"
#include "dbase/crash_io.h"
#include "dbase/dbase.h"
#include "filemgr/filemgr_test_util.h"

namespace {

// The data file, the four indexes of the key table and a computed one (the directory's
// number index stands for it), and the journal: every operation changes all of them together.
const char* const FILES[] = {"KESTRANS.DBF", "KESTRAN1.NDX", "KESTRAN2.NDX", "KESTRAN3.NDX",
                             "KESTRAN4.NDX", "KESTRAN5.NDX", "KESTRANS.JNL"};
constexpr int INDEXES = 5;

// A record as the checks compare it.
struct Row {
  bool deleted = false;
  std::string first, last, telephone, company;
  bool operator==(const Row& o) const {
    return deleted == o.deleted && first == o.first && last == o.last && telephone == o.telephone &&
           company == o.company;
  }
};
using Rows = std::vector<Row>;

Row row_of(const DirRecord& r, bool deleted = false) {
  return Row{deleted, field_text(r.first, 20), field_text(r.last, 30), field_text(r.telephone, 17),
             field_text(r.company, 30)};
}

std::string describe(const Rows& rows) {
  std::string s;
  for (const Row& r : rows)
    s += (r.deleted ? "*" : " ") + r.first + "|" + r.last + "|" + r.telephone + "|" + r.company +
         "\n";
  return s;
}

// One operation of the tests: an add of a new record, a change of one field of the record
// with telephone `target`, or its deletion.
enum Kind { ADD, CHANGE, DELETE };
struct Op {
  Kind kind;
  std::string target;  // telephone of the record changed or deleted
  int field;           // CHANGE: 0 first, 1 last, 2 telephone, 3 company
  DirRecord record;    // ADD: the new record; CHANGE: the record as changed
};

// The records after op.
Rows applied(Rows rows, const Op& op) {
  if (op.kind == ADD) {
    rows.push_back(row_of(op.record));
    return rows;
  }
  for (Row& r : rows) {
    if (r.deleted || r.telephone != op.target) continue;
    if (op.kind == DELETE)
      r.deleted = true;
    else
      r = row_of(op.record);
    break;
  }
  return rows;
}

// Telephone, first name, last name, company, the telephone's digits.
constexpr size_t KEY_LENGTHS[INDEXES] = {17, 20, 30, 30, TEST_NUMBER_KEY_LENGTH};

class CrashTest : public FileManagerTest {
 protected:
  void SetUp() override {
    FileManagerTest::SetUp();
    fm_set_computed_index(test_number_index(), TEST_NUMBER_EXPRESSION);
    ASSERT_EQ(open_directory(1), 0);
    ASSERT_EQ(fm_computed_index(0), INDEXES);
    const char* names[][4] = {
        {"Ann", "Adams", "555-0101", "Acme"}, {"Bob", "Baker", "555-0102", "Bolt"},
        {"Cy", "Clark", "555-0103", "Acme"},  {"Di", "Dunn", "555-0104", ""},
        {"Ed", "Evans", "555-0105", "Crane"}, {"Flo", "Fox", "555-0106", "Bolt"},
        {"Gus", "Green", "555-0107", "Acme"}, {"Hal", "Hunt", "555-0108", "Dray"},
        {"Ivy", "Irwin", "555-0109", ""},     {"Jo", "Jones", "555-0110", "Crane"},
        {"Kai", "King", "555-0111", "Acme"},  {"Lu", "Lane", "555-0112", "Bolt"}};
    for (const auto& n : names) {
      DirRecord r = make_record(n[0], n[1], n[2], n[3]);
      ASSERT_EQ(fm_addrec(0, &r), 0);
      before_.push_back(row_of(r));
    }
    // Enough records that the keys split pages: a split's new page and header are among
    // the writes an add makes.
    for (int i = 0; i < 150; ++i) {
      char phone[16], last[16];
      snprintf(phone, sizeof phone, "555-2%03d", i);
      snprintf(last, sizeof last, "Moss%03d", (i * 37) % 150);
      DirRecord r = make_record("Max", last, phone, i % 3 ? "Moss Ltd" : "");
      ASSERT_EQ(fm_addrec(0, &r), 0);
      before_.push_back(row_of(r));
    }
    ASSERT_TRUE(land_exact(1, make_record("", "", "555-0104", "")));
    ASSERT_EQ(fm_delrec(0), 0);
    before_[3].deleted = true;
    ASSERT_EQ(fm_close(0), 0);
    for (const char* f : FILES) saved_[f] = file_exists(f) ? read_bytes(f) : std::string();
  }

  void restore() {
    for (const char* f : FILES) write_bytes(f, saved_[f]);
  }

  // The operations of the matrix: an add, a change of each field, a delete.
  std::vector<Op> matrix_ops() {
    std::vector<Op> ops;
    ops.push_back(Op{ADD, "", 0, make_record("Nia", "Moss075", "555-7777", "Acme")});
    const char* changed[4][4] = {{"Zed", "Green", "555-0107", "Acme"},
                                 {"Gus", "Aardvark", "555-0107", "Acme"},
                                 {"Gus", "Green", "555-9999", "Acme"},
                                 {"Gus", "Green", "555-0107", "Moss Ltd"}};
    for (int f = 0; f < 4; ++f)
      ops.push_back(Op{CHANGE, "555-0107", f,
                       make_record(changed[f][0], changed[f][1], changed[f][2], changed[f][3])});
    ops.push_back(Op{DELETE, "555-0110", 0, make_record("", "", "", "")});
    return ops;
  }

  // Runs op on file 0 (open): 0 when it succeeded.
  int run_op(const Op& op) {
    if (op.kind == ADD) return fm_addrec(0, &op.record);
    if (!land_exact(1, make_record("", "", op.target.c_str(), ""))) return 100;
    return op.kind == DELETE ? fm_delrec(0) : fm_updrec(0, &op.record);
  }

  // In a child: opens, lands, then runs op through the crash layer with plan. Exits with 0
  // when the operation succeeded, 1 when it failed, 3 when it could not start; the number
  // of events when counting.
  int child_run(const Op& op, const CrashPlan& plan, bool durable, long journal_limit = 0) {
    db_set_durable(durable);
    if (journal_limit) db_set_journal_limit(journal_limit);
    if (open_directory(1) != 0) return 3;
    if (op.kind != ADD && !land_exact(1, make_record("", "", op.target.c_str(), ""))) return 3;
    crash_io_install(plan);
    int status = op.kind == ADD ? fm_addrec(0, &op.record)
                                : (op.kind == DELETE ? fm_delrec(0) : fm_updrec(0, &op.record));
    if (plan.action == CRASH_NONE) return int(crash_io_events());
    return status == 0 ? 0 : 1;
  }

  // From the saved directory, a writer of op killed at its last write of the files, after
  // the commit point: the files half written, the journal holding the whole record.
  ::testing::AssertionResult killed_after_commit(const Op& op) {
    int counter = run_child([&] { return child_run(op, CrashPlan{}, true); });
    int events = wait_child(counter);
    if (events <= 4) return ::testing::AssertionFailure() << "only " << events << " events";
    restore();
    CrashPlan plan;
    plan.action = CRASH_KILL;
    plan.at_event = events - 1;
    int pid = run_child([&] { return child_run(op, plan, true); });
    if (wait_child(pid) != -1) return ::testing::AssertionFailure() << "the writer was not killed";
    return ::testing::AssertionSuccess();
  }

  // The records as the data file holds them, read with a handle of its own.
  Rows read_rows() {
    Rows rows;
    DbfFile* dbf = nullptr;
    if (dbf_open("KESTRANS.DBF", &dbf) != DB_OK) return rows;
    long count = 0;
    dbf_record_count(dbf, &count);
    unsigned char image[256];
    for (long n = 1; n <= count; ++n) {
      int deleted = 0;
      if (dbf_read(dbf, n, image, &deleted) != DB_OK) break;
      DirRecord r;
      fm_unpack_record(0, image, &r);
      rows.push_back(row_of(r, deleted != 0));
    }
    dbf_close(dbf);
    return rows;
  }

  // With file 0 open: each index passes the library's checker and holds exactly one entry
  // for every record, under the key the record has now.
  ::testing::AssertionResult indexes_match_records() {
    DbfFile* dbf = nullptr;
    if (dbf_open("KESTRANS.DBF", &dbf) != DB_OK) return ::testing::AssertionFailure() << "dbf_open";
    long count = 0;
    dbf_record_count(dbf, &count);
    std::multiset<std::pair<std::string, long>> want[INDEXES];
    unsigned char image[256], key[800];
    for (long n = 1; n <= count; ++n) {
      int deleted = 0;
      if (dbf_read(dbf, n, image, &deleted) != DB_OK) break;
      DirRecord r;
      fm_unpack_record(0, image, &r);
      for (int i = 0; i < INDEXES; ++i) {
        fm_select_index(0, i + 1);
        fm_build_key(0, &r, key);
        want[i].insert({std::string(reinterpret_cast<char*>(key), KEY_LENGTHS[i]), n});
      }
    }
    dbf_close(dbf);
    fm_select_index(0, 1);
    for (int i = 0; i < INDEXES; ++i) {
      char path[16];
      snprintf(path, sizeof path, "KESTRAN%d.NDX", i + 1);
      char report[200];
      if (ndx_check(path, report, sizeof report) != DB_OK)
        return ::testing::AssertionFailure() << path << ": " << report;
      NdxFile* ndx = nullptr;
      if (ndx_open(path, &ndx) != DB_OK)
        return ::testing::AssertionFailure() << "ndx_open " << path;
      std::multiset<std::pair<std::string, long>> have;
      unsigned char k[DB_MAX_KEY];
      long recno = 0;
      while (ndx_next(ndx, k, &recno) == DB_OK)
        have.insert({std::string(reinterpret_cast<char*>(k), size_t(ndx_key_length(ndx))), recno});
      ndx_close(ndx);
      if (have != want[i])
        return ::testing::AssertionFailure() << path << ": " << have.size() << " entries for "
                                             << want[i].size() << " records, or under other keys";
    }
    return ::testing::AssertionSuccess();
  }

  // Opens the directory as a new copy (recovering), checks it, closes it.
  ::testing::AssertionResult consistent(const Rows& a, const Rows& b, bool* is_b) {
    if (open_directory(1) != 0) {
      std::string shown;
      for (const std::string& m : shown_messages()) shown += "\n  " + m;
      return ::testing::AssertionFailure() << "open after the crash:" << shown;
    }
    auto r = indexes_match_records();
    Rows rows = read_rows();
    fm_close(0);
    if (!r) return r;
    *is_b = rows == b;
    if (rows != a && rows != b)
      return ::testing::AssertionFailure() << "records neither before nor after:\n"
                                           << describe(rows);
    return ::testing::AssertionSuccess();
  }

  // count random operations (adds, changes of a random live record, deletes) from the
  // records before, and the records after each: states[i] before ops[i].
  void random_ops(std::mt19937& rng, int tag, int count, std::vector<Op>* ops,
                  std::vector<Rows>* states) {
    states->assign(1, before_);
    for (int i = 0; i < count; ++i) {
      const Rows& now = states->back();
      std::vector<std::string> live;
      for (const Row& r : now)
        if (!r.deleted) live.push_back(r.telephone);
      int kind = int(rng() % 3);
      Op op{ADD, "", 0, make_record("", "", "", "")};
      char phone[17];
      snprintf(phone, sizeof phone, "556-%03d%03d", tag % 1000, i % 1000);
      if (kind == 0) {
        op.record =
            make_record("Pat", ("Power" + std::to_string(rng() % 40)).c_str(), phone, "Grid");
      } else {
        std::string target = live[rng() % live.size()];
        const Row* t = nullptr;
        for (const Row& r : now)
          if (!r.deleted && r.telephone == target) t = &r;
        op.kind = kind == 1 ? CHANGE : DELETE;
        op.target = target;
        op.record = make_record(t->first.c_str(), ("Volt" + std::to_string(rng() % 40)).c_str(),
                                (rng() % 2) ? phone : t->telephone.c_str(), t->company.c_str());
      }
      ops->push_back(op);
      states->push_back(applied(states->back(), op));
    }
  }

  Rows before_;
  std::map<std::string, std::string> saved_;
};

struct ActionName {
  CrashAction action;
  const char* name;
};
const ActionName ACTIONS[] = {{CRASH_KILL, "kill"},
                              {CRASH_ENOSPC, "ENOSPC"},
                              {CRASH_EIO, "EIO"},
                              {CRASH_SHORT, "short write"}};

const char* op_name(const Op& op) {
  static const char* names[] = {
      "add",   "change first name", "change last name", "change telephone", "change company",
      "delete"};
  if (op.kind == ADD) return names[0];
  if (op.kind == DELETE) return names[5];
  return names[1 + op.field];
}

// Every operation, every one of its writes and flushes, each way of stopping there.
TEST_F(CrashTest, EachWriteAndFlushOfEachOperationStoppedLeavesItWhollyThereOrAbsent) {
  int external_checks = 0;
  // The third pass: a journal limit so small that every operation checkpoints after it, so
  // that the checkpoint's flushes and the journal's reset are stopped at too.
  struct Pass {
    bool durable;
    long limit;
  };
  for (const Pass pass : {Pass{true, 0}, Pass{false, 0}, Pass{true, 1024}}) {
    bool durable = pass.durable;
    for (const Op& op : matrix_ops()) {
      restore();
      int counter = run_child([&] { return child_run(op, CrashPlan{}, durable, pass.limit); });
      int events = wait_child(counter);
      ASSERT_GT(events, 2) << op_name(op);
      Rows after = applied(before_, op);
      for (const ActionName& a : ACTIONS) {
        if (!durable && a.action != CRASH_KILL) continue;
        // The checkpoint's own steps: killed, or failing as a device fails.
        if (pass.limit && a.action != CRASH_KILL && a.action != CRASH_EIO) continue;
        for (int k = 1; k <= events + 1; ++k) {
          SCOPED_TRACE(std::string(op_name(op)) + ", " + a.name + " at event " + std::to_string(k) +
                       " of " + std::to_string(events) + (durable ? "" : ", not durable") +
                       (pass.limit ? ", checkpoint after it" : ""));
          restore();
          CrashPlan plan;
          plan.action = a.action;
          plan.at_event = k;
          int pid = run_child([&] { return child_run(op, plan, durable, pass.limit); });
          int status = wait_child(pid);
          bool killed = status < 0;
          ASSERT_TRUE(killed ? a.action == CRASH_KILL && k <= events : status == 0 || status == 1)
              << "child status " << status;
          bool done = false;
          ASSERT_TRUE(consistent(before_, after, &done));
          if (status == 0) {
            EXPECT_TRUE(done) << "an operation that succeeded is not there";
          }
          if (k > events) {
            EXPECT_TRUE(done);
          }
          // The outside readers on a sample: the kills, every third event.
          if (a.action == CRASH_KILL && durable && !pass.limit && k % 3 == 1) {
            EXPECT_TRUE(checkers_pass("KESTRANS", INDEXES));
            ++external_checks;
          }
        }
      }
    }
  }
  EXPECT_GT(external_checks, 10);
}

// Batches of adds, as an import makes them: three batches of five records (keys that split
// pages), the run stopped at each write and flush of any of them in turn, every way; or a
// power lost there. After each the checkers pass and the directory holds exactly the records
// of whole batches: those acknowledged, and perhaps the one under way, never part of one.
TEST_F(CrashTest, EachWriteAndFlushOfBatchesStoppedLeavesWholeBatchesOnly) {
  constexpr int BATCHES = 3, PER_BATCH = 5;
  std::vector<std::vector<DirRecord>> batches(BATCHES);
  std::vector<Rows> states(1, before_);
  for (int b = 0; b < BATCHES; ++b) {
    Rows next = states.back();
    for (int i = 0; i < PER_BATCH; ++i) {
      char phone[17], last[31];
      snprintf(phone, sizeof phone, "557-%d%03d", b, i * 37 % 100);
      snprintf(last, sizeof last, "Moss%03d", (b * 53 + i * 29) % 150);
      batches[size_t(b)].push_back(make_record("Imp", last, phone, i % 2 ? "Acme" : ""));
      next.push_back(row_of(batches[size_t(b)].back()));
    }
    states.push_back(next);
  }
  // In a child: the batches through the crash layer with plan, each committed one told on
  // acked; the number of events when counting.
  auto run_batches = [&](const CrashPlan& plan, bool durable, int acked) {
    db_set_durable(durable);
    if (open_directory(1) != 0) return 3;
    crash_io_install(plan);
    for (const auto& batch : batches) {
      if (fm_batch_begin(0) != 0) return 4;
      for (const DirRecord& r : batch)
        if (fm_addrec_unique(0, &r, 1) != 0) return 1;
      if (fm_batch_commit(0) != 0) return 1;
      if (acked >= 0) (void)!write(acked, "a", 1);
    }
    if (plan.action == CRASH_POWER) {
      crash_io_power_loss(plan.seed);
      _exit(0);
    }
    return plan.action == CRASH_NONE ? int(crash_io_events()) : 0;
  };
  auto check = [&](int done, bool* whole) -> ::testing::AssertionResult {
    // Acknowledged batches are there; of the rest at most the one under way, wholly.
    if (open_directory(1) != 0) return ::testing::AssertionFailure() << "open after the stop";
    auto r = indexes_match_records();
    Rows rows = read_rows();
    fm_close(0);
    if (!r) return r;
    *whole = rows == states[size_t(done)] ||
             (done < BATCHES && rows == states[size_t(done) + 1]);
    if (!*whole)
      return ::testing::AssertionFailure() << "not the records of whole batches after " << done
                                           << " acknowledged:\n" << describe(rows);
    return ::testing::AssertionSuccess();
  };
  // The run in a child with plan, its committed batches counted into *done: its status.
  auto run_counted = [&](const CrashPlan& plan, bool durable, int* done) {
    int acked[2];
    if (pipe(acked) != 0) return -2;
    int pid = run_child([&] {
      close(acked[0]);
      return run_batches(plan, durable, acked[1]);
    });
    close(acked[1]);
    *done = 0;
    char c;
    while (read(acked[0], &c, 1) == 1) ++*done;
    close(acked[0]);
    return wait_child(pid);
  };
  for (bool durable : {true, false}) {
    restore();
    int events = wait_child(run_child([&] { return run_batches(CrashPlan{}, durable, -1); }));
    ASSERT_GT(events, 3 * BATCHES);
    for (const ActionName& a : ACTIONS) {
      if (!durable && a.action != CRASH_KILL) continue;
      for (int k = 1; k <= events + 1; ++k) {
        SCOPED_TRACE(std::string(a.name) + " at event " + std::to_string(k) + " of " +
                     std::to_string(events) + (durable ? "" : ", not durable"));
        restore();
        CrashPlan plan;
        plan.action = a.action;
        plan.at_event = k;
        int done = 0;
        int status = run_counted(plan, durable, &done);
        ASSERT_NE(status, -2);
        ASSERT_TRUE(status < 0 ? a.action == CRASH_KILL : status == 0 || status == 1) << status;
        bool whole = false;
        ASSERT_TRUE(check(done, &whole));
        if (k % 4 == 1 && durable && a.action == CRASH_KILL) {
          EXPECT_TRUE(checkers_pass());
        }
      }
    }
  }
  // A power loss that keeps the head of a batch's record and the disk sectors after it up to
  // some boundary, and none past it, after the header named it WRITING: an entry cut by the
  // boundary keeps its file and sector and reads zeros for its images. The files never saw
  // the record (they are written only once it is flushed), so the next open forgets it and
  // opens with the batches before it, at every boundary.
  auto le64 = [](const std::string& b, size_t at) {
    uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = v << 8 | uint64_t(static_cast<unsigned char>(b[at + size_t(k)]));
    return v;
  };
  int torn_cases = 0;
  for (long sync = 1; sync <= 8; ++sync) {
    restore();
    CrashPlan plan;
    plan.action = CRASH_KILL;
    plan.at_sync = sync;
    int done = 0;
    int status = run_counted(plan, true, &done);
    if (status >= 0 || done == 0) continue;
    const std::string journal = read_bytes("KESTRANS.JNL");
    ASSERT_GE(journal.size(), 512u);
    const uint64_t pending = le64(journal, 40);
    if (le64(journal, 24) % (uint64_t(1) << 32) != 1 || pending < 512 || pending + 32 > journal.size())
      continue;  // the header does not name a record under way
    const uint64_t entries_end = pending + 32 + 32 * (le64(journal, size_t(pending) + 24) >> 32);
    std::map<std::string, std::string> left;
    for (const char* f : FILES) left[f] = read_bytes(f);
    for (uint64_t kept = (pending / 512 + 1) * 512; kept < entries_end && kept < journal.size();
         kept += 512) {
      SCOPED_TRACE("killed at flush " + std::to_string(sync) + ", the record lost from " +
                   std::to_string(kept));
      for (const auto& [name, bytes] : left) write_bytes(name, bytes);
      std::string torn = journal;
      std::fill(torn.begin() + long(kept), torn.end(), '\0');
      write_bytes("KESTRANS.JNL", torn);
      ++torn_cases;
      bool whole = false;
      ASSERT_TRUE(check(done, &whole));
      EXPECT_TRUE(checkers_pass());
    }
  }
  EXPECT_GT(torn_cases, 2) << "too few records under way to tear";
  // Power lost at a random write or flush: the acknowledged batches survive it.
  std::mt19937 rng(31337);
  for (int round = 0; round < 20; ++round) {
    restore();
    CrashPlan plan;
    plan.action = CRASH_POWER;
    plan.remember = true;
    plan.at_event = 1 + long(rng() % 40);
    plan.seed = rng();
    int done = 0;
    int status = run_counted(plan, true, &done);
    SCOPED_TRACE("power lost at event " + std::to_string(plan.at_event) + " after " +
                 std::to_string(done) + " batches");
    ASSERT_EQ(status, 0);
    bool whole = false;
    ASSERT_TRUE(check(done, &whole));
  }
}

// The same stops seen by a copy that had the directory open all along: its next find
// completes or forgets the dead writer's operation before it reads.
TEST_F(CrashTest, ACopyWithTheDirectoryOpenRecoversBeforeItsNextFind) {
  Op op = matrix_ops()[2];  // a change of the last name: two keys of one index move
  Rows after = applied(before_, op);
  int counter = run_child([&] { return child_run(op, CrashPlan{}, true); });
  int events = wait_child(counter);
  ASSERT_GT(events, 2);
  for (int k = 1; k <= events; ++k) {
    SCOPED_TRACE("kill at event " + std::to_string(k));
    restore();
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    int pid = run_child([&] {
      if (open_directory(1) != 0) return 3;
      if (!land_exact(1, make_record("", "", op.target.c_str(), ""))) return 3;
      fm_ulckrec(0);
      (void)!write(ready[1], "r", 1);
      char c;
      if (read(go[0], &c, 1) != 1) return 3;
      if (!land_exact(1, make_record("", "", op.target.c_str(), ""))) return 3;
      CrashPlan plan;
      plan.action = CRASH_KILL;
      plan.at_event = k;
      crash_io_install(plan);
      return fm_updrec(0, &op.record) == 0 ? 0 : 1;
    });
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(open_directory(1), 0);  // a second copy, alive while the writer dies
    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(wait_child(pid), -1);
    close(ready[0]);
    close(ready[1]);
    close(go[0]);
    close(go[1]);
    // The find by the new last name or by the old one: whichever the recovery left, the
    // record is found under it and the indexes agree with the records.
    fm_select_index(0, 3);
    DirRecord probe = make_record("", "Aardvark", "", "");
    int found_new = fm_find_exact(0, &probe);
    fm_ulckrec(0);
    DirRecord old_probe = make_record("", "Green", "", "");
    int found_old = fm_find_exact(0, &old_probe);
    fm_ulckrec(0);
    EXPECT_NE(found_new == 0, found_old == 0);
    EXPECT_TRUE(indexes_match_records());
    Rows rows = read_rows();
    EXPECT_TRUE(rows == before_ || rows == after) << describe(rows);
    EXPECT_EQ(rows == after, found_new == 0);
    ASSERT_EQ(fm_close(0), 0);
  }
}

// Random operations ended by a simulated power loss at a random write or flush: every
// operation acknowledged before it is there, the one under way wholly there or absent.
TEST_F(CrashTest, PowerLossAtRandomPointsLosesNoAcknowledgedOperation) {
  std::mt19937 rng(20261225);
  int put_back_total = 0;
  for (int round = 0; round < 60; ++round) {
    restore();
    std::vector<Op> ops;
    std::vector<Rows> states;
    random_ops(rng, round, 6, &ops, &states);
    int acked[2];
    ASSERT_EQ(pipe(acked), 0);
    CrashPlan plan;
    plan.action = CRASH_POWER;
    plan.remember = true;
    plan.at_event = 1 + long(rng() % 90);
    plan.seed = rng();
    int pid = run_child([&] {
      close(acked[0]);
      if (round % 2 == 1) db_set_journal_limit(8 * 1024);  // checkpoints among the operations
      if (open_directory(1) != 0) return 3;
      crash_io_install(plan);
      for (const Op& op : ops) {
        if (run_op(op) != 0) return 4;
        fm_ulckrec(0);
        (void)!write(acked[1], "a", 1);
      }
      put_back_total = int(crash_io_power_loss(plan.seed));
      _exit(0);
    });
    close(acked[1]);
    int done = 0;
    char c;
    while (read(acked[0], &c, 1) == 1) ++done;
    close(acked[0]);
    SCOPED_TRACE("round " + std::to_string(round) + ", power lost after " + std::to_string(done) +
                 " operations, at event " + std::to_string(plan.at_event));
    ASSERT_EQ(wait_child(pid), 0);
    bool later = false;
    const Rows& next = states[size_t(done) + (done < int(ops.size()) ? 1 : 0)];
    ASSERT_TRUE(consistent(states[size_t(done)], next, &later));
    if (round % 10 == 0) {
      EXPECT_TRUE(checkers_pass("KESTRANS", INDEXES));
    }
  }
  (void)put_back_total;
}

}  // namespace

namespace {

int env_rounds(const char* name, int fallback) {
  const char* v = getenv(name);
  return v && atoi(v) > 0 ? atoi(v) : fallback;
}

// Real writer processes, killed with SIGKILL at random moments while they add, change and
// delete: after each kill, the directory opened as a new copy passes every check, holds every
// operation the writer saw succeed, and the one under way wholly or not at all. The suite
// runs a short version; README has the command for a long one (KESTRANO_KILL_ROUNDS).
TEST_F(CrashTest, WritersKilledAtRandomTimesLoseNothingAcknowledged) {
  int rounds = env_rounds("KESTRANO_KILL_ROUNDS", 30);
  std::mt19937 rng(4242);
  int mid_operation = 0;
  for (int round = 0; round < rounds; ++round) {
    restore();
    bool durable = round % 2 == 0;
    std::vector<Op> ops;
    std::vector<Rows> states;
    random_ops(rng, round, 40, &ops, &states);
    int acked[2];
    ASSERT_EQ(pipe(acked), 0);
    int pid = run_child([&] {
      close(acked[0]);
      db_set_durable(durable);
      // Every third round a checkpoint every few operations, so that kills meet them too.
      if (round % 3 == 1) db_set_journal_limit(16 * 1024);
      if (open_directory(1) != 0) return 3;
      for (const Op& op : ops) {
        if (run_op(op) != 0) return 4;
        fm_ulckrec(0);
        (void)!write(acked[1], "a", 1);
      }
      return 0;
    });
    close(acked[1]);
    // After a random number of acknowledged operations, a random moment inside the next.
    int done = 0;
    int wait_for = int(rng() % ops.size());
    char c;
    while (done < wait_for && read(acked[0], &c, 1) == 1) ++done;
    usleep(useconds_t(rng() % (durable ? 1500 : 80)));
    kill(pid, SIGKILL);
    while (read(acked[0], &c, 1) == 1) ++done;
    close(acked[0]);
    int status = wait_child(pid);
    SCOPED_TRACE("round " + std::to_string(round) + (durable ? ", durable" : "") +
                 ": killed after " + std::to_string(done) + " operations");
    ASSERT_TRUE(status == -1 || (status == 0 && done == int(ops.size()))) << status;
    if (done < int(ops.size())) ++mid_operation;
    bool later = false;
    const Rows& next = states[size_t(done) + (done < int(ops.size()) ? 1 : 0)];
    ASSERT_TRUE(consistent(states[size_t(done)], next, &later));
    if (round % 10 == 0) {
      EXPECT_TRUE(checkers_pass("KESTRANS", INDEXES));
    }
  }
  EXPECT_GT(mid_operation, rounds / 2);  // most kills came while the writer was at work
}

// Unmounts the small file system the full-disk test mounted, whatever the test's end.
struct Mounted {
  std::string path;
  std::string back;  // the directory to stand in when it goes
  ~Mounted() {
    if (!path.empty()) {
      if (chdir(back.c_str()) != 0) perror(back.c_str());
      umount2(path.c_str(), MNT_DETACH);
      rmdir(path.c_str());
    }
  }
};

// Fills the file system to about `free_bytes` of free space with a file of its own.
void fill_to(const std::string& filler, long free_bytes) {
  int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  std::string block(4096, 'f');
  off_t size = 0;
  while (write(fd, block.data(), block.size()) == ssize_t(block.size()))
    size += off_t(block.size());
  ASSERT_EQ(ftruncate(fd, size > free_bytes ? size - free_bytes : 0), 0);
  close(fd);
}

// Adds and changes on a file system that fills up: each refused operation changes nothing,
// every one that succeeded is there, and the files pass every check.
TEST_F(CrashTest, AFullDiskRefusesOperationsWholeAndLosesNone) {
  if (geteuid() != 0) TEST_NEEDS(false, "full-disk test not run: mounting a small tmpfs needs root");
  Mounted mounted;
  char where[] = "/tmp/kestrano_full.XXXXXX";
  ASSERT_NE(mkdtemp(where), nullptr);
  if (mount("tmpfs", where, "tmpfs", 0, "size=1m") != 0) {
    rmdir(where);
    TEST_NEEDS(false, std::string("full-disk test not run: mounting a tmpfs failed: ") + strerror(errno));
  }
  mounted.path = where;
  mounted.back = dir_.path();
  ASSERT_EQ(chdir(where), 0);
  restore();
  Rows rows = before_;
  int refused = 0;
  for (long free_bytes : {32768L, 16384L, 8192L, 4096L, 0L}) {
    SCOPED_TRACE("free " + std::to_string(free_bytes));
    fill_to("filler", free_bytes);
    ASSERT_EQ(open_directory(1), 0);
    for (int i = 0; i < 40; ++i) {
      char phone[17], last[31];
      snprintf(phone, sizeof phone, "558-%02d%03d", int(free_bytes / 4096) % 100, i % 1000);
      snprintf(last, sizeof last, "Full%02d-%.20s", i % 100,
               std::string(20, char('a' + i % 26)).c_str());
      DirRecord r = make_record("Fay", last, phone, "Disk Ltd");
      int status = fm_addrec(0, &r);
      if (status == 0)
        rows.push_back(row_of(r));
      else
        ++refused;
      // A change of a record's last name and company: keys that move, pages that split.
      const Row& target = rows[size_t(i * 7) % rows.size()];
      if (target.deleted) continue;
      std::string target_phone = target.telephone;
      if (!land_exact(1, make_record("", "", target_phone.c_str(), ""))) continue;
      snprintf(last, sizeof last, "Moved%02d-%.20s", i % 100,
               std::string(20, char('z' - i % 26)).c_str());
      DirRecord changed =
          make_record(target.first.c_str(), last, target_phone.c_str(), "Elsewhere Inc");
      status = fm_updrec(0, &changed);
      fm_ulckrec(0);
      if (status == 0) {
        for (Row& row : rows)
          if (!row.deleted && row.telephone == target_phone) row = row_of(changed);
      } else {
        ++refused;
      }
    }
    fm_close(0);
    bool same = false;
    ASSERT_TRUE(consistent(rows, rows, &same));
    ASSERT_TRUE(same);
    ASSERT_EQ(unlink("filler"), 0);
  }
  EXPECT_GT(refused, 0);  // the disk did fill
  EXPECT_TRUE(checkers_pass("KESTRANS", INDEXES));
}

}  // namespace

namespace {

// A writer died after its commit point, and the copy that comes next cannot write the files:
// its recovery fails, it says so naming the files, and it writes nothing; when the disk
// writes again, the next copy recovers the operation whole.
TEST_F(CrashTest, ARecoveryThatCannotWriteSaysSoAndWritesNothing) {
  Op op = matrix_ops()[2];  // a change of the last name
  ASSERT_TRUE(killed_after_commit(op));
  std::string before = directory_bytes() + read_bytes("KESTRANS.JNL");
  CrashPlan failing;
  failing.action = CRASH_EIO;
  failing.at_event = 1;
  crash_io_install(failing);
  clear_messages();
  EXPECT_EQ(open_directory(1), -1);
  crash_io_remove();
  EXPECT_EQ(directory_bytes() + read_bytes("KESTRANS.JNL"), before);
  bool named = false;
  for (const std::string& m : shown_messages())
    named = named ||
            m.find("Recovery Failed: KESTRANS.JNL KESTRANS.DBF KESTRAN?.NDX") != std::string::npos;
  EXPECT_TRUE(named) << testing::PrintToString(shown_messages());
  bool done = false;
  ASSERT_TRUE(consistent(before_, applied(before_, op), &done));
  EXPECT_TRUE(done);
}

}  // namespace

namespace {

// A command that holds the directory alone (repair and pack open it exclusive) has the
// journal written back onto the files before it reads them, and the journal reset.
TEST_F(CrashTest, ACommandHoldingTheDirectoryAloneRecoversFirst) {
  Op op = matrix_ops()[0];  // an add
  ASSERT_TRUE(killed_after_commit(op));
  // As every opener opens the directory: its computed index one of its files when it is there.
  const char* indexes[] = {"KESTRAN1.NDX", "KESTRAN2.NDX", "KESTRAN3.NDX", "KESTRAN4.NDX", "KESTRAN5.NDX"};
  DbDir* alone = nullptr;
  ASSERT_EQ(db_dir_open("KESTRANS.DBF", INDEXES, indexes, DB_DIR_EXCLUSIVE | DB_DIR_LAST_IF_THERE, &alone), DB_OK);
  EXPECT_EQ(db_dir_index_count(alone), INDEXES);
  EXPECT_STREQ(db_dir_set_aside(alone, nullptr, nullptr, nullptr), "");
  ASSERT_EQ(db_dir_close(alone), DB_OK);
  // Read as they are, before any copy opens them: the journal was reset (no records: no old record can meet files rewritten now).
  const std::string data = read_bytes("KESTRANS.DBF");
  EXPECT_EQ(size_t(uint8_t(data[4])), before_.size() + 1);
  const std::string journal = read_bytes("KESTRANS.JNL");
  ASSERT_GE(journal.size(), 64u);
  EXPECT_EQ(journal[24], 0);                      // clean
  EXPECT_EQ(journal.substr(32, 8), std::string("\x00\x02\0\0\0\0\0\0", 8));  // end 512
  bool done = false;
  ASSERT_TRUE(consistent(before_, applied(before_, op), &done));
  EXPECT_TRUE(done);
}

}  // namespace

namespace {

// A layer that kills the process at the second write after the first flush it sees: a
// writer inside its operation, after its commit point, with the files half written.
long writes_after_flush = -1;
long dying_write(int fd, const void* buffer, size_t size, int64_t offset) {
  if (writes_after_flush >= 0 && ++writes_after_flush == 2) raise(SIGKILL);
  return db_io_system()->write(fd, buffer, size, offset);
}
int dying_sync(int fd) {
  int r = db_io_system()->sync(fd);
  if (writes_after_flush < 0) writes_after_flush = 0;
  return r;
}
const DbIoLayer dying_after_commit = {dying_write,
                                      dying_sync,
                                      db_io_system()->reserve,
                                      db_io_system()->create,
                                      db_io_system()->rename,
                                      db_io_system()->unlink,
                                      db_io_system()->sync_folder};

// The journal as a run left it, the files beside it, and the records the files must hold
// after any open: those of every acknowledged operation (acked), or with the one under way
// (acked_or_next) when the run was stopped inside it.
struct Left {
  std::map<std::string, std::string> files;
  Rows acked, acked_or_next;
  const char* how;
};

class JournalDamageTest : public CrashTest {
 protected:
  // Runs ops in a child: all of them and a close (finished), or killed after the last
  // acknowledgement (killed between), or killed inside the last one after its commit point.
  Left leave(const char* how, int count, uint64_t seed) {
    restore();
    std::mt19937 rng{uint32_t(seed)};
    std::vector<Op> ops;
    std::vector<Rows> states;
    random_ops(rng, int(seed % 1000), count, &ops, &states);
    bool finish = std::string(how) == "finished";
    bool inside = std::string(how) == "killed inside an operation";
    Signal acked_all;
    int pid = run_child([&] {
      db_set_durable(true);
      if (open_directory(1) != 0) return 3;
      for (size_t i = 0; i < ops.size(); ++i) {
        // The last one killed at the second write of the files after its record's flush:
        // half of it on the files, the journal's header WRITING.
        if (inside && i + 1 == ops.size()) db_io_install(&dying_after_commit);
        if (run_op(ops[i]) != 0) return 4;
        fm_ulckrec(0);
      }
      if (finish) return fm_close(0) == 0 ? 0 : 5;
      acked_all.raise();
      pause();
      return 0;
    });
    if (!finish && !inside) {
      EXPECT_TRUE(acked_all.wait());
      kill(pid, SIGKILL);
    }
    wait_child(pid);
    Left left;
    left.how = how;
    for (const char* f : FILES) left.files[f] = read_bytes(f);
    left.acked = inside ? states[states.size() - 2] : states.back();
    left.acked_or_next = states.back();
    return left;
  }

  void put(const Left& left) {
    for (const auto& [name, bytes] : left.files) write_bytes(name, bytes);
  }

  // Opens as a new copy: either it opens and the files hold the acknowledged records with
  // every index agreeing, or it refuses with its reason and has written nothing.
  void expect_harmless(const Left& left, const std::string& what) {
    SCOPED_TRACE(what);
    std::string files_before = directory_bytes();
    clear_messages();
    if (open_directory(1) != 0) {
      EXPECT_TRUE(directory_bytes() == files_before) << "a refused open wrote the files";
      bool told = false;
      for (const std::string& m : shown_messages())
        told = told || m.find("kestrano check") != std::string::npos ||
               m.find("kestrano repair") != std::string::npos;
      EXPECT_TRUE(told) << testing::PrintToString(shown_messages());
      return;
    }
    ASSERT_EQ(fm_close(0), 0);
    bool later = false;
    EXPECT_TRUE(consistent(left.acked, left.acked_or_next, &later));
  }
};

// One damaged byte or a cut anywhere in the journal (the header, the records, their ends):
// the next open never replays old images over newer files, never loses what the files hold,
// and says so when it sets the journal aside or refuses.
TEST_F(JournalDamageTest, BitFlipsAndCutsNeverUndoOrLoseTheFilesOwnState) {
  const char* hows[] = {"finished", "killed between operations", "killed inside an operation"};
  int opened = 0, refused = 0, cases = 0;
  for (const char* how : hows) {
    Left left = leave(how, 8, 77);
    const std::string journal = left.files["KESTRANS.JNL"];
    ASSERT_GE(journal.size(), 512u) << how;
    std::vector<size_t> offsets;
    for (size_t at = 0; at < 480; at += 24) offsets.push_back(at);            // the header's copies
    for (size_t k = 0; k < 40; ++k) offsets.push_back(512 + k * (journal.size() - 512) / 40);
    offsets.push_back(journal.size() - 1);
    for (size_t at : offsets) {
      for (bool cut : {false, true}) {
        put(left);
        std::string damaged = journal;
        if (cut) {
          damaged.resize(at);
        } else {
          damaged[at] = char(damaged[at] ^ 0x10);
        }
        write_bytes("KESTRANS.JNL", damaged);
        ++cases;
        std::string files_before = directory_bytes();
        clear_messages();
        bool opens = open_directory(1) == 0;
        if (opens) {
          ++opened;
          fm_close(0);
        } else {
          ++refused;
        }
        // Whatever the first open did, the files are as the run left them or refused whole.
        put(left);
        write_bytes("KESTRANS.JNL", damaged);
        expect_harmless(left, std::string(how) + (cut ? ", cut at " : ", flipped at ") +
                                  std::to_string(at));
      }
    }
  }
  EXPECT_GT(opened, cases / 2) << "most damage must not stop the directory";
  EXPECT_GT(cases, 100);
  (void)refused;
}

// A journal from another directory, files restored from a backup beside a newer journal
// (with and without a writer killed in between), and a journal older than the files: none
// is replayed; the files open as they are, the journal is kept aside under a name that says
// so, and the full-screen program is told which.
TEST_F(JournalDamageTest, AJournalOfOtherFilesOrABackupIsNeverReplayed) {
  // Another directory's journal, records and all.
  Left ours = leave("finished", 4, 11);
  Left theirs = leave("killed between operations", 6, 12);
  put(ours);
  write_bytes("KESTRANS.JNL", theirs.files["KESTRANS.JNL"]);
  std::string files = directory_bytes();
  ASSERT_EQ(open_directory(1), 0);
  EXPECT_TRUE(directory_bytes() == files) << "another directory's journal was replayed";
  std::string kept = fm_journal_set_aside(0);
  EXPECT_NE(kept.find("KESTRANS.JNL."), std::string::npos) << kept;
  EXPECT_NE(kept.find(".unused"), std::string::npos) << kept;
  EXPECT_EQ(read_bytes(kept), theirs.files["KESTRANS.JNL"]) << "the kept journal is not whole";
  ASSERT_EQ(fm_close(0), 0);
  unlink(kept.c_str());

  // Files of a backup put back beside a newer journal: written over the files in place
  // (the journal last written a minute before), or put in place as new files.
  for (const char* how : {"killed between operations", "killed inside an operation", "finished"}) {
    for (bool in_place : {true, false}) {
      SCOPED_TRACE(std::string(how) + (in_place ? ", put back in place" : ", put back as new files"));
      restore();
      std::map<std::string, std::string> backup;
      for (const char* f : FILES) backup[f] = read_bytes(f);
      Left later = leave(how, 6, 21);
      for (const char* f : FILES) {
        if (std::string(f) == "KESTRANS.JNL") continue;
        if (in_place) {
          write_bytes(f, backup[f]);
        } else {
          std::string fresh = std::string(f) + ".restoring";
          write_bytes(fresh, backup[f]);
          ASSERT_EQ(rename(fresh.c_str(), f), 0);
        }
      }
      if (in_place) {
        struct timespec times[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, "KESTRANS.JNL", times, 0), 0);
      }
      std::string restored = directory_bytes();
      clear_messages();
      ASSERT_EQ(open_directory(1), 0) << testing::PrintToString(shown_messages());
      EXPECT_TRUE(directory_bytes() == restored) << "the journal was replayed onto the backup";
      std::string set_aside = fm_journal_set_aside(0);
      ASSERT_EQ(fm_close(0), 0);
      bool b_later = false;
      EXPECT_TRUE(consistent(before_, before_, &b_later));
      if (!set_aside.empty()) unlink(set_aside.c_str());
    }
  }
}

}  // namespace

namespace {

// The flush of the journal record fails (the device reported an error, whether or not the
// record reached it): the add is reported failed, and after a power loss that follows, at
// any choice of the sectors that reached the disk, it is not there: the record was fenced.
TEST_F(CrashTest, AFailedJournalFlushThenAPowerLossLeavesTheOperationOut) {
  Op op = matrix_ops()[0];  // an add
  int absent = 0;
  for (uint64_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed) + (seed % 2 ? ", flush failed late" : ""));
    restore();
    int pid = run_child([&] {
      db_set_durable(true);
      if (open_directory(1) != 0) return 3;
      CrashPlan plan;
      plan.action = seed % 2 ? CRASH_EIO_LATE : CRASH_EIO;
      plan.at_sync = 1;  // the record's flush: the first of the add
      plan.remember = true;
      crash_io_install(plan);
      if (fm_addrec(0, &op.record) == 0) return 4;  // it must be reported failed
      crash_io_power_loss(seed);
      _exit(0);
    });
    ASSERT_EQ(wait_child(pid), 0);
    bool done = false;
    ASSERT_TRUE(consistent(before_, applied(before_, op), &done));
    EXPECT_FALSE(done) << "an add reported failed came back after the power loss";
    absent += !done;
  }
  EXPECT_EQ(absent, 24);
}

// Many copies started at once in an empty directory: every one opens (the journal and the
// files are made once, the others wait for the creation and open what it made), and each
// one's record is there.
TEST_F(CrashTest, ManyFirstOpenersAtOnceAllOpenAndTheFilesAreMadeOnce) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    for (const char* f : FILES) unlink(f);
    constexpr int COPIES = 8;
    Signal go;
    int pids[COPIES];
    for (int c = 0; c < COPIES; ++c) {
      pids[c] = run_child([&, c] {
        if (!go.wait()) return 5;
        if (open_directory(1) != 0) return 3;
        char phone[17];
        snprintf(phone, sizeof phone, "557-%d%03d", round, c);
        DirRecord r = make_record("First", "Opener", phone, "");
        int status = fm_addrec(0, &r);
        fm_close(0);
        return status == 0 ? 0 : 4;
      });
    }
    for (int c = 0; c < COPIES; ++c) go.raise();
    for (int pid : pids) EXPECT_EQ(wait_child(pid), 0);
    ASSERT_EQ(open_directory(1), 0);
    EXPECT_EQ(directory_record_count(), COPIES);
    EXPECT_TRUE(indexes_match_records());
    ASSERT_EQ(fm_close(0), 0);
  }
}

// A power loss on a file system that makes a new name durable only when its folder is
// flushed, forgetting every creation and rename that no such flush covered: from the first
// creation of the files on, every acknowledged operation survives.
TEST_F(CrashTest, PowerLossForgettingUnflushedNamesLosesNoAcknowledgedOperation) {
  std::mt19937 rng(20270102);
  for (int round = 0; round < 40; ++round) {
    for (const char* f : FILES) unlink(f);
    // Adds into the empty directory, the first of which creates the files.
    std::vector<Op> ops;
    std::vector<Rows> states(1);
    for (int i = 0; i < 4; ++i) {
      char phone[17], last[16];
      snprintf(phone, sizeof phone, "559-%03d%03d", round, i);
      snprintf(last, sizeof last, "Fresh%u", unsigned(rng() % 50));
      ops.push_back(Op{ADD, "", 0, make_record("New", last, phone, "Start")});
      states.push_back(applied(states.back(), ops.back()));
    }
    int acked[2];
    ASSERT_EQ(pipe(acked), 0);
    CrashPlan plan;
    plan.action = CRASH_POWER;
    plan.remember = true;
    plan.names = true;
    plan.at_event = 1 + long(rng() % 60);
    plan.seed = rng();
    int pid = run_child([&] {
      close(acked[0]);
      db_set_durable(true);
      crash_io_install(plan);
      if (open_directory(1) != 0) return 3;
      (void)!write(acked[1], "o", 1);
      for (const Op& op : ops) {
        if (fm_addrec(0, &op.record) != 0) return 4;
        (void)!write(acked[1], "a", 1);
      }
      crash_io_power_loss(plan.seed);
      _exit(0);
    });
    close(acked[1]);
    int done = -1;  // -1: not even opened
    char c;
    while (read(acked[0], &c, 1) == 1) ++done;
    close(acked[0]);
    SCOPED_TRACE("round " + std::to_string(round) + ", power lost at event " +
                 std::to_string(plan.at_event) + " after " + std::to_string(done) + " adds");
    ASSERT_EQ(wait_child(pid), 0);
    if (done < 0) continue;  // nothing was acknowledged, not even the creation
    // The creation was acknowledged: the files are there (made again if the power loss
    // took a name the first open had not yet flushed would be a loss).
    bool later = false;
    const Rows& next = states[size_t(done) + (done < int(ops.size()) ? 1 : 0)];
    ASSERT_TRUE(consistent(states[size_t(done)], next, &later));
  }
}

}  // namespace
