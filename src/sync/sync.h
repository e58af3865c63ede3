#pragma once
// Two-way sync of the directory with an address book elsewhere: a CardDAV address book
// (RFC 6352, through the CardDAV client of carddav/carddav.h) or a vdir (a folder of one .vcf
// per card, as khard and vdirsyncer keep them). One engine for both; docs/sync.md gives the
// design, the rules and the state.
//
// The state (KESTRANS.SYN, the directory's companion table: dbase.h) says, per remote, which
// card (href, UID, ETag or content hash) holds which records (by telephone number, the
// directory's key, which repair and pack keep) and the values last sent or received, so that
// each sync tells who changed what since. It changes only inside the same journal operation
// as the records it describes: a sync killed at any moment, or cut off from the network,
// leaves records and state in step, and the next sync completes the work without a
// duplicate on either side. Before each local change the records it touches are compared,
// under the directory's write lock, with what the plan read: a change another copy made
// meanwhile is never recorded as synced.
//
// Each sync: the listing of the remote (sync-collection from the token kept, else the ctag
// and a PROPFIND of ETags), the cards changed since fetched, the records read, the plan
// computed whole (and checked against the mass-delete guard), then applied card by card: a
// change of the remote first (create with If-None-Match, update and delete with If-Match),
// then the records and the state rows together. A card the remote changed meanwhile (the
// precondition refused) is fetched again and planned again.
//
// State: none between calls; sync_run opens and closes everything it uses. It works on the
// directory of the current working directory (the command line's -C has moved there).

#include <string>
#include <vector>

struct DbDir;

// What a sync does, and how.
struct SyncOptions {
  std::string url;               // a CardDAV address (an address book, or where discovery
                                 // starts); empty when vdir names a folder
  std::string vdir;              // a vdir's folder; empty when url is given
  bool dry_run = false;          // the plan printed, nothing changed (no file made either)
  bool prefer_local = false;     // both sides changed one field: the directory's value wins
  bool allow_deletes = false;    // past the mass-delete guard
  bool force_propfind = false;   // list by PROPFIND and ETags even where sync-collection is
                                 // offered (--no-sync-collection)
  std::string ca_file;           // certificates to trust for HTTPS; empty: the system's store
  std::string password_command;  // run through sh -c for the password; empty: ~/.netrc
  std::string netrc_path;        // empty: $HOME/.netrc (tests give one)
  int multiget_batch = 100;      // hrefs per addressbook-multiget
};

// The rules a sync reports on, one count each in the summary.
enum SyncRule : int {
  SR_MATCHED = 0,        // a first sync paired a card's number and a record with the same values
  SR_ADDED_HERE,         // a record added from a card
  SR_ADDED_THERE,        // a card made for a record
  SR_CHANGED_HERE,       // a record changed as its card was
  SR_CHANGED_THERE,      // a card changed as its records were
  SR_NUMBER_REPLACED,    // a number changed on one side replaced on the other (never the card)
  SR_DELETED_HERE,       // a record deleted as its card (or its number) was
  SR_DELETED_THERE,      // a card, or one number of it, deleted as its record was
  SR_MERGED,             // both sides changed, other fields: both changes kept
  SR_CONFLICT,           // both sides changed one field: one value kept, the other reported
  SR_SURVIVED,           // deleted on one side, changed on the other: the changed one kept
  SR_SKIPPED,            // a card or number the directory cannot hold (reported), or a card
                         // that holds no number (never deleted or duplicated)
  SR_DEFERRED,           // another copy changed the records meanwhile: left for the next sync
  SYNC_RULE_COUNT
};

struct SyncLine {
  SyncRule rule;
  std::string text;  // UTF-8, values from cards and records in it as they are: escape it
                     // before it reaches a terminal (text_escape_for_terminal)
};

struct SyncReport {
  std::string remote;          // the address book's address or the vdir's folder
  std::string listing;         // how it was listed: "sync-collection", "PROPFIND", "vdir"
  long counts[SYNC_RULE_COUNT] = {};
  std::vector<SyncLine> lines;  // every change, conflict and card passed over, in order
  std::string error;           // why the sync stopped (exit status 2); what was applied before
                               // it stands and is counted
  std::string guard;           // a dry run past the mass-delete guard: what the sync would
                               // stop with (the plan is reported all the same)
  long requests = 0;           // HTTP requests made (0 for a vdir)
  bool first = false;          // the remote's first sync with this directory
};

// Exit statuses of a sync.
constexpr int SYNC_IN_STEP = 0;     // both sides hold the same contacts
constexpr int SYNC_CONFLICTS = 1;   // in step, with conflicts or survivors reported
constexpr int SYNC_ERROR = 2;       // stopped (report.error says why)

// Syncs the directory of the current working directory with the remote options names (one
// of url and vdir), as the header says; a dry run computes and reports the plan only.
// Returns SYNC_IN_STEP, SYNC_CONFLICTS or SYNC_ERROR with report->error: another sync of this
// directory running ("another sync of this directory is running", its lock byte held), a
// remote that cannot be reached or refuses, a plan past the mass-delete guard (nothing
// changed then; a dry run reports its plan with report->guard instead), a directory that
// cannot be opened or written, a state of another directory.
// Fills *report (counts and lines of what was done, or would be in a dry run).
int sync_run(const SyncOptions& options, SyncReport* report);

// The name of a rule as the summary prints it ("added here").
const char* sync_rule_name(SyncRule rule);

// Whether the sync state of the directory dir (held open by the caller, any flags) keeps the
// vdir at folder, compared by real path: export --vdir refuses such a folder, whose cards
// the sync owns. False when there is no state, or it cannot be read. Reads the companion
// table only.
bool sync_keeps_folder(DbDir* dir, const std::string& folder);

// kestrano check's look at the state of dir (held open by the caller): the table's layout
// and identity, each row's kind and remote, no card or number held twice by one remote.
// live_telephones: the telephone numbers of the directory's live records, UTF-8 (a held
// number gone from them is no fault: the next sync deletes it on the other side, and it is
// counted in the summary). Appends one line per fault to *faults and sets *summary ("sync
// state: 1 remote, 12 cards, 14 records (2 deleted here since)"; empty when there is no
// state). Returns 0 when there is no state or it is sound, 1 when faults were found, 2 when
// it cannot be read. Reads the companion table only.
int sync_state_check(DbDir* dir, const std::vector<std::string>& live_telephones,
                     std::string* summary, std::vector<std::string>* faults);
