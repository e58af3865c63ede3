#pragma once
// Internals of the sync engine shared by the files of this folder and its tests; not part of
// the contract in sync.h.
//
//   sync_state.cc   the state: KESTRANS.SYN's rows read and written (inside operations)
//   sync_card.cc    cards as the directory sees them (names, numbers) and the changes made to
//                   them (only the values that changed, every other byte kept)
//   sync_remote.cc  the remote: a CardDAV address book through the client, or a vdir
//   sync_local.cc   the records: read in a pass, changed inside operations with the state
//   sync_plan.cc    the plan: what each card and record needs, from the state and both sides
//   sync_engine.cc  sync_run: listing, fetching, planning, the guard, applying
//   sync_check.cc   kestrano check's look at the state, and export's question
//
// State: none that outlives a call; each structure below is owned by its caller.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "carddav/carddav.h"
#include "carddav/vcard.h"
#include "dbase/dbase.h"
#include "directory/directory.h"
#include "sync/sync.h"

// ---------------------------------------------------------------- values
// A record's four values as the directory stores them, in UTF-8 (text_stored_to_utf8 of
// the fields), indexed by FieldId.
struct Values {
  std::string f[FIELD_COUNT];
  bool operator==(const Values& o) const {
    for (int i = 0; i < FIELD_COUNT; ++i)
      if (f[i] != o.f[i]) return false;
    return true;
  }
  bool operator!=(const Values& o) const { return !(*this == o); }
};
// Whether a and b hold the same names and company (the telephone not compared).
bool same_names(const Values& a, const Values& b);
// The value utf8 as the directory of encoding would store it in field f, in UTF-8 again: a
// card's value compared with a record's (a value the directory could only store degraded,
// transliterated or cut, equals the record that holds it so).
std::string stored_form(int encoding, FieldId f, const std::string& utf8);
// Whether a number from a card can be stored exactly as it is given (nothing
// transliterated, nothing cut): a number is never stored other than it was given.
bool number_storable(int encoding, const std::string& number);
// Whether two telephone numbers are one number under the directory's region ("" none):
// their keys of the number index are one (phone/phone.h: "+49 30 1234567" and
// "030 1234567" under DE), the comparison every match of the engine makes (state to card,
// card to record).
bool same_number(const std::string& a, const std::string& b, const std::string& region);
// A number's key under region, as the number index keys it (a text that cannot be keyed
// stands for itself).
std::string number_key(const std::string& number, const std::string& region);
// "Ada Lovelace (+44 20 7946 0018)" and the like, for the report's lines.
std::string describe(const Values& v);

// ---------------------------------------------------------------- the state (sync_state.cc)
// KESTRANS.SYN, a dBASE III table (docs/formats.md). Every row is one of:
//   'R' a remote: HREF its location (the address book's URL, the vdir's real path), UID the
//       sync-token of its last complete listing, ETAG its ctag; REMOTE its number.
//   'C' a card of remote REMOTE: HREF, UID, ETAG (a vdir's: the content's SHA-1); FIRSTNAME,
//       LASTNAME, COMPANY the names last sent or received, as the directory stores them
//       (UTF-8); TELEPHONE one number it holds, which is one record's (the directory's key),
//       or blank for a card that holds no record (no number, a group). A card of several
//       numbers has one row per number, the others fields the same.
//   ' ' a free row, used again before the table grows.
// Text is UTF-8 whatever the directory's encoding (the table's language driver says so).
enum StateFieldId { S_KIND, S_REMOTE, S_HREF, S_UID, S_ETAG, S_FIRST, S_LAST, S_TELEPHONE,
                    S_COMPANY, STATE_FIELD_COUNT };
extern const DbfField state_fields[STATE_FIELD_COUNT];

struct StateRow {
  long recno = 0;  // in the table; 0 while not written
  char kind = ' ';
  int remote = 0;
  std::string href, uid, etag;
  std::string first, last, telephone, company;
};
// Whether every value of row fits its field.
bool state_row_fits(const StateRow& row);

