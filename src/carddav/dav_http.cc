// The session and the one door to the network: every request of the CardDAV client goes
// through http_exchange, which applies the safety rules of carddav.h on libcurl.
//
// libcurl is used with its own redirect following off, so that each hop is checked here
// before anything is sent to it, and with its own netrc reading off (dav_auth.cc reads the
// file under ftp's rule). One easy handle per session keeps its connection alive; it is reset
// before each request (curl_easy_reset keeps live connections), so that no option of one
// request leaks into the next.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include "base/base_text.h"
#include "text/text.h"
#include "carddav/dav_internal.h"

struct DavSession {
  DavSettings settings;
  std::string url;        // settings.url without user information
  std::string scheme;     // "http" or "https"
  std::string host;       // as curl gives it (an IPv6 address in brackets), lower case
  long port = 0;
  bool plain = false;     // plain HTTP: every connection must go to a loopback address
  bool loopback = false;  // the host is this machine: never through a proxy
  std::string user, password;
  bool digest = false;    // the server asked for Digest alone
  long requests = 0;
  CURL* curl = nullptr;
  char curl_error[CURL_ERROR_SIZE] = {};
  bool socket_refused = false;  // the last connection went elsewhere than loopback
};

namespace {

struct HttpState {
  bool curl_ready = false;
};
constinit HttpState state;

// The parts of an address, by curl's URL parser.
struct UrlParts {
  std::string scheme, host, path, user, without_user;
  long port = 0;
  bool has_password = false;
};

std::string url_part(CURLU* h, CURLUPart what, unsigned flags, bool* present) {
  char* part = nullptr;
  CURLUcode rc = curl_url_get(h, what, &part, flags);
  *present = rc == CURLUE_OK && part;
  std::string out = *present ? part : "";
  curl_free(part);
  return out;
}

// base empty: url must be absolute; else url is resolved against base.
bool parse_url(const std::string& base, const std::string& url, UrlParts* out) {
  CURLU* h = curl_url();
  if (!h) return false;
  bool ok = (base.empty() || curl_url_set(h, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK) &&
            curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  if (ok) {
    bool present = false;
    out->scheme = ascii_lower(url_part(h, CURLUPART_SCHEME, 0, &present));
    out->host = ascii_lower(url_part(h, CURLUPART_HOST, 0, &present));
    std::string port = url_part(h, CURLUPART_PORT, CURLU_DEFAULT_PORT, &present);
    out->port = present ? std::atol(port.c_str()) : 0;
    out->path = url_part(h, CURLUPART_PATH, 0, &present);
    out->user = url_part(h, CURLUPART_USER, CURLU_URLDECODE, &present);
    url_part(h, CURLUPART_PASSWORD, 0, &out->has_password);
    curl_url_set(h, CURLUPART_USER, nullptr, 0);
    curl_url_set(h, CURLUPART_PASSWORD, nullptr, 0);
    out->without_user = url_part(h, CURLUPART_URL, 0, &present);
    ok = !out->host.empty() && present;
  }
  curl_url_cleanup(h);
  return ok;
}

bool loopback_address(const sockaddr* a) {
  if (a->sa_family == AF_INET) {
    uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr);
    return (ip >> 24) == 127;
  }
  if (a->sa_family == AF_INET6) {
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&ip)) return true;
    return IN6_IS_ADDR_V4MAPPED(&ip) && ip.s6_addr[12] == 127;
  }
  return false;
}

