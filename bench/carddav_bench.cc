// The CardDAV client against the transfer's floor, on a Radicale of its own on loopback with
// 10,000 cards: every card listed and fetched, three ways (sync-collection bringing the cards,
// sync-collection then addressbook-multiget in batches, PROPFIND then multiget), against
// downloading the same cards in one REPORT with curl (one addressbook-multiget naming every
// card, the least a first sync must move); and a look that finds nothing changed (the address
// book's PROPFIND and the listing from the token kept). The requests of each are counted.
// Engines interleaved, the median of the runs. No sync peer is packaged for this machine, so
// the floor is the peer: the targets are the sync's, 2x for the first sync's transfer and
// 0.5 s for a sync that finds nothing changed. Then the whole program: `kestrano sync` of the
// same address book into an empty directory (the first sync: every card listed, matched and
// stored as a record with its state, in batches of the journal) against the same floor, and
// `kestrano sync` again when nothing changed, each with its requests.
//
//   carddav_bench [--quick] [--kestrano PATH]
// --quick: 1,000 cards. --kestrano: the program (default: the one beside the benchmark).

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/test_command.h"
#include "bench_util.h"
#include "carddav/carddav.h"
#include "carddav/carddav_test_util.h"
#include "carddav/vcard.h"

namespace {

const char* const first_names[] = {"James", "Mary", "John", "Patricia", "Robert", "Jennifer",
                                   "Michael", "Linda", "William", "Elizabeth", "David", "Barbara"};
const char* const last_names[] = {"Smith", "Johnson", "Williams", "Brown", "Jones", "Garcia",
                                  "Miller", "Davis", "Rodriguez", "Martinez", "Wilson", "Moore"};

[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "carddav_bench: %s\n", what.c_str());
  exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Timed {
  double seconds = 0;
  long requests = 0;
};

// The requests a sync's summary reports ("... (12 requests)"), or -1.
long requests_of(const std::string& out) {
  size_t at = out.rfind(" request");
  if (at == std::string::npos) return -1;
  size_t open = out.rfind('(', at);
  return open == std::string::npos ? -1 : std::atol(out.c_str() + open + 1);
}

// A target's verdict; the targets are set for 10,000 cards, and a quick run of fewer says so
// instead (its start-up costs weigh more than they would).
const char* verdict(bool met, long cards) {
  if (cards != 10000) return "(the target is set for 10,000 cards)";
  return met ? "met" : "NOT met";
}

}  // namespace

