// dBASE III data files (.DBF): create, open, layout, read, write, append, mark, locks.
//
// On disk (all integers little-endian, decoded byte by byte):
//   header   0 version (0x03)  1-3 YY MM DD of the last update (YY = year - 1900)
//            4-7 record count (deleted records included)  8-9 header length = offset of
//            record 1  10-11 record length with the deletion byte  12-31 zero, except
//            29, the language driver: 0x01 (code page 437) in the files we create
//   fields   32 bytes each from 32: 0-10 name NUL-padded, 11 type, 12-15 zero,
//            16 width, 17 decimals, 18-31 zero; then 0x0D. Early dBASE III wrote one more
//            byte after the 0x0D, so readers seek to the header length, never compute it.
//   records  at header length + (n-1) * record length: deletion byte ' ' or '*', fields
//   end      0x1A after the last record (also in an empty table; files without it open)
//
// The header's count is read through a read-only shared mapping of the file (db_map.cc),
// which is the page cache pread reads; records by pread; writes go by pwrite. Nothing
// another process can change is kept across calls: the record count is read from
// the header at every operation (once for dbf_lock_read, which locks and reads in one
// operation). An append writes the record and the end mark first and
// the count last, under the record-count lock, so a reader that sees the new count finds
// the record already there. Layout fields (header length, record length) never change for
// a file; each header read checks them again, so a file replaced under us is reported
// corrupt rather than misread.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "base/base.h"
#include "dbase/dbase.h"
#include "dbase/db_dir_internal.h"
#include "dbase/dbase_internal.h"

using namespace dbase_internal;

namespace {

constexpr int MAX_FIELDS = 255;
constexpr int MAX_RECORD_LENGTH = 65535;  // the header's 16-bit record length
constexpr int OPEN_LOCK_TRIES = 200;     // dbf_open waits at most about 200 ms for an append
constexpr int APPEND_LOCK_TRIES = 200;   // an append without the caller's count lock
constexpr const char* CODE_PAGE_UTF8 = "UTF-8";
constexpr size_t CODE_PAGE_READ_MAX = 64;  // a .CPG is a name and perhaps a line break

}  // namespace

struct DbfFile {
  int fd = -1;
  long header_length = 0;
  long record_length = 0;  // with the deletion byte
  int field_count = 0;
  int language_driver = 0;  // header byte 29, as read at opening
  DbfField fields[MAX_FIELDS] = {};
  bool record_locked = false;
  long locked_recno = 0;
  bool count_locked = false;
  long last_appended = 0;
  bool dirty = false;
  DbError error;  // this handle's last failure (dbf_detail_code, dbf_last_errno)
  // The header's record count is read through a read-only mapping of the file (db_map.cc):
  // it costs no system call and is what pread would read at that moment.
  FileMap map;
  // The directory this file belongs to (dbf_attach): inside its operations writes are
  // staged there and reads see them; its journal makes them durable.
  DbDir* dir = nullptr;
  int dir_number = 0;  // its file number there: 0 the data file, DB_DIR_COMPANION the companion
  // The record count as read in the directory's read section number count_section
  // (dir_section): no copy can change it while that section lasts, so the reads of a pass
  // check it once per section instead of once per record. 0: none kept.
  uint64_t count_section = 0;
  long section_count = 0;
};

namespace {

DbError* err_of(DbfFile* file) { return file ? &file->error : nullptr; }

// The codes of one read of the record count, one block per operation (see db_detail.h).
struct CountDetails {
  DbDetail read, short_read, layout, stat, beyond;
};

void today(unsigned char* ymd) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  ymd[0] = static_cast<unsigned char>(tm.tm_year);  // years since 1900: 126 for 2026
  ymd[1] = static_cast<unsigned char>(tm.tm_mon + 1);
  ymd[2] = static_cast<unsigned char>(tm.tm_mday);
}

bool valid_field(const DbfField& f) {
  size_t len = strnlen(f.name, sizeof f.name);
  if (len == 0 || len > 10) return false;
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(f.name[i]);
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  }
  switch (f.type) {
    case 'C': return f.width >= 1 && f.width <= 254 && f.decimals == 0;
    case 'N': return f.width >= 1 && f.width <= 20 && f.decimals >= 0 &&
                     (f.decimals == 0 || f.decimals <= f.width - 2);
    case 'D': return f.width == 8 && f.decimals == 0;
    case 'L': return f.width == 1 && f.decimals == 0;
    default: return false;
  }
}

long pread_base(void* context, void* buffer, size_t size, off_t offset) {
  size_t got = 0;
  if (!read_at(*static_cast<int*>(context), buffer, size, offset, &got) && errno) return -1;
  return long(got);
}

// Reads as the file stands, with the directory's staged writes of the operation over it.
bool read_bytes(DbfFile* file, void* buffer, size_t size, off_t offset) {
  if (dir_staging(file->dir))
    return dir_read(file->dir, file->dir_number, buffer, size, offset, pread_base, &file->fd);
  return read_at(file->fd, buffer, size, offset, nullptr);
}

