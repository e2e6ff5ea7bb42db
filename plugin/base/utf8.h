// The one UTF-8 validity rule of the service, shared by the JSON reader, the
// JSON writer and the log's quoting: shortest forms only, no surrogates,
// nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvane {

// Length of the sequence a byte begins (1 to 4), or 0 for a byte that begins
// none (a continuation byte, C0, C1, F5 to FF).
inline std::size_t utf8LengthFromLead(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// Length of the valid UTF-8 sequence starting at s[i] (1 to 4), or 0 when the
// bytes there do not form one. When `rune` is given it receives the code point
// of a valid sequence.
inline std::size_t utf8SequenceAt(std::string_view s, std::size_t i, char32_t* rune = nullptr) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = s.size() - i;
  char32_t r = 0;
  std::size_t len = 0;
  if (c < 0x80) {
    r = c;
    len = 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    if (n < 2 || (b(i + 1) & 0xC0) != 0x80) return 0;
    r = (char32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    if ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) > 0x9F)) return 0;
    r = (char32_t(c & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    len = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    if ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) > 0x8F)) return 0;
    r = (char32_t(c & 0x07) << 18) | (char32_t(b(i + 1) & 0x3F) << 12) | (char32_t(b(i + 2) & 0x3F) << 6) |
        (b(i + 3) & 0x3F);
    len = 4;
  } else {
    return 0;
  }
  if (rune) *rune = r;
  return len;
}

}  // namespace orvane
