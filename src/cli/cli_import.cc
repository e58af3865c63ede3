// import: contacts from vCard and CSV files into the directory, through the file manager's
// add with its duplicate-telephone check made inside it, as the Add form stores them, many
// adds to one operation of the directory's journal (a batch). Every file is read and parsed
// before the first add: a file that cannot be read or parsed adds nothing at all. After that,
// whatever stops the import (a signal, a full disk, a row that cannot be added, a directory
// another copy keeps busy) leaves whole batches in the directory, and the import says how
// many contacts it added and where to go on; run again, it skips what is there.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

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
    "Usage: kestrano import [--dry-run] [--columns LIST] FILE...\n"
    "\n"
    "Adds the contacts of each FILE (- is standard input): vCard 2.1, 3.0 or 4.0 (a card\n"
    "without VERSION is read as 3.0), or CSV with a header row (the column names of this\n"
    "program's export, Google Contacts or Outlook). A CSV file without a header row needs\n"
    "--columns naming its columns in order, from telephone, first, last, company, name (the\n"
    "whole name, split into first and last) and - (a column to skip); abook's CSV export\n"
    "is --columns name,-,telephone,-,-\n"
    "\n"
    "A contact whose telephone number is in the directory already is skipped; a contact\n"
    "without a number gets a blank one (once, as the form allows). A value longer than its\n"
    "field is cut (on a character's boundary); in a directory that stores code page 437,\n"
    "letters the code page lacks are written in their plain form (l for \xC5\x82) or as ?,\n"
    "while a UTF-8 directory keeps every letter as given. Each of these is reported, with a\n"
    "summary at the end. --dry-run reports the same and adds nothing. The directory's files\n"
    "are created when there are none yet, in code page 437 unless KESTRANO_ENCODING=utf-8.\n"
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
  long added = 0, skipped = 0, cut = 0, transliterated = 0, replaced = 0, blank = 0;
};

std::string describe(const Contact& c) {
  std::string who = c.first;
  if (!c.first.empty() && !c.last.empty()) who += " ";
  who += c.last;
  if (who.empty()) who = c.company;
  if (who.empty()) who = c.telephone;
  return who;
}

// The contact's four values as a directory of encoding stores them: in a UTF-8 one every
// letter as given (in NFC), in a code page 437 one transliterated; each cut to its field (on
// a character's boundary). Every change is reported. False for a contact with nothing in it.
bool prepare(const Contact& c, int encoding, Prepared* p, Totals* t) {
  const std::string* values[FIELD_COUNT] = {&c.first, &c.last, &c.telephone, &c.company};
  p->where = c.where;
  p->who = describe(c);
  bool any = false;
  for (int f = 0; f < FIELD_COUNT; ++f) {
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
    any = any || !bytes.empty();
  }
  return any;
}

void fill_record(const Prepared& p, DirectoryRecord* r) {
  std::memset(r, 0, sizeof *r);
  for (int f = 0; f < FIELD_COUNT; ++f)
    std::memcpy(reinterpret_cast<char*>(r) + field_specs[f].offset, p.field[f].data(),
                p.field[f].size());
}

double seconds_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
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
  long added = 0, skipped = 0, blank = 0;
  std::vector<std::string> lines;
};

// Adds prepared[first ..] up to limit as one batch, already begun, ending it where the
// bounds above say (commit_us_per_byte: what its commit will cost; encoding: the directory's,
// for the lines it reports); *next receives the row
// after the last one tried. FM_OK with *done filled, or the failing add's status (the batch
// is then gone: the file manager ended it), *next the failing row.
int fill_batch(int file, const std::vector<Prepared>& prepared, int encoding, size_t first,
               size_t limit, double commit_us_per_byte, size_t* next, BatchDone* done) {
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
    int added = fm_addrec_unique(file, &rec, field_specs[F_TELEPHONE].index_number);
    if (added == FM_DUPLICATE_KEY) {
      ++done->skipped;
      done->lines.push_back(p.where + " (" + p.who + "): telephone \"" +
                            text_stored_to_utf8(encoding, p.field[F_TELEPHONE]) +
                            "\" is in the directory already: skipped");
      continue;
    }
    if (added != FM_OK) {
      *next = k;
      return added;
    }
    if (p.field[F_TELEPHONE].empty()) {
      ++done->blank;
      done->lines.push_back(p.where + " (" + p.who + "): no telephone number: added with a blank one");
    }
    ++done->added;
  }
  *next = k;
  return FM_OK;
}

