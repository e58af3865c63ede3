// Telephone numbers through libphonenumber: E.164 forms under a region, the regions it knows,
// and the keys of the number index.

#include "phone/phone.h"

#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "text/text.h"

namespace {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;

struct PhoneState {
  bool loaded = false;
};
PhoneState state;

// The library's instance, made (its metadata read) at the first call that needs it.
PhoneNumberUtil* library() {
  if (!state.loaded) state.loaded = true;  // set once, before any thread reads (phone_load)
  return PhoneNumberUtil::GetInstance();
}

// A region the library has a plan for has a country calling code; "ZZ" and the unknown have
// none. One look in its table, not a copy of the list of regions.
bool known_region(const char* letters) {
  return std::strcmp(letters, "ZZ") != 0 && library()->GetCountryCodeForRegion(letters) != 0;
}

// The region libphonenumber is given: "ZZ" (its unknown region, under which only numbers
// with their country code parse) for none; false for a region it does not know.
bool region_for_library(const char* region, char* out) {
  if (!region || !*region) {
    std::memcpy(out, "ZZ", PHONE_REGION_SIZE);
    return true;
  }
  return phone_region_letters(region, out) && known_region(out);
}

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The key of a text that is no number: the marker, then its digits, letters (upper case)
// and bytes outside ASCII.
int text_key(const char* text, char* key) {
  char made[PHONE_KEY_SIZE];
  size_t n = 0;
  made[n++] = PHONE_TEXT_MARKER;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (!is_ascii_alnum(*p) && *p < 0x80) continue;
    if (n == size_t(PHONE_KEY_LENGTH)) return PHONE_TOO_LONG;
    made[n++] = char(*p >= 'a' && *p <= 'z' ? *p - 'a' + 'A' : *p);
  }
  made[n] = '\0';
  std::memcpy(key, made, n + 1);
  return PHONE_NOT_A_NUMBER;
}

// Under no region libphonenumber takes the country only from a plus sign ("+" or the
// full-width U+FF0B, anywhere in the text: a URI's phone-context holds one too), and refuses
// every text without one; that refusal, through its regular expressions, costs more than the
// rest of an add. So the text is looked at first: without a plus sign it is no number.
bool has_plus_sign(const char* text, size_t length) {
  return std::memchr(text, '+', length) != nullptr ||
         std::string_view(text, length).find("\xEF\xBC\x8B") != std::string_view::npos;
}

int read_number(const char* text, const char* region, PhoneE164* out) {
  size_t length = std::strlen(text);
  if (length > PHONE_TEXT_MAX || !text_valid_utf8(std::string_view(text, length)))
    return PHONE_NOT_A_NUMBER;
  char letters[PHONE_REGION_SIZE];
  if (!region_for_library(region, letters)) return PHONE_BAD_ARGUMENT;
  if (std::strcmp(letters, "ZZ") == 0 && !has_plus_sign(text, length)) return PHONE_NOT_A_NUMBER;
  PhoneNumberUtil* util = library();
  PhoneNumber number;
  if (util->Parse(std::string(text, length), letters, &number) != PhoneNumberUtil::NO_PARSING_ERROR)
    return PHONE_NOT_A_NUMBER;
  if (!util->IsPossibleNumber(number)) return PHONE_NOT_A_NUMBER;
  std::string e164;
  util->Format(number, PhoneNumberUtil::E164, &e164);
  const std::string& extension = number.extension();
  if (e164.size() >= sizeof out->number || extension.size() >= sizeof out->extension)
    return PHONE_NOT_A_NUMBER;
  for (char c : extension)
    if (c < '0' || c > '9') return PHONE_NOT_A_NUMBER;
  std::memcpy(out->number, e164.c_str(), e164.size() + 1);
  std::memcpy(out->extension, extension.c_str(), extension.size() + 1);
  return PHONE_OK;
}

}  // namespace

bool phone_region_letters(const char* region, char* out) {
  if (!region || !out) return false;
  char made[PHONE_REGION_SIZE];
  for (int i = 0; i < 2; ++i) {
    char c = region[i];
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return false;
    made[i] = c;
  }
  if (region[2] != '\0') return false;
  made[2] = '\0';
  std::memcpy(out, made, sizeof made);
  return true;
}

bool phone_region_valid(const char* region) {
  char letters[PHONE_REGION_SIZE];
  if (!phone_region_letters(region, letters)) return false;
  try {
    return known_region(letters);
  } catch (...) {
    return false;
  }
}

int phone_e164(const char* text, const char* region, PhoneE164* out) {
  if (!text || !out) return PHONE_BAD_ARGUMENT;
  try {
    return read_number(text, region, out);
  } catch (...) {
    return PHONE_NOT_A_NUMBER;  // no memory inside the library: no reading
  }
}

int phone_index_key(const char* text, const char* region, char* key) {
  if (!text || !key) return PHONE_BAD_ARGUMENT;
  PhoneE164 number;
  int r = phone_e164(text, region, &number);
  if (r == PHONE_BAD_ARGUMENT) return r;
  if (r != PHONE_OK) return text_key(text, key);
  char made[PHONE_KEY_SIZE];
  int n = number.extension[0]
              ? std::snprintf(made, sizeof made, "%s;ext=%s", number.number, number.extension)
              : std::snprintf(made, sizeof made, "%s", number.number);
  if (n < 0 || n > PHONE_KEY_LENGTH) return PHONE_TOO_LONG;
  std::memcpy(key, made, size_t(n) + 1);
  return PHONE_OK;
}

bool phone_same(const char* a, const char* b, const char* region) {
  char ka[PHONE_KEY_SIZE], kb[PHONE_KEY_SIZE];
  int ra = phone_index_key(a, region, ka);
  int rb = phone_index_key(b, region, kb);
  if ((ra != PHONE_OK && ra != PHONE_NOT_A_NUMBER) || (rb != PHONE_OK && rb != PHONE_NOT_A_NUMBER))
    return false;
  return std::strcmp(ka, kb) == 0;
}

bool phone_metadata_loaded() { return state.loaded; }

void phone_load() {
  try {
    library();
  } catch (...) {
    // No memory for it: each reading then tries again, and fails as the library does.
  }
}
