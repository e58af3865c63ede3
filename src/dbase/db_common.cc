// Library settings, error recording, whole-buffer I/O, the lock primitives and the numeric
// conversions of the storage library.
//
// The lock regions are decided in the lock table of dbase.h (dbase_internal.h names them);
// the primitives are base_lock.h's.
//
// Detail codes: one per failing site, all in the table of db_detail.h. db_fail records one in
// the failing handle and as the process's most recent failure.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <charconv>
#include <cstring>
#include <string>

#include "dbase/dbase.h"
#include "dbase/db_dir_internal.h"
#include "dbase/dbase_internal.h"

namespace dbase_internal {
namespace {

constexpr int OP_COUNT = DB_OP_CLOSE + 1;

struct DbState {
  int lock_mode = 0;
  bool durable = true;
  int detail = 0;
  int last_errno = 0;
  bool armed[OP_COUNT] = {};
  int armed_result[OP_COUNT] = {};
  long page_reads = 0;
  long system_calls = 0;
  uint64_t journal_limit = uint64_t(4) << 20;
  bool stopped = false;  // the test's stop point was reached once (db_crash_point)
};

constinit DbState state;

}  // namespace

int db_fail(DbError* where, int result, DbDetail detail, int err) {
  if (where) {
    where->detail = detail;
    where->err = err;
  }
  state.detail = detail;
  state.last_errno = err;
  return result;
}

bool db_injected(DbOp op, int* result, DbError* where) {
  if (op <= DB_OP_NONE || op >= OP_COUNT || !state.armed[op]) return false;
  state.armed[op] = false;
  *result = db_fail(where, state.armed_result[op], db_injected_detail(op));
  return true;
}

bool db_durable() { return state.durable; }
uint64_t db_journal_limit() { return state.journal_limit; }
void db_note_page_read() { ++state.page_reads; }
void db_note_system_call() { ++state.system_calls; }
int db_lock_mode() { return state.lock_mode; }

bool read_at(int fd, void* buffer, size_t size, off_t offset, size_t* got) {
  auto* p = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ++state.system_calls;
    ssize_t n = pread(fd, p + done, size - done, offset + off_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (got) *got = done;
      return false;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  if (got) *got = done;
  if (done < size) {
    errno = 0;
    return false;
  }
  return true;
}

bool write_at(int fd, const void* buffer, size_t size, off_t offset) {
  const auto* p = static_cast<const unsigned char*>(buffer);
  size_t done = 0;
  while (done < size) {
    long n = io_write(fd, p + done, size - done, offset + off_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += size_t(n);
  }
  return true;
}

static int caller_tries() {
  return state.lock_mode <= 0 ? 1 : (state.lock_mode > 10000 ? 10000 : state.lock_mode);
}

int region_lock_caller(int fd, off_t start) {
  return region_lock_retry(fd, start, F_WRLCK, caller_tries(), 1000);
}

int region_test_caller(int fd, off_t start) {
  return db_retry(caller_tries(), 1000, [&](int) {
    db_note_system_call();
    int r = base_region_test(fd, start, F_WRLCK);
    return r == BASE_LOCK_OK ? DB_OK : r == BASE_LOCK_HELD ? DB_LOCKED : DB_ERR_IO;
  });
}

// A missing name is created exclusively; an existing one is opened without following a
// symlink and written over only when it is a plain file of one link. So a symlink or a hard
// link planted at the name (in a directory others can write to) never makes the library
// write the file it points to, and a name made between the two opens is not followed
// either (O_NOFOLLOW on the second).
static int open_new_file(const char* path, int* out, bool* made, DbDetail open_detail,
                         DbDetail kind_detail) {
  *made = false;
  int fd = io_create(path);
  if (fd >= 0) *made = true;
  if (fd < 0 && errno == EEXIST) fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return db_fail(errno == ENOENT ? DB_ERR_NOT_FOUND : DB_ERR_OPEN, open_detail, errno);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    int err = errno;
    close(fd);
    return db_fail(DB_ERR_OPEN, kind_detail, err);
  }
  *out = fd;
  return DB_OK;
}

int db_write_new_file(const char* path, const unsigned char* image, size_t size,
                      DbDetail open_detail, DbDetail kind_detail, DbDetail io_detail) {
  int fd = -1;
  bool made = false;
  int r = open_new_file(path, &fd, &made, open_detail, kind_detail);
  if (r != DB_OK) return r;
  bool ok = write_at(fd, image, size, 0) && ftruncate(fd, off_t(size)) == 0;
  int err = errno;
  if (ok && db_durable() && io_sync(fd) != 0) {
    ok = false;
    err = errno;
  }
  // A new name lasts a power loss only once its folder is flushed.
  if (ok && made && db_durable() && sync_folder_of(path) != 0) {
    ok = false;
    err = errno;
  }
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return db_fail(DB_ERR_IO, io_detail, err);
  return DB_OK;
}


int file_stat(int fd, struct stat* st) {
  ++state.system_calls;
  return fstat(fd, st);
}

off_t file_length(int fd) {
  ++state.system_calls;
  return lseek(fd, 0, SEEK_END);
}

int db_open_regular(const char* path, int* fd, DbDetail open_detail, DbDetail stat_detail) {
  int f = open(path, O_RDWR | O_CLOEXEC);
  if (f < 0) return db_fail(errno == ENOENT ? DB_ERR_NOT_FOUND : DB_ERR_OPEN, open_detail, errno);
  struct stat st {};
  if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = errno;
    close(f);
    return db_fail(DB_ERR_OPEN, stat_detail, err);
  }
  *fd = f;
  return DB_OK;
}

}  // namespace dbase_internal