// Reads the first size bytes of the header as the file holds them now (with the operation's
// staged writes over them inside one); false with errno as read_at. Outside an operation
// through the mapping: the header lies in the file's first page, which a file cut short
// keeps (bytes past the new end read as zeros there, which the layout check refuses) unless
// it is emptied, and then the guarded copy fails and pread says. Records are read by pread,
// whose short read finds a file cut short inside its last page, where a mapping would show
// zeros.
long map_base(void* context, void* buffer, size_t size, off_t offset) {
  auto* file = static_cast<DbfFile*>(context);
  if (map_read(&file->map, file->fd, buffer, size, offset, 1)) return long(size);
  return pread_base(&file->fd, buffer, size, offset);
}

bool read_header_bytes(DbfFile* file, void* buffer, size_t size) {
  if (dir_staging(file->dir))
    return dir_read(file->dir, file->dir_number, buffer, size, 0, map_base, file);
  return map_read(&file->map, file->fd, buffer, size, 0, 1);
}

// Every read of an attached file happens inside a read section of its directory: the
// caller's, or one taken for the call (which first completes an operation a writer that died
// left half made), given back when the guard goes.
struct OwnSection {
  DbDir* dir = nullptr;
  OwnSection() = default;
  OwnSection(const OwnSection&) = delete;
  OwnSection& operator=(const OwnSection&) = delete;
  ~OwnSection() {
    if (dir) dir_read_leave(dir);
  }
};

int own_section(DbfFile* file, OwnSection* section) {
  if (!file->dir || dir_in_section(file->dir)) return DB_OK;
  int r = dir_read_enter(file->dir);
  if (r != DB_OK) return db_fail(err_of(file), r, DbDetail(db_detail_code()), db_last_errno());
  section->dir = file->dir;
  return DB_OK;
}

// A write through an attached file outside an operation would reach the file without the
// journal (a kill could leave it half made) and behind the back of every read section that
// trusts what it kept: refused.
int outside_operation(DbfFile* file, DbDetail detail) {
  if (file->dir && !dir_staging(file->dir)) return db_fail(err_of(file), DB_ERR_ARG, detail);
  return DB_OK;
}

// Writes to the file, or stages the write inside an operation of the directory.
int write_bytes(DbfFile* file, const void* buffer, size_t size, off_t offset, DbDetail detail) {
  if (dir_staging(file->dir))
    return dir_stage(file->dir, err_of(file), file->dir_number, buffer, size, offset);
  if (!write_at(file->fd, buffer, size, offset))
    return db_fail(err_of(file), DB_ERR_IO, detail, errno);
  return DB_OK;
}

// The 32-bit record count from the header now, checked against the layout this handle
// read at opening and against the file's size.
int read_count(DbfFile* file, long* count, const CountDetails& detail) {
  unsigned char h[12];
  if (!read_header_bytes(file, h, sizeof h)) {
    return errno ? db_fail(err_of(file), DB_ERR_IO, detail.read, errno)
                 : db_fail(err_of(file), DB_ERR_CORRUPT, detail.short_read);
  }
  if (get_le16(h + 8) != file->header_length || get_le16(h + 10) != file->record_length)
    return db_fail(err_of(file), DB_ERR_CORRUPT, detail.layout);
  // The file must hold every record it counts: its last byte is read (with the operation's
  // staged writes over the file). A read, not an fstat: asking for the file's times makes the
  // kernel give the next write a fine-grained time, and the inode of every file written after
  // it is then written to the file system's journal again, which doubles what a write costs.
  long n = long(get_le32(h + 4));
  off_t end = off_t(file->header_length) + off_t(n) * off_t(file->record_length);
  unsigned char last;
  if (!read_bytes(file, &last, 1, end - 1)) {
    return errno ? db_fail(err_of(file), DB_ERR_IO, detail.stat, errno)
                 : db_fail(err_of(file), DB_ERR_CORRUPT, detail.beyond);
  }
  *count = n;
  return DB_OK;
}

off_t record_offset(const DbfFile* file, long recno) {
  return off_t(file->header_length) + off_t(recno - 1) * off_t(file->record_length);
}

}  // namespace

