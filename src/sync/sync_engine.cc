// sync_run: one sync of the directory with one remote, as sync.h says. The rounds: list the
// remote (from the state's token or ctag), read the records, fetch the cards the plan needs,
// plan (sync_plan.cc), check the mass-delete guard, then apply the plan in chunks: the
// remote's changes of a chunk first, then one operation of the directory with the chunk's
// record changes and state rows. A card that changed there meanwhile (its precondition
// refused) or a record another copy changed meanwhile is left for another round, which lists
// again from the state as it now is; the listing's token is kept only once a round applied
// every change it saw.

#include <algorithm>
#include <map>
#include <set>

#include "sync/sync_internal.h"

namespace {

constexpr int ROUNDS = 3;          // a first try and two more for what changed meanwhile
constexpr size_t CHUNK = 128;      // cards per operation of the directory
constexpr long GUARD_COUNT = 10;   // more deletions than this, and ...
constexpr long GUARD_SHARE = 5;    // ... more than a fifth of a side: stop

const char* const RULE_NAMES[SYNC_RULE_COUNT] = {
    "matched by number", "added here",      "added there",     "changed here",
    "changed there",     "numbers replaced", "deleted here",   "deleted there",
    "merged",            "conflicts",       "kept (deleted on one side, changed on the other)",
    "passed over",       "left for the next sync"};

struct Run {
  const SyncOptions* options = nullptr;
  SyncReport* report = nullptr;
  LocalStore local;
  Remote remote;
  StateTable table;
  StateRow remote_row;           // this remote's row (recno 0 until written)
  std::vector<KnownCard> known;  // this remote's cards as the state holds them now
};

void add_line(Run* run, const SyncLine& l) {
  run->report->lines.push_back(l);
  ++run->report->counts[l.rule];
}

// The state's picture of this remote: its row (a new number when it has none) and its cards.
void read_known(Run* run) {
  run->known.clear();
  run->remote_row = StateRow{};
  int highest = 0;
  for (const StateRow& r : run->table.rows) {
    highest = std::max(highest, r.remote);
    if (r.kind == 'R' && r.href == run->remote.location) run->remote_row = r;
  }
  if (run->remote_row.recno == 0) {
    run->remote_row.kind = 'R';
    run->remote_row.remote = highest + 1;
    run->remote_row.href = run->remote.location;
    run->report->first = true;
  }
  std::map<std::string, size_t> by_href;
  for (const StateRow& r : run->table.rows) {
    if (r.kind != 'C' || r.remote != run->remote_row.remote) continue;
    auto it = by_href.find(r.href);
    if (it == by_href.end()) {
      KnownCard k;
      k.href = r.href;
      k.uid = r.uid;
      k.etag = r.etag;
      k.base.f[F_FIRST] = r.first;
      k.base.f[F_LAST] = r.last;
      k.base.f[F_COMPANY] = r.company;
      it = by_href.emplace(r.href, run->known.size()).first;
      run->known.push_back(k);
    }
    KnownCard& k = run->known[it->second];
    if (!r.telephone.empty()) k.numbers.push_back(r.telephone);
    k.rows.push_back(r.recno);
  }
}

// The state rows of one card after a step: one a number (the blank number for a card that
// holds none), the card's old rows used again first.
bool write_card_rows(Run* run, const CardStep& step, std::string* error) {
  const KnownCard& a = step.after;
  std::vector<long> old = a.rows;
  if (!step.keep) {
    for (long recno : old)
      if (!state_free(&run->table, recno, error)) return false;
    return true;
  }
  std::vector<std::string> numbers = a.numbers;
  if (numbers.empty()) numbers.push_back("");
  for (size_t i = 0; i < numbers.size(); ++i) {
    StateRow row;
    row.recno = i < old.size() ? old[i] : 0;
    row.kind = 'C';
    row.remote = run->remote_row.remote;
    row.href = a.href;
    row.uid = a.uid;
    row.etag = a.etag;
    row.first = a.base.f[F_FIRST];
    row.last = a.base.f[F_LAST];
    row.company = a.base.f[F_COMPANY];
    row.telephone = numbers[i];
    if (!state_put(&run->table, &row, error)) return false;
  }
  for (size_t i = numbers.size(); i < old.size(); ++i)
    if (!state_free(&run->table, old[i], error)) return false;
  return true;
}

// How a step's state rows need the card's ETag: after a change there, the one it gave.
bool state_fits(const CardStep& step) {
  StateRow row;
  row.kind = 'C';
  row.href = step.after.href;
  row.uid = step.after.uid;
  row.etag = step.after.etag;
  row.first = step.after.base.f[F_FIRST];
  row.last = step.after.base.f[F_LAST];
  row.company = step.after.base.f[F_COMPANY];
  for (const std::string& n : step.after.numbers) {
    row.telephone = n;
    if (!state_row_fits(row)) return false;
  }
  return state_row_fits(row);
}

// The remote's part of a step. True when the step may go on to its records and rows; false
// when it stops here (its lines say why). *stop for a failure that ends the sync.
bool remote_part(Run* run, CardStep* step, bool* deferred, bool* stop) {
  std::string error;
  int r = REMOTE_OK;
  std::string who = step->after.href;
  switch (step->remote) {
    case CardStep::NONE:
      return true;
    case CardStep::CREATE: {
      std::string href, etag;
      r = remote_create(&run->remote, step->href, step->text, &href, &etag, &error);
      if (r == REMOTE_OK) {
        step->after.href = href;
        step->after.etag = etag;
        return true;
      }
      if (r == REMOTE_PRECONDITION) {
        add_line(run, {SR_SKIPPED, "a card named " + step->href +
                                       " is there already and holds another number: no card made"});
        return false;
      }
      break;
    }
    case CardStep::UPDATE: {
      std::string etag = step->etag;
      r = remote_update(&run->remote, step->href, &etag, step->text, &error);
      if (r == REMOTE_OK) {
        step->after.etag = etag;
        return true;
      }
      break;
    }
    case CardStep::DELETE:
      r = remote_delete(&run->remote, step->href, step->etag, &error);
      if (r == REMOTE_OK) return true;
      break;
  }
  if (r == REMOTE_PRECONDITION || r == REMOTE_NOT_FOUND) {
    // Changed there since it was read: read and planned again in the next round.
    *deferred = true;
    return false;
  }
  run->report->error = error;
  *stop = true;
  return false;
}

// The records and rows of the chunk's steps that got this far, in one operation.
bool local_part(Run* run, std::vector<CardStep*>& ready, bool write_remote_row, bool* deferred) {
  std::string error;
  if (!local_begin(&run->local, &error)) {
    run->report->error = error;
    return false;
  }
  auto fail = [&](const std::string& why) {
    local_abort(&run->local);
    run->report->error = why;
    return false;
  };
  if (!state_make(&run->table, &error)) return fail(error);
  if (write_remote_row && !state_put(&run->table, &run->remote_row, &error)) return fail(error);
  std::vector<SyncLine> changed_meanwhile;
  for (CardStep* step : ready) {
    for (const RecordChange& c : step->records) {
      int r = LOCAL_OK;
      switch (c.kind) {
        case RecordChange::ADD: r = local_add(&run->local, c.values, &error); break;
        case RecordChange::UPDATE:
          r = local_update(&run->local, c.recno, c.expected, c.values, &error);
          break;
        case RecordChange::DELETE: r = local_delete(&run->local, c.recno, c.expected, &error); break;
      }
      if (r == LOCAL_FAILED) return fail(error);
      if (r == LOCAL_CHANGED) {
        // Another copy changed it meanwhile: what that copy made is never recorded as synced
        // (the state keeps what the card now holds, so the next round sees the difference).
        *deferred = true;
        const Values& v = c.kind == RecordChange::ADD ? c.values : c.expected;
        changed_meanwhile.push_back(
            {SR_DEFERRED, describe(v) + ": changed here by another copy meanwhile: looked at again"});
      }
    }
    if (!write_card_rows(run, *step, &error)) return fail(error);
  }
  if (!local_commit(&run->local, &error)) {
    run->report->error = error;
    return false;
  }
  for (CardStep* step : ready)
    for (const SyncLine& l : step->lines) add_line(run, l);
  for (const SyncLine& l : changed_meanwhile) add_line(run, l);
  return true;
}

// The status of each known card from the listing, and the cards new to the state.
void read_listing(Run* run, const RemoteListing& listing, std::vector<CardNow>* now,
                  std::vector<NewCard>* fresh) {
  now->assign(run->known.size(), CardNow{});
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < run->known.size(); ++i) {
    index[run->known[i].href] = i;
    (*now)[i].etag = run->known[i].etag;
    if (listing.full) (*now)[i].status = CARD_GONE;
  }
  for (const RemoteCard& c : listing.changed) {
    auto it = index.find(c.href);
    if (it == index.end()) {
      fresh->push_back({c.href, c.etag, c.has_text, c.refused, c.text});
      continue;
    }
    CardNow& n = (*now)[it->second];
    n.etag = c.etag;
    n.has_text = c.has_text;
    n.text = c.text;
    if (c.refused) n.status = CARD_UNREADABLE;
    else n.status = c.etag == run->known[it->second].etag ? CARD_UNCHANGED : CARD_CHANGED;
  }
  for (const std::string& href : listing.removed) {
    auto it = index.find(href);
    if (it != index.end()) (*now)[it->second].status = CARD_GONE;
  }
}

