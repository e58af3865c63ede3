// The command line's entry: global options (-C, --help, --version), the dispatch to each
// command, and the help texts.

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/cli.h"
#include "cli/cli_internal.h"
#include "screen/screen.h"

#ifndef KESTRANO_VERSION
#define KESTRANO_VERSION "1.0.0"
#endif

namespace {

constexpr const char* usage_text =
    "Usage: kestrano [-C DIR] [COMMAND [OPTIONS]]\n"
    "\n"
    "A directory of names and telephone numbers. Without a command, the full-screen\n"
    "program runs in the directory (the current one, or DIR). With a command, it works\n"
    "without a terminal on the same files, beside any running copies.\n"
    "\n"
    "Commands:\n"
    "  list     the records in the order of one index\n"
    "  find     the records whose key begins with (or equals) a text\n"
    "  who      the records whose telephone is a number, however it is written\n"
    "  search   the records that hold every word of a text in any field\n"
    "  export   the directory as CSV or vCard (one file, or one card per file in a vdir)\n"
    "  import   contacts from vCard or CSV files\n"
    "  check    the data file and its indexes, read only\n"
    "  repair   rebuild the indexes from the data file\n"
    "  pack     remove deleted records for good\n"
    "  init     make an empty directory (code page 437, or UTF-8 for names in any script)\n"
    "  convert  write the directory anew in UTF-8 or code page 437\n"
    "  region   the region its numbers are read under (print it, or change it)\n"
    "  sync     keep the directory in step with a CardDAV address book or a vdir\n"
    "\n"
    "Options:\n"
    "  -C DIR, --directory DIR  work in DIR instead of the current directory\n"
    "  -h, --help               this text; kestrano COMMAND --help tells about a command\n"
    "  -V, --version            the program's version\n"
    "\n"
    "A command that writes (import) waits up to 10 s while another copy is writing, then\n"
    "gives up: \"the directory is busy\".\n"
    "\n"
    "Exit status: 0 success, 1 the answer is no (no match, damage found), 2 an error.\n"
    "See kestrano(1).\n";

// Each run function receives argv from its own name onward, so argv[0] is "list" or "find" and its
// options begin at index 1.
struct Command {
  const char* name;
  int (*run)(int argc, char** argv);
  bool writes;  // warned when the mount keeps locks local
};
// Names are compared whole, so the order of entries does not matter. The flag belongs to the
// command and not to its arguments: region is marked as writing even when it only prints.
constexpr Command commands[] = {
    {"list", cmd_list, false},     {"find", cmd_find, false},   {"search", cmd_search, false},
    {"export", cmd_export, false},
    {"import", cmd_import, true},  {"check", cmd_check, false}, {"repair", cmd_repair, true},
    {"pack", cmd_pack, true},      {"init", cmd_init, true},
    {"convert", cmd_convert, true}, {"who", cmd_who, false},     {"region", cmd_region, true},
    {"sync", cmd_sync, true},
};

// Where the command was run, before -C moved it: file arguments are taken from there, as the
// shell completed them. State of this file; set once by cli_main.
struct StartState {
  std::string directory;
};
StartState start_state;

// filemgr and storage messages (the error boxes of the full-screen program) become lines on
// stderr: a command has no screen to show them on and no one to press Return.
void message_to_stderr(const char* text) { report("%s", text); }

}  // namespace

// Accepts "NAME=VALUE" and "NAME VALUE". True means the word was this option, even when its value
// is missing, so callers must test bad before they use value. In the two-word form *i is moved
// onto the value, and the caller's own ++i then steps past it.
bool option_value(int argc, char** argv, int* i, const char* name, std::string* value, bool* bad) {
  const char* arg = argv[*i];
  size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0) return false;
  if (arg[n] == '=') {
    *value = arg + n + 1;
    return true;
  }
  // A longer word that merely begins with the name is a different option: "--vdirs" tried against
  // "--vdir" leaves "s" here. For the same reason "-CDIR" without a blank is not taken.
  if (arg[n] != '\0') return false;
  if (*i + 1 >= argc) {
    report("%s needs a value", name);
    *bad = true;
    return true;
  }
  *value = argv[++*i];
  return true;
}