struct StateTable {
  DbDir* dir = nullptr;
  DbfFile* file = nullptr;        // null while there is no table
  std::vector<StateRow> rows;     // every row in use as state_open read them, in order
  std::vector<long> free_rows;    // blank rows to use again (state_put and state_free keep it)
  long count = 0;                 // rows in the table
};
// Opens the state of dir (held by the caller) and reads every row (in one read section).
// True, with table->file null when there is none yet; false with *error for a table that is
// not the state's (its fields), is another directory's (its identity), or cannot be read.
bool state_open(DbDir* dir, StateTable* table, std::string* error);
void state_close(StateTable* table);
// Inside an operation: makes the table when there is none, then opens and joins it.
bool state_make(StateTable* table, std::string* error);
// Inside an operation: writes row (a free row used again, or a new one appended when its
// recno is 0; sets recno), or blanks row recno. table->rows stays as read: the engine keeps
// its own picture. After an operation that failed the table is not used again.
bool state_put(StateTable* table, StateRow* row, std::string* error);
bool state_free(StateTable* table, long recno, std::string* error);

// ---------------------------------------------------------------- cards (sync_card.cc)
// A card as the directory sees it.
struct CardTel {
  int index = 0;        // the TEL's index in the card (vcard_tels)
  std::string number;   // as the card gives it, surrounding blanks removed
};
struct CardView {
  VcardKind kind = VCARD_PERSON;
  VcardNames raw;  // as vcard_names reads them, nothing trimmed
  std::string uid;
  std::string first, last, company;  // as the card gives them (UTF-8), before the directory's
                                     // encoding and widths
  std::vector<CardTel> tels;         // every TEL with a number, in order
};
// Reads text as one card: false with *error when it is no card (or more than one).
bool card_read(const std::string& text, VcardCard* card, CardView* view, std::string* error);
// The view of a card read.
CardView card_view(const VcardCard& card);
// The names and company a card gives the directory (encoding), as stored, in UTF-8.
Values card_names(const CardView& view, int encoding);

// The changes a sync makes to a card: the names given for the fields that changed (the
// card's own values for the others, so that nothing else of N, FN or ORG is rewritten),
// numbers set, removed and added by TEL index (indexes of the card as read).
struct CardEdit {
  bool names = false;
  std::string first, last, company;
  std::vector<std::pair<int, std::string>> set_tel;
  std::vector<int> remove_tel;
  std::vector<std::string> add_tel;
  bool empty() const { return !names && set_tel.empty() && remove_tel.empty() && add_tel.empty(); }
};
// Applies edit to card; true with *text the card's new bytes, false with *error when a value
// cannot be written (a control character, invalid UTF-8).
bool card_apply(VcardCard* card, const CardEdit& edit, std::string* text, std::string* error);
// The card of a new record (vCard 3.0, its UID the number's: card_uid).
std::string card_of_record(const Values& v);

// ---------------------------------------------------------------- the remote (sync_remote.cc)
struct RemoteCard {
  std::string href, etag;
  bool has_text = false;
  bool refused = false;  // listed, but its text cannot be had (text says why): left alone
  std::string text;
};
struct RemoteListing {
  bool unchanged = false;  // nothing changed since the token or ctag given
  bool full = false;       // changed names every card
  std::vector<RemoteCard> changed;
  std::vector<std::string> removed;
  std::string token, ctag;  // for the next listing
};
enum RemoteResult : int { REMOTE_OK = 0, REMOTE_PRECONDITION = 1, REMOTE_NOT_FOUND = 2,
                          REMOTE_FAILED = 3 };

struct Remote {
  bool is_vdir = false;
  std::string location;  // what the state knows it by
  std::string listing;   // "sync-collection", "PROPFIND", "vdir"
  DavSession* dav = nullptr;
  DavAddressBook book;
  std::string folder;    // a vdir's real path
};
// Opens the remote options names (a session and the address book found, or the vdir's
// folder, which must exist): true, or false with *error.
bool remote_open(const SyncOptions& options, Remote* remote, std::string* error);
void remote_close(Remote* remote);
long remote_requests(const Remote* remote);
// Lists the cards since token and ctag (empty: every card), bringing the cards themselves
// where the listing can. REMOTE_OK or REMOTE_FAILED with *error.
int remote_list(Remote* remote, const std::string& token, const std::string& ctag,
                RemoteListing* listing, std::string* error);
