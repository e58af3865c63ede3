#pragma once
// WebDAV's XML for the CardDAV client: reading the answers (multistatus of PROPFIND and REPORT,
// the error body of a refused sync token) with expat, and writing the request bodies. Internal
// to the carddav folder (the client, its tests and the fuzz target); no network, no state.
//
// Reading is a stream over expat's events with a stack of the elements open, taking only what
// the client asks for, by namespace and name (DAV:, urn:ietf:params:xml:ns:carddav and
// CalendarServer's http://calendarserver.org/ns/ for getctag). Refused outright: a document
// type declaration (so no entity is ever declared, internal or external, and no entity
// expansion can blow up), any entity reference other than XML's five and character
// references, elements nested deeper than DAV_XML_DEPTH, and anything expat finds malformed.

#include <cstddef>
#include <string>
#include <vector>

constexpr int DAV_XML_DEPTH = 64;

// One DAV:response of a multistatus. Properties are taken only from a propstat whose status
// is 2xx; text is trimmed of surrounding blanks except the address data.
struct DavItem {
  std::string href;           // the response's (first) href
  int status = 0;             // the response's own status (sync-collection's 404 of a removed
                              // card, 507 of a truncated listing), 0 when it has none
  bool has_etag = false;
  std::string etag;
  bool has_data = false;
  std::string address_data;   // CardDAV's address-data, as the XML held it
  bool collection = false;    // resourcetype holds DAV:collection
  bool addressbook = false;   // resourcetype holds CardDAV's addressbook
  std::string principal;      // current-user-principal's href
  std::string home_set;       // addressbook-home-set's (first) href
  bool sync_collection = false;  // supported-report-set names sync-collection
  std::string ctag, sync_token, display_name, content_type;
};

struct DavAnswer {
  bool multistatus = false;      // the root was DAV:multistatus
  bool error = false;            // the root was DAV:error
  bool valid_sync_token = false; // the DAV:error names DAV:valid-sync-token
  std::vector<DavItem> items;
  std::string sync_token;        // the multistatus's own sync-token (sync-collection)
};

// Reads an answer. True with *answer; false with *error (what was wrong, where; any text of
// the document in it escaped for the terminal) and *answer unchanged. Bodies above 2 GB are
// refused.
bool dav_parse_answer(const char* data, size_t size, DavAnswer* answer, std::string* error);

// Text for XML character data: & < > and " as references.
std::string dav_xml_escape(const std::string& text);

// The request bodies.
// PROPFIND of an address book (or a place discovery passes): resourcetype, displayname,
// current-user-principal, addressbook-home-set, supported-report-set (none of them asks the
// server to go through the cards).
extern const char* const DAV_PROPFIND_COLLECTION;
// PROPFIND of an address book's getctag.
extern const char* const DAV_PROPFIND_CTAG;
// PROPFIND of the cards: resourcetype, getetag, getcontenttype.
extern const char* const DAV_PROPFIND_ETAGS;
// sync-collection (RFC 6578) from token (empty: the first), sync-level 1, asking getetag and,
// with cards, the address data.
std::string dav_sync_collection_body(const std::string& token, bool cards);
// addressbook-multiget (RFC 6352) of hrefs, asking getetag and address-data.
std::string dav_multiget_body(const std::vector<std::string>& hrefs);

// The status code of a status line ("HTTP/1.1 404 Not Found" gives 404), or 0 when the text
// is no status line.
int dav_status_code(const std::string& line);
