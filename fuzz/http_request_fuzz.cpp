// Fuzz target: raw bytes through the real request path of one connection -
// Beast's parser with our limits, the route table, the handlers on their lanes
// and the policy, kept in a temporary directory. No input may crash, hang a
// worker or produce anything but HTTP replies. The target splitter is checked
// against Boost.URL's origin-form rule on the same bytes (an encoded slash
// excepted, which stays encoded).
#include <unistd.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plugin/console/console.h"
#include "plugin/http/http_conn_testing.h"
#include "plugin/policy/policy.h"
#include "plugin/http/routes.h"
#include "plugin/base/settings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The block list lives where the working directory was at its load: a
  // temporary one, left again at once since libFuzzer's paths are relative.
  char dir[] = "/tmp/orvane-http-fuzz-XXXXXX";
  char* cwd = getcwd(nullptr, 0);
  if (!cwd || !mkdtemp(dir) || chdir(dir) != 0) std::abort();
  setenv("PLUGIN_DIR", dir, 1);
  // No dashboard answers and no iptables can be found: a kill request fails
  // fast and touches nothing.
  setenv("FRPS_DASHBOARD_URL", "http://127.0.0.1:1", 1);
  setenv("PATH", dir, 1);
  unsetenv("PLUGIN_USER");
  unsetenv("PLUGIN_PASSWORD");
  unsetenv("DEBUG");
  orvane::initSettings();
  orvane::loadPolicyAtStart();
  orvane::registerRoutes();
  if (chdir(cwd) != 0) std::abort();
  free(cwd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how the bytes arrive: in pieces of 1 to 64 bytes,
  // or all at once.
  std::size_t chunk = data[0] < 192 ? 1 + data[0] % 64 : size;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  orvane::testing::MemoryConn conn;
  auto r = conn.run(bytes, chunk, /*clientCloses=*/(data[0] & 1) != 0);
  if (r.stuck) __builtin_trap();
  if (!r.output.empty() && !r.output.starts_with("HTTP/1.")) __builtin_trap();

  if (!bytes.empty() && bytes.front() == '/') {
    std::string path, query;
    bool ours = orvane::splitTarget(bytes, path, query);
    auto u = boost::urls::parse_origin_form(bytes);
    if (ours != static_cast<bool>(u)) __builtin_trap();
    if (ours && query != std::string(u->encoded_query())) __builtin_trap();
    if (ours) {
      // An encoded slash stays encoded: the path has the separators the
      // target has, and is Boost.URL's decoded path when it has no "%2F".
      std::string_view raw = u->encoded_path();
      auto slashes = [](std::string_view t) { return std::count(t.begin(), t.end(), '/'); };
      if (slashes(path) != slashes(raw)) __builtin_trap();
      bool encodedSlash = raw.find("%2F") != std::string_view::npos || raw.find("%2f") != std::string_view::npos;
      if (!encodedSlash && path != std::string(u->path())) __builtin_trap();
    }
  }
  return 0;
}
