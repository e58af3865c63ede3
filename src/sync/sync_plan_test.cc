// The plan's rules, one case each, checked on both sides of the plan: what happens to the
// records (their changes, with the values each was read with) and to the card (the change
// made there and its text, read back through the card model), what the state keeps after,
// and which rule is reported. The sides themselves (Radicale, vdirs, the records' files) are
// the end-to-end tests' (tests/e2e/e2e_sync_test.cc).

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "sync/sync_internal.h"
#include "text/text.h"

namespace {

// Runs plan_sync over small hand-made inputs and compares the plan it returns with expected text.
// Builders make records, card texts, remembered cards and the present state of each card; input()
// joins them into one PlanInput. The *_of functions and card_written() flatten the resulting Plan
// into rule sets and strings, so a case is one row of plain values, and a mismatch prints
// readably. Their output formats and the expected strings in cases() must change together. Two
// further tests look at what the table cannot show: the raw text of an updated card, and a plan
// with no steps.
Values person(const std::string& first, const std::string& last, const std::string& number,
              const std::string& company = "") {
  Values v;
  v.f[F_FIRST] = first;
  v.f[F_LAST] = last;
  v.f[F_TELEPHONE] = number;
  v.f[F_COMPANY] = company;
  return v;
}

// The extra text goes in directly before END:VCARD, so a caller must end each of its lines with
// CRLF. An empty company writes no ORG line at all, and an empty number list gives a card without
// TEL.
std::string card(const std::string& uid, const std::string& first, const std::string& last,
                 const std::vector<std::string>& numbers, const std::string& company = "",
                 const std::string& extra = "") {
  // N puts the last name first and FN the first name first: first "Ada", last "King" gives
  // "N:King;Ada;;;" and "FN:Ada King".
  std::string t = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nN:" + last + ";" + first +
                  ";;;\r\nFN:" + first + " " + last + "\r\n";
  if (!company.empty()) t += "ORG:" + company + "\r\n";
  for (const std::string& n : numbers) t += "TEL;TYPE=voice:" + n + "\r\n";
  return t + extra + "END:VCARD\r\n";
}

// A card as the state remembers it from an earlier sync. Its ETag is the one unchanged() gives,
// and its names are the base against which both sides are compared.
KnownCard known(const std::string& href, const Values& names, const std::vector<std::string>& numbers) {
  KnownCard k;
  k.href = href;
  k.uid = href;
  k.etag = "\"1\"";
  k.base = names;
  // The base holds names and company only; the numbers live in their own list, so a whole record
  // such as ADA can be passed in.
  k.base.f[F_TELEPHONE].clear();
  k.numbers = numbers;
  // Rows run in step with the numbers, from 10: two numbers give 10 and 11. The cases number their
  // records 1, 2 and 7, so the expected pairings come out although no row equals a record's id.
  for (size_t i = 0; i < numbers.size(); ++i) k.rows.push_back(long(10 + i));
  return k;
}

CardNow card_now(CardStatus status, const char* etag, const std::string& text) {
  CardNow n;
  n.status = status;
  n.etag = etag;
  n.has_text = true;
  n.text = text;
  return n;
}
CardNow unchanged(const std::string& text) { return card_now(CARD_UNCHANGED, "\"1\"", text); }
// The ETag differs from the "1" that known() stores, in keeping with the changed status.
CardNow changed(const std::string& text) { return card_now(CARD_CHANGED, "\"2\"", text); }

CardNow gone() {
  CardNow n;
  n.status = CARD_GONE;
  return n;
}

// A multiset makes the order of the reports irrelevant but not their count: one rule reported
// twice fails a case that expects it once. Lines of the plan itself and lines of its steps are
// counted together.
std::multiset<int> rules_of(const Plan& p) {
  std::multiset<int> rules;
  for (const SyncLine& l : p.lines) rules.insert(l.rule);
  for (const CardStep& s : p.steps)
    for (const SyncLine& l : s.lines) rules.insert(l.rule);
  return rules;
}

// One text line for each record change, in plan order, so the cases also fix the order, such as a
// delete before the add that replaces it.
std::string changes_of(const Plan& p) {
  std::string out;
  for (const CardStep& s : p.steps) {
    for (const RecordChange& c : s.records) {
      // Indexed by the change's kind, so the words must stay in the order of the RecordChange
      // enumerators.
      const char* kind[] = {"add", "update", "delete"};
      // A delete has no new values to show, so it prints the values the record is expected to
      // hold; an add or update prints the values to be written.
      const Values& v = c.kind == RecordChange::DELETE ? c.expected : c.values;
      out += std::string(kind[c.kind]) + " " + v.f[F_FIRST] + "|" + v.f[F_LAST] + "|" +
             v.f[F_TELEPHONE] + "|" + v.f[F_COMPANY] + "\n";
    }
  }
  return out;
}

const char* remote_name(CardStep::Remote r) {
  // Indexed by the enumerator, so this order must follow CardStep::Remote.
  static const char* names[] = {"none", "create", "update", "delete"};
  return names[r];
}

std::string remotes_of(const Plan& p) {
  std::string out;
  for (const CardStep& s : p.steps)
    if (s.remote != CardStep::NONE) out += std::string(remote_name(s.remote)) + " " + s.href + "\n";
  return out;
}

// The card a step writes, as the card model reads it back: names, then its numbers.
std::string card_written(const Plan& p) {
  // Returns at the first step that creates or updates a card; a case whose plan wrote two cards
  // would show only the first here, though remotes_of() would list both.
  for (const CardStep& s : p.steps) {
    if (s.remote != CardStep::UPDATE && s.remote != CardStep::CREATE) continue;
    VcardCard c;
    CardView v;
    std::string why;
    // The reader's reason becomes the result, so a card that cannot be read fails the comparison
    // with its cause in the message.
    if (!card_read(s.text, &c, &v, &why)) return "unreadable: " + why;
    std::string out = v.first + "|" + v.last + "|" + v.company + ":";
    // Each number follows a space, so two of them read "Ada|King|Engines: 555-0100 555-0101".
    for (const CardTel& t : v.tels) out += " " + t.number;
    return out;
  }
  return "";
}

std::string after_of(const Plan& p) {
  std::string out;
  for (const CardStep& s : p.steps) {
    // A step that keeps nothing is printed by its own href, as "a.vcf gone"; a kept one is printed
    // by the href stored in the state after.
    if (!s.keep) {
      out += s.href + " gone\n";
      continue;
    }
    out += s.after.href + " " + s.after.base.f[F_FIRST] + "|" + s.after.base.f[F_LAST] + "|" +
           s.after.base.f[F_COMPANY] + ":";
    for (const std::string& n : s.after.numbers) out += " " + n;
    out += "\n";
  }
  return out;
}

// An empty string in the expected fields means that nothing of that sort may happen, so each row
// also checks for unwanted side effects.
struct Case {
  const char* name;
  PlanInput in;
  std::multiset<int> rules;
  std::string changes;  // of records
  std::string remotes;  // changes there
  std::string card;     // the card written there, as read back
  std::string after;    // the state after
};

// The cases give one present state for each known card, in the same order. A first sync has
// neither, only fresh cards. The region has no parameter and is set on the result where a case
// needs it.
PlanInput input(std::vector<LocalRecord> records, std::vector<KnownCard> k = {},
                std::vector<CardNow> now = {}, std::vector<NewCard> fresh = {},
                int encoding = TEXT_UTF8, bool prefer_local = false) {
  PlanInput in;
  in.encoding = encoding;
  in.prefer_local = prefer_local;
  in.records = records;
  in.known = k;
  in.now = now;
  in.fresh = fresh;
  return in;
}

const Values ADA = person("Ada", "Lovelace", "555-0100", "Engines");

std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"first sync: a card and a record of one number and the same names are matched",
               input({{1, ADA}}, {}, {}, {{"a.vcf", "\"1\"", true, false, card("a", "Ada", "Lovelace", {"555-0100"}, "Engines")}}),
               {SR_MATCHED}, "", "", "", "a.vcf Ada|Lovelace|Engines: 555-0100\n"});
  {
    // Under the directory's region DE, "+49 30 1234567" on the card is the record's "030 1234567":
    // matched, never added twice, and the state keeps the record's own form.
    PlanInput de = input({{1, person("Bert", "Brecht", "030 1234567")}}, {}, {},
                         {{"b.vcf", "\"1\"", true, false, card("b", "Bert", "Brecht", {"+49 30 1234567"})}});
    de.region = "DE";
    c.push_back({"first sync: a number written another way is the same number", de, {SR_MATCHED}, "", "", "",
                 "b.vcf Bert|Brecht|: 030 1234567\n"});
  }
  // The new card's name is built from card_uid() of the record's number, so the expectation
  // follows that function. The step for the card already there comes before the one for the card
  // created.
  c.push_back({"first sync: a card of a new number adds its record, a record of none makes its card",
               input({{1, ADA}}, {}, {}, {{"g.vcf", "\"1\"", true, false, card("g", "Grace", "Hopper", {"555-0300"})}}),
               {SR_ADDED_HERE, SR_ADDED_THERE}, "add Grace|Hopper|555-0300|\n",
               "create " + card_uid("555-0100") + ".vcf\n", "Ada|Lovelace|Engines: 555-0100",
               "g.vcf Grace|Hopper|: 555-0300\n" + card_uid("555-0100") + ".vcf Ada|Lovelace|Engines: 555-0100\n"});
  // Without a base from an earlier sync the plan cannot tell which side moved, so "King" against
  // "Lovelace" is a conflict at once. The record's update is reported by the conflict alone.
  c.push_back({"first sync: names differ between a record and its card: the server's kept",
               input({{1, ADA}}, {}, {}, {{"a.vcf", "\"1\"", true, false, card("a", "Ada", "King", {"555-0100"}, "Engines")}}),
               {SR_CONFLICT}, "update Ada|King|555-0100|Engines\n", "", "", "a.vcf Ada|King|Engines: 555-0100\n"});
  c.push_back({"first sync, --prefer local: the record's names go to the card",
               input({{1, ADA}}, {}, {}, {{"a.vcf", "\"1\"", true, false, card("a", "Ada", "King", {"555-0100"}, "Engines")}},
                     TEXT_UTF8, true),
               {SR_CONFLICT, SR_CHANGED_THERE}, "", "update a.vcf\n", "Ada|Lovelace|Engines: 555-0100",
               "a.vcf Ada|Lovelace|Engines: 555-0100\n"});
  // The base and the record both say "Lovelace" and only the card says "King", so one side moved
  // and there is no conflict.
  c.push_back({"a card changed there, records unchanged: they follow",
               input({{1, ADA}}, {known("a.vcf", ADA, {"555-0100"})},
                     {changed(card("a", "Ada", "King", {"555-0100"}, "Engines"))}),
               {SR_CHANGED_HERE}, "update Ada|King|555-0100|Engines\n", "", "",
               "a.vcf Ada|King|Engines: 555-0100\n"});
  // The state knew 555-0100 only, so 555-0101 is new on the card. The added record takes the
  // card's names and company; the existing one needs no change.
  c.push_back({"a number added there adds a record",
               input({{1, ADA}}, {known("a.vcf", ADA, {"555-0100"})},
                     {changed(card("a", "Ada", "Lovelace", {"555-0100", "555-0101"}, "Engines"))}),
               {SR_ADDED_HERE}, "add Ada|Lovelace|555-0101|Engines\n", "", "",
               "a.vcf Ada|Lovelace|Engines: 555-0100 555-0101\n"});
  // The reverse reading: 555-0101 is in the state but no longer on the card, so its record goes,
  // while the one for 555-0100 stays untouched.
  c.push_back({"a number removed there deletes its record",
               input({{1, ADA}, {2, person("Ada", "Lovelace", "555-0101", "Engines")}},
                     {known("a.vcf", ADA, {"555-0100", "555-0101"})},
                     {changed(card("a", "Ada", "Lovelace", {"555-0100"}, "Engines"))}),
               {SR_DELETED_HERE}, "delete Ada|Lovelace|555-0101|Engines\n", "", "",
               "a.vcf Ada|Lovelace|Engines: 555-0100\n"});
  // One known number vanished and one unknown number appeared, so the two are paired: a single
  // rule is reported, though the records see a delete followed by an add.
  c.push_back({"a number changed there replaces its record in one operation",
               input({{1, ADA}}, {known("a.vcf", ADA, {"555-0100"})},
                     {changed(card("a", "Ada", "Lovelace", {"555-0199"}, "Engines"))}),
               {SR_NUMBER_REPLACED},
               "delete Ada|Lovelace|555-0100|Engines\nadd Ada|Lovelace|555-0199|Engines\n", "", "",
               "a.vcf Ada|Lovelace|Engines: 555-0199\n"});
  c.push_back({"a record changed here, its card unchanged: only the changed field goes there",
               input({{1, person("Ada", "King", "555-0100", "Engines")}}, {known("a.vcf", ADA, {"555-0100"})},
                     {unchanged(card("a", "Ada", "Lovelace", {"555-0100"}, "Engines", "EMAIL:ada@example.org\r\n"))}),
               {SR_CHANGED_THERE}, "", "update a.vcf\n", "Ada|King|Engines: 555-0100",
               "a.vcf Ada|King|Engines: 555-0100\n"});
  // The first name moved on the card and the last name on the record. Compared field by field with
  // the base, neither clashes, so both sides receive "Augusta King".
  c.push_back({"both changed, other fields: merged on both sides",
               input({{1, person("Ada", "King", "555-0100", "Engines")}}, {known("a.vcf", ADA, {"555-0100"})},
                     {changed(card("a", "Augusta", "Lovelace", {"555-0100"}, "Engines"))}),
               {SR_MERGED, SR_CHANGED_HERE, SR_CHANGED_THERE}, "update Augusta|King|555-0100|Engines\n",
               "update a.vcf\n", "Augusta|King|Engines: 555-0100",
               "a.vcf Augusta|King|Engines: 555-0100\n"});
  // The base is "Lovelace", the record "King" and the card "Byron": both moved the same field.
  // Unlike the first sync, the record's update is reported beside the conflict.
  c.push_back({"both changed one field: the server's kept, the other reported",
               input({{1, person("Ada", "King", "555-0100", "Engines")}}, {known("a.vcf", ADA, {"555-0100"})},
                     {changed(card("a", "Ada", "Byron", {"555-0100"}, "Engines"))}),
               {SR_CONFLICT, SR_CHANGED_HERE}, "update Ada|Byron|555-0100|Engines\n", "", "",
               "a.vcf Ada|Byron|Engines: 555-0100\n"});
  // The same input with only the preference turned: now the card is written and the record left
  // alone, so the second rule is SR_CHANGED_THERE.
  c.push_back({"both changed one field, --prefer local: the directory's kept",
               input({{1, person("Ada", "King", "555-0100", "Engines")}}, {known("a.vcf", ADA, {"555-0100"})},
                     {changed(card("a", "Ada", "Byron", {"555-0100"}, "Engines"))}, {}, TEXT_UTF8, true),
               {SR_CONFLICT, SR_CHANGED_THERE}, "", "update a.vcf\n", "Ada|King|Engines: 555-0100",
               "a.vcf Ada|King|Engines: 555-0100\n"});
  // No record holds 555-0100 any more, and one with the same names holds the unknown 555-0177, so
  // the plan takes it as a change of number instead of a deletion and an addition.
  c.push_back({"a number changed here (a delete and an add of the same names) replaces that TEL",
               input({{7, person("Ada", "Lovelace", "555-0177", "Engines")}}, {known("a.vcf", ADA, {"555-0100"})},
                     {unchanged(card("a", "Ada", "Lovelace", {"555-0100"}, "Engines"))}),
               {SR_NUMBER_REPLACED}, "", "update a.vcf\n", "Ada|Lovelace|Engines: 555-0177",
               "a.vcf Ada|Lovelace|Engines: 555-0177\n"});
  // Both sides already agree on 555-0177 and only the state still says 555-0100. A step is still
  // planned so that the state catches up, but nothing is written on either side.
  c.push_back({"a number changed here that the card holds already (a sync stopped after it changed the card)",
               input({{7, person("Ada", "Lovelace", "555-0177", "Engines")}}, {known("a.vcf", ADA, {"555-0100"})},
                     {changed(card("a", "Ada", "Lovelace", {"555-0177"}, "Engines"))}),
               {SR_NUMBER_REPLACED}, "", "", "", "a.vcf Ada|Lovelace|Engines: 555-0177\n"});
  c.push_back({"one record of a card of two numbers deleted here: that TEL only",
               input({{1, ADA}}, {known("a.vcf", ADA, {"555-0100", "555-0101"})},
                     {unchanged(card("a", "Ada", "Lovelace", {"555-0100", "555-0101"}, "Engines"))}),
               {SR_DELETED_THERE}, "", "update a.vcf\n", "Ada|Lovelace|Engines: 555-0100",
               "a.vcf Ada|Lovelace|Engines: 555-0100\n"});
  // With its last number gone the whole card is deleted, where the case above with a second number
  // left only updates it.
  c.push_back({"a card's only record deleted here, the card unchanged: deleted there",
               input({}, {known("a.vcf", ADA, {"555-0100"})},
                     {unchanged(card("a", "Ada", "Lovelace", {"555-0100"}, "Engines"))}),
               {SR_DELETED_THERE}, "", "delete a.vcf\n", "", "a.vcf gone\n"});
  // The record returns with the card's present name "King", not the "Lovelace" of the base.
  c.push_back({"deleted here, changed there: the changed one comes back",
               input({}, {known("a.vcf", ADA, {"555-0100"})},
                     {changed(card("a", "Ada", "King", {"555-0100"}, "Engines"))}),
               {SR_SURVIVED}, "add Ada|King|555-0100|Engines\n", "", "",
               "a.vcf Ada|King|Engines: 555-0100\n"});
  c.push_back({"deleted there, unchanged here: deleted here",
               input({{1, ADA}}, {known("a.vcf", ADA, {"555-0100"})}, {gone()}),
               {SR_DELETED_HERE}, "delete Ada|Lovelace|555-0100|Engines\n", "", "", "a.vcf gone\n"});
  // The old href leaves the state and the record goes out under a name made from its number, so
  // there are two steps and two rules.
  c.push_back({"deleted there, changed here: the changed one stays and goes out again",
               input({{1, person("Ada", "King", "555-0100", "Engines")}}, {known("a.vcf", ADA, {"555-0100"})}, {gone()}),
               {SR_SURVIVED, SR_ADDED_THERE}, "", "create " + card_uid("555-0100") + ".vcf\n",
               "Ada|King|Engines: 555-0100", "a.vcf gone\n" + card_uid("555-0100") + ".vcf Ada|King|Engines: 555-0100\n"});
  // The card stays in the state with its names and an empty number list, although no record is
  // made for it.
  c.push_back({"a card without a number is kept in the state and never copied",
               input({}, {}, {}, {{"n.vcf", "\"1\"", true, false, card("n", "No", "Number", {}, "", "EMAIL:n@example.org\r\n")}}),
               {SR_SKIPPED}, "", "", "", "n.vcf No|Number|:\n"});
  // Skipping works by number, not by card: 555-0400 still gets its record, and the long number
  // stays out of the state's list too.
  c.push_back({"a number too long for the field is never stored cut",
               input({}, {}, {}, {{"l.vcf", "\"1\"", true, false, card("l", "Long", "Number", {"+44 (0)20 7946 0018 ext 1234", "555-0400"})}}),
               {SR_SKIPPED, SR_ADDED_HERE}, "add Long|Number|555-0400|\n", "", "", "l.vcf Long|Number|: 555-0400\n"});
  // Record 1 already says "King", so only record 2 is updated; the card is written once and keeps
  // both numbers.
  c.push_back({"the records of one card keep its names: one changed here, the card and the other follow",
               input({{1, person("Ada", "King", "555-0100", "Engines")}, {2, person("Ada", "Lovelace", "555-0101", "Engines")}},
                     {known("a.vcf", ADA, {"555-0100", "555-0101"})},
                     {unchanged(card("a", "Ada", "Lovelace", {"555-0100", "555-0101"}, "Engines"))}),
               {SR_CHANGED_THERE, SR_CHANGED_HERE}, "update Ada|King|555-0101|Engines\n", "update a.vcf\n",
               "Ada|King|Engines: 555-0100 555-0101", "a.vcf Ada|King|Engines: 555-0100 555-0101\n"});
  // A code page 437 directory holds "Lukasz" for the card's "Łukasz": that is no change, and
  // a change of another field never sends the degraded value back.
  c.push_back({"code page 437: a name held degraded is no change, and never goes back degraded",
               input({{1, person("Lukasz", "Nowik", "555-0500")}}, {known("l.vcf", person("Lukasz", "Nowak", ""), {"555-0500"})},
                     {unchanged(card("l", "\xC5\x81ukasz", "Nowak", {"555-0500"}))}, {}, TEXT_CP437),
               {SR_CHANGED_THERE}, "", "update l.vcf\n", "\xC5\x81ukasz|Nowik|: 555-0500",
               "l.vcf Lukasz|Nowik|: 555-0500\n"});
  return c;
}