// Whether every address of host is a loopback one (at least one address).
bool host_is_loopback(const std::string& host) {
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  sockaddr_in v4 = {};
  if (inet_pton(AF_INET, name.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return loopback_address(reinterpret_cast<sockaddr*>(&v4));
  }
  sockaddr_in6 v6 = {};
  if (inet_pton(AF_INET6, name.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    return loopback_address(reinterpret_cast<sockaddr*>(&v6));
  }
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return false;
  bool all = found != nullptr;
  for (addrinfo* a = found; a; a = a->ai_next) all = all && loopback_address(a->ai_addr);
  freeaddrinfo(found);
  return all;
}

// Every connection of a plain HTTP session is checked again here, at connect time, so that a
// name that resolves elsewhere since dav_open never gets a byte.
curl_socket_t open_socket(void* context, curlsocktype, curl_sockaddr* address) {
  DavSession* s = static_cast<DavSession*>(context);
  if (s->plain && !loopback_address(&address->addr)) {
    s->socket_refused = true;
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// What one transfer collects besides the body.
struct Transfer {
  HttpExchange* exchange = nullptr;
  bool too_large = false;
  std::string location, authenticate;
  // The idle timeout, kept here rather than by libcurl's low-speed limit, which averages over
  // five seconds and so counts a request's own upload as activity long after it went.
  long idle_ms = 0;
  curl_off_t moved = -1;  // bytes up and down at the last change
  std::chrono::steady_clock::time_point since;
  bool idle = false;
};

int on_progress(void* context, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  Transfer* t = static_cast<Transfer*>(context);
  auto now = std::chrono::steady_clock::now();
  if (down + up != t->moved) {
    t->moved = down + up;
    t->since = now;
    return 0;
  }
  if (now - t->since > std::chrono::milliseconds(t->idle_ms)) {
    t->idle = true;
    return 1;
  }
  return 0;
}

size_t on_body(char* data, size_t size, size_t count, void* context) {
  Transfer* t = static_cast<Transfer*>(context);
  size_t length = size * count;
  if (t->exchange->answer.size() + length > t->exchange->limit) {
    t->too_large = true;
    return 0;
  }
  t->exchange->answer.append(data, length);
  return length;
}

size_t on_header(char* data, size_t size, size_t count, void* context) {
  Transfer* t = static_cast<Transfer*>(context);
  size_t length = size * count;
  std::string line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  HttpExchange* x = t->exchange;
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new answer (after an interim 100 Continue): what the one before said goes.
    size_t space = line.find(' ');
    size_t reason = space == std::string::npos ? std::string::npos : line.find(' ', space + 1);
    x->reason = reason == std::string::npos ? "" : line.substr(reason + 1);
    x->content_type.clear();
    x->etag.clear();
    t->location.clear();
    t->authenticate.clear();
    return length;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos) return length;
  std::string name = ascii_lower(trim_blanks(line.substr(0, colon)));
  std::string value = trim_blanks(line.substr(colon + 1));
  if (name == "content-type") x->content_type = value;
  else if (name == "etag") x->etag = value;
  else if (name == "location") t->location = value;
  else if (name == "www-authenticate") t->authenticate += " " + ascii_lower(value);
  return length;
}

bool header_safe(const std::string& h) {
  for (unsigned char c : h)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

std::string where_of(const HttpExchange& x) { return x.method + " " + text_escape_for_terminal(x.url); }

// One request to url; the transfer's own outcome.
CURLcode perform(DavSession* s, HttpExchange* x, Transfer* t) {
  CURL* c = s->curl;
  curl_easy_reset(c);
  s->curl_error[0] = 0;
  s->socket_refused = false;
  x->answer.clear();
  x->status = 0;
  x->reason.clear();
  x->content_type.clear();
  x->etag.clear();
  x->too_large = false;
  curl_easy_setopt(c, CURLOPT_URL, x->url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, s->curl_error);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Kestrano/1.0");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NETRC, long(CURL_NETRC_IGNORED));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, s->settings.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, s->settings.request_timeout_ms);
  t->idle_ms = s->settings.idle_timeout_ms;
  t->since = std::chrono::steady_clock::now();
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, t);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(x->limit));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, s);
  if (s->loopback) curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (s->scheme == "https") {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    if (!s->settings.ca_file.empty())
      curl_easy_setopt(c, CURLOPT_CAINFO, s->settings.ca_file.c_str());
  }
  if (!s->user.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, s->user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, s->password.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, s->digest ? CURLAUTH_DIGEST : CURLAUTH_BASIC);
  }
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  for (const std::string& h : x->headers) headers = curl_slist_append(headers, h.c_str());
  if (!x->body.empty())
    headers = curl_slist_append(headers, ("Content-Type: " + x->body_type).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (x->method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, x->method.c_str());
    if (!x->body.empty() || x->method == "PUT") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, x->body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(x->body.size()));
    }
  }
  ++s->requests;
  CURLcode rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  x->status = status;
  return rc;
}

