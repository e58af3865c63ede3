// The one table of the directory's fields, keys and files.

#include "directory/directory.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>

#include "text/text.h"

const FieldSpec field_specs[FIELD_COUNT] = {
    {"FIRSTNAME", "First Name", "first", offsetof(DirectoryRecord, firstname), 20, 2},
    {"LASTNAME", "Last Name", "last", offsetof(DirectoryRecord, lastname), 30, 3},
    {"TELEPHONE", "Telephone", "telephone", offsetof(DirectoryRecord, telephone), 17, 1},
    {"COMPANY", "Company", "company", offsetof(DirectoryRecord, company), 30, 4},
};

const int16_t directory_keys[DIRECTORY_KEY_WORDS] = {
    offsetof(DirectoryRecord, telephone), 17, 0, 0, 0,  // 1 telephone
    offsetof(DirectoryRecord, firstname), 20, 1, 0, 0,  // 2 first name
    offsetof(DirectoryRecord, lastname),  30, 1, 0, 0,  // 3 last name
    offsetof(DirectoryRecord, company),   30, 1, 0, 0,  // 4 company name
    -1,
};

const char* const DIRECTORY_BASE_NAME = "KESTRANS";
const char* const DATA_FILE_NAME = "KESTRANS.DBF";
const char* const JOURNAL_FILE_NAME = "KESTRANS.JNL";
const char* const CODE_PAGE_FILE_NAME = "KESTRANS.CPG";
const char* const ENCODING_VARIABLE = "KESTRANO_ENCODING";

namespace {

// dBASE field names are upper-cased in place when the files are created.
char first_name[] = "firstname";
char last_name[] = "lastname";
char telephone_name[] = "telephone";
char company_name[] = "company";

FieldDef fields[FIELD_COUNT] = {
    {first_name, 0, 20, 20, 0, offsetof(DirectoryRecord, firstname)},
    {last_name, 0, 30, 30, 0, offsetof(DirectoryRecord, lastname)},
    {telephone_name, 0, 17, 17, 0, offsetof(DirectoryRecord, telephone)},
    {company_name, 0, 30, 30, 0, offsetof(DirectoryRecord, company)},
};

}  // namespace

FieldDef* directory_fields() { return fields; }

FieldId field_of_index(int index_number) {
  for (int f = 0; f < FIELD_COUNT; ++f)
    if (field_specs[f].index_number == index_number) return FieldId(f);
  return F_TELEPHONE;
}

void index_file_name(int index_number, char* out, size_t size) {
  if (index_number < 1 || index_number > DIRECTORY_KEY_COUNT) {
    if (size) out[0] = '\0';
    return;
  }
  std::snprintf(out, size, "%.7s%d.NDX", DIRECTORY_BASE_NAME, index_number);
}

int encoding_named(const char* name) {
  if (!name || !*name) return TEXT_CP437;
  for (const char* utf8 : {"utf-8", "utf8"})
    if (strcasecmp(name, utf8) == 0) return TEXT_UTF8;
  for (const char* cp437 : {"cp437", "437"})
    if (strcasecmp(name, cp437) == 0) return TEXT_CP437;
  return -1;
}

int creation_encoding() { return encoding_named(getenv(ENCODING_VARIABLE)); }

StoredValue directory_stored_value(int encoding, FieldId f, std::string_view utf8) {
  TextConversion conv = text_utf8_to_stored(encoding, utf8);
  StoredValue v;
  v.bytes = conv.bytes;
  v.transliterated = conv.transliterated;
  v.replaced = conv.replaced;
  auto trim = [&v] {
    while (!v.bytes.empty() && v.bytes.back() == ' ') v.bytes.pop_back();
  };
  trim();
  size_t width = size_t(field_specs[f].width);
  if (v.bytes.size() > width) {
    v.bytes.resize(encoding == TEXT_UTF8 ? text_cut_bytes(v.bytes, width) : width);
    v.cut = true;
    trim();
  }
  return v;
}
