// init and convert: a directory's encoding chosen when its files are made (code page 437
// unless told otherwise), through the file manager's own creation as the full-screen
// program's first run makes one, and changed afterwards by writing the files anew in the
// other encoding beside the old and putting them in place through the directory's marked
// set of renames, as pack does.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli_internal.h"

namespace {

constexpr const char* init_help =
    "Usage: kestrano init [--encoding utf-8|cp437] [--region CC]\n"
    "\n"
    "Makes an empty directory here: KESTRANS.DBF, its four field indexes and its number\n"
    "index, and for UTF-8 the code page file KESTRANS.CPG that tells other dBASE readers\n"
    "so. cp437 (code page 437, what every dBASE III reader expects) holds Western European\n"
    "letters only; utf-8 holds names in every script. Without --encoding, KESTRANO_ENCODING\n"
    "decides (code page 437 when it is not set). --region CC (an ISO 3166 code such as DE,\n"
    "GB or US; without it KESTRANO_REGION's, or none) is the country whose numbers written\n"
    "without their country code are meant, so that \"030 1234567\" and \"+49 30 1234567\"\n"
    "are one number (kestrano region changes it later). A directory that holds the files\n"
    "already is left as it is (exit status 2); kestrano convert changes an existing\n"
    "directory's encoding.\n";

constexpr const char* convert_help =
    "Usage: kestrano convert --encoding utf-8|cp437 [--transliterate]\n"
    "\n"
    "Writes the directory anew in the other encoding: utf-8 keeps names in every script,\n"
    "cp437 (code page 437) what every dBASE III reader expects. It needs the directory\n"
    "alone, as pack does; the journal is applied first, and the new files are written\n"
    "beside the old and put in place together, so an interruption leaves the old set or\n"
    "the new. Record numbers and deleted records stay as they are. A value that the new\n"
    "encoding cannot hold stops the conversion, naming its records (nothing is changed):\n"
    "a letter code page 437 lacks, or a name that no longer fits its field's bytes in\n"
    "UTF-8. With --transliterate such letters are written in their plain form (l for\n"
    "\xC5\x82) or as ?, each reported.\n";

// The first of the directory's files that is here, or "" when none is.
std::string file_present() {
  struct stat st {};
  if (lstat(DATA_FILE_NAME, &st) == 0) return DATA_FILE_NAME;
  for (int i = 1; i <= NUMBER_INDEX; ++i)
    if (lstat(index_file_name(i).c_str(), &st) == 0) return index_file_name(i);
  return "";
}

// True when argv[*i] is --encoding (moving *i past its value): *encoding the one it names,
// or *bad after reporting a value that names none.
bool encoding_option(int argc, char** argv, int* i, int* encoding, bool* bad) {
  std::string value;
  if (!option_value(argc, argv, i, "--encoding", &value, bad)) return false;
  if (*bad) return true;
  *encoding = value.empty() ? -1 : encoding_named(value.c_str());
  if (*encoding < 0) {
    report("--encoding takes utf-8 or cp437, not \"%s\"", value.c_str());
    *bad = true;
  }
  return true;
}

}  // namespace

int cmd_init(int argc, char** argv) {
  if (wants_help(argc, argv, init_help)) return EXIT_OK;
  int encoding = creation_encoding();
  bool chosen = false;
  char region[PHONE_REGION_SIZE] = "";
  bool region_chosen = false;
  for (int i = 1; i < argc; ++i) {
    bool bad = false;
    std::string value;
    if (encoding_option(argc, argv, &i, &encoding, &bad)) {
      if (bad) return EXIT_ERROR;
      chosen = true;
    } else if (option_value(argc, argv, &i, "--region", &value, &bad)) {
      if (bad || !region_option(value, region)) return EXIT_ERROR;
      region_chosen = true;
    } else {
      report("init: unexpected %s (kestrano init --help)", argv[i]);
      return EXIT_ERROR;
    }
  }
  if (!chosen && encoding < 0) {
    report("%s must be utf-8 or cp437, not \"%s\"", ENCODING_VARIABLE, getenv(ENCODING_VARIABLE));
    return EXIT_ERROR;
  }
  if (!region_chosen && !region_for_new_index(region)) return EXIT_ERROR;
  std::string present = file_present();
  if (!present.empty()) {
    report("%s is here already: this directory has its files (nothing was changed)",
           present.c_str());
    return EXIT_ERROR;
  }
  fm_set_create_encoding(encoding);
  use_number_index(region);
  char base[DIR_BASE_SIZE];
  std::snprintf(base, sizeof base, "%s", DIRECTORY_BASE_NAME);
  int file = fm_open(base, RECORD_IMAGE_LENGTH, 1, directory_keys, FIELD_COUNT, directory_fields());
  if (file < 0) {
    report("the directory cannot be made here");
    return EXIT_ERROR;
  }
  int made = fm_text_encoding(file);
  if (fm_close(file) != 0) return EXIT_ERROR;
  if (made != encoding) {
    // Another copy made the files between the look above and the creation.
    report("another copy made the directory meanwhile, in %s",
           made == TEXT_UTF8 ? "UTF-8" : "code page 437");
    return EXIT_ERROR;
  }
  std::printf("an empty directory that stores %s\n",
              made == TEXT_UTF8 ? "UTF-8" : "code page 437");
  if (region[0]) std::printf("its numbers are read under the region %s\n", region);
  return EXIT_OK;
}