int dbf_create(const char* path, int field_count, const DbfField* fields, int language_driver) {
  if (!path || !fields || field_count < 1 || field_count > 128)
    return db_fail(DB_ERR_ARG, DETAIL_DBF_CREATE_ARG);
  if (language_driver < 0 || language_driver > 255)
    return db_fail(DB_ERR_ARG, DETAIL_DBF_CREATE_LANGUAGE);
  long record_length = 1;
  for (int i = 0; i < field_count; ++i) {
    if (!valid_field(fields[i])) return db_fail(DB_ERR_ARG, DETAIL_DBF_CREATE_FIELD);
    record_length += fields[i].width;
  }
  if (record_length > 65535) return db_fail(DB_ERR_ARG, DETAIL_DBF_CREATE_LENGTH);
  size_t header_length = 32 + 32 * size_t(field_count) + 1;
  unsigned char* image = new (std::nothrow) unsigned char[header_length + 1]();
  if (!image) return db_fail(DB_ERR_FULL, DETAIL_DBF_CREATE_MEMORY);
  image[0] = 0x03;
  today(image + 1);
  put_le32(image + 4, 0);
  put_le16(image + 8, uint16_t(header_length));
  put_le16(image + 10, uint16_t(record_length));
  // The language driver byte: the code page of every text the file will hold. Readers that
  // honour it (python3-dbf, spreadsheet programs) then decode accented letters instead of
  // failing on them. Only files made here carry it: no write ever touches it afterwards.
  image[29] = static_cast<unsigned char>(language_driver);
  for (int i = 0; i < field_count; ++i) {
    unsigned char* d = image + 32 + 32 * i;
    size_t len = strnlen(fields[i].name, 10);
    for (size_t k = 0; k < len; ++k) {
      unsigned char c = static_cast<unsigned char>(fields[i].name[k]);
      d[k] = (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
    }
    d[11] = static_cast<unsigned char>(fields[i].type);
    d[16] = static_cast<unsigned char>(fields[i].width);
    d[17] = static_cast<unsigned char>(fields[i].decimals);
  }
  image[header_length - 1] = 0x0D;
  image[header_length] = 0x1A;
  int r = db_write_new_file(path, image, size_t(header_length) + 1, DETAIL_DBF_CREATE_OPEN,
                            DETAIL_DBF_CREATE_KIND, DETAIL_DBF_CREATE_WRITE);
  delete[] image;
  return r;
}

int dbf_open(const char* path, DbfFile** out) {
  int injected;
  if (db_injected(DB_OP_OPEN, &injected)) return injected;
  if (!path || !out) return db_fail(DB_ERR_ARG, DETAIL_DBF_OPEN_ARG);
  int fd;
  if (int r = db_open_regular(path, &fd, DETAIL_DBF_OPEN_OPEN, DETAIL_DBF_OPEN_STAT); r != DB_OK)
    return r;
  struct stat st {};
  // The header is read under the record-count lock (shared), so an append in progress in
  // another process is never half seen. It is held only for the milliseconds of an append.
  int r = region_lock_retry(fd, DBF_LOCK_COUNT, F_RDLCK, OPEN_LOCK_TRIES, 1000);
  if (r != DB_OK) {
    int err = errno;
    close(fd);
    return db_fail(r, DETAIL_DBF_OPEN_LOCK, r == DB_LOCKED ? 0 : err);
  }
  unsigned char h[32];
  size_t got = 0;
  bool ok = read_at(fd, h, sizeof h, 0, &got);
  int err = errno;
  // The size only now, under the lock: an append finished just before must count.
  if (ok && file_stat(fd, &st) != 0) {
    ok = false;
    err = errno;
  }
  DbDetail detail = DETAIL_NONE;
  DbfFile* file = nullptr;
  unsigned char* desc = nullptr;
  if (!ok) {
    detail = err ? DETAIL_DBF_OPEN_READ : DETAIL_DBF_OPEN_SHORT;
  } else {
    long header_length = get_le16(h + 8);
    long record_length = get_le16(h + 10);
    long count = long(get_le32(h + 4));
    if (header_length < 32 + 32 + 1 || header_length > st.st_size) {
      detail = DETAIL_DBF_OPEN_HEADER_LENGTH;
    } else if (record_length < 2) {
      detail = DETAIL_DBF_OPEN_RECORD_LENGTH;
    } else if (header_length + count * record_length > st.st_size) {
      detail = DETAIL_DBF_OPEN_COUNT;
    } else {
      size_t desc_size = size_t(header_length) - 32;
      if (desc_size > size_t(MAX_FIELDS) * 32 + 2) desc_size = size_t(MAX_FIELDS) * 32 + 2;
      desc = new (std::nothrow) unsigned char[desc_size];
      file = new (std::nothrow) DbfFile;
      if (!desc || !file) {
        detail = DETAIL_DBF_OPEN_MEMORY;
      } else if (!read_at(fd, desc, desc_size, 32, nullptr)) {
        err = errno;
        detail = err ? DETAIL_DBF_OPEN_FIELDS_READ : DETAIL_DBF_OPEN_FIELDS_SHORT;
      } else {
        size_t off = 0;
        long sum = 1;
        while (off < desc_size && desc[off] != 0x0D) {
          if (off + 32 > desc_size || file->field_count == MAX_FIELDS) {
            detail = DETAIL_DBF_OPEN_NO_TERMINATOR;  // no terminator inside the header
            break;
          }
          DbfField& f = file->fields[file->field_count++];
          for (int k = 0; k < 10 && desc[off + size_t(k)] != 0; ++k)
            f.name[k] = static_cast<char>(desc[off + size_t(k)]);
          f.type = static_cast<char>(desc[off + 11]);
          f.width = desc[off + 16];
          f.decimals = desc[off + 17];
          sum += f.width;
          off += 32;
        }
        if (!detail && off >= desc_size) detail = DETAIL_DBF_OPEN_NO_TERMINATOR;
        if (!detail && file->field_count == 0) detail = DETAIL_DBF_OPEN_NO_FIELDS;
        if (!detail && sum != record_length)
          detail = DETAIL_DBF_OPEN_WIDTHS;  // descriptors disagree
        file->header_length = header_length;
        file->record_length = record_length;
        file->language_driver = h[29];
      }
    }
  }
  region_unlock(fd, DBF_LOCK_COUNT);
  delete[] desc;
  if (detail) {
    delete file;
    close(fd);
    if (detail == DETAIL_DBF_OPEN_READ || detail == DETAIL_DBF_OPEN_FIELDS_READ)
      return db_fail(DB_ERR_IO, detail, err);
    if (detail == DETAIL_DBF_OPEN_MEMORY) return db_fail(DB_ERR_FULL, detail);
    return db_fail(DB_ERR_CORRUPT, detail);
  }
  file->fd = fd;
  *out = file;
  return DB_OK;
}

int dbf_close(DbfFile* file) {
  int injected;
  if (db_injected(DB_OP_CLOSE, &injected, err_of(file))) return injected;
  if (!file) return db_fail(err_of(file), DB_ERR_ARG, DETAIL_DBF_CLOSE_ARG);
  int result = DB_OK;
  if (file->dirty && !file->dir && db_durable() && io_sync(file->fd) != 0)
    result = db_fail(err_of(file), DB_ERR_IO, DETAIL_DBF_CLOSE_SYNC, errno);
  map_release(&file->map);
  // Closing the descriptor drops this handle's locks (and only this handle's).
  if (close(file->fd) != 0 && result == DB_OK)
    result = db_fail(err_of(file), DB_ERR_IO, DETAIL_DBF_CLOSE_CLOSE, errno);
  delete file;
  return result;
}

int dbf_language_driver(DbfFile* file) { return file ? file->language_driver : 0; }

namespace {

// path with .CPG in place of its extension (or added to a name without one); false when path
// names no file.
bool code_page_path(const char* path, std::string* out) {
  if (!path || !*path) return false;
  std::string name(path);
  size_t slash = name.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  if (base >= name.size()) return false;
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > base) name.resize(dot);
  *out = name + ".CPG";
  return true;
}

// Whether a code page file's text names UTF-8 (the forms GDAL and QGIS write and read).
bool names_utf8(std::string_view text) {
  while (!text.empty() && isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return strcasecmp(std::string(text).c_str(), "UTF-8") == 0 ||
         strcasecmp(std::string(text).c_str(), "UTF8") == 0 || text == "65001";
}

// Up to CODE_PAGE_READ_MAX bytes of a regular file, without following a symlink at the name;
// false when there is none or it cannot be read.
bool read_code_page(const std::string& cpg, std::string* text) {
  int fd = open(cpg.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  char buffer[CODE_PAGE_READ_MAX];
  size_t got = 0;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            (read_at(fd, buffer, sizeof buffer, 0, &got) || errno == 0);
  close(fd);
  if (ok) text->assign(buffer, got);
  return ok;
}

}  // namespace

int dbf_text_is_utf8(const char* path, int language_driver) {
  if (language_driver == DB_LANGUAGE_UTF8) return 1;
  if (language_driver == DB_LANGUAGE_CP437) return 0;
  std::string cpg, text;
  return code_page_path(path, &cpg) && read_code_page(cpg, &text) && names_utf8(text) ? 1 : 0;
}

int dbf_write_code_page(const char* path, const char* suffix) {
  std::string cpg;
  if (!code_page_path(path, &cpg)) return db_fail(DB_ERR_ARG, DETAIL_CODE_PAGE_ARG);
  if (suffix) cpg += suffix;
  const size_t length = strlen(CODE_PAGE_UTF8);
  struct stat st {};
  if (lstat(cpg.c_str(), &st) == 0) {
    std::string text;
    // A symlink, a directory or anything else that is no readable plain file at the name.
    if (!read_code_page(cpg, &text)) return db_fail(DB_ERR_OPEN, DETAIL_CODE_PAGE_KIND, errno);
    if (names_utf8(text)) return DB_OK;
    // Only what a creation of ours leaves when it is killed is completed: nothing, or the
    // start of the name. Anything else is another program's word, left as it is.
    if (text.size() >= length || std::string_view(CODE_PAGE_UTF8).substr(0, text.size()) != text)
      return db_fail(DB_ERR_CORRUPT, DETAIL_CODE_PAGE_OTHER);
  }
  // Made exclusively, or a plain file of one link written over; never through a symlink;
  // flushed, and its folder with it when it is new.
  return db_write_new_file(cpg.c_str(), reinterpret_cast<const unsigned char*>(CODE_PAGE_UTF8),
                           length, DETAIL_CODE_PAGE_OPEN, DETAIL_CODE_PAGE_KIND,
                           DETAIL_CODE_PAGE_WRITE);
}

int dbf_remove_code_page(const char* path) {
  std::string cpg;
  if (!code_page_path(path, &cpg)) return db_fail(DB_ERR_ARG, DETAIL_CODE_PAGE_ARG);
  if (io_unlink(cpg.c_str()) != 0) {
    if (errno == ENOENT) return DB_OK;
    return db_fail(DB_ERR_IO, DETAIL_CODE_PAGE_REMOVE, errno);
  }
  if (db_durable() && sync_folder_of(cpg.c_str()) != 0)
    return db_fail(DB_ERR_IO, DETAIL_CODE_PAGE_DIRECTORY, errno);
  return DB_OK;
}

int dbf_record_length(DbfFile* file, int* length) {
  if (!file || !length) return db_fail(err_of(file), DB_ERR_ARG, DETAIL_DBF_LENGTH_ARG);
  *length = int(file->record_length - 1);
  return DB_OK;
}

int dbf_field_count(DbfFile* file) { return file ? file->field_count : 0; }

int dbf_field(DbfFile* file, int index, DbfField* out) {
  if (!file || !out || index < 0 || index >= file->field_count)
    return db_fail(err_of(file), DB_ERR_ARG, DETAIL_DBF_FIELD_ARG);
  *out = file->fields[index];
  return DB_OK;
}

int dbf_record_count(DbfFile* file, long* count) {
  if (!file || !count) return db_fail(err_of(file), DB_ERR_ARG, DETAIL_DBF_COUNT_ARG);
  OwnSection own;
  if (int s = own_section(file, &own); s != DB_OK) return s;
  long n = 0;
  int r = read_count(file, &n,
                     {DETAIL_DBF_COUNT_READ, DETAIL_DBF_COUNT_SHORT, DETAIL_DBF_COUNT_LAYOUT,
                      DETAIL_DBF_COUNT_STAT, DETAIL_DBF_COUNT_BEYOND});
  if (r != DB_OK) return r;
  *count = n;
  return DB_OK;
}

int dbf_read(DbfFile* file, long recno, unsigned char* buffer, int* deleted) {
  int injected;
  if (db_injected(DB_OP_READ, &injected, err_of(file))) return injected;
  if (!file || !buffer) return db_fail(err_of(file), DB_ERR_ARG, DETAIL_DBF_READ_ARG);
  OwnSection own;
  if (int s = own_section(file, &own); s != DB_OK) return s;
  long count;
  uint64_t section = dir_section(file->dir);
  if (section != 0 && file->count_section == section) {
    count = file->section_count;
  } else {
    int r = read_count(
        file, &count,
        {DETAIL_DBF_READ_COUNT_READ, DETAIL_DBF_READ_COUNT_SHORT, DETAIL_DBF_READ_COUNT_LAYOUT,
         DETAIL_DBF_READ_COUNT_STAT, DETAIL_DBF_READ_COUNT_BEYOND});
    if (r != DB_OK) return r;
    file->count_section = section;
    file->section_count = count;
  }
  if (recno < 1 || recno > count) return db_fail(err_of(file), DB_NO_RECORD, DETAIL_DBF_READ_RECNO);
  // Records of the usual lengths are read onto the stack: a pass reads millions of them.
  unsigned char small[1024];
  unsigned char* image = file->record_length <= long(sizeof small)
                             ? small
                             : new (std::nothrow) unsigned char[size_t(file->record_length)];
  if (!image) return db_fail(err_of(file), DB_ERR_FULL, DETAIL_DBF_READ_MEMORY);
  // Inside a read section no copy of this program can change the file, and the count was
  // checked against its size when the section began: the record is copied out of the
  // mapping, not read by a pread each (a pass reads records all over the file). Only an
  // outside program that cuts the file short within the section, taking no lock, could
  // make a record inside the cut last page read as zeros there; the next section's count
  // check reports the file corrupt.
  off_t offset = record_offset(file, recno);
  size_t length = size_t(file->record_length);
  bool read = section != 0 ? map_read(&file->map, file->fd, image, length, offset, 1)
                           : read_bytes(file, image, length, offset);
  if (!read) {
    int err = errno;
    if (image != small) delete[] image;
    return err ? db_fail(err_of(file), DB_ERR_IO, DETAIL_DBF_READ_IO, err)
               : db_fail(err_of(file), DB_ERR_CORRUPT, DETAIL_DBF_READ_SHORT);
  }
  std::memcpy(buffer, image + 1, size_t(file->record_length - 1));
  if (deleted) *deleted = image[0] != ' ';
  if (image != small) delete[] image;
  return DB_OK;
}

void dbf_prefetch(DbfFile* file, const long* recnos, int count) {
  if (!file || !recnos) return;
  for (int i = 0; i < count; ++i) {
    if (recnos[i] >= 1) map_prefetch(&file->map, record_offset(file, recnos[i]), size_t(file->record_length));
  }
}

int dbf_read_many(DbfFile* file, long first, long count, unsigned char* buffer, long* got) {
  int injected;
  if (db_injected(DB_OP_READ, &injected, err_of(file))) return injected;
  if (!file || !buffer || !got || first < 1 || count < 0)
    return db_fail(err_of(file), DB_ERR_ARG, DETAIL_DBF_MANY_ARG);
  *got = 0;
  OwnSection own;
  if (int s = own_section(file, &own); s != DB_OK) return s;
  long total;
  int r = read_count(
      file, &total,
      {DETAIL_DBF_MANY_COUNT_READ, DETAIL_DBF_MANY_COUNT_SHORT, DETAIL_DBF_MANY_COUNT_LAYOUT,
       DETAIL_DBF_MANY_COUNT_STAT, DETAIL_DBF_MANY_COUNT_BEYOND});
  if (r != DB_OK) return r;
  long n = first > total ? 0 : std::min(count, total - first + 1);
  if (n == 0) return DB_OK;
  size_t bytes = size_t(n) * size_t(file->record_length);
  if (!read_at(file->fd, buffer, bytes, record_offset(file, first), nullptr))
    return errno ? db_fail(err_of(file), DB_ERR_IO, DETAIL_DBF_MANY_IO, errno)
                 : db_fail(err_of(file), DB_ERR_CORRUPT, DETAIL_DBF_MANY_SHORT);
  *got = n;
  return DB_OK;
}

int dbf_write(DbfFile* file, long recno, const unsigned char* buffer) {
  int injected;
  if (db_injected(DB_OP_WRITE, &injected, err_of(file))) return injected;
  if (!file || !buffer) return db_fail(err_of(file), DB_ERR_ARG, DETAIL_DBF_WRITE_ARG);
  if (int r = outside_operation(file, DETAIL_DBF_WRITE_OUTSIDE); r != DB_OK) return r;
  file->count_section = 0;  // an append changes the count
  if (recno != DB_APPEND_RECNO) {
    long count;
    int r = read_count(
        file, &count,
        {DETAIL_DBF_WRITE_COUNT_READ, DETAIL_DBF_WRITE_COUNT_SHORT, DETAIL_DBF_WRITE_COUNT_LAYOUT,
         DETAIL_DBF_WRITE_COUNT_STAT, DETAIL_DBF_WRITE_COUNT_BEYOND});
    if (r != DB_OK) return r;
    if (recno < 1 || recno > count)
      return db_fail(err_of(file), DB_NO_RECORD, DETAIL_DBF_WRITE_RECNO);
    // A rewrite keeps the deletion byte: only the fields change.
    r = write_bytes(file, buffer, size_t(file->record_length - 1), record_offset(file, recno) + 1,
                    DETAIL_DBF_WRITE_IO);
    if (r != DB_OK) return r;
    file->dirty = true;
    return DB_OK;
  }
  // Append under the record-count lock, the count read again from the header under it:
  // two processes appending at once get different record numbers.
  // Inside an operation of the directory its write lock keeps every other appender out.
  bool temporary = !file->count_locked && !dir_staging(file->dir);
  if (temporary) {
    int r = region_lock_retry(file->fd, DBF_LOCK_COUNT, F_WRLCK, APPEND_LOCK_TRIES, 1000);
    if (r != DB_OK)
      return db_fail(err_of(file), r, DETAIL_DBF_APPEND_LOCK, r == DB_LOCKED ? 0 : errno);
  }
  int result = DB_OK;
  long count = 0;
  int r = read_count(
      file, &count,
      {DETAIL_DBF_APPEND_COUNT_READ, DETAIL_DBF_APPEND_COUNT_SHORT, DETAIL_DBF_APPEND_COUNT_LAYOUT,
       DETAIL_DBF_APPEND_COUNT_STAT, DETAIL_DBF_APPEND_COUNT_BEYOND});
  if (r != DB_OK) {
    result = r;
  } else if (count >= 0xFFFFFFFFL ||
             record_offset(file, count + 2) + 1 > (off_t(1) << 47)) {
    result = db_fail(err_of(file), DB_ERR_FULL, DETAIL_DBF_APPEND_FULL);
  } else {
    size_t size = size_t(file->record_length) + 1;
    unsigned char* image = new (std::nothrow) unsigned char[size];
    if (!image) {
      result = db_fail(err_of(file), DB_ERR_FULL, DETAIL_DBF_APPEND_MEMORY);
    } else {
      image[0] = ' ';
      std::memcpy(image + 1, buffer, size_t(file->record_length - 1));
      image[size - 1] = 0x1A;
      int w =
          write_bytes(file, image, size, record_offset(file, count + 1), DETAIL_DBF_APPEND_RECORD);
      delete[] image;
      if (w != DB_OK) {
        result = w;
      } else {
        unsigned char h[7];
        today(h);
        put_le32(h + 3, uint32_t(count + 1));
        if ((w = write_bytes(file, h, sizeof h, 1, DETAIL_DBF_APPEND_COUNT)) != DB_OK) {
          result = w;
        } else {
          file->last_appended = count + 1;
          file->dirty = true;
        }
      }
    }
  }
  if (temporary) region_unlock(file->fd, DBF_LOCK_COUNT);
  return result;
}

long dbf_last_appended(DbfFile* file) { return file ? file->last_appended : 0; }
int dbf_detail_code(DbfFile* file) { return file ? file->error.detail : 0; }
int dbf_last_errno(DbfFile* file) { return file ? file->error.err : 0; }

int dbf_mark_deleted(DbfFile* file, long recno) {
  int injected;
  if (db_injected(DB_OP_MARK, &injected, err_of(file))) return injected;
  if (!file) return db_fail(err_of(file), DB_ERR_ARG, DETAIL_DBF_MARK_ARG);
  if (int o = outside_operation(file, DETAIL_DBF_MARK_OUTSIDE); o != DB_OK) return o;
  long count;
  int r = read_count(
      file, &count,
      {DETAIL_DBF_MARK_COUNT_READ, DETAIL_DBF_MARK_COUNT_SHORT, DETAIL_DBF_MARK_COUNT_LAYOUT,
       DETAIL_DBF_MARK_COUNT_STAT, DETAIL_DBF_MARK_COUNT_BEYOND});
  if (r != DB_OK) return r;
  if (recno < 1 || recno > count) return db_fail(err_of(file), DB_NO_RECORD, DETAIL_DBF_MARK_RECNO);
  unsigned char mark = '*';
  r = write_bytes(file, &mark, 1, record_offset(file, recno), DETAIL_DBF_MARK_IO);
  if (r != DB_OK) return r;
  file->dirty = true;
  return DB_OK;
}

int dbf_flush(DbfFile* file) {
  int injected;
  if (db_injected(DB_OP_FLUSH, &injected, err_of(file))) return injected;
  if (!file) return db_fail(err_of(file), DB_ERR_ARG, DETAIL_DBF_FLUSH_ARG);
  // Every write already went to the file (visible to all processes); the flush makes it
  // durable. An attached file's changes are durable through the directory's journal.
  if (file->dirty && !file->dir && db_durable() && io_sync(file->fd) != 0)
    return db_fail(err_of(file), DB_ERR_IO, DETAIL_DBF_FLUSH_SYNC, errno);
  file->dirty = false;
  return DB_OK;
}

int dbf_lock_record(DbfFile* file, long recno) {
  int injected;
  if (db_injected(DB_OP_LOCK_RECORD, &injected, err_of(file))) return injected;
  if (!file) return db_fail(err_of(file), DB_ERR_ARG, DETAIL_DBF_LOCK_RECORD_ARG);
  if (file->record_locked)
    return db_fail(err_of(file), DB_ALREADY_LOCKED, DETAIL_DBF_LOCK_RECORD_HELD);
  OwnSection own;
  if (int s = own_section(file, &own); s != DB_OK) return s;
  long count;
  int r = read_count(
      file, &count,
      {DETAIL_DBF_LOCK_COUNT_READ, DETAIL_DBF_LOCK_COUNT_SHORT, DETAIL_DBF_LOCK_COUNT_LAYOUT,
       DETAIL_DBF_LOCK_COUNT_STAT, DETAIL_DBF_LOCK_COUNT_BEYOND});
  if (r != DB_OK) return r;
  if (recno < 1 || recno > count)
    return db_fail(err_of(file), DB_NO_RECORD, DETAIL_DBF_LOCK_RECORD_RECNO);
  r = region_lock_caller(file->fd, DBF_LOCK_RECORD0 + off_t(recno));
  if (r != DB_OK)
    return db_fail(err_of(file), r, DETAIL_DBF_LOCK_RECORD_LOCK, r == DB_LOCKED ? 0 : errno);
  file->record_locked = true;
  file->locked_recno = recno;
  return DB_OK;
}

namespace {

// dbf_lock_read (hold: the lock is taken and kept) and dbf_look_read (its lock only asked
// about), which share everything after the lock.
int lock_or_look_read(DbfFile* file, long recno, unsigned char* buffer, int* deleted,
                      int* failed_step, bool hold) {
  int injected;
  if (failed_step) *failed_step = DBF_STEP_LOCK;
  if (db_injected(DB_OP_LOCK_RECORD, &injected, err_of(file))) return injected;
  if (!file || !buffer || !failed_step) return db_fail(err_of(file), DB_ERR_ARG, DETAIL_DBF_LOCK_READ_ARG);
  // A handle that holds a record lock keeps it (as dbf_lock_record's 21 leaves it) and reads.
  bool taken = false;
  if (!file->record_locked) {
    if (recno < 1) return db_fail(err_of(file), DB_NO_RECORD, DETAIL_DBF_LOCK_READ_RECNO);
    if (hold) {
      int r = region_lock_caller(file->fd, DBF_LOCK_RECORD0 + off_t(recno));
      if (r != DB_OK)
        return db_fail(err_of(file), r, DETAIL_DBF_LOCK_READ_LOCK, r == DB_LOCKED ? 0 : errno);
      taken = true;
    } else {
      int r = region_test_caller(file->fd, DBF_LOCK_RECORD0 + off_t(recno));
      if (r != DB_OK)
        return db_fail(err_of(file), r, DETAIL_DBF_LOOK_READ_LOCK, r == DB_LOCKED ? 0 : errno);
    }
  }
  // The count is read once, under the lock: appends only ever raise it. The record's own
  // read checks that the file holds it (a short read is a file cut short), so no fstat.
  unsigned char h[12];
  int result = DB_OK, err = 0;
  DbDetail fail = DETAIL_NONE;
  if (!read_header_bytes(file, h, sizeof h)) {
    err = errno;
    result = err ? DB_ERR_IO : DB_ERR_CORRUPT;
    fail = err ? DETAIL_DBF_LOCK_READ_COUNT_READ : DETAIL_DBF_LOCK_READ_COUNT_SHORT;
  } else if (get_le16(h + 8) != file->header_length || get_le16(h + 10) != file->record_length) {
    result = DB_ERR_CORRUPT;
    fail = DETAIL_DBF_LOCK_READ_COUNT_LAYOUT;
  } else if (recno > long(get_le32(h + 4))) {
    result = DB_NO_RECORD;
    fail = DETAIL_DBF_LOCK_READ_RECNO;
  }
  if (result != DB_OK) {
    if (taken) region_unlock(file->fd, DBF_LOCK_RECORD0 + off_t(recno));
    return db_fail(err_of(file), result, fail, err);
  }
  if (taken) {
    file->record_locked = true;
    file->locked_recno = recno;
  }
  *failed_step = DBF_STEP_READ;
  if (db_injected(DB_OP_READ, &injected, err_of(file))) return injected;
  unsigned char image[MAX_RECORD_LENGTH];
  if (!read_bytes(file, image, size_t(file->record_length), record_offset(file, recno))) {
    err = errno;
    return err ? db_fail(err_of(file), DB_ERR_IO, DETAIL_DBF_LOCK_READ_IO, err)
               : db_fail(err_of(file), DB_ERR_CORRUPT, DETAIL_DBF_LOCK_READ_SHORT);
  }
  std::memcpy(buffer, image + 1, size_t(file->record_length - 1));
  if (deleted) *deleted = image[0] != ' ';
  *failed_step = 0;
  return DB_OK;
}

}  // namespace

int dbf_lock_read(DbfFile* file, long recno, unsigned char* buffer, int* deleted, int* failed_step) {
  OwnSection own;
  if (file) {
    if (int s = own_section(file, &own); s != DB_OK) {
      if (failed_step) *failed_step = DBF_STEP_LOCK;
      return s;
    }
  }
  return lock_or_look_read(file, recno, buffer, deleted, failed_step, true);
}

int dbf_look_read(DbfFile* file, long recno, unsigned char* buffer, int* deleted, int* failed_step) {
  OwnSection own;
  if (file && file->dir) {
    if (int s = own_section(file, &own); s != DB_OK) {
      if (failed_step) *failed_step = DBF_STEP_LOCK;
      return s;
    }
  } else if (file && !file->record_locked) {
    // Without a directory a writer could come between the question and the read: the
    // record is then read under its lock, which is given back.
    int r = lock_or_look_read(file, recno, buffer, deleted, failed_step, true);
    if (file->record_locked) dbf_unlock_record(file);
    return r;
  }
  return lock_or_look_read(file, recno, buffer, deleted, failed_step, false);
}

int dbf_unlock_record(DbfFile* file) {
  if (!file) return db_fail(err_of(file), DB_ERR_ARG, DETAIL_DBF_UNLOCK_RECORD_ARG);
  if (!file->record_locked)
    return db_fail(err_of(file), DB_NOT_LOCKED, DETAIL_DBF_UNLOCK_RECORD_NONE);
  if (region_unlock(file->fd, DBF_LOCK_RECORD0 + off_t(file->locked_recno)) != DB_OK)
    return db_fail(err_of(file), DB_ERR_IO, DETAIL_DBF_UNLOCK_RECORD_IO, errno);
  file->record_locked = false;
  file->locked_recno = 0;
  return DB_OK;
}

int dbf_lock_count(DbfFile* file) {
  if (!file) return db_fail(err_of(file), DB_ERR_ARG, DETAIL_DBF_LOCK_SIZE_ARG);
  if (file->count_locked)
    return db_fail(err_of(file), DB_ALREADY_LOCKED, DETAIL_DBF_LOCK_SIZE_HELD);
  int r = region_lock_caller(file->fd, DBF_LOCK_COUNT);
  if (r != DB_OK)
    return db_fail(err_of(file), r, DETAIL_DBF_LOCK_SIZE_LOCK, r == DB_LOCKED ? 0 : errno);
  file->count_locked = true;
  return DB_OK;
}

int dbf_unlock_count(DbfFile* file) {
  if (!file) return db_fail(err_of(file), DB_ERR_ARG, DETAIL_DBF_UNLOCK_SIZE_ARG);
  if (!file->count_locked) return db_fail(err_of(file), DB_NOT_LOCKED, DETAIL_DBF_UNLOCK_SIZE_NONE);
  if (region_unlock(file->fd, DBF_LOCK_COUNT) != DB_OK)
    return db_fail(err_of(file), DB_ERR_IO, DETAIL_DBF_UNLOCK_SIZE_IO, errno);
  file->count_locked = false;
  return DB_OK;
}

int dbf_attach(DbfFile* file, DbDir* dir, int number) {
  if (!file || !dir || (number != 0 && number != DB_DIR_COMPANION) ||
      !dir_same_file(dir, number, file->fd))
    return db_fail(err_of(file), DB_ERR_ARG, DETAIL_DBF_ATTACH);
  file->dir = dir;
  file->dir_number = number;
  return DB_OK;
}
