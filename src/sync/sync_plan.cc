// The plan of a sync: from the state (what each card held and the values last sent or
// received), the remote's cards now and the records now, what each card and record needs.
// Three-way, field by field: a value that changed on one side only goes to the other; one
// that changed on both is the server's unless --prefer local, and the value that lost is
// reported. The rules are docs/sync.md's table; each change carries its report line.
//
// Pure: nothing here reads or writes anything but its arguments.

#include <algorithm>

#include "sync/sync_internal.h"

namespace {

constexpr FieldId NAME_FIELDS[] = {F_FIRST, F_LAST, F_COMPANY};

const char* field_title(FieldId f) { return field_specs[f].title; }

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

Values with_names(const Values& v, const Values& names) {
  Values out = v;
  for (FieldId f : NAME_FIELDS) out.f[f] = names.f[f];
  return out;
}

Values record_of(const Values& names, const std::string& number) {
  Values v = with_names(Values{}, names);
  v.f[F_TELEPHONE] = number;
  return v;
}

// What the planning of every card shares: the records by number and which of them a card
// of this remote holds (each at most one card).
struct Context {
  const PlanInput* in;
  RecordNumbers* numbers;
  std::vector<bool> claimed;
  Plan* plan;
};

void line(std::vector<SyncLine>* lines, SyncRule rule, const std::string& text) {
  lines->push_back(SyncLine{rule, text});
}

// The record of number (as a number: any format of it), or null.
const LocalRecord* record_with(const Context& c, const std::string& number, size_t* index) {
  size_t at = 0;
  const LocalRecord* r = c.numbers->find(number, &at);
  if (r && index) *index = at;
  return r;
}

// The state a card leaves: its names and numbers after the plan.
KnownCard state_after(const std::string& href, const std::string& uid, const std::string& etag,
                      const Values& names, const std::vector<std::string>& numbers,
                      const std::vector<long>& rows) {
  KnownCard k;
  k.href = href;
  k.uid = uid;
  k.etag = etag;
  k.base = with_names(Values{}, names);
  k.numbers = numbers;
  k.rows = rows;
  return k;
}

// The names to give the card (vcard_set_names) so that only the fields the directory's
// values won change: the card's own values, as read, for the others. A card without names in
// N gets both names whenever one changes (its FN was split for the record).
CardEdit names_edit(const CardView& view, const Values& card_values, const Values& merged) {
  CardEdit e;
  bool first = merged.f[F_FIRST] != card_values.f[F_FIRST];
  bool last = merged.f[F_LAST] != card_values.f[F_LAST];
  bool company = merged.f[F_COMPANY] != card_values.f[F_COMPANY];
  e.names = first || last || company;
  if (!e.names) return e;
  if (view.raw.has_n) {
    e.first = first ? merged.f[F_FIRST] : view.raw.given;
    e.last = last ? merged.f[F_LAST] : view.raw.family;
  } else if (first || last) {
    e.first = first ? merged.f[F_FIRST] : view.first;
    e.last = last ? merged.f[F_LAST] : view.last;
  } else {
    e.first = view.raw.given;
    e.last = view.raw.family;
  }
  e.company = company ? merged.f[F_COMPANY] : view.raw.org;
  return e;
}

// The TEL of the card that holds number: its index in view.tels, or -1.
int tel_holding(const CardView& view, const std::string& number, const std::vector<bool>& taken,
                RecordNumbers* numbers) {
  for (size_t i = 0; i < view.tels.size(); ++i)
    if (!taken[i] && numbers->same(view.tels[i].number, number)) return int(i);
  return -1;
}

// Whether list holds n, as a number.
bool holds_number(const std::vector<std::string>& list, const std::string& n, RecordNumbers* numbers) {
  for (const std::string& m : list)
    if (numbers->same(m, n)) return true;
  return false;
}

// Whether the card's number n is one more for it to hold: not among numbers (those it holds
// so far) as a number, whole in the telephone field and not another card's; each refusal a
// line. *record: the record that already holds n, claimed for this card now, or null.
bool number_to_hold(Context* c, const std::vector<std::string>& numbers, const std::string& n,
                    const std::string& who, std::vector<SyncLine>* lines, const LocalRecord** record) {
  *record = nullptr;
  if (holds_number(numbers, n, c->numbers)) return false;
  if (!number_storable(c->in->encoding, n)) {
    line(lines, SR_SKIPPED,
         who + ": number " + quoted(n) + " does not fit the telephone field whole: not held");
    return false;
  }
  size_t index = 0;
  const LocalRecord* r = record_with(*c, n, &index);
  if (r && c->claimed[index]) {
    line(lines, SR_SKIPPED, who + ": number " + n + " is another card's: not held twice");
    return false;
  }
  if (r) c->claimed[index] = true;
  *record = r;
  return true;
}

void plan_gone(Context* c, const KnownCard& k, int known) {
  CardStep step;
  step.known = known;
  step.keep = false;
  step.href = k.href;
  for (const std::string& t : k.numbers) {
    size_t index = 0;
    const LocalRecord* r = record_with(*c, t, &index);
    if (!r) continue;
    if (same_names(r->v, k.base)) {
      step.records.push_back({RecordChange::DELETE, r->recno, r->v, {}});
      line(&step.lines, SR_DELETED_HERE, describe(r->v) + ": deleted here, as its card was there");
      ++c->plan->deletes_here;
    } else {
      // Changed here since: it stays, and goes out again as a card of its own.
      c->claimed[index] = false;
      line(&step.lines, SR_SURVIVED,
           describe(r->v) + ": its card was deleted there, the record changed here: kept, and "
                            "sent again");
    }
  }
  c->plan->steps.push_back(step);
}

// A known card that may have changed on both sides.
void plan_known(Context* c, const KnownCard& k, int known, const CardNow& now) {
  const PlanInput& in = *c->in;
  if (now.status == CARD_GONE) {
    plan_gone(c, k, known);
    return;
  }
  // The records it holds now, and what changed of them.
  std::vector<const LocalRecord*> held(k.numbers.size(), nullptr);
  bool changed_here = false;
  for (size_t i = 0; i < k.numbers.size(); ++i) {
    held[i] = record_with(*c, k.numbers[i], nullptr);
    if (!held[i] || !same_names(held[i]->v, k.base)) changed_here = true;
  }
  if (now.status == CARD_UNCHANGED && !changed_here) return;
  std::string who = describe(with_names(Values{}, k.base));
  if (now.status == CARD_UNREADABLE || !now.has_text) {
    line(&c->plan->lines, SR_SKIPPED,
         who + ": its card cannot be read there (" + now.text + "): left as it is");
    c->plan->complete = false;
    return;
  }
  VcardCard card;
  CardView view;
  std::string why;
  if (!card_read(now.text, &card, &view, &why)) {
    line(&c->plan->lines, SR_SKIPPED, who + ": its card there cannot be read (" + why + "): left as it is");
    return;
  }
  // The card's values as the directory would store them (for a card whose ETag did not
  // move they are the state's).
  Values remote = card_names(view, in.encoding);
  CardStep step;
  step.known = known;
  step.href = k.href;
  step.etag = now.etag;

  // The names, field by field: the directory's value is the first held record's that
  // differs from the state.
  Values local = k.base;
  bool local_changed[FIELD_COUNT] = {};
  for (FieldId f : NAME_FIELDS) {
    for (const LocalRecord* r : held) {
      if (!r || r->v.f[f] == k.base.f[f]) continue;
      if (!local_changed[f]) {
        local.f[f] = r->v.f[f];
        local_changed[f] = true;
      } else if (r->v.f[f] != local.f[f]) {
        line(&step.lines, SR_CONFLICT,
             who + ": " + field_title(f) + " changed differently in two records of one card: " +
                 quoted(local.f[f]) + " kept, " + quoted(r->v.f[f]) + " not kept");
      }
    }
  }
  Values merged = remote;
  bool any_local = false, any_remote = false, conflict = false;
  for (FieldId f : NAME_FIELDS) {
    bool rc = remote.f[f] != k.base.f[f];
    any_local = any_local || local_changed[f];
    any_remote = any_remote || rc;
    if (!local_changed[f]) continue;
    if (!rc || local.f[f] == remote.f[f]) {
      merged.f[f] = local.f[f];
      continue;
    }
    conflict = true;
    merged.f[f] = in.prefer_local ? local.f[f] : remote.f[f];
    line(&step.lines, SR_CONFLICT,
         who + ": " + field_title(f) + " changed on both sides: " +
             quoted(in.prefer_local ? local.f[f] : remote.f[f]) + " kept (" +
             (in.prefer_local ? "this directory's" : "the server's") + "), " +
             quoted(in.prefer_local ? remote.f[f] : local.f[f]) + " not kept");
  }
  if (any_local && any_remote && !conflict)
    line(&step.lines, SR_MERGED, who + ": changed on both sides, in other fields: both kept");

  // The numbers: each the state knows, then those the card has that it does not.
  CardEdit edit = names_edit(view, remote, merged);
  std::vector<bool> taken(view.tels.size(), false);
  std::vector<std::string> numbers;
  bool removed_all_here = !k.numbers.empty();
  long removed_there = 0;
  std::vector<std::string> gone_here;  // numbers whose records were deleted as the card's were
  for (size_t i = 0; i < k.numbers.size(); ++i) {
    const std::string& t = k.numbers[i];
    int tel = tel_holding(view, t, taken, c->numbers);
    if (tel >= 0) taken[size_t(tel)] = true;
    const LocalRecord* r = held[i];
    if (r) {
      removed_all_here = false;
      if (tel >= 0) {
        numbers.push_back(t);
      } else if (!same_names(r->v, k.base)) {
        // Gone from the card there, changed here: it stays, its number on the card again.
        edit.add_tel.push_back(t);
        numbers.push_back(t);
        line(&step.lines, SR_SURVIVED,
             describe(r->v) + ": its number was deleted there, the record changed here: kept, "
                              "and its number sent again");
      } else {
        step.records.push_back({RecordChange::DELETE, r->recno, r->v, {}});
        gone_here.push_back(t);
        ++c->plan->deletes_here;
        continue;
      }
      if (!same_names(r->v, merged)) {
        step.records.push_back({RecordChange::UPDATE, r->recno, r->v, with_names(r->v, merged)});
        line(&step.lines, SR_CHANGED_HERE,
             describe(with_names(r->v, merged)) + ": changed here as its card was");
      }
      continue;
    }
    // Gone here: a number changed in the full-screen program is a delete and an add of the
    // same names; that new record replaces this number on the card.
    size_t replacement = in.records.size();
    for (size_t j = 0; j < in.records.size(); ++j) {
      if (c->claimed[j] || !same_names(in.records[j].v, k.base) ||
          !number_storable(in.encoding, in.records[j].v.f[F_TELEPHONE]))
        continue;
      // The first record of its number only (others are duplicates passed over).
      if (!c->numbers->first_of_its_number(j)) continue;
      replacement = j;
      break;
    }
    if (replacement < in.records.size()) {
      const LocalRecord& nr = in.records[replacement];
      c->claimed[replacement] = true;
      removed_all_here = false;
      const std::string& fresh = nr.v.f[F_TELEPHONE];
      // The card may hold the new number already (a sync that was stopped after it changed
      // the card and before the state knew): that TEL is the one, and the old one goes.
      int holding = tel_holding(view, fresh, taken, c->numbers);
      if (holding >= 0) {
        taken[size_t(holding)] = true;
        if (tel >= 0) edit.remove_tel.push_back(view.tels[size_t(tel)].index);
      } else if (tel >= 0) {
        edit.set_tel.push_back({view.tels[size_t(tel)].index, fresh});
      } else {
        edit.add_tel.push_back(fresh);
      }
      numbers.push_back(fresh);
      line(&step.lines, SR_NUMBER_REPLACED,
           who + ": number " + t + " replaced by " + fresh + " on the card, as it was here");
      if (!same_names(nr.v, merged))
        step.records.push_back({RecordChange::UPDATE, nr.recno, nr.v, with_names(nr.v, merged)});
      continue;
    }
    if (tel < 0) continue;  // gone on both sides
    if (now.status == CARD_CHANGED && !same_names(remote, k.base)) {
      // Deleted here, changed there: the changed one comes back.
      Values v = record_of(merged, t);
      step.records.push_back({RecordChange::ADD, 0, {}, v});
      numbers.push_back(t);
      removed_all_here = false;
      line(&step.lines, SR_SURVIVED,
           describe(v) + ": deleted here, its card changed there: kept, added here again");
      continue;
    }
    edit.remove_tel.push_back(view.tels[size_t(tel)].index);
    ++removed_there;
    line(&step.lines, SR_DELETED_THERE,
         describe(record_of(k.base, t)) + ": deleted there, as the record was here");
  }
  // Numbers the card has that the state does not know: added there (or a number changed
  // there, which replaces its record).
  for (size_t i = 0; i < view.tels.size(); ++i) {
    if (taken[i]) continue;
    const std::string& n = view.tels[i].number;
    const LocalRecord* r = nullptr;
    if (!number_to_hold(c, numbers, n, who, &step.lines, &r)) continue;
    removed_all_here = false;
    if (r) {
      // The record holds the number in its own format: that is the one the state keeps.
      numbers.push_back(r->v.f[F_TELEPHONE]);
    } else {
      numbers.push_back(n);
    }
    if (r) {
      if (!same_names(r->v, merged)) {
        step.records.push_back({RecordChange::UPDATE, r->recno, r->v, with_names(r->v, merged)});
        line(&step.lines, SR_CHANGED_HERE,
             describe(with_names(r->v, merged)) + ": changed here as its card was");
      }
      continue;
    }
    Values v = record_of(merged, n);
    step.records.push_back({RecordChange::ADD, 0, {}, v});
    if (!gone_here.empty()) {
      line(&step.lines, SR_NUMBER_REPLACED,
           describe(v) + ": number " + gone_here.front() + " replaced by " + n +
               " here, as it was on the card");
      gone_here.erase(gone_here.begin());
    } else {
      line(&step.lines, SR_ADDED_HERE, describe(v) + ": added here from its card");
    }
  }
  for (const std::string& t : gone_here)
    line(&step.lines, SR_DELETED_HERE,
         describe(record_of(k.base, t)) + ": deleted here, as its number was there");

  bool push_names = edit.names;
  // Every number the card held deleted here, nothing else on it that a record could hold,
  // nothing changed there: the card goes (the rule for a card of one number, and for one
  // whose every record was deleted).
  bool card_goes = removed_all_here && numbers.empty() && now.status == CARD_UNCHANGED &&
                   size_t(removed_there) == view.tels.size();
  c->plan->deletes_there += removed_there;
  if (card_goes) {
    step.remote = CardStep::DELETE;
    step.keep = false;
  } else if (!edit.empty()) {
    std::string text;
    if (!card_apply(&card, edit, &text, &why)) {
      line(&c->plan->lines, SR_SKIPPED, who + ": " + why + ": left as it is");
      return;
    }
    step.remote = CardStep::UPDATE;
    step.text = text;
    if (push_names)
      line(&step.lines, SR_CHANGED_THERE,
           describe(with_names(Values{}, merged)) + ": its card changed there as the record was here");
  }
  step.after = state_after(k.href, view.uid.empty() ? k.uid : view.uid, now.etag, merged, numbers,
                           k.rows);
  c->plan->steps.push_back(step);
}

// A card the state does not know: matched to the records by number (a first sync, or a card
// made there since), the rest added here.
void plan_fresh(Context* c, const NewCard& card_now) {
  const PlanInput& in = *c->in;
  CardStep step;
  step.href = card_now.href;
  step.etag = card_now.etag;
  std::string name = card_now.href;
  if (!card_now.has_text) {
    line(&c->plan->lines, SR_SKIPPED,
         "card " + name + " cannot be read there (" + card_now.text + "): left as it is");
    c->plan->complete = false;
    return;
  }
  VcardCard card;
  CardView view;
  std::string why;
  bool readable = card_read(card_now.text, &card, &view, &why);
  Values remote = readable ? card_names(view, in.encoding) : Values{};
  std::string who = readable ? describe(remote) : "card " + name;
  auto keep_unheld = [&](const std::string& reason) {
    line(&step.lines, SR_SKIPPED, who + ": " + reason + ": not held (never deleted or duplicated)");
    step.after = state_after(card_now.href, view.uid, card_now.etag, remote, {}, {});
    c->plan->steps.push_back(step);
  };
  if (!readable) return keep_unheld("cannot be read (" + why + ")");
  if (view.kind == VCARD_OTHER) return keep_unheld("a group or other kind of card");
  if (view.tels.empty()) return keep_unheld("has no telephone number");
  Values merged = remote;
  std::vector<std::string> numbers;
  std::vector<const LocalRecord*> matched;
  for (const CardTel& tel : view.tels) {
    const std::string& n = tel.number;
    const LocalRecord* r = nullptr;
    if (!number_to_hold(c, numbers, n, who, &step.lines, &r)) continue;
    if (r) {
      matched.push_back(r);
      numbers.push_back(r->v.f[F_TELEPHONE]);
    } else {
      numbers.push_back(n);
    }
  }
  if (numbers.empty()) return keep_unheld("no number the directory can hold");
  // Matched records whose names differ: both sides are new, so each differing field is a
  // conflict the server wins unless --prefer local.
  bool differ = false;
  if (!matched.empty()) {
    const LocalRecord* first = matched.front();
    for (FieldId f : NAME_FIELDS) {
      if (first->v.f[f] == remote.f[f]) continue;
      differ = true;
      merged.f[f] = in.prefer_local ? first->v.f[f] : remote.f[f];
      line(&step.lines, SR_CONFLICT,
           describe(first->v) + ": " + field_title(f) + " differs between the record and its card: " +
               quoted(merged.f[f]) + " kept (" + (in.prefer_local ? "this directory's" : "the server's") +
               "), " + quoted(in.prefer_local ? remote.f[f] : first->v.f[f]) + " not kept");
    }
  }
  for (const std::string& n : numbers) {
    size_t index = 0;
    const LocalRecord* r = record_with(*c, n, &index);
    if (r && std::find(matched.begin(), matched.end(), r) != matched.end()) {
      if (!same_names(r->v, merged)) {
        step.records.push_back({RecordChange::UPDATE, r->recno, r->v, with_names(r->v, merged)});
        if (r != matched.front())
          line(&step.lines, SR_CHANGED_HERE, describe(with_names(r->v, merged)) + ": changed here as its card");
      } else if (r == matched.front() && !differ) {
        line(&step.lines, SR_MATCHED, describe(r->v) + ": matched with its card by number");
      }
      continue;
    }
    Values v = record_of(merged, n);
    step.records.push_back({RecordChange::ADD, 0, {}, v});
    line(&step.lines, SR_ADDED_HERE, describe(v) + ": added here from its card");
  }
  CardEdit edit = names_edit(view, remote, merged);
  if (!edit.empty()) {
    std::string text;
    if (!card_apply(&card, edit, &text, &why)) {
      line(&c->plan->lines, SR_SKIPPED, who + ": " + why + ": left as it is");
      for (const std::string& n : numbers) {
        size_t index = 0;
        if (record_with(*c, n, &index)) c->claimed[index] = false;
      }
      return;
    }
    step.remote = CardStep::UPDATE;
    step.text = text;
    line(&step.lines, SR_CHANGED_THERE,
         describe(with_names(Values{}, merged)) + ": its card changed there as the record is here");
  }
  step.after = state_after(card_now.href, view.uid, card_now.etag, merged, numbers, {});
  c->plan->steps.push_back(step);
}

// A record no card of the remote holds: a card made for it.
void plan_record(Context* c, const LocalRecord& r) {
  const std::string& n = r.v.f[F_TELEPHONE];
  if (n.empty()) {
    line(&c->plan->lines, SR_SKIPPED, describe(r.v) + ": has no telephone number: no card made");
    return;
  }
  CardStep step;
  step.remote = CardStep::CREATE;
  std::string uid = card_uid(n);
  step.href = uid + ".vcf";
  step.text = card_of_record(r.v);
  if (step.text.empty()) {
    line(&c->plan->lines, SR_SKIPPED, describe(r.v) + ": its values make no card");
    return;
  }
  step.after = state_after(step.href, uid, "", r.v, {n}, {});
  line(&step.lines, SR_ADDED_THERE, describe(r.v) + ": a card made there for it");
  c->plan->steps.push_back(step);
}

}  // namespace

