#pragma once
// Test support of the carddav folder: servers on loopback that a test starts and stops
// itself. Radicale (Debian's package) with its storage, configuration, htpasswd file and, for
// HTTPS, a self-signed certificate made by openssl, all in a temporary directory of its own;
// and the hostile server of tests/tools/dav_hostile_server.py. curl is the second client that
// changes cards behind the client's back.
//
// No test framework here: each caller turns the results into its own assertions (a server that
// cannot be started: TEST_NEEDS of base/test_env.h). Every server is stopped
// (SIGTERM, then SIGKILL) when its object goes.

#include <sys/types.h>

#include <string>

#include "base/test_dir.h"

// A child process of the test: /usr/bin/python3 and its arguments, output into a log file.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() { stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  // Starts it with stdout to stdout_path (stderr too); false with *why.
  bool start(const std::string& script_and_args, const std::string& stdout_path, std::string* why);
  void stop();
  bool running();  // not ended yet
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class RadicaleServer {
 public:
  // Starts Radicale on 127.0.0.1 at a free port, over HTTPS when tls; users are added with
  // add_user. False with *why (Radicale or openssl missing, or the server not answering).
  bool start(bool tls, std::string* why);
  void stop() { process_.stop(); }
  bool tls() const { return tls_; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT/" or "https://127.0.0.1:PORT/".
  std::string base_url() const;
  // The certificate to trust (HTTPS), else empty.
  std::string ca_file() const { return tls_ ? dir_.file("cert.pem") : ""; }
  // Adds a user to the htpasswd file (Radicale reads it at each login).
  bool add_user(const std::string& user, const std::string& password);
  // Makes the address book /USER/NAME/ with an extended MKCOL; false with *why.
  bool make_addressbook(const std::string& user, const std::string& password,
                        const std::string& name, std::string* why);
  // Runs curl as user (password given) with the arguments (the server's certificate trusted):
  // its exit status, *out its output (the body, then "\nstatus=CODE").
  int curl(const std::string& user, const std::string& password, const std::string& args,
           std::string* out) const;
  // The folder of Radicale's storage that holds the address book /USER/NAME/: a NAME.vcf
  // written there is a card of it, without a request (how a benchmark fills it quickly).
  std::string collection_folder(const std::string& user, const std::string& name) const;
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_{"kestrano_radicale_"};
  ServerProcess process_;
  bool tls_ = false;
  int port_ = 0;
};

class HostileServer {
 public:
  bool start(std::string* why);
  // "http://127.0.0.1:PORT/" + path.
  std::string url(const std::string& path) const;
  int port() const { return port_; }
  // What the second server ("elsewhere") was asked, one "METHOD PATH" line each.
  std::string elsewhere_log() const;

 private:
  TempDir dir_{"kestrano_hostile_"};
  ServerProcess process_;
  int port_ = 0;
};

// A free TCP port on 127.0.0.1 (bound and given back at once), or 0.
int free_loopback_port();
