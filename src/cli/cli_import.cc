// import: contacts from vCard and CSV files into the directory, each through the file
// manager's add with every lock and the duplicate-telephone check made inside it, as the Add
// form stores them. Every file is read and parsed before the first add: a file that cannot
// be read or parsed adds nothing at all.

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
    "are created when there are none yet, in code page 437 unless KESTRANO_ENCODING=utf-8.\n";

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
    if (!prepare(c, encoding, &p, &totals)) {
      ++totals.skipped;
      report("%s: no name, number or company: skipped", c.where.c_str());
      continue;
    }
    prepared.push_back(p);
  }
  bool progress = isatty(STDERR_FILENO);
  double started = seconds_now(), shown = started;
  std::set<std::string> seen;  // dry runs: numbers this run would have added
  int status = EXIT_OK;
  for (size_t k = 0; k < prepared.size(); ++k) {
    const Prepared& p = prepared[k];
    if (progress && k % 256 == 0) {
      double now = seconds_now();
      if (now - started > 1.0 && now - shown > 0.25) {
        std::fprintf(stderr, "\rkestrano: importing %zu of %zu", k, prepared.size());
        shown = now;
      }
    }
    DirectoryRecord rec;
    fill_record(p, &rec);
    // The duplicate look is the add's own, under the directory's write lock: a number another
    // copy (a second import, a full-screen Add) stores meanwhile is seen, and a read that
    // fails stops the import rather than letting a duplicate in.
    int added;
    if (!dry_run) {
      added = fm_addrec_unique(file, &rec, field_specs[F_TELEPHONE].index_number);
    } else if (seen.count(p.field[F_TELEPHONE])) {
      added = FM_DUPLICATE_KEY;
    } else {
      added = have_files ? dry_run_lookup(&dir, p.field[F_TELEPHONE]) : FM_OK;
    }
    if (added == FM_DUPLICATE_KEY) {
      ++totals.skipped;
      report("%s (%s): telephone \"%s\" is in the directory already: skipped", p.where.c_str(),
             p.who.c_str(), text_stored_to_utf8(encoding, p.field[F_TELEPHONE]).c_str());
      continue;
    }
    if (added != FM_OK) {
      report("%s (%s) could not be %s%s; the import stops here", p.where.c_str(), p.who.c_str(),
             dry_run ? "looked up" : "added", dry_run ? "" : disk_full_note().c_str());
      status = EXIT_ERROR;
      break;
    }
    if (dry_run) seen.insert(p.field[F_TELEPHONE]);
    if (p.field[F_TELEPHONE].empty()) {
      ++totals.blank;
      report("%s (%s): no telephone number: %s with a blank one", p.where.c_str(), p.who.c_str(),
             dry_run ? "would be added" : "added");
    }
    ++totals.added;
  }
  if (progress && seconds_now() - started > 1.0) std::fprintf(stderr, "\r\033[K");
  if (dry_run) {
    if (have_files) directory_close(&dir);
  } else {
    if (fm_close(file) != 0) status = EXIT_ERROR;
  }
  std::printf("%s %ld, skipped %ld, cut %ld, transliterated %ld, replaced %ld\n",
              dry_run ? "would add" : "added", totals.added, totals.skipped, totals.cut,
              totals.transliterated, totals.replaced);
  if (encoding != TEXT_UTF8 && totals.transliterated + totals.replaced > 0)
    std::printf("the directory stores code page 437: after kestrano convert --encoding utf-8 it "
                "keeps every letter as given\n");
  return status;
}
