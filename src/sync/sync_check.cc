// The sync state as other commands look at it: kestrano check's faults and summary, and
// export's question whether a vdir is one a sync keeps.

#include <climits>
#include <cstdlib>
#include <map>
#include <set>

#include "sync/sync_internal.h"

// Both functions load the state table's rows and judge them in memory. A row of kind 'R' gives a
// remote's number and location; a row of kind 'C' ties one card to at most one telephone number,
// so a card with several numbers has several rows. The folder question needs only the 'R' rows.
// The check collects the remotes in a first pass, so that the second can judge card rows whatever
// their order.
bool sync_keeps_folder(DbDir* dir, const std::string& folder) {
  char real[PATH_MAX];
  // A folder that does not resolve, such as one not yet made, counts as not kept.
  if (!dir || !realpath(folder.c_str(), real)) return false;
  StateTable table;
  std::string error;
  bool kept = false;
  if (state_open(dir, &table, &error))
    for (const StateRow& r : table.rows) kept = kept || (r.kind == 'R' && r.href == real);
  state_close(&table);
  return kept;
}

int sync_state_check(DbDir* dir, const std::vector<std::string>& live_telephones,
                     std::string* summary, std::vector<std::string>* faults) {
  summary->clear();
  StateTable table;
  std::string error;
  if (!state_open(dir, &table, &error)) {
    faults->push_back(error);
    return 2;
  }
  if (!table.file) return 0;
  // The caller's list may already hold faults, so the result depends on growth from here.
  size_t before = faults->size();
  auto fault = [&](const StateRow& r, const std::string& what) {
    faults->push_back("KESTRANS.SYN row " + std::to_string(r.recno) + ": " + what);
  };
  std::map<int, std::string> remotes;  // number: location
  std::set<std::string> locations;
  for (const StateRow& r : table.rows) {
    if (r.kind == 'R') {
      // A repeated number short-circuits the test, so that row's location is not entered in
      // locations.
      if (remotes.count(r.remote) || !locations.insert(r.href).second)
        fault(r, "a second row for remote " + std::to_string(r.remote) + " (" + r.href + ")");
      remotes[r.remote] = r.href;
    } else if (r.kind != 'C') {
      fault(r, std::string("a row of no kind the state knows ('") + r.kind + "')");
    }
  }
  std::set<std::string> live(live_telephones.begin(), live_telephones.end());
  struct Card {
    // Points into table.rows, which must stay unchanged while cards is in use.
    const StateRow* first;
    std::set<std::string> numbers;
  };
  std::map<std::pair<int, std::string>, Card> cards;
  std::map<std::pair<int, std::string>, std::string> holder;  // (remote, number): href
  long records = 0, gone = 0;
  for (const StateRow& r : table.rows) {
    if (r.kind != 'C') continue;
    if (!remotes.count(r.remote)) {
      fault(r, "a card of remote " + std::to_string(r.remote) + ", which the state does not name");
      continue;
    }
    auto key = std::make_pair(r.remote, r.href);
    auto it = cards.find(key);
    if (it == cards.end()) {
      it = cards.emplace(key, Card{&r, {}}).first;
    } else {
      const StateRow& f = *it->second.first;
      // Rows of one card repeat its fields, and each is compared with the first row met.
      if (f.uid != r.uid || f.etag != r.etag || f.first != r.first || f.last != r.last ||
          f.company != r.company)
        fault(r, "card " + r.href + " is described two ways");
    }
    // A row without a number still counts its card, but no record.
    if (r.telephone.empty()) continue;
    // The first holder stays. Rows (a, 1), (a, 2), (b, 2) of one remote give two cards, two
    // records and one fault.
    auto held = holder.emplace(std::make_pair(r.remote, r.telephone), r.href);
    if (!held.second) {
      fault(r, "number " + r.telephone + " is held by card " + held.first->second + " and card " +
                   r.href + " of one remote");
      continue;
    }
    ++records;
    if (!live.count(r.telephone)) ++gone;
  }
  *summary = "sync state: " + std::to_string(remotes.size()) +
             (remotes.size() == 1 ? " remote, " : " remotes, ") + std::to_string(cards.size()) +
             (cards.size() == 1 ? " card, " : " cards, ") + std::to_string(records) +
             (records == 1 ? " record" : " records");
  if (gone) summary->append(" (" + std::to_string(gone) + " deleted here since: the next sync deletes them there)");
  state_close(&table);
  return faults->size() > before ? 1 : 0;
}
