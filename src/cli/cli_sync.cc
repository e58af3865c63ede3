// sync: the directory kept in step with a CardDAV address book or a vdir, both ways, by the
// sync engine (sync/sync.h); here the options, and the report printed.

#include <cstring>

#include "cli/cli_internal.h"
#include "sync/sync.h"

namespace {

constexpr const char* sync_help =
    "Usage: kestrano sync [OPTION...] URL\n"
    "       kestrano sync [OPTION...] --vdir DIR\n"
    "\n"
    "Keeps the directory and an address book in step, both ways: a CardDAV address book at\n"
    "URL (the address book itself, or the server or principal where it is found), or the\n"
    "vdir DIR (a folder of one .vcf per card, as khard and vdirsyncer keep them). The first\n"
    "sync matches cards and records by telephone number and adds the rest on the other side;\n"
    "each later one brings the changes of each side to the other, field by field, and\n"
    "deletes on one side what was deleted on the other. What each card holds is kept in\n"
    "KESTRANS.SYN beside the directory. Credentials come from ~/.netrc or --password-command,\n"
    "never from the command line; plain HTTP goes only to this machine. DIR and FILE are\n"
    "taken from where the command runs (-C names only the directory).\n"
    "\n"
    "Options:\n"
    "  --dry-run               print the plan and change nothing\n"
    "  --prefer local          where both sides changed one field, keep the directory's value\n"
    "                          (without it the server's is kept; the other is reported)\n"
    "  --allow-deletes         go on past the guard that stops a sync deleting more than 10\n"
    "                          records and more than a fifth of either side\n"
    "  --ca-file FILE          trust the certificates of FILE for HTTPS (else the system's)\n"
    "  --password-command CMD  run CMD (through sh -c) for the password; the user goes in URL\n"
    "  --no-sync-collection    list the address book by PROPFIND even where the server offers\n"
    "                          sync-collection\n"
    "  --verbose               print every change (else conflicts and what was passed over)\n"
    "\n"
    "Exit status: 0 in step, 1 in step with conflicts reported, 2 an error (what was done\n"
    "before it stays done, and is reported).\n";

// The lines the user must see whatever --verbose says.
bool always_shown(SyncRule rule) {
  return rule == SR_CONFLICT || rule == SR_SURVIVED || rule == SR_SKIPPED || rule == SR_DEFERRED;
}

// Rules appear in the order of their enum values, which also index counts. Those with a count of 0
// are left out: counts of 3, 0 and 1 give two entries joined by a comma.
std::string counts_line(const SyncReport& r) {
  std::string out;
  for (int k = 0; k < SYNC_RULE_COUNT; ++k) {
    if (!r.counts[k]) continue;
    if (!out.empty()) out += ", ";
    out += std::string(sync_rule_name(SyncRule(k))) + " " + std::to_string(r.counts[k]);
  }
  return out.empty() ? "nothing to change" : out;
}

}  // namespace

