/*
 * Runs real servers as child processes on loopback and waits until they can take requests. Both
 * server classes put their files in a temporary directory, hand a command to ServerProcess, then
 * poll for up to 20 seconds while the child lives: one looks for the child's listening socket, the
 * other for the port line it prints. ServerProcess owns the pid, which is -1 when no child is left
 * to signal or reap. Start has to succeed before users, address books or URLs are asked for,
 * because it sets the port.
 */
#include "carddav/carddav_test_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/test_command.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool connects(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Whether process pid itself listens on 127.0.0.1:port (its socket among the listening
// ones of /proc/net/tcp). A connection alone could reach another test's server that took the
// same free port first, while ours failed to bind it.
bool listens_on(pid_t pid, int port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", unsigned(port));
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::vector<std::string> sockets;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode))
      continue;
    // State 0A is LISTEN. The inode is put in the form that the links in /proc/PID/fd have, to be
    // compared below. The heading line drops out here, as its words match no address.
    if (address == local && state == "0A") sockets.push_back("socket:[" + inode + "]");
  }
  if (sockets.empty()) return false;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(folder.c_str());
  if (!fds) return false;
  bool found = false;
  while (dirent* e = readdir(fds)) {
    char target[64];
    // readlink adds no terminator, so one byte is kept back for it. The entries . and .. are not
    // links and fail here, which skips them.
    ssize_t n = readlink((folder + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    for (const std::string& s : sockets) found = found || s == target;
  }
  closedir(fds);
  return found;
}

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname tells its choice. Once the socket is
// closed another process may take the port, so a caller must be ready to try again.
int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool ServerProcess::start(const std::string& command, const std::string& stdout_path,
                          std::string* why) {
  stop();
  pid_t pid = fork();
  if (pid < 0) {
    *why = "fork failed";
    return false;
  }
  if (pid == 0) {
    int fd = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    // exec replaces the shell by the command, so pid_ is the server itself: signals reach it, and
    // listens_on looks through its own descriptors. A command that cannot run shows only later,
    // through running().
    execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_ = pid;
  return true;
}

// Also reaps: after waitpid has returned the child, its number may go to another process, so pid_
// is dropped and stop() signals nobody.
bool ServerProcess::running() {
  if (pid_ < 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void ServerProcess::stop() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  // A hundred looks 50 ms apart give the child about 5 seconds to end by itself.
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string RadicaleServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/";
}

bool RadicaleServer::start(bool tls, std::string* why) {
  tls_ = tls;
  std::string out;
  if (!dir_.made()) {
    *why = "no temporary directory";
    return false;
  }
  if (run_command("/usr/bin/python3 -c 'import radicale' 2>&1", &out) != 0) {
    *why = "Radicale is missing for /usr/bin/python3 (scripts/deps.sh installs it): " + out;
    return false;
  }
  if (tls && run_command(
                 "cd " + dir_.path() +
                     " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                     " -keyout key.pem -out cert.pem -days 2 -subj /CN=127.0.0.1"
                     " -addext subjectAltName=IP:127.0.0.1,DNS:localhost 2>&1",
                 &out) != 0) {
    *why = "openssl could not make a certificate: " + out;
    return false;
  }
  // Opening for writing empties the file: users of a former start are gone, and add_user has to
  // follow start.
  std::ofstream(dir_.file("users")).close();
  // The chosen port can be lost before the child binds it. When the child ends or its 20 seconds
  // pass, the next round writes a new port into the config.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = free_loopback_port();
    std::ofstream config(dir_.file("config"));
    config << "[server]\nhosts = 127.0.0.1:" << port_ << "\n";
    // These keys belong to [server], so they must come before the [auth] heading.
    if (tls)
      config << "ssl = True\ncertificate = " << dir_.file("cert.pem")
             << "\nkey = " << dir_.file("key.pem") << "\n";
    // md5 here has to agree with the -apr1 hashes that add_user writes.
    config << "[auth]\ntype = htpasswd\nhtpasswd_filename = " << dir_.file("users")
           << "\nhtpasswd_encryption = md5\ndelay = 0\n"
           << "[rights]\ntype = owner_only\n"
           << "[storage]\nfilesystem_folder = " << dir_.file("collections") << "\n"
           << "[web]\ntype = none\n"
           << "[logging]\nlevel = warning\nmask_passwords = True\n";
    config.close();
    if (!process_.start("/usr/bin/python3 -m radicale --config " + dir_.file("config"),
                        dir_.file("log"), why))
      return false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until && process_.running()) {
      if (connects(port_) && listens_on(process_.pid(), port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    process_.stop();
  }
  *why = "Radicale did not start: " + slurp(dir_.file("log"));
  return false;
}

bool RadicaleServer::add_user(const std::string& user, const std::string& password) {
  std::string hash;
  if (run_command("openssl passwd -apr1 '" + password + "'", &hash) != 0) return false;
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  std::ofstream(dir_.file("users"), std::ios::app) << user << ":" << hash << "\n";
  return true;
}

int RadicaleServer::curl(const std::string& user, const std::string& password,
                         const std::string& args, std::string* out) const {
  // curl itself turns \n into a line end, which puts the status on its own line after the body.
  // Without -f an HTTP error still exits with 0, so callers must look at status= too.
  std::string command = "curl -s -S -u '" + user + ":" + password + "' -w '\\nstatus=%{http_code}'";
  if (tls_) command += " --cacert " + ca_file();
  return run_command(command + " " + args, out);
}

bool RadicaleServer::make_addressbook(const std::string& user, const std::string& password,
                                      const std::string& name, std::string* why) {
  // The stream is a temporary, closed at the end of this statement, so the whole body is written
  // before curl reads it.
  std::ofstream(dir_.file("mkcol.xml"))
      << "<?xml version=\"1.0\"?><mkcol xmlns=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\">"
         "<set><prop><resourcetype><collection/><C:addressbook/></resourcetype>"
         "<displayname>"
      << name << "</displayname></prop></set></mkcol>";
  std::string out;
  int rc = curl(user, password,
                "-X MKCOL -H 'Content-Type: application/xml' --data-binary @" +
                    dir_.file("mkcol.xml") + " " + base_url() + user + "/" + name + "/",
                &out);
  // A zero exit only proves that an answer came; 201 proves that the book was created.
  if (rc != 0 || out.find("status=201") == std::string::npos) {
    *why = "MKCOL of /" + user + "/" + name + "/ failed: " + out;
    return false;
  }
  return true;
}

std::string RadicaleServer::collection_folder(const std::string& user,
                                              const std::string& name) const {
  return dir_.file("collections/collection-root/" + user + "/" + name);
}

bool HostileServer::start(std::string* why) {
  if (!dir_.made()) {
    *why = "no temporary directory";
    return false;
  }
  std::string ports = dir_.file("ports");
  if (!process_.start("/usr/bin/python3 " KESTRANO_SOURCE_DIR
                      "/tests/tools/dav_hostile_server.py " +
                          dir_.file("elsewhere.log"),
                      ports, why))
    return false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until && process_.running()) {
    std::string text = slurp(ports);
    int elsewhere = 0;
    // The newline shows that the line is complete; without it a half-written "40001 400" would
    // already parse as two numbers. The second number is checked for presence, then dropped.
    if (text.find('\n') != std::string::npos &&
        std::sscanf(text.c_str(), "%d %d", &port_, &elsewhere) == 2)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *why = "the hostile server did not start: " + slurp(ports);
  return false;
}

std::string HostileServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

std::string HostileServer::elsewhere_log() const { return slurp(dir_.file("elsewhere.log")); }
