// export: the live records in the data file's order (the order they were added) as CSV
// (RFC 4180, a header row), vCard 3.0 (RFC 2426) or 4.0 (RFC 6350), to standard output, a
// file, or a vdir of one card per file for programs such as khard.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "base/base.h"
#include "carddav/vcard.h"
#include "cli/cli_internal.h"
#include "sync/sync.h"

namespace {

constexpr const char* export_help =
    "Usage: kestrano export --format csv|vcard3|vcard4 [-o FILE]\n"
    "       kestrano export [--format vcard3|vcard4] --vdir DIR\n"
    "\n"
    "Writes the live records in the order they were added: csv is RFC 4180 with the header\n"
    "row First Name,Last Name,Telephone,Company; vcard3 and vcard4 are vCard 3.0 and 4.0\n"
    "with N, FN, ORG, TEL and a UID that stays the card's own (a version 5 UUID of the\n"
    "telephone number). Standard output unless -o names a file (written whole, then renamed\n"
    "into place). --vdir DIR writes one UID.vcf per contact into DIR, replacing or removing\n"
    "only the files an earlier export wrote there (listed in DIR/.kestrano-export, each\n"
    "card before it is written: an export killed or stopped by a full disk leaves its cards\n"
    "its own, and the next export completes the folder); without --format, vCard 3.0. FILE\n"
    "and DIR are taken from where the command runs, whatever -C names.\n";

// Lists, one per line, the card files that an export put in DIR. It is the only evidence of
// ownership: export_vdir replaces or removes nothing that is not named in it.
constexpr const char* MANIFEST = ".kestrano-export";

enum Format { CSV, VCARD3, VCARD4 };

// The card of a record, by the card model; terminal: the values as shown on a terminal (the
// UID is the stored number's all the same). False (nothing made) only for text with a control
// character or that is no UTF-8, which the directory's own writes never store (a file written
// by another program may).
bool record_card(const Record& r, Format format, int encoding, bool terminal, std::string* text) {
  std::string uid = card_uid(text_stored_to_utf8(encoding, r.field[F_TELEPHONE]));
  VcardCard card;
  if (vcard_new(format == VCARD3 ? "3.0" : "4.0", format == VCARD3 ? uid : "urn:uuid:" + uid,
                shown_field(r.field[F_FIRST], encoding, terminal),
                shown_field(r.field[F_LAST], encoding, terminal),
                shown_field(r.field[F_COMPANY], encoding, terminal),
                {shown_field(r.field[F_TELEPHONE], encoding, terminal)}, &card) != VCARD_OK)
    return false;
  *text = vcard_text(card);
  return true;
}

// Writes text as the whole of path: a temporary beside it, flushed, renamed over it.
bool write_file_whole(const std::string& path, const std::string& text, std::string* error) {
  std::string temp = path + ".kestrano-tmp";
  int err = write_new_file(temp.c_str(), text.data(), text.size());
  if (err == 0 && rename(temp.c_str(), path.c_str()) != 0) {
    err = errno;
    unlink(temp.c_str());
  }
  if (err != 0) *error = "cannot write " + path + ": " + failure_reason(err);
  return err == 0;
}

// A file that is missing or cannot be read counts as different, so the caller goes on to write it.
bool same_content(const std::string& path, const std::string& text) {
  std::string old, error;
  return read_whole_file(path, &old, &error) && old == text;
}

constexpr long BLOCK_RECORDS = 2048;
constexpr int IMAGE_STRIDE = RECORD_IMAGE_LENGTH + 1;  // with the deletion byte

// Hands every live record's image (without its deletion byte) to visit, in the data file's
// order, reading a block of records at a time. Each block is read under one read section of
// the directory (so no block holds half of another copy's operation) and visited after it.
template <typename Visit>
int each_live_image(Directory* dir, Visit visit) {
  // One buffer serves all the blocks, so an image pointer is good only during its visit; a visitor
  // must copy what it wants to keep.
  std::vector<unsigned char> block(size_t(BLOCK_RECORDS) * IMAGE_STRIDE);
  for (long first = 1;; first += BLOCK_RECORDS) {
    long got = 0;
    int r = read_section_begin(dir);
    if (r == DB_OK) {
      r = dbf_read_many(dir->data, first, BLOCK_RECORDS, block.data(), &got);
      read_section_end(dir);
    }
    // Earlier blocks have already been visited by now, so the caller must discard or withhold what
    // it gathered when this returns an error.
    if (r != DB_OK) {
      report("records from %ld cannot be read (error %d, step %d)", first, r, db_detail_code());
      return EXIT_ERROR;
    }
    for (long k = 0; k < got; ++k) {
      const unsigned char* image = block.data() + size_t(k) * IMAGE_STRIDE;
      // A blank in the deletion byte marks a live record. Passing image + 1 makes the field
      // offsets count from the first field.
      if (image[0] == ' ') visit(image + 1);
    }
    // A short block is the end of the file; a full one is always followed by another read.
    if (got < BLOCK_RECORDS) return EXIT_OK;
  }
}

// One field of a record image as a CSV field in UTF-8, straight from the stored bytes;
// terminal: as shown on a terminal.
void append_csv_field(std::string* out, const unsigned char* p, int width, int encoding,
                      bool terminal) {
  int n = 0;
  while (n < width && p[n] != 0) ++n;
  while (n > 0 && p[n - 1] == ' ') --n;
  if (encoding == TEXT_UTF8) {
    const std::string value = csv_field(std::string(reinterpret_cast<const char*>(p), size_t(n)));
    *out += terminal ? text_escape_for_terminal(value) : value;
    return;
  }
  // Code page 437 has glyphs for CR and LF, so only these two need the quotes.
  bool quote = std::memchr(p, ',', size_t(n)) || std::memchr(p, '"', size_t(n));
  std::string value;
  if (quote) value += '"';
  for (int i = 0; i < n; ++i) {
    unsigned char b = p[i];
    if (b == '"') value += "\"\"";
    else if (b >= 0x20 && b < 0x7F) value += char(b);
    else text_append_utf8(&value, cp437_unicode[b]);
  }
  if (quote) value += '"';
  *out += terminal ? text_escape_for_terminal(value) : value;
}

// Where the export goes: standard output, or a temporary beside FILE renamed over it at the
// end (so an export that fails leaves FILE as it was).
struct Output {
  FILE* stream = stdout;
  std::string path, temp;
  // Once a write fails this stays false, so callers can go on writing and learn the result from
  // output_close.
  bool ok = true;
  void write(const std::string& text) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stream) != text.size()) ok = false;
  }
};