namespace {

// The record's name for reports: its telephone, else its names.
std::string who_of(const Record& r, int encoding) {
  std::string who = text_stored_to_utf8(encoding, r.field[F_TELEPHONE]);
  if (who.empty()) who = text_stored_to_utf8(encoding, r.field[F_FIRST] + " " + r.field[F_LAST]);
  return who;
}

// One record's image converted from one encoding into the other, field by field; false with
// the reasons in *problems when a value cannot be held as it is (unless transliterate, then
// the changes go to *changes; a deleted record is converted quietly, as well as it goes).
bool convert_image(const unsigned char* from, int from_encoding, int to_encoding, bool transliterate,
                   bool deleted, unsigned char* to, std::vector<std::string>* problems,
                   std::vector<std::string>* changes) {
  const Record r = record_from_image(from);
  std::memset(to, ' ', RECORD_IMAGE_LENGTH);
  bool ok = true;
  for (int f = 0; f < FIELD_COUNT; ++f) {
    const FieldSpec& field = field_specs[f];
    const std::string utf8 = text_stored_to_utf8(from_encoding, r.field[f]);
    const StoredValue v = directory_stored_value(to_encoding, FieldId(f), utf8);
    std::string what;
    if ((v.replaced || v.transliterated) && to_encoding != TEXT_UTF8) what = "has letters code page 437 lacks";
    if (v.cut && what.empty()) what = "does not fit its " + std::to_string(field.width) + " bytes";
    if (!what.empty() && !deleted) {
      if (transliterate && to_encoding != TEXT_UTF8) {
        changes->push_back(std::string(field.title) + " \"" + utf8 + "\" written as \"" +
                           text_stored_to_utf8(to_encoding, v.bytes) + "\"");
      } else {
        problems->push_back(std::string(field.title) + " \"" + utf8 + "\" " + what);
        ok = false;
      }
    }
    std::memcpy(to + field.offset, v.bytes.data(), v.bytes.size());
  }
  return ok;
}

// The code page file as the encoding wants it, beside data files that are already in it.
int complete_marking(int encoding) {
  int r = encoding == TEXT_UTF8 ? dbf_write_code_page(DATA_FILE_NAME)
          : dbf_text_is_utf8(DATA_FILE_NAME, 0) ? dbf_remove_code_page(DATA_FILE_NAME)
                                                : DB_OK;
  if (r != DB_OK) report("%s cannot be made to say so (error %d, step %d)", CODE_PAGE_FILE_NAME, r,
                         db_detail_code());
  return r == DB_OK ? EXIT_OK : EXIT_ERROR;
}

const char* encoding_name(int encoding) { return encoding == TEXT_UTF8 ? "UTF-8" : "code page 437"; }

}  // namespace

