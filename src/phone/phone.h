#pragma once
// Telephone numbers compared as numbers. "+49 30 1234567", "030 1234567" and
// "0049 30 1234567" are one number in Germany: each has the E.164 form +49301234567 under
// the region DE (an ISO 3166 code, the country whose national numbers and international
// prefix a number written without its country code is read by). The reading is Debian's
// libphonenumber's, the library made for this; nothing here knows a numbering plan.
//
// A number parses when libphonenumber reads it under the region and finds it a possible
// number (a length that country dials). A text that does not parse (a name, a number too
// short, one written nationally in a directory without a region) is no E.164 number:
// callers compare it as its text, and its key (phone_index_key) says so with a marker that
// no E.164 form begins with.
//
// Regions: two ASCII letters, any case, that libphonenumber knows (phone_region_valid);
// "" or null is no region, under which only numbers written with their country code ("+49
// ...") parse.
//
// Cost: libphonenumber reads its metadata (every country's plan) when it is first needed,
// about 5 ms, and a number takes about 9 us to read; so only a call that must read a number
// or know a region loads it (phone_metadata_loaded), never the program's start. Under no
// region a text without a plus sign ("+" or U+FF0B) cannot parse, and is refused without
// asking the library (nor loading it).
//
// Results are small integers; nothing here throws (the library's own failures, memory
// included, come back as PHONE_NOT_A_NUMBER or false). Outputs are written only on success.
//
// State: libphonenumber's one instance, made at the first call that needs it and kept for
// the process (the library owns it); the flag that says it was made. Once phone_load has
// run, phone_e164, phone_index_key and phone_same may run on several threads at once: they
// change nothing here then, and libphonenumber's instance is shared safely (its caches take
// their own locks on Linux). Everything else, one thread.

#include <cstddef>

enum PhoneResult : int {
  PHONE_OK = 0,            // read as a number: its E.164 form
  PHONE_NOT_A_NUMBER = 1,  // no number under the region (compared as its text)
  PHONE_TOO_LONG = 2,      // its key would not fit PHONE_KEY_LENGTH (phone_index_key)
  PHONE_BAD_ARGUMENT = 3,  // a null text or output, or a region libphonenumber does not know
};

// A region's two letters (upper case) and a zero byte.
constexpr size_t PHONE_REGION_SIZE = 3;
// The longest text read: libphonenumber refuses anything longer.
constexpr size_t PHONE_TEXT_MAX = 250;

// A number as libphonenumber reads it.
struct PhoneE164 {
  char number[17];     // "+" and at most 15 digits (E.164), terminated
  char extension[21];  // the extension's digits ("ext 1234", "x1234", ";ext=1234"), "" for none
};

// The E.164 form of text (UTF-8, terminated, at most PHONE_TEXT_MAX bytes; blanks and
// punctuation as people write them) under region. PHONE_OK with *out filled;
// PHONE_NOT_A_NUMBER (also for text that is not UTF-8, or too long); PHONE_BAD_ARGUMENT.
// Loads the metadata when it is not yet.
int phone_e164(const char* text, const char* region, PhoneE164* out);

// True when region is two ASCII letters, any case, naming a region libphonenumber knows (the
// ISO 3166 codes of the countries it has plans for: "DE", "gb", "US" ...). Loads the
// metadata (a null or empty region is false without it).
bool phone_region_valid(const char* region);

// The region's letters in upper case into out (PHONE_REGION_SIZE bytes) when region is two
// ASCII letters, else false and out untouched. Pure: says nothing of whether it is known.
bool phone_region_letters(const char* region, char* out);

// ---------------------------------------------------------------- the number index's key
// The key of a number in an index of numbers, at most PHONE_KEY_LENGTH bytes:
// - a number that parses: its E.164 form, and ";ext=" with the extension's digits when it
//   has one ("+442079460018;ext=1234"): a number and the same number with an extension are
//   two numbers;
// - a text that does not parse: '#' and the text's digits and letters, letters in upper
//   case, every byte outside ASCII kept as it is, blanks and punctuation dropped
//   ("#5551234" for "555-1234" without a region). '#' sorts below '+' and no E.164 form
//   holds it, so the two kinds never meet.
// A key of the same number is the same bytes, whatever way the number was written.
constexpr int PHONE_KEY_LENGTH = 32;
constexpr size_t PHONE_KEY_SIZE = PHONE_KEY_LENGTH + 1;
constexpr char PHONE_TEXT_MARKER = '#';

// The key of text (terminated; UTF-8 or a code page's bytes, which then do not parse) under
// region, terminated, into key (PHONE_KEY_SIZE bytes). PHONE_OK for a key of its E.164 form;
// PHONE_NOT_A_NUMBER for a key of its text (written too); PHONE_TOO_LONG when the key would
// be longer than PHONE_KEY_LENGTH (nothing written: no number stored in a field of the
// directory has such a key); PHONE_BAD_ARGUMENT (nothing written). Loads the metadata.
int phone_index_key(const char* text, const char* region, char* key);

// True when a and b are one number under region: their keys are the same (two texts that
// do not parse, when their digits and letters are). False for a bad argument or a key too
// long.
bool phone_same(const char* a, const char* b, const char* region);

// Whether libphonenumber's metadata has been loaded in this process (tests, benchmarks).
bool phone_metadata_loaded();
// Loads the metadata now (if it is not yet), before threads read numbers. Changes the flag.
void phone_load();