// Fetches the cards at hrefs: *cards those there, *missing those gone.
int remote_fetch(Remote* remote, const std::vector<std::string>& hrefs,
                 std::vector<RemoteCard>* cards, std::vector<std::string>* missing,
                 std::string* error);
// A new card named name (a file name): REMOTE_OK with *href and *etag; REMOTE_PRECONDITION
// when a card is there already.
int remote_create(Remote* remote, const std::string& name, const std::string& text,
                  std::string* href, std::string* etag, std::string* error);
// The card at href replaced, if it is still etag: REMOTE_OK with *etag its new one;
// REMOTE_PRECONDITION when it changed or went meanwhile.
int remote_update(Remote* remote, const std::string& href, std::string* etag,
                  const std::string& text, std::string* error);
// The card at href deleted, if it is still etag: REMOTE_OK (also when it is gone already);
// REMOTE_PRECONDITION when it changed meanwhile.
int remote_delete(Remote* remote, const std::string& href, const std::string& etag,
                  std::string* error);
// The vdir's card listing and changes (sync_remote.cc calls them for a vdir remote).
int vdir_list(const std::string& folder, RemoteListing* listing, std::string* error);
int vdir_read(const std::string& folder, const std::string& href, RemoteCard* card,
              std::string* error);
int vdir_create(const std::string& folder, const std::string& name, const std::string& text,
                std::string* etag, std::string* error);
int vdir_update(const std::string& folder, const std::string& href, std::string* etag,
                const std::string& text, std::string* error);
int vdir_delete(const std::string& folder, const std::string& href, const std::string& etag,
                std::string* error);
// The ETag a vdir gives a card's bytes: their SHA-1 in hexadecimal.
std::string vdir_etag(const std::string& text);

// ---------------------------------------------------------------- the plan (sync_plan.cc)
// A live record as a pass read it.
struct LocalRecord {
  long recno = 0;
  Values v;
};

// A card of the remote as the state knows it.
struct KnownCard {
  std::string href, uid, etag;
  Values base;                       // the names last sent or received (telephone unused)
  std::vector<std::string> numbers;  // the numbers it holds, each one record's
  std::vector<long> rows;            // its rows in the table
};

// A known card as the remote has it now.
enum CardStatus : int {
  CARD_UNCHANGED = 0,  // its ETag is the one the state knows
  CARD_CHANGED,        // another ETag, the card fetched (text)
  CARD_GONE,           // deleted there
  CARD_UNREADABLE,     // changed, but its text could not be had (why): left alone
};
struct CardNow {
  CardStatus status = CARD_UNCHANGED;
  std::string etag;
  bool has_text = false;
  std::string text;  // the card's bytes (also for an unchanged one the plan must change), or
                     // why it could not be had
};
// A card the remote has and the state does not know.
struct NewCard {
  std::string href, etag;
  bool has_text = false;
  bool refused = false;
  std::string text;
};

// A change of one record, made under the directory's write lock only while the record is as
// the plan read it (expected).
struct RecordChange {
  enum Kind { ADD, UPDATE, DELETE } kind = ADD;
  long recno = 0;   // UPDATE, DELETE
  Values expected;  // UPDATE, DELETE: the record as read
  Values values;    // ADD, UPDATE: what it becomes
};

// What one card needs: a change of the remote first, then its records and its state rows in
// one operation of the directory.
struct CardStep {
  int known = -1;  // its KnownCard, or -1
  enum Remote { NONE, CREATE, UPDATE, DELETE } remote = NONE;
  std::string href, etag;  // the card's now (CREATE: href is the file name to make)
  std::string text;        // CREATE, UPDATE: the card's new bytes
  std::vector<RecordChange> records;
  bool keep = true;        // false: the card leaves the state
  KnownCard after;         // what the state knows after (its ETag set by the remote step)
  std::vector<SyncLine> lines;
};

