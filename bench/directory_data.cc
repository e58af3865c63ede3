// The benchmarks' directory data (see directory_data.h). The shape: names drawn with Zipf
// weights (first names offset 6, last names offset 8, companies offset 4 and exponent 0.9),
// so the commonest last name holds about 4 % of the records; case and blank variants and code
// page 437 letters in the proportions below; telephones from fifteen national formats in
// fixed proportions, each number unique (a scrambled walk through its format's numbers; a
// format whose numbers run out is dropped).

#include "directory_data.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "bench_util.h"

namespace {

// Position is rank: words() keeps the order of the text and zipf_cum() gives earlier entries more
// weight, so James (1/6) is drawn a little more often than John (1/7). Moving, adding or removing
// a name changes which records get which names. Each literal ends with a blank so that joined
// lines do not run two names together. The last name has exactly 20 characters and fills
// DirRecord::first with no zero byte after it.
const char* const kFirstNames =
    "James John Robert Michael William David Richard Joseph Thomas Charles Christopher "
    "Daniel Matthew Anthony Mark Donald Steven Paul Andrew Joshua Kenneth Kevin Brian "
    "George Timothy Ronald Edward Jason Jeffrey Ryan Jacob Gary Nicholas Eric Jonathan "
    "Stephen Larry Justin Scott Brandon Benjamin Samuel Gregory Alexander Frank Patrick "
    "Raymond Jack Dennis Jerry Tyler Aaron Jose Adam Nathan Henry Douglas Zachary Peter "
    "Kyle Walter Ethan Jeremy Harold Keith Christian Roger Noah Gerald Carl Terry Sean "
    "Austin Arthur Lawrence Jesse Dylan Bryan Joe Jordan Billy Bruce Albert Willie Gabriel "
    "Logan Alan Juan Wayne Roy Ralph Randy Eugene Vincent Russell Louis Bobby Philip "
    "Johnny Mary Patricia Jennifer Linda Elizabeth Barbara Susan Jessica Sarah Karen Lisa "
    "Nancy Betty Margaret Sandra Ashley Kimberly Emily Donna Michelle Carol Amanda Dorothy "
    "Melissa Deborah Stephanie Rebecca Sharon Laura Cynthia Kathleen Amy Angela Shirley "
    "Anna Brenda Pamela Emma Nicole Helen Samantha Katherine Christine Debra Rachel Carolyn "
    "Janet Catherine Maria Heather Diane Ruth Julie Olivia Joyce Virginia Victoria Kelly "
    "Lauren Christina Joan Evelyn Judith Megan Andrea Cheryl Hannah Jacqueline Martha "
    "Gloria Teresa Ann Sara Madison Frances Kathryn Janice Jean Abigail Alice Judy Sophia "
    "Grace Denise Amber Doris Marilyn Danielle Beverly Isabella Theresa Diana Natalie "
    "Charlotte Marie Kayla Alexis Lori Hans Klaus Wolfgang Dieter Horst Helmut Uwe Manfred "
    "Gerhard Werner Heinz Karl Stefan Markus Matthias Tobias Florian Lukas Felix Jonas "
    "Leon Maximilian Sebastian Torsten Sven Dirk Ralf Heike Sabine Petra Monika Ursula "
    "Renate Gabriele Ingrid Brigitte Claudia Susanne Birgit Anja Katrin Stefanie Julia "
    "Lena Sophie Leonie Johanna Greta Frieda Ilse Gisela Hildegard Elke Silke Ute Karin "
    "Pierre Michel Philippe Alain Nicolas Christophe Laurent Olivier Julien Francois "
    "Sylvie Isabelle Nathalie Celine Aurelie Chantal Monique Camille Manon Chloe Louise "
    "Mathilde Giuseppe Giovanni Antonio Mario Luigi Francesco Marco Alessandro Lorenzo "
    "Matteo Giulia Francesca Chiara Alessia Sofia Carlos Miguel Javier Alejandro Pablo "
    "Diego Sergio Carmen Lucia Elena Pilar Isabel Rosa Lars Nils Erik Olaf Astrid Sigrid "
    "Freya Magnus Piotr Pawel Tomasz Katarzyna Agnieszka Ivan Dmitri Sergei Olga Natasha "
    "Tatiana Mehmet Ahmet Ayse Fatma Mustafa Ali Hiroshi Yuki Kenji Wei Li Mei Raj Priya "
    "Arjun Ananya Kwame Amara Chidi Al Ed Bo Jo Eve Ida Ina Max Tom Tim Ben Sam Kim Ute "
    "Jean-Luc Jean-Pierre Anne-Marie Marie-Claire Hans-Peter Karl-Heinz Klaus-Dieter "
    "Ann-Kathrin Jean-Baptiste Mary_Ann Jo_Ann Billy_Bob Mary_Lou Anna_Maria Jose_Luis "
    "Juan_Carlos Maria_del_Carmen D'Arcy D'Andre Ja'Net O'Neal De'Shawn "
    "Maximilian-Alexander ";

// Also ranked by position, and also the source of the personal names inside make_companies(), so a
// change here alters the companies too. Wolfeschlegelsteinhausenberger has 30 characters, the
// whole width of DirRecord::last.
const char* const kLastNames =
    "Smith Johnson Williams Brown Jones Garcia Miller Davis Rodriguez Martinez Hernandez "
    "Lopez Gonzalez Wilson Anderson Thomas Taylor Moore Jackson Martin Lee Perez Thompson "
    "White Harris Sanchez Clark Ramirez Lewis Robinson Walker Young Allen King Wright "
    "Scott Torres Nguyen Hill Flores Green Adams Nelson Baker Hall Rivera Campbell "
    "Mitchell Carter Roberts Gomez Phillips Evans Turner Diaz Parker Cruz Edwards Collins "
    "Reyes Stewart Morris Morales Murphy Cook Rogers Gutierrez Ortiz Morgan Cooper Peterson "
    "Bailey Reed Kelly Howard Ramos Kim Cox Ward Richardson Watson Brooks Chavez Wood James "
    "Bennett Gray Mendoza Ruiz Hughes Price Alvarez Castillo Sanders Patel Myers Long Ross "
    "Foster Jimenez Powell Jenkins Perry Russell Sullivan Bell Coleman Butler Henderson "
    "Barnes Fisher Vasquez Simmons Romero Jordan Patterson Alexander Hamilton Graham "
    "Reynolds Griffin Wallace Moreno West Cole Hayes Bryant Herrera Gibson Ellis Tran "
    "Medina Aguilar Stevens Murray Ford Castro Marshall Owens Harrison Fernandez McDonald "
    "Woods Washington Kennedy Wells Vargas Henry Chen Freeman Webb Tucker Guzman Burns "
    "Crawford Olson Simpson Porter Hunter Gordon Mendez Silva Shaw Snyder Mason Dixon "
    "Munoz Hunt Hicks Holmes Palmer Wagner Black Robertson Boyd Rose Stone Salazar Fox "
    "Warren Mills Meyer Rice Schmidt Garza Daniels Ferguson Nichols Stephens Soto Weaver "
    "Ryan Gardner Payne Grant Dunn Spencer Hawkins Arnold Pierce Hansen Peters Santos Hart "
    "Bradley Knight Elliott Cunningham Duncan Armstrong Hudson Carroll Lane Riley Andrews "
    "Berry Perkins Hoffman Johnston Matthews Richards Willis Carpenter Lawrence "
    "Smithers Smithson Smithfield Smithe Smithwick Smith-Jones Smyth Johns Johnstone "
    "Johnsen Williamson Wilkins Wilkinson Willard Anders Andersen Andersson Petersen "
    "Petersson Berg Berger Bergmann Bergstrom Bergen Schmid Schmidtke Schmitt Schmitz "
    "Schmidt-Weber Hoff Hoffmann Fisch Fischer Fischbach MacDonald MacDougall McDougall "
    "MacKenzie McKenzie Mc_Kenzie Muller Mueller Meier Mayer Maier Meyerhoff Becker Weber "
    "Schulz Schultz Schulze Koch Wolf Wolff Wolfe Klein Kleinert Neumann Schwarz Schwarzer "
    "Zimmermann Zimmer Braun Brauner Hartmann Lange Krause Lehmann Werner Jung Hahn Vogel "
    "Keller Frank O'Brien O'Connor O'Neill O'Reilly O'Sullivan O'Hara D'Angelo D'Souza "
    "Dell'Acqua N'Diaye Lloyd-Webber Garcia-Lopez Meyer-Ebrecht Bourne-Taylor "
    "Leutheusser-Schnarrenberger von_Berg van_der_Meer de_la_Cruz di_Marco da_Silva "
    "le_Roux van_Dijk von_Trapp de_Vries ten_Brink von_Neumann da_Costa dos_Santos "
    "al-Hassan el-Amin Van_Buren De_Luca Le_Blanc St._John Del_Rosario "
    "Wolfeschlegelsteinhausenberger Pham Wang Zhang Liu Yang Huang Zhao Wu Zhou Sato "
    "Suzuki Takahashi Tanaka Watanabe Park Choi Singh Kumar Sharma Gupta Khan Ali Yilmaz "
    "Kaya Demir Sahin Kowalski Nowak Wisniewski Ivanov Petrov Smirnov Novak Horvat Rossi "
    "Russo Ferrari Esposito Bianchi Romano Colombo Ricci Marino Greco Dubois Durand "
    "Lefebvre Moreau Laurent Simon Michel Leroy Roux Fontaine Jansen de_Jong Bakker Visser "
    "Smit Janssens Peeters Nielsen Jensen Larsen Johansson Karlsson Nilsson Eriksson "
    "Lindqvist Virtanen Korhonen Ng Wu Ma Ho Yu Li Le Do ";

const char* const kCoWords =
    "Acme Apex Atlas Summit Pioneer Global United Northern Pacific Central Metro "
    "Allied Premier Sterling Phoenix Orion Zenith Vertex Nova Crescent Harbor Liberty Eagle "
    "Falcon Cedar Maple Oak Riverside Lakeside Highland Silver Golden Blue_Sky Red_Rock "
    "Green_Valley Iron Granite Crystal Alpha Beta Delta Omega Quantum Fusion Evergreen "
    "Bright Rapid Prime Keystone Beacon Compass Anchor Horizon Meridian Northstar Redwood "
    "Sunrise Westside Eastgate Southern Coastal Capital Union Heritage ";

const char* const kCoTrades =
    "Systems Software Consulting Logistics Electric Plumbing Bakery Motors Insurance "
    "Travel Print Media Builders Dental Pharma Foods Textiles Engineering Realty Services "
    "Solutions Partners Trading Supplies Labs Networks Design Catering Security Transport "
    "Florist Optics Robotics Analytics Shipping Roofing Garden Audio Books Furniture ";

const char* const kCoTowns =
    "Springfield Riverton Bergheim Kingston Fairview Greenville Bristol Dover "
    "Hamburg Koeln Lyon Turin Leeds Denver Austin Boston Portland Salem Bremen Basel ";

const char* const kCp437First[] = {"J\x81rgen", "Bj\x94rn", "K\x84the", "J\x94rg", "G\x81nter",
                                   "B\x84rbel", "S\x94ren", "G\x94ran", "Hans-J\x81rgen", "J\x81rg"};
// Some literals are cut in two after a hex escape because the next letter (c or d) is itself a hex
// digit and would be read as part of the escape.
const char* const kCp437Last[] = {"M\x81ller", "J\x84ger", "Schr\x94" "der", "K\x94hler", "Kr\x81ger",
                                  "Fr\x94hlich", "B\x84" "cker", "H\x84hnel", "W\x94hler", "G\x81nther",
                                  "M\x81ller-L\x81" "denscheidt", "D\x81rr", "Sch\x81tz", "L\x94we",
                                  "N\x84gele", "M\x81hlbauer"};
const char* const kCp437Company[] = {"M\x81ller Bau GmbH", "B\x84" "ckerei Schr\x94" "der",
                                     "K\x94hler & S\x94hne KG", "Gr\x81n Logistik AG",
                                     "Sch\x81tz Elektro", "J\x84ger Reisen"};
const char* const kCoSuffixes[] = {"Inc.", "Ltd", "GmbH", "AG", "LLC", "Corp.", "Co.", "KG", "S.A.",
                                   "B.V.", "& Co. KG", "Group", "plc", "Ltd.", "SARL", "S.p.A."};
// Entered before the generated companies, so they are in the list whatever the generator yields.
// Several differ only in case or ending (ACME, Acme, acme corp., Acme Corp.), which gives
// near-equal keys. The longest have 30 characters, the limit that make_companies() accepts.
const char* const kCoFixed[] = {
    "International Business Systems", "O'Reilly Media", "Smith & Smithers", "Johnson & Johnson",
    "Procter & Gamble", "AT&T", "3M", "Ernst & Young", "Marks & Spencer", "Mom's Diner",
    "Joe's Garage", "St. Mary's Hospital", "Dr. Oetker", "Ben & Jerry's", "H&M", "Toys 'R' Us",
    "Rock-Solid Builders", "self-employed", "retired", "n/a", "ACME", "acme corp.", "Acme",
    "Acme Corp.", "Acme Corporation", "Acme Corporation International"};

// Twenty areas, so a format with four free digits holds 20 * 10,000 = 200,000 numbers. Within one
// list the areas must have the same length, since PhoneFormat wants prefixes of one length.
const char* const kUsAreas[] = {"212", "213", "312", "415", "617", "202", "305", "404", "503", "206",
                                "512", "602", "702", "713", "718", "801", "808", "907", "919", "973"};
const char* const kDeAreas3[] = {"030", "040", "089", "069"};
// Used by two formats, one with a blank and one with a slash after the area; the separator alone
// keeps their numbers apart.
const char* const kDeAreas4[] = {"0221", "0211", "0711", "0341", "0351",
                                 "0511", "0911", "0201", "0231", "0421"};
const char* const kDeAreas5[] = {"06221", "07071", "03641", "09131", "05251"};

// Words of a list: split at blanks, '_' standing for a blank inside a name, repeats dropped.
std::vector<std::string> words(const char* text) {
  // The vector keeps the order of the text, which becomes the rank; the set only answers whether a
  // word was seen.
  std::vector<std::string> out;
  std::set<std::string> seen;
  const char* p = text;
  while (*p) {
    while (*p == ' ') ++p;
    const char* start = p;
    while (*p && *p != ' ') ++p;
    // Blanks at the end of the text lead here with nothing left to read; without this an empty
    // name would join the list.
    if (p == start) break;
    std::string w(start, p);
    // Done before the test for repeats, so names are compared in their final form.
    std::replace(w.begin(), w.end(), '_', ' ');
    // The first occurrence wins and keeps its rank: Ute and Wu stand twice in their lists but are
    // drawn with one weight each.
    if (seen.insert(w).second) out.push_back(w);
  }
  return out;
}

// Running sums of the weights 1 / (i + offset)^s, left unnormalised because pick() scales its draw
// by the last sum. With offset 8 and s 1 they start 0.125, 0.236, 0.336. The offset flattens the
// head: the second entry has 8/9 of the first one's weight, where offset 1 would give it half. It
// must be above zero, or the first weight divides by zero.
std::vector<double> zipf_cum(size_t n, double offset, double s) {
  std::vector<double> cum;
  double t = 0;
  for (size_t i = 0; i < n; ++i) {
    t += 1.0 / __builtin_pow(double(i) + offset, s);
    cum.push_back(t);
  }
  return cum;
}

// A uniform draw in [0, 1) from the generator.
double unit(Rng& rng) { return double(rng.next() >> 11) * (1.0 / 9007199254740992.0); }

// Draws an index with the weights behind cum, by binary search for the first sum above u. With
// sums 0.125, 0.236, ... a u of 0.1 gives 0 and a u of 0.125 gives 1. cum must not be empty.
size_t pick(const std::vector<double>& cum, Rng& rng) {
  double u = unit(rng) * cum.back();
  size_t i = size_t(std::upper_bound(cum.begin(), cum.end(), u) - cum.begin());
  // Keeps the index inside the list should rounding ever bring u up to the last sum.
  return i < cum.size() ? i : cum.size() - 1;
}

// ASCII letters only, independent of the locale; bytes of code page 437 pass through unchanged.
std::string lower(std::string s) {
  for (char& c : s) if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}
std::string upper(std::string s) {
  for (char& c : s) if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// Each number of range(size) once, in a scrambled order: a bijection on b-bit numbers (odd
// multiply, add, xorshift), cycle-walked into range(size).
struct UniquePool {
  // used counts the numbers handed out and is also the next input to the scramble.
  // directory_prepare() compares it with size before each take().
  uint64_t size = 0, used = 0, mask = 0, m1 = 0, c1 = 0, m2 = 0, c2 = 0;
  int s1 = 0, s2 = 0;
  UniquePool(uint64_t n, Rng& rng) : size(n) {
    // b becomes the smallest width, at least 4 bits, with 2^b >= n. For n = 10,000 it is 14
    // (16,384 values), so more than half of the values are in range and take() seldom needs many
    // rounds.
    int b = 4;
    while ((uint64_t(1) << b) < n) ++b;
    mask = (uint64_t(1) << b) - 1;
    // The low bit is forced on because only an odd multiplier can be undone modulo a power of two;
    // an even one would send two inputs to the same value and numbers would repeat.
    m1 = (rng.next() & mask) | 1;
    c1 = rng.next() & mask;
    m2 = (rng.next() & mask) | 1;
    c2 = rng.next() & mask;
    // Both shifts are at least 2 for b >= 4. A shift of zero would turn x ^= x >> s into zero for
    // every x.
    s1 = b / 2;
    s2 = (b + 2) / 3;
  }
  // Call only while used < size. Then the start lies in range, and since the steps permute the
  // b-bit numbers, the walk must come back into range, at the latest at its own start. Different
  // starts end at different values. Past size, a walk could return a number already given or never
  // end.
  uint64_t take() {
    uint64_t x = used++;
    for (;;) {
      // Overflow of the 64-bit product does no harm: the mask keeps only the low b bits, and those
      // are exact.
      x = (x * m1 + c1) & mask;
      x ^= x >> s1;
      x = (x * m2 + c2) & mask;
      x ^= x >> s2;
      if (x < size) return x;
    }
  }
};

// One shape of telephone number. The weight is relative to the sum of all weights, which is 98
// here, so 22 means about 22.4 %. Characters of digits other than 'd' are copied as they stand,
// such as the x and the blank in "dddd xdd".
struct PhoneFormat {
  double weight;
  std::vector<std::string> prefixes;  // all of one length
  std::string digits;                 // 'd' one digit
};

// Puts each area between two fixed texts: "(" and ") 555-" around 212 give "(212) 555-".
std::vector<std::string> with_areas(const char* const* areas, size_t n, const char* before,
                                    const char* after) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(std::string(before) + areas[i] + after);
  return out;
}

// A pool prevents repeats only within its own format, so two formats must never be able to produce
// the same text; these differ in length or in the place of their punctuation. A number may have at
// most 17 characters, the width of the field, and the +33 format uses all of them. Adding,
// removing or reordering formats changes the whole table.
std::vector<PhoneFormat> phone_formats() {
  const size_t us = std::size(kUsAreas);
  return {
      {22, {"555-"}, "dddd"},
      {14, with_areas(kUsAreas, us, "", "-555-"), "dddd"},
      {8, with_areas(kUsAreas, us, "(", ") 555-"), "dddd"},
      {4, with_areas(kUsAreas, us, "+1 ", " 555 "), "dddd"},
      {2, with_areas(kUsAreas, us, "", "-555-"), "dddd xdd"},
      {10, with_areas(kDeAreas3, std::size(kDeAreas3), "", " "), "ddddddd"},
      {8, with_areas(kDeAreas4, std::size(kDeAreas4), "", " "), "dddddd"},
      {3, with_areas(kDeAreas5, std::size(kDeAreas5), "", " "), "ddddd"},
      {3, with_areas(kDeAreas4, std::size(kDeAreas4), "", "/"), "dddddd"},
      {3, {""}, "ddddddd"},
      {6, {"+49 30 ", "+49 40 ", "+49 89 ", "+49 69 "}, "ddddddd"},
      {6, {"+49 151 ", "+49 160 ", "+49 170 ", "+49 171 ", "+49 176 "}, "dddddddd"},
      {4, {"+44 20 "}, "dddd dddd"},
      {3, {"+33 1 ", "+33 2 ", "+33 3 ", "+33 4 ", "+33 5 "}, "dd dd dd dd"},
      {2, {"+41 44 ", "+41 31 "}, "ddd dd dd"},
  };
}

// Builds up to 2500 different companies from patterns over the word lists and the last names. The
// generator's draws are taken in a fixed order, so one more or one fewer draw changes all
// companies after it.
std::vector<std::string> make_companies(Rng& rng, const std::vector<std::string>& last_names) {
  std::vector<std::string> plain;
  for (const auto& n : last_names) {
    // Only names of 1 to 12 plain letters are used in companies; a blank, hyphen or apostrophe
    // rules a name out.
    bool alpha = !n.empty() && n.size() <= 12;
    for (char c : n) alpha = alpha && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
    if (alpha) plain.push_back(n);
  }
  std::vector<std::string> co_words = words(kCoWords), trades = words(kCoTrades), towns = words(kCoTowns);
  std::vector<std::string> out;
  std::set<std::string> seen;
  // Silently refuses repeats and texts over 30 characters, the width of DirRecord::company, so no
  // company is cut later and two entries cannot become equal by cutting. "Springfield Engineering
  // & Co. KG" has 32 characters and is refused.
  auto add = [&](const std::string& s) {
    if (!s.empty() && s.size() <= 30 && seen.insert(s).second) out.push_back(s);
  };
  for (const char* s : kCoFixed) add(s);
  auto any = [&](const std::vector<std::string>& v) -> const std::string& { return v[rng.below(v.size())]; };
  // Refused candidates still count as tries, so the loop ends even if the patterns yield too few
  // new names.
  for (int tries = 0; out.size() < 2500 && tries < 100000; ++tries) {
    // All of these are drawn on every try, whether or not the chosen pattern uses them; only the
    // patterns with a third name or a town draw once more.
    const std::string &w = any(co_words), &t = any(trades), &l1 = any(plain), &l2 = any(plain);
    std::string s_ = kCoSuffixes[rng.below(std::size(kCoSuffixes))];
    switch (rng.below(12)) {
      case 0: add(w + " " + t + " " + s_); break;
      case 1: add(l1 + " & Sons"); break;
      case 2: add(l1 + " " + t); break;
      case 3: add(l1 + " & " + l2); break;
      case 4: add(l1 + ", " + l2 + " & " + any(plain)); break;
      case 5: add(w + " " + t); break;
      case 6: add("Dr. " + l1); break;
      case 7: add(l1 + " Bros."); break;
      case 8: add(any(towns) + " " + t + " " + s_); break;
      case 9: add(l1 + " " + s_); break;
      case 10: add(l1 + "-" + l2 + " " + s_); break;
      default: add(w + " " + s_); break;
    }
  }
  // A Fisher-Yates shuffle. Position decides how often a company is drawn, so without it the fixed
  // companies would hold the highest ranks.
  for (size_t i = out.size(); i > 1; --i) std::swap(out[i - 1], out[rng.below(i)]);
  return out;
}

// Each cum_ vector runs parallel to its list, entry for entry. ready covers the lists and sums
// only; the telephones are filled separately by directory_prepare(), and their number is the count
// of records prepared.
struct Directory {
  std::vector<std::string> firsts, lasts, companies;
  std::vector<double> cum_first, cum_last, cum_company;
  std::vector<std::array<char, 17>> telephones;
  bool ready = false;
};

// The one shared instance, its lists built at the first call. That lets names_of() work without
// directory_prepare().
Directory& directory() {
  static Directory d;
  if (!d.ready) {
    d.firsts = words(kFirstNames);
    d.lasts = words(kLastNames);
    // A generator of its own with a fixed seed, so the companies do not depend on how many
    // telephones are drawn.
    Rng co_rng(7919 * 1 + 17);
    d.companies = make_companies(co_rng, d.lasts);
    d.cum_first = zipf_cum(d.firsts.size(), 6, 1.0);
    d.cum_last = zipf_cum(d.lasts.size(), 8, 1.0);
    d.cum_company = zipf_cum(d.companies.size(), 4, 0.9);
    d.ready = true;
  }
  return d;
}

}  // namespace