using namespace dbase_internal;

void db_set_lock_mode(int mode) { state.lock_mode = mode < 0 ? 0 : mode; }
void db_set_durable(bool durable) { state.durable = durable; }
long db_get_journal_limit() { return long(state.journal_limit); }

void db_set_journal_limit(long bytes) {
  state.journal_limit = bytes < 1024 ? 1024 : uint64_t(bytes);
}
int db_detail_code() { return state.detail; }
int db_last_errno() { return state.last_errno; }
long db_page_reads() { return state.page_reads; }
long db_system_calls() { return state.system_calls; }

const DbDetailEntry* db_detail_entry(int code) {
  for (const DbDetailEntry& e : DB_DETAILS)
    if (e.code == code) return &e;
  return nullptr;
}

void db_test_fail_next(DbOp op, int result) {
  if (op <= DB_OP_NONE || op >= OP_COUNT) return;
  state.armed[op] = true;
  state.armed_result[op] = result;
}

// ---------------------------------------------------------------- conversions
namespace {

// A decimal number as text: leading blanks and tabs, optional sign, digits, optional point
// and digits, optional exponent (written by %g for very large or small reals).
struct Decimal {
  bool negative = false;
  std::string digits;  // integer and fraction digits together, as written
  int point = 0;       // how many of digits stand before the point (after the exponent)
  bool any = false;    // at least one digit
};

Decimal parse_decimal(const char* text) {
  Decimal d;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '+' || *p == '-') d.negative = (*p++ == '-');
  while (*p >= '0' && *p <= '9') {
    if (d.digits.size() < 400) d.digits.push_back(*p);
    d.point = int(d.digits.size());
    d.any = true;
    ++p;
  }
  if (*p == '.') {
    ++p;
    while (*p >= '0' && *p <= '9') {
      if (d.digits.size() < 400) d.digits.push_back(*p);
      d.any = true;
      ++p;
    }
  }
  if (d.any && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    bool eneg = false;
    if (*q == '+' || *q == '-') eneg = (*q++ == '-');
    if (*q >= '0' && *q <= '9') {
      int e = 0;
      while (*q >= '0' && *q <= '9') {
        if (e < 10000) e = e * 10 + (*q - '0');
        ++q;
      }
      d.point += eneg ? -e : e;
    }
  }
  return d;
}

}  // namespace

