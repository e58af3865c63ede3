// A vdir as a remote: one .vcf per card in a folder (what khard, vdirsyncer and export
// --vdir keep), as vdirsyncer's filesystem storage treats one. A card's href is its file
// name and its ETag the SHA-1 of its bytes, so any change of a card by any program is seen.
// Every card is written whole: a temporary beside it, flushed, then linked into place for a
// new card (never over a file that is there) or renamed over the old one; the folder is
// flushed after each change. A change checks first that the card is still what the state
// knows (its hash), as If-Match does on a server.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/base.h"
#include "sync/sync_internal.h"

namespace {

constexpr size_t CARD_LIMIT = DAV_CARD_LIMIT;  // as a server's card
constexpr const char* TEMP_SUFFIX = ".kestrano-tmp";

// A card's name as the state may hold it: a plain file name of the folder.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string path_of(const std::string& folder, const std::string& name) {
  return folder + "/" + name;
}

std::string temp_of(const std::string& folder, const std::string& name) {
  return folder + "/." + name + TEMP_SUFFIX;
}

std::string reason(int err) { return std::strerror(err); }

// Reads the card at path: REMOTE_OK with *text, REMOTE_NOT_FOUND when there is none (or no
// plain file), REMOTE_FAILED with *error.
int read_card(const std::string& path, std::string* text, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return REMOTE_NOT_FOUND;
    *error = "cannot read " + path + ": " + reason(errno);
    return REMOTE_FAILED;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return REMOTE_NOT_FOUND;
  }
  if (size_t(st.st_size) > CARD_LIMIT) {
    close(fd);
    *error = path + " is larger than a card may be";
    return REMOTE_FAILED;
  }
  text->assign(size_t(st.st_size), '\0');
  size_t done = 0;
  while (done < text->size()) {
    ssize_t n = read(fd, text->data() + done, text->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  text->resize(done);
  close(fd);
  return REMOTE_OK;
}

bool sync_folder(const std::string& folder, std::string* error) {
  int err = flush_folder(folder.c_str());
  if (err != 0) *error = "cannot flush " + folder + ": " + reason(err);
  return err == 0;
}

// The temporary of name written with text and flushed: true, or false with *error (the
// temporary removed).
bool write_temp(const std::string& folder, const std::string& name, const std::string& text,
                std::string* error) {
  std::string temp = temp_of(folder, name);
  int err = write_new_file(temp.c_str(), text.data(), text.size());
  if (err != 0) *error = "cannot write " + temp + ": " + reason(err);
  return err == 0;
}

// The card at href as the state knows it (etag): REMOTE_OK when it is, REMOTE_PRECONDITION
// when it changed, REMOTE_NOT_FOUND when it is gone.
int still(const std::string& folder, const std::string& href, const std::string& etag,
          std::string* error) {
  std::string now;
  int r = read_card(path_of(folder, href), &now, error);
  if (r != REMOTE_OK) return r;
  return vdir_etag(now) == etag ? REMOTE_OK : REMOTE_PRECONDITION;
}

}  // namespace

std::string vdir_etag(const std::string& text) {
  unsigned char d[20];
  sha1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

int vdir_list(const std::string& folder, RemoteListing* listing, std::string* error) {
  DIR* d = opendir(folder.c_str());
  if (!d) {
    *error = "cannot read the vdir " + folder + ": " + reason(errno);
    return REMOTE_FAILED;
  }
  listing->full = true;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    size_t n = name.size();
    if (name[0] == '.') {
      // A temporary of this program's that a sync killed left (never a card).
      if (n > std::strlen(TEMP_SUFFIX) && name.compare(n - std::strlen(TEMP_SUFFIX), std::string::npos, TEMP_SUFFIX) == 0)
        unlink(path_of(folder, name).c_str());
      continue;
    }
    if (n > 4 && name.compare(n - 4, 4, ".vcf") == 0) names.push_back(name);
  }
  closedir(d);
  for (const std::string& name : names) {
    RemoteCard card;
    card.href = name;
    std::string why;
    int r = read_card(path_of(folder, name), &card.text, &why);
    if (r == REMOTE_NOT_FOUND) continue;  // gone meanwhile, or no plain file
    if (r != REMOTE_OK) {
      // Too large or unreadable: listed without its text, left alone.
      card.text = why;
      card.refused = true;
      listing->changed.push_back(card);
      continue;
    }
    card.has_text = true;
    card.etag = vdir_etag(card.text);
    listing->changed.push_back(card);
  }
  return REMOTE_OK;
}

int vdir_read(const std::string& folder, const std::string& href, RemoteCard* card,
              std::string* error) {
  if (!plain_name(href)) return REMOTE_NOT_FOUND;
  card->href = href;
  int r = read_card(path_of(folder, href), &card->text, error);
  if (r != REMOTE_OK) return r;
  card->has_text = true;
  card->etag = vdir_etag(card->text);
  return REMOTE_OK;
}

int vdir_create(const std::string& folder, const std::string& name, const std::string& text,
                std::string* etag, std::string* error) {
  if (!plain_name(name)) {
    *error = "\"" + name + "\" cannot name a card of the vdir";
    return REMOTE_FAILED;
  }
  if (!write_temp(folder, name, text, error)) return REMOTE_FAILED;
  std::string temp = temp_of(folder, name);
  // link() never replaces a file at the name: a card there is a card of someone's.
  if (link(temp.c_str(), path_of(folder, name).c_str()) != 0) {
    int err = errno;
    unlink(temp.c_str());
    if (err == EEXIST) return REMOTE_PRECONDITION;
    *error = "cannot write " + path_of(folder, name) + ": " + reason(err);
    return REMOTE_FAILED;
  }
  unlink(temp.c_str());
  if (!sync_folder(folder, error)) return REMOTE_FAILED;
  *etag = vdir_etag(text);
  return REMOTE_OK;
}

int vdir_update(const std::string& folder, const std::string& href, std::string* etag,
                const std::string& text, std::string* error) {
  if (!plain_name(href)) return REMOTE_PRECONDITION;
  int r = still(folder, href, *etag, error);
  if (r == REMOTE_NOT_FOUND) return REMOTE_PRECONDITION;
  if (r != REMOTE_OK) return r;
  if (!write_temp(folder, href, text, error)) return REMOTE_FAILED;
  std::string temp = temp_of(folder, href);
  if (rename(temp.c_str(), path_of(folder, href).c_str()) != 0) {
    int err = errno;
    unlink(temp.c_str());
    *error = "cannot write " + path_of(folder, href) + ": " + reason(err);
    return REMOTE_FAILED;
  }
  if (!sync_folder(folder, error)) return REMOTE_FAILED;
  *etag = vdir_etag(text);
  return REMOTE_OK;
}

int vdir_delete(const std::string& folder, const std::string& href, const std::string& etag,
                std::string* error) {
  if (!plain_name(href)) return REMOTE_NOT_FOUND;
  int r = still(folder, href, etag, error);
  if (r != REMOTE_OK) return r;
  if (unlink(path_of(folder, href).c_str()) != 0 && errno != ENOENT) {
    *error = "cannot remove " + path_of(folder, href) + ": " + reason(errno);
    return REMOTE_FAILED;
  }
  return sync_folder(folder, error) ? REMOTE_OK : REMOTE_FAILED;
}
