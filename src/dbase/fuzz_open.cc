// libFuzzer target: opening and reading data and index files built from the input.
// First byte: bit 0 chooses DBF or NDX, bit 1 also adds and removes keys in the index.
// The rest is the file. Everything must end in a result, never a crash or a hang.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "dbase/dbase.h"

namespace {

std::string scratch_file() {
  static std::string path;
  if (path.empty()) {
    char dir[] = "/tmp/kestrano_fuzz_XXXXXX";
    if (!mkdtemp(dir)) abort();
    path = std::string(dir) + "/F";
  }
  return path;
}

void fuzz_dbf(const char* path) {
  DbfFile* f = nullptr;
  if (dbf_open(path, &f) != DB_OK) return;
  int length = 0;
  dbf_record_length(f, &length);
  long count = 0;
  dbf_record_count(f, &count);
  unsigned char* buf = new unsigned char[size_t(length) + 1];
  for (long n = 0; n <= count + 1 && n < 64; ++n) {
    int deleted;
    dbf_read(f, n, buf, &deleted);
  }
  for (int i = 0; i < dbf_field_count(f); ++i) {
    DbfField fd;
    dbf_field(f, i, &fd);
  }
  if (count < 64) dbf_write(f, DB_APPEND_RECNO, buf);
  delete[] buf;
  dbf_close(f);
}

void fuzz_ndx(const char* path, const uint8_t* data, size_t size, bool write) {
  NdxFile* ix = nullptr;
  if (ndx_open(path, &ix) != DB_OK) return;
  unsigned char key[DB_MAX_KEY] = {};
  size_t len = size_t(ndx_key_length(ix));
  std::memcpy(key, data + (size > 600 ? 520 : 0), len < size ? len : size);
  long recno;
  unsigned char out[DB_MAX_KEY];
  ndx_find(ix, key);
  for (int i = 0; i < 40; ++i) ndx_next(ix, out, &recno);
  for (int i = 0; i < 80; ++i) ndx_prev(ix, out, &recno);
  ndx_current(ix, out, &recno);
  if (write) {
    for (long r = 1; r <= 20; ++r) {
      key[0] = uint8_t(key[0] + r);
      ndx_add(ix, key, r);
    }
    ndx_remove(ix, key, 20);
    ndx_find(ix, key);
    for (int i = 0; i < 30; ++i) ndx_next(ix, out, &recno);
  }
  ndx_close(ix);
  char report[128];
  ndx_check(path, report, sizeof report);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  db_set_durable(false);
  std::string path = scratch_file();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  if (size > 1) std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);
  if (data[0] & 1) fuzz_ndx(path.c_str(), data + 1, size - 1, data[0] & 2);
  else fuzz_dbf(path.c_str());
  return 0;
}
