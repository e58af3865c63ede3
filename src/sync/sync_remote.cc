// The remote side of a sync, one set of calls for both kinds: a CardDAV address book through
// the CardDAV client (every request goes through its one door, with its safety rules), or a
// vdir (sync_vdir.cc). A card's ETag is the server's, or for a vdir the SHA-1 of its bytes.

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "sync/sync_internal.h"
#include "text/text.h"

namespace {

int remote_result(int dav) {
  switch (dav) {
    case DAV_OK: return REMOTE_OK;
    case DAV_PRECONDITION_FAILED: return REMOTE_PRECONDITION;
    case DAV_NOT_FOUND: return REMOTE_NOT_FOUND;
    default: return REMOTE_FAILED;
  }
}

// A change that gave no ETag (the server changed the card on the way in): its ETag is asked
// with a GET, so that the state names the card as the server now holds it.
int etag_of(Remote* remote, const std::string& href, std::string* etag, std::string* error) {
  if (!etag->empty()) return REMOTE_OK;
  DavCard card;
  int r = dav_get(remote->dav, href, &card, error);
  if (r == DAV_OK) *etag = card.etag;
  return remote_result(r);
}

}  // namespace

bool remote_open(const SyncOptions& options, Remote* remote, std::string* error) {
  *remote = Remote{};
  if (!options.vdir.empty()) {
    char real[PATH_MAX];
    if (!realpath(options.vdir.c_str(), real)) {
      *error = "the vdir " + options.vdir + " cannot be used: " + std::strerror(errno);
      return false;
    }
    struct stat st {};
    if (stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
      *error = "the vdir " + options.vdir + " is not a folder";
      return false;
    }
    remote->is_vdir = true;
    remote->folder = real;
    remote->location = real;
    remote->listing = "vdir";
    return true;
  }
  DavSettings s;
  s.url = options.url;
  s.ca_file = options.ca_file;
  s.password_command = options.password_command;
  s.netrc_path = options.netrc_path;
  s.force_propfind = options.force_propfind;
  s.multiget_batch = options.multiget_batch;
  if (dav_open(s, &remote->dav, error) != DAV_OK) return false;
  if (dav_find_addressbook(remote->dav, &remote->book, nullptr, error) != DAV_OK) {
    remote_close(remote);
    return false;
  }
  remote->location = remote->book.url;
  remote->listing = remote->book.sync_collection && !options.force_propfind ? "sync-collection"
                                                                           : "PROPFIND";
  return true;
}

void remote_close(Remote* remote) {
  if (remote->dav) dav_close(remote->dav);
  remote->dav = nullptr;
}

long remote_requests(const Remote* remote) {
  return remote->dav ? dav_request_count(remote->dav) : 0;
}

int remote_list(Remote* remote, const std::string& token, const std::string& ctag,
                RemoteListing* listing, std::string* error) {
  *listing = RemoteListing{};
  if (remote->is_vdir) return vdir_list(remote->folder, listing, error);
  DavCollectionState since{token, ctag};
  DavListing got;
  // The cards come in the listing where sync-collection can bring them: a first sync moves
  // little more than the cards, a later one only those that changed.
  int r = dav_list(remote->dav, remote->book, since, true, &got, error);
  if (r != DAV_OK) return REMOTE_FAILED;
  listing->unchanged = got.unchanged;
  listing->full = got.full;
  for (const DavCardRef& c : got.changed)
    listing->changed.push_back({c.href, c.etag, c.has_text, false, c.text});
  listing->removed = got.removed;
  listing->token = got.state.sync_token;
  listing->ctag = got.state.ctag;
  return REMOTE_OK;
}

int remote_fetch(Remote* remote, const std::vector<std::string>& hrefs,
                 std::vector<RemoteCard>* cards, std::vector<std::string>* missing,
                 std::string* error) {
  if (hrefs.empty()) return REMOTE_OK;
  if (remote->is_vdir) {
    for (const std::string& href : hrefs) {
      RemoteCard card;
      int r = vdir_read(remote->folder, href, &card, error);
      if (r == REMOTE_NOT_FOUND) missing->push_back(href);
      else if (r != REMOTE_OK) return r;
      else cards->push_back(card);
    }
    return REMOTE_OK;
  }
  DavFetch fetch;
  if (dav_fetch(remote->dav, remote->book, hrefs, &fetch, error) != DAV_OK) return REMOTE_FAILED;
  for (const DavCard& c : fetch.cards) cards->push_back({c.href, c.etag, true, false, c.text});
  for (const std::string& h : fetch.missing) missing->push_back(h);
  // A card refused (too large, no text) comes without its text: the engine leaves it alone.
  for (const DavRefusedCard& c : fetch.refused) cards->push_back({c.href, "", false, true, c.why});
  return REMOTE_OK;
}

int remote_create(Remote* remote, const std::string& name, const std::string& text,
                  std::string* href, std::string* etag, std::string* error) {
  if (remote->is_vdir) {
    int r = vdir_create(remote->folder, name, text, etag, error);
    if (r == REMOTE_OK) *href = name;
    return r;
  }
  int r = remote_result(dav_create(remote->dav, remote->book, name, text, href, etag, error));
  if (r != REMOTE_OK) return r;
  return etag_of(remote, *href, etag, error);
}

int remote_update(Remote* remote, const std::string& href, std::string* etag,
                  const std::string& text, std::string* error) {
  if (remote->is_vdir) return vdir_update(remote->folder, href, etag, text, error);
  std::string fresh;
  int r = remote_result(dav_update(remote->dav, href, *etag, text, &fresh, error));
  if (r != REMOTE_OK) return r;
  r = etag_of(remote, href, &fresh, error);
  if (r == REMOTE_OK) *etag = fresh;
  return r;
}

int remote_delete(Remote* remote, const std::string& href, const std::string& etag,
                  std::string* error) {
  int r = remote->is_vdir ? vdir_delete(remote->folder, href, etag, error)
                          : remote_result(dav_delete(remote->dav, href, etag, error));
  return r == REMOTE_NOT_FOUND ? REMOTE_OK : r;
}
