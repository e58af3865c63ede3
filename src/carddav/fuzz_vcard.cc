// libFuzzer target for the card model: any bytes are read as vCards. Whatever reads must come
// back out byte for byte; every card is then changed the ways a sync changes cards (a number
// set, one added, one removed, the names and company set), and what the changes wrote must
// read again, with the values set. Everything must end in a result, never a crash, a hang or
// an abort other than these checks' own.
//
// Run (see scripts/test.sh):
//   build-fuzz-carddav/fuzz_vcard -max_total_time=30 src/carddav/fuzz_vcard_corpus

#include <cstdint>
#include <cstdlib>
#include <string>

#include "carddav/vcard.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

std::vector<std::string> numbers(const VcardCard& card) {
  std::vector<std::string> out;
  for (const VcardTel& t : vcard_tels(card)) out.push_back(t.number);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<VcardCard> cards;
  std::string error;
  if (vcard_read(text, "fuzz", &cards, &error) != VCARD_OK) return 0;
  std::string back;
  for (const VcardCard& c : cards) back += vcard_text(c);
  check(back == text);
  for (size_t k = 0; k < cards.size() && k < 4; ++k) {
    VcardCard card = cards[k];
    vcard_uid(card);
    vcard_kind(card);
    vcard_unheld_properties(card);
    std::vector<VcardTel> tels = vcard_tels(card);
    if (!tels.empty()) check(vcard_set_tel(&card, 0, "+49 30 1234567") == VCARD_OK);
    int added = -1;
    check(vcard_add_tel(&card, "555-0101 ext 7", &added) == VCARD_OK);
    if (tels.size() > 1) check(vcard_remove_tel(&card, 1) == VCARD_OK);
    bool changed = false;
    check(vcard_set_names(&card, "J\xC3\xBCrgen", "M\xC3\xBCller", "Acme; Ltd", &changed) ==
          VCARD_OK);
    std::vector<VcardCard> again;
    check(vcard_read(vcard_text(card), "", &again, &error) == VCARD_OK);
    check(again.size() == 1);
    VcardNames a = vcard_names(card), b = vcard_names(again[0]);
    check(a.given == "J\xC3\xBCrgen" && a.family == "M\xC3\xBCller" && a.org == "Acme; Ltd");
    check(b.given == a.given && b.family == a.family && b.org == a.org && b.fn == a.fn);
    check(numbers(card) == numbers(again[0]));
  }
  return 0;
}