int transfer_failure(DavSession* s, HttpExchange& x, const Transfer& t, CURLcode rc,
                     std::string* error) {
  std::string detail = s->curl_error[0] ? s->curl_error : curl_easy_strerror(rc);
  if (s->socket_refused) {
    *error = where_of(x) + ": refused: plain HTTP goes only to this machine, and " + s->host +
             " led elsewhere";
    return DAV_REFUSED;
  }
  if ((rc == CURLE_WRITE_ERROR && t.too_large) || rc == CURLE_FILESIZE_EXCEEDED) {
    x.too_large = true;
    *error = where_of(x) + ": the answer is larger than " + std::to_string(x.limit) +
             " bytes: refused";
    return DAV_BAD_ANSWER;
  }
  if (rc == CURLE_PARTIAL_FILE) {
    *error = where_of(x) + ": the answer was cut short: refused";
    return DAV_UNREACHABLE;
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.idle) {
    *error = where_of(x) + ": no answer in time (nothing came for " +
             std::to_string(s->settings.idle_timeout_ms) + " ms)";
    return DAV_UNREACHABLE;
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    *error = where_of(x) + ": no answer in time (" + text_escape_for_terminal(detail) + ")";
    return DAV_UNREACHABLE;
  }
  if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE ||
      rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_SSL_CERTPROBLEM) {
    *error = where_of(x) + ": the server's certificate is not trusted: " + text_escape_for_terminal(detail);
    return DAV_UNREACHABLE;
  }
  *error = where_of(x) + ": " + text_escape_for_terminal(detail);
  return DAV_UNREACHABLE;
}

bool same_origin(const DavSession* s, const UrlParts& u) {
  return u.scheme == s->scheme && u.host == s->host && u.port == s->port;
}

}  // namespace

int dav_open(const DavSettings& settings, DavSession** session, std::string* error) {
  std::string scratch;
  if (!error) error = &scratch;
  if (!session) {
    *error = "dav_open without a place for the session";
    return DAV_REFUSED;
  }
  *session = nullptr;
  if (settings.multiget_batch < 1 || settings.multiget_batch > 1000 || settings.answer_limit == 0 ||
      settings.card_limit == 0 || settings.connect_timeout_ms <= 0 ||
      settings.idle_timeout_ms <= 0 || settings.request_timeout_ms <= 0) {
    *error = "the CardDAV settings are out of range";
    return DAV_REFUSED;
  }
  if (!state.curl_ready) {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      *error = "libcurl cannot be initialised";
      return DAV_REFUSED;
    }
    state.curl_ready = true;
  }
  UrlParts u;
  if (!parse_url("", settings.url, &u) || (u.scheme != "http" && u.scheme != "https")) {
    *error = text_escape_for_terminal(settings.url) + " is no http:// or https:// address";
    return DAV_REFUSED;
  }
  if (u.has_password) {
    *error = text_escape_for_terminal(u.without_user) +
             ": an address may not hold a password (use ~/.netrc or a password command)";
    return DAV_REFUSED;
  }
  bool loopback = host_is_loopback(u.host);
  if (u.scheme == "http" && !loopback) {
    *error = text_escape_for_terminal(u.without_user) +
             ": refused: plain HTTP goes only to this machine (a loopback address); use https://";
    return DAV_REFUSED;
  }
  std::string user = u.user, password;
  if (!settings.password_command.empty()) {
    if (user.empty()) {
      *error = "a password command needs the user in the address (https://USER@host/...)";
      return DAV_REFUSED;
    }
    int rc = dav_password_command(settings.password_command, &password, error);
    if (rc != DAV_OK) return rc;
  } else {
    std::string path = settings.netrc_path;
    if (path.empty()) {
      const char* home = getenv("HOME");
      path = std::string(home ? home : "") + "/.netrc";
    }
    std::string host = u.host;
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    std::string login;
    int rc = dav_netrc_lookup(path, host, user, &login, &password, error);
    if (rc != DAV_OK) return rc;
    if (user.empty()) user = login;
  }
  DavSession* s = new DavSession;
  s->curl = curl_easy_init();
  if (!s->curl) {
    dav_wipe(&password);
    delete s;
    *error = "libcurl cannot make a handle";
    return DAV_REFUSED;
  }
  s->settings = settings;
  s->url = u.without_user;
  s->scheme = u.scheme;
  s->host = u.host;
  s->port = u.port;
  s->plain = u.scheme == "http";
  s->loopback = loopback;
  s->user = user;
  s->password = std::move(password);
  *session = s;
  return DAV_OK;
}

