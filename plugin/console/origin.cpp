// Refusal of forged console requests: a state-changing request whose Origin
// (or, without one, Referer) names another scheme, host or port than the one
// the request was sent to, or that the browser marks as cross-site, changes
// nothing and is answered 403. Requests with none of these headers (curl,
// scripts) pass.
#include <cctype>
#include <string>
#include <string_view>

#include "plugin/console/detail.h"
#include "plugin/http/http.h"
#include "plugin/base/json.h"

namespace orvane::console_detail {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// First element of a comma-separated header value (proxies append to them).
std::string_view firstOfList(std::string_view v) { return trimBlanks(v.substr(0, v.find(','))); }

int defaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return -1;
}

// Splits "host[:port]" (host may be a bracketed IPv6 literal). The port is the
// scheme's default when absent; false when the text is not of this form.
bool splitAuthority(std::string_view a, std::string_view scheme, std::string& host, int& port) {
  if (a.empty()) return false;
  std::string_view portText;
  if (a.front() == '[') {
    std::size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    host = lower(a.substr(0, close + 1));
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      portText = rest.substr(1);
    }
  } else {
    std::size_t colon = a.find(':');
    host = lower(a.substr(0, colon));
    if (colon != std::string_view::npos) portText = a.substr(colon + 1);
    if (host.empty() || host.find_first_of("@/?# ") != std::string::npos) return false;
  }
  if (portText.empty()) {
    port = defaultPort(scheme);
    return port >= 0;
  }
  if (portText.size() > 5) return false;
  port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  return port <= 65535;
}

struct Origin {
  std::string scheme, host;
  int port = -1;
};

// "scheme://host[:port]" followed (for a Referer) by a path, query or fragment.
bool parseOrigin(std::string_view text, Origin& o) {
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  o.scheme = lower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  return splitAuthority(authority, o.scheme, o.host, o.port);
}

// Where the request was sent: its Host, or the Host and scheme a reverse proxy
// in front of the plugin reports (a cross-site form cannot set these headers).
bool requestOrigin(const Request& r, Origin& o) {
  std::string_view proto = firstOfList(r.header("X-Forwarded-Proto"));
  o.scheme = proto.empty() ? "http" : lower(proto);
  std::string_view host = firstOfList(r.header("X-Forwarded-Host"));
  if (host.empty()) host = trimBlanks(r.header("Host"));
  return splitAuthority(host, o.scheme, o.host, o.port);
}

}  // namespace

bool isStateChanging(const Request& r) { return r.method == "POST" && r.path.starts_with("/api/"); }

bool sameOriginRequest(const Request& r) {
  std::string_view site = trimBlanks(r.header("Sec-Fetch-Site"));
  if (!site.empty() && site != "same-origin" && site != "none") return false;
  std::string_view claimed = trimBlanks(r.header("Origin"));
  if (claimed.empty()) claimed = trimBlanks(r.header("Referer"));
  if (claimed.empty()) return true;
  Origin from, to;
  if (!parseOrigin(claimed, from) || !requestOrigin(r, to)) return false;
  return from.scheme == to.scheme && from.host == to.host && from.port == to.port;
}

bool refuseCrossOrigin(const Request& r, Response& w) {
  if (!isStateChanging(r) || sameOriginRequest(r)) return false;
  sendStatus(w, 403, json::map({{"error", "Cross-origin request refused"}, {"ok", false}}));
  return true;
}

}  // namespace orvane::console_detail