// A text of width characters or more leaves no zero byte in the field, so read it back with
// field_text() rather than as a C string.
void fill_field(char* field, size_t width, const std::string& text) {
  memset(field, 0, width);
  memcpy(field, text.data(), std::min(text.size(), width));
}

void directory_prepare(long count) {
  Directory& d = directory();
  // A table that is already long enough is kept, so a smaller count never shortens it.
  if (long(d.telephones.size()) >= count) return;
  // Drawn again from the start each time, so the table does not depend on earlier calls.
  d.telephones.clear();
  d.telephones.reserve(size_t(count));
  Rng rng(104729 + 3);
  std::vector<PhoneFormat> formats = phone_formats();
  std::vector<UniquePool> pools;
  std::vector<double> weights;
  // pools and weights run parallel to formats. Each pool takes its constants from the same
  // generator that later draws the numbers, so the order of the formats matters here too.
  for (const auto& f : formats) {
    uint64_t n = f.prefixes.size();
    // Counts the format's numbers: prefixes times ten for each free digit, for example 20 * 10^4 =
    // 200,000.
    for (char c : f.digits) if (c == 'd') n *= 10;
    pools.emplace_back(n, rng);
    weights.push_back(f.weight);
  }
  for (long i = 0; i < count; ++i) {
    size_t k = 0;
    // Repeats until a format with numbers left is drawn. The total is summed anew because a format
    // that ran out has lost its weight.
    for (;;) {
      double total = 0;
      for (double w : weights) total += w;
      // Comparing with exact zero works because spent weights are set to 0 and the others are
      // whole numbers.
      if (total == 0) {
        fprintf(stderr, "out of unique telephone numbers\n");
        exit(1);
      }
      double u = unit(rng) * total;
      // Walks u down through the weights: with all formats alive, u = 25 leaves 3 after the first
      // (22) and falls below zero at the second (14), so k is 1. A weight of zero is stepped over,
      // since subtracting it leaves u as it was.
      for (k = 0; k + 1 < weights.size() && (u -= weights[k]) >= 0; ++k) {
      }
      while (weights[k] == 0) --k;  // rounding at the top end
      // Must come before take(), which relies on a number being left. The "555-" format has only
      // 10,000 numbers and is spent after roughly 45,000 records; from then on the others share
      // its part.
      if (pools[k].used < pools[k].size) break;
      weights[k] = 0;  // run out: never drawn again
    }
    const PhoneFormat& f = formats[k];
    uint64_t v = pools[k].take();
    uint64_t np = f.prefixes.size();
    // Splits v into a prefix (remainder) and the free digits (quotient), so different v give
    // different texts. With 20 prefixes, v = 45 gives prefix 5 and digits 2: "202-555-0002".
    uint64_t digits = v / np;
    std::string text = f.prefixes[v % np];
    std::string tail = f.digits;
    // Filled from the right, so small values get leading zeros. The digits always suffice, because
    // v is below prefixes * 10^digits.
    for (size_t j = tail.size(); j-- > 0;) {
      if (tail[j] == 'd') {
        tail[j] = char('0' + digits % 10);
        digits /= 10;
      }
    }
    text += tail;
    std::array<char, 17> t{};
    memcpy(t.data(), text.data(), std::min(text.size(), t.size()));
    d.telephones.push_back(t);
  }
}