RecordNumbers::RecordNumbers(const std::vector<LocalRecord>* records, const std::string& region)
    : records_(records), region_(region) {
  for (size_t i = 0; i < records->size(); ++i) exact_.emplace((*records)[i].v.f[F_TELEPHONE], i);
}

const std::string& RecordNumbers::key_of(const std::string& number) {
  auto it = keys_.find(number);
  if (it == keys_.end()) it = keys_.emplace(number, number_key(number, region_)).first;
  return it->second;
}

void RecordNumbers::make_keys() {
  if (keyed_) return;
  keyed_ = true;
  for (size_t i = 0; i < records_->size(); ++i)
    by_key_.emplace(key_of((*records_)[i].v.f[F_TELEPHONE]), i);
}

const LocalRecord* RecordNumbers::find(const std::string& number, size_t* index) {
  if (records_->empty()) return nullptr;  // nothing to match: no number read
  auto it = exact_.find(number);
  if (it == exact_.end()) {
    make_keys();
    it = by_key_.find(key_of(number));
    if (it == by_key_.end()) return nullptr;
  }
  *index = it->second;
  return &(*records_)[it->second];
}

bool RecordNumbers::first_of_its_number(size_t i) {
  make_keys();
  return by_key_.at(key_of((*records_)[i].v.f[F_TELEPHONE])) == i;
}

