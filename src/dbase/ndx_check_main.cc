// ndxcheck_tool FILE.NDX...: runs the library's invariant checker on each file and prints
// its one-line report. Exit status 0 when every file is valid, 1 otherwise, 2 on usage.

#include <cstdio>

#include "dbase/dbase.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ndxcheck_tool FILE.NDX...\n");
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    char report[256];
    int r = ndx_check(argv[i], report, sizeof report);
    std::printf("%s: %s (result %d, detail %d)\n", argv[i], report, r, r ? db_detail_code() : 0);
    if (r != DB_OK) status = 1;
  }
  return status;
}