// Parses the options into one SyncOptions, lets sync_run do the work, then prints its report and
// turns its status into the exit status. Argument errors return before sync_run is called, so they
// leave both sides untouched.
int cmd_sync(int argc, char** argv) {
  if (wants_help(argc, argv, sync_help)) return EXIT_OK;
  SyncOptions o;
  bool verbose = false;
  std::vector<std::string> urls;
  for (int i = 1; i < argc; ++i) {
    std::string value;
    bool bad = false;
    if (std::strcmp(argv[i], "--dry-run") == 0) {
      o.dry_run = true;
    } else if (std::strcmp(argv[i], "--allow-deletes") == 0) {
      o.allow_deletes = true;
    } else if (std::strcmp(argv[i], "--no-sync-collection") == 0) {
      o.force_propfind = true;
    } else if (std::strcmp(argv[i], "--verbose") == 0 || std::strcmp(argv[i], "-v") == 0) {
      verbose = true;
    } else if (option_value(argc, argv, &i, "--prefer", &value, &bad)) {
      if (bad) return EXIT_ERROR;
      if (value != "local" && value != "server") {
        report("--prefer takes local or server, not \"%s\"", value.c_str());
        return EXIT_ERROR;
      }
      // "server" names the default explicitly. When the option is repeated the last one wins, so
      // "--prefer local --prefer server" ends with false.
      o.prefer_local = value == "local";
    } else if (option_value(argc, argv, &i, "--vdir", &o.vdir, &bad) ||
               option_value(argc, argv, &i, "--ca-file", &o.ca_file, &bad) ||
               option_value(argc, argv, &i, "--password-command", &o.password_command, &bad)) {
      // The values were written straight into o. An empty one, as in "--vdir=", looks the same as
      // the option not being given, and the check after the loop treats it so.
      if (bad) return EXIT_ERROR;
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      report("sync: unknown option %s (kestrano sync --help)", argv[i]);
      return EXIT_ERROR;
    } else {
      // A lone "-" also arrives here, since only a dash followed by something counts as an option.
      urls.push_back(argv[i]);
    }
  }
  // Exactly one of URL and --vdir must be given. The comparison is true when both are present
  // (true == true) and when neither is (false == false), and both cases are refused.
  if (urls.size() > 1 || (urls.size() == 1) == !o.vdir.empty()) {
    report("sync needs one address book's URL, or --vdir DIR (kestrano sync --help)");
    return EXIT_ERROR;
  }
  if (!urls.empty()) o.url = urls[0];
  // Folders and files named here are the shell's, taken from where the command runs, as
  // import's and export's are: -C names only the directory.
  o.vdir = path_from_start(o.vdir);
  // An option that was not given stays empty, because path_from_start returns an empty path as it
  // is. The URL does not go through it.
  o.ca_file = path_from_start(o.ca_file);
  SyncReport r;
  // The status is not looked at until the report has been printed, so a sync that fails midway
  // still shows what it did before the error.
  int status = sync_run(o, &r);
  // An empty remote leaves out this heading, the counts line and the note about finished work, so
  // such a failure prints little more than its error.
  if (!r.remote.empty())
    std::printf("%s%s (%s%s)\n", o.dry_run ? "dry run, nothing changed: " : "",
                text_escape_for_terminal(r.remote).c_str(), r.listing.c_str(),
                r.first ? ", first sync" : "");
  // A dry run shows every line, as the plan is what was asked for. The text is escaped because
  // names and values from the other side could hold terminal control sequences.
  for (const SyncLine& l : r.lines)
    if (verbose || o.dry_run || always_shown(l.rule))
      std::printf("  %s: %s\n", sync_rule_name(l.rule), text_escape_for_terminal(l.text).c_str());
  if (!r.remote.empty()) {
    std::printf("%s%s", o.dry_run ? "would be: " : "", counts_line(r).c_str());
    // Requests are counted out only for a URL; a vdir's line ends after the counts.
    if (!o.vdir.empty()) std::printf("\n");
    else std::printf(" (%ld request%s)\n", r.requests, r.requests == 1 ? "" : "s");
  }
  if (!r.guard.empty()) std::printf("%s\n", text_escape_for_terminal(r.guard).c_str());
  // Tested before the dry run's return, so a dry run that fails also exits with an error.
  if (status == SYNC_ERROR) {
    report("%s%s", r.error.c_str(),
           r.remote.empty() ? "" : "; what is counted above was done and stays");
    return EXIT_ERROR;
  }
  // A dry run succeeds even when it lists conflicts, and leaves before the "in step" line, which
  // would be untrue when nothing was changed.
  if (o.dry_run) return EXIT_OK;
  std::printf("%s\n", status == SYNC_CONFLICTS ? "in step, with conflicts reported above" : "in step");
  // Conflicts give status 1, so a script can tell a sync that needs a look from one that failed.
  return status == SYNC_CONFLICTS ? EXIT_NO : EXIT_OK;
}
