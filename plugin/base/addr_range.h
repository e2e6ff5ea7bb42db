// IP addresses and address ranges ("192.0.2.7", "10.0.0.0/8", "2001:db8::/32")
// for the settings that name trusted peers, and the client address a chain of
// trusted reverse proxies reports in X-Forwarded-For.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// An IPv4 address is kept as its IPv4-mapped IPv6 form, so that a peer seen on
// a dual-stack socket ("::ffff:192.0.2.7") matches an IPv4 range.
struct IPAddress {
  std::array<std::uint8_t, 16> bytes{};
};

struct AddressRange {
  IPAddress base;
  int bits = 128;  // prefix length over the 16 bytes
};

// "192.0.2.7", "::1", "::ffff:192.0.2.7", "[2001:db8::1]"; false for anything else.
bool parseIPAddress(std::string_view text, IPAddress& out);
// The canonical text: dotted quad for IPv4 (mapped or not), RFC 5952 for IPv6.
std::string ipAddressText(const IPAddress& a);

// A list of addresses and CIDR ranges separated by commas and/or blanks. False
// (with the offending entry in `bad`) when an entry is neither.
bool parseAddressRanges(std::string_view list, std::vector<AddressRange>& out, std::string& bad);
bool inRanges(const std::vector<AddressRange>& ranges, const IPAddress& a);
// As inRanges for an address text; false when it is no address.
bool textInRanges(const std::vector<AddressRange>& ranges, std::string_view address);

// The client behind trusted proxies: the X-Forwarded-For values (all headers,
// in order) are read from the right; the first address that is not in
// `trusted` is the client. When every hop is trusted, the left-most one; when
// an entry is not an address, the hop that added it (the last trusted one).
// `peer` is the TCP peer and must itself be trusted for this to be called.
std::string forwardedClient(const std::vector<std::string_view>& forwardedFor, std::string_view peer,
                            const std::vector<AddressRange>& trusted);

}  // namespace orvane
