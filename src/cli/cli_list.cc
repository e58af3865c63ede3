// list, find and search: live records in the order of one index, as a table that fits the
// terminal, tab-separated lines or CSV.

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cli/cli_internal.h"

namespace {

constexpr const char* list_help =
    "Usage: kestrano list [--by telephone|first|last|company] [--from TEXT]\n"
    "                     [--format table|tsv|csv]\n"
    "\n"
    "Prints the live records in the order of the index of one field (telephone unless\n"
    "--by says otherwise), from the first key not below TEXT when --from is given.\n"
    "table (the default) fits the terminal's width (80 columns when the output is not a\n"
    "terminal); tsv is one record a line, the fields First Name, Last Name, Telephone and\n"
    "Company separated by tabs, no header; csv is RFC 4180 with a header row.\n";

constexpr const char* who_help =
    "Usage: kestrano who [--format table|tsv|csv] NUMBER\n"
    "\n"
    "Prints the live records whose telephone is NUMBER as a number, however either is\n"
    "written: under the directory's region (kestrano region) \"030 1234567\",\n"
    "\"+49 30 1234567\" and \"0049 30 1234567\" are one number in Germany. A text that is\n"
    "no number there matches by its digits and letters alone. The look-up is one find in\n"
    "the number index, whatever the directory's size: fast enough for a caller-ID hook.\n"
    "The formats are list's. Exit status 1 when nobody has that number.\n";

constexpr const char* find_help =
    "Usage: kestrano find [--by telephone|first|last|company] [--exact]\n"
    "                     [--format table|tsv|csv] TEXT\n"
    "\n"
    "Prints the live records whose key in the index of one field (telephone unless --by\n"
    "says otherwise) begins with TEXT, or equals it with --exact (trailing blanks aside),\n"
    "in index order. Keys compare as the directory stores them: case matters.\n"
    "Exit status 1 when nothing matches.\n";

constexpr const char* search_help =
    "Usage: kestrano search [--by telephone|first|last|company]\n"
    "                       [--format table|tsv|csv] TEXT...\n"
    "\n"
    "Prints the live records that hold every word of TEXT somewhere in their fields, in\n"
    "the order of the index of one field (telephone unless --by says otherwise). Case and\n"
    "accents do not count (zolc finds \u017b\u00f3\u0142\u0107, muller M\u00fcller), and a word of digits\n"
    "also finds a number written with other spaces or punctuation (0926-36 finds\n"
    "0926 3628). Exit status 1 when nothing matches.\n";

enum Format { TABLE, TSV, CSV };

struct Printer {
  Format format = TABLE;
  int encoding = TEXT_CP437;  // of the records printed
  int widths[FIELD_COUNT] = {20, 30, 17, 30};
  std::string out;
  long printed = 0;
  bool header_pending = false;  // find: the header goes out with the first record
  bool terminal = false;        // standard output is a terminal: values escaped

