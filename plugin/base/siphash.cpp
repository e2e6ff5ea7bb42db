// SipHash-2-4, 128-bit output: two compression rounds per 8-byte word, four
// finalization rounds per 8 bytes of output, words read little-endian.
#include "plugin/base/siphash.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace orvane {

namespace {

// Words are little-endian; on a little-endian host (the usual case) these are
// plain 8-byte moves.
std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  // memcpy lets `p` have any alignment, which a cast to a 64-bit pointer would not.
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

void store64(unsigned char* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

// `b` must stay within 1 to 63, since a shift by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  // The word goes into v3 before the two rounds and into v0 after them; both halves are needed for
  // the standard result.
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }

  std::uint64_t squeeze() {
    round();
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

}  // namespace

void sipHash128(const unsigned char key[16], const void* data, std::size_t size, unsigned char out[16]) {
  const std::uint64_t k0 = load64(key), k1 = load64(key + 8);
  // The extra 0xee in v1, with the 0xee and 0xdd below, selects the 128-bit variant; without them
  // the output would differ from it.
  State s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull ^ 0xee, k0 ^ 0x6c7967656e657261ull,
          k1 ^ 0x7465646279746573ull};
  const auto* p = static_cast<const unsigned char*>(data);
  const std::size_t whole = size - size % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load64(p + i));
  unsigned char tail[8] = {};
  std::memcpy(tail, p + whole, size % 8);
  // The tail holds at most 7 bytes, so the top byte is free for the size modulo 256. This word is
  // absorbed even when the tail is empty: 19 bytes make two whole words plus 3 tail bytes, 16
  // bytes make two plus a word with only the size.
  s.absorb(load64(tail) | static_cast<std::uint64_t>(size) << 56);
  s.v2 ^= 0xee;
  store64(out, s.squeeze());
  // The second half continues from the state the first squeeze left, so the two cannot be swapped.
  s.v1 ^= 0xdd;
  store64(out + 8, s.squeeze());
}

}  // namespace orvane
