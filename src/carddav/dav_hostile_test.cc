// The CardDAV client against a server that answers badly on purpose
// (tests/tools/dav_hostile_server.py on loopback): each broken or hostile answer ends in its
// result with an escaped message and leaves the caller's outputs as they were; redirects go
// nowhere but the same server; plain HTTP to anything but this machine is refused before a
// byte is sent; Digest authentication is taken up when the server offers nothing else.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "carddav/carddav.h"
#include "base/test_env.h"
#include "carddav/carddav_test_util.h"

namespace {

struct Hostile {
  HostileServer* server = nullptr;
  std::string why;
};
Hostile& hostile() {
  static Hostile h;
  return h;
}

class DavHostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto* s = new HostileServer;
    if (s->start(&hostile().why)) hostile().server = s;
    else delete s;
  }
  static void TearDownTestSuite() {
    delete hostile().server;
    hostile().server = nullptr;
  }
  void SetUp() override {
    server_ = hostile().server;
    TEST_NEEDS(server_ != nullptr, "the hostile server could not be started on loopback: " + hostile().why);
  }

  DavSession* open(const std::string& path) {
    DavSettings s;
    s.url = server_->url(path);
    s.netrc_path = "/nonexistent/netrc";
    s.idle_timeout_ms = 1000;
    DavSession* session = nullptr;
    std::string error;
    EXPECT_EQ(dav_open(s, &session, &error), DAV_OK) << error;
    return session;
  }

  HostileServer* server_ = nullptr;
};

void no_controls(const std::string& message) {
  for (unsigned char c : message) EXPECT_TRUE(c >= 0x20 && c != 0x7F) << message;
}