int db_numeric_key(const char* text, unsigned char* dest) {
  if (!text || !dest) return db_fail(DB_ERR_ARG, DETAIL_NUMERIC_KEY_ARG);
  if (dest[0] != 'N')
    return db_fail(DB_ERR_ARG, DETAIL_NUMERIC_KEY_TYPE);  // date keys are not supported
  Decimal d = parse_decimal(text);
  double value = 0.0;
  if (d.any) {
    std::string s = d.negative ? "-" : "";
    s += d.digits.empty() ? "0" : d.digits;
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) about "e" + string.
    s.push_back('e');
    s.append(std::to_string(d.point - int(d.digits.size())));
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    (void)end;
    if (ec == std::errc::result_out_of_range) {
      // Too small rounds to zero; too large cannot be a dBASE number.
      bool tiny = d.point < 0;
      if (!tiny) return db_fail(DB_ERR_ARG, DETAIL_NUMERIC_KEY_RANGE);
      value = 0.0;
    } else if (ec != std::errc()) {
      return db_fail(DB_ERR_ARG, DETAIL_NUMERIC_KEY_PARSE);
    }
  }
  if (value == 0.0) value = 0.0;  // no negative zero: its bytes would differ from 0's
  uint64_t bits;
  static_assert(sizeof bits == sizeof value);
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < 8; ++i) dest[i] = static_cast<unsigned char>(bits >> (8 * i));
  return DB_OK;
}

int db_format_numeric(const char* text, int width, int decimals, char* dest) {
  if (!text || !dest || width < 1 || width > 255 || decimals < 0 || decimals >= width)
    return db_fail(DB_ERR_ARG, DETAIL_FORMAT_ARG);
  Decimal d = parse_decimal(text);
  std::memset(dest, ' ', size_t(width));
  if (!d.any) return DB_OK;  // a blank field
  if (d.point > 300) return db_fail(DB_ERR_FULL, DETAIL_FORMAT_EXPONENT);
  // Integer and fraction digits, the fraction one digit longer than wanted for rounding.
  std::string int_part, frac;
  int n = int(d.digits.size());
  for (int i = 0; i < d.point; ++i) int_part.push_back(i < n ? d.digits[size_t(i)] : '0');
  for (int i = d.point; int(frac.size()) < decimals + 1; ++i)
    frac.push_back(i >= 0 && i < n ? d.digits[size_t(i)] : '0');
  bool round_up = frac.back() >= '5';
  frac.pop_back();
  if (int_part.empty()) int_part.push_back('0');
  if (round_up) {
    int i = int(frac.size()) - 1;
    for (; i >= 0; --i) {
      if (frac[size_t(i)] == '9') {
        frac[size_t(i)] = '0';
      } else {
        ++frac[size_t(i)];
        break;
      }
    }
    if (i < 0) {
      int j = int(int_part.size()) - 1;
      for (; j >= 0; --j) {
        if (int_part[size_t(j)] == '9') {
          int_part[size_t(j)] = '0';
        } else {
          ++int_part[size_t(j)];
          break;
        }
      }
      if (j < 0) int_part.insert(int_part.begin(), '1');
    }
  }
  size_t lead = int_part.find_first_not_of('0');
  int_part = lead == std::string::npos ? "0" : int_part.substr(lead);
  bool zero = int_part == "0" && frac.find_first_not_of('0') == std::string::npos;
  std::string out = (d.negative && !zero) ? "-" : "";
  out += int_part;
  if (decimals > 0) out += "." + frac;
  if (int(out.size()) > width && int_part == "0" && decimals > 0) {
    out = (d.negative && !zero) ? "-." : ".";  // dBASE also writes .50 when 0.50 does not fit
    out += frac;
  }
  if (int(out.size()) > width)
    return db_fail(DB_ERR_FULL, DETAIL_FORMAT_WIDTH);  // the field stays blank
  std::memcpy(dest + (width - int(out.size())), out.data(), out.size());
  return DB_OK;
}

int db_read_numeric(const char* field, int width, char* text) {
  if (!field || !text || width < 0) return db_fail(DB_ERR_ARG, DETAIL_READ_NUMERIC_ARG);
  int i = 0;
  while (i < width && field[i] == ' ') ++i;
  int k = 0;
  while (i < width && field[i] != '\0') text[k++] = field[i++];
  text[k] = '\0';
  return DB_OK;
}

void db_crash_point(const char* name) {
  const char* at = getenv("KESTRANO_CRASH_AT");
  if (at && name && std::strcmp(at, name) == 0) kill(getpid(), SIGKILL);
  const char* stop = getenv("KESTRANO_STOP_AT");
  if (stop && name && !state.stopped && std::strcmp(stop, name) == 0) {
    state.stopped = true;
    kill(getpid(), SIGSTOP);
  }
}
