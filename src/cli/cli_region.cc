// region: the region the directory reads its telephone numbers under, kept in its number
// index's key expression (docs/formats.md), printed or changed. A change rebuilds the number
// index under the new region beside the old and puts it in place through the directory's
// marked renames, with the directory alone, as repair does: every copy that opens the
// directory afterwards reads the new region from the same file, and none can hold the old
// one meanwhile.

#include <cstring>
#include <string>
#include <vector>

#include "cli/cli_internal.h"

namespace {

constexpr const char* region_help =
    "Usage: kestrano region [CC | --none]\n"
    "\n"
    "Without an argument, prints the region the directory reads its telephone numbers under\n"
    "(an ISO 3166 code such as DE, GB or US), or none. Numbers written without their country\n"
    "code (\"030 1234567\") are read as that country's, so that import, sync and who match\n"
    "them with the same numbers written with it (\"+49 30 1234567\"); without a region only\n"
    "numbers with their country code are read as numbers, the rest compare as their text.\n"
    "\n"
    "With CC, makes CC the directory's region, or with --none takes it away: the number\n"
    "index is rebuilt under it and put in place at once (an interruption leaves the old\n"
    "one or the new). That needs the directory alone: no other copy, full-screen or\n"
    "command, may have it open. The records themselves are not changed: a number is stored\n"
    "as it was given.\n";

}  // namespace

bool region_option(const std::string& value, char* region) {
  if (phone_region_valid(value.c_str())) {
    phone_region_letters(value.c_str(), region);
    return true;
  }
  report("--region takes a region such as DE, GB or US (an ISO 3166 code), not \"%s\"",
         value.c_str());
  return false;
}

int cmd_region(int argc, char** argv) {
  if (wants_help(argc, argv, region_help)) return EXIT_OK;
  std::vector<std::string> operands;
  bool none = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--none") == 0) {
      none = true;
    } else if (argv[i][0] == '-') {
      report("region: unknown option %s (kestrano region --help)", argv[i]);
      return EXIT_ERROR;
    } else {
      operands.push_back(argv[i]);
    }
  }
  if (operands.size() + (none ? 1 : 0) > 1) {
    report("region takes one region, or --none (kestrano region --help)");
    return EXIT_ERROR;
  }
  if (operands.empty() && !none) {
    Directory dir;
    if (directory_open(&dir) != EXIT_OK) return EXIT_ERROR;
    bool indexed = dir.number != nullptr;
    std::printf("%s\n", dir.region[0] ? dir.region : "none");
    directory_close(&dir);
    if (!indexed)
      report("this directory has no number index yet: a copy that opens it alone makes it, "
             "under %s's region", REGION_VARIABLE);
    return EXIT_OK;
  }
  char region[PHONE_REGION_SIZE] = "";
  if (!none) {
    std::string value = operands[0];
    if (!region_option(value, region)) return EXIT_ERROR;
  }
  Directory dir;
  if (directory_open_alone(&dir, DB_DIR_EXCLUSIVE) != EXIT_OK) return EXIT_ERROR;
  char stored[PHONE_REGION_SIZE];
  if (stored_region(stored) > 0 && std::strcmp(stored, region) == 0) {
    directory_close(&dir);
    std::printf("the region is %s already: nothing to change\n", region[0] ? region : "none");
    return EXIT_OK;
  }
  std::string name = index_file_name(NUMBER_INDEX);
  std::string path = new_name(name);
  remove_new_files();
  long entries = 0;
  std::string error;
  int r = index_write(dir.data, NUMBER_INDEX, region, path.c_str(), &entries);
  if (r != DB_OK) error = "cannot write " + path + storage_failure(r, db_detail_code(), db_last_errno());
  dbf_close(dir.data);
  dir.data = nullptr;
  bool ok = finish_set(r == DB_OK, &dir, {name}, &error);
  directory_close(&dir);
  if (!ok) {
    report("%s", error.c_str());
    return EXIT_ERROR;
  }
  std::printf("the region is now %s: %ld numbers indexed under it\n", region[0] ? region : "none",
              entries);
  return EXIT_OK;
}