bool output_open(Output* out, const std::string& path) {
  if (path.empty() || path == "-") return true;
  out->path = path;
  out->temp = path + ".kestrano-tmp";
  unlink(out->temp.c_str());
  int fd = open(out->temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  out->stream = fd < 0 ? nullptr : fdopen(fd, "w");
  if (!out->stream) {
    report("cannot create %s: %s", out->temp.c_str(), failure_reason(errno).c_str());
    if (fd >= 0) close(fd);
    return false;
  }
  return true;
}

int output_close(Output* out, bool keep) {
  if (out->path.empty()) return out->ok && keep ? EXIT_OK : EXIT_ERROR;
  bool ok = out->ok && keep && std::fflush(out->stream) == 0 && fsync(fileno(out->stream)) == 0;
  int err = errno;
  if (std::fclose(out->stream) != 0) ok = false;
  if (ok && rename(out->temp.c_str(), out->path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(out->temp.c_str());
    if (keep) report("cannot write %s: %s", out->path.c_str(), failure_reason(err).c_str());
    return EXIT_ERROR;
  }
  return EXIT_OK;
}

// The listing of the cards an export owns, one name a line, written whole and made durable
// with the folder (a card is owned before it is written: see export_vdir).
bool write_manifest(const std::string& vdir, const std::set<std::string>& names, std::string* error) {
  std::string list;
  for (const std::string& name : names) list += name + "\n";
  if (!write_file_whole(vdir + "/" + MANIFEST, list, error)) return false;
  int err = flush_folder(vdir.c_str());
  if (err != 0) *error = "cannot flush " + vdir + ": " + failure_reason(err);
  return err == 0;
}

// One card per contact. A card is listed as ours before it is written: the listing names
// every card this export may write before the first is written, so an export stopped at
// any point (killed, a full disk) leaves every card it wrote owned, and the next export
// replaces them and completes the folder. The listing becomes exactly the cards written
// once they all are.
int export_vdir(const std::string& vdir, const std::vector<Record>& records, Format format,
                int encoding) {
  struct stat st {};
  if (stat(vdir.c_str(), &st) != 0) {
    if (errno != ENOENT || mkdir(vdir.c_str(), 0755) != 0) {
      report("cannot make the vdir %s: %s", vdir.c_str(), failure_reason(errno).c_str());
      return EXIT_ERROR;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    report("%s is not a directory", vdir.c_str());
    return EXIT_ERROR;
  }
  std::set<std::string> ours;  // what an earlier export wrote, or was about to write
  std::string manifest_text, error;
  if (read_whole_file(vdir + "/" + MANIFEST, &manifest_text, &error)) {
    size_t pos = 0;
    while (pos < manifest_text.size()) {
      size_t eol = manifest_text.find('\n', pos);
      if (eol == std::string::npos) eol = manifest_text.size();
      std::string name = manifest_text.substr(pos, eol - pos);
      if (!name.empty() && name.find('/') == std::string::npos) ours.insert(name);
      pos = eol + 1;
    }
  }
  // The cards this export writes: one per number, never over a file it does not own.
  std::vector<std::pair<std::string, const Record*>> cards;
  std::set<std::string> written;
  for (const Record& r : records) {
    const std::string telephone = text_stored_to_utf8(encoding, r.field[F_TELEPHONE]);
    std::string name = card_uid(telephone) + ".vcf";
    if (written.count(name)) {
      report("two records share the telephone \"%s\": only the first is in the vdir",
             telephone.c_str());
      continue;
    }
    if (!ours.count(name) && lstat((vdir + "/" + name).c_str(), &st) == 0) {
      report("%s/%s was not written by kestrano: left as it is", vdir.c_str(), name.c_str());
      continue;
    }
    written.insert(name);
    cards.push_back({name, &r});
  }
  std::set<std::string> claimed = ours;
  claimed.insert(written.begin(), written.end());
  if (claimed != ours && !write_manifest(vdir, claimed, &error)) {
    report("%s; no card was written", error.c_str());
    return EXIT_ERROR;
  }
  cli_crash_point("vdir-claimed");
  int status = EXIT_OK;
  long changed = 0, n = 0;
  for (const auto& [name, record] : cards) {
    std::string path = vdir + "/" + name;
    std::string text;
    if (!record_card(*record, format, encoding, false, &text)) {
      report("the record of telephone \"%s\" makes no card",
             text_stored_to_utf8(encoding, record->field[F_TELEPHONE]).c_str());
      status = EXIT_ERROR;
      break;
    }
    if (!same_content(path, text)) {
      if (!write_file_whole(path, text, &error)) {
        report("%s", error.c_str());
        status = EXIT_ERROR;
        break;
      }
      ++changed;
    }
    cli_crash_point(("vdir-card" + std::to_string(++n)).c_str());
  }
  if (status != EXIT_OK) return status;  // the listing keeps every card claimed
  long removed = 0;
  for (const std::string& name : ours) {
    if (written.count(name)) continue;
    std::string path = vdir + "/" + name;
    if (unlink(path.c_str()) == 0) ++removed;
    unlink((path + ".kestrano-tmp").c_str());  // left by an export that was killed
  }
  cli_crash_point("vdir-removed");
  if (written != claimed && !write_manifest(vdir, written, &error)) {
    report("%s", error.c_str());
    return EXIT_ERROR;
  }
  report("%zu cards in %s (%ld written, %ld removed)", written.size(), vdir.c_str(), changed, removed);
  return EXIT_OK;
}

}  // namespace

int cmd_export(int argc, char** argv) {
  if (wants_help(argc, argv, export_help)) return EXIT_OK;
  std::string format_name, output, vdir;
  for (int i = 1; i < argc; ++i) {
    bool bad = false;
    if (option_value(argc, argv, &i, "--format", &format_name, &bad) ||
        option_value(argc, argv, &i, "--output", &output, &bad) ||
        option_value(argc, argv, &i, "-o", &output, &bad) ||
        option_value(argc, argv, &i, "--vdir", &vdir, &bad)) {
      if (bad) return EXIT_ERROR;
    } else {
      report("export: unexpected %s (kestrano export --help)", argv[i]);
      return EXIT_ERROR;
    }
  }
  output = path_from_start(output);
  vdir = path_from_start(vdir);
  // A vdir is read by vCard 3.0 readers (khard, vdirsyncer) unless told otherwise.
  if (format_name.empty() && !vdir.empty()) format_name = "vcard3";
  Format format;
  if (format_name == "csv") format = CSV;
  else if (format_name == "vcard3") format = VCARD3;
  else if (format_name == "vcard4") format = VCARD4;
  else {
    report("export needs --format csv, vcard3 or vcard4");
    return EXIT_ERROR;
  }
  if (!vdir.empty() && (format == CSV || !output.empty())) {
    report("--vdir writes vCards, and no -o beside it");
    return EXIT_ERROR;
  }
  Directory dir;
  if (directory_open(&dir) != EXIT_OK) return EXIT_ERROR;
  if (!vdir.empty() && sync_keeps_folder(dir.dir, vdir)) {
    // Its cards are the sync's: an export would write over the changes made there.
    report("%s is kept in step by kestrano sync --vdir (KESTRANS.SYN says so): nothing was "
           "exported; kestrano sync --vdir %s brings its changes here and takes this directory's there",
           vdir.c_str(), vdir.c_str());
    directory_close(&dir);
    return EXIT_ERROR;
  }
  if (!vdir.empty()) {
    std::vector<Record> records;
    int status = each_live_image(&dir, [&](const unsigned char* image) {
      records.push_back(record_from_image(image));
    });
    directory_close(&dir);
    return status == EXIT_OK ? export_vdir(vdir, records, format, dir.encoding) : status;
  }
  Output out;
  const bool terminal = (output.empty() || output == "-") && output_is_terminal();
  if (!output_open(&out, output)) {
    directory_close(&dir);
    return EXIT_ERROR;
  }
  std::string text;
  if (format == CSV) {
    for (int f = 0; f < FIELD_COUNT; ++f) text += std::string(f ? "," : "") + field_specs[f].title;
    text += "\r\n";
  }
  bool made_all = true;
  int status = each_live_image(&dir, [&](const unsigned char* image) {
    if (format == CSV) {
      for (int f = 0; f < FIELD_COUNT; ++f) {
        if (f) text += ',';
        append_csv_field(&text, image + field_specs[f].offset, field_specs[f].width, dir.encoding,
                         terminal);
      }
      text += "\r\n";
    } else {
      std::string card;
      if (record_card(record_from_image(image), format, dir.encoding, terminal, &card)) {
        text += card;
      } else {
        report("a record makes no card");
        made_all = false;
      }
    }
    if (text.size() > 65536) {
      out.write(text);
      text.clear();
    }
  });
  directory_close(&dir);
  out.write(text);
  return output_close(&out, status == EXIT_OK && made_all);
}
