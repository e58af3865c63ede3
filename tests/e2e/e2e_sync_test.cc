// kestrano sync end to end: the real program against a real Radicale (Debian's package,
// started by the test on 127.0.0.1 at a free port, over plain HTTP and over HTTPS with a
// certificate openssl makes), and against vdirs that khard edits. Both sides are read by
// readers that share no code with ours: the records through python3-dbf and the checkers
// (DBD-XBase, ndxcheck_tool), the server's cards through one REPORT parsed by
// python3-vobject (tests/tools/dav_report.py), the other properties of a card compared byte
// for byte. A second client (curl) changes cards on the server; the file manager, as the
// full-screen program, changes records. Kills at random moments, a change made while a sync
// runs, a second sync, the mass-delete guard, and a code page 437 directory beside a UTF-8
// one.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/test_env.h"
#include "carddav/carddav_test_util.h"
#include "carddav/vcard.h"
#include "directory/directory.h"
#include "e2e_test_util.h"
#include "filemgr/filemgr.h"
#include "phone/phone.h"
#include "kestrano_driver.h"
#include "screen/screen.h"
#include "text/text.h"

namespace {

// The build defines KESTRANO_SOURCE_DIR, so the tools are found whatever directory the test runs
// in. The trailing slash matters, because script names are appended directly.
const std::string TOOLS = std::string(KESTRANO_SOURCE_DIR) + "/tests/tools/";

// ---------------------------------------------------------------- servers

// One Radicale per transport for the whole binary, started when a test first needs it and
// stopped when the binary ends.
RadicaleServer* radicale(bool tls, std::string* why) {
  // Slot 0 is plain HTTP and slot 1 is HTTPS. Because the arrays are static, the pointer handed
  // out stays valid for every later test, and callers must not delete it.
  static std::unique_ptr<RadicaleServer> servers[2];
  static bool tried[2] = {};
  static std::string whys[2];
  int k = tls ? 1 : 0;
  // The attempt is recorded before the start, so a server that failed to start is not tried again.
  // Later calls get null and the same reason from whys, which spares each test another wait.
  if (!tried[k]) {
    tried[k] = true;
    auto s = std::make_unique<RadicaleServer>();
    // Only a server that started is kept. After a failure the local pointer destroys the object at
    // the end of this block and the slot stays null, which is what callers test for.
    if (s->start(tls, &whys[k])) servers[k] = std::move(s);
  }
  *why = whys[k];
  return servers[k].get();
}

// A card as the second client reads it (tests/tools/dav_report.py, python3-vobject).
struct ServerCard {
  // For the organisation only the first component is kept, since that is what the summaries
  // compare. The full value stays in lines.
  std::string href, uid, fn, org;
  std::string family, given;    // N's first two components
  std::vector<std::string> tels;
  std::vector<std::string> lines;  // every property as vobject read it, in order
  std::string raw;                 // the card's bytes
};

// One user's address book on a server, and the second client that changes its cards.
struct Book {
  // Borrowed from radicale(), not owned. It is null until make() has run, and the other methods
  // dereference it, so make() has to come first.
  RadicaleServer* server = nullptr;
  std::string user, password = "secret";
  // Ends in a slash because put() and remove() append a bare card name to it.
  std::string url() const { return server->base_url() + user + "/contacts/"; }

  bool make(RadicaleServer* s, const std::string& name, std::string* why) {
    server = s;
    user = name;
    // The user must exist before the address book can be made in that account. The && keeps the
    // second request from being sent when the first step failed.
    return server->add_user(user, password) && server->make_addressbook(user, password, "contacts", why);
  }
  // PUT of a card (a second client): its HTTP status.
  int put(const std::string& name, const std::string& text) const {
    // The card travels through a file so that --data-binary can send it unaltered. Curl's plain
    // --data strips carriage returns and newlines from a file, which would destroy the line
    // structure of a vCard.
    TempDir tmp("kestrano_put_");
    spit(tmp.file("card.vcf"), text);
    std::string out;
    server->curl(user, password,
                 "-X PUT -H 'Content-Type: text/vcard' --data-binary @" + tmp.file("card.vcf") +
                     " " + url() + name,
                 &out);
    // The last "status=" is the one taken, so the same text earlier in the output does not count.
    // The 7 skips the length of "status=", and output without it gives 0, which no caller accepts
    // as success.
    size_t at = out.rfind("status=");
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 7);
  }
  int remove(const std::string& href) const {
    std::string out;
    // Takes either a full href from a report or a bare name: "/u1/contacts/ada.vcf" and "ada.vcf"
    // both become "ada.vcf", which is then appended to url().
    std::string path = href.rfind('/') == std::string::npos ? href : href.substr(href.rfind('/') + 1);
    server->curl(user, password, "-X DELETE " + url() + path, &out);
    size_t at = out.rfind("status=");
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 7);
  }
  // Runs the report script and parses its line format: "card HREF" opens a card, and the "raw="
  // and "NAME=value" lines after it belong to that card until the next one opens. On failure the
  // caller's vector is left as it was and why holds the script's output.
  bool cards(std::vector<ServerCard>* out, std::string* why) const {
    std::string text;
    // The certificate file is a fourth argument, passed only when the server speaks HTTPS.
    std::string command = "/usr/bin/python3 " + TOOLS + "dav_report.py '" + url() + "' " + user +
                          " " + password + (server->tls() ? " " + server->ca_file() : "");
    if (vt_run_command(command, &text) != 0) {
      *why = text;
      return false;
    }
    out->clear();
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.compare(0, 5, "card ") == 0) {
        out->push_back(ServerCard{});
        out->back().href = line.substr(5);
        continue;
      }
      // Lines before the first card have nothing to belong to, and lines starting with "# " are
      // remarks. Without the first test, out->back() would be called on an empty vector.
      if (out->empty() || line.compare(0, 2, "# ") == 0) continue;
      ServerCard& c = out->back();
      if (line.compare(0, 4, "raw=") == 0) {
        // Undoes the escaping that lets a whole card travel on one line. Backslash r and backslash
        // n become the control characters, and a backslash before another character yields that
        // character, so a doubled backslash gives one. The result is what the byte for byte checks
        // search.
        for (size_t i = 4; i < line.size(); ++i) {
          char ch = line[i];
          if (ch == '\\' && i + 1 < line.size()) {
            char n = line[++i];
            ch = n == 'r' ? '\r' : n == 'n' ? '\n' : n;
          }
          c.raw += ch;
        }
        continue;
      }
      c.lines.push_back(line);
      // Splits at the first equals sign only, so a value may itself contain more of them.
      size_t eq = line.find('=');
      std::string name = line.substr(0, eq), value = line.substr(eq + 1);
      // A repeated TEL accumulates, while for the other names the last line wins. Components are
      // separated by bars in this output, so ORG is cut at the first bar.
      if (name == "UID") c.uid = value;
      else if (name == "FN") c.fn = value;
      else if (name == "ORG") c.org = value.substr(0, value.find('|'));
      else if (name == "TEL") c.tels.push_back(value);
      else if (name == "N") {
        // For "Lovelace|Ada|||" the first bar is at 8 and the next at 12, so the family name is
        // characters 0 to 7 and the given name is the 12 - 8 - 1 = 3 characters from position 9.
        size_t bar = value.find('|');
        c.family = value.substr(0, bar);
        c.given = value.substr(bar + 1, value.find('|', bar + 1) - bar - 1);
      }
    }
    return true;
  }
};