// The rows added in batches. Returns the exit status; *next the first row not added when the
// import stopped before the end (prepared.size() when it did not).
int add_in_batches(int file, const std::vector<Prepared>& prepared, int encoding, Totals* totals,
                   size_t* next) {
  bool progress = isatty(STDERR_FILENO);
  double started = seconds_now(), shown = started;
  size_t k = 0;
  // A row that could not be added: the rows of its batch before it are added again as a
  // batch of their own, then the import stops at it.
  size_t failed = prepared.size();
  double commit_us_per_byte = FIRST_COMMIT_US_PER_BYTE;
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
    r = fill_batch(file, prepared, encoding, k, failed, commit_us_per_byte, &after, &done);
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
    totals->blank += done.blank;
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
  *next = k;
  return k == prepared.size() ? EXIT_OK : EXIT_ERROR;
}

bool looks_like_vcard(const std::string& text) {
  size_t i = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (i < text.size() && std::strchr(" \t\r\n", text[i])) ++i;
  std::string head = text.substr(i, 11);
  for (char& c : head) c = char(std::toupper(static_cast<unsigned char>(c)));
  return head == "BEGIN:VCARD";
}

// What the add of a dry run would give for this telephone key: FM_DUPLICATE_KEY when the
// directory holds it for a live record, FM_OK when not, FM_IO_ERROR when the index or the
// data file cannot be read (an unread key is never taken as free).
int dry_run_lookup(Directory* dir, const std::string& telephone) {
  std::string key = telephone;
  key.resize(size_t(field_specs[F_TELEPHONE].width), ' ');
  NdxFile* index = dir->index[field_specs[F_TELEPHONE].index_number - 1];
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
    if (!deleted) return FM_DUPLICATE_KEY;
  }
  return r == DB_AT_END ? FM_OK : FM_IO_ERROR;
}

}  // namespace

int cmd_import(int argc, char** argv) {
  if (wants_help(argc, argv, import_help)) return EXIT_OK;
  bool dry_run = false;
  bool have_columns = false;
  std::vector<std::string> columns, files;
  for (int i = 1; i < argc; ++i) {
    std::string value;
    bool bad = false;
    if (std::strcmp(argv[i], "--dry-run") == 0) {
      dry_run = true;
    } else if (option_value(argc, argv, &i, "--columns", &value, &bad)) {
      std::string error;
      if (bad) return EXIT_ERROR;
      if (!columns_parse(value, &columns, &error)) {
        report("%s", error.c_str());
        return EXIT_ERROR;
      }
      have_columns = true;
    } else if (std::strcmp(argv[i], "--") == 0) {
      for (++i; i < argc; ++i) files.push_back(argv[i]);
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      report("import: unknown option %s", argv[i]);
      return EXIT_ERROR;
    } else {
      files.push_back(argv[i]);
    }
  }
  if (files.empty()) {
    report("import needs at least one FILE (kestrano import --help)");
    return EXIT_ERROR;
  }

  // Everything read and parsed first.
  std::vector<Contact> contacts;
  for (const std::string& file : files) {
    std::string text, error;
    if (!read_whole_file(file, &text, &error)) {
      report("%s; nothing was imported", error.c_str());
      return EXIT_ERROR;
    }
    std::string name = file == "-" ? "standard input" : file;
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
    if (!prepare(c, encoding, &p, &totals)) {
      ++totals.skipped;
      report("%s: no name, number or company: skipped", c.where.c_str());
      continue;
    }
    prepared.push_back(p);
  }
  int status = EXIT_OK;
  if (dry_run) {
    std::set<std::string> seen;  // numbers this run would have added
    for (const Prepared& p : prepared) {
      int added = seen.count(p.field[F_TELEPHONE])
                      ? FM_DUPLICATE_KEY
                      : have_files ? dry_run_lookup(&dir, p.field[F_TELEPHONE]) : FM_OK;
      if (added == FM_DUPLICATE_KEY) {
        ++totals.skipped;
        report("%s (%s): telephone \"%s\" is in the directory already: skipped", p.where.c_str(),
               p.who.c_str(), text_stored_to_utf8(encoding, p.field[F_TELEPHONE]).c_str());
        continue;
      }
      if (added != FM_OK) {
        report("%s (%s) could not be looked up; the import stops here", p.where.c_str(),
               p.who.c_str());
        status = EXIT_ERROR;
        break;
      }
      seen.insert(p.field[F_TELEPHONE]);
      if (p.field[F_TELEPHONE].empty()) {
        ++totals.blank;
        report("%s (%s): no telephone number: would be added with a blank one", p.where.c_str(),
               p.who.c_str());
      }
      ++totals.added;
    }
    if (have_files) directory_close(&dir);
  } else {
    // From here a signal stops the import after the batch under way; before, nothing had been
    // written, and it ends the program as it would.
    StopSignals signals;
    size_t next = 0;
    status = add_in_batches(file, prepared, encoding, &totals, &next);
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
  if (encoding != TEXT_UTF8 && totals.transliterated + totals.replaced > 0)
    std::printf("the directory stores code page 437: after kestrano convert --encoding utf-8 it "
                "keeps every letter as given\n");
  return status;
}
