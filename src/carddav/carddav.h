#pragma once
// A CardDAV client (RFC 6352 over WebDAV, RFC 4918, with RFC 6578's sync-collection) for a
// sync engine: find an address book, list its cards (hrefs and ETags), fetch cards in
// batches, create, update and delete cards under ETag preconditions. HTTP is libcurl's, the
// XML of the answers is read with expat (dav_xml.cc says how it is kept safe).
//
// Safety rules, enforced here whatever the caller passes:
// - HTTPS always verifies the server's certificate (the system's store, or settings.ca_file).
//   Plain HTTP goes only to this machine: a host that is a loopback address (127.0.0.0/8, ::1)
//   or a name all of whose addresses are loopback ones, checked before anything is sent and
//   again on every connection; anything else is refused (DAV_REFUSED) before a byte is sent.
// - Credentials come from ~/.netrc (only a file of the user's own that nobody else can read:
//   mode 0600 or stricter) or from a password command run as vdirsyncer runs one (sh -c, its
//   first output line the password). An address with a password in it is refused. A password
//   is never stored, written out, or put in a message.
// - Redirects are followed only to the same scheme, host and port (at most 5), else refused.
// - Answers are capped (settings.answer_limit, settings.card_limit), their content types
//   checked (XML for WebDAV's answers, text/vcard for a card), a body cut short refused, and
//   every request has a connection timeout and an idle timeout. Nothing of a refused answer
//   reaches the caller: outputs are written only on DAV_OK (and as each function says).
// - Text from the server in a message is escaped for the terminal (text_escape_for_terminal of
//   text/text.h).
//
// Arguments: a null session or output pointer gives DAV_REFUSED; error may be null (the message
// is then dropped).
//
// Handles: dav_open makes a session (one connection, kept alive between requests), dav_close
// frees it. The program is single-threaded; a session is used by one caller at a time.
// State lives in the session only (and libcurl's global initialisation, done once).

#include <cstddef>
#include <string>
#include <vector>

enum DavResult : int {
  DAV_OK = 0,
  DAV_PRECONDITION_FAILED = 1,  // 412: the card's ETag is no longer the one given, or a card
                                // is already at the href a create wanted
  DAV_NOT_FOUND = 2,            // 404 (or 410): no such card or collection
  DAV_REFUSED = 3,              // refused before anything was sent: an address or credentials
                                // that may not be used, a bad argument
  DAV_AUTH_FAILED = 4,          // 401, or 403 on a request that needs no other permission
  DAV_UNREACHABLE = 5,          // no connection, a certificate refused, a timeout, an answer
                                // cut short
  DAV_BAD_ANSWER = 6,           // an answer refused: an unexpected status or content type, too
                                // large, XML that cannot be read, a redirect elsewhere
  DAV_NO_ADDRESSBOOK = 7,       // discovery found no address book, or more than one
};

// The caps on what a session takes from a server.
constexpr size_t DAV_ANSWER_LIMIT = 64u << 20;  // a WebDAV answer (a listing, a batch of cards)
constexpr size_t DAV_CARD_LIMIT = 1u << 20;     // one card
constexpr int DAV_REDIRECT_LIMIT = 5;

struct DavSettings {
  std::string url;               // http(s)://[user@]host[:port]/path: an address book, or a
                                 // server, principal or home where discovery starts
  std::string ca_file;           // PEM certificates to trust; empty: the system's store
  std::string password_command;  // run through sh -c for the password; empty: ~/.netrc
  std::string netrc_path;        // empty: $HOME/.netrc
  bool force_propfind = false;   // list by PROPFIND even where sync-collection is offered
  int multiget_batch = 100;      // hrefs per addressbook-multiget (1..1000)
  long connect_timeout_ms = 30000;
  long idle_timeout_ms = 60000;      // a request fails when no byte moves for this long
                                     // (checked about once a second)
  long request_timeout_ms = 600000;  // and when it takes longer than this in all
  size_t answer_limit = DAV_ANSWER_LIMIT;
  size_t card_limit = DAV_CARD_LIMIT;
};

struct DavSession;

// Checks the address and settings, gets the credentials (runs the password command, reads the
// netrc) and makes a session; nothing is sent yet. DAV_OK with *session set; DAV_REFUSED with
// *error (an address that is not http(s), plain HTTP to a host that is not this machine, a
// password in the address, a netrc others can read, a password command that fails or prints
// nothing, a password command without a user in the address); *session is then null.
int dav_open(const DavSettings& settings, DavSession** session, std::string* error);
// Frees the session, its connection and its copy of the password (overwritten first). Null is
// ignored.
void dav_close(DavSession* session);
// Requests sent by the session so far (each redirect and authentication retry counts).
long dav_request_count(const DavSession* session);

// An address book and what a PROPFIND of it (depth 0) says. Its sync-token and ctag are not
// asked here: a server may have to go through every card to give them (Radicale does), and
// dav_list asks for the one it uses.
struct DavAddressBook {
  std::string url;          // absolute, ends with '/'
  std::string name;         // displayname, escaped for the terminal; may be empty
  bool sync_collection = false;  // supported-report-set names sync-collection
};

