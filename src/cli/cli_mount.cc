// The mount the directory lives on, read from /proc/self/mountinfo: on NFS without its
// lock service (nolock, local_lock=posix or all) or SMB with nobrl, byte-range locks stay on
// this machine, so copies on other machines sharing the directory could overwrite each
// other's changes. The program says so once, naming the mount.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <sstream>

#include "cli/cli.h"
#include "cli/cli_internal.h"

namespace {

// mountinfo writes blanks, tabs, newlines and backslashes in paths as octal escapes.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
      out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool has_option(const std::string& options, const std::string& name) {
  std::stringstream ss(options);
  std::string o;
  while (std::getline(ss, o, ','))
    if (o == name) return true;
  return false;
}

}  // namespace

MountProblem mount_problem_from(const std::string& mountinfo, unsigned major_number,
                               unsigned minor_number) {
  std::stringstream lines(mountinfo);
  std::string line;
  std::string want = std::to_string(major_number) + ":" + std::to_string(minor_number);
  MountProblem found;
  while (std::getline(lines, line)) {
    std::stringstream ss(line);
    std::vector<std::string> f;
    std::string w;
    while (ss >> w) f.push_back(w);
    if (f.size() < 7 || f[2] != want) continue;
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 1 >= f.size()) continue;
    std::string fstype = f[dash + 1];
    std::string super_options = dash + 3 < f.size() ? f[dash + 3] : "";
    std::string options = f[5] + "," + super_options;
    std::string why;
    if (fstype == "nfs" || fstype == "nfs4") {
      if (has_option(options, "nolock")) why = "nolock";
      else if (has_option(options, "local_lock=posix")) why = "local_lock=posix";
      else if (has_option(options, "local_lock=all")) why = "local_lock=all";
    } else if (fstype == "cifs" || fstype == "smb3") {
      if (has_option(options, "nobrl")) why = "nobrl";
    }
    // The last line of a device wins: a later mount of the same device is the one seen.
    found = MountProblem{};
    if (!why.empty()) found = {unescape(f[4]), fstype, why};
  }
  return found;
}

std::string mount_warning_text(const MountProblem& p, bool brief) {
  if (p.option.empty()) return "";
  if (brief) return "No file sharing between machines on " + p.mount_point + " (" + p.option + ")";
  return "file sharing between machines is not available on " + p.mount_point + " (" + p.fstype +
         ", " + p.option + "): its locks stay on this machine, so copies on other machines "
         "could overwrite each other's changes";
}

void cli_mount_warning(const char* directory, bool brief, char* text, size_t size) {
  if (size) text[0] = '\0';
  struct stat st {};
  if (stat(directory, &st) != 0) return;
  std::string mountinfo, error;
  if (!read_whole_file("/proc/self/mountinfo", &mountinfo, &error)) return;
  MountProblem p = mount_problem_from(mountinfo, major(st.st_dev), minor(st.st_dev));
  std::snprintf(text, size, "%s", mount_warning_text(p, brief).c_str());
}
