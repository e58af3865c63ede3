// libFuzzer target for the WebDAV answers: any bytes are read as a multistatus or an error
// body, as the CardDAV client reads a server's answer. Everything must end in a result or a
// refusal, never a crash, a hang or an entity expanded without bound.
//
// Run (see scripts/test.sh):
//   build-fuzz-carddav/fuzz_dav_xml -max_total_time=30 src/carddav/fuzz_xml_corpus

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/base_text.h"
#include "text/text.h"
#include "carddav/carddav.h"
#include "carddav/dav_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DavAnswer answer;
  std::string error;
  if (!dav_parse_answer(reinterpret_cast<const char*>(data), size, &answer, &error)) {
    // A refusal's message is shown on a terminal: never a control byte in it.
    for (unsigned char c : error)
      if (c < 0x20 || c == 0x7F) abort();
    return 0;
  }
  size_t total = answer.sync_token.size();
  for (const DavItem& item : answer.items) {
    total += item.href.size() + item.etag.size() + item.address_data.size();
    text_escape_for_terminal(item.href);
    text_escape_for_terminal(item.display_name);
  }
  // Nothing an answer holds can be larger than the answer: no entity was expanded.
  if (total > size) abort();
  return 0;
}