// A card as a peer writes it: N, FN, ORG, each number a TEL, then extra lines (properties
// a record cannot hold, which must come back byte for byte).
std::string card_text(const std::string& uid, const std::string& given, const std::string& family,
                      const std::vector<std::string>& numbers, const std::string& org = "",
                      const std::string& extra = "") {
  // FN joins the names with a space only when both are present, so a card with one name has no
  // stray blank. The given name comes first in FN but second in N.
  std::string t = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nN:" + family + ";" + given +
                  ";;;\r\nFN:" + given + (given.empty() || family.empty() ? "" : " ") + family +
                  "\r\n";
  if (!org.empty()) t += "ORG:" + org + "\r\n";
  for (const std::string& n : numbers) t += "TEL;TYPE=CELL:" + n + "\r\n";
  // The extra text lands just before END:VCARD, so it must consist of complete lines that each end
  // in CRLF. Otherwise it would run into the END line.
  return t + extra + "END:VCARD\r\n";
}

// ---------------------------------------------------------------- the directory side

struct Rec {
  std::string first, last, telephone, company;
  // The order starts with the telephone number and covers the same four fields as operator==, so
  // two sorted lists with the same content compare equal element by element.
  bool operator<(const Rec& o) const {
    return std::tie(telephone, first, last, company) < std::tie(o.telephone, o.first, o.last, o.company);
  }
  bool operator==(const Rec& o) const {
    return telephone == o.telephone && first == o.first && last == o.last && company == o.company;
  }
};
// Lets googletest print a readable record when two lists differ, instead of a dump of bytes.
std::ostream& operator<<(std::ostream& os, const Rec& r) {
  return os << r.telephone << ":" << r.first << "|" << r.last << "|" << r.company;
}

