// How the console is reached: its public address (PUBLIC_URL), the host names
// it answers to with sign-in off (ALLOWED_HOSTS), and the reverse proxies whose
// forwarded headers are believed (TRUSTED_PROXIES). From these: the client's
// real address, the path prefix of redirects and of the cookie, whether the
// browser used https, and the refusal of foreign Host names (DNS rebinding).
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/base/addr_range.h"
#include "plugin/base/json.h"
#include "plugin/base/log.h"
#include "plugin/base/log_limit.h"
#include "plugin/base/settings.h"
#include "plugin/base/text.h"
#include "plugin/console/detail.h"
#include "plugin/http/http.h"

namespace orvane::console_detail {

namespace {

struct Exposure {
  std::string publicOrigin;  // "https://ops.example.com" or "" without PUBLIC_URL
  std::string publicHost;    // its host, lower case, without the port
  std::string publicPrefix;  // its path without the final "/": "" or "/frp-plugin"
  bool publicHttps = false;
  std::vector<std::string> allowedHosts;  // lower case
  std::vector<AddressRange> trustedProxies;
};

Exposure& exposure() {
  static Exposure e;
  return e;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// First element of a comma-separated header value (proxies append to them).
std::string_view firstOfList(std::string_view v) { return trimBlanks(v.substr(0, v.find(','))); }

// One path segment with its %XX escapes decoded, as a browser or the next
// server reads it. False for a broken escape or one that decodes to a
// separator or a control character.
bool decodeSegment(std::string_view seg, std::string& out) {
  if (!percentDecode(seg, out)) return false;
  for (char c : out)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

// A path prefix safe to put into a Location header, a cookie's Path and the
// redirect's HTML: "/" and then segments of URL path characters, no empty,
// "." or ".." segment, also once its escapes are decoded ("%2e%2e"): so never
// "//host" and never a step out of the prefix. The final "/" is dropped.
bool cleanPrefix(std::string_view p, std::string& out) {
  if (p.empty() || p.front() != '/') return false;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") {
    out.clear();
    return true;
  }
  for (char c : p) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("-._~%/+@:!$()*=").find(c) == std::string_view::npos)
      return false;
  }
  std::string_view rest = p.substr(1);
  while (true) {
    std::string_view seg = rest.substr(0, rest.find('/'));
    std::string plain;
    if (!decodeSegment(seg, plain) || plain.empty() || plain == "." || plain == "..") return false;
    if (seg.size() == rest.size()) break;
    rest.remove_prefix(seg.size() + 1);
  }
  out.assign(p);
  return true;
}

bool portText(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  for (char c : p)
    if (c < '0' || c > '9') return false;
  return true;
}

// The host of "host", "host:port", "[v6]" or "[v6]:port", lower case; "" when
// the text is none of these.
std::string hostOf(std::string_view authority) {
  if (authority.empty()) return "";
  std::string_view host, rest;
  if (authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return "";
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else {
    std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    if (host.empty() || host.find_first_of("@/?#[]\\ \t") != std::string_view::npos) return "";
  }
  if (!rest.empty() && (rest.front() != ':' || !portText(rest.substr(1)))) return "";
  return lower(host);
}

bool parsePublicURL(std::string_view url, Exposure& e, std::string& error) {
  std::string_view rest = url;
  if (rest.starts_with("https://")) {
    e.publicHttps = true;
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    error = "PUBLIC_URL must start with http:// or https://";
    return false;
  }
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  e.publicHost = hostOf(authority);
  if (e.publicHost.empty() || path.find_first_of("?#") != std::string_view::npos ||
      !cleanPrefix(path, e.publicPrefix)) {
    error = "PUBLIC_URL is not of the form scheme://host[:port][/path/]";
    return false;
  }
  std::string auth = lower(authority);
  if (e.publicHttps && auth.ends_with(":443")) auth.resize(auth.size() - 4);
  if (!e.publicHttps && auth.ends_with(":80")) auth.resize(auth.size() - 3);
  e.publicOrigin = (e.publicHttps ? "https://" : "http://") + auth;
  return true;
}

bool isIPLiteral(std::string_view host) {
  IPAddress a;
  if (host.starts_with('[')) return parseIPAddress(host, a);
  return host.find(':') == std::string_view::npos && parseIPAddress(host, a);
}

bool hostAllowed(std::string_view hostHeader) {
  std::string host = hostOf(trimBlanks(hostHeader));
  if (host.empty()) return false;
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  const Exposure& e = exposure();
  if (isIPLiteral(host) || host == "localhost" || host == e.publicHost) return true;
  for (const auto& h : e.allowedHosts)
    if (h == host) return true;
  return false;
}

// An Origin header ("scheme://host[:port]") whose host passes hostAllowed;
// "null" and anything else does not.
bool originAllowed(std::string_view origin) {
  std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view authority = origin.substr(sep + 3);
  if (authority.find_first_of("/?#@") != std::string_view::npos) return false;
  return hostAllowed(authority);
}

// The header's value when the request came from a trusted proxy, else "".
std::string_view forwarded(const Request& r, std::string_view name) {
  return fromTrustedProxy(r) ? firstOfList(r.header(name)) : std::string_view{};
}

}  // namespace

bool configureExposure(std::string_view publicURL, std::string_view allowedHosts,
                       std::string_view trustedProxies, std::string& error) {
  Exposure e;
  if (!publicURL.empty() && !parsePublicURL(trimBlanks(publicURL), e, error)) return false;
  while (!allowedHosts.empty()) {
    std::size_t end = allowedHosts.find_first_of(", \t");
    std::string_view h = allowedHosts.substr(0, end);
    allowedHosts = end == std::string_view::npos ? std::string_view{} : allowedHosts.substr(end + 1);
    if (h.empty()) continue;
    std::string host = hostOf(h);
    if (host.empty()) {
      error = "ALLOWED_HOSTS: not a host name: " + std::string(h);
      return false;
    }
    e.allowedHosts.push_back(std::move(host));
  }
  std::string bad;
  if (!parseAddressRanges(trustedProxies, e.trustedProxies, bad)) {
    error = "TRUSTED_PROXIES: not an address or CIDR range: " + bad;
    return false;
  }
  exposure() = std::move(e);
  return true;
}

bool fromTrustedProxy(const Request& r) {
  const auto& trusted = exposure().trustedProxies;
  return !trusted.empty() && textInRanges(trusted, r.remote);
}

// The console's path prefix when it is known: PUBLIC_URL's, else a trusted
// proxy's X-Forwarded-Prefix when it is clean ("" at the root).
bool knownPrefix(const Request& r, std::string& prefix) {
  if (!exposure().publicOrigin.empty()) {
    prefix = exposure().publicPrefix;
    return true;
  }
  std::string_view sent = forwarded(r, "X-Forwarded-Prefix");
  return !sent.empty() && cleanPrefix(sent, prefix);
}

std::string consoleURL(const Request& r, std::string_view page) {
  std::string prefix;
  if (knownPrefix(r, prefix)) return prefix + "/" + std::string(page);
  // Relative to the request's own path: the browser resolves it against the
  // URL it used, whatever prefix a proxy in front strips.
  std::string out;
  const auto depth = std::count(r.path.begin(), r.path.end(), '/');
  for (std::ptrdiff_t i = 1; i < depth; ++i) out += "../";
  out += page;
  return out.empty() ? "./" : out;
}

bool browserUsedHttps(const Request& r) {
  return r.tls || exposure().publicHttps || iequals(forwarded(r, "X-Forwarded-Proto"), "https");
}

CookieScope cookieScope(const Request& r) {
  CookieScope s;
  std::string prefix;
  s.path = knownPrefix(r, prefix) && !prefix.empty() ? prefix : "/";
  // A browser's POST names its page's origin: https there means the cookie
  // travels over https, whatever the proxy in front told (or did not).
  const std::string_view origin = trimBlanks(r.header("Origin"));
  s.secure = browserUsedHttps(r) ||
             (exposure().publicOrigin.empty() && origin.size() > 8 && iequals(origin.substr(0, 8), "https://"));
  return s;
}

bool trustedOrigin(const Request& r, std::string_view origin) {
  const Exposure& e = exposure();
  if (!e.publicOrigin.empty() && iequals(origin, e.publicOrigin)) return true;
  std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view authority = origin.substr(sep + 3);
  if (authority.empty() || authority.find_first_of("/?#@") != std::string_view::npos) return false;
  if (iequals(authority, trimBlanks(r.header("Host")))) return true;
  std::string_view proxied = forwarded(r, "X-Forwarded-Host");
  return !proxied.empty() && iequals(authority, proxied);
}

}  // namespace orvane::console_detail

