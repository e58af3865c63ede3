// The command line end to end: the real program run on real directories (made with the file
// manager, as the full-screen program makes them), its output compared to the expected text,
// errors checked to change no byte of any file, the exports read by real peers (khard,
// python3-vobject, Python's csv) and the imports fed with files real peers wrote (abook) or
// that follow the RFCs, damaged directories found and mended, kills during repair and pack,
// writers that died after their journal record was committed, and other copies (a running
// full-screen copy, another command) beside the commands.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_env.h"
#include "cli/cli_internal.h"
#include "dbase/crash_io.h"
#include "dbase/dbase.h"
#include "filemgr/filemgr.h"
#include "e2e_test_util.h"
#include "kestrano_driver.h"
#include "screen/screen.h"

namespace {

// The same as another user (uid and gid uid), for what permissions refuse root nothing.
Outcome kestrano_as(uid_t uid, const std::string& dir, const std::vector<std::string>& args) {
  return kestrano_wait(kestrano_start(dir, args, "", "", uid));
}

// The texts are borrowed, so they must outlive the Person. They hold code page 437 bytes as stored
// in the data file, not UTF-8, and each must fit its field, because make_directory copies them by
// their own length.
struct Person {
  const char* first;
  const char* last;
  const char* telephone;
  const char* company;
};

// The file manager takes a plain function as its message handler, which can't carry a state of its
// own, so the messages are gathered in a global. make_directory empties it before each use.
std::vector<std::string> messages;
void collect_message(const char* text) { messages.push_back(text); }

// Makes the directory's files in dir with the file manager as the program makes them (the
// number index under region among them), adding people in order and then marking the records
// of the telephone numbers in deleted.
void make_directory(const std::string& dir, const std::vector<Person>& people,
                    const std::vector<std::string>& deleted = {}, const char* region = "") {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  set_message_handler(collect_message);
  messages.clear();
  use_number_index(region);
  char base[] = "KESTRANS";
  int file = fm_open(base, RECORD_IMAGE_LENGTH, 1, directory_keys, FIELD_COUNT, directory_fields());
  ASSERT_GE(file, 0);
  for (const Person& p : people) {
    DirectoryRecord r{};
    ASSERT_LE(std::strlen(p.telephone), sizeof r.telephone) << p.telephone;
    std::memcpy(r.firstname, p.first, std::strlen(p.first));
    std::memcpy(r.lastname, p.last, std::strlen(p.last));
    std::memcpy(r.telephone, p.telephone, std::strlen(p.telephone));
    std::memcpy(r.company, p.company, std::strlen(p.company));
    ASSERT_EQ(fm_addrec(file, &r), 0) << p.telephone;
  }
  for (const std::string& tel : deleted) {
    DirectoryRecord r{};
    std::memcpy(r.telephone, tel.data(), tel.size());
    fm_select_index(file, 1);
    ASSERT_EQ(fm_find_exact(file, &r), 0) << tel;
    ASSERT_EQ(fm_delrec(file), 0) << tel;
  }
  ASSERT_EQ(fm_close(file), 0);
  EXPECT_TRUE(messages.empty()) << messages[0];
  set_message_handler(nullptr);
  ASSERT_EQ(chdir(cwd), 0);
}

// The order fixes the record numbers that the damage tests name: Grace is 1, Ada 2, Alan 3,
// J\x81rgen 4 and Charles 5. Telephone order differs from it (Ada, Charles, Alan, Grace,
// J\x81rgen), so a listing in file order can't pass for one in index order.
const std::vector<Person> people = {
    {"Grace", "Hopper", "555-0300", "Navy"},
    {"Ada", "Lovelace", "555-0100", "Analytical Engines"},
    {"Alan", "Turing", "555-0200", "Bletchley Park"},
    {"J\x81rgen", "M\x81ller", "555-0400", "Caf\x82 M\x81ller"},  // code page 437 ü, é
    {"Charles", "Babbage", "555-0150", "Analytical Engines"},
};

// The records of a data file from its first record on (the header's date aside).
std::string record_bytes(const std::string& dbf) {
  // In a dBASE III header bytes 1 to 3 are the date of the last change, 4 to 7 the record count
  // and 8 to 9 the header's length. The result joins the count to the records, so two files made
  // on different days still compare equal.
  std::string all = slurp(dbf);
  if (all.size() < 12) return "";
  // The length is stored low byte first: the bytes A1 00 give 161. Each byte goes through uint8_t
  // because a signed char of 80 hex or more would otherwise extend its sign into the high bits.
  size_t header = size_t(uint8_t(all[8])) | size_t(uint8_t(all[9])) << 8;
  return all.substr(4, 4) + all.substr(header);
}

// The four indexes walked by DBD-XBase against the data file: every entry's key equals its
// record's field, and each index has one entry per record.
bool xbase_check_indexes(const std::string& dir, std::string* report) {
  // The index holds record numbers from 1 while get_record counts from 0, hence $rec - 1;
  // last_record is the last number from 0, hence + 1 for the count. Trailing blanks are dropped
  // from both key and field because padding is no difference. %seen catches a record entered
  // twice, which the count alone would miss if another entry were lacking.
  const std::string script =
      "use XBase; use XBase::Index;\n"
      "my $t = XBase->new($ARGV[0] . '/KESTRANS.DBF') or die XBase->errstr;\n"
      "my @f = ('', 'TELEPHONE', 'FIRSTNAME', 'LASTNAME', 'COMPANY'); my $bad = 0;\n"
      "for my $n (1..4) {\n"
      "  my $i = XBase::Index->new($ARGV[0] . \"/KESTRAN$n.NDX\", dbf => $t) or die XBase->errstr;\n"
      "  $i->prepare_select; my $count = 0; my %seen;\n"
      "  while (my ($key, $rec) = $i->fetch) {\n"
      "    $count++; my (undef, $v) = $t->get_record($rec - 1, $f[$n]);\n"
      "    $key =~ s/ +$//; $v = '' unless defined $v; $v =~ s/ +$//;\n"
      "    if ($key ne $v || $seen{$rec}++) { print \"KESTRAN$n: entry $rec\\n\"; $bad++; }\n"
      "  }\n"
      "  if ($count != $t->last_record + 1) { print \"KESTRAN$n: $count entries\\n\"; $bad++; }\n"
      "}\n"
      "print $bad ? \"bad\\n\" : \"ok\\n\";\n";
  // The script stands in the checked directory for the length of the run and is removed right
  // after, before a test looks at which files are left there.
  std::string path = dir + "/.xbase_check.pl";
  spit(path, script);
  int rc = vt_run_command("perl " + path + " " + dir, report);
  unlink(path.c_str());
  // A script that died has a nonzero status. Otherwise the last line decides, since one line per
  // bad entry may come before it; the size is tested first because size() - 3 would wrap around on
  // a shorter report.
  return rc == 0 && report->size() >= 3 && report->substr(report->size() - 3) == "ok\n";
}

// googletest builds a new fixture for each test, so both directories start without files and
// nothing passes from one test to the next. dir is where the commands work; other takes input
// files, exports and scripts, which keeps them out of the snapshots of dir.
class Cli : public ::testing::Test {
 protected:
  KtDataDir dir{"cli"};
  KtDataDir other{"cli_other"};
};

// ---------------------------------------------------------------- global options
TEST_F(Cli, HelpVersionAndBadArguments) {
  Outcome r = kestrano(dir.path(), {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Commands:"), std::string::npos);
  r = kestrano(dir.path(), {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "kestrano 1.0.0\n");
  for (const char* c : {"list", "find", "export", "import", "check", "repair", "pack"}) {
    r = kestrano(dir.path(), {c, "--help"});
    EXPECT_EQ(r.status, 0) << c;
    // rfind with position 0 can match at the start and nowhere else, so it asks whether the text
    // begins with the usage line.
    EXPECT_EQ(r.out.rfind(std::string("Usage: kestrano ") + c, 0), 0u) << c << r.out;
  }
  struct Bad {
    std::vector<std::string> args;
    const char* says;
  } bad[] = {
      {{"frobnicate"}, "unknown command"},
      {{"--frob"}, "unknown option"},
      {{"-C"}, "needs a value"},
      {{"-C", "/nonexistent/dir", "list"}, "cannot work in /nonexistent/dir"},
      {{"list", "--by", "email"}, "--by takes"},
      {{"list", "--format", "xml"}, "--format takes"},
      {{"find"}, "find takes one TEXT"},
      {{"export"}, "--format csv, vcard3 or vcard4"},
      {{"import"}, "at least one FILE"},
      {{"import", "--columns", "name,email", "x.csv"}, "--columns"},
  };
  for (const Bad& b : bad) {
    r = kestrano(dir.path(), b.args);
    // Status 2 means the command couldn't be carried out. It is kept apart from 1, the answer of a
    // find without a match or of a check that found damage, so a script can tell the cases from
    // each other.
    EXPECT_EQ(r.status, 2) << b.args[0];
    EXPECT_NE(r.err.find(b.says), std::string::npos) << b.args[0] << ": " << r.err;
  }
  // Neither the help texts nor a refused command line may leave directory files behind; the
  // directory was empty when the test began.
  EXPECT_TRUE(snapshot(dir.path()).empty()) << "nothing may be created";
}

TEST_F(Cli, DirectoryOptionWorksForCommands) {
  make_directory(dir.path(), people);
  // The program starts in other, which has no directory files, so a match can come only from the
  // directory named by the option. --format after the search text shows that options may follow
  // the text too.
  Outcome r = kestrano(other.path(), {"-C", dir.path(), "find", "--by", "last", "Turing", "--format", "tsv"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Alan\tTuring\t555-0200\tBletchley Park\n");
  r = kestrano(other.path(), {"--directory=" + dir.path(), "list", "--format", "tsv"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5);
}

// ---------------------------------------------------------------- list and find
TEST_F(Cli, ListInEachIndexOrderWithoutDeletedRecords) {
  make_directory(dir.path(), people, {"555-0150"});
  // Without --by the order is the telephone index's. Babbage's 555-0150 would stand between Ada
  // and Alan, so its absence shows that a record marked deleted is passed over. Stored code page
  // bytes come out as UTF-8.
  Outcome r = kestrano(dir.path(), {"list", "--format", "tsv"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Ada\tLovelace\t555-0100\tAnalytical Engines\n"
            "Alan\tTuring\t555-0200\tBletchley Park\n"
            "Grace\tHopper\t555-0300\tNavy\n"
            "J\u00fcrgen\tM\u00fcller\t555-0400\tCaf\u00e9 M\u00fcller\n");
  r = kestrano(dir.path(), {"list", "--by", "last", "--format", "csv"});
  EXPECT_EQ(r.out,
            "First Name,Last Name,Telephone,Company\r\n"
            "Grace,Hopper,555-0300,Navy\r\n"
            "Ada,Lovelace,555-0100,Analytical Engines\r\n"
            "J\u00fcrgen,M\u00fcller,555-0400,Caf\u00e9 M\u00fcller\r\n"
            "Alan,Turing,555-0200,Bletchley Park\r\n");
  r = kestrano(dir.path(), {"list", "--by", "company", "--from", "Bl", "--format", "tsv"});
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Alan\tTuring\t555-0200\tBletchley Park");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);
  // The table: 80 columns when the output is not a terminal, the number never cut.
  r = kestrano(dir.path(), {"list"});
  EXPECT_EQ(r.status, 0);
  std::istringstream lines(r.out);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    long columns = 0;
    for (unsigned char c : line) columns += (c & 0xC0) != 0x80;
    EXPECT_LE(columns, 80) << line;
    if (n == 0) {
      EXPECT_EQ(line.rfind("First Name", 0), 0u) << line;
    }
    ++n;
  }
  // One header line and the four records not deleted.
  EXPECT_EQ(n, 5);
  EXPECT_NE(r.out.find("555-0400"), std::string::npos);
}

TEST_F(Cli, FindByPrefixOrExactlyWithItsExitStatus) {
  make_directory(dir.path(), people, {"555-0150"});
  // Each case pairs arguments with a status and the exact output. A search without a match is no
  // error: it ends with 1 and prints nothing. "555-010" finds Ada as a prefix, yet with --exact it
  // finds nothing, because the whole number must agree.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"find", "--format", "tsv", "555-01"}, 0, "Ada\tLovelace\t555-0100\tAnalytical Engines\n"},
      {{"find", "--format", "tsv", "555-0"}, 0, ""},  // checked by count below
      {{"find", "--format", "tsv", "--exact", "555-010"}, 1, ""},
      {{"find", "--format", "tsv", "--exact", "555-0100"}, 0, "Ada\tLovelace\t555-0100\tAnalytical Engines\n"},
      {{"find", "--format", "tsv", "--by", "company", "Analytical"}, 0,
       "Ada\tLovelace\t555-0100\tAnalytical Engines\n"},  // Babbage is deleted
      {{"find", "--format", "tsv", "--by", "last", "M\u00fc"}, 0,
       "J\u00fcrgen\tM\u00fcller\t555-0400\tCaf\u00e9 M\u00fcller\n"},
      {{"find", "--by", "last", "lovelace"}, 1, ""},  // keys keep their case
      {{"find", "--by", "first", "\u6771"}, 1, ""},     // no key can hold it
      {{"find", "--format", "csv", "--by", "first", "Gr"}, 0,
       "First Name,Last Name,Telephone,Company\r\nGrace,Hopper,555-0300,Navy\r\n"},
  };
  for (const Case& c : cases) {
    Outcome r = kestrano(dir.path(), c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << r.err;
    // This prefix matches each of the four live records, so the lines are counted and the empty
    // out of its case isn't compared.
    if (c.args.back() == "555-0") {
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4);
    } else {
      EXPECT_EQ(r.out, c.out) << c.args.back();
    }
  }
}

TEST_F(Cli, ErrorsGiveAMessageAndChangeNothing) {
  // No directory files: nothing is created by a command that reads.
  for (const char* c : {"list", "check", "repair", "pack"}) {
    Outcome r = kestrano(dir.path(), {c});
    EXPECT_EQ(r.status, 2) << c;
    EXPECT_NE(r.err.find("KESTRANS.DBF not found"), std::string::npos) << c << r.err;
  }
  EXPECT_TRUE(snapshot(dir.path()).empty());
  Outcome r = kestrano(dir.path(), {"export", "--format", "csv"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(snapshot(dir.path()).empty());

  // A file that is not a data file, and a data file of other fields.
  spit(dir.file("KESTRANS.DBF"), "this is a letter, not a data file\n");
  // Taken after the letter is written, so the final comparison proves that no command tried to
  // turn the unreadable file into a new data file.
  auto before = snapshot(dir.path());
  for (const char* c : {"list", "repair", "pack"}) {
    r = kestrano(dir.path(), {c});
    EXPECT_EQ(r.status, 2) << c;
    EXPECT_NE(r.err.find("KESTRANS.DBF"), std::string::npos) << r.err;
  }
  // For check an unreadable data file is a finding: it goes to standard output with status 1. The
  // commands that need the records can't do their work and end with 2.
  r = kestrano(dir.path(), {"check"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find("not a readable dBASE III data file"), std::string::npos) << r.out;
  spit(dir.file("in.csv"), "First Name,Telephone\nAda,555\n");
  r = kestrano(dir.path(), {"import", "in.csv"});
  EXPECT_EQ(r.status, 2);
  // The input file was made after the snapshot, so it is added to the expected state; otherwise
  // the comparison would fail over the test's own file.
  before["in.csv"] = slurp(dir.file("in.csv"));
  EXPECT_EQ(snapshot(dir.path()), before);

  unlink(dir.file("KESTRANS.DBF").c_str());
  unlink(dir.file("in.csv").c_str());
  // A sound dBASE file this time, but with two fields that aren't the directory's. It has to be
  // turned away for its field list, as its format gives no reason to.
  DbfField other_fields[2] = {{"NAME", 'C', 20, 0}, {"PHONE", 'C', 17, 0}};
  ASSERT_EQ(dbf_create(dir.file("KESTRANS.DBF").c_str(), 2, other_fields), DB_OK);
  before = snapshot(dir.path());
  r = kestrano(dir.path(), {"list"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("not a directory data file"), std::string::npos) << r.err;
  r = kestrano(dir.path(), {"repair"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(snapshot(dir.path()), before);
}

// ---------------------------------------------------------------- export and the peers
TEST_F(Cli, ExportsThatPeersRead) {
  make_directory(dir.path(), people, {"555-0150"});
  std::vector<KtRecord> records;
  // CSV read back by Python's csv module.
  Outcome r = kestrano(dir.path(), {"export", "--format", "csv", "-o", other.file("out.csv")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string py = other.file("read.py");
  // The columns are looked up by header name, so a wrong header fails as surely as a wrong cell.
  // newline='' leaves the CRLF line ends to the csv module.
  spit(py,
       "import csv, sys\n"
       "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
       "    for row in csv.DictReader(f):\n"
       "        print('|'.join([row['First Name'], row['Last Name'], row['Telephone'], row['Company']]))\n");
  std::string out;
  ASSERT_EQ(vt_run_command("/usr/bin/python3 " + py + " " + other.file("out.csv"), &out), 0) << out;
  EXPECT_EQ(out,
            "Grace|Hopper|555-0300|Navy\n"
            "Ada|Lovelace|555-0100|Analytical Engines\n"
            "Alan|Turing|555-0200|Bletchley Park\n"
            "J\u00fcrgen|M\u00fcller|555-0400|Caf\u00e9 M\u00fcller\n");

  // Every card parsed by python3-vobject, in both versions.
  spit(py,
       "import sys, vobject\n"
       "for card in vobject.readComponents(open(sys.argv[1], encoding='utf-8').read()):\n"
       "    print('|'.join([card.version.value, card.uid.value, card.n.value.given, card.n.value.family,\n"
       "                    card.fn.value, card.org.value[0], card.tel.value]))\n");
  for (const char* format : {"vcard3", "vcard4"}) {
    r = kestrano(dir.path(), {"export", "--format", format, "-o", other.file("out.vcf")});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(vt_run_command("/usr/bin/python3 " + py + " " + other.file("out.vcf"), &out), 0) << out;
    // Version 4.0 writes the UID as a URN, version 3.0 bare; the identifier itself is the same,
    // taken from the telephone number by card_uid. Comparing with a std::string compares the text,
    // where two char pointers would compare addresses.
    std::string v = format == std::string("vcard3") ? "3.0|" : "4.0|urn:uuid:";
    EXPECT_EQ(out,
              v + card_uid("555-0300") + "|Grace|Hopper|Grace Hopper|Navy|555-0300\n" + v +
                  card_uid("555-0100") + "|Ada|Lovelace|Ada Lovelace|Analytical Engines|555-0100\n" + v +
                  card_uid("555-0200") + "|Alan|Turing|Alan Turing|Bletchley Park|555-0200\n" + v +
                  card_uid("555-0400") +
                  "|J\u00fcrgen|M\u00fcller|J\u00fcrgen M\u00fcller|Caf\u00e9 M\u00fcller|555-0400\n")
        << format;
  }
}

TEST_F(Cli, VdirListedByKhardAndRewrittenOnlyWhereItIsOurs) {
  make_directory(dir.path(), people, {"555-0150"});
  std::string vdir = other.file("cards");
  Outcome r = kestrano(dir.path(), {"export", "--format", "vcard3", "--vdir", vdir});
  ASSERT_EQ(r.status, 0) << r.err;
  spit(other.file("khard.conf"),
       "[addressbooks]\n[[test]]\npath = " + vdir +
           "\n[general]\ndebug = no\ndefault_action = list\neditor = true\nmerge_editor = true\n");
  std::string khard = "HOME=" + other.path() + " khard -c " + other.file("khard.conf") + " ";
  std::string out;
  ASSERT_EQ(vt_run_command(khard + "list -p", &out), 0) << out;
  EXPECT_EQ(out,
            card_uid("555-0100") + "\tAda Lovelace\ttest\n" + card_uid("555-0200") +
                "\tAlan Turing\ttest\n" + card_uid("555-0300") + "\tGrace Hopper\ttest\n" +
                card_uid("555-0400") + "\tJ\u00fcrgen M\u00fcller\ttest\n");
  ASSERT_EQ(vt_run_command(khard + "phone -p", &out), 0) << out;
  EXPECT_NE(out.find("555-0300\tGrace Hopper"), std::string::npos) << out;
  ASSERT_EQ(vt_run_command(khard + "show --format yaml " + card_uid("555-0200"), &out), 0) << out;
  EXPECT_NE(out.find("Bletchley Park"), std::string::npos) << out;

  // A card of someone else's in the vdir stays; ours follow the directory.
  spit(vdir + "/friend.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Friend\r\nN:;Friend;;;\r\nEND:VCARD\r\n");
  std::string grace = vdir + "/" + card_uid("555-0300") + ".vcf";
  std::string ada = vdir + "/" + card_uid("555-0100") + ".vcf";
  std::string ada_before = slurp(ada);
  // Grace goes, Ada is renamed: her card keeps its UID.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  set_message_handler(collect_message);
  char base[] = "KESTRANS";
  int file = fm_open(base, RECORD_IMAGE_LENGTH, 2, directory_keys, FIELD_COUNT, directory_fields());
  ASSERT_GE(file, 0);
  DirectoryRecord rec{};
  std::memcpy(rec.telephone, "555-0300", 8);
  fm_select_index(file, 1);
  ASSERT_EQ(fm_find_exact(file, &rec), 0);
  ASSERT_EQ(fm_delrec(file), 0);
  DirectoryRecord ada_rec{};
  std::memcpy(ada_rec.telephone, "555-0100", 8);
  ASSERT_EQ(fm_find_exact(file, &ada_rec), 0);
  std::memset(ada_rec.lastname, 0, sizeof ada_rec.lastname);
  std::memcpy(ada_rec.lastname, "King", 4);
  ASSERT_EQ(fm_updrec(file, &ada_rec), 0);
  fm_close(file);
  set_message_handler(nullptr);
  ASSERT_EQ(chdir(cwd), 0);
  r = kestrano(dir.path(), {"export", "--format", "vcard3", "--vdir", vdir});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(access(grace.c_str(), F_OK), 0);
  EXPECT_EQ(access((vdir + "/friend.vcf").c_str(), F_OK), 0);
  EXPECT_NE(slurp(ada), ada_before);
  EXPECT_NE(slurp(ada).find("N:King;Ada"), std::string::npos);
  ASSERT_EQ(vt_run_command(khard + "list -p", &out), 0) << out;
  EXPECT_NE(out.find("Ada King"), std::string::npos) << out;
  EXPECT_EQ(out.find("Grace"), std::string::npos) << out;
}

// Contacts first..last of a generated run, their numbers 555-1000 on.
std::vector<Person> numbered_people(int first, int last, std::vector<std::string>* storage) {
  storage->clear();
  storage->reserve(size_t(last - first) * 2);
  std::vector<Person> out;
  for (int i = first; i < last; ++i) {
    storage->push_back("Row" + std::to_string(i));
    storage->push_back("555-" + std::to_string(1000 + i));
  }
  for (size_t k = 0; k < storage->size(); k += 2)
    out.push_back({"Ann", (*storage)[k].c_str(), (*storage)[k + 1].c_str(), "Acme"});
  return out;
}

// The vdir holds exactly one card of ours per live record of dir (each one's UID its file
// name, the contact's name in it), the foreign card, and nothing else; its listing names
// exactly our cards.
::testing::AssertionResult vdir_complete(const std::string& vdir, const std::vector<Person>& live) {
  std::set<std::string> want = {".kestrano-export", "friend.vcf"}, listed;
  for (const Person& p : live) want.insert(card_uid(p.telephone) + ".vcf");
  std::set<std::string> have;
  DIR* d = opendir(vdir.c_str());
  if (!d) return ::testing::AssertionFailure() << "no vdir";
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.' || std::strcmp(e->d_name, ".kestrano-export") == 0) have.insert(e->d_name);
  closedir(d);
  if (have != want) return ::testing::AssertionFailure() << "the vdir holds " << testing::PrintToString(have);
  std::istringstream manifest(slurp(vdir + "/.kestrano-export"));
  for (std::string line; std::getline(manifest, line);) listed.insert(line);
  want.erase(".kestrano-export");
  want.erase("friend.vcf");
  if (listed != want) return ::testing::AssertionFailure() << "the listing names " << testing::PrintToString(listed);
  for (const Person& p : live) {
    const std::string card = slurp(vdir + "/" + card_uid(p.telephone) + ".vcf");
    if (card.find(std::string("N:") + p.last + ";Ann") == std::string::npos)
      return ::testing::AssertionFailure() << p.telephone << "'s card: " << card;
  }
  return ::testing::AssertionSuccess();
}

// An export into a vdir killed at each step: before any card, after the first, in the
// middle, after the last, after the removals. Into a new vdir, and into one an earlier
// export filled from other records (cards to replace, to add and to remove). Every card
// written stays ours: the next export completes the folder, with nothing disowned.
TEST_F(Cli, AnInterruptedVdirExportIsCompletedByTheNextOne) {
  std::vector<std::string> earlier_text, later_text;
  const std::vector<Person> earlier = numbered_people(0, 40, &earlier_text);
  const std::vector<Person> later = numbered_people(10, 50, &later_text);
  const char* points[] = {"vdir-claimed", "vdir-card1", "vdir-card20", "vdir-card40", "vdir-removed"};
  for (bool from_earlier : {false, true}) {
    for (const char* point : points) {
      SCOPED_TRACE(std::string(point) + (from_earlier ? " over an earlier export" : " into a new vdir"));
      KtDataDir data("cli_vdir_kill"), cards("cli_vdir_cards");
      const std::string vdir = cards.file("cards");
      ASSERT_EQ(mkdir(vdir.c_str(), 0755), 0);
      const std::string friend_card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Friend\r\nN:;Friend;;;\r\nEND:VCARD\r\n";
      spit(vdir + "/friend.vcf", friend_card);
      if (from_earlier) {
        make_directory(data.path(), earlier);
        Outcome r = kestrano(data.path(), {"export", "--format", "vcard4", "--vdir", vdir});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(vdir_complete(vdir, earlier));
        for (const char* name : {"KESTRANS.DBF", "KESTRAN1.NDX", "KESTRAN2.NDX", "KESTRAN3.NDX", "KESTRAN4.NDX",
                                 "KESTRANS.JNL"})
          unlink(data.file(name).c_str());
      }
      make_directory(data.path(), later);
      Outcome killed = kestrano(data.path(), {"export", "--format", "vcard4", "--vdir", vdir}, "",
                                std::string("KESTRANO_CRASH_AT=") + point);
      EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
      Outcome r = kestrano(data.path(), {"export", "--format", "vcard4", "--vdir", vdir});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.find("not written by kestrano"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("40 cards in"), std::string::npos) << r.err;
      EXPECT_TRUE(vdir_complete(vdir, later));
      EXPECT_EQ(slurp(vdir + "/friend.vcf"), friend_card);
    }
  }
}

// An export into a vdir on a disk that fills part way: it says the disk is full and which
// file, and the cards written stay ours; with room again the next export completes it.
TEST_F(Cli, AVdirExportStoppedByAFullDiskIsCompletedOnceThereIsRoom) {
  KtSmallDisk disk(other.file("disk"), "2m");
  TEST_NEEDS(disk.mounted(), "full-disk test: " + disk.why());
  std::vector<std::string> text;
  const std::vector<Person> many = numbered_people(0, 300, &text);  // a page of the disk each
  make_directory(dir.path(), many);
  const std::string vdir = disk.path() + "/cards";
  ASSERT_EQ(mkdir(vdir.c_str(), 0755), 0);
  spit(vdir + "/friend.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Friend\r\nN:;Friend;;;\r\nEND:VCARD\r\n");
  spit(disk.path() + "/ballast", std::string(1200 * 1024, 'b'));
  Outcome r = kestrano(dir.path(), {"export", "--format", "vcard4", "--vdir", vdir});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find(vdir + "/"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(".vcf: the disk is full"), std::string::npos) << r.err;
  unlink((disk.path() + "/ballast").c_str());
  r = kestrano(dir.path(), {"export", "--format", "vcard4", "--vdir", vdir});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("not written by kestrano"), std::string::npos) << r.err;
  EXPECT_TRUE(vdir_complete(vdir, many));
}

// Every command that writes, on a full disk: the reason in words with the file, exit status
// 2, and the directory's files as they were.
TEST_F(Cli, FullDiskFailuresSayTheDiskIsFullWithTheFile) {
  KtSmallDisk disk(other.file("disk"), "1m");
  TEST_NEEDS(disk.mounted(), "full-disk test: " + disk.why());
  const std::string d = disk.path();
  make_directory(d, people, {"555-0150"});
  spit(d + "/more.csv", "First Name,Last Name,Telephone,Company\n" + [] {
    std::string rows;
    for (int i = 0; i < 2000; ++i) rows += "Fay,Full" + std::to_string(i) + ",556-" + std::to_string(i) + ",Disk Ltd\n";
    return rows;
  }());
  kt_fill_disk(d);
  std::map<std::string, std::string> before = snapshot(d);
  before.erase("filler");
  before.erase("filler2");
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"repair"}, "cannot write KESTRAN1.NDX.new: the disk is full"},
      {{"pack"}, "KESTRANS.DBF.new: the disk is full"},
      {{"export", "--format", "csv", "-o", d + "/out.csv"}, "cannot write " + d + "/out.csv: the disk is full"},
      {{"import", "more.csv"}, "could not be added: the disk is full (KESTRANS.DBF, its indexes and KESTRANS.JNL need room)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Outcome r = kestrano(d, c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    if (c.args[0] != "import") {
      std::map<std::string, std::string> after = snapshot(d);
      after.erase("filler");
      after.erase("filler2");
      EXPECT_TRUE(after == before) << "the files changed";
    }
  }
  EXPECT_EQ(kestrano(d, {"check"}).status, 0);
}

TEST_F(Cli, ExportThenImportGivesTheSameRecords) {
  std::vector<Person> tricky = people;
  tricky.push_back({"Semi;colon", "Comma, Quote\"", "555-0500", "Back\\slash"});
  tricky.push_back({"\x01\x02", "\xDB\xB0", "+1 (555) 0600", "\xE1\xE0"});  // glyphs and box bytes
  make_directory(dir.path(), tricky);
  std::string original = record_bytes(dir.file("KESTRANS.DBF"));
  // A record without a number goes out, and is skipped coming back (and said).
  KtDataDir with_blank{"cli_blank"};
  std::vector<Person> blank = tricky;
  blank.push_back({"", "", "", "No Number Ltd"});
  make_directory(with_blank.path(), blank);
  for (const char* format : {"csv", "vcard3", "vcard4"}) {
    KtDataDir empty{"cli_empty"};
    std::string file = other.file(std::string("all.") + format);
    Outcome r = kestrano(with_blank.path(), {"export", "--format", format, "-o", file});
    ASSERT_EQ(r.status, 0) << r.err;
    r = kestrano(empty.path(), {"import", file});
    ASSERT_EQ(r.status, 0) << format << r.err;
    EXPECT_EQ(r.out, "added 7, skipped 1, cut 0, transliterated 0, replaced 0\n"
                     "skipped: 1 without a telephone number\n") << format;
    EXPECT_NE(r.err.find("(No Number Ltd) has no telephone number: skipped"), std::string::npos) << r.err;
    EXPECT_EQ(record_bytes(empty.file("KESTRANS.DBF")), original) << format;
    r = kestrano(empty.path(), {"check"});
    EXPECT_EQ(r.status, 0) << format << r.out;
  }
}

// ---------------------------------------------------------------- import from the peers
TEST_F(Cli, ImportsWhatAbookWrites) {
  spit(other.file("addressbook"),
       "# abook addressbook file\n\n[format]\nprogram=abook\nversion=0.6.1\n\n"
       "[0]\nname=Ada Lovelace\nemail=ada@example.org\nphone=555-0101\nmobile=555-0111\n\n"
       "[1]\nname=Jan \xC5\x81ukasiewicz\nphone=555-0202\n\n"
       "[2]\nname=Nobody Withoutnumber\nemail=nobody@example.org\n");
  std::string out;
  for (const char* format : {"csv", "vcard"}) {
    ASSERT_EQ(vt_run_command(std::string("abook --convert --informat abook --infile ") +
                                 other.file("addressbook") + " --outformat " + format +
                                 " --outfile " + other.file(std::string("ab.") + format),
                             &out),
              0)
        << out;
  }
  KtDataDir a{"cli_abook_csv"}, b{"cli_abook_vcard"};
  Outcome r = kestrano(a.path(), {"import", "--columns", "name,-,telephone,-,-", other.file("ab.csv")});
  EXPECT_EQ(r.status, 0) << r.err;
  // Its CSV holds the home number alone; the emails are in the second column.
  EXPECT_EQ(r.out, "added 2, skipped 1, cut 0, transliterated 1, replaced 0\n"
                   "skipped: 1 without a telephone number\n"
                   "not held (no field for them): column 2 (2)\n"
                   "the directory stores code page 437: after kestrano convert --encoding "
                   "utf-8 it keeps every letter as given\n");
  EXPECT_NE(r.err.find("written as \"Lukasiewicz\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(Nobody Withoutnumber) has no telephone number: skipped"), std::string::npos) << r.err;
  r = kestrano(a.path(), {"list", "--format", "tsv"});
  EXPECT_EQ(r.out, "Ada\tLovelace\t555-0101\t\nJan\tLukasiewicz\t555-0202\t\n");
  // Its vCards hold the mobile number too: a record each.
  r = kestrano(b.path(), {"import", "--verbose", other.file("ab.vcard")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("added 3, skipped 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("not held (no field for them): EMAIL (2)"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("card 1 (Ada Lovelace): 2 numbers: 2 records"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("card 1 (Ada Lovelace): not held: EMAIL"), std::string::npos) << r.err;
  r = kestrano(b.path(), {"list", "--format", "tsv"});
  EXPECT_EQ(r.out, "Ada\tLovelace\t555-0101\t\nAda\tLovelace\t555-0111\t\nJan\tLukasiewicz\t555-0202\t\n");
}

TEST_F(Cli, ImportsGoogleCsvAndVcard21WrittenByHandFromTheirFormats) {
  spit(other.file("google.csv"),
       "Name,Given Name,Additional Name,Family Name,Yomi Name,Nickname,Organization 1 - Type,"
       "Organization 1 - Name,Phone 1 - Type,Phone 1 - Value,Phone 2 - Type,Phone 2 - Value\r\n"
       "Ada Lovelace,Ada,,Lovelace,,,,Analytical Engines,Mobile,555-0101 ::: 555-0102,Work,555-0103\r\n"
       "\"Hopper, Grace\",Grace,Brewster,Hopper,,,,\"Navy, US\",Work,555-0201,,\r\n"
       "Zo\xC3\xAB Cz\xC4\x99stochowska,Zo\xC3\xAB,,Cz\xC4\x99stochowska-Wi\xC5\x9Bniewska-Kowalczykowa,,,,,,555-0301,,\r\n");
  spit(other.file("old.vcf"),
       "BEGIN:VCARD\r\nVERSION:2.1\r\n"
       "N;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:M=FCller;J=FCrgen\r\n"
       "ORG;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:Caf=C3=A9 M=C3=BCller =\r\n"
       "GmbH\r\n"
       "TEL;WORK;FAX:555-0499\r\nTEL;WORK;VOICE:555-0400\r\nEND:VCARD\r\n");
  Outcome r = kestrano(dir.path(), {"import", other.file("google.csv"), other.file("old.vcf")});
  EXPECT_EQ(r.status, 0) << r.err;
  // Every number a record: Ada's three, Jürgen's voice number and his fax.
  EXPECT_EQ(r.out, "added 7, skipped 0, cut 1, transliterated 1, replaced 0\n"
                   "not held (no field for them): Phone 1 - Type (2), Phone 2 - Type (1), "
                   "Additional Name (1)\n"
                   "the directory stores code page 437: after kestrano convert --encoding "
                   "utf-8 it keeps every letter as given\n");
  EXPECT_NE(r.err.find("Last Name cut to 30 characters"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("google.csv line 2 (Ada Lovelace): 3 numbers: 3 records"), std::string::npos) << r.err;
  r = kestrano(dir.path(), {"list", "--format", "tsv"});
  EXPECT_EQ(r.out,
            "Ada\tLovelace\t555-0101\tAnalytical Engines\n"
            "Ada\tLovelace\t555-0102\tAnalytical Engines\n"
            "Ada\tLovelace\t555-0103\tAnalytical Engines\n"
            "Grace\tHopper\t555-0201\tNavy, US\n"
            "Zo\u00eb\tCzestochowska-Wisniewska-Kowal\t555-0301\t\n"
            "J\u00fcrgen\tM\u00fcller\t555-0400\tCaf\u00e9 M\u00fcller GmbH\n"
            "J\u00fcrgen\tM\u00fcller\t555-0499\tCaf\u00e9 M\u00fcller GmbH\n");
}

TEST_F(Cli, DuplicatesNumbersInOtherFormatsContactsWithoutOneAndDryRuns) {
  make_directory(dir.path(), people, {}, "US");
  spit(other.file("more.csv"),
       "First Name,Last Name,Telephone,Company\n"
       "Ada,Again,555-0100,\n"        // the number is there already
       "Ada,Format,(555) 0100,\n"     // and written another way
       "New,Person,555-0900,\n"
       "Twice,Inthisfile,+1 555 0900,\n"  // the one before added it, as a number
       "No,Number,,\n"
       ",,,\n");                       // nothing at all
  auto before = snapshot(dir.path());
  const std::string summary = "skipped: 3 already in the directory, 2 without a telephone number\n";
  Outcome r = kestrano(dir.path(), {"import", "--dry-run", other.file("more.csv")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "would add 1, skipped 5, cut 0, transliterated 0, replaced 0\n" + summary);
  EXPECT_EQ(snapshot(dir.path()), before);
  r = kestrano(dir.path(), {"import", other.file("more.csv")});
  EXPECT_EQ(r.out, "added 1, skipped 5, cut 0, transliterated 0, replaced 0\n" + summary);
  for (const char* line : {"line 2 (Ada Again): telephone \"555-0100\" is in the directory already: skipped",
                           "line 3 (Ada Format): telephone \"(555) 0100\" is in the directory already as \"555-0100\"",
                           "line 5 (Twice Inthisfile): telephone \"+1 555 0900\" is in the directory already as \"555-0900\"",
                           "line 6 (No Number) has no telephone number: skipped",
                           "line 7 () has no telephone number: skipped"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
  r = kestrano(dir.path(), {"who", "--format", "tsv", "555 0900"});
  EXPECT_EQ(r.out, "New\tPerson\t555-0900\t\n");
  // Skipping everything changes no byte; neither does a bad file among good ones.
  before = snapshot(dir.path());
  r = kestrano(dir.path(), {"import", other.file("more.csv")});
  EXPECT_EQ(r.out, "added 0, skipped 6, cut 0, transliterated 0, replaced 0\n"
                   "skipped: 4 already in the directory, 2 without a telephone number\n");
  EXPECT_EQ(snapshot(dir.path()), before);
  spit(other.file("bad.csv"), "Email,Notes\nX,1\n");
  spit(other.file("good.vcf"), "BEGIN:VCARD\nFN:Good One\nTEL:555-7777\nEND:VCARD\n");
  spit(other.file("open.vcf"), "BEGIN:VCARD\nFN:Open\nTEL:555-8888\n");
  for (const char* bad : {"bad.csv", "open.vcf", "missing.csv"}) {
    r = kestrano(dir.path(), {"import", other.file("good.vcf"), other.file(bad)});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find("nothing was imported"), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(dir.path()), before) << bad;
  }
}

// ---------------------------------------------------------------- what reaches a terminal
// The first control character (C0 but tabs and line ends, the output's own, DEL, C1) or
// byte outside UTF-8 in text, as Python reads it; empty when there is none.
std::string raw_control_in(const std::string& text) {
  KtDataDir scratch("cli_raw");
  spit(scratch.path() + "/text", text);
  const std::string script =
      "import sys\n"
      "b = open(sys.argv[1], 'rb').read()\n"
      "try:\n"
      "  t = b.decode('utf-8')\n"
      "except UnicodeDecodeError as e:\n"
      "  print('byte %r at %d' % (b[e.start:e.start + 1], e.start)); sys.exit(0)\n"
      "for i, c in enumerate(t):\n"
      "  if (ord(c) < 32 and c not in '\\t\\r\\n') or 0x7f <= ord(c) <= 0x9f:\n"
      "    print('control %r at %d' % (c, i)); break\n";
  spit(scratch.path() + "/check.py", script);
  std::string out;
  vt_run_command("/usr/bin/python3 " + scratch.path() + "/check.py " + scratch.path() + "/text", &out);
  return out;
}

// A command run on a terminal (a pseudo-terminal read through libvterm) until it ends.
VtSessionPtr on_terminal(const std::string& dir, const std::vector<std::string>& args) {
  VtOptions o;
  o.argv = {kt_program_path()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.workdir = dir;
  o.env = {{"TERM", "xterm-256color"}, {"LC_ALL", "C.UTF-8"}};
  o.cols = 200;
  VtSessionPtr s = vt_spawn(o);
  if (s) {
    EXPECT_FALSE(vt_wait_exit(s.get()).timed_out) << vt_dump(s.get());
  }
  return s;
}

// Control bytes in the values and the name of an imported file are shown escaped in the
// per-row reports, into a pipe and on a terminal; the data file's bytes go through the
// code page's glyphs in list, find and export, so none reaches a terminal raw either (and
// find's prefix reaches the key whose next byte, ESC, sorts below the blank).
TEST_F(Cli, ControlBytesFromFilesReachATerminalOnlyEscaped) {
  make_directory(dir.path(), {{"Eve\x1b[2J", "Mallory\x07\x08", "555-0666", "Evil\x1b]0;owned\x07"},
                              {"Ada", "Lovelace", "555-0100", "Analytical Engines"}});
  // A name with a control and a byte outside UTF-8 (the file's text is UTF-8: a file that is
  // not is read as Windows-1252, which has no controls to carry).
  const std::string file = "rows\x1b[31m\xFF.csv";
  spit(dir.path() + "/" + file,
       "First Name,Last Name,Telephone,Company\n"
       // A number in the directory already: skipped, the contact named.
       "Eve\x1b[2J,Mallory\xC2\x9B" "31m,555-0666,X\n"
       // A first name longer than its field: cut, the value quoted.
       "\x1b]0;owned\x07 and a long tail here,Tail,555-0777,Y\n"
       // A C1 control: replaced, the value quoted.
       "Zoe,Stray\xC2\x85,555-0888,Z\n");
  Outcome piped = kestrano(dir.path(), {"import", file});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(raw_control_in(piped.err), "") << piped.err;
  for (const char* shown : {"rows\\x1b[31m\\xff.csv line 2", "Eve\\x1b[2J Mallory\\u009b31m",
                            "\\x1b]0;owned\\x07 and", "Stray\\u0085"})
    EXPECT_NE(piped.err.find(shown), std::string::npos) << shown << "\n" << piped.err;

  make_directory(other.path(), {{"Eve\x1b[2J", "Mallory\x07\x08", "555-0666", "Evil\x1b]0;owned\x07"}});
  spit(other.path() + "/" + file, slurp(dir.path() + "/" + file));
  VtSessionPtr s = on_terminal(other.path(), {"import", file});
  ASSERT_TRUE(s);
  EXPECT_EQ(raw_control_in(vt_output(s.get())), "") << vt_output(s.get());
  EXPECT_NE(vt_screen_text(s.get()).find("Eve\\x1b[2J Mallory\\u009b31m"), std::string::npos) << vt_dump(s.get());

  // The data file's control bytes are code page 437 glyphs: ← for ESC, • for BEL, ◘ for BS.
  const std::string glyphs = "Eve\u2190[2J";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list"}, {"list", "--format", "tsv"}, {"find", "--by", "first", "Eve"}, {"export", "--format", "csv"},
           {"export", "--format", "vcard4"}}) {
    SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] + " " + args.back() : ""));
    VtSessionPtr t = on_terminal(dir.path(), args);
    ASSERT_TRUE(t);
    EXPECT_EQ(raw_control_in(vt_output(t.get())), "") << vt_output(t.get());
    EXPECT_NE(vt_output(t.get()).find(glyphs), std::string::npos) << vt_dump(t.get());
    Outcome r = kestrano(dir.path(), args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(glyphs), std::string::npos) << r.out;
  }
}

// ---------------------------------------------------------------- check, repair, pack
// Rewrites the record number of the nth entry of a one-page index (the root a leaf), or the
// first bytes of its key, as another program or a disk fault might.
void poke_leaf(const std::string& path, int entry, long recno, const std::string& key) {
  // In an NDX file bytes 0 to 3 of the header name the root page and bytes 18 and 19 the size of
  // one entry. Reading the low two bytes of the root number is enough for the small indexes used
  // here.
  std::string all = slurp(path);
  uint32_t root = uint32_t(uint8_t(all[0])) | uint32_t(uint8_t(all[1])) << 8;
  uint32_t group = uint32_t(uint8_t(all[18])) | uint32_t(uint8_t(all[19])) << 8;
  // Pages are 512 bytes and begin with a 4-byte entry count; an entry is a child page number, a
  // record number and the key, the first two 4 bytes each. With root 1, entries of 40 bytes and
  // entry 1, at is 512 + 4 + 40 = 556, so the record number lies at 560 and the key at 564.
  size_t at = size_t(root) * 512 + 4 + size_t(entry) * group;
  // A negative recno leaves the record number alone, and an empty key leaves the key alone. The
  // number goes in low byte first: 2 becomes 02 00 00 00.
  if (recno >= 0)
    for (int i = 0; i < 4; ++i) all[at + 4 + size_t(i)] = char((recno >> (8 * i)) & 0xFF);
  // Only as many bytes as key has are replaced. "Z" on the first entry of KESTRAN3 turns "Babbage"
  // into "Zabbage", which then stands before "Hopper"; "Ada " covers the four letters of "Alan",
  // so nothing of the old key remains.
  for (size_t i = 0; i < key.size(); ++i) all[at + 8 + i] = key[i];
  spit(path, all);
}

TEST_F(Cli, CheckFindsEachDamageAndRepairMendsIt) {
  struct Damage {
    const char* name;
    const char* says;
    void (*make)(const KtDataDir& d);
  } damages[] = {
      {"missing entry", "record 2 has no entry",
       [](const KtDataDir& d) {
         NdxFile* x = nullptr;
         ASSERT_EQ(ndx_open(d.file("KESTRAN1.NDX").c_str(), &x), DB_OK);
         ASSERT_EQ(ndx_remove(x, reinterpret_cast<const unsigned char*>("555-0100         "), 2), DB_OK);
         ndx_close(x);
       }},
      {"stale key", "record 3 is under the stale key \"Turing\"",
       [](const KtDataDir& d) {
         DbfFile* f = nullptr;
         ASSERT_EQ(dbf_open(d.file("KESTRANS.DBF").c_str(), &f), DB_OK);
         unsigned char image[RECORD_IMAGE_LENGTH];
         int deleted = 0;
         ASSERT_EQ(dbf_read(f, 3, image, &deleted), DB_OK);
         std::memcpy(image + 20, "Turin", 5);
         std::memset(image + 25, ' ', 25);
         ASSERT_EQ(dbf_write(f, 3, image), DB_OK);
         dbf_close(f);
       }},
      {"entry beyond the file", "for record 9, beyond the data file's 5 records",
       [](const KtDataDir& d) {
         NdxFile* x = nullptr;
         ASSERT_EQ(ndx_open(d.file("KESTRAN4.NDX").c_str(), &x), DB_OK);
         ASSERT_EQ(ndx_add(x, reinterpret_cast<const unsigned char*>("Zeta                          "), 9), DB_OK);
         ndx_close(x);
       }},
      {"duplicated entry", "KESTRAN2.NDX: leaf 1 entry 1: equal key with record 2 after record 2",
       // entries in first-name order: Ada 2, Alan 3, Charles 5 ...: Alan's made a second Ada's
       [](const KtDataDir& d) { poke_leaf(d.file("KESTRAN2.NDX"), 1, 2, "Ada "); }},
      {"page out of order", "KESTRAN3.NDX: page 1 keys not ascending",
       [](const KtDataDir& d) { poke_leaf(d.file("KESTRAN3.NDX"), 0, -1, "Z"); }},
  };
  for (const Damage& damage : damages) {
    KtDataDir d{"cli_damage"};
    make_directory(d.path(), people);
    Outcome sound = kestrano(d.path(), {"check"});
    ASSERT_EQ(sound.status, 0) << sound.out << sound.err;
    EXPECT_EQ(sound.out, "sound: 5 records (0 deleted), 5 indexes\n");
    std::string listed = kestrano(d.path(), {"list", "--format", "tsv"}).out;
    damage.make(d);
    auto before = snapshot(d.path());
    Outcome r = kestrano(d.path(), {"check"});
    EXPECT_EQ(r.status, 1) << damage.name << ": " << r.out << r.err;
    EXPECT_NE(r.out.find(damage.says), std::string::npos) << damage.name << ": " << r.out;
    EXPECT_EQ(snapshot(d.path()), before) << damage.name << ": check changed a file";
    r = kestrano(d.path(), {"repair"});
    EXPECT_EQ(r.status, 0) << damage.name << r.err;
    r = kestrano(d.path(), {"check"});
    EXPECT_EQ(r.status, 0) << damage.name << ": " << r.out;
    std::string report;
    EXPECT_TRUE(xbase_check_indexes(d.path(), &report)) << damage.name << report;
    if (std::string(damage.name) != "stale key") {
      EXPECT_EQ(kestrano(d.path(), {"list", "--format", "tsv"}).out, listed) << damage.name;
    }
  }
}

TEST_F(Cli, PackRemovesDeletedRecordsForGood) {
  make_directory(dir.path(), people, {"555-0150", "555-0300"});
  long long before = 0;
  for (auto& [name, bytes] : snapshot(dir.path())) before += (long long)bytes.size();
  std::string listed = kestrano(dir.path(), {"list", "--format", "tsv"}).out;
  Outcome r = kestrano(dir.path(), {"pack"});
  ASSERT_EQ(r.status, 0) << r.err;
  long long after = 0;
  for (auto& [name, bytes] : snapshot(dir.path())) after += (long long)bytes.size();
  EXPECT_EQ(r.out, "removed 2 deleted records, kept 3; " + std::to_string(before - after) + " bytes saved\n");
  EXPECT_EQ(kestrano(dir.path(), {"check"}).out, "sound: 3 records (0 deleted), 5 indexes\n");
  EXPECT_EQ(kestrano(dir.path(), {"list", "--format", "tsv"}).out, listed);
  std::vector<KtRecord> records;
  std::string error;
  ASSERT_TRUE(kt_read_dbf(dir.path(), &records, &error)) << error;
  ASSERT_EQ(records.size(), 3u);
  for (const KtRecord& k : records) EXPECT_FALSE(k.deleted);
  EXPECT_TRUE(xbase_check_indexes(dir.path(), &error)) << error;
  r = kestrano(dir.path(), {"pack"});
  EXPECT_EQ(r.out, "no deleted records: nothing to remove (3 records)\n");
}

// Indexes built compactly by another program (full leaves) come out of a pack larger than
// they went in, by more than the data file lost: the growth is said as growth.
TEST_F(Cli, PackSaysHowMuchTheIndexesGrewWhenTheyGrowMoreThanTheDataShrinks) {
  ASSERT_TRUE(kt_copy_fixture("bulk20k", dir.path()));
  auto sizes = [&](long long* data, long long* indexes) {
    *data = (long long)slurp(dir.file("KESTRANS.DBF")).size();
    *indexes = 0;
    for (int i = 1; i <= 4; ++i) *indexes += (long long)slurp(dir.file("KESTRAN" + std::to_string(i) + ".NDX")).size();
  };
  long long data_before = 0, indexes_before = 0, data_after = 0, indexes_after = 0;
  sizes(&data_before, &indexes_before);
  Outcome r = kestrano(dir.path(), {"pack"});
  ASSERT_EQ(r.status, 0) << r.err;
  sizes(&data_after, &indexes_after);
  ASSERT_GT(indexes_after - indexes_before, data_before - data_after) << "the fixture no longer shows it";
  EXPECT_EQ(r.out, "removed 206 deleted records, kept 19794; the indexes grew by " +
                       std::to_string(indexes_after - indexes_before) + " bytes (the data file is " +
                       std::to_string(data_before - data_after) +
                       " bytes smaller); the number index was made\n");
  EXPECT_EQ(kestrano(dir.path(), {"check"}).out, "sound: 19794 records (0 deleted), 5 indexes\n");
}

TEST_F(Cli, AKillDuringRepairOrPackLeavesTheOldSetOrTheNew) {
  // repair renames the five indexes, pack the data file too.
  const char* points[] = {"built", "marker", "rename1", "rename2", "rename3", "rename4", "rename5", "rename6"};
  for (const char* command : {"repair", "pack"}) {
    for (const char* point : points) {
      if (std::string(command) == "repair" && std::string(point) == "rename6") continue;
      KtDataDir d{"cli_kill"};
      make_directory(d.path(), people, {"555-0150"});
      std::string listed = kestrano(d.path(), {"list", "--format", "tsv"}).out;
      Outcome r = kestrano(d.path(), {command}, "", std::string("KESTRANO_CRASH_AT=") + point);
      ASSERT_EQ(r.status, 128 + SIGKILL) << command << " " << point << r.err;
      // The next copy finishes or drops the set before it reads anything.
      r = kestrano(d.path(), {"check"});
      EXPECT_EQ(r.status, 0) << command << " at " << point << ": " << r.out << r.err;
      bool new_set = std::string(point) != "built";
      if (std::string(command) == "pack") {
        EXPECT_EQ(r.out, new_set ? "sound: 4 records (0 deleted), 5 indexes\n"
                                 : "sound: 5 records (1 deleted), 5 indexes\n")
            << point;
      }
      EXPECT_EQ(kestrano(d.path(), {"list", "--format", "tsv"}).out, listed) << command << point;
      auto files = snapshot(d.path());
      for (const auto& [name, bytes] : files)
        EXPECT_TRUE(name.size() == 12) << command << " at " << point << " left " << name;
    }
  }
}

// ---------------------------------------------------------------- the fixtures
// Copies a fixture set of tests/fixtures/dbase into dir.
void copy_fixture(const std::string& set, const std::string& dir) {
  // The tests work on copies, so the fixture files in the source tree keep their bytes. A set that
  // can't be opened copies nothing, and the commands that follow then fail for want of a data
  // file.
  std::string from = std::string(KESTRANO_SOURCE_DIR) + "/tests/fixtures/dbase/" + set;
  for (const auto& [name, bytes] : snapshot(from)) spit(dir + "/" + name, bytes);
}

TEST_F(Cli, FixturesWrittenByOtherProgramsCheckListAndRoundTrip) {
  struct Set {
    const char* name;
    long records, deleted;
  } sets[] = {{"empty", 0, 0}, {"small", 6, 1}, {"large", 220, 4}, {"cp437", 4, 0},
              {"bulk20k", 20000, 206}};
  for (const Set& set : sets) {
    KtDataDir d{"cli_fixture"}, again{"cli_fixture_again"};
    copy_fixture(set.name, d.path());
    auto before = snapshot(d.path());
    Outcome r = kestrano(d.path(), {"check"});
    EXPECT_EQ(r.status, 0) << set.name << r.out << r.err;
    // Other programs make no number index: said, and no damage.
    EXPECT_EQ(r.out, "sound: " + std::to_string(set.records) + " records (" +
                         std::to_string(set.deleted) +
                         " deleted), 4 indexes; no number index yet (a copy that opens the "
                         "directory alone makes it, as does kestrano repair)\n")
        << set.name;
    Outcome listed = kestrano(d.path(), {"list", "--format", "tsv"});
    EXPECT_EQ(listed.status, 0) << set.name << listed.err;
    EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), set.records - set.deleted)
        << set.name;
    r = kestrano(d.path(), {"export", "--format", "csv", "-o", other.file("fixture.csv")});
    EXPECT_EQ(r.status, 0) << set.name << r.err;
    EXPECT_EQ(snapshot(d.path()), before) << set.name << ": reading changed the fixture";
    // Each add is durable (a flush per file): 20,000 of them belong in the benchmark.
    if (set.records > 1000) continue;
    r = kestrano(again.path(), {"import", other.file("fixture.csv")});
    EXPECT_EQ(r.status, 0) << set.name << r.err;
    EXPECT_EQ(kestrano(again.path(), {"list", "--format", "tsv"}).out, listed.out) << set.name;
  }
}

TEST_F(Cli, TheCorruptFixtureIsReportedNeverWrittenAndRepairedInACopy) {
  copy_fixture("corrupt5000", dir.path());
  auto before = snapshot(dir.path());
  Outcome r = kestrano(dir.path(), {"check"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("problem"), std::string::npos) << r.out;
  for (const char* by : {"telephone", "first", "last", "company"}) {
    r = kestrano(dir.path(), {"list", "--by", by, "--format", "tsv"});
    EXPECT_TRUE(r.status == 0 || r.status == 2) << by << r.status;
  }
  r = kestrano(dir.path(), {"export", "--format", "vcard4", "-o", other.file("c.vcf")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(snapshot(dir.path()), before) << "a read wrote the corrupt fixture";
  r = kestrano(dir.path(), {"repair"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = kestrano(dir.path(), {"check"});
  EXPECT_EQ(r.out, "sound: 5000 records (100 deleted), 5 indexes\n") << r.err;
  std::string report;
  EXPECT_TRUE(xbase_check_indexes(dir.path(), &report)) << report;
  std::string listed = kestrano(dir.path(), {"list", "--format", "tsv"}).out;
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 4900);
}

// ---------------------------------------------------------------- beside other copies
TEST_F(Cli, RepairAndPackWaitForNoOtherCopy) {
  make_directory(dir.path(), people, {"555-0150"});
  VtSessionPtr s = kt_start(dir.path());
  ASSERT_TRUE(kt_wait_main_menu(s.get()));
  auto before = snapshot(dir.path());
  for (const std::vector<std::string>& command :
       std::vector<std::vector<std::string>>{{"repair"}, {"pack"}, {"convert", "--encoding", "utf-8"}}) {
    Outcome r = kestrano(dir.path(), command);
    EXPECT_EQ(r.status, 2) << command[0];
    EXPECT_EQ(r.err, "kestrano: the directory is in use by another copy\n") << command[0];
  }
  EXPECT_EQ(snapshot(dir.path()), before);
  // Reading and importing go on beside it, and it sees an imported record at once.
  spit(other.file("one.csv"), "First Name,Last Name,Telephone,Company\nEdsger,Dijkstra,555-0700,TH\n");
  Outcome r = kestrano(dir.path(), {"import", other.file("one.csv")});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(kt_menu_command(s.get(), 'I'));
  ASSERT_TRUE(kt_select_key(s.get(), 'T', 'E'));
  kt_type_field(s.get(), "555-0700");
  EXPECT_TRUE(kt_wait_field_text(s.get(), KtField::LastName, "Dijkstra"));
  ASSERT_TRUE(kt_esc_then(s.get(), [](VtSession* v) { return kt_prompt_word(v) == "SELECT"; }))
      << vt_dump(s.get());
  std::string why;
  ASSERT_TRUE(kt_quit(s.get(), &why)) << why;
  s.reset();
  r = kestrano(dir.path(), {"pack"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// In a forked child: the directory in dir opened through the file manager as another copy
// would, its messages silenced. The child exits 3 when it cannot enter dir, 4 when the
// directory cannot be opened.
int child_open_directory(const std::string& dir) {
  if (chdir(dir.c_str()) != 0) _exit(3);
  set_message_handler([](const char*) {});
  use_number_index("");
  char base[] = "KESTRANS";
  int file = fm_open(base, RECORD_IMAGE_LENGTH, 2, directory_keys, FIELD_COUNT, directory_fields());
  if (file < 0) _exit(4);
  return file;
}

// A `kestrano import` of file in dir with env (NAME=VALUE, or "") in its environment, its
// standard output and error into out_prefix + ".out" / ".err" (thrown away for ""), left
// running: its pid.
pid_t start_import_with(const std::string& dir, const std::string& file, const std::string& env,
                        const std::string& out_prefix) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int out = open(out_prefix.empty() ? "/dev/null" : (out_prefix + ".out").c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(out_prefix.empty() ? "/dev/null" : (out_prefix + ".err").c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    if (!env.empty()) putenv(const_cast<char*>(env.c_str()));
    std::string program = kt_program_path();
    execl(program.c_str(), program.c_str(), "import", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// The same with its output thrown away.
pid_t start_import(const std::string& dir, const std::string& file) {
  return start_import_with(dir, file, "", "");
}

TEST_F(Cli, ImportWhileAFullScreenCopyAdds) {
  make_directory(dir.path(), {});
  std::string csv = "First Name,Last Name,Telephone,Company\n";
  for (int i = 0; i < 600; ++i) csv += "Imported,Row" + std::to_string(i) + ",555-3" + std::to_string(1000 + i) + ",\n";
  spit(other.file("rows.csv"), csv);
  VtSessionPtr s = kt_start(dir.path());
  ASSERT_TRUE(kt_wait_main_menu(s.get()));
  ASSERT_TRUE(kt_menu_command(s.get(), 'A'));
  // The import runs in a process of its own while the form adds.
  pid_t importer = start_import(dir.path(), other.file("rows.csv"));
  const char* typed[] = {"555-4001", "555-4002", "555-4003", "555-4004"};
  for (const char* tel : typed) {
    EXPECT_TRUE(kt_add_record(s.get(), tel, "Typed", "Person", "Form")) << tel << vt_dump(s.get());
  }
  int status = 0;
  waitpid(importer, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(kt_leave_to_menu(s.get()));
  std::string why;
  ASSERT_TRUE(kt_quit(s.get(), &why)) << why;
  s.reset();
  Outcome r = kestrano(dir.path(), {"check"});
  EXPECT_EQ(r.out, "sound: 604 records (0 deleted), 5 indexes\n") << r.err;
  r = kestrano(dir.path(), {"find", "--by", "company", "--format", "tsv", "Form"});
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4);
}

TEST_F(Cli, ImportBesideAnotherCopyAdding) {
  make_directory(dir.path(), {});
  std::string csv = "First Name,Last Name,Telephone,Company\n";
  for (int i = 0; i < 300; ++i) csv += "Imported,Person" + std::to_string(i) + ",555-1" + std::to_string(1000 + i) + ",\n";
  spit(other.file("many.csv"), csv);
  pid_t adder = fork();
  if (adder == 0) {
    // Another copy adding through the same file manager, with the same locks.
    int file = child_open_directory(dir.path());
    int failed = 0;
    for (int i = 0; i < 300; ++i) {
      DirectoryRecord r{};
      std::string tel = "555-2" + std::to_string(1000 + i);
      std::memcpy(r.telephone, tel.data(), tel.size());
      std::memcpy(r.firstname, "Typed", 5);
      if (fm_addrec(file, &r) != 0) ++failed;
    }
    fm_close(file);
    _exit(failed > 0 ? 5 : 0);
  }
  Outcome r = kestrano(dir.path(), {"import", other.file("many.csv")});
  int status = 0;
  waitpid(adder, &status, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "added 300, skipped 0, cut 0, transliterated 0, replaced 0\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  r = kestrano(dir.path(), {"check"});
  EXPECT_EQ(r.out, "sound: 600 records (0 deleted), 5 indexes\n") << r.err;
}

// check, list and export while another copy adds and changes records all the time: check
// never takes a change made meanwhile for damage (each index is compared with the records
// under the directory's read section), a list in batches is in order with each record once,
// and an export holds every record whole.
// check on a larger directory while another copy adds a record and moves another's key
// every few milliseconds: the writer is never refused, and check reports nothing (what
// moved between its batches is looked at again before it could be called damage).
TEST_F(Cli, CheckBesideABusyWriterRefusesNoWriteAndReportsNoFalseDamage) {
  copy_fixture("bulk20k", dir.path());
  int stop[2], result[2];
  ASSERT_EQ(pipe(stop), 0);
  ASSERT_EQ(pipe(result), 0);
  pid_t writer = fork();
  if (writer == 0) {
    close(stop[1]);
    close(result[0]);
    int file = child_open_directory(dir.path());
    fcntl(stop[0], F_SETFL, O_NONBLOCK);
    long adds = 0, refused = 0;
    for (int i = 0;; ++i) {
      char c;
      if (read(stop[0], &c, 1) == 0) break;  // the parent closed its end
      DirectoryRecord r{};
      std::string tel = "556-" + std::to_string(1000000 + i);
      std::memcpy(r.telephone, tel.data(), tel.size());
      std::string last = "Busy" + std::to_string(i % 97);
      std::memcpy(r.lastname, last.data(), last.size());
      ++adds;
      if (fm_addrec(file, &r) != 0) ++refused;
      if (i > 0) {
        // The record added before this one moves to another last name.
        DirectoryRecord m{};
        std::string prev = "556-" + std::to_string(1000000 + i - 1);
        std::memcpy(m.telephone, prev.data(), prev.size());
        fm_select_index(file, 1);
        if (fm_find_exact(file, &m) == 0) {
          std::string moved = "Aaron" + std::to_string(i % 13);
          std::memset(m.lastname, 0, sizeof m.lastname);
          std::memcpy(m.lastname, moved.data(), moved.size());
          ++adds;
          if (fm_updrec(file, &m) != 0) ++refused;
        }
        fm_ulckrec(file);
      }
      usleep(2000);
    }
    fm_close(file);
    std::string text = std::to_string(adds) + " " + std::to_string(refused);
    (void)!write(result[1], text.data(), text.size());
    _exit(0);
  }
  close(stop[0]);
  close(result[1]);
  // Checks one after another until the writer has written a good many times meanwhile (its
  // directory grows, and the data file's header sector changes at every add).
  std::string start = slurp(dir.file("KESTRANS.DBF")).substr(4, 4);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    Outcome c = kestrano(dir.path(), {"check"});
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    EXPECT_NE(c.out.find("sound: "), std::string::npos) << c.out;
    std::string now = slurp(dir.file("KESTRANS.DBF")).substr(4, 4);
    uint32_t added = uint32_t(uint8_t(now[0])) | uint32_t(uint8_t(now[1])) << 8 |
                     uint32_t(uint8_t(now[2])) << 16;
    uint32_t was = uint32_t(uint8_t(start[0])) | uint32_t(uint8_t(start[1])) << 8 |
                   uint32_t(uint8_t(start[2])) << 16;
    if (round >= 2 && added - was >= 60) break;
  }
  close(stop[1]);
  char text[64] = {};
  ssize_t n = read(result[0], text, sizeof text - 1);
  close(result[0]);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  ASSERT_GT(n, 0);
  long writes = 0, refused = -1;
  ASSERT_EQ(sscanf(text, "%ld %ld", &writes, &refused), 2) << text;
  EXPECT_GE(writes, 60) << "the writer hardly wrote during the checks";
  EXPECT_EQ(refused, 0) << "of " << writes << " writes";
  Outcome c = kestrano(dir.path(), {"check"});
  EXPECT_EQ(c.status, 0) << c.out << c.err;
}

TEST_F(Cli, CheckListAndExportBesideAnotherCopyWritingSeeNoHalfOperation) {
  std::vector<Person> many;
  std::vector<std::string> texts;
  texts.reserve(3000);
  for (int i = 0; i < 1500; ++i) {
    texts.push_back("555-" + std::to_string(100000 + i));
    texts.push_back("Last" + std::to_string(i % 37));
  }
  for (int i = 0; i < 1500; ++i)
    many.push_back({"First", texts[size_t(2 * i + 1)].c_str(), texts[size_t(2 * i)].c_str(), "Co"});
  make_directory(dir.path(), many);
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  pid_t writer = fork();
  if (writer == 0) {
    close(stop[1]);
    int file = child_open_directory(dir.path());
    fcntl(stop[0], F_SETFL, O_NONBLOCK);
    for (int i = 0;; ++i) {
      char c;
      if (read(stop[0], &c, 1) == 0) break;  // the parent closed its end
      DirectoryRecord r{};
      if (i % 2 == 0) {
        std::string tel = "555-2" + std::to_string(100000 + i);
        std::memcpy(r.telephone, tel.data(), tel.size());
        std::memcpy(r.lastname, "Added", 5);
        fm_addrec(file, &r);
      } else {
        std::string tel = "555-" + std::to_string(100000 + (i * 7) % 1500);
        std::memcpy(r.telephone, tel.data(), tel.size());
        fm_select_index(file, 1);
        if (fm_find_exact(file, &r) == 0) {
          std::string last = "Moved" + std::to_string(i % 50);
          std::memset(r.lastname, 0, sizeof r.lastname);
          std::memcpy(r.lastname, last.data(), last.size());
          fm_updrec(file, &r);
        }
        fm_ulckrec(file);
      }
    }
    fm_close(file);
    _exit(0);
  }
  close(stop[0]);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    Outcome c = kestrano(dir.path(), {"check"});
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    Outcome l = kestrano(dir.path(), {"list", "--by", "last", "--format", "tsv"});
    EXPECT_EQ(l.status, 0) << l.err;
    std::istringstream lines(l.out);
    std::string line, before;
    std::set<std::string> telephones;
    long n = 0;
    while (std::getline(lines, line)) {
      std::vector<std::string> f;
      for (size_t at = 0;;) {
        size_t tab = line.find('\t', at);
        f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) break;
        at = tab + 1;
      }
      ASSERT_EQ(f.size(), 4u) << line;
      std::string last = f[1];
      last.resize(30, ' ');
      EXPECT_LE(before, last) << "out of order: " << line;
      before = last;
      EXPECT_TRUE(telephones.insert(f[2]).second) << "twice: " << line;
      ++n;
    }
    EXPECT_GE(n, 1500);
    Outcome e = kestrano(dir.path(), {"export", "--format", "csv"});
    EXPECT_EQ(e.status, 0) << e.err;
  }
  close(stop[1]);
  int status = 0;
  waitpid(writer, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Outcome c = kestrano(dir.path(), {"check"});
  EXPECT_EQ(c.status, 0) << c.out << c.err;
}

// A writer died with its operation half written onto the files while another copy keeps the
// directory open, so the command's hold is not alone and does not recover: check completes
// the operation first (through the journal's read section) and finds the directory sound.
TEST_F(Cli, CheckCompletesAnOperationAWriterLeftHalfMadeWhileAnotherCopyIsOpen) {
  make_directory(dir.path(), people);
  auto in_child = [&](const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir.path().c_str()) != 0) _exit(100);
      set_message_handler([](const char*) {});
      _exit(body());
    }
    return pid;
  };
  auto open_file = [] {
    char base[] = "KESTRANS";
    return fm_open(base, RECORD_IMAGE_LENGTH, 2, directory_keys, FIELD_COUNT, directory_fields());
  };
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  pid_t keeper = in_child([&] {
    close(hold[1]);
    if (open_file() < 0) return 2;
    char c;
    return read(hold[0], &c, 1) == 0 ? 0 : 3;  // open until the pipe closes
  });
  close(hold[0]);
  // The writes and flushes of one add, counted; then the same add killed before its last
  // two, after the journal record is complete.
  auto add = [&](const CrashPlan& plan, const char* telephone) {
    pid_t pid = in_child([&] {
      int file = open_file();
      if (file < 0) return 101;
      crash_io_install(plan);
      DirectoryRecord r{};
      std::memcpy(r.telephone, telephone, std::strlen(telephone));
      std::memcpy(r.lastname, "Halfway", 7);
      int status = fm_addrec(file, &r);
      long events = crash_io_events();
      crash_io_remove();
      return status == 0 ? int(std::min(events, 99L)) : 102;
    });
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  };
  int counted = add(CrashPlan{}, "555-0901");
  ASSERT_TRUE(WIFEXITED(counted) && WEXITSTATUS(counted) > 4 && WEXITSTATUS(counted) < 99)
      << counted;
  CrashPlan kill;
  kill.action = CRASH_KILL;
  kill.at_event = WEXITSTATUS(counted) - 1;
  int killed = add(kill, "555-0902");
  ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;
  Outcome c = kestrano(dir.path(), {"check"});
  EXPECT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_EQ(c.out, "sound: 7 records (0 deleted), 5 indexes\n") << c.err;
  close(hold[1]);
  int status = 0;
  waitpid(keeper, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Cli, TwoImportsOfOverlappingFilesStoreEachNumberOnce) {
  // Both files hold the same numbers in the same order, so that the two imports reach each
  // one at about the same moment, then numbers of their own; a contact without a number in
  // the middle of the shared part is skipped by both. The shared numbers are written one way
  // in one file and another way in the other: one number each, whichever import stores it
  // first. Their batches as large as they come, and of 9 rows: batches of the two interleave,
  // and a number the other stored in a batch committed meanwhile is skipped.
  for (const char* env : {"", "KESTRANO_IMPORT_BATCH=9"}) {
    SCOPED_TRACE(*env ? env : "batches as large as they come");
    KtDataDir dir("cli_two_imports");
    make_directory(dir.path(), {{"Kept", "Before", "555-60100", ""}});
    const char* names[] = {"a.csv", "b.csv"};
    for (int k = 0; k < 2; ++k) {
      std::string shared;
      for (int i = 0; i < 400; ++i) {
        shared += "Shared,Row" + std::to_string(i) + "," + (k ? "555 6" : "555-6") +
                  std::to_string(1000 + i) + ",\n";
        if (i == 200) shared += "No,Number,,\n";
      }
      std::string csv = "First Name,Last Name,Telephone,Company\n" + shared;
      for (int i = 0; i < 100; ++i)
        csv += "Own,Row" + std::to_string(i) + ",555-" + std::to_string(7 + k) +
               std::to_string(1000 + i) + ",\n";
      spit(other.file(names[k]), csv);
    }
    pid_t importers[2];
    for (int k = 0; k < 2; ++k) {
      importers[k] = fork();
      if (importers[k] == 0) {
        Outcome r = kestrano(dir.path(), {"import", other.file(names[k])}, "", env);
        spit(other.file(std::string(names[k]) + ".out"), r.out);
        spit(other.file(std::string(names[k]) + ".err"), r.err);
        _exit(r.status);
      }
    }
    long added = 0, skipped = 0;
    for (int k = 0; k < 2; ++k) {
      int status = 0;
      ASSERT_EQ(waitpid(importers[k], &status, 0), importers[k]);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << names[k] << " " << status << slurp(other.file(std::string(names[k]) + ".err"));
      long a = -1, s = -1;
      std::string out = slurp(other.file(std::string(names[k]) + ".out"));
      ASSERT_EQ(std::sscanf(out.c_str(), "added %ld, skipped %ld", &a, &s), 2) << out;
      added += a;
      skipped += s;
    }
    EXPECT_EQ(added, 600);    // 400 shared, 100 + 100 of their own
    EXPECT_EQ(skipped, 402);  // what the other had stored first, and the one without a number
    Outcome r = kestrano(dir.path(), {"check"});
    EXPECT_EQ(r.out, "sound: 601 records (0 deleted), 5 indexes\n") << r.err;
    r = kestrano(dir.path(), {"list", "--format", "tsv"});
    // Each number once, however it was written.
    std::map<std::string, int> stored;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> cells;
      std::istringstream row(line);
      for (std::string cell; std::getline(row, cell, '\t');) cells.push_back(cell);
      ASSERT_GE(cells.size(), 3u) << line;
      std::string digits;
      for (char c : cells[2])
        if (c >= '0' && c <= '9') digits += c;
      ++stored[digits];
    }
    EXPECT_EQ(stored.size(), 601u);
    for (const auto& [telephone, times] : stored) EXPECT_EQ(times, 1) << "\"" << telephone << "\"";
  }
}

// ---------------------------------------------------------------- imports in batches

// A CSV of n contacts with the telephone numbers 558-00000 + first ... in order.
// The import's summary when it added `added` contacts and skipped `present` that were in the
// directory already (and nothing else happened).
std::string import_summary(long added, long present) {
  return "added " + std::to_string(added) + ", skipped " + std::to_string(present) +
         ", cut 0, transliterated 0, replaced 0\n" +
         (present ? "skipped: " + std::to_string(present) + " already in the directory\n" : std::string());
}

std::string numbered_csv(int n, int first = 0, const char* tag = "Row") {
  std::string csv = "First Name,Last Name,Telephone,Company\n";
  char tel[32];
  for (int i = first; i < first + n; ++i) {
    snprintf(tel, sizeof tel, "558-%05d", i);
    csv += std::string("Imported,") + tag + std::to_string(i) + "," + tel + ",\n";
  }
  return csv;
}

// The telephone numbers of the directory's live records in the order they were added.
std::vector<std::string> stored_numbers(const std::string& dir) {
  Outcome r = kestrano(dir, {"export", "--format", "csv"});
  std::vector<std::string> numbers;
  std::istringstream lines(r.out);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::vector<std::string> cells;
    std::istringstream row(line);
    for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
    if (cells.size() >= 3) numbers.push_back(cells[2]);
  }
  return numbers;
}


// The records an import left are the first ones of its file, in its order: as many as
// `whole` allows.
::testing::AssertionResult a_prefix_of(const std::vector<std::string>& stored, int total,
                                       int batch) {
  if (int(stored.size()) > total) return ::testing::AssertionFailure() << stored.size() << " records";
  if (batch > 0 && stored.size() % size_t(batch) != 0 && int(stored.size()) != total)
    return ::testing::AssertionFailure() << stored.size() << " records: part of a batch";
  char tel[32];
  for (size_t i = 0; i < stored.size(); ++i) {
    snprintf(tel, sizeof tel, "558-%05d", int(i));
    if (stored[i] != tel)
      return ::testing::AssertionFailure() << "record " << i + 1 << " is " << stored[i];
  }
  return ::testing::AssertionSuccess();
}

// Real imports in batches of 8 killed with SIGKILL at random moments: after each kill the
// directory is sound and holds the first contacts of the file in whole batches only; run
// again, the import adds the rest once and skips what is there.
TEST_F(Cli, AnImportKilledAtAnyMomentLeavesWholeBatchesAndARerunFinishesIt) {
  constexpr int ROWS = 600, BATCH = 8;
  spit(other.file("rows.csv"), numbered_csv(ROWS));
  // How long a whole import takes here: the kills come at random moments inside it.
  long whole_us = 0;
  {
    KtDataDir d("cli_whole_import");
    make_directory(d.path(), {});
    auto start = std::chrono::steady_clock::now();
    Outcome r = kestrano(d.path(), {"import", other.file("rows.csv")}, "", "KESTRANO_IMPORT_BATCH=8");
    whole_us = long(std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start).count());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(a_prefix_of(stored_numbers(d.path()), ROWS, 0));
  }
  std::mt19937 rng(2718);
  int cut_short = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    KtDataDir d("cli_killed_import");
    make_directory(d.path(), {});
    pid_t pid = start_import_with(d.path(), other.file("rows.csv"), "KESTRANO_IMPORT_BATCH=8",
                                  other.file("killed"));
    usleep(useconds_t(long(rng() % uint32_t(whole_us))));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    std::vector<std::string> stored = stored_numbers(d.path());
    ASSERT_TRUE(a_prefix_of(stored, ROWS, BATCH));
    if (int(stored.size()) < ROWS) ++cut_short;
    Outcome r = kestrano(d.path(), {"check"});
    EXPECT_EQ(r.out, "sound: " + std::to_string(stored.size()) + " records (0 deleted), 5 indexes\n")
        << r.err;
    if (round % 3 == 0) {
      r = kestrano(d.path(), {"import", other.file("rows.csv")}, "", "KESTRANO_IMPORT_BATCH=8");
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, import_summary(long(ROWS - stored.size()), long(stored.size())));
      ASSERT_TRUE(a_prefix_of(stored_numbers(d.path()), ROWS, 0));
      EXPECT_EQ(stored_numbers(d.path()).size(), size_t(ROWS));
    }
  }
  EXPECT_GT(cut_short, 3);  // most kills came while the import was at work
}

// SIGINT or SIGTERM: the batch under way is stored whole, the import says how many contacts
// it added and where it stopped, and the next run goes on from there.
TEST_F(Cli, ASignalStopsAnImportBetweenBatchesAndSaysWhereToGoOn) {
  constexpr int ROWS = 20000;
  spit(other.file("many.csv"), numbered_csv(ROWS));
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    KtDataDir d("cli_signal");
    make_directory(d.path(), {});
    pid_t pid = start_import_with(d.path(), other.file("many.csv"), "KESTRANO_IMPORT_BATCH=10",
                                  other.file("stopped"));
    // Until the import has stored its first batches.
    for (int i = 0; i < 500 && vt_read_file(d.file("KESTRANS.DBF")).size() < 20000; ++i) usleep(2000);
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 2);
    std::string out = slurp(other.file("stopped.out")), err = slurp(other.file("stopped.err"));
    long added = -1;
    ASSERT_EQ(std::sscanf(out.c_str(), "added %ld, skipped 0", &added), 1) << out;
    ASSERT_GT(added, 0);
    ASSERT_LT(added, ROWS) << "the import ended before the signal";
    EXPECT_NE(err.find("kestrano: stopped by a signal\n"), std::string::npos) << err;
    // The contact it stopped at is the one after the last added (the header is line 1).
    std::string where = std::to_string(added) + " of " + std::to_string(ROWS) +
                        " contacts added; the import stopped at " + other.file("many.csv") +
                        " line " + std::to_string(added + 2) + " (Imported Row" +
                        std::to_string(added) + "): run it again to go on";
    EXPECT_NE(err.find(where), std::string::npos) << err;
    std::vector<std::string> stored = stored_numbers(d.path());
    EXPECT_EQ(long(stored.size()), added);
    ASSERT_TRUE(a_prefix_of(stored, ROWS, 0));
    Outcome r = kestrano(d.path(), {"import", other.file("many.csv")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, import_summary(ROWS - added, added));
    r = kestrano(d.path(), {"check"});
    EXPECT_EQ(r.out, "sound: " + std::to_string(ROWS) + " records (0 deleted), 5 indexes\n");
  }
}

// A disk that fills in the middle of an import: the batches before are stored, the one that
// did not fit is not, the import says how many it added and where it stopped; with room
// again, the next run adds the rest.
TEST_F(Cli, AnImportOnAFullDiskSaysHowFarItGotAndARerunFinishesIt) {
  KtSmallDisk disk(other.file("disk"), "8m");
  TEST_NEEDS(disk.mounted(), "full-disk import test: " + disk.why());
  const std::string d = disk.path();
  constexpr int ROWS = 5000;
  spit(other.file("rows.csv"), numbered_csv(ROWS));
  make_directory(d, {});
  // All but about 700 kB taken by a file of our own, which goes later.
  {
    std::string block(1 << 20, 'f');
    std::ofstream filler(d + "/filler", std::ios::binary);
    for (int i = 0; i < 7; ++i) filler.write(block.data(), i < 6 ? long(block.size()) : 300000);
  }
  Outcome r = kestrano(d, {"import", other.file("rows.csv")}, "", "KESTRANO_IMPORT_BATCH=100");
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  long added = -1;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "added %ld", &added), 1) << r.out;
  EXPECT_GE(added, 0);
  EXPECT_LT(added, ROWS);
  EXPECT_NE(r.err.find(std::to_string(added) + " of 5000 contacts added; the import stopped at "),
            std::string::npos)
      << r.err;
  std::vector<std::string> stored = stored_numbers(d);
  EXPECT_EQ(long(stored.size()), added);
  ASSERT_TRUE(a_prefix_of(stored, ROWS, 100));
  Outcome c = kestrano(d, {"check"});
  EXPECT_EQ(c.out, "sound: " + std::to_string(added) + " records (0 deleted), 5 indexes\n") << c.err;
  ASSERT_EQ(unlink((d + "/filler").c_str()), 0);
  r = kestrano(d, {"import", other.file("rows.csv")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, import_summary(ROWS - added, added));
  c = kestrano(d, {"check"});
  EXPECT_EQ(c.out, "sound: 5000 records (0 deleted), 5 indexes\n") << c.err;
}

// A contact that cannot be added in the middle of a batch (its number leads into an index
// page that is damaged): the contacts of the batch before it are stored, the import stops at
// it and says so; once the indexes are rebuilt, the next run adds the rest.
TEST_F(Cli, AContactThatCannotBeAddedStopsTheImportAfterTheOnesBeforeIt) {
  std::vector<Person> many;
  std::vector<std::string> numbers;
  numbers.reserve(300);
  for (int i = 0; i < 300; ++i) numbers.push_back("555-" + std::to_string(1000 + i));
  for (const std::string& n : numbers) many.push_back({"Old", "Entry", n.c_str(), ""});
  make_directory(dir.path(), many);
  // The telephone index's leftmost leaf holds the lowest numbers (a leaf's first entry has
  // no child: 4 bytes of count, then child, record number, key). Its entry count made
  // impossible, a look for a number below all the others fails there, and only there.
  std::string ndx = slurp(dir.file("KESTRAN1.NDX"));
  size_t leftmost = 0;
  for (size_t page = 512; page + 512 <= ndx.size() && !leftmost; page += 512)
    if (ndx.substr(page + 4, 4) == std::string(4, '\0') && ndx.substr(page + 12, 8) == "555-1000")
      leftmost = page;
  ASSERT_GT(leftmost, 0u);
  ndx[leftmost] = char(0xFF);
  ndx[leftmost + 1] = char(0x7F);
  spit(dir.file("KESTRAN1.NDX"), ndx);
  std::string csv = "First Name,Last Name,Telephone,Company\n";
  for (int i = 0; i < 5; ++i) csv += "New,Row" + std::to_string(i) + ",555-9" + std::to_string(100 + i) + ",\n";
  csv += "Low,Number,555-0999,\n";
  for (int i = 5; i < 10; ++i) csv += "New,Row" + std::to_string(i) + ",555-9" + std::to_string(100 + i) + ",\n";
  spit(other.file("some.csv"), csv);
  Outcome r = kestrano(dir.path(), {"import", other.file("some.csv")});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "added 5, skipped 0, cut 0, transliterated 0, replaced 0\n");
  EXPECT_NE(r.err.find(other.file("some.csv") + " line 7 (Low Number) could not be added; the import stops here\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("5 of 11 contacts added; the import stopped at " + other.file("some.csv") +
                       " line 7 (Low Number)"),
            std::string::npos)
      << r.err;
  std::vector<std::string> stored = stored_numbers(dir.path());
  ASSERT_EQ(stored.size(), 305u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(stored[size_t(300 + i)], "555-9" + std::to_string(100 + i));
  r = kestrano(dir.path(), {"repair"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = kestrano(dir.path(), {"import", other.file("some.csv")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, import_summary(6, 5));
  r = kestrano(dir.path(), {"check"});
  EXPECT_EQ(r.out, "sound: 311 records (0 deleted), 5 indexes\n") << r.err;
}

// Another copy keeps the directory's write lock: the import waits for it up to 10 s, adding
// everything when it comes free in time, and otherwise says that the directory is busy and
// adds nothing.
TEST_F(Cli, AnImportWaitsTenSecondsForAnotherWriterThenSaysTheDirectoryIsBusy) {
  spit(other.file("few.csv"), numbered_csv(50));
  struct Case {
    int held_ms;
    int status;
  } cases[] = {{1500, 0}, {11500, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE("held " + std::to_string(c.held_ms) + " ms");
    KtDataDir d("cli_busy");
    make_directory(d.path(), {});
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
      int fd = open(d.file("KESTRANS.DBF").c_str(), O_RDWR);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = off_t(DIR_LOCK_WRITE);
      fl.l_len = 1;
      char ok = fd >= 0 && fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(2);
      usleep(useconds_t(c.held_ms) * 1000);
      _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    auto start = std::chrono::steady_clock::now();
    Outcome r = kestrano(d.path(), {"import", other.file("few.csv")});
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int st = 0;
    waitpid(holder, &st, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.out, "added 50, skipped 0, cut 0, transliterated 0, replaced 0\n");
      EXPECT_GE(waited, 1.2);
    } else {
      EXPECT_NE(r.err.find("kestrano: the directory is busy: another copy is writing (waited 10 s)\n"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(r.out, "added 0, skipped 0, cut 0, transliterated 0, replaced 0\n");
      EXPECT_GE(waited, 9.9);
      EXPECT_LT(waited, 11.4);
      EXPECT_TRUE(stored_numbers(d.path()).empty());
    }
  }
}

// Eight writers at once (seven processes adding one record at a time through the file
// manager, as Add does, and an import in batches) and a full-screen copy adding through its
// form: none refused, every record stored once, the directory sound and its indexes
// right for DBD-XBase.
TEST_F(Cli, EightWritersAndAFullScreenCopyAddingAtOnceAreNoneRefused) {
  make_directory(dir.path(), {});
  constexpr int ADDERS = 7, PER_ADDER = 150, IMPORTED = 1500, TYPED = 6;
  spit(other.file("batch.csv"), numbered_csv(IMPORTED, 0, "Imp"));
  VtSessionPtr s = kt_start(dir.path());
  ASSERT_TRUE(kt_wait_main_menu(s.get()));
  ASSERT_TRUE(kt_menu_command(s.get(), 'A'));
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> adders;
  for (int a = 0; a < ADDERS; ++a) {
    pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      int file = child_open_directory(dir.path());
      char c;
      if (read(go[0], &c, 1) != 0) _exit(2);
      int refused = 0;
      for (int i = 0; i < PER_ADDER; ++i) {
        DirectoryRecord r{};
        std::string tel = "559-" + std::to_string(a) + std::to_string(10000 + i);
        std::memcpy(r.telephone, tel.data(), tel.size());
        std::memcpy(r.firstname, "Adder", 5);
        if (fm_addrec_unique(file, &r, field_specs[F_TELEPHONE].index_number) != 0) ++refused;
      }
      fm_close(file);
      _exit(refused == 0 ? 0 : 5);
    }
    adders.push_back(pid);
  }
  close(go[0]);
  pid_t importer = start_import_with(dir.path(), other.file("batch.csv"), "", other.file("batch"));
  close(go[1]);  // the adders start
  for (int i = 0; i < TYPED; ++i) {
    std::string tel = "557-" + std::to_string(1000 + i);
    EXPECT_TRUE(kt_add_record(s.get(), tel, "Typed", "Person", "Form")) << tel << vt_dump(s.get());
  }
  for (pid_t pid : adders) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "adder " << pid << ": " << status;
  }
  int status = 0;
  waitpid(importer, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << status << slurp(other.file("batch.err"));
  ASSERT_TRUE(kt_leave_to_menu(s.get()));
  std::string why;
  ASSERT_TRUE(kt_quit(s.get(), &why)) << why;
  s.reset();
  const int total = ADDERS * PER_ADDER + IMPORTED + TYPED;
  Outcome r = kestrano(dir.path(), {"check"});
  EXPECT_EQ(r.out, "sound: " + std::to_string(total) + " records (0 deleted), 5 indexes\n") << r.err;
  std::vector<std::string> stored = stored_numbers(dir.path());
  std::set<std::string> once(stored.begin(), stored.end());
  EXPECT_EQ(stored.size(), size_t(total));
  EXPECT_EQ(once.size(), stored.size());
  std::string report;
  EXPECT_TRUE(xbase_check_indexes(dir.path(), &report)) << report;
}

// ---------------------------------------------------------------- beside the journal
// A writer that dies after its operation's commit point: the journal's record is complete
// and flushed, and only writes_done of the writes that apply it to the files were made.
// The I/O layer stands between the storage library and the disk in the writer's process.
long writes_after_commit = -1;  // counting from the commit's flush; -1 before it
long writes_allowed = 0;
long layer_write(int fd, const void* buffer, size_t size, int64_t offset) {
  if (writes_after_commit >= 0 && writes_after_commit++ == writes_allowed) kill(getpid(), SIGKILL);
  return db_io_system()->write(fd, buffer, size, offset);
}
int layer_sync(int fd) {
  int r = db_io_system()->sync(fd);
  if (writes_after_commit < 0) writes_after_commit = 0;
  return r;
}
int layer_reserve(int fd, int64_t offset, int64_t length) {
  return db_io_system()->reserve(fd, offset, length);
}
const DbIoLayer dying_layer = {layer_write,
                               layer_sync,
                               layer_reserve,
                               db_io_system()->create,
                               db_io_system()->rename,
                               db_io_system()->unlink,
                               db_io_system()->sync_folder};

// In a child: adds earlier_adds records (Earlier, 555-0980..) and then Ada Byron (555-0999)
// to dir through the file manager, as any copy does, and dies after writes_done writes of
// the last add's apply. True when it died; false when the add
// completed (writes_done is past the apply's writes).
bool writer_dies_after_commit(const std::string& dir, long writes_done, int earlier_adds = 0) {
  pid_t pid = fork();
  if (pid == 0) {
    db_set_durable(true);
    int file = child_open_directory(dir);
    for (int i = 0; i < earlier_adds; ++i) {
      DirectoryRecord e{};
      std::string tel = "555-098" + std::to_string(i);
      std::memcpy(e.firstname, "Earlier", 7);
      std::memcpy(e.telephone, tel.data(), tel.size());
      if (fm_addrec(file, &e) != 0) _exit(6);
    }
    DirectoryRecord r{};
    std::memcpy(r.firstname, "Ada", 3);
    std::memcpy(r.lastname, "Byron", 5);
    std::memcpy(r.telephone, "555-0999", 8);
    writes_allowed = writes_done;
    db_io_install(&dying_layer);
    int status = fm_addrec(file, &r);
    _exit(status == 0 ? 0 : 5);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Holds the directory open as another copy does (the open byte shared), for as long as it
// lives.
struct OtherCopy {
  // Stays -1 when the file can't be opened or the lock isn't granted, so whoever makes an
  // OtherCopy must test it before counting on the lock.
  int fd = -1;
  explicit OtherCopy(const std::string& dir) {
    // A read lock needs a descriptor open for reading. O_CLOEXEC keeps the descriptor out of the
    // program under test, which would otherwise hold the lock along with this process.
    fd = open((dir + "/KESTRANS.DBF").c_str(), O_RDWR | O_CLOEXEC);
    // The zeros matter: an open file description lock requires l_pid to be 0 and is refused
    // otherwise.
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(DIR_LOCK_OPEN);
    fl.l_len = 1;
    // The lock belongs to the open file description and not to the process. An ordinary process
    // lock would be lost as soon as this process closed any other descriptor of the data file, as
    // slurp does.
    if (fd >= 0 && fcntl(fd, F_OFD_SETLK, &fl) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~OtherCopy() {
    if (fd >= 0) close(fd);
  }
};

const std::string byron_listed = "Ada\tByron\t555-0999\t\n";

TEST_F(Cli, CheckRecoversAWriterThatDiedAfterItsCommitFirst) {
  make_directory(dir.path(), people);
  auto before = snapshot(dir.path());
  int died = 0;
  for (long done = 0; done < 64; ++done) {
    for (bool alone : {true, false}) {
      for (const auto& [name, bytes] : before) spit(dir.file(name), bytes);
      unlink(dir.file("KESTRANS.JNL").c_str());
      if (!writer_dies_after_commit(dir.path(), done)) {
        EXPECT_GT(died, 0) << "the add made no write after its commit";
        return;
      }
      if (alone) ++died;
      JournalHead h = journal_head(dir.path());
      ASSERT_EQ(h.state, 1u) << "after " << done << " writes: the record is not pending";
      // Whether the directory is the check's alone or another copy has it open, the record
      // the writer committed is written onto the files before a byte of them is read.
      std::unique_ptr<OtherCopy> copy(alone ? nullptr : new OtherCopy(dir.path()));
      if (copy) {
        ASSERT_GE(copy->fd, 0);
      }
      Outcome r = kestrano(dir.path(), {"check"});
      EXPECT_EQ(r.status, 0) << done << (alone ? " alone: " : " beside a copy: ") << r.out << r.err;
      EXPECT_EQ(r.out, "sound: 6 records (0 deleted), 5 indexes\n") << done << " alone " << alone;
      EXPECT_EQ(journal_head(dir.path()).state, 0u) << done << " alone " << alone;
      r = kestrano(dir.path(), {"find", "--format", "tsv", "--exact", "555-0999"});
      EXPECT_EQ(r.out, byron_listed) << done << " alone " << alone;
    }
  }
  ADD_FAILURE() << "the add never completed";
}

TEST_F(Cli, RepairAndPackWriteTheJournalOntoTheFilesAndEmptyItFirst) {
  for (const char* command : {"repair", "pack"}) {
    KtDataDir d{"cli_journal"};
    make_directory(d.path(), people, {"555-0150"});
    ASSERT_TRUE(writer_dies_after_commit(d.path(), 0, 2)) << command;
    JournalHead h = journal_head(d.path());
    ASSERT_EQ(h.state, 1u);
    ASSERT_GT(h.end, 512u);  // the two earlier adds' records, and Ada Byron's pending
    Outcome r = kestrano(d.path(), {command});
    EXPECT_EQ(r.status, 0) << command << r.err;
    // Read before any copy opens the directory again: the files are up to date on their
    // own (outside readers see the record), and the journal holds nothing.
    h = journal_head(d.path());
    EXPECT_EQ(h.state, 0u) << command;
    EXPECT_EQ(h.end, 512u) << command;
    std::string report;
    EXPECT_TRUE(xbase_check_indexes(d.path(), &report)) << command << report;
    std::vector<KtRecord> records;
    ASSERT_TRUE(kt_read_dbf(d.path(), &records, &report)) << report;
    EXPECT_EQ(records.size(), std::string(command) == "pack" ? 7u : 8u) << command;
    EXPECT_EQ(records.back().telephone, "555-0999") << command;
    r = kestrano(d.path(), {"check"});
    EXPECT_EQ(r.out, std::string(command) == "pack" ? "sound: 7 records (0 deleted), 5 indexes\n"
                                                    : "sound: 8 records (1 deleted), 5 indexes\n")
        << command << r.err;
  }
}

TEST_F(Cli, AKillDuringRepairOrPackAfterADeadWriterLeavesTheOldSetOrTheNew) {
  const char* points[] = {"recovered", "built", "marker", "rename1", "rename2",
                          "rename3",   "rename4", "rename5"};
  for (const char* command : {"repair", "pack"}) {
    for (const char* point : points) {
      if (std::string(command) == "repair" && std::string(point) == "rename5") continue;
      KtDataDir d{"cli_journal_kill"};
      make_directory(d.path(), people, {"555-0150"});
      std::string listed = kestrano(d.path(), {"list", "--format", "tsv"}).out;
      ASSERT_TRUE(writer_dies_after_commit(d.path(), 1)) << command << point;
      Outcome r = kestrano(d.path(), {command}, "", std::string("KESTRANO_CRASH_AT=") + point);
      ASSERT_EQ(r.status, 128 + SIGKILL) << command << " " << point << r.err;
      r = kestrano(d.path(), {"check"});
      EXPECT_EQ(r.status, 0) << command << " at " << point << ": " << r.out << r.err;
      bool new_set = std::string(command) == "pack" && std::string(point) != "recovered" &&
                     std::string(point) != "built";
      EXPECT_EQ(r.out, new_set ? "sound: 5 records (0 deleted), 5 indexes\n"
                               : "sound: 6 records (1 deleted), 5 indexes\n")
          << command << " at " << point;
      // The dead writer's record is in whichever set stands.
      r = kestrano(d.path(), {"list", "--format", "tsv"});
      std::vector<std::string> got_lines, want_lines;
      std::istringstream a(r.out), b(listed + byron_listed);
      for (std::string l; std::getline(a, l);) got_lines.push_back(l);
      for (std::string l; std::getline(b, l);) want_lines.push_back(l);
      std::sort(got_lines.begin(), got_lines.end());
      std::sort(want_lines.begin(), want_lines.end());
      EXPECT_EQ(got_lines, want_lines) << command << " at " << point;
      std::string report;
      EXPECT_TRUE(xbase_check_indexes(d.path(), &report)) << command << " at " << point << report;
      for (const auto& [name, bytes] : snapshot(d.path()))
        EXPECT_TRUE(name.size() == 12) << command << " at " << point << " left " << name;
    }
  }
}

TEST_F(Cli, RepairAndPackRefusedWhileAnotherCommandHoldsTheDirectory) {
  make_directory(dir.path(), people, {"555-0150"});
  std::string csv = "First Name,Last Name,Telephone,Company\n";
  for (int i = 0; i < 3000; ++i)
    csv += "Held,Row" + std::to_string(i) + ",555-5" + std::to_string(1000 + i) + ",\n";
  spit(other.file("rows.csv"), csv);
  // Small batches, so that the first one committed leaves it surely at work (one batch of
  // every row could end the import before it is seen adding).
  pid_t importer =
      start_import_with(dir.path(), other.file("rows.csv"), "KESTRANO_IMPORT_BATCH=10", "");
  // Stopped once it is adding (it holds the directory from before its first add to after
  // its last), so that it is surely at work while repair and pack try.
  bool adding = false;
  for (int i = 0; i < 5000 && !adding; ++i) {
    std::string head = slurp(dir.file("KESTRANS.DBF")).substr(0, 8);
    uint32_t count = 0;
    if (head.size() == 8) std::memcpy(&count, head.data() + 4, 4);
    adding = count > people.size();
    if (!adding) usleep(1000);
  }
  ASSERT_TRUE(adding);
  ASSERT_EQ(kill(importer, SIGSTOP), 0);
  auto held = snapshot(dir.path());
  for (const char* command : {"repair", "pack"}) {
    Outcome r = kestrano(dir.path(), {command});
    EXPECT_EQ(r.status, 2) << command;
    EXPECT_EQ(r.err, "kestrano: the directory is in use by another copy\n") << command;
  }
  EXPECT_EQ(snapshot(dir.path()), held);
  ASSERT_EQ(kill(importer, SIGCONT), 0);
  int status = 0;
  waitpid(importer, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Outcome r = kestrano(dir.path(), {"pack"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = kestrano(dir.path(), {"check"});
  EXPECT_EQ(r.out, "sound: 3004 records (0 deleted), 5 indexes\n") << r.err;
}

// ---------------------------------------------------------------- journals that cannot be used
// A journal that is a link, not a plain file, a name of several, not writable, or whose
// header is damaged: reading and writing commands refuse with the reason and what to run,
// check reads the files as they are and reports it, and repair --set-aside-journal renames it
// aside (never deletes it), after which the directory works again.
TEST_F(Cli, AJournalThatCannotBeUsedIsRefusedWithItsReasonAndCanBeSetAside) {
  struct Case {
    const char* kind;
    const char* reason;
    std::function<void(const std::string&)> plant;
    bool as_nobody;
  };
  const Case cases[] = {
      {"symbolic link", "is a symbolic link",
       [&](const std::string& d) {
         spit(other.file("elsewhere"), "");
         ASSERT_EQ(symlink(other.file("elsewhere").c_str(), (d + "/KESTRANS.JNL").c_str()), 0);
       },
       false},
      {"folder", "not a plain file",
       [](const std::string& d) { ASSERT_EQ(mkdir((d + "/KESTRANS.JNL").c_str(), 0755), 0); }, false},
      {"FIFO", "not a plain file",
       [](const std::string& d) { ASSERT_EQ(mkfifo((d + "/KESTRANS.JNL").c_str(), 0644), 0); }, false},
      {"hard link", "more than one name",
       [](const std::string& d) {
         spit(d + "/KESTRANS.JNL", "");
         ASSERT_EQ(link((d + "/KESTRANS.JNL").c_str(), (d + "/second-name").c_str()), 0);
       },
       false},
      {"damaged header", "header is damaged",
       [](const std::string& d) {
         std::string bytes = slurp(d + "/KESTRANS.JNL");
         bytes[40] = char(bytes[40] ^ 0x55);
         bytes[40 + 232] = char(bytes[40 + 232] ^ 0x55);
         spit(d + "/KESTRANS.JNL", bytes);
       },
       false},
      {"not writable", "cannot be written",
       [](const std::string& d) { ASSERT_EQ(chmod((d + "/KESTRANS.JNL").c_str(), 0444), 0); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    KtDataDir d{"cli_journal_kind"};
    make_directory(d.path(), people);
    if (c.kind != std::string("damaged header") && c.kind != std::string("not writable"))
      unlink(d.file("KESTRANS.JNL").c_str());
    c.plant(d.path());
    if (c.as_nobody) {
      chmod(d.path().c_str(), 0777);
      for (const auto& [name, bytes] : snapshot(d.path()))
        if (name != "KESTRANS.JNL") chmod(d.file(name).c_str(), 0666);
    }
    auto run = [&](const std::vector<std::string>& args) {
      return c.as_nobody ? kestrano_as(65534, d.path(), args) : kestrano(d.path(), args);
    };
    auto before = snapshot(d.path());
    Outcome r = run({"list"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kestrano repair --set-aside-journal"), std::string::npos) << r.err;
    spit(other.file("one.csv"), "First Name,Last Name,Telephone,Company\nNew,One,555-0901,\n");
    r = run({"import", other.file("one.csv")});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    r = run({"check"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("KESTRANS.JNL"), std::string::npos) << r.out;
    EXPECT_EQ(snapshot(d.path()), before) << "a refusal changed a file";
    r = run({"repair", "--set-aside-journal"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("set aside as KESTRANS.JNL."), std::string::npos) << r.out;
    bool kept = false;
    DIR* folder = opendir(d.path().c_str());
    while (dirent* e = readdir(folder))
      kept = kept || (std::string(e->d_name).find("KESTRANS.JNL.") == 0 &&
                      std::string(e->d_name).find(".unused") != std::string::npos);
    closedir(folder);
    EXPECT_TRUE(kept) << "the journal was not kept under its new name";
    r = kestrano(d.path(), {"list", "--format", "tsv"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), long(people.size()));
    EXPECT_EQ(kestrano(d.path(), {"check"}).status, 0);
  }
}

// Another directory's journal, records and all, beside the files: the command says in one
// line which file keeps it and reads the files as they are; the full-screen program says so
// in two boxes after its start-up screen.
TEST_F(Cli, AJournalOfOtherFilesIsKeptAsideAndSaid) {
  KtDataDir foreign{"cli_foreign"};
  make_directory(foreign.path(), people);
  ASSERT_TRUE(writer_dies_after_commit(foreign.path(), 1));  // records left in its journal
  for (bool full_screen : {false, true}) {
    SCOPED_TRACE(full_screen ? "full-screen" : "command");
    KtDataDir d{"cli_ours"};
    make_directory(d.path(), people, {"555-0150"});
    std::string listed = kestrano(d.path(), {"list", "--format", "tsv"}).out;
    spit(d.file("KESTRANS.JNL"), slurp(foreign.file("KESTRANS.JNL")));
    if (full_screen) {
      VtSessionPtr s = kt_start(d.path());
      for (const char* box : {"The journal did not fit the files and was not replayed",
                              "Kept as KESTRANS.JNL.", "kestrano check tells whether the files are sound"}) {
        ASSERT_TRUE(vt_wait_until(s.get(), [&](VtSession* v) {
          return kt_message(v).find(box) != std::string::npos;
        })) << box << "\n" << vt_dump(s.get());
        vt_send_key(s.get(), VTERM_KEY_ENTER);  // the next box follows at once
      }
      ASSERT_TRUE(kt_wait_main_menu(s.get())) << vt_dump(s.get());
      std::string why;
      ASSERT_TRUE(kt_quit(s.get(), &why)) << why;
    } else {
      Outcome r = kestrano(d.path(), {"list", "--format", "tsv"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, listed);
      EXPECT_NE(r.err.find("KESTRANS.JNL was set aside as KESTRANS.JNL."), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("kestrano check tells whether the files are sound"), std::string::npos)
          << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(kestrano(d.path(), {"list", "--format", "tsv"}).out, listed);
    EXPECT_EQ(kestrano(d.path(), {"check"}).status, 0);
  }
}

// ---------------------------------------------------------------- a full disk, a first creation
// On a full disk beside an empty journal (what an import into a directory without one on a
// full disk leaves), every command that reads works, and one that writes says the disk is
// full and changes nothing.
TEST_F(Cli, AFullDiskWithAnEmptyJournalStillReads) {
  KtSmallDisk disk(other.file("disk"), "1m");
  TEST_NEEDS(disk.mounted(), "full-disk test not run: " + disk.why());
  std::string d = disk.path() + "/dir";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  make_directory(d, people, {"555-0150"});
  std::string listed = kestrano(d, {"list", "--format", "tsv"}).out;
  ASSERT_FALSE(listed.empty());
  spit(d + "/KESTRANS.JNL", "");
  kt_fill_disk(disk.path());
  auto before = snapshot(d);
  Outcome r = kestrano(d, {"list", "--format", "tsv"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, listed);
  r = kestrano(d, {"find", "555-01"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = kestrano(d, {"export", "--format", "csv", "-o", other.file("out.csv")});
  EXPECT_EQ(r.status, 0) << r.err;
  r = kestrano(d, {"check"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  spit(other.file("one.csv"), "First Name,Last Name,Telephone,Company\nNew,One,555-0901,\n");
  r = kestrano(d, {"import", other.file("one.csv")});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(r.err.find("Recovery Failed"), std::string::npos) << r.err;
  EXPECT_EQ(snapshot(d), before) << "a refused write changed a file";
}

// A first creation killed at each of its steps (the journal made, each file created and
// written, the names flushed): the next copy either opens the directory or, for a data file
// cut before its header or an index never made, kestrano repair mends it; after that the
// directory is sound and takes records.
TEST_F(Cli, AFirstCreationKilledAtAnyStepIsCompletedOrRepaired) {
  auto create = [](const std::string& dir, const CrashPlan& plan) {
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(3);
      set_message_handler([](const char*) {});
      crash_io_install(plan);
      char base[] = "KESTRANS";
      int file = fm_open(base, RECORD_IMAGE_LENGTH, 1, directory_keys, FIELD_COUNT, directory_fields());
      if (file < 0) _exit(4);
      _exit(int(crash_io_events() % 200));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  };
  KtDataDir counting{"cli_creation_count"};
  int status = create(counting.path(), CrashPlan{});
  ASSERT_TRUE(WIFEXITED(status));
  int events = WEXITSTATUS(status);
  ASSERT_GT(events, 8) << "a creation makes the journal and five files";
  int repaired = 0;
  for (int k = 1; k <= events; ++k) {
    SCOPED_TRACE("killed at event " + std::to_string(k) + " of " + std::to_string(events));
    KtDataDir d{"cli_creation"};
    CrashPlan plan;
    plan.action = CRASH_KILL;
    plan.at_event = k;
    status = create(d.path(), plan);
    ASSERT_TRUE(WIFSIGNALED(status)) << "not killed";
    Outcome r = kestrano(d.path(), {"check"});
    // No data file yet: the next copy makes the files as a first run does.
    bool nothing = r.err.find("no directory here") != std::string::npos;
    if (r.status != 0 && !nothing) {
      ++repaired;
      r = kestrano(d.path(), {"repair"});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      r = kestrano(d.path(), {"check"});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    spit(other.file("one.csv"), "First Name,Last Name,Telephone,Company\nNew,One,555-0901,\n");
    r = kestrano(d.path(), {"import", other.file("one.csv")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    r = kestrano(d.path(), {"list", "--format", "tsv"});
    EXPECT_EQ(r.out, "New\tOne\t555-0901\t\n") << r.err;
  }
  EXPECT_GT(repaired, 0) << "no step left anything for repair: the test does not reach the creation";
}

// ---------------------------------------------------------------- directories that store UTF-8
// Names in five scripts, as an abook address book holds them.
const char* const abook_names =
    "# abook addressbook file\n\n[format]\nprogram=abook\nversion=0.6.1\n\n"
    "[0]\nname=\xC5\x81ukasz \xC5\xBB\xC3\xB3\xC5\x82\xC4\x87\nphone=555-0101\n\n"
    "[1]\nname=\xE7\x8E\x8B\xE5\xB0\x8F\xE6\x98\x8E\nphone=555-0102\n\n"
    "[2]\nname=Anders \xC3\x98rsted\nphone=555-0103\n\n"
    "[3]\nname=\xCE\x95\xCE\xBB\xCE\xAD\xCE\xBD\xCE\xB7 "
    "\xCE\xA0\xCE\xB1\xCF\x80\xCE\xB1\xCE\xB4\xCE\xBF\xCF\x80\xCE\xBF\xCF\x8D\xCE\xBB\xCE\xBF\xCF\x85\n"
    "phone=555-0104\n\n"
    "[4]\nname=\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD \xD0\xA1\xD0\xBC\xD0\xB8\xD1\x80\xD0\xBD\xD0\xBE\xD0\xB2\n"
    "phone=555-0105\n";

// The tab-separated list of those names as a UTF-8 directory keeps them.
const char* const utf8_list =
    "\xC5\x81ukasz\t\xC5\xBB\xC3\xB3\xC5\x82\xC4\x87\t555-0101\t\n"
    "\xE7\x8E\x8B\xE5\xB0\x8F\xE6\x98\x8E\t\xE7\x8E\x8B\xE5\xB0\x8F\xE6\x98\x8E\t555-0102\t\n"
    "Anders\t\xC3\x98rsted\t555-0103\t\n"
    "\xCE\x95\xCE\xBB\xCE\xAD\xCE\xBD\xCE\xB7\t"
    "\xCE\xA0\xCE\xB1\xCF\x80\xCE\xB1\xCE\xB4\xCE\xBF\xCF\x80\xCE\xBF\xCF\x8D\xCE\xBB\xCE\xBF\xCF\x85\t555-0104\t\n"
    "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\t\xD0\xA1\xD0\xBC\xD0\xB8\xD1\x80\xD0\xBD\xD0\xBE\xD0\xB2\t555-0105\t\n";

// The abook address book above converted by abook itself into vCards.
std::string abook_vcards(const KtDataDir& scratch) {
  spit(scratch.file("addressbook"), abook_names);
  std::string out;
  EXPECT_EQ(vt_run_command("abook --convert --informat abook --infile " +
                               scratch.file("addressbook") + " --outformat vcard --outfile " +
                               scratch.file("ab.vcf"),
                           &out),
            0)
      << out;
  return scratch.file("ab.vcf");
}

TEST_F(Cli, InitMakesAnEmptyDirectoryInTheEncodingChosenAndLeavesOneWithFilesAlone) {
  struct Case {
    std::vector<std::string> args;
    std::string env;
    int language;
    bool cpg;
  } cases[] = {
      {{"init"}, "", DB_LANGUAGE_CP437, false},
      {{"init", "--encoding", "utf-8"}, "", DB_LANGUAGE_UTF8, true},
      {{"init"}, "KESTRANO_ENCODING=utf-8", DB_LANGUAGE_UTF8, true},
      {{"init", "--encoding=cp437"}, "KESTRANO_ENCODING=UTF-8", DB_LANGUAGE_CP437, false},
  };
  for (const Case& c : cases) {
    KtDataDir d{"cli_init"};
    SCOPED_TRACE(c.args.back() + " " + c.env);
    Outcome r = kestrano(d.path(), c.args, "", c.env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.cpg ? "an empty directory that stores UTF-8\n"
                           : "an empty directory that stores code page 437\n");
    EXPECT_EQ(uint8_t(slurp(d.file("KESTRANS.DBF"))[29]), c.language);
    EXPECT_EQ(access(d.file("KESTRANS.CPG").c_str(), F_OK) == 0, c.cpg);
    if (c.cpg) {
      EXPECT_EQ(slurp(d.file("KESTRANS.CPG")), "UTF-8");
    }
    r = kestrano(d.path(), {"check"});
    EXPECT_EQ(r.out, "sound: 0 records (0 deleted), 5 indexes\n") << r.err;
    std::string report;
    EXPECT_TRUE(kt_check_indexes(d.path(), &report)) << report;
    // Once made, it is left alone whatever is asked.
    auto made = snapshot(d.path());
    for (const char* encoding : {"utf-8", "cp437"}) {
      r = kestrano(d.path(), {"init", "--encoding", encoding});
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, "kestrano: KESTRANS.DBF is here already: this directory has its files "
                       "(nothing was changed)\n");
    }
    EXPECT_EQ(snapshot(d.path()), made);
  }
  // Names of no encoding: refused before anything is made.
  KtDataDir empty{"cli_init_bad"};
  Outcome r = kestrano(empty.path(), {"init", "--encoding", "latin1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kestrano: --encoding takes utf-8 or cp437, not \"latin1\"\n");
  r = kestrano(empty.path(), {"init"}, "", "KESTRANO_ENCODING=ebcdic");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kestrano: KESTRANO_ENCODING must be utf-8 or cp437, not \"ebcdic\"\n");
  spit(other.file("one.csv"), "First Name,Last Name,Telephone,Company\nAda,Lovelace,555-0100,\n");
  r = kestrano(empty.path(), {"import", other.file("one.csv")}, "", "KESTRANO_ENCODING=ebcdic");
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(snapshot(empty.path()).empty());
  // An index of the directory alone is files enough to refuse.
  spit(empty.file("KESTRAN3.NDX"), "");
  r = kestrano(empty.path(), {"init"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kestrano: KESTRAN3.NDX is here already: this directory has its files "
                   "(nothing was changed)\n");
}

TEST_F(Cli, AUtf8DirectoryKeepsEveryLetterFromAbookThroughExportAndBack) {
  const std::string cards = abook_vcards(other);
  Outcome r = kestrano(dir.path(), {"import", cards}, "", "KESTRANO_ENCODING=utf-8");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "added 5, skipped 0, cut 0, transliterated 0, replaced 0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(uint8_t(slurp(dir.file("KESTRANS.DBF"))[29]), DB_LANGUAGE_UTF8);
  EXPECT_EQ(slurp(dir.file("KESTRANS.CPG")), "UTF-8");
  r = kestrano(dir.path(), {"list", "--format", "tsv"});
  EXPECT_EQ(r.out, utf8_list);

  // python3-dbf reads the names through the language byte alone; DBD-XBase's walk of every
  // index agrees with the records, key by key; the checkers pass.
  std::vector<KtRecord> read;
  std::string error;
  ASSERT_TRUE(kt_read_dbf(dir.path(), &read, &error, true)) << error;
  std::string from_python;
  for (const KtRecord& k : read)
    from_python += k.firstname + "\t" + k.lastname + "\t" + k.telephone + "\t" + k.company + "\n";
  EXPECT_EQ(from_python, utf8_list);
  std::string report;
  EXPECT_TRUE(xbase_check_indexes(dir.path(), &report)) << report;
  EXPECT_TRUE(kt_check_indexes(dir.path(), &report)) << report;
  r = kestrano(dir.path(), {"check"});
  EXPECT_EQ(r.out, "sound: 5 records (0 deleted), 5 indexes\n");

  // Exported, imported into another UTF-8 directory and exported again: the same bytes.
  for (const char* format : {"csv", "vcard3", "vcard4"}) {
    KtDataDir again{"cli_utf8_again"};
    ASSERT_EQ(kestrano(again.path(), {"init", "--encoding", "utf-8"}).status, 0);
    std::string first = other.file(std::string("first.") + format);
    std::string second = other.file(std::string("second.") + format);
    r = kestrano(dir.path(), {"export", "--format", format, "-o", first});
    ASSERT_EQ(r.status, 0) << r.err;
    r = kestrano(again.path(), {"import", first});
    EXPECT_EQ(r.out, "added 5, skipped 0, cut 0, transliterated 0, replaced 0\n") << format;
    r = kestrano(again.path(), {"export", "--format", format, "-o", second});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(second), slurp(first)) << format;
    EXPECT_EQ(record_bytes(again.file("KESTRANS.DBF")), record_bytes(dir.file("KESTRANS.DBF")))
        << format;
  }

  // Found again by a prefix of each, in the index of each field.
  struct Find {
    const char* by;
    const char* prefix;
    const char* telephone;  // null: no match
  } finds[] = {
      {"first", "\xC5\x81uk", "555-0101"},                 // Łuk
      {"last", "\xC5\xBB\xC3\xB3\xC5\x82", "555-0101"},    // Żół
      {"first", "\xE7\x8E\x8B\xE5\xB0\x8F", "555-0102"},   // 王小
      {"last", "\xC3\x98r", "555-0103"},                   // Ør
      {"last", "\xCE\xA0\xCE\xB1\xCF\x80", "555-0104"},    // Παπ
      {"first", "\xCE\x95\xCE\xBB\xCE\xAD", "555-0104"},   // Ελέ
      {"last", "\xD0\xA1\xD0\xBC\xD0\xB8\xD1\x80", "555-0105"},  // Смир
      {"first", "E\xCC\x81", nullptr},                     // É written apart: no such name
      {"last", "\xC3", nullptr},                           // half a character
      {"first", "\xC5", nullptr},                          // the first byte of Ł alone
  };
  for (const Find& f : finds) {
    SCOPED_TRACE(std::string(f.by) + " " + f.prefix);
    r = kestrano(dir.path(), {"find", "--by", f.by, "--format", "tsv", f.prefix});
    if (!f.telephone) {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_EQ(r.out, "");
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(f.telephone), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  }
  // A prefix typed decomposed is the same prefix: every way in is NFC.
  r = kestrano(dir.path(), {"find", "--by", "last", "--format", "tsv", "Z\xCC\x87o\xCC\x81"});
  EXPECT_EQ(r.status, 0) << r.out;

  // The table aligns its columns by the columns each character takes (two for 王).
  r = kestrano(dir.path(), {"list"});
  std::istringstream lines(r.out);
  std::string line;
  std::set<int> telephone_columns;
  while (std::getline(lines, line)) {
    size_t at = line.find("555-01");
    if (at == std::string::npos) at = line.find("Telephone");
    ASSERT_NE(at, std::string::npos) << line;
    telephone_columns.insert(text_columns(line.substr(0, at)));
  }
  EXPECT_EQ(telephone_columns.size(), 1u) << r.out;
}

TEST_F(Cli, AFindPrefixEndsOnACharactersBoundaryInTheKey) {
  ASSERT_EQ(kestrano(dir.path(), {"init", "--encoding", "utf-8"}).status, 0);
  // Q with a tilde has no precomposed form: NFC keeps the letter and its mark, two code
  // points of one character.
  spit(other.file("q.csv"), "First Name,Last Name,Telephone,Company\nAnna,Q\xCC\x83uinn,555-0101,\n"
                            "Bo,Quist,555-0102,\nCy,Q\xE4\xB8\xAD,555-0103,\n");
  ASSERT_EQ(kestrano(dir.path(), {"import", other.file("q.csv")}).status, 0);
  struct Case {
    const char* prefix;
    const char* found;  // telephones, one a line
  } cases[] = {
      {"Q", "555-0102\n555-0103\n"},             // not the first half of Q̃, but Q中 after it
      {"Q\xCC\x83", "555-0101\n"},
      {"Q\xCC\x83u", "555-0101\n"},
      {"Qu", "555-0102\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    Outcome r = kestrano(dir.path(), {"find", "--by", "last", "--format", "csv", c.prefix});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string phones;
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) phones += line.substr(line.find("555-"), 8) + "\n";
    EXPECT_EQ(phones, c.found);
  }
}

// The encoding a directory's files say: the language byte, and whether a code page file
// saying UTF-8 stands beside it.
std::string marking(const KtDataDir& d) {
  std::string data = slurp(d.file("KESTRANS.DBF"));
  std::string cpg = access(d.file("KESTRANS.CPG").c_str(), F_OK) == 0 ? slurp(d.file("KESTRANS.CPG")) : "-";
  char text[32];
  snprintf(text, sizeof text, "%02x %s", data.size() > 29 ? unsigned(uint8_t(data[29])) : 0u, cpg.c_str());
  return text;
}

TEST_F(Cli, ConvertWritesTheDirectoryAnewInTheOtherEncodingOrRefusesNamingTheRecords) {
  make_directory(dir.path(), people, {"555-0150"});
  const std::string listed = kestrano(dir.path(), {"list", "--format", "tsv"}).out;
  EXPECT_EQ(marking(dir), "01 -");
  Outcome r = kestrano(dir.path(), {"convert", "--encoding", "utf-8"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "converted 5 records to UTF-8\n");
  EXPECT_EQ(marking(dir), "f0 UTF-8");
  EXPECT_EQ(kestrano(dir.path(), {"list", "--format", "tsv"}).out, listed) << "every letter kept";
  EXPECT_EQ(kestrano(dir.path(), {"check"}).out, "sound: 5 records (1 deleted), 5 indexes\n");
  std::string report;
  EXPECT_TRUE(xbase_check_indexes(dir.path(), &report)) << report;
  EXPECT_TRUE(kt_check_indexes(dir.path(), &report)) << report;
  std::vector<KtRecord> read;
  std::string error;
  ASSERT_TRUE(kt_read_dbf(dir.path(), &read, &error, true)) << error;
  EXPECT_EQ(read[3].lastname, "M\xC3\xBCller") << "stored as UTF-8 now";
  r = kestrano(dir.path(), {"convert", "--encoding", "utf-8"});
  EXPECT_EQ(r.out, "the directory stores UTF-8 already: nothing to convert\n");

  // Names code page 437 cannot hold stop the conversion back, naming their records.
  spit(other.file("more.csv"), "First Name,Last Name,Telephone,Company\n"
                               "\xC5\x81ukasz,\xC5\xBB\xC3\xB3\xC5\x82\xC4\x87,555-0700,\n"
                               "Ada,Byron,555-0701,\xE7\x8E\x8B\n");
  ASSERT_EQ(kestrano(dir.path(), {"import", other.file("more.csv")}).status, 0);
  auto before = snapshot(dir.path());
  r = kestrano(dir.path(), {"convert", "--encoding", "cp437"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kestrano: record 6 (555-0700): First Name \"\xC5\x81ukasz\" has letters code page 437 lacks\n"
            "kestrano: record 6 (555-0700): Last Name \"\xC5\xBB\xC3\xB3\xC5\x82\xC4\x87\" has letters "
            "code page 437 lacks\n"
            "kestrano: record 7 (555-0701): Company \"\xE7\x8E\x8B\" has letters code page 437 lacks\n"
            "kestrano: 3 values cannot be held in code page 437; nothing was changed (kestrano "
            "convert --encoding cp437 --transliterate writes them in their plain form)\n");
  EXPECT_EQ(snapshot(dir.path()), before);
  // With --transliterate they are written in their plain form, each reported.
  r = kestrano(dir.path(), {"convert", "--encoding", "cp437", "--transliterate"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "converted 7 records to code page 437 (3 values transliterated)\n");
  EXPECT_NE(r.err.find("record 6 (555-0700): Last Name \"\xC5\xBB\xC3\xB3\xC5\x82\xC4\x87\" written as "
                       "\"Z\xC3\xB3lc\""),
            std::string::npos)
      << r.err;
  EXPECT_EQ(marking(dir), "01 -");
  r = kestrano(dir.path(), {"find", "--by", "last", "--format", "tsv", "Z"});
  EXPECT_EQ(r.out, "Lukasz\tZ\xC3\xB3lc\t555-0700\t\n");
  EXPECT_EQ(kestrano(dir.path(), {"check"}).out, "sound: 7 records (1 deleted), 5 indexes\n");
  EXPECT_TRUE(kt_check_indexes(dir.path(), &report)) << report;

  // The journal first: a writer that died after its commit point has its add in the
  // converted files.
  KtDataDir journal{"cli_convert_journal"};
  make_directory(journal.path(), people, {"555-0150"});
  ASSERT_TRUE(writer_dies_after_commit(journal.path(), 1));
  r = kestrano(journal.path(), {"convert", "--encoding", "utf-8"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kestrano(journal.path(), {"check"}).out, "sound: 6 records (1 deleted), 5 indexes\n");
  EXPECT_EQ(journal_head(journal.path()).end, 512u) << "the journal reset";

  // A name that would not fit its field's bytes in UTF-8 stops a conversion too.
  KtDataDir full{"cli_convert_full"};
  make_directory(full.path(), {{"\x81\x81\x81\x81\x81\x81\x81\x81\x81\x81\x81\x81", "Long", "555-0900", ""}});
  r = kestrano(full.path(), {"convert", "--encoding", "utf-8"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("record 1 (555-0900): First Name \"\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC"
                       "\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\" does not fit its 20 bytes"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(marking(full), "01 -");
}

TEST_F(Cli, AKillDuringConvertLeavesTheOldSetOrTheNew) {
  const char* points[] = {"built", "marker", "rename1", "rename2", "rename3",
                          "rename4", "rename5", "rename6", "swapped"};
  for (const char* to : {"utf-8", "cp437"}) {
    for (const char* point : points) {
      if (std::string(to) == "cp437" && std::string(point) == "rename6") continue;
      SCOPED_TRACE(std::string(to) + " at " + point);
      KtDataDir d{"cli_convert_kill"};
      make_directory(d.path(), people, {"555-0150"});
      if (std::string(to) == "cp437") {
        ASSERT_EQ(kestrano(d.path(), {"convert", "--encoding", "utf-8"}).status, 0);
      }
      const std::string from = marking(d);
      const std::string listed = kestrano(d.path(), {"list", "--format", "tsv"}).out;
      Outcome r = kestrano(d.path(), {"convert", "--encoding", to}, "", std::string("KESTRANO_CRASH_AT=") + point);
      ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
      // The next copy finishes or drops the set before it reads anything: the old set or the
      // new, whole, its records as they were, its checkers passing.
      r = kestrano(d.path(), {"check"});
      EXPECT_EQ(r.out, "sound: 5 records (1 deleted), 5 indexes\n") << r.err;
      EXPECT_EQ(kestrano(d.path(), {"list", "--format", "tsv"}).out, listed);
      std::string report;
      EXPECT_TRUE(kt_check_indexes(d.path(), &report)) << report;
      EXPECT_TRUE(xbase_check_indexes(d.path(), &report)) << report;
      const bool new_set = std::string(point) != "built";
      const std::string language = marking(d).substr(0, 2);
      EXPECT_EQ(language, new_set ? (std::string(to) == "utf-8" ? "f0" : "01") : from.substr(0, 2));
      // Run again, the conversion completes what is left: the code page file with it.
      r = kestrano(d.path(), {"convert", "--encoding", to});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(marking(d), std::string(to) == "utf-8" ? "f0 UTF-8" : "01 -");
      for (const auto& [name, bytes] : snapshot(d.path()))
        EXPECT_TRUE(name.size() == 12) << "left " << name;
    }
  }
}

TEST_F(Cli, ACodePage437DirectoryTransliteratesAndSaysThatUtf8WouldKeepTheLetters) {
  const std::string cards = abook_vcards(other);
  Outcome r = kestrano(dir.path(), {"import", cards});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "added 5, skipped 0, cut 0, transliterated 3, replaced 6\n"
            "the directory stores code page 437: after kestrano convert --encoding utf-8 it keeps "
            "every letter as given\n");
  EXPECT_EQ(uint8_t(slurp(dir.file("KESTRANS.DBF"))[29]), DB_LANGUAGE_CP437);
  EXPECT_NE(access(dir.file("KESTRANS.CPG").c_str(), F_OK), 0);
  r = kestrano(dir.path(), {"find", "--by", "last", "--format", "tsv", "Z\xC3\xB3"});
  EXPECT_EQ(r.out, "Lukasz\tZ\xC3\xB3lc\t555-0101\t\n");
}

// ---------------------------------------------------------------- numbers as numbers
// who, the region and the number index through the real program: numbers written every way
// under DE, GB, US and no region; the full-screen program's adds kept in step; the region
// changed only with the directory alone; a directory made before the index getting it at its
// first open, by one of several copies opening at once; damage found and mended; a kill while
// it is made. kt_check_indexes compares every key of the index with python3-phonenumbers'.

std::string tsv_line(const Person& p) {
  return std::string(p.first) + "\t" + p.last + "\t" + p.telephone + "\t" + p.company + "\n";
}

TEST_F(Cli, WhoFindsANumberHoweverItIsWrittenUnderEachRegion) {
  struct Query {
    const char* number;
    std::vector<int> found;  // the people (by position) who have it, in index order
  };
  struct Case {
    const char* region;  // "" none
    std::vector<Person> people;
    std::vector<Query> queries;
  } cases[] = {
      {"DE",
       {{"Ada", "Berlin", "+49 30 1234567", "Acme"}, {"Bob", "Berlin", "030 7654321", ""},
        {"Cem", "Koeln", "0221 555 0100", "Koeln AG"}},
       {{"030 1234567", {0}}, {"0049 30 1234567", {0}}, {"+49301234567", {0}},
        {"(030) 123 45 67", {0}}, {"+49 30 7654321", {1}}, {"030 1234568", {}},
        {"+49 221 5550100", {2}}, {"0221-555-0100", {2}}, {"Acme", {}}}},
      {"GB",
       {{"Dee", "London", "020 7946 0018", ""}, {"Eve", "London", "020 7946 0019 x12", "Desk"}},
       {{"+44 (0)20 7946 0018", {0}}, {"0044 20 7946 0018", {0}}, {"020 7946 0018 ext 12", {}},
        {"020 7946 0019 ext 12", {1}}, {"+442079460019", {}}}},
      {"US",
       {{"Fay", "York", "(212) 555-0123", ""}, {"Gus", "York", "212 555 0199", ""}},
       {{"+1 212 555 0123", {0}}, {"212.555.0123", {0}}, {"1-212-555-0123", {0}},
        {"+12125550199", {1}}, {"555-0123", {}}}},
      {"",
       {{"Hal", "Nowhere", "+49 30 1234567", ""}, {"Ida", "Nowhere", "555-1234", ""},
        {"Jon", "Nowhere", "Reception", ""}},
       {{"+49301234567", {0}}, {"030 1234567", {}}, {"555 1234", {1}}, {"5551234", {1}},
        {"reception", {2}}, {"+49 30 7654321", {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region[0] ? c.region : "no region");
    KtDataDir d{"cli_who"};
    make_directory(d.path(), c.people, {}, c.region);
    Outcome shown = kestrano(d.path(), {"region"});
    EXPECT_EQ(shown.out, std::string(c.region[0] ? c.region : "none") + "\n") << shown.err;
    for (const Query& q : c.queries) {
      SCOPED_TRACE(q.number);
      Outcome r = kestrano(d.path(), {"who", "--format", "tsv", q.number});
      std::string want;
      for (int i : q.found) want += tsv_line(c.people[size_t(i)]);
      EXPECT_EQ(r.status, q.found.empty() ? 1 : 0) << r.err;
      EXPECT_EQ(r.out, want);
      EXPECT_EQ(r.err, "");
    }
    std::string report;
    EXPECT_TRUE(kt_check_indexes(d.path(), &report)) << report;
  }
  // The table prints as list prints it; csv with its header.
  KtDataDir d{"cli_who_formats"};
  make_directory(d.path(), people, {}, "US");
  Outcome table = kestrano(d.path(), {"who", "555-0100"});
  Outcome listed = kestrano(d.path(), {"find", "555-0100"});
  EXPECT_EQ(table.out, listed.out);
  Outcome csv = kestrano(d.path(), {"who", "--format", "csv", "555-0100"});
  EXPECT_EQ(csv.out, "First Name,Last Name,Telephone,Company\r\nAda,Lovelace,555-0100,Analytical Engines\r\n");
  EXPECT_EQ(kestrano(d.path(), {"who"}).status, 2);
  EXPECT_EQ(kestrano(d.path(), {"who", "--bogus", "1"}).status, 2);
}

TEST_F(Cli, TheFullScreenProgramsAddsStayFindableAsNumbers) {
  ASSERT_EQ(kestrano(dir.path(), {"init", "--region", "de"}).status, 0);
  VtSessionPtr s = kt_start(dir.path());
  ASSERT_TRUE(kt_wait_main_menu(s.get()));
  ASSERT_TRUE(kt_menu_command(s.get(), 'A'));
  // The form's own duplicate check is the exact key's: one number written two ways is two
  // records there, and both are the number.
  ASSERT_TRUE(kt_add_record(s.get(), "030 1234567", "Ada", "Form", "")) << vt_dump(s.get());
  ASSERT_TRUE(kt_add_record(s.get(), "+49 30 1234567", "Bob", "Form", "")) << vt_dump(s.get());
  // Seen at once by a command beside the running copy.
  Outcome r = kestrano(dir.path(), {"who", "--format", "tsv", "0049 30 1234567"});
  EXPECT_EQ(r.out, "Ada\tForm\t030 1234567\t\nBob\tForm\t+49 30 1234567\t\n") << r.err;
  ASSERT_TRUE(kt_leave_to_menu(s.get()));
  std::string why;
  ASSERT_TRUE(kt_quit(s.get(), &why)) << why;
  s.reset();
  EXPECT_EQ(kestrano(dir.path(), {"check"}).out, "sound: 2 records (0 deleted), 5 indexes\n");
  std::string report;
  EXPECT_TRUE(kt_check_indexes(dir.path(), &report)) << report;
}

TEST_F(Cli, TheRegionChangesOnlyWithTheDirectoryAloneAndEveryCopyThenReadsTheNewOne) {
  make_directory(dir.path(), {{"Dee", "London", "020 7946 0018", ""}, {"Ada", "Berlin", "030 1234567", ""}}, {},
                 "DE");
  EXPECT_EQ(kestrano(dir.path(), {"who", "--format", "tsv", "+49 30 1234567"}).status, 0);
  EXPECT_EQ(kestrano(dir.path(), {"who", "+44 20 7946 0018"}).status, 1);
  VtSessionPtr s = kt_start(dir.path());
  ASSERT_TRUE(kt_wait_main_menu(s.get()));
  auto before = snapshot(dir.path());
  Outcome r = kestrano(dir.path(), {"region", "GB"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kestrano: the directory is in use by another copy\n");
  EXPECT_TRUE(snapshot(dir.path()) == before) << "a refused change of region wrote";
  EXPECT_EQ(kestrano(dir.path(), {"region"}).out, "DE\n");
  std::string why;
  ASSERT_TRUE(kt_quit(s.get(), &why)) << why;
  s.reset();
  r = kestrano(dir.path(), {"region", "gb"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "the region is now GB: 2 numbers indexed under it\n");
  EXPECT_EQ(kestrano(dir.path(), {"region", "GB"}).out, "the region is GB already: nothing to change\n");
  EXPECT_EQ(kestrano(dir.path(), {"region"}).out, "GB\n");
  EXPECT_EQ(kestrano(dir.path(), {"who", "--format", "tsv", "+44 20 7946 0018"}).out,
            "Dee\tLondon\t020 7946 0018\t\n");
  EXPECT_EQ(kestrano(dir.path(), {"who", "+49 30 1234567"}).status, 1);
  // A copy opened now keys its adds under GB: a number written nationally there is found
  // written internationally, and every key is python3-phonenumbers' under GB.
  s = kt_start(dir.path());
  ASSERT_TRUE(kt_wait_main_menu(s.get()));
  ASSERT_TRUE(kt_menu_command(s.get(), 'A'));
  ASSERT_TRUE(kt_add_record(s.get(), "0161 496 0000", "Eve", "Manchester", "")) << vt_dump(s.get());
  ASSERT_TRUE(kt_leave_to_menu(s.get()));
  ASSERT_TRUE(kt_quit(s.get(), &why)) << why;
  s.reset();
  EXPECT_EQ(kestrano(dir.path(), {"who", "--format", "tsv", "+44 161 496 0000"}).out,
            "Eve\tManchester\t0161 496 0000\t\n");
  std::string report;
  EXPECT_TRUE(kt_check_indexes(dir.path(), &report)) << report;
  // Taken away again: only numbers with their country code are numbers then.
  EXPECT_EQ(kestrano(dir.path(), {"region", "--none"}).status, 0);
  EXPECT_EQ(kestrano(dir.path(), {"who", "+44 161 496 0000"}).status, 1);
  EXPECT_EQ(kestrano(dir.path(), {"who", "0161 496 0000"}).status, 0);
  for (const char* bad : {"XX", "DEU", "1"}) {
    SCOPED_TRACE(bad);
    r = kestrano(dir.path(), {"region", bad});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--region takes a region such as DE"), std::string::npos) << r.err;
  }
  KtDataDir fresh{"cli_region_init"};
  r = kestrano(fresh.path(), {"init", "--region", "XX"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(snapshot(fresh.path()).empty());
  r = kestrano(fresh.path(), {"init"}, "", "KESTRANO_REGION=us");
  EXPECT_EQ(r.out, "an empty directory that stores code page 437\nits numbers are read under the region US\n");
  // Once the index has its region, the variable no longer decides.
  EXPECT_EQ(kestrano(fresh.path(), {"region"}, "", "KESTRANO_REGION=DE").out, "US\n");
}

// A copy holding the directory open as a copy of an older version would: the data file and
// its four indexes, no number index. Its pid, once it holds; it holds until killed.
pid_t hold_directory_open(const std::string& dir) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(3);
    const char* names[] = {"KESTRAN1.NDX", "KESTRAN2.NDX", "KESTRAN3.NDX", "KESTRAN4.NDX"};
    DbDir* held = nullptr;
    if (db_dir_open("KESTRANS.DBF", 4, names, DB_DIR_SHARED, &held) != DB_OK) _exit(4);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c;
  bool held = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  return held ? pid : -1;
}

TEST_F(Cli, ADirectoryMadeBeforeTheNumberIndexGetsItOnceFromCopiesOpeningAtOnce) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    KtDataDir d{"cli_number_made"};
    ASSERT_TRUE(kt_copy_fixture("large", d.path()));
    // Four commands and a full-screen copy open the directory at the same moment; whichever
    // is alone makes the index, the others wait for it or find it made.
    VtSessionPtr s = kt_start(d.path(), {}, {{"KESTRANO_REGION", "US"}});
    std::vector<pid_t> whos;
    for (int i = 0; i < 4; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        if (chdir(d.path().c_str()) != 0) _exit(126);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        setenv("KESTRANO_REGION", "US", 1);
        std::string program = kt_program_path();
        execl(program.c_str(), program.c_str(), "who", "555-0100", static_cast<char*>(nullptr));
        _exit(127);
      }
      whos.push_back(pid);
    }
    for (pid_t pid : whos) {
      int status = 0;
      waitpid(pid, &status, 0);
      // Found or not found, never an error: the index was there for every one.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << status;
    }
    ASSERT_TRUE(kt_wait_main_menu(s.get())) << vt_dump(s.get());
    std::string why;
    ASSERT_TRUE(kt_quit(s.get(), &why)) << why;
    s.reset();
    Outcome r = kestrano(d.path(), {"check"});
    EXPECT_EQ(r.out, "sound: 220 records (4 deleted), 5 indexes\n") << r.err;
    EXPECT_EQ(kestrano(d.path(), {"region"}).out, "US\n");
    for (const auto& [name, bytes] : snapshot(d.path()))
      EXPECT_TRUE(name.size() == 12) << "left " << name;
    std::string report;
    EXPECT_TRUE(kt_check_indexes(d.path(), &report)) << report;
  }

  // Another copy has it open without the index (an older version): nobody can make it
  // meanwhile, the commands that need it say so and change nothing, the others go on.
  KtDataDir d{"cli_number_busy"};
  ASSERT_TRUE(kt_copy_fixture("small", d.path()));
  pid_t holder = hold_directory_open(d.path());
  ASSERT_GT(holder, 0);
  auto before = snapshot(d.path());
  Outcome r = kestrano(d.path(), {"who", "555-0100"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("this directory has no number index yet (KESTRAN5.NDX)"), std::string::npos) << r.err;
  EXPECT_EQ(kestrano(d.path(), {"list", "--format", "tsv"}).status, 0);
  before.erase("KESTRANS.JNL");  // a reader may head an empty journal
  auto after = snapshot(d.path());
  after.erase("KESTRANS.JNL");
  EXPECT_TRUE(after == before);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  r = kestrano(d.path(), {"who", "--format", "tsv", "555-0100"});
  EXPECT_LE(r.status, 1) << r.err;
  EXPECT_EQ(kestrano(d.path(), {"check"}).out, "sound: 6 records (1 deleted), 5 indexes\n");
}

TEST_F(Cli, CheckFindsADamagedNumberIndexAndRepairRebuildsItUnderItsRegion) {
  struct Damage {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* says;
    const char* region_after;
  } damages[] = {
      {"a key changed",
       [](const std::string& path) {
         std::string bytes = slurp(path);
         size_t at = bytes.find("+442079460018");
         ASSERT_NE(at, std::string::npos);
         bytes[at + 12] = '9';
         spit(path, bytes);
       },
       "is under the stale key \"+442079460019\"", "GB"},
      {"another expression",
       [](const std::string& path) {
         std::string bytes = slurp(path);
         std::string other = "TELEPHONE";
         other.resize(100 - 24, '\0');
         bytes.replace(24, other.size(), other);
         spit(path, bytes);
       },
       "its keys are not those of the number index", ""},
      {"cut short",
       [](const std::string& path) { spit(path, slurp(path).substr(0, 512 + 100)); },
       "KESTRAN5.NDX", "GB"},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    KtDataDir d{"cli_number_damage"};
    make_directory(d.path(), {{"Dee", "London", "020 7946 0018", ""}, {"Eve", "Leeds", "0113 496 0000", ""}}, {},
                   "GB");
    damage.make(d.file("KESTRAN5.NDX"));
    auto before = snapshot(d.path());
    Outcome r = kestrano(d.path(), {"check"});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE((r.out + r.err).find(damage.says), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(snapshot(d.path()) == before) << "check wrote";
    r = kestrano(d.path(), {"repair"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kestrano(d.path(), {"check"}).out, "sound: 2 records (0 deleted), 5 indexes\n");
    EXPECT_EQ(kestrano(d.path(), {"region"}).out,
              std::string(damage.region_after[0] ? damage.region_after : "none") + "\n");
    std::string report;
    EXPECT_TRUE(kt_check_indexes(d.path(), &report)) << report;
  }
}

TEST_F(Cli, AKillWhileTheNumberIndexIsMadeLeavesNoneOrTheWholeOne) {
  for (const char* point : {"marker", "rename1", "recovered"}) {
    SCOPED_TRACE(point);
    KtDataDir d{"cli_number_kill"};
    ASSERT_TRUE(kt_copy_fixture("large", d.path()));
    Outcome r = kestrano(d.path(), {"who", "555-0100"}, "", std::string("KESTRANO_CRASH_AT=") + point);
    ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
    r = kestrano(d.path(), {"check"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    bool made = std::string(point) != "recovered";
    EXPECT_EQ(r.out, made ? "sound: 220 records (4 deleted), 5 indexes\n"
                          : "sound: 220 records (4 deleted), 4 indexes; no number index yet (a copy that "
                            "opens the directory alone makes it, as does kestrano repair)\n");
    r = kestrano(d.path(), {"who", "555-0100"});
    EXPECT_LE(r.status, 1) << r.err;
    for (const auto& [name, bytes] : snapshot(d.path()))
      EXPECT_TRUE(name.size() == 12) << "left " << name;
    std::string report;
    EXPECT_TRUE(kt_check_indexes(d.path(), &report)) << report;
  }
}

// ---------------------------------------------------------------- the import's rules
// Each case imports files into a directory under DE and names the records python3-dbf must
// then read (in the order added), the lines standard error must hold, and the summary.
TEST_F(Cli, TheImportsRulesDropNothingSilently) {
  struct File {
    const char* name;
    std::string text;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    std::vector<std::string> args;  // the import's, run in the directory
    std::vector<std::string> records;  // "first|last|telephone|company"
    std::vector<std::string> says;     // on standard error
    std::string summary;               // standard output
  } cases[] = {
      {"several numbers, emails and addresses",
       {{"a.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Lovelace;Ada;;;\r\nFN:Ada Lovelace\r\n"
                  "TEL;TYPE=CELL:+49 170 1234567\r\nTEL;TYPE=WORK:030 1234567\r\nTEL;TYPE=HOME:030 7654321\r\n"
                  "EMAIL:ada@example.org\r\nEMAIL:ada@work.example\r\nADR:;;Unter den Linden 1;Berlin;;;DE\r\n"
                  "NICKNAME:Ada\r\nURL:https://example.org\r\nBDAY:1815-12-10\r\nNOTE:hi\r\nEND:VCARD\r\n"}},
       {"--verbose", "a.vcf"},
       {"Ada|Lovelace|+49 170 1234567|", "Ada|Lovelace|030 1234567|", "Ada|Lovelace|030 7654321|"},
       {"a.vcf card 1 (Ada Lovelace): 3 numbers: 3 records",
        "a.vcf card 1 (Ada Lovelace): not held: EMAIL, ADR, NICKNAME, URL, BDAY, NOTE"},
       "added 3, skipped 0, cut 0, transliterated 0, replaced 0\n"
       "not held (no field for them): EMAIL (2), ADR (1), NICKNAME (1), URL (1), BDAY (1), NOTE (1)\n"},
      {"an overlong number refused, the card's other number kept",
       {{"b.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Desk;Help;;;\r\nFN:Help Desk\r\n"
                  "TEL:+44 (0)20 7946 0018 ext 1234\r\nTEL:020 7946 0019\r\nEND:VCARD\r\n"}},
       {"b.vcf"},
       {"Help|Desk|020 7946 0019|"},
       {"b.vcf card 1 (Help Desk): the number \"+44 (0)20 7946 0018 ext 1234\" does not fit the telephone "
        "field (17 characters): not added"},
       "added 1, skipped 1, cut 0, transliterated 0, replaced 0\nskipped: 1 whose number does not fit\n"},
      {"no number, a company card, and a number there in another format",
       {{"c.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Nobody;No;;;\r\nFN:No Nobody\r\nEMAIL:n@example.org\r\nEND:VCARD\r\n"
                  "BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:org\r\nFN:Acme Support\r\nORG:Acme Support\r\n"
                  "TEL:030 5550100\r\nEND:VCARD\r\n"
                  "BEGIN:VCARD\r\nVERSION:3.0\r\nN:;;;;\r\nFN:Widgets GmbH\r\nORG:Widgets GmbH\r\n"
                  "TEL:0049 30 5550100\r\nEND:VCARD\r\n"}},
       {"c.vcf"},
       {"||030 5550100|Acme Support"},
       {"c.vcf card 1 (No Nobody) has no telephone number: skipped",
        "c.vcf card 3 (Widgets GmbH): telephone \"0049 30 5550100\" is in the directory already as "
        "\"030 5550100\": skipped"},
       "added 1, skipped 2, cut 0, transliterated 0, replaced 0\n"
       "skipped: 1 already in the directory, 1 without a telephone number\n"
       "not held (no field for them): EMAIL (1)\n"},
      {"a CSV row whose quoting is broken, the rows after it added",
       {{"d.csv", "First Name,Last Name,Telephone,Company\nPaddy,O'Brien\",030 111,\nMary,Smith,030 222,\n"
                  "\"Jo,Never,030 333\nKim,Lee,030 444,Kimco\n"}},
       {"d.csv"},
       {"Mary|Smith|030 222|", "Kim|Lee|030 444|Kimco"},
       {"d.csv line 2: its quoting is broken (a quote inside a field that is not quoted): not added",
        "d.csv line 4: its quoting is broken (a quoted field is never closed): not added"},
       "added 2, skipped 2, cut 0, transliterated 0, replaced 0\nskipped: 2 whose quoting is broken\n"},
      {"a vdir: every .vcf of the folder, in the order of their names",
       {{"cards/2.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Two;Second;;;\r\nFN:Second Two\r\nTEL:030 2\r\nEND:VCARD\r\n"},
        {"cards/1.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nN:One;First;;;\r\nFN:First One\r\nTEL:030 1\r\nEND:VCARD\r\n"},
        {"cards/notes.txt", "not a card"}},
       {"cards"},
       {"First|One|030 1|", "Second|Two|030 2|"},
       {},
       "added 2, skipped 0, cut 0, transliterated 0, replaced 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KtDataDir d{"cli_rules"};
    ASSERT_EQ(kestrano(d.path(), {"init", "--region", "DE"}).status, 0);
    for (const File& f : c.files) {
      std::string path = d.file(f.name);
      mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
      spit(path, f.text);
    }
    std::vector<std::string> args = {"import"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = kestrano(d.path(), args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.summary) << r.err;
    for (const std::string& line : c.says) EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    std::vector<KtRecord> records;
    std::string error;
    ASSERT_TRUE(kt_read_dbf(d.path(), &records, &error)) << error;
    std::vector<std::string> read;
    for (const KtRecord& k : records)
      read.push_back(k.firstname + "|" + k.lastname + "|" + k.telephone + "|" + k.company);
    EXPECT_EQ(read, c.records);
    std::string report;
    EXPECT_TRUE(kt_check_indexes(d.path(), &report)) << report;
  }
}

// import's files, export's -o and --vdir and sync's --vdir are taken from where the command
// runs, as the shell completed them; -C names only the directory. An export to a vdir (vCard
// 3.0 without --format) comes back whole through import DIR.
TEST_F(Cli, FileArgumentsAreTakenFromWhereTheCommandRuns) {
  make_directory(dir.path(), people, {}, "US");
  std::string here = other.path();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(here.c_str()) != 0) _exit(3);
    std::string program = kt_program_path();
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    const char* steps[][8] = {
        {"-C", nullptr, "export", "--format", "csv", "-o", "out.csv", nullptr},
        {"-C", nullptr, "export", "--vdir", "book", nullptr},
    };
    for (auto& step : steps) {
      step[1] = dir.path().c_str();
      pid_t run = fork();
      if (run == 0) {
        std::vector<char*> argv = {const_cast<char*>(program.c_str())};
        for (const char* a : step) {
          if (!a) break;
          argv.push_back(const_cast<char*>(a));
        }
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
      }
      int status = 0;
      waitpid(run, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) _exit(4);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(slurp(other.file("out.csv")).find("Ada,Lovelace,555-0100"), std::string::npos);
  EXPECT_FALSE(snapshot(dir.path()).count("out.csv")) << "written inside the directory";
  auto cards = snapshot(other.file("book"));
  ASSERT_EQ(cards.size(), people.size() + 1) << "the cards and the export's list";
  for (const auto& [name, text] : cards) {
    if (name != ".kestrano-export") {
      EXPECT_NE(text.find("VERSION:3.0"), std::string::npos) << name;
    }
  }
  // Back in through the folder, from where it lies, into an empty directory.
  KtDataDir back{"cli_back"};
  Outcome r = kestrano(other.path(), {"-C", back.path(), "import", "book"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "added 5, skipped 0, cut 0, transliterated 0, replaced 0\n");
  EXPECT_EQ(kestrano(back.path(), {"list", "--format", "tsv"}).out,
            kestrano(dir.path(), {"list", "--format", "tsv"}).out);
  // sync's --vdir too: the folder beside the command, not one inside the directory.
  ASSERT_EQ(mkdir(other.file("synced").c_str(), 0755), 0);
  r = kestrano(other.path(), {"-C", back.path(), "sync", "--vdir", "synced"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(snapshot(other.file("synced")).size(), people.size()) << r.out;
  EXPECT_FALSE(snapshot(back.path()).count("synced")) << "looked for inside the directory";
  // A relative file that is not where the command runs is not looked for in the directory.
  spit(dir.file("only-here.csv"), "First Name,Telephone\nZed,555-9999\n");
  r = kestrano(other.path(), {"-C", dir.path(), "import", "only-here.csv"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot open " + other.path() + "/only-here.csv"), std::string::npos) << r.err;
}

}  // namespace
