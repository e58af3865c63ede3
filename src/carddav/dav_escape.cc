// Text from a server made safe for the terminal. This folder's own until the program has one
// escape helper for every text from outside; then dav_escape becomes a call of it.

#include <cstdio>

#include "base/base_text.h"
#include "carddav/carddav.h"

std::string dav_escape(const std::string& text) {
  std::string out;
  auto hex = [&](unsigned char b) {
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\x%02x", b);
    out += buf;
  };
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    long cp = decode_utf8(text, &i);
    if (cp < 0) {
      hex(static_cast<unsigned char>(text[start]));
    } else if (cp < 0x20 || cp == 0x7F) {
      hex(static_cast<unsigned char>(cp));
    } else if (cp >= 0x80 && cp <= 0x9F) {
      // A C1 control: its two UTF-8 bytes shown, as a terminal would act on either form.
      for (size_t k = start; k < i; ++k) hex(static_cast<unsigned char>(text[k]));
    } else {
      out.append(text, start, i - start);
    }
  }
  return out;
}