// Takes its argument by value, so a braced list can be sorted within an expectation.
std::vector<Rec> sorted(std::vector<Rec> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Swallows the file manager's messages while change_records works. Failures are still noticed
// there through the return codes.
void quiet_message(const char*) {}

// Changes of the records as the full-screen program makes them (the file manager, in this
// process): each an add, a change of the record with a number, or its deletion.
struct Change {
  enum Kind { ADD, UPDATE, DELETE } kind;
  // Unused for ADD, where the number comes from the new record. For the other kinds this is the
  // number as stored now, before the change.
  std::string telephone;  // of the record changed or deleted
  // Holds the complete record, not just the changed fields: an update rewrites all the fields, so
  // a field left empty here is blanked in the directory.
  Rec to;                 // ADD, UPDATE
};

::testing::AssertionResult change_records(const std::string& dir, const std::vector<Change>& changes) {
  char cwd[4096];
  // The file is opened by its bare name, so the directory has to be the current one. The working
  // directory belongs to the whole process, so each way out after this point must change back, or
  // later relative paths would resolve in the wrong place.
  if (!getcwd(cwd, sizeof cwd) || chdir(dir.c_str()) != 0) return ::testing::AssertionFailure() << "chdir";
  set_message_handler(quiet_message);
  // As the full-screen program opens it: with the number index, kept in step by every change.
  char region[PHONE_REGION_SIZE];
  // When no region can be read, an empty string is passed on instead of an uninitialised buffer.
  // This is settled before the open, as the index setting has to be in place by then.
  if (stored_region(region) < 0) region[0] = '\0';
  use_number_index(region);
  char base[] = "KESTRANS";
  int file = fm_open(base, DIRECTORY_RECORD_LENGTH, 2, directory_keys, FIELD_COUNT, directory_fields());
  // The shared way out on failure: closes the file if it was opened, removes the quiet handler and
  // restores the working directory, then hands back the failure. It captures file by reference and
  // must be used for errors after this point, since an early return would leave the process state
  // changed.
  auto fail = [&](const std::string& what) {
    if (file >= 0) fm_close(file);
    set_message_handler(nullptr);
    if (chdir(cwd) != 0) {}
    return ::testing::AssertionFailure() << what;
  };
  if (file < 0) return fail("fm_open");
  // The encoding comes from the opened file, so the same UTF-8 text in a test is stored as code
  // page 437 or UTF-8 according to the directory.
  int encoding = fm_text_encoding(file);
  // Builds a record from test text. Zeroing it first means the bytes after a short value are zero
  // instead of remnants of the previous change, as the same buffer is reused within one pass of
  // the loop.
  auto fill = [&](const Rec& r, DirectoryRecord* out) {
    std::memset(out, 0, sizeof *out);
    // Indexed by field number, so the order here must match the numbering of FieldId and there
    // must be an entry for each of the FIELD_COUNT fields.
    const std::string* values[] = {&r.first, &r.last, &r.telephone, &r.company};
    for (int f = 0; f < FIELD_COUNT; ++f) {
      std::string bytes = directory_stored_value(encoding, FieldId(f), *values[f]).bytes;
      std::memcpy(reinterpret_cast<char*>(out) + field_specs[f].offset, bytes.data(), bytes.size());
    }
  };
  for (const Change& c : changes) {
    DirectoryRecord r;
    if (c.kind == Change::ADD) {
      fill(c.to, &r);
      if (fm_addrec_unique(file, &r, 1) != 0) return fail("add " + c.to.telephone);
      continue;
    }
    // The record is located with nothing but its number filled in, through index 1. The names can
    // therefore be left empty here.
    fill(Rec{"", "", c.telephone, ""}, &r);
    fm_select_index(file, 1);
    if (fm_find_exact(file, &r) != 0) return fail("find " + c.telephone);
    // The deletion names no record: it applies to the one the search just found, so nothing may
    // move the position between the two calls. The update below depends on the search in the same
    // way.
    if (c.kind == Change::DELETE) {
      if (fm_delrec(file) != 0) return fail("delete " + c.telephone);
    } else {
      // The buffer still holds the search key, so it is filled again with the complete new record
      // before it is written.
      fill(c.to, &r);
      if (fm_updrec(file, &r) != 0) return fail("update " + c.telephone);
    }
  }
  // The file must be closed before the function returns, because the callers go on to start other
  // programs that read or change the same directory.
  fm_close(file);
  set_message_handler(nullptr);
  if (chdir(cwd) != 0) return ::testing::AssertionFailure() << "chdir back";
  return ::testing::AssertionSuccess();
}

// The live records through python3-dbf, sorted; the checkers must pass too.
::testing::AssertionResult live_records(const std::string& dir, std::vector<Rec>* out) {
  std::vector<KtRecord> records;
  std::string error;
  // Both the reading and the index check must succeed before out is touched, so on failure the
  // caller's list keeps its old content.
  if (!kt_read_dbf(dir, &records, &error, true)) return ::testing::AssertionFailure() << error;
  std::string report;
  if (!kt_check_indexes(dir, &report)) return ::testing::AssertionFailure() << report;
  out->clear();
  // A DBF file keeps a deleted record, marked as deleted, until it is packed. Such records are
  // left out here, or a deletion would look as if it had not happened.
  for (const KtRecord& r : records)
    if (!r.deleted) out->push_back(Rec{r.firstname, r.lastname, r.telephone, r.company});
  std::sort(out->begin(), out->end());
  return ::testing::AssertionSuccess();
}

// A directory of encoding ("cp437" or "utf-8") holding records, made by init and the file
// manager.
::testing::AssertionResult make_directory(const std::string& dir, const std::string& encoding,
                                          const std::vector<Rec>& records) {
  // The directory must exist with its encoding before the records go in, since change_records
  // reads the encoding from the open file.
  Outcome r = kestrano(dir, {"init", "--encoding", encoding});
  if (r.status != 0) return ::testing::AssertionFailure() << "init: " << r.err;
  std::vector<Change> adds;
  // All the records are added within one opening of the file. An empty list is allowed and leaves
  // a freshly initialised directory.
  for (const Rec& rec : records) adds.push_back({Change::ADD, "", rec});
  return change_records(dir, adds);
}

// Gives the program its login through a .netrc in a private home directory, so no password appears
// in its arguments. The returned text is an environment assignment, and home has to outlive each
// run that uses it.
std::string netrc_env(const TempDir& home, const Book& book) {
  spit(home.file(".netrc"), "machine 127.0.0.1 login " + book.user + " password " + book.password + "\n");
  // The file holds a password, so only its owner may read it.
  chmod(home.file(".netrc").c_str(), 0600);
  return "HOME=" + home.path();
}

// ---------------------------------------------------------------- the rules

// What a card is, for the comparisons: "given|family|org|tel,tel" (the numbers sorted), and
// with its UID in front when the case names one.
std::string summary(const ServerCard& c, bool with_uid) {
  std::vector<std::string> tels = c.tels;
  // A server or a merge may list the numbers in another order, which is not a difference the cases
  // care about. Sorting a copy leaves the card itself as it was read.
  std::sort(tels.begin(), tels.end());
  std::string t;
  for (const std::string& n : tels) t += (t.empty() ? "" : ",") + n;
  // An example with the UID is "ada Ada|Lovelace|Engines|555-0100,555-0101". Empty parts keep
  // their bars, so a card with neither company nor number ends in two bars.
  return (with_uid ? c.uid + " " : "") + c.given + "|" + c.family + "|" + c.org + "|" + t;
}

// The extra lines of the cards the cases begin with, which no record holds: each must come
// back byte for byte, whatever the sync changes of the card.
const std::string EXTRA = "EMAIL;TYPE=work:ada@example.org\r\nADR;TYPE=home:;;12 St James's Sq;London;;;UK\r\n"
                          "NOTE:the first programmer\\, 1843\r\nX-SPOUSE:William\r\n";
const std::string ADA = card_text("ada", "Ada", "Lovelace", {"555-0100"}, "Engines", EXTRA);
// Differs from ADA by the second number alone, so replacing one text with the other on the server
// is exactly one TEL added or removed.
const std::string ADA2 = card_text("ada", "Ada", "Lovelace", {"555-0100", "555-0101"}, "Engines", EXTRA);

struct Ctx {
  std::string dir;
  Book* book;
};
// One row of the table: a starting state for both sides, a change, and the state expected
// afterwards. The rows are written as positional initialisers, so a field inserted in the middle
// shifts the values after it.
struct Scenario {
  const char* name;
  std::vector<Rec> local;                                    // before the first sync
  std::vector<std::pair<std::string, std::string>> server;  // cards before it: name, text
  // May be null. Then there is only one sync, and status is what that first sync must return.
  std::function<void(Ctx&)> change;                          // then, on either side
  std::vector<std::string> args;                             // of the sync after the change
  int status;                                                // its exit status
  // May be given in any order, as the test sorts both lists before comparing them.
  std::vector<Rec> want_local;                               // the records after it
  std::vector<std::string> want_cards;                       // the cards (summary; "UID ..."
                                                             // when the UID is checked)
  std::vector<std::string> kept;                             // bytes a card must still hold
  std::vector<Rec> want_local_cp437;                         // when a code page 437 one differs
};

// A second client's change of a card there (201 or 204, as the server answers a PUT over one).
void put(Ctx& c, const std::string& name, const std::string& text) {
  int status = c.book->put(name, text);
  EXPECT_TRUE(status == 201 || status == 204) << name << ": " << status;
}
void remove(Ctx& c, const std::string& name) {
  int status = c.book->remove(name);
  EXPECT_TRUE(status == 200 || status == 204) << name << ": " << status;
}
void edit(Ctx& c, const std::vector<Change>& changes) { EXPECT_TRUE(change_records(c.dir, changes)); }

// The same person, number and company as the card ADA, so a first sync can pair the two without
// finding a difference.
const Rec R_ADA{"Ada", "Lovelace", "555-0100", "Engines"};
// The second record that ADA2 stands for. A record has room for one number, so a card with two
// numbers corresponds to two records with the same names and company.
const Rec R_ADA1{"Ada", "Lovelace", "555-0101", "Engines"};

std::vector<Scenario> scenarios() {
  std::vector<Scenario> v;
  // All three situations of a first sync together: 555-0100 is on both sides and keeps the
  // server's card, 555-0200 exists only here and gets a card whose UID is derived from its number,
  // and 555-0300 exists only there and becomes a record.
  v.push_back({"first sync: matched by number, the rest added on the other side",
               {R_ADA, {"Alan", "Turing", "555-0200", "Bletchley"}},
               {{"ada.vcf", ADA}, {"grace.vcf", card_text("grace", "Grace", "Hopper", {"555-0300"}, "Navy")}},
               nullptr, {}, 0,
               {R_ADA, {"Alan", "Turing", "555-0200", "Bletchley"}, {"Grace", "Hopper", "555-0300", "Navy"}},
               {"ada Ada|Lovelace|Engines|555-0100", card_uid("555-0200") + " Alan|Turing|Bletchley|555-0200",
                "grace Grace|Hopper|Navy|555-0300"},
               {EXTRA}, {}});
  v.push_back({"a card changed there: its record follows",
               {R_ADA}, {{"ada.vcf", ADA}},
               [](Ctx& c) { put(c, "ada.vcf", card_text("ada", "Ada", "King", {"555-0100"}, "Crown", EXTRA)); },
               {}, 0, {{"Ada", "King", "555-0100", "Crown"}}, {"ada Ada|King|Crown|555-0100"}, {EXTRA}, {}});
  v.push_back({"a number added there adds a record",
               {R_ADA}, {{"ada.vcf", ADA}}, [](Ctx& c) { put(c, "ada.vcf", ADA2); }, {}, 0,
               {R_ADA, R_ADA1}, {"ada Ada|Lovelace|Engines|555-0100,555-0101"}, {EXTRA}, {}});
  // The directory starts with one record, but the first sync brings in 555-0101 from the card. The
  // change there then has a second record to take away again.
  v.push_back({"a number removed there deletes its record",
               {R_ADA}, {{"ada.vcf", ADA2}}, [](Ctx& c) { put(c, "ada.vcf", ADA); }, {}, 0,
               {R_ADA}, {"ada Ada|Lovelace|Engines|555-0100"}, {EXTRA}, {}});
  // The number identifies a record, so this shows up as the record of 555-0100 disappearing and
  // one of 555-0199 appearing with the same names, while the card keeps its UID.
  v.push_back({"a number changed there replaces its record",
               {R_ADA}, {{"ada.vcf", ADA}},
               [](Ctx& c) { put(c, "ada.vcf", card_text("ada", "Ada", "Lovelace", {"555-0199"}, "Engines", EXTRA)); },
               {}, 0, {{"Ada", "Lovelace", "555-0199", "Engines"}}, {"ada Ada|Lovelace|Engines|555-0199"},
               {EXTRA}, {}});
  // This card has parts that a record has no place for: a middle name, a prefix, a second ORG
  // component and a grouped TEL. Changing the last name may touch only that component in N and the
  // matching word in FN, which the kept lines below verify.
  v.push_back({"a record changed here: only its field changes on the card, the rest byte for byte",
               {R_ADA},
               {{"ada.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:ada\r\nN:Lovelace;Ada;Augusta;Countess;\r\n"
                            "FN:Ada Lovelace\r\nORG:Engines;Analytical\r\nitem1.TEL;TYPE=CELL:555-0100\r\n" +
                                EXTRA + "END:VCARD\r\n"}},
               [](Ctx& c) { edit(c, {{Change::UPDATE, "555-0100", {"Ada", "King", "555-0100", "Engines"}}}); },
               {}, 0, {{"Ada", "King", "555-0100", "Engines"}}, {"ada Ada|King|Engines|555-0100"},
               {EXTRA, "N:King;Ada;Augusta;Countess;\r\n", "FN:Ada King\r\n", "ORG:Engines;Analytical\r\n",
                "item1.TEL;TYPE=CELL:555-0100\r\n"},
               {}});
  // Compared with the state of the last sync, the last name changed here and the first name there.
  // Ada Lovelace therefore becomes Augusta King, and as no field was changed twice there is
  // nothing to report and the status is 0.
  v.push_back({"both changed, other fields: both kept on both sides",
               {R_ADA}, {{"ada.vcf", ADA}},
               [](Ctx& c) {
                 edit(c, {{Change::UPDATE, "555-0100", {"Ada", "King", "555-0100", "Engines"}}});
                 put(c, "ada.vcf", card_text("ada", "Augusta", "Lovelace", {"555-0100"}, "Engines", EXTRA));
               },
               {}, 0, {{"Augusta", "King", "555-0100", "Engines"}}, {"ada Augusta|King|Engines|555-0100"},
               {EXTRA}, {}});
  // The last name was changed from Lovelace to King here and to Byron there. Only one can stay, so
  // the exit status is 1 although the sync completes.
  v.push_back({"both changed one field: the server's kept, the other reported",
               {R_ADA}, {{"ada.vcf", ADA}},
               [](Ctx& c) {
                 edit(c, {{Change::UPDATE, "555-0100", {"Ada", "King", "555-0100", "Engines"}}});
                 put(c, "ada.vcf", card_text("ada", "Ada", "Byron", {"555-0100"}, "Engines", EXTRA));
               },
               {}, 1, {{"Ada", "Byron", "555-0100", "Engines"}}, {"ada Ada|Byron|Engines|555-0100"},
               {EXTRA}, {}});
  // The same conflict with the opposite winner. The status is still 1, since preferring a side
  // decides the outcome but a change was still given up.
  v.push_back({"both changed one field, --prefer local: the directory's kept",
               {R_ADA}, {{"ada.vcf", ADA}},
               [](Ctx& c) {
                 edit(c, {{Change::UPDATE, "555-0100", {"Ada", "King", "555-0100", "Engines"}}});
                 put(c, "ada.vcf", card_text("ada", "Ada", "Byron", {"555-0100"}, "Engines", EXTRA));
               },
               {"--prefer", "local"}, 1, {{"Ada", "King", "555-0100", "Engines"}},
               {"ada Ada|King|Engines|555-0100"}, {EXTRA}, {}});
  // The edit arrives as two separate changes, a deletion and an addition. Handled one at a time
  // they would drop the card and create another, losing its UID and extra lines, which is why the
  // result must still be the card "ada".
  v.push_back({"a number changed here (delete and add of the same names) replaces that TEL, never the card",
               {R_ADA}, {{"ada.vcf", ADA}},
               [](Ctx& c) {
                 edit(c, {{Change::DELETE, "555-0100", {}},
                          {Change::ADD, "", {"Ada", "Lovelace", "555-0177", "Engines"}}});
               },
               {}, 0, {{"Ada", "Lovelace", "555-0177", "Engines"}}, {"ada Ada|Lovelace|Engines|555-0177"},
               {EXTRA}, {}});
  // The record of 555-0101 is not in the starting list: the first sync creates it from ADA2, and
  // the edit then deletes it.
  v.push_back({"one record of a card of two numbers deleted here: that TEL only",
               {R_ADA}, {{"ada.vcf", ADA2}}, [](Ctx& c) { edit(c, {{Change::DELETE, "555-0101", {}}}); },
               {}, 0, {R_ADA}, {"ada Ada|Lovelace|Engines|555-0100"}, {EXTRA}, {}});
  // Alan's record is there only on this side at first, so his card has a UID derived from his
  // number. He also shows that the deletion leaves the other entries alone.
  v.push_back({"deleted here, unchanged there: deleted on both",
               {R_ADA, {"Alan", "Turing", "555-0200", ""}}, {{"ada.vcf", ADA}},
               [](Ctx& c) { edit(c, {{Change::DELETE, "555-0100", {}}}); }, {}, 0,
               {{"Alan", "Turing", "555-0200", ""}}, {card_uid("555-0200") + " Alan|Turing||555-0200"}, {}, {}});
  v.push_back({"deleted there, unchanged here: deleted on both",
               {R_ADA}, {{"ada.vcf", ADA}, {"alan.vcf", card_text("alan", "Alan", "Turing", {"555-0200"})}},
               [](Ctx& c) { remove(c, "ada.vcf"); }, {}, 0,
               {{"Alan", "Turing", "555-0200", ""}}, {"alan Alan|Turing||555-0200"}, {}, {}});
  // A deletion loses to an edit, so the record comes back with the new last name. Status 1 tells
  // the user that the deletion was not carried out.
  v.push_back({"deleted here, changed there: the changed one survives, reported",
               {R_ADA}, {{"ada.vcf", ADA}},
               [](Ctx& c) {
                 edit(c, {{Change::DELETE, "555-0100", {}}});
                 put(c, "ada.vcf", card_text("ada", "Ada", "King", {"555-0100"}, "Engines", EXTRA));
               },
               {}, 1, {{"Ada", "King", "555-0100", "Engines"}}, {"ada Ada|King|Engines|555-0100"}, {EXTRA}, {}});
  // The original card is gone along with its extra lines, so the record goes out as a new card.
  // Its UID is derived from the number instead of being "ada", and no kept bytes are expected.
  v.push_back({"deleted there, changed here: the changed one survives as a card of its own",
               {R_ADA}, {{"ada.vcf", ADA}},
               [](Ctx& c) {
                 remove(c, "ada.vcf");
                 edit(c, {{Change::UPDATE, "555-0100", {"Ada", "King", "555-0100", "Engines"}}});
               },
               {}, 1, {{"Ada", "King", "555-0100", "Engines"}},
               {card_uid("555-0100") + " Ada|King|Engines|555-0100"}, {}, {}});
  // A card without a number has no record that could stand for it, so it must not be taken for one
  // whose record was deleted. It is checked after an unrelated edit, with its EMAIL line intact.
  v.push_back({"a card without a number is never deleted or duplicated",
               {R_ADA}, {{"ada.vcf", ADA}, {"none.vcf", card_text("none", "No", "Number", {}, "", "EMAIL:no@example.org\r\n")}},
               [](Ctx& c) { edit(c, {{Change::UPDATE, "555-0100", {"Ada", "King", "555-0100", "Engines"}}}); },
               {}, 0, {{"Ada", "King", "555-0100", "Engines"}},
               {"ada Ada|King|Engines|555-0100", "none No|Number||"}, {"EMAIL:no@example.org\r\n"}, {}});
  // In code page 437 the first name is stored as plain "Lukasz", and that must not count as a
  // change made here. Only the last name differs from the last sync, so the card gets Nowik and
  // keeps its original first letter. The last list is what the code page 437 directory holds.
  v.push_back({"a name the code page cannot hold is never sent back degraded",
               {}, {{"lukasz.vcf", card_text("lukasz", "\xC5\x81ukasz", "Nowak", {"555-0500"})}},
               [](Ctx& c) { edit(c, {{Change::UPDATE, "555-0500", {"\xC5\x81ukasz", "Nowik", "555-0500", ""}}}); },
               {}, 0, {{"\xC5\x81ukasz", "Nowik", "555-0500", ""}}, {"lukasz \xC5\x81ukasz|Nowik||555-0500"},
               {"N:Nowik;\xC5\x81ukasz;;;\r\n"}, {{"Lukasz", "Nowik", "555-0500", ""}}});
  return v;
}

// One combination under which the whole table of scenarios is run.
struct Mode {
  const char* encoding;  // of the directory
  bool propfind;         // the fallback listing forced
};

// Has no state of its own. It exists to carry the Mode parameter, and each scenario builds its own
// user and directories.
class SyncRules : public ::testing::TestWithParam<Mode> {};

TEST_P(SyncRules, EachRuleOnBothSides) {
  std::string why;
  RadicaleServer* server = radicale(false, &why);
  TEST_NEEDS(server != nullptr, "Radicale could not be started on loopback: " + why);
  const Mode mode = GetParam();
  // Static because the four modes share one server, so the count must go on from one mode to the
  // next. Each scenario thus gets an address book that nobody has used.
  static int users = 0;
  for (const Scenario& sc : scenarios()) {
    SCOPED_TRACE(sc.name);
    Book book;
    // The letters tell the mode and the number tells the scenario: the first one with code page
    // 437 and the normal listing is "usc1".
    std::string user = std::string("u") + (mode.propfind ? "p" : "s") + mode.encoding[0] + std::to_string(++users);
    ASSERT_TRUE(book.make(server, user, &why)) << why;
    TempDir dir("kestrano_sync_"), home("kestrano_home_");
    ASSERT_TRUE(make_directory(dir.path(), mode.encoding, sc.local));
    // Exactly 201 is required, as the address book is new and each of these requests creates a
    // card.
    for (const auto& [name, text] : sc.server) ASSERT_EQ(book.put(name, text), 201) << name;
    std::string env = netrc_env(home, book);
    std::vector<std::string> args = {"sync", book.url()};
    if (mode.propfind) args.push_back("--no-sync-collection");
    Outcome r = kestrano(dir.path(), args, "", env);
    // With a change still to come, the first sync only establishes the common state and has to end
    // with 0. Without one, it is itself the sync under test.
    ASSERT_EQ(r.status, sc.change ? 0 : sc.status) << r.out << r.err;
    if (sc.change) {
      Ctx ctx{dir.path(), &book};
      sc.change(ctx);
      // The options of the case go into a copy, so args stays usable for the last sync, which must
      // find both sides equal without them.
      std::vector<std::string> again = args;
      again.insert(again.end(), sc.args.begin(), sc.args.end());
      r = kestrano(dir.path(), again, "", env);
      EXPECT_EQ(r.status, sc.status) << r.out << r.err;
    }
    // The records, through python3-dbf and the checkers.
    std::vector<Rec> have;
    ASSERT_TRUE(live_records(dir.path(), &have));
    // The separate list is used only when the case supplies one, that is, when the code page
    // forces different text into the records.
    std::vector<Rec> want = std::string(mode.encoding) == "cp437" && !sc.want_local_cp437.empty()
                                ? sc.want_local_cp437
                                : sc.want_local;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(have, want) << r.out;
    // The cards, through a REPORT and python3-vobject.
    std::vector<ServerCard> cards;
    ASSERT_TRUE(book.cards(&cards, &why)) << why;
    // Each card wanted names its UID when its summary has one before the names.
    std::vector<std::string> got;
    for (const ServerCard& c : cards) got.push_back(summary(c, true));
    // The loop below removes matched cards from got, so a full copy is kept for the failure
    // messages.
    std::vector<std::string> shown = got;
    for (const std::string& w : sc.want_cards) {
      // In "ada Ada|King|..." the space at 3 comes before the bar at 7, so the UID is compared
      // too. Where there is no space before the first bar, the UID is cut from the card's summary
      // up to its first space.
      bool with_uid = w.find(' ') < w.find('|');
      auto it = std::find_if(got.begin(), got.end(), [&](const std::string& g) {
        return with_uid ? g == w : g.substr(g.find(' ') + 1) == w;
      });
      EXPECT_NE(it, got.end()) << "no card " << w << " among\n" << ::testing::PrintToString(shown);
      // A matched card is used up, so it cannot satisfy two expectations. Whatever remains after
      // the loop is a surplus card, such as a duplicate, and fails the test below.
      if (it != got.end()) got.erase(it);
    }
    EXPECT_TRUE(got.empty()) << "cards not wanted: " << ::testing::PrintToString(got) << r.out;
    // Line by line: a server may write a card's properties in another order (Radicale does).
    std::vector<std::string> kept;
    for (const std::string& bytes : sc.kept)
      for (size_t pos = 0; pos < bytes.size();) {
        // Each piece includes its own CRLF, so a match also proves that the line was not cut or
        // extended at its end. The loop relies on every kept text ending in CRLF.
        size_t eol = bytes.find("\r\n", pos);
        kept.push_back(bytes.substr(pos, eol + 2 - pos));
        pos = eol + 2;
      }
    for (const std::string& bytes : kept) {
      bool found = false;
      // Any card may hold the line. The UIDs and names were already compared above, so this only
      // asks that the bytes survived.
      for (const ServerCard& c : cards) found = found || c.raw.find(bytes) != std::string::npos;
      EXPECT_TRUE(found) << "no card keeps " << bytes << "\n" << (cards.empty() ? "" : cards[0].raw);
    }
    // In step: one more sync finds nothing to change.
    r = kestrano(dir.path(), args, "", env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("nothing to change"), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, SyncRules,
                         ::testing::Values(Mode{"cp437", false}, Mode{"utf-8", false},
                                           Mode{"cp437", true}, Mode{"utf-8", true}),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           // Googletest does not accept a hyphen in a parameter name, so "utf-8"
                           // cannot be used as it stands. The first mode becomes
                           // "Cp437SyncCollection".
                           return std::string(info.param.encoding[0] == 'c' ? "Cp437" : "Utf8") +
                                  (info.param.propfind ? "Propfind" : "SyncCollection");
                         });

// ---------------------------------------------------------------- around the rules

// A directory and an address book synced once: the setting of the tests below.
struct Synced {
  // The members must live as long as the test uses them, since args and env point to the address
  // book and to the .netrc in home.
  Book book;
  TempDir dir{"kestrano_sync_"}, home{"kestrano_home_"};
  std::string env;
  std::vector<std::string> args;  // "sync", the URL (and --ca-file)

  ::testing::AssertionResult start(RadicaleServer* server, const std::string& user,
                                   const std::vector<Rec>& local,
                                   const std::vector<std::pair<std::string, std::string>>& cards) {
    std::string why;
    if (!book.make(server, user, &why)) return ::testing::AssertionFailure() << why;
    auto made = make_directory(dir.path(), "cp437", local);
    if (!made) return made;
    for (const auto& [name, text] : cards)
      if (book.put(name, text) != 201) return ::testing::AssertionFailure() << "PUT " << name;
    env = netrc_env(home, book);
    args = {"sync", book.url()};
    // Added to args itself, so the later syncs of the same test verify the certificate in the same
    // way.
    if (server->tls()) args.insert(args.end(), {"--ca-file", server->ca_file()});
    Outcome r = kestrano(dir.path(), args, "", env);
    // The tests built on this examine what happens after a clean first sync, so a conflict in the
    // starting data is an error here.
    if (r.status != 0) return ::testing::AssertionFailure() << "first sync: " << r.out << r.err;
    return ::testing::AssertionSuccess();
  }
  // Repeats the sync of start() with further options. The environment is passed as one assignment
  // per line, which is why the two parts are joined with a newline.
  Outcome sync(const std::vector<std::string>& more = {}, const std::string& extra_env = "") {
    std::vector<std::string> a = args;
    a.insert(a.end(), more.begin(), more.end());
    return kestrano(dir.path(), a, "", env + "\n" + extra_env);
  }
};

// Waits until the process stops at its stop point (KESTRANO_STOP_AT): false when it ended.
bool stopped(pid_t pid) {
  int status = 0;
  // WUNTRACED makes waitpid return for a stop as well as for an exit. If the process ended
  // instead, this call has already collected it, so the callers give up without waiting for it a
  // second time.
  return waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
}

std::string card_of_number(const std::vector<ServerCard>& cards, const std::string& number) {
  for (const ServerCard& c : cards)
    if (std::find(c.tels.begin(), c.tels.end(), number) != c.tels.end()) return summary(c, false);
  // Cannot be confused with a card, as a summary contains at least its bars.
  return "";
}

// Counted across all the tests below, because they share the servers of radicale(). The same tag
// can be used twice, as the guard test does, and still gives two users.
int users_made = 0;
std::string next_user(const char* tag) { return std::string(tag) + std::to_string(++users_made); }

TEST(SyncHttps, ACertificateIsVerifiedAndTheSyncGoesOnlyWithIt) {
  std::string why;
  RadicaleServer* server = radicale(true, &why);
  TEST_NEEDS(server != nullptr, "Radicale could not be started over HTTPS on loopback: " + why);
  Book book;
  ASSERT_TRUE(book.make(server, next_user("tls"), &why)) << why;
  ASSERT_EQ(book.put("ada.vcf", ADA), 201);
  TempDir dir("kestrano_sync_"), home("kestrano_home_");
  // Alan is only here and Ada only on the server, so the successful sync at the end has to carry
  // data in both directions.
  ASSERT_TRUE(make_directory(dir.path(), "utf-8", {{"Alan", "Turing", "555-0200", ""}}));
  std::string env = netrc_env(home, book);
  auto records_and_indexes = [&] {
    auto files = snapshot(dir.path());
    files.erase("KESTRANS.JNL");  // its header is written at every opening's close
    return files;
  };
  auto before = records_and_indexes();
  // Without the certificate: refused before anything is sent, nothing changed.
  Outcome r = kestrano(dir.path(), {"sync", book.url()}, "", env);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("certificate"), std::string::npos) << r.err;
  EXPECT_EQ(records_and_indexes(), before);
  // The refused sync must not leave a state file either. One written now would describe a sync
  // that did not take place.
  EXPECT_NE(access((dir.path() + "/KESTRANS.SYN").c_str(), F_OK), 0);
  r = kestrano(dir.path(), {"sync", book.url(), "--ca-file", server->ca_file()}, "", env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<Rec> have;
  ASSERT_TRUE(live_records(dir.path(), &have));
  EXPECT_EQ(have, sorted({{"Alan", "Turing", "555-0200", ""}, R_ADA}));
  std::vector<ServerCard> cards;
  ASSERT_TRUE(book.cards(&cards, &why)) << why;
  EXPECT_EQ(card_of_number(cards, "555-0200"), "Alan|Turing||555-0200");
}

// A change made there while a sync runs (its If-Match refused): read again, merged, nothing
// lost; the next sync has nothing left to do.
TEST(SyncServer, ACardChangedThereWhileASyncRunsLosesNothing) {
  std::string why;
  RadicaleServer* server = radicale(false, &why);
  TEST_NEEDS(server != nullptr, "Radicale could not be started on loopback: " + why);
  Synced s;
  ASSERT_TRUE(s.start(server, next_user("mid"), {R_ADA}, {{"ada.vcf", ADA}}));
  // Gives the sync a card to write. Without a local change there would be no PUT for the other
  // client to get in front of.
  ASSERT_TRUE(change_records(s.dir.path(), {{Change::UPDATE, "555-0100", {"Ada", "King", "555-0100", "Engines"}}}));
  std::vector<std::string> a = s.args;
  // The environment variable makes the program stop itself once it has planned its work but not
  // yet carried it out, so the timing of the test does not depend on luck.
  KtRunning run = kestrano_start(s.dir.path(), a, "", s.env + "\nKESTRANO_STOP_AT=sync-planned");
  ASSERT_TRUE(stopped(run.pid));
  // The second client changes the card between the sync's plan and its PUT.
  EXPECT_EQ(s.book.put("ada.vcf", card_text("ada", "Augusta", "Lovelace", {"555-0100"}, "Engines", EXTRA)), 201);
  kill(run.pid, SIGCONT);
  Outcome r = kestrano_wait(run);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<Rec> have;
  ASSERT_TRUE(live_records(s.dir.path(), &have));
  // The last name was changed here and the first name there, so the merge keeps both and the sync
  // ends with 0, not with the status of a conflict.
  EXPECT_EQ(have, (std::vector<Rec>{{"Augusta", "King", "555-0100", "Engines"}})) << r.out;
  std::vector<ServerCard> cards;
  ASSERT_TRUE(s.book.cards(&cards, &why)) << why;
  EXPECT_EQ(card_of_number(cards, "555-0100"), "Augusta|King|Engines|555-0100") << r.out;
  r = s.sync();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("nothing to change"), std::string::npos) << r.out;
}

TEST(SyncServer, ASecondSyncOfTheDirectoryIsRefusedWhileOneRuns) {
  std::string why;
  RadicaleServer* server = radicale(false, &why);
  TEST_NEEDS(server != nullptr, "Radicale could not be started on loopback: " + why);
  Synced s;
  ASSERT_TRUE(s.start(server, next_user("two"), {R_ADA}, {}));
  ASSERT_TRUE(change_records(s.dir.path(), {{Change::UPDATE, "555-0100", {"Ada", "King", "555-0100", "Engines"}}}));
  KtRunning run = kestrano_start(s.dir.path(), s.args, "", s.env + "\nKESTRANO_STOP_AT=sync-planned");
  ASSERT_TRUE(stopped(run.pid));
  // Read while the first sync is stopped, to compare with the file after it has finished.
  std::string state = slurp(s.dir.path() + "/KESTRANS.SYN");
  Outcome second = s.sync();
  TempDir vdir("kestrano_vdir_");
  // A different target, a vdir instead of the server, must be refused as well: the lock is on the
  // directory being synced, not on the remote.
  Outcome third = kestrano(s.dir.path(), {"sync", "--vdir", vdir.path()});
  // The first sync is resumed and collected before any result is judged, so a failed expectation
  // does not leave a stopped process behind.
  kill(run.pid, SIGCONT);
  Outcome first = kestrano_wait(run);
  EXPECT_EQ(second.status, 2) << second.out << second.err;
  EXPECT_NE(second.err.find("another sync of this directory is running"), std::string::npos) << second.err;
  EXPECT_EQ(third.status, 2) << third.err;
  EXPECT_NE(third.err.find("another sync of this directory is running"), std::string::npos) << third.err;
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(slurp(s.dir.path() + "/KESTRANS.SYN"), state) << "the first sync did not go on";
}

// An address book emptied (a wrong one, an account reset) or a directory emptied: the sync
// stops before deleting anything, until --allow-deletes.
TEST(SyncServer, TheMassDeleteGuardStopsBeforeDeletingAnything) {
  std::string why;
  RadicaleServer* server = radicale(false, &why);
  TEST_NEEDS(server != nullptr, "Radicale could not be started on loopback: " + why);
  std::vector<Rec> local;
  // Twenty different numbers, 555-1100 to 555-1119, so the first sync makes twenty cards.
  for (int i = 0; i < 20; ++i) local.push_back({"Row", std::to_string(i), "555-1" + std::to_string(100 + i), ""});
  Synced s;
  ASSERT_TRUE(s.start(server, next_user("guard"), local, {}));
  std::vector<ServerCard> cards;
  ASSERT_TRUE(s.book.cards(&cards, &why)) << why;
  ASSERT_EQ(cards.size(), 20u);
  // Emptied card by card, so the address book itself still exists and answers normally. To the
  // sync this looks like twenty genuine deletions.
  for (const ServerCard& c : cards) EXPECT_EQ(s.book.remove(c.href), 200);
  // Records and sync state are both saved, since a sync that stops must change neither. A changed
  // state alone could make the next run misjudge what was deleted.
  std::string data = slurp(s.dir.path() + "/KESTRANS.DBF"), state = slurp(s.dir.path() + "/KESTRANS.SYN");
  Outcome dry = s.sync({"--dry-run"});
  // A dry run changes nothing anyway, so it ends with 0 and only announces that the real sync
  // would stop.
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("it would stop"), std::string::npos) << dry.out;
  Outcome r = s.sync();
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.err.find("--allow-deletes"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(s.dir.path() + "/KESTRANS.DBF"), data);
  EXPECT_EQ(slurp(s.dir.path() + "/KESTRANS.SYN"), state);
  r = s.sync({"--allow-deletes"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<Rec> have;
  ASSERT_TRUE(live_records(s.dir.path(), &have));
  EXPECT_TRUE(have.empty());

  // The other way: most records deleted here.
  Synced t;
  ASSERT_TRUE(t.start(server, next_user("guard"), local, {}));
  std::vector<Change> deletes;
  // Fifteen of twenty records go and five stay, which shows that the guard reacts to a large share
  // and not only to an empty side.
  for (int i = 0; i < 15; ++i) deletes.push_back({Change::DELETE, local[size_t(i)].telephone, {}});
  ASSERT_TRUE(change_records(t.dir.path(), deletes));
  r = t.sync();
  EXPECT_EQ(r.status, 2) << r.out;
  // The same vector is used again; cards() clears it before filling it, so the count is that of
  // the second address book.
  ASSERT_TRUE(t.book.cards(&cards, &why)) << why;
  EXPECT_EQ(cards.size(), 20u);
}

// ---------------------------------------------------------------- kills

// After every kind of change on both sides, the sync killed at a random moment, many
// times: the next sync converges, the checkers pass, and neither side holds a number twice.
::testing::AssertionResult converged(const std::string& dir, const std::vector<std::string>& sync_args,
                                     const std::string& env, const std::function<bool(std::vector<std::string>*)>& numbers_there) {
  Outcome r = kestrano(dir, sync_args, "", env);
  // A status of 1 is allowed for this first sync, because the random changes may have touched the
  // same entry on both sides. The second sync has no such excuse and must return 0.
  if (r.status != 0 && r.status != 1) return ::testing::AssertionFailure() << "sync: " << r.out << r.err;
  Outcome again = kestrano(dir, sync_args, "", env);
  if (again.status != 0 || again.out.find("nothing to change") == std::string::npos)
    return ::testing::AssertionFailure() << "not in step after a sync:\n" << r.out << "\nthen:\n" << again.out << again.err;
  std::vector<Rec> have;
  auto read = live_records(dir, &have);
  if (!read) return read;
  // The insertion fails for a number already seen, which exposes a record added twice by the
  // interrupted sync and the one after it.
  std::set<std::string> here;
  for (const Rec& rec : have)
    if (!here.insert(rec.telephone).second) return ::testing::AssertionFailure() << "two records of " << rec.telephone;
  std::vector<std::string> there;
  if (!numbers_there(&there)) return ::testing::AssertionFailure() << "the cards cannot be read";
  // The multiset keeps repeated numbers so they can be counted. The plain set made from the same
  // list further down would hide them.
  std::multiset<std::string> counted(there.begin(), there.end());
  for (const std::string& n : counted)
    if (counted.count(n) > 1)
      return ::testing::AssertionFailure() << "two cards hold " << n << " after\n" << r.out << r.err;
  std::set<std::string> on_cards(there.begin(), there.end());
  // Only the numbers are compared across the two sides. That names and companies agree follows
  // from the second sync finding nothing to change.
  if (here != on_cards)
    return ::testing::AssertionFailure() << "the sides differ: " << ::testing::PrintToString(here) << " here, "
                                         << ::testing::PrintToString(on_cards) << " there";
  return ::testing::AssertionSuccess();
}

int kill_rounds(int fallback) {
  const char* n = getenv("KESTRANO_SYNC_KILL_ROUNDS");
  // An unset variable, text that is not a number, zero and negative values all fall back to the
  // default of the test.
  return n && std::atoi(n) > 0 ? std::atoi(n) : fallback;
}

// One round of changes on both sides: records changed, deleted and added here; cards changed,
// deleted and added there (through put and remove, the second client).
void change_both(std::mt19937* rng, int round, const std::string& dir,
                 const std::function<void(const std::string&, const std::string&)>& put_card,
                 const std::function<std::vector<std::pair<std::string, std::string>>()>& cards_there,
                 const std::function<void(const std::string&)>& remove_card) {
  std::vector<Rec> have;
  // A failed ASSERT returns from this helper alone, so the caller goes on with the round and the
  // failure is reported all the same.
  ASSERT_TRUE(live_records(dir, &have));
  std::vector<Change> changes;
  for (const Rec& r : have) {
    // On average one record in ten is deleted and one in ten renamed, while the others stay as
    // they are. The cards below are treated in the same proportions, so now and then one entry is
    // hit on both sides.
    int dice = int((*rng)() % 10);
    if (dice == 0) changes.push_back({Change::DELETE, r.telephone, {}});
    else if (dice == 1) changes.push_back({Change::UPDATE, r.telephone, {r.first, "Here" + std::to_string(round), r.telephone, r.company}});
  }
  // Ten numbers are set aside per round and three are used: round 2 adds 556-20 to 556-22. New
  // records start with 556 and new cards with 557, so additions do not collide with each other or
  // with earlier rounds.
  for (int i = 0; i < 3; ++i)
    changes.push_back({Change::ADD, "", {"New", "Here", "556-" + std::to_string(round * 10 + i), ""}});
  ASSERT_TRUE(change_records(dir, changes));
  for (const auto& [href, number] : cards_there()) {
    int dice = int((*rng)() % 10);
    // The server gives paths and the vdir gives bare names. With no slash, rfind returns npos, and
    // npos + 1 is 0, so a bare name passes through whole.
    std::string name = href.substr(href.rfind('/') + 1);
    if (dice == 0) remove_card(name);
    else if (dice == 1) put_card(name, card_text(name, "Card", "There" + std::to_string(round), {number}));
  }
  for (int i = 0; i < 3; ++i) {
    std::string n = "557-" + std::to_string(round * 10 + i);
    put_card("k" + n + ".vcf", card_text("k" + n, "New", "There", {n}));
  }
}

void kill_and_converge(const std::string& dir, const std::vector<std::string>& args, const std::string& env,
                       int rounds, const std::function<void(std::mt19937*, int)>& change,
                       const std::function<bool(std::vector<std::string>*)>& numbers_there) {
  // The fixed seed repeats the same sequence of draws in each run. Where a kill lands still
  // depends on how fast the machine is.
  std::mt19937 rng(20270102);
  long kills = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    change(&rng, round);
    // A sync's run takes some tens of milliseconds here: a kill anywhere in it.
    auto t0 = std::chrono::steady_clock::now();
    KtRunning run = kestrano_start(dir, args, "", env);
    // Waits between 0 and just under 60 milliseconds, so the kill may come before the sync has
    // done anything, in the middle of it or after its end.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
    bool killed = kill(run.pid, SIGKILL) == 0;
    Outcome r = kestrano_wait(run);
    // Counted by exit status, because a signal sent to a process that has ended but not yet been
    // waited for also succeeds. A death by SIGKILL, signal 9, is reported as 128 + 9 = 137.
    if (r.status == 128 + SIGKILL) ++kills;
    (void)killed;
    (void)t0;
    // Stops at the first round that does not converge, as later rounds would start from a broken
    // state.
    ASSERT_TRUE(converged(dir, args, env, numbers_there));
  }
  // Guards against a test that proves nothing. With 8 rounds at least 3 syncs must really have
  // been interrupted, and with 5 rounds at least 2.
  EXPECT_GT(kills, rounds / 3) << "the kills came after the syncs had ended";
}

TEST(SyncKills, AVdirSyncKilledAtRandomMomentsConverges) {
  TempDir dir("kestrano_sync_"), vdir("kestrano_vdir_");
  std::vector<Rec> local;
  // The records use 555-2100 to 555-2139 and the cards 555-3100 to 555-3119, so nothing matches.
  // No sync runs beforehand, so the first kill can hit the initial sync with its many additions.
  for (int i = 0; i < 40; ++i) local.push_back({"Row", std::to_string(i), "555-2" + std::to_string(100 + i), ""});
  ASSERT_TRUE(make_directory(dir.path(), "cp437", local));
  for (int i = 0; i < 20; ++i) {
    std::string n = "555-3" + std::to_string(100 + i);
    spit(vdir.file("c" + std::to_string(i) + ".vcf"), card_text("c" + std::to_string(i), "Card", std::to_string(i), {n}));
  }
  std::vector<std::string> args = {"sync", "--vdir", vdir.path()};
  auto cards = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    DIR* d = opendir(vdir.path().c_str());
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      // Passes over the directory entries "." and ".." and whatever else does not end in .vcf with
      // a name in front, so leftovers of a killed sync are not read as cards.
      if (name.size() < 5 || name.compare(name.size() - 4, 4, ".vcf") != 0) continue;
      std::string text = slurp(vdir.file(name));
      size_t tel = text.find("TEL");
      if (tel == std::string::npos) continue;
      // The number is what stands between the first colon after TEL and the end of that line:
      // "TEL;TYPE=CELL:555-3100" gives "555-3100".
      size_t colon = text.find(':', tel), eol = text.find("\r\n", tel);
      out.push_back({name, text.substr(colon + 1, eol - colon - 1)});
    }
    closedir(d);
    return out;
  };
  auto numbers = [&](std::vector<std::string>* out) {
    for (const auto& [name, number] : cards()) out->push_back(number);
    return true;
  };
  kill_and_converge(dir.path(), args, "", kill_rounds(8),
                    [&](std::mt19937* rng, int round) {
                      change_both(rng, round, dir.path(),
                                  [&](const std::string& name, const std::string& text) { spit(vdir.file(name), text); },
                                  cards, [&](const std::string& name) { unlink(vdir.file(name).c_str()); });
                    },
                    numbers);
}

