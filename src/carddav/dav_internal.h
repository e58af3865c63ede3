#pragma once
// Internals of the CardDAV client shared by its files and tests; not part of the contract in
// carddav.h. dav_http.cc owns the session (its struct is private there) and the one door to
// the network, http_exchange; dav_auth.cc gets credentials; dav_client.cc speaks CardDAV.

#include <string>
#include <vector>

#include "carddav/carddav.h"

// ---------------------------------------------------------------- credentials (dav_auth.cc)
// The login and password the netrc file at path gives for host (and user, when not empty:
// only an entry with that login counts), else its default entry. DAV_OK with *login and
// *password set (both empty when the file is missing or names neither); DAV_REFUSED with
// *error when the file is not a regular file of this user's or others may read or write it.
int dav_netrc_lookup(const std::string& path, const std::string& host, const std::string& user,
                     std::string* login, std::string* password, std::string* error);
// Runs command through /bin/sh -c with the caller's standard input and error, and takes the
// first line of what it prints (CR LF or LF removed). DAV_OK with *password; DAV_REFUSED with
// *error when it cannot be started, ends other than with status 0, or prints an empty first
// line. What it prints never reaches *error.
int dav_password_command(const std::string& command, std::string* password, std::string* error);
// Overwrites a secret's bytes before it is dropped.
void dav_wipe(std::string* secret);

// ---------------------------------------------------------------- HTTP (dav_http.cc)
enum DavBody { DAV_BODY_ANY, DAV_BODY_XML, DAV_BODY_VCARD };

// One request and what came back.
struct HttpExchange {
  // the request
  std::string method;                // GET, PUT, DELETE, PROPFIND, REPORT
  std::string url;                   // absolute; after the exchange the last one asked
                                     // (redirects followed)
  std::vector<std::string> headers;  // "Depth: 1", "If-Match: \"e\"" ...
  std::string body;                  // sent when not empty, with body_type
  std::string body_type;             // its Content-Type
  size_t limit = 0;                  // the most bytes of answer taken
  // the answer
  long status = 0;
  std::string reason;                // the status line's text after the code, raw
  std::string content_type, etag;    // raw header values (trimmed)
  std::string answer;
  bool too_large = false;            // refused for being larger than limit
};

// Sends the exchange on the session's connection, following redirects to the same scheme,
// host and port (else DAV_BAD_ANSWER, nothing sent to the other place), and once more with
// Digest authentication when the server asks for Digest alone. DAV_OK when an answer came,
// whatever its status; else DAV_REFUSED (an address this session may not use), DAV_UNREACHABLE
// (no connection, a certificate refused, a timeout, an answer cut short) or DAV_BAD_ANSWER (an
// answer above the limit, a redirect elsewhere or without end), with *error.
int http_exchange(DavSession* session, HttpExchange* exchange, std::string* error);

// Whether the exchange's answer has that kind of content type (XML: application/xml or
// text/xml; a card: text/vcard, text/x-vcard or text/directory), parameters ignored.
bool http_content_is(const HttpExchange& exchange, DavBody kind);

// The settings the session was opened with, and its starting address without user information.
const DavSettings& dav_session_settings(const DavSession* session);
const std::string& dav_session_url(const DavSession* session);

// Resolves ref (an href of an answer: a path, a relative reference or an absolute URL) against
// base. True with *url (absolute) and *path (its path, percent-encoding as given) when it names
// a place of the session's own scheme, host and port and holds only printable ASCII; false
// otherwise.
bool dav_resolve(const DavSession* session, const std::string& base, const std::string& ref,
                 std::string* url, std::string* path);

// A path's bytes with its percent-encoding removed, for comparing two hrefs.
std::string dav_path_decoded(const std::string& path);
// A name for a path segment: unreserved characters kept, every other byte %XX.
std::string dav_path_encoded(const std::string& name);
