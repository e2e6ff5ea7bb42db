// SipHash-2-4 with a 128-bit result: a keyed hash of a short text, for
// telling texts apart without keeping them (an attacker who does not know the
// key can neither predict the hash nor build two texts with the same one).
#pragma once

#include <cstddef>

namespace orvane {

// The 16-byte SipHash-2-4 of `size` bytes at `data` under the 16-byte `key`,
// written to `out` in the published byte order. Allocates nothing.
void sipHash128(const unsigned char key[16], const void* data, std::size_t size, unsigned char out[16]);

}  // namespace orvane
