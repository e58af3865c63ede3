// Conversions between the application record (text filled with zero bytes, machine numbers),
// the data record (blank-padded text, right-justified decimal numbers) and index keys
// (blank-padded text, 8-byte doubles).

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filemgr/filemgr_internal.h"

namespace {

// Copies a text field up to its first zero byte, blank-padded to length.
void copy_text(unsigned char* dest, const unsigned char* src, int length) {
  int i = 0;
  for (; i < length && src[i] != 0; ++i) dest[i] = src[i];
  for (; i < length; ++i) dest[i] = ' ';
}

// Room for the fixed-point text of any double: up to 309 integer digits, or 338 decimals
// for the smallest, with sign, point and terminator.
constexpr size_t NUMBER_TEXT_SIZE = 352;

// A real rounded to the given significant digits, as decimal text without an exponent,
// which the kit's numeric conversions do not read. The rounding comes first, through the
// exponent form, so that digits beyond the significant ones are those of the rounded value
// and two reals that agree in their significant digits give the same text's value.
void format_real(double value, int digits, char* text, size_t size) {
  if (!std::isfinite(value) || value == 0.0) {
    snprintf(text, size, "0");
    return;
  }
  if (digits < 1) digits = 1;
  if (digits > 17) digits = 17;  // a double carries no more
  char rounded[40];
  snprintf(rounded, sizeof rounded, "%.*e", digits - 1, value);
  const char* e = strchr(rounded, 'e');
  int magnitude = e ? int(strtol(e + 1, nullptr, 10)) : 0;
  int decimals = digits - 1 - magnitude;
  if (decimals < 0) decimals = 0;
  snprintf(text, size, "%.*f", decimals, strtod(rounded, nullptr));
}

int16_t read_int16(const unsigned char* p) {
  int16_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

int32_t read_int32(const unsigned char* p) {
  int32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// The text of a numeric field or key part taken from the application record.
void number_text(int type, int length, const unsigned char* field, int digits, char* text,
                 size_t size) {
  switch (type) {
    case 1:
      snprintf(text, size, "%d.", int(length == 2 ? read_int16(field) : read_int32(field)));
      break;
    case 2: {
      float f;
      memcpy(&f, field, sizeof f);
      format_real(double(f), digits, text, size);
      break;
    }
    default: {
      double d;
      memcpy(&d, field, sizeof d);
      format_real(d, digits, text, size);
      break;
    }
  }
}

double key_double(const unsigned char* p) {
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | p[i];
  double d;
  memcpy(&d, &bits, sizeof d);
  return d;
}

}  // namespace

void fm_build_key_for(const IndexSlot* index, const void* record, unsigned char* buffer) {
  memset(buffer, ' ', KEY_BLANKS);
  buffer[KEY_BLANKS] = 0;
  if (!index) return;
  const unsigned char* rec = static_cast<const unsigned char*>(record);
  if (index->computed) {
    // Its expression lives with its handle: the index names how its keys are made.
    index->computed->key(ndx_expression(index->handle),
                         reinterpret_cast<const char*>(rec + index->part_offset[0]),
                         index->field_length, buffer);
    return;
  }
  int p = 0;
  for (int i = 0; i < MAX_KEY_PARTS && index->part_length[i] != 0; ++i) {
    int length = index->part_length[i];
    const unsigned char* field = rec + index->part_offset[i];
    if (index->key_type == 0) {
      if (length < 0 || p + length > KEY_BLANKS) return;
      copy_text(buffer + p, field, length);
      p += length;
    } else {
      if (p + 8 > KEY_BLANKS) return;
      char text[NUMBER_TEXT_SIZE];
      // Key type 1 integer, 2 four-byte real, 3 eight-byte real; reals with 15 digits.
      number_text(index->key_type == 1 ? 1 : index->key_type == 2 ? 2 : 3, length, field, 15,
                  text, sizeof text);
      buffer[p] = 'N';
      db_numeric_key(text, buffer + p);
      p += 8;
    }
  }
}

void fm_build_key(int file, const void* record, unsigned char* buffer) {
  fm_build_key_for(fm_current_index(fm_slot(file)), record, buffer);
}

int fm_keys_match(const IndexSlot* index, const unsigned char* search_key,
                  const unsigned char* found) {
  if (!index) return 0;
  if (index->key_type == 0) {
    return strncmp(reinterpret_cast<const char*>(search_key), reinterpret_cast<const char*>(found),
                   size_t(index->part_length[0])) == 0;
  }
  if (index->key_type >= 1 && index->key_type <= 3) {
    return key_double(search_key) == key_double(found);
  }
  return 0;
}

int fm_key_order(const IndexSlot* index, const unsigned char* a, const unsigned char* b) {
  if (!index || !index->handle) return 0;
  if (ndx_key_type(index->handle) == 'N') {
    double x = key_double(a), y = key_double(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  int c = memcmp(a, b, size_t(ndx_key_length(index->handle)));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int fm_key_matches(int file, const unsigned char* search_key, const unsigned char* found) {
  return fm_keys_match(fm_current_index(fm_slot(file)), search_key, found);
}

void fm_pack_record(int file, const void* record, unsigned char* image) {
  FileSlot* slot = fm_slot(file);
  if (!slot) return;
  int total = slot->table_record_length;
  memset(image, 0, size_t(total) + 1);
  memset(image, ' ', size_t(total));
  const unsigned char* rec = static_cast<const unsigned char*>(record);
  int p = 0;
  for (int i = 0; i < slot->field_count; ++i) {
    const FieldDef& f = slot->fields[i];
    const unsigned char* field = rec + f.offset;
    if (f.type == 0 || f.type == 5) {
      int length = f.type == 5 ? 6 : f.length;
      if (p + length > total) return;
      copy_text(image + p, field, f.type == 5 && f.length < 6 ? f.length : length);
      p += length;
    } else if (f.type >= 1 && f.type <= 4) {
      if (p + f.width < p || p + f.width > total) return;
      char text[NUMBER_TEXT_SIZE];
      // Field type 1 int16, 2 int32, 3 four-byte real, 4 eight-byte real.
      if (f.type == 1) number_text(1, 2, field, f.width, text, sizeof text);
      else if (f.type == 2) number_text(1, 4, field, f.width, text, sizeof text);
      else number_text(f.type == 3 ? 2 : 3, f.length, field, f.width, text, sizeof text);
      // Exactly width characters; a number that does not fit leaves the field blank.
      db_format_numeric(text, f.width, f.decimals, reinterpret_cast<char*>(image + p));
      p += f.width;
    }
  }
}

void fm_unpack_record(int file, const unsigned char* image, void* record) {
  FileSlot* slot = fm_slot(file);
  if (!slot) return;
  unsigned char* rec = static_cast<unsigned char*>(record);
  memset(rec, 0, size_t(slot->record_length));
  int total = slot->table_record_length;
  int p = 0;
  for (int i = 0; i < slot->field_count; ++i) {
    const FieldDef& f = slot->fields[i];
    unsigned char* field = rec + f.offset;
    if (f.type == 0 || f.type == 5) {
      int length = f.type == 5 ? 6 : f.length;
      if (p + length > total) return;
      int copy = f.type == 5 && f.length < 6 ? f.length : length;
      // The text up to a zero byte; trailing blanks go only from a text that fills the
      // field (after a zero byte the field's end is zero, which no trimming passes). A pass
      // unpacks millions of records: whole runs, not byte by byte.
      const unsigned char* text = image + p;
      const void* zero = memchr(text, 0, size_t(copy));
      size_t n = zero ? size_t(static_cast<const unsigned char*>(zero) - text) : size_t(copy);
      if (!zero) {
        while (n > 0 && text[n - 1] == ' ') --n;
      }
      memcpy(field, text, n);
      p += length;
    } else if (f.type >= 1 && f.type <= 4) {
      if (p + f.width > total || f.width < 0 || f.width > 255) return;
      char text[300];
      db_read_numeric(reinterpret_cast<const char*>(image + p), f.width, text);
      // A field of blanks reads as zero.
      if (f.type == 1) {
        int16_t v = int16_t(strtol(text, nullptr, 10));
        memcpy(field, &v, f.length < 2 ? size_t(f.length) : 2);
      } else if (f.type == 2) {
        int32_t v = int32_t(strtol(text, nullptr, 10));
        memcpy(field, &v, f.length < 4 ? size_t(f.length) : 4);
      } else if (f.type == 3) {
        float v = strtof(text, nullptr);
        memcpy(field, &v, f.length < 4 ? size_t(f.length) : 4);
      } else {
        double v = strtod(text, nullptr);
        memcpy(field, &v, f.length < 8 ? size_t(f.length) : 8);
      }
      p += f.width;
    }
  }
}

char* pad_to(char* text, int length, int ch) {
  int n = int(strlen(text));
  for (int i = n; i < length; ++i) text[i] = char(ch);
  text[length] = '\0';
  return text;
}

void trim_blanks(char* text, int length) {
  for (int i = length - 1; i >= 0 && text[i] == ' '; --i) text[i] = '\0';
}