TEST(SyncPlan, EachRuleOnBothSides) {
  for (const Case& t : cases()) {
    // Names the case in each failure message, since all of them share the same five checks.
    SCOPED_TRACE(t.name);
    Plan p = plan_sync(t.in);
    EXPECT_EQ(rules_of(p), t.rules);
    EXPECT_EQ(changes_of(p), t.changes);
    EXPECT_EQ(remotes_of(p), t.remotes);
    EXPECT_EQ(card_written(p), t.card);
    EXPECT_EQ(after_of(p), t.after);
  }
}

// What a card changed by a sync keeps: every other line byte for byte.
TEST(SyncPlan, ACardChangedHereKeepsEveryOtherLineAsItCame) {
  // Kept as one string so that a single search proves these lines stay together, in order and with
  // their escapes.
  std::string extra = "EMAIL;TYPE=work:ada@example.org\r\nADR;TYPE=home:;;12 St James's Sq;London;;;UK\r\n"
                      "X-SPOUSE:William\r\nNOTE:first programmer\\, 1843\r\n";
  // Written by hand because card() cannot produce a middle name, a prefix, a second ORG part or a
  // TEL of another type, the details an update could lose.
  std::string text = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:a\r\nN:Lovelace;Ada;Augusta;Countess;\r\n"
                     "FN:Ada Lovelace\r\nORG:Engines;Analytical\r\nTEL;TYPE=cell:555-0100\r\n" +
                     extra + "END:VCARD\r\n";
  PlanInput in = input({{1, person("Ada", "King", "555-0100", "Engines")}},
                       {known("a.vcf", ADA, {"555-0100"})}, {unchanged(text)});
  Plan p = plan_sync(in);
  // An ASSERT, because the lines below index the first step and would read past the end of an
  // empty plan.
  ASSERT_EQ(p.steps.size(), 1u);
  ASSERT_EQ(p.steps[0].remote, CardStep::UPDATE);
  const std::string& out = p.steps[0].text;
  EXPECT_NE(out.find(extra), std::string::npos) << out;
  // Only the last-name part of N is replaced; "Augusta" and "Countess" have no counterpart in the
  // record and must survive.
  EXPECT_NE(out.find("N:King;Ada;Augusta;Countess;\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("FN:Ada King\r\n"), std::string::npos) << out;
  // The record's company is just "Engines" and equals the base, so the ORG line must keep its
  // second part.
  EXPECT_NE(out.find("ORG:Engines;Analytical\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("TEL;TYPE=cell:555-0100\r\n"), std::string::npos) << out;
}

// Nothing changed on either side: no step at all.
TEST(SyncPlan, NothingChangedPlansNothing) {
  // Uses a bare CardNow in place of unchanged(), so the plan has to come out empty with no card
  // text supplied.
  PlanInput in = input({{1, ADA}}, {known("a.vcf", ADA, {"555-0100"})}, {CardNow{}});
  // The same ETag that known() stores.
  in.now[0].etag = "\"1\"";
  Plan p = plan_sync(in);
  EXPECT_TRUE(p.steps.empty());
  EXPECT_TRUE(p.lines.empty());
  EXPECT_EQ(p.deletes_here + p.deletes_there, 0);
}

}  // namespace