namespace orvane {

using namespace console_detail;

std::string consolePublicURL() {
  const Exposure& e = exposure();
  return e.publicOrigin.empty() ? std::string() : e.publicOrigin + e.publicPrefix + "/";
}

bool initConsoleExposure(std::string& error) {
  return configureExposure(getEnv("PUBLIC_URL"), getEnv("ALLOWED_HOSTS"), getEnv("TRUSTED_PROXIES"), error);
}

std::string clientAddress(const Request& r) {
  if (fromTrustedProxy(r)) {
    std::vector<std::string_view> chain;
    for (const auto& h : r.headers)
      if (iequals(h.name, "X-Forwarded-For")) chain.push_back(h.value);
    return forwardedClient(chain, r.remote, exposure().trustedProxies);
  }
  IPAddress a;
  if (parseIPAddress(r.remote, a)) return ipAddressText(a);
  return r.remote.empty() ? std::string("-") : r.remote;
}

bool refuseForeignHost(const Request& r, Response& w) {
  if (authRequired()) return false;
  std::string_view host = r.header("Host");
  std::string_view proxied = forwarded(r, "X-Forwarded-Host");
  // Without a Host header the client is no browser, which a rebinding needs.
  if ((host.empty() || hostAllowed(host)) && (proxied.empty() || hostAllowed(proxied))) {
    // A proxy in front may have written a Host of its own (nginx's default is
    // the upstream's address), which hides the name the page was loaded from;
    // a state-changing request's Origin still names it. (A request the
    // browser marks as cross-origin is the forged-request check's to refuse.)
    if (!isStateChanging(r) || !sameOriginRequest(r)) return false;
    std::string_view origin = trimBlanks(r.header("Origin"));
    if (origin.empty() || originAllowed(origin)) return false;
    const std::string client = clientAddress(r);
    logOncePerMinute("host", client,
                     "refused request from origin " + quote(origin) + ": " + r.method + " " + r.path + " client=" +
                         client + " (not an IP address, localhost, the PUBLIC_URL host or in ALLOWED_HOSTS)");
    sendStatus(w, 403, json::map({{"error", "Host not allowed"}, {"ok", false}}));
    return true;
  }
  const std::string client = clientAddress(r);
  logOncePerMinute("host", client,
                   "refused request for host " + quote(proxied.empty() ? host : proxied) + " client=" + client +
                       " (not an IP address, localhost, the PUBLIC_URL host or in ALLOWED_HOSTS)");
  sendStatus(w, 403, json::map({{"error", "Host not allowed"}, {"ok", false}}));
  return true;
}

}  // namespace orvane
