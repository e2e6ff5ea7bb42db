// Address ranges of the trust settings and the client address read from a
// chain of trusted proxies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/base/addr_range.h"

namespace orvane {
namespace {

// Records a failure naming the refused entry, but still returns what was parsed, so the calling
// test runs on.
std::vector<AddressRange> ranges(const char* list) {
  std::vector<AddressRange> out;
  std::string bad;
  EXPECT_TRUE(parseAddressRanges(list, out, bad)) << list << ": " << bad;
  return out;
}

TEST(AddressRangeTest, ParsesListsAndNamesTheBadEntry) {
  struct Case {
    const char* list;
    bool ok;
    const char* bad;
    std::size_t count;
  };
  const Case cases[] = {
      {"", true, "", 0},
      {" 10.0.0.1 ", true, "", 1},
      {"10.0.0.0/8, 192.168.1.0/24 ::1,2001:db8::/32", true, "", 4},
      {"[::1]", true, "", 1},
      {"0.0.0.0/0", true, "", 1},
      {"10.0.0.0/33", false, "10.0.0.0/33", 0},
      {"::/129", false, "::/129", 0},
      {"10.0.0.1/", false, "10.0.0.1/", 0},
      {"10.0.0.1/-1", false, "10.0.0.1/-1", 0},
      {"10.0.0.1, proxy.example", false, "proxy.example", 0},
      {"10.0.0", false, "10.0.0", 0},
      {"010.0.0.1", false, "010.0.0.1", 0},
  };
  for (const auto& c : cases) {
    // Fresh for each row, so neither ranges nor a bad entry can carry over from the row before.
    std::vector<AddressRange> out;
    std::string bad;
    EXPECT_EQ(parseAddressRanges(c.list, out, bad), c.ok) << c.list;
    EXPECT_EQ(bad, c.bad) << c.list;
    // What a refused list leaves in out is not laid down here.
    if (c.ok) EXPECT_EQ(out.size(), c.count) << c.list;
  }
}

TEST(AddressRangeTest, Membership) {
  const auto list = ranges("10.0.0.0/8 192.168.1.128/25 2001:db8::/32 ::1 203.0.113.9");
  struct Case {
    const char* address;
    bool in;
  };
  const Case cases[] = {
      {"10.1.2.3", true},          {"11.0.0.1", false},
      {"192.168.1.128", true},     {"192.168.1.255", true},
      {"192.168.1.127", false},    {"::ffff:10.9.9.9", true},  // a dual-stack socket's form
      {"2001:db8:ffff::1", true},  {"2001:db9::1", false},
      {"::1", true},               {"::2", false},
      {"203.0.113.9", true},       {"203.0.113.10", false},
      {"", false},                 {"not-an-address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(textInRanges(list, c.address), c.in) << c.address;
  EXPECT_TRUE(textInRanges(ranges("0.0.0.0/0"), "198.51.100.1"));
  EXPECT_FALSE(textInRanges(ranges("0.0.0.0/0"), "2001:db8::1"));  // IPv4 ranges hold no IPv6 address
  // The reverse does not hold: the widest IPv6 range takes in an IPv4 client.
  EXPECT_TRUE(textInRanges(ranges("::/0"), "198.51.100.1"));
}

TEST(AddressRangeTest, ForwardedClientIsTheRightMostUntrustedHop) {
  const auto trusted = ranges("10.0.0.0/8");
  struct Case {
    const char* what;
    std::vector<std::string_view> xff;
    const char* client;
  };
  const Case cases[] = {
      {"no header: the proxy itself", {}, "10.0.0.1"},
      {"one client", {"203.0.113.7"}, "203.0.113.7"},
      {"a spoofed left part is skipped", {"198.51.100.66, 203.0.113.7"}, "203.0.113.7"},
      {"trusted hops on the right are skipped", {"203.0.113.7, 10.0.0.2, 10.0.0.3"}, "203.0.113.7"},
      {"several headers read as one list", {"198.51.100.66", "203.0.113.7, 10.0.0.2"}, "203.0.113.7"},
      {"all trusted: the left-most", {"10.0.0.5, 10.0.0.2"}, "10.0.0.5"},
      {"garbage stops at the last trusted hop", {"203.0.113.7, junk, 10.0.0.2"}, "10.0.0.2"},
      {"IPv6 and blanks", {" 2001:db8::7 ,10.0.0.2"}, "2001:db8::7"},
      {"mapped IPv4 in canonical form", {"::ffff:203.0.113.7"}, "203.0.113.7"},
  };
  for (const auto& c : cases) EXPECT_EQ(forwardedClient(c.xff, "10.0.0.1", trusted), c.client) << c.what;
}

}  // namespace
}  // namespace orvane