int cmd_convert(int argc, char** argv) {
  if (wants_help(argc, argv, convert_help)) return EXIT_OK;
  int target = -1;
  bool transliterate = false;
  for (int i = 1; i < argc; ++i) {
    bool bad = false;
    if (encoding_option(argc, argv, &i, &target, &bad)) {
      if (bad) return EXIT_ERROR;
    } else if (std::strcmp(argv[i], "--transliterate") == 0) {
      transliterate = true;
    } else {
      report("convert: unexpected %s (kestrano convert --help)", argv[i]);
      return EXIT_ERROR;
    }
  }
  if (target < 0) {
    report("convert needs --encoding utf-8 or cp437 (kestrano convert --help)");
    return EXIT_ERROR;
  }
  Directory dir;
  if (directory_open_alone(&dir, DB_DIR_EXCLUSIVE) != EXIT_OK) return EXIT_ERROR;
  const int source = dir.encoding;
  if (source == target) {
    directory_close(&dir);
    if (complete_marking(target) != EXIT_OK) return EXIT_ERROR;
    std::printf("the directory stores %s already: nothing to convert\n", encoding_name(target));
    return EXIT_OK;
  }
  if (!region_kept(dir.region)) {
    directory_close(&dir);
    return EXIT_ERROR;
  }

  DbfFile* data = dir.data;
  long count = 0;
  std::string error;
  bool ok = dbf_record_count(data, &count) == DB_OK;
  if (!ok) error = "the record count cannot be read";
  // Every record converted in memory first: a value that cannot be held stops it all before
  // a file is written.
  std::vector<unsigned char> images;
  std::vector<bool> deleted_records;
  std::vector<std::string> refused;
  long changed = 0;
  unsigned char image[RECORD_IMAGE_LENGTH];
  for (long n = 1; ok && n <= count; ++n) {
    int deleted = 0;
    int r = dbf_read(data, n, image, &deleted);
    if (r != DB_OK) {
      ok = false;
      error = "record " + std::to_string(n) + " cannot be read (error " + std::to_string(r) + ")";
      break;
    }
    std::vector<std::string> problems, changes;
    size_t at = images.size();
    images.resize(at + RECORD_IMAGE_LENGTH);
    if (!convert_image(image, source, target, transliterate, deleted != 0, images.data() + at,
                       &problems, &changes)) {
      for (const std::string& p : problems)
        refused.push_back("record " + std::to_string(n) + " (" + who_of(record_from_image(image), source) +
                          "): " + p);
    }
    for (const std::string& c : changes) {
      report("record %ld (%s): %s", n, who_of(record_from_image(image), source).c_str(), c.c_str());
      ++changed;
    }
    deleted_records.push_back(deleted != 0);
  }
  if (ok && !refused.empty()) {
    for (const std::string& line : refused) report("%s", line.c_str());
    report("%zu value%s cannot be held in %s; nothing was changed%s", refused.size(),
           refused.size() == 1 ? "" : "s", encoding_name(target),
           target == TEXT_UTF8 ? " (shorten them first)"
                               : " (kestrano convert --encoding cp437 --transliterate writes "
                                 "them in their plain form)");
    directory_close(&dir);
    return EXIT_ERROR;
  }

  // The new data file with the same fields and the other language driver, every record in
  // its place, then the indexes of its keys (which order differently in the other encoding).
  std::vector<std::string> names;
  DbfField fields[FIELD_COUNT];
  for (int f = 0; ok && f < FIELD_COUNT; ++f) dbf_field(data, f, &fields[f]);
  const std::string new_data = new_name(DATA_FILE_NAME);
  DbfFile* converted = nullptr;
  if (ok) {
    remove_new_files();
    int r = dbf_create(new_data.c_str(), FIELD_COUNT, fields,
                       target == TEXT_UTF8 ? DB_LANGUAGE_UTF8 : DB_LANGUAGE_CP437);
    if (r == DB_OK) r = dbf_open(new_data.c_str(), &converted);
    if (r != DB_OK) {
      ok = false;
      error = "cannot create " + new_data + " (error " + std::to_string(r) + ")";
    }
  }
  for (long n = 1; ok && n <= count; ++n) {
    int r = dbf_write(converted, DB_APPEND_RECNO, images.data() + size_t(n - 1) * RECORD_IMAGE_LENGTH);
    if (r == DB_OK && deleted_records[size_t(n - 1)]) r = dbf_mark_deleted(converted, n);
    if (r != DB_OK) {
      ok = false;
      error = "record " + std::to_string(n) + " cannot be written (error " + std::to_string(r) + ")";
    }
  }
  dbf_close(data);
  dir.data = nullptr;
  if (ok && dbf_flush(converted) != DB_OK) {
    ok = false;
    error = "cannot write " + new_data;
  }
  long entries = 0;
  if (ok) ok = build_new_indexes(converted, dir.region, &names, &entries, &error);
  names.push_back(DATA_FILE_NAME);
  if (converted && dbf_close(converted) != DB_OK && ok) {
    ok = false;
    error = "cannot write " + new_data;
  }
  // A UTF-8 directory's code page file comes with the set; a code page 437 one's goes after.
  if (ok && target == TEXT_UTF8) {
    int r = dbf_write_code_page(DATA_FILE_NAME, ".new");
    if (r != DB_OK) {
      ok = false;
      error = "cannot write " + new_name(CODE_PAGE_FILE_NAME) + " (error " + std::to_string(r) + ")";
    }
    names.push_back(CODE_PAGE_FILE_NAME);
  }
  ok = finish_set(ok, &dir, names, &error);
  directory_close(&dir);
  if (!ok) {
    report("%s", error.c_str());
    return EXIT_ERROR;
  }
  cli_crash_point("swapped");
  if (target != TEXT_UTF8 && complete_marking(target) != EXIT_OK) return EXIT_ERROR;
  std::printf("converted %ld records to %s", count, encoding_name(target));
  if (changed) std::printf(" (%ld value%s transliterated)", changed, changed == 1 ? "" : "s");
  std::printf("\n");
  return EXIT_OK;
}
