// Process start: settings, the policy loads in their order, the route table,
// the banner, and serving until a stop signal (exit status 0) or a failed
// listen (exit status 1).
#include <csignal>
#include <ctime>

#include "plugin/console/console.h"
#include "plugin/policy/policy.h"
#include "plugin/server.h"

namespace {

// ---------------------------------------------------------------------------
// Signal actions of the other folders: the one place where they are wired in.

// SIGHUP, on a thread of its own (never an I/O thread): re-read the policy
// files. reloadPolicy() goes here.
void onReload() {}

// After serve() has returned on SIGTERM or SIGINT, before the process exits:
// requests in flight have been answered or given up. stopKills() goes here.
void onStop() {}

// ---------------------------------------------------------------------------

}  // namespace

int main() {
  using namespace orvane;
  std::signal(SIGPIPE, SIG_IGN);
  tzset();
  initSettings();

  reloadBlocked();
  reloadExpiry();
  loadPluginSettings();
  registerRoutes();

  std::string addr = getListenAddr();
  bannerLine("frp block-by-proxy-name plugin listening on " + addr);
  bannerLine("Web UI: http://" + addr);
  if (authRequired()) bannerLine("Web UI login: enabled (session cookie, PLUGIN_USER / PLUGIN_PASSWORD)");
  bannerLine("Blocked names from: " + blockedPath());
  bannerLine("Expiry dates from: " + expiryFilePath());
  bannerLine("Plugin settings: " + pluginSettingsPath());
  if (getExpiryAllowlistOnly())
    bannerLine("Expiry allowlist mode: ON (unlisted proxies rejected with Proxy not allowed)");

  ServeHooks hooks;
  hooks.onHangup = onReload;
  int status = serve(addr, hooks);
  if (status == 0) onStop();
  return status;
}