namespace {

// The fields of record i but its telephone.
void names_of(long i, std::string* f_out, std::string* l_out, std::string* c_out) {
  Directory& d = directory();
  // A generator seeded from i alone, so any record can be made without those before it. The draws
  // below share it: an added or moved draw changes the fields after it.
  Rng rng(uint64_t(i) * 0x9E3779B97F4A7C15ULL + 1);
  std::string f = d.firsts[pick(d.cum_first, rng)];
  std::string l = d.lasts[pick(d.cum_last, rng)];
  std::string c = d.companies[pick(d.cum_company, rng)];
  double r = unit(rng);
  // The limits are cumulative: 2 % lower case, 0.5 % upper case, 0.5 % empty, the rest as listed.
  if (r < 0.02) f = lower(f);
  else if (r < 0.025) f = upper(f);
  else if (r < 0.03) f.clear();  // no first name
  r = unit(rng);
  // 1.5 % lower case, 1 % upper case, and 0.3 % that lose the last name and the first name
  // together.
  if (r < 0.015) l = lower(l);
  else if (r < 0.025) l = upper(l);
  else if (r < 0.028) f = l = "";  // a company only
  r = unit(rng);
  if (r < 0.05) c.clear();  // about one in twenty: no company
  else if (r < 0.06) c = lower(c);
  // Comes last and replaces a whole field, undoing any change of case or emptying of that field
  // above. Of these 0.6 % of the records, 40 % get a first name, 45 % a last name and 15 % a
  // company.
  if (unit(rng) < 0.006) {  // a code page 437 letter
    r = unit(rng);
    if (r < 0.4) f = kCp437First[rng.below(std::size(kCp437First))];
    else if (r < 0.85) l = kCp437Last[rng.below(std::size(kCp437Last))];
    else c = kCp437Company[rng.below(std::size(kCp437Company))];
  }
  *f_out = f;
  *l_out = l;
  *c_out = c;
}

}  // namespace