  void flush() {
    if (!out.empty()) std::fwrite(out.data(), 1, out.size(), stdout);
    out.clear();
  }
};

void fit_table(Printer* p, int width) {
  int natural = 0;
  for (const FieldSpec& s : field_specs) natural += s.width;
  int avail = width - 2 * (FIELD_COUNT - 1);
  for (int f = 0; f < FIELD_COUNT; ++f) p->widths[f] = field_specs[f].width;
  if (avail >= natural) return;
  // The number keeps its whole width: a cut number is a wrong number. The names share the
  // rest in their fields' proportions.
  int rest = avail - field_specs[F_TELEPHONE].width;
  int names = field_specs[F_FIRST].width + field_specs[F_LAST].width + field_specs[F_COMPANY].width;
  if (rest < 3 * 4) rest = 3 * 4;
  p->widths[F_FIRST] = rest * field_specs[F_FIRST].width / names;
  p->widths[F_LAST] = rest * field_specs[F_LAST].width / names;
  p->widths[F_COMPANY] = rest - p->widths[F_FIRST] - p->widths[F_LAST];
}

// A cell of the table: the text cut to width with an ellipsis, padded unless it is the last,
// escaped when it goes to a terminal. Code page 437 bytes are a column each; UTF-8 is cut on
// a character's boundary and padded by the columns it takes (two for a CJK character).
void table_cell(std::string* out, const std::string& stored, int encoding, int width, bool last,
                bool terminal) {
  const std::string text = shown_field(stored, encoding, terminal);
  const int columns = encoding == TEXT_UTF8 ? text_columns(text) : int(stored.size());
  int used = columns;
  if (columns > width) {
    if (encoding == TEXT_UTF8) {
      out->append(text, 0, text_cut_columns(text, width - 1, &used));
    } else {
      *out += shown_field(stored.substr(0, size_t(width - 1)), encoding, terminal);
      used = width - 1;
    }
    *out += "\u2026";
    ++used;
  } else {
    *out += text;
  }
  if (!last) out->append(size_t(width - used), ' ');
  if (!last) *out += "  ";
}

void print_header(Printer* p) {
  if (p->format == TSV) return;
  for (int f = 0; f < FIELD_COUNT; ++f) {
    if (p->format == TABLE)
      table_cell(&p->out, field_specs[f].title, TEXT_CP437, p->widths[f], f == FIELD_COUNT - 1,
                 false);
    else p->out += std::string(f ? "," : "") + csv_field(field_specs[f].title);
  }
  if (p->format == TABLE) {
    while (!p->out.empty() && p->out.back() == ' ') p->out.pop_back();
  }
  p->out += p->format == CSV ? "\r\n" : "\n";
}

void print_record(Printer* p, const Record& r) {
  if (p->header_pending) {
    p->header_pending = false;
    print_header(p);
  }
  for (int f = 0; f < FIELD_COUNT; ++f) {
    if (p->format == TABLE) {
      table_cell(&p->out, r.field[f], p->encoding, p->widths[f], f == FIELD_COUNT - 1,
                 p->terminal);
    } else if (p->format == TSV) {
      if (f) p->out += '\t';
      p->out += shown_field(r.field[f], p->encoding, p->terminal);
    } else {
      if (f) p->out += ',';
      p->out += csv_field(shown_field(r.field[f], p->encoding, p->terminal));
    }
  }
  if (p->format == TABLE) {
    while (!p->out.empty() && p->out.back() == ' ') p->out.pop_back();
  }
  p->out += p->format == CSV ? "\r\n" : "\n";
  ++p->printed;
  if (p->out.size() > 60000) p->flush();
}

bool parse_format(const std::string& name, Format* format) {
  if (name == "table") *format = TABLE;
  else if (name == "tsv") *format = TSV;
  else if (name == "csv") *format = CSV;
  else {
    report("--format takes table, tsv or csv, not \"%s\"", name.c_str());
    return false;
  }
  return true;
}

struct Walk {
  int index_number = 1;
  int encoding = TEXT_CP437;  // of the keys
  std::string start;     // as the directory stores it; empty: from the first entry
  std::string prefix;    // entries must begin with it (find)
  bool exact = false;    // entries must equal start, blank-padded (find --exact)
  bool limited = false;  // stop at the first entry that does not match
  RecordSearch* search = nullptr;  // only the records that hold its words (search)
};

// Whether a record image holds the search's words (every record without a search).
bool image_matches(const Walk& w, const unsigned char* image) {
  if (!w.search) return true;
  std::string_view fields[FIELD_COUNT];
  for (int f = 0; f < FIELD_COUNT; ++f) {
    const FieldSpec& s = field_specs[f];
    const char* p = reinterpret_cast<const char*>(image + s.offset);
    size_t n = 0;
    while (n < size_t(s.width) && p[n] != '\0') ++n;
    fields[f] = std::string_view(p, n);
  }
  return search_matches(w.search, w.encoding, fields);
}

// text cut to the width of a key: on a character's boundary in a UTF-8 directory.
std::string cut_to_key(const Walk& w, const std::string& text, int width) {
  size_t n = w.encoding == TEXT_UTF8 ? text_cut_bytes(text, size_t(width))
                                     : std::min(text.size(), size_t(width));
  return text.substr(0, n);
}

// Whether the entry's key is one the walk wants: WANT_NONE when no key after it can be
// either (a limited walk ends there), WANT_SKIP for one that begins with the prefix's bytes
// but not with its characters (a key of the same bytes and more after it may still).
enum Wanted { WANT_NONE, WANT_SKIP, WANT_YES };
Wanted wanted(const Walk& w, const unsigned char* key, int width) {
  if (!w.limited) return WANT_YES;
  std::string k(reinterpret_cast<const char*>(key), size_t(width));
  if (w.exact) {
    std::string want = cut_to_key(w, w.start, width);
    want.resize(size_t(width), ' ');
    return k == want ? WANT_YES : WANT_NONE;
  }
  if (k.compare(0, w.prefix.size(), w.prefix) != 0) return WANT_NONE;
  // A prefix ends on a character's boundary in the key too: "Q" is no start of Q with a
  // tilde, a letter that no precomposed character holds (and "Q" + a CJK letter after it is).
  if (w.encoding == TEXT_UTF8 && text_cut_bytes(k, w.prefix.size()) != w.prefix.size())
    return WANT_SKIP;
  return WANT_YES;
}

// Visits the live records of one index in order. Returns EXIT_OK, or EXIT_ERROR after
// reporting a failing step (the records before it were printed). The walk goes in batches,
// each read under one read section of the directory (its steps go on from the path of the
// last, the record count is checked once) and printed after the section ends, so the lock
// is never held while the output waits for a slow reader; the next batch finds its place
// again, seeing what other copies changed in between.
int walk_records(Directory* dir, const Walk& w, Printer* p) {
  NdxFile* index = w.index_number == NUMBER_INDEX ? dir->number : dir->index[w.index_number - 1];
  int width = index_key_length(w.index_number);
  std::vector<unsigned char> images(size_t(PASS_BATCH_ENTRIES) * RECORD_IMAGE_LENGTH);
  std::vector<long> beyond;  // entries of the batch naming records past the data file's end
  bool any_beyond = false;
  // Record numbers printed: a record that another copy's change moved beyond the place
  // after it was printed is met again in a later batch and not printed twice.
  std::vector<bool> printed;
  bool first = true, done = false;
  while (!done) {
    int r = read_section_begin(dir);
    if (r != DB_OK) {
      report("%s: the directory stayed locked by a writer (error %d, step %d)", DATA_FILE_NAME, r,
             db_detail_code());
      return EXIT_ERROR;
    }
    long long began = microseconds_now();
    int count = 0;
    int result = DB_OK;
    int failed_read = DB_OK;
    long failed_recno = 0;
    for (int entries = 0; entries < PASS_BATCH_ENTRIES; ++entries) {
      if (entries % 16 == 15 && microseconds_now() - began >= PASS_BATCH_MICROSECONDS) break;
      unsigned char key[DB_MAX_KEY + 1] = {};
      long recno = 0;
      if (first && !w.start.empty()) {
        // A prefix starts at the first key that begins with it: padded with the lowest byte,
        // not with blanks, which would pass over a key whose next byte sorts below the blank.
        std::string padded = cut_to_key(w, w.start, width);
        padded.resize(size_t(width), w.limited && !w.exact ? '\0' : ' ');
        result = ndx_find(index, reinterpret_cast<const unsigned char*>(padded.data()));
        if (result == DB_OK || result == DB_GREATER) result = ndx_current(index, key, &recno);
      } else {
        result = ndx_next(index, key, &recno);
      }
      first = false;
      if (result != DB_OK) {
        done = true;
        break;
      }
      const Wanted want = wanted(w, key, width);
      if (want == WANT_NONE) {
        done = true;
        break;
      }
      if (want == WANT_SKIP) continue;
      int deleted = 0;
      unsigned char* image = images.data() + size_t(count) * RECORD_IMAGE_LENGTH;
      int rr = dbf_read(dir->data, recno, image, &deleted);
      if (rr == DB_NO_RECORD) {
        beyond.push_back(recno);
        continue;
      }
      if (rr != DB_OK) {
        failed_read = rr;
        failed_recno = recno;
        done = true;
        break;
      }
      if (deleted) continue;
      if (size_t(recno) >= printed.size()) printed.resize(size_t(recno) + 1 + printed.size() / 2);
      if (printed[size_t(recno)]) continue;
      printed[size_t(recno)] = true;
      ++count;
    }
    int detail = db_detail_code();
    read_section_end(dir);
    for (long recno : beyond) {
      report("%s names record %ld, beyond the data file (kestrano check, then repair)",
             index_file_name(w.index_number).c_str(), recno);
      any_beyond = true;
    }
    beyond.clear();
    // The words are looked for after the section: the lock is held for the reading alone.
    for (int i = 0; i < count; ++i) {
      const unsigned char* image = images.data() + size_t(i) * RECORD_IMAGE_LENGTH;
      if (image_matches(w, image)) print_record(p, record_from_image(image));
    }
    if (failed_read != DB_OK) {
      report("record %ld cannot be read (error %d, step %d)", failed_recno, failed_read, detail);
      return EXIT_ERROR;
    }
    if (result != DB_OK && result != DB_AT_END && result != DB_EMPTY) {
      report("%s: a step failed (error %d, step %d)", index_file_name(w.index_number).c_str(),
             result, detail);
      return EXIT_ERROR;
    }
  }
  return any_beyond ? EXIT_ERROR : EXIT_OK;
}

// The options both commands share; false after reporting a bad one. Leaves the operands.
bool parse_common(int argc, char** argv, Walk* w, Printer* p, bool* exact,
                  std::vector<std::string>* operands, bool allow_from, std::string* from) {
  for (int i = 1; i < argc; ++i) {
    std::string value;
    bool bad = false;
    if (option_value(argc, argv, &i, "--by", &value, &bad)) {
      if (bad || !(w->index_number = index_by_name(value))) return false;
    } else if (option_value(argc, argv, &i, "--format", &value, &bad)) {
      if (bad || !parse_format(value, &p->format)) return false;
    } else if (allow_from && option_value(argc, argv, &i, "--from", &value, &bad)) {
      if (bad) return false;
      *from = value;
    } else if (exact && std::strcmp(argv[i], "--exact") == 0) {
      *exact = true;
    } else if (std::strcmp(argv[i], "--") == 0) {
      for (++i; i < argc; ++i) operands->push_back(argv[i]);
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      report("%s: unknown option %s", argv[0], argv[i]);
      return false;
    } else {
      operands->push_back(argv[i]);
    }
  }
  return true;
}

// find, who and search: the walk's records under a header that goes out with the first of them (no
// match prints nothing), then the directory closed. EXIT_NO when nothing matched.
int print_matches(Directory* dir, const Walk& w, Printer* p) {
  if (p->format == TABLE) fit_table(p, output_width());
  p->header_pending = true;
  int status = walk_records(dir, w, p);
  p->flush();
  directory_close(dir);
  if (status != EXIT_OK) return status;
  return p->printed > 0 ? EXIT_OK : EXIT_NO;
}

// The text typed as the directory stores it: NFC, or the code page's bytes (*lossy when a
// character has no form there, so that no key can equal it).
std::string key_text(int encoding, const std::string& utf8, bool* lossy) {
  TextConversion c = text_utf8_to_stored(encoding, utf8);
  *lossy = c.replaced;
  return c.bytes;
}

}  // namespace

