// Credentials for a CardDAV session: the netrc file (read here rather than by libcurl, which
// takes a file whatever its mode) and the password command.
//
// The netrc rule is ftp's: a file that others may read, or that is not the user's own, is
// refused, password and all, because a password anyone can read is no secret and because the
// user should hear of it. Its syntax is the one every netrc reader shares: tokens separated
// by blanks, tabs and line ends ("double quoted" with backslash escapes, as curl reads them),
// "machine NAME" or "default" opening an entry, "login", "password" and "account" inside it,
// and "macdef NAME" followed by lines up to an empty one.
//
// The password command runs as vdirsyncer runs password_command: through sh -c, with the
// terminal as its standard input and error (so that a pass or gpg prompt works), its first
// output line the password.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/base_text.h"
#include "carddav/dav_internal.h"

namespace {

constexpr size_t NETRC_LIMIT = 1u << 20;
constexpr size_t COMMAND_OUTPUT_LIMIT = 64u << 10;

// The next token of text from *at; false at the end. macdef bodies are skipped by the caller.
bool next_token(const std::string& text, size_t* at, std::string* token) {
  size_t i = *at;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
  if (i >= text.size()) {
    *at = i;
    return false;
  }
  token->clear();
  if (text[i] == '"') {
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      *token += text[i];
    }
    if (i < text.size()) ++i;
  } else {
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n' &&
           text[i] != '\r')
      *token += text[i++];
  }
  *at = i;
  return true;
}

bool read_secret_file(int fd, std::string* text) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text->append(buf, size_t(n));
    if (text->size() > NETRC_LIMIT) return false;
  }
}

}  // namespace

void dav_wipe(std::string* secret) {
  if (!secret->empty()) explicit_bzero(secret->data(), secret->size());
  secret->clear();
}

int dav_netrc_lookup(const std::string& path, const std::string& host, const std::string& user,
                     std::string* login, std::string* password, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      login->clear();
      password->clear();
      return DAV_OK;
    }
    *error = path + " cannot be read: " + std::strerror(errno);
    return DAV_REFUSED;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *error = path + " is not a regular file";
    return DAV_REFUSED;
  }
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    *error = st.st_uid != geteuid()
                 ? path + " belongs to another user: its passwords are not taken"
                 : path + " may be read or written by others (mode " + mode +
                       "): its passwords are not taken; chmod 600 " + path;
    return DAV_REFUSED;
  }
  std::string text;
  bool ok = read_secret_file(fd, &text);
  close(fd);
  if (!ok) {
    dav_wipe(&text);
    *error = path + " cannot be read (or is larger than 1 MB)";
    return DAV_REFUSED;
  }
  // The entries in order: the first machine entry for host (with user's login when a user is
  // given) wins, else the default entry.
  struct Entry {
    bool is_default = false, matches = false;
    std::string login, password;
  };
  Entry chosen, fallback, current;
  bool have_chosen = false, have_fallback = false, open = false;
  auto close_entry = [&]() {
    if (!open) return;
    bool login_ok = user.empty() || current.login == user;
    if (login_ok && current.matches && !have_chosen) {
      chosen = current;
      have_chosen = true;
    } else if (login_ok && current.is_default && !have_fallback) {
      fallback = current;
      have_fallback = true;
    }
    dav_wipe(&current.password);
    current = Entry{};
    open = false;
  };
  size_t at = 0;
  std::string token, value;
  while (next_token(text, &at, &token)) {
    if (token == "machine" || token == "default") {
      close_entry();
      open = true;
      current.is_default = token == "default";
      if (!current.is_default && next_token(text, &at, &value))
        current.matches = ascii_lower(value) == ascii_lower(host);
    } else if (token == "login" || token == "password" || token == "account") {
      if (!next_token(text, &at, &value)) break;
      if (token == "login") current.login = value;
      if (token == "password") current.password = value;
      dav_wipe(&value);
    } else if (token == "macdef") {
      // The macro's name, then its lines up to an empty line.
      next_token(text, &at, &value);
      size_t blank = text.find("\n\n", at);
      size_t blank_crlf = text.find("\n\r\n", at);
      size_t end = std::min(blank, blank_crlf);
      at = end == std::string::npos ? text.size() : end + 1;
    }
  }
  close_entry();
  dav_wipe(&text);
  dav_wipe(&token);
  const Entry* e = have_chosen ? &chosen : have_fallback ? &fallback : nullptr;
  *login = e ? e->login : "";
  *password = e ? e->password : "";
  dav_wipe(&chosen.password);
  dav_wipe(&fallback.password);
  return DAV_OK;
}

int dav_password_command(const std::string& command, std::string* password, std::string* error) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("the password command cannot be started: ") + std::strerror(errno);
    return DAV_REFUSED;
  }
  pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    *error = std::string("the password command cannot be started: ") + std::strerror(errno);
    return DAV_REFUSED;
  }
  if (pid == 0) {
    dup2(out[1], 1);
    signal(SIGPIPE, SIG_DFL);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Beyond the limit the rest is read and dropped, so that the command is never left
    // blocked on a full pipe.
    if (text.size() < COMMAND_OUTPUT_LIMIT) text.append(buf, size_t(n));
  }
  explicit_bzero(buf, sizeof buf);
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    dav_wipe(&text);
    *error = WIFEXITED(status)
                 ? "the password command failed (exit status " +
                       std::to_string(WEXITSTATUS(status)) + ")"
                 : "the password command was ended by signal " + std::to_string(WTERMSIG(status));
    return DAV_REFUSED;
  }
  size_t end = text.find('\n');
  std::string first = text.substr(0, end);
  if (!first.empty() && first.back() == '\r') first.pop_back();
  dav_wipe(&text);
  if (first.empty()) {
    *error = "the password command printed no password";
    return DAV_REFUSED;
  }
  *password = std::move(first);
  return DAV_OK;
}
