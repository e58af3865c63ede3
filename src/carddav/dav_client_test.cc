// The CardDAV client against a real Radicale on loopback, once over plain HTTP and once over
// HTTPS with a certificate made for the test: discovery, both kinds of listing, batches of
// cards, changes made by a second client (curl), ETag preconditions, a refused sync token,
// credentials from a netrc file and from a password command, and a certificate refused.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "carddav/carddav.h"
#include "base/test_env.h"
#include "carddav/carddav_test_util.h"
#include "carddav/vcard.h"

namespace {

// One server per transport for the whole suite, started when a test first needs it (ctest
// runs each test in a process of its own, so it starts only the one that test uses).
struct Servers {
  // Both arrays below share this index: 0 is the plain HTTP server, 1 the HTTPS one. A slot stays
  // null until a start succeeds.
  RadicaleServer* server[2] = {};
  // Set before the start is attempted, so a server that failed to start is not started again for
  // each later test.
  bool tried[2] = {};
  std::string why[2];
};
// A function static, so nothing is built before the first test asks. Servers has no destructor of
// its own, which is why TearDownTestSuite deletes what the pointers hold.
Servers& servers() {
  static Servers s;
  return s;
}

// EXPECT and not ASSERT, since ASSERT can only return from a void function; a card that could not
// be made is reported here and the text still returned.
std::string card_text(const std::string& uid, const std::string& first, const std::string& number) {
  VcardCard card;
  EXPECT_EQ(vcard_new("3.0", uid, first, "Tester", "", {number}, &card), VCARD_OK);
  return vcard_text(card);
}

// Takes its argument by value, so the caller's own order is left alone.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Sorted because the tests compare which cards are listed, not the order the server names them in.
std::vector<std::string> hrefs_of(const std::vector<DavCardRef>& refs) {
  std::vector<std::string> out;
  for (const DavCardRef& r : refs) out.push_back(r.href);
  return sorted(out);
}

// The parameter is the transport: false for HTTP, true for HTTPS.
class DavRadicale : public ::testing::TestWithParam<bool> {
 protected:
  // Gives null when the start failed, now or at an earlier call; the reason then stays in why[k]
  // for SetUp to show.
  static RadicaleServer* server_for(bool tls) {
    Servers& all = servers();
    int k = tls ? 1 : 0;
    if (!all.tried[k]) {
      all.tried[k] = true;
      auto* s = new RadicaleServer;
      if (s->start(tls, &all.why[k])) all.server[k] = s;
      else delete s;
    }
    return all.server[k];
  }
  // Loops by reference to the pointer, so that the slot in the shared array is cleared too and not
  // just a copy of it.
  static void TearDownTestSuite() {
    for (RadicaleServer*& s : servers().server) {
      delete s;
      s = nullptr;
    }
  }

  // Each test gets a user of its own with one address book, "contacts", so tests that share a
  // server do not see each other's cards. The number comes from a static counter and the letter
  // from the transport: the first test of a process is user1p over HTTP or user1s over HTTPS.
  void SetUp() override {
    server_ = server_for(GetParam());
    // Has to come before the first use of server_ below, which is null when the start failed.
    TEST_NEEDS(server_ != nullptr,
               "Radicale could not be started on loopback: " + servers().why[GetParam() ? 1 : 0]);
    ASSERT_TRUE(home_.made());
    static int count = 0;
    user_ = "user" + std::to_string(++count) + (GetParam() ? "s" : "p");
    ASSERT_TRUE(server_->add_user(user_, "secret"));
    std::string why;
    ASSERT_TRUE(server_->make_addressbook(user_, "secret", "contacts", &why)) << why;
    write_netrc("secret");
  }

  // Replaces the whole file, so a test can call it again to change the password. The unnamed
  // stream is destroyed at the end of its statement, so the text is on disk before chmod runs.
  void write_netrc(const std::string& password) {
    std::ofstream(home_.file("netrc")) << "machine 127.0.0.1\n  login " << user_ << "\n  password " << password << "\n";
    chmod(home_.file("netrc").c_str(), 0600);
  }

  // Ends in a slash because the client's discovery adds one to the URLs it returns, and the tests
  // compare the two as strings.
  std::string book_url() const { return server_->base_url() + user_ + "/contacts/"; }

