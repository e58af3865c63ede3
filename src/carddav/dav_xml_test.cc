// WebDAV's answers as servers write them (Radicale's prefixes, a default namespace, CDATA),
// each element taken only where it belongs, and hostile documents refused: entity bombs,
// external entities, deep nesting, broken XML.

#include <gtest/gtest.h>

#include <chrono>

#include "carddav/carddav.h"
#include "carddav/dav_xml.h"

namespace {

// EXPECT_TRUE records a failure and lets the test run on, so for a refused document the caller
// gets a default answer with no items. Tests that index items therefore assert the size first.
DavAnswer parse(const std::string& xml) {
  DavAnswer a;
  std::string error;
  EXPECT_TRUE(dav_parse_answer(xml.data(), xml.size(), &a, &error)) << error;
  return a;
}

// The response carries two propstats, one of 200 and one of 404, so the test covers both
// properties that must be taken and one that must be dropped.
TEST(DavXml, APropfindOfAnAddressBookAsRadicaleWritesIt) {
  DavAnswer a = parse(
      "<?xml version='1.0' encoding='utf-8'?>\n"
      "<multistatus xmlns=\"DAV:\" xmlns:CR=\"urn:ietf:params:xml:ns:carddav\" "
      "xmlns:CS=\"http://calendarserver.org/ns/\">"
      "<response><href>/ada/contacts/</href><propstat><prop>"
      "<resourcetype><CR:addressbook /><collection /></resourcetype>"
      "<displayname>Contacts &amp; friends</displayname>"
      "<supported-report-set><supported-report><report><expand-property /></report></supported-report>"
      "<supported-report><report><sync-collection /></report></supported-report></supported-report-set>"
      "<CS:getctag>\"c1\"</CS:getctag><sync-token>http://radicale.org/ns/sync/abc</sync-token>"
      "<current-user-principal><href>/ada/</href></current-user-principal>"
      "</prop><status>HTTP/1.1 200 OK</status></propstat>"
      "<propstat><prop><CR:addressbook-home-set><href>/nobody/</href></CR:addressbook-home-set></prop>"
      "<status>HTTP/1.1 404 Not Found</status></propstat></response></multistatus>");
  EXPECT_TRUE(a.multistatus);
  ASSERT_EQ(a.items.size(), 1u);
  const DavItem& i = a.items[0];
  EXPECT_EQ(i.href, "/ada/contacts/");
  // The addressbook element has the CR prefix and the collection element uses the default
  // namespace; both count because names are matched by namespace, not by prefix.
  EXPECT_TRUE(i.addressbook);
  EXPECT_TRUE(i.collection);
  // The first report listed is expand-property and sync-collection comes second, so the reading
  // must not stop at the first supported-report.
  EXPECT_TRUE(i.sync_collection);
  // Expat may hand over character data in several pieces, so this also checks that the text around
  // the reference is joined into one name.
  EXPECT_EQ(i.display_name, "Contacts & friends");
  EXPECT_EQ(i.ctag, "\"c1\"");
  // This token is a property of the response and lands in the item; the token directly under the
  // multistatus goes to the answer's own field instead.
  EXPECT_EQ(i.sync_token, "http://radicale.org/ns/sync/abc");
  // The principal's href is nested inside a property and must not be mixed up with the response's
  // href, checked above as /ada/contacts/.
  EXPECT_EQ(i.principal, "/ada/");
  EXPECT_EQ(i.home_set, "");  // only in a 404 propstat
}

TEST(DavXml, ASyncCollectionWithOtherPrefixesAndCdata) {
  DavAnswer a = parse(
      "<d:multistatus xmlns:d='DAV:' xmlns:card='urn:ietf:params:xml:ns:carddav'>\n"
      "  <d:response>\n    <d:href>\n      /book/a.vcf\n    </d:href>\n"
      "    <d:propstat><d:prop><d:getetag>\"e-a\"</d:getetag>"
      "<card:address-data><![CDATA[BEGIN:VCARD\r\nFN:A & B\r\nEND:VCARD\r\n]]></card:address-data>"
      "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>\n"
      "  <d:response><d:href>/book/gone.vcf</d:href><d:status>HTTP/1.1 404 Not Found</d:status></d:response>\n"
      "  <d:response><d:href>/book/</d:href><d:status>HTTP/1.1 507 Insufficient Storage</d:status></d:response>\n"
      "  <d:response><d:href>/book/b.vcf</d:href><d:propstat><d:prop><d:getetag>W/\"e-b\"</d:getetag>"
      "<card:address-data>BEGIN:VCARD&#13;\nFN:&lt;B&gt;&#13;\nEND:VCARD&#13;\n</card:address-data>"
      "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>\n"
      "  <d:sync-token>tok-2</d:sync-token>\n</d:multistatus>");
  ASSERT_EQ(a.items.size(), 4u);
  EXPECT_EQ(a.sync_token, "tok-2");
  // The href stands on a line of its own in the document; the line breaks and indentation around
  // it are trimmed away.
  EXPECT_EQ(a.items[0].href, "/book/a.vcf");
  EXPECT_EQ(a.items[0].etag, "\"e-a\"");
  // CDATA keeps CR LF; literal CR LF in text is LF to XML, &#13; keeps the CR.
  EXPECT_EQ(a.items[0].address_data, "BEGIN:VCARD\nFN:A & B\nEND:VCARD\n");
  // This response has a status and no propstat, so the 404 belongs to the whole response and there
  // is no etag to take.
  EXPECT_EQ(a.items[1].status, 404);
  EXPECT_FALSE(a.items[1].has_etag);
  EXPECT_EQ(a.items[2].status, 507);
  // A weak etag keeps its W/ prefix and its quotes, just as the server sent it.
  EXPECT_EQ(a.items[3].etag, "W/\"e-b\"");
  EXPECT_EQ(a.items[3].address_data, "BEGIN:VCARD\r\nFN:<B>\r\nEND:VCARD\r\n");
}

// Five etags stand in wrong places: directly under the multistatus, in the response outside a
// propstat, inside a foreign element, in a foreign namespace, and in a propstat of 403. None of
// them may reach the item.
TEST(DavXml, ElementsOutsideTheirPlaceAreNotTaken) {
  DavAnswer a = parse(
      "<multistatus xmlns='DAV:'><getetag>\"top\"</getetag>"
      "<response><href>/b/x.vcf</href><getetag>\"loose\"</getetag>"
      "<propstat><prop><x xmlns='urn:other'><getetag xmlns='DAV:'>\"deep\"</getetag></x>"
      "<getetag xmlns='urn:other'>\"foreign\"</getetag></prop>"
      "<status>HTTP/1.1 200 OK</status></propstat>"
      "<propstat><prop><getetag>\"failed\"</getetag></prop><status>HTTP/1.1 403 Forbidden</status></propstat>"
      "</response></multistatus>");
  ASSERT_EQ(a.items.size(), 1u);
  EXPECT_FALSE(a.items[0].has_etag);
  EXPECT_EQ(a.items[0].etag, "");
}

TEST(DavXml, TheErrorOfARefusedSyncToken) {
  DavAnswer a = parse("<?xml version=\"1.0\"?><D:error xmlns:D=\"DAV:\"><D:valid-sync-token/></D:error>");
  EXPECT_TRUE(a.error);
  EXPECT_FALSE(a.multistatus);
  EXPECT_TRUE(a.valid_sync_token);
  // Another condition in the same kind of body must not set the flag, or a different refusal would
  // be taken for a stale token.
  DavAnswer b = parse("<D:error xmlns:D=\"DAV:\"><D:number-of-matches-within-limits/></D:error>");
  EXPECT_FALSE(b.valid_sync_token);
}

TEST(DavXml, HostileAndBrokenDocumentsAreRefused) {
  // The hundred elements are never closed, so the document is also cut short. The expected message
  // names the depth, which shows that the limit strikes before the end of the input is reached.
  std::string deep = "<multistatus xmlns='DAV:'>";
  for (int i = 0; i < 100; ++i) deep += "<x>";
  struct Case {
    const char* name;
    std::string xml;
    // Part of the message the refusal must contain, so that a case can't pass by being refused for
    // a different reason.
    const char* says;
  } cases[] = {
      {"an entity bomb",
       "<?xml version='1.0'?><!DOCTYPE m [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
       "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'><!ENTITY d '&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;'>"
       "<!ENTITY e '&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;'><!ENTITY f '&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;'>"
       "<!ENTITY g '&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;'><!ENTITY h '&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;'>]>"
       "<multistatus xmlns='DAV:'><response><href>&h;</href></response></multistatus>",
       "document type declaration"},
      {"an external entity",
       "<?xml version='1.0'?><!DOCTYPE m [<!ENTITY x SYSTEM 'file:///etc/passwd'>]>"
       "<multistatus xmlns='DAV:'><response><href>&x;</href></response></multistatus>",
       "document type declaration"},
      {"an external DTD", "<!DOCTYPE m SYSTEM 'http://127.0.0.1:1/evil.dtd'><multistatus xmlns='DAV:'/>",
       "document type declaration"},
      {"an undeclared entity", "<multistatus xmlns='DAV:'><response><href>&x;</href></response></multistatus>",
       "undefined entity"},
      {"nesting without end", deep, "nested deeper than 64"},
      {"a document cut short", "<multistatus xmlns='DAV:'><response><href>/a", "cannot be read"},
      {"two roots", "<multistatus xmlns='DAV:'/><multistatus xmlns='DAV:'/>", "cannot be read"},
      {"an encoding expat does not know", "<?xml version='1.0' encoding='x-evil'?><multistatus xmlns='DAV:'/>",
       "cannot be read"},
      {"a status that is none",
       "<multistatus xmlns='DAV:'><response><href>/a</href><status>200 fine</status></response></multistatus>",
       "no HTTP status line"},
      {"a control character", "<multistatus xmlns='DAV:'><response><href>\x1b]0;owned\x07</href></response></multistatus>",
       "cannot be read"},
      {"nothing", "", "cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DavAnswer a;
    // A value set beforehand shows that a refusal leaves the caller's answer as it was.
    a.sync_token = "untouched";
    std::string error;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(dav_parse_answer(c.xml.data(), c.xml.size(), &a, &error));
    // The time limit catches an expansion that does happen: the bomb's entity a holds 10
    // characters and each of the next seven multiplies by ten, so h would stand for 100,000,000.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(a.sync_token, "untouched");
    // The loop reads unsigned bytes, so UTF-8 bytes from 0x80 up pass, while an escape or a line
    // break copied from the document fails.
    for (unsigned char ch : error) EXPECT_GE(ch, 0x20) << error;
  }
}

TEST(DavXml, RequestBodiesEscapeWhatTheyCarry) {
  std::string m = dav_multiget_body({"/b/a&b.vcf", "/b/<c>.vcf"});
  EXPECT_NE(m.find("<D:href>/b/a&amp;b.vcf</D:href>"), std::string::npos);
  EXPECT_NE(m.find("<D:href>/b/&lt;c&gt;.vcf</D:href>"), std::string::npos);
  EXPECT_NE(dav_sync_collection_body("t&\"x\"", false).find("<D:sync-token>t&amp;&quot;x&quot;</D:sync-token>"),
            std::string::npos);
  // An empty token still has to be written as an empty element, since that is how a first sync is
  // asked for.
  EXPECT_NE(dav_sync_collection_body("", false).find("<D:sync-token></D:sync-token>"), std::string::npos);
  EXPECT_EQ(dav_sync_collection_body("", false).find("address-data"), std::string::npos);
  EXPECT_NE(dav_sync_collection_body("", true).find("<D:prop><D:getetag/><C:address-data/></D:prop>"),
            std::string::npos);
  // Discovery never asks what would make a server go through every card.
  EXPECT_EQ(std::string(DAV_PROPFIND_COLLECTION).find("getctag"), std::string::npos);
  EXPECT_EQ(std::string(DAV_PROPFIND_COLLECTION).find("sync-token"), std::string::npos);
}

// The code must have exactly three digits and lie in a plausible range: 20, 2000 and 999 all give
// 0. The reason phrase may be missing, as in "HTTP/2 507".
TEST(DavXml, StatusLines) {
  struct Case {
    const char* line;
    int code;
  } cases[] = {{"HTTP/1.1 200 OK", 200},      {"HTTP/1.1 404 Not Found", 404}, {"HTTP/2 507", 507},
               {"HTTP/1.1 20 OK", 0},         {"HTTP/1.1 2000 OK", 0},         {"OK", 0},
               {"HTTP/1.1 999 Whatever", 0},  {"HTTP/1.1 abc", 0},             {"", 0}};
  for (const Case& c : cases) EXPECT_EQ(dav_status_code(c.line), c.code) << c.line;
}

}  // namespace
