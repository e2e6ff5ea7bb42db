// SipHash-2-4 with 128-bit output against the reference implementation's
// vectors: key 00 01 .. 0f, message 00 01 .. (n-1), for lengths on both sides
// of the 8-byte word boundaries (the tail word carries the length).
#include "plugin/base/siphash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace orvane {
namespace {

std::string hex(const unsigned char* p, std::size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

TEST(SipHash128, ReferenceVectors) {
  struct Case {
    std::size_t length;
    const char* hash;
  };
  const Case cases[] = {
      {0, "a3817f04ba25a8e66df67214c7550293"},  {1, "da87c1d86b99af44347659119b22fc45"},
      {7, "a1f1ebbed8dbc153c0b84aa61ff08239"},  {8, "3b62a9ba6258f5610f83e264f31497b4"},
      {9, "264499060ad9baabc47f8b02bb6d71ed"},  {15, "5493e99933b0a8117e08ec0f97cfc3d9"},
      {16, "6ee2a4ca67b054bbfd3315bf85230577"}, {17, "473d06e8738db89854c066c47ae47740"},
      {63, "5150d1772f50834a503e069a973fbd7c"},
  };
  unsigned char key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i);
  // One byte past an aligned start, so word reads at odd addresses are covered.
  std::vector<unsigned char> buffer(1 + 64);
  unsigned char* message = buffer.data() + 1;
  for (int i = 0; i < 64; ++i) message[i] = static_cast<unsigned char>(i);
  for (const Case& c : cases) {
    unsigned char out[16];
    std::memset(out, 0, sizeof out);
    sipHash128(key, message, c.length, out);
    EXPECT_EQ(hex(out, sizeof out), c.hash) << "length " << c.length;
  }
}

// The key changes the result: one bit of the key flipped gives another hash
// of the same text.
TEST(SipHash128, EachKeyBitMatters) {
  const std::string text = "a-token-of-forty-three-characters-in-length";
  unsigned char key[16] = {};
  unsigned char base[16];
  sipHash128(key, text.data(), text.size(), base);
  for (int bit = 0; bit < 128; ++bit) {
    unsigned char flipped[16] = {};
    flipped[bit / 8] = static_cast<unsigned char>(1u << (bit % 8));
    unsigned char out[16];
    sipHash128(flipped, text.data(), text.size(), out);
    EXPECT_NE(std::memcmp(out, base, sizeof out), 0) << "key bit " << bit;
  }
}

}  // namespace
}  // namespace orvane