int cmd_list(int argc, char** argv) {
  if (wants_help(argc, argv, list_help)) return EXIT_OK;
  Walk w;
  Printer p;
  p.terminal = output_is_terminal();
  std::vector<std::string> operands;
  std::string from;
  if (!parse_common(argc, argv, &w, &p, nullptr, &operands, true, &from)) return EXIT_ERROR;
  if (!operands.empty()) {
    report("list takes no operands (did you mean kestrano find %s?)", operands[0].c_str());
    return EXIT_ERROR;
  }
  Directory dir;
  if (directory_open(&dir) != EXIT_OK) return EXIT_ERROR;
  bool lossy = false;
  w.encoding = p.encoding = dir.encoding;
  w.start = key_text(dir.encoding, from, &lossy);
  if (p.format == TABLE) fit_table(&p, output_width());
  print_header(&p);
  int status = walk_records(&dir, w, &p);
  p.flush();
  directory_close(&dir);
  return status;
}

int cmd_find(int argc, char** argv) {
  if (wants_help(argc, argv, find_help)) return EXIT_OK;
  Walk w;
  Printer p;
  p.terminal = output_is_terminal();
  std::vector<std::string> operands;
  bool exact = false;
  if (!parse_common(argc, argv, &w, &p, &exact, &operands, false, nullptr)) return EXIT_ERROR;
  if (operands.size() != 1) {
    report("find takes one TEXT to look for (kestrano find --help)");
    return EXIT_ERROR;
  }
  Directory dir;
  if (directory_open(&dir) != EXIT_OK) return EXIT_ERROR;
  bool lossy = false;
  w.encoding = p.encoding = dir.encoding;
  w.start = key_text(dir.encoding, operands[0], &lossy);
  w.exact = exact;
  w.limited = true;
  w.prefix = w.start;
  int width = field_specs[field_of_index(w.index_number)].width;
  if (!exact && w.start.empty()) w.limited = false;
  if (lossy || int(w.start.size()) > width) {  // no key can hold it
    directory_close(&dir);
    return EXIT_NO;
  }
  return print_matches(&dir, w, &p);
}

