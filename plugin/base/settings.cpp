// Settings from the environment. DEBUG, BIND_ADDRESS, PORT and PLUGIN_DIR are
// read once at start; everything else is read by its user at each use through
// getEnv.
#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "plugin/base/log.h"
#include "plugin/base/settings.h"

namespace orvane {

bool debugLog = false;

namespace {
// The function-local static is built on the first call, so a caller that runs before initSettings
// still reads the default directory.
std::string& pluginDirValue() {
  static std::string dir = "/usr/local/frps/plugin";
  return dir;
}
}  // namespace

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  // std::string cannot be built from a null pointer, which getenv returns for an unset name.
  return v ? std::string(v) : std::string();
}

bool getListenAddr(std::string& addr, std::string& error) {
  std::string host = getEnv("BIND_ADDRESS");
  if (host.empty()) host = "0.0.0.0";
  std::string bare = host;
  // Needs at least one character between the brackets, so "[]" stays whole and fails both parses
  // below.
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  unsigned char buf[16];
  bool v4 = bare == host && inet_pton(AF_INET, bare.c_str(), buf) == 1;
  bool v6 = !v4 && inet_pton(AF_INET6, bare.c_str(), buf) == 1;
  if (!v4 && !v6) {
    error = "BIND_ADDRESS " + quote(host) +
            " is not an IP address (for instance 0.0.0.0, 127.0.0.1, :: for IPv6 and IPv4, or ::1)";
    return false;
  }
  std::string port = getEnv("PORT");
  if (port.empty()) port = "7200";
  // "::1" with no PORT becomes "[::1]:7200"; the brackets keep the address's own colons apart from
  // the one before the port.
  addr = (v6 ? "[" + bare + "]" : bare) + ":" + port;
  return true;
}

const std::string& pluginDir() { return pluginDirValue(); }

void initSettings() {
  debugLog = getEnv("DEBUG") == "1";
  std::string dir = getEnv("PLUGIN_DIR");
  pluginDirValue() = dir.empty() ? std::string("/usr/local/frps/plugin") : dir;
}

std::vector<std::int64_t> testNumbers(const char* name, std::size_t count) {
  std::vector<std::int64_t> out(count, 0);
  const char* text = std::getenv(name);
  if (!text) return out;
  std::string_view rest(text);
  for (std::int64_t& v : out) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    std::int64_t n = 0;
    auto r = std::from_chars(item.data(), item.data() + item.size(), n);
    // from_chars stops at the first character it cannot use, so the end check is what rejects
    // "7x". "5,,7x,9" with a count of 4 gives 5, 0, 0, 9.
    if (r.ec == std::errc() && r.ptr == item.data() + item.size() && n > 0) v = n;
    // Must come before remove_prefix: npos + 1 wraps to 0, which would read the last item again
    // for every remaining limit.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace orvane