TEST_F(DavHostile, BrokenAndHostileAnswersAreRefused) {
  struct Case {
    const char* path;
    int result;
    const char* says;
  } cases[] = {
      {"bad-xml/", DAV_BAD_ANSWER, "cannot be read"},
      {"entity-bomb/", DAV_BAD_ANSWER, "document type declaration"},
      {"external-entity/", DAV_BAD_ANSWER, "document type declaration"},
      {"huge/", DAV_BAD_ANSWER, "larger than 67108864 bytes"},
      {"huge-chunked/", DAV_BAD_ANSWER, "larger than 67108864 bytes"},
      {"truncated/", DAV_UNREACHABLE, "cut short"},
      {"truncated-chunked/", DAV_UNREACHABLE, "cut short"},
      {"stall/", DAV_UNREACHABLE, "no answer in time"},
      {"wrong-type/", DAV_BAD_ANSWER, "not XML (Content-Type: text/html)"},
      {"reason/", DAV_BAD_ANSWER, "500 \\x1b[2J\\x1b]0;owned\\x07 Evil"},
      {"redirect-elsewhere/", DAV_BAD_ANSWER, "redirected to another server"},
      {"redirect-scheme/", DAV_BAD_ANSWER, "redirected to another server (https://"},
      {"redirect-loop/", DAV_BAD_ANSWER, "more than 5 redirects"},
      {"nothing-here/", DAV_NOT_FOUND, "404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    DavSession* session = open(c.path);
    ASSERT_NE(session, nullptr);
    DavAddressBook book;
    book.name = "untouched";
    std::string error;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dav_find_addressbook(session, &book, nullptr, &error), c.result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(book.name, "untouched");
    no_controls(error);
    dav_close(session);
  }
  EXPECT_EQ(server_->elsewhere_log(), "");  // the redirect elsewhere was never followed
}

TEST_F(DavHostile, ARedirectOnTheSameServerIsFollowed) {
  DavSession* session = open("redirect-same/");
  DavAddressBook book;
  std::string error;
  ASSERT_EQ(dav_find_addressbook(session, &book, nullptr, &error), DAV_OK) << error;
  EXPECT_EQ(book.url, server_->url("ok/"));
  EXPECT_EQ(dav_request_count(session), 2);
  dav_close(session);
}

TEST_F(DavHostile, ListingsNamingOtherPlacesOrUnsafeETagsAreRefused) {
  struct Case {
    const char* path;
    bool sync;
    const char* says;
  } cases[] = {
      {"foreign-href/", true, "not on this server: http://evil.example/x.vcf"},
      {"foreign-href/", false, "not on this server"},
      {"outside-href/", true, "outside the address book: /elsewhere/x.vcf"},
      {"bad-etag/", false, "entity tag that cannot be sent back: \"x\"\\x0d\\x0aX-Evil: 1"},
      {"sync-no-token/", true, "no sync-token"},
      {"sync-endless/", true, "does not move on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.sync ? " sync" : " propfind"));
    DavSession* session = open(c.path);
    DavAddressBook book;
    book.url = server_->url(c.path);
    book.sync_collection = c.sync;
    DavListing listing;
    listing.changed.push_back({"/kept", "\"k\"", false, ""});
    std::string error;
    EXPECT_EQ(dav_list(session, book, DavCollectionState{}, false, &listing, &error), DAV_BAD_ANSWER);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    ASSERT_EQ(listing.changed.size(), 1u);
    EXPECT_EQ(listing.changed[0].href, "/kept");
    no_controls(error);
    dav_close(session);
  }
}

TEST_F(DavHostile, AMultigetGivesOnlyWhatWasAskedAndRefusesHugeCards) {
  DavSession* session = open("multiget/");
  DavAddressBook book;
  book.url = server_->url("multiget/");
  DavFetch fetch;
  std::string error;
  ASSERT_EQ(dav_fetch(session, book, {"/multiget/a.vcf", "/multiget/big.vcf", "/multiget/gone.vcf", "/multiget/never.vcf"},
                      &fetch, &error),
            DAV_OK)
      << error;
  ASSERT_EQ(fetch.cards.size(), 1u);
  EXPECT_EQ(fetch.cards[0].href, "/multiget/a.vcf");
  EXPECT_EQ(fetch.cards[0].text, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nEND:VCARD\r\n");
  ASSERT_EQ(fetch.refused.size(), 1u);
  EXPECT_EQ(fetch.refused[0].href, "/multiget/big.vcf");
  EXPECT_EQ(fetch.missing, (std::vector<std::string>{"/multiget/gone.vcf", "/multiget/never.vcf"}));
  // A href on another server is refused before anything is asked.
  long before = dav_request_count(session);
  EXPECT_EQ(dav_fetch(session, book, {"http://evil.example/a.vcf"}, &fetch, &error), DAV_REFUSED);
  EXPECT_EQ(dav_request_count(session), before);
  dav_close(session);
}

// Answers over the limit are asked again in smaller pieces: a listing with the cards as a
// listing alone, a batch of a multiget in halves down to one card, which is then refused.
TEST_F(DavHostile, AnswersTooLargeAreAskedAgainInSmallerPieces) {
  DavSession* session = open("sync-big-cards/");
  DavAddressBook book;
  book.url = server_->url("sync-big-cards/");
  book.sync_collection = true;
  DavListing listing;
  std::string error;
  ASSERT_EQ(dav_list(session, book, DavCollectionState{}, true, &listing, &error), DAV_OK) << error;
  ASSERT_EQ(listing.changed.size(), 1u);
  EXPECT_EQ(listing.changed[0].href, "/sync-big-cards/x.vcf");
  EXPECT_FALSE(listing.changed[0].has_text);
  EXPECT_EQ(dav_request_count(session), 2);
  dav_close(session);

  session = open("multiget-split/");
  book.url = server_->url("multiget-split/");
  DavFetch fetch;
  ASSERT_EQ(dav_fetch(session, book, {"/multiget-split/a.vcf", "/multiget-split/b.vcf", "/multiget-split/c.vcf",
                                      "/multiget-split/huge.vcf"},
                      &fetch, &error),
            DAV_OK)
      << error;
  ASSERT_EQ(fetch.cards.size(), 3u);
  EXPECT_EQ(fetch.cards[2].href, "/multiget-split/c.vcf");
  EXPECT_EQ(fetch.cards[2].text, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:c.vcf\r\nEND:VCARD\r\n");
  ASSERT_EQ(fetch.refused.size(), 1u);
  EXPECT_EQ(fetch.refused[0].href, "/multiget-split/huge.vcf");
  EXPECT_TRUE(fetch.missing.empty());
  // 4 hrefs; 2 and 2; 1, 1 and 1, 1: seven requests.
  EXPECT_EQ(dav_request_count(session), 7);
  dav_close(session);
}

TEST_F(DavHostile, CardsOfTheWrongTypeOrWithUnsafeETagsAreRefused) {
  DavSession* session = open("ok/");
  DavCard card;
  card.text = "untouched";
  std::string error;
  EXPECT_EQ(dav_get(session, "/card-html/x.vcf", &card, &error), DAV_BAD_ANSWER);
  EXPECT_NE(error.find("not a vCard (Content-Type: text/html)"), std::string::npos) << error;
  EXPECT_EQ(card.text, "untouched");
  DavAddressBook book;
  book.url = server_->url("put-bad-etag/");
  std::string href = "h", etag = "e";
  EXPECT_EQ(dav_create(session, book, "x.vcf", "BEGIN:VCARD\r\nEND:VCARD\r\n", &href, &etag, &error), DAV_BAD_ANSWER);
  EXPECT_NE(error.find("\"a\"\\x01"), std::string::npos) << error;
  EXPECT_EQ(href + etag, "he");
  // An ETag that would break the request header is refused before anything is sent.
  long before = dav_request_count(session);
  EXPECT_EQ(dav_update(session, "/ok/x.vcf", "\"a\"\r\nX-Evil: 1", "x", &etag, &error), DAV_REFUSED);
  EXPECT_EQ(dav_delete(session, "/ok/x.vcf", "", &error), DAV_REFUSED);
  EXPECT_EQ(dav_request_count(session), before);
  dav_close(session);
}

TEST_F(DavHostile, DigestIsTakenUpWhenTheServerOffersNothingElse) {
  TempDir home;
  std::string netrc = home.file("netrc");
  {
    FILE* f = fopen(netrc.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("machine 127.0.0.1 login ada password secret\n", f);
    fclose(f);
  }
  chmod(netrc.c_str(), 0600);
  DavSettings s;
  s.url = server_->url("digest/");
  s.netrc_path = netrc;
  DavSession* session = nullptr;
  std::string error;
  ASSERT_EQ(dav_open(s, &session, &error), DAV_OK) << error;
  DavAddressBook book;
  ASSERT_EQ(dav_find_addressbook(session, &book, nullptr, &error), DAV_OK) << error;
  EXPECT_EQ(book.url, server_->url("digest/"));
  EXPECT_EQ(dav_request_count(session), 2);  // Basic refused, then Digest
  dav_close(session);
}

// Plain HTTP only to this machine, no password in an address, no scheme but http and https:
// refused by dav_open, before any connection.
TEST(DavAddresses, UnsafeAddressesAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* url;
    int result;
    const char* says;
  } cases[] = {
      {"http://192.0.2.1/dav/", DAV_REFUSED, "plain HTTP goes only to this machine"},
      {"http://10.0.0.1:5232/", DAV_REFUSED, "plain HTTP goes only to this machine"},
      {"http://[2001:db8::1]/", DAV_REFUSED, "plain HTTP goes only to this machine"},
      {"http://no-such-host.invalid/", DAV_REFUSED, "plain HTTP goes only to this machine"},
      {"http://ada:secret@127.0.0.1/", DAV_REFUSED, "may not hold a password"},
      {"https://ada:secret@example.org/", DAV_REFUSED, "may not hold a password"},
      {"ftp://127.0.0.1/", DAV_REFUSED, "no http:// or https:// address"},
      {"file:///etc/passwd", DAV_REFUSED, "no http:// or https:// address"},
      {"not an address", DAV_REFUSED, "no http:// or https:// address"},
      {"http://127.0.0.1:1/", DAV_OK, ""},
      {"http://127.8.9.10:1/", DAV_OK, ""},
      {"http://[::1]:1/", DAV_OK, ""},
      {"http://localhost:1/", DAV_OK, ""},
      {"https://192.0.2.1/dav/", DAV_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    DavSettings s;
    s.url = c.url;
    s.netrc_path = "/nonexistent/netrc";
    DavSession* session = reinterpret_cast<DavSession*>(1);
    std::string error;
    EXPECT_EQ(dav_open(s, &session, &error), c.result);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    if (c.result != DAV_OK) {
      EXPECT_EQ(session, nullptr);
    }
    dav_close(session);
  }
  DavSettings s;
  s.url = "https://example.org/dav/";
  s.password_command = "echo secret";
  DavSession* session = nullptr;
  std::string error;
  EXPECT_EQ(dav_open(s, &session, &error), DAV_REFUSED);
  EXPECT_NE(error.find("needs the user"), std::string::npos) << error;
}

// A call without its session or output is refused, whatever else it is given.
TEST(DavAddresses, CallsWithoutTheirSessionOrOutputAreRefused) {
  DavAddressBook book;
  DavListing listing;
  DavFetch fetch;
  DavCard card;
  std::string text, etag, error;
  EXPECT_EQ(dav_open(DavSettings{}, nullptr, &error), DAV_REFUSED);
  EXPECT_EQ(dav_find_addressbook(nullptr, &book, nullptr, &error), DAV_REFUSED);
  EXPECT_EQ(dav_list(nullptr, book, DavCollectionState{}, true, &listing, nullptr), DAV_REFUSED);
  EXPECT_EQ(dav_fetch(nullptr, book, {"/a.vcf"}, &fetch, &error), DAV_REFUSED);
  EXPECT_EQ(dav_get(nullptr, "/a.vcf", &card, &error), DAV_REFUSED);
  EXPECT_EQ(dav_create(nullptr, book, "a.vcf", "x", &text, &etag, &error), DAV_REFUSED);
  EXPECT_EQ(dav_update(nullptr, "/a.vcf", "\"e\"", "x", &etag, &error), DAV_REFUSED);
  EXPECT_EQ(dav_delete(nullptr, "/a.vcf", "\"e\"", &error), DAV_REFUSED);
  EXPECT_NE(error.find("without its session"), std::string::npos) << error;
  DavSettings s;
  s.url = "http://127.0.0.1:1/";
  s.netrc_path = "/nonexistent/netrc";
  DavSession* session = nullptr;
  ASSERT_EQ(dav_open(s, &session, nullptr), DAV_OK);
  EXPECT_EQ(dav_find_addressbook(session, nullptr, nullptr, nullptr), DAV_REFUSED);
  EXPECT_EQ(dav_create(session, book, "a.vcf", "x", nullptr, &etag, &error), DAV_REFUSED);
  EXPECT_EQ(dav_request_count(session), 0);
  dav_close(session);
}

}  // namespace
