// The one table of the directory's fields, keys and files.

#include "directory/directory.h"

#include <pthread.h>
#include <signal.h>
#include <strings.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "phone/phone.h"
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
const char* const REGION_VARIABLE = "KESTRANO_REGION";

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
  if (index_number < 1 || index_number > NUMBER_INDEX) {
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

// ---------------------------------------------------------------- the number index

static_assert(NUMBER_KEY_LENGTH == PHONE_KEY_LENGTH);
static_assert(NUMBER_KEY_LENGTH <= FM_ENTRY_KEY_SIZE);

namespace {

constexpr char EXPRESSION_HEAD[] = "E164(TELEPHONE";

bool reads_expression(const char* expression) {
  char region[PHONE_REGION_SIZE];
  return number_index_region(expression, region);
}

// The last key made, kept: an add builds its number's key twice (its duplicate check, then
// the index's entry), and reading a number costs some microseconds. State of this file only.
struct LastKey {
  std::string expression, field;
  unsigned char key[NUMBER_KEY_LENGTH] = {};
};
LastKey last_key;

// The keys number_keys_ahead worked out, by the telephone's text (trailing blanks dropped),
// all under one region, in two generations (the newer filled until it holds
// AHEAD_GENERATION, then it becomes the older and the older goes); and what it is working
// out in the background for its next call: the texts, the keys as the threads fill them
// (each thread its own stride), the threads. number_key reads the table only; the threads
// read `later` and the region and write `later_made` only, and nothing else touches those
// until they are joined. State of this file only.
using MadeKey = std::array<unsigned char, NUMBER_KEY_LENGTH>;
struct AheadKeys {
  std::string region;
  std::unordered_map<std::string, MadeKey> keys[2];  // the newer, the older
  std::vector<std::string> later;
  std::vector<MadeKey> later_made;
  std::vector<std::thread> threads;
  ~AheadKeys() {
    for (std::thread& t : threads) t.join();
  }
};
AheadKeys ahead;

// A telephone field's text as number_key reads it: up to length or a zero byte, at most
// PHONE_TEXT_MAX bytes, trailing blanks dropped.
std::string telephone_text(const char* telephone, size_t length) {
  size_t n = 0;
  while (n < length && n < PHONE_TEXT_MAX && telephone[n] != '\0') ++n;
  while (n > 0 && telephone[n - 1] == ' ') --n;
  return std::string(telephone, n);
}

// number_key's work on the text (telephone_text's), without the table. Touches no state of
// this file: the threads of number_keys_ahead run it.
void make_number_key(const std::string& text, const char* region, unsigned char* key) {
  char made[PHONE_KEY_SIZE];
  int r = phone_index_key(text.c_str(), region, made);
  // A region this libphonenumber does not know: numbers read as with none.
  if (r == PHONE_BAD_ARGUMENT) r = phone_index_key(text.c_str(), "", made);
  std::memset(key, ' ', NUMBER_KEY_LENGTH);
  if (r == PHONE_OK || r == PHONE_NOT_A_NUMBER) {
    std::memcpy(key, made, std::strlen(made));
    return;
  }
  // Longer than the index holds: the marker and the text's first bytes.
  key[0] = static_cast<unsigned char>(PHONE_TEXT_MARKER);
  size_t n = text.size();
  std::memcpy(key + 1, text.data(), n < size_t(NUMBER_KEY_LENGTH - 1) ? n : size_t(NUMBER_KEY_LENGTH - 1));
}

// At most this many threads read numbers ahead at once, and none for fewer numbers than
// AHEAD_ALONE; in the background, BACKGROUND_THREADS (libphonenumber's caches take locks, so
// more threads gain less each).
constexpr unsigned AHEAD_THREADS = 4;
constexpr unsigned BACKGROUND_THREADS = 2;
constexpr size_t AHEAD_ALONE = 256;
// A generation of the table: the keys of this many telephones (two generations: between
// this many and twice as many kept, the last made).
constexpr size_t AHEAD_GENERATION = 32768;

void keep_key(const std::string& text, const MadeKey& key) {
  ahead.keys[0][text] = key;
  if (ahead.keys[0].size() < AHEAD_GENERATION) return;
  ahead.keys[1].swap(ahead.keys[0]);
  ahead.keys[0].clear();
}

// The table's key of text, or null.
const MadeKey* kept_key(const std::string& text) {
  for (const auto& generation : ahead.keys) {
    auto found = generation.find(text);
    if (found != generation.end()) return &found->second;
  }
  return nullptr;
}

// The keys of texts under region into made (as many), on up to `threads` threads: made[i]
// for every i whose stride's thread ran, the rest made here. With wait false the threads
// made are left running, in *running; this thread then makes only the strides no thread
// could be made for. Signals are blocked in the threads: they go to the program's own.
void make_keys(const std::vector<std::string>& texts, const std::string& region, MadeKey* made,
               unsigned threads, bool wait, std::vector<std::thread>* running) {
  unsigned hardware = std::thread::hardware_concurrency();
  if (hardware < threads) threads = hardware ? hardware : 1;
  if (texts.size() < AHEAD_ALONE) threads = 1;
  auto stride = [&texts, &region, made, threads](unsigned first) {
    for (size_t i = first; i < texts.size(); i += threads) make_number_key(texts[i], region.c_str(), made[i].data());
  };
  unsigned first_made = wait ? 1 : 0;  // the strides the threads take
  unsigned made_threads = 0;
  if (threads > 1 || !wait) {
    phone_load();  // the metadata read once, before the threads share it
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      for (unsigned t = first_made; t < threads; ++t, ++made_threads) running->emplace_back(stride, t);
    } catch (...) {
      // No more threads: this one makes the strides left.
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  for (unsigned t = first_made + made_threads; t < threads; ++t) stride(t);
  if (wait) {
    stride(0);
    for (std::thread& t : *running) t.join();
    running->clear();
  }
}

// The background's keys, once its threads end, into the table (they were made under its
// region).
void join_later() {
  for (std::thread& t : ahead.threads) t.join();
  ahead.threads.clear();
  for (size_t i = 0; i < ahead.later.size(); ++i) keep_key(ahead.later[i], ahead.later_made[i]);
  ahead.later.clear();
  ahead.later_made.clear();
}

void key_from_expression(const char* expression, const char* field, int length, unsigned char* key) {
  std::string text(field, strnlen(field, size_t(length)));
  if (last_key.expression == expression && last_key.field == text) {
    std::memcpy(key, last_key.key, NUMBER_KEY_LENGTH);
    return;
  }
  char region[PHONE_REGION_SIZE] = "";
  number_index_region(expression, region);
  number_key(field, size_t(length), region, key);
  last_key.expression = expression;
  last_key.field = text;
  std::memcpy(last_key.key, key, NUMBER_KEY_LENGTH);
}

const FmComputedIndex number_index_definition = {
    int16_t(offsetof(DirectoryRecord, telephone)), int16_t(sizeof(DirectoryRecord::telephone)),
    NUMBER_KEY_LENGTH, reads_expression,
    key_from_expression};

}  // namespace

int environment_region(char* region) {
  region[0] = '\0';
  const char* value = getenv(REGION_VARIABLE);
  if (!value || !*value) return 0;
  if (!phone_region_valid(value)) return -1;
  phone_region_letters(value, region);
  return 1;
}

void number_index_expression(const char* region, char* out, size_t size) {
  char letters[PHONE_REGION_SIZE];
  if (region && *region && phone_region_letters(region, letters))
    std::snprintf(out, size, "%s,\"%s\")", EXPRESSION_HEAD, letters);
  else
    std::snprintf(out, size, "%s)", EXPRESSION_HEAD);
}

bool number_index_region(const char* expression, char* region) {
  if (!expression) return false;
  const size_t head = sizeof EXPRESSION_HEAD - 1;
  if (std::strncmp(expression, EXPRESSION_HEAD, head) != 0) return false;
  const char* rest = expression + head;
  if (std::strcmp(rest, ")") == 0) {
    region[0] = '\0';
    return true;
  }
  // ,"DE") exactly: two capitals between the quotes.
  char letters[PHONE_REGION_SIZE];
  if (std::strlen(rest) != 6 || rest[0] != ',' || rest[1] != '"' || rest[4] != '"' || rest[5] != ')')
    return false;
  char given[PHONE_REGION_SIZE] = {rest[2], rest[3], '\0'};
  if (!phone_region_letters(given, letters) || std::strcmp(letters, given) != 0) return false;
  std::memcpy(region, letters, sizeof letters);
  return true;
}

void number_key(const char* telephone, size_t length, const char* region, unsigned char* key) {
  std::string text = telephone_text(telephone, length);
  if (ahead.region == (region ? region : "")) {
    if (const MadeKey* found = kept_key(text)) {
      std::memcpy(key, found->data(), NUMBER_KEY_LENGTH);
      return;
    }
  }
  make_number_key(text, region, key);
}

void number_keys_ahead(const std::vector<std::string>& now, const std::vector<std::string>& later,
                       const char* region) {
  const std::string in = region ? region : "";
  try {
    join_later();
    if (ahead.region != in) {
      ahead.keys[0].clear();
      ahead.keys[1].clear();
    }
    ahead.region = in;
    // What `now` needs that the table has not, made now; all of `later`, in the background
    // (a caller gives each telephone once: a look for it would only cost).
    std::vector<std::string> missing[2];
    for (const std::string& telephone : now) {
      std::string text = telephone_text(telephone.data(), telephone.size());
      if (!kept_key(text)) missing[0].push_back(std::move(text));
    }
    for (const std::string& telephone : later)
      missing[1].push_back(telephone_text(telephone.data(), telephone.size()));
    std::vector<MadeKey> made(missing[0].size());
    std::vector<std::thread> running;
    make_keys(missing[0], in, made.data(), AHEAD_THREADS, true, &running);
    for (size_t i = 0; i < missing[0].size(); ++i) keep_key(missing[0][i], made[i]);
    // The later ones are in the table once the next call has joined them.
    ahead.later.swap(missing[1]);
    ahead.later_made.assign(ahead.later.size(), MadeKey{});
    // The threads read the region from the table, which stays until they are joined.
    make_keys(ahead.later, ahead.region, ahead.later_made.data(), BACKGROUND_THREADS, false,
              &ahead.threads);
  } catch (...) {
    // No memory for the table: number_key reads each number itself.
    number_keys_forget();
  }
}

void number_keys_forget() {
  for (std::thread& t : ahead.threads) t.join();
  ahead.threads.clear();
  ahead.later.clear();
  ahead.later_made.clear();
  for (auto& generation : ahead.keys) std::unordered_map<std::string, MadeKey>().swap(generation);
  ahead.region.clear();
}

const FmComputedIndex* number_index() { return &number_index_definition; }

void use_number_index(const char* region) {
  char expression[NUMBER_EXPRESSION_SIZE];
  number_index_expression(region, expression, sizeof expression);
  fm_set_computed_index(&number_index_definition, expression);
}

int stored_region(char* region) {
  region[0] = '\0';
  char name[16];
  index_file_name(NUMBER_INDEX, name, sizeof name);
  char expression[NUMBER_EXPRESSION_SIZE + 1];
  int key_length = 0;
  // The header alone: an index whose pages are damaged still says its region.
  int r = ndx_read_expression(name, expression, sizeof expression,
                              &key_length);
  if (r == DB_ERR_NOT_FOUND) return 0;
  if (r != DB_OK) return -1;
  return key_length == NUMBER_KEY_LENGTH && number_index_region(expression, region) ? 1 : -1;
}
