// Credentials: the netrc file under ftp's rule (only a file of the user's own that nobody else
// can read gives passwords), its syntax as the other readers share it, and the password
// command run through sh -c, its first line taken and nothing it prints ever in a message.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/test_dir.h"
#include "carddav/dav_internal.h"

namespace {

struct Found {
  int result;
  std::string login, password, error;
};

// The outputs start as "untouched", which tells a lookup that emptied them from one that returned
// without writing.
Found lookup(const std::string& path, const std::string& host, const std::string& user) {
  Found f;
  f.login = f.password = "untouched";
  f.result = dav_netrc_lookup(path, host, user, &f.login, &f.password, &f.error);
  return f;
}

TEST(DavNetrc, EntriesAreFoundByMachineAndLogin) {
  TempDir dir;
  ASSERT_TRUE(dir.made());
  std::string path = dir.file("netrc");
  std::ofstream(path) << "# a comment-free netrc, as curl and ftp read it\n"
                         "machine other.example login x password y\n"
                         "macdef init\ncd /pub\nmachine 127.0.0.1 login evil password inside-a-macro\n\n"
                         "machine dav.EXAMPLE.org\n\tlogin ada\n\tpassword \"with space \\\"q\\\"\"\n"
                         "machine dav.example.org login bob password bobs account ignored\n"
                         "default login anon password guest\n";
  // Under a usual umask the new file is readable by others and would be refused.
  chmod(path.c_str(), 0600);
  struct Case {
    const char* host;
    const char* user;
    const char* login;
    const char* password;
  } cases[] = {
      {"dav.example.org", "", "ada", "with space \"q\""},
      {"DAV.example.org", "bob", "bob", "bobs"},
      {"other.example", "", "x", "y"},
      {"127.0.0.1", "", "anon", "guest"},  // the macro's text is no entry
      {"nowhere.example", "", "anon", "guest"},
      {"nowhere.example", "carol", "", ""},
  };
  // An empty user takes the host's first entry, ada's; for bob that one is passed over because its
  // login differs. carol gets nothing even from default, whose login is anon.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.user);
    Found f = lookup(path, c.host, c.user);
    EXPECT_EQ(f.result, DAV_OK) << f.error;
    EXPECT_EQ(f.login, c.login);
    EXPECT_EQ(f.password, c.password);
  }
  // A file that does not exist is a success with both outputs emptied, not a refusal.
  Found missing = lookup(dir.file("none"), "dav.example.org", "");
  EXPECT_EQ(missing.result, DAV_OK);
  EXPECT_EQ(missing.login + missing.password, "");
}

TEST(DavNetrc, AFileOthersMayReadGivesNoPassword) {
  TempDir dir;
  ASSERT_TRUE(dir.made());
  std::string path = dir.file("netrc");
  std::ofstream(path) << "machine dav.example.org login ada password secret\n";
  // Each mode has a bit within 077, write bits included: 0602 leaves 02, which is enough to
  // refuse.
  for (mode_t mode : {0644, 0640, 0604, 0620, 0602, 0660}) {
    SCOPED_TRACE(mode);
    chmod(path.c_str(), mode);
    Found f = lookup(path, "dav.example.org", "");
    EXPECT_EQ(f.result, DAV_REFUSED);
    EXPECT_NE(f.error.find("chmod 600"), std::string::npos) << f.error;
    EXPECT_EQ(f.error.find("secret"), std::string::npos);
    EXPECT_EQ(f.password, "untouched");
  }
  // The owner's own bits are not tested, so a read-only file passes too.
  for (mode_t mode : {0600, 0400}) {
    chmod(path.c_str(), mode);
    EXPECT_EQ(lookup(path, "dav.example.org", "").password, "secret");
  }
  // Mode 0700 would pass the permission test, so the check for a regular file is what refuses
  // here.
  mkdir(dir.file("adir").c_str(), 0700);
  EXPECT_EQ(lookup(dir.file("adir"), "dav.example.org", "").result, DAV_REFUSED);
}

TEST(DavPasswordCommand, TheFirstLineIsThePasswordAndNothingPrintedIsEverShown) {
  struct Case {
    const char* command;
    int result;
    const char* password;
    const char* says;
  } cases[] = {
      {"printf 'hunter2\\nsecond line\\n'", DAV_OK, "hunter2", ""},
      {"printf 'hunter2\\r\\n'", DAV_OK, "hunter2", ""},
      {"printf hunter2", DAV_OK, "hunter2", ""},
      {"echo \"$((6*7))x\"", DAV_OK, "42x", ""},
      {"echo hunter2; exit 3", DAV_REFUSED, "", "failed (exit status 3)"},
      {"printf '\\nhunter2\\n'", DAV_REFUSED, "", "printed no password"},
      {"true", DAV_REFUSED, "", "printed no password"},
      {"echo hunter2; kill -9 $$", DAV_REFUSED, "", "ended by signal 9"},
      {"no-such-command-anywhere 2>/dev/null", DAV_REFUSED, "", "exit status 127"},
      // More than the command's output limit: read to the end, never blocked.
      {"head -c 200000 /dev/zero | tr '\\0' x; echo", DAV_OK, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::string password = "untouched", error;
    EXPECT_EQ(dav_password_command(c.command, &password, &error), c.result) << error;
    if (c.result == DAV_OK) {
      // A null password marks the long output: sixteen full reads of 4096 bytes reach the limit of
      // 65536, the rest is dropped with its newline, and the kept text counts as one line.
      if (c.password) EXPECT_EQ(password, c.password);
      else EXPECT_EQ(password, std::string(65536, 'x'));
    } else {
      // A refusal leaves the caller's string alone; its message names the exit status or signal,
      // not the output.
      EXPECT_EQ(password, "untouched");
      EXPECT_NE(error.find(c.says), std::string::npos) << error;
      EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    }
  }
}

TEST(DavPasswordCommand, ASecretIsOverwrittenWhenDropped) {
  std::string secret = "hunter2";
  // Taken before the wipe. clear() keeps the buffer but would by itself zero only the first byte,
  // so seven zeros show that the whole secret was overwritten.
  const char* bytes = secret.data();
  dav_wipe(&secret);
  EXPECT_TRUE(secret.empty());
  // Short strings live inside the object, so the bytes are still there to look at.
  EXPECT_EQ(std::string(bytes, 7), std::string(7, '\0'));
}

}  // namespace