DirRecord directory_record(long i) {
  Directory& d = directory();
  std::string f, l, c;
  names_of(i, &f, &l, &c);
  // Not initialised, but the three fills and the telephone copy write every byte; the record has
  // no padding (97 bytes).
  DirRecord rec;
  fill_field(rec.first, sizeof rec.first, f);
  fill_field(rec.last, sizeof rec.last, l);
  fill_field(rec.company, sizeof rec.company, c);
  // The telephone is the one field that cannot be computed from i, so an index outside the
  // prepared table ends the program instead of giving a record without one. The sign is tested
  // first because a negative i would turn into a huge size_t.
  if (i < 0 || size_t(i) >= d.telephones.size()) {
    fprintf(stderr, "directory_record(%ld): telephones prepared for %zu records\n", i, d.telephones.size());
    exit(1);
  }
  memcpy(rec.telephone, d.telephones[size_t(i)].data(), sizeof rec.telephone);
  return rec;
}

// strnlen stops at the width, as a full field has no zero byte at its end.
std::string field_text(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

// Goes through directory_record(), so i must be below the prepared count or the program exits.
std::string telephone_of(long i) {
  DirRecord r = directory_record(i);
  return field_text(r.telephone, sizeof r.telephone);
}

std::string last_name_of(long i) {
  std::string f, l, c;
  names_of(i, &f, &l, &c);
  // The same cut that fill_field() makes for DirRecord::last, so the result equals the stored key.
  return l.substr(0, 30);
}

namespace {

const char* const kPlainFirst[] = {"James",  "Mary",     "John",    "Patricia",
                                   "Robert", "Jennifer", "Michael", "Linda"};
const char* const kPlainLast[] = {"Smith", "Johnson", "Williams", "Brown",
                                  "Jones", "Garcia",  "Miller",   "Davis"};
const char* const kPlainCompany[] = {"Acme Corporation", "Globex", "Initech", "Umbrella", "Hooli",
                                     ""};

}  // namespace

// 7919 shares no factor with 10,000,000, so the remainders differ for all i from 0 to 9,999,999
// while neighbouring records get distant numbers: 1 gives 555-0007919 and 1263 gives 555-0001697.
std::string plain_telephone_of(long i) {
  char text[18];
  snprintf(text, sizeof text, "555-%07ld", (i * 7919) % 10000000);
  return text;
}

// last_suffixes must be at least 1, since it is the range of a draw. With 8 last names there are 8
// * last_suffixes different keys, which sets how long the runs of equal names are.
DirRecord plain_record(long i, int last_suffixes) {
  DirRecord r;
  Rng rng(uint64_t(i) * 0x9E3779B97F4A7C15ULL + 1);
  fill_field(r.first, sizeof r.first,
             kPlainFirst[rng.below(std::size(kPlainFirst))] + std::to_string(rng.below(50)));
  fill_field(r.last, sizeof r.last,
             kPlainLast[rng.below(std::size(kPlainLast))] + std::string("-") +
                 std::to_string(rng.below(uint64_t(last_suffixes))));
  fill_field(r.telephone, sizeof r.telephone, plain_telephone_of(i));
  fill_field(r.company, sizeof r.company, kPlainCompany[rng.below(std::size(kPlainCompany))]);
  return r;
}