  // The URL decides where discovery starts: at the server's root it has to walk to the address
  // book, at the book itself the first answer is enough.
  DavSettings settings(const std::string& url) const {
    DavSettings s;
    s.url = url;
    s.netrc_path = home_.file("netrc");
    s.ca_file = server_->ca_file();
    return s;
  }

  // Returns null after a failed open, so callers check before using it. The caller owns the
  // session and ends it with dav_close.
  DavSession* open(const DavSettings& s) {
    DavSession* session = nullptr;
    std::string error;
    EXPECT_EQ(dav_open(s, &session, &error), DAV_OK) << error;
    return session;
  }

  // Costs a single request when the session's URL is the address book itself; the tests that count
  // requests rely on that.
  DavAddressBook find(DavSession* session) {
    DavAddressBook book;
    std::string error;
    EXPECT_EQ(dav_find_addressbook(session, &book, nullptr, &error), DAV_OK) << error;
    return book;
  }

  // Puts n cards c0.vcf .. through the client; their hrefs.
  std::vector<std::string> create(DavSession* session, const DavAddressBook& book, int from, int n) {
    // The numbers run from `from` up to from + n - 1: create(..., 3, 37) makes c3.vcf to c39.vcf.
    // Ranges must not overlap within a book, since dav_create refuses a name that is already
    // taken. File name and UID share the same stem, which lets a test work out a card's href from
    // its UID.
    std::vector<std::string> hrefs;
    for (int i = from; i < from + n; ++i) {
      std::string href, etag, error;
      std::string uid = "c" + std::to_string(i);
      EXPECT_EQ(dav_create(session, book, uid + ".vcf", card_text(uid, "Card" + std::to_string(i), "555-" + std::to_string(1000 + i)),
                           &href, &etag, &error),
                DAV_OK)
          << error;
      EXPECT_FALSE(etag.empty());
      hrefs.push_back(href);
    }
    return hrefs;
  }

  // The second client: curl PUTs a card at url, or deletes it.
  void curl_put(const std::string& url, const std::string& text) {
    // Binary here and --data-binary below keep the card's CR LF line ends as they are.
    std::ofstream(home_.file("put.vcf"), std::ios::binary) << text;
    std::string out;
    // An ASSERT in a helper leaves only the helper; the calling test goes on. Exit code 0 tells
    // only that curl got an answer, so the HTTP status is looked for in the output afterwards.
    ASSERT_EQ(server_->curl(user_, "secret",
                            "-X PUT -H 'Content-Type: text/vcard' --data-binary @" + home_.file("put.vcf") + " " + url,
                            &out),
              0)
        << out;
    // 201 stands for a card that is new, 204 for one that was replaced; the tests use this helper
    // for both.
    EXPECT_TRUE(out.find("status=201") != std::string::npos || out.find("status=204") != std::string::npos) << out;
  }
  void curl_delete(const std::string& url) {
    std::string out;
    ASSERT_EQ(server_->curl(user_, "secret", "-X DELETE " + url, &out), 0) << out;
    EXPECT_NE(out.find("status=200"), std::string::npos) << out;
  }