TEST(SyncKills, ACardDavSyncKilledAtRandomMomentsConverges) {
  std::string why;
  RadicaleServer* server = radicale(false, &why);
  TEST_NEEDS(server != nullptr, "Radicale could not be started on loopback: " + why);
  std::vector<Rec> local;
  for (int i = 0; i < 30; ++i) local.push_back({"Row", std::to_string(i), "555-4" + std::to_string(100 + i), ""});
  std::vector<std::pair<std::string, std::string>> initial;
  for (int i = 0; i < 10; ++i)
    initial.push_back({"c" + std::to_string(i) + ".vcf",
                       card_text("c" + std::to_string(i), "Card", std::to_string(i), {"555-5" + std::to_string(100 + i)})});
  Synced s;
  // Unlike the vdir test, this one has a complete sync behind it before the first kill, so each
  // round interrupts a sync that starts from a known state.
  ASSERT_TRUE(s.start(server, next_user("kill"), local, initial));
  auto cards = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    std::vector<ServerCard> all;
    std::string why2;
    // If the report fails, the list is empty and the round just changes no existing cards. The
    // strict reading is in the function below, whose failure fails the round.
    if (s.book.cards(&all, &why2))
      for (const ServerCard& c : all)
        if (!c.tels.empty()) out.push_back({c.href, c.tels[0]});
    return out;
  };
  auto numbers = [&](std::vector<std::string>* out) {
    std::vector<ServerCard> all;
    std::string why2;
    if (!s.book.cards(&all, &why2)) return false;
    // Takes all the numbers of each card, so a number repeated within one card is noticed as well
    // as one held by two.
    for (const ServerCard& c : all) out->insert(out->end(), c.tels.begin(), c.tels.end());
    return true;
  };
  kill_and_converge(s.dir.path(), s.args, s.env, kill_rounds(5),
                    [&](std::mt19937* rng, int round) {
                      change_both(rng, round, s.dir.path(),
                                  [&](const std::string& name, const std::string& text) { s.book.put(name, text); },
                                  cards, [&](const std::string& name) { s.book.remove(name); });
                    },
                    numbers);
}

