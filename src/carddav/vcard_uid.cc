// The cards' identities: SHA-1 (FIPS 180-4) and the version 5 UUIDs of RFC 4122 that give
// each record's card the same UID whenever it is exported or synced.

#include <cstdint>
#include <cstring>

#include "carddav/vcard.h"

// The cards' namespace: the version 5 UUID of the URL namespace and "urn:kestrano:telephone".
const unsigned char telephone_namespace[16] = {0xbb, 0x75, 0x19, 0x22, 0x83, 0x4f, 0x56, 0x96,
                                               0xb7, 0xde, 0x98, 0xad, 0x2b, 0xda, 0xb3, 0x8f};

// ---------------------------------------------------------------- SHA-1
namespace {

// n must be from 1 to 31, since a shift of a 32-bit value by 32 is undefined. The callers here use
// 1, 5 and 30.
uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Mixes one 64-byte block into h, which carries the state from block to block, so blocks must be
// given in order.
void sha1_block(uint32_t h[5], const unsigned char* block) {
  uint32_t w[80];
  // Puts the words together by shifts, high byte first, so the result does not depend on the
  // machine's byte order.
  for (int t = 0; t < 16; ++t)
    w[t] = uint32_t(block[4 * t]) << 24 | uint32_t(block[4 * t + 1]) << 16 |
           uint32_t(block[4 * t + 2]) << 8 | uint32_t(block[4 * t + 3]);
  for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    uint32_t temp = rotl(a, 5) + f + e + k + w[t];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = temp;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

}  // namespace

void sha1(const unsigned char* data, size_t length, unsigned char digest[20]) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  size_t full = length / 64;
  for (size_t b = 0; b < full; ++b) sha1_block(h, data + 64 * b);
  // What is left after the full blocks, at most 63 bytes, plus the 80 mark and the 8-byte length,
  // can take two blocks. The zeros set here are the padding.
  unsigned char tail[128] = {};
  size_t rest = length - 64 * full;
  std::memcpy(tail, data + 64 * full, rest);
  tail[rest] = 0x80;
  // 55 bytes left over give 55 + 1 + 8 = 64 and fit one block; 56 need 65 and so take two.
  size_t tail_length = rest + 1 + 8 <= 64 ? 64 : 128;
  uint64_t bits = uint64_t(length) * 8;
  // The length in bits fills the last 8 bytes, high byte first.
  for (int i = 0; i < 8; ++i) tail[tail_length - 1 - size_t(i)] = static_cast<unsigned char>(bits >> (8 * i));
  sha1_block(h, tail);
  if (tail_length == 128) sha1_block(h, tail + 64);
  for (int i = 0; i < 5; ++i)
    for (int k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<unsigned char>(h[i] >> (24 - 8 * k));
}

std::string uuid_v5(const unsigned char space[16], const std::string& name) {
  std::string input(reinterpret_cast<const char*>(space), 16);
  input += name;
  unsigned char d[20];
  sha1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), d);
  // Only the first 16 of the 20 digest bytes are used. This keeps the low four bits: AB becomes
  // 5B.
  d[6] = static_cast<unsigned char>((d[6] & 0x0F) | 0x50);  // version 5
  d[8] = static_cast<unsigned char>((d[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

// The UID depends on the exact bytes of the text, so the same number written differently gets
// another. Changing the namespace would change the UIDs of cards already exported.
std::string card_uid(const std::string& telephone_utf8) {
  return uuid_v5(telephone_namespace, telephone_utf8);
}
