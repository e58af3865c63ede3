// Cards as the directory sees them, and the changes a sync makes to them: a card's names and
// numbers read through the card model as the import reads them (a company card fills only
// the company; a card without names in N splits its FN), and written back with only the
// values that changed, every other property and component as it came.

#include <algorithm>

#include "base/base_text.h"
#include "phone/phone.h"
#include "sync/sync_internal.h"
#include "text/text.h"

bool same_names(const Values& a, const Values& b) {
  return a.f[F_FIRST] == b.f[F_FIRST] && a.f[F_LAST] == b.f[F_LAST] &&
         a.f[F_COMPANY] == b.f[F_COMPANY];
}

std::string stored_form(int encoding, FieldId f, const std::string& utf8) {
  return text_stored_to_utf8(encoding, directory_stored_value(encoding, f, utf8).bytes);
}

bool number_storable(int encoding, const std::string& number) {
  if (number.empty()) return false;
  StoredValue v = directory_stored_value(encoding, F_TELEPHONE, number);
  return !v.transliterated && !v.replaced && !v.cut &&
         text_stored_to_utf8(encoding, v.bytes) == number;
}

std::string number_key(const std::string& number, const std::string& region) {
  char key[PHONE_KEY_SIZE];
  int r = phone_index_key(number.c_str(), region.c_str(), key);
  if (r == PHONE_BAD_ARGUMENT) r = phone_index_key(number.c_str(), "", key);
  // A text whose key would not fit compares as itself (no key of a stored number is such).
  return r == PHONE_OK || r == PHONE_NOT_A_NUMBER ? std::string(key) : "=" + number;
}

bool same_number(const std::string& a, const std::string& b, const std::string& region) {
  return a == b || number_key(a, region) == number_key(b, region);
}

std::string describe(const Values& v) {
  std::string who = v.f[F_FIRST];
  if (!who.empty() && !v.f[F_LAST].empty()) who += " ";
  who += v.f[F_LAST];
  if (who.empty()) who = v.f[F_COMPANY];
  if (who.empty()) return v.f[F_TELEPHONE].empty() ? "a card without names" : v.f[F_TELEPHONE];
  return v.f[F_TELEPHONE].empty() ? who : who + " (" + v.f[F_TELEPHONE] + ")";
}

CardView card_view(const VcardCard& card) {
  CardView v;
  v.kind = vcard_kind(card);
  v.uid = trim_blanks(vcard_uid(card));
  v.raw = vcard_names(card);
  VcardPerson person = vcard_person(card);
  v.first = person.first;
  v.last = person.last;
  v.company = person.company;
  for (const VcardTel& t : person.numbers) v.tels.push_back(CardTel{t.index, t.number});
  return v;
}

bool card_read(const std::string& text, VcardCard* card, CardView* view, std::string* error) {
  std::vector<VcardCard> cards;
  if (vcard_read(text, "", &cards, error) != VCARD_OK) return false;
  if (cards.size() != 1) {
    *error = std::to_string(cards.size()) + " cards in one";
    return false;
  }
  *card = cards[0];
  *view = card_view(*card);
  return true;
}

Values card_names(const CardView& view, int encoding) {
  Values v;
  v.f[F_FIRST] = stored_form(encoding, F_FIRST, view.first);
  v.f[F_LAST] = stored_form(encoding, F_LAST, view.last);
  v.f[F_COMPANY] = stored_form(encoding, F_COMPANY, view.company);
  return v;
}

bool card_apply(VcardCard* card, const CardEdit& edit, std::string* text, std::string* error) {
  auto failed = [&](const char* what, const std::string& value) {
    *error = std::string("the card cannot take the ") + what + " \"" + value + "\"";
    return false;
  };
  if (edit.names &&
      vcard_set_names(card, edit.first, edit.last, edit.company, nullptr) != VCARD_OK)
    return failed("names", edit.first + " " + edit.last + " / " + edit.company);
  for (const auto& [index, number] : edit.set_tel)
    if (vcard_set_tel(card, index, number) != VCARD_OK) return failed("number", number);
  // Removed from the last, so that each index still names the TEL it named when read.
  std::vector<int> removals = edit.remove_tel;
  std::sort(removals.rbegin(), removals.rend());
  for (int index : removals)
    if (vcard_remove_tel(card, index) != VCARD_OK) return failed("removal of TEL", std::to_string(index));
  for (const std::string& number : edit.add_tel)
    if (vcard_add_tel(card, number, nullptr) != VCARD_OK) return failed("number", number);
  *text = vcard_text(*card);
  return true;
}

std::string card_of_record(const Values& v) {
  VcardCard card;
  if (vcard_new("3.0", card_uid(v.f[F_TELEPHONE]), v.f[F_FIRST], v.f[F_LAST], v.f[F_COMPANY],
                {v.f[F_TELEPHONE]}, &card) != VCARD_OK)
    return "";
  return vcard_text(card);
}