// Fetches what the plan needs and has not got: cards changed there, and cards changed here.
bool fetch_needed(Run* run, const std::vector<LocalRecord>& records, std::vector<CardNow>* now,
                  std::vector<NewCard>* fresh) {
  RecordNumbers numbers(&records, run->local.region);
  std::vector<std::string> hrefs;
  for (size_t i = 0; i < run->known.size(); ++i) {
    CardNow& n = (*now)[i];
    if (n.has_text || n.status == CARD_GONE || n.status == CARD_UNREADABLE) continue;
    if (n.status == CARD_CHANGED || known_changed_here(run->known[i], &numbers))
      hrefs.push_back(run->known[i].href);
  }
  for (const NewCard& c : *fresh)
    if (!c.has_text && !c.refused) hrefs.push_back(c.href);
  if (hrefs.empty()) return true;
  std::vector<RemoteCard> cards;
  std::vector<std::string> missing;
  std::string error;
  if (remote_fetch(&run->remote, hrefs, &cards, &missing, &error) != REMOTE_OK) {
    run->report->error = error;
    return false;
  }
  std::map<std::string, const RemoteCard*> got;
  for (const RemoteCard& c : cards) got[c.href] = &c;
  std::set<std::string> gone(missing.begin(), missing.end());
  for (size_t i = 0; i < run->known.size(); ++i) {
    CardNow& n = (*now)[i];
    const std::string& href = run->known[i].href;
    if (gone.count(href)) {
      n.status = CARD_GONE;
      continue;
    }
    auto it = got.find(href);
    if (it == got.end() || n.has_text) continue;
    const RemoteCard& c = *it->second;
    n.has_text = c.has_text;
    n.text = c.text;
    if (c.refused) {
      n.status = CARD_UNREADABLE;
      continue;
    }
    n.etag = c.etag;
    if (n.etag != run->known[i].etag) n.status = CARD_CHANGED;
  }
  std::vector<NewCard> kept;
  for (NewCard& c : *fresh) {
    if (gone.count(c.href)) continue;
    auto it = got.find(c.href);
    if (!c.has_text && it != got.end()) {
      c.has_text = it->second->has_text;
      c.refused = it->second->refused;
      c.text = it->second->text;
      if (c.has_text) c.etag = it->second->etag;
    }
    kept.push_back(c);
  }
  *fresh = kept;
  return true;
}

