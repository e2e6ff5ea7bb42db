// The frps dashboard as its clients here see it (the kill's lookup and the
// live poller): where it is and with which credentials (FRPS_DASHBOARD_URL,
// FRPS_USER, FRPS_PASSWORD or the install-time password file), and one GET
// through libcurl with Basic authentication, each failure told by its kind.
// A GET blocks for seconds: never on an I/O thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane {

// FRPS_DASHBOARD_URL without a trailing "/" (http://127.0.0.1:6443 when unset).
std::string getDashboardURL();
// FRPS_USER ("admin" when unset).
std::string getDashboardUser();
// FRPS_PASSWORD, else the first line of the install-time password file.
std::string getDashboardPassword();

namespace dashboard {

// Name of the install-time file in pluginDir() that holds the dashboard
// password used when FRPS_PASSWORD is empty.
inline constexpr std::string_view kPasswordFile = "dashboard_password";
// First line of the file without its line end; "" when it cannot be read.
std::string readPasswordFile(const std::string& path);

// `url` without the user name and password it may carry, for the log.
std::string urlForLog(std::string_view url);

// One URL path segment: bytes other than A-Z a-z 0-9 - . _ ~ become %XX.
std::string pathSegment(std::string_view name);

// Default upper bound on a reply body; a longer one is an error.
inline constexpr std::size_t kMaxReply = 4u << 20;

struct Credentials {
  std::string user;
  std::string password;
};
// The user and password of the settings above.
Credentials credentials();

// Why a GET gave no reply to read.
enum class Failure {
  None,
  Unreachable,  // no HTTP reply: connection refused, unknown host, TLS failure
  Timeout,      // no complete reply within the time limit
  Reply,        // a reply that is not what the dashboard sends (too large, not HTTP, endless redirects)
  Aborted,      // the caller's abort asked to end it
};

struct Reply {
  long status = 0;
  std::string body;
  std::string error;  // no usable reply: why
  Failure failure = Failure::None;
};

struct GetOptions {
  std::size_t maxBody = kMaxReply;
  long connectTimeoutMs = 5000;
  long timeoutMs = 10000;
  // Asked while the transfer runs: true ends it (Failure::Aborted).
  bool (*abort)() = nullptr;
};

// GET `url` with Basic authentication sent with the first request, following
// up to ten redirects (credentials only to the first request's host).
Reply get(const std::string& url, const Credentials& credentials, const GetOptions& options = {});

}  // namespace dashboard
}  // namespace orvane
