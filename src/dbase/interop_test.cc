// Interoperability: every fixture set from other tools opens and walks in key order; files
// this library writes pass the independent readers (DBD-XBase, python3-dbf); the corrupt set
// gives error results or safe answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <strings.h>

#include "base/test_env.h"
#include "dbase/dbase.h"
#include "dbase/dbase_test_util.h"

namespace {

// Views the string's bytes without copying, so the pointer lasts only as long as s. A temporary,
// as in K(span_key(...)), lives until the call it is passed to returns. No length goes along: the
// string must be as long as the index's keys.
const unsigned char* K(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A whole data file in memory. fields and offsets run in parallel, and so do records and deleted;
// record number n sits at index n - 1. Offsets count from the first data byte, because dbf_read
// hands the deletion flag over separately.
struct Table {
  std::vector<DbfField> fields;
  std::vector<int> offsets;
  std::vector<std::string> records;
  std::vector<int> deleted;
};

// Appends to t without clearing it, so callers pass an empty Table. On a failed read it returns
// that error and keeps the records read before it.
int load_table(const std::string& path, Table* t) {
  DbfFile* f = nullptr;
  int r = dbf_open(path.c_str(), &f);
  if (r != DB_OK) return r;
  // Each offset is the sum of the widths before it: widths 20, 30, 17, 30 give 0, 20, 50, 67.
  int off = 0;
  for (int i = 0; i < dbf_field_count(f); ++i) {
    DbfField fd;
    dbf_field(f, i, &fd);
    t->fields.push_back(fd);
    t->offsets.push_back(off);
    off += fd.width;
  }
  int length = 0;
  dbf_record_length(f, &length);
  long count = 0;
  dbf_record_count(f, &count);
  std::vector<unsigned char> buf(static_cast<size_t>(length));
  for (long n = 1; n <= count; ++n) {
    int del = 0;
    r = dbf_read(f, n, buf.data(), &del);
    // Leaves the loop instead of returning, so that the file is still closed. With no records at
    // all, r is still the DB_OK from opening.
    if (r != DB_OK) break;
    t->records.emplace_back(reinterpret_cast<char*>(buf.data()), buf.size());
    t->deleted.push_back(del);
  }
  dbf_close(f);
  return r;
}

// Day number of a YYYYMMDD date; a blank or otherwise non-digit text gives 0. For 20000101: a = 1,
// yy = 6799, mm = 10, and the sum is 2451545.
double julian_day(const std::string& ymd) {
  if (ymd.size() != 8 || ymd.find_first_not_of("0123456789") != std::string::npos) return 0;
  int y = std::stoi(ymd.substr(0, 4)), m = std::stoi(ymd.substr(4, 2)), d = std::stoi(ymd.substr(6, 2));
  // Counts the year from March, so that a leap day falls at its end: a is 1 only for January and
  // February, which become months 10 and 11 of the year before.
  int a = (14 - m) / 12, yy = y + 4800 - a, mm = m + 12 * a - 3;
  // (153 * mm + 2) / 5 is the number of days before month mm of that March-based year: 0 for
  // March, 31 for April, 61 for May. It relies on integer division, as do the leap year terms.
  return d + (153 * mm + 2) / 5 + 365 * yy + yy / 4 - yy / 100 + yy / 400 - 32045;
}

// Lays the double out lowest byte first whatever the host's byte order: 1.0 becomes six zero
// bytes, then F0 3F. The length is given explicitly since the bytes may hold zeros.
std::string double_key(double v) {
  unsigned char b[8];
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(bits >> (8 * i));
  return std::string(reinterpret_cast<char*>(b), 8);
}

// Inverse of double_key: starts at byte 7, the most significant one. k must hold at least 8 bytes.
double key_double(const std::string& k) {
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | uint8_t(k[size_t(i)]);
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

// The walk every correct reader must give: the key of every record (deleted ones too),
// in key order, equal keys by record number.
std::vector<IndexEntry> expected_walk(const Table& t, NdxFile* ix) {
  std::string expr = ndx_expression(ix);
  // Only an expression that is a plain field name, in either case, can be worked out here.
  // Anything else yields an empty walk, which the caller's size check then sets against the real
  // one.
  int field = -1;
  for (size_t i = 0; i < t.fields.size(); ++i)
    if (strcasecmp(t.fields[i].name, expr.c_str()) == 0) field = int(i);
  std::vector<IndexEntry> out;
  if (field < 0) return out;
  int len = ndx_key_length(ix);
  const DbfField& fd = t.fields[size_t(field)];
  for (size_t n = 0; n < t.records.size(); ++n) {
    std::string value = t.records[n].substr(size_t(t.offsets[size_t(field)]), size_t(fd.width));
    std::string key;
    if (ndx_key_type(ix) == 'C') {
      key = pad(value, size_t(len));
    } else if (fd.type == 'D') {
      // A blank date gets the key 0.0, so it sorts ahead of every date with a positive day number.
      key = double_key(julian_day(value));
    } else {
      unsigned char b[8] = {'N'};
      db_numeric_key(value.c_str(), b);
      key = std::string(reinterpret_cast<char*>(b), 8);
    }
    out.push_back({key, long(n + 1)});
  }
  // Numeric keys must be compared as numbers, since their low byte comes first: as bytes, 2.0
  // (seven zeros, 40) would sort before 1.0 (six zeros, F0 3F). Character keys compare as unsigned
  // bytes, so code page 437 letters from 0x80 up follow all ASCII ones.
  bool numeric = ndx_key_type(ix) == 'N';
  std::stable_sort(out.begin(), out.end(), [&](const IndexEntry& a, const IndexEntry& b) {
    if (numeric) {
      double x = key_double(a.key), y = key_double(b.key);
      if (x != y) return x < y;
    } else if (a.key != b.key) {
      return a.key < b.key;
    }
    return a.recno < b.recno;
  });
  return out;
}

// One index to walk, with the data file its keys come from and the fixture set holding both.
struct FixtureIndex {
  const char* set;
  const char* dbf;
  const char* ndx;
};

// A new row needs an index whose expression is a plain field name, or expected_walk cannot predict
// its order.
const FixtureIndex FIXTURES[] = {
    {"empty", "KESTRANS.DBF", "KESTRAN1.NDX"},   {"small", "KESTRANS.DBF", "KESTRAN1.NDX"},
    {"small", "KESTRANS.DBF", "KESTRAN2.NDX"},   {"small", "KESTRANS.DBF", "KESTRAN3.NDX"},
    {"small", "KESTRANS.DBF", "KESTRAN4.NDX"},   {"large", "KESTRANS.DBF", "KESTRAN1.NDX"},
    {"large", "KESTRANS.DBF", "KESTRAN2.NDX"},   {"large", "KESTRANS.DBF", "KESTRAN3.NDX"},
    {"large", "KESTRANS.DBF", "KESTRAN4.NDX"},   {"cp437", "KESTRANS.DBF", "KESTRAN3.NDX"},
    {"numeric", "NUMTEST.DBF", "NUMZIP.NDX"},    {"numeric", "NUMTEST.DBF", "NUMAMT.NDX"},
    {"bulk20k", "KESTRANS.DBF", "KESTRAN1.NDX"}, {"bulk20k", "KESTRANS.DBF", "KESTRAN3.NDX"},
    {"bulk20k", "KESTRANS.DBF", "KESTRAN4.NDX"}, {"real", "ndx-char.dbf", "ndx-char.ndx"},
    {"real", "ndx-num.dbf", "ndx-num.ndx"},      {"real", "ndx-date.dbf", "ndx-date.ndx"},
};

// Works out the expected order from the data file alone, by sorting the keys in expected_walk, and
// compares it entry by entry with what the index gives. Each row uses a fresh copy of its set.
TEST(InteropTest, EveryFixtureIndexWalksInKeyOrder) {
  for (const FixtureIndex& fx : FIXTURES) {
    SCOPED_TRACE(std::string(fx.set) + "/" + fx.ndx);
    TempDir dir;
    copy_fixture_set(fx.set, dir);
    Table t;
    ASSERT_EQ(load_table(dir.file(fx.dbf), &t), DB_OK);
    NdxFile* ix = nullptr;
    ASSERT_EQ(ndx_open(dir.file(fx.ndx).c_str(), &ix), DB_OK);
    std::vector<IndexEntry> walk;
    ASSERT_EQ(walk_index(ix, &walk), DB_OK);
    std::vector<IndexEntry> want = expected_walk(t, ix);
    // Must hold before the loop, which uses one subscript for both vectors.
    ASSERT_EQ(walk.size(), want.size());
    for (size_t i = 0; i < walk.size(); ++i) {
      ASSERT_EQ(walk[i].recno, want[i].recno) << i;
      ASSERT_EQ(walk[i].key, want[i].key) << i;
    }
    // Finding each run's key lands on the run's first record.
    for (size_t i = 0; i < want.size(); ++i) {
      // want is sorted, so equal keys are neighbours: for keys A, A, B only entries 0 and 2 are
      // looked up.
      if (i > 0 && want[i].key == want[i - 1].key) continue;
      ASSERT_EQ(ndx_find(ix, K(want[i].key)), DB_OK);
      long recno = 0;
      ASSERT_EQ(ndx_current(ix, nullptr, &recno), DB_OK);
      ASSERT_EQ(recno, want[i].recno);
    }
    char report[256];
    EXPECT_EQ(ndx_check(dir.file(fx.ndx).c_str(), report, sizeof report), DB_OK) << report;
    ndx_close(ix);
  }
}

TEST(InteropTest, SmallSetOrderAsItsNotesSay) {
  TempDir dir;
  copy_fixture_set("small", dir);
  NdxFile* ix = nullptr;
  ASSERT_EQ(ndx_open(dir.file("KESTRAN3.NDX").c_str(), &ix), DB_OK);
  std::vector<IndexEntry> walk;
  ASSERT_EQ(walk_index(ix, &walk), DB_OK);
  ndx_close(ix);
  // Also guards the back() below, which needs a walk that is not empty.
  ASSERT_EQ(walk.size(), 6u);
  // "Schmidt" twice, records 1 then 3; lower-case "von Berg" (record 6) last.
  auto pos = [&](long r) { return std::find_if(walk.begin(), walk.end(), [&](auto& e) { return e.recno == r; }) - walk.begin(); };
  // For a record missing from the walk pos gives 6, the size. A missing record 3 could thus pass
  // only with record 1 in the last place, which the next check reserves for record 6.
  EXPECT_EQ(pos(3), pos(1) + 1);
  EXPECT_EQ(walk.back().recno, 6);
  ASSERT_EQ(ndx_open(dir.file("KESTRAN4.NDX").c_str(), &ix), DB_OK);
  ASSERT_EQ(walk_index(ix, &walk), DB_OK);
  ndx_close(ix);
  EXPECT_EQ(walk.front().recno, 4);  // blank company first
  EXPECT_TRUE(std::any_of(walk.begin(), walk.end(), [](auto& e) { return e.recno == 5; }));  // deleted, still indexed
}

// Data with long runs of equal keys, blanks, case and code page 437 bytes.
std::vector<unsigned char> make_record(std::mt19937& rng, long n) {
  static const char* first[] = {"James", "Anna", "Eva", "Jürgen", "frank", "", "Mary", "Li"};
  // A hex escape swallows any hex digits after it, so the letter following one must not be a to f;
  // the l here ends it.
  static const char* last[] = {"Smith", "Smithers", "Smith-Jones", "smith", "SMITH", "Schmidt", "M\x81ller",
                               "Muller", "von Berg", "O'Neil"};
  static const char* company[] = {"", "ACME", "Initech", "Globex", "K\x94ln AG", "Umbrella"};
  // Four fields of 20, 30, 17 and 30 bytes, 97 in all. The telephone ends in 100000 + n, so it
  // differs between records, while the few names and companies repeat often. The order of the
  // random draws within this expression is up to the compiler, so tests compare with the record
  // returned, not with fixed text.
  std::string s = pad(first[rng() % 8], 20) + pad(last[rng() % 10], 30) +
                  pad("0" + std::to_string(30 + rng() % 900) + " " + std::to_string(100000 + n), 17) +
                  pad(company[rng() % 6], 30);
  return std::vector<unsigned char>(s.begin(), s.end());
}

// The key is the field's full width, trailing blanks included, which matches the key length the
// index is created with.
std::string span_key(const std::vector<unsigned char>& rec, int field) {
  return std::string(reinterpret_cast<const char*>(rec.data()) + DIRECTORY_SPANS[field].offset,
                     size_t(DIRECTORY_SPANS[field].width));
}

// Keeps four indexes in step with the data file by its own calls, through appends, updates and
// deletions, with recs as the model of what each record holds. The closed files then go to
// ndx_check, the peer checkers and python3-dbf.
TEST(InteropTest, FilesWeWritePassBothPeerCheckersAndPythonDbf) {
  db_set_durable(false);
  TempDir dir;
  std::string dbf = dir.file("KESTRANS.DBF");
  ASSERT_EQ(dbf_create(dbf.c_str(), 4, DIRECTORY_FIELDS), DB_OK);
  const char* exprs[] = {"TELEPHONE", "FIRSTNAME", "LASTNAME", "COMPANY"};
  // Field number behind each entry of exprs: index 0 is on TELEPHONE, field 2. The two arrays must
  // keep the same order.
  const int index_field[] = {2, 0, 1, 3};
  NdxFile* ix[4];
  for (int i = 0; i < 4; ++i) {
    std::string p = dir.file("KESTRAN" + std::to_string(i + 1) + ".NDX");
    ASSERT_EQ(ndx_create(p.c_str(), exprs[i], DIRECTORY_SPANS[index_field[i]].width, 'C'), DB_OK);
    ASSERT_EQ(ndx_open(p.c_str(), &ix[i]), DB_OK);
  }
  DbfFile* f = nullptr;
  ASSERT_EQ(dbf_open(dbf.c_str(), &f), DB_OK);
  std::mt19937 rng(7);
  const long N = 3000;
  std::vector<std::vector<unsigned char>> recs;
  for (long n = 1; n <= N; ++n) {
    recs.push_back(make_record(rng, n));
    ASSERT_EQ(dbf_write(f, DB_APPEND_RECNO, recs.back().data()), DB_OK);
    // Record numbers start at 1 and have no gaps, which lets recs[n - 1] stand for record n from
    // here on.
    ASSERT_EQ(dbf_last_appended(f), n);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(ndx_add(ix[i], K(span_key(recs.back(), index_field[i])), n), DB_OK);
  }
  // Updates move keys (remove the old, add the new); some records are marked deleted.
  for (int u = 0; u < 1500; ++u) {
    long n = long(rng() % unsigned(N)) + 1;
    std::vector<unsigned char> now = make_record(rng, n);
    for (int i = 0; i < 4; ++i) {
      // Removal needs the key the index holds now, so it is cut from the old record. recs may take
      // the new record only after all four indexes are done.
      ASSERT_EQ(ndx_remove(ix[i], K(span_key(recs[size_t(n - 1)], index_field[i])), n), DB_OK);
      ASSERT_EQ(ndx_add(ix[i], K(span_key(now, index_field[i])), n), DB_OK);
    }
    ASSERT_EQ(dbf_write(f, n, now.data()), DB_OK);
    recs[size_t(n - 1)] = now;
  }
  std::vector<int> deleted(size_t(N), 0);
  // Marks records 13, 50, 87 and so on up to 2973. Their keys stay in the indexes: a deleted
  // record is still indexed.
  for (long n = 13; n <= N; n += 37) {
    ASSERT_EQ(dbf_mark_deleted(f, n), DB_OK);
    deleted[size_t(n - 1)] = 1;
  }
  // Everything is flushed and closed before other programs open the files by path.
  ASSERT_EQ(dbf_flush(f), DB_OK);
  ASSERT_EQ(dbf_close(f), DB_OK);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(ndx_flush(ix[i]), DB_OK);
    ASSERT_EQ(ndx_close(ix[i]), DB_OK);
    std::string p = dir.file("KESTRAN" + std::to_string(i + 1) + ".NDX");
    char report[256];
    EXPECT_EQ(ndx_check(p.c_str(), report, sizeof report), DB_OK) << report;
    std::string out;
    EXPECT_TRUE(peer_checkers_pass(dbf, p, &out)) << out;
  }
  // python3-dbf reads the values and deletion flags.
  std::string script = dir.file("read.py");
  // Writes the deletion flag, then the fields in record order, encoded back to code page 437, so
  // each line should equal the raw 97 bytes between a flag and a newline.
  std::string py =
      "import dbf, sys\n"
      "t = dbf.Table(sys.argv[1], codepage='cp437'); t.open()\n"
      "out = open(sys.argv[2], 'wb')\n"
      "for r in t:\n"
      "    s = ('1' if dbf.is_deleted(r) else '0') + r.firstname + r.lastname + r.telephone + r.company\n"
      "    out.write(s.encode('cp437') + b'\\n')\n";
  write_file_bytes(script, std::vector<unsigned char>(py.begin(), py.end()));
  std::string out;
  ASSERT_EQ(run_command("/usr/bin/python3 '" + script + "' '" + dbf + "' '" + dir.file("out.txt") + "'", &out), 0) << out;
  std::vector<unsigned char> got = read_file_bytes(dir.file("out.txt"));
  std::string want;
  for (long n = 0; n < N; ++n)
    want += std::string(deleted[size_t(n)] ? "1" : "0") + std::string(recs[size_t(n)].begin(), recs[size_t(n)].end()) + "\n";
  // Compared as a bare truth value, so a mismatch does not print two strings of 297,000 bytes.
  EXPECT_TRUE(std::string(got.begin(), got.end()) == want);
}

// Files we create say code page 437 (the language driver byte), so python3-dbf, which honours
// it, reads accented names back without being told the code page (it failed on them before).
TEST(InteropTest, Python3DbfReadsAccentsByTheLanguageDriverOfFilesWeCreate) {
  std::string probe;
  // Importing the module first tells a missing python3-dbf apart from a wrong reading; 2>&1 puts
  // Python's own message into probe.
  if (run_command("/usr/bin/python3 -c 'import dbf' 2>&1", &probe) != 0)
    TEST_NEEDS(false, "python3-dbf is missing for /usr/bin/python3 (scripts/deps.sh installs it): " +
                          probe);
  db_set_durable(false);
  TempDir dir;
  std::string path = dir.file("KESTRANS.DBF");
  ASSERT_EQ(dbf_create(path.c_str(), 4, DIRECTORY_FIELDS), DB_OK);
  DbfFile* f = nullptr;
  ASSERT_EQ(dbf_open(path.c_str(), &f), DB_OK);
  // Code page 437: 0x81 is u with diaeresis, 0x82 e with acute.
  const char* names[][2] = {{"Jos\x82", "M\x81ller"}, {"Ann", "Adams"}};
  for (const auto& name : names) {
    std::string s = pad(name[0], 20) + pad(name[1], 30) + pad("555-1234", 17) + pad("", 30);
    ASSERT_EQ(dbf_write(f, DB_APPEND_RECNO, reinterpret_cast<const unsigned char*>(s.data())),
              DB_OK);
  }
  ASSERT_EQ(dbf_close(f), DB_OK);
  std::string script = dir.file("read.py");
  // Opens the table with no codepage argument, unlike the script in the test above, so the accents
  // come out right only if the file itself names its code page.
  std::string py =
      "import dbf, sys\n"
      "t = dbf.Table(sys.argv[1]); t.open()\n"
      "out = open(sys.argv[2], 'w', encoding='utf-8')\n"
      "for r in t:\n"
      "    out.write(r.firstname.strip() + ' ' + r.lastname.strip() + '\\n')\n";
  write_file_bytes(script, std::vector<unsigned char>(py.begin(), py.end()));
  std::string out;
  ASSERT_EQ(run_command("/usr/bin/python3 '" + script + "' '" + path + "' '" + dir.file("out.txt") +
                            "' 2>&1",
                        &out),
            0)
      << out;
  std::vector<unsigned char> got = read_file_bytes(dir.file("out.txt"));
  // The byte 0x82 in the data file comes back as the two UTF-8 bytes C3 A9; strip() has removed
  // the padding.
  EXPECT_EQ(std::string(got.begin(), got.end()), "Jos\u00e9 M\u00fcller\nAnn Adams\n");
}

TEST(InteropTest, NumericIndexWithNegativeValuesPassesPeerCheckers) {
  db_set_durable(false);
  TempDir dir;
  std::string dbf = dir.file("NUMTEST.DBF");
  DbfField fields[] = {{"NAME", 'C', 10, 0}, {"ZIP", 'N', 5, 0}, {"AMOUNT", 'N', 9, 2}};
  ASSERT_EQ(dbf_create(dbf.c_str(), 3, fields), DB_OK);
  std::string zp = dir.file("NUMZIP.NDX"), ap = dir.file("NUMAMT.NDX");
  ASSERT_EQ(ndx_create(zp.c_str(), "ZIP", 5, 'N'), DB_OK);
  ASSERT_EQ(ndx_create(ap.c_str(), "AMOUNT", 9, 'N'), DB_OK);
  DbfFile* f = nullptr;
  NdxFile *zi = nullptr, *ai = nullptr;
  ASSERT_EQ(dbf_open(dbf.c_str(), &f), DB_OK);
  ASSERT_EQ(ndx_open(zp.c_str(), &zi), DB_OK);
  ASSERT_EQ(ndx_open(ap.c_str(), &ai), DB_OK);
  std::mt19937 rng(3);
  for (long n = 1; n <= 2000; ++n) {
    char zip[6], amount[10];
    // About one record in 50 gets the same ZIP, which makes a run of equal keys in the index.
    std::string zt = std::to_string(rng() % 50 == 0 ? 10115 : rng() % 100000);
    long cents = long(rng() % 20000000) - 10000000;
    // Every 41st amount is blank. labs keeps a second minus sign out of the decimals: -1234 gives
    // "-12" and "34", so "-12.34".
    std::string at = n % 41 == 0 ? "" : std::to_string(cents / 100) + "." + std::to_string(std::labs(cents) % 100);
    // Between -99 and -1 cents the division gives 0 and loses the sign: -34 becomes "0.34", and
    // the minus is put back here.
    if (cents < 0 && cents > -100 && !at.empty()) at = "-" + at;
    ASSERT_EQ(db_format_numeric(zt.c_str(), 5, 0, zip), DB_OK);
    ASSERT_EQ(db_format_numeric(at.c_str(), 9, 2, amount), DB_OK);
    std::string rec = pad("N" + std::to_string(n), 10) + std::string(zip, 5) + std::string(amount, 9);
    ASSERT_EQ(dbf_write(f, DB_APPEND_RECNO, K(rec)), DB_OK);
    // The keys are made from the formatted text that goes into the record, not from the random
    // numbers, so index and data file agree on each value.
    unsigned char zk[8] = {'N'}, ak[8] = {'N'};
    char text[16];
    ASSERT_EQ(db_read_numeric(zip, 5, text), DB_OK);
    ASSERT_EQ(db_numeric_key(text, zk), DB_OK);
    ASSERT_EQ(db_read_numeric(amount, 9, text), DB_OK);
    ASSERT_EQ(db_numeric_key(text, ak), DB_OK);
    ASSERT_EQ(ndx_add(zi, zk, n), DB_OK);
    ASSERT_EQ(ndx_add(ai, ak, n), DB_OK);
  }
  dbf_close(f);
  ndx_close(zi);
  ndx_close(ai);
  for (const std::string& p : {zp, ap}) {
    std::string out;
    EXPECT_TRUE(peer_checkers_pass(dbf, p, &out)) << out;
    char report[256];
    EXPECT_EQ(ndx_check(p.c_str(), report, sizeof report), DB_OK) << report;
  }
}

// The data file of this set must load in full; the damage is expected in the four indexes. Each
// must fail ndx_check, yet opening, walking and searching it has to come to an end.
TEST(InteropTest, CorruptSetGivesErrorsOrSafeAnswers) {
  TempDir dir;
  copy_fixture_set("corrupt5000", dir);
  Table t;
  ASSERT_EQ(load_table(dir.file("KESTRANS.DBF"), &t), DB_OK);
  for (int i = 1; i <= 4; ++i) {
    std::string p = dir.file("KESTRAN" + std::to_string(i) + ".NDX");
    SCOPED_TRACE(p);
    // Taken before the check and the open, so the comparison at the end covers these as well.
    std::vector<unsigned char> before = read_file_bytes(p);
    char report[256];
    EXPECT_EQ(ndx_check(p.c_str(), report, sizeof report), DB_ERR_CORRUPT);
    NdxFile* ix = nullptr;
    // Refusing to open is an accepted answer, so the remaining steps are skipped without a
    // failure.
    if (ndx_open(p.c_str(), &ix) != DB_OK) continue;
    std::vector<IndexEntry> walk;
    walk_index(ix, &walk);  // any result; bounded
    EXPECT_LE(walk.size(), 5000u * 4);
    unsigned char key[DB_MAX_KEY];
    long recno;
    for (size_t n = 0; n < t.records.size(); n += 97) {
      // The key comes from the start of the record whichever field the index is on, so it may well
      // be absent. That is why DB_GREATER and DB_AT_END count as good answers beside a match and a
      // corruption error.
      std::string k = pad(t.records[n], size_t(ndx_key_length(ix)));
      int r = ndx_find(ix, K(k));
      EXPECT_TRUE(r == DB_OK || r == DB_GREATER || r == DB_AT_END || r == DB_ERR_CORRUPT) << r;
      for (int s = 0; s < 30; ++s) ndx_next(ix, key, &recno);
      // Twice as many steps back as forward, to go past the place the search found. The results
      // are ignored: the calls only have to return.
      for (int s = 0; s < 60; ++s) ndx_prev(ix, key, &recno);
    }
    ndx_close(ix);
    EXPECT_TRUE(read_file_bytes(p) == before);  // reading never writes
  }
}

}  // namespace