bool RecordNumbers::same(const std::string& a, const std::string& b) {
  return a == b || key_of(a) == key_of(b);
}

bool known_changed_here(const KnownCard& k, RecordNumbers* numbers) {
  for (const std::string& t : k.numbers) {
    size_t index = 0;
    const LocalRecord* r = numbers->find(t, &index);
    if (!r || !same_names(r->v, k.base)) return true;
  }
  return false;
}

Plan plan_sync(const PlanInput& in) {
  Plan plan;
  RecordNumbers numbers(&in.records, in.region);
  Context c;
  c.in = &in;
  c.plan = &plan;
  c.numbers = &numbers;
  c.claimed.assign(in.records.size(), false);
  // What the known cards hold is theirs before anything is matched.
  for (const KnownCard& k : in.known) {
    for (const std::string& t : k.numbers) {
      size_t index = 0;
      if (record_with(c, t, &index)) c.claimed[index] = true;
    }
  }
  // Records that share a number in other formats (a directory filled by older programs may
  // hold such): the first stands for it, the others are passed over. Only records no card
  // holds are looked at as numbers: a sync that finds nothing changed reads no number.
  for (size_t i = 0; i < in.records.size(); ++i) {
    if (c.claimed[i] || numbers.first_of_its_number(i)) continue;
    c.claimed[i] = true;
    line(&plan.lines, SR_SKIPPED,
         describe(in.records[i].v) + ": another record has this number: not synced");
  }
  for (size_t i = 0; i < in.known.size(); ++i) plan_known(&c, in.known[i], int(i), in.now[i]);
  for (const NewCard& card : in.fresh) plan_fresh(&c, card);
  for (size_t i = 0; i < in.records.size(); ++i)
    if (!c.claimed[i]) plan_record(&c, in.records[i]);
  return plan;
}