// Finds the address book settings.url names: the address itself when it is one, else through
// current-user-principal and addressbook-home-set (from the address, or from
// /.well-known/carddav of its server when the address has no path), where exactly one address
// book must be. One request when the address is the address book. DAV_OK with *book;
// DAV_NO_ADDRESSBOOK with *error (naming the address books found when there are several, and
// *found holds them when found is not null); else the failure of a request.
int dav_find_addressbook(DavSession* session, DavAddressBook* book,
                         std::vector<DavAddressBook>* found, std::string* error);

// A card of the collection as a listing names it.
struct DavCardRef {
  std::string href;  // the path on the server, as it gave it ("/user/contacts/x.vcf")
  std::string etag;  // as the server gave it (quotes included); empty when it gave none
  bool has_text = false;  // the listing brought the card itself (see dav_list's with_cards)
  std::string text;       // then the card, as DavCard's text below
};

// What a listing knew last time, for the next one.
struct DavCollectionState {
  std::string sync_token;  // sync-collection's token
  std::string ctag;        // getctag, for PROPFIND listings
};

struct DavListing {
  bool unchanged = false;      // nothing changed since the token (or ctag) given
  bool full = false;           // changed names every card of the collection (a first listing,
                               // a PROPFIND listing, or a token the server no longer knows)
  bool token_refused = false;  // the server refused the token given (RFC 6578's
                               // valid-sync-token): a full listing was made instead
  std::vector<DavCardRef> changed;   // cards new or changed since the token (every card when full)
  std::vector<std::string> removed;  // hrefs removed since the token (never when full)
  DavCollectionState state;          // to give the next listing
};

// Lists the cards of book (from dav_find_addressbook) since *since (empty members: never
// listed), in one request whatever the size of the collection, and so a collection that did
// not change costs one request here:
// - by sync-collection when the book offers it and the settings do not force PROPFIND: the
//   cards changed and removed since the token (every card for an empty token or one the server
//   refuses). With with_cards the same request asks for the cards themselves, which then come
//   in the listing (has_text) unless one is larger than settings.card_limit, so that a first
//   sync moves little more than the cards; an answer with the cards that is larger than
//   settings.answer_limit is asked again without them.
// - else by a PROPFIND of depth 0 for the ctag and, only when it is not the one given, a
//   PROPFIND of depth 1 asking for ETags (every card; the cards themselves never come).
// Only members directly inside the collection are listed; sub-collections are passed over.
// DAV_OK with *listing; else a request's failure, or DAV_BAD_ANSWER for an answer naming an
// href outside the collection or an ETag that cannot be sent back.
int dav_list(DavSession* session, const DavAddressBook& book, const DavCollectionState& since,
             bool with_cards, DavListing* listing, std::string* error);

// A card fetched.
struct DavCard {
  std::string href, etag;
  std::string text;  // the vCard as the server holds it. XML turns a CR LF (or a CR) in text
                     // into LF, so a card of a multiget whose text holds no CR at all is given
                     // back the CR LF line ends vCard prescribes (RFC 6350, 3.2); one whose
                     // server wrote its CRs as references comes as it is
};
// A card a fetch could not take.
struct DavRefusedCard {
  std::string href;
  std::string why;  // escaped for the terminal
};

struct DavFetch {
  std::vector<DavCard> cards;          // in the order the server answered
  std::vector<std::string> missing;    // hrefs the server has no card for (404)
  std::vector<DavRefusedCard> refused; // larger than settings.card_limit, or no text
};

// Fetches the cards of book at hrefs by addressbook-multiget, settings.multiget_batch hrefs a
// request (so one request per batch); a batch whose answer is larger than
// settings.answer_limit is asked again in halves (a card alone that is still larger is
// refused). DAV_OK with *fetch (what every batch gave, added to what it held); else the
// failure of a batch, and *fetch is left as it was.
int dav_fetch(DavSession* session, const DavAddressBook& book,
              const std::vector<std::string>& hrefs, DavFetch* fetch, std::string* error);

// Fetches one card by GET (for a card whose PUT gave no ETag). DAV_OK with *card; DAV_NOT_FOUND;
// DAV_BAD_ANSWER for an answer that is not a vCard (by its content type) or is larger than
// settings.card_limit, or an ETag that cannot be sent back; *card is then unchanged.
int dav_get(DavSession* session, const std::string& href, DavCard* card, std::string* error);

// Creates a card: PUT to book's url + name (a file name, percent-encoded here) with
// If-None-Match: *. DAV_OK with *href and *etag (empty when the server gave none, as it may
// when it changed the card on the way in); DAV_PRECONDITION_FAILED when a card is there.
int dav_create(DavSession* session, const DavAddressBook& book, const std::string& name,
               const std::string& text, std::string* href, std::string* etag, std::string* error);
// Replaces the card at href: PUT with If-Match: etag. DAV_OK with *new_etag (may be empty as
// above); DAV_PRECONDITION_FAILED when the card changed (or went) since etag.
int dav_update(DavSession* session, const std::string& href, const std::string& etag,
               const std::string& text, std::string* new_etag, std::string* error);
// Deletes the card at href: DELETE with If-Match: etag. DAV_OK; DAV_PRECONDITION_FAILED when
// it changed since; DAV_NOT_FOUND when it is gone already.
int dav_delete(DavSession* session, const std::string& href, const std::string& etag,
               std::string* error);
