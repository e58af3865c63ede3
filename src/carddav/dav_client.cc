// CardDAV on the session: discovery (RFC 6764's well-known address, RFC 5397's
// current-user-principal, RFC 6352's addressbook-home-set), listings by sync-collection
// (RFC 6578) or PROPFIND, addressbook-multiget in batches, and the conditional PUT and
// DELETE of cards.
//
// Nothing of an answer is taken before all of it has been checked: its status, its content
// type, its XML, every href (inside the collection, on the session's server) and every ETag
// (printable ASCII, so it can go back in an If-Match header).

#include <algorithm>
#include <map>
#include <set>

#include "base/base_text.h"
#include "text/text.h"
#include "carddav/dav_internal.h"
#include "carddav/dav_xml.h"

namespace {

constexpr size_t SMALL_ANSWER = 64u << 10;  // what a PUT or DELETE may answer
constexpr int SYNC_ROUNDS_LIMIT = 1000;     // truncated sync-collection answers followed

std::string what_status(const HttpExchange& x) {
  std::string reason = text_escape_for_terminal(x.reason.substr(0, 200));
  return std::to_string(x.status) + (reason.empty() ? "" : " " + reason);
}

std::string where(const HttpExchange& x) { return x.method + " " + text_escape_for_terminal(x.url); }

// The result of an answer whose status is none of those the caller takes.
int status_failure(const HttpExchange& x, std::string* error) {
  *error = where(x) + ": the server answered " + what_status(x);
  if (x.status == 401) {
    *error += " (the user and password were refused, or none was found)";
    return DAV_AUTH_FAILED;
  }
  if (x.status == 403) return DAV_AUTH_FAILED;
  if (x.status == 404 || x.status == 410) return DAV_NOT_FOUND;
  if (x.status == 412) return DAV_PRECONDITION_FAILED;
  return DAV_BAD_ANSWER;
}

bool etag_safe(const std::string& etag) {
  for (unsigned char c : etag)
    if (c < 0x20 || c >= 0x7F) return false;
  return true;
}

std::string with_slash(std::string url) {
  if (url.empty() || url.back() != '/') url += '/';
  return url;
}

std::string path_key(const std::string& path) {
  std::string p = dav_path_decoded(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Sends a WebDAV request whose answer is a multistatus; DAV_OK with *answer read from it.
// Other statuses are left to the caller through *status_only when it is not null (the answer
// then unread), else they fail.
int multistatus(DavSession* s, HttpExchange* x, DavAnswer* answer, bool* status_only,
                std::string* error) {
  x->limit = dav_session_settings(s).answer_limit;
  x->body_type = "application/xml; charset=utf-8";
  int rc = http_exchange(s, x, error);
  if (rc != DAV_OK) return rc;
  if (x->status != 207) {
    if (status_only) {
      *status_only = true;
      return DAV_OK;
    }
    return status_failure(*x, error);
  }
  if (!http_content_is(*x, DAV_BODY_XML)) {
    *error = where(*x) + ": the answer is not XML (Content-Type: " + text_escape_for_terminal(x->content_type) +
             "): refused";
    return DAV_BAD_ANSWER;
  }
  std::string why;
  if (!dav_parse_answer(x->answer.data(), x->answer.size(), answer, &why) || !answer->multistatus) {
    *error = where(*x) + ": " + (why.empty() ? "the answer is no WebDAV multistatus" : why) +
             ": refused";
    return DAV_BAD_ANSWER;
  }
  return DAV_OK;
}

int propfind(DavSession* s, const std::string& url, int depth, const char* body, DavAnswer* answer,
             std::string* final_url, std::string* error) {
  HttpExchange x;
  x.method = "PROPFIND";
  x.url = url;
  x.headers = {"Depth: " + std::to_string(depth)};
  x.body = body;
  int rc = multistatus(s, &x, answer, nullptr, error);
  if (rc == DAV_OK && final_url) *final_url = x.url;
  return rc;
}

// The item of an answer that stands for the place asked (its path), else the only one (a
// server may spell the place otherwise: an alias, another encoding), else none.
const DavItem* item_for(const DavSession* s, const std::string& url, const DavAnswer& a) {
  std::string u, path, asked_u, asked_path;
  if (!dav_resolve(s, url, url, &asked_u, &asked_path)) return nullptr;
  for (const DavItem& item : a.items)
    if (dav_resolve(s, url, item.href, &u, &path) && path_key(path) == path_key(asked_path))
      return &item;
  return a.items.size() == 1 ? &a.items.front() : nullptr;
}

DavAddressBook book_of(const std::string& url, const DavItem& item) {
  DavAddressBook b;
  b.url = with_slash(url);
  b.name = text_escape_for_terminal(item.display_name);
  b.sync_collection = item.sync_collection;
  return b;
}

// What a PROPFIND of depth 0 of a place says on the way to an address book.
struct Place {
  std::string at;  // where the answer came from (after redirects)
  bool is_book = false;
  DavAddressBook book;
  std::string principal, home;
};

int look_at(DavSession* s, const std::string& url, Place* place, std::string* error) {
  DavAnswer answer;
  int rc = propfind(s, url, 0, DAV_PROPFIND_COLLECTION, &answer, &place->at, error);
  if (rc != DAV_OK) return rc;
  if (const DavItem* item = item_for(s, place->at, answer)) {
    place->is_book = item->addressbook;
    if (place->is_book) place->book = book_of(place->at, *item);
    place->principal = item->principal;
    place->home = item->home_set;
  }
  return DAV_OK;
}

// The href of a member of the collection at book_path: DAV_OK with *path when it lies
// directly inside it; *skip for the collection itself and for sub-collections.
int member(const DavSession* s, const char* method, const std::string& book_url,
           const std::string& book_path, const DavItem& item, std::string* path, bool* skip,
           std::string* error) {
  const std::string where = std::string(method) + " " + text_escape_for_terminal(book_url) + ": ";
  std::string url;
  *skip = false;
  if (!dav_resolve(s, book_url, item.href, &url, path)) {
    *error = where +
             "the answer names a place that is not on this server: " + text_escape_for_terminal(item.href) +
             ": refused";
    return DAV_BAD_ANSWER;
  }
  std::string key = path_key(*path), book = path_key(book_path);
  if (key == book) {
    *skip = true;
    return DAV_OK;
  }
  std::string rest =
      key.compare(0, book.size() + 1, book + "/") == 0 ? key.substr(book.size() + 1) : "";
  if (rest.empty() || rest.find('/') != std::string::npos) {
    *error = where + "the answer names a card outside the address book: " + text_escape_for_terminal(item.href) +
             ": refused";
    return DAV_BAD_ANSWER;
  }
  if (item.collection || path->back() == '/') *skip = true;
  if (item.has_etag && !etag_safe(item.etag)) {
    *error = where +
             "the answer gives an entity tag that cannot be sent back: " + text_escape_for_terminal(item.etag) +
             ": refused";
    return DAV_BAD_ANSWER;
  }
  return DAV_OK;
}

bool book_path(const DavSession* s, const DavAddressBook& book, std::string* path) {
  std::string url;
  return dav_resolve(s, book.url, book.url, &url, path);
}

// A card that came through XML without a single CR: its LF line ends were CR LF.
std::string crlf_restored(const std::string& text) {
  if (text.find('\r') != std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + text.size() / 40);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// One sync-collection round from token. DAV_OK with the answer; *refused when the server
// refused the token (valid-sync-token); *too_large (with the failure) when the answer was over
// the limit.
int sync_round(DavSession* s, const DavAddressBook& book, const std::string& token, bool cards,
               DavAnswer* answer, bool* refused, bool* too_large, std::string* error) {
  HttpExchange x;
  x.method = "REPORT";
  x.url = book.url;
  x.headers = {"Depth: 0"};
  x.body = dav_sync_collection_body(token, cards);
  bool other = false;
  *refused = false;
  int rc = multistatus(s, &x, answer, &other, error);
  *too_large = x.too_large;
  if (rc != DAV_OK || !other) return rc;
  if ((x.status == 403 || x.status == 409) && http_content_is(x, DAV_BODY_XML)) {
    DavAnswer e;
    std::string why;
    if (dav_parse_answer(x.answer.data(), x.answer.size(), &e, &why) && e.error &&
        e.valid_sync_token && !token.empty()) {
      *refused = true;
      return DAV_OK;
    }
  }
  return status_failure(x, error);
}

// The listing of sync-collection from since's token, cards asked with it when cards is set.
// *too_large when an answer with the cards was over the limit (nothing in *out then).
int sync_listing(DavSession* s, const DavAddressBook& book, const std::string& base_path,
                 const DavCollectionState& since, bool cards, DavListing* out, bool* too_large,
                 std::string* error) {
  DavListing listing;
  std::string token = since.sync_token;
  listing.full = token.empty();
  // Later rounds of a truncated listing win over earlier ones for the same card.
  std::map<std::string, DavCardRef> changed;
  std::set<std::string> removed;
  std::vector<std::string> order;
  const size_t card_limit = dav_session_settings(s).card_limit;
  for (int round = 0;; ++round) {
    if (round >= SYNC_ROUNDS_LIMIT) {
      *error = "REPORT " + text_escape_for_terminal(book.url) + ": a listing that never ends: refused";
      return DAV_BAD_ANSWER;
    }
    DavAnswer answer;
    bool refused = false;
    int rc = sync_round(s, book, token, cards, &answer, &refused, too_large, error);
    if (rc != DAV_OK) return rc;
    if (refused) {
      // The server forgot the token: start over with every card.
      listing = DavListing{};
      listing.full = listing.token_refused = true;
      changed.clear();
      removed.clear();
      order.clear();
      token.clear();
      continue;
    }
    if (answer.sync_token.empty()) {
      *error = "REPORT " + text_escape_for_terminal(book.url) + ": the answer holds no sync-token: refused";
      return DAV_BAD_ANSWER;
    }
    bool truncated = false;
    for (DavItem& item : answer.items) {
      std::string path;
      bool skip = false;
      if (member(s, "REPORT", book.url, base_path, item, &path, &skip, error) != DAV_OK)
        return DAV_BAD_ANSWER;
      if (skip) {
        truncated = truncated || (item.status == 507 && path_key(path) == path_key(base_path));
        continue;
      }
      if (item.status == 404 || item.status == 410) {
        changed.erase(path);
        if (!listing.full) removed.insert(path);
        continue;
      }
      if (item.status != 0 && (item.status < 200 || item.status >= 300)) continue;
      removed.erase(path);
      order.push_back(path);
      DavCardRef ref{path, item.etag, false, ""};
      if (item.has_data && item.address_data.size() <= card_limit) {
        ref.has_text = true;
        ref.text = crlf_restored(item.address_data);
      }
      changed[path] = std::move(ref);
    }
    if (truncated && answer.sync_token == token) {
      *error =
          "REPORT " + text_escape_for_terminal(book.url) + ": a truncated listing that does not move on: refused";
      return DAV_BAD_ANSWER;
    }
    token = answer.sync_token;
    if (!truncated) break;
  }
  std::set<std::string> emitted;
  for (const std::string& p : order)
    if (changed.count(p) && emitted.insert(p).second)
      listing.changed.push_back(std::move(changed[p]));
  listing.removed.assign(removed.begin(), removed.end());
  listing.unchanged = !listing.full && listing.changed.empty() && listing.removed.empty();
  listing.state.sync_token = token;
  *out = std::move(listing);
  return DAV_OK;
}

int list_by_sync(DavSession* s, const DavAddressBook& book, const DavCollectionState& since,
                 bool cards, DavListing* out, std::string* error) {
  std::string base_path;
  if (!book_path(s, book, &base_path)) {
    *error = text_escape_for_terminal(book.url) + " is not on the session's server";
    return DAV_REFUSED;
  }
  bool too_large = false;
  int rc = sync_listing(s, book, base_path, since, cards, out, &too_large, error);
  // Cards too many (or too large) for one answer: the listing alone, the cards by multiget.
  if (rc != DAV_OK && cards && too_large)
    rc = sync_listing(s, book, base_path, since, false, out, &too_large, error);
  return rc;
}

int list_by_propfind(DavSession* s, const DavAddressBook& book, const DavCollectionState& since,
                     DavListing* out, std::string* error) {
  std::string base_path;
  if (!book_path(s, book, &base_path)) {
    *error = text_escape_for_terminal(book.url) + " is not on the session's server";
    return DAV_REFUSED;
  }
  // The ctag first: a change made while the cards are listed then shows at the next look.
  DavAnswer tag;
  int rc = propfind(s, book.url, 0, DAV_PROPFIND_CTAG, &tag, nullptr, error);
  if (rc != DAV_OK) return rc;
  const DavItem* item = item_for(s, book.url, tag);
  std::string ctag = item ? item->ctag : "";
  if (!ctag.empty() && ctag == since.ctag) {
    DavListing same;
    same.unchanged = true;
    same.state.ctag = ctag;
    *out = std::move(same);
    return DAV_OK;
  }
  DavAnswer answer;
  rc = propfind(s, book.url, 1, DAV_PROPFIND_ETAGS, &answer, nullptr, error);
  if (rc != DAV_OK) return rc;
  DavListing listing;
  listing.full = true;
  std::set<std::string> seen;
  for (const DavItem& i : answer.items) {
    std::string path;
    bool skip = false;
    if (member(s, "PROPFIND", book.url, base_path, i, &path, &skip, error) != DAV_OK)
      return DAV_BAD_ANSWER;
    if (skip || (i.status != 0 && (i.status < 200 || i.status >= 300))) continue;
    HttpExchange type;
    type.content_type = i.content_type;
    if (!i.content_type.empty() && !http_content_is(type, DAV_BODY_VCARD)) continue;
    if (!seen.insert(path).second) continue;
    listing.changed.push_back({path, i.etag, false, ""});
  }
  listing.state.ctag = ctag;
  *out = std::move(listing);
  return DAV_OK;
}

// PUT of a card with a precondition; DAV_OK with *etag.
int put_card(DavSession* s, const std::string& url, const std::string& condition,
             const std::string& text, std::string* etag, std::string* error) {
  HttpExchange x;
  x.method = "PUT";
  x.url = url;
  x.headers = {condition};
  x.body = text;
  x.body_type = "text/vcard; charset=utf-8";
  x.limit = SMALL_ANSWER;
  int rc = http_exchange(s, &x, error);
  if (rc != DAV_OK) return rc;
  if (x.status != 200 && x.status != 201 && x.status != 204) return status_failure(x, error);
  if (!etag_safe(x.etag)) {
    *error = where(x) +
             ": the answer gives an entity tag that cannot be sent back: " + text_escape_for_terminal(x.etag);
    return DAV_BAD_ANSWER;
  }
  *etag = x.etag;
  return DAV_OK;
}

// One addressbook-multiget of batch, what it gives added to *result; an answer over the limit
// is asked again in halves, and a card alone whose answer is over it refused.
int multiget(DavSession* s, const DavAddressBook& book, const std::string& base_path,
             const std::vector<std::string>& batch, DavFetch* result, std::string* error) {
  const DavSettings& settings = dav_session_settings(s);
  // What was asked, by its decoded path: an answer for anything else is passed over.
  std::map<std::string, std::string> asked;
  for (const std::string& h : batch) {
    std::string url, path;
    dav_resolve(s, book.url, h, &url, &path);
    asked[path_key(path)] = h;
  }
  HttpExchange x;
  x.method = "REPORT";
  x.url = book.url;
  x.headers = {"Depth: 1"};
  x.body = dav_multiget_body(batch);
  DavAnswer answer;
  int rc = multistatus(s, &x, &answer, nullptr, error);
  if (rc != DAV_OK && x.too_large) {
    if (batch.size() == 1) {
      result->refused.push_back({batch[0], "its answer is larger than " +
                                               std::to_string(settings.answer_limit) + " bytes"});
      return DAV_OK;
    }
    size_t half = batch.size() / 2;
    rc = multiget(s, book, base_path, {batch.begin(), batch.begin() + long(half)}, result, error);
    if (rc == DAV_OK)
      rc = multiget(s, book, base_path, {batch.begin() + long(half), batch.end()}, result, error);
    return rc;
  }
  if (rc != DAV_OK) return rc;
  DavFetch got;
  std::set<std::string> answered;
  for (const DavItem& item : answer.items) {
    std::string path;
    bool skip = false;
    if (member(s, "REPORT", book.url, base_path, item, &path, &skip, error) != DAV_OK)
      return DAV_BAD_ANSWER;
    auto it = asked.find(path_key(path));
    if (skip || it == asked.end() || !answered.insert(it->first).second) continue;
    const std::string& href = it->second;
    if (item.status == 404 || item.status == 410) {
      got.missing.push_back(href);
    } else if (!item.has_data) {
      got.refused.push_back({href, "the server gave no card"});
    } else if (item.address_data.size() > settings.card_limit) {
      got.refused.push_back(
          {href, "larger than " + std::to_string(settings.card_limit) + " bytes"});
    } else {
      got.cards.push_back({href, item.etag, crlf_restored(item.address_data)});
    }
  }
  for (const auto& [key, href] : asked)
    if (!answered.count(key)) got.missing.push_back(href);
  for (DavCard& c : got.cards) result->cards.push_back(std::move(c));
  result->missing.insert(result->missing.end(), got.missing.begin(), got.missing.end());
  result->refused.insert(result->refused.end(), got.refused.begin(), got.refused.end());
  return DAV_OK;
}

bool card_url(const DavSession* s, const std::string& href, std::string* url, std::string* error) {
  std::string path;
  if (!dav_resolve(s, dav_session_url(s), href, url, &path)) {
    *error = text_escape_for_terminal(href) + " is not a place on the session's server";
    return false;
  }
  return true;
}

// The card a change under If-Match goes to: true with *url when href is a place on the
// session's server and etag one that can be sent back.
bool guarded_card(const DavSession* s, const std::string& href, const std::string& etag,
                  std::string* url, std::string* error) {
  if (!card_url(s, href, url, error)) return false;
  if (etag.empty() || !etag_safe(etag)) {
    *error = "a change of a card needs its entity tag: " + text_escape_for_terminal(etag);
    return false;
  }
  return true;
}

// A call's session and output: false (the call refused, *error said) when either is null. A
// null error is pointed at scratch, so that the caller's outputs are all a call writes.
bool usable(const DavSession* s, const void* out, std::string*& error, std::string* scratch) {
  if (!error) error = scratch;
  if (s && out) return true;
  *error = "a CardDAV call without its session or its output";
  return false;
}

}  // namespace

int dav_find_addressbook(DavSession* session, DavAddressBook* book,
                         std::vector<DavAddressBook>* found, std::string* error) {
  std::string scratch;
  if (!usable(session, book, error, &scratch)) return DAV_REFUSED;
  DavSession* s = session;
  const std::string start = dav_session_url(s);
  Place place;
  int rc = look_at(s, start, &place, error);
  if (rc == DAV_OK && place.is_book) {
    *book = place.book;
    return DAV_OK;
  }
  if (rc != DAV_OK && rc != DAV_NOT_FOUND && rc != DAV_BAD_ANSWER) return rc;
  std::string url, path;
  if (rc != DAV_OK || (place.principal.empty() && place.home.empty())) {
    // A server's address without a path: where its CardDAV service is, RFC 6764 says.
    if (!dav_resolve(s, start, start, &url, &path) || (path != "/" && !path.empty())) {
      if (rc != DAV_OK) return rc;
      *error = "PROPFIND " + text_escape_for_terminal(start) +
               ": no address book, principal or address book home here";
      return DAV_NO_ADDRESSBOOK;
    }
    dav_resolve(s, start, "/.well-known/carddav", &url, &path);
    place = Place{};
    rc = look_at(s, url, &place, error);
    if (rc != DAV_OK) return rc;
    if (place.is_book) {
      *book = place.book;
      return DAV_OK;
    }
  }
  std::string at = place.at, home = place.home;
  if (home.empty()) {
    if (place.principal.empty() || !dav_resolve(s, at, place.principal, &url, &path)) {
      *error = "PROPFIND " + text_escape_for_terminal(at) + ": the server names no principal for this user";
      return DAV_NO_ADDRESSBOOK;
    }
    Place principal;
    rc = look_at(s, url, &principal, error);
    if (rc != DAV_OK) return rc;
    at = principal.at;
    home = principal.home;
    if (home.empty()) {
      *error = "PROPFIND " + text_escape_for_terminal(at) + ": the principal names no address book home";
      return DAV_NO_ADDRESSBOOK;
    }
  }
  if (!dav_resolve(s, at, home, &url, &path)) {
    *error = "PROPFIND " + text_escape_for_terminal(at) + ": the address book home is not on this server: " +
             text_escape_for_terminal(home);
    return DAV_BAD_ANSWER;
  }
  DavAnswer answer;
  std::string home_url = url;
  rc = propfind(s, home_url, 1, DAV_PROPFIND_COLLECTION, &answer, &at, error);
  if (rc != DAV_OK) return rc;
  std::vector<DavAddressBook> books;
  for (const DavItem& item : answer.items) {
    if (!item.addressbook) continue;
    std::string book_url;
    if (!dav_resolve(s, at, item.href, &book_url, &path)) continue;
    books.push_back(book_of(book_url, item));
  }
  if (books.size() == 1) {
    *book = books[0];
    return DAV_OK;
  }
  if (books.empty()) {
    *error = text_escape_for_terminal(home_url) + " holds no address book";
  } else {
    *error = text_escape_for_terminal(home_url) + " holds " + std::to_string(books.size()) +
             " address books; name one of them:";
    for (const DavAddressBook& b : books) *error += " " + text_escape_for_terminal(b.url);
  }
  if (found) *found = books;
  return DAV_NO_ADDRESSBOOK;
}

int dav_list(DavSession* session, const DavAddressBook& book, const DavCollectionState& since,
             bool with_cards, DavListing* listing, std::string* error) {
  std::string scratch;
  if (!usable(session, listing, error, &scratch)) return DAV_REFUSED;
  if (book.sync_collection && !dav_session_settings(session).force_propfind)
    return list_by_sync(session, book, since, with_cards, listing, error);
  return list_by_propfind(session, book, since, listing, error);
}

int dav_fetch(DavSession* session, const DavAddressBook& book,
              const std::vector<std::string>& hrefs, DavFetch* fetch, std::string* error) {
  std::string scratch;
  if (!usable(session, fetch, error, &scratch)) return DAV_REFUSED;
  const DavSettings& settings = dav_session_settings(session);
  std::string base_path;
  if (!book_path(session, book, &base_path)) {
    *error = text_escape_for_terminal(book.url) + " is not on the session's server";
    return DAV_REFUSED;
  }
  for (const std::string& h : hrefs) {
    std::string url, path;
    if (!dav_resolve(session, book.url, h, &url, &path)) {
      *error = text_escape_for_terminal(h) + " is not a place on the session's server";
      return DAV_REFUSED;
    }
  }
  DavFetch result;
  size_t step = size_t(settings.multiget_batch);
  for (size_t from = 0; from < hrefs.size(); from += step) {
    std::vector<std::string> batch(hrefs.begin() + long(from),
                                   hrefs.begin() + long(std::min(hrefs.size(), from + step)));
    int rc = multiget(session, book, base_path, batch, &result, error);
    if (rc != DAV_OK) return rc;
  }
  fetch->cards.insert(fetch->cards.end(), std::make_move_iterator(result.cards.begin()),
                      std::make_move_iterator(result.cards.end()));
  fetch->missing.insert(fetch->missing.end(), result.missing.begin(), result.missing.end());
  fetch->refused.insert(fetch->refused.end(), result.refused.begin(), result.refused.end());
  return DAV_OK;
}

int dav_get(DavSession* session, const std::string& href, DavCard* card, std::string* error) {
  std::string scratch;
  if (!usable(session, card, error, &scratch)) return DAV_REFUSED;
  std::string url;
  if (!card_url(session, href, &url, error)) return DAV_REFUSED;
  HttpExchange x;
  x.method = "GET";
  x.url = url;
  x.headers = {"Accept: text/vcard"};
  x.limit = dav_session_settings(session).card_limit;
  int rc = http_exchange(session, &x, error);
  if (rc != DAV_OK) return rc;
  if (x.status != 200) return status_failure(x, error);
  if (!http_content_is(x, DAV_BODY_VCARD)) {
    *error = where(x) + ": the answer is not a vCard (Content-Type: " + text_escape_for_terminal(x.content_type) +
             "): refused";
    return DAV_BAD_ANSWER;
  }
  if (!etag_safe(x.etag)) {
    *error = where(x) +
             ": the answer gives an entity tag that cannot be sent back: " + text_escape_for_terminal(x.etag);
    return DAV_BAD_ANSWER;
  }
  card->href = href;
  card->etag = x.etag;
  card->text = std::move(x.answer);
  return DAV_OK;
}

int dav_create(DavSession* session, const DavAddressBook& book, const std::string& name,
               const std::string& text, std::string* href, std::string* etag, std::string* error) {
  std::string scratch;
  if (!usable(session, href && etag ? href : nullptr, error, &scratch)) return DAV_REFUSED;
  if (name.empty() || name == "." || name == "..") {
    *error = "a card needs a file name";
    return DAV_REFUSED;
  }
  std::string url, path;
  if (!dav_resolve(session, book.url, with_slash(book.url) + dav_path_encoded(name), &url, &path)) {
    *error = text_escape_for_terminal(book.url) + " is not on the session's server";
    return DAV_REFUSED;
  }
  std::string tag;
  int rc = put_card(session, url, "If-None-Match: *", text, &tag, error);
  if (rc != DAV_OK) return rc;
  *href = path;
  *etag = tag;
  return DAV_OK;
}

int dav_update(DavSession* session, const std::string& href, const std::string& etag,
               const std::string& text, std::string* new_etag, std::string* error) {
  std::string scratch;
  if (!usable(session, new_etag, error, &scratch)) return DAV_REFUSED;
  std::string url;
  if (!guarded_card(session, href, etag, &url, error)) return DAV_REFUSED;
  return put_card(session, url, "If-Match: " + etag, text, new_etag, error);
}

int dav_delete(DavSession* session, const std::string& href, const std::string& etag,
               std::string* error) {
  std::string scratch;
  if (!usable(session, session, error, &scratch)) return DAV_REFUSED;
  std::string url;
  if (!guarded_card(session, href, etag, &url, error)) return DAV_REFUSED;
  HttpExchange x;
  x.method = "DELETE";
  x.url = url;
  x.headers = {"If-Match: " + etag};
  x.limit = SMALL_ANSWER;
  int rc = http_exchange(session, &x, error);
  if (rc != DAV_OK) return rc;
  if (x.status == 200 || x.status == 204) return DAV_OK;
  return status_failure(x, error);
}
