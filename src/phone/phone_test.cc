// Telephone numbers: one number however it is written, under the regions DE, GB, US and
// none; texts that are no number; the keys of the number index and why the two kinds never
// meet; regions; the metadata loaded only when a number is read.

#include "phone/phone.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>


namespace {

struct Case {
  const char* region;
  const char* text;
  const char* e164;  // null: not a number under the region
  const char* extension;
};

// Each group is one number written the ways people write it.
const Case cases[] = {
    {"DE", "+49 30 1234567", "+49301234567", ""},
    {"DE", "030 1234567", "+49301234567", ""},
    {"DE", "0049 30 1234567", "+49301234567", ""},
    {"DE", "(030) 123 45 67", "+49301234567", ""},
    {"DE", "030/1234567", "+49301234567", ""},
    {"de", "  030-1234567  ", "+49301234567", ""},
    {"GB", "020 7946 0018", "+442079460018", ""},
    {"GB", "+44 (0)20 7946 0018", "+442079460018", ""},
    {"GB", "0044 20 7946 0018", "+442079460018", ""},
    {"GB", "+44 (0)20 7946 0018 ext 1234", "+442079460018", "1234"},
    {"GB", "020 7946 0018 x1234", "+442079460018", "1234"},
    {"US", "(212) 555-0123", "+12125550123", ""},
    {"US", "212.555.0123", "+12125550123", ""},
    {"US", "1-212-555-0123", "+12125550123", ""},
    {"US", "+1 212 555 0123", "+12125550123", ""},
    {"US", "011 49 30 1234567", "+49301234567", ""},  // the US international prefix
    {"US", "0049 30 1234567", nullptr, nullptr},      // not the US prefix: no number there
    {"", "+49 30 1234567", "+49301234567", ""},       // no region: only with the country code
    {nullptr, "+44 20 7946 0018", "+442079460018", ""},
    {"", "030 1234567", nullptr, nullptr},
    {"", "0049 30 1234567", nullptr, nullptr},
    // Without a region a plus sign is what gives the country: the full-width one, and one
    // inside the text (an RFC 3966 URI, its phone-context) count; none, and nothing parses.
    {"", "\xEF\xBC\x8B" "49 30 1234567", "+49301234567", ""},
    {"", "tel:+49-30-1234567", "+49301234567", ""},
    {"", "tel:30-1234567;phone-context=+49", "+49301234567", ""},
    {"", "Call +49 30 1234567", "+49301234567", ""},
    {"", "tel:30-1234567;phone-context=example.com", nullptr, nullptr},
    {"", "555-01234567", nullptr, nullptr},
    {"", "49 30 1234567", nullptr, nullptr},
    {"DE", "Reception", nullptr, nullptr},
    {"DE", "", nullptr, nullptr},
    {"GB", "12", nullptr, nullptr},                   // no length the UK dials
    {"DE", "030 12\xff" "34567", nullptr, nullptr},   // not UTF-8 (a code page's byte)
};

TEST(PhoneE164, OneNumberHoweverItIsWrittenUnderItsRegion) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.region ? c.region : "(null)") + " " + c.text);
    PhoneE164 n;
    std::memset(&n, 'z', sizeof n);
    int r = phone_e164(c.text, c.region, &n);
    if (!c.e164) {
      EXPECT_EQ(r, PHONE_NOT_A_NUMBER);
      EXPECT_EQ(n.number[0], 'z');  // nothing written
      continue;
    }
    ASSERT_EQ(r, PHONE_OK);
    EXPECT_STREQ(n.number, c.e164);
    EXPECT_STREQ(n.extension, c.extension);
  }
}

TEST(PhoneE164, RefusesARegionItDoesNotKnowAndMissingArguments) {
  PhoneE164 n;
  for (const char* region : {"XX", "D", "DEU", "D1", "ZZ"}) {
    SCOPED_TRACE(region);
    EXPECT_EQ(phone_e164("+49 30 1234567", region, &n), PHONE_BAD_ARGUMENT);
  }
  EXPECT_EQ(phone_e164(nullptr, "DE", &n), PHONE_BAD_ARGUMENT);
  EXPECT_EQ(phone_e164("030 1234567", "DE", nullptr), PHONE_BAD_ARGUMENT);
  std::string huge(PHONE_TEXT_MAX + 1, '1');
  EXPECT_EQ(phone_e164(huge.c_str(), "DE", &n), PHONE_NOT_A_NUMBER);
}

TEST(PhoneRegion, KnowsTheCountriesLibphonenumberHasPlansFor) {
  for (const char* region : {"DE", "de", "GB", "US", "FR", "JP", "Nz"}) {
    SCOPED_TRACE(region);
    EXPECT_TRUE(phone_region_valid(region));
  }
  for (const char* region : {"", "XX", "ZZ", "UK", "DEU", "D", "1A", " D"}) {
    SCOPED_TRACE(region);
    EXPECT_FALSE(phone_region_valid(region));
  }
  EXPECT_FALSE(phone_region_valid(nullptr));
  char letters[PHONE_REGION_SIZE] = "??";
  EXPECT_TRUE(phone_region_letters("gb", letters));
  EXPECT_STREQ(letters, "GB");
  EXPECT_FALSE(phone_region_letters("g", letters));
  EXPECT_FALSE(phone_region_letters("gbr", letters));
  EXPECT_STREQ(letters, "GB");
}

