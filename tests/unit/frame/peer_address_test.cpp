// The client address a request carries, from the address accept4 returned:
// the same text Asio's own conversion gives, for every kind of address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "plugin/server_testing.h"

namespace {

sockaddr_storage v4(const char* text, socklen_t& len) {
  sockaddr_storage s{};
  auto& a = reinterpret_cast<sockaddr_in&>(s);
  a.sin_family = AF_INET;
  a.sin_port = htons(40000);
  EXPECT_EQ(inet_pton(AF_INET, text, &a.sin_addr), 1) << text;
  len = sizeof a;
  return s;
}

sockaddr_storage v6(const char* text, socklen_t& len) {
  sockaddr_storage s{};
  auto& a = reinterpret_cast<sockaddr_in6&>(s);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(40000);
  EXPECT_EQ(inet_pton(AF_INET6, text, &a.sin6_addr), 1) << text;
  len = sizeof a;
  return s;
}

TEST(PeerAddress, TextOfEachKind) {
  struct Case {
    bool six;
    const char* in;
    const char* text;
  } cases[] = {
      {false, "127.0.0.1", "127.0.0.1"},
      {false, "0.0.0.0", "0.0.0.0"},
      {false, "255.255.255.255", "255.255.255.255"},
      {false, "10.0.100.9", "10.0.100.9"},
      {false, "192.168.10.200", "192.168.10.200"},
      {true, "::1", "::1"},
      {true, "2001:db8::7", "2001:db8::7"},
      {true, "::ffff:192.0.2.7", "::ffff:192.0.2.7"},
  };
  for (const auto& c : cases) {
    socklen_t len = 0;
    sockaddr_storage s = c.six ? v6(c.in, len) : v4(c.in, len);
    std::string out = "left over";
    orvane::testing::peerAddressText(s, len, out);
    EXPECT_EQ(out, c.text);
  }
  // An address longer than any socket address: no text.
  sockaddr_storage s{};
  s.ss_family = AF_UNIX;
  std::string out = "left over";
  orvane::testing::peerAddressText(s, sizeof s, out);
  EXPECT_EQ(out, "");
}

}  // namespace