// ---------------------------------------------------------------- vdirs shared with khard

TEST(SyncVdir, KhardsEditComesInAndAFullScreenChangeGoesOut) {
  TEST_NEEDS(access("/usr/bin/khard", X_OK) == 0, "khard is not installed");
  TempDir dir("kestrano_sync_"), vdir("kestrano_vdir_"), home("kestrano_home_");
  ASSERT_TRUE(make_directory(dir.path(), "utf-8", {R_ADA, {"Alan", "Turing", "555-0200", "Bletchley"}}));
  // The empty folder receives a card for each record, in a file named after the UID derived from
  // its number. The khard command below relies on that name.
  Outcome r = kestrano(dir.path(), {"sync", "--vdir", vdir.path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // khard edits Ada's card, its editor a script.
  spit(home.file("editor"), "#!/bin/sh\nsed -i 's/^Last name: Lovelace$/Last name: King/' \"$1\"\n");
  chmod(home.file("editor").c_str(), 0755);
  spit(home.file("khard.conf"), "[addressbooks]\n[[test]]\npath = " + vdir.path() +
                                    "\n[general]\ndebug = no\ndefault_action = list\neditor = " +
                                    home.file("editor") + "\nmerge_editor = " + home.file("editor") + "\n");
  // A separate HOME and configuration file keep the settings of whoever runs the test out of it.
  std::string khard = "HOME=" + home.path() + " khard -c " + home.file("khard.conf") + " ";
  std::string out;
  // With no input to read, a question from khard meets the end of file instead of waiting for an
  // answer.
  ASSERT_EQ(vt_run_command(khard + "edit " + card_uid("555-0100") + " < /dev/null", &out), 0) << out;
  // Confirms that the edit reached the file before the sync is judged. Otherwise a failed edit
  // would look like a sync that missed a change.
  ASSERT_NE(slurp(vdir.file(card_uid("555-0100") + ".vcf")).find("N:King;Ada"), std::string::npos);
  r = kestrano(dir.path(), {"sync", "--vdir", vdir.path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<Rec> have;
  ASSERT_TRUE(live_records(dir.path(), &have));
  EXPECT_EQ(have, sorted({{"Ada", "King", "555-0100", "Engines"}, {"Alan", "Turing", "555-0200", "Bletchley"}}));
  // The full-screen program changes Alan's record; the sync takes it to his card.
  {
    VtSessionPtr s = start_at_menu(dir.path());
    ASSERT_TRUE(s);
    ASSERT_TRUE(kt_menu_command(s.get(), 'C') && kt_select_key(s.get(), 'T', 'E')) << vt_dump(s.get());
    kt_type_field(s.get(), "555-0200");
    ASSERT_TRUE(kt_wait_prompt_word(s.get(), "CHANGE")) << vt_dump(s.get());
    // Each wait makes sure the program has moved to the field before text is typed, as keys sent
    // too early could end up in the previous one.
    ASSERT_TRUE(kt_wait_cursor_in(s.get(), KtField::FirstName));
    kt_type_field(s.get(), "Alan");
    ASSERT_TRUE(kt_wait_cursor_in(s.get(), KtField::LastName));
    kt_type_field(s.get(), "Mathison Turing");
    ASSERT_TRUE(kt_esc_then(s.get(), [](VtSession* v) {
      return vt_row_text(v, 23).find("Write Changes back to File ? ") != std::string::npos;
    })) << vt_dump(s.get());
    vt_send_char(s.get(), U'Y');
    ASSERT_TRUE(kt_wait_prompt_word(s.get(), "SEARCH")) << vt_dump(s.get());
    ASSERT_TRUE(kt_leave_to_menu(s.get()));
    std::string why;
    // The program has to be left properly before the next sync, so that it has closed the
    // directory and the change to Alan's record is in the file.
    ASSERT_TRUE(kt_quit(s.get(), &why)) << why;
  }
  r = kestrano(dir.path(), {"sync", "--vdir", vdir.path(), "--verbose"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(vt_run_command(khard + "list -p", &out), 0) << out;
  EXPECT_NE(out.find("Alan Mathison Turing"), std::string::npos) << out << r.out;
  EXPECT_NE(out.find("Ada King"), std::string::npos) << out;
  // The folder is the sync's: an export there is refused, and check reports the state.
  Outcome e = kestrano(dir.path(), {"export", "--format", "vcard3", "--vdir", vdir.path()});
  EXPECT_EQ(e.status, 2);
  EXPECT_NE(e.err.find("sync"), std::string::npos) << e.err;
  Outcome c = kestrano(dir.path(), {"check"});
  EXPECT_EQ(c.status, 0) << c.out << c.err;
  // Two cards and two records mean that both edits changed the existing pairs. A duplicate on
  // either side would raise one of the counts.
  EXPECT_NE(c.out.find("sync state: 1 remote, 2 cards, 2 records"), std::string::npos) << c.out;
}

}  // namespace