std::string key_of(const char* text, const char* region, int* result) {
  char key[PHONE_KEY_SIZE] = {};
  *result = phone_index_key(text, region, key);
  return key;
}

TEST(PhoneIndexKey, TheSameNumberHasTheSameKeyAndATextKeyNeverMeetsANumber) {
  int r = 0;
  // Every way of writing one number under its region: one key.
  for (const Case& c : cases) {
    if (!c.e164) continue;
    SCOPED_TRACE(c.text);
    std::string key = key_of(c.text, c.region, &r);
    EXPECT_EQ(r, PHONE_OK);
    std::string want = c.e164;
    if (*c.extension) want += std::string(";ext=") + c.extension;
    EXPECT_EQ(key, want);
  }
  // An extension makes another number.
  EXPECT_FALSE(phone_same("020 7946 0018", "020 7946 0018 ext 1234", "GB"));
  EXPECT_TRUE(phone_same("020 7946 0018 ext 1234", "+44 20 7946 0018 x1234", "GB"));
  EXPECT_TRUE(phone_same("030 1234567", "0049 30 1234567", "DE"));
  EXPECT_FALSE(phone_same("030 1234567", "0049 30 1234567", ""));
  EXPECT_FALSE(phone_same("030 1234567", "030 1234568", "DE"));

  // Texts that are no number: their digits and letters, marked.
  struct TextCase {
    const char* text;
    const char* region;
    const char* key;
  } texts[] = {
      {"555-1234", "", "#5551234"},
      {"555 1234", "", "#5551234"},
      {"Reception", "DE", "#RECEPTION"},
      {"ask Anna", "GB", "#ASKANNA"},
      {"", "DE", "#"},
      {"030 12\xff" "34567", "DE", "#03012\xff" "34567"},
  };
  for (const TextCase& t : texts) {
    SCOPED_TRACE(t.text);
    EXPECT_EQ(key_of(t.text, t.region, &r), t.key);
    EXPECT_EQ(r, PHONE_NOT_A_NUMBER);
  }
  // A number and a text of the same digits are two keys: the text's begins with the marker,
  // which sorts below the '+' every E.164 form begins with.
  std::string number = key_of("+49 30 1234567", "", &r);
  ASSERT_EQ(r, PHONE_OK);
  std::string text = key_of("49 30 1234567", "", &r);
  ASSERT_EQ(r, PHONE_NOT_A_NUMBER);
  EXPECT_EQ(number, "+49301234567");
  EXPECT_EQ(text, "#49301234567");
  EXPECT_LT(PHONE_TEXT_MARKER, '+');
}

TEST(PhoneIndexKey, AKeyLongerThanTheIndexHoldsIsRefused) {
  char key[PHONE_KEY_SIZE] = "untouched";
  std::string text(PHONE_KEY_LENGTH, 'A');  // the marker makes it one too long
  EXPECT_EQ(phone_index_key(text.c_str(), "DE", key), PHONE_TOO_LONG);
  EXPECT_STREQ(key, "untouched");
  text.pop_back();
  EXPECT_EQ(phone_index_key(text.c_str(), "DE", key), PHONE_NOT_A_NUMBER);
  EXPECT_EQ(std::strlen(key), size_t(PHONE_KEY_LENGTH));
  EXPECT_EQ(phone_index_key("+49 30 1234567", "XX", key), PHONE_BAD_ARGUMENT);
  EXPECT_EQ(phone_index_key(nullptr, "DE", key), PHONE_BAD_ARGUMENT);
  // Every text a field of the directory can hold (17 bytes) has a key that fits.
  for (const char* longest : {"+442079460018x123", "12345678901234567", "0049301234567x123"}) {
    SCOPED_TRACE(longest);
    for (const char* region : {"", "DE", "GB", "US"}) {
      int r = phone_index_key(longest, region, key);
      EXPECT_TRUE(r == PHONE_OK || r == PHONE_NOT_A_NUMBER) << r;
    }
  }
}

// Nothing is loaded until a number must be read. Told in a process of its own, which runs
// this test alone (the others of this binary load it).
TEST(PhoneMetadata, IsLoadedOnlyWhenANumberIsRead) {
  if (!getenv("KESTRANO_PHONE_FRESH")) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv("KESTRANO_PHONE_FRESH", "1", 1);
      execl("/proc/self/exe", "phone_test", "--gtest_filter=PhoneMetadata.*", nullptr);
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    return;
  }
  char letters[PHONE_REGION_SIZE];
  EXPECT_FALSE(phone_metadata_loaded());
  EXPECT_TRUE(phone_region_letters("de", letters));
  EXPECT_FALSE(phone_metadata_loaded());
  PhoneE164 n;
  // Without a region a text without a plus sign is refused before the library is asked.
  EXPECT_EQ(phone_e164("030 1234567", "", &n), PHONE_NOT_A_NUMBER);
  EXPECT_FALSE(phone_metadata_loaded());
  EXPECT_EQ(phone_e164("030 1234567", "DE", &n), PHONE_OK);
  EXPECT_TRUE(phone_metadata_loaded());
}

}  // namespace