// The mass-delete guard: false (with the report's error) when the plan deletes more than 10
// records and more than a fifth of either side.
bool guard_passes(Run* run, const Plan& plan, long records) {
  long held = 0;
  for (const KnownCard& k : run->known) held += long(k.numbers.size());
  bool here = plan.deletes_here > GUARD_COUNT && plan.deletes_here * GUARD_SHARE > records;
  bool there = plan.deletes_there > GUARD_COUNT && plan.deletes_there * GUARD_SHARE > held;
  if (run->options->allow_deletes || (!here && !there)) return true;
  std::string* said = run->options->dry_run ? &run->report->guard : &run->report->error;
  *said = "the sync would delete " + std::to_string(plan.deletes_here) + " of " +
          std::to_string(records) + " records here and " + std::to_string(plan.deletes_there) +
          " of " + std::to_string(held) +
          " numbers there: " + (run->options->dry_run ? "it would stop" : "nothing was changed") +
          " (an empty or wrong address book, an unmounted folder?); kestrano sync "
          "--allow-deletes goes on";
  return run->options->dry_run;
}

// One round. *deferred when something is left for another round.
bool round(Run* run, bool* deferred) {
  *deferred = false;
  std::string error;
  RemoteListing listing;
  if (remote_list(&run->remote, run->remote_row.uid, run->remote_row.etag, &listing, &error) !=
      REMOTE_OK) {
    run->report->error = error;
    return false;
  }
  std::vector<CardNow> now;
  std::vector<NewCard> fresh;
  if (!listing.unchanged) read_listing(run, listing, &now, &fresh);
  else now.assign(run->known.size(), CardNow{});
  for (size_t i = 0; i < now.size(); ++i)
    if (listing.unchanged) now[i].etag = run->known[i].etag;
  PlanInput in;
  in.encoding = run->local.encoding;
  in.region = run->local.region;
  in.prefer_local = run->options->prefer_local;
  if (!local_read_all(&run->local, &in.records, &error)) {
    run->report->error = error;
    return false;
  }
  if (!fetch_needed(run, in.records, &now, &fresh)) return false;
  in.known = run->known;
  in.now = now;
  in.fresh = fresh;
  Plan plan = plan_sync(in);
  if (!guard_passes(run, plan, long(in.records.size()))) return false;
  for (const SyncLine& l : plan.lines) add_line(run, l);
  if (run->options->dry_run) {
    for (const CardStep& s : plan.steps)
      for (const SyncLine& l : s.lines) add_line(run, l);
    return true;
  }
  db_crash_point("sync-planned");
  bool stop = false;
  bool remote_row_written = run->remote_row.recno != 0;
  for (size_t at = 0; at < plan.steps.size() && !stop; at += CHUNK) {
    std::vector<CardStep*> ready;
    for (size_t i = at; i < plan.steps.size() && i < at + CHUNK && !stop; ++i) {
      CardStep* step = &plan.steps[i];
      if (step->known >= 0) step->after.rows = run->known[size_t(step->known)].rows;
      if (!remote_part(run, step, deferred, &stop)) continue;
      if (!state_fits(*step)) {
        add_line(run, {SR_SKIPPED, describe(step->after.base) + ": card " + step->after.href +
                                       " has an address or tag too long for the sync state"});
        continue;
      }
      ready.push_back(step);
    }
    if (ready.empty()) continue;
    db_crash_point("sync-remote");
    if (!local_part(run, ready, !remote_row_written, deferred)) return false;
    db_crash_point("sync-batch");
    remote_row_written = true;
  }
  if (stop) return false;
  // The listing's token and ctag, once every change it named is applied.
  if (plan.complete && !*deferred &&
      (listing.token != run->remote_row.uid || listing.ctag != run->remote_row.etag ||
       !remote_row_written)) {
    StateRow row = run->remote_row;
    row.uid = listing.token;
    row.etag = listing.ctag;
    if (!state_row_fits(row)) {
      row.uid.clear();  // a token too long for the state: the next sync lists everything
      row.etag.clear();
    }
    std::vector<CardStep*> none;
    run->remote_row = row;
    if (!local_part(run, none, true, deferred)) return false;
  }
  return true;
}

}  // namespace

