// The client address a request carries, from the address accept4 returned:
// the same text Asio's own conversion gives, for every kind of address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "plugin/http/server_testing.h"

namespace {

// The socket address of an IPv4 or IPv6 address text, as accept4 fills it.
sockaddr_storage address(const char* text, socklen_t& len) {
  sockaddr_storage s{};
  auto& a4 = reinterpret_cast<sockaddr_in&>(s);
  if (inet_pton(AF_INET, text, &a4.sin_addr) == 1) {
    a4.sin_family = AF_INET;
    a4.sin_port = htons(40000);
    len = sizeof a4;
    return s;
  }
  auto& a6 = reinterpret_cast<sockaddr_in6&>(s);
  EXPECT_EQ(inet_pton(AF_INET6, text, &a6.sin6_addr), 1) << text;
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(40000);
  len = sizeof a6;
  return s;
}

TEST(PeerAddress, TextOfEachKind) {
  struct Case {
    const char* in;
    const char* text;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.0.100.9", "10.0.100.9"},
      {"192.168.10.200", "192.168.10.200"},
      {"::1", "::1"},
      {"2001:db8::7", "2001:db8::7"},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7"},
  };
  for (const auto& c : cases) {
    socklen_t len = 0;
    sockaddr_storage s = address(c.in, len);
    std::string out = "left over";
    orvane::peerAddressText(s, len, out);
    EXPECT_EQ(out, c.text);
  }
  // An address longer than any socket address: no text.
  sockaddr_storage s{};
  s.ss_family = AF_UNIX;
  std::string out = "left over";
  orvane::peerAddressText(s, sizeof s, out);
  EXPECT_EQ(out, "");
}

}  // namespace