void dav_close(DavSession* session) {
  if (!session) return;
  if (session->curl) {
    // libcurl keeps its own copy of the password in the handle until it is reset.
    curl_easy_reset(session->curl);
    curl_easy_cleanup(session->curl);
  }
  dav_wipe(&session->password);
  delete session;
}

long dav_request_count(const DavSession* session) { return session ? session->requests : 0; }

const DavSettings& dav_session_settings(const DavSession* session) { return session->settings; }
const std::string& dav_session_url(const DavSession* session) { return session->url; }

bool dav_resolve(const DavSession* session, const std::string& base, const std::string& ref,
                 std::string* url, std::string* path) {
  if (ref.empty()) return false;
  for (unsigned char c : ref)
    if (c <= 0x20 || c >= 0x7F) return false;
  UrlParts u;
  if (!parse_url(base, ref, &u) || !same_origin(session, u)) return false;
  *url = u.without_user;
  *path = u.path;
  return true;
}

std::string dav_path_decoded(const std::string& path) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && hex(path[i + 1]) >= 0 && hex(path[i + 2]) >= 0) {
      out += char(hex(path[i + 1]) * 16 + hex(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

std::string dav_path_encoded(const std::string& name) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += char(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

bool http_content_is(const HttpExchange& exchange, DavBody kind) {
  std::string type =
      ascii_lower(trim_blanks(exchange.content_type.substr(0, exchange.content_type.find(';'))));
  switch (kind) {
    case DAV_BODY_XML: return type == "application/xml" || type == "text/xml";
    case DAV_BODY_VCARD:
      return type == "text/vcard" || type == "text/x-vcard" || type == "text/directory";
    case DAV_BODY_ANY: return true;
  }
  return false;
}

int http_exchange(DavSession* session, HttpExchange* exchange, std::string* error) {
  DavSession* s = session;
  HttpExchange* x = exchange;
  UrlParts u;
  if (!parse_url("", x->url, &u) || !same_origin(s, u)) {
    *error = where_of(*x) + ": refused: not the session's server";
    return DAV_REFUSED;
  }
  for (const std::string& h : x->headers)
    if (!header_safe(h)) {
      *error = where_of(*x) + ": refused: a request header with a control character";
      return DAV_REFUSED;
    }
  if (!header_safe(x->body_type) || x->limit == 0) {
    *error = where_of(*x) + ": refused: a bad request";
    return DAV_REFUSED;
  }
  bool retried_auth = false;
  for (int hops = 0;;) {
    Transfer t;
    t.exchange = x;
    CURLcode rc = perform(s, x, &t);
    if (rc != CURLE_OK) return transfer_failure(s, *x, t, rc, error);
    long st = x->status;
    if (st == 401 && !retried_auth && !s->digest && !s->password.empty() &&
        t.authenticate.find("digest") != std::string::npos &&
        t.authenticate.find("basic") == std::string::npos) {
      s->digest = true;
      retried_auth = true;
      continue;
    }
    if (st == 301 || st == 302 || st == 303 || st == 307 || st == 308) {
      UrlParts to;
      if (t.location.empty() || !parse_url(x->url, t.location, &to)) {
        *error = where_of(*x) + ": a redirect (" + std::to_string(st) +
                 ") to no readable address: refused";
        return DAV_BAD_ANSWER;
      }
      if (!same_origin(s, to)) {
        *error = where_of(*x) + ": redirected to another server (" + text_escape_for_terminal(to.without_user) +
                 "): refused";
        return DAV_BAD_ANSWER;
      }
      if (++hops > DAV_REDIRECT_LIMIT) {
        *error = where_of(*x) + ": more than " + std::to_string(DAV_REDIRECT_LIMIT) +
                 " redirects: refused";
        return DAV_BAD_ANSWER;
      }
      x->url = to.without_user;
      continue;
    }
    return DAV_OK;
  }
}
