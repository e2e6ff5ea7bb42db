// Cutting a proxy client's connections: the frps dashboard lookup of the
// client's address and the temporary firewall reset rule. Both block for
// seconds; callers run them off the I/O threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

std::string getDashboardURL();
std::string getDashboardUser();
std::string getDashboardPassword();

struct ClientIPResult {
  std::string ip;     // empty: not found
  std::string error;  // non-empty: the dashboard could not be asked or read
};
ClientIPResult fetchClientIPForProxy(std::string_view proxyName);

std::int64_t getFrpsBindPort();
// Error text, empty on success. Returns after the rule has been removed again.
std::string killClientConnections(std::string_view ip, std::int64_t port);

// ---------------------------------------------------------------------------
// Pieces of the lookup and the kick, also used by the unit tests.

// Name of the install-time file in pluginDir() that holds the dashboard
// password used when FRPS_PASSWORD is empty.
inline constexpr std::string_view kDashboardPasswordFile = "dashboard_password";
// First line of the file without its line end; "" when it cannot be read.
std::string readDashboardPasswordFile(const std::string& path);

// "Basic " + Base64(user ":" password).
std::string basicAuthorization(std::string_view user, std::string_view password);
// One URL path segment: bytes other than A-Z a-z 0-9 - . _ ~ become %XX.
std::string escapePathSegment(std::string_view s);

// Upper bound on a dashboard reply body; a longer one is an error.
inline constexpr std::size_t kMaxDashboardReply = 4u << 20;

// Reading the two dashboard replies (status 200 bodies). `error` non-empty when
// the body is not JSON of the expected kind.
struct ClientIDResult {
  std::string id;     // empty: the record names no client
  std::string error;
};
ClientIDResult clientIDFromProxyReply(std::string_view body);
ClientIPResult clientIPFromClientsReply(std::string_view body, std::string_view clientID);

// Program that manages rules for `ip`: "iptables" for a literal IPv4 address in
// dotted-decimal form, "ip6tables" for a literal IPv6 address, "" for anything
// else (host names, networks, option-like text), which is never run.
std::string firewallProgramFor(std::string_view ip);
// The twelve arguments of the insert (`insert` true) or delete rule.
std::vector<std::string> firewallRuleArgs(bool insert, std::string_view ip, std::int64_t port);

}  // namespace orvane
