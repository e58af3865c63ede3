// init: an empty directory made in the encoding chosen for it (code page 437 unless told
// otherwise), through the file manager's own creation, as the full-screen program's first run
// makes one.

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "cli/cli_internal.h"

namespace {

constexpr const char* init_help =
    "Usage: kestrano init [--encoding utf-8|cp437]\n"
    "\n"
    "Makes an empty directory here: KESTRANS.DBF and its four indexes, and for UTF-8 the\n"
    "code page file KESTRANS.CPG that tells other dBASE readers so. cp437 (code page 437,\n"
    "what every dBASE III reader expects) holds Western European letters only; utf-8 holds\n"
    "names in every script. Without --encoding, KESTRANO_ENCODING decides (code page 437\n"
    "when it is not set). A directory that holds the files already is left as it is\n"
    "(exit status 2); kestrano convert changes an existing directory's encoding.\n";

// The first of the directory's files that is here, or "" when none is.
std::string file_present() {
  struct stat st {};
  if (lstat(DATA_FILE_NAME, &st) == 0) return DATA_FILE_NAME;
  for (int i = 1; i <= INDEX_COUNT; ++i)
    if (lstat(index_file_name(i).c_str(), &st) == 0) return index_file_name(i);
  return "";
}

}  // namespace

int cmd_init(int argc, char** argv) {
  if (wants_help(argc, argv, init_help)) return EXIT_OK;
  int encoding = creation_encoding();
  bool chosen = false;
  for (int i = 1; i < argc; ++i) {
    std::string value;
    bool bad = false;
    if (option_value(argc, argv, &i, "--encoding", &value, &bad)) {
      if (bad) return EXIT_ERROR;
      encoding = encoding_named(value.c_str());
      if (encoding < 0 || value.empty()) {
        report("--encoding takes utf-8 or cp437, not \"%s\"", value.c_str());
        return EXIT_ERROR;
      }
      chosen = true;
    } else {
      report("init: unexpected %s (kestrano init --help)", argv[i]);
      return EXIT_ERROR;
    }
  }
  if (!chosen && encoding < 0) {
    report("%s must be utf-8 or cp437, not \"%s\"", ENCODING_VARIABLE, getenv(ENCODING_VARIABLE));
    return EXIT_ERROR;
  }
  std::string present = file_present();
  if (!present.empty()) {
    report("%s is here already: this directory has its files (nothing was changed)",
           present.c_str());
    return EXIT_ERROR;
  }
  fm_set_create_encoding(encoding);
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
  return EXIT_OK;
}
