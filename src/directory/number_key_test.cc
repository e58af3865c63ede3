// The number index's keys worked out ahead on several threads (number_keys_ahead): the same
// bytes as number_key's own for every kind of text and region, a table made under one region
// never serving another, and what a later call keeps and drops.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "directory/directory.h"

namespace {

std::string key_of(const std::string& telephone, const char* region) {
  unsigned char key[NUMBER_KEY_LENGTH];
  number_key(telephone.data(), telephone.size(), region, key);
  return std::string(reinterpret_cast<const char*>(key), sizeof key);
}

// Numbers of every kind a telephone field holds: national and international forms, texts
// that are no number, blanks after it, one too long for a key, and each many times over
// (more than one thread's share).
std::vector<std::string> telephones() {
  const char* const kinds[] = {"030 1234567", "+49 30 1234567", "0049 30 1234567", "555-1234",
                               "Reception", "", "030 1234567   ", "+44 20 7946 0018 x12",
                               "12345678901234567", "(212) 555-0123"};
  std::vector<std::string> all;
  for (int round = 0; round < 120; ++round)
    for (const char* kind : kinds) all.push_back(round % 2 ? kind : kind + std::to_string(round % 10));
  return all;
}

TEST(NumberKeysAhead, AreNumberKeysOwnUnderEachRegion) {
  const std::vector<std::string> all = telephones();
  for (const char* region : {"DE", "", "US", "XX"}) {
    SCOPED_TRACE(region);
    number_keys_forget();
    std::vector<std::string> alone;
    for (const std::string& t : all) alone.push_back(key_of(t, region));
    // Half now, half in the background, joined by the next call.
    const size_t half = all.size() / 2;
    number_keys_ahead({all.begin(), all.begin() + long(half)}, {all.begin() + long(half), all.end()},
                      region);
    for (size_t i = 0; i < half; ++i) ASSERT_EQ(key_of(all[i], region), alone[i]) << all[i];
    number_keys_ahead({all.begin() + long(half), all.end()}, {}, region);
    for (size_t i = half; i < all.size(); ++i) ASSERT_EQ(key_of(all[i], region), alone[i]) << all[i];
  }
  number_keys_forget();
}

TEST(NumberKeysAhead, ATableOfOneRegionNeverServesAnother) {
  const std::vector<std::string> some = {"030 1234567", "0171 2345678"};
  number_keys_forget();
  const std::string text_key = key_of(some[0], "");
  number_keys_ahead(some, {}, "DE");
  EXPECT_EQ(key_of(some[0], "DE").substr(0, 12), "+49301234567");
  EXPECT_EQ(key_of(some[0], ""), text_key);
  EXPECT_EQ(text_key.substr(0, 11), "#0301234567");
  // A later call keeps what it is given again, and works out the rest under its region.
  number_keys_ahead({"030 1234567", "089 123456"}, {"040 123456"}, "DE");
  EXPECT_EQ(key_of("089 123456", "DE").substr(0, 11), "+4989123456");
  number_keys_ahead(some, {"040 123456"}, "GB");
  EXPECT_EQ(key_of(some[0], "DE").substr(0, 12), "+49301234567");  // read again, not the table's
  number_keys_forget();
}

}  // namespace