struct PlanInput {
  int encoding = 0;
  std::string region;  // the directory's, under which numbers are compared as numbers
  bool prefer_local = false;
  std::vector<KnownCard> known;
  std::vector<CardNow> now;             // one per known card
  std::vector<NewCard> fresh;           // cards new to the state, in the listing's order
  std::vector<LocalRecord> records;     // every live record
};

struct Plan {
  std::vector<CardStep> steps;
  std::vector<SyncLine> lines;  // reported with no change (cards and numbers passed over)
  long deletes_here = 0;        // records the plan deletes
  long deletes_there = 0;       // numbers (records' cards or their TELs) deleted there
  bool complete = true;         // every change of the remote is in the plan: the listing's
                                // token may be kept when it is applied whole
};

// The records by their numbers, as the plan and the engine find them: as each is stored
// (what the state holds, found at no cost), else as a number under the region (its key of
// the number index, computed the first time a number is not found as it stands: reading a
// number costs some microseconds, and a sync that finds nothing changed reads none). The
// first record of each number stands for it.
class RecordNumbers {
 public:
  RecordNumbers(const std::vector<LocalRecord>* records, const std::string& region);
  // The record of number (any format of it), or null; *index its place in the records.
  const LocalRecord* find(const std::string& number, size_t* index);
  // Whether record i is the first of its number (the others share it in another format).
  bool first_of_its_number(size_t i);
  // Whether a and b are one number (same_number, its keys kept for the next call).
  bool same(const std::string& a, const std::string& b);

 private:
  const std::string& key_of(const std::string& number);
  void make_keys();
  const std::vector<LocalRecord>* records_;
  std::string region_;
  std::map<std::string, size_t> exact_;
  bool keyed_ = false;
  std::map<std::string, size_t> by_key_;
  std::map<std::string, std::string> keys_;
};
// Whether the records of known card k differ from what the state knows: a record gone or
// with other names. The engine fetches such a card before planning.
bool known_changed_here(const KnownCard& k, RecordNumbers* numbers);
// The plan of a sync (docs/sync.md's rules): pure.
Plan plan_sync(const PlanInput& in);

// ---------------------------------------------------------------- the records (sync_local.cc)
// The directory as a sync holds it: through the file manager, as the Add form and import do
// (the same locks, the same duplicate check), with the state's table joined to its
// journal.
struct LocalStore {
  int file = -1;          // the file manager's number; -1: no directory (a dry run in an
                          // empty place)
  int encoding = 0;       // TEXT_CP437 or TEXT_UTF8
  std::string region;     // the directory's (its number index names it; "" none)
  DbDir* dir = nullptr;   // the storage library's directory the file manager holds
  int sync_lock = -1;     // the descriptor that holds DIR_LOCK_SYNC
};
// Opens the directory of the working directory (made when there is none, as import makes it,
// unless dry_run). True, or false with *error.
bool local_open(LocalStore* local, bool dry_run, std::string* error);
void local_close(LocalStore* local);
// DIR_LOCK_SYNC, one attempt: true, or false with *error ("another sync of this directory is
// running").
bool local_lock_sync(LocalStore* local, std::string* error);
// Every live record, in telephone order.
bool local_read_all(LocalStore* local, std::vector<LocalRecord>* records, std::string* error);
// An operation of the directory for many changes (the write lock held from begin to commit).
bool local_begin(LocalStore* local, std::string* error);
bool local_commit(LocalStore* local, std::string* error);
void local_abort(LocalStore* local);
// Inside an operation, each only while the record is as expected (read under the write lock,
// and held by no other copy's Change or Delete); LOCAL_CHANGED when it is not (nothing
// written); LOCAL_FAILED with *error (the operation is then over, nothing of it written).
enum LocalResult : int { LOCAL_OK = 0, LOCAL_CHANGED = 1, LOCAL_FAILED = 2 };
int local_add(LocalStore* local, const Values& values, std::string* error);
int local_update(LocalStore* local, long recno, const Values& expected, const Values& values,
                 std::string* error);
int local_delete(LocalStore* local, long recno, const Values& expected, std::string* error);