int cmd_who(int argc, char** argv) {
  if (wants_help(argc, argv, who_help)) return EXIT_OK;
  Printer p;
  p.terminal = output_is_terminal();
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    std::string value;
    bool bad = false;
    if (option_value(argc, argv, &i, "--format", &value, &bad)) {
      if (bad || !parse_format(value, &p.format)) return EXIT_ERROR;
    } else if (std::strcmp(argv[i], "--") == 0) {
      for (++i; i < argc; ++i) operands.push_back(argv[i]);
    } else if (argv[i][0] == '-' && argv[i][1] != '\0' && !(argv[i][1] >= '0' && argv[i][1] <= '9')) {
      // "-" followed by a digit is a number as some people write one, not an option.
      report("who: unknown option %s", argv[i]);
      return EXIT_ERROR;
    } else {
      operands.push_back(argv[i]);
    }
  }
  if (operands.size() != 1) {
    report("who takes one NUMBER to look for (kestrano who --help)");
    return EXIT_ERROR;
  }
  // A directory made before the number index gets it now, when no other copy is at work.
  if (access(index_file_name(NUMBER_INDEX).c_str(), F_OK) != 0) {
    char region[PHONE_REGION_SIZE];
    if (!region_for_new_index(region)) return EXIT_ERROR;
    int result = 0;
    if (number_index_make(region, &result) == NUMBER_INDEX_FAILED)
      report("the number index cannot be made here (error %d, step %d)", result, db_detail_code());
  }
  Directory dir;
  if (directory_open(&dir) != EXIT_OK) return EXIT_ERROR;
  if (!number_index_of(&dir)) {
    directory_close(&dir);
    return EXIT_ERROR;
  }
  bool lossy = false;
  std::string stored = key_text(dir.encoding, operands[0], &lossy);
  if (lossy) {  // a character the directory cannot hold: no number stored can be it
    directory_close(&dir);
    return EXIT_NO;
  }
  unsigned char key[NUMBER_KEY_LENGTH];
  number_key(stored.data(), stored.size(), dir.region, key);
  Walk w;
  w.index_number = NUMBER_INDEX;
  w.encoding = p.encoding = dir.encoding;
  w.start.assign(reinterpret_cast<const char*>(key), sizeof key);
  w.exact = w.limited = true;
  return print_matches(&dir, w, &p);
}

int cmd_search(int argc, char** argv) {
  if (wants_help(argc, argv, search_help)) return EXIT_OK;
  Walk w;
  Printer p;
  p.terminal = output_is_terminal();
  std::vector<std::string> operands;
  if (!parse_common(argc, argv, &w, &p, nullptr, &operands, false, nullptr)) return EXIT_ERROR;
  std::string text;
  for (const std::string& o : operands) text += (text.empty() ? "" : " ") + o;
  RecordSearch search;
  if (search_compile(text, &search) == 0) {
    report("search takes the words to look for (kestrano search --help)");
    return EXIT_ERROR;
  }
  Directory dir;
  if (directory_open(&dir) != EXIT_OK) return EXIT_ERROR;
  w.encoding = p.encoding = dir.encoding;
  w.search = &search;
  return print_matches(&dir, w, &p);
}