  // Borrowed from servers(), which keeps it for the later tests; not to be deleted here.
  RadicaleServer* server_ = nullptr;
  // Holds the netrc file and the card curl sends, apart from any netrc of the person running the
  // tests.
  TempDir home_{"kestrano_dav_home_"};
  std::string user_;
};

TEST_P(DavRadicale, FindsTheAddressBookFromTheServerOrItself) {
  DavSession* at_root = open(settings(server_->base_url()));
  ASSERT_NE(at_root, nullptr);
  DavAddressBook from_root = find(at_root);
  EXPECT_EQ(from_root.url, book_url());
  EXPECT_EQ(from_root.name, "contacts");
  EXPECT_TRUE(from_root.sync_collection);
  dav_close(at_root);

  DavSession* at_book = open(settings(book_url()));
  ASSERT_NE(at_book, nullptr);
  DavAddressBook direct = find(at_book);
  EXPECT_EQ(direct.url, book_url());
  EXPECT_EQ(direct.name, "contacts");
  // The first PROPFIND already says the place is an address book, so discovery stops there.
  EXPECT_EQ(dav_request_count(at_book), 1);
  dav_close(at_book);

  // A second address book: the server's address no longer names one.
  std::string why;
  // The user's home now lists two books, and discovery picks one only when it is alone. It then
  // fails, fills found and names both URLs in the message.
  ASSERT_TRUE(server_->make_addressbook(user_, "secret", "work", &why)) << why;
  DavSession* again = open(settings(server_->base_url()));
  DavAddressBook book;
  std::vector<DavAddressBook> found;
  std::string error;
  EXPECT_EQ(dav_find_addressbook(again, &book, &found, &error), DAV_NO_ADDRESSBOOK);
  EXPECT_EQ(found.size(), 2u);
  EXPECT_NE(error.find(book_url()), std::string::npos) << error;
  EXPECT_NE(error.find(server_->base_url() + user_ + "/work/"), std::string::npos) << error;
  dav_close(again);
}

TEST_P(DavRadicale, CardsAreListedBothWaysAndFetchedInBatches) {
  DavSettings s = settings(book_url());
  // Small on purpose, so that the fetch further down needs several multigets.
  s.multiget_batch = 2;
  DavSession* session = open(s);
  ASSERT_NE(session, nullptr);
  DavAddressBook book = find(session);
  std::vector<std::string> made = create(session, book, 0, 5);
  for (bool propfind : {false, true}) {
    SCOPED_TRACE(propfind ? "PROPFIND" : "sync-collection");
    DavSettings t = s;
    t.force_propfind = propfind;
    DavSession* lister = open(t);
    DavAddressBook b = find(lister);
    DavListing listing, with_cards;
    std::string error;
    ASSERT_EQ(dav_list(lister, b, DavCollectionState{}, false, &listing, &error), DAV_OK) << error;
    EXPECT_TRUE(listing.full);
    EXPECT_FALSE(listing.unchanged);
    EXPECT_EQ(hrefs_of(listing.changed), sorted(made));
    EXPECT_TRUE(listing.removed.empty());
    // Each way of listing leaves its own kind of state: sync-collection a token and no ctag,
    // PROPFIND a ctag and no token.
    EXPECT_EQ(listing.state.sync_token.empty(), propfind);
    EXPECT_EQ(listing.state.ctag.empty(), !propfind);
    for (const DavCardRef& r : listing.changed) {
      EXPECT_FALSE(r.etag.empty());
      EXPECT_FALSE(r.has_text);
    }
    // The cards in the listing itself (sync-collection only), as a multiget gives them.
    ASSERT_EQ(dav_list(lister, b, DavCollectionState{}, true, &with_cards, &error), DAV_OK) << error;
    ASSERT_EQ(with_cards.changed.size(), listing.changed.size());
    // The PROPFIND listing takes no notice of with_cards, so its entries carry no text.
    for (const DavCardRef& r : with_cards.changed) EXPECT_EQ(r.has_text, !propfind);

    // Taken after discovery and both listings, so the difference below counts the requests of
    // dav_fetch alone.
    long before = dav_request_count(lister);
    std::vector<std::string> hrefs;
    for (const DavCardRef& r : listing.changed) hrefs.push_back(r.href);
    // Given as a full URL while the listed hrefs are paths. It comes back in fetch.missing spelled
    // just as it was asked, because multiget keeps the caller's href beside the decoded path.
    hrefs.push_back(book.url + "never-there.vcf");
    DavFetch fetch;
    ASSERT_EQ(dav_fetch(lister, b, hrefs, &fetch, &error), DAV_OK) << error;
    EXPECT_EQ(dav_request_count(lister) - before, 3);  // 6 hrefs, 2 a batch
    ASSERT_EQ(fetch.cards.size(), 5u);
    EXPECT_EQ(fetch.missing, std::vector<std::string>{book.url + "never-there.vcf"});
    EXPECT_TRUE(fetch.refused.empty());
    for (const DavCard& c : fetch.cards) {
      auto ref = std::find_if(listing.changed.begin(), listing.changed.end(),
                              [&](const DavCardRef& r) { return r.href == c.href; });
      ASSERT_NE(ref, listing.changed.end());
      EXPECT_EQ(c.etag, ref->etag);
      // Each card as a GET of the second client gives it, byte for byte, and as dav_get does.
      std::string got;
      // The href starts with a slash and base_url() ends with one, so the first character is
      // dropped.
      ASSERT_EQ(server_->curl(user_, "secret", server_->base_url() + c.href.substr(1), &got), 0);
      // The curl helper's output is the body followed by a status line, hence the added text.
      // Equality also shows that the CR LF line ends lost in XML were put back rightly, as
      // multiget restores them.
      EXPECT_EQ(c.text + "\nstatus=200", got);
      DavCard one;
      ASSERT_EQ(dav_get(lister, c.href, &one, &error), DAV_OK) << error;
      EXPECT_EQ(one.text, c.text);
      EXPECT_EQ(one.etag, c.etag);
      for (const DavCardRef& r : with_cards.changed) {
        if (r.href == c.href && r.has_text) {
          EXPECT_EQ(r.text, c.text);
        }
      }
      std::vector<VcardCard> cards;
      ASSERT_EQ(vcard_read(c.text, c.href, &cards, &error), VCARD_OK) << error;
      std::string uid = vcard_uid(cards[0]);
      EXPECT_EQ(c.href, book.url.substr(book.url.find('/', 8)) + uid + ".vcf");
      // create() named card c3 "Card3", so the UID without its first letter gives the number.
      EXPECT_EQ(vcard_names(cards[0]).given, "Card" + uid.substr(1));
    }
    dav_close(lister);
  }
  dav_close(session);
}

TEST_P(DavRadicale, ChangesOfASecondClientAreListedAndAnUnchangedBookCostsTwoRequests) {
  for (bool propfind : {false, true}) {
    SCOPED_TRACE(propfind ? "PROPFIND" : "sync-collection");
    // A book for each way of listing, so the second pass does not start with the cards and changes
    // of the first.
    const std::string name = propfind ? "byprop" : "bysync";
    std::string why, error;
    ASSERT_TRUE(server_->make_addressbook(user_, "secret", name, &why)) << why;
    const std::string url = server_->base_url() + user_ + "/" + name + "/";
    const std::string path = "/" + user_ + "/" + name + "/";
    DavSettings s = settings(url);
    s.force_propfind = propfind;
    DavSession* a = open(s);
    ASSERT_NE(a, nullptr);
    create(a, find(a), 0, 3);
    DavListing first;
    ASSERT_EQ(dav_list(a, find(a), DavCollectionState{}, false, &first, &error), DAV_OK) << error;
    dav_close(a);

    // Nothing changed: two requests (the address book's PROPFIND, the listing), at 3 cards
    // and at 40.
    DavCollectionState state = first.state;
    for (int size : {3, 40}) {
      SCOPED_TRACE(size);
      // 3 cards are there already, c0 to c2; 37 more make 40.
      if (size == 40) {
        DavSession* adder = open(s);
        create(adder, find(adder), 3, 37);
        DavListing grown;
        ASSERT_EQ(dav_list(adder, find(adder), state, false, &grown, &error), DAV_OK) << error;
        // Sync-collection reports only the 37 cards added since the token. With PROPFIND the
        // changed ctag leads to a full listing, so all 40 are named.
        EXPECT_EQ(grown.changed.size(), propfind ? 40u : 37u);
        state = grown.state;
        dav_close(adder);
      }
      DavSession* quiet = open(s);
      DavListing listing;
      ASSERT_EQ(dav_list(quiet, find(quiet), state, true, &listing, &error), DAV_OK) << error;
      EXPECT_TRUE(listing.unchanged);
      EXPECT_TRUE(listing.changed.empty());
      EXPECT_TRUE(listing.removed.empty());
      // One request is discovery's. The other is a REPORT with nothing in it, or the depth 0
      // PROPFIND whose ctag equals the saved one, which ends the listing before the cards are
      // asked for.
      EXPECT_EQ(dav_request_count(quiet), 2);
      dav_close(quiet);
    }

    // The second client changes card c1, deletes c2 and adds one of its own.
    curl_put(url + "c1.vcf", card_text("c1", "Changed", "555-1001"));
    curl_delete(url + "c2.vcf");
    curl_put(url + "phone.vcf", card_text("phone", "Phone", "555-2000"));
    DavSession* b = open(s);
    DavListing listing;
    ASSERT_EQ(dav_list(b, find(b), state, false, &listing, &error), DAV_OK) << error;
    if (propfind) {
      EXPECT_TRUE(listing.full);
      std::set<std::string> all;
      for (const DavCardRef& r : listing.changed) all.insert(r.href);
      // 40 cards less c2 plus phone is 40 again, so the count alone proves little; the two checks
      // below tell which cards they are.
      EXPECT_EQ(all.size(), 40u);
      EXPECT_EQ(all.count(path + "c2.vcf"), 0u);
      EXPECT_EQ(all.count(path + "phone.vcf"), 1u);
    } else {
      EXPECT_FALSE(listing.full);
      EXPECT_EQ(hrefs_of(listing.changed), sorted({path + "c1.vcf", path + "phone.vcf"}));
      // Only sync-collection can name a removed card; in a full listing it is simply absent.
      EXPECT_EQ(listing.removed, std::vector<std::string>{path + "c2.vcf"});
      EXPECT_NE(listing.state.sync_token, state.sync_token);
    }
    // Counts the comparisons made, since the loops would pass without a word if c1 were in neither
    // listing.
    int compared = 0;
    for (const DavCardRef& now : listing.changed)
      for (const DavCardRef& then : first.changed)
        if (now.href == path + "c1.vcf" && then.href == now.href) {
          EXPECT_NE(now.etag, then.etag);
          ++compared;
        }
    EXPECT_EQ(compared, 1);
    dav_close(b);
  }
}

TEST_P(DavRadicale, EveryChangeIsGuardedByItsETag) {
  DavSession* session = open(settings(book_url()));
  ASSERT_NE(session, nullptr);
  DavAddressBook book = find(session);
  std::string href, etag, error;
  ASSERT_EQ(dav_create(session, book, "a.vcf", card_text("a", "Ada", "555-0101"), &href, &etag, &error), DAV_OK)
      << error;
  std::string h2, e2;
  // dav_create sends If-None-Match: *, so a name in use is answered with 412 and the first card
  // stays.
  EXPECT_EQ(dav_create(session, book, "a.vcf", card_text("a", "Other", "555-0102"), &h2, &e2, &error),
            DAV_PRECONDITION_FAILED);
  std::string etag2;
  ASSERT_EQ(dav_update(session, href, etag, card_text("a", "Augusta", "555-0101"), &etag2, &error), DAV_OK) << error;
  EXPECT_NE(etag2, etag);
  std::string stale;
  // The tag from the creation went out of date with the update just made.
  EXPECT_EQ(dav_update(session, href, etag, card_text("a", "Late", "555-0101"), &stale, &error),
            DAV_PRECONDITION_FAILED);

  // The second client's change wins over an update made from what came before it.
  curl_put(book_url() + "a.vcf", card_text("a", "Phone", "555-0101"));
  EXPECT_EQ(dav_update(session, href, etag2, card_text("a", "Mine", "555-0101"), &stale, &error),
            DAV_PRECONDITION_FAILED);
  DavFetch fetch;
  // Reads the card again, both to see that the phone's version survived and to get the current
  // tag, which the delete below needs.
  ASSERT_EQ(dav_fetch(session, book, {href}, &fetch, &error), DAV_OK) << error;
  ASSERT_EQ(fetch.cards.size(), 1u);
  std::vector<VcardCard> cards;
  ASSERT_EQ(vcard_read(fetch.cards[0].text, "", &cards, &error), VCARD_OK);
  EXPECT_EQ(vcard_names(cards[0]).given, "Phone");

  EXPECT_EQ(dav_delete(session, href, etag2, &error), DAV_PRECONDITION_FAILED);
  ASSERT_EQ(dav_delete(session, href, fetch.cards[0].etag, &error), DAV_OK) << error;
  // The tag was right a moment ago, but the card is gone: the result is not found and not a failed
  // precondition.
  EXPECT_EQ(dav_delete(session, href, fetch.cards[0].etag, &error), DAV_NOT_FOUND);
  dav_close(session);
}

TEST_P(DavRadicale, ATokenTheServerNoLongerKnowsGivesAFullListing) {
  DavSession* session = open(settings(book_url()));
  ASSERT_NE(session, nullptr);
  DavAddressBook book = find(session);
  std::vector<std::string> made = create(session, book, 0, 2);
  DavCollectionState old;
  old.sync_token = "http://radicale.org/ns/sync/" + std::string(64, '0');
  DavListing listing;
  std::string error;
  // The refusal is not an error for the caller: the listing drops the token, starts over without
  // one and returns every card, with token_refused set.
  ASSERT_EQ(dav_list(session, book, old, false, &listing, &error), DAV_OK) << error;
  EXPECT_TRUE(listing.token_refused);
  EXPECT_TRUE(listing.full);
  EXPECT_EQ(hrefs_of(listing.changed), sorted(made));
  // The fresh token lets the next listing ask for changes only.
  EXPECT_FALSE(listing.state.sync_token.empty());
  dav_close(session);
}

TEST_P(DavRadicale, CredentialsFromNetrcOrAPasswordCommandAndNeverInAMessage) {
  const std::string wrong = "wr0ng-Pa55";
  // Overwrites the netrc that SetUp wrote with the right password.
  write_netrc(wrong);
  DavSession* refused = open(settings(book_url()));
  ASSERT_NE(refused, nullptr);
  DavAddressBook book;
  std::string error;
  EXPECT_EQ(dav_find_addressbook(refused, &book, nullptr, &error), DAV_AUTH_FAILED);
  EXPECT_NE(error.find("401"), std::string::npos) << error;
  EXPECT_EQ(error.find(wrong), std::string::npos) << error;
  dav_close(refused);

  std::string with_user = book_url();
  with_user.insert(with_user.find("//") + 2, user_ + "@");
  // The first two commands show that only the first line of the output counts and that a CR before
  // its line end is dropped. The doubled backslashes leave the escapes for the shell's printf to
  // read.
  struct Case {
    const char* command;
    int result;
  } cases[] = {{"printf 'secret\\nnext line\\n'", DAV_OK}, {"printf 'secret\\r\\n'", DAV_OK},
               {"echo wr0ng-Pa55", DAV_AUTH_FAILED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    DavSettings s = settings(with_user);
    // No test writes this file, so the password can only come from the command.
    s.netrc_path = home_.file("none");
    s.password_command = c.command;
    DavSession* session = open(s);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(dav_find_addressbook(session, &book, nullptr, &error), c.result) << error;
    EXPECT_EQ(error.find(wrong), std::string::npos) << error;
    dav_close(session);
  }
}

TEST(DavRadicaleTls, ACertificateNotTrustedIsRefused) {
  // A server of its own, as this test is outside the fixture; it needs no user, because the
  // connection fails before any credentials matter.
  RadicaleServer server;
  std::string why;
  bool started = server.start(true, &why);
  TEST_NEEDS(started, "Radicale could not be started on loopback: " + why);
  DavSettings s;
  s.url = server.base_url();
  s.netrc_path = "/nonexistent/netrc";
  DavSession* session = nullptr;
  std::string error;
  // Opening succeeds even so; the certificate is first judged when discovery sends a request.
  ASSERT_EQ(dav_open(s, &session, &error), DAV_OK) << error;
  DavAddressBook book;
  // Discovery tries the well-known address only after a not-found or a bad answer, so this failure
  // comes straight back.
  EXPECT_EQ(dav_find_addressbook(session, &book, nullptr, &error), DAV_UNREACHABLE);
  EXPECT_NE(error.find("certificate"), std::string::npos) << error;
  dav_close(session);
  // A CA file that is not the server's is refused as well.
  TempDir other;
  std::string out;
  s.ca_file = other.file("cert.pem");
  // The new certificate carries the server's address as its name but another key, so it is the
  // trust that fails here. The test needs the openssl program for this.
  ASSERT_EQ(system(("cd " + other.path() + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                    "-nodes -keyout k.pem -out cert.pem -days 2 -subj /CN=127.0.0.1 >/dev/null 2>&1")
                       .c_str()),
            0);
  ASSERT_EQ(dav_open(s, &session, &error), DAV_OK) << error;
  EXPECT_EQ(dav_find_addressbook(session, &book, nullptr, &error), DAV_UNREACHABLE);
  EXPECT_NE(error.find("certificate"), std::string::npos) << error;
  dav_close(session);
}

// The names replace the plain parameter index, so a test shows up as .../Http or .../Https.
INSTANTIATE_TEST_SUITE_P(Transport, DavRadicale, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Https" : "Http"; });

}  // namespace
