// import: contacts from vCard and CSV files (and the vCards of a vdir) into the directory,
// through the file manager's add with its duplicate check made inside it, many adds to one
// operation of the directory's journal (a batch): numbers matched as numbers through the
// number index (a number already there in another format is skipped, both forms said).
// Nothing is dropped without a line: a card's every number becomes a record, what a record
// cannot hold is counted by name, a number that does not fit whole is refused, a contact
// without a number and a CSV row whose quoting is broken are skipped and said. Every file is
// read and parsed before the first add: a file that cannot be read or parsed adds nothing at
// all. After that, whatever stops the import (a signal, a full disk, a row that cannot be
// added, a directory another copy keeps busy) leaves whole batches in the directory, and the
// import says how many contacts it added and where to go on; run again, it skips what is
// there.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "cli/cli_internal.h"

namespace {

// After a failure of the file manager, whose lines (the error boxes) say what failed: the
// reason in words when the disk was full, else nothing more.
std::string disk_full_note() {
  const FmFailure f = fm_last_failure();
  if (f.err != ENOSPC && f.err != EDQUOT) return "";
  return ": " + failure_reason(f.err) + " (" + std::string(DATA_FILE_NAME) + ", its indexes and " +
         JOURNAL_FILE_NAME + " need room)";
}

constexpr const char* import_help =
    "Usage: kestrano import [--dry-run] [--verbose] [--columns LIST] FILE...\n"
    "\n"
    "Adds the contacts of each FILE (- is standard input): vCard 2.1, 3.0 or 4.0 (a card\n"
    "without VERSION is read as 3.0), or CSV with a header row (the column names of this\n"
    "program's export, Google Contacts or Outlook). A FILE that is a folder is a vdir: every\n"
    "file without a header row needs --columns naming its columns in order, from telephone,\n"
    "first, last, company, name (the whole name, split into first and last) and - (a column\n"
    "to skip); abook's CSV export is --columns name,-,telephone,-,- . Files are taken from\n"
    "where the command runs, whatever -C names.\n"
    "\n"
    "A card or row with several numbers becomes one record per number, with the same names\n"
    "(\"3 numbers: 3 records\"). Numbers are matched as numbers under the directory's region\n"
    "(kestrano region): a contact whose number is in the directory already, in any format,\n"
    "is skipped and both forms said. A number is stored as given (blanks around it aside):\n"
    "one that does not fit the telephone field whole is refused for that contact. A contact\n"
    "without a number is skipped (\"has no telephone number\"); a company card (KIND:org,\n"
    "X-ABShowAs:COMPANY, or no N and FN equal to ORG) fills only Company; a CSV row whose\n"
    "quoting is broken is reported with its line and not added, the other rows still go in.\n"
    "A name longer than its field is cut (on a character's boundary); in a directory that\n"
    "stores code page 437, letters the code page lacks are written in their plain form (l\n"
    "for \xC5\x82) or as ?, while a UTF-8 directory keeps every letter as given. What a\n"
    "record cannot hold (EMAIL, ADR, NOTE, NICKNAME, URL, BDAY ..., a CSV file's other\n"
    "columns) is counted by name in the summary, and listed per contact with --verbose.\n"
    "Each change is reported, with a summary at the end. --dry-run reports the same and\n"
    "adds nothing. The directory's files are created when there are none yet, in code page\n"
    "437 unless KESTRANO_ENCODING=utf-8, its numbers under KESTRANO_REGION's region.\n"
    "\n"
    "The contacts are added a batch at a time (some thousands, each batch stored whole or\n"
    "not at all). While another copy writes, the import waits up to 10 s for it, then gives\n"
    "up: \"the directory is busy\". Stopped part way (a signal, a full disk, a contact that\n"
    "cannot be added), it says how many were added and where it stopped; run it again to go\n"
    "on: the contacts already in the directory are skipped.\n";

// The record the file manager adds: the four fields, zero-filled after their text, in the
// order and at the offsets of the data file's fields.

struct Prepared {
  std::string field[FIELD_COUNT];  // as the directory stores them
  std::string where, who;
};

struct Totals {
  long added = 0, skipped = 0, cut = 0, transliterated = 0, replaced = 0;
  // Of the skipped: numbers there already, contacts without a number, numbers that do not fit,
  // rows whose quoting is broken.
  long present = 0, no_number = 0, too_long = 0, broken = 0;
  // What records could not hold, by property name, in the order first met.
  std::vector<std::pair<std::string, long>> unheld;
  void count_unheld(const std::string& name) {
    for (auto& [n, count] : unheld)
      if (n == name) {
        ++count;
        return;
      }
    unheld.push_back({name, 1});
  }
};

// Picks the name for reports: first and last joined by a space, else the company, else the number.
// It is empty when all four are.
std::string describe(const Contact& c) {
  std::string who = c.first;
  if (!c.first.empty() && !c.last.empty()) who += " ";
  who += c.last;
  if (who.empty()) who = c.company;
  if (who.empty()) who = c.telephone;
  return who;
}

// What a contact's card or row holds that a record cannot: counted, and listed with verbose.
void note_unheld(const Contact& c, const std::string& who, bool verbose, Totals* t) {
  if (c.unheld.empty()) return;
  std::string listed;
  for (const std::string& name : c.unheld) {
    t->count_unheld(name);
    if (listed.find(name) == std::string::npos) listed += (listed.empty() ? "" : ", ") + name;
  }
  if (verbose) report("%s (%s): not held: %s", c.where.c_str(), who.c_str(), listed.c_str());
}

// The contact's four values as a directory of encoding stores them: in a UTF-8 one every
// letter as given (in NFC), in a code page 437 one transliterated; each name cut to its field
// (on a character's boundary). The number is stored only as it was given: one that does not
// fit its field whole, or that the directory's encoding would change, is refused. Every
// change and refusal is reported. False for a contact that is not to be added (counted as
// skipped).
bool prepare(const Contact& c, int encoding, bool verbose, Prepared* p, Totals* t) {
  const std::string* values[FIELD_COUNT] = {&c.first, &c.last, &c.telephone, &c.company};
  p->where = c.where;
  p->who = describe(c);
  note_unheld(c, p->who, verbose, t);
  if (!c.refused.empty()) {
    ++t->broken;
    report("%s: %s: not added", c.where.c_str(), c.refused.c_str());
    return false;
  }
  if (c.numbers == 0) {
    ++t->no_number;
    report("%s (%s) has no telephone number: skipped", c.where.c_str(), p->who.c_str());
    return false;
  }
  if (c.number == 1 && c.numbers > 1)
    report("%s (%s): %d numbers: %d records", c.where.c_str(), p->who.c_str(), c.numbers, c.numbers);
  const FieldSpec& telephone = field_specs[F_TELEPHONE];
  TextConversion number = text_utf8_to_stored(encoding, c.telephone);
  if (number.replaced || number.transliterated || int(number.bytes.size()) > telephone.width) {
    ++t->too_long;
    report("%s (%s): the number \"%s\" %s: not added", c.where.c_str(), p->who.c_str(),
           c.telephone.c_str(),
           int(number.bytes.size()) > telephone.width
               ? ("does not fit the telephone field (" + std::to_string(telephone.width) + " " +
                  (encoding == TEXT_UTF8 ? "bytes" : "characters") + ")").c_str()
               : "has characters the directory cannot hold");
    return false;
  }
  for (int f = 0; f < FIELD_COUNT; ++f) {
    if (f == F_TELEPHONE) {
      p->field[f] = number.bytes;
      continue;
    }
    TextConversion conv = text_utf8_to_stored(encoding, *values[f]);
    std::string bytes = conv.bytes;
    while (!bytes.empty() && bytes.back() == ' ') bytes.pop_back();
    if (conv.replaced) {
      ++t->replaced;
      report("%s (%s): %s \"%s\" has characters the directory cannot hold, written as ?",
             p->where.c_str(), p->who.c_str(), field_specs[f].title, values[f]->c_str());
    } else if (conv.transliterated) {
      ++t->transliterated;
      report("%s (%s): %s \"%s\" written as \"%s\"", p->where.c_str(), p->who.c_str(),
             field_specs[f].title, values[f]->c_str(), text_stored_to_utf8(encoding, bytes).c_str());
    }
    if (int(bytes.size()) > field_specs[f].width) {
      bytes.resize(encoding == TEXT_UTF8 ? text_cut_bytes(bytes, size_t(field_specs[f].width))
                                         : size_t(field_specs[f].width));
      while (!bytes.empty() && bytes.back() == ' ') bytes.pop_back();
      ++t->cut;
      if (encoding == TEXT_UTF8)
        report("%s (%s): %s cut to fit its %d bytes: \"%s\"", p->where.c_str(), p->who.c_str(),
               field_specs[f].title, field_specs[f].width, bytes.c_str());
      else
        report("%s (%s): %s cut to %d characters: \"%s\"", p->where.c_str(), p->who.c_str(),
               field_specs[f].title, field_specs[f].width, text_cp437_to_utf8(bytes).c_str());
    }
    p->field[f] = bytes;
  }
  return true;
}

// The line of a contact skipped because its number is there already: both forms when they
// differ (the number matched as a number), the stored one as the directory holds it.
std::string present_line(const Prepared& p, int encoding, const std::string& stored) {
  std::string given = text_stored_to_utf8(encoding, p.field[F_TELEPHONE]);
  std::string there = text_stored_to_utf8(encoding, stored);
  return p.where + " (" + p.who + "): telephone \"" + given + "\" is in the directory already" +
         (there.empty() || there == given ? std::string() : " as \"" + there + "\"") + ": skipped";
}

// The summary's lines after the counts: why contacts were skipped, and what records could not
// hold.
void print_details(const Totals& t) {
  std::string why;
  auto add = [&](long n, const char* what) {
    if (n) why += (why.empty() ? "" : ", ") + std::to_string(n) + " " + what;
  };
  add(t.present, "already in the directory");
  add(t.no_number, "without a telephone number");
  add(t.too_long, "whose number does not fit");
  add(t.broken, "whose quoting is broken");
  if (!why.empty()) std::printf("skipped: %s\n", why.c_str());
  if (t.unheld.empty()) return;
  std::string held;
  for (const auto& [name, count] : t.unheld)
    held += (held.empty() ? "" : ", ") + name + " (" + std::to_string(count) + ")";
  std::printf("not held (no field for them): %s\n", held.c_str());
}

void fill_record(const Prepared& p, DirectoryRecord* r) {
  std::memset(r, 0, sizeof *r);
  for (int f = 0; f < FIELD_COUNT; ++f)
    std::memcpy(reinterpret_cast<char*>(r) + field_specs[f].offset, p.field[f].data(),
                p.field[f].size());
}

// The monotonic clock keeps the progress timing right when the system time is changed.
double seconds_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The telephone of the live record the directory holds under p's number (the add found one):
// through a peek at the unique index, which needs no lock; "" when it cannot be read.
std::string stored_number(int file, int unique_index, const Prepared& p) {
  DirectoryRecord rec, found;
  fill_record(p, &rec);
  FmEntry entry;
  fm_select_index(file, unique_index);
  if (fm_peek_find(file, &rec, &entry, &found) != FM_OK) return "";
  unsigned char key[KEY_BUFFER_SIZE], found_key[KEY_BUFFER_SIZE];
  fm_build_key(file, &rec, key);
  fm_build_key(file, &found, found_key);
  if (!fm_key_matches(file, key, found_key)) return "";
  const char* t = found.telephone;
  return std::string(t, strnlen(t, sizeof found.telephone));
}

// The import's batches. Each holds the directory's write lock from its first add to the end
// of its commit (the record written and flushed, the files written, and past 4 MB of journal
// a checkpoint that flushes them), and another copy's Add waits about 200 ms for it: a batch
// ends once its adds so far and the commit they would need pass BATCH_HOLD_MICROSECONDS (the
// commit's cost per byte of record learnt from the batches before, the slowest of late),
// after BATCH_ROWS adds, or once its journal record passes BATCH_BYTES, whichever comes first.
// docs/journal.md states the largest record this makes. KESTRANO_IMPORT_BATCH=N makes the
// batches N rows at most (the tests' crash rounds: kills at each write of small batches).
constexpr long BATCH_ROWS = 8192;
constexpr double BATCH_HOLD_MICROSECONDS = 40000;
constexpr long BATCH_BYTES = 8L << 20;
// Before the first commit is measured: about what a durable commit costs per byte here.
constexpr double FIRST_COMMIT_US_PER_BYTE = 0.005;
// The import's batches let the journal grow to this many times its limit before a
// checkpoint flushes the files: each flush then writes the index pages several batches
// dirtied (a leaf changed by each of them written once), the dearest part of a large
// import's commits. The last copy to close cuts the journal back (docs/journal.md).
constexpr long IMPORT_JOURNAL_FACTOR = 8;

long batch_rows() {
  const char* v = getenv("KESTRANO_IMPORT_BATCH");
  long n = v ? atol(v) : 0;
  return n > 0 && n < BATCH_ROWS ? n : BATCH_ROWS;
}

// The signals that ask the import to stop: it ends the batch under way (committed: its adds
// are whole) and says how far it got. State of this file only.
struct StopState {
  volatile sig_atomic_t stop = 0;
};
StopState stop_state;

void ask_to_stop(int) { stop_state.stop = 1; }

// Catches SIGINT, SIGTERM and SIGHUP while it lives, putting back what was there before.
class StopSignals {
 public:
  StopSignals() {
    stop_state.stop = 0;
    struct sigaction sa {};
    sa.sa_handler = ask_to_stop;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 3; ++i) sigaction(signals_[i], &sa, &old_[i]);
  }
  ~StopSignals() {
    for (int i = 0; i < 3; ++i) sigaction(signals_[i], &old_[i], nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  const int signals_[3] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction old_[3] {};
};

// What one batch did, counted into the totals (and its lines reported) only once it is
// committed: a batch that is not stored added nothing.
struct BatchDone {
  long added = 0, skipped = 0, present = 0;
  std::vector<std::string> lines;
};

// Adds prepared[first ..] up to limit as one batch, already begun, ending it where the
// bounds above say (commit_us_per_byte: what its commit will cost; encoding: the directory's,
// for the lines it reports); *next receives the row
// after the last one tried. FM_OK with *done filled, or the failing add's status (the batch
// is then gone: the file manager ended it), *next the failing row.
int fill_batch(int file, const std::vector<Prepared>& prepared, int encoding, int unique_index,
               size_t first, size_t limit, double commit_us_per_byte, size_t* next, BatchDone* done) {
  long rows = batch_rows();
  double started = seconds_now();
  size_t k = first;
  for (; k < limit && long(k - first) < rows; ++k) {
    if (stop_state.stop) break;
    if (k > first) {
      long bytes = fm_batch_bytes(file);
      double hold = (seconds_now() - started) * 1e6 + commit_us_per_byte * double(bytes);
      if (bytes > BATCH_BYTES || hold > BATCH_HOLD_MICROSECONDS) break;
    }
    const Prepared& p = prepared[k];
    DirectoryRecord rec;
    fill_record(p, &rec);
    // The duplicate look is the add's own, under the directory's write lock: a number another
    // copy (a second import, a full-screen Add) stored before this batch, or this batch
    // before this row, is seen, and a read that fails stops the import rather than letting
    // a duplicate in.
    int added = fm_addrec_unique(file, &rec, unique_index);
    if (added == FM_DUPLICATE_KEY) {
      ++done->skipped;
      ++done->present;
      done->lines.push_back(present_line(p, encoding, stored_number(file, unique_index, p)));
      continue;
    }
    if (added != FM_OK) {
      *next = k;
      return added;
    }
    ++done->added;
  }
  *next = k;
  return FM_OK;
}

// The number index's keys of the rows a batch from row k may add (and, in the background
// while it runs, of the batch after it) worked out ahead (number_keys_ahead), before the
// batch takes the write lock: reading the numbers is the dearest part of an add, and then
// costs neither the other copies' wait nor this batch's hold. Each row is given once:
// *given is the first row not given yet. region: the one the number index names.
void keys_ahead(const std::vector<Prepared>& prepared, size_t k, size_t limit, const char* region,
                size_t* given) {
  const size_t rows = size_t(batch_rows());
  const size_t ends[2] = {std::min(limit, k + rows), std::min(limit, k + 2 * rows)};
  std::vector<std::string> telephones[2];
  size_t from = std::max(*given, k);
  for (int part = 0; part < 2; ++part)
    for (; from < ends[part]; ++from) telephones[part].push_back(prepared[from].field[F_TELEPHONE]);
  *given = std::max(*given, from);
  number_keys_ahead(telephones[0], telephones[1], region);
}

// The rows added in batches (number_region: the number index's region, null when the adds
// are unique by the telephone's text). Returns the exit status; *next the first row not
// added when the import stopped before the end (prepared.size() when it did not).
int add_in_batches(int file, const std::vector<Prepared>& prepared, int encoding, int unique_index,
                   const char* number_region, Totals* totals, size_t* next) {
  bool progress = isatty(STDERR_FILENO);
  double started = seconds_now(), shown = started;
  size_t k = 0;
  // A row that could not be added: the rows of its batch before it are added again as a
  // batch of their own, then the import stops at it.
  size_t failed = prepared.size();
  double commit_us_per_byte = FIRST_COMMIT_US_PER_BYTE;
  size_t given = 0;  // the rows whose number keys are made ahead
  const long journal_limit = db_get_journal_limit();
  db_set_journal_limit(journal_limit * IMPORT_JOURNAL_FACTOR);
  while (k < prepared.size()) {
    if (stop_state.stop) {
      report("stopped by a signal");
      break;
    }
    if (k == failed) {
      const Prepared& p = prepared[k];
      report("%s (%s) could not be added%s; the import stops here", p.where.c_str(),
             p.who.c_str(), disk_full_note().c_str());
      break;
    }
    if (number_region) keys_ahead(prepared, k, failed, number_region, &given);
    int r = writer_batch_begin(file, &stop_state.stop);
    if (r == FM_LOCKED && stop_state.stop) continue;
    if (r == FM_LOCKED) {
      report_directory_busy();
      break;
    }
    if (r != FM_OK) {
      const Prepared& p = prepared[k];
      report("%s (%s) could not be added%s; the import stops here", p.where.c_str(),
             p.who.c_str(), disk_full_note().c_str());
      break;
    }
    BatchDone done;
    size_t after = k;
    r = fill_batch(file, prepared, encoding, unique_index, k, failed, commit_us_per_byte, &after, &done);
    if (r != FM_OK) {
      failed = after;
      continue;
    }
    double commit_started = seconds_now();
    long bytes = fm_batch_bytes(file);
    r = fm_batch_commit(file);
    if (bytes > 64 * 1024) {
      // The slowest of late: a checkpoint comes with one commit in a few.
      double rate = (seconds_now() - commit_started) * 1e6 / double(bytes);
      commit_us_per_byte = rate > 0.8 * commit_us_per_byte ? rate : 0.8 * commit_us_per_byte;
    }
    if (r != FM_OK) {
      const Prepared& p = prepared[k];
      report("%s (%s) and the contacts after it could not be added%s", p.where.c_str(),
             p.who.c_str(), disk_full_note().c_str());
      break;
    }
    for (const std::string& line : done.lines) report("%s", line.c_str());
    totals->added += done.added;
    totals->skipped += done.skipped;
    totals->present += done.present;
    k = after;
    if (progress) {
      double now = seconds_now();
      if (now - started > 1.0 && now - shown > 0.25) {
        std::fprintf(stderr, "\rkestrano: importing %zu of %zu", k, prepared.size());
        shown = now;
      }
    }
  }
  if (progress && seconds_now() - started > 1.0) std::fprintf(stderr, "\r\033[K");
  db_set_journal_limit(journal_limit);
  *next = k;
  return k == prepared.size() ? EXIT_OK : EXIT_ERROR;
}

// Decides by content, not by file name: past a byte-order mark and white space, the first 11
// characters must be BEGIN:VCARD in any letter case. Everything else, empty text included, goes to
// the CSV reader.
bool looks_like_vcard(const std::string& text) {
  size_t i = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (i < text.size() && std::strchr(" \t\r\n", text[i])) ++i;
  std::string head = text.substr(i, 11);
  for (char& c : head) c = char(std::toupper(static_cast<unsigned char>(c)));
  return head == "BEGIN:VCARD";
}

// What the add of a dry run would give for this number: FM_DUPLICATE_KEY when a live record
// has it, as a number through the number index (or as its text without one), its telephone
// then in *stored; FM_OK when none; FM_IO_ERROR when an index or the data file cannot be
// read (an unread number is never taken as free).
int dry_run_lookup(Directory* dir, const std::string& telephone, std::string* stored) {
  NdxFile* index = dir->number ? dir->number : dir->index[field_specs[F_TELEPHONE].index_number - 1];
  const int width = dir->number ? NUMBER_KEY_LENGTH : field_specs[F_TELEPHONE].width;
  std::string key(size_t(width), ' ');
  if (dir->number)
    number_key(telephone.data(), telephone.size(), dir->region, reinterpret_cast<unsigned char*>(key.data()));
  else
    key.replace(0, telephone.size(), telephone);
  int r = ndx_find(index, reinterpret_cast<const unsigned char*>(key.data()));
  if (r == DB_GREATER || r == DB_AT_END || r == DB_EMPTY) return FM_OK;
  if (r != DB_OK) return FM_IO_ERROR;
  unsigned char found[DB_MAX_KEY + 1];
  long recno = 0;
  for (r = ndx_current(index, found, &recno); r == DB_OK; r = ndx_next(index, found, &recno)) {
    if (std::memcmp(found, key.data(), key.size()) != 0) return FM_OK;
    unsigned char image[RECORD_IMAGE_LENGTH];
    int deleted = 0;
    if (dbf_read(dir->data, recno, image, &deleted) != DB_OK) return FM_IO_ERROR;
    if (!deleted) {
      *stored = record_from_image(image).field[F_TELEPHONE];
      return FM_DUPLICATE_KEY;
    }
  }
  return r == DB_AT_END ? FM_OK : FM_IO_ERROR;
}

// The files the arguments name: each file as it is, each folder's .vcf files (a vdir) in
// the order of their names; relative paths taken from where the command runs. False after
// reporting a folder that cannot be read.
struct NamedFile {
  std::string path;   // to open
  std::string shown;  // in reports: as the user named it
};

bool files_named(const std::vector<std::string>& args, std::vector<NamedFile>* files) {
  for (const std::string& arg : args) {
    std::string path = path_from_start(arg);
    struct stat st {};
    if (arg == "-" || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      files->push_back({path, arg == "-" ? "standard input" : arg});
      continue;
    }
    DIR* folder = opendir(path.c_str());
    if (!folder) {
      report("cannot read the folder %s: %s; nothing was imported", arg.c_str(), std::strerror(errno));
      return false;
    }
    std::vector<std::string> cards;
    while (dirent* e = readdir(folder)) {
      std::string name = e->d_name;
      if (name.size() > 4 && name[0] != '.' && ascii_lower(name.substr(name.size() - 4)) == ".vcf")
        cards.push_back(name);
    }
    closedir(folder);
    std::sort(cards.begin(), cards.end());
    if (cards.empty()) report("%s holds no .vcf file", arg.c_str());
    const std::string shown = arg.back() == '/' ? arg : arg + "/";
    for (const std::string& name : cards) files->push_back({path + "/" + name, shown + name});
  }
  return true;
}

}  // namespace

int cmd_import(int argc, char** argv) {
  if (wants_help(argc, argv, import_help)) return EXIT_OK;
  bool dry_run = false, verbose = false;
  bool have_columns = false;
  std::vector<std::string> columns, named;
  for (int i = 1; i < argc; ++i) {
    std::string value;
    bool bad = false;
    if (std::strcmp(argv[i], "--dry-run") == 0) {
      dry_run = true;
    } else if (std::strcmp(argv[i], "--verbose") == 0) {
      verbose = true;
    } else if (option_value(argc, argv, &i, "--columns", &value, &bad)) {
      std::string error;
      if (bad) return EXIT_ERROR;
      if (!columns_parse(value, &columns, &error)) {
        report("%s", error.c_str());
        return EXIT_ERROR;
      }
      have_columns = true;
    } else if (std::strcmp(argv[i], "--") == 0) {
      for (++i; i < argc; ++i) named.push_back(argv[i]);
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      report("import: unknown option %s", argv[i]);
      return EXIT_ERROR;
    } else {
      named.push_back(argv[i]);
    }
  }
  if (named.empty()) {
    report("import needs at least one FILE (kestrano import --help)");
    return EXIT_ERROR;
  }
  std::vector<NamedFile> files;
  if (!files_named(named, &files)) return EXIT_ERROR;

  // Everything read and parsed first.
  std::vector<Contact> contacts;
  for (const NamedFile& file : files) {
    std::string text, error;
    if (!read_whole_file(file.path, &text, &error)) {
      report("%s; nothing was imported", error.c_str());
      return EXIT_ERROR;
    }
    const std::string& name = file.shown;
    bool ok = looks_like_vcard(text)
                  ? vcard_parse(text, name, &contacts, &error)
                  : csv_contacts(text, name, have_columns ? &columns : nullptr, &contacts, &error);
    if (!ok) {
      report("%s; nothing was imported", error.c_str());
      return EXIT_ERROR;
    }
  }
  Directory dir;  // dry runs read; adds go through the file manager, whose directory holds it
  int file = -1;
  bool have_files = access(DATA_FILE_NAME, F_OK) == 0;
  // Files made here get the encoding KESTRANO_ENCODING names; files there keep their own.
  int encoding = creation_encoding();
  if (!have_files && encoding < 0) {
    report("%s must be utf-8 or cp437, not \"%s\"; nothing was imported", ENCODING_VARIABLE,
           getenv(ENCODING_VARIABLE));
    return EXIT_ERROR;
  }
  if (dry_run) {
    if (have_files && directory_open(&dir) != EXIT_OK) return EXIT_ERROR;
    if (have_files) encoding = dir.encoding;
  } else {
    char base[DIR_BASE_SIZE];
    std::snprintf(base, sizeof base, "%s", DIRECTORY_BASE_NAME);
    if (encoding >= 0) fm_set_create_encoding(encoding);
    // Every add keeps the number index in step; a directory made before it gets it first.
    char region[PHONE_REGION_SIZE];
    if (!region_for_new_index(region)) return EXIT_ERROR;
    use_number_index(region);
    int made_result = 0;
    if (have_files) number_index_make(region, &made_result);
    file = fm_open(base, RECORD_IMAGE_LENGTH, have_files ? 2 : 1, directory_keys, FIELD_COUNT,
                   directory_fields());
    if (file < 0) {
      report("the directory cannot be opened%s; nothing was imported", disk_full_note().c_str());
      return EXIT_ERROR;
    }
    encoding = fm_text_encoding(file);
  }

  Totals totals;
  std::vector<Prepared> prepared;
  prepared.reserve(contacts.size());
  for (const Contact& c : contacts) {
    Prepared p;
    if (!prepare(c, encoding, verbose, &p, &totals)) {
      ++totals.skipped;
      continue;
    }
    prepared.push_back(p);
  }
  // The add's unique index: the number index, else (a directory another copy keeps open
  // without one) the telephone's exact key, as the Add form's.
  const int unique_index = !dry_run && fm_computed_index(file) ? fm_computed_index(file)
                                                               : field_specs[F_TELEPHONE].index_number;
  if (!dry_run && !fm_computed_index(file))
    report("no number index yet (another copy has the directory open): numbers are matched by "
           "their exact text");
  int status = EXIT_OK;
  if (dry_run) {
    // The numbers this run would have added, as numbers (their keys), with their forms.
    std::map<std::string, std::string> seen;
    for (const Prepared& p : prepared) {
      std::string key = p.field[F_TELEPHONE];
      if (have_files && dir.number) {
        unsigned char number[NUMBER_KEY_LENGTH];
        number_key(key.data(), key.size(), dir.region, number);
        key.assign(reinterpret_cast<const char*>(number), sizeof number);
      }
      std::string stored;
      int added = seen.count(key) ? FM_DUPLICATE_KEY
                  : have_files    ? dry_run_lookup(&dir, p.field[F_TELEPHONE], &stored)
                                  : FM_OK;
      if (added == FM_DUPLICATE_KEY) {
        if (seen.count(key)) stored = seen[key];
        ++totals.skipped;
        ++totals.present;
        report("%s", present_line(p, encoding, stored).c_str());
        continue;
      }
      if (added != FM_OK) {
        report("%s (%s) could not be looked up; the import stops here", p.where.c_str(),
               p.who.c_str());
        status = EXIT_ERROR;
        break;
      }
      seen[key] = p.field[F_TELEPHONE];
      ++totals.added;
    }
    if (have_files) directory_close(&dir);
  } else {
    // From here a signal stops the import after the batch under way; before, nothing had been
    // written, and it ends the program as it would.
    StopSignals signals;
    size_t next = 0;
    char number_region[PHONE_REGION_SIZE] = "";
    bool numbers = fm_computed_index(file) && stored_region(number_region) == 1;
    status = add_in_batches(file, prepared, encoding, unique_index, numbers ? number_region : nullptr,
                            &totals, &next);
    number_keys_forget();
    if (fm_close(file) != 0) status = EXIT_ERROR;
    if (next < prepared.size()) {
      const Prepared& p = prepared[next];
      report("%ld of %zu contacts added; the import stopped at %s (%s): run it again to go on "
             "(the contacts already in the directory are skipped)",
             totals.added, prepared.size(), p.where.c_str(), p.who.c_str());
    }
  }
  std::printf("%s %ld, skipped %ld, cut %ld, transliterated %ld, replaced %ld\n",
              dry_run ? "would add" : "added", totals.added, totals.skipped, totals.cut,
              totals.transliterated, totals.replaced);
  print_details(totals);
  if (encoding != TEXT_UTF8 && totals.transliterated + totals.replaced > 0)
    std::printf("the directory stores code page 437: after kestrano convert --encoding utf-8 it "
                "keeps every letter as given\n");
  return status;
}
