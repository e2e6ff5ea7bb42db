// Text helpers: white-space trimming and case-insensitive comparison.
#include "plugin/base/text.h"

namespace orvane {

std::string_view trimmedView(std::string_view s) {
  // Most names and lines begin and end with a plain character.
  auto plain = [](unsigned char c) { return c > 0x20 && c < 0x80; };
  // Control characters, blanks and bytes from 0x80 up are not plain, so a name that starts or ends
  // with a non-ASCII letter takes the full scan below and may still come back unchanged.
  if (s.empty() || (plain(static_cast<unsigned char>(s.front())) && plain(static_cast<unsigned char>(s.back()))))
    return s;
  // Length of a white-space character at s[i] (0 when there is none there).
  auto spaceAt = [&](size_t i) -> size_t {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    std::string_view rest = s.substr(i);
    // U+0085 and U+00A0; the three-byte cases below are U+1680, U+3000, U+2000 to U+200A, U+2028,
    // U+2029, U+202F and U+205F.
    if (rest.starts_with("\xC2\x85") || rest.starts_with("\xC2\xA0")) return 2;
    if (rest.starts_with("\xE1\x9A\x80") || rest.starts_with("\xE3\x80\x80")) return 3;
    if (rest.size() >= 3 && c == 0xE2) {
      unsigned char c1 = static_cast<unsigned char>(rest[1]), c2 = static_cast<unsigned char>(rest[2]);
      if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
      if (c1 == 0x81 && c2 == 0x9F) return 3;
    }
    return 0;
  };
  size_t b = 0;
  while (b < s.size()) {
    size_t n = spaceAt(b);
    if (n == 0) break;
    b += n;
  }
  size_t e = s.size();
  // Stopping at `b` makes a text of nothing but white space come out empty.
  while (e > b) {
    // Step back over one UTF-8 sequence and test it.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
    size_t n = spaceAt(start);
    // The white space must end exactly at `e`. For "a" followed by E3 80 80, `e` is 4, `start`
    // backs up to 1 and 1 + 3 matches; a blank followed by a stray 0x80 gives length 1 and is
    // kept.
    if (n == 0 || start + n != e) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::string trimSpace(std::string_view s) { return std::string(trimmedView(s)); }

bool usableName(std::string_view name) {
  // Trimming only ever shortens, so equal sizes mean nothing was removed.
  return !name.empty() && name[0] != '#' && trimmedView(name).size() == name.size();
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The items are views into `text`, which must outlive them.
std::vector<std::string_view> listItems(std::string_view text) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  // `start` may equal the size after a trailing comma: "a," gives "a", then an empty item that is
  // dropped, and `start` becomes 3, which ends the loop.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = trimmedView(text.substr(start, comma - start));
    start = comma + 1;
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z are folded; bytes of non-ASCII letters must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool percentDecode(std::string_view in, std::string& out, PercentRules rules) {
  // `out` is emptied first, so `in` must not be a view into it.
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+' && rules.plusIsBlank) {
      out.push_back(' ');
      continue;
    }
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Both digits must lie inside the text, so "%4" at the end counts as malformed.
    const int hi = i + 2 < in.size() ? hexDigit(in[i + 1]) : -1;
    const int lo = hi >= 0 ? hexDigit(in[i + 2]) : -1;
    if (lo < 0) {
      // `out` keeps what was decoded up to here, so callers must not use it after false.
      if (!rules.lenient) return false;
      // Only the "%" is copied; the characters after it are read afresh, so "%%41" becomes "%A".
      out.push_back(c);
      continue;
    }
    const char d = static_cast<char>(hi * 16 + lo);
    if (d == '/' && rules.keepEncodedSlash)
      out.append(in.substr(i, 3));
    else
      out.push_back(d);
    // Skips the two digits, the loop's own step having covered the "%"; a decoded "%" is therefore
    // never decoded again: "%2541" gives "%41".
    i += 2;
  }
  return true;
}

}  // namespace orvane