int index_by_name(const std::string& name) {
  for (const FieldSpec& s : field_specs)
    if (name == s.option) return s.index_number;
  report("--by takes telephone, first, last or company, not \"%s\"", name.c_str());
  return 0;
}

// Falls back to 80 columns when output goes to a pipe or file, or when the terminal reports a
// width of 0.
int output_width() {
  struct winsize ws {};
  if (output_is_terminal() && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
    return ws.ws_col;
  return 80;
}

bool output_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

// With a start in /home/u, "a.vcf" becomes "/home/u/a.vcf". Absolute paths, "-" and an empty path
// come back unchanged, as does everything when the start directory could not be read.
std::string path_from_start(const std::string& path) {
  if (path.empty() || path == "-" || path[0] == '/' || start_state.directory.empty()) return path;
  return start_state.directory + "/" + path;
}

std::string failure_reason(int err) {
  if (err == ENOSPC || err == EDQUOT) return "the disk is full";
  return std::strerror(err);
}

// The result carries its own leading punctuation, so callers append it directly to their message:
// ": the disk is full", or " (error 5, step 2)" for result 5 and detail 2.
std::string storage_failure(int result, int detail, int err) {
  if (err == ENOSPC || err == EDQUOT) return ": " + failure_reason(err);
  return " (error " + std::to_string(result) + ", step " + std::to_string(detail) + ")";
}

// Looks at every word up to "--" before the command parses anything, so help is printed even
// beside an invalid option. A "-h" standing as another option's value counts as well.
bool wants_help(int argc, char** argv, const char* help_text) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(help_text, stdout);
      return true;
    }
  }
  return false;
}

int cli_main(int argc, char** argv) {
  char here[4096];
  // Must come before the loop below, whose chdir would otherwise change the answer. If getcwd
  // fails, the empty string makes path_from_start leave paths relative.
  start_state.directory = getcwd(here, sizeof here) ? here : "";
  int i = 1;
  // Options take effect from left to right, so "-C a -C b" ends in a/b, each chdir starting from
  // the one before.
  for (; i < argc; ++i) {
    std::string dir;
    bool bad = false;
    const char* arg = argv[i];
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
      std::fputs(usage_text, stdout);
      return EXIT_OK;
    }
    if (std::strcmp(arg, "-V") == 0 || std::strcmp(arg, "--version") == 0) {
      std::printf("kestrano %s\n", KESTRANO_VERSION);
      return EXIT_OK;
    }
    if (option_value(argc, argv, &i, "--directory", &dir, &bad) ||
        option_value(argc, argv, &i, "-C", &dir, &bad)) {
      if (bad) return EXIT_ERROR;
      if (chdir(dir.c_str()) != 0) {
        report("cannot work in %s: %s", dir.c_str(), std::strerror(errno));
        return EXIT_ERROR;
      }
      continue;
    }
    if (arg[0] == '-') {
      report("unknown option %s (kestrano --help lists them)", arg);
      return EXIT_ERROR;
    }
    // The first word that is no option names the command. What follows is left for it to parse, so
    // "kestrano list -h" shows the help of list.
    break;
  }
  // Any chdir has already happened, so the caller starts the full-screen program in DIR.
  if (i == argc) return CLI_FULL_SCREEN;
  for (const Command& c : commands) {
    if (std::strcmp(argv[i], c.name) == 0) {
      set_message_handler(message_to_stderr);
      if (c.writes) {
        char warning[400];
        // "." is right here because -C has been applied. The buffer is set to an empty string
        // before anything can fail, so testing its first character is enough, and a warning does
        // not stop the command.
        cli_mount_warning(".", false, warning, sizeof warning);
        if (warning[0]) report("%s", warning);
      }
      std::fflush(stdout);
      // For "kestrano -C d find x", i is 3 and find receives argc 2 with "find" and "x".
      int status = c.run(argc - i, argv + i);
      // Buffered output may fail only now, on a full disk for example, after the command has
      // returned success. Such a failure replaces its status, so a script does not take a cut-off
      // export for a whole one.
      if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        report("cannot write the output: %s", failure_reason(errno).c_str());
        return EXIT_ERROR;
      }
      return status;
    }
  }
  report("unknown command \"%s\" (kestrano --help lists them)", argv[i]);
  return EXIT_ERROR;
}
