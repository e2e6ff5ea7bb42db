// The store's settings from the environment, checked at start: a bad value is
// a message for the operator, never a guess.
#include "plugin/store/store.h"

#include "plugin/base/log.h"
#include "plugin/base/settings.h"
#include "plugin/base/text.h"

#include <charconv>
#include <unistd.h>

namespace orvane {

namespace {

// "http://host:port" or "https://host:port" (a trailing "/" is dropped); the
// host a name, an IPv4 address or a bracketed IPv6 address.
bool endpointOK(std::string& ep, std::string& why) {
  if (ep.ends_with('/')) ep.pop_back();
  std::string_view rest;
  if (ep.starts_with("http://"))
    rest = std::string_view(ep).substr(7);
  else if (ep.starts_with("https://"))
    rest = std::string_view(ep).substr(8);
  else {
    why = "must begin with http:// or https://";
    return false;
  }
  // The last colon, since a bracketed IPv6 host has its own: "[::1]:2379" splits into "[::1]" and
  // "2379". Refusing a colon at 0 also ensures host is not empty when front() and back() are
  // called.
  std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    why = "must be host:port";
    return false;
  }
  std::string_view host = rest.substr(0, colon), port = rest.substr(colon + 1);
  if (host.front() == '[' ? host.back() != ']' : host.find_first_of("[]/@?#") != std::string_view::npos) {
    why = "has a bad host";
    return false;
  }
  // Covers what stands inside the brackets too, which the test above does not look at. The cast
  // keeps bytes above 127 from turning negative where char is signed and being refused as control
  // characters.
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '@' || c == '?' || c == '#') {
      why = "has a bad host";
      return false;
    }
  }
  int p = 0;
  // Five digits at most keep p within 99999, so it cannot overflow. Once p is -1 it stays so:
  // "2x79" goes 2, -1, -1, -1.
  if (port.empty() || port.size() > 5) p = -1;
  for (char c : port) p = (c >= '0' && c <= '9' && p >= 0) ? p * 10 + (c - '0') : -1;
  if (p < 1 || p > 65535) {
    why = "has a bad port";
    return false;
  }
  return true;
}

bool readable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

std::string hostName() {
  char buf[256] = {};
  // One byte is held back so that the zeroed buffer stays terminated even if a long name is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

bool instanceOK(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool readStoreSettings(StoreSettings& out, std::string& error) {
  out = StoreSettings{};
  // Checked when it is put in force: a zone that does not read is a warning.
  out.timeZone = trimSpace(getEnv("EXPIRY_TIMEZONE"));
  const std::string kind = getEnv("POLICY_STORE");
  // Returns before the etcd variables are read, so a bad one does not stop a plugin that uses the
  // files.
  if (kind.empty() || kind == "files") return true;
  if (kind != "etcd") {
    error = "POLICY_STORE must be \"files\" or \"etcd\", not " + quote(kind);
    return false;
  }
  out.etcd = true;
  const std::string list = getEnv("ETCD_ENDPOINTS");
  for (const std::string_view item : listItems(list)) {
    std::string ep(item);
    std::string why;
    if (!endpointOK(ep, why)) {
      error = "ETCD_ENDPOINTS: " + quote(ep) + " " + why;
      return false;
    }
    out.endpoints.push_back(ep);
  }
  if (out.endpoints.empty()) {
    error = "POLICY_STORE=etcd needs ETCD_ENDPOINTS (for example http://10.0.0.1:2379,http://10.0.0.2:2379)";
    return false;
  }
  if (std::string p = getEnv("ETCD_PREFIX"); !p.empty()) {
    // "/a" becomes "/a/", so a read of the prefix does not take in keys under "/ab/". When unset,
    // the default of StoreSettings stays.
    if (!p.ends_with('/')) p += '/';
    out.prefix = p;
  }
  out.user = getEnv("ETCD_USER");
  out.password = getEnv("ETCD_PASSWORD");
  // The two differ only when exactly one is set.
  if (out.user.empty() != out.password.empty()) {
    error = "ETCD_USER and ETCD_PASSWORD go together: set both or neither";
    return false;
  }
  out.cacert = getEnv("ETCD_CACERT");
  out.cert = getEnv("ETCD_CERT");
  out.key = getEnv("ETCD_KEY");
  if (out.cert.empty() != out.key.empty()) {
    error = "ETCD_CERT and ETCD_KEY go together: set both or neither";
    return false;
  }
  for (auto [name, path] : {std::pair{"ETCD_CACERT", &out.cacert}, {"ETCD_CERT", &out.cert}, {"ETCD_KEY", &out.key}}) {
    if (!path->empty() && !readable(*path)) {
      error = std::string(name) + ": cannot read " + *path;
      return false;
    }
  }
  if (const std::string v = getEnv("ETCD_WATCH_RENEW"); !v.empty()) {
    unsigned long s = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), s);
    // The end must be reached, or "45s" would pass as 45. A minus sign and an overflowing number
    // come back as errors in ec.
    if (ec != std::errc() || end != v.data() + v.size() || s > 3600) {
      error = "ETCD_WATCH_RENEW must be a number of seconds from 0 (never) to 3600, not " + quote(v);
      return false;
    }
    out.watchRenew = std::chrono::seconds(s);
  }
  out.instance = getEnv("PLUGIN_INSTANCE");
  // The host name goes through the same check; if it could not be read it is empty and refused
  // there.
  if (out.instance.empty()) out.instance = hostName();
  if (!instanceOK(out.instance)) {
    error = "PLUGIN_INSTANCE must be 1 to 128 of A-Z a-z 0-9 . - _, not " + quote(out.instance) +
            " (it defaults to the host name)";
    return false;
  }
  return true;
}

}  // namespace orvane
