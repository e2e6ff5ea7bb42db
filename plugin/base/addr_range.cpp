// IP addresses and CIDR ranges of the settings that name trusted peers, and the
// client address read from X-Forwarded-For behind trusted proxies.
#include "plugin/base/addr_range.h"

#include <arpa/inet.h>

#include <cstring>

#include "plugin/base/text.h"

namespace orvane {

namespace {

bool isMappedV4(const IPAddress& a) {
  static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.bytes.data(), prefix, sizeof prefix) == 0;
}

bool parseAddressOnly(std::string_view text, IPAddress& out, bool& v4) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // The upper bound leaves room in `buf` for the NUL that inet_pton needs.
  if (text.empty() || text.size() > 45) return false;
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  out = IPAddress{};
  in_addr a4{};
  if (::inet_pton(AF_INET, buf, &a4) == 1) {
    out.bytes[10] = out.bytes[11] = 0xff;
    std::memcpy(out.bytes.data() + 12, &a4, 4);
    v4 = true;
    return true;
  }
  v4 = false;
  return ::inet_pton(AF_INET6, buf, out.bytes.data()) == 1;
}

bool parseRange(std::string_view entry, AddressRange& out) {
  std::size_t slash = entry.find('/');
  bool v4 = false;
  if (!parseAddressOnly(entry.substr(0, slash), out.base, v4)) return false;
  const int width = v4 ? 32 : 128;
  int bits = width;
  if (slash != std::string_view::npos) {
    std::string_view digits = entry.substr(slash + 1);
    // Three digits at most keep `bits` under 1000, so the sum below cannot overflow before the
    // width check.
    if (digits.empty() || digits.size() > 3) return false;
    bits = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      bits = bits * 10 + (c - '0');
    }
    if (bits > width) return false;
  }
  out.bits = bits + (v4 ? 96 : 0);
  return true;
}

bool rangeHolds(const AddressRange& r, const IPAddress& a) {
  int whole = r.bits / 8;
  if (std::memcmp(r.base.bytes.data(), a.bytes.data(), static_cast<std::size_t>(whole)) != 0) return false;
  int rest = r.bits % 8;
  // Also keeps a full 128-bit prefix from reading bytes[16], past the end of the array.
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (r.base.bytes[whole] & mask) == (a.bytes[whole] & mask);
}

}  // namespace

bool parseIPAddress(std::string_view text, IPAddress& out) {
  bool v4 = false;
  return parseAddressOnly(text, out, v4);
}

std::string ipAddressText(const IPAddress& a) {
  char buf[INET6_ADDRSTRLEN];
  if (isMappedV4(a)) return ::inet_ntop(AF_INET, a.bytes.data() + 12, buf, sizeof buf) ? buf : "";
  return ::inet_ntop(AF_INET6, a.bytes.data(), buf, sizeof buf) ? buf : "";
}

bool parseAddressRanges(std::string_view list, std::vector<AddressRange>& out, std::string& bad) {
  out.clear();
  while (!list.empty()) {
    std::size_t end = list.find_first_of(", \t");
    std::string_view entry = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
    // Separators in a row, as in "a, b", give empty entries.
    if (entry.empty()) continue;
    AddressRange r;
    if (!parseRange(entry, r)) {
      bad.assign(entry);
      // `out` keeps the ranges parsed before the bad entry.
      return false;
    }
    out.push_back(r);
  }
  return true;
}

bool inRanges(const std::vector<AddressRange>& ranges, const IPAddress& a) {
  for (const auto& r : ranges)
    if (rangeHolds(r, a)) return true;
  return false;
}

bool textInRanges(const std::vector<AddressRange>& ranges, std::string_view address) {
  IPAddress a;
  return parseIPAddress(address, a) && inRanges(ranges, a);
}

std::string forwardedClient(const std::vector<std::string_view>& forwardedFor, std::string_view peer,
                            const std::vector<AddressRange>& trusted) {
  IPAddress hop;
  std::string client = parseIPAddress(peer, hop) ? ipAddressText(hop) : std::string(peer);
  for (auto h = forwardedFor.rbegin(); h != forwardedFor.rend(); ++h) {
    std::string_view list = *h;
    while (!list.empty()) {
      std::size_t comma = list.rfind(',');
      std::string_view entry = trimBlanks(comma == std::string_view::npos ? list : list.substr(comma + 1));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(0, comma);
      if (entry.empty()) continue;
      if (!parseIPAddress(entry, hop)) return client;
      client = ipAddressText(hop);
      if (!inRanges(trusted, hop)) return client;
    }
  }
  return client;
}

}  // namespace orvane