int main(int argc, char** argv) {
  long cards = 10000;
  std::string kestrano;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) cards = 1000;
    else if (std::strcmp(argv[i], "--kestrano") == 0 && i + 1 < argc) kestrano = argv[++i];
    else die(std::string("unknown option ") + argv[i] + " (carddav_bench [--quick] [--kestrano PATH])");
  }
  kestrano = program_path(argv[0], kestrano);
  if (kestrano.empty()) die("no kestrano program beside carddav_bench (--kestrano PATH)");
  printf("load before: %s\n", load_average().c_str());
  const int runs = 3;
  RadicaleServer server;
  std::string why;
  if (!server.start(false, &why)) die(why);
  if (!server.add_user("bench", "secret") ||
      !server.make_addressbook("bench", "secret", "contacts", &why))
    die("no address book: " + why);

  // The cards, written straight into Radicale's storage: what a phone would have put there.
  printf("putting %ld cards into Radicale's storage ...\n", cards);
  Rng rng(7);
  std::vector<std::string> hrefs;
  std::string folder = server.collection_folder("bench", "contacts");
  for (long i = 0; i < cards; ++i) {
    char tel[24], uid[32];
    snprintf(tel, sizeof tel, "+44 20 %04ld %04ld", (i * 7919) % 10000, i % 10000);
    snprintf(uid, sizeof uid, "card-%06ld", i);
    VcardCard card;
    if (vcard_new("3.0", uid, first_names[rng.below(12)], last_names[rng.below(12)], "Acme", {tel},
                  &card) != VCARD_OK)
      die("vcard_new");
    std::ofstream(folder + "/" + uid + ".vcf", std::ios::binary) << vcard_text(card);
    hrefs.push_back(std::string("/bench/contacts/") + uid + ".vcf");
  }
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<C:addressbook-multiget xmlns:D=\"DAV:\" "
      "xmlns:C=\"urn:ietf:params:xml:ns:carddav\">\n"
      "<D:prop><D:getetag/><C:address-data/></D:prop>\n";
  for (const std::string& h : hrefs) body += "<D:href>" + h + "</D:href>\n";
  body += "</C:addressbook-multiget>\n";
  std::ofstream(server.dir().file("multiget.xml")) << body;
  std::ofstream(server.dir().file("netrc")) << "machine 127.0.0.1 login bench password secret\n";
  chmod(server.dir().file("netrc").c_str(), 0600);

  DavSettings settings;
  settings.url = server.base_url() + "bench/contacts/";
  settings.netrc_path = server.dir().file("netrc");

  // The floor: one REPORT of every card, by curl.
  std::string floor_command =
      "curl -s -S -o /dev/null -w '%{size_download}' -u bench:secret -X REPORT -H 'Depth: 1' "
      "-H 'Content-Type: application/xml' --data-binary @" +
      server.dir().file("multiget.xml") + " " + settings.url;
  long long floor_bytes = 0;
  auto floor = [&]() {
    std::string out;
    double t0 = now_seconds();
    if (run_command(floor_command, &out) != 0) die("curl: " + out);
    double t = now_seconds() - t0;
    floor_bytes = std::atoll(out.c_str());
    return t;
  };
  // Ours: the address book found, every card listed, every card fetched (those the listing
  // did not bring).
  DavCollectionState state;
  enum Way { WITH_CARDS, SYNC_THEN_MULTIGET, PROPFIND_THEN_MULTIGET };
  auto first_sync = [&](Way way, Timed* timed) {
    DavSettings s = settings;
    s.force_propfind = way == PROPFIND_THEN_MULTIGET;
    double t0 = now_seconds();
    DavSession* session = nullptr;
    std::string error;
    if (dav_open(s, &session, &error) != DAV_OK) die(error);
    DavAddressBook book;
    DavListing listing;
    DavFetch fetch;
    if (dav_find_addressbook(session, &book, nullptr, &error) != DAV_OK ||
        dav_list(session, book, {}, way == WITH_CARDS, &listing, &error) != DAV_OK)
      die(error);
    std::vector<std::string> wanted;
    long had = 0;
    for (const DavCardRef& r : listing.changed) {
      if (r.has_text) ++had;
      else wanted.push_back(r.href);
    }
    if (dav_fetch(session, book, wanted, &fetch, &error) != DAV_OK) die(error);
    timed->seconds = now_seconds() - t0;
    timed->requests = dav_request_count(session);
    if (had + long(fetch.cards.size()) != cards)
      die("fetched " + std::to_string(had + long(fetch.cards.size())) + " cards");
    if (way == SYNC_THEN_MULTIGET) state.sync_token = listing.state.sync_token;
    if (way == PROPFIND_THEN_MULTIGET) state.ctag = listing.state.ctag;
    dav_close(session);
  };
  auto nothing_changed = [&](bool propfind, Timed* timed) {
    DavSettings s = settings;
    s.force_propfind = propfind;
    double t0 = now_seconds();
    DavSession* session = nullptr;
    std::string error;
    DavAddressBook book;
    DavListing listing;
    if (dav_open(s, &session, &error) != DAV_OK ||
        dav_find_addressbook(session, &book, nullptr, &error) != DAV_OK ||
        dav_list(session, book, state, true, &listing, &error) != DAV_OK)
      die(error);
    timed->seconds = now_seconds() - t0;
    timed->requests = dav_request_count(session);
    if (!listing.unchanged) die("the listing saw a change");
    dav_close(session);
  };

  // Radicale reads every card once into its cache; that first look is not measured.
  Timed warm;
  first_sync(SYNC_THEN_MULTIGET, &warm);
  floor();
  std::vector<double> floors, with_cards, syncs, propfinds, quiet_syncs, quiet_propfinds;
  Timed by_cards, by_sync, by_propfind, quiet_sync, quiet_propfind;
  for (int r = 0; r < runs; ++r) {
    floors.push_back(floor());
    first_sync(WITH_CARDS, &by_cards);
    with_cards.push_back(by_cards.seconds);
    first_sync(SYNC_THEN_MULTIGET, &by_sync);
    syncs.push_back(by_sync.seconds);
    first_sync(PROPFIND_THEN_MULTIGET, &by_propfind);
    propfinds.push_back(by_propfind.seconds);
    nothing_changed(false, &quiet_sync);
    quiet_syncs.push_back(quiet_sync.seconds);
    nothing_changed(true, &quiet_propfind);
    quiet_propfinds.push_back(quiet_propfind.seconds);
  }
  double f = median(floors), c = median(with_cards), a = median(syncs), b = median(propfinds);
  double qa = median(quiet_syncs), qb = median(quiet_propfinds);
  printf(
      "\nevery card of %ld from Radicale on loopback (median of %d interleaved runs; %lld bytes in "
      "one REPORT)\n",
      cards, runs, floor_bytes);
  printf("  %-56s %8.3f s  %5ld requests\n", "curl: one addressbook-multiget of every card (floor)",
         f, 1L);
  printf("  %-56s %8.3f s  %5ld requests  %.2fx\n", "ours: find, sync-collection with the cards", c,
         by_cards.requests, c / f);
  printf("  %-56s %8.3f s  %5ld requests  %.2fx\n", "ours: find, sync-collection, multiget by 100",
         a, by_sync.requests, a / f);
  printf("  %-56s %8.3f s  %5ld requests  %.2fx\n",
         "ours: find, ctag, PROPFIND of ETags, multiget by 100", b, by_propfind.requests, b / f);
  printf(
      "  first sync's transfer (sync-collection with the cards): target <= 2.0x the floor   %s\n",
      verdict(c / f <= 2.0, cards));
  printf("\nnothing changed, %ld cards (median of %d)\n", cards, runs);
  printf("  %-56s %8.3f s  %5ld requests\n", "ours: find, sync-collection from the token", qa,
         quiet_sync.requests);
  printf("  %-56s %8.3f s  %5ld requests\n", "ours: find, ctag (PROPFIND listing)", qb,
         quiet_propfind.requests);
  printf("  target <= 0.5 s (sync-collection)   %s\n", verdict(qa <= 0.5, cards));

  // The whole program: kestrano sync into an empty directory, then again with nothing changed.
  std::string home = server.dir().file("home");
  mkdir(home.c_str(), 0755);
  std::ofstream(home + "/.netrc") << "machine 127.0.0.1 login bench password secret\n";
  chmod((home + "/.netrc").c_str(), 0600);
  std::vector<double> firsts, agains;
  long first_requests = 0, again_requests = 0;
  for (int r = 0; r < runs; ++r) {
    std::string dir = server.dir().file("directory" + std::to_string(r));
    mkdir(dir.c_str(), 0755);
    std::string command = "HOME='" + home + "' '" + kestrano + "' -C '" + dir + "' sync " +
                          settings.url + " 2>&1";
    std::string out;
    double t0 = now_seconds();
    if (run_command(command, &out) != 0) die("kestrano sync: " + out);
    firsts.push_back(now_seconds() - t0);
    first_requests = requests_of(out);
    t0 = now_seconds();
    if (run_command(command, &out) != 0) die("kestrano sync again: " + out);
    agains.push_back(now_seconds() - t0);
    again_requests = requests_of(out);
    if (out.find("nothing to change") == std::string::npos) die("the second sync changed: " + out);
    floors.push_back(floor());
  }
  double ks = median(firsts), kq = median(agains), kf = median(floors);
  printf("\nkestrano sync, the whole program, %ld cards (median of %d; the floor again beside it)\n",
         cards, runs);
  printf("  %-56s %8.3f s  %5ld requests\n", "curl: one addressbook-multiget of every card (floor)",
         kf, 1L);
  printf("  %-56s %8.3f s  %5ld requests  %.2fx\n",
         "kestrano sync: the first, into an empty directory", ks, first_requests, ks / kf);
  printf("  %-56s %8.3f s  %5ld requests\n", "kestrano sync: again, nothing changed", kq,
         again_requests);
  printf("  first sync: target <= 2.0x the floor   %s\n", verdict(ks / kf <= 2.0, cards));
  printf("  nothing changed: target <= 0.5 s   %s\n", verdict(kq <= 0.5, cards));
  printf("load after: %s\n", load_average().c_str());
  return 0;
}
