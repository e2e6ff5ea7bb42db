// Process start: settings, the policy loads in their order, the route table,
// the banner, and serving until the listener fails (exit status 0).
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "plugin/console/console.h"
#include "plugin/kill/kill.h"
#include "plugin/policy/policy.h"
#include "plugin/server.h"

int main() {
  using namespace orvane;
  std::signal(SIGPIPE, SIG_IGN);
  startReloadOnHangup();  // first: every later thread inherits the blocked SIGHUP
  tzset();
  initSettings();
  clearJournalledRules();

  // SIGTERM and SIGINT: end the kills (their rules are deleted) and exit. The
  // signals are blocked here, before any other thread starts, so that only
  // this waiting thread receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::thread([stopSignals] {
    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    stopKills();
    std::_Exit(0);
  }).detach();

  loadPolicyAtStart();  // reloadBlocked, reloadExpiry, loadPluginSettings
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

  serve(addr);
  return 0;
}