const char* sync_rule_name(SyncRule rule) {
  return rule >= 0 && rule < SYNC_RULE_COUNT ? RULE_NAMES[rule] : "";
}

int sync_run(const SyncOptions& options, SyncReport* report) {
  *report = SyncReport{};
  if (options.url.empty() == options.vdir.empty()) {
    report->error = "sync needs an address book's URL or --vdir DIR, one of them";
    return SYNC_ERROR;
  }
  Run run;
  run.options = &options;
  run.report = report;
  std::string error;
  auto finish = [&](int status) {
    state_close(&run.table);
    remote_close(&run.remote);
    local_close(&run.local);
    return status;
  };
  if (!local_open(&run.local, options.dry_run, &error) || !local_lock_sync(&run.local, &error) ||
      (run.local.dir && !state_open(run.local.dir, &run.table, &error))) {
    report->error = error;
    return finish(SYNC_ERROR);
  }
  if (!remote_open(options, &run.remote, &error)) {
    report->error = error;
    return finish(SYNC_ERROR);
  }
  report->remote = run.remote.location;
  report->listing = run.remote.listing;
  bool ok = true, deferred = false;
  for (int r = 0; r < ROUNDS && ok; ++r) {
    // Each round from the state as the last one left it.
    if (r > 0) {
      state_close(&run.table);
      if (!state_open(run.local.dir, &run.table, &error)) {
        report->error = error;
        ok = false;
        break;
      }
    }
    bool first = report->first;
    read_known(&run);
    if (r > 0) report->first = first;
    ok = round(&run, &deferred);
    if (!deferred || options.dry_run) break;
  }
  report->requests = remote_requests(&run.remote);
  if (!ok) return finish(SYNC_ERROR);
  if (deferred && !options.dry_run) {
    report->error = "other copies or the server kept changing the same contacts: run sync again";
    return finish(SYNC_ERROR);
  }
  bool conflicts = report->counts[SR_CONFLICT] + report->counts[SR_SURVIVED] > 0;
  return finish(conflicts ? SYNC_CONFLICTS : SYNC_IN_STEP);
}
